// A compared report, in Chromium: a tile whose peak changed has the diverging scale's colour
// and says by how much.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { boardColour, clickTile, folder, grouped, open, orvel, peakOf, sample } from './support.mjs';

const dir = folder('report-compare');
const base = sample(join(dir, 'base'), 32, 1);
const next = sample(join(dir, 'new'), 32, 2);
orvel(dir, ['report', 'new/graph.json', '--baseline', 'base/graph.json', '-o', 'compared.html']);

const changes = next.tiles.map((tile) => {
  const before = peakOf(base.tiles.find((t) => t.logical_tile === tile.logical_tile));
  const after = peakOf(tile);
  return { tile, before, after, change: after.bytes - before.bytes };
});
const grew = changes.reduce((a, b) => (b.change > a.change ? b : a));
const shrank = changes.reduce((a, b) => (b.change < a.change ? b : a));
assert.ok(grew.change > 0 && shrank.change < 0, 'the two seeds give tiles that grew and shrank');

const { page, close } = await open(join(dir, 'compared.html'));
try {
  assert.equal(await page.inputValue('#colour-by'), 'change');
  // The largest growth is the scale's red end, the largest shrinking (as large or smaller) blue.
  const [r, g, b] = await boardColour(page, grew.tile.logical_tile);
  assert.ok(r > 150 && b < 120 && r > g, `grown tile drawn ${r},${g},${b}`);
  const [r2, , b2] = await boardColour(page, shrank.tile.logical_tile);
  assert.ok(b2 > r2, `shrunk tile drawn ${r2},${b2}`);

  for (const { tile, before, after, change } of [grew, shrank]) {
    await clickTile(page, tile.logical_tile);
    const sign = change > 0 ? '+' : '-';
    assert.equal(await page.textContent('#tile-change'),
      `Peak ${grouped(after.bytes)} bytes against ${grouped(before.bytes)} in the base run: ${sign}${grouped(Math.abs(change))} bytes (${change > 0 ? 'grew' : 'shrank'}); base peak at phase ${before.phase}.`);
    assert.equal(await page.isVisible('#base-memory'), true);
  }
} finally {
  await close();
}
console.log('1 passed, 0 failed');
