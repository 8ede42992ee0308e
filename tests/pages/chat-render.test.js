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
// request with SSE text, or a promise of it. `stored` threads are in local
// storage, the first one open.
async function renderWorld(t, chat, stored) {
  let n = 0;
  const { world, page } = await signedInPage(t, {
    workers: true,
    prepare: stored && ((window) => {
      window.localStorage.setItem('chat_threads_o-1', JSON.stringify(stored));
      window.localStorage.setItem('chat_active_thread_o-1', stored[0].id);
    }),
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
  // 1 ms for each 12 KiB of it.
  Chat.RENDER_DEADLINE_MS = 1;
  await send('slow');
  const bubble = last();
  assert.ok(bubble.textContent === slow, bubble.textContent.slice(0, 40));
  assert.equal(bubble.classList.contains('chat-bubble-text'), true);
  assert.equal(page.window.getComputedStyle(bubble).whiteSpace, 'pre-wrap');
  assert.equal(bubble.querySelector('strong'), null);
  assert.equal(page.workers[0].terminated, true);
  assert.ok(page.logs.some((l) => l.level === 'warn' && /^Could not render an answer: .*longer than 37\.1\d* ms/.test(l.text)));

  Chat.RENDER_DEADLINE_MS = 1500;
  await send('again');
  assert.equal(last().querySelector('strong').textContent, 'now');
  assert.equal(page.workers.length, 2);
  assert.equal(page.workers[1].terminated, false);
  // The slow answer stays as its text.
  assert.ok(bubble.isConnected && bubble.textContent === slow);
});

test('an answer past its deadline renders again when its thread is drawn anew, not while it stays; a deep one stays text', async (t) => {
  // Far more than marked gets through in a millisecond or so.
  const slow = '# Title\n\n' + '**bold** and *more* `code`\n  indented\n'.repeat(3000);
  const deep = '>'.repeat(20000);
  const answers = [slow, 'Next **one**', deep];
  const { page, Chat, busy, send, last, area } = await renderWorld(t, (body, n) => text(answers[n - 1] || 'More **words**'));
  Chat.RENDER_DEADLINE_MS = 1;
  await send('slow');
  const bubble = last();
  assert.ok(bubble.textContent === slow && bubble.classList.contains('chat-bubble-text'));
  Chat.RENDER_DEADLINE_MS = 1500;
  const before = posted(page).length;
  await send('next');
  await send('deep');
  assert.ok(last().textContent === deep);
  // Drawn again in place, neither is rendered again.
  assert.ok(bubble.isConnected && bubble.textContent === slow);
  assert.deepEqual(posted(page).slice(before).map((x) => x.slice(0, 12)), ['Next **one**', '>'.repeat(12)]);

  // The thread shown again: the late one renders, and only it.
  const id = Chat.activeThreadId;
  const reopen = async () => {
    page.click('new-chat-btn');
    page.$('chat-thread-list').querySelector('[data-thread-id="' + id + '"]').click();
    await until(() => !busy(), 60000, 'the thread drawn');
  };
  await reopen();
  assert.ok(last().textContent === deep && last().classList.contains('chat-bubble-text'));
  assert.equal(bubble.querySelector('h1').textContent, 'Title');
  assert.equal(bubble.classList.contains('chat-bubble-text'), false);
  assert.equal(area.querySelectorAll('.chat-message-assistant .chat-bubble-text').length, 1);
  const rendered = posted(page).length;
  assert.ok(posted(page)[rendered - 1] === slow);
  assert.equal(rendered, before + 3);
  await reopen();
  assert.equal(posted(page).length, rendered);
});

test('renders go to the live answer first, then to bubbles in the document; the others are dropped, the running one too', async () => {
  const page = await openPage({ shell: null, workers: true });
  const renderer = new page.window.VelkMarkdown.Renderer();
  const slow = '**bold** and *more* `code`\n  indented\n'.repeat(3000);
  const rank = {};
  const ended = [];
  const render = (name, md, wanted) => {
    rank[name] = wanted;
    return renderer.render(md, 60000, () => rank[name]).then(
      () => ended.push(name), (e) => ended.push(name + (e.dropped ? ' dropped' : ' failed: ' + e.message)));
  };
  const running = (n) => until(() => page.workers.flatMap((w) => w.posted).length === n, 5000, 'render ' + n + ' running');

  // Asked for together, the live one goes first; one no longer wanted goes.
  await Promise.all([render('shown', 'A', 1), render('gone', 'B', 0), render('live', 'C', 2), render('shown too', 'D', 1)]);
  assert.deepEqual(ended, ['gone dropped', 'live', 'shown', 'shown too']);

  // Behind a running render: the live one goes ahead of it (the running
  // one waits again, first of its rank, its worker ended) and of those
  // asked for earlier; one no longer wanted is dropped at the next look.
  ended.length = 0;
  const first = render('first', slow, 1);
  await running(4);
  const later = [render('shown', 'A', 1), render('away', 'B', 1), render('live', 'C', 2)];
  rank.away = 0;
  await Promise.all([first, ...later]);
  assert.deepEqual(ended, ['away dropped', 'live', 'first', 'shown']);
  assert.equal(page.workers.length, 2);
  assert.deepEqual(page.workers[1].posted, ['C', slow, 'A']);

  // While a lead holds the worker, nothing ranked below it starts, even
  // with the worker free; once it lets go, the rest render in order.
  ended.length = 0;
  let holds = 2;
  renderer.lead(() => holds);
  const held = [render('shown', 'F', 1), render('shown too', 'G', 1)];
  await render('lead', 'H', 2);
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.deepEqual(ended, ['lead']);
  holds = 0;
  renderer.wake();
  await Promise.all(held);
  assert.deepEqual(ended, ['lead', 'shown', 'shown too']);
  assert.deepEqual(page.workers[1].posted.slice(-3), ['H', 'F', 'G']);

  // The running render no longer wanted: it runs on while nothing waits,
  // and ends (with its worker) once something wanted does.
  ended.length = 0;
  const alone = render('alone', slow, 1);
  await running(11);
  rank.alone = 0;
  await alone;
  const ending = render('ending', slow, 1);
  await running(12);
  rank.ending = 0;
  await render('next', 'E', 1);
  await ending;
  assert.deepEqual(ended, ['alone', 'ending dropped', 'next']);
  assert.equal(page.workers.length, 3);
  assert.equal(page.workers[1].terminated, true);
  assert.deepEqual(page.workers[2].posted, ['E']);
  page.close();
});

test('an answer sent while a thread of slow answers renders comes first; that thread renders when shown again', async (t) => {
  // Each a render of a few tenths of a second in the worker (more under load).
  const slow = (k) => '**Stored ' + k + '**\n\n' + '**bold** and *more* `code`\n  indented\n'.repeat(1500);
  const stored = [{
    id: 't-old', title: 'Old', createdAt: 1,
    messages: [1, 2, 3, 4].flatMap((k) => [{ role: 'user', content: 'q' + k }, { role: 'assistant', content: slow(k) }])
  }];
  const { page, busy, send, last, area } = await renderWorld(t, () => text('Short **answer**'), stored);
  await until(() => posted(page).length === 1, 5000, 'the first stored render');
  page.click('new-chat-btn');
  await send('short');
  assert.equal(last().querySelector('strong').textContent, 'answer');
  // The stored render the worker had ended with it; none was rendered after.
  assert.deepEqual(posted(page).map((x) => x.slice(0, 12)), ['**Stored 1**', 'Short **answ']);
  assert.equal(page.workers[0].terminated, true);

  page.$('chat-thread-list').querySelector('[data-thread-id="t-old"]').click();
  await until(() => !busy(), 120000, 'the stored thread drawn');
  assert.deepEqual([...area.querySelectorAll('.chat-bubble strong:first-child')].map((e) => e.textContent).filter((x) => x.startsWith('Stored')),
    ['Stored 1', 'Stored 2', 'Stored 3', 'Stored 4']);
  assert.equal(posted(page).length, 6);
});

test('at sign-out the worker drops every render of that sign-in, the running one with its worker', async (t) => {
  const slow = (k) => '**Stored ' + k + '**\n\n' + '**bold** and *more* `code`\n  indented\n'.repeat(1500);
  const stored = [{
    id: 't-old', title: 'Old', createdAt: 1,
    messages: [1, 2, 3].flatMap((k) => [{ role: 'user', content: 'q' + k }, { role: 'assistant', content: slow(k) }])
  }];
  const { world, page } = await renderWorld(t, () => text('unused'), stored);
  await until(() => posted(page).length === 1, 5000, 'the first stored render');
  page.click('logout-btn');
  await until(() => world.shell.named('clear_tessmar_auth').length === 1, 3000, 'sign-out');
  assert.equal(page.workers[0].terminated, true);
  // The two renders that waited are gone too: no worker takes them.
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal(page.workers.length, 1);
  assert.equal(posted(page).length, 1);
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
    ['- - x', 2],
    ['- - -', 0],
    ['> - * * *', 2],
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

// Lines whose markers marked does not nest: code, rules, a paragraph going
// on. Each is drawn; the deep ones, as marked's own tokens say, are refused.
test('the count before lexing refuses no text that marked nests within the limit', async () => {
  const page = await openPage({ shell: null });
  const { VelkMarkdown, marked } = page.window;
  const numbers = (n) => Array.from({ length: n }, (_, i) => (i + 1) + '.').join(' ');
  const cases = [
    ['a fenced line of prompts', 'Run:\n\n```\n' + '>>> '.repeat(22) + '\n```\n# After', false],
    ['a fenced line of quote marks', '~~~\n' + '>'.repeat(70) + '\n~~~', false],
    ['a fence in a list item', '- step\n\n  ```\n  ' + '> '.repeat(70) + '\n  ```', false],
    ['a rule of spaced dashes', '- '.repeat(70).trim() + '\n\n# Heading\n\n**bold**\n\n| a | b |\n|---|---|\n| 1 | 2 |', false],
    ['a rule of spaced stars', '* '.repeat(70).trim(), false],
    ['an indented code line', 'Code:\n\n    ' + '>'.repeat(70), false],
    ['numbers going on a paragraph', 'Counting\n' + numbers(70).replace(/^1\./, '2.'), false],
    ['a quote of a rule', '> ' + '- '.repeat(70).trim(), false],
    ['HTML to a blank line', '<div>\n' + '>'.repeat(70) + '\n</div>', false],
    ['deep quotes', '> '.repeat(70) + 'x', true],
    ['deep quote marks after a fence closed', '```\ncode\n```\n' + '>'.repeat(70), true],
    ['deep bullets', '- '.repeat(70) + 'x', true],
    ['a line of numbers from 1', numbers(70), true],
    ['quotes and lists', '> - 1. '.repeat(30) + 'x', true]
  ];
  for (const [name, md, deep] of cases) {
    const tokens = VelkMarkdown.tokenDepth(marked.lexer(md));
    assert.equal(tokens > 64, deep, name + ': ' + tokens + ' levels of tokens');
    assert.equal(VelkMarkdown.markerDepth(md) > 64, deep, name + ': counted ' + VelkMarkdown.markerDepth(md));
    if (deep) assert.throws(() => VelkMarkdown.toHtml(md), /nested deeper than 64 levels/, name);
    else assert.doesNotThrow(() => VelkMarkdown.toHtml(md), name);
  }
  assert.match(VelkMarkdown.toHtml(cases[3][1]), /^<hr>\n<h1>Heading<\/h1>\n<p><strong>bold<\/strong><\/p>\n<table>/);

  // Seeded mixes of the same pieces: whatever the count refuses, marked
  // nests deeper than the limit (or past its stack).
  let seed = 1234;
  const random = (n) => {
    seed = (seed + 0x6d2b79f5) | 0;
    let x = Math.imul(seed ^ (seed >>> 15), seed | 1);
    x ^= x + Math.imul(x ^ (x >>> 7), x | 61);
    return Math.floor(((x ^ (x >>> 14)) >>> 0) / 4294967296 * n);
  };
  const pick = (list) => list[random(list.length)];
  const MARKS = ['>', '> ', '>  ', '- ', '* ', '+ ', '-', '1. ', '2) ', '10. ', '1.', '-   ', '-     ', '\t', '  ', '    '];
  const RUNS = ['>', '> ', '- ', '* ', '+ ', '1. ', '2) '];
  const ENDS = ['', 'x', '```', '~~~', '````', '``` x', '- - -', '* * *', '---', '    >>>', '<div>', '<pre>', '1.', '2.', 'a | b', '|-|-|'];
  const INDENTS = ['', '', '', ' ', '  ', '   ', '    ', '      ', '\t'];
  const line = () => {
    const run = random(2) ? [pick(RUNS)] : [pick(RUNS), pick(RUNS), pick(MARKS)];
    const n = random(2) ? random(90) : random(4);
    let out = pick(INDENTS);
    for (let k = 0; k < n; k++) out += random(32) ? run[k % run.length] : pick(MARKS);
    return out + pick(ENDS);
  };
  let refused = 0;
  for (let k = 0; k < 3000; k++) {
    const lines = Array.from({ length: 1 + random(6) }, () => (random(5) ? (random(3) ? line() : pick(INDENTS) + pick(ENDS)) : ''));
    const md = lines.join(random(10) ? '\n' : '\r\n');
    if (VelkMarkdown.markerDepth(md) <= 64) continue;
    refused++;
    let tokens = Infinity;
    try { tokens = VelkMarkdown.tokenDepth(marked.lexer(md)); } catch (e) { /* past the stack */ }
    assert.ok(tokens > 64, JSON.stringify(md.slice(0, 200)) + ': ' + tokens + ' levels of tokens');
  }
  assert.ok(refused > 50, refused + ' refused');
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
  assert.deepEqual(await working.render('Hi **there**', 5000), [{ html: '<p>Hi <strong>there</strong></p>\n' }]);
  page.close();
});

test('an answer the parser makes no body of draws as nothing and stops no other answer', async (t) => {
  const answers = ['<frameset>', 'Fine **now**'];
  const { send, last, busy } = await renderWorld(t, (body, n) => text(answers[n - 1]));
  await send('frames');
  const empty = last();
  assert.equal(empty.textContent, '');
  await send('again');
  assert.equal(last().querySelector('strong').textContent, 'now');
  assert.equal(busy(), null);
  assert.ok(empty.isConnected);
});
