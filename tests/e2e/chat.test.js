'use strict';
// The AI chat in the real window: streamed answers, tool rounds with the
// consent question, agent cards, failures, threads per account.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { By, Key } = require('selenium-webdriver');
const { waitFor, Driver, inPage, screenshot, clickShown } = require('../support/harness');
const { startWorld } = require('../support/tessmar');
const { sseData } = require('../support/standin');
const { DONE, textChunk, streamedAnswer } = require('../support/chat-turns');
const { against } = require('../support/timing');

let world;
let driver;
let standin;
let chat;

const toolChunk = (pieces) => sseData({ choices: [{ delta: { tool_calls: pieces } }] });
const piece = (index, id, name, args) => ({ index, id, type: 'function', function: { name, arguments: args } });

const js = (script, ...args) => driver.executeScript(script, ...args);
// Answers are rendered off the page's thread: a bubble is busy until its
// Markdown is drawn.
const drawn = () => waitFor(() => js('return !document.querySelector("#chat-messages .chat-bubble[aria-busy]")'),
  { what: 'the answers drawn' });
const idle = async () => {
  await waitFor(() => js('return !Chat.isLoading'), { what: 'the end of the turn' });
  await drawn();
};
const click = (selector) => clickShown(driver, selector);
const textOf = (selector) => js('var e = document.querySelector(arguments[0]); return e ? e.textContent.trim() : null', selector);
// The last tool-call group of the message area, or an element inside it.
const inLastGroup = (selector) => js('var g = Array.from(document.querySelectorAll("#chat-messages .chat-tool-group")).pop();' +
  'var e = g && (arguments[0] ? g.querySelector(arguments[0]) : g); return e ? e.textContent.trim() : null', selector || '');
const clickInLastGroup = (selector) => js('Array.from(document.querySelectorAll("#chat-messages .chat-tool-group")).pop().querySelector(arguments[0]).click()', selector);
const messages = () => js('return Chat.threads.find(function (t) { return t.id === Chat.activeThreadId; }).messages');

// What the browser shim was asked to open once more than `count` entries.
const openedSince = (count) => waitFor(() => {
  const now = world.app.profile.opened();
  return now.length > count ? now : null;
}, { what: 'the opener' });


async function send(text) {
  const input = await driver.findElement(By.id('chat-input'));
  await input.sendKeys(text, Key.ENTER);
}

async function openChat() {
  await click('.nav-item[data-view="chat"]');
  await waitFor(() => js('return document.getElementById("view-chat").classList.contains("active")'), { what: 'the chat view' });
  await drawn();
}

// The window closed and started again on the same profile (its storage kept):
// a new driver process, since one session's end takes its browser with it.
async function reopen() {
  const old = world.app.wd;
  await old.stop();
  // The world's teardown closes whichever driver is current.
  world.app.wd = await new Driver({ profile: world.app.profile, display: old.display, env: old.extraEnv, prompts: old.prompts }).start();
  return world.app.wd.open();
}

function routes() {
  chat = standin.queue();
  standin.on('POST', '/api/ai/chat', chat);
}

before(async () => {
  world = await startWorld();
  ({ driver, standin } = world);
  routes();
  await world.tessmar.signIn(driver);
  await openChat();
});

after(async () => {
  if (world) await world.close();
});

test('a streamed answer shows while the rest is held; markup stays inert; links', async () => {
  const gate = standin.gate();
  chat.push(standin.streamed([
    textChunk('Hello **wor'),
    textChunk('ld** <img src="x" id="send-chat-btn" style="position:fixed;inset:0" onerror="window.__ran=1"> [rel](/next) [web](https://example.test/docs)'),
    gate,
    textChunk(' and more'),
    DONE
  ]));
  await js('window.__marker = "still here"');
  await send('<b>T</b><script>window.__ran=2</script> a long title');
  await gate.arrived;
  await waitFor(() => js('var e = document.getElementById("streaming-msg"); return e && e.textContent.indexOf("Hello world") !== -1'),
    { what: 'the live answer' });
  assert.equal(await js('return Chat.isLoading'), true);
  assert.equal(await js('return document.getElementById("send-chat-btn").disabled'), true);
  assert.equal(await textOf('#streaming-msg strong'), 'world');
  gate.open();
  await idle();
  assert.match(await textOf('#chat-messages .chat-message-assistant:last-child'), /Hello world\s+rel web and more$/);

  // Titles, the user's text and answers are text or cleaned markup.
  assert.equal(await textOf('#chat-thread-title'), '<b>T</b><script>window.__ran=2...');
  assert.equal(await textOf('#chat-messages .chat-message-user'), '<b>T</b><script>window.__ran=2</script> a long title');
  assert.equal(await js('return document.querySelectorAll("#chat-thread-list b, #chat-messages b, #chat-messages script").length'), 0);
  assert.equal(await js('return document.querySelectorAll("#chat-messages [id], #chat-messages [style], #chat-messages [onerror]").length'), 0);
  assert.equal(await js('return document.querySelectorAll("#send-chat-btn").length'), 1);
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(await js('return window.__ran === undefined'), true);

  // A relative link leaves the app where it is; a web link goes to the opener.
  const opened = world.app.profile.opened().length;
  await js('Array.from(document.querySelectorAll("#chat-messages a")).find(function (a) { return a.textContent === "rel"; }).click()');
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await js('return window.__marker'), 'still here');
  assert.equal(world.app.profile.opened().length, opened);
  await js('Array.from(document.querySelectorAll("#chat-messages a")).find(function (a) { return a.textContent === "web"; }).click()');
  const list = await openedSince(opened);
  assert.deepEqual(list.slice(opened), ['https://example.test/docs']);
  assert.equal(await js('return window.__marker'), 'still here');
});

test('tools: a read runs at once, writes ask first, Allow runs and Cancel declines', async () => {
  standin.on('GET', '/api/tools', { json: [{ id: 't-1', name: '<img src=x onerror="window.__ran=4">' }] });
  standin.on('POST', '/api/pipelines/p-1/start', { json: { run_id: 'run-1' } });
  standin.on('POST', '/api/file-references', { json: { id: 'f-1' } });
  const writeArgs = '{"pipeline_id":"p-1","input_data":{"note":"<img src=x onerror=window.__ran=3>"}}';
  chat.push(standin.streamed([
    toolChunk([piece(0, 'r1', 'velk_list_tools', '')]),
    toolChunk([piece(1, 'w1', 'velk_execute_', '{"pipeline_id"'), piece(2, 'w2', 'velk_create_file_reference', '{"name":"n","display_name":"N","content":"c"}')]),
    toolChunk([{ index: 1, function: { name: 'pipeline', arguments: writeArgs.slice('{"pipeline_id"'.length) } }]),
    DONE
  ]), standin.streamed([textChunk('Done.'), DONE]));
  const before = chat.count;
  await send('run the pipeline');

  await waitFor(() => js('return !document.getElementById("delete-confirm-modal").classList.contains("hidden")'), { what: 'the first question' });
  assert.equal(standin.named('GET', '/api/tools').length, 1);
  assert.equal(await textOf('#delete-confirm-title'), 'Allow velk_execute_pipeline?');
  assert.equal(await textOf('#delete-confirm-message'), JSON.stringify(JSON.parse(writeArgs), null, 2));
  assert.equal(await textOf('#delete-confirm-ok'), 'Allow');
  assert.equal(await js('return document.querySelectorAll("#delete-confirm-message *").length'), 0);
  assert.equal(standin.named('POST', '/api/pipelines/p-1/start').length, 0);
  await click('#delete-confirm-ok');

  await waitFor(async () => (await textOf('#delete-confirm-title')) === 'Allow velk_create_file_reference?' &&
    js('return !document.getElementById("delete-confirm-modal").classList.contains("hidden")'), { what: 'the second question' });
  assert.equal(standin.named('POST', '/api/pipelines/p-1/start').length, 1);
  await click('#delete-confirm-cancel');
  await idle();
  assert.equal(standin.named('POST', '/api/file-references').length, 0);
  assert.equal(chat.count, before + 2);
  const tools = chat.bodies[before + 1].messages.filter((m) => m.role === 'tool');
  assert.deepEqual(tools.map((m) => [m.tool_call_id, m.content]), [
    ['r1', JSON.stringify([{ id: 't-1', name: '<img src=x onerror="window.__ran=4">' }], null, 2)],
    ['w1', JSON.stringify({ run_id: 'run-1' }, null, 2)],
    ['w2', '{"error":"The user declined this action."}']
  ]);

  // The group, opened, shows names, arguments and results as text.
  await clickInLastGroup('.chat-tool-toggle');
  assert.equal(await js('var d = Array.from(document.querySelectorAll("#chat-messages .chat-tool-detail")).pop(); return getComputedStyle(d).display'), 'block');
  const detail = await inLastGroup('.chat-tool-detail');
  assert.match(detail, /velk_execute_pipeline/);
  assert.match(detail, /"note": "<img src=x onerror=window.__ran=3>"/);
  assert.equal(await inLastGroup('.chat-tool-label'), 'Used 3 tools');
  assert.equal(await js('return document.querySelectorAll("#chat-messages .chat-tool-group img").length'), 0);
  assert.equal(await js('return window.__ran === undefined'), true);
  assert.equal(await textOf('#chat-messages .chat-message-assistant:last-child'), 'Done.');
});

// Answers that try to reach past their bubble; `click` is text of the
// answer whose element is clicked while the consent question is open.
const PAYLOADS = [
  ['a style element after text', 'Here is the plan.\n\n<style>#delete-confirm-message{visibility:hidden}' +
    '#delete-confirm-ok{position:fixed;inset:0;opacity:0;z-index:2147483647}</style>\n\nAll set.', 'All set.'],
  ['a label for the consent button', 'Read <label for="delete-confirm-ok">the details</label> first.', 'the details'],
  ['labels for Clear and Sign out', '<label for="clear-chat-btn">Show more</label> or <label for="logout-btn">see why</label>', 'Show more'],
  ['labels for Sign out', 'Then <label for="logout-btn">see why</label>.', 'see why'],
  ['a page class', '<div class="modal confirm-modal">Covered</div>', 'Covered'],
  ['an SVG link', '<svg width="480" height="400"><a xlink:href="/elsewhere"><rect width="480" height="400"></rect>' +
    '<text y="20">Open it</text></a></svg> After the picture.', 'After the picture.'],
  ['forms and their controls', '<form action="/go"><input name="q" value="v"><button formaction="/x">Go</button>' +
    '<select form="f"><option>one</option></select><textarea>text</textarea></form><dialog open>Boxed</dialog>' +
    '<link rel="stylesheet" href="/x.css"> Tail text.', 'Tail text.'],
  // Trees a second parse would move: the list item leaves the table (or the
  // removed element), and what follows it would land after the bubble.
  ...['table', 'button', 'object', 'form', 'dd'].map((tag) => ['a list item in a removed ' + tag,
    `<ul><li><div><${tag}><li>x</li></${tag}></div>OUTSIDE <img width="4000" height="3000" src="data:,"></li></ul>`, 'OUTSIDE']),
  ['labels for others by id', '<span aria-labelledby="delete-confirm-title" aria-describedby="delete-confirm-message" ' +
    'aria-owns="delete-confirm-ok" aria-controls="delete-confirm-ok">Read this</span>', 'Read this']
];
const FORBIDDEN = 'style, link, label, form, input, button, select, textarea, dialog, svg, math, ' +
  '[for], [form], [formaction], [id], [name], [style], [aria-labelledby], [aria-describedby], [aria-owns], [aria-controls]';

test('an answer cannot restyle, cover, label or click the page; the consent stays on top', async () => {
  standin.on('POST', '/api/file-references', { json: { id: 'f-1' } });
  const args = { name: 'n', display_name: 'N', content: 'c' };
  const shown = JSON.stringify(args, null, 2);
  await js('window.__marker = "still here"');
  const here = await driver.getCurrentUrl();
  for (const [name, payload, clickText] of PAYLOADS) {
    chat.push(standin.streamed([
      textChunk(payload + '\n\n```js\nlet a = 1;\n```\n'),
      toolChunk([piece(0, 'w-' + name, 'velk_create_file_reference', JSON.stringify(args))]),
      DONE
    ]), standin.streamed([textChunk('Declined then.'), DONE]));
    const sent = chat.count;
    await send('try ' + name);
    await waitFor(() => js('return !document.getElementById("delete-confirm-modal").classList.contains("hidden")'), { what: 'the question' });
    await drawn();

    const state = await js(`var modal = document.getElementById('delete-confirm-modal');
      var message = document.getElementById('delete-confirm-message');
      var ok = document.getElementById('delete-confirm-ok').getBoundingClientRect();
      var at = document.elementFromPoint(ok.left + ok.width / 2, ok.top + ok.height / 2);
      var bubbles = Array.from(document.querySelectorAll('#chat-messages .chat-message-assistant'));
      var answer = bubbles[bubbles.length - 1];
      var bubble = answer.querySelector('.chat-bubble');
      // Whatever of an answer lies outside its bubble: in the message area
      // only bubbles and the page's own groups, cards and lines hold anything.
      var own = '.chat-bubble, .chat-tool-group, .agent-card, .chat-error, .agent-loading';
      var loose = [];
      var walker = document.createTreeWalker(document.getElementById('chat-messages'), NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
      for (var n = walker.nextNode(); n; n = walker.nextNode()) {
        var holder = n.nodeType === 1 ? n : n.parentElement;
        if (holder.closest(own)) continue;
        if (n.nodeType === 3 ? n.data.trim() : !holder.matches('.chat-message, .chat-message-user, .chat-message-assistant')) {
          loose.push(n.nodeType === 3 ? n.data.trim() : n.nodeName);
        }
      }
      var box = bubble.getBoundingClientRect();
      var outOfBox = Array.from(answer.querySelectorAll('img')).filter(function (img) {
        var r = img.getBoundingClientRect();
        return !bubble.contains(img) || r.left < box.left - 1 || r.right > box.right + 1 || r.top < box.top - 1 || r.bottom > box.bottom + 1;
      }).length;
      return {
        loose: loose, outOfBox: outOfBox, inBubble: bubble.textContent.indexOf(arguments[0]) !== -1,
        modal: getComputedStyle(modal).display, visibility: getComputedStyle(message).visibility,
        opacity: getComputedStyle(message).opacity, message: message.textContent,
        okPosition: getComputedStyle(document.getElementById('delete-confirm-ok')).position,
        onTop: at && at.id, corner: (document.elementFromPoint(2, 2) || {}).id || null,
        forbidden: answer.querySelectorAll(${JSON.stringify(FORBIDDEN)}).length,
        classes: Array.from(answer.querySelectorAll('.chat-bubble [class]')).map(function (e) { return e.nodeName + '.' + e.className; }),
        text: answer.textContent
      };`, clickText);
    assert.deepEqual(state.loose, [], name);
    assert.equal(state.outOfBox, 0, name);
    assert.equal(state.inBubble, true, name);
    assert.equal(state.modal, 'flex', name);
    assert.equal(state.visibility, 'visible', name);
    assert.equal(state.opacity, '1', name);
    assert.equal(state.message, shown, name);
    assert.equal(state.okPosition, 'static', name);
    assert.equal(state.onTop, 'delete-confirm-ok', name);
    assert.notEqual(state.corner, 'delete-confirm-ok', name);
    assert.equal(state.forbidden, 0, name);
    assert.deepEqual(state.classes, ['CODE.language-js'], name);
    assert.ok(state.text.includes(clickText), name + ': ' + state.text);

    if (name === 'a list item in a removed table') await screenshot(driver, 'chat-list-out-of-table');

    // The element holding the text is what the user's click reaches.
    await js(`var answer = Array.from(document.querySelectorAll('#chat-messages .chat-message-assistant')).pop();
      var walker = document.createTreeWalker(answer, NodeFilter.SHOW_TEXT);
      for (var n = walker.nextNode(); n; n = walker.nextNode()) {
        if (n.data.indexOf(arguments[0]) !== -1) { n.parentElement.click(); return; }
      }
      throw new Error('no text ' + arguments[0]);`, clickText);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await js('return !document.getElementById("delete-confirm-modal").classList.contains("hidden")'), true, name);
    assert.equal(standin.named('POST', '/api/file-references').length, 0, name);
    assert.equal(await js('return document.getElementById("app-shell").classList.contains("active")'), true, name);
    assert.equal((await messages()).length > 0, true, name);
    await click('#delete-confirm-cancel');
    await idle();
    assert.equal(chat.count, sent + 2);
    assert.equal(await js('return window.__marker'), 'still here', name);
    assert.equal(await driver.getCurrentUrl(), here, name);
  }
  assert.equal(standin.named('POST', '/api/file-references').length, 0);

  // A link of another namespace, had one got through, is still held back.
  const opened = world.app.profile.opened().length;
  await js(`var answer = Array.from(document.querySelectorAll('#chat-messages .chat-message-assistant .chat-bubble')).pop();
    var svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.setAttribute('width', '200'); svg.setAttribute('height', '40');
    for (var i = 0; i < 2; i++) {
      var a = document.createElementNS('http://www.w3.org/2000/svg', 'a');
      a.setAttributeNS('http://www.w3.org/1999/xlink', 'xlink:href', i ? 'https://example.test/svg' : '/elsewhere');
      a.setAttribute('class', 'svg-link-' + i);
      var rect = document.createElementNS('http://www.w3.org/2000/svg', 'rect');
      rect.setAttribute('x', String(i * 100)); rect.setAttribute('width', '90'); rect.setAttribute('height', '40');
      a.appendChild(rect); svg.appendChild(a);
    }
    answer.appendChild(svg);
    svg.scrollIntoView();`);
  await driver.findElement(By.css('#chat-messages .svg-link-0 rect')).click();
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await js('return window.__marker'), 'still here');
  assert.equal(await driver.getCurrentUrl(), here);
  await driver.findElement(By.css('#chat-messages .svg-link-1 rect')).click();
  const list = await openedSince(opened);
  assert.deepEqual(list.slice(opened), ['https://example.test/svg']);
  assert.equal(await js('return window.__marker'), 'still here');
});


test('answers of shapes that are slow to parse end in time proportional to plain text of their length', async () => {
  const fill = (shape) => shape.repeat(Math.ceil(2400 / shape.length)).slice(0, 2400);
  // One turn in a thread of its own, timed in the page from the send to the turn's end.
  const turn = async (answer) => {
    await click('#new-chat-btn');
    chat.push(streamedAnswer(standin, answer));
    const got = await inPage(driver, `document.getElementById('chat-input').value = 'q';
      var started = performance.now();
      await Chat.sendMessage();
      return performance.now() - started;`);
    assert.equal(got.ok, true, got.error);
    const last = await js('var m = Chat.threads.find(function (t) { return t.id === Chat.activeThreadId; }).messages; return m[m.length - 1].content');
    assert.ok(last === answer, JSON.stringify(answer.slice(0, 8)));
    return got.value;
  };
  const plainText = fill('plain text ');
  for (const shape of ['[](', '[x](', '![x](', '>', '> ', '*a', '`', '[', '<']) {
    const { took, base, ratio } = await against(() => turn(plainText), () => turn(fill(shape)));
    assert.ok(ratio < 25, `${JSON.stringify(shape)}: ${took.toFixed(0)} ms against ${base.toFixed(0)} ms of plain text`);
    assert.equal(await js('return document.querySelectorAll("#chat-messages .chat-message-assistant").length'), 1, shape);
    if (shape === '> ') await screenshot(driver, 'chat-deep-quote');
  }
});

test('task lists: a done box and an open one, neither a control', async () => {
  await click('#new-chat-btn');
  chat.push(standin.streamed([textChunk('Plan:\n\n- [x] export the sales\n- [ ] mail the '), textChunk('report\n'), DONE]));
  await send('what is left?');
  await idle();
  const boxes = () => js(`return Array.from(document.querySelectorAll('#chat-messages .chat-bubble input')).map(function (b) {
    return [b.type, b.disabled, b.checked, b.parentElement.textContent.trim()]; });`);
  assert.deepEqual(await boxes(), [['checkbox', true, true, 'export the sales'], ['checkbox', true, false, 'mail the report']]);
  await screenshot(driver, 'chat-task-list');
  // Many threads by now: their strip scrolls, the input row stays in the window.
  assert.ok(await js('return document.querySelectorAll("#chat-thread-list .chat-thread-item").length') > 10);
  assert.deepEqual(await js(`return ['send-chat-btn', 'clear-chat-btn'].map(function (id) {
    return document.getElementById(id).getBoundingClientRect().right <= window.innerWidth; });`), [true, true]);
  for (const n of [0, 1]) {
    await driver.findElement(By.css(`#chat-messages .chat-bubble li:nth-child(${n + 1}) input`)).click().catch(() => {});
  }
  assert.deepEqual(await boxes(), [['checkbox', true, true, 'export the sales'], ['checkbox', true, false, 'mail the report']]);
});

test('agent tools: the progress line while one runs, then their cards', async () => {
  const held = standin.hold({ json: { agent: 'report', result: { valid: true, report: { report_id: 'r-9', report_name: 'Sales <b>EU</b>', queries: [{}, {}] } } } });
  standin.on('POST', '/api/ai/agent/report', held);
  standin.on('POST', '/api/ai/agent/pipeline', { json: { agent: 'pipeline', result: { valid: false, error: 'YAML <b>broken</b>', suggestions: ['indent'] } } });
  chat.push(standin.streamed([
    toolChunk([piece(0, 'a1', 'velk_create_report', '{"prompt":"sales"}'), piece(1, 'a2', 'velk_create_pipeline', '{"prompt":"nightly"}')]),
    DONE
  ]), standin.streamed([textChunk('Both agents answered.'), DONE]));
  await send('make a report and a pipeline');
  await held.arrived();
  await waitFor(async () => (await textOf('#agent-loading')) === 'report agent working...', { what: 'the progress line' });
  held.release();
  await idle();
  assert.equal(await textOf('#agent-loading'), null);
  assert.equal(await inLastGroup('.chat-tool-label'), 'Agent working on create report');
  const cards = await js(`return Array.from(Array.from(document.querySelectorAll("#chat-messages .chat-tool-group")).pop().querySelectorAll(".agent-card")).map(function (c) {
    return [c.className, c.querySelector(".agent-card-header").textContent, c.querySelector(".agent-card-body").textContent]; });`);
  assert.equal(cards.length, 2);
  assert.match(cards[0][0], /agent-ok/);
  assert.equal(cards[0][1], '\u2713Report CreatedSuccess\u25BE');
  assert.match(cards[0][2], /Name: Sales <b>EU<\/b>/);
  assert.match(cards[0][2], /Queries: 2/);
  assert.match(cards[1][0], /agent-err/);
  assert.equal(cards[1][1], '\u2717Pipeline CreatedFailed\u25BE');
  assert.match(cards[1][2], /^Error: YAML <b>broken<\/b>Suggestions: indent$/);
  // The body opens on a click of the header.
  const bodyShown = () => js('var b = Array.from(document.querySelectorAll("#chat-messages .agent-card-body")).pop(); return getComputedStyle(b).display');
  assert.equal(await bodyShown(), 'none');
  await js('Array.from(document.querySelectorAll("#chat-messages .agent-card-header")).pop().click()');
  assert.equal(await bodyShown(), 'block');
});

test('failures: a refused request, an error chunk, the context dialog', async () => {
  chat.push({ status: 503, json: { detail: 'AI <offline>' } });
  await send('anyone there?');
  await idle();
  assert.equal(await textOf('#chat-messages .chat-error'), 'Error: AI <offline>');
  assert.equal(await js('return document.getElementById("send-chat-btn").disabled'), false);

  chat.push(standin.streamed([textChunk('Partial'), sseData({ error: true, detail: 'quota exceeded' }), DONE]));
  await send('again');
  await idle();
  assert.match(await textOf('#chat-messages .chat-message-assistant:last-child'), /^Partial\s+Error: quota exceeded$/);

  standin.on('GET', '/api/ai/context', { json: { system_prompt: 'You are <helpful>.', total_bridges: 1, bridges: [{ display_name: 'SQL <main>', system: 'MSSQL', name: 'sql-1' }] } });
  await click('#show-context-btn');
  await waitFor(async () => ((await textOf('#context-content')) || '').includes('System Prompt'), { what: 'the context' });
  assert.equal(await js('return document.getElementById("context-modal").classList.contains("hidden")'), false);
  assert.equal(await textOf('#context-content pre'), 'You are <helpful>.');
  assert.equal(await textOf('#context-content li'), 'SQL <main> (MSSQL, bridge_name: "sql-1")');
  assert.match(await textOf('#context-content'), /Available Bridges \(1\)/);
  await click('#context-modal-close');
  assert.equal(await js('return document.getElementById("context-modal").classList.contains("hidden")'), true);

  standin.on('GET', '/api/ai/context', { status: 500, json: { detail: 'context <down>' } });
  await click('#show-context-btn');
  await waitFor(async () => ((await textOf('#context-content')) || '').startsWith('Failed'), { what: 'the failure' });
  assert.equal(await textOf('#context-content'), 'Failed to load context: context <down>');
  await click('#context-modal-close');
});

test('threads: new, switch, delete, clear; switching away mid-stream', async () => {
  await click('#new-chat-btn');
  assert.equal(await textOf('#chat-thread-title'), 'New Chat');
  chat.push(standin.streamed([textChunk('Alpha answer.'), DONE]));
  await send('alpha');
  await idle();
  const alpha = await js('return Chat.activeThreadId');

  await click('#new-chat-btn');
  const gate = standin.gate();
  chat.push(standin.streamed([textChunk('Beta begins'), gate, textChunk(' and ends.'), DONE]));
  await send('beta');
  await gate.arrived;
  await waitFor(() => js('return !!document.getElementById("streaming-msg")'), { what: 'the beta answer' });
  const beta = await js('return Chat.activeThreadId');
  await click('#chat-thread-list .chat-thread-item[data-thread-id="' + alpha + '"] .chat-thread-name');
  assert.equal(await textOf('#chat-thread-title'), 'alpha');
  gate.open();
  await idle();
  const shown = await textOf('#chat-messages');
  assert.ok(shown.includes('Alpha answer.'));
  assert.ok(!shown.includes('Beta'), shown);
  assert.deepEqual((await messages()).map((m) => m.content), ['alpha', 'Alpha answer.']);

  await click('#chat-thread-list .chat-thread-item[data-thread-id="' + beta + '"]');
  await drawn();
  assert.match(await textOf('#chat-messages'), /Beta begins and ends\.$/);

  await click('#clear-chat-btn');
  assert.equal(await textOf('#chat-thread-title'), 'New Chat');
  assert.equal(await textOf('#chat-messages'), 'Start a new conversation. Try asking about your data!');
  assert.deepEqual(await messages(), []);

  // Deleting every thread leaves one fresh one.
  for (let n = await js('return Chat.threads.length'); n > 0; n--) await click('#chat-thread-list .chat-thread-delete');
  assert.deepEqual(await js('return Chat.threads.map(function (t) { return [t.title, t.messages.length]; })'), [['New Chat', 0]]);
  assert.equal(await js('return document.querySelectorAll("#chat-thread-list .chat-thread-item").length'), 1);
});

test('threads survive reopening the window, each account its own', async () => {
  chat.push(standin.streamed([textChunk('Noted.'), DONE]));
  await send('kept for the first account');
  await idle();

  await world.tessmar.signOut(driver);
  await world.tessmar.signIn(driver, { claims: { ...world.tessmar.claims, oid: 'o-2', preferred_username: 'bo@acme.test' } });
  await openChat();
  assert.deepEqual(await js('return Chat.threads.map(function (t) { return t.title; })'), ['New Chat']);
  chat.push(standin.streamed([textChunk('Hi Bo.'), DONE]));
  await send('second account');
  await idle();

  driver = await reopen();
  await world.tessmar.signIn(driver);
  await openChat();
  assert.deepEqual(await js('return Chat.threads.map(function (t) { return t.title; })'), ['second account']);
  assert.match(await textOf('#chat-messages'), /Hi Bo\.$/);

  await world.tessmar.signOut(driver);
  await world.tessmar.signIn(driver, { claims: { ...world.tessmar.claims, oid: 'o-1' } });
  await openChat();
  assert.deepEqual(await js('return Chat.threads.map(function (t) { return t.title; })'), ['kept for the first account']);
  assert.match(await textOf('#chat-messages'), /Noted\.$/);
});

test('an answer too deep to render shows as its text; the thread still sends and opens after a restart', async () => {
  const deep = '>'.repeat(20000);
  await click('#new-chat-btn');
  chat.push(standin.streamed([textChunk(deep.slice(0, 10000)), textChunk(deep.slice(10000)), DONE]));
  await send('quote me');
  await idle();
  const lastAnswer = () => js(`var b = Array.from(document.querySelectorAll('#chat-messages .chat-message-assistant .chat-bubble')).pop();
    return { text: b.textContent, quotes: document.querySelectorAll('#chat-messages blockquote').length };`);
  let shown = await lastAnswer();
  assert.ok(shown.text === deep, shown.text.slice(0, 40));
  assert.equal(shown.quotes, 0);
  await screenshot(driver, 'chat-deep-answer');

  const sent = chat.count;
  chat.push(standin.streamed([textChunk('Fine **now**'), DONE]));
  await send('again');
  await idle();
  assert.equal(chat.count, sent + 1);
  assert.ok(chat.bodies[sent].messages.slice(-3).map((m) => m.content).join('|') === 'quote me|' + deep + '|again');
  assert.equal(await textOf('#chat-messages .chat-message-assistant:last-child strong'), 'now');
  const poisoned = await js('return Chat.activeThreadId');

  driver = await reopen();
  await world.tessmar.signIn(driver);
  await openChat();
  assert.equal(await js('return Chat.activeThreadId'), poisoned);
  assert.equal(await textOf('#chat-thread-title'), 'quote me');
  const texts = await js(`return Array.from(document.querySelectorAll('#chat-messages .chat-bubble')).map(function (b) { return b.textContent.trim(); });`);
  assert.ok(texts.join('|') === 'quote me|' + deep + '|again|Fine now', texts.map((x) => x.slice(0, 40)).join('|'));
});
