// The three-step setup wizard: welcome, Ollama and models, cloud connection.

import { invoke, openUrl, errorText } from './bridge.js';
import { h, show, fill, setDisabled, button, uid, spinner, keepingFocus } from './dom.js';
import { icon } from './icons.js';
import { capitalise, num, text } from './format.js';
import { DEFAULT_SERVER_URL, DASHBOARD_TOKEN_URL, CONNECTION_TEST_WAIT_MS } from './config.js';
import { completionRecord, storeRecord } from './record.js';

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Shown while detecting, installing or starting: one text for the whole busy time.
const BUSY_TEXT = 'Detecting Ollama...';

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
  const wizard = h('div', { class: 'wizard' },
    h('div', { class: 'steps' }, h('div', { class: 'step-dots', 'aria-hidden': 'true' }, progressDots), progressText),
    body);
  fill(root, wizard);

  function enterStep(step) {
    state.step = step;
    progressDots.forEach((d, i) => {
      d.className = `step-dot ${i + 1 === step ? 'step-current' : i + 1 < step ? 'step-done' : 'step-later'}`;
    });
    progressText.textContent = `Step ${step} of 3`;
    const view = step === 1 ? welcomeStep() : step === 2 ? ollamaStep() : cloudStep();
    fill(body, view.element);
    view.focus.focus();
  }

  // ---------------------------------------------------------------- step 1
  function welcomeStep() {
    const heading = h('h2', { class: 'welcome-title', tabindex: '-1', text: 'Welcome to Orvane Agent' });
    const points = [
      ['shield', 'Your data stays on your device', 'All local processing, nothing leaves your machine'],
      ['bolt', 'Accelerate cloud AI with local processing', 'Use your GPU to offload heavy computations'],
      ['check', 'Zero configuration needed', 'Auto-detects your hardware and recommends best models'],
    ];
    const element = h('section', { class: 'card welcome', 'aria-labelledby': uidFor(heading, 'welcome-title') },
      h('div', { class: 'welcome-badge' }, icon('chip', 'icon icon-large')),
      heading,
      h('p', { class: 'muted', text: 'Set up your local AI agent in just a few steps.' }),
      h('ul', { class: 'points' }, points.map(([name, title, line]) =>
        h('li', { class: 'point' },
          h('span', { class: 'point-icon' }, icon(name, 'icon icon-small')),
          h('div', {}, h('p', { class: 'point-title', text: title }), h('p', { class: 'muted small', text: line }))))),
      button('Get Started', { class: 'btn btn-primary btn-block' }, () => enterStep(2)));
    return { element, focus: heading };
  }

  // ---------------------------------------------------------------- step 2
  function ollamaStep() {
    const heading = h('h2', { class: 'card-title', tabindex: '-1', text: 'Ollama Setup' });

    const busyRow = h('p', { class: 'busy-row' }, spinner(), h('span', {}));
    const statusDot = h('span');
    const statusLabel = h('span', { class: 'status-label' });
    const versionLine = h('p', { class: 'muted small' });
    const installButton = button('Install Ollama', { class: 'btn btn-primary btn-block' }, installOllama);
    const startButton = button('Start Ollama', { class: 'btn btn-secondary btn-block' }, startOllama);
    const readyLine = h('p', { class: 'ready-line' }, icon('check', 'icon icon-small icon-green'), 'Ollama is ready');
    const statusBlock = h('div', { class: 'status-block' },
      h('div', { class: 'row' }, h('span', { class: 'row-label', text: 'Ollama' }),
        h('span', { class: 'indicator' }, statusDot, statusLabel)),
      versionLine, installButton, startButton, readyLine);
    const noStatus = h('p', { class: 'muted', text: 'Could not detect Ollama status' });
    const errorBox = h('p', { class: 'error-box' });
    const ollamaCard = h('section', { class: 'card', 'aria-labelledby': uidFor(heading, 'ollama-title') },
      heading,
      h('div', { 'aria-live': 'polite' }, busyRow, statusBlock, noStatus),
      h('div', { 'aria-live': 'polite' }, errorBox));

    const recTitle = h('h2', { class: 'card-title', text: 'Recommended Models' });
    const chatChip = h('code', { class: 'chip chip-gray' });
    const embedChip = h('code', { class: 'chip chip-gray' });
    const tierValue = h('span', { class: 'row-value' });
    const reasonLine = h('p', { class: 'reason' });
    const progressRow = h('p', { class: 'busy-row' }, spinner(), h('span', {}));
    const pulledList = h('ul', { class: 'pulled' });
    const pullButton = button('Pull Models', { class: 'btn btn-secondary btn-block' }, pullModels);
    const recCard = h('section', { class: 'card', 'aria-labelledby': uidFor(recTitle, 'rec-title') },
      recTitle,
      h('div', { class: 'row' }, h('span', { class: 'row-label', text: 'Chat model' }), chatChip),
      h('div', { class: 'row' }, h('span', { class: 'row-label', text: 'Embedding model' }), embedChip),
      h('div', { class: 'row' }, h('span', { class: 'row-label', text: 'Tier' }), tierValue),
      reasonLine,
      h('div', { 'aria-live': 'polite' }, progressRow, pulledList),
      pullButton);

    const hwTitle = h('h2', { class: 'card-title', text: 'Hardware' });
    const gpuValue = h('span', { class: 'row-value' });
    const vramValue = h('span', { class: 'row-value' });
    const vramRow = h('div', { class: 'row' }, h('span', { class: 'row-label', text: 'VRAM' }), vramValue);
    const accelValue = h('span', { class: 'row-value' });
    const hwCard = h('section', { class: 'card', 'aria-labelledby': uidFor(hwTitle, 'hw-title') },
      hwTitle,
      h('div', { class: 'row' }, h('span', { class: 'row-label', text: 'GPU' }), gpuValue),
      vramRow,
      h('div', { class: 'row' }, h('span', { class: 'row-label', text: 'Acceleration' }), accelValue));

    const skipButton = button('Skip for now', { class: 'btn-link' }, () => {
      state.ollamaSkipped = true;
      enterStep(3);
    });
    const continueButton = button('Continue', { class: 'btn btn-primary' }, () => enterStep(3));

    const element = h('div', { class: 'step' }, ollamaCard, recCard, hwCard,
      h('div', { class: 'footer-row' }, skipButton, continueButton));

    function render() {
      keepingFocus(heading, () => {
        const running = state.ollama?.running === true;
        const installed = state.ollama?.installed === true;
        show(busyRow, state.busy !== null);
        busyRow.lastChild.textContent = BUSY_TEXT;
        show(statusBlock, state.busy === null && state.ollama !== null);
        show(noStatus, state.busy === null && state.ollama === null);
        if (state.ollama) {
          statusDot.className = `dot dot-${running ? 'green' : installed ? 'yellow' : 'red'}`;
          statusLabel.textContent = running ? 'Running' : installed ? 'Installed, not running' : 'Not installed';
          const version = text(state.ollama.version);
          versionLine.textContent = version ? `Version: ${version}` : '';
          show(versionLine, version !== '');
          show(installButton, !installed);
          show(startButton, installed && !running);
          show(readyLine, running);
          setDisabled(installButton, state.busy !== null);
          setDisabled(startButton, state.busy !== null);
        }
        errorBox.textContent = state.error ?? '';
        show(errorBox, state.error !== null);

        const rec = state.recommendation;
        show(recCard, rec !== null);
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
        setDisabled(pullButton, state.pulling || !running);

        const gpu = state.gpu;
        show(hwCard, gpu !== null);
        if (gpu) {
          const name = text(gpu.name);
          gpuValue.textContent = name === '' ? 'Not detected' : name;
          const vram = gpu.vram_gb;
          show(vramRow, vram !== null && vram !== undefined);
          vramValue.textContent = `${num(vram)} GB`;
          const cuda = text(gpu.cuda_version);
          accelValue.textContent = gpu.metal_available === true ? 'Metal (Apple)' : cuda !== '' ? `CUDA ${cuda}` : 'CPU only';
        }
        setDisabled(continueButton, !(state.ollamaSkipped || running));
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

    async function runSequence(steps) {
      state.error = null;
      try {
        for (const [phase, command] of steps) {
          state.busy = phase;
          render();
          await invoke(command);
        }
      } catch (error) {
        state.error = errorText(error);
        state.busy = null;
        render();
        return;
      }
      await detect();
    }

    function installOllama() {
      if (state.busy === null) runSequence([['install', 'install_ollama'], ['start', 'start_ollama']]);
    }

    function startOllama() {
      if (state.busy === null) runSequence([['start', 'start_ollama']]);
    }

    async function pullModels() {
      const rec = state.recommendation;
      if (!rec || state.pulling) return;
      state.pulling = true;
      state.error = null;
      const pulledThisPress = [];
      for (const name of [text(rec.recommended_model), text(rec.recommended_embedding)]) {
        state.progress = `Pulling ${name}...`;
        render();
        try {
          await invoke('pull_ollama_model', { name });
        } catch (error) {
          state.error = errorText(error);
          break;
        }
        pulledThisPress.push(name);
        state.pulled = [...pulledThisPress];
      }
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

  // ---------------------------------------------------------------- step 3
  function cloudStep() {
    const heading = h('h2', { class: 'card-title', tabindex: '-1', text: 'Cloud Connection' });
    const urlId = uid('server-url');
    const urlInput = h('input', { id: urlId, type: 'url', class: 'input', value: DEFAULT_SERVER_URL,
      autocomplete: 'off', spellcheck: 'false' });
    const saveButton = h('button', { type: 'submit', class: 'btn btn-secondary', 'aria-label': 'Save server URL' }, 'Save');
    const urlForm = h('form', { class: 'input-row', novalidate: true, onsubmit: (event) => {
      event.preventDefault();
      saveServerUrl();
    } }, urlInput, saveButton);

    const tokenId = uid('device-token');
    const hintId = uid('token-hint');
    const tokenInput = h('input', { id: tokenId, type: 'password', class: 'input', placeholder: 'Paste your token here',
      autocomplete: 'off', 'aria-describedby': hintId, oninput: () => render() });
    const link = h('a', { class: 'link', href: DASHBOARD_TOKEN_URL, target: '_blank', rel: 'noopener noreferrer',
      text: DASHBOARD_TOKEN_URL.replace(/^https:\/\//, ''), onclick: (event) => {
        event.preventDefault();
        openUrl(DASHBOARD_TOKEN_URL).catch((error) => console.error('Failed to open link:', errorText(error)));
      } });

    const testLabel = h('span', {});
    const testSpinner = spinner();
    const testButton = button([testSpinner, testLabel], { class: 'btn btn-secondary btn-block' }, runTest);
    const successBox = h('p', { class: 'result-box result-success' }, icon('check', 'icon icon-small'), 'Connected!');
    const retryButton = button('Retry', { class: 'btn-link btn-link-red' }, runTest);
    const failureBox = h('div', { class: 'result-box result-failure' },
      h('p', { class: 'result-line' }, icon('cross', 'icon icon-small'), 'Connection failed'), retryButton);

    const skipButton = button('Skip for now', { class: 'btn-link' }, () => {
      state.cloudSkipped = true;
      complete();
    });
    const completeButton = button('Complete Setup', { class: 'btn btn-primary' }, complete);

    const element = h('div', { class: 'step' },
      h('section', { class: 'card', 'aria-labelledby': uidFor(heading, 'cloud-title') },
        heading,
        h('label', { class: 'field-label', for: urlId, text: 'Server URL' }),
        urlForm,
        h('label', { class: 'field-label', for: tokenId, text: 'Device Token' }),
        tokenInput,
        h('p', { class: 'muted small hint', id: hintId }, 'Where to find your token? ', link),
        testButton,
        h('div', { 'aria-live': 'polite' }, successBox, failureBox)),
      h('div', { class: 'footer-row' }, skipButton, completeButton));

    function render() {
      keepingFocus(heading, () => {
        const noToken = tokenInput.value === '';
        testLabel.textContent = state.testing ? 'Testing...' : 'Test Connection';
        show(testSpinner, state.testing);
        setDisabled(testButton, state.testing || noToken);
        setDisabled(retryButton, state.testing || noToken);
        show(successBox, state.result === 'success');
        show(failureBox, state.result === 'failure');
        setDisabled(completeButton, !(state.cloudSkipped || state.result === 'success'));
      });
    }

    async function saveServerUrl() {
      try {
        await invoke('set_server_url', { url: urlInput.value });
        saveButton.textContent = 'Saved ✓';
      } catch (error) {
        console.error('Failed to save server URL:', errorText(error));
      }
    }

    async function runTest() {
      if (state.testing || tokenInput.value === '') return;
      state.testing = true;
      state.result = null;
      render();
      let connected = false;
      try {
        await invoke('set_device_token', { token: tokenInput.value });
        state.tokenSaved = true;
        await delay(CONNECTION_TEST_WAIT_MS);
        const status = await invoke('get_status');
        connected = status?.ws_connected === true;
      } catch (error) {
        console.error('Connection test failed:', errorText(error));
      }
      state.result = connected ? 'success' : 'failure';
      state.testing = false;
      render();
    }

    render();
    return { element, focus: heading };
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

/** Gives a heading an id and returns it, for aria-labelledby. */
function uidFor(el, prefix) {
  el.id = uid(prefix);
  return el.id;
}
