// Test harness: serves ui/ on 127.0.0.1 with the page's Content-Security-Policy, launches Debian's
// Chromium headless through playwright-core, and opens the page with the stand-in bridge and a paused
// clock (time moves only when a test moves it).
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, '../../ui');
// The page's policy as the manifest sets it for the shell.
const MANIFEST = JSON.parse(await fs.readFile(path.resolve(here, '../../config/manifest.json'), 'utf8'));
export const CSP = MANIFEST.security.csp;
// The page's build settings, written by the build (ctest names the folder); the agent's bundle
// carries the same file.
const BUILT_UI_DIR = process.env.ORVANE_BUILT_UI_DIR;
if (!BUILT_UI_DIR) throw new Error('ORVANE_BUILT_UI_DIR is not set: run the page tests through ctest');
const BUILT_FILES = new Map([['build-settings.js', path.join(BUILT_UI_DIR, 'build-settings.js')]]);
const FAKE_BRIDGE = await fs.readFile(path.join(here, 'fake-bridge.js'), 'utf8');
export const AXE_SOURCE = await fs.readFile(path.join(here, 'node_modules/axe-core/axe.min.js'), 'utf8');

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml' };

/** Serves ui/ (and its build settings) like the shell does: Content-Type and CSP on every answer, 404 for
 * unknown paths. */
export async function startServer(root = UI_DIR) {
  const server = http.createServer(async (req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const rel = urlPath === '/' ? 'index.html' : urlPath.slice(1);
    const built = root === UI_DIR ? BUILT_FILES.get(rel) : undefined;
    const file = built ?? path.resolve(root, rel);
    const type = TYPES[path.extname(file)];
    try {
      if ((!built && !file.startsWith(root + path.sep)) || !type) throw new Error('not served');
      const body = await fs.readFile(file);
      res.writeHead(200, { 'Content-Type': type, 'Content-Security-Policy': CSP, 'Cache-Control': 'no-store' });
      res.end(body);
    } catch {
      res.writeHead(404, { 'Content-Type': 'text/plain', 'Content-Security-Policy': CSP });
      res.end('not found');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) };
}

export const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true });
}

/** The moment the paused clock starts at. */
export const START_TIME = Date.parse('2025-03-01T09:15:42.123Z');

export const HARDWARE = {
  cpu_cores: 12, cpu_model: 'Apple M2 Pro', disk_free_gb: 245.3, gpu_info: { cuda_version: null,
    metal_available: true, name: 'Apple M2 Pro GPU', vram_gb: null }, gpu_name: 'Apple M2 Pro GPU', gpu_vram_gb: null,
  model_recommendation: { reason: '16GB RAM: standard model, fast & capable', recommended_embedding: 'nomic-embed-text',
    recommended_model: 'qwen3:8b', tier: 'standard' }, npu_available: true, npu_tops: 15.8, ram_gb: 16.0,
};
export const STATUS_ONLINE = { hardware: HARDWARE, ollama_available: true, status: 'online', ws_connected: true };
export const STATUS_OFFLINE = { hardware: HARDWARE, ollama_available: false, status: 'offline', ws_connected: false };
export const RECOMMENDATION = { recommended_model: 'qwen3:8b', recommended_embedding: 'nomic-embed-text',
  tier: 'standard', reason: '16GB RAM: standard model, fast & capable' };
export const GPU = { name: 'Apple M2 Pro GPU', vram_gb: null, cuda_version: null, metal_available: true };
export const OLLAMA_RUNNING = { installed: true, version: '0.6.2', path: '/usr/local/bin/ollama', running: true };
export const OLLAMA_STOPPED = { installed: true, version: '0.6.2', path: '/usr/local/bin/ollama', running: false };
export const OLLAMA_MISSING = { installed: false, version: null, path: null, running: false };
export const COMPLETED = JSON.stringify({ completed: true, completed_at: '2025-02-01T10:00:00.000Z',
  ollama_installed: true, models_pulled: [], token_set: true });

const ok = (result = null) => ({ result });
export const DEFAULT_ANSWERS = {
  get_status: ok(STATUS_OFFLINE),
  get_ollama_models: ok([]),
  get_gpu_info: ok(GPU),
  get_model_recommendation: ok(RECOMMENDATION),
  detect_ollama_status: ok(OLLAMA_RUNNING),
  pause_agent: ok(), resume_agent: ok(), set_server_url: ok(), set_device_token: ok(),
  install_ollama: ok('Ollama installed successfully'), start_ollama: ok(),
  pull_ollama_model: ok('Model pulled successfully'),
  is_autostart_enabled: ok(false), enable_autostart: ok(), disable_autostart: ok(),
};

/**
 * Opens the page in a fresh context. answers override DEFAULT_ANSWERS (a value is one answer, an array a
 * queue); record is the stored wizard record text (null: none); refuseEvents: listen is refused.
 */
export async function openPage(browser, baseUrl, { answers = {}, record = null, refuseEvents = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 480, height: 640 } });
  const page = await context.newPage();
  const consoleErrors = [];
  const pageErrors = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') consoleErrors.push(msg.text());
  });
  page.on('pageerror', (error) => pageErrors.push(error.message));
  const table = {};
  for (const [command, value] of Object.entries({ ...DEFAULT_ANSWERS, ...answers })) {
    table[command] = Array.isArray(value) ? value : [value];
  }
  // The installed clock runs until it is paused, and pausing cannot go back in time: start it well
  // before START_TIME, so that even a slow machine has not passed it when the pause comes.
  await page.clock.install({ time: START_TIME - 3600 * 1000 });
  await page.clock.pauseAt(START_TIME);
  await page.addInitScript(`${FAKE_BRIDGE}\ninstallFakeBridge(${JSON.stringify({ answers: table, record, refuseEvents })});`);
  await page.goto(baseUrl);
  await page.waitForLoadState('load');
  return { page, context, consoleErrors, pageErrors };
}

/** Polls fn in the page until it returns a truthy value; the bound only ends a hang. */
export async function waitFor(page, fn, arg, what = String(fn)) {
  const until = Date.now() + 10000;
  for (;;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export const calls = (page, command) => page.evaluate((c) => window.__bridge.calls(c), command);
export const commandNames = async (page) => (await calls(page)).map((c) => c.command);
export const setAnswers = (page, command, ...list) =>
  page.evaluate(([c, l]) => window.__bridge.set(c, ...l), [command, list]);
export const release = (page, command, entry) =>
  page.evaluate(([c, e]) => window.__bridge.release(c, e), [command, entry]);
export const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__bridge.emit(e, p), [event, payload]);
export const waitHeld = (page, command, count = 1) =>
  waitFor(page, ([c, n]) => window.__bridge.heldCount(c) >= n, [command, count], `held ${command}`);
export const waitCalls = (page, command, count = 1) =>
  waitFor(page, ([c, n]) => window.__bridge.calls(c).length >= n, [command, count], `${count} calls of ${command}`);

/** The page's CSP violations and uncaught errors; a test ends with both empty. */
export async function problems(page, pageErrors) {
  const inPage = await page.evaluate(() => ({ violations: window.__bridge.state.violations, errors: window.__bridge.state.errors }));
  return { violations: inPage.violations, errors: [...inPage.errors, ...pageErrors] };
}

/**
 * Runs axe-core on the page as it is; returns the violations as short texts. axe needs timers, so the
 * clock runs freely from here on: call it last in a test.
 */
export async function axeViolations(page) {
  await page.clock.resume();
  await page.evaluate(AXE_SOURCE);
  // label-content-name-mismatch is off by default in axe: a control's accessible name must contain its
  // visible text, whatever the control shows at the moment.
  const result = await page.evaluate(() => window.axe.run(document, {
    resultTypes: ['violations'], rules: { 'label-content-name-mismatch': { enabled: true } } }));
  return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}
