// Page start: the setup wizard on first start, the main window once the wizard's record says completed.

import { wizardCompleted } from './record.js';
import { showWizard } from './wizard.js';
import { showMainWindow } from './main-window.js';

const root = document.getElementById('app');

function openMainWindow(options) {
  const mainWindow = showMainWindow(root, options);
  window.addEventListener('pagehide', () => mainWindow.stop(), { once: true });
}

if (wizardCompleted()) {
  openMainWindow();
} else {
  showWizard(root, { onComplete: () => openMainWindow({ focus: true }) });
}
