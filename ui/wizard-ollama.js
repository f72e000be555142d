// Step 2 of the setup wizard: the Ollama runtime (detect, install, start), the recommended models and
// their pull, and the GPU. Three cards, each drawn from the wizard's state by its own render.

import { invoke, errorText } from './bridge.js';
import { h, show, fill, setDisabled, button, spinner, keepingFocus, idFor } from './dom.js';
import { icon } from './icons.js';
import { capitalise, num, text } from './format.js';
import { ollamaOffers, runInTurn, pullInTurn } from './ollama.js';

// Shown while detecting, installing or starting: one text for the whole busy time.
const BUSY_TEXT = 'Detecting Ollama...';

const INSTALL_STEPS = [['install', 'install_ollama'], ['start', 'start_ollama']];
const START_STEPS = [['start', 'start_ollama']];

function row(label, value) {
  return h('div', { class: 'row' }, h('span', { class: 'row-label', text: label }), value);
}

/** The runtime: a busy line, or its status with Install or Start, or that no status could be read. */
function runtimeCard(heading, { install, start }) {
  const busyRow = h('p', { class: 'busy-row' }, spinner(), h('span', {}));
  const statusDot = h('span');
  const statusLabel = h('span', { class: 'status-label' });
  const versionLine = h('p', { class: 'muted small' });
  const installButton = button('Install Ollama', { class: 'btn btn-primary btn-block' }, install);
  const startButton = button('Start Ollama', { class: 'btn btn-secondary btn-block' }, start);
  const readyLine = h('p', { class: 'ready-line' }, icon('check', 'icon icon-small icon-green'), 'Ollama is ready');
  const statusBlock = h('div', { class: 'status-block' },
    row('Ollama', h('span', { class: 'indicator' }, statusDot, statusLabel)),
    versionLine, installButton, startButton, readyLine);
  const noStatus = h('p', { class: 'muted', text: 'Could not detect Ollama status' });
  const errorBox = h('p', { class: 'error-box' });
  const element = h('section', { class: 'card', 'aria-labelledby': idFor(heading, 'ollama-title') },
    heading,
    h('div', { 'aria-live': 'polite' }, busyRow, statusBlock, noStatus),
    h('div', { 'aria-live': 'polite' }, errorBox));

  function render(state) {
    show(busyRow, state.busy !== null);
    busyRow.lastChild.textContent = BUSY_TEXT;
    show(statusBlock, state.busy === null && state.ollama !== null);
    show(noStatus, state.busy === null && state.ollama === null);
    if (state.ollama) {
      const offers = ollamaOffers(state.ollama);
      statusDot.className = `dot dot-${offers.running ? 'green' : offers.installed ? 'yellow' : 'red'}`;
      statusLabel.textContent = offers.running ? 'Running' : offers.installed ? 'Installed, not running' : 'Not installed';
      const version = text(state.ollama.version);
      versionLine.textContent = version ? `Version: ${version}` : '';
      show(versionLine, version !== '');
      show(installButton, offers.install);
      show(startButton, offers.start);
      show(readyLine, offers.running);
      setDisabled(installButton, state.busy !== null);
      setDisabled(startButton, state.busy !== null);
    }
    errorBox.textContent = state.error ?? '';
    show(errorBox, state.error !== null);
  }
  return { element, render };
}

/** The recommended chat and embedding models, and Pull Models with its progress. */
function modelsCard({ pull }) {
  const title = h('h2', { class: 'card-title', text: 'Recommended Models' });
  const chatChip = h('code', { class: 'chip chip-gray' });
  const embedChip = h('code', { class: 'chip chip-gray' });
  const tierValue = h('span', { class: 'row-value' });
  const reasonLine = h('p', { class: 'reason' });
  const progressRow = h('p', { class: 'busy-row' }, spinner(), h('span', {}));
  const pulledList = h('ul', { class: 'pulled' });
  const pullButton = button('Pull Models', { class: 'btn btn-secondary btn-block' }, pull);
  const element = h('section', { class: 'card', 'aria-labelledby': idFor(title, 'rec-title') },
    title,
    row('Chat model', chatChip),
    row('Embedding model', embedChip),
    row('Tier', tierValue),
    reasonLine,
    h('div', { 'aria-live': 'polite' }, progressRow, pulledList),
    pullButton);

  function render(state) {
    const rec = state.recommendation;
    show(element, rec !== null);
    if (rec) {
      chatChip.textContent = text(rec.recommended_model);
      embedChip.textContent = text(rec.recommended_embedding);
      tierValue.textContent = capitalise(text(rec.tier));
      reasonLine.textContent = text(rec.reason);
    }
    show(progressRow, state.progress !== null);
    progressRow.lastChild.textContent = state.progress ?? '';
    fill(pulledList, state.pulled.map((name) =>
      h('li', { class: 'pulled-item' }, icon('check', 'icon icon-small icon-green'), `${name} pulled`)));
    pullButton.textContent = state.pulling ? 'Pulling...' : 'Pull Models';
    setDisabled(pullButton, state.pulling || !ollamaOffers(state.ollama).running);
  }
  return { element, render };
}

/** The GPU, its memory when known, and the acceleration it offers. */
function hardwareCard() {
  const title = h('h2', { class: 'card-title', text: 'Hardware' });
  const gpuValue = h('span', { class: 'row-value' });
  const vramValue = h('span', { class: 'row-value' });
  const vramRow = row('VRAM', vramValue);
  const accelValue = h('span', { class: 'row-value' });
  const element = h('section', { class: 'card', 'aria-labelledby': idFor(title, 'hw-title') },
    title, row('GPU', gpuValue), vramRow, row('Acceleration', accelValue));

  function render(state) {
    const gpu = state.gpu;
    show(element, gpu !== null);
    if (!gpu) return;
    const name = text(gpu.name);
    gpuValue.textContent = name === '' ? 'Not detected' : name;
    const vram = gpu.vram_gb;
    show(vramRow, vram !== null && vram !== undefined);
    vramValue.textContent = `${num(vram)} GB`;
    const cuda = text(gpu.cuda_version);
    accelValue.textContent = gpu.metal_available === true ? 'Metal (Apple)' : cuda !== '' ? `CUDA ${cuda}` : 'CPU only';
  }
  return { element, render };
}

export function ollamaStep(state, { next }) {
  const heading = h('h2', { class: 'card-title', tabindex: '-1', text: 'Ollama Setup' });
  const runtime = runtimeCard(heading, {
    install: () => runSteps(INSTALL_STEPS),
    start: () => runSteps(START_STEPS),
  });
  const models = modelsCard({ pull: pullModels });
  const hardware = hardwareCard();
  const skipButton = button('Skip for now', { class: 'btn-link' }, () => {
    state.ollamaSkipped = true;
    next();
  });
  const continueButton = button('Continue', { class: 'btn btn-primary' }, next);
  const element = h('div', { class: 'step' }, runtime.element, models.element, hardware.element,
    h('div', { class: 'footer-row' }, skipButton, continueButton));

  function render() {
    keepingFocus(heading, () => {
      runtime.render(state);
      models.render(state);
      hardware.render(state);
      setDisabled(continueButton, !(state.ollamaSkipped || ollamaOffers(state.ollama).running));
    });
  }

  async function detect() {
    state.busy = 'detect';
    state.error = null;
    render();
    const [status, recommendation] = await Promise.allSettled([
      invoke('detect_ollama_status'),
      invoke('get_model_recommendation'),
    ]);
    const failed = [status, recommendation].find((answer) => answer.status === 'rejected');
    if (failed) {
      state.error = errorText(failed.reason);
    } else {
      state.ollama = status.value;
      state.recommendation = recommendation.value;
    }
    state.busy = null;
    render();
  }

  async function runSteps(steps) {
    if (state.busy !== null) return;
    state.error = null;
    try {
      await runInTurn(steps, (phase) => {
        state.busy = phase;
        render();
      });
    } catch (error) {
      state.error = errorText(error);
      state.busy = null;
      render();
      return;
    }
    await detect();
  }

  async function pullModels() {
    const rec = state.recommendation;
    if (!rec || state.pulling) return;
    state.pulling = true;
    state.error = null;
    const { pulled, error } = await pullInTurn([text(rec.recommended_model), text(rec.recommended_embedding)],
      (name, pulledSoFar) => {
        // The list of an earlier press stays until this press has pulled something.
        if (pulledSoFar.length > 0) state.pulled = [...pulledSoFar];
        state.progress = `Pulling ${name}...`;
        render();
      });
    if (pulled.length > 0) state.pulled = pulled;
    state.error = error;
    state.progress = null;
    state.pulling = false;
    render();
  }

  render();
  detect();
  invoke('get_gpu_info').then((gpu) => {
    state.gpu = gpu;
    render();
  }, () => {});
  return { element, focus: heading };
}
