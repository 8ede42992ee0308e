'use strict';
// The chat's consent question for a write tool, in the real window: what
// the arguments hold is drawn line for line, however they try to end early,
// turn their text around or hide below the buttons.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { By, Key } = require('selenium-webdriver');
const { waitFor, screenshot } = require('../support/harness');
const { sseData } = require('../support/standin');
const { DONE, textChunk, startChatWorld } = require('../support/chat-turns');

let world;
let driver;
let standin;
let chat;

const js = (script, ...args) => driver.executeScript(script, ...args);
const until = (check, what) => waitFor(check, { what });
const toolCall = (id, name, args) => sseData({ choices: [{ delta: { tool_calls: [{ index: 0, id, type: 'function', function: { name, arguments: args } }] } }] });
const asked = () => js('return !document.getElementById("delete-confirm-modal").classList.contains("hidden")');


// The message as drawn: for each of its lines (split at its line feeds),
// the distinct tops of the boxes its characters occupy.
const DRAWN_LINES = 'var node = document.getElementById("delete-confirm-message").firstChild;' +
  'var lines = node.data.split("\\n"); var at = 0; var out = [];' +
  'lines.forEach(function (line) {' +
  '  var range = document.createRange(); range.setStart(node, at); range.setEnd(node, at + line.length);' +
  '  var tops = []; Array.prototype.forEach.call(range.getClientRects(), function (r) {' +
  '    var top = Math.round(r.top); if (r.width > 0 && tops.indexOf(top) === -1) tops.push(top); });' +
  '  out.push({ text: line, tops: tops }); at += line.length + 1; });' +
  'return out;';

async function ask(id, args) {
  chat.push(standin.streamed([toolCall(id, 'velk_execute_pipeline', args), DONE]), standin.streamed([textChunk('ok'), DONE]));
  const input = await driver.findElement(By.id('chat-input'));
  await input.sendKeys('run it', Key.ENTER);
  await until(asked, 'the question');
}

async function decline() {
  await js('document.getElementById("delete-confirm-cancel").click()');
  await until(() => js('return !Chat.isLoading'), 'the end of the turn');
}

before(async () => {
  ({ world, driver, standin, chat } = await startChatWorld());
});

after(async () => {
  if (world) await world.close();
});

test('a fake end of the arguments, separators, bidi controls, blank letters and stacked marks draw one line per line of the arguments', async () => {
  const note = 'ok"}' + '\u2028'.repeat(12) + '\u2029\u202e\u2066\ue000\u3164\u2800 e' + '\u0301'.repeat(40);
  const args = { pipeline_id: 'p-1', input_data: { note, mode: 'drop every table' } };
  const shown = JSON.stringify(args, null, 2)
    .replace(/[\u2028\u2029\u202e\u2066\ue000\u3164\u2800]/g, (c) => '\\u' + c.charCodeAt(0).toString(16))
    .replace('\u0301'.repeat(40), '\u0301'.repeat(3) + '\\u0301'.repeat(37));
  await ask('c1', JSON.stringify(args));
  assert.equal(await js('return document.getElementById("delete-confirm-message").textContent'), shown);
  await screenshot(driver, 'consent-spoof');

  const lines = await js(DRAWN_LINES);
  assert.equal(lines.length, 7);
  lines.forEach((line, i) => {
    assert.equal(line.tops.length, 1, 'line ' + i + ' (' + line.text + ') is one drawn line');
    if (i > 0) assert.ok(line.tops[0] > lines[i - 1].tops[0], 'line ' + i + ' is below the one before');
  });
  // Every line fits in the box or scrolls into it; the sign says when.
  const box = await js('var m = document.getElementById("delete-confirm-message");' +
    'return { overflows: m.scrollHeight > m.clientHeight + 1 || m.scrollWidth > m.clientWidth + 1,' +
    ' sign: !document.getElementById("delete-confirm-more").classList.contains("hidden") }');
  assert.equal(box.sign, box.overflows);
  await decline();
});

test('arguments longer than the window scroll above buttons that stay in view, with a sign while more follows', async () => {
  const args = { pipeline_id: 'p-1', input_data: {} };
  for (let i = 0; i < 40; i++) args.input_data['field_' + i] = 'value ' + i;
  args.input_data.last = 'the last field';
  await ask('c2', JSON.stringify(args));
  await screenshot(driver, 'consent-long');
  const layout = () => js('var m = document.getElementById("delete-confirm-message");' +
    'var ok = document.getElementById("delete-confirm-ok").getBoundingClientRect();' +
    'return { sign: !document.getElementById("delete-confirm-more").classList.contains("hidden"),' +
    ' okInView: ok.top >= 0 && ok.bottom <= window.innerHeight && ok.left >= 0 && ok.right <= window.innerWidth,' +
    ' messageBottom: m.getBoundingClientRect().bottom, okTop: ok.top, scrolls: m.scrollHeight > m.clientHeight }');
  const first = await layout();
  assert.equal(first.scrolls, true);
  assert.equal(first.sign, true);
  assert.equal(first.okInView, true);
  assert.ok(first.messageBottom <= first.okTop, 'the buttons are below the message, not over it');

  await js('var m = document.getElementById("delete-confirm-message"); m.scrollTop = m.scrollHeight;');
  await until(async () => !(await layout()).sign, 'the sign gone at the end');
  assert.match(await js('var m = document.getElementById("delete-confirm-message"); var r = m.getBoundingClientRect();' +
    'var range = document.createRange(); var t = m.firstChild; var end = t.data.lastIndexOf("the last field");' +
    'range.setStart(t, end); range.setEnd(t, end + 14); var b = range.getBoundingClientRect();' +
    'return b.top >= r.top && b.bottom <= r.bottom ? "in view" : "hidden"'), /in view/);
  await screenshot(driver, 'consent-long-end');
  await decline();
});
