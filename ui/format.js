// Small text helpers shared by the views.

/**
 * A number from the core in the page's default number form: 16.0 shows as 16, 15.8 as 15.8. A value
 * that is not a number counts as absent and shows as 0.
 */
export function num(value) {
  return typeof value === 'number' && Number.isFinite(value) ? String(value) : '0';
}

/** The text with its first letter in upper case ("standard" → "Standard"). */
export function capitalise(text) {
  const s = String(text ?? '');
  return s.charAt(0).toUpperCase() + s.slice(1);
}

/**
 * The version number inside the Ollama program's version output ("ollama version is 0.6.2" → "0.6.2",
 * also when warnings come first); the text itself when it holds no version number.
 */
export function versionNumber(text) {
  const s = String(text ?? '').trim();
  const found = s.match(/\d+\.\d+(?:\.\d+)?(?:[-+][0-9A-Za-z.-]+)?/g);
  return found ? found[found.length - 1] : s;
}

/** The text of a field that should be text, or the fallback when it is something else. */
export function text(value, fallback = '') {
  return typeof value === 'string' ? value : fallback;
}
