'use strict';
// Answers rendered in the Markdown worker (the page's own worker script in
// a thread of its own, see support/page.js): the newest text only, one
// render at a time, nothing drawn into another thread, a render past its
// deadline shown as the text.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, until } = require('./support/page.js');
const { signedInPage, deferred } = require('./support/world.js');
const { sseData } = require('../support/standin');

const text = (content) => sse(content);
const sse = (content) => sseData({ choices: [{ delta: { content } }] });
const inPieces = (answer, size) => {
  let out = '';
  for (let i = 0; i < answer.length; i += size) out += text(answer.slice(i, i + size));
  return out;
};

// A signed-in page with workers; `chat(body, n)` answers the n-th chat
// request with SSE text, or a promise of it.
async function renderWorld(t, chat) {
  let n = 0;
  const { world, page } = await signedInPage(t, {
    workers: true,
    routes: {
      'POST /api/ai/chat': async (req, body) => ({
        headers: { 'Content-Type': 'text/event-stream' }, body: await chat(JSON.parse(body), ++n)
      })
    }
  });
  const Chat = page.window.Chat;
  const area = page.$('chat-messages');
  const busy = () => area.querySelector('.chat-bubble[aria-busy]');
  const settled = () => until(() => !Chat.isLoading && !busy(), 20000, 'the answer drawn');
  const send = async (message) => {
    page.$('chat-input').value = message;
    page.enter('chat-input');
    await settled();
  };
  const last = () => [...area.querySelectorAll('.chat-message-assistant .chat-bubble')].at(-1);
  return { world, page, Chat, area, busy, settled, send, last };
}

const posted = (page) => page.workers.flatMap((w) => w.posted);

test('a streamed answer is rendered in the worker, newest text only, and drawn whole', async (t) => {
  const answer = 'Looking **up** your tools, ' + 'one piece at a time. '.repeat(40) + '\n\n- *done*';
  const { page, send, last, busy } = await renderWorld(t, () => inPieces(answer, 2));
  await send('list them');
  const bubble = last();
  assert.equal(bubble.querySelector('strong').textContent, 'up');
  assert.equal(bubble.querySelector('li em').textContent, 'done');
  assert.equal(bubble.classList.contains('chat-bubble-text'), false);
  assert.equal(busy(), null);
  // Each render had the text so far, each later one more of it, the last
  // the whole answer; far fewer renders than pieces.
  const texts = posted(page);
  assert.equal(texts.at(-1), answer);
  assert.ok(texts.every((x, k) => answer.startsWith(x) && (k === 0 || x.length > texts[k - 1].length)), 'newer text each time');
  assert.ok(texts.length < answer.length / 2 / 4, texts.length + ' renders');
  assert.equal(page.workers.length, 1);
  // Drawn again, nothing is rendered again.
  page.click('new-chat-btn');
  page.$('chat-thread-list').querySelector('.chat-thread-item:not(.active)').click();
  assert.ok(last() === bubble);
  assert.equal(posted(page).length, texts.length);
});

test('a render that comes back after its thread was left draws only into that thread', async (t) => {
  // Long enough that its render is still on the way when the thread is left.
  const alphaText = 'Alpha **bold** answer\n\n' + 'more words for the worker. '.repeat(8000);
  const { page, Chat, area, busy, send, last } = await renderWorld(t, (body, n) => text(n === 1 ? alphaText : 'Beta answer'));
  page.$('chat-input').value = 'alpha';
  page.enter('chat-input');
  const alpha = Chat.activeThreadId;
  await until(() => posted(page).length === 1, 5000, 'the first render');
  const alphaBubble = last();
  assert.ok(alphaBubble.hasAttribute('aria-busy'));
  page.click('new-chat-btn');
  await until(() => !Chat.isLoading && !alphaBubble.hasAttribute('aria-busy'), 20000, 'the alpha render');
  assert.equal(alphaBubble.isConnected, false);
  assert.equal(area.textContent, 'Start a new conversation. Try asking about your data!');
  await send('beta');
  const shown = () => [...area.querySelectorAll('.chat-bubble')].map((b) => b.textContent.trim().slice(0, 17));
  assert.deepEqual(shown(), ['beta', 'Beta answer']);
  page.$('chat-thread-list').querySelector('[data-thread-id="' + alpha + '"]').click();
  await until(() => !busy(), 5000, 'the alpha thread drawn');
  assert.ok(last() === alphaBubble);
  assert.equal(last().querySelector('strong').textContent, 'bold');
  assert.deepEqual(shown(), ['alpha', 'Alpha bold answer']);
});

test('a render past its deadline ends the worker and shows the text with its lines; the next uses a fresh worker', async (t) => {
  // Far more than marked gets through within the deadline on any machine.
  const slow = '**bold** and *more* `code`\n  indented\n'.repeat(12000);
  const { page, Chat, send, last } = await renderWorld(t, (body, n) => text(n === 1 ? slow : 'Fine **now**'));
  Chat.RENDER_DEADLINE_MS = 20;
  await send('slow');
  const bubble = last();
  assert.ok(bubble.textContent === slow, bubble.textContent.slice(0, 40));
  assert.equal(bubble.classList.contains('chat-bubble-text'), true);
  assert.equal(page.window.getComputedStyle(bubble).whiteSpace, 'pre-wrap');
  assert.equal(bubble.querySelector('strong'), null);
  assert.equal(page.workers[0].terminated, true);
  assert.ok(page.logs.some((l) => l.level === 'warn' && /^Could not render an answer: .*longer than 20 ms/.test(l.text)));

  Chat.RENDER_DEADLINE_MS = 1500;
  await send('again');
  assert.equal(last().querySelector('strong').textContent, 'now');
  assert.equal(page.workers.length, 2);
  assert.equal(page.workers[1].terminated, false);
  // The slow answer stays as its text.
  assert.ok(bubble.isConnected && bubble.textContent === slow);
});

test('quote and list markers are counted before lexing; an answer past the limit is never lexed', async () => {
  const page = await openPage({ shell: null });
  const { VelkMarkdown, marked } = page.window;
  for (const [md, depth] of [
    ['plain *a*a text', 0],
    ['> quote', 1],
    ['>>> three', 3],
    ['> - 1. mixed', 3],
    ['  12) x\n> > y\nz', 2],
    ['-x *y +z', 0],
    ['1234567890. ten digits', 0],
    ['- - -', 3],
    ['a > b - c', 0],
    ['>'.repeat(20000), 20000],
    ['> '.repeat(65) + 'x', 65]
  ]) assert.equal(VelkMarkdown.markerDepth(md), depth, JSON.stringify(md.slice(0, 20)));

  const lex = marked.Lexer.prototype.lex;
  let lexed = 0;
  marked.Lexer.prototype.lex = function () { lexed++; return lex.apply(this, arguments); };
  for (const md of ['>'.repeat(20000), '- '.repeat(65) + 'x', '1. '.repeat(65) + 'x']) {
    assert.throws(() => VelkMarkdown.toHtml(md), /nested deeper than 64 levels/);
  }
  assert.equal(lexed, 0);
  // Within the limit it is lexed; nesting the markers do not show is still
  // refused once lexed.
  assert.match(VelkMarkdown.toHtml('> '.repeat(3) + 'x'), /<blockquote>/);
  const outline = Array.from({ length: 34 }, (_, level) => '  '.repeat(level) + '- item').join('\n');
  assert.throws(() => VelkMarkdown.toHtml(outline), /nested deeper than 64 levels/);
  assert.equal(lexed, 2);
  page.close();
});

test('a worker that cannot start fails each render given to it; the next render tries a fresh one', async () => {
  const page = await openPage({ shell: null, workers: true });
  const { VelkMarkdown } = page.window;
  const broken = new VelkMarkdown.Renderer('https://localhost/js/missing.js');
  for (let k = 1; k <= 2; k++) {
    await assert.rejects(broken.render('Hi **there**', 5000), /The Markdown worker failed/);
    assert.equal(page.workers.length, k);
    assert.equal(page.workers[k - 1].terminated, true);
  }
  const working = new VelkMarkdown.Renderer();
  assert.equal(await working.render('Hi **there**', 5000), '<p>Hi <strong>there</strong></p>\n');
  page.close();
});
