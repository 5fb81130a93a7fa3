// A report of a small sample and of the whole board, in Chromium: the fullest tile's regions at
// its peak, in order, and a tensor search.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { clickTile, folder, fullest, grouped, liveAt, liveUntil, open, orvel, peakOf, rows, sample } from './support.mjs';

const hex = (n) => '0x' + n.toString(16);

async function check(name, tiles) {
  const dir = folder(name);
  const profile = sample(dir, tiles, 3);
  orvel(dir, ['report', 'graph.json', '--layout', 'layout.json', '--result', 'result.bin', '--clock-hz', '1850000000', '--regions', 'regions.json', '-o', 'report.html']);
  const { page, close } = await open(join(dir, 'report.html'));
  try {
    // The fullest tile, by the test's own reading of the memory profile.
    const tile = fullest(profile);
    const peak = peakOf(tile);
    await clickTile(page, tile.logical_tile);
    const physical = tile.physical_tile;
    assert.equal(await page.textContent('#tile-title'), `Tile ${tile.logical_tile} (physical ${physical}, row ${Math.floor(physical / 64)}, column ${physical % 64})`);
    assert.match(await page.textContent('#tile-summary'), new RegExp(`^${grouped(tile.regions.length)} regions; peak ${grouped(peak.bytes)} bytes live at phase ${peak.phase} `));
    const live = liveAt(tile, peak.phase);
    const expected = live.map((r) => [r.name, grouped(r.size), r.tensor === null ? '' : String(r.tensor), r.category, hex(r.address),
      liveUntil(r) === Infinity ? `${r.live_from}..end` : `${r.live_from}..${r.live_until}`]);
    assert.deepEqual(await rows(page, '#live-table'), expected);
    assert.ok(expected.length > 0);

    // A click on the first row shows its details.
    await page.click('#live-table tbody tr:first-child');
    const first = live[0];
    assert.match(await page.textContent('#region-details'), new RegExp(`^${first.name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\ntensor `));

    // The category filter keeps the rows of that category, in the same order.
    await page.selectOption('#live-category', 'home');
    assert.deepEqual(await rows(page, '#live-table'), expected.filter((row) => row[3] === 'home'));
    await page.selectOption('#live-category', '');

    // A tensor search marks every tile that holds the tensor.
    const tensor = live.find((r) => r.tensor !== null).tensor;
    const holders = profile.tiles.filter((t) => t.regions.some((r) => r.tensor === tensor)).map((t) => t.logical_tile).sort((a, b) => a - b);
    await page.fill('#search', String(tensor));
    await page.press('#search', 'Enter');
    assert.deepEqual(await page.evaluate(() => window.orvelReport.marked()), holders);
    assert.match(await page.textContent('#search-results'), new RegExp(`^tensor ${tensor}: ${holders.length} tiles hold it: `));
    // A name search, likewise.
    const nameHolders = profile.tiles.filter((t) => t.regions.some((r) => r.name.toLowerCase().includes('embedding.weight'))).map((t) => t.logical_tile).sort((a, b) => a - b);
    await page.fill('#search', 'Embedding.Weight');
    await page.press('#search', 'Enter');
    assert.deepEqual(await page.evaluate(() => window.orvelReport.marked()), nameHolders);

    // The keyboard opens the tile to the right of the fullest.
    await page.focus('#board');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Enter');
    const right = profile.tiles.find((t) => t.physical_tile === physical + 1);
    if (right && physical % 64 !== 63) {
      await page.waitForFunction((t) => document.body.dataset.tile === String(t), right.logical_tile);
    }
  } finally {
    await close();
  }
}

await check('report-small', 16);
await check('report-board', 1472);
console.log('1 passed, 0 failed');
