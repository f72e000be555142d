// The three-step setup wizard: welcome, Ollama and models, cloud connection. This module holds the
// wizard's state, its progress dots and the step change; each step is a module of its own.

import { h, fill } from './dom.js';
import { completionRecord, storeRecord } from './record.js';
import { welcomeStep } from './wizard-welcome.js';
import { ollamaStep } from './wizard-ollama.js';
import { cloudStep } from './wizard-cloud.js';

/** Shows the wizard in root; onComplete is called once the completion record is stored. */
export function showWizard(root, { onComplete }) {
  const state = {
    step: 1,
    ollama: null, // last OllamaStatus
    recommendation: null,
    gpu: null,
    busy: null, // 'detect' | 'install' | 'start' while one runs
    error: null,
    pulling: false,
    progress: null,
    pulled: [],
    ollamaSkipped: false,
    tokenSaved: false,
    testing: false,
    result: null, // 'success' | 'failure'
    cloudSkipped: false,
  };

  const progressDots = [1, 2, 3].map(() => h('span', { class: 'step-dot' }));
  const progressText = h('p', { class: 'step-text' });
  const body = h('div', { class: 'wizard-body' });
  fill(root, h('div', { class: 'wizard' },
    h('div', { class: 'steps' }, h('div', { class: 'step-dots', 'aria-hidden': 'true' }, progressDots), progressText),
    body));

  function enterStep(step) {
    state.step = step;
    progressDots.forEach((d, i) => {
      d.className = `step-dot ${i + 1 === step ? 'step-current' : i + 1 < step ? 'step-done' : 'step-later'}`;
    });
    progressText.textContent = `Step ${step} of 3`;
    const view = step === 1 ? welcomeStep({ next: () => enterStep(2) })
      : step === 2 ? ollamaStep(state, { next: () => enterStep(3) })
        : cloudStep(state, { complete });
    fill(body, view.element);
    view.focus.focus();
  }

  function complete() {
    if (state.step !== 3) return;
    state.step = 4;
    storeRecord(completionRecord({
      ollamaInstalled: state.ollama?.installed,
      modelsPulled: state.pulled,
      tokenSet: state.tokenSaved,
    }));
    onComplete();
  }

  enterStep(1);
}
