// The Settings tab: server URL, device token, Ollama management, start-up. Built afresh each time the
// tab opens, so no entered text is kept across tab switches.

import { invoke, errorText } from './bridge.js';
import { h, show, fill, setDisabled, isDisabled, button, uid, dot, card, labelWithContext } from './dom.js';
import { text, versionNumber } from './format.js';
import { DEFAULT_SERVER_URL, TOKEN_PLACEHOLDER } from './config.js';
import { showToast } from './toast.js';
import { ollamaOffers, runInTurn, pullInTurn } from './ollama.js';

/** A form of one input and a submit button; Enter in the input submits. */
function inputForm(input, submit, onSubmit) {
  return h('form', { class: 'input-row', novalidate: true, onsubmit: (event) => {
    event.preventDefault();
    if (!isDisabled(submit)) onSubmit();
  } }, input, submit);
}

/** A Save button whose accessible name says what it saves. */
function saveButton(what) {
  return h('button', { type: 'submit', class: 'btn btn-primary' }, labelWithContext('Save', what));
}

/** Runs a command that stores a setting; "Settings saved" when it did, the failure to the console. */
async function save(command, args, failure) {
  try {
    await invoke(command, args);
    showToast('Settings saved');
  } catch (error) {
    console.error(failure, errorText(error));
  }
}

function serverCard() {
  const urlId = uid('api-url');
  const urlInput = h('input', { id: urlId, type: 'url', class: 'input', value: DEFAULT_SERVER_URL,
    placeholder: DEFAULT_SERVER_URL, autocomplete: 'off', spellcheck: 'false' });
  return card('Server',
    h('label', { class: 'field-label', for: urlId, text: 'Orvane API URL' }),
    inputForm(urlInput, saveButton('server URL'),
      () => save('set_server_url', { url: urlInput.value }, 'Failed to save server URL:')));
}

function tokenCard() {
  const tokenId = uid('token');
  const tokenHelpId = uid('token-help');
  const tokenSave = saveButton('device token');
  const update = () => setDisabled(tokenSave, tokenInput.value === '');
  const tokenInput = h('input', { id: tokenId, type: 'password', class: 'input', placeholder: TOKEN_PLACEHOLDER,
    autocomplete: 'off', 'aria-describedby': tokenHelpId, oninput: update });
  update();
  return card('Device Registration',
    h('p', { class: 'muted small', id: tokenHelpId,
      text: 'Paste the device token from your Orvane dashboard (Profile → Local Agent → Register Device).' }),
    h('label', { class: 'sr-only', for: tokenId, text: 'Device token' }),
    inputForm(tokenInput, tokenSave, () => save('set_device_token', { token: tokenInput.value }, 'Failed to save device token:')));
}

/** Ollama's status with Install or Start, the installed models, a pull by name, and the recommendation. */
function ollamaCard() {
  const tab = {
    ollama: null, // OllamaStatus of the last refresh
    models: [], // names listed while Ollama was running
    recommendation: null,
    busy: null, // 'install' | 'start'
    pulling: false,
    pullError: null,
  };

  const statusLine = h('p', { class: 'indicator' });
  const installButton = button('', { class: 'btn btn-primary btn-block' }, () =>
    runBusy([['install', 'install_ollama']], 'Failed to install Ollama:'));
  const startButton = button('', { class: 'btn btn-secondary btn-block' }, () =>
    runBusy([['start', 'start_ollama']], 'Failed to start Ollama:'));
  const modelChips = h('div', { class: 'chips' });
  const installedModels = h('div', { class: 'installed-models' }, h('p', { class: 'field-label', text: 'Installed models' }), modelChips);
  const pullId = uid('pull');
  const pullErrorId = uid('pull-error');
  const pullInput = h('input', { id: pullId, type: 'text', class: 'input', placeholder: 'e.g. llama3.2',
    autocomplete: 'off', spellcheck: 'false', 'aria-describedby': pullErrorId, oninput: () => update() });
  const pullButton = h('button', { type: 'submit', class: 'btn btn-primary' });
  const pullError = h('p', { class: 'error-text', id: pullErrorId, role: 'alert' });
  const recBox = h('div', { class: 'rec-box rec-box-green' });
  const element = card('Ollama Management',
    statusLine, installButton, startButton, installedModels,
    h('label', { class: 'field-label', for: pullId, text: 'Pull a model' }),
    inputForm(pullInput, pullButton, pull),
    pullError,
    recBox);

  function renderStatus() {
    const st = tab.ollama;
    const offers = ollamaOffers(st);
    if (st === null) {
      fill(statusLine, h('span', { class: 'muted', text: 'Checking...' }));
    } else if (offers.running) {
      const version = text(st.version);
      fill(statusLine, dot('green'), h('span', { text: 'Running' }),
        version !== '' ? h('span', { class: 'muted', text: `v${versionNumber(version)}` }) : null);
    } else if (offers.installed) {
      fill(statusLine, dot('yellow'), h('span', { text: 'Installed but stopped' }));
    } else {
      fill(statusLine, dot('red'), h('span', { text: 'Not installed' }));
    }
    show(installButton, st !== null && offers.install);
    installButton.textContent = tab.busy === 'install' ? 'Installing...' : 'Install Ollama';
    setDisabled(installButton, tab.busy !== null);
    show(startButton, offers.start);
    startButton.textContent = tab.busy === 'start' ? 'Starting...' : 'Start Ollama';
    setDisabled(startButton, tab.busy !== null);
  }

  function renderRecommendation() {
    const rec = tab.recommendation;
    show(recBox, rec !== null);
    if (!rec) return;
    fill(recBox,
      h('p', { class: 'rec-title', text: 'Recommended for your hardware' }),
      h('p', { class: 'rec-line' }, 'Model: ', h('code', { class: 'mono', text: text(rec.recommended_model) })),
      h('p', { class: 'rec-line' }, 'Embedding: ', h('code', { class: 'mono', text: text(rec.recommended_embedding) })),
      h('p', { class: 'small', text: text(rec.reason) }));
  }

  function update() {
    renderStatus();
    show(installedModels, tab.models.length > 0);
    fill(modelChips, tab.models.map((name) => h('span', { class: 'chip chip-green', text: name })));
    pullButton.textContent = tab.pulling ? 'Pulling...' : 'Pull';
    setDisabled(pullButton, tab.pulling || pullInput.value.trim() === '');
    pullError.textContent = tab.pullError ?? '';
    renderRecommendation();
  }

  async function refresh() {
    try {
      const status = await invoke('detect_ollama_status');
      tab.ollama = status !== null && typeof status === 'object' ? status : null;
      update();
      if (tab.ollama?.running === true) {
        try {
          const names = await invoke('get_ollama_models');
          tab.models = Array.isArray(names) ? names.filter((name) => typeof name === 'string') : [];
        } catch (error) {
          console.error('Failed to get Ollama models:', errorText(error));
        }
        update();
      }
    } catch (error) {
      console.error('Failed to detect Ollama status:', errorText(error));
    }
    try {
      const rec = await invoke('get_model_recommendation');
      tab.recommendation = rec !== null && typeof rec === 'object' ? rec : null;
    } catch (error) {
      console.error('Failed to get model recommendation:', errorText(error));
    }
    update();
  }

  async function runBusy(steps, failure) {
    if (tab.busy !== null) return;
    try {
      await runInTurn(steps, (phase) => {
        tab.busy = phase;
        update();
      });
      await refresh();
    } catch (error) {
      console.error(failure, errorText(error));
    }
    tab.busy = null;
    update();
  }

  async function pull() {
    const name = pullInput.value.trim();
    if (tab.pulling || name === '') return;
    tab.pulling = true;
    tab.pullError = null;
    update();
    const { error } = await pullInTurn([name], () => {});
    tab.pullError = error;
    tab.pulling = false;
    if (error === null) pullInput.value = '';
    update();
    if (error === null) await refresh();
  }

  update();
  refresh();
  return element;
}

/** Launch on system startup; the box ignores clicks until the current setting has been read or written. */
function startupCard() {
  let pending = true;
  const autostartId = uid('autostart');
  const autostart = h('input', { id: autostartId, type: 'checkbox', class: 'checkbox',
    onclick: (event) => {
      if (pending) event.preventDefault();
    },
    onchange: () => setAutostart(autostart.checked) });

  async function readAutostart() {
    try {
      autostart.checked = (await invoke('is_autostart_enabled')) === true;
    } catch (error) {
      console.error('Failed to read the startup setting:', errorText(error));
    }
  }

  async function setAutostart(enable) {
    pending = true;
    autostart.setAttribute('aria-busy', 'true');
    try {
      await invoke(enable ? 'enable_autostart' : 'disable_autostart');
    } catch (error) {
      console.error(enable ? 'Failed to enable launch on system startup:' : 'Failed to disable launch on system startup:',
        errorText(error));
      autostart.checked = !enable;
      await readAutostart();
    }
    pending = false;
    autostart.removeAttribute('aria-busy');
  }

  readAutostart().finally(() => {
    pending = false;
  });
  return card('Startup',
    h('div', { class: 'check-row' }, autostart, h('label', { for: autostartId, text: 'Launch on system startup' })));
}

export function settingsTab() {
  const element = h('div', { class: 'cards' }, serverCard(), tokenCard(), ollamaCard(), startupCard(),
    h('p', { class: 'version-note', text: 'Orvane Agent v0.1.0' }));
  return { element };
}
