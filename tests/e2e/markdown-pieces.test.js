'use strict';
// An answer drawn in pieces against the same answer rendered whole, in the
// window's own engine (WebKit's HTML parser under the page's DOMPurify):
// the CommonMark and GFM examples, ordinary answers, raw HTML spanning
// blocks and answers that try to leave their box, drawn at once, a batch at
// a time, and streamed cut at random, with generated answers of unbalanced
// raw HTML, tables among them.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch, inPage, waitFor } = require('../support/harness');
const { examples, shapes, RAW_HTML, ESCAPES, WINDOW_ONLY, streamed, withCuts, unbalanced, drawBothWays } = require('../support/markdown-pieces');

let app;
let driver;

before(async () => {
  app = await launch();
  driver = await app.open();
  // A batch takes some seconds at rest, several times that on a loaded machine.
  await driver.manage().setTimeouts({ script: 5 * 60 * 1000 });
  await waitFor(() => driver.executeScript('return typeof VelkMarkdown === "object" && typeof VelkUtils === "object"'),
    { what: 'the page scripts' });
});

after(async () => {
  if (app) await app.close();
});

// Draws the cases in the page, some hundred drawings a script (a case
// drawn twice, and once more for each cut), well inside the driver's
// script timeout on a busy machine too; answers what drawBothWays does for
// them all.
async function drawnInPage(cases) {
  const script = 'return (' + drawBothWays.toString() + ')(window, args[0]);';
  const all = { ran: 0, pieces: 0, mismatches: [] };
  const batches = [[]];
  let drawings = 0;
  for (const c of cases) {
    const more = 2 + (c.cuts ? c.cuts.length : 0);
    if (drawings + more > 600 && batches[batches.length - 1].length) {
      batches.push([]);
      drawings = 0;
    }
    batches[batches.length - 1].push(c);
    drawings += more;
  }
  for (const batch of batches) {
    const got = await inPage(driver, script, batch);
    assert.ok(got.ok, got.error);
    all.ran += got.value.ran;
    all.pieces += got.value.pieces;
    all.mismatches.push(...got.value.mismatches);
  }
  return all;
}

const report = (what, got) => {
  console.log(`${what}: ${got.ran} answers in ${got.pieces} pieces, ${got.mismatches.length} mismatches`);
  for (const m of got.mismatches) console.log(JSON.stringify(m));
};

test('every example and answer draws in pieces what a whole render draws', async () => {
  const cases = [...await examples(), ...shapes(), ...RAW_HTML, ...ESCAPES, ...WINDOW_ONLY];
  const got = await drawnInPage(cases);
  report('drawn', got);
  assert.equal(got.ran, cases.length);
  assert.deepEqual(got.mismatches, []);
});

test('streams of prefixes drawn into one box hold the whole render of each', async () => {
  const cases = withCuts([...streamed(), ...ESCAPES, ...WINDOW_ONLY, ...unbalanced(600, 1, { tables: true })], { count: 15, seed: 3 });
  const got = await drawnInPage(cases);
  report('streamed', got);
  assert.deepEqual(got.mismatches, []);
});
