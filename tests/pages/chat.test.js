'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, until, plain } = require('./support/page.js');
const { makeWorld, connect, signIn, deferred } = require('./support/world.js');
const { sseData: sse } = require('../support/standin');
const { against } = require('../support/timing');

const enc = (text) => new TextEncoder().encode(text);
const text = (content) => sse({ choices: [{ delta: { content } }] });
const calls = (pieces) => sse({ choices: [{ delta: { tool_calls: pieces } }] });
const call = (index, id, name, args) => ({ index, id, function: { name, arguments: args } });

// Feeds the collector these byte chunks and answers what it collected.
function collect(page, chunks) {
  const seen = [];
  const c = new page.window.Chat.StreamCollector((t) => seen.push(t));
  for (const chunk of chunks) c.push(chunk);
  c.end();
  return { text: c.text, calls: plain(c.toolCalls()), seen };
}

test('the stream parser: lines and characters split over chunks, skipped lines, errors', async () => {
  const page = await openPage({ shell: null });
  const euro = enc(text('5 \u20ac'));
  const at = euro.indexOf(0xe2) + 1;
  const got = collect(page, [
    enc('data: {"choices":[{"delta":{"content":"Hel'), enc('lo"}}]}\n\n'),
    euro.slice(0, at), euro.slice(at),
    enc('data: {"choices":[{"delta":{"content":" A"}}]}\r\n\r\n'),
    enc('data:{"choices":[{"delta":{"content":"no blank"}}]}\n: comment\nevent: message\nid: 7\n'),
    enc('data: [DONE]\n'),
    enc('data: {not json}\ndata: {"choices":[]}\ndata: {"other":1}\n'),
    enc(sse({ error: true, detail: 'rate <limited>' })),
    enc(text(' B')),
    enc(sse({ error: 1 })),
    enc('data: {"choices":[{"delta":{"content":" end"}}]}')
  ]);
  assert.equal(got.text, 'Hello5 \u20ac A\n\nError: rate <limited> B\n\nError: Unknown error end');
  assert.deepEqual(got.seen, ['Hello', 'Hello5 \u20ac', 'Hello5 \u20ac A', 'Hello5 \u20ac A\n\nError: rate <limited> B',
    'Hello5 \u20ac A\n\nError: rate <limited> B\n\nError: Unknown error end']);
  assert.deepEqual(got.calls, []);

  // A last line without its line feed and a blank rest.
  assert.equal(collect(page, [enc(text('x') + '   ')]).text, 'x');
  assert.equal(collect(page, [enc('data: {"choices":[{"delta":{"content":"y"}}]}')]).text, 'y');
  assert.equal(collect(page, [enc(sse({ error: true, detail: { code: 429 } }))]).text, '\n\nError: {"code":429}');
  page.close();
});

test('tool-call pieces merge per index in numeric order', async () => {
  const page = await openPage({ shell: null });
  const got = collect(page, [
    enc(calls([call(1, 'call-b', 'velk_', '{"bridge')])),
    enc(calls([call(0, 'call-a', 'velk_list', '')])),
    enc(calls([{ index: 1, function: { name: 'discover', arguments: '_name":' } }, { index: 0, function: { name: '_tools' } }])),
    enc(calls([{ index: 1, id: 'call-b2', function: { arguments: '"sql"}' } }])),
    enc(calls([call(10, 'call-k', 'velk_list_pipelines', '{}'), call(2, 'call-c', 'velk_discover_reports', '')]))
  ]);
  assert.deepEqual(got.calls, [
    { id: 'call-a', type: 'function', function: { name: 'velk_list_tools', arguments: '' } },
    { id: 'call-b2', type: 'function', function: { name: 'velk_discover', arguments: '{"bridge_name":"sql"}' } },
    { id: 'call-c', type: 'function', function: { name: 'velk_discover_reports', arguments: '' } },
    { id: 'call-k', type: 'function', function: { name: 'velk_list_pipelines', arguments: '{}' } }
  ]);
  // A first piece without an id starts with an empty one.
  assert.deepEqual(collect(page, [enc(calls([{ index: 0, function: { name: 'velk_list_tools' } }]))]).calls,
    [{ id: '', type: 'function', function: { name: 'velk_list_tools', arguments: '' } }]);
  page.close();
});

// A signed-in page with the chat routes on the world's server. `chat` is
// called per request with the parsed body, its number and the request, and
// answers the SSE text.
async function chatWorld(t, { local = {}, chat } = {}) {
  const world = await makeWorld();
  const requests = [];
  world.server.routes['POST /api/ai/chat'] = async (req, body) => {
    const parsed = JSON.parse(body);
    requests.push(parsed);
    const answer = await chat(parsed, requests.length, req);
    if (typeof answer === 'object') return answer;
    return { headers: { 'Content-Type': 'text/event-stream' }, body: answer };
  };
  world.server.routes['GET /api/tools'] = () => ({ body: [{ id: 't-1', name: 'slack' }] });
  world.server.routes['POST /api/pipelines/p-1/start'] = () => ({ body: { run_id: 'r-1' } });
  const page = await openPage({ shell: world.shell, local });
  t.after(async () => { try { page.close(); } finally { await world.close(); } });
  await connect(page, world.server.base);
  await signIn(page);
  const Chat = page.window.Chat;
  const send = async (message) => {
    page.$('chat-input').value = message;
    page.enter('chat-input');
    await until(() => !Chat.isLoading, 20000, 'the turn');
  };
  return { world, page, Chat, requests, send };
}

const thread = (Chat) => plain(Chat.threads.find((x) => x.id === Chat.activeThreadId));

test('a turn: the request, tool rounds, and the closing text after 25 requests', async (t) => {
  const { world, page, Chat, requests, send } = await chatWorld(t, {
    chat: (body, n) => calls([call(0, 'c-' + n, 'velk_list_tools', '{}')]) + 'data: [DONE]\n\n'
  });
  await send('  List my tools  ');
  assert.equal(requests.length, 25);
  assert.equal(world.server.named('GET /api/tools'.split(' ')[1]).length, 25);
  const first = requests[0];
  assert.deepEqual(Object.keys(first), ['model', 'messages', 'tools', 'tool_choice', 'max_tokens', 'stream']);
  assert.deepEqual([first.model, first.tool_choice, first.max_tokens, first.stream], ['gpt-4.1', 'auto', 4096, true]);
  assert.equal(first.tools.length, 34);
  assert.deepEqual(first.messages, [{ role: 'user', content: 'List my tools' }]);
  assert.deepEqual(requests[1].messages.slice(1), [
    { role: 'assistant', content: null, tool_calls: [{ id: 'c-1', type: 'function', function: { name: 'velk_list_tools', arguments: '{}' } }] },
    { role: 'tool', content: JSON.stringify([{ id: 't-1', name: 'slack' }], null, 2), tool_call_id: 'c-1' }
  ]);
  const messages = thread(Chat).messages;
  assert.equal(messages.length, 1 + 25 * 2 + 1);
  assert.deepEqual(messages.at(-1), { role: 'assistant', tool_calls: null,
    content: "I've reached the maximum number of tool calls for this conversation turn. Please review what we have so far, and send a new message if you need me to continue." });
  assert.equal(page.$('send-chat-btn').disabled, false);
  // Stored under the account's keys.
  const stored = JSON.parse(page.window.localStorage.getItem('chat_threads_o-1'));
  assert.equal(stored[0].messages.length, messages.length);
  assert.equal(page.window.localStorage.getItem('chat_active_thread_o-1'), Chat.activeThreadId);
});

test('titles, rendering, inert markup and links', async (t) => {
  const answer = 'Hi **there** <img src=x id="send-chat-btn" name="n" style="position:fixed" onerror="window.__ran=1">' +
    '<script>window.__ran=2</script> [rel](/next) [web](https://example.test/a) [mail](mailto:a@b.test) ' +
    '<form action="/go"><button id="delete-confirm-ok">go</button></form>';
  const { page, Chat, send } = await chatWorld(t, { chat: () => text(answer.slice(0, 20)) + text(answer.slice(20)) });
  await send('x'.repeat(30));
  assert.equal(thread(Chat).title, 'x'.repeat(30));
  assert.equal(page.text('chat-thread-title'), 'x'.repeat(30));
  page.click('new-chat-btn');
  await send('y'.repeat(31));
  assert.equal(thread(Chat).title, 'y'.repeat(30) + '...');
  assert.deepEqual([...page.$('chat-thread-list').querySelectorAll('.chat-thread-name')].map((e) => e.textContent),
    ['y'.repeat(30) + '...', 'x'.repeat(30)]);

  const area = page.$('chat-messages');
  assert.equal(area.querySelector('.chat-message-user').textContent, 'y'.repeat(31));
  const bubble = area.querySelector('.chat-message-assistant .chat-bubble');
  assert.equal(bubble.querySelector('strong').textContent, 'there');
  assert.equal(bubble.querySelectorAll('script, [id], [name], [style], [onerror]').length, 0);
  assert.equal(page.window.__ran, undefined);
  assert.equal(page.document.querySelectorAll('#send-chat-btn').length, 1);

  const click = (el) => el.dispatchEvent(new page.window.MouseEvent('click', { bubbles: true, cancelable: true }));
  const links = [...bubble.querySelectorAll('a')];
  const before = page.shell.opened.length;
  for (const link of links) assert.equal(click(link), false, link.getAttribute('href'));
  await until(() => page.shell.opened.length === before + 2, 2000, 'the opener');
  assert.deepEqual(page.shell.opened.slice(before), ['https://example.test/a', 'mailto:a@b.test']);
  assert.equal(bubble.querySelectorAll('form, button').length, 0);
  assert.equal(bubble.textContent.includes('go'), true);
});

test('answer markup: classes only for code languages, nothing that styles, labels or submits', async () => {
  const page = await openPage({ shell: null });
  const render = (md) => {
    const box = page.document.createElement('div');
    box.appendChild(page.window.VelkUtils.renderMarkdown(md));
    return box;
  };
  const classes = (box) => [...box.querySelectorAll('[class]')].map((e) => e.nodeName + '.' + e.className);
  for (const [md, want] of [
    ['```py\nx = 1\n```', ['CODE.language-py']],
    ['<pre><code class="hljs language-c++ modal">x</code></pre>', ['CODE.language-c++']],
    ['<code class="modal">x</code> <p class="language-js">y</p> <span class="chat-bubble">z</span>', []],
    ['<div class="modal confirm-modal">cover</div>', []]
  ]) assert.deepEqual(classes(render(md)), want, md);

  const box = render('Text <style>p{color:red}</style><label for="logout-btn">Out</label><form action="/x">' +
    '<input form="f"><button formaction="/y">B</button><select><option>o</option></select><textarea>t</textarea></form>' +
    '<dialog open>D</dialog><link rel="stylesheet" href="/s.css"><svg><a xlink:href="/z"><text>S</text></a></svg>' +
    '<math><mi>m</mi></math><img src="/i.png" id="send-chat-btn" name="n" style="position:fixed">');
  assert.equal(box.querySelectorAll('style, link, label, form, input, button, select, textarea, dialog, svg, math, ' +
    '[for], [form], [formaction], [id], [name], [style]').length, 0, box.innerHTML);
  assert.equal(box.querySelectorAll('img[src="/i.png"]').length, 1);
  assert.match(box.textContent, /^Text Out/);

  // Attributes that point at other elements by id: each goes, its element
  // and text stay; attributes that name nothing else stay.
  const named = ['aria-owns', 'aria-labelledby', 'aria-describedby', 'aria-controls', 'aria-activedescendant',
    'aria-flowto', 'aria-details', 'aria-errormessage', 'aria-actions'].map((attr) =>
    [`<span ${attr}="delete-confirm-ok" aria-label="Plan" role="note">Allow</span>`, 'span', ['aria-label', 'role'], 'Allow']);
  for (const [md, selector, attrs, shown] of [...named,
    ['<table><tr><th>H</th></tr><tr><td headers="delete-confirm-title" colspan="1">cell</td></tr></table>', 'td', ['colspan'], 'cell'],
    ['<input type="checkbox" disabled list="chat-thread-list">', 'input', ['disabled', 'type'], '']
  ]) {
    const el = render(md).querySelector(selector);
    assert.deepEqual(el && el.getAttributeNames().sort(), attrs, md);
    assert.equal(el.textContent, shown, md);
  }

  // Inputs: only a task list's disabled checkbox stays, and of it nothing
  // that names a form or a field.
  const boxes = (got) => [...got.querySelectorAll('input')].map((i) => i.getAttributeNames().sort().join(' ') +
    (i.checked ? ' [checked]' : ''));
  for (const [md, want] of [
    ['- [x] done\n- [ ] open', ['checked disabled type [checked]', 'disabled type']],
    ['1. [X] first\n\n   more\n2. [ ] second', ['checked disabled type [checked]', 'disabled type']],
    ['<input type="CHECKBOX" disabled checked name="n" form="f" formaction="/x" id="send-chat-btn" style="position:fixed">',
      ['checked disabled type [checked]']],
    ['<input type="checkbox" checked>', []],
    ['<input type="checkbox" disabled="javascript:go()">', []],
    ['<input type="text" disabled value="v">', []],
    ['<input type="submit" disabled value="Send">', []],
    ['<input type="image" disabled src="/i.png">', []],
    ['<input disabled>', []],
    ['<input type="checkbox" disabled><input type="checkbox"><input type="radio" disabled>', ['disabled type']]
  ]) assert.deepEqual(boxes(render(md)), want, md);
  // A done item and an open one look different to the reader and to the page.
  const tasks = render('- [x] done\n- [ ] open');
  assert.deepEqual([...tasks.querySelectorAll('li')].map((li) => [li.textContent.trim(), li.querySelector('input').checked]),
    [['done', true], ['open', false]]);
  page.close();
});

test('tool groups, results and agent cards', async (t) => {
  const agentAnswers = {
    report: { agent: 'report', result: { valid: true, report: { report_id: 'r-1', report_name: '<b>Sales</b>', queries: [1, 2], aggregation_type: 'sum' } } },
    pipeline: { agent: 'pipeline', result: { valid: false, error: 'bad <yaml>', suggestions: ['fix <it>'] } }
  };
  const { world, page, send } = await chatWorld(t, {
    chat: (body, n) => (n === 1
      ? calls([call(0, 'a', 'velk_create_report', '{"prompt":"<p>"}'), call(1, 'b', 'velk_create_pipeline', '{"prompt":"q"}'), call(2, 'c', 'velk_list_tools', 'not json')]) + text('Done <i>x</i>')
      : text('All set.'))
  });
  world.server.routes['POST /api/ai/agent/report'] = () => ({ body: agentAnswers.report });
  world.server.routes['POST /api/ai/agent/pipeline'] = () => ({ body: agentAnswers.pipeline });
  await send('build');
  const area = page.$('chat-messages');
  const group = area.querySelector('.chat-tool-group');
  assert.equal(group.querySelector('.chat-tool-label').textContent, 'Agent working on create report');
  // The group comes before the answer's own text.
  assert.ok(group.compareDocumentPosition(area.querySelector('.chat-message-assistant')) & page.window.Node.DOCUMENT_POSITION_FOLLOWING);
  assert.equal(area.querySelector('.chat-message-assistant i').textContent, 'x');
  const pres = [...group.querySelectorAll('.chat-tool-detail pre')].map((p) => p.textContent);
  assert.deepEqual(pres.slice(0, 2), ['velk_create_report', '{\n  "prompt": "<p>"\n}']);
  assert.ok(pres.includes('not json'));
  assert.equal(group.querySelectorAll('.chat-tool-result-label').length, 1);
  const toggle = group.querySelector('.chat-tool-toggle');
  toggle.click();
  assert.ok(toggle.classList.contains('expanded') && group.querySelector('.chat-tool-detail').classList.contains('expanded'));

  const cards = [...group.querySelectorAll('.agent-card')];
  assert.equal(cards.length, 2);
  assert.ok(cards[0].classList.contains('agent-ok'));
  assert.match(cards[0].querySelector('.agent-card-header').textContent, /^\u2713Report CreatedSuccess/);
  assert.match(cards[0].textContent, /Name: <b>Sales<\/b>/);
  assert.match(cards[0].textContent, /Queries: 2/);
  assert.match(cards[0].textContent, /Aggregation: sum\(\?\)/);
  assert.ok(cards[1].classList.contains('agent-err'));
  assert.match(cards[1].querySelector('.agent-card-header').textContent, /^\u2717Pipeline CreatedFailed/);
  assert.match(cards[1].textContent, /Error: bad <yaml>/);
  assert.equal(cards[1].querySelector('.agent-list li').textContent, 'fix <it>');
  assert.equal(group.querySelectorAll('b, yaml, it').length, 0);
  cards[1].querySelector('.agent-card-header').click();
  assert.ok(cards[1].classList.contains('expanded'));
  assert.equal(area.querySelectorAll('.chat-message-assistant').length, 2);
});

test('write tools ask: Cancel declines without a call, Allow runs it', async (t) => {
  const { world, page, Chat, requests } = await chatWorld(t, {
    chat: (body, n) => (n === 1 ? calls([call(0, 'w-1', 'velk_execute_pipeline', '{"pipeline_id":"p-1","input_data":{"a":"<b>"}}'),
      call(1, 'w-2', 'velk_execute_pipeline', '{"pipeline_id":"p-1"}'), call(2, 'r-1', 'velk_list_tools', '')]) : text('ok'))
  });
  page.$('chat-input').value = 'run it';
  page.click('send-chat-btn');
  const dialog = page.$('delete-confirm-modal');
  await until(() => !dialog.classList.contains('hidden'), 3000, 'the first question');
  assert.equal(page.text('delete-confirm-title'), 'Allow velk_execute_pipeline?');
  assert.equal(page.text('delete-confirm-message'), '{\n  "pipeline_id": "p-1",\n  "input_data": {\n    "a": "<b>"\n  }\n}');
  assert.equal(page.text('delete-confirm-ok'), 'Allow');
  page.click('delete-confirm-cancel');
  await until(() => !dialog.classList.contains('hidden') && page.text('delete-confirm-message') === '{\n  "pipeline_id": "p-1"\n}', 3000, 'the second question');
  assert.equal(world.server.named('/api/pipelines/p-1/start').length, 0);
  page.click('delete-confirm-ok');
  await until(() => !Chat.isLoading, 3000, 'the turn');
  assert.equal(page.text('delete-confirm-ok'), 'Delete');
  assert.equal(world.server.named('/api/pipelines/p-1/start').length, 1);
  assert.equal(world.server.named('/api/tools').length, 1);
  assert.deepEqual(requests[1].messages.filter((m) => m.role === 'tool').map((m) => [m.tool_call_id, m.content]), [
    ['w-1', '{"error":"The user declined this action."}'],
    ['w-2', JSON.stringify({ run_id: 'r-1' }, null, 2)],
    ['r-1', JSON.stringify([{ id: 't-1', name: 'slack' }], null, 2)]
  ]);
});

test('threads: new, switch, delete, clear; ids of one millisecond stay apart', async (t) => {
  const { page, Chat, send } = await chatWorld(t, { chat: () => text('answer') });
  await send('first thread');
  const firstId = Chat.activeThreadId;
  const realNow = page.window.Date.now;
  page.window.Date.now = () => 1700000000000;
  page.click('new-chat-btn');
  page.click('new-chat-btn');
  page.window.Date.now = realNow;
  assert.deepEqual(plain(Chat.threads.slice(0, 2).map((x) => x.id)), ['1700000000001', '1700000000000']);
  assert.equal(page.text('chat-messages'), 'Start a new conversation. Try asking about your data!');

  const item = (id) => page.$('chat-thread-list').querySelector('[data-thread-id="' + id + '"]');
  item(firstId).querySelector('.chat-thread-name').click();
  assert.equal(Chat.activeThreadId, firstId);
  assert.equal(page.text('chat-thread-title'), 'first thread');
  assert.ok(item(firstId).classList.contains('active'));
  assert.equal(page.window.localStorage.getItem('chat_active_thread_o-1'), firstId);

  // Deleting another thread does not select it.
  item('1700000000000').querySelector('.chat-thread-delete').click();
  assert.equal(Chat.activeThreadId, firstId);
  assert.equal(Chat.threads.length, 2);

  page.click('clear-chat-btn');
  assert.deepEqual(thread(Chat), { id: firstId, title: 'New Chat', createdAt: thread(Chat).createdAt, messages: [] });
  assert.equal(page.text('chat-thread-title'), 'New Chat');

  for (const id of Chat.threads.map((x) => x.id)) item(id).querySelector('.chat-thread-delete').click();
  assert.equal(Chat.threads.length, 1);
  assert.deepEqual([thread(Chat).title, thread(Chat).messages], ['New Chat', []]);
  assert.equal(JSON.parse(page.window.localStorage.getItem('chat_threads_o-1')).length, 1);
});

test('a stored thread of odd shape opens and sends; missing results are answered', async (t) => {
  const stored = [
    null, 5, { id: 7, messages: [] }, { id: 'no-messages' },
    {
      id: 't-1', title: 'Old', createdAt: 1, messages: [
        { role: 'user', content: 'hi' },
        { role: 'assistant', content: '', tool_calls: [
          { id: 'c-1', type: 'function', function: { name: 'velk_read', arguments: '{bad' } },
          { id: 'c-2', type: 'function', function: { name: 'velk_discover_reports', arguments: '' } }] },
        { role: 'tool', content: 'not json', tool_call_id: 'c-1' },
        { role: 'tool', content: JSON.stringify({ agent: 'pipeline', result: { valid: 'yes', yaml: 'a: 1', validation_errors: 'many' } }), tool_call_id: 'x' },
        { role: 'tool', content: JSON.stringify({ agent: 'tool', result: { tool: { auth: 'none', endpoints: 'x' } } }), tool_call_id: 'y' },
        { role: 'tool', content: JSON.stringify({ agent: 'report', result: 'broken' }), tool_call_id: 'z' },
        { role: 'assistant', content: 'Earlier answer', tool_calls: 'odd' },
        7, { role: 'system', content: 'ignored' }
      ]
    },
    { id: 't-2', title: 'Other', createdAt: 2, messages: [] }
  ];
  const { page, Chat, requests, send } = await chatWorld(t, {
    local: { 'chat_threads_o-1': JSON.stringify(stored), 'chat_active_thread_o-1': 'gone' },
    chat: () => text('fine')
  });
  assert.deepEqual(plain(Chat.threads.map((x) => x.id)), ['t-1', 't-2']);
  assert.equal(Chat.activeThreadId, 't-1');
  const area = page.$('chat-messages');
  assert.ok(area.querySelector('.chat-tool-detail').textContent.includes('{bad'));
  assert.equal(area.querySelectorAll('.agent-card').length, 3);
  assert.match(area.textContent, /Earlier answer/);
  await send('again');
  assert.deepEqual(requests[0].messages.slice(1, 5), [
    { role: 'assistant', content: null, tool_calls: stored[4].messages[1].tool_calls },
    { role: 'tool', content: 'not json', tool_call_id: 'c-1' },
    { role: 'tool', content: stored[4].messages[3].content, tool_call_id: 'x' },
    { role: 'tool', content: stored[4].messages[4].content, tool_call_id: 'y' }
  ]);
  assert.deepEqual(requests[0].messages.slice(6, 8), [
    { role: 'tool', content: '{"error":"The tool call did not complete."}', tool_call_id: 'c-2' },
    { role: 'assistant', content: 'Earlier answer' }
  ]);
  assert.equal(thread(Chat).messages.length, stored[4].messages.length + 2);
  assert.equal(thread(Chat).messages.at(-1).content, 'fine');

  // Stored text that is not JSON, or not a list, starts empty.
  for (const raw of ['{broken', '{"threads":[]}']) {
    page.window.localStorage.setItem('chat_threads_o-1', raw);
    page.window.Chat.init();
    assert.equal(Chat.threads.length, 1, raw);
    assert.equal(thread(Chat).title, 'New Chat');
  }
  assert.ok(page.logs.some((l) => l.text.startsWith('Failed to load chat threads:')));
});

test('a turn stops when its thread is cleared or its sign-in ends', async (t) => {
  const held = [];
  const { world, page, Chat, requests } = await chatWorld(t, {
    chat: (body, n) => {
      const d = deferred();
      held.push(d);
      return d.promise.then(() => calls([call(0, 'c-' + n, 'velk_list_tools', '{}')]));
    }
  });
  page.$('chat-input').value = 'one';
  page.click('send-chat-btn');
  await until(() => held.length === 1, 3000, 'the request');
  const cleared = Chat.activeThreadId;
  page.click('clear-chat-btn');
  held[0].resolve();
  await until(() => !Chat.isLoading, 3000, 'the turn end');
  assert.equal(world.server.named('/api/tools').length, 0);
  assert.deepEqual(thread(Chat).messages, []);
  assert.equal(JSON.parse(page.window.localStorage.getItem('chat_threads_o-1')).find((x) => x.id === cleared).messages.length, 0);

  // Deleted mid-turn: no tool call, and the thread does not come back.
  page.click('new-chat-btn');
  page.$('chat-input').value = 'doomed';
  page.click('send-chat-btn');
  await until(() => held.length === 2, 3000, 'the request of the deleted thread');
  const doomed = Chat.activeThreadId;
  Chat.deleteThread(doomed);
  held[1].resolve();
  await until(() => !Chat.isLoading, 3000, 'the turn end');
  await new Promise((r) => setTimeout(r, 50));
  assert.equal(world.server.named('/api/tools').length, 0);
  assert.equal(JSON.parse(page.window.localStorage.getItem('chat_threads_o-1')).some((x) => x.id === doomed), false);

  // Mid-turn sign-out and a sign-in as another account: the old turn stops,
  // the new account may send at once.
  page.$('chat-input').value = 'two';
  page.click('send-chat-btn');
  await until(() => held.length === 3, 3000, 'the third request');
  page.click('logout-btn');
  await until(() => world.shell.named('clear_tessmar_auth').length === 1, 3000, 'sign-out');
  world.claims = { ...world.claims, oid: 'o-2' };
  await signIn(page);
  assert.equal(Chat.isLoading, false);
  assert.deepEqual(plain(Chat.threads.map((x) => x.title)), ['New Chat']);
  held[2].resolve();
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(world.server.named('/api/tools').length, 0);
  assert.equal(requests.length, 3);
  const first = JSON.parse(page.window.localStorage.getItem('chat_threads_o-1'));
  assert.equal(first.find((x) => x.title === 'two').messages.length, 1);
  assert.equal(page.window.localStorage.getItem('chat_threads_o-2') !== null, true);
  assert.equal(page.$('chat-messages').textContent, 'Start a new conversation. Try asking about your data!');
});

test('failures: not signed in, a refused request, the context dialog', async (t) => {
  const { world, page, Chat, send } = await chatWorld(t, { chat: () => ({ status: 429, body: { detail: 'Slow <down>' } }) });
  await send('hello');
  const error = page.$('chat-messages').querySelector('.chat-error');
  assert.equal(error.textContent, 'Error: Slow <down>');
  assert.equal(thread(Chat).messages.length, 1);

  world.server.routes['GET /api/ai/context'] = () => ({
    body: { system_prompt: 'Be <nice>', total_bridges: 1, bridges: [{ display_name: '<SQL>', system: 'MSSQL', name: 'sql-1' }] }
  });
  page.click('show-context-btn');
  await until(() => page.text('context-content').includes('System Prompt'), 3000, 'the context');
  assert.ok(!page.$('context-modal').classList.contains('hidden'));
  assert.equal(page.$('context-content').querySelector('pre').textContent, 'Be <nice>');
  assert.equal(page.$('context-content').querySelector('li').textContent, '<SQL> (MSSQL, bridge_name: "sql-1")');
  assert.match(page.text('context-content'), /Available Bridges \(1\)/);
  page.click('context-modal-close');
  assert.ok(page.$('context-modal').classList.contains('hidden'));
  world.server.routes['GET /api/ai/context'] = () => ({ status: 500, body: { detail: 'no <ctx>' } });
  page.click('show-context-btn');
  await until(() => page.text('context-content').startsWith('Failed'), 3000, 'the failure');
  assert.equal(page.text('context-content'), 'Failed to load context: no <ctx>');

  page.click('logout-btn');
  await until(() => page.window.App.api === null, 3000, 'sign-out');
  page.$('chat-input').value = 'x';
  page.click('send-chat-btn');
  assert.equal(page.$('chat-messages').querySelector('.chat-error:last-child').textContent, 'Not connected to tessmar. Please sign in first.');
  page.click('show-context-btn');
  assert.deepEqual(page.alerts, ['Not connected to tessmar.']);
});

// An answer as one event per `size` characters.
const inPieces = (answer, size) => {
  let out = '';
  for (let i = 0; i < answer.length; i += size) out += text(answer.slice(i, i + size));
  return out;
};
const fill = (shape, length) => shape.repeat(Math.ceil(length / shape.length)).slice(0, length);

test('answers of shapes that are slow to parse end in time proportional to plain text of their length', async (t) => {
  let answer = '';
  const { page, Chat, send } = await chatWorld(t, { chat: () => inPieces(answer, 3) + 'data: [DONE]\n\n' });
  // One turn in a thread of its own, timed by the CPU it took (page and
  // server share this process): on a machine busy past its cores the wall
  // time of a turn that computes stretches several times more than that of
  // one that mostly waits.
  const turn = async (content) => {
    answer = content;
    page.click('new-chat-btn');
    const started = process.cpuUsage();
    await send('q');
    const used = process.cpuUsage(started);
    assert.equal(thread(Chat).messages.at(-1).content, content);
    return (used.user + used.system) / 1000;
  };
  const length = 4000;
  const plainText = fill('plain text ', length);
  // Grown with the square of the length, a 4,000-character turn takes
  // hundreds of times as long as plain text; linear work stays well within
  // (the slowest shape, "*a", about 10 times; 25 with the other page tests
  // running beside it, whose load falls on one side's rounds more than the
  // other's).
  for (const shape of ['[](', '[x](', '![x](', '>', '> ', '*a', '`', '[', '<']) {
    const { took, base, ratio } = await against(() => turn(plainText), () => turn(fill(shape, length)));
    assert.ok(ratio < 50, `${JSON.stringify(shape)}: ${took.toFixed(0)} ms against ${base.toFixed(0)} ms of plain text`);
    assert.equal(page.$('chat-messages').querySelectorAll('.chat-message-assistant').length, 1, shape);
  }
});

test('each message is drawn once, the live answer at most once a frame, the final text always', async (t) => {
  const first = 'Looking **up** your tools, ' + 'one piece at a time. '.repeat(10);
  const second = 'Here they are: *slack*.';
  const { world, page, Chat, send } = await chatWorld(t, {
    chat: (body, n, req) => {
      if (n === 1) return inPieces(first, 1) + calls([call(0, 'c-1', 'velk_list_tools', '{}')]);
      if (n === 2) return inPieces(second, 1);
      // A stream that breaks right after its last piece.
      const rest = inPieces('Cut *short* here', 1);
      req.socket.end('HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n' +
        Buffer.byteLength(rest).toString(16) + '\r\n' + rest + '\r\n');
      return new Promise(() => {});
    }
  });
  const area = page.$('chat-messages');
  let changes = 0;
  new page.window.MutationObserver((records) => { changes += records.length; })
    .observe(area, { childList: true, subtree: true, characterData: true });
  const bubbles = () => [...area.querySelectorAll('.chat-message-assistant .chat-bubble')];
  // The tool call waits until the first answer is drawn.
  const held = deferred();
  let early = null;
  world.server.routes['GET /api/tools'] = async () => {
    await until(() => bubbles().length === 1, 3000, 'the first answer');
    early = bubbles()[0];
    await held.promise;
    return { body: [] };
  };
  page.$('chat-input').value = 'list them';
  page.enter('chat-input');
  await until(() => early, 5000, 'the tool call');
  held.resolve();
  await until(() => !Chat.isLoading, 5000, 'the turn');
  await new Promise((r) => setTimeout(r, 0));
  // Five draws of the thread, and far fewer changes in all than the 241 pieces.
  assert.ok(changes < 40, changes + ' changes');
  const drawn = bubbles();
  assert.ok(drawn[0] === early, 'the first answer drawn again after its results came');
  assert.deepEqual(drawn.map((b) => b.textContent.trim()),
    ['Looking up your tools, ' + 'one piece at a time. '.repeat(10).trim(), 'Here they are: slack.']);
  assert.equal(page.$('streaming-msg'), null);

  // Drawn again, the thread shows the same elements: nothing is rendered twice.
  const answered = Chat.activeThreadId;
  page.click('new-chat-btn');
  page.$('chat-thread-list').querySelector('[data-thread-id="' + answered + '"]').click();
  await send('more');
  const now = bubbles();
  assert.equal(now.length, 3);
  assert.ok(now[0] === drawn[0] && now[1] === drawn[1]);
  assert.equal(now[2].textContent.trim(), 'Cut short here');
  assert.equal(now[2].querySelector('em').textContent, 'short');
  assert.match(area.lastElementChild.textContent, /^Error: /);
});

test('an answer that cannot be rendered shows as its text; its thread still sends, and opens after a restart', async (t) => {
  const deep = '>'.repeat(20000);
  const { world, page, Chat, requests, send } = await chatWorld(t, {
    chat: (body) => text(body.messages.at(-1).content === 'quote me' ? deep : 'Fine **now**')
  });
  page.click('new-chat-btn');
  await send('other thread');
  page.click('new-chat-btn');
  await send('quote me');
  const poisoned = Chat.activeThreadId;
  const area = page.$('chat-messages');
  const last = () => [...area.querySelectorAll('.chat-message-assistant .chat-bubble')].at(-1);
  // (Compared as a truth: a failure would print the 20,000 characters.)
  assert.ok(last().textContent === deep, last().textContent.slice(0, 40));
  assert.equal(area.querySelectorAll('blockquote').length, 0);
  await send('again');
  assert.equal(requests.length, 3);
  assert.ok(requests[2].messages.map((m) => m.content).join('|') === 'quote me|' + deep + '|again');
  assert.equal(last().querySelector('strong').textContent, 'now');
  const texts = (p) => [...p.$('chat-messages').querySelectorAll('.chat-bubble')].map((b) => b.textContent.trim());

  // The window again, on the same storage, with the poisoned thread open.
  const local = {};
  for (let i = 0; i < page.window.localStorage.length; i++) {
    const key = page.window.localStorage.key(i);
    local[key] = page.window.localStorage.getItem(key);
  }
  const again = await openPage({ shell: world.shell, local });
  t.after(() => again.close());
  await connect(again, world.server.base);
  await signIn(again);
  assert.equal(again.window.Chat.activeThreadId, poisoned);
  assert.equal(again.text('chat-thread-title'), 'quote me');
  const shown = texts(again);
  assert.ok(shown.join('|') === 'quote me|' + deep + '|again|Fine now', shown.map((x) => x.slice(0, 40)).join('|'));
  assert.deepEqual([...again.$('chat-thread-list').querySelectorAll('.chat-thread-name')].map((e) => e.textContent),
    ['quote me', 'other thread', 'New Chat']);
});

test('markup that a second parse would move out stays in its own bubble', async (t) => {
  const payload = (inner) => `<ul><li><div>${inner}</div>OUTSIDE <img width="4000" height="3000" src="data:,"></li></ul>`;
  let answer = '';
  const { page, send } = await chatWorld(t, { chat: () => text(answer) });
  for (const inner of ['<table><li>x</li></table>', '<button><li>x</li></button>', '<object><li>x</li></object>',
    '<form><li>x</li></form>', '<dd><li>x</li></dd>']) {
    answer = payload(inner);
    await send('try ' + inner);
    const area = page.$('chat-messages');
    const bubbles = [...area.querySelectorAll('.chat-message-assistant .chat-bubble')];
    const own = bubbles.at(-1);
    assert.ok(own.textContent.includes('OUTSIDE'), inner + ': ' + own.textContent);
    assert.equal(own.querySelectorAll('img').length, 1, inner);
    // Nothing of any answer outside its bubble.
    assert.equal(area.querySelectorAll('img').length, bubbles.length, inner);
    const loose = [...area.childNodes].filter((n) => !(n.nodeType === 1 && n.classList.contains('chat-message')));
    assert.deepEqual(loose.map((n) => n.textContent), [], inner);
    assert.ok([...area.querySelectorAll('.chat-message')].every((m) => m.children.length === 1 &&
      m.firstElementChild.classList.contains('chat-bubble')), inner);
  }
});

test('tool calls and results nested too deep to print again show as their text; the thread opens and sends', async (t) => {
  const deep = '['.repeat(20000) + ']'.repeat(20000);
  const stored = [{
    id: 't-1', title: 'Deep', createdAt: 1, messages: [
      { role: 'user', content: 'hi' },
      { role: 'assistant', content: '', tool_calls: [{ id: 'c-1', type: 'function', function: { name: 'velk_list_tools', arguments: deep } }] },
      { role: 'tool', content: deep, tool_call_id: 'c-1' },
      { role: 'tool', content: '{"agent":"report","result":{"valid":true,"report":' + deep + '}}', tool_call_id: 'c-2' },
      { role: 'assistant', content: 'Earlier answer' },
      // Nothing prints this card again: it goes, its neighbours stay.
      { role: 'assistant', content: '', tool_calls: [{ id: 'c-3', type: 'function', function: { name: 'velk_create_pipeline', arguments: '{}' } }] },
      { role: 'tool', content: '{"agent":"pipeline","result":{"valid":false,"error":"bad","suggestions":[' + deep + ']}}', tool_call_id: 'c-3' },
      { role: 'assistant', content: 'Last answer' }
    ]
  }];
  const { page, requests, send } = await chatWorld(t, {
    local: { 'chat_threads_o-1': JSON.stringify(stored), 'chat_active_thread_o-1': 't-1' },
    chat: () => text('fine')
  });
  const area = page.$('chat-messages');
  assert.equal(page.text('chat-thread-title'), 'Deep');
  assert.ok(area.querySelector('.chat-tool-args').textContent === deep);
  assert.ok(area.querySelector('.chat-tool-result').textContent === deep);
  const card = area.querySelector('.chat-tool-group .agent-card');
  assert.match(card.querySelector('.agent-card-header').textContent, /^\u2713Report CreatedSuccess/);
  assert.ok(card.querySelector('.agent-section pre').textContent === stored[0].messages[3].content);
  assert.deepEqual([...area.querySelectorAll('.chat-message-assistant .chat-bubble')].map((b) => b.textContent.trim()),
    ['Earlier answer', 'Last answer']);
  await send('again');
  assert.equal(requests.length, 1);
  assert.equal([...area.querySelectorAll('.chat-bubble')].at(-1).textContent.trim(), 'fine');
});
