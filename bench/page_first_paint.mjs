// First paint of the main window in headless Chromium, measured from the start of navigation
// (the page served from 127.0.0.1 with its CSP, the stand-in bridge answering at once), next to a
// one-line reference page loaded the same way in the same run. Each load is a reload in one tab, so
// the renderer's own start-up is not counted. Usage: node bench/page_first_paint.mjs [N]
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import * as H from '../tests/ui/harness.mjs';

const runs = Number(process.argv[2] ?? 30);
const refDir = await fs.mkdtemp(path.join(os.tmpdir(), 'paint-ref-'));
await fs.writeFile(path.join(refDir, 'index.html'), '<!doctype html><title>ref</title><p>Orvane Agent</p>');
const servers = { page: await H.startServer(), reference: await H.startServer(refDir) };
const browser = await H.launchBrowser();
const fake = await fs.readFile(new URL('../tests/ui/fake-bridge.js', import.meta.url), 'utf8');
const table = Object.fromEntries(Object.entries(H.DEFAULT_ANSWERS).map(([k, v]) => [k, [v]]));
table.get_status = [{ result: H.STATUS_ONLINE }];

async function measure(url, ready) {
  const context = await browser.newContext({ viewport: { width: 480, height: 640 } });
  const page = await context.newPage();
  await page.addInitScript(`${fake}\ninstallFakeBridge(${JSON.stringify({ answers: table, record: H.COMPLETED })});`);
  await page.goto(url);
  const times = [];
  for (let i = 0; i < runs; i += 1) {
    await page.reload();
    await ready(page);
    await page.waitForFunction(() => performance.getEntriesByName('first-contentful-paint').length > 0);
    times.push(await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0].startTime));
  }
  await context.close();
  times.sort((a, b) => a - b);
  return { median: times[Math.floor(times.length / 2)], slowest: times.at(-1) };
}

try {
  const reference = await measure(servers.reference.url, async () => {});
  const main = await measure(servers.page.url, (page) => page.getByText('Connected to cloud').waitFor());
  for (const [name, r] of Object.entries({ 'main window': main, 'reference page': reference })) {
    console.log(`${name}: first contentful paint median ${r.median.toFixed(1)} ms, slowest ${r.slowest.toFixed(1)} ms (${runs} loads)`);
  }
} finally {
  await browser.close();
  await Promise.all(Object.values(servers).map((s) => s.close()));
  await fs.rm(refDir, { recursive: true });
}
