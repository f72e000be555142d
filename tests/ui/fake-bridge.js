// Stand-in for the shell's window.orvane, injected before the page's scripts run. It answers every call
// from a table (per command, a queue of answers whose last one stays), records every call, can hold an
// answer until the test releases it, and delivers events that the test emits.
// Answers: { result: value } | { error: 'text' } | { hold: true }. refuseEvents: every listen is refused.
// eslint-disable-next-line no-unused-vars
function installFakeBridge({ answers, record, refuseEvents = false }) {
  const UI_EVENTS = ['agent-status', 'task-assigned', 'task-completed', 'task-failed', 'config-updated',
    'model-pull-start', 'model-pull-complete', 'model-pull-error'];

  if (record !== undefined && !sessionStorage.getItem('fake-bridge-seeded')) {
    sessionStorage.setItem('fake-bridge-seeded', '1');
    if (record === null) localStorage.removeItem('orvane-agent-wizard');
    else localStorage.setItem('orvane-agent-wizard', record);
  }

  const state = {
    answers: { ...answers },
    calls: [],
    held: [],
    listeners: new Map(),
    opened: [],
    violations: [],
    errors: [],
  };
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  function answer(entry) {
    if (entry === undefined) return Promise.reject(new Error('command not found'));
    if ('error' in entry) return Promise.reject(new Error(entry.error));
    return Promise.resolve(clone(entry.result ?? null));
  }

  window.__bridge = {
    state,
    set(command, ...list) {
      state.answers[command] = list;
    },
    calls(command) {
      return state.calls.filter((c) => command === undefined || c.command === command);
    },
    heldCount(command) {
      return state.held.filter((h) => h.command === command).length;
    },
    release(command, entry) {
      const index = state.held.findIndex((h) => h.command === command);
      if (index < 0) throw new Error(`no held call of ${command}`);
      const [held] = state.held.splice(index, 1);
      answer(entry).then(held.resolve, held.reject);
    },
    emit(event, payload) {
      for (const handler of state.listeners.get(event) ?? []) handler(clone(payload));
    },
    listenerCount(event) {
      return (state.listeners.get(event) ?? new Set()).size;
    },
  };

  window.orvane = Object.freeze({
    invoke(command, args = {}) {
      state.calls.push({ command, args: clone(args) });
      const queue = state.answers[command];
      const entry = Array.isArray(queue) ? (queue.length > 1 ? queue.shift() : queue[0]) : queue;
      if (entry && entry.hold) {
        return new Promise((resolve, reject) => state.held.push({ command, resolve, reject }));
      }
      return answer(entry);
    },
    listen(event, handler) {
      state.calls.push({ command: 'listen', args: { event } });
      if (refuseEvents || !UI_EVENTS.includes(event)) return Promise.reject(new Error(`event not allowed: ${event}`));
      if (!state.listeners.has(event)) state.listeners.set(event, new Set());
      state.listeners.get(event).add(handler);
      return Promise.resolve(() => state.listeners.get(event).delete(handler));
    },
    openUrl(url) {
      state.calls.push({ command: 'openUrl', args: { url } });
      if (!String(url).startsWith('https:')) return Promise.reject(new Error('only https links are opened'));
      state.opened.push(url);
      return Promise.resolve(null);
    },
  });

  document.addEventListener('securitypolicyviolation', (event) => {
    state.violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
  window.addEventListener('error', (event) => state.errors.push(String(event.message)));
  window.addEventListener('unhandledrejection', (event) => state.errors.push(String(event.reason)));
}
