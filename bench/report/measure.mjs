// The report's size and speed goals on the whole sample board, measured in headless Chromium:
//   node bench/report/measure.mjs build/default/bin [SCRATCH]
// needs orvel and orvel-report-bench in the given folder. Prints each figure against its goal.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';

const bin = resolve(process.argv[2] || 'build/default/bin');
const scratch = resolve(process.argv[3] || join(bin, '..', 'report-bench'));
const orvel = join(bin, 'orvel');
mkdirSync(scratch, { recursive: true });
const sample = join(scratch, 'sample');
if (!existsSync(join(sample, 'README.txt'))) execFileSync(orvel, ['sample', sample], { stdio: 'inherit' });

const results = [];
const goal = (name, value, unit, limit) => results.push({ name, value, unit, limit, met: value <= limit });

// Writing the page against reading its inputs.
const timing = JSON.parse(execFileSync(join(bin, 'orvel-report-bench'), [sample, join(scratch, 'bench.html')], { encoding: 'utf8' }));
const page = join(scratch, 'report.html');
const args = ['report', 'graph.json', '--layout', 'layout.json', '--result', 'result.bin', '--clock-hz', '1850000000', '--regions', 'regions.json', '-o', page];
let command = Infinity;
for (let round = 0; round < 3; round++) {
  const start = process.hrtime.bigint();
  execFileSync(orvel, args, { cwd: sample, stdio: 'ignore' });
  command = Math.min(command, Number(process.hrtime.bigint() - start) / 1e9);
}
goal('orvel report (command, best of 3) / reading its inputs', command / timing.read_seconds, 'x', 1.5);
goal('page written in process (read, profile, decode, write) / reading its inputs', timing.ratio, 'x', 1.5);

const inputs = ['graph.json', 'layout.json', 'regions.json'].reduce((sum, name) => sum + statSync(join(sample, name)).size, 0);
goal('file size / its JSON inputs', statSync(page).size / inputs, 'x', 0.5);

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
});
let boardDrawn = Infinity;
let firstTile = Infinity;
let laterTile = Infinity;
for (let round = 0; round < 3; round++) {
  const tab = await browser.newPage({ viewport: { width: 1500, height: 1200 } });
  const errors = [];
  tab.on('pageerror', (error) => errors.push(error.message));
  await tab.goto('file://' + page, { waitUntil: 'commit' });
  await tab.waitForFunction(() => document.body && document.body.dataset.ready === 'true', null, { timeout: 60000, polling: 10 });
  // performance.now() counts from the start of the navigation.
  boardDrawn = Math.min(boardDrawn, await tab.evaluate(() => window.orvelReport.state.boardDrawnAt));
  const clickAndPaint = () => tab.evaluate(async () => {
    const report = window.orvelReport;
    const fullest = Number(document.querySelector('#fullest .tile-link').dataset.tile);
    const { x, y } = report.tileCentre(fullest);
    const start = performance.now();
    document.getElementById('board').dispatchEvent(new MouseEvent('click', { clientX: x, clientY: y, bubbles: true }));
    await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
    return performance.now() - start;
  });
  firstTile = Math.min(firstTile, await clickAndPaint());
  laterTile = Math.min(laterTile, await clickAndPaint());
  if (errors.length) throw new Error(errors.join('\n'));
  await tab.close();
}
await browser.close();
goal('board drawn after the page is opened', boardDrawn / 1000, 's', 3);
goal('fullest tile opened and painted after a click, at once after load', firstTile, 'ms', 200);
goal('fullest tile opened and painted after a click, again', laterTile, 'ms', 200);

console.log(`whole sample board: ${sample}; page ${(statSync(page).size / 1e6).toFixed(1)} MB from ${(inputs / 1e6).toFixed(1)} MB of JSON`);
console.log(`reading the inputs ${timing.read_seconds.toFixed(3)} s; in-process page ${timing.write_seconds.toFixed(3)} s; command ${command.toFixed(3)} s`);
for (const r of results) {
  console.log(`${r.met ? 'met ' : 'MISS'}  ${r.name}: ${r.value.toFixed(r.unit === 'ms' ? 1 : 3)} ${r.unit} (goal <= ${r.limit} ${r.unit})`);
}
