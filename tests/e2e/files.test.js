'use strict';
// The Files page and pipeline file downloads through the real window: search,
// direction, paging, an upload to a pipeline, downloads saved by the desktop
// into the Downloads folder with the toast and its reveal.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { By } = require('selenium-webdriver');
const { waitFor, answerPrompt } = require('../support/harness');
const { startWorld } = require('../support/tessmar');

let world;
let driver;
let standin;
let tmp;

// 150 files of two pipelines; a search matches names, a direction filters.
const FILES = Array.from({ length: 150 }, (_, i) => ({
  file_id: 'f/' + i, file_name: (i % 2 ? 'report-' : 'input-') + i + '.csv', file_type: i === 3 ? undefined : 'csv',
  file_size_bytes: 1536 + i, created_at: '2024-01-02T03:04:05Z', direction: i % 2 ? 'output' : 'upload',
  pipeline_id: i < 120 ? 'p1' : 'p2', pipeline_name: i < 120 ? '<b>Sales</b>' : undefined, step_name: 'step' + i
}));

function scriptServer() {
  standin.on('GET', '/api/pipelines/files', (req, res) => {
    const q = new URL(req.url, standin.origin).searchParams;
    let files = FILES;
    if (q.get('direction')) files = files.filter((f) => f.direction === q.get('direction'));
    if (q.get('search')) files = files.filter((f) => f.file_name.includes(q.get('search')));
    const offset = Number(q.get('offset'));
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ files: files.slice(offset, offset + Number(q.get('limit'))), total: files.length }));
  });
  standin.on('GET', '/api/pipelines', { json: [
    { pipeline_id: 'p1', pipeline_name: 'Sales', trigger_type: 'file_upload' },
    { pipeline_id: 'p2', pipeline_name: 'Nightly', trigger_type: 'scheduled' }
  ] });
  standin.on('POST', '/api/pipelines/p1/upload', { json: { run_id: 'r1' } });
  standin.on('GET', /^\/api\/pipelines\/files\/.+\/download$/, (req, res) => {
    if (req.url.includes('missing')) { res.writeHead(404, { 'content-type': 'text/plain' }); return res.end('gone'); }
    res.writeHead(200, { 'content-type': 'text/csv', 'content-disposition': 'attachment; filename="q1 <b>report</b>.csv"' });
    res.end('a,b\n1,2\n');
  });
}

before(async () => {
  world = await startWorld({ roles: ['Admin'] });
  ({ driver, standin } = world);
  scriptServer();
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'velk-files-'));
  await world.tessmar.signIn(driver);
});

after(async () => {
  if (world) await world.close();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

const js = (script, ...args) => driver.executeScript(script, ...args);
const text = (id) => js('var e = document.getElementById(arguments[0]); return e ? e.textContent : null', id);
const until = (check, what, timeoutMs = 10000) => waitFor(check, { what, timeoutMs });
const filesQueries = () => standin.requests.filter((r) => r.path.startsWith('/api/pipelines/files?')).map((r) => r.path);

test('search, direction and paging keep the filter bar', async () => {
  await js('document.querySelector(".nav-item[data-view=files]").click()');
  await until(async () => (await text('files-counter')) === '150 files \u00B7 Page 1 of 2', 'first page');
  await until(() => js('return document.getElementById("files-pipeline-select").options.length === 2'), 'upload select');
  assert.deepEqual(await js('return Array.prototype.map.call(document.getElementById("files-pipeline-select").options, function (o) { return o.value; })'), ['', 'p1']);
  assert.equal(await js('return document.querySelectorAll("#files-list b").length'), 0);
  assert.equal(await js('return document.querySelectorAll(".files-group-header").length'), 1);

  await js('document.getElementById("files-next-page").click()');
  await until(async () => (await text('files-counter')) === '150 files \u00B7 Page 2 of 2', 'second page');
  assert.equal(await js('return document.querySelectorAll(".files-group-header").length'), 2);
  assert.match(await js('return document.querySelectorAll(".files-group-header")[1].textContent'), /p2/);

  // Typing: the field keeps its text and focus while searches load.
  const input = await driver.findElement(By.id('files-search-input'));
  await input.sendKeys('report-1');
  await until(async () => (await text('files-counter')) === '31 files', 'search');
  await input.sendKeys('2');
  await until(async () => (await text('files-counter')) === '5 files', 'longer search');
  assert.equal(await js('return document.activeElement.id'), 'files-search-input');
  assert.equal(await js('return document.getElementById("files-search-input").value'), 'report-12');
  assert.ok(filesQueries().at(-1).endsWith('offset=0&search=report-12'));

  await js('var s = document.getElementById("files-direction-filter"); s.value = "upload"; s.dispatchEvent(new Event("change", { bubbles: true }));');
  await until(async () => (await text('files-counter')) === '0 files', 'no uploads match');
  assert.match(await text('files-list'), /No files found\./);
  assert.equal(filesQueries().at(-1), '/api/pipelines/files?limit=100&offset=0&direction=upload&search=report-12');
  assert.equal(await js('return document.getElementById("files-direction-filter").value'), 'upload');
  await input.clear();
  await input.sendKeys(' ');
  await js('var s = document.getElementById("files-direction-filter"); s.value = ""; s.dispatchEvent(new Event("change", { bubbles: true }));');
  await until(async () => (await text('files-counter')) === '150 files \u00B7 Page 1 of 2', 'all again');
});

test('upload to a pipeline through the picker', async () => {
  await js('document.getElementById("files-upload-btn").click()');
  assert.equal(await answerPrompt(driver), 'Please select a pipeline first.');
  await js('document.getElementById("files-pipeline-select").value = "p1"; document.getElementById("files-upload-btn").click()');
  await until(() => js('return !!document.getElementById("files-upload-input")'), 'the picker');
  const file = path.join(tmp, 'rows.csv');
  fs.writeFileSync(file, 'x,y\n3,4\n');
  await (await driver.findElement(By.id('files-upload-input'))).sendKeys(file);
  await until(() => standin.named('POST', '/api/pipelines/p1/upload').length === 1, 'upload');
  const parts = standin.parts(standin.named('POST', '/api/pipelines/p1/upload')[0]);
  assert.deepEqual(parts.map((p) => [p.name, p.filename, p.text]), [['file', 'rows.csv', 'x,y\n3,4\n']]);
  await until(async () => (await text('files-upload-btn')) === 'Upload File', 'button back');
  assert.equal(await js('return !!document.getElementById("files-upload-input")'), false);
});

test('downloads saved by the desktop, the toast and its reveal; failures', async () => {
  const downloads = path.join(world.app.profile.home, 'Downloads');
  const first = await js('return document.querySelector(".download-global-file-btn").dataset.fileId');
  await js('document.querySelector(".download-global-file-btn").click()');
  assert.match(await answerPrompt(driver), /^Download failed: Failed to save file: /);

  fs.mkdirSync(downloads);
  await js('document.querySelector(".download-global-file-btn").click()');
  await until(() => js('return !!document.querySelector("[id^=download-toast-]")'), 'toast');
  const saved = fs.readdirSync(downloads);
  assert.equal(saved.length, 1);
  assert.equal(fs.readFileSync(path.join(downloads, saved[0]), 'utf8'), 'a,b\n1,2\n');
  assert.equal(await js('return document.querySelector("[id^=download-toast-] .download-toast-file").textContent'), saved[0]);
  const download = standin.requests.filter((r) => r.path.endsWith('/download')).at(-1);
  assert.equal(download.path, '/api/pipelines/files/' + encodeURIComponent(first) + '/download');
  assert.equal(download.headers.authorization, world.tessmar.authHeader);

  await js('document.querySelector("[id^=download-toast-] .download-toast-file").click()');
  await until(() => world.app.profile.opened().some((line) => line.includes(downloads)), 'revealed');

  await js('window.PipelineFilesManager.download(App.api, "missing")');
  assert.equal(await answerPrompt(driver), 'Download failed: Download failed: HTTP 404 Not Found');
});

// A user's click opens the real picker; under automation WebKit dismisses it
// at once (no files pending), sending the input's cancel event.
test('a dismissed picker frees the upload button', async () => {
  const uploads = standin.named('POST', '/api/pipelines/p1/upload').length;
  await js('document.querySelectorAll("[id^=download-toast-]").forEach(function (t) { t.remove(); }); document.getElementById("files-pipeline-select").value = "p1"');
  await (await driver.findElement(By.id('files-upload-btn'))).click();
  await until(() => js('return !document.getElementById("files-upload-input") && !filesManager._uploading'), 'the picker dismissed');
  await js('document.getElementById("files-pipeline-select").value = ""; document.getElementById("files-upload-btn").click()');
  assert.equal(await answerPrompt(driver), 'Please select a pipeline first.');
  assert.equal(await text('files-upload-btn'), 'Upload File');
  assert.equal(standin.named('POST', '/api/pipelines/p1/upload').length, uploads);
});
