// The setup wizard's completion record in the page's local storage.

export const RECORD_KEY = 'orvane-agent-wizard';

/**
 * Whether a stored completion record says the wizard was completed. A missing key, a value that is not
 * JSON or not an object, or storage that cannot be read all count as no record.
 */
export function wizardCompleted(storage = window.localStorage) {
  let stored;
  try {
    stored = storage.getItem(RECORD_KEY);
  } catch {
    return false;
  }
  if (stored === null) return false;
  try {
    const record = JSON.parse(stored);
    return record !== null && typeof record === 'object' && record.completed === true;
  } catch {
    return false;
  }
}

/** The completion record, keys in their fixed order; completed_at in UTC with milliseconds and a Z. */
export function completionRecord({ ollamaInstalled, modelsPulled, tokenSet }, now = new Date()) {
  return {
    completed: true,
    completed_at: now.toISOString(),
    ollama_installed: ollamaInstalled === true,
    models_pulled: [...modelsPulled],
    token_set: tokenSet === true,
  };
}

/** Stores the record as JSON text, replacing any earlier value. A storage failure goes to the console. */
export function storeRecord(record, storage = window.localStorage) {
  try {
    storage.setItem(RECORD_KEY, JSON.stringify(record));
  } catch (error) {
    console.error('Failed to store the setup record:', error instanceof Error ? error.message : String(error));
  }
}
