// Screenshots a report page with its fullest tile opened, in the system's Chromium:
//   node tools/sample-pictures/screenshot-report.mjs PAGE.html OUT.png
import { chromium } from 'playwright-core';

const [page_path, out] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
});
const page = await browser.newPage({ viewport: { width: 1400, height: 1000 }, deviceScaleFactor: 1 });
const errors = [];
page.on('pageerror', (error) => errors.push(error.message));
await page.goto('file://' + page_path);
await page.waitForFunction(() => document.body.dataset.ready === 'true', null, { timeout: 60000 });
const fullest = Number(await page.getAttribute('#fullest .tile-link', 'data-tile'));
const centre = await page.evaluate((t) => window.orvelReport.tileCentre(t), fullest);
await page.mouse.click(centre.x, centre.y);
await page.waitForFunction((t) => document.body.dataset.tile === String(t), fullest);
// The largest region at the peak, chosen, so that its details show.
await page.click('#live-table tbody tr:first-child');
await page.mouse.move(0, 0);
const box = await page.locator('#tile-section').boundingBox();
await page.screenshot({ path: out, fullPage: true, clip: { x: 0, y: 0, width: 1400, height: Math.ceil(box.y + box.height + 12) } });
await browser.close();
if (errors.length) {
  console.error(errors.join('\n'));
  process.exit(1);
}
console.log(`${out} (tile ${fullest} opened)`);
