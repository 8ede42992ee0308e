'use strict';
// The chat's answers in the window's own engine: no answer stalls the page
// while it streams or once it is drawn, whatever its shape; an answer shown
// as its text keeps its lines.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { inPage, waitFor, screenshot } = require('../support/harness');
const { against } = require('../support/timing');
const { shaped } = require('../support/markdown-shapes');
const {
  STALL_WATCH, fill, measuredTurn, modelStream, streamedAnswer, startChatWorld, openStored, deleteThread
} = require('../support/chat-turns');

let world;
let driver;
let standin;
let chat;

const js = (script, ...args) => driver.executeScript(script, ...args);

before(async () => {
  ({ world, driver, standin, chat } = await startChatWorld());
});

after(async () => {
  if (world) await world.close();
});

const LENGTH = 16000;
const PLAIN = 'plain text ';
// The page sanitises and puts in only the pieces of an answer that
// changed, a slice at a time; what is left is the window laying out what
// changed, and a paragraph is laid out whole: on an idle machine the
// longest stall is about 140 ms, 8,000 emphasised words in one paragraph
// (plain text 20 ms), the rest under 100 ms. With a busy loop on every
// core the page gets the processor in bursts: plain text's own stall
// reached 200 ms and twelve stored answers opened 540 ms. The bound holds
// there; a stall that grows with the length (4.9 s before, at once) is far
// past it. Plain text's counts as no less than a few ticks of the timer.
// Where GL is a software renderer (Xvfb here) the window paints on the CPU
// without GL compositing, on the page's own thread: there the paragraph of
// emphasised words stalls 230 to 560 ms at rest (the same answer with GL
// compositing: 230 to 430), and plain text still about 25 ms.
const STALL_BOUND_MS = 750;
const STALL_RATIO = 10;
const PLAIN_FLOOR_MS = 40;
const ROUNDS = 3;

const rows = (n) => '| # | item | amount |\n|---|---|---|\n' +
  Array.from({ length: n }, (_, i) => `| ${i + 1} | row ${i + 1} | ${(i * 7) % 1000} |`).join('\n');
const headings = (n) => Array.from({ length: n }, (_, i) => '## H' + (i + 1)).join('\n');

// Each answer of about one answer's size, and how it ends: drawn as
// Markdown, or shown as its text (nested too deep; a render past its
// deadline). `_a` at three times the length, where its render, growing
// with the square of it, is well past the deadline; on the way there the
// page draws the renders of its first 10,000 or so characters. `<` and
// `[](` took the lexer time that grew with the square of their length too,
// no longer; `*a` takes about its deadline in this engine, so it ends
// either way with the machine's load.
const SHAPES = [
  ['<', fill('<', LENGTH), ['Markdown'], 'lt'],
  ['*a', fill('*a', LENGTH), ['Markdown', 'text'], 'em'],
  ['_a', fill('_a', 3 * LENGTH), ['text'], 'under'],
  ['>', fill('>', LENGTH), ['text'], 'quote'],
  ['[](', fill('[](', LENGTH), ['Markdown'], 'link'],
  ['a 2,000-row table', rows(2000), ['Markdown'], 'table'],
  ['1,250 headings', headings(1250), ['Markdown'], 'headings'],
  ['64 KiB of ordinary Markdown', shaped('mixed', 64 * 1024), ['Markdown'], 'mixed']
];

const ended = (got) => (got.asText ? 'text' : 'Markdown');

test('no answer stalls the page, whatever its shape, streamed or drawn; each ends drawn or as text as it should', async () => {
  // Streamed as a model does, in many small writes.
  const turn = async (answer, what) => {
    const got = await measuredTurn(driver, standin, chat, answer, modelStream(answer));
    assert.ok(got.content === answer, what);
    return got;
  };
  await turn(fill(PLAIN, 2000), 'a warm-up');
  for (const [name, answer, how, shot] of SHAPES) {
    // The baseline is taken next to each shape, turn by turn, so that a
    // change of load tips neither; each the best of a few.
    let shapeStall = Infinity;
    let plainStall = Infinity;
    const seen = [];
    for (let round = 0; round < ROUNDS; round++) {
      const p = await turn(fill(PLAIN, answer.length), 'plain text');
      const s = await turn(answer, name);
      assert.equal(ended(p), 'Markdown', 'plain text of ' + answer.length + ' characters');
      plainStall = Math.min(plainStall, p.stallMs);
      shapeStall = Math.min(shapeStall, s.stallMs);
      seen.push(s);
    }
    const what = `${name} (${answer.length} characters): longest stall ${shapeStall.toFixed(0)} ms against ${plainStall.toFixed(0)} ms ` +
      `of plain text (turns ${seen.map((s) => `${s.stallMs.toFixed(0)}/${s.settledMs.toFixed(0)} ms as ${ended(s)}`).join(', ')})`;
    console.log(what);
    assert.ok(seen.every((got) => how.includes(ended(got))), what);
    assert.ok(shapeStall < STALL_BOUND_MS, what);
    assert.ok(shapeStall < STALL_RATIO * Math.max(plainStall, PLAIN_FLOOR_MS), what);
    await shots('chat-render-' + shot);
  }
});

test('ordinary Markdown up to 64 KiB ends drawn as Markdown', async () => {
  const seen = [];
  for (const kib of [16, 32, 64]) {
    const answer = shaped('mixed', kib * 1024);
    const got = await measuredTurn(driver, standin, chat, answer, modelStream(answer));
    seen.push(`${kib} KiB: ${ended(got)} after ${got.settledMs.toFixed(0)} ms, longest stall ${got.stallMs.toFixed(0)} ms`);
    assert.equal(ended(got), 'Markdown', seen.join('; '));
  }
  console.log(seen.join('; '));
});

test('a render past its deadline while the answer streams leaves the final text a render of its own', async () => {
  const answer = Array.from({ length: 60 }, (_, i) => `## Part ${i + 1}\n\nSome **bold** words and a [link](https://example.com/${i}) here.\n`)
    .join('\n').padEnd(12000, ' words');
  await js('document.getElementById("new-chat-btn").click()');
  chat.push(streamedAnswer(standin, answer, { parts: 300, gapMs: 5 }));
  // The deadline all but nothing for 0.4 s in the middle of the stream.
  const got = await inPage(driver, `
    var pause = function (ms) { return new Promise(function (r) { setTimeout(r, ms); }); };
    var late = 0;
    var warn = console.warn;
    console.warn = function (what, why) {
      if (/longer than/.test(why)) late++;
      return warn.apply(console, arguments);
    };
    document.getElementById('chat-input').value = 'parts';
    var sent = Chat.sendMessage();
    await pause(500);
    Chat.RENDER_DEADLINE_MS = 1;
    await pause(400);
    Chat.RENDER_DEADLINE_MS = 1500;
    await sent;
    while (document.querySelector('#chat-messages .chat-bubble[aria-busy]')) await pause(10);
    console.warn = warn;
    var b = document.querySelector('#chat-messages .chat-message-assistant:last-child .chat-bubble');
    return { late: late, headings: b.querySelectorAll('h2').length, asText: b.classList.contains('chat-bubble-text') };`);
  assert.ok(got.ok, got.error);
  assert.ok(got.value.late >= 1, got.value.late + ' renders ran late');
  assert.deepEqual({ ...got.value, late: 0 }, { late: 0, headings: 60, asText: false });
});

test('an answer sent while a thread of slow answers renders is drawn about as soon as in an empty thread', async () => {
  const slow = fill('<', 32000);
  let n = 0;
  // Opens a thread of 8 stored answers of `<` (each a render of a second
  // or more under load), then the measured turn leaves it for a new one.
  const opened = async () => {
    const id = 'stored-' + ++n;
    await openStored(driver, id, Array.from({ length: 8 }, () => slow));
    await waitFor(() => js('return document.querySelectorAll("#chat-messages .chat-bubble[aria-busy]").length === 8'),
      { what: 'the stored answers rendering' });
    return id;
  };
  const short = '# Short\n\nA **short** answer.';
  const shortTurn = async () => {
    const got = await measuredTurn(driver, standin, chat, short);
    assert.equal(ended(got), 'Markdown');
    return got.settledMs;
  };
  const got = await against(shortTurn, async () => {
    const id = await opened();
    const ms = await shortTurn();
    await deleteThread(driver, id);
    return ms;
  });
  const what = `drawn after ${got.took.toFixed(0)} ms, in an empty thread ${got.base.toFixed(0)} ms`;
  console.log(what);
  assert.ok(got.took < got.base + 1000, what);
});

test('opening a thread of twelve stored 64 KiB answers stalls the page no more than one of plain text', async () => {
  const ordinary = shaped('mixed', 64 * 1024);
  const plain = fill(PLAIN, ordinary.length);
  // Each answer is put in a slice at a time: twelve take a while.
  await driver.manage().setTimeouts({ script: 5 * 60 * 1000 });
  let n = 0;
  // The longest stall from opening the thread until every answer in it is
  // drawn, and how long that took.
  const opened = async (answer) => {
    const id = 'twelve-' + ++n;
    const got = await inPage(driver, `
      var id = args[0], answer = args[1], messages = [];
      for (var k = 0; k < 12; k++) messages.push({ role: 'user', content: 'q' + k }, { role: 'assistant', content: answer });
      Chat.threads.unshift({ id: id, title: 'Stored', createdAt: Date.now(), messages: messages });
      Chat.renderThreadList();
      var pause = function (ms) { return new Promise(function (r) { setTimeout(r, ms); }); };
      ${STALL_WATCH}
      var started = performance.now();
      document.querySelector('#chat-thread-list [data-thread-id="' + id + '"]').click();
      await pause(20);
      while (document.querySelector('#chat-messages .chat-bubble[aria-busy]')) await pause(10);
      var drawnMs = performance.now() - started;
      await pause(30);
      clearInterval(timer);
      var area = document.getElementById('chat-messages');
      return { stallMs: worst, drawnMs: drawnMs, asText: area.querySelectorAll('.chat-message-assistant .chat-bubble-text').length,
        belowPx: area.scrollHeight - area.scrollTop - area.clientHeight };`, id, answer);
    assert.ok(got.ok, got.error);
    await deleteThread(driver, id);
    return got.value;
  };
  let shapeStall = Infinity;
  let plainStall = Infinity;
  const seen = [];
  for (let round = 0; round < 2; round++) {
    const p = await opened(plain);
    const s = await opened(ordinary);
    plainStall = Math.min(plainStall, p.stallMs);
    shapeStall = Math.min(shapeStall, s.stallMs);
    seen.push(s);
    assert.deepEqual([p.asText, s.asText, s.belowPx < 2], [0, 0, true], JSON.stringify(s));
  }
  const what = `twelve stored answers: longest stall ${shapeStall.toFixed(0)} ms against ${plainStall.toFixed(0)} ms of plain text ` +
    `(${seen.map((s) => `${s.stallMs.toFixed(0)} ms, all drawn after ${s.drawnMs.toFixed(0)} ms`).join('; ')})`;
  console.log(what);
  assert.ok(shapeStall < STALL_BOUND_MS, what);
  assert.ok(shapeStall < STALL_RATIO * Math.max(plainStall, PLAIN_FLOOR_MS), what);
});

// Pictures of the last answer at a wide window and at the narrowest one
// (with VELK_E2E_SHOTS set).
async function shots(name) {
  if (!process.env.VELK_E2E_SHOTS) return;
  const window = driver.manage().window();
  const was = await window.getRect();
  for (const width of [1100, 480]) {
    await window.setRect({ width, height: 700 });
    await waitFor(() => js('return window.innerWidth === arguments[0]', width), { what: 'the window at ' + width + ' px' });
    await screenshot(driver, name + '-' + width, '#chat-messages .chat-message-assistant:last-child');
  }
  await window.setRect({ width: was.width, height: was.height });
}

test('an answer shown as its text keeps its lines and indents', async () => {
  // An outline 34 levels deep: more than the depth limit lets through.
  const outline = Array.from({ length: 34 }, (_, level) => '  '.repeat(level) + '- level ' + (level + 1)).join('\n');
  await js('document.getElementById("new-chat-btn").click()');
  chat.push(streamedAnswer(standin, outline));
  await js('document.getElementById("chat-input").value = "outline"; document.getElementById("send-chat-btn").click()');
  await waitFor(() => js('return !Chat.isLoading && !document.querySelector("#chat-messages .chat-bubble[aria-busy]")'),
    { what: 'the answer drawn' });
  const shown = await js(`var b = document.querySelector('#chat-messages .chat-message-assistant:last-child .chat-bubble');
    var lines = new Set();
    var range = document.createRange();
    range.selectNodeContents(b);
    Array.from(range.getClientRects()).forEach(function (r) { if (r.width > 0) lines.add(Math.round(r.top)); });
    var first = b.firstChild;
    var at = function (i) { var r = document.createRange(); r.setStart(first, i); r.setEnd(first, i + 1); return r.getBoundingClientRect().left; };
    return { text: b.textContent, lists: b.querySelectorAll('ul').length, whiteSpace: getComputedStyle(b).whiteSpace, lines: lines.size,
      indent: at(first.data.indexOf('- level 2')) - at(first.data.indexOf('- level 1')) };`);
  assert.equal(shown.text, outline);
  assert.equal(shown.lists, 0);
  assert.equal(shown.whiteSpace, 'pre-wrap');
  assert.ok(shown.lines >= 34, shown.lines + ' lines');
  assert.ok(shown.indent > 5, 'the second level is indented by ' + shown.indent + ' px');
  await shots('chat-render-outline');
});
