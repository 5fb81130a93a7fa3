// The report page: draws what the orvel views computed (embedded above as JSON and typed arrays)
// and looks things up in it. It computes no memory profile of its own and fetches nothing.
'use strict';
(function () {
  const NONE = 0xffffffff;
  const COLUMNS = 64;
  const CELL = 14;
  const PITCH = 15;
  const CATEGORY_COLOURS = { home: '#4e79a7', exchange_staging: '#59a14f', home_alias: '#f28e2b' };
  const OTHER_COLOUR = '#9c9c9c';
  const SCALE = [[0xff, 0xff, 0xcc], [0xfe, 0xd9, 0x76], [0xfd, 0x8d, 0x3c], [0xe3, 0x1a, 0x1c],
    [0x80, 0x00, 0x26]];
  const DIVERGING = [[0x21, 0x66, 0xac], [0x92, 0xc5, 0xde], [0xf7, 0xf7, 0xf7], [0xf4, 0xa5, 0x82],
    [0xb2, 0x18, 0x2b]];

  const $ = (id) => document.getElementById(id);
  const grouped = (n) => Number(n).toLocaleString('en-US');
  const hex = (n) => '0x' + n.toString(16);
  const percent = (part, whole) => (whole === 0 ? 0 : (100 * part) / whole).toFixed(1) + '%';
  const signed = (n) => (n > 0 ? '+' : n < 0 ? '-' : '') + grouped(Math.abs(n));
  const text = (element, value) => { element.textContent = value; return element; };
  const make = (tag, attributes, content) => {
    const element = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) element.setAttribute(name, value);
    if (content !== undefined) element.textContent = content;
    return element;
  };

  const data = JSON.parse($('orvel-data').textContent);
  const run = data.runs[0];
  const base = data.runs[1] || null;
  const comparison = data.comparison || null;

  // Typed arrays, decoded when first needed.
  function decodeBase64(textValue) {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(textValue);
    const binary = atob(textValue);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }
  function blob(r, name, Type) {
    r.arrays = r.arrays || {};
    if (!r.arrays[name]) {
      const element = $(r.blob + name);
      const bytes = decodeBase64(element ? element.textContent.trim() : '');
      r.arrays[name] = Type === Uint8Array ? bytes
        : new Type(bytes.buffer, bytes.byteOffset, bytes.byteLength / Type.BYTES_PER_ELEMENT);
    }
    return r.arrays[name];
  }
  function regionArrays(r) {
    return {
      address: blob(r, 'address', Uint32Array), size: blob(r, 'size', Uint32Array),
      category: blob(r, 'category', Uint8Array), name: blob(r, 'name', Uint32Array),
      tensor: blob(r, 'tensor', Uint32Array), from: blob(r, 'from', Uint32Array),
      until: blob(r, 'until', Uint32Array), live: blob(r, 'live', Uint32Array),
    };
  }
  function movesOf(r) {
    if (!r.moveMap) {
      r.moveMap = new Map();
      const moved = blob(r, 'moved', Uint32Array);
      for (let i = 0; i + 3 < moved.length; i += 4) {
        r.moveMap.set(moved[i], { old_start: moved[i + 1], old_end: moved[i + 2], new_start: moved[i + 3] });
      }
    }
    return r.moveMap;
  }

  // Tiles by logical and physical number.
  function index(r) {
    r.byLogical = new Map();
    r.byPhysical = new Map();
    let rows = Math.ceil(1472 / COLUMNS);
    r.logical.forEach((logical, i) => {
      r.byLogical.set(logical, i);
      r.byPhysical.set(r.physical[i], i);
      rows = Math.max(rows, Math.floor(r.physical[i] / COLUMNS) + 1);
    });
    r.rows = rows;
  }
  index(run);
  if (base) index(base);

  const state = {
    colour: 'peak', tile: null, cursor: 0, marked: new Set(), markedLabel: '', region: null,
    view: null, boardDrawnAt: null,
  };

  // ---------------------------------------------------------------------------------------------
  // Colours.

  function mix(scale, share) {
    const position = Math.min(Math.max(share, 0), 1) * (scale.length - 1);
    const low = Math.min(Math.floor(position), scale.length - 2);
    const t = position - low;
    const rgb = [0, 1, 2].map((c) => Math.round(scale[low][c] + t * (scale[low + 1][c] - scale[low][c])));
    return `rgb(${rgb[0]}, ${rgb[1]}, ${rgb[2]})`;
  }
  const maxBusy = run.profile ? Math.max(1, ...run.profile.busy) : 1;
  function peakChange(i) {
    if (!comparison) return 0;
    return run.peak[i] - base.peak[comparison.base_tile[i]];
  }
  let maxChange = 1;
  if (comparison) {
    for (let i = 0; i < run.logical.length; i++) maxChange = Math.max(maxChange, Math.abs(peakChange(i)));
  }
  function tileColour(i) {
    if (state.colour === 'busy') return mix(SCALE, run.profile.busy[i] / maxBusy);
    if (state.colour === 'change') return mix(DIVERGING, 0.5 + peakChange(i) / (2 * maxChange));
    return mix(SCALE, run.memory_size === 0 ? 1 : run.peak[i] / run.memory_size);
  }

  // ---------------------------------------------------------------------------------------------
  // The board.

  const board = $('board');
  const boardContext = board.getContext('2d');
  const LEFT = 28;
  const TOP = 18;
  function setUpBoard() {
    const ratio = window.devicePixelRatio || 1;
    const width = LEFT + COLUMNS * PITCH + 2;
    const height = TOP + run.rows * PITCH + 2;
    board.width = width * ratio;
    board.height = height * ratio;
    board.style.width = width + 'px';
    board.style.height = height + 'px';
    boardContext.setTransform(ratio, 0, 0, ratio, 0, 0);
  }
  function cellOf(physical) {
    return { x: LEFT + (physical % COLUMNS) * PITCH, y: TOP + Math.floor(physical / COLUMNS) * PITCH };
  }
  function drawBoard() {
    const c = boardContext;
    c.clearRect(0, 0, board.width, board.height);
    c.fillStyle = '#555';
    c.font = '10px sans-serif';
    c.textAlign = 'center';
    for (let column = 0; column < COLUMNS; column += 8) c.fillText(String(column), LEFT + column * PITCH + CELL / 2, 12);
    c.textAlign = 'right';
    for (let row = 0; row < run.rows; row++) c.fillText(String(row), LEFT - 4, TOP + row * PITCH + CELL - 3);
    c.fillStyle = '#d9d9d9';
    c.fillRect(LEFT - 1, TOP - 1, COLUMNS * PITCH + 1, run.rows * PITCH + 1);
    for (let i = 0; i < run.logical.length; i++) {
      const { x, y } = cellOf(run.physical[i]);
      c.fillStyle = tileColour(i);
      c.fillRect(x, y, CELL, CELL);
    }
    c.lineWidth = 2;
    for (const logical of state.marked) {
      const i = run.byLogical.get(logical);
      if (i === undefined) continue;
      const { x, y } = cellOf(run.physical[i]);
      c.strokeStyle = '#0050ff';
      c.strokeRect(x + 1, y + 1, CELL - 2, CELL - 2);
    }
    if (state.tile !== null) {
      const { x, y } = cellOf(run.physical[state.tile]);
      c.strokeStyle = '#000';
      c.strokeRect(x - 1, y - 1, CELL + 2, CELL + 2);
    }
    if (document.activeElement === board) {
      const { x, y } = cellOf(state.cursor);
      c.strokeStyle = '#000';
      c.setLineDash([2, 2]);
      c.strokeRect(x - 1.5, y - 1.5, CELL + 3, CELL + 3);
      c.setLineDash([]);
    }
  }
  function tileAt(event) {
    const box = board.getBoundingClientRect();
    const x = event.clientX - box.left - LEFT;
    const y = event.clientY - box.top - TOP;
    if (x < 0 || y < 0 || x % PITCH >= CELL || y % PITCH >= CELL) return undefined;
    const column = Math.floor(x / PITCH);
    if (column >= COLUMNS) return undefined;
    return run.byPhysical.get(Math.floor(y / PITCH) * COLUMNS + column);
  }
  function tileTooltip(i) {
    const physical = run.physical[i];
    const lines = [`tile ${run.logical[i]} (physical ${physical}, row ${Math.floor(physical / COLUMNS)}, column ${physical % COLUMNS})`,
      `peak ${grouped(run.peak[i])} bytes live at phase ${run.peak_phase[i]}, ${percent(run.peak[i], run.memory_size)} of tile memory`,
      `${grouped(run.first[i + 1] - run.first[i])} regions`];
    if (run.profile) lines.push(`busy ${grouped(run.profile.busy[i])} cycles`);
    if (comparison) {
      const b = comparison.base_tile[i];
      lines.push(`base peak ${grouped(base.peak[b])} bytes, change ${signed(peakChange(i))} bytes`);
    }
    return lines.join('\n');
  }
  const tooltip = $('tooltip');
  board.addEventListener('mousemove', (event) => {
    const i = tileAt(event);
    if (i === undefined) { tooltip.hidden = true; return; }
    tooltip.textContent = tileTooltip(i);
    tooltip.hidden = false;
    tooltip.style.left = Math.min(event.clientX + 14, window.innerWidth - tooltip.offsetWidth - 4) + 'px';
    tooltip.style.top = (event.clientY + 14) + 'px';
  });
  board.addEventListener('mouseleave', () => { tooltip.hidden = true; });
  board.addEventListener('click', (event) => {
    const i = tileAt(event);
    if (i !== undefined) { state.cursor = run.physical[i]; tooltip.hidden = true; openTile(i); }
  });
  board.addEventListener('focus', () => {
    if (state.tile !== null) state.cursor = run.physical[state.tile];
    drawBoard();
  });
  board.addEventListener('blur', drawBoard);
  board.addEventListener('keydown', (event) => {
    const moves = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -COLUMNS, ArrowDown: COLUMNS };
    if (event.key in moves) {
      const next = state.cursor + moves[event.key];
      if (next >= 0 && next < run.rows * COLUMNS) state.cursor = next;
      const i = run.byPhysical.get(state.cursor);
      drawBoard();
      if (i !== undefined) {
        const { x, y } = cellOf(state.cursor);
        const box = board.getBoundingClientRect();
        tooltip.textContent = tileTooltip(i);
        tooltip.hidden = false;
        tooltip.style.left = (box.left + x + CELL + 8) + 'px';
        tooltip.style.top = (box.top + y + CELL + 8) + 'px';
      } else {
        tooltip.hidden = true;
      }
      event.preventDefault();
    } else if (event.key === 'Enter' || event.key === ' ') {
      const i = run.byPhysical.get(state.cursor);
      if (i !== undefined) openTile(i);
      tooltip.hidden = true;
      event.preventDefault();
    }
  });

  function drawLegend() {
    const legend = $('legend');
    legend.textContent = '';
    const scale = state.colour === 'change' ? DIVERGING : SCALE;
    const labels = state.colour === 'change'
      ? [`${signed(maxChange)} bytes, grew`, '0, unchanged', `${signed(-maxChange)} bytes, shrank`]
      : state.colour === 'busy' ? [`${grouped(maxBusy)} cycles`, '0 cycles']
        : ['100% full', '0% empty'];
    const canvas = make('canvas', { width: 16, height: 160 });
    const c = canvas.getContext('2d');
    for (let y = 0; y < 160; y++) { c.fillStyle = mix(scale, 1 - y / 159); c.fillRect(0, y, 16, 1); }
    const box = make('div', { style: 'display:flex;gap:6px' });
    const words = make('div', { style: 'display:flex;flex-direction:column;justify-content:space-between;height:160px;margin:4px 0' });
    for (const label of labels) words.append(make('span', {}, label));
    box.append(canvas, words);
    const heading = state.colour === 'change' ? 'Change of peak bytes' : state.colour === 'busy' ? 'Busy cycles' : 'Peak live bytes, share of tile memory';
    legend.append(make('strong', {}, heading), box);
  }

  function listFullest() {
    const order = run.logical.map((_, i) => i);
    if (state.colour === 'change') order.sort((a, b) => Math.abs(peakChange(b)) - Math.abs(peakChange(a)) || run.logical[a] - run.logical[b]);
    else if (state.colour === 'busy') order.sort((a, b) => run.profile.busy[b] - run.profile.busy[a] || run.logical[a] - run.logical[b]);
    else order.sort((a, b) => run.peak[b] - run.peak[a] || run.physical[a] - run.physical[b]);
    const box = $('fullest');
    box.textContent = '';
    if (state.colour === 'change' && comparison.changes.length === 0) {
      box.append(make('strong', {}, 'No tile\'s peak changed.'), ` ${grouped(comparison.moved)} regions of one size moved to another address.`);
      return;
    }
    const heading = state.colour === 'change' ? 'Largest changes: ' : state.colour === 'busy' ? 'Busiest tiles: ' : 'Fullest tiles: ';
    box.append(make('strong', {}, heading));
    for (const i of order.slice(0, 10)) {
      const value = state.colour === 'change' ? signed(peakChange(i)) + ' B'
        : state.colour === 'busy' ? grouped(run.profile.busy[i]) : percent(run.peak[i], run.memory_size);
      box.append(tileLink(run.logical[i], `tile ${run.logical[i]} (${value})`), ' ');
    }
  }

  function tileLink(logical, label) {
    const button = make('button', { type: 'button', class: 'tile-link', 'data-tile': logical }, label);
    button.addEventListener('click', () => {
      const i = run.byLogical.get(logical);
      if (i !== undefined) openTile(i);
    });
    return button;
  }

  const colourBy = $('colour-by');
  colourBy.append(make('option', { value: 'peak' }, 'peak live bytes'));
  if (run.profile) colourBy.append(make('option', { value: 'busy' }, 'busy cycles'));
  if (comparison) colourBy.append(make('option', { value: 'change' }, 'change of peak against the base run'));
  // A comparison opens on its changes, unless no peak changed.
  if (comparison && comparison.changes.length) { state.colour = 'change'; colourBy.value = 'change'; }
  colourBy.addEventListener('change', () => { state.colour = colourBy.value; drawBoard(); drawLegend(); listFullest(); });

  $('tile-input').addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    const i = run.byLogical.get(Number(event.target.value));
    if (i === undefined) text($('search-results'), `No logical tile ${event.target.value} on this board.`);
    else openTile(i);
  });

  // ---------------------------------------------------------------------------------------------
  // Tensor search.

  function search(query) {
    const results = $('search-results');
    results.textContent = '';
    state.marked = new Set();
    query = query.trim();
    if (query === '') { drawBoard(); return; }
    const a = regionArrays(run);
    const tiles = new Map();
    const note = (i, r) => {
      let list = tiles.get(i);
      if (!list) tiles.set(i, list = []);
      list.push(r);
    };
    let what;
    if (/^\d+$/.test(query)) {
      const tensor = Number(query);
      what = `tensor ${tensor}`;
      for (let i = 0; i < run.logical.length; i++) {
        for (let r = run.first[i]; r < run.first[i + 1]; r++) if (a.tensor[r] === tensor) note(i, r);
      }
    } else {
      const needle = query.toLowerCase();
      what = `"${query}"`;
      const hits = new Uint8Array(run.names.length);
      run.names.forEach((name, k) => { if (name.toLowerCase().includes(needle)) hits[k] = 1; });
      for (let i = 0; i < run.logical.length; i++) {
        for (let r = run.first[i]; r < run.first[i + 1]; r++) if (hits[a.name[r]]) note(i, r);
      }
    }
    const order = [...tiles.keys()].sort((x, y) => run.logical[x] - run.logical[y]);
    for (const i of order) state.marked.add(run.logical[i]);
    results.append(make('strong', {}, `${what}: ${order.length} tiles`), order.length ? ' hold it: ' : '.');
    for (const i of order.slice(0, 200)) {
      const regions = tiles.get(i);
      results.append(tileLink(run.logical[i], `${run.logical[i]}`), make('span', { class: 'hint' }, `(${regions.length}) `));
    }
    if (order.length > 200) results.append(` and ${order.length - 200} more, all marked on the board.`);
    drawBoard();
  }
  let searchTimer = null;
  $('search').addEventListener('input', (event) => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => search(event.target.value), 150);
  });
  $('search').addEventListener('keydown', (event) => {
    if (event.key === 'Enter') { clearTimeout(searchTimer); search(event.target.value); }
  });

  // ---------------------------------------------------------------------------------------------
  // The tile.

  const memory = $('memory');
  const baseMemory = $('base-memory');
  const cyclesCanvas = $('cycles');
  const PAD = { left: 64, right: 12, top: 10, bottom: 26 };

  function categoryName(r, k) { return r.categories[k] || 'other'; }
  function categoryColour(r, k) { return CATEGORY_COLOURS[categoryName(r, k)] || OTHER_COLOUR; }
  function endOf(until) { return until === NONE ? Infinity : until; }

  function fullView(r, i) {
    return { p0: 0, p1: Math.max(1, r.phases[i]), a0: r.memory_base, a1: r.memory_base + r.memory_size };
  }

  function prepareCanvas(canvas) {
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth || Number(canvas.getAttribute('width'));
    const height = Number(canvas.dataset.height || canvas.getAttribute('height'));
    canvas.dataset.height = height;
    if (canvas.width !== width * ratio) { canvas.width = width * ratio; canvas.height = height * ratio; }
    canvas.style.height = height + 'px';
    const c = canvas.getContext('2d');
    c.setTransform(ratio, 0, 0, ratio, 0, 0);
    return { c, width, height };
  }

  function geometry(canvas, view) {
    const width = canvas.clientWidth || Number(canvas.getAttribute('width'));
    const height = Number(canvas.dataset.height || canvas.getAttribute('height'));
    const plotWidth = width - PAD.left - PAD.right;
    const plotHeight = height - PAD.top - PAD.bottom;
    return {
      width, height, plotWidth, plotHeight,
      x: (phase) => PAD.left + ((phase - view.p0) / (view.p1 - view.p0)) * plotWidth,
      y: (address) => PAD.top + plotHeight - ((address - view.a0) / (view.a1 - view.a0)) * plotHeight,
      phase: (x) => view.p0 + ((x - PAD.left) / plotWidth) * (view.p1 - view.p0),
      address: (y) => view.a0 + ((PAD.top + plotHeight - y) / plotHeight) * (view.a1 - view.a0),
    };
  }

  function niceStep(extent, most) {
    let step = 1;
    for (;;) {
      for (const factor of [1, 2, 5]) if (extent / (step * factor) < most) return step * factor;
      step *= 10;
    }
  }

  function drawPhaseAxis(c, g, view, r) {
    c.fillStyle = '#444';
    c.font = '11px sans-serif';
    c.textAlign = 'center';
    const step = niceStep(view.p1 - view.p0, 12);
    for (let p = Math.ceil(view.p0 / step) * step; p <= view.p1; p += step) {
      const x = g.x(p);
      c.strokeStyle = '#e8e8e8';
      c.beginPath(); c.moveTo(x, PAD.top); c.lineTo(x, PAD.top + g.plotHeight); c.stroke();
      c.fillText(String(p), x, PAD.top + g.plotHeight + 14);
    }
    if (r && r.phase_regions.length) {
      c.fillStyle = '#888';
      c.font = '10px sans-serif';
      c.textAlign = 'left';
      for (const region of r.phase_regions) {
        const x0 = Math.max(g.x(region.start), PAD.left);
        const x1 = Math.min(g.x(region.end), PAD.left + g.plotWidth);
        if (x1 - x0 < 30) continue;
        c.fillText(region.name, x0 + 2, PAD.top + g.plotHeight + 24, x1 - x0 - 4);
        c.strokeStyle = '#bbb';
        c.beginPath(); c.moveTo(g.x(region.start), PAD.top + g.plotHeight); c.lineTo(g.x(region.start), PAD.top + g.plotHeight + 24); c.stroke();
      }
    }
  }

  function drawMemory(canvas, r, i, view, chosen) {
    const { c, width, height } = prepareCanvas(canvas);
    const g = geometry(canvas, view);
    c.clearRect(0, 0, width, height);
    c.save();
    c.font = '11px sans-serif';
    c.fillStyle = '#444';
    c.textAlign = 'right';
    let step = 1;
    while ((view.a1 - view.a0) / step > 10) step *= 2;
    for (let a = Math.ceil(view.a0 / step) * step; a <= view.a1; a += step) {
      const y = g.y(a);
      c.strokeStyle = '#eee';
      c.beginPath(); c.moveTo(PAD.left, y); c.lineTo(PAD.left + g.plotWidth, y); c.stroke();
      c.fillText(hex(a), PAD.left - 4, y + 4);
    }
    drawPhaseAxis(c, g, view, r);
    c.beginPath();
    c.rect(PAD.left, PAD.top, g.plotWidth, g.plotHeight);
    c.clip();
    const a = regionArrays(r);
    const moved = movesOf(r);
    const right = PAD.left + g.plotWidth;
    const boxes = [];
    for (const aliases of [false, true]) {
      for (let k = r.first[i]; k < r.first[i + 1]; k++) {
        const alias = categoryName(r, a.category[k]) === 'home_alias';
        if (alias !== aliases) continue;
        let x0 = g.x(a.from[k]);
        let x1 = a.until[k] === NONE ? right + 1 : g.x(a.until[k]);
        if (x1 - x0 < 1) x1 = x0 + 1;
        let y0 = g.y(a.address[k] + a.size[k]);
        let y1 = g.y(a.address[k]);
        if (y1 - y0 < 1) { const m = (y0 + y1) / 2; y0 = m - 0.5; y1 = m + 0.5; }
        if (x1 < PAD.left || x0 > right || y1 < PAD.top || y0 > PAD.top + g.plotHeight) continue;
        const colour = categoryColour(r, a.category[k]);
        if (alias) {
          c.strokeStyle = colour;
          c.lineWidth = 1;
          c.strokeRect(x0 + 0.5, y0 + 0.5, Math.max(x1 - x0 - 1, 0), Math.max(y1 - y0 - 1, 0));
        } else {
          c.fillStyle = colour;
          c.fillRect(x0, y0, x1 - x0, y1 - y0);
          if (x1 - x0 >= 4 && y1 - y0 >= 4) {
            c.strokeStyle = '#fff';
            c.lineWidth = 0.5;
            c.strokeRect(x0, y0, x1 - x0, y1 - y0);
          }
        }
        if (moved.has(k)) {
          c.strokeStyle = '#111';
          c.lineWidth = 1;
          c.strokeRect(x0 + 0.5, y0 + 0.5, Math.max(x1 - x0 - 1, 0), Math.max(y1 - y0 - 1, 0));
        }
        boxes.push([k, x0, y0, x1, y1]);
      }
    }
    if (chosen !== null && chosen !== undefined) {
      const box = boxes.find((b) => b[0] === chosen);
      if (box) {
        c.strokeStyle = '#000';
        c.lineWidth = 2;
        c.strokeRect(box[1], box[2], box[3] - box[1], box[4] - box[2]);
      }
    }
    // The line at the phase of the peak.
    const px = g.x(r.peak_phase[i] + 0.5);
    c.strokeStyle = '#d00';
    c.lineWidth = 1.5;
    c.setLineDash([5, 3]);
    c.beginPath(); c.moveTo(px, PAD.top); c.lineTo(px, PAD.top + g.plotHeight); c.stroke();
    c.setLineDash([]);
    c.restore();
    c.fillStyle = '#d00';
    c.font = '11px sans-serif';
    c.textAlign = px > width - 160 ? 'right' : 'left';
    if (px >= PAD.left && px <= width - PAD.right) c.fillText(`peak, phase ${r.peak_phase[i]}`, px + (c.textAlign === 'left' ? 4 : -4), PAD.top + 12);
    c.strokeStyle = '#555';
    c.lineWidth = 1;
    c.strokeRect(PAD.left, PAD.top, g.plotWidth, g.plotHeight);
    canvas.boxes = boxes;
    canvas.run = r;
    canvas.tile = i;
  }

  function drawCycles() {
    const wrap = $('cycles-wrap');
    if (!run.profile || state.tile === null) { wrap.hidden = true; return; }
    wrap.hidden = false;
    const i = state.tile;
    const view = state.view;
    const { c, width, height } = prepareCanvas(cyclesCanvas);
    const g = geometry(cyclesCanvas, view);
    c.clearRect(0, 0, width, height);
    const cycles = blob(run, 'phase_cycles', Float64Array);
    const first = run.profile.phase_first[i];
    const count = run.profile.phase_first[i + 1] - first;
    let most = 1;
    for (let p = 0; p < count; p++) most = Math.max(most, cycles[first + p]);
    drawPhaseAxis(c, g, view, null);
    c.fillStyle = '#444';
    c.font = '11px sans-serif';
    c.textAlign = 'right';
    c.fillText(grouped(most), PAD.left - 4, PAD.top + 8);
    c.fillText('0', PAD.left - 4, PAD.top + g.plotHeight);
    c.save();
    c.beginPath(); c.rect(PAD.left, PAD.top, g.plotWidth, g.plotHeight); c.clip();
    c.fillStyle = '#7a5195';
    for (let p = 0; p < count; p++) {
      const value = cycles[first + p];
      if (value === 0) continue;
      const x0 = g.x(p);
      const x1 = Math.max(g.x(p + 1) - 1, x0 + 1);
      const h = (value / most) * g.plotHeight;
      c.fillRect(x0, PAD.top + g.plotHeight - h, x1 - x0, h);
    }
    const px = g.x(run.peak_phase[i] + 0.5);
    c.strokeStyle = '#d00';
    c.setLineDash([5, 3]);
    c.beginPath(); c.moveTo(px, PAD.top); c.lineTo(px, PAD.top + g.plotHeight); c.stroke();
    c.restore();
    c.strokeStyle = '#555';
    c.strokeRect(PAD.left, PAD.top, g.plotWidth, g.plotHeight);
    cyclesCanvas.values = { cycles, first, count };
  }

  function drawTile() {
    drawMemory(memory, run, state.tile, state.view, state.region);
    if (comparison) {
      const b = comparison.base_tile[state.tile];
      drawMemory(baseMemory, base, b, state.view, null);
    }
    drawCycles();
  }

  function regionDetails(r, k) {
    const a = regionArrays(r);
    const end = a.address[k] + a.size[k];
    const lines = [
      `${r.names[a.name[k]]}`,
      `tensor ${a.tensor[k] === NONE ? 'none' : a.tensor[k]}, category ${categoryName(r, a.category[k])}`,
      `addresses ${hex(a.address[k])}..${hex(end)}, ${grouped(a.size[k])} bytes`,
      a.until[k] === NONE ? `live from phase ${a.from[k]} to the end` : `live in phases ${a.from[k]}..${a.until[k]} (half-open)`,
    ];
    const move = movesOf(r).get(k);
    if (move) {
      lines.push(`relocated: from ${hex(move.old_start)}..${hex(move.old_end)} to ${hex(move.new_start)}..${hex(move.new_start + (move.old_end - move.old_start))}`);
    }
    return lines.join('\n');
  }

  function chooseRegion(k) {
    state.region = k;
    const details = $('region-details');
    details.textContent = k === null ? '' : regionDetails(run, k);
    for (const row of document.querySelectorAll('#live-table tr.chosen')) row.classList.remove('chosen');
    const row = document.querySelector(`#live-table tr[data-region="${k}"]`);
    if (row) row.classList.add('chosen');
    drawTile();
  }

  function hitRegion(canvas, event) {
    const box = canvas.getBoundingClientRect();
    const x = event.clientX - box.left;
    const y = event.clientY - box.top;
    const boxes = canvas.boxes || [];
    // Aliases are drawn last, over their homes: look from the top down.
    for (let n = boxes.length - 1; n >= 0; n--) {
      const [k, x0, y0, x1, y1] = boxes[n];
      if (x >= x0 - 1 && x <= x1 + 1 && y >= y0 - 1 && y <= y1 + 1) return k;
    }
    return null;
  }

  function attachZoom(canvas) {
    let drag = null;
    canvas.addEventListener('wheel', (event) => {
      if (state.tile === null) return;
      event.preventDefault();
      const view = state.view;
      const g = geometry(canvas, view);
      const box = canvas.getBoundingClientRect();
      const phase = g.phase(event.clientX - box.left);
      const address = g.address(event.clientY - box.top);
      const factor = Math.exp(Math.sign(event.deltaY) * 0.2);
      const full = fullView(run, state.tile);
      if (!event.altKey) {
        const span = Math.min(Math.max((view.p1 - view.p0) * factor, 1), full.p1 - full.p0);
        const t = (phase - view.p0) / (view.p1 - view.p0);
        view.p0 = Math.min(Math.max(phase - t * span, full.p0), full.p1 - span);
        view.p1 = view.p0 + span;
      }
      if (!event.shiftKey) {
        const span = Math.min(Math.max((view.a1 - view.a0) * factor, 16), full.a1 - full.a0);
        const t = (address - view.a0) / (view.a1 - view.a0);
        view.a0 = Math.min(Math.max(address - t * span, full.a0), full.a1 - span);
        view.a1 = view.a0 + span;
      }
      drawTile();
    }, { passive: false });
    canvas.addEventListener('mousedown', (event) => {
      drag = { x: event.clientX, y: event.clientY, view: { ...state.view }, moved: false };
    });
    window.addEventListener('mousemove', (event) => {
      if (!drag || state.tile === null) return;
      const dx = event.clientX - drag.x;
      const dy = event.clientY - drag.y;
      if (Math.abs(dx) + Math.abs(dy) > 3) drag.moved = true;
      if (!drag.moved) return;
      const g = geometry(canvas, drag.view);
      const full = fullView(run, state.tile);
      const pSpan = drag.view.p1 - drag.view.p0;
      const aSpan = drag.view.a1 - drag.view.a0;
      const p0 = Math.min(Math.max(drag.view.p0 - (dx / g.plotWidth) * pSpan, full.p0), full.p1 - pSpan);
      const a0 = Math.min(Math.max(drag.view.a0 + (dy / g.plotHeight) * aSpan, full.a0), full.a1 - aSpan);
      state.view = { p0, p1: p0 + pSpan, a0, a1: a0 + aSpan };
      drawTile();
    });
    window.addEventListener('mouseup', (event) => {
      if (drag && !drag.moved && event.target === canvas) {
        const k = hitRegion(canvas, event);
        if (canvas === memory) chooseRegion(k);
        else if (k !== null) text($('region-details'), 'base run: ' + regionDetails(base, k));
      }
      drag = null;
    });
    canvas.addEventListener('dblclick', () => { state.view = fullView(run, state.tile); drawTile(); });
    canvas.addEventListener('mousemove', (event) => {
      const k = hitRegion(canvas, event);
      if (k === null || drag) { tooltip.hidden = true; return; }
      tooltip.textContent = regionDetails(canvas.run, k);
      tooltip.hidden = false;
      tooltip.style.left = Math.min(event.clientX + 14, window.innerWidth - tooltip.offsetWidth - 4) + 'px';
      tooltip.style.top = (event.clientY + 14) + 'px';
    });
    canvas.addEventListener('mouseleave', () => { tooltip.hidden = true; });
  }
  attachZoom(memory);
  attachZoom(baseMemory);
  cyclesCanvas.addEventListener('mousemove', (event) => {
    if (!cyclesCanvas.values) return;
    const g = geometry(cyclesCanvas, state.view);
    const box = cyclesCanvas.getBoundingClientRect();
    const p = Math.floor(g.phase(event.clientX - box.left));
    const { cycles, first, count } = cyclesCanvas.values;
    if (p < 0 || p >= count) { tooltip.hidden = true; return; }
    tooltip.textContent = `phase ${p}: ${grouped(cycles[first + p])} cycles`;
    tooltip.hidden = false;
    tooltip.style.left = (event.clientX + 14) + 'px';
    tooltip.style.top = (event.clientY + 14) + 'px';
  });
  cyclesCanvas.addEventListener('mouseleave', () => { tooltip.hidden = true; });
  $('zoom-reset').addEventListener('click', () => { state.view = fullView(run, state.tile); drawTile(); });

  // ---------------------------------------------------------------------------------------------
  // Sortable tables.

  /// Fills `table` with `rows` under `columns` ({title, value(row), number, show(row)}), sorted by
  /// a click on a heading; `onRow(row, tr)` decorates each row.
  function sortableTable(table, columns, rows, onRow, initial) {
    const sort = table.sortState || initial || { column: -1, descending: false };
    table.sortState = sort;
    const render = () => {
      table.textContent = '';
      const head = make('tr');
      columns.forEach((column, n) => {
        const th = make('th', { scope: 'col', class: column.number ? 'number' : '' }, column.title);
        if (n === sort.column) th.setAttribute('aria-sort', sort.descending ? 'descending' : 'ascending');
        th.addEventListener('click', () => {
          if (sort.column === n) sort.descending = !sort.descending;
          else { sort.column = n; sort.descending = !!column.number; }
          render();
        });
        head.append(th);
      });
      const thead = make('thead');
      thead.append(head);
      table.append(thead);
      const ordered = rows.slice();
      if (sort.column >= 0) {
        const value = columns[sort.column].value;
        ordered.sort((x, y) => {
          const a = value(x);
          const b = value(y);
          const order = typeof a === 'number' ? a - b : String(a).localeCompare(String(b));
          return sort.descending ? -order : order;
        });
      }
      const body = make('tbody');
      for (const row of ordered) {
        const tr = make('tr');
        for (const column of columns) {
          const shown = column.show ? column.show(row) : column.value(row);
          tr.append(make('td', { class: column.number ? 'number' : '' }, typeof shown === 'number' ? grouped(shown) : shown));
        }
        if (onRow) onRow(row, tr);
        body.append(tr);
      }
      table.append(body);
    };
    render();
  }

  function fillLiveTable() {
    const i = state.tile;
    const a = regionArrays(run);
    const category = $('live-category').value;
    const filter = $('live-filter').value.trim().toLowerCase();
    const rows = [];
    for (let n = run.live_first[i]; n < run.live_first[i + 1]; n++) {
      const k = a.live[n];
      const name = run.names[a.name[k]];
      const categoryText = categoryName(run, a.category[k]);
      if (category && categoryText !== category) continue;
      const tensor = a.tensor[k] === NONE ? '' : String(a.tensor[k]);
      if (filter && !`${name} ${tensor} ${categoryText} ${hex(a.address[k])}`.toLowerCase().includes(filter)) continue;
      rows.push({ k, name, tensor, category: categoryText, address: a.address[k], size: a.size[k], from: a.from[k], until: a.until[k] });
    }
    const columns = [
      { title: 'name', value: (r) => r.name },
      { title: 'size', value: (r) => r.size, number: true },
      { title: 'tensor', value: (r) => (r.tensor === '' ? -1 : Number(r.tensor)), show: (r) => r.tensor, number: true },
      { title: 'category', value: (r) => r.category },
      { title: 'address', value: (r) => r.address, show: (r) => hex(r.address), number: true },
      { title: 'live', value: (r) => r.from, show: (r) => (r.until === NONE ? `${r.from}..end` : `${r.from}..${r.until}`) },
    ];
    if (run.moves > 0) {
      const moved = movesOf(run);
      columns.push({ title: 'moved from', value: (r) => (moved.has(r.k) ? moved.get(r.k).old_start : -1), show: (r) => (moved.has(r.k) ? hex(moved.get(r.k).old_start) : ''), number: true });
    }
    const table = $('live-table');
    sortableTable(table, columns, rows, (row, tr) => {
      tr.className = 'link' + (row.k === state.region ? ' chosen' : '');
      tr.dataset.region = row.k;
      const swatch = make('span', { class: 'swatch', style: `background:${CATEGORY_COLOURS[row.category] || OTHER_COLOUR}` });
      tr.firstChild.prepend(swatch);
      tr.addEventListener('click', () => chooseRegion(row.k));
    });
    let bytes = 0;
    let forever = 0;
    for (const row of rows) {
      if (row.category === 'home_alias') continue;
      bytes += row.size;
      if (row.until === NONE) forever += row.size;
    }
    text($('live-heading'), `Regions live at the peak (phase ${run.peak_phase[i]}): ${rows.length} of ${run.live_first[i + 1] - run.live_first[i]} shown, ${grouped(bytes)} bytes, ${grouped(forever)} of them (${percent(forever, bytes)}) in regions that live to the end; aliases lie inside their homes and are not added`);
  }
  $('live-category').addEventListener('change', fillLiveTable);
  $('live-filter').addEventListener('input', fillLiveTable);
  for (const name of run.categories) $('live-category').append(make('option', { value: name }, name));

  function openTile(i) {
    const started = performance.now();
    state.tile = i;
    state.region = null;
    state.view = fullView(run, i);
    const section = $('tile-section');
    section.hidden = false;
    const physical = run.physical[i];
    text($('tile-title'), `Tile ${run.logical[i]} (physical ${physical}, row ${Math.floor(physical / COLUMNS)}, column ${physical % COLUMNS})`);
    const count = run.first[i + 1] - run.first[i];
    let summary = `${grouped(count)} regions; peak ${grouped(run.peak[i])} bytes live at phase ${run.peak_phase[i]} (${percent(run.peak[i], run.memory_size)} of the ${grouped(run.memory_size)} bytes from ${hex(run.memory_base)} to ${hex(run.memory_base + run.memory_size)})`;
    if (run.profile) summary += `; busy ${grouped(run.profile.busy[i])} cycles`;
    text($('tile-summary'), summary);
    const change = $('tile-change');
    $('base-memory-wrap').hidden = !comparison;
    if (comparison) {
      const b = comparison.base_tile[i];
      const delta = peakChange(i);
      change.className = delta > 0 ? 'grew' : delta < 0 ? 'shrank' : '';
      text(change, `Peak ${grouped(run.peak[i])} bytes against ${grouped(base.peak[b])} in the base run: ${delta === 0 ? 'unchanged' : `${signed(delta)} bytes (${delta > 0 ? 'grew' : 'shrank'})`}; base peak at phase ${base.peak_phase[b]}.`);
      text($('memory-label'), `This run: ${run.label}`);
      text(document.querySelector('#base-memory-wrap .picture-head'), `Base run: ${base.label}`);
    } else {
      text(change, '');
    }
    $('region-details').textContent = '';
    fillLiveTable();
    drawTile();
    drawBoard();
    state.tileOpenedMs = performance.now() - started;
    $('tile-input').value = run.logical[i];
    document.body.dataset.tile = run.logical[i];
  }

  // ---------------------------------------------------------------------------------------------
  // The profile.

  function markTiles(tiles, label) {
    state.marked = new Set(tiles);
    const results = $('search-results');
    results.textContent = '';
    results.append(make('strong', {}, `${label}: ${tiles.length} tiles`), ' ');
    for (const logical of tiles.slice(0, 100)) results.append(tileLink(logical, String(logical)), ' ');
    if (tiles.length > 100) results.append(`and ${tiles.length - 100} more, all marked on the board.`);
    drawBoard();
    board.scrollIntoView({ block: 'nearest' });
  }

  function drawProfile() {
    const p = run.profile;
    if (!p) return;
    $('profile-section').hidden = false;
    const seconds = p.clock_hz ? ` = ${(p.elapsed_cycles / p.clock_hz * 1000).toFixed(3)} ms at ${grouped(p.clock_hz)} Hz` : '';
    let summaryText = `${grouped(p.tiles)} tiles, ${grouped(p.samples)} samples, ${grouped(p.total_cycles)} cycles in all; elapsed ${grouped(p.elapsed_cycles)} cycles${seconds}.`;
    if (comparison && comparison.operations) {
      summaryText += ` Base run: elapsed ${grouped(comparison.base_elapsed)} cycles (${signed(comparison.new_elapsed - comparison.base_elapsed)}).`;
    }
    text($('profile-summary'), summaryText);
    const baseOf = new Map();
    if (comparison && comparison.operations) {
      for (const o of comparison.operations) baseOf.set(o.kind + '\u0000' + o.operation, o.base);
    }
    const columns = [
      { title: 'kind', value: (o) => o.kind },
      { title: 'operation', value: (o) => o.operation },
      { title: 'count', value: (o) => o.count, number: true },
      { title: 'total cycles', value: (o) => o.total, number: true },
    ];
    if (baseOf.size) {
      columns.push({ title: 'base cycles', value: (o) => baseOf.get(o.kind + '\u0000' + o.operation) ?? 0, number: true });
      columns.push({ title: 'change', value: (o) => o.total - (baseOf.get(o.kind + '\u0000' + o.operation) ?? 0), show: (o) => signed(o.total - (baseOf.get(o.kind + '\u0000' + o.operation) ?? 0)), number: true });
    }
    columns.push(
      { title: 'mean', value: (o) => o.mean, number: true },
      { title: 'min', value: (o) => o.min, number: true },
      { title: 'max', value: (o) => o.max, number: true },
      { title: 'share', value: (o) => o.total, show: (o) => percent(o.total, p.total_cycles), number: true },
      { title: 'tiles', value: (o) => o.tiles.length, number: true });
    sortableTable($('operations'), columns, p.operations, (o, tr) => {
      tr.className = 'link';
      tr.addEventListener('click', () => markTiles(o.tiles, `${o.kind} ${o.operation}`));
    });
    const slowColumns = [
      { title: 'rank', value: (t) => t.rank, number: true },
      { title: 'logical tile', value: (t) => (t.logical === null ? -1 : t.logical), show: (t) => (t.logical === null ? '-' : t.logical), number: true },
      { title: 'physical tile', value: (t) => t.physical, number: true },
      { title: 'row', value: (t) => Math.floor(t.physical / COLUMNS), number: true },
      { title: 'column', value: (t) => t.physical % COLUMNS, number: true },
      { title: 'samples', value: (t) => t.samples, number: true },
      { title: 'total cycles', value: (t) => t.total, number: true },
      { title: 'share', value: (t) => t.total, show: (t) => percent(t.total, p.total_cycles), number: true },
    ];
    sortableTable($('slowest'), slowColumns, p.slowest.map((t, n) => ({ ...t, rank: n + 1 })), (t, tr) => {
      tr.className = 'link';
      tr.addEventListener('click', () => { const i = run.byLogical.get(t.logical); if (i !== undefined) openTile(i); });
    });
  }

  // ---------------------------------------------------------------------------------------------
  // Start.

  let regions = `${grouped(run.logical.length)} tiles, ${grouped(run.regions)} regions, ${grouped(run.memory_size)} bytes of memory per tile`;
  if (run.moves) regions += `, ${grouped(run.moves)} relocation records`;
  if (comparison) {
    const counts = comparison.regions;
    regions += `. Against the base run ${base.label}: peaks of ${grouped(comparison.changes.length)} tiles changed; regions ${grouped(counts.Grew)} grew, ${grouped(counts.Shrank)} shrank, ${grouped(counts.Appeared)} appeared, ${grouped(counts.Vanished)} vanished, ${grouped(comparison.moved)} moved`;
  }
  text($('overview'), regions + '.');
  setUpBoard();
  drawBoard();
  drawLegend();
  listFullest();
  state.boardDrawnAt = performance.now();
  drawProfile();
  window.addEventListener('resize', () => { if (state.tile !== null) drawTile(); });
  // Decode the regions while the reader looks at the board, so that a tile opens at once.
  setTimeout(() => {
    regionArrays(run);
    if (base) regionArrays(base);
    state.decodedAt = performance.now();
  }, 0);

  // For tests and benchmarks: where things are, and what the page holds.
  window.orvelReport = {
    state,
    tileCentre(logical) {
      const i = run.byLogical.get(logical);
      const { x, y } = cellOf(run.physical[i]);
      const box = board.getBoundingClientRect();
      return { x: box.left + x + CELL / 2, y: box.top + y + CELL / 2 };
    },
    tileColour(logical) { return tileColour(run.byLogical.get(logical)); },
    marked() { return [...state.marked].sort((a, b) => a - b); },
    openTile(logical) { openTile(run.byLogical.get(logical)); },
  };
  document.body.dataset.ready = 'true';
}());
