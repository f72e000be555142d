// The page's only link to the agent: every call to the core and every subscription to its events
// goes through this module. The shell defines window.orvane before any page script runs.

function agent() {
  const bridge = window.orvane;
  if (!bridge) throw new Error('The agent bridge is not available');
  return bridge;
}

/** Calls a command of the agent; resolves with its JSON result, rejects with an Error holding the error text. */
export async function invoke(command, args = {}) {
  return agent().invoke(command, args);
}

/** Subscribes to one of the core's UI events; resolves with the function that unsubscribes. */
export async function listen(event, handler) {
  return agent().listen(event, handler);
}

/** Opens an https address in the system browser. */
export async function openUrl(url) {
  return agent().openUrl(url);
}

/** The display text of a failure, whatever was thrown. */
export function errorText(error) {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}
