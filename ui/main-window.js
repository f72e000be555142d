// The main window: the status badge in the header and the Status and Settings tabs.

import { invoke, listen, errorText } from './bridge.js';
import { h, fill } from './dom.js';
import { STATUS_POLL_MS } from './config.js';
import { text } from './format.js';
import { statusTab } from './status-tab.js';
import { settingsTab } from './settings-tab.js';

const TABS = [
  { name: 'status', label: 'Status', create: statusTab },
  { name: 'settings', label: 'Settings', create: settingsTab },
];

/**
 * Shows the main window in root (focus: move keyboard focus to the tab bar, as after the wizard);
 * returns { stop } to end its poll and subscription.
 */
export function showMainWindow(root, { focus = false } = {}) {
  const page = {
    status: null, // the last get_status answer, with agent-status events applied
    models: [], // local model names, taken once at start
  };

  // Header badge.
  const badge = document.getElementById('badge');
  const badgeText = document.getElementById('badge-text');
  badge.hidden = false;
  function renderBadge() {
    const status = text(page.status?.status, 'offline');
    badgeText.textContent = status;
    badge.className = `badge ${status === 'online' ? 'badge-green' : status === 'paused' ? 'badge-yellow' : 'badge-red'}`;
  }

  // Tabs.
  const tabButtons = TABS.map((tab) => h('button', {
    type: 'button', role: 'tab', class: 'tab', id: `tab-${tab.name}`, 'aria-controls': 'tab-panel',
    onclick: () => select(tab.name, false),
    onkeydown: (event) => {
      const index = TABS.indexOf(tab);
      const to = { ArrowRight: index + 1, ArrowLeft: index - 1, Home: 0, End: TABS.length - 1 }[event.key];
      if (to === undefined) return;
      event.preventDefault();
      select(TABS[(to + TABS.length) % TABS.length].name, true);
    },
  }, tab.label));
  const panel = h('div', { class: 'tab-panel', id: 'tab-panel', role: 'tabpanel', tabindex: '0' });
  fill(root, h('div', { class: 'main-window' },
    h('div', { class: 'tab-bar', role: 'tablist', 'aria-label': 'Sections' }, tabButtons), panel));

  let active = null; // { name, view }
  function select(name, moveFocus) {
    if (active?.name === name) return;
    active?.view.dispose?.();
    TABS.forEach((tab, i) => {
      const selected = tab.name === name;
      tabButtons[i].setAttribute('aria-selected', String(selected));
      tabButtons[i].tabIndex = selected ? 0 : -1;
      if (selected) {
        panel.setAttribute('aria-labelledby', tabButtons[i].id);
        if (moveFocus) tabButtons[i].focus();
      }
    });
    const view = TABS.find((tab) => tab.name === name).create();
    active = { name, view };
    fill(panel, view.element);
    view.update?.(page);
  }

  function changed() {
    renderBadge();
    active?.view.update?.(page);
  }

  // get_status at once and every 5 s while visible. Answers that arrive out of order never replace a newer one.
  let asked = 0;
  let applied = 0;
  async function poll() {
    const ticket = ++asked;
    try {
      const status = await invoke('get_status');
      if (ticket < applied || status === null || typeof status !== 'object') return;
      applied = ticket;
      page.status = status;
      changed();
    } catch (error) {
      console.error('Failed to get status:', errorText(error));
    }
  }
  // No poll while the window is hidden (nobody can see its answer, and each one probes the hardware);
  // on showing again the status is asked for at once. agent-status events keep flowing meanwhile.
  let timer = null;
  function pollWhileVisible() {
    clearInterval(timer);
    timer = null;
    if (document.visibilityState === 'hidden') return;
    poll();
    timer = setInterval(poll, STATUS_POLL_MS);
  }
  pollWhileVisible();
  document.addEventListener('visibilitychange', pollWhileVisible);

  // agent-status events update the connection state of a status already held.
  let stopped = false;
  let unsubscribe = null;
  listen('agent-status', (payload) => {
    if (!page.status || payload === null || typeof payload !== 'object') return;
    const next = { ...page.status };
    if (typeof payload.status === 'string') next.status = payload.status;
    if (typeof payload.ws_connected === 'boolean') next.ws_connected = payload.ws_connected;
    page.status = next;
    changed();
  }).then((off) => {
    if (stopped) off();
    else unsubscribe = off;
  }, (error) => console.error('Failed to subscribe to agent-status:', errorText(error)));

  invoke('get_ollama_models').then((names) => {
    page.models = Array.isArray(names) ? names.filter((name) => typeof name === 'string') : [];
    changed();
  }, () => {
    page.models = [];
  });

  renderBadge();
  select('status', false);
  if (focus) tabButtons[0].focus();

  return {
    stop() {
      stopped = true;
      document.removeEventListener('visibilitychange', pollWhileVisible);
      clearInterval(timer);
      unsubscribe?.();
      unsubscribe = null;
    },
  };
}
