'use strict';
// Markdown in the window's own engine: the real window (through the
// end-to-end harness) lexes ordinary shapes of answer
// (tests/support/markdown-shapes.js) at 8, 16, 32 and 64 KiB in the page:
// marked's own lexer, the page's (src/js/markdown.js, its rules made
// sticky) and marked's parser; and the whole render by the page's Markdown
// worker (the same file, started from the page), from the post to the HTML
// back. Each figure is the median of BENCH_ROUNDS runs (default 3), with its
// ratio to the one for half the length.
//
// A second table: the page's own cost of putting an answer in, for a few
// of the shapes and plain text (the baseline), its pieces made in the page
// beforehand (the worker's cost is the first table's). Whole: the whole HTML
// sanitised, then appended to a bubble in the chat area and laid out (the
// append counted with the layout).
// Drawn anew: a fresh VelkMarkdown.Drawing run in slices as the chat runs
// it, laid out after each (the page lays out once a frame), the total and
// the longest slice. Streamed: the text cut into growing prefixes, each
// drawn in turn into the same Drawing, the longest update and the mean,
// each with its layout; and both against plain text as long. At the end:
// the update that adds the last 400 characters, as a model's stream does,
// and the characters it sanitised (what changed, which should not grow
// with the length). Paint is not counted. Besides the shapes, the
// mixed answer with a word such as List<String> in its first paragraph
// (raw HTML the parser closes with its paragraph), to 256 KiB.
//
// Last, an answer nested 600 levels deep by indentation, sent to the
// worker: the time until it is refused.
//
// Fails if the worker's HTML differs from marked's, or if a drawn bubble
// differs from the whole render.
//
//   VELK_BIN=build-e2e/native/velk node bench/markdown_window.js [shape...]

const { inPage } = require('../tests/support/harness');
const { startChatWorld, fill } = require('../tests/support/chat-turns');
const { SHAPES, shaped } = require('../tests/support/markdown-shapes');

const KIB = [8, 16, 32, 64];
const ROUNDS = Number(process.env.BENCH_ROUNDS || 3);

// In the page: the Markdown worker, started once and kept on the window.
const START_WORKER = `
  if (!window.benchWorker) {
    var url = document.querySelector('script[src$="markdown.js"]').src;
    window.benchWorker = await new Promise(function (resolve, reject) {
      var worker = new Worker(url);
      worker.onmessage = function (e) { if (e.data && e.data.ready) resolve(worker); };
      worker.onerror = function (e) { reject(new Error('the worker failed: ' + e.message)); };
    });
  }`;

// In the page: the figures for one text.
const MEASURE = `
  var text = args[0];
  var rounds = args[1];
  var median = function (list) {
    var s = list.slice().sort(function (a, b) { return a - b; });
    var m = s.length >> 1;
    return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
  };
  var timed = function (f) {
    var times = [];
    for (var r = 0; r < rounds; r++) { var t = performance.now(); f(); times.push(performance.now() - t); }
    return median(times);
  };
  ${START_WORKER}
  var worker = window.benchWorker;
  var ids = 0;
  var render = function () {
    var id = ++ids;
    var started = performance.now();
    return new Promise(function (resolve) {
      worker.onmessage = function (e) {
        if (e.data.id !== id) return;
        var ms = performance.now() - started;
        // The worker answers pieces; their HTML joined is the whole render.
        var html = e.data.pieces ? e.data.pieces.map(VelkMarkdown.pieceHtml).join('') : null;
        resolve({ ms: ms, html: html, error: e.data.error });
      };
      worker.postMessage({ id: id, text: text });
    });
  };
  var tokens = marked.lexer(text);
  var expected = marked.parser(tokens);
  var renders = [];
  var same = true;
  for (var r = 0; r < rounds; r++) {
    var got = await render();
    renders.push(got.ms);
    same = same && got.html === expected;
  }
  return {
    plain: timed(function () { marked.lexer(text); }),
    lex: timed(function () { VelkMarkdown.lex(text); }),
    parse: timed(function () { marked.parser(tokens); }),
    render: median(renders),
    same: same
  };`;

// The shapes put in, plain text first: the others are set against it.
const DRAWN = ['plain', 'mixed', 'generic', 'table', 'emphasis', 'list'];
const GENERIC = 'Use a List<String> for the names and a Promise<void> for the result.\n\n';
const drawnText = (shape, length) => (shape === 'plain' ? fill('plain text ', length)
  : shape === 'generic' ? GENERIC + shaped('mixed', length - GENERIC.length) : shaped(shape, length));
// Lengths past the others', for the shapes that an unclosed word once made
// one piece from there on (and their baselines).
const LONGER = { plain: [128, 256], mixed: [128, 256], generic: [128, 256] };
// As the chat runs a drawing: a slice of about 8 ms.
const SLICE_MS = 8;
const PREFIXES = 20;
// The last update of a stream adds this many characters.
const TAIL = 400;

// In the page: putting one text in, whole and in pieces. Each bubble goes
// into the chat area as an answer's does and leaves it after; the area is
// laid out before each is timed, so that only its own layout counts.
// Answers the figures and what came out unlike the whole render.
const DRAW = `
  var text = args[0];
  var rounds = args[1];
  var sliceMs = args[2];
  var steps = args[3];
  var median = function (list) {
    var s = list.slice().sort(function (a, b) { return a - b; });
    var m = s.length >> 1;
    return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
  };
  var area = document.getElementById('chat-messages');
  var layout = function () { return area.scrollHeight; };
  var bubble = function () {
    var outer = document.createElement('div');
    outer.className = 'chat-message chat-message-assistant';
    var inner = document.createElement('div');
    inner.className = 'chat-bubble';
    outer.appendChild(inner);
    area.appendChild(outer);
    layout();
    return inner;
  };
  var leave = function (inner) {
    inner.parentNode.remove();
    layout();
  };
  var sanitize = VelkUtils.sanitizeMarkdown;
  var whole = function (value) {
    var box = document.createElement('div');
    box.appendChild(sanitize(VelkMarkdown.toHtml(value)));
    return box.innerHTML;
  };
  var html = VelkMarkdown.toHtml(text);
  var pieces = VelkMarkdown.toPieces(text);
  var prefixes = [];
  for (var k = 1; k <= steps; k++) prefixes.push(text.slice(0, Math.round(text.length * k / steps)));
  var streamed = prefixes.map(function (prefix) { return VelkMarkdown.toPieces(prefix); });
  var nearEnd = VelkMarkdown.toPieces(text.slice(0, text.length - args[4]));
  var expected = null;
  var differ = [];
  var unlike = function (what, box, wanted) {
    if (box.innerHTML !== wanted && differ.indexOf(what) < 0) differ.push(what);
  };
  var f = { sanitize: [], layout: [], total: [], slice: [], longest: [], mean: [], last: [], chars: [] };
  var chars = 0;
  var counted = function (value) {
    chars += value.length;
    return sanitize(value);
  };
  var box, drawing, t, took;
  for (var r = 0; r < rounds; r++) {
    box = bubble();
    t = performance.now();
    var nodes = sanitize(html);
    var sanitized = performance.now();
    box.replaceChildren(nodes);
    layout();
    f.sanitize.push(sanitized - t);
    f.layout.push(performance.now() - sanitized);
    if (expected === null) expected = box.innerHTML;
    leave(box);

    box = bubble();
    drawing = new VelkMarkdown.Drawing(box, sanitize);
    var job = drawing.update(pieces);
    var total = 0;
    var longest = 0;
    for (var done = false; !done;) {
      t = performance.now();
      done = job.run(sliceMs);
      layout();
      took = performance.now() - t;
      total += took;
      longest = Math.max(longest, took);
    }
    f.total.push(total);
    f.slice.push(longest);
    unlike('drawn anew', box, expected);
    leave(box);

    box = bubble();
    drawing = new VelkMarkdown.Drawing(box, counted);
    var worst = 0;
    var sum = 0;
    streamed.forEach(function (each) {
      chars = 0;
      t = performance.now();
      drawing.update(each).run(Infinity);
      layout();
      took = performance.now() - t;
      worst = Math.max(worst, took);
      sum += took;
    });
    f.longest.push(worst);
    f.mean.push(sum / streamed.length);
    leave(box);

    // At the end of a stream, as a model writes: the last few hundred
    // characters come.
    box = bubble();
    drawing = new VelkMarkdown.Drawing(box, counted);
    drawing.update(nearEnd).run(Infinity);
    layout();
    chars = 0;
    t = performance.now();
    drawing.update(pieces).run(Infinity);
    layout();
    f.last.push(performance.now() - t);
    f.chars.push(chars);
    unlike('at the end', box, expected);
    unlike('streamed', box, expected);
    leave(box);
  }
  // Once more, untimed: each prefix as its own whole render would draw it,
  // up to the first that differs.
  box = bubble();
  drawing = new VelkMarkdown.Drawing(box, sanitize);
  streamed.some(function (each, i) {
    drawing.update(each).run(Infinity);
    var before = differ.length;
    unlike('streamed, from update ' + (i + 1) + ' of ' + steps, box, whole(prefixes[i]));
    return differ.length > before;
  });
  leave(box);
  var out = { differ: differ };
  Object.keys(f).forEach(function (key) { out[key] = median(f[key]); });
  return out;`;

const pad = (value, width) => String(value).padStart(width);
const ratio = (now, before) => (before ? (now / before).toFixed(1) + 'x' : '-');

// The second table's columns: titles (lines from the top), width, and
// the row's text for it. The page's clock ticks in whole milliseconds.
const withRatio = (key, digits = 0) => [12, (m, before) => `${pad(m[key].toFixed(digits), 6)} ${pad(ratio(m[key], before && before[key]), 5)}`];
const againstPlain = (key) => [8, (m, before, base) => ratio(m[key], base && base[key])];
const COLUMNS = [
  [['', '', 'shape'], 9, (m, before, base, shape) => shape],
  [['', '', 'KiB'], 3, (m, before, base, shape, kib) => String(kib)],
  [['whole', '', 'sanitise'], ...withRatio('sanitize')],
  [['', '', 'layout'], ...withRatio('layout')],
  [['drawn anew', `${SLICE_MS} ms slices`, 'total'], ...withRatio('total')],
  [['', 'longest', 'slice'], ...withRatio('slice')],
  [['streamed', `${PREFIXES} prefixes`, 'longest'], ...withRatio('longest')],
  [['', '', 'vs plain'], ...againstPlain('longest')],
  [['', '', 'mean'], ...withRatio('mean', 1)],
  [['', '', 'vs plain'], ...againstPlain('mean')],
  [['at the end', `+${TAIL} chars`, 'update'], 10, (m) => m.last.toFixed(1)],
  [['', '', 'sanitised'], 9, (m) => String(m.chars)],
  [['', '', 'same'], 4, (m) => (m.differ.length ? 'NO' : 'yes')]
];
// The shape and the titles over two columns to the left, the rest to the
// right.
const line = (texts, left = false) =>
  texts.map((text, i) => (left || i === 0 ? text.padEnd(COLUMNS[i][1]) : pad(text, COLUMNS[i][1]))).join('  ').trimEnd();

async function drawnTable(driver, shapes, differ) {
  console.log('');
  console.log(`Putting an answer in, the page's own cost in the real window, median of ${ROUNDS} runs, ms,`);
  console.log('with the ratio to half the length; vs plain: against plain text as long');
  for (let row = 0; row < 3; row++) console.log(line(COLUMNS.map((c) => c[0][row]), row < 2));
  console.log(line(COLUMNS.map((c) => '-'.repeat(c[1]))));
  // Once untimed first, so that the first row's figures are not the
  // sanitiser's and the drawing's first calls.
  const warm = await inPage(driver, DRAW, shaped('mixed', KIB[0] * 1024), 1, SLICE_MS, PREFIXES, TAIL);
  if (!warm.ok) throw new Error(`warming up: ${warm.error}`);
  const plain = {};
  for (const shape of shapes) {
    let before = null;
    for (const kib of KIB.concat(LONGER[shape] || [])) {
      const got = await inPage(driver, DRAW, drawnText(shape, kib * 1024), ROUNDS, SLICE_MS, PREFIXES, TAIL);
      if (!got.ok) throw new Error(`${shape} at ${kib} KiB: ${got.error}`);
      const m = got.value;
      if (shape === 'plain') plain[kib] = m;
      const base = shape === 'plain' ? null : plain[kib];
      console.log(line(COLUMNS.map((c) => c[2](m, before, base, shape, kib))));
      if (m.differ.length) differ.push(`${shape} at ${kib} KiB (${m.differ.join('; ')})`);
      before = m;
    }
  }
}

// In the page: the worker's answer to an answer nested too deep, timed
// from the post.
const REFUSE = `
  var text = args[0];
  ${START_WORKER}
  var worker = window.benchWorker;
  var started = performance.now();
  return await new Promise(function (resolve) {
    worker.onmessage = function (e) {
      if (e.data.id !== -1) return;
      resolve({ ms: performance.now() - started, error: e.data.error || null });
    };
    worker.postMessage({ id: -1, text: text });
  });`;

async function refusedTable(driver) {
  console.log('');
  console.log('Nested 600 levels by indentation, the worker\'s answer, ms');
  const nested = (step, mark) => Array.from({ length: 600 }, (_, l) => ' '.repeat(step * l) + mark + 'item').join('\n');
  for (const [name, text] of [['2 spaces a level', nested(2, '- ')], ['4 spaces a level', nested(4, '- ')],
    ['numbers, 3 spaces', nested(3, '1. ')], ['in a quote', nested(2, '- ').replace(/^/gm, '> ')]]) {
    const got = await inPage(driver, REFUSE, text);
    if (!got.ok) throw new Error(`${name}: ${got.error}`);
    console.log(`${name.padEnd(18)}  ${pad((text.length / 1024).toFixed(0), 4)} KiB  ${pad(got.value.ms.toFixed(0), 6)}  ${got.value.error || 'drawn'}`);
  }
}

async function main() {
  const asked = process.argv.length > 2 ? process.argv.slice(2) : null;
  const shapes = asked ? asked.filter((s) => SHAPES.includes(s)) : SHAPES;
  // Plain text always, as the others' baseline.
  const drawn = asked ? DRAWN.filter((s) => s === 'plain' || asked.includes(s)) : DRAWN;
  const { world, driver } = await startChatWorld();
  const differ = [];
  const unlike = [];
  try {
    await driver.manage().setTimeouts({ script: 10 * 60 * 1000 });
    console.log(`Markdown in the real window, median of ${ROUNDS} runs, ms`);
    console.log('shape      KiB  marked.lexer  x2     page lex  x2     parser  worker render  x2     same');
    console.log('---------  ---  ------------  -----  --------  -----  ------  -------------  -----  ----');
    for (const shape of shapes) {
      let before = null;
      for (const kib of KIB) {
        const got = await inPage(driver, MEASURE, shaped(shape, kib * 1024), ROUNDS);
        if (!got.ok) throw new Error(`${shape} at ${kib} KiB: ${got.error}`);
        const m = got.value;
        console.log(`${shape.padEnd(9)}  ${pad(kib, 3)}  ${pad(m.plain.toFixed(0), 12)}  ${pad(ratio(m.plain, before && before.plain), 5)}  ` +
          `${pad(m.lex.toFixed(0), 8)}  ${pad(ratio(m.lex, before && before.lex), 5)}  ${pad(m.parse.toFixed(0), 6)}  ` +
          `${pad(m.render.toFixed(0), 13)}  ${pad(ratio(m.render, before && before.render), 5)}  ${m.same ? 'yes' : 'NO'}`);
        if (!m.same) differ.push(`${shape} ${kib} KiB`);
        before = m;
      }
    }
    await drawnTable(driver, drawn, unlike);
    await refusedTable(driver);
  } finally {
    await world.close();
  }
  const failed = [];
  if (differ.length) failed.push('the worker renders differently from marked: ' + differ.join(', '));
  if (unlike.length) failed.push('the drawn bubble differs from the whole render: ' + unlike.join(', '));
  if (failed.length) throw new Error(failed.join('\n'));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
