// Step 3 of the setup wizard: the server URL, the device token, the connection test, and Complete Setup.

import { invoke, openUrl, errorText } from './bridge.js';
import { h, show, fill, setDisabled, button, uid, spinner, keepingFocus, idFor, labelWithContext } from './dom.js';
import { icon } from './icons.js';
import { DEFAULT_SERVER_URL, DASHBOARD_TOKEN_URL, CONNECTION_TEST_WAIT_MS } from './config.js';

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** The server URL field and its Save button, which says "Saved ✓" once the URL is stored. */
function serverUrlForm() {
  const urlId = uid('server-url');
  const urlInput = h('input', { id: urlId, type: 'url', class: 'input', value: DEFAULT_SERVER_URL,
    autocomplete: 'off', spellcheck: 'false' });
  const saveButton = h('button', { type: 'submit', class: 'btn btn-secondary' }, labelWithContext('Save', 'server URL'));
  const form = h('form', { class: 'input-row', novalidate: true, onsubmit: (event) => {
    event.preventDefault();
    save();
  } }, urlInput, saveButton);

  async function save() {
    try {
      await invoke('set_server_url', { url: urlInput.value });
      fill(saveButton, labelWithContext('Saved ✓', 'server URL'));
    } catch (error) {
      console.error('Failed to save server URL:', errorText(error));
    }
  }
  return [h('label', { class: 'field-label', for: urlId, text: 'Server URL' }), form];
}

/** The dashboard link, opened in the system browser. */
function dashboardLink() {
  return h('a', { class: 'link', href: DASHBOARD_TOKEN_URL, target: '_blank', rel: 'noopener noreferrer',
    text: DASHBOARD_TOKEN_URL.replace(/^https:\/\//, ''), onclick: (event) => {
      event.preventDefault();
      openUrl(DASHBOARD_TOKEN_URL).catch((error) => console.error('Failed to open link:', errorText(error)));
    } });
}

export function cloudStep(state, { complete }) {
  const heading = h('h2', { class: 'card-title', tabindex: '-1', text: 'Cloud Connection' });
  const tokenId = uid('device-token');
  const hintId = uid('token-hint');
  const tokenInput = h('input', { id: tokenId, type: 'password', class: 'input', placeholder: 'Paste your token here',
    autocomplete: 'off', 'aria-describedby': hintId, oninput: () => render() });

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
    h('section', { class: 'card', 'aria-labelledby': idFor(heading, 'cloud-title') },
      heading,
      serverUrlForm(),
      h('label', { class: 'field-label', for: tokenId, text: 'Device Token' }),
      tokenInput,
      h('p', { class: 'muted small hint', id: hintId }, 'Where to find your token? ', dashboardLink()),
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
