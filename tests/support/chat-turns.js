'use strict';
// Chat turns in the real window, answered by the stand-in, with the page's
// longest stall measured in the page itself: the largest gap between the
// ticks of an interval timer, from the send until the answer is drawn for
// good. For the end-to-end tests and the window benchmark.

const { inPage, waitFor, xdotool, onScreen } = require('./harness');
const { sseData } = require('./standin');
const { startWorld } = require('./tessmar');
const { shaped } = require('./markdown-shapes');

const DONE = 'data: [DONE]\n\n';
const TICK_MS = 10;

// In-page script: `worst`, the page's longest stall so far, from the ticks
// of `timer` (to be cleared when done).
const STALL_WATCH = `
    var worst = 0;
    var last = performance.now();
    var timer = setInterval(function () {
      var now = performance.now();
      worst = Math.max(worst, now - last);
      last = now;
    }, ${TICK_MS});`;

const textChunk = (content) => sseData({ choices: [{ delta: { content } }] });

// `shape` repeated to `length` characters.
const fill = (shape, length) => shape.repeat(Math.ceil(length / shape.length)).slice(0, length);

// The middle of a list of figures (of the two in the middle, their mean).
const median = (list) => {
  const sorted = [...list].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// An answer as one event per three characters, written in `parts` parts
// `gapMs` apart.
function streamedAnswer(standin, answer, { parts = 10, gapMs = 5 } = {}) {
  const events = [];
  for (let i = 0; i < answer.length; i += 3) events.push(textChunk(answer.slice(i, i + 3)));
  const writes = [];
  const size = Math.ceil(events.length / parts);
  for (let i = 0; i < events.length; i += size) writes.push(events.slice(i, i + size).join(''));
  return standin.streamed([...writes, DONE], { gapMs });
}

// The writes of a model's stream: about 40 characters (a dozen events)
// every 2 ms.
const modelStream = (answer) => ({ parts: Math.ceil(answer.length / 40), gapMs: 2 });

// Sends one message in a new thread, `chat` (the stand-in's queue of chat
// replies) answering it with `answer`. Answers { stallMs, turnMs,
// settledMs, asText, content, belowPx }: the longest stall, the time to the
// turn's end and to the answer drawn for good, whether it shows as its
// text, the answer kept in the thread, and how much of the thread lies
// below the view once it is drawn.
async function measuredTurn(driver, standin, chat, answer, options) {
  await driver.executeScript('document.getElementById("new-chat-btn").click()');
  chat.push(streamedAnswer(standin, answer, options));
  const got = await inPage(driver, `
    ${STALL_WATCH}
    var pause = function (ms) { return new Promise(function (r) { setTimeout(r, ms); }); };
    document.getElementById('chat-input').value = 'q';
    var started = performance.now();
    await Chat.sendMessage();
    var turnMs = performance.now() - started;
    while (document.querySelector('#chat-messages .chat-bubble[aria-busy]')) await pause(${TICK_MS});
    var settledMs = performance.now() - started;
    // A few more ticks, so that a stall at the very end is counted.
    await pause(${TICK_MS * 3});
    clearInterval(timer);
    var bubbles = document.querySelectorAll('#chat-messages .chat-message-assistant .chat-bubble');
    var messages = Chat.threads.find(function (t) { return t.id === Chat.activeThreadId; }).messages;
    var area = document.getElementById('chat-messages');
    return {
      stallMs: worst, turnMs: turnMs, settledMs: settledMs,
      asText: bubbles[bubbles.length - 1].classList.contains('chat-bubble-text'),
      content: messages[messages.length - 1].content,
      belowPx: area.scrollHeight - area.scrollTop - area.clientHeight
    };`);
  if (!got.ok) throw new Error('the measured turn failed: ' + got.error);
  return got.value;
}

// Opens a new thread `id` of stored answers, each after a question, as a
// click on its item does; answers the id.
const openStored = (driver, id, answers) => driver.executeScript(`var id = arguments[0], answers = arguments[1], messages = [];
  answers.forEach(function (a, k) { messages.push({ role: 'user', content: 'q' + k }, { role: 'assistant', content: a }); });
  Chat.threads.unshift({ id: id, title: 'Stored', createdAt: Date.now(), messages: messages });
  Chat.renderThreadList();
  document.querySelector('#chat-thread-list [data-thread-id="' + id + '"]').click();`, id, answers).then(() => id);

// Twelve answers of 64 KiB, each with a heading of its own.
const TWELVE = Array.from({ length: 12 }, (_, k) => `# Answer ${k + 1}\n\n` + shaped('mixed', 64 * 1024));

// Waits until no answer in the message area is still being drawn.
const allDrawn = (driver, { timeoutMs = 240000 } = {}) => waitFor(
  () => driver.executeScript('return !document.querySelector("#chat-messages .chat-bubble[aria-busy]")'),
  { what: 'every answer drawn', timeoutMs, intervalMs: 200 });

// A text's words without the Markdown a drawing turns into formatting.
const wordsOnly = (text) => text.replace(/[#*_`>]/g, '').trim();

// Deletes thread `id` with its item's delete button.
const deleteThread = (driver, id) => driver.executeScript(
  'document.querySelector(\'#chat-thread-list .chat-thread-delete[data-thread-id="\' + arguments[0] + \'"]\').click()', id);

// The person's hand on the message area, through XTest on the window's
// display, beside the answers (in the area's padding, on no link, and on no
// code block's scroll bar, over which the wheel scrolls sideways): the
// wheel turned `notches` up (down when negative), a click there, or a
// click and then `keys` (xdotool's names).
// The wheel goes where the page last saw the pointer: it is turned once
// the page has seen the pointer over the area (moved there through a point
// beside it, so that it moves even when it was there already).
async function wheelArea(world, driver, notches) {
  const display = world.app.display.display;
  const [x, y] = await onScreen(driver, '#chat-messages', { dx: 4 });
  await driver.executeScript(`var area = document.getElementById('chat-messages');
    window.pointerSeen = false;
    area.addEventListener('pointermove', function seen() { window.pointerSeen = true; area.removeEventListener('pointermove', seen); });`);
  xdotool(display, 'mousemove', x + 1, y, 'mousemove', x, y);
  await waitFor(() => driver.executeScript('return window.pointerSeen'), { what: 'the pointer over the message area' });
  xdotool(display, 'click', '--repeat', Math.abs(notches), '--delay', 40, notches > 0 ? 4 : 5);
}

// A click on the element `selector` names (its middle, or `where` from
// its top left corner).
async function clickOn(world, driver, selector, where) {
  const [x, y] = await onScreen(driver, selector, where);
  xdotool(world.app.display.display, 'mousemove', x, y, 'click', 1);
}

const clickInArea = (world, driver) => clickOn(world, driver, '#chat-messages', { dx: 4 });

async function keysInArea(world, driver, ...keys) {
  await clickInArea(world, driver);
  xdotool(world.app.display.display, 'key', '--delay', 60, ...keys);
}

// The window resized to `width` by `height`, once the page has that size
// (a change of height alone leaves the width as it was) and no transition
// is moving its layout: the navigation's column slides in and out as the
// width crosses 700 px, and everything beside it with it.
async function windowTo(driver, width, height) {
  await driver.manage().window().setRect({ width, height });
  await waitFor(() => driver.executeScript(`return window.innerWidth === arguments[0] && window.innerHeight === arguments[1] &&
      !document.getAnimations().some(function (a) { return a instanceof CSSTransition && a.playState === 'running'; })`, width, height),
    { what: `the window at ${width}×${height}` });
}

// A world signed in with the chat open; `chat` is the stand-in's queue of
// chat replies. `options` go to startWorld.
async function startChatWorld(options) {
  const world = await startWorld(options);
  const { driver, standin } = world;
  const chat = standin.queue();
  standin.on('POST', '/api/ai/chat', chat);
  await world.tessmar.signIn(driver);
  await driver.executeScript('document.querySelector(\'.nav-item[data-view="chat"]\').click()');
  await waitFor(() => driver.executeScript('return document.getElementById("view-chat").classList.contains("active")'),
    { what: 'the chat view' });
  return { world, driver, standin, chat };
}

module.exports = {
  DONE, STALL_WATCH, TWELVE, textChunk, fill, median, streamedAnswer, modelStream, measuredTurn, startChatWorld, openStored,
  allDrawn, wordsOnly, deleteThread, wheelArea, clickOn, clickInArea, keysInArea, windowTo
};
