// The "Settings saved" confirmation at the bottom of the window.

import { TOAST_MS } from './config.js';

let timer = null;

/** Shows a short confirmation for TOAST_MS; a second one while it shows starts the time again. */
export function showToast(message) {
  const toast = document.getElementById('toast');
  document.getElementById('toast-text').textContent = message;
  toast.classList.add('toast-visible');
  clearTimeout(timer);
  timer = setTimeout(() => {
    toast.classList.remove('toast-visible');
    document.getElementById('toast-text').textContent = '';
  }, TOAST_MS);
}
