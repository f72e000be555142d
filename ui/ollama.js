// The Ollama control that the wizard's second step and the Settings tab share: what a status says,
// which buttons it offers, running the install and start commands in turn, and pulling models one
// after another. Each view keeps its own texts and layout.

import { invoke, errorText } from './bridge.js';

/** What an OllamaStatus allows: whether it runs, and which of Install and Start to offer. */
export function ollamaOffers(status) {
  const running = status?.running === true;
  const installed = status?.installed === true;
  return { running, installed, install: !installed, start: installed && !running };
}

/**
 * Runs commands one after another, calling onPhase(phase) before each of [phase, command]; rejects
 * with the first failure and runs nothing after it.
 */
export async function runInTurn(steps, onPhase) {
  for (const [phase, command] of steps) {
    onPhase(phase);
    await invoke(command);
  }
}

/**
 * Pulls the models in order, calling onPulling(name) before each; stops at the first failure.
 * Resolves with the names pulled and the failure's text (null when every pull succeeded).
 */
export async function pullInTurn(names, onPulling) {
  const pulled = [];
  for (const name of names) {
    onPulling(name, pulled);
    try {
      await invoke('pull_ollama_model', { name });
    } catch (error) {
      return { pulled, error: errorText(error) };
    }
    pulled.push(name);
  }
  return { pulled, error: null };
}
