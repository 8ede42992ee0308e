'use strict';
// Long answers in the real window: the view ends at the answer's end once
// it is drawn, after a stall of the page too; stored answers drawn after
// their thread keep a view at the end there and leave one scrolled up where
// it is; and the turn's answer renders before the stored answers of its
// own thread.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { inPage, waitFor } = require('../support/harness');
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

  // Scrolled to the top by hand before the renders come: left there.
  await openStored('kept-top', answers);
  await js('document.getElementById("chat-messages").scrollTop = 0');
  await settled();
  assert.equal(await js('return document.getElementById("chat-messages").scrollTop'), 0);
  assert.ok(await below() > 1000);
  await deleteThread('kept-end');
  await deleteThread('kept-top');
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
