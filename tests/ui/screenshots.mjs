// Screenshots of the three wizard steps and both tabs at the window's size (480 x 640), taken in
// headless Chromium with the stand-in bridge answering like a machine with Ollama running.
// Usage: node tests/ui/screenshots.mjs OUTPUT_DIR
import path from 'node:path';
import * as H from './harness.mjs';

const out = path.resolve(process.argv[2] ?? 'docs/screenshots');
const ok = (result = null) => ({ result });
const server = await H.startServer();
const browser = await H.launchBrowser();

async function shoot(name, options, reach) {
  const { page, context } = await H.openPage(browser, server.url, options);
  await reach(page);
  await page.evaluate(() => document.activeElement?.blur());
  await page.mouse.move(0, 0);
  await page.screenshot({ path: path.join(out, `${name}.png`) });
  await context.close();
  console.log(`${name}.png`);
}

const models = ['llama3.2:latest', 'qwen3:8b', 'nomic-embed-text:latest'];
try {
  await shoot('wizard-1-welcome', {}, async (page) => {
    await page.getByText('Welcome to Orvane Agent').waitFor();
  });
  await shoot('wizard-2-ollama', {}, async (page) => {
    await page.getByRole('button', { name: 'Get Started' }).click();
    await page.getByRole('button', { name: 'Pull Models' }).click();
    await page.getByText('nomic-embed-text pulled').waitFor();
    await page.getByRole('heading', { name: 'Hardware' }).waitFor();
  });
  await shoot('wizard-3-cloud', { answers: { get_status: ok(H.STATUS_ONLINE) } }, async (page) => {
    await page.getByRole('button', { name: 'Get Started' }).click();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('button', { name: 'Save server URL' }).click();
    await page.getByText('Saved ✓').waitFor();
    await page.getByLabel('Device Token', { exact: true }).fill('eyJhbGciOiJIUzI1NiJ9.device');
    await page.getByRole('button', { name: 'Test Connection' }).click();
    await H.waitCalls(page, 'set_device_token');
    await page.clock.runFor(2000);
    await page.getByText('Connected!').waitFor();
  });
  await shoot('main-status', { record: H.COMPLETED, answers: { get_status: ok(H.STATUS_ONLINE), get_ollama_models: ok(models) } },
    async (page) => {
      await page.getByRole('heading', { name: 'Local Models' }).waitFor();
      await page.getByRole('heading', { name: 'Model Recommendation' }).waitFor();
    });
  await shoot('main-settings', { record: H.COMPLETED, answers: { get_status: ok(H.STATUS_ONLINE), get_ollama_models: ok(models),
    is_autostart_enabled: ok(true) } }, async (page) => {
    await page.getByRole('tab', { name: 'Settings' }).click();
    await page.getByText('Recommended for your hardware').waitFor();
    await page.getByRole('button', { name: 'Save server URL' }).click();
    await page.getByText('Settings saved').waitFor();
  });
} finally {
  await browser.close();
  await server.close();
}
