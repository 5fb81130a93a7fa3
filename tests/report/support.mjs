// What the report's browser tests share: running orvel, an independent reading of the memory
// profile, and a Chromium page that fails the test on any console error.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const ORVEL = process.env.ORVEL;
export const SCRATCH = process.env.ORVEL_TEST_SCRATCH;
if (SCRATCH) mkdirSync(SCRATCH, { recursive: true });
if (!ORVEL || !SCRATCH) throw new Error('set ORVEL and ORVEL_TEST_SCRATCH');

/// An empty folder for one test.
export function folder(name) {
  const path = join(SCRATCH, name);
  rmSync(path, { recursive: true, force: true });
  mkdirSync(path, { recursive: true });
  return path;
}

/// Runs `orvel ARGS...` in `cwd`; throws with its output when it fails.
export function orvel(cwd, args) {
  return execFileSync(ORVEL, args, { cwd, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 1 << 28 });
}

/// A sample in `dir`, with its memory profile as profile.json.
export function sample(dir, tiles, seed) {
  orvel(SCRATCH, ['sample', dir, '--tiles', String(tiles), '--seed', String(seed)]);
  orvel(dir, ['memory-profile', 'graph.json', '-o', 'profile.json']);
  return JSON.parse(readFileSync(join(dir, 'profile.json'), 'utf8')).value;
}

const isAlias = (region) => region.category === 'home_alias';

/// The peak of a tile, by a sweep over the starts and ends of its regions (ends first at one
/// phase); aliases lie inside their homes and are not counted.
export function peakOf(tile) {
  const events = [];
  for (const region of tile.regions) {
    if (isAlias(region) || region.size === 0 || region.live_from >= liveUntil(region)) continue;
    events.push([region.live_from, region.size]);
    if (liveUntil(region) !== Infinity) events.push([region.live_until, -region.size]);
  }
  events.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  let live = 0;
  let peak = { bytes: 0, phase: 0 };
  for (const [phase, change] of events) {
    live += change;
    if (live > peak.bytes) peak = { bytes: live, phase };
  }
  return peak;
}

/// The regions of `tile` live during `phase`, largest first, ties in the profile's order.
export function liveAt(tile, phase) {
  return tile.regions
    .map((region, index) => ({ region, index }))
    .filter(({ region }) => region.live_from <= phase && phase < liveUntil(region))
    .sort((a, b) => b.region.size - a.region.size || a.index - b.index)
    .map(({ region }) => region);
}

/// The tile with the largest peak, the lowest physical number among equals.
export function fullest(profile) {
  let best = null;
  for (const tile of profile.tiles) {
    const peak = peakOf(tile).bytes;
    if (!best || peak > best.peak || (peak === best.peak && tile.physical_tile < best.tile.physical_tile)) best = { tile, peak };
  }
  return best.tile;
}

export const grouped = (n) => Number(n).toLocaleString('en-US');

/// Opens `file` in Chromium. The returned page records every console error and page error;
/// `close()` fails when there were any.
export async function open(file) {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
  });
  const page = await browser.newPage({ viewport: { width: 1500, height: 1200 } });
  const errors = [];
  page.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
  page.on('pageerror', (error) => errors.push(error.message));
  // Nothing may be fetched: the page holds everything.
  await page.route('**/*', (route) => (route.request().url().startsWith('file://') ? route.continue() : (errors.push('fetched ' + route.request().url()), route.abort())));
  await page.goto('file://' + file);
  await page.waitForFunction(() => document.body.dataset.ready === 'true', null, { timeout: 60000 });
  return {
    page,
    errors,
    async close() {
      await browser.close();
      if (errors.length) throw new Error('browser console errors:\n' + errors.join('\n'));
    },
  };
}

/// Clicks the board cell of logical tile `logical`.
export async function clickTile(page, logical) {
  const centre = await page.evaluate((t) => window.orvelReport.tileCentre(t), logical);
  await page.mouse.click(centre.x, centre.y);
  await page.waitForFunction((t) => document.body.dataset.tile === String(t), logical);
}

/// The colour of the board at the centre of logical tile `logical`, as [r, g, b].
export async function boardColour(page, logical) {
  return page.evaluate((t) => {
    const board = document.getElementById('board');
    const centre = window.orvelReport.tileCentre(t);
    const box = board.getBoundingClientRect();
    const ratio = board.width / box.width;
    const pixel = board.getContext('2d').getImageData(Math.round((centre.x - box.left) * ratio), Math.round((centre.y - box.top) * ratio), 1, 1).data;
    return [pixel[0], pixel[1], pixel[2]];
  }, logical);
}

/// The cells of the table `selector`'s body rows.
export async function rows(page, selector) {
  return page.$$eval(`${selector} tbody tr`, (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
}

/** The end of a region's live range; a region that lives to the end has `null` (or, in older
 * files, the largest u64, which JavaScript cannot hold exactly). */
export function liveUntil(region) {
  return region.live_until === null || region.live_until > 2 ** 63 ? Infinity : region.live_until;
}
