// The page in headless Chromium against a stand-in bridge: the setup wizard, the main window, the
// stored completion record, failures, and an accessibility check of every screen.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import * as H from './harness.mjs';

let server;
let browser;
before(async () => {
  server = await H.startServer();
  browser = await H.launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

/** Opens the page, runs the test body, then checks that no CSP violation or uncaught error happened. */
async function withPage(options, body) {
  const opened = await H.openPage(browser, server.url, options);
  try {
    await body(opened.page, opened);
    assert.deepEqual(await H.problems(opened.page, opened.pageErrors), { violations: [], errors: [] });
  } finally {
    await opened.context.close();
  }
}

const ok = (result = null) => ({ result });
const fail = (error) => ({ error });
const HOLD = { hold: true };
const btn = (page, name) => page.getByRole('button', { name, exact: true });
const visibleText = (page, text) => page.getByText(text, { exact: true }).isVisible();
const disabled = (page, name) => btn(page, name).isDisabled();
/** An element's text as drawn on screen: without the words that only a screen reader gets. */
const shownText = (locator) => locator.evaluate((el) => [...el.childNodes]
  .filter((n) => !(n instanceof Element && n.classList.contains('sr-only'))).map((n) => n.textContent).join(''));
/** Lets answered calls finish: one round trip to the page runs its pending promise reactions. */
const settle = (page) => page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
/** Step 3: enters the token, runs the connection test, lets its 2 s wait pass, waits for `outcome`. */
async function testConnection(page, token, outcome) {
  await page.getByLabel('Device Token', { exact: true }).fill(token);
  await btn(page, 'Test Connection').click();
  await H.waitCalls(page, 'set_device_token');
  await settle(page);
  await page.clock.runFor(2000);
  await page.getByText(outcome, { exact: true }).waitFor();
}
const wizardShown = (page) => page.getByText(/^Step \d of 3$/).isVisible();
const mainShown = (page) => page.getByRole('tablist').isVisible();
const storedRecord = (page) => page.evaluate(() => localStorage.getItem('orvane-agent-wizard'));

async function toStep(page, step) {
  await btn(page, 'Get Started').click();
  if (step === 3) {
    await btn(page, 'Skip for now').click();
  }
  await page.getByText(`Step ${step} of 3`, { exact: true }).waitFor();
}

describe('page start', () => {
  const cases = [
    ['no record', null, 'wizard'],
    ['completed false', '{"completed":false}', 'wizard'],
    ['completed true', H.COMPLETED, 'main'],
    ['completed true, nothing else', '{"completed":true}', 'main'],
    ['not JSON', '{completed: true', 'wizard'],
    ['JSON but not an object', '"completed"', 'wizard'],
    ['JSON null', 'null', 'wizard'],
    ['completed as text', '{"completed":"true"}', 'wizard'],
  ];
  for (const [name, record, expected] of cases) {
    it(`${name}: shows the ${expected === 'main' ? 'main window' : 'wizard'}`, () => withPage({ record }, async (page) => {
      await page.locator(expected === 'main' ? '[role=tablist]' : '.step-text').waitFor();
      assert.equal(await wizardShown(page), expected === 'wizard');
      assert.equal(await mainShown(page), expected === 'main');
      if (expected === 'wizard') {
        await btn(page, 'Get Started').click(); // the page keeps working
        assert.equal(await page.getByText('Step 2 of 3', { exact: true }).isVisible(), true);
      }
    }));
  }
});

describe('wizard', () => {
  it('step 1: texts, progress dots, Get Started moves on and starts detection', () => withPage({}, async (page) => {
    for (const text of ['Welcome to Orvane Agent', 'Set up your local AI agent in just a few steps.',
      'Your data stays on your device', 'All local processing, nothing leaves your machine',
      'Accelerate cloud AI with local processing', 'Use your GPU to offload heavy computations',
      'Zero configuration needed', 'Auto-detects your hardware and recommends best models', 'Step 1 of 3']) {
      assert.equal(await visibleText(page, text), true, text);
    }
    assert.equal(await page.locator('.band-title').textContent(), 'Orvane Agent');
    assert.equal(await page.locator('#badge').isVisible(), false);
    assert.deepEqual(await page.locator('.step-dot').evaluateAll((d) => d.map((e) => e.className)),
      ['step-dot step-current', 'step-dot step-later', 'step-dot step-later']);
    assert.deepEqual(await H.commandNames(page), []);
    await btn(page, 'Get Started').click();
    assert.deepEqual(await page.locator('.step-dot').evaluateAll((d) => d.map((e) => e.className)),
      ['step-dot step-done', 'step-dot step-current', 'step-dot step-later']);
    assert.deepEqual((await H.commandNames(page)).sort(),
      ['detect_ollama_status', 'get_gpu_info', 'get_model_recommendation']);
    // Keyboard users land on the new step.
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Ollama Setup');
  }));

  const ollamaCases = [
    { name: 'running', status: H.OLLAMA_RUNNING, dot: 'green', label: 'Running', ready: true, install: false,
      start: false, pullEnabled: true, continueEnabled: true },
    { name: 'installed, not running', status: H.OLLAMA_STOPPED, dot: 'yellow', label: 'Installed, not running',
      ready: false, install: false, start: true, pullEnabled: false, continueEnabled: false },
    { name: 'not installed', status: H.OLLAMA_MISSING, dot: 'red', label: 'Not installed', ready: false,
      install: true, start: false, pullEnabled: false, continueEnabled: false },
  ];
  for (const c of ollamaCases) {
    it(`step 2 with Ollama ${c.name}`, () => withPage({ answers: { detect_ollama_status: ok(c.status) } }, async (page) => {
      await toStep(page, 2);
      await page.getByText(c.label, { exact: true }).waitFor();
      assert.equal(await page.locator('.status-block .dot').getAttribute('class'), `dot dot-${c.dot}`);
      assert.equal(await visibleText(page, 'Version: 0.6.2'), c.status.version !== null);
      assert.equal(await visibleText(page, 'Ollama is ready'), c.ready);
      assert.equal(await btn(page, 'Install Ollama').isVisible(), c.install);
      assert.equal(await btn(page, 'Start Ollama').isVisible(), c.start);
      assert.equal(await disabled(page, 'Pull Models'), !c.pullEnabled);
      assert.equal(await disabled(page, 'Continue'), !c.continueEnabled);
      for (const text of ['qwen3:8b', 'nomic-embed-text', 'Standard', '16GB RAM: standard model, fast & capable']) {
        assert.equal(await visibleText(page, text), true, text);
      }
    }));
  }

  it('step 2: detection shows a spinner; a failed detection shows its error and no status', () =>
    withPage({ answers: { detect_ollama_status: HOLD, get_model_recommendation: fail('recommendation broke') } }, async (page) => {
      await toStep(page, 2);
      assert.equal(await visibleText(page, 'Detecting Ollama...'), true);
      assert.equal(await page.locator('.busy-row .spinner').first().isVisible(), true);
      await H.waitHeld(page, 'detect_ollama_status');
      await H.release(page, 'detect_ollama_status', ok(H.OLLAMA_RUNNING));
      await page.getByText('Could not detect Ollama status', { exact: true }).waitFor();
      assert.equal(await page.locator('.error-box').textContent(), 'recommendation broke');
      assert.equal(await page.getByText('Recommended Models').isVisible(), false);
      assert.equal(await disabled(page, 'Continue'), true);
    }));

  const gpuCases = [
    ['Metal', H.GPU, { GPU: 'Apple M2 Pro GPU', Acceleration: 'Metal (Apple)' }, false],
    ['CUDA with VRAM, no name', { name: '', vram_gb: 8.0, cuda_version: '12.4', metal_available: false },
      { GPU: 'Not detected', VRAM: '8 GB', Acceleration: 'CUDA 12.4' }, true],
    ['CPU only', { name: 'Unknown', vram_gb: null, cuda_version: '', metal_available: false },
      { GPU: 'Unknown', Acceleration: 'CPU only' }, false],
  ];
  for (const [name, gpu, rows, vram] of gpuCases) {
    it(`step 2 hardware card: ${name}`, () => withPage({ answers: { get_gpu_info: ok(gpu) } }, async (page) => {
      await toStep(page, 2);
      const card = page.locator('section', { has: page.getByRole('heading', { name: 'Hardware' }) });
      await card.waitFor();
      for (const [label, value] of Object.entries(rows)) {
        assert.equal(await card.locator('.row', { hasText: label }).locator('.row-value').textContent(), value);
      }
      assert.equal(await card.getByText('VRAM').isVisible(), vram);
    }));
  }

  it('step 2: a failed GPU query leaves the hardware card away', () =>
    withPage({ answers: { get_gpu_info: fail('no gpu') } }, async (page) => {
      await toStep(page, 2);
      await page.getByText('Running', { exact: true }).waitFor();
      assert.equal(await page.getByRole('heading', { name: 'Hardware' }).isVisible(), false);
    }));

  it('step 2: install, then start, then detect again; Continue follows', () => withPage({
    answers: { detect_ollama_status: [ok(H.OLLAMA_MISSING), ok(H.OLLAMA_RUNNING)], install_ollama: HOLD, start_ollama: HOLD },
  }, async (page) => {
    await toStep(page, 2);
    await btn(page, 'Install Ollama').click();
    await H.waitHeld(page, 'install_ollama');
    assert.equal(await visibleText(page, 'Detecting Ollama...'), true);
    await H.release(page, 'install_ollama', ok('Ollama installed successfully'));
    await H.waitHeld(page, 'start_ollama');
    assert.equal(await visibleText(page, 'Detecting Ollama...'), true);
    await H.release(page, 'start_ollama', ok());
    await page.getByText('Ollama is ready', { exact: true }).waitFor();
    assert.deepEqual((await H.commandNames(page)).filter((n) => n !== 'get_gpu_info'), ['detect_ollama_status',
      'get_model_recommendation', 'install_ollama', 'start_ollama', 'detect_ollama_status', 'get_model_recommendation']);
    assert.equal(await disabled(page, 'Continue'), false);
    assert.equal(await disabled(page, 'Pull Models'), false);
  }));

  const sequenceFailures = [
    ['install fails', { detect_ollama_status: ok(H.OLLAMA_MISSING), install_ollama: fail('curl: (6) Could not resolve host') },
      'Install Ollama', 'curl: (6) Could not resolve host', ['install_ollama'], 'Not installed'],
    ['start after install fails', { detect_ollama_status: ok(H.OLLAMA_MISSING), start_ollama: fail('Failed to start Ollama: timeout') },
      'Install Ollama', 'Failed to start Ollama: timeout', ['install_ollama', 'start_ollama'], 'Not installed'],
    ['start fails', { detect_ollama_status: ok(H.OLLAMA_STOPPED), start_ollama: fail('Failed to start Ollama: gone') },
      'Start Ollama', 'Failed to start Ollama: gone', ['start_ollama'], 'Installed, not running'],
  ];
  for (const [name, answers, press, error, commands, label] of sequenceFailures) {
    it(`step 2: ${name}: the error shows and the sequence stops`, () => withPage({ answers }, async (page) => {
      await toStep(page, 2);
      await btn(page, press).click();
      await page.locator('.error-box').getByText(error, { exact: true }).waitFor();
      assert.deepEqual((await H.commandNames(page)).filter((n) => !['get_gpu_info', 'get_model_recommendation'].includes(n)),
        ['detect_ollama_status', ...commands]);
      assert.equal(await visibleText(page, label), true);
      assert.equal(await disabled(page, press), false);
      assert.equal(await disabled(page, 'Continue'), true);
    }));
  }

  it('step 2: a pull that fails on the chat model, pressed again', () => withPage({
    answers: { pull_ollama_model: [fail('pull model manifest: file does not exist'), HOLD] },
  }, async (page) => {
    await toStep(page, 2);
    await btn(page, 'Pull Models').click();
    await page.locator('.error-box').getByText('pull model manifest: file does not exist').waitFor();
    assert.deepEqual(await H.calls(page, 'pull_ollama_model'), [{ command: 'pull_ollama_model', args: { name: 'qwen3:8b' } }]);
    assert.equal(await page.locator('.pulled-item').count(), 0);
    assert.equal(await visibleText(page, 'Pull Models'), true);

    await btn(page, 'Pull Models').click(); // again: starts from the chat model
    assert.equal(await page.locator('.error-box').isVisible(), false);
    assert.equal(await visibleText(page, 'Pulling qwen3:8b...'), true);
    assert.equal(await disabled(page, 'Pulling...'), true);
    await H.waitHeld(page, 'pull_ollama_model');
    await H.release(page, 'pull_ollama_model', ok("Model 'qwen3:8b' pulled successfully"));
    await page.getByText('Pulling nomic-embed-text...', { exact: true }).waitFor();
    assert.deepEqual(await page.locator('.pulled-item').allTextContents(), ['qwen3:8b pulled']);
    await H.waitHeld(page, 'pull_ollama_model');
    await H.release(page, 'pull_ollama_model', ok("Model 'nomic-embed-text' pulled successfully"));
    await btn(page, 'Pull Models').waitFor();
    assert.deepEqual(await page.locator('.pulled-item').allTextContents(), ['qwen3:8b pulled', 'nomic-embed-text pulled']);
    assert.deepEqual((await H.calls(page, 'pull_ollama_model')).map((c) => c.args.name),
      ['qwen3:8b', 'qwen3:8b', 'nomic-embed-text']);
    assert.equal(await page.locator('.busy-row', { hasText: 'Pulling' }).isVisible(), false);
  }));

  it('step 2: an earlier press stays listed until the next press has a success', () => withPage({
    answers: { pull_ollama_model: [ok(), fail('embedding failed'), HOLD] },
  }, async (page) => {
    await toStep(page, 2);
    await btn(page, 'Pull Models').click();
    await page.locator('.error-box').getByText('embedding failed').waitFor();
    assert.deepEqual(await page.locator('.pulled-item').allTextContents(), ['qwen3:8b pulled']);
    await btn(page, 'Pull Models').click();
    await H.waitHeld(page, 'pull_ollama_model');
    assert.deepEqual(await page.locator('.pulled-item').allTextContents(), ['qwen3:8b pulled']);
    await H.release(page, 'pull_ollama_model', fail('disk full'));
    await page.locator('.error-box').getByText('disk full').waitFor();
    assert.deepEqual(await page.locator('.pulled-item').allTextContents(), ['qwen3:8b pulled']);
  }));

  it('step 3: Save of the server URL, failure to the console', () => withPage({
    answers: { set_server_url: [fail('store broke'), ok()] },
  }, async (page, { consoleErrors }) => {
    await toStep(page, 3);
    const url = page.getByLabel('Server URL', { exact: true });
    assert.equal(await url.inputValue(), 'https://api.orvane.ai');
    await url.fill('eu.orvane.ai ');
    await page.getByRole('button', { name: 'Save server URL' }).click();
    await H.waitCalls(page, 'set_server_url');
    await settle(page);
    assert.deepEqual(consoleErrors, ['Failed to save server URL: store broke']);
    assert.equal(await shownText(page.getByRole('button', { name: 'Save server URL' })), 'Save');
    await url.press('Enter');
    await page.getByRole('button', { name: 'Saved ✓ server URL' }).waitFor();
    assert.equal(await shownText(page.getByRole('button', { name: 'Saved ✓ server URL' })), 'Saved ✓');
    assert.deepEqual((await H.calls(page, 'set_server_url')).map((c) => c.args), [{ url: 'eu.orvane.ai ' }, { url: 'eu.orvane.ai ' }]);
  }));

  it('step 3: the dashboard link opens in the system browser and the wizard stays as it was', () => withPage({}, async (page) => {
    await toStep(page, 3);
    await page.getByLabel('Device Token', { exact: true }).fill('tok-123');
    const link = page.getByRole('link', { name: 'orvane.ai/dashboard/settings/agent' });
    assert.equal(await link.getAttribute('href'), 'https://orvane.ai/dashboard/settings/agent');
    const before = page.url();
    await link.click();
    await H.waitCalls(page, 'openUrl');
    assert.deepEqual(await page.evaluate(() => window.__bridge.state.opened), ['https://orvane.ai/dashboard/settings/agent']);
    assert.equal(page.url(), before);
    assert.equal(page.context().pages().length, 1);
    assert.equal(await page.getByLabel('Device Token', { exact: true }).inputValue(), 'tok-123');
    assert.equal(await visibleText(page, 'Step 3 of 3'), true);
  }));

  const testCases = [
    ['connected', { get_status: ok(H.STATUS_ONLINE) }, true, 'success'],
    ['cloud refuses the token', { get_status: ok(H.STATUS_OFFLINE) }, true, 'failure'],
    ['status query fails', { get_status: fail('status broke') }, true, 'failure'],
    ['token not handed over', { set_device_token: fail('bridge broke') }, false, 'failure'],
  ];
  for (const [name, answers, asksStatus, result] of testCases) {
    it(`step 3: connection test, ${name}`, () => withPage({ answers }, async (page) => {
      await toStep(page, 3);
      assert.equal(await disabled(page, 'Test Connection'), true);
      await page.getByLabel('Device Token', { exact: true }).fill('tok-123');
      await btn(page, 'Test Connection').click();
      await H.waitCalls(page, 'set_device_token');
      await settle(page);
      assert.deepEqual((await H.calls(page, 'set_device_token'))[0].args, { token: 'tok-123' });
      if (asksStatus) {
        assert.equal(await disabled(page, 'Testing...'), true);
        assert.equal(await page.locator('.btn .spinner').isVisible(), true);
        await page.clock.runFor(1999);
        assert.equal((await H.calls(page, 'get_status')).length, 0);
        await page.clock.runFor(1);
        await H.waitCalls(page, 'get_status');
      }
      const text = result === 'success' ? 'Connected!' : 'Connection failed';
      await page.getByText(text, { exact: true }).waitFor();
      assert.equal(await disabled(page, 'Complete Setup'), result !== 'success');
      assert.equal(await btn(page, 'Retry').isVisible(), result === 'failure');
      assert.equal((await H.calls(page, 'get_status')).length, asksStatus ? 1 : 0);
    }));
  }

  it('step 3: Retry runs the test again', () => withPage({
    answers: { get_status: [ok(H.STATUS_OFFLINE), ok(H.STATUS_ONLINE)] },
  }, async (page) => {
    await toStep(page, 3);
    await page.getByLabel('Device Token', { exact: true }).fill('first');
    await btn(page, 'Test Connection').click();
    await H.waitCalls(page, 'set_device_token');
    await settle(page);
    await page.clock.runFor(2000);
    await btn(page, 'Retry').waitFor();
    await page.getByLabel('Device Token', { exact: true }).fill('second');
    await btn(page, 'Retry').click();
    assert.equal(await page.getByText('Connection failed').isVisible(), false);
    await H.waitCalls(page, 'set_device_token', 2);
    await settle(page);
    await page.clock.runFor(2000);
    await page.getByText('Connected!', { exact: true }).waitFor();
    assert.deepEqual((await H.calls(page, 'set_device_token')).map((c) => c.args.token), ['first', 'second']);
    await btn(page, 'Complete Setup').click();
    await page.getByRole('tablist').waitFor();
  }));

  // Each path ends the wizard; the record is compared as stored text, so key order counts.
  const recordCases = [
    {
      name: 'skip both steps',
      answers: { detect_ollama_status: ok(H.OLLAMA_MISSING) },
      steps: async (page) => {
        await btn(page, 'Skip for now').click();
        await btn(page, 'Skip for now').click();
      },
      elapsed: 0,
      record: { ollama_installed: false, models_pulled: [], token_set: false },
    },
    {
      name: 'pulls, a refused test, then skip',
      answers: {},
      steps: async (page) => {
        await btn(page, 'Pull Models').click();
        await page.locator('.pulled-item', { hasText: 'nomic-embed-text pulled' }).waitFor();
        await btn(page, 'Continue').click();
        await testConnection(page, 'tok', 'Connection failed');
        await btn(page, 'Skip for now').click();
      },
      elapsed: 2000,
      record: { ollama_installed: true, models_pulled: ['qwen3:8b', 'nomic-embed-text'], token_set: true },
    },
    {
      name: 'a successful test, then Complete Setup',
      answers: { get_status: ok(H.STATUS_ONLINE), detect_ollama_status: ok(H.OLLAMA_STOPPED) },
      steps: async (page) => {
        await btn(page, 'Skip for now').click();
        await testConnection(page, 'tok', 'Connected!');
        await btn(page, 'Complete Setup').click();
      },
      elapsed: 2000,
      record: { ollama_installed: true, models_pulled: [], token_set: true },
    },
  ];
  for (const c of recordCases) {
    it(`completion record: ${c.name}; the main window follows without reload and at the next start`, () =>
      withPage({ answers: c.answers }, async (page) => {
        await page.evaluate(() => {
          window.notReloaded = true;
        });
        await btn(page, 'Get Started').click();
        await page.getByText(/^(Running|Not installed|Installed, not running)$/).waitFor();
        await c.steps(page);
        await page.getByRole('tablist').waitFor();
        const expected = JSON.stringify({ completed: true,
          completed_at: new Date(H.START_TIME + c.elapsed).toISOString(), ...c.record });
        assert.equal(await storedRecord(page), expected);
        assert.match(JSON.parse(expected).completed_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
        assert.equal(await page.evaluate(() => window.notReloaded), true);
        assert.equal(await wizardShown(page), false);
        assert.equal(await page.evaluate(() => document.activeElement.getAttribute('role')), 'tab');
        await page.reload();
        await page.getByRole('tablist').waitFor();
        assert.equal(await wizardShown(page), false);
      }));
  }

  it('a completion record replaces an earlier value', () => withPage({ record: '{"completed":false,"x":1}' }, async (page) => {
    await toStep(page, 3);
    await btn(page, 'Skip for now').click();
    await page.getByRole('tablist').waitFor();
    assert.deepEqual(Object.keys(JSON.parse(await storedRecord(page))),
      ['completed', 'completed_at', 'ollama_installed', 'models_pulled', 'token_set']);
  }));
});

describe('main window', () => {
  const main = (answers = {}) => ({ record: H.COMPLETED, answers });
  const badge = async (page) => ({
    text: await page.locator('#badge-text').textContent(),
    colour: (await page.locator('#badge').getAttribute('class')).replace('badge ', ''),
  });
  const rows = (page, card) => page.locator('section', { has: page.getByRole('heading', { name: card, exact: true }) })
    .locator('.row').evaluateAll((list) => list.map((r) => [r.querySelector('.row-label').textContent, r.querySelector('.row-value').textContent]));

  it('badge and Status tab before the first answer, then the 5 s poll', () => withPage(main({ get_status: HOLD }), async (page) => {
    await page.getByRole('tablist').waitFor();
    assert.deepEqual(await badge(page), { text: 'offline', colour: 'badge-red' });
    assert.equal(await visibleText(page, 'Loading...'), true);
    assert.equal(await page.getByRole('heading', { name: 'Connection' }).isVisible(), false);
    await H.waitHeld(page, 'get_status');
    await H.release(page, 'get_status', ok(H.STATUS_ONLINE));
    await page.getByText('Connected to cloud', { exact: true }).waitFor();
    assert.deepEqual(await badge(page), { text: 'online', colour: 'badge-green' });
    assert.equal(await visibleText(page, 'Loading...'), false);

    await H.setAnswers(page, 'get_status', ok({ ...H.STATUS_ONLINE, status: 'paused' }));
    await page.clock.runFor(4999);
    assert.equal((await H.calls(page, 'get_status')).length, 1);
    await page.clock.runFor(1);
    await H.waitCalls(page, 'get_status', 2);
    await settle(page);
    assert.deepEqual(await badge(page), { text: 'paused', colour: 'badge-yellow' });
    await page.clock.runFor(10000);
    assert.equal((await H.calls(page, 'get_status')).length, 4);
  }));

  it('no poll while the window is hidden; showing it polls at once; agent-status still applies', () =>
    withPage(main({ get_status: ok(H.STATUS_OFFLINE) }), async (page) => {
      const setVisibility = (state) => page.evaluate((v) => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => v });
        document.dispatchEvent(new Event('visibilitychange'));
      }, state);
      await page.getByText('Disconnected', { exact: true }).waitFor();
      await setVisibility('hidden');
      await page.clock.runFor(60000);
      await settle(page);
      assert.equal((await H.calls(page, 'get_status')).length, 1);
      await H.emit(page, 'agent-status', { status: 'online', ws_connected: true });
      assert.deepEqual(await badge(page), { text: 'online', colour: 'badge-green' });

      await H.setAnswers(page, 'get_status', ok({ ...H.STATUS_ONLINE, status: 'paused' }));
      await setVisibility('visible');
      await H.waitCalls(page, 'get_status', 2);
      await settle(page);
      assert.deepEqual(await badge(page), { text: 'paused', colour: 'badge-yellow' });
      await page.clock.runFor(5000);
      await H.waitCalls(page, 'get_status', 3);
      await page.clock.runFor(5000);
      await H.waitCalls(page, 'get_status', 4);
      await settle(page);
      assert.equal((await H.calls(page, 'get_status')).length, 4);
    }));

  it('a failed poll keeps the last status and writes to the console', () => withPage(main({
    get_status: [ok(H.STATUS_ONLINE), fail('core busy')],
  }), async (page, { consoleErrors }) => {
    await page.getByText('Connected to cloud', { exact: true }).waitFor();
    await page.clock.runFor(5000);
    await H.waitCalls(page, 'get_status', 2);
    await settle(page);
    assert.ok(consoleErrors.includes('Failed to get status: core busy'), consoleErrors.join('\n'));
    assert.deepEqual(await badge(page), { text: 'online', colour: 'badge-green' });
    assert.equal(await visibleText(page, 'Connected to cloud'), true);
  }));

  it('an older poll answer arriving late does not replace a newer one', () => withPage(main({ get_status: HOLD }), async (page) => {
    await H.waitHeld(page, 'get_status');
    await page.clock.runFor(5000);
    await H.waitHeld(page, 'get_status', 2);
    // The held calls are released oldest first: answer the second poll first by queueing.
    await page.evaluate(() => {
      const [first, second] = window.__bridge.state.held.splice(0, 2);
      window.__late = first;
      second.resolve({ hardware: {}, ollama_available: true, status: 'online', ws_connected: true });
    });
    await page.getByText('Connected to cloud', { exact: true }).waitFor();
    await page.evaluate(() => window.__late.resolve({ hardware: {}, ollama_available: false, status: 'offline', ws_connected: false }));
    await settle(page);
    assert.deepEqual(await badge(page), { text: 'online', colour: 'badge-green' });
  }));

  it('agent-status events: ignored before the first answer, then applied at once keeping the hardware', () =>
    withPage(main({ get_status: HOLD }), async (page) => {
      await H.waitFor(page, () => window.__bridge.listenerCount('agent-status') === 1, undefined, 'subscription');
      await H.emit(page, 'agent-status', { status: 'online', ws_connected: true });
      await H.waitHeld(page, 'get_status');
      await H.release(page, 'get_status', ok(H.STATUS_OFFLINE));
      await page.getByText('Disconnected', { exact: true }).waitFor();
      assert.deepEqual(await badge(page), { text: 'offline', colour: 'badge-red' });
      const hardwareBefore = await rows(page, 'Hardware');

      await H.emit(page, 'agent-status', { status: 'online', ws_connected: true });
      assert.deepEqual(await badge(page), { text: 'online', colour: 'badge-green' });
      assert.equal(await visibleText(page, 'Connected to cloud'), true);
      assert.deepEqual(await rows(page, 'Hardware'), hardwareBefore);
      assert.equal(await visibleText(page, 'Ollama not found'), true);
      assert.equal((await H.calls(page, 'get_status')).length, 1);
      assert.equal(await page.locator('#badge').getAttribute('role'), 'status');
    }));

  it('a refused subscription goes to the console and the window keeps working', () =>
    withPage({ record: H.COMPLETED, refuseEvents: true, answers: { get_status: [ok(H.STATUS_OFFLINE), ok(H.STATUS_ONLINE)] } },
      async (page, { consoleErrors }) => {
        await page.getByText('Disconnected', { exact: true }).waitFor();
        assert.ok(consoleErrors.includes('Failed to subscribe to agent-status: event not allowed: agent-status'));
        await page.clock.runFor(5000);
        await page.getByText('Connected to cloud', { exact: true }).waitFor();
        assert.deepEqual(await badge(page), { text: 'online', colour: 'badge-green' });
      }));

  const hardwareCases = [
    ['Apple M2 Pro with NPU', H.HARDWARE, [['CPU', 'Apple M2 Pro (12 cores)'], ['RAM', '16 GB'], ['GPU', 'Apple M2 Pro GPU'],
      ['Free Disk', '245.3 GB'], ['NPU', '15.8 TOPS']]],
    ['no NPU, GPU Unknown', { ...H.HARDWARE, cpu_model: 'Intel(R) Core(TM) i7-9750H', cpu_cores: 8, ram_gb: 15.6, gpu_name: 'Unknown',
      npu_available: false, npu_tops: 0 }, [['CPU', 'Intel(R) Core(TM) i7-9750H (8 cores)'], ['RAM', '15.6 GB'], ['GPU', 'Unknown'],
      ['Free Disk', '245.3 GB']]],
    ['empty GPU name', { ...H.HARDWARE, gpu_name: '', npu_available: false, disk_free_gb: 38.0 }, [['CPU', 'Apple M2 Pro (12 cores)'],
      ['RAM', '16 GB'], ['GPU', 'N/A'], ['Free Disk', '38 GB']]],
    ['members missing or of another type', { cpu_cores: '8', ram_gb: null, npu_available: 'yes', npu_tops: 38.0 },
      [['CPU', ' (0 cores)'], ['RAM', '0 GB'], ['GPU', 'N/A'], ['Free Disk', '0 GB']]],
  ];
  for (const [name, hardware, expected] of hardwareCases) {
    it(`hardware rows: ${name}`, () => withPage(main({ get_status: ok({ ...H.STATUS_ONLINE, hardware }) }), async (page) => {
      await page.getByRole('heading', { name: 'Hardware' }).waitFor();
      assert.deepEqual(await rows(page, 'Hardware'), expected);
      if (hardware.npu_available === true) assert.equal(await page.getByText('15.8 TOPS').getAttribute('class'), 'text-green');
    }));
  }

  it('Status tab cards: GPU details, recommendation, local models, Pause', () => withPage(main({
    get_status: ok(H.STATUS_ONLINE), get_ollama_models: ok(['llama3.2:latest', 'nomic-embed-text:latest']),
  }), async (page) => {
    await page.getByRole('heading', { name: 'GPU Details' }).waitFor();
    await page.getByRole('heading', { name: 'Local Models' }).waitFor();
    assert.deepEqual(await rows(page, 'GPU Details'), [['Name', 'Apple M2 Pro GPU'], ['Metal', 'Available']]);
    assert.equal(await page.locator('.row', { hasText: 'Metal' }).locator('.dot').getAttribute('class'), 'dot dot-green');
    const rec = page.locator('section', { has: page.getByRole('heading', { name: 'Model Recommendation' }) });
    assert.deepEqual(await rec.locator('.chip-green').allTextContents(), ['qwen3:8b', 'nomic-embed-text']);
    assert.equal(await rec.getByText('16GB RAM: standard model, fast & capable').isVisible(), true);
    assert.equal(await rec.getByText('Tier: standard', { exact: true }).isVisible(), true);
    assert.deepEqual(await page.locator('section', { has: page.getByRole('heading', { name: 'Local Models' }) })
      .locator('.chip-green').allTextContents(), ['llama3.2:latest', 'nomic-embed-text:latest']);
    assert.equal(await visibleText(page, 'Ollama ready'), true);
    assert.equal(await page.locator('.indicator', { hasText: 'Ollama ready' }).locator('.dot').getAttribute('class'), 'dot dot-green');

    await btn(page, 'Pause').click();
    await H.waitCalls(page, 'pause_agent');
    assert.equal((await H.calls(page, 'get_status')).length, 1); // no re-read; the next poll shows it
    assert.equal(await visibleText(page, 'Pause'), true);
    await H.setAnswers(page, 'get_status', ok({ ...H.STATUS_ONLINE, status: 'paused' }));
    await page.clock.runFor(5000);
    await btn(page, 'Resume').waitFor();
    assert.match(await btn(page, 'Resume').getAttribute('class'), /btn-primary/);
    await btn(page, 'Resume').click();
    await H.waitCalls(page, 'resume_agent');
  }));

  it('Status tab failures go to the console and leave their cards away', () => withPage(main({
    get_status: ok(H.STATUS_ONLINE), get_gpu_info: fail('gpu broke'), get_model_recommendation: fail('rec broke'),
    get_ollama_models: fail('ollama down'),
  }), async (page, { consoleErrors }) => {
    await page.getByText('Connected to cloud', { exact: true }).waitFor();
    await settle(page);
    assert.deepEqual(consoleErrors.sort(), ['Failed to get GPU info: gpu broke', 'Failed to get model recommendation: rec broke']);
    for (const card of ['GPU Details', 'Model Recommendation', 'Local Models']) {
      assert.equal(await page.getByRole('heading', { name: card }).isVisible(), false, card);
    }
    assert.equal(await page.getByRole('heading', { name: 'Hardware' }).isVisible(), true);
  }));

  it('tabs: keyboard, data fetched each time a tab is shown, Settings keeps no text', () => withPage(main({
    get_status: ok(H.STATUS_ONLINE),
  }), async (page) => {
    const status = page.getByRole('tab', { name: 'Status' });
    const settings = page.getByRole('tab', { name: 'Settings' });
    assert.equal(await status.getAttribute('aria-selected'), 'true');
    await status.focus();
    await page.keyboard.press('ArrowRight');
    assert.equal(await settings.getAttribute('aria-selected'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Settings');
    const url = page.getByLabel('Orvane API URL');
    await url.fill('https://staging.orvane.ai');
    await page.getByRole('button', { name: 'Save server URL' }).click();
    await H.waitCalls(page, 'set_server_url');
    await page.getByLabel('Device token', { exact: true }).fill('secret');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Settings');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await status.getAttribute('aria-selected'), 'true');
    await page.getByRole('heading', { name: 'Connection' }).waitFor();
    await settings.click();
    assert.equal(await page.getByLabel('Orvane API URL').inputValue(), 'https://api.orvane.ai');
    assert.equal(await page.getByLabel('Device token', { exact: true }).inputValue(), '');
    assert.equal((await H.calls(page, 'get_gpu_info')).length, 2);
    assert.equal((await H.calls(page, 'detect_ollama_status')).length, 2);
    assert.equal((await H.calls(page, 'get_ollama_models')).length, 3); // at start, and each Settings refresh
  }));
});

describe('settings tab', () => {
  async function openSettings(answers = {}) {
    const opened = await H.openPage(browser, server.url, { record: H.COMPLETED, answers: { get_status: ok(H.STATUS_ONLINE), ...answers } });
    await opened.page.getByRole('tab', { name: 'Settings' }).click();
    return opened;
  }
  async function withSettings(answers, body) {
    const opened = await openSettings(answers);
    try {
      await body(opened.page, opened);
      assert.deepEqual(await H.problems(opened.page, opened.pageErrors), { violations: [], errors: [] });
    } finally {
      await opened.context.close();
    }
  }
  const card = (page, title) => page.locator('section', { has: page.getByRole('heading', { name: title, exact: true }) });

  const statusCases = [
    ['running', { ...H.OLLAMA_RUNNING, version: 'ollama version is 0.6.2' }, ['Running', 'v0.6.2'], 'green', null],
    ['running, version unknown', { ...H.OLLAMA_RUNNING, version: null }, ['Running'], 'green', null],
    ['stopped', H.OLLAMA_STOPPED, ['Installed but stopped'], 'yellow', 'Start Ollama'],
    ['not installed', H.OLLAMA_MISSING, ['Not installed'], 'red', 'Install Ollama'],
  ];
  for (const [name, status, texts, colour, action] of statusCases) {
    it(`Ollama status line: ${name}`, () => withSettings({ detect_ollama_status: ok(status), get_ollama_models: ok(['llama3.2:latest']) },
      async (page) => {
        const line = card(page, 'Ollama Management').locator('p.indicator');
        await line.locator('.dot').waitFor();
        assert.deepEqual(await line.locator('span:not(.dot)').allTextContents(), texts);
        assert.equal(await line.locator('.dot').getAttribute('class'), `dot dot-${colour}`);
        for (const b of ['Install Ollama', 'Start Ollama']) assert.equal(await btn(page, b).isVisible(), b === action, b);
        assert.equal(await visibleText(page, 'Installed models'), status.running);
        const expected = ['detect_ollama_status', ...(status.running ? ['get_ollama_models'] : []), 'get_model_recommendation'];
        await H.waitCalls(page, 'get_model_recommendation', 2);
        const names = (await H.commandNames(page)).filter((n) => n !== 'is_autostart_enabled');
        assert.deepEqual(names.slice(-expected.length), expected);
      }));
  }

  it('Checking... until the first answer; a failed detection goes to the console', () =>
    withSettings({ detect_ollama_status: HOLD }, async (page, { consoleErrors }) => {
      await H.waitHeld(page, 'detect_ollama_status');
      assert.equal(await card(page, 'Ollama Management').getByText('Checking...', { exact: true }).isVisible(), true);
      await H.release(page, 'detect_ollama_status', fail('probe broke'));
      await H.waitCalls(page, 'get_model_recommendation', 2);
      await settle(page);
      assert.ok(consoleErrors.includes('Failed to detect Ollama status: probe broke'));
      await page.getByText('Recommended for your hardware').waitFor();
    }));

  const busyCases = [
    ['install', H.OLLAMA_MISSING, 'Install Ollama', 'Installing...', 'install_ollama', 'Failed to install Ollama:'],
    ['start', H.OLLAMA_STOPPED, 'Start Ollama', 'Starting...', 'start_ollama', 'Failed to start Ollama:'],
  ];
  for (const [name, status, label, busyLabel, command, failure] of busyCases) {
    it(`${name}: busy label, then refresh; a failure goes to the console`, () => withSettings({
      detect_ollama_status: [ok(status), ok(H.OLLAMA_RUNNING)], [command]: [HOLD, fail('it broke')],
    }, async (page, { consoleErrors }) => {
      await btn(page, label).click();
      assert.equal(await disabled(page, busyLabel), true);
      await H.waitHeld(page, command);
      await H.release(page, command, ok());
      await page.getByText('Running', { exact: true }).waitFor();
      assert.equal((await H.calls(page, 'detect_ollama_status')).length, 2);
      // Now make it fail: back to the first state and press again.
      await H.setAnswers(page, 'detect_ollama_status', ok(status));
      await page.getByRole('tab', { name: 'Status' }).click();
      await page.getByRole('tab', { name: 'Settings' }).click();
      await btn(page, label).click();
      await H.waitCalls(page, command, 2);
      await settle(page);
      assert.ok(consoleErrors.includes(`${failure} it broke`), consoleErrors.join('\n'));
      assert.equal(await disabled(page, label), false);
    }));
  }

  it('pull: trimmed name, disabled rules, Enter, error under the input, success empties and refreshes', () =>
    withSettings({ pull_ollama_model: [fail('pull model manifest: file does not exist'), HOLD] }, async (page) => {
      const input = page.getByLabel('Pull a model');
      assert.equal(await input.getAttribute('placeholder'), 'e.g. llama3.2');
      assert.equal(await disabled(page, 'Pull'), true);
      await input.fill('   ');
      assert.equal(await disabled(page, 'Pull'), true);
      await input.press('Enter');
      await input.fill('  nosuchmodel ');
      assert.equal(await disabled(page, 'Pull'), false);
      await input.press('Enter');
      const error = page.getByRole('alert', { includeHidden: true });
      await error.getByText('pull model manifest: file does not exist', { exact: true }).waitFor();
      assert.equal(await input.inputValue(), '  nosuchmodel ');

      await input.fill(' llama3.2 ');
      await btn(page, 'Pull').click();
      assert.equal(await error.textContent(), '');
      assert.equal(await disabled(page, 'Pulling...'), true);
      await H.waitHeld(page, 'pull_ollama_model');
      const refreshes = (await H.calls(page, 'detect_ollama_status')).length;
      await H.release(page, 'pull_ollama_model', ok("Model 'llama3.2' pulled successfully"));
      await H.waitCalls(page, 'detect_ollama_status', refreshes + 1);
      assert.equal(await input.inputValue(), '');
      assert.deepEqual((await H.calls(page, 'pull_ollama_model')).map((c) => c.args), [{ name: 'nosuchmodel' }, { name: 'llama3.2' }]);
      assert.equal(await btn(page, 'Pull').isVisible(), true);
    }));

  it('saves: the toast shows for 2 s; failures go to the console with no toast', () => withSettings({
    set_server_url: [ok(), fail('url broke')], set_device_token: [ok(), fail('token broke')],
  }, async (page, { consoleErrors }) => {
    const toast = page.locator('#toast');
    const url = page.getByLabel('Orvane API URL');
    assert.equal(await url.inputValue(), 'https://api.orvane.ai');
    assert.equal(await url.getAttribute('placeholder'), 'https://api.orvane.ai');
    await url.fill(' api.orvane.ai/v1');
    await page.getByRole('button', { name: 'Save server URL' }).click();
    await toast.getByText('Settings saved', { exact: true }).waitFor();
    assert.deepEqual((await H.calls(page, 'set_server_url'))[0].args, { url: ' api.orvane.ai/v1' });
    await page.clock.runFor(1999);
    assert.equal(await toast.getByText('Settings saved').isVisible(), true);
    await page.clock.runFor(1);
    assert.equal(await toast.getByText('Settings saved').isVisible(), false);

    const token = page.getByLabel('Device token', { exact: true });
    assert.match(await token.getAttribute('placeholder'), /^eyJ.*\.\.\.$/);
    assert.equal(await token.getAttribute('type'), 'password');
    assert.equal(await page.getByRole('button', { name: 'Save device token' }).isDisabled(), true);
    await token.fill('tok-1');
    await token.press('Enter');
    await toast.getByText('Settings saved', { exact: true }).waitFor();
    assert.deepEqual((await H.calls(page, 'set_device_token'))[0].args, { token: 'tok-1' });
    await page.clock.runFor(2000);

    await page.getByRole('button', { name: 'Save server URL' }).click();
    await page.getByRole('button', { name: 'Save device token' }).click();
    await H.waitCalls(page, 'set_device_token', 2);
    await settle(page);
    assert.ok(consoleErrors.includes('Failed to save server URL: url broke'));
    assert.ok(consoleErrors.includes('Failed to save device token: token broke'));
    assert.equal(await toast.getByText('Settings saved').isVisible(), false);
    assert.equal(await visibleText(page, 'Orvane Agent v0.1.0'), true);
    assert.equal(await visibleText(page,
      'Paste the device token from your Orvane dashboard (Profile → Local Agent → Register Device).'), true);
  }));

  it('startup checkbox shows and changes the real autostart entry', () => withSettings({
    is_autostart_enabled: [ok(true), ok(false)], disable_autostart: ok(), enable_autostart: fail('cannot write entry'),
  }, async (page, { consoleErrors }) => {
    const box = page.getByLabel('Launch on system startup');
    await H.waitCalls(page, 'is_autostart_enabled');
    await settle(page);
    assert.equal(await box.isChecked(), true);
    await box.click();
    await H.waitCalls(page, 'disable_autostart');
    await settle(page);
    assert.equal(await box.isChecked(), false);
    await page.keyboard.press('Space'); // enable fails: shows the entry as it really is
    await H.waitCalls(page, 'is_autostart_enabled', 2);
    await settle(page);
    assert.equal(await box.isChecked(), false);
    assert.ok(consoleErrors.includes('Failed to enable launch on system startup: cannot write entry'));
  }));

  it('a failed autostart query leaves the checkbox usable', () => withSettings({
    is_autostart_enabled: fail('no config dir'),
  }, async (page, { consoleErrors }) => {
    await H.waitCalls(page, 'is_autostart_enabled');
    await settle(page);
    assert.ok(consoleErrors.includes('Failed to read the startup setting: no config dir'));
    await page.getByLabel('Launch on system startup').check();
    await H.waitCalls(page, 'enable_autostart');
  }));
});

describe('keyboard', () => {
  /** Presses Tab n times and names each control that receives focus. */
  async function tabOrder(page, n) {
    const names = [];
    for (let i = 0; i < n; i += 1) {
      await page.keyboard.press('Tab');
      names.push(await page.evaluate(() => {
        const el = document.activeElement;
        const label = el.labels?.[0]?.textContent ?? el.getAttribute('aria-label') ?? el.textContent;
        return `${el.tagName.toLowerCase()}:${label.trim()}`;
      }));
    }
    return names;
  }

  it('the whole wizard from the keyboard, in a sensible order, with a visible focus ring', () =>
    withPage({ answers: { get_status: ok(H.STATUS_ONLINE) } }, async (page) => {
      assert.deepEqual(await tabOrder(page, 1), ['button:Get Started']);
      assert.deepEqual(await page.evaluate(() => {
        const style = getComputedStyle(document.activeElement);
        return [style.outlineStyle, style.outlineWidth];
      }), ['solid', '3px']);
      await page.keyboard.press('Enter');
      await page.getByText('Ollama is ready').waitFor();
      assert.deepEqual(await tabOrder(page, 3), ['button:Pull Models', 'button:Skip for now', 'button:Continue']);
      await page.keyboard.press('Enter');
      await page.getByText('Step 3 of 3').waitFor();
      assert.deepEqual(await tabOrder(page, 4),
        ['input:Server URL', 'button:Save server URL', 'input:Device Token', 'a:orvane.ai/dashboard/settings/agent']);
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.type('tok-9');
      assert.deepEqual(await tabOrder(page, 2), ['a:orvane.ai/dashboard/settings/agent', 'button:Test Connection']);
      await page.keyboard.press('Enter');
      await H.waitCalls(page, 'set_device_token');
      await settle(page);
      await page.clock.runFor(2000);
      await page.getByText('Connected!').waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Test Connection');
      assert.deepEqual(await tabOrder(page, 2), ['button:Skip for now', 'button:Complete Setup']);
      await page.keyboard.press('Enter');
      await page.getByRole('tablist').waitFor();
      assert.deepEqual((await H.calls(page, 'set_device_token'))[0].args, { token: 'tok-9' });
      assert.equal(JSON.parse(await storedRecord(page)).token_set, true);
    }));
});

describe('accessibility (axe-core)', () => {
  const screens = [
    ['wizard step 1', {}, async () => {}],
    ['wizard step 2, error shown', { answers: { detect_ollama_status: ok(H.OLLAMA_MISSING), install_ollama: fail('install failed') } },
      async (page) => {
        await toStep(page, 2);
        await btn(page, 'Install Ollama').click();
        await page.locator('.error-box').getByText('install failed').waitFor();
      }],
    ['wizard step 2, models pulled', {}, async (page) => {
      await toStep(page, 2);
      await btn(page, 'Pull Models').click();
      await page.locator('.pulled-item', { hasText: 'nomic-embed-text' }).waitFor();
    }],
    ['wizard step 3, server URL saved', {}, async (page) => {
      await toStep(page, 3);
      await page.getByRole('button', { name: 'Save server URL' }).click();
      await page.getByText('Saved ✓').waitFor();
    }],
    ['wizard step 3, failed test', {}, async (page) => {
      await toStep(page, 3);
      await testConnection(page, 'tok', 'Connection failed');
    }],
    ['wizard step 3, connected', { answers: { get_status: ok(H.STATUS_ONLINE) } }, async (page) => {
      await toStep(page, 3);
      await testConnection(page, 'tok', 'Connected!');
    }],
    ['Status tab, loading', { record: H.COMPLETED, answers: { get_status: HOLD } }, async (page) => {
      await page.getByText('Loading...').waitFor();
    }],
    ['Status tab', { record: H.COMPLETED, answers: { get_status: ok({ ...H.STATUS_ONLINE, status: 'paused' }), get_ollama_models: ok(['llama3.2']) } },
      async (page) => {
        await page.getByRole('heading', { name: 'Local Models' }).waitFor();
        await page.getByRole('heading', { name: 'GPU Details' }).waitFor();
      }],
    ['Settings tab', { record: H.COMPLETED, answers: { get_ollama_models: ok(['llama3.2']), pull_ollama_model: fail('no such model') } },
      async (page) => {
        await page.getByRole('tab', { name: 'Settings' }).click();
        await page.getByText('Recommended for your hardware').waitFor();
        await page.getByLabel('Pull a model').fill('x');
        await btn(page, 'Pull').click();
        await page.getByRole('alert').getByText('no such model').waitFor();
        await page.getByRole('button', { name: 'Save server URL' }).click();
        await page.getByText('Settings saved').waitFor();
      }],
  ];
  for (const [name, options, reach] of screens) {
    it(`${name}: no violations`, () => withPage(options, async (page) => {
      await reach(page);
      assert.deepEqual(await H.axeViolations(page), []);
    }));
  }
});

describe('shell bridge', () => {
  // src/shell/bridge.js, the script the shell injects, over a stand-in message handler: answers are the
  // JSON text the agent wrote, which the bridge parses as it stands.
  it('keeps the key order of the JSON text; an answer that is not JSON text is an Error saying so', async () => {
    const source = await fs.readFile(new URL('../../src/shell/bridge.js', import.meta.url), 'utf8');
    const context = await browser.newContext();
    const page = await context.newPage();
    const consoleErrors = [];
    page.on('console', (msg) => {
      if (msg.type() === 'error') consoleErrors.push(msg.text());
    });
    try {
      await page.addInitScript(() => {
        const answers = {
          ordered: () => Promise.resolve('{"b":1,"a":{"d":[{"f":1,"e":2}],"c":16.0}}'),
          cut: () => Promise.resolve('{"a":'),
          value: () => Promise.resolve({ a: 1 }),
          refused: () => Promise.reject(new Error('command refused not found')),
        };
        // Event batches: a broken one, then one with a payload, then none (the request stays open).
        const batches = ['[["agent-status",', '[["agent-status",{"ws_connected":true,"status":"online"}]]'];
        window.webkit = { messageHandlers: { orvane: { postMessage([, text]) {
          const request = JSON.parse(text);
          if (request.kind === 'listen') return Promise.resolve('null');
          if (request.kind === 'events') return batches.length > 0 ? Promise.resolve(batches.shift()) : new Promise(() => {});
          return answers[request.command]();
        } } } };
      });
      await page.addInitScript(source);
      await page.goto(`${server.url}bridge-only`);
      const call = (command) => page.evaluate((c) => window.orvane.invoke(c).then(
        (value) => ({ value, keys: Object.keys(value), inner: Object.keys(value.a), innermost: Object.keys(value.a.d[0]) }),
        (e) => ({ isError: e instanceof Error, message: e.message })), command);
      assert.deepEqual(await call('ordered'), { value: { b: 1, a: { d: [{ f: 1, e: 2 }], c: 16 } },
        keys: ['b', 'a'], inner: ['d', 'c'], innermost: ['f', 'e'] });
      const cut = await call('cut');
      assert.equal(cut.isError, true);
      assert.match(cut.message, /^bridge: the agent's answer is not valid JSON \(.+\)$/);
      assert.deepEqual(await call('value'), { isError: true, message: "bridge: the agent's answer is not JSON text but object" });
      assert.deepEqual(await call('refused'), { isError: true, message: 'command refused not found' });

      const payload = await page.evaluate(() => new Promise((resolve) => {
        window.orvane.listen('agent-status', (p) => resolve({ p, keys: Object.keys(p) }));
      }));
      assert.deepEqual(payload, { p: { ws_connected: true, status: 'online' }, keys: ['ws_connected', 'status'] });
      // (The page itself is a 404 answer, which the console reports as well.)
      const bridgeErrors = () => consoleErrors.filter((text) => text.startsWith('bridge:'));
      for (const until = Date.now() + 60000; bridgeErrors().length === 0 && Date.now() < until;) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      assert.equal(bridgeErrors().length, 1, consoleErrors.join('\n'));
      assert.match(bridgeErrors()[0], /^bridge: the agent's answer is not valid JSON \(.+\)$/);
    } finally {
      await context.close();
    }
  });
});
