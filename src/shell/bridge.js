// The page bridge: defines window.orvane before any script of the page runs. Requests travel as JSON
// text over the "orvane" script message handler, which answers each one once.
(() => {
  'use strict';
  // The shell writes the key of this run here and answers only requests that carry it. The script is
  // injected into the top frame alone, so no other frame knows it; it never leaves this closure.
  const key = '@BRIDGE_KEY@';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.orvane;
  if (!channel || window.orvane) return;
  const postMessage = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;

  // Answers come back as the JSON text the agent wrote; parsing it here keeps its keys, their order and
  // its numbers exactly as written. An answer that is not JSON text is a failure of its own.
  const decode = (answer) => {
    if (typeof answer !== 'string') {
      throw new Error(`bridge: the agent's answer is not JSON text but ${answer === null ? 'null' : typeof answer}`);
    }
    try {
      return parse(answer);
    } catch (e) {
      throw new Error(`bridge: the agent's answer is not valid JSON (${e && e.message})`);
    }
  };
  // Every failure reaches the page as an Error whose message is the error text.
  const post = (message) =>
    postMessage([key, stringify(message)]).catch((e) => {
      throw new Error(e && typeof e.message === 'string' ? e.message : String(e));
    });
  const request = (message) => post(message).then(decode);

  const listeners = new Map();  // event name -> Set of handlers
  let polling = false;

  // Events wait in the shell until the page asks for them; the first subscription starts asking.
  async function pollEvents() {
    for (;;) {
      let answer;
      try {
        answer = await post({ kind: 'events' });
      } catch (e) {
        polling = false;
        return;
      }
      let batch;
      try {
        batch = decode(answer);
      } catch (e) {
        console.error(e.message);
        continue;
      }
      if (!Array.isArray(batch)) continue;
      for (const [name, payload] of batch) {
        const set = listeners.get(name);
        if (!set) continue;
        for (const handler of [...set]) {
          try {
            handler(payload);
          } catch (err) {
            console.error(err);
          }
        }
      }
    }
  }

  const api = {
    invoke(command, args = {}) {
      return request({ kind: 'invoke', command: String(command), args });
    },
    async listen(event, handler) {
      const name = String(event);
      if (typeof handler !== 'function') throw new TypeError('listen: the handler must be a function');
      await request({ kind: 'listen', event: name });
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (payload) => handler(payload);
      listeners.get(name).add(entry);
      if (!polling) {
        polling = true;
        pollEvents();
      }
      return () => {
        const set = listeners.get(name);
        if (set) set.delete(entry);
      };
    },
    async openUrl(url) {
      await request({ kind: 'open-url', url: String(url) });
    },
  };
  Object.freeze(api);
  Object.defineProperty(window, 'orvane', { value: api, enumerable: true, configurable: false, writable: false });
})();
