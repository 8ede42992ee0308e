'use strict';
// Long answers in the real window: the view ends at the answer's end once
// it is drawn, after a stall of the page too; stored answers drawn after
// their thread keep a view at the end there and leave one scrolled up where
// it is; a view at the end stays there when the window or the navigation
// changes size; and the turn's answer renders before the stored answers of
// its own thread.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { inPage, waitFor, xdotool, onScreen } = require('../support/harness');
const { shaped } = require('../support/markdown-shapes');
const chatTurns = require('../support/chat-turns');
const { fill, measuredTurn, modelStream, streamedAnswer, startChatWorld } = chatTurns;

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

const openStored = (id, answers) => chatTurns.openStored(driver, id, answers);
const deleteThread = (id) => chatTurns.deleteThread(driver, id);

const settled = () => waitFor(() => js('return !Chat.isLoading && !document.querySelector("#chat-messages .chat-bubble[aria-busy]")'),
  { what: 'every answer drawn', timeoutMs: 120000 });

const below = () => js('var a = document.getElementById("chat-messages"); return a.scrollHeight - a.scrollTop - a.clientHeight;');

test('a long answer ends with the view at its end, after a stall of the page in the middle of its stream too', async () => {
  const seen = [];
  for (const [kib, spikeMs] of [[16, 0], [64, 0], [64, 1500]]) {
    const answer = shaped('mixed', kib * 1024);
    if (spikeMs) {
      // The page busy for a while as the stream goes on: renders and pieces
      // of text pile up behind it.
      await js(`setTimeout(function () { var t = performance.now(); while (performance.now() - t < ${spikeMs}); }, 600);`);
    }
    const got = await measuredTurn(driver, standin, chat, answer, modelStream(answer));
    const what = `${kib} KiB${spikeMs ? ' after a stall' : ''}: drawn as ${got.asText ? 'text' : 'Markdown'}, ${got.belowPx} px below the view`;
    seen.push(what);
    assert.equal(got.asText, false, what);
    assert.ok(got.belowPx < 2, seen.join('; '));
  }
  // The narrowest window lays the thread out taller: the view stays at its end.
  const window = driver.manage().window();
  const was = await window.getRect();
  await window.setRect({ width: 480, height: 400 });
  await waitFor(() => js('return window.innerWidth === 480'), { what: 'the window at 480 px' });
  await waitFor(async () => await below() < 2, { what: 'the view at the end at 480 px' });
  await window.setRect({ width: was.width, height: was.height });
  console.log(seen.join('; '));
});

test('stored answers drawn after their thread keep a view at the end there, and leave one scrolled up where it is', async () => {
  const answers = [1, 2, 3, 4].map((k) => '# Stored ' + k + '\n\n' + shaped('mixed', 16 * 1024));
  await openStored('kept-end', answers);
  await settled();
  assert.ok(await below() < 2, 'below the view: ' + await below() + ' px');
  assert.equal(await js('return document.querySelectorAll("#chat-messages .chat-bubble-text").length'), 4, 'only the questions as text');

  // Scrolled to the top by hand (Home) before the renders come: left there.
  await openStored('kept-top', answers);
  await chatTurns.keysInArea(world, driver, 'Home');
  await settled();
  assert.equal(await js('return document.getElementById("chat-messages").scrollTop'), 0);
  assert.ok(await below() > 1000);
  await deleteThread('kept-end');
  await deleteThread('kept-top');
});

// Twelve answers of 64 KiB, each with a heading of its own, half of each
// in paragraphs long enough to wrap at every width: a change of the area's
// width changes their height (the short lines of the mixed shape alone
// leave a wide bubble as wide as they are).
const PARAGRAPH = 'Some *emphasis*, **bold** and ***both*** words, a `code span` and _underscores_ in one paragraph. '.repeat(4).trim() + '\n\n';
const TWELVE = Array.from({ length: 12 }, (_, k) => `# Answer ${k + 1}\n\n` + shaped('mixed', 32 * 1024) +
  PARAGRAPH.repeat(Math.ceil(32 * 1024 / PARAGRAPH.length)));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const windowTo = (width, height) => chatTurns.windowTo(driver, width, height);

// The navigation collapsed or expanded with the pointer on its button.
async function navigation(collapsed) {
  const now = await js('return document.getElementById("app-shell").classList.contains("nav-collapsed")');
  if (now === collapsed) return;
  const [x, y] = await onScreen(driver, '#nav-toggle-btn');
  xdotool(world.app.display.display, 'mousemove', x, y, 'click', 1);
  await waitFor(() => js('return document.getElementById("app-shell").classList.contains("nav-collapsed") === arguments[0]', collapsed),
    { what: 'the navigation ' + (collapsed ? 'collapsed' : 'expanded') });
}

// How far the view is above the end once what changed is laid out and
// kept: a busy page may keep its last layout a moment late.
async function endedAt() {
  let last = await below();
  for (let tries = 0; last > 2 && tries < 30; tries++) {
    await sleep(100);
    last = await below();
  }
  return last;
}

// Each change, from the state it starts in.
const CHANGES = [
  ['the window wider', () => windowTo(480, 400), () => windowTo(1100, 800)],
  ['the window narrower', () => windowTo(1100, 800), () => windowTo(480, 400)],
  ['the navigation collapsed', async () => { await windowTo(1100, 800); await navigation(false); }, () => navigation(true)],
  ['the navigation expanded', async () => { await windowTo(1100, 800); await navigation(true); }, () => navigation(false)],
  // A pointer pressed beside the answers is the person's hand, but holds
  // nothing; one in the message field is not on the thread at all.
  ['a click beside the answers, then the window wider', () => windowTo(480, 400),
    async () => { await chatTurns.clickInArea(world, driver); await windowTo(1100, 800); }],
  ['a click in the message field, then the window wider', () => windowTo(480, 400),
    async () => { await chatTurns.clickOn(world, driver, '#chat-input'); await windowTo(1100, 800); }]
];

test('a view at the end of a thread stays there when the window or the navigation changes size, settled or while its answers are drawn', async () => {
  const seen = [];
  // Each change at the end of a settled thread, and as a thread opens,
  // while its answers are drawn.
  for (const phase of ['settled', 'drawing']) {
    for (const [name, from, change] of CHANGES) {
      await from();
      await openStored('sizes', TWELVE);
      if (phase === 'settled') {
        await settled();
        await sleep(300);
      }
      const before = await below();
      await change();
      await sleep(600);
      const changed = await endedAt();
      await settled();
      const after = await endedAt();
      seen.push(`${phase}, ${name}: ${before.toFixed(0)} px below the view before, ${changed.toFixed(0)} px once changed, ` +
        `${after.toFixed(0)} px once drawn`);
      assert.ok(changed <= 2 && after <= 2, seen[seen.length - 1]);
      await deleteThread('sizes');
    }
  }
  await navigation(false);
  await windowTo(480, 400);
  console.log(seen.join('\n'));
});

// Shift+Tab from the message field `presses` times with the real keys:
// after each, where the focus is and, when it is on an element of the
// thread, how far that element lay outside the view at worst over the
// next 400 ms (answers above it may be drawn meanwhile).
async function tabBack(presses) {
  await chatTurns.clickOn(world, driver, '#chat-input');
  await waitFor(() => js('return document.activeElement === document.getElementById("chat-input")'),
    { what: 'the focus in the message field' });
  const stops = [];
  for (let k = 0; k < presses; k++) {
    xdotool(world.app.display.display, 'key', 'shift+Tab');
    const got = await inPage(driver, `
      var area = document.getElementById('chat-messages');
      var pause = function (ms) { return new Promise(function (r) { setTimeout(r, ms); }); };
      await pause(100);
      var el = document.activeElement;
      if (!el || el === area || !area.contains(el)) return { inThread: false, tag: el ? el.tagName : '' };
      var outside = 0;
      for (var t = 0; t < 20; t++) {
        var r = el.getBoundingClientRect(), v = area.getBoundingClientRect();
        outside = Math.max(outside, v.top - r.top, r.bottom - v.bottom);
        await pause(20);
      }
      return { inThread: true, tag: el.tagName, text: el.textContent.slice(0, 12), outside: outside };`);
    assert.ok(got.ok, got.error);
    stops.push(got.value);
  }
  return stops;
}

test('the keyboard\'s focus moved back into a thread with Shift+Tab stays in sight, settled or while its answers are drawn', async () => {
  const seen = [];
  await windowTo(480, 400);
  for (const phase of ['settled', 'drawing']) {
    await openStored('focus', TWELVE);
    if (phase === 'settled') await settled();
    // Links come with a drawn answer: the last one is drawn first.
    else await waitFor(() => js('var b = document.querySelectorAll("#chat-messages .chat-message-assistant .chat-bubble"); ' +
      'return !b[b.length - 1].hasAttribute("aria-busy")'), { what: 'the last answer drawn', timeoutMs: 60000 });
    const busy = await js('return document.querySelectorAll("#chat-messages .chat-bubble[aria-busy]").length');
    const stops = await tabBack(16);
    const inThread = stops.filter((s) => s.inThread);
    const hidden = inThread.filter((s) => s.outside > 1);
    // The focus moved as assistive technology moves it (focus() on a link
    // well above the view), then the window made wider: still in sight.
    await js(`var links = document.querySelectorAll('#chat-messages a'); links[links.length - 60].focus();`);
    await sleep(400);
    await windowTo(1100, 800);
    await sleep(400);
    const moved = await js(`var el = document.activeElement, r = el.getBoundingClientRect(),
      v = document.getElementById('chat-messages').getBoundingClientRect();
      return Math.max(0, v.top - r.top, r.bottom - v.bottom);`);
    await windowTo(480, 400);
    // Back to the end with the End key: following again, through a change of size.
    xdotool(world.app.display.display, 'key', 'End');
    await sleep(400);
    await windowTo(1100, 800);
    const after = await endedAt();
    await windowTo(480, 400);
    const what = `${phase} (${busy} answers being drawn): ${inThread.length} of ${stops.length} stops in the thread, ` +
      `${hidden.length} of them out of sight (at worst ${Math.max(0, ...inThread.map((s) => s.outside)).toFixed(0)} px); ` +
      `a link focused by script, then a wider window: ${moved.toFixed(0)} px out of sight; ` +
      `after End and a wider window ${after.toFixed(0)} px below the view`;
    seen.push(what);
    assert.ok(inThread.length >= 12, what);
    assert.equal(hidden.length, 0, what);
    assert.ok(moved <= 1, what);
    assert.ok(after <= 2, what);
    if (phase === 'drawing') assert.ok(busy > 0, what);
    await deleteThread('focus');
  }
  console.log(seen.join('\n'));
});

// A follow-up in the open thread: when its first Markdown is drawn after the
// send, how many renders go to the worker while it streams, and when its
// final text is drawn after the turn ends.
async function followUp(answer) {
  chat.push(streamedAnswer(standin, answer, modelStream(answer)));
  const got = await inPage(driver, `
    var answer = args[0];
    var pause = function (ms) { return new Promise(function (r) { setTimeout(r, ms); }); };
    var renders = 0;
    var post = Worker.prototype.postMessage;
    Worker.prototype.postMessage = function (data) {
      if (data && typeof data.text === 'string' && data.text.length < answer.length && answer.indexOf(data.text) === 0) renders++;
      return post.apply(this, arguments);
    };
    var live = function () { return document.getElementById('streaming-msg'); };
    var firstMs = null;
    var started = performance.now();
    var watch = setInterval(function () {
      var b = live() && live().firstChild;
      if (firstMs === null && b && b.firstElementChild && !b.classList.contains('chat-bubble-text')) firstMs = performance.now() - started;
    }, 5);
    var messages = document.querySelectorAll('#chat-messages .chat-message-assistant').length;
    document.getElementById('chat-input').value = 'and then?';
    try {
      await Chat.sendMessage();
      var ended = performance.now();
      var all = document.querySelectorAll('#chat-messages .chat-message-assistant');
      var bubble = all[all.length - 1].firstChild;
      if (all.length !== messages + 1) throw new Error('no new answer');
      while (bubble.hasAttribute('aria-busy')) await pause(5);
      return { firstMs: firstMs, renders: renders, finalMs: performance.now() - ended,
        asText: bubble.classList.contains('chat-bubble-text') };
    } finally {
      clearInterval(watch);
      Worker.prototype.postMessage = post;
    }`, answer);
  assert.ok(got.ok, got.error);
  return got.value;
}

test('a follow-up in a thread of slow stored answers renders first, as often and as soon as in an empty thread', async () => {
  // About 2 s of the worker each.
  const slow = fill('*a', 16000);
  const answer = shaped('mixed', 16 * 1024);
  const rows = [];
  // Each side keeps its best round, the one least slowed by other work.
  const best = (list) => ({
    firstMs: Math.min(...list.map((x) => x.firstMs)),
    finalMs: Math.min(...list.map((x) => x.finalMs)),
    renders: Math.max(...list.map((x) => x.renders))
  });
  const empties = [];
  const storeds = [];
  for (let round = 0; round < 3; round++) {
    await js('document.getElementById("new-chat-btn").click()');
    const empty = await followUp(answer);
    const id = 'slow-' + round;
    await openStored(id, Array.from({ length: 8 }, () => slow));
    await waitFor(() => js('return document.querySelectorAll("#chat-messages .chat-bubble[aria-busy]").length === 8'),
      { what: 'the stored answers rendering' });
    // One of them well under way in the worker.
    await new Promise((resolve) => setTimeout(resolve, 500));
    const stored = await followUp(answer);
    await deleteThread(id);
    const what = `empty thread: first Markdown after ${empty.firstMs.toFixed(0)} ms, ${empty.renders} renders, ` +
      `final ${empty.finalMs.toFixed(0)} ms after the turn; beside 8 slow stored answers: ${stored.firstMs.toFixed(0)} ms, ` +
      `${stored.renders} renders, final ${stored.finalMs.toFixed(0)} ms`;
    rows.push(what);
    assert.equal(stored.asText, false, what);
    empties.push(empty);
    storeds.push(stored);
  }
  const what = rows.join('\n');
  console.log(what);
  const [empty, stored] = [best(empties), best(storeds)];
  assert.ok(stored.firstMs < empty.firstMs + 750, what);
  assert.ok(stored.finalMs < empty.finalMs + 500, what);
  assert.ok(stored.renders * 3 >= empty.renders, what);
});
