'use strict';
// The end-to-end support the page-area suites share: the stand-in's reply
// sequences, held replies and multipart reader; the page's alert, confirm
// and prompt boxes answered through WebDriver; the shared sign-in.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { inPage, answerPrompt, promptText } = require('../support/harness');
const { worldForFile } = require('../support/tessmar');

const world = worldForFile({ roles: ['Admin'] });

test('sign-in, sequences, held replies and multipart bodies through the page', async () => {
  const { driver, standin } = world;
  await world.tessmar.signIn(driver);
  assert.deepEqual(await driver.executeScript('return App._cacheGet("whoami")'), { roles: ['Admin'] });

  standin.on('GET', '/api/seq', standin.sequence([{ status: 500, json: { detail: 'first' } }, { json: { n: 2 } }, { json: { n: 3 } }]));
  const seq = await inPage(driver, `
    var out = [];
    for (var i = 0; i < 4; i++) {
      try { out.push(await App.api.request('/api/seq')); } catch (e) { out.push(e.message); }
    }
    return out;`);
  assert.deepEqual(seq.value, ['first', { n: 2 }, { n: 3 }, { n: 3 }]);

  const held = standin.hold({ json: { done: true } });
  standin.on('GET', '/api/held', held);
  await driver.executeScript('window.__held = null; App.api.request("/api/held").then(function (v) { window.__held = v; });');
  await held.arrived();
  assert.equal(held.waiting, 1);
  assert.equal(await driver.executeScript('return window.__held'), null);
  held.release();
  const released = await inPage(driver, 'while (!window.__held) await new Promise(function (r) { setTimeout(r, 10); }); return window.__held;');
  assert.deepEqual(released.value, { done: true });

  standin.on('POST', '/api/upload', { json: { ok: true } });
  const up = await inPage(driver, `
    var form = new FormData();
    form.append('file', new Blob(['a,b\\n1,2\\n'], { type: 'text/csv' }), 'rows "1".csv');
    form.append('parameters', '{"x":1}');
    return App.api.requestRaw('/api/upload', { body: form });`);
  assert.ok(up.ok, up.error);
  const parts = standin.parts(standin.named('POST', '/api/upload').at(-1));
  assert.deepEqual(parts.map((p) => [p.name, p.filename, p.text]),
    [['file', 'rows %221%22.csv', 'a,b\n1,2\n'], ['parameters', null, '{"x":1}']]);
});

test('alert, confirm and prompt boxes answered through WebDriver', async () => {
  const { driver } = world;
  const ask = (script) => driver.executeScript('window.__answer = undefined; setTimeout(function () { window.__answer = ' + script + '; }, 0);');
  await ask('confirm("Delete 3 entries?\\nThis cannot be undone.")');
  assert.equal(await answerPrompt(driver, { accept: true }), 'Delete 3 entries?\nThis cannot be undone.');
  assert.equal(await driver.executeScript('return window.__answer'), true);

  await ask('confirm("Again?")');
  await answerPrompt(driver, { accept: false });
  assert.equal(await driver.executeScript('return window.__answer'), false);

  await ask('prompt("Days to keep:", "90")');
  assert.equal(await answerPrompt(driver, { text: '7' }), 'Days to keep:');
  assert.equal(await driver.executeScript('return window.__answer'), '7');

  await ask('alert("Saved <b>x</b>")');
  assert.equal(await promptText(driver), 'Saved <b>x</b>');
  await answerPrompt(driver);
  assert.equal(await driver.executeScript('return window.__answer === undefined'), true);
});
