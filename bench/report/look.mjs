// Opens a report in the system's Chromium and takes screenshots: node bench/report/look.mjs PAGE OUT [TILE]
import { chromium } from 'playwright-core';
const [page_path, out, tile] = process.argv.slice(2);
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] });
const page = await browser.newPage({ viewport: { width: 1500, height: 1300 } });
page.on('console', (m) => console.log('console', m.type(), m.text()));
page.on('pageerror', (e) => console.log('pageerror', e.message));
const started = Date.now();
await page.goto('file://' + page_path);
await page.waitForFunction(() => document.body.dataset.ready === 'true', null, { timeout: 60000 });
console.log('ready after', Date.now() - started, 'ms');
await page.screenshot({ path: out + '-board.png' });
if (tile !== undefined) {
  const centre = await page.evaluate((t) => window.orvelReport.tileCentre(t), Number(tile));
  await page.mouse.move(centre.x, centre.y);
  await page.screenshot({ path: out + '-hover.png' });
  await page.mouse.click(centre.x, centre.y);
  console.log('tile opened in', await page.evaluate(() => window.orvelReport.state.tileOpenedMs), 'ms');
  await page.locator('#tile-section').scrollIntoViewIfNeeded();
  await page.screenshot({ path: out + '-tile.png', fullPage: true });
}
await browser.close();
