'use strict';
// The person's hand and selection on the message area in the real window,
// given as a person gives them (the pointer and keys through XTest): a hold
// on the thread ends however the hand lets go (the right or middle button,
// a link or an image dragged out, the window's focus lost, a release the
// page did not hear), so every answer is drawn and so is the next; and a
// selection never stops what is drawn: the turn's answer goes on growing
// under the words selected in it, stored answers are drawn under a triple
// click and under Ctrl+A, and the same words stay selected.

const path = require('node:path');
const { spawn } = require('node:child_process');
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { ROOT, waitFor, xdotool, findWindows, onScreen, xenv } = require('../support/harness');
const chatTurns = require('../support/chat-turns');
const { DONE, TWELVE, textChunk, startChatWorld, wordsOnly } = chatTurns;

let world;
let driver;
let standin;
let chat;

const js = (script, ...args) => driver.executeScript(script, ...args);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const x = (...args) => xdotool(world.app.display.display, ...args);

before(async () => {
  ({ world, driver, standin, chat } = await startChatWorld());
});

after(async () => {
  if (world) await world.close();
});

let threads = 0;

const openStored = (answers) => chatTurns.openStored(driver, 'hand-' + (++threads), answers);

const deleteThread = (id) => chatTurns.deleteThread(driver, id);

const LAST = '#chat-messages > .chat-message-assistant:last-child .chat-bubble';

// In the page: whether the thread's last answer was still its text when the
// main or another button went down on the area (`window.handWatch.busy`).
const WATCH_DOWN = `
  var w = window.handWatch = { busy: null };
  var b = document.querySelector('${LAST}');
  document.getElementById('chat-messages').addEventListener('pointerdown', function () {
    w.busy = b.hasAttribute('aria-busy');
  }, { once: true });`;

// A point on the screen in the part of `selector` that the message area
// shows, `dx` from its left and 40 px below its top or the area's.
async function shownPoint(selector, dx = 16) {
  const dy = await js(`var b = document.querySelector(arguments[0]).getBoundingClientRect();
    var v = document.getElementById('chat-messages').getBoundingClientRect();
    return Math.max(b.top, v.top) - b.top + 40;`, selector);
  return onScreen(driver, selector, { dx, dy });
}

// A point on the screen on the words `words` of the last answer's text,
// where the message area shows them.
async function wordsPoint(words) {
  const win = await driver.manage().window().getRect();
  const at = await js(`var b = document.querySelector(arguments[0]), words = arguments[1];
    var v = document.getElementById('chat-messages').getBoundingClientRect();
    var walker = document.createTreeWalker(b, NodeFilter.SHOW_TEXT), range = document.createRange();
    for (var node = walker.nextNode(); node; node = walker.nextNode()) {
      for (var k = node.data.indexOf(words); k !== -1; k = node.data.indexOf(words, k + 1)) {
        range.setStart(node, k);
        range.setEnd(node, k + words.length);
        var r = range.getBoundingClientRect();
        if (r.top >= v.top && r.bottom <= v.bottom) return [r.left + 10, r.top + r.height / 2];
      }
    }
    return null;`, LAST, words);
  assert.ok(at, 'the words "' + words + '" in view');
  return [Math.round(win.x + at[0]), Math.round(win.y + at[1])];
}

const busyCount = () => js('return document.querySelectorAll("#chat-messages .chat-bubble[aria-busy]").length');

// A picture in an answer, and a last answer that holds one and a link.
const PICTURE = 'data:image/svg+xml;base64,' + Buffer.from(
  '<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><rect width="64" height="64" fill="#c33"/></svg>').toString('base64');
const WITH_LINK = '# Last\n\nA [link to drag](https://example.com/x) and a picture:\n\n![picture](' + PICTURE + ')\n\nThe end.';

// Another program's window, to take the keyboard's focus from ours.
async function otherWindow() {
  const proc = spawn('/usr/bin/python3', [path.join(ROOT, 'tests/support/drag_source.py'), 'https://example.com/'],
    { env: xenv(world.app.display.display), stdio: ['ignore', 'pipe', 'inherit'] });
  let said = '';
  proc.stdout.on('data', (d) => { said += d; });
  await waitFor(() => said.includes('ready'), { what: 'the other window' });
  const [id] = findWindows(world.app.display.display, '--onlyvisible', '--name', '^drag source$');
  return { id, close: () => proc.kill() };
}

// The window that shows our page.
const ourWindow = () => findWindows(world.app.display.display, '--onlyvisible', '--name', '^VELK$')[0];

// Drags from the middle of `from` to the message field, in steps, and lets go.
async function dragToField(from) {
  const [fx, fy] = await onScreen(driver, from);
  const [tx, ty] = await onScreen(driver, '#chat-input');
  x('mousemove', fx, fy, 'mousedown', 1);
  for (let step = 1; step <= 12; step++) {
    await sleep(40);
    x('mousemove', Math.round(fx + (tx - fx) * step / 12), Math.round(fy + (ty - fy) * step / 12));
  }
  await sleep(150);
  x('mouseup', 1);
}

// Each way a hand lets go: the answers it opens, how it lets go, and
// whether it presses on the last answer's text at once (it must still be
// its text then), or with the button still held (the answers are then
// drawn before the release).
const WAYS = [
  ['the right button on an answer\'s text, then Escape', TWELVE, async () => {
    const [px, py] = await shownPoint(LAST);
    x('mousemove', px, py, 'click', 3);
    await sleep(200);
    x('key', 'Escape');
  }, 'on its text'],
  ['the middle button on an answer\'s text', TWELVE, async () => {
    const [px, py] = await shownPoint(LAST);
    x('mousemove', px, py, 'click', 2);
  }, 'on its text'],
  ['a link of the last answer dragged onto the message field', [...TWELVE.slice(1), WITH_LINK], async () => {
    await waitFor(() => js(`return !!document.querySelector('${LAST} img')`), { what: 'the last answer drawn' });
    x('windowfocus', ourWindow());
    await dragToField(LAST + ' a');
  }],
  ['a picture of the last answer dragged onto the message field', [...TWELVE.slice(1), WITH_LINK], async () => {
    await waitFor(() => js(`return !!document.querySelector('${LAST} img')`), { what: 'the last answer drawn' });
    x('windowfocus', ourWindow());
    await dragToField(LAST + ' img');
  }],
  ['the main button held on an answer\'s text while the focus goes to another window', TWELVE, async (other) => {
    const [px, py] = await shownPoint(LAST);
    x('mousemove', px, py, 'mousedown', 1);
    await sleep(800);
    x('windowfocus', other.id);
  }, 'on its text, held'],
  // No real input leaves a release unheard here (no window manager takes
  // the pointer): the next pointer event, with no button held, stands in.
  ['the main button held, its release unheard, then a move', TWELVE, async () => {
    const [px, py] = await shownPoint(LAST);
    x('mousemove', px, py, 'mousedown', 1);
    await sleep(800);
    await js('window.dispatchEvent(new PointerEvent("pointermove", { buttons: 0, bubbles: true }))');
  }, 'on its text, held']
];

test('a hold on the thread ends however the hand lets go: every answer is drawn, and so is the next one asked for', async () => {
  const seen = [];
  const other = await otherWindow();
  try {
    await chatTurns.windowTo(driver, 1100, 800);
    for (const [how, answers, letGo, where = ''] of WAYS) {
      const held = where.includes('held');
      let busyAtDown;
      let left;
      for (let tries = 0; tries < 3; tries++) {
        x('windowfocus', ourWindow());
        const id = await openStored(answers);
        await js(WATCH_DOWN);
        await letGo(other);
        await chatTurns.allDrawn(driver, { timeoutMs: 120000 }).catch(() => {});
        left = await busyCount();
        busyAtDown = await js('return window.handWatch.busy');
        if (held) x('mouseup', 1);
        await deleteThread(id);
        if (busyAtDown || !where.includes('text')) break;
      }
      const what = `${how}: ${answers.length - left} of ${answers.length} drawn${held ? ' before the release' : ''}` +
        (where.includes('text') ? `, pressed while its text: ${busyAtDown}` : '');
      seen.push(what);
      if (where.includes('text')) assert.equal(busyAtDown, true, what);
      assert.equal(left, 0, seen.join('\n'));
    }
  } finally {
    other.close();
  }
  // After the right button and Escape, a question asked is drawn whole.
  x('windowfocus', ourWindow());
  const id = await openStored(TWELVE);
  const [px, py] = await shownPoint(LAST);
  x('mousemove', px, py, 'click', 3);
  await sleep(200);
  x('key', 'Escape');
  const answer = '## The answer\n\n' + 'A line of the answer with *emphasis* and `code`.\n\n'.repeat(120);
  chat.push(chatTurns.streamedAnswer(standin, answer));
  await js('document.getElementById("chat-input").value = "and then?"; return Chat.sendMessage();');
  await chatTurns.allDrawn(driver, { timeoutMs: 120000 });
  const got = await js(`var b = document.querySelector('${LAST}');
    return { text: b.classList.contains('chat-bubble-text'), lines: b.querySelectorAll('p').length };`);
  seen.push(`then a question asked: its answer drawn as ${got.text ? 'text' : 'Markdown'}, ${got.lines} of 120 lines`);
  console.log(seen.join('\n'));
  assert.equal(got.text, false, seen.join('\n'));
  assert.equal(got.lines, 120, seen.join('\n'));
  await deleteThread(id);
});

// A turn whose stream stops at a gate for the test after `head`, then ends
// its line and goes on with 40 more; answers the gate.
async function gatedTurn(head) {
  await js('document.getElementById("new-chat-btn").click()');
  const gate = standin.gate();
  const lines = Array.from({ length: 40 }, (_, k) => textChunk(`Line ${k + 1} of the answer, with *emphasis* and more words.\n\n`));
  chat.push(standin.streamed([...head, gate, textChunk(' it.\n\n'), ...lines, DONE], { gapMs: 30 }));
  await js('document.getElementById("chat-input").value = "q"; window.turnDone = Chat.sendMessage();');
  await gate.arrived;
  return gate;
}

const streaming = () => js(`var b = document.getElementById('streaming-msg'), s = document.getSelection();
  return { length: b ? b.textContent.length : -1, selected: s ? s.toString() : '' };`);

const lastAnswer = () => js(`var b = document.querySelector('${LAST}'), s = document.getSelection();
  return { text: b.classList.contains('chat-bubble-text'), busy: b.hasAttribute('aria-busy'), lines: b.querySelectorAll('p').length,
    selected: s ? s.toString() : '', focus: document.activeElement ? document.activeElement.id : '' };`);

test('the turn\'s answer goes on growing after the right button on it, and under words selected in its newest line, which stay selected', async () => {
  const seen = [];
  for (const how of ['the right button, then Escape', 'words of its newest line selected']) {
    const gate = await gatedTurn([textChunk('First paragraph of the answer.\n\n'),
      textChunk('The newest line is being written, with words to select in')]);
    await waitFor(() => js('return /words to select/.test(document.getElementById("streaming-msg").textContent)'),
      { what: 'the newest line shown' });
    await sleep(300);
    const [px, py] = await onScreen(driver, '#streaming-msg p:last-child', { dx: 4, dy: 8 });
    if (how.startsWith('the right')) {
      x('mousemove', px, py, 'click', 3);
      await sleep(200);
      x('key', 'Escape');
    } else {
      x('mousemove', px, py, 'mousedown', 1, 'mousemove', px + 60, py, 'mousemove', px + 150, py, 'mouseup', 1);
    }
    await sleep(300);
    const at = await streaming();
    gate.open();
    await sleep(1000);
    const later = await streaming();
    await js('return window.turnDone');
    await chatTurns.allDrawn(driver, { timeoutMs: 60000 });
    await sleep(300);
    const end = await lastAnswer();
    const what = `${how}: ${at.length} characters shown then, ${later.length} a second after the stream went on ` +
      `(selected "${at.selected}", then "${later.selected}"); at its end ${end.busy ? 'still drawn' : end.text ? 'text' : 'drawn'}, ` +
      `${end.lines} paragraphs, selected "${end.selected}", the focus on "${end.focus}"`;
    seen.push(what);
    assert.ok(later.length > at.length + 200, what);
    assert.equal(end.text || end.busy, false, what);
    assert.equal(end.lines, 42, what);
    if (how.startsWith('words')) {
      assert.ok(at.selected.length > 3 && 'The newest line is being written, with words to select in'.startsWith(at.selected), what);
      assert.equal(later.selected, at.selected, what);
      assert.equal(end.selected, at.selected, what);
      // Focusing the message field would have taken the selection.
      assert.notEqual(end.focus, 'chat-input', what);
    }
    await js('window.getSelection().removeAllRanges()');
  }
  console.log(seen.join('\n'));
});

test('stored answers are drawn under a triple click on one\'s text and under Ctrl+A, and what was selected stays selected', async () => {
  const seen = [];
  for (const [width, height] of [[1100, 800], [480, 400]]) {
    await chatTurns.windowTo(driver, width, height);
    // A triple click at once after opening, on the last answer's text (a
    // busy machine may draw it first: that try is taken again).
    let got;
    for (let tries = 0; tries < 3; tries++) {
      const id = await openStored(TWELVE);
      await js(WATCH_DOWN + `
        document.getElementById('chat-messages').addEventListener('click', function (e) {
          if (e.detail === 3) w.picked = document.getSelection().toString();
        });`);
      const [px, py] = await wordsPoint('Setting up the pipeline');
      x('mousemove', px, py, 'click', '--repeat', 3, '--delay', 60, 1);
      await chatTurns.allDrawn(driver, { timeoutMs: 120000 });
      await sleep(300);
      got = await js(`var w = window.handWatch; return { busy: w.busy, picked: w.picked || '', selected: document.getSelection().toString() };`);
      await js('window.getSelection().removeAllRanges()');
      await deleteThread(id);
      if (got.busy) break;
    }
    const what = `${width}×${height}, a triple click while its text: ${got.busy}; picked "${got.picked.trim()}", ` +
      `selected "${got.selected.trim()}" once all were drawn`;
    seen.push(what);
    assert.equal(got.busy, true, what);
    assert.ok(wordsOnly(got.picked).length > 3, what);
    assert.equal(wordsOnly(got.selected), wordsOnly(got.picked), what);

    // Ctrl+A on the thread at once after opening: a selection of
    // everything, every answer in it once drawn.
    const id = await openStored(TWELVE);
    await chatTurns.clickInArea(world, driver);
    x('key', 'ctrl+a');
    await chatTurns.allDrawn(driver, { timeoutMs: 120000 });
    await sleep(300);
    const all = await js(`var s = document.getSelection(), bubbles = document.querySelectorAll('#chat-messages .chat-bubble');
      var inIt = Array.prototype.filter.call(bubbles, function (b) { return s.containsNode(b, false); }).length;
      return { inIt: inIt, of: bubbles.length };`);
    const whole = `${width}×${height}, Ctrl+A: ${all.inIt} of ${all.of} bubbles wholly selected once drawn`;
    seen.push(whole);
    assert.equal(all.inIt, all.of, whole);
    await js('window.getSelection().removeAllRanges()');
    await deleteThread(id);
  }
  await chatTurns.windowTo(driver, 480, 400);
  console.log(seen.join('\n'));
});
