'use strict';
// The chat's answers in the window's own engine: no answer stalls the page
// while it streams or once it is drawn, whatever its shape; an answer shown
// as its text keeps its lines.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { waitFor, screenshot } = require('../support/harness');
const { fill, measuredTurn, streamedAnswer, startChatWorld } = require('../support/chat-turns');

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
// Bounds that hold on a loaded machine: before, 16,000 characters of `*a`
// stalled the page for 4.9 s at once (plain text: 94 ms). What is left is
// laying out and sanitising one long answer (about 100 ms on an idle
// machine, and more on a loaded one, where plain text's stall grows less);
// plain text's counts as no less than a few ticks of the timer.
const STALL_BOUND_MS = 250;
const STALL_RATIO = 10;
const PLAIN_FLOOR_MS = 25;
const ROUNDS = 3;

test('no answer stalls the page, whatever its shape, streamed or drawn', async () => {
  const turn = async (answer) => {
    const got = await measuredTurn(driver, standin, chat, answer, { parts: 20 });
    assert.ok(got.content === answer, JSON.stringify(answer.slice(0, 8)));
    return got;
  };
  await turn(fill(PLAIN, 2000));
  for (const shape of ['<', '*a', '>', '[](']) {
    // The baseline is taken next to each shape, turn by turn, so that a
    // change of load tips neither; each the best of a few.
    let shapeStall = Infinity;
    let plainStall = Infinity;
    const seen = [];
    for (let round = 0; round < ROUNDS; round++) {
      const p = await turn(fill(PLAIN, LENGTH));
      const s = await turn(fill(shape, LENGTH));
      plainStall = Math.min(plainStall, p.stallMs);
      shapeStall = Math.min(shapeStall, s.stallMs);
      seen.push(s);
    }
    const what = `${JSON.stringify(shape)}: longest stall ${shapeStall.toFixed(0)} ms against ${plainStall.toFixed(0)} ms of plain text ` +
      `(turns ${seen.map((s) => `${s.stallMs.toFixed(0)}/${s.settledMs.toFixed(0)} ms${s.asText ? ' as text' : ''}`).join(', ')})`;
    console.log(what);
    assert.ok(shapeStall < STALL_BOUND_MS, what);
    assert.ok(shapeStall < STALL_RATIO * Math.max(plainStall, PLAIN_FLOOR_MS), what);
    await shots('chat-render-' + { '<': 'lt', '*a': 'em', '>': 'quote', '[](': 'link' }[shape]);
  }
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
