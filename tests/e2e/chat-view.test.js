'use strict';
// The message area's view in the real window, moved as a person moves it
// (the wheel and keys through XTest): while a thread of long stored answers
// is drawn, a view the person moved stays where they left it and what they
// read stays where it is on screen, the bubbles in view are drawn first
// and what is in view then stays still, a preview keeps its lines until
// its drawing replaces it, and a stored answer goes on being drawn while
// the turn's answer pauses, with no slice posted for nothing.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { waitFor, screenshot, xdotool, onScreen } = require('../support/harness');
const { descendants, activity, notAtRest, summary } = require('../support/activity');
const { shaped } = require('../support/markdown-shapes');
const chatTurns = require('../support/chat-turns');
const { DONE, TWELVE, textChunk, startChatWorld } = chatTurns;

let world;
let driver;
let standin;
let chat;

const js = (script, ...args) => driver.executeScript(script, ...args);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

before(async () => {
  ({ world, driver, standin, chat } = await startChatWorld());
});

after(async () => {
  if (world) await world.close();
});

let threads = 0;

// Opens a new thread of stored answers; answers its id.
const openStored = (answers) => chatTurns.openStored(driver, 'view-' + (++threads), answers);

const deleteThread = (id) => chatTurns.deleteThread(driver, id);

// The window's processes, and a wait for them to come to rest (after a long
// answer is drawn, WebKit paints for a few seconds more).
const windowPids = () => descendants(world.app.wd.proc.pid);
const rested = () => waitFor(async () => notAtRest(await activity(windowPids(), 3)) === null,
  { what: 'the window at rest', timeoutMs: 60000, intervalMs: 0 });

// Watches the area from now on, every few ms, in the page: the order in
// which the answers were drawn, whether the view was ever at the end, and
// how far what is in view moved once no bubble in view was being drawn and
// the view had not scrolled for a while (a scroll of the person's may still
// be going on a loaded machine), from where the element in the view's
// middle stood then. Also every
// bubble that showed a bare text without its text style (a preview run
// on), and for how long.
const WATCH = `
  var area = document.getElementById('chat-messages');
  var bubbles = Array.prototype.slice.call(area.querySelectorAll('.chat-message-assistant .chat-bubble'));
  var w = window.viewWatch = { drawn: [], atEnd: 0, samples: 0, moved: 0, settledAt: null, runOn: 0, runOnMs: 0, anchor: null };
  var started = performance.now();
  var last = started;
  var busy = function (b) { return b.hasAttribute('aria-busy'); };
  // Drawn before the watch began: not in the order.
  w.before = bubbles.map(function (b, k) { return busy(b) ? -1 : k; }).filter(function (k) { return k >= 0; });
  var inView = function (b) {
    var r = b.getBoundingClientRect(), v = area.getBoundingClientRect();
    return r.bottom > v.top && r.top < v.bottom;
  };
  var scrolledAt = performance.now();
  var onScroll = function () { scrolledAt = performance.now(); };
  area.addEventListener('scroll', onScroll);
  w.stop = function () { clearInterval(w.timer); area.removeEventListener('scroll', onScroll); };
  w.timer = setInterval(function () {
    var now = performance.now();
    w.samples++;
    bubbles.forEach(function (b, k) {
      if (!busy(b) && w.drawn.indexOf(k) === -1 && w.before.indexOf(k) === -1) w.drawn.push(k);
      if (!b.firstElementChild && b.textContent && !b.classList.contains('chat-bubble-text')) {
        w.runOn++;
        w.runOnMs += now - last;
      }
    });
    last = now;
    if (area.scrollHeight - area.scrollTop - area.clientHeight < 2) w.atEnd++;
    if (!bubbles.some(function (b) { return inView(b) && busy(b); })) {
      var v = area.getBoundingClientRect();
      if (!w.anchor) {
        var at = now - scrolledAt < 300 ? null : document.elementFromPoint(v.left + v.width / 2, v.top + v.height / 2);
        if (at && area.contains(at)) w.anchor = { el: at, top: at.getBoundingClientRect().top, since: now - started };
      } else {
        w.moved = Math.max(w.moved, Math.abs(w.anchor.el.getBoundingClientRect().top - w.anchor.top));
      }
    }
    if (w.settledAt === null && !bubbles.some(busy)) w.settledAt = now - started;
  }, 5);`;

const watched = () => js(`var w = window.viewWatch, area = document.getElementById('chat-messages');
  return { drawn: w.drawn, before: w.before, atEnd: w.atEnd, samples: w.samples, moved: w.moved, settledMs: w.settledAt,
    runOn: w.runOn, runOnMs: w.runOnMs, anchoredMs: w.anchor && w.anchor.since,
    below: area.scrollHeight - area.scrollTop - area.clientHeight };`);

const stopWatch = () => js('window.viewWatch.stop()');

const allDrawn = () => chatTurns.allDrawn(driver);

// The bubbles in view, by their index among the answers.
const bubblesInView = () => js(`var area = document.getElementById('chat-messages'), v = area.getBoundingClientRect();
  return Array.prototype.slice.call(area.querySelectorAll('.chat-message-assistant .chat-bubble')).map(function (b, k) {
    var r = b.getBoundingClientRect(); return r.bottom > v.top && r.top < v.bottom ? k : -1;
  }).filter(function (k) { return k >= 0; });`);

// The person's moves: the wheel turned up, or a click and Page Up.
const MOVES = {
  wheel: () => chatTurns.wheelArea(world, driver, 12),
  'Page Up': () => chatTurns.keysInArea(world, driver, 'Prior', 'Prior', 'Prior')
};

test('a view the person moved while stored answers are drawn stays where they left it, until every answer is drawn and after', async () => {
  const seen = [];
  for (const [how, move] of Object.entries(MOVES)) {
    const id = await openStored(TWELVE);
    await sleep(1500);
    await move();
    // Let a smooth scroll end before what is in view is taken.
    await sleep(400);
    await js(WATCH);
    await allDrawn();
    await sleep(500);
    await stopWatch();
    const got = await watched();
    const what = `${how}: ${got.below.toFixed(0)} px below the view after, at the end in ${got.atEnd} of ${got.samples} samples, ` +
      `what is in view moved ${got.moved.toFixed(1)} px (from ${got.anchoredMs && got.anchoredMs.toFixed(0)} ms), ` +
      `all drawn after ${got.settledMs && got.settledMs.toFixed(0)} ms`;
    seen.push(what);
    assert.equal(got.atEnd, 0, what);
    assert.ok(got.below > 200, what);
    assert.ok(got.anchoredMs !== null, what);
    assert.ok(got.moved <= 4, what);
    await deleteThread(id);
  }
  console.log(seen.join('\n'));
});

// Watches what the person reads from now on, every few ms, in the page:
// the element of the thread across the view's middle line (the nearest
// one where none crosses it), taken once the person's scroll has ended,
// and how far its top moved on screen after that, until every answer is
// drawn and a while after.
const WATCH_READ = `
  var area = document.getElementById('chat-messages');
  var w = window.readWatch = { el: null, top: 0, preview: false, moved: 0, movedAt: null, takenAt: null, drawnAt: null };
  var started = performance.now();
  w.take = function () {
    var v = area.getBoundingClientRect(), middle = v.top + v.height / 2, near = null, gap = Infinity;
    for (var el = area.firstElementChild; el; el = el.nextElementSibling) {
      var r = el.getBoundingClientRect();
      if (r.top <= middle && r.bottom > middle) { near = el; break; }
      var d = Math.min(Math.abs(r.top - middle), Math.abs(r.bottom - middle));
      if (d < gap) { near = el; gap = d; }
    }
    w.el = near;
    w.top = near ? near.getBoundingClientRect().top : 0;
    w.preview = !!(near && near.querySelector('.chat-bubble[aria-busy]'));
    w.takenAt = performance.now() - started;
  };
  w.stop = function () { clearInterval(w.timer); };
  w.timer = setInterval(function () {
    var now = performance.now() - started;
    if (w.el) {
      var d = Math.abs(w.el.getBoundingClientRect().top - w.top);
      if (d > w.moved) { w.moved = d; w.movedAt = now; }
    }
    if (w.drawnAt === null && !area.querySelector('.chat-bubble[aria-busy]')) w.drawnAt = now;
  }, 5);`;

const read = () => js(`var w = window.readWatch, area = document.getElementById('chat-messages');
  w.stop();
  var all = Array.prototype.slice.call(area.children);
  return { index: w.el ? all.indexOf(w.el) : -1, text: w.el ? w.el.textContent.slice(0, 20) : '', preview: w.preview,
    takenAt: w.takenAt, moved: w.moved, movedAt: w.movedAt, drawnAt: w.drawnAt,
    below: area.scrollHeight - area.scrollTop - area.clientHeight };`);

test('what the person reads, the element across the view\'s middle, stays where it is while the answers above and in it are drawn', async () => {
  const seen = [];
  let previews = 0;
  // At 480 px a view of about 500 px too, where an answer's text fills most of it.
  for (const [width, height] of [[1100, 800], [480, 760], [480, 400]]) {
    await chatTurns.windowTo(driver, width, height);
    for (const notches of [1, 2, 3, 7, 8, 12]) {
      const id = await openStored(TWELVE);
      await js(WATCH_READ);
      await chatTurns.wheelArea(world, driver, notches);
      await sleep(400);
      await js('window.readWatch.take()');
      await allDrawn();
      await sleep(500);
      const got = await read();
      if (got.preview) previews++;
      const what = `${width}×${height}, ${notches} notches: reads element ${got.index} ("${got.text}", ` +
        `${got.preview ? 'its text' : 'drawn'} then), taken at ${got.takenAt.toFixed(0)} ms, moved at most ${got.moved.toFixed(1)} px ` +
        `(at ${got.movedAt && got.movedAt.toFixed(0)} ms), all drawn at ${got.drawnAt && got.drawnAt.toFixed(0)} ms, ` +
        `${got.below.toFixed(0)} px below the view`;
      seen.push(what);
      assert.ok(got.index >= 0, what);
      assert.ok(got.takenAt < got.drawnAt, what);
      assert.ok(got.moved <= 4, what);
      assert.ok(got.below > 200, what);
      await deleteThread(id);
    }
  }
  console.log(seen.join('\n'));
  // The case that shows the fault: an answer still its text across the middle.
  assert.ok(previews > 0, seen.join('\n'));
});

// In the page, from now on: the thread's last answer, its top on screen
// from the person's press (and whether it was still its text then) until a
// second after the release, and once every answer is drawn.
const WATCH_PRESS = `
  var area = document.getElementById('chat-messages');
  var rows = area.querySelectorAll('.chat-message-assistant');
  var row = rows[rows.length - 1];
  var p = window.pressWatch = { busy: null, top: null, moved: 0, releasedAt: null };
  p.selected = function () { var s = document.getSelection(); return s ? s.toString() : ''; };
  p.offset = function () { return row.getBoundingClientRect().top - p.top; };
  area.addEventListener('pointerdown', function () {
    p.busy = !!row.querySelector('.chat-bubble[aria-busy]');
    p.top = row.getBoundingClientRect().top;
  }, { once: true });
  window.addEventListener('pointerup', function () { p.releasedAt = performance.now(); }, { once: true });
  p.timer = setInterval(function () {
    if (p.top === null) return;
    if (p.releasedAt !== null && performance.now() - p.releasedAt > 1000) return clearInterval(p.timer);
    p.moved = Math.max(p.moved, Math.abs(p.offset()));
  }, 5);`;

test('a press in an answer while it is drawn holds it still, and a selection dragged in it keeps the words dragged over', async () => {
  const seen = [];
  const display = world.app.display.display;
  await chatTurns.windowTo(driver, 1100, 800);
  for (const how of ['drag', 'hold']) {
    // Pressed at once after opening, while the last answer is its text (a
    // busy machine may draw it first: that try is taken again).
    let got;
    for (let tries = 0; tries < 3; tries++) {
      const id = await openStored(TWELVE);
      await js(WATCH_PRESS);
      const [x, y] = await onScreen(driver, '#chat-messages > .chat-message-assistant:last-child .chat-bubble', { dx: 16, dy: 40 });
      xdotool(display, 'mousemove', x, y, 'mousedown', 1);
      if (how === 'drag') xdotool(display, 'mousemove', x + 80, y, 'mousemove', x + 200, y + 4);
      await sleep(300);
      const held = await js('return window.pressWatch.selected()');
      await sleep(1500);
      const stillHeld = await js('return window.pressWatch.selected()');
      xdotool(display, 'mouseup', 1);
      await sleep(1200);
      got = await js(`var p = window.pressWatch;
        return { busy: p.busy, moved: p.moved, selected: p.selected(), offset: p.offset() };`);
      Object.assign(got, { held, stillHeld });
      // Once let go the answer is drawn, the selection on it kept, below
      // the top the person pressed on.
      await allDrawn();
      await sleep(300);
      got.drawnOffset = await js('return window.pressWatch.offset()');
      got.drawnText = await js(`var rows = document.querySelectorAll('#chat-messages > .chat-message-assistant');
        return !rows[rows.length - 1].querySelector('.chat-bubble-text');`);
      got.drawnSelected = await js('return window.pressWatch.selected()');
      await js('window.getSelection().removeAllRanges()');
      await deleteThread(id);
      if (got.busy) break;
    }
    const what = `${how}: pressed while its text: ${got.busy}; its top moved at most ${got.moved.toFixed(1)} px until a second ` +
      `after the release, ${got.drawnOffset.toFixed(1)} px once drawn; selected ${got.held.length} characters held, ` +
      `${got.stillHeld.length} 1.5 s on, ${got.selected.length} after the release ("${got.selected.slice(0, 40)}"), ` +
      `"${got.drawnSelected.slice(0, 40)}" once all were drawn`;
    seen.push(what);
    assert.equal(got.busy, true, what);
    assert.ok(got.moved <= 4 && Math.abs(got.drawnOffset) <= 4, what);
    assert.equal(got.drawnText, true, what);
    if (how === 'drag') {
      assert.ok(got.held.length > 3 && got.held.length < 300, what);
      assert.equal(got.stillHeld, got.held, what);
      // Drawn once let go: the same words, their markup turned into formatting.
      assert.equal(chatTurns.wordsOnly(got.selected), chatTurns.wordsOnly(got.held), what);
      assert.equal(chatTurns.wordsOnly(got.drawnSelected), chatTurns.wordsOnly(got.held), what);
    } else {
      assert.equal(got.selected, '', what);
    }
  }
  await chatTurns.windowTo(driver, 480, 400);
  console.log(seen.join('\n'));
});

test('a press in the turn\'s answer holds it while the stream goes on, and a selection in its first paragraph stays as more is drawn', async () => {
  const display = world.app.display.display;
  await chatTurns.windowTo(driver, 1100, 800);
  await js('document.getElementById("new-chat-btn").click()');
  const pressAt = standin.gate();
  const more = standin.gate();
  const lines = (from, n) => Array.from({ length: n }, (_, k) => textChunk(`Line ${from + k} of the answer, with *emphasis*.\n\n`));
  chat.push(standin.streamed([textChunk('First paragraph with a few words to select in it.\n\n'), textChunk('Second paragraph.\n\n'),
    pressAt, ...lines(1, 30), more, ...lines(31, 10), DONE], { gapMs: 40 }));
  await js('document.getElementById("chat-input").value = "q"; window.turnDone = Chat.sendMessage();');
  await pressAt.arrived;
  await waitFor(() => js('var p = document.querySelector("#streaming-msg p"); return !!p && /Second/.test(document.getElementById("streaming-msg").textContent)'),
    { what: 'the first paragraphs drawn' });
  await sleep(600);
  const state = () => js(`var b = document.getElementById('streaming-msg'), s = document.getSelection();
    return { top: b.getBoundingClientRect().top, length: b.textContent.length, selected: s ? s.toString() : '' };`);
  const [x, y] = await onScreen(driver, '#streaming-msg p', { dx: 8, dy: 8 });
  xdotool(display, 'mousemove', x, y, 'mousedown', 1, 'mousemove', x + 60, y, 'mousemove', x + 140, y);
  await sleep(200);
  const pressed = await state();
  // The stream goes on while the pointer is held.
  pressAt.open();
  await more.arrived;
  await sleep(400);
  const held = await state();
  xdotool(display, 'mouseup', 1);
  await sleep(800);
  const released = await state();
  more.open();
  await js('return window.turnDone');
  await waitFor(() => js('return !document.querySelector("#chat-messages .chat-bubble[aria-busy]")'), { what: 'the answer drawn' });
  const end = await js(`var a = document.getElementById('chat-messages'), b = a.querySelectorAll('.chat-message-assistant .chat-bubble');
    return { lines: b[b.length - 1].querySelectorAll('p').length, below: a.scrollHeight - a.scrollTop - a.clientHeight };`);
  const what = `pressed on "${pressed.selected}" (${pressed.length} characters shown); held while 30 lines came: ${held.length} shown, ` +
    `its top moved ${(held.top - pressed.top).toFixed(1)} px, selected "${held.selected}"; released: ${released.length} shown, ` +
    `selected "${released.selected}"; at the end ${end.lines} paragraphs, ${end.below.toFixed(0)} px below the view`;
  console.log(what);
  assert.ok(pressed.selected.length > 3 && 'First paragraph with a few words to select in it.'.includes(pressed.selected), what);
  assert.equal(held.length, pressed.length, what);
  assert.ok(Math.abs(held.top - pressed.top) <= 4, what);
  assert.equal(held.selected, pressed.selected, what);
  assert.ok(released.length > pressed.length, what);
  assert.equal(released.selected, pressed.selected, what);
  assert.equal(end.lines, 42, what);
  assert.ok(end.below < 2, what);
  await chatTurns.windowTo(driver, 480, 400);
});

// In the page, from now on: the answers (by their heading's number, less
// one) whose render the Markdown worker had given back by the time the
// view came to its place (`window.workerWatch.done`): the scroll event
// after `window.workerWatch.arriving` is set, which is when the page ranks
// the renders anew.
const WORKER_WATCH = `
  var w = window.workerWatch = { texts: {}, back: [], done: null, arriving: false };
  var answer = function (text) { var m = /^# Answer (\\d+)/.exec(text || ''); return m ? Number(m[1]) - 1 : -1; };
  var area = document.getElementById('chat-messages');
  if (!window.workerPost) {
    window.workerPost = Worker.prototype.postMessage;
    Worker.prototype.postMessage = function (message) {
      var worker = this;
      if (!worker.watched) {
        worker.watched = true;
        var on = worker.onmessage;
        worker.onmessage = function (event) {
          var v = window.workerWatch, data = event.data || {};
          if (v && data.pieces && v.texts[data.id] >= 0) v.back.push(v.texts[data.id]);
          return on.apply(this, arguments);
        };
      }
      if (message && message.id) window.workerWatch.texts[message.id] = answer(message.text);
      return window.workerPost.apply(this, arguments);
    };
    area.addEventListener('scroll', function () {
      var v = window.workerWatch;
      if (v && v.arriving && v.done === null) v.done = v.back.slice();
    });
  }`;

test('the bubbles in view are drawn first, the one at the view\'s end before the others, and what is in view then stays still', async () => {
  const seen = [];
  for (const where of ['the end', 'the seventh answer']) {
    await js(WORKER_WATCH);
    const id = await openStored(TWELVE);
    // In view as it opens: their renders begin at once.
    const atOpen = await bubblesInView();
    await js(WATCH);
    let begun = [];
    if (where !== 'the end') {
      // The person leaves the end (Home), then the view goes to the answer.
      // A render still with the worker then gives it to the one in view; one
      // the worker gave back before may be put in first.
      await chatTurns.keysInArea(world, driver, 'Home');
      await waitFor(() => js('return document.getElementById("chat-messages").scrollTop < 2'), { what: 'the view at the top' });
      await js(`var area = document.getElementById('chat-messages');
        var b = area.querySelectorAll('.chat-message-assistant')[6];
        window.workerWatch.arriving = true;
        area.scrollTop += b.getBoundingClientRect().top - area.getBoundingClientRect().top;`);
      await waitFor(() => js('return window.workerWatch.done !== null'), { what: 'the view at the seventh answer' });
      begun = await js('return window.workerWatch.done');
    }
    const shown = await bubblesInView();
    await allDrawn();
    await sleep(300);
    await stopWatch();
    const got = await watched();
    const what = `at ${where}: in view ${shown.join(', ')} (${atOpen.join(', ')} as it opened), drawn before ${got.before.join(', ') || 'none'}, ` +
      `given back by the worker as the view came there ${begun.join(', ') || 'none'}, then in the order ${got.drawn.join(', ')}; ` +
      `what is in view moved ${got.moved.toFixed(1)} px once drawn (from ${got.anchoredMs && got.anchoredMs.toFixed(0)} ms, ` +
      `all after ${got.settledMs && got.settledMs.toFixed(0)} ms); ${got.runOn} samples of a preview run on (${got.runOnMs.toFixed(0)} ms)`;
    seen.push(what);
    // The last one in view (the one at its end) first, then the others in view.
    const later = (k) => !got.before.includes(k) && !begun.includes(k);
    const inViewFirst = [...shown].reverse().filter(later);
    assert.deepEqual(got.drawn.filter((k) => !begun.includes(k)).slice(0, inViewFirst.length), inViewFirst, what);
    assert.ok(got.moved <= 4, what);
    assert.equal(got.runOn, 0, what);
    if (where === 'the end') assert.ok(got.below < 2, what);
    await deleteThread(id);
  }
  console.log(seen.join('\n'));
});

// In the page: counts the slices posted from now on (`window.slices.n`)
// and watches the first stored answer of the thread about to open: when its
// put-in began (the first slice posted while it was busy) and when it was
// drawn. With `send`, a message is sent as soon as the put-in has begun.
const WATCH_PUT_IN = `
  var send = arguments[0];
  var slices = window.slices = { n: 0, began: null, drawn: null };
  var post = window.slicePost = window.slicePost || MessagePort.prototype.postMessage;
  MessagePort.prototype.postMessage = function () { slices.n++; return post.apply(this, arguments); };
  var watch = setInterval(function () {
    var b = document.querySelector('#chat-messages .chat-message-assistant .chat-bubble');
    if (!b) return;
    if (slices.began === null && slices.n > 0 && b.hasAttribute('aria-busy')) {
      slices.began = performance.now();
      if (send) {
        document.getElementById('chat-input').value = 'and then?';
        window.turnDone = Chat.sendMessage();
      }
    }
    if (slices.began !== null && !b.hasAttribute('aria-busy')) {
      slices.drawn = performance.now();
      clearInterval(watch);
    }
  }, 1);`;

const putIn = () => js(`var s = window.slices, b = document.querySelector('#chat-messages .chat-message-assistant .chat-bubble');
  return { posts: s.n, ms: s.drawn === null ? null : s.drawn - s.began, headings: b.querySelectorAll('h1, h2').length,
    asText: b.classList.contains('chat-bubble-text') };`);

test('a stored answer being put in goes on while the turn\'s answer waits for text, and no slice is posted for nothing', async () => {
  const stored = '# Stored\n\n' + shaped('mixed', 128 * 1024);
  const headings = (stored.match(/^#{1,2} /gm) || []).length;
  const drawnIn = () => waitFor(async () => (await putIn()).ms !== null, { what: 'the stored answer drawn', timeoutMs: 60000 });

  // The window at rest, once what came before has settled; then how long
  // the answer's put-in takes this machine alone.
  const pids = windowPids();
  await rested();
  const idle = await activity(pids, 3);
  await js(WATCH_PUT_IN, false);
  const alone = await openStored([stored]);
  await drawnIn();
  const lone = await putIn();
  await deleteThread(alone);

  // The same, with a turn sent once its put-in has begun, the model's
  // stream pausing after its first words until the answer is drawn.
  const pause = standin.gate();
  chat.push(standin.streamed([textChunk('Let me look '), pause, textChunk('that up.'), DONE], { gapMs: 5 }));
  await js(WATCH_PUT_IN, true);
  const id = await openStored([stored]);
  await pause.arrived;
  await drawnIn();
  const drawn = await putIn();
  // Still waiting for text, with nothing left to put in: the window comes
  // to rest as it does with no turn, and stays there.
  await rested();
  const waiting = await activity(pids, 3);
  const after = await putIn();
  pause.open();
  await js('return window.turnDone');
  await js('MessagePort.prototype.postMessage = window.slicePost');
  const what = `the stored answer put in in ${drawn.ms.toFixed(0)} ms while the turn waited ` +
    `(${lone.ms.toFixed(0)} ms alone), with ${drawn.headings} of ${headings} headings; then ${after.posts - drawn.posts} slices ` +
    `posted in 3 s of waiting, the window ${summary(waiting)} (at rest: ${summary(idle)})`;
  console.log(what);
  assert.equal(drawn.asText, false, what);
  assert.equal(drawn.headings, headings, what);
  assert.ok(drawn.ms < 2 * lone.ms + 500, what);
  assert.equal(after.posts, drawn.posts, what);
  assert.equal(notAtRest(waiting, { over: idle, wakeups: 150 }), null, what);
  await deleteThread(id);
});

// In the page: from now on, when the first stored answer of thread `id`,
// about to open, is drawn; with `send`, a message sent as soon as it opens.
const WATCH_OPEN = `
  var id = arguments[0], send = arguments[1];
  var o = window.openWatch = { started: performance.now(), drawn: null, sent: false };
  var watch = setInterval(function () {
    var b = document.querySelector('#chat-messages .chat-message-assistant .chat-bubble');
    if (Chat.activeThreadId !== id || !b) return;
    if (send && !o.sent) {
      o.sent = true;
      document.getElementById('chat-input').value = 'and then?';
      window.turnDone = Chat.sendMessage();
    }
    if (!b.hasAttribute('aria-busy')) {
      o.drawn = performance.now() - o.started;
      clearInterval(watch);
    }
  }, 1);`;

// The first stored answer: how long since the watch began, whether it is
// drawn and still its preview, and, given its `text`, whether it holds a
// whole render of it (made here, on the page's thread: only once drawn).
const opened = (text) => js(`var o = window.openWatch, b = document.querySelector('#chat-messages .chat-message-assistant .chat-bubble');
  var got = { now: performance.now() - o.started, drawn: o.drawn, asText: b.classList.contains('chat-bubble-text') };
  if (arguments[0]) {
    var whole = document.createElement('div');
    whole.appendChild(VelkUtils.renderMarkdown(arguments[0]));
    got.whole = b.innerHTML === whole.innerHTML;
  }
  return got;`, text || null);

test('a stored answer is drawn while the turn\'s answer pauses, before its stream goes on, as a whole render draws it', async () => {
  const stored = '# Stored\n\n' + shaped('mixed', 128 * 1024);
  const drawn = () => waitFor(async () => (await opened()).drawn !== null, { what: 'the stored answer drawn', timeoutMs: 60000 });
  // Each from rest, as what came before has settled.
  await rested();
  await js(WATCH_OPEN, 'view-' + (threads + 1), false);
  const alone = await openStored([stored]);
  await drawn();
  const lone = await opened(stored);
  await deleteThread(alone);

  // Sent as the thread opens; the model's stream pauses after its first
  // words, for at least 6 s and until the stored answer is drawn.
  const PAUSE_MS = 6000;
  const pause = standin.gate();
  chat.push(standin.streamed([textChunk('Let me look '), pause, textChunk('that up.'), DONE], { gapMs: 5 }));
  await rested();
  await js(WATCH_OPEN, 'view-' + (threads + 1), true);
  const id = await openStored([stored]);
  await pause.arrived;
  const paused = await opened();
  const bound = 2 * lone.drawn + 1000;
  await waitFor(async () => {
    const now = await opened();
    return now.drawn !== null || now.now > paused.now + Math.max(PAUSE_MS, bound);
  }, { what: 'the stored answer drawn or the pause over', timeoutMs: 120000, intervalMs: 100 });
  const rest = paused.now + PAUSE_MS - (await opened()).now;
  if (rest > 0) await sleep(rest);
  const got = await opened(stored);
  pause.open();
  await js('return window.turnDone');
  const what = `paused at ${paused.now.toFixed(0)} ms (drawn then: ${paused.drawn !== null}), the stored answer drawn at ` +
    `${got.drawn === null ? 'never' : got.drawn.toFixed(0)} ms of the ${got.now.toFixed(0)} ms before the stream went on ` +
    `(alone ${lone.drawn.toFixed(0)} ms, bound ${bound.toFixed(0)} ms); a whole render: ${got.whole}`;
  console.log(what);
  assert.equal(paused.drawn, null, what);
  assert.ok(got.drawn !== null && got.drawn <= bound, what);
  assert.equal(got.asText, false, what);
  assert.equal(got.whole, true, what);
  assert.equal(lone.whole, true, what);
  await deleteThread(id);
});
