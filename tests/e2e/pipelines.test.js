'use strict';
// The Pipelines page through the real window against the Tessmar stand-in:
// list and detail, the full log, starts with parameters and with a file, a
// run followed through its approval, reject, cancel, the approvals banner and
// panel, create and delete, a Reader's view, and each failure in its place.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { By } = require('selenium-webdriver');
const { waitFor, answerPrompt, clickLater, screenshot } = require('../support/harness');
const { startWorld } = require('../support/tessmar');

let world;
let driver;
let standin;
let tmp;

const MARK = '<img src=x onerror="window.__pwned=1">';
const LIST = [
  { pipeline_id: 'plain', pipeline_name: MARK + 'Plain', trigger_type: 'manual', step_count: 2,
    last_run: { status: 'completed', run_id: 'run-plain-0001', started_at: '2026-01-02T03:04:05Z', duration_seconds: 5 } },
  { pipeline_id: 'params', pipeline_name: 'Params', parameters: [{ name: 'day', required: true, default_value: '2026-01-01' }, { name: 'note' }] },
  { pipeline_id: 'upload', pipeline_name: 'Upload', trigger_type: 'file_upload', parameters: [{ name: 'sheet' }] }
];
const DETAIL = {
  pipeline_name: MARK + 'Plain', description: 'Copies <b>rows</b>', trigger_type: 'manual', yaml_definition: 'steps:\n  - name: Load',
  constraints: { max_rows_read: 0, max_rows_created: null, max_diff_rows: 10, enable_audit_trail: false },
  parameters: [{ name: 'day', required: true }]
};
const LOGS = [
  { step_name: 'Load', level: 'info', message: 'loaded 3 rows', timestamp: '2026-01-02T03:04:06Z' },
  { level: 'info', message: 'pipeline started', timestamp: '2026-01-02T03:04:05Z' },
  { step_name: 'Write', level: 'error', message: MARK }
];

// Status answers per pipeline, set by each test.
const status = {};

const js = (script, ...args) => driver.executeScript(script, ...args);
const until = (check, what, timeoutMs = 15000) => waitFor(check, { what, timeoutMs });
const text = (sel) => js('var e = document.querySelector(arguments[0]); return e ? e.textContent : null', sel);
const exists = (sel) => js('return !!document.querySelector(arguments[0])', sel);
const click = (sel) => clickLater(driver, sel);
const waitText = (sel, pattern, what) => until(async () => pattern.test((await text(sel)) || ''), what || String(pattern));
const requests = (method, p) => standin.named(method, p);
const bodyOf = (req) => JSON.parse(req.body.toString());
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));


function routes() {
  standin.on('GET', '/api/pipelines', { json: { pipelines: LIST } });
  standin.on('GET', '/api/pipelines/plain', { json: DETAIL });
  standin.on('GET', '/api/pipelines/plain/runs', { json: { runs: [{ run_id: 'run-plain-0001', status: 'completed', started_at: '2026-01-02T03:04:05Z', duration_seconds: 5 }] } });
  standin.on('GET', '/api/pipelines/plain/runs/run-plain-0001/logs', { json: { logs: LOGS } });
  standin.on('GET', /^\/api\/pipelines\/[^/]+\/status$/, (req, res) => {
    const id = req.url.split('/')[3];
    const answer = typeof status[id] === 'function' ? status[id]() : status[id];
    res.writeHead(answer ? 200 : 404, { 'content-type': 'application/json' });
    res.end(JSON.stringify(answer || { detail: 'no run' }));
  });
  for (const id of ['plain', 'params', 'upload']) {
    standin.on('POST', '/api/pipelines/' + id + '/start', { json: { run_id: 'r-' + id } });
    standin.on('POST', '/api/pipelines/' + id + '/cancel', { json: { ok: true } });
  }
  standin.on('POST', '/api/pipelines/upload/upload-and-start', { json: { run_id: 'r-upload' } });
  standin.on('POST', /^\/api\/pipelines\/[^/]+\/runs\/[^/]+\/approve$/, { json: { ok: true } });
}

async function openPipelines() {
  await js('App.switchView("pipelines")');
  await until(() => js('return !!(window.pipelinesManager && pipelinesManager.listenersSetup) && ' +
    '!document.querySelector("#pipelines-list .skeleton")'), 'the pipelines list');
}

async function backToList() {
  await click('#view-pipelines .back-to-list-btn');
  await until(() => js('return !document.getElementById("pipelines-list").closest(".card").classList.contains("hidden")'), 'the list card');
}

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'velk-pipelines-'));
  world = await startWorld({ roles: ['Admin'] });
  ({ driver, standin } = world);
  routes();
  await world.tessmar.signIn(driver);
  // A short poll keeps the run road quick; the approval pause is still checked for 3 s.
  await js('PipelineRunManager.prototype._pollMs = 300');
  await openPipelines();
});

after(async () => {
  if (world) await world.close();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

test('list and detail: markup inert, a constraint 0, the full log with Pipeline first', async () => {
  assert.equal(await js('return document.querySelectorAll("#pipelines-list .pipeline-item").length'), 3);
  assert.match(await text('.pipeline-item[data-pipeline-id="plain"] .list-item-title'), /^<img src=x onerror="window.__pwned=1">Plain/);
  assert.equal(await js('return document.querySelectorAll("#view-pipelines img").length'), 0);
  assert.equal(await text('#create-pipeline-btn'), '+ Create Pipeline');
  await screenshot(driver, 'pipelines-list');

  await click('.view-pipeline-btn[data-pipeline-id="plain"]');
  await waitText('#pipeline-detail', /Run History/, 'the detail');
  assert.equal(await text('#pipeline-detail h3'), MARK + 'Plain');
  assert.deepEqual(await js('return Array.from(document.querySelectorAll("#pipeline-detail .pipeline-chip")).map(function (c) { return c.textContent; })'),
    ['Max Rows Read: 0', 'Max Diff Rows: 10', 'Audit Trail: Disabled']);
  assert.equal(await text('#pipeline-detail .pipeline-definition'), 'steps:\n  - name: Load');
  assert.match(await text('#pipeline-detail'), /Copies <b>rows<\/b>/);
  assert.equal(await js('return document.querySelectorAll("#pipeline-detail img, #pipeline-detail b").length'), 0);
  assert.ok(await exists('#pipeline-detail .cancel-pipeline-btn'));
  await screenshot(driver, 'pipelines-detail');

  await click('#pipeline-detail .view-run-logs-btn[data-run-id="run-plain-0001"]');
  await waitText('#pipeline-run-status', /Full Run Log/, 'the full log');
  assert.deepEqual(await js('return Array.from(document.querySelectorAll("#pipeline-run-status .pipeline-log-heading")).map(function (h) { return h.textContent; })'),
    ['PIPELINE', 'LOAD', 'WRITE']);
  assert.match(await text('#pipeline-run-status'), /pipeline started.*loaded 3 rows.*<img src=x/s);
  assert.equal(await js('return window.__pwned === undefined && document.querySelectorAll("#pipeline-run-status img").length === 0'), true);
  await backToList();
});

test('start with parameters: trimmed, blanks dropped; all blank sends {}', async () => {
  status.params = { run: { run_id: 'r-params-1', status: 'running', pipeline_name: 'Params', steps: [{ name: 'Load', status: 'running' }] } };
  await screenshot(driver, 'pipelines-list');
  for (const [day, expected] of [['  2026-02-03  ', { input_data: { day: '2026-02-03' } }], ['   ', {}]]) {
    await click('.start-pipeline-btn[data-pipeline-id="params"]');
    await until(() => exists('#pipeline-start-modal'), 'the start dialog');
    await screenshot(driver, 'pipelines-dialog');
    const field = await driver.findElement(By.css('.start-modal-param[data-param-name="day"]'));
    await field.clear();
    await field.sendKeys(day);
    const before = requests('POST', '/api/pipelines/params/start').length;
    await click('#start-modal-submit');
    await until(() => requests('POST', '/api/pipelines/params/start').length === before + 1, 'the start call');
    assert.deepEqual(bodyOf(requests('POST', '/api/pipelines/params/start').at(-1)), expected);
    await waitText('#pipeline-run-status', /Running\.\.\./, 'the run view');
    assert.equal(await exists('#pipeline-start-modal'), false);
    await backToList();
  }
});

test('start with a file: parts file and parameters', async () => {
  const file = path.join(tmp, 'rows "2026".csv');
  fs.writeFileSync(file, 'id,name\n1,Ann\n');
  status.upload = { run_id: 'r-upload-1', status: 'completed', pipeline_name: 'Upload', rows_read: 1 };
  await click('.start-pipeline-btn[data-pipeline-id="upload"]');
  await until(() => exists('#start-modal-dropzone'), 'the file zone');
  await click('#start-modal-submit');
  assert.equal(await answerPrompt(driver), 'This pipeline requires a file to start.');
  assert.ok(await exists('#pipeline-start-modal'));
  await (await driver.findElement(By.id('start-modal-file-input'))).sendKeys(file);
  await waitText('#start-modal-file-label', /rows "2026"\.csv \(0\.0 KB\)Click to change/, 'the chosen file');
  await (await driver.findElement(By.css('.start-modal-param[data-param-name="sheet"]'))).sendKeys(' Sheet1 ');
  await click('#start-modal-submit');
  await until(() => requests('POST', '/api/pipelines/upload/upload-and-start').length === 1, 'the upload');
  const parts = standin.parts(requests('POST', '/api/pipelines/upload/upload-and-start')[0]);
  assert.deepEqual(parts.map((p) => [p.name, p.text]), [['file', 'id,name\n1,Ann\n'], ['parameters', '{"sheet":"Sheet1"}']]);
  assert.match(parts[0].filename, /^rows .*2026.*\.csv$/);
  await waitText('#pipeline-run-status', /Rows Read: 1/, 'the run view');
  await screenshot(driver, 'pipelines-run');
  await backToList();
});

test('a run followed: pending, running, paused for approval, approved, completed', async () => {
  let calls = 0;
  let approved = false;
  status.plain = () => {
    calls += 1;
    if (approved) return { run: { run_id: 'r-plain-2', status: 'completed', steps: [{ name: 'Load', status: 'completed' }, { name: 'Write', status: 'completed' }] } };
    if (calls === 1) return { run: { run_id: 'r-plain-2', status: 'pending' } };
    if (calls === 2) return { run: { run_id: 'r-plain-2', status: 'running', steps: [{ name: 'Load', status: 'running' }] } };
    return {
      status: 'paused_approval',
      run: {
        run_id: 'r-plain-2', status: 'paused_approval', approval_step: 'Write',
        approval_diff: { operation: 'insert', affected_rows: 1, preview: [{ [MARK]: MARK }], current_state: { collection: 'dbo.people', sample_rows: [] } },
        steps: [{ name: 'Load', status: 'completed' }, { name: 'Write', status: 'paused_approval' }]
      }
    };
  };
  const listLoads = requests('GET', '/api/pipelines').length;
  await click('.start-pipeline-btn[data-pipeline-id="plain"]');
  await until(() => requests('POST', '/api/pipelines/plain/start').length === 1, 'the start');
  assert.equal(requests('POST', '/api/pipelines/plain/start')[0].body.toString(), '{}');
  await waitText('#pipeline-run-status', /Waiting to start\.\.\./, 'pending');
  await waitText('#pipeline-run-status', /Running\.\.\./, 'running');
  await waitText('#pipeline-run-status', /Approval Required/, 'paused');
  await screenshot(driver, 'pipelines-approval');
  assert.match(await text('#pipeline-run-status'), /Existing data: Table is empty/);
  assert.match(await text('#pipeline-run-status'), /Data to be inserted \(1 row\)/);
  assert.equal(await js('return document.querySelectorAll("#pipeline-run-status img").length'), 0);
  const paused = requests('GET', '/api/pipelines/plain/status').length;
  await sleep(3000);
  assert.equal(requests('GET', '/api/pipelines/plain/status').length, paused, 'no status call while paused');
  assert.equal(requests('GET', '/api/pipelines').length, listLoads);

  approved = true;
  await click('#pipeline-run-status .approve-pipeline-btn');
  await until(() => requests('POST', '/api/pipelines/plain/runs/r-plain-2/approve').length === 1, 'the approval');
  assert.deepEqual(bodyOf(requests('POST', '/api/pipelines/plain/runs/r-plain-2/approve')[0]), { action: 'approve' });
  await waitText('#pipeline-run-status', /completed/, 'completed');
  await until(() => requests('GET', '/api/pipelines').length > listLoads, 'the list reloaded');
  const done = requests('GET', '/api/pipelines/plain/status').length;
  await sleep(1000);
  assert.equal(requests('GET', '/api/pipelines/plain/status').length, done, 'the poll ended');
  await backToList();
});

test('reject and cancel', async () => {
  let rejected = false;
  status.plain = () => (rejected
    ? { run_id: 'r-plain-3', status: 'cancelled' }
    : { run_id: 'r-plain-3', status: 'paused_approval' });
  await click('.view-run-btn[data-pipeline-id="plain"]');
  await waitText('#pipeline-run-status', /This pipeline has paused and requires manual approval to continue\./, 'paused run');
  const listLoads = requests('GET', '/api/pipelines').length;
  rejected = true;
  await click('#pipeline-run-status .reject-pipeline-btn');
  await until(() => requests('POST', '/api/pipelines/plain/runs/r-plain-3/approve').length === 1, 'the rejection');
  assert.deepEqual(bodyOf(requests('POST', '/api/pipelines/plain/runs/r-plain-3/approve')[0]), { action: 'reject' });
  await waitText('#pipeline-run-status', /cancelled/, 'rejected run');
  await until(() => requests('GET', '/api/pipelines').length > listLoads, 'the list reloaded');

  let cancelled = false;
  status.plain = () => (cancelled ? { run_id: 'r-plain-4', status: 'cancelled' } : { run_id: 'r-plain-4', status: 'running' });
  await js('pipelinesManager.runs.showRunStatus("plain")');
  await until(() => exists('#pipeline-run-status .cancel-pipeline-btn'), 'the Cancel button');
  cancelled = true;
  await click('#pipeline-run-status .cancel-pipeline-btn');
  await until(() => requests('POST', '/api/pipelines/plain/cancel').length === 1, 'the cancel');
  await until(async () => !(await exists('#pipeline-run-status .cancel-pipeline-btn')), 'the run view redrawn');
  assert.match(await text('#pipeline-run-status'), /cancelled/);
  await backToList();
});

test('the approvals banner and panel: Review, then Approve there', async () => {
  const entry = { pipeline_id: 'plain', pipeline_name: MARK + 'Plain', run_id: 'r-plain-5', approval_step: 'Write', started_by: 'bo@acme.test',
    approval_diff: { operation: 'update', affected_rows: 2, preview: [{ id: 1 }, { id: 2 }] } };
  let pending = [entry];
  standin.on('GET', '/api/pipelines/pending-approvals', (req, res) => {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(pending));
  });
  await js('App.switchView("secrets"); App._fetchGlobalPendingApprovals()');
  await waitText('#global-pending-approvals', /1 pipeline awaiting approval/, 'the banner');
  await click('#global-approval-review-btn');
  await until(() => js('return App.currentView === "pipelines"'), 'the pipelines view');
  await js('App._fetchGlobalPendingApprovals()');
  await until(() => exists('#pending-approvals-container .pending-approval[data-run-id="r-plain-5"]'), 'the panel');
  assert.match(await text('#pending-approvals-container'), /Step: Write \| Type: manual \| by bo/);
  await click('.pending-approval-toggle[data-run-id="r-plain-5"]');
  await waitText('#pending-approvals-container', /Data to update \(2 rows\)/, 'the expanded entry');
  assert.equal(await js('return document.querySelectorAll("#pending-approvals-container img").length'), 0);
  await screenshot(driver, 'pipelines-panel');
  pending = [];
  await click('.pending-approve-btn[data-run-id="r-plain-5"]');
  await until(() => requests('POST', '/api/pipelines/plain/runs/r-plain-5/approve').length === 1, 'the panel approval');
  assert.deepEqual(bodyOf(requests('POST', '/api/pipelines/plain/runs/r-plain-5/approve')[0]), { action: 'approve' });
  await until(() => js('return document.getElementById("pending-approvals-container").classList.contains("hidden")'), 'the panel hidden');
  await until(() => js('return document.getElementById("global-pending-approvals").innerHTML === ""'), 'the banner hidden');
});

test('create and delete', async () => {
  standin.on('POST', '/api/pipelines', { status: 201, json: { ok: true } });
  standin.on('DELETE', '/api/pipelines/plain', { status: 204 });
  await click('#create-pipeline-btn');
  await until(() => exists('#create-pipeline-form-element'), 'the create form');
  const type = async (id, value) => (await driver.findElement(By.id(id))).sendKeys(value);
  await type('pipeline-id-input', 'new-one');
  await type('pipeline-name-input', 'New one');
  await type('pipeline-yaml-input', 'steps: []');
  await type('constraint-max-read', '0');
  await type('pipeline-parameters-input', '[{"name":"d"}]');
  await screenshot(driver, 'pipelines-create');
  await click('#create-pipeline-form-element button[type=submit]');
  assert.equal(await answerPrompt(driver), 'Pipeline created successfully!');
  assert.deepEqual(bodyOf(requests('POST', '/api/pipelines')[0]), {
    pipeline_id: 'new-one', pipeline_name: 'New one', description: null, trigger_type: 'manual', yaml_definition: 'steps: []',
    constraints: { max_rows_read: 0 }, parameters: [{ name: 'd' }]
  });
  assert.equal(await js('return document.getElementById("create-pipeline-section").classList.contains("hidden")'), true);

  await click('.delete-pipeline-btn[data-pipeline-id="plain"]');
  await until(() => js('return !document.getElementById("delete-confirm-modal").classList.contains("hidden")'), 'the confirm dialog');
  assert.equal(await text('#delete-confirm-message'), 'Delete pipeline "' + MARK + 'Plain"? This cannot be undone.');
  await click('#delete-confirm-ok');
  assert.equal(await answerPrompt(driver), 'Pipeline deleted successfully');
  assert.equal(requests('DELETE', '/api/pipelines/plain').length, 1);
  assert.equal(await text('#delete-confirm-title'), 'Delete Report');
});

test('each failure text in its place', async () => {
  const refuse = { status: 500, json: { detail: 'refused <b>' } };
  const restore = () => { standin.reset(); world.tessmar.install(); routes(); };
  status.plain = { run_id: 'run-plain-0001', status: 'running', steps: [{ name: 'Load' }] };
  const box = async (sel, pattern) => waitText(sel, pattern, sel + ' ' + pattern);
  const alert = async (expected) => assert.equal(await answerPrompt(driver), expected);
  const cases = [
    ['list', () => standin.on('GET', '/api/pipelines', refuse), async () => {
      await click('#refresh-pipelines-btn');
      await box('#pipelines-list', /^Failed to load pipelines: refused <b>$/);
    }],
    ['detail', () => standin.on('GET', '/api/pipelines/plain', refuse), async () => {
      await click('.view-pipeline-btn[data-pipeline-id="plain"]');
      await box('#pipeline-detail', /Failed to load pipeline details: refused <b>/);
    }],
    ['history', () => standin.on('GET', '/api/pipelines/plain/runs', refuse), async () => {
      await click('.view-pipeline-btn[data-pipeline-id="plain"]');
      await box('#pipeline-detail', /No runs yet/);
    }],
    ['logs', () => standin.on('GET', '/api/pipelines/plain/runs/run-plain-0001/logs', refuse), async () => {
      await js('pipelinesManager.showRunLogs("plain", "run-plain-0001")');
      await box('#pipeline-run-status', /^Run LogsBack to ListFailed to load logs: refused <b>$/);
    }],
    ['status', () => standin.on('GET', '/api/pipelines/plain/status', refuse), async () => {
      await click('.view-run-btn[data-pipeline-id="plain"]');
      await box('#pipeline-run-status', /^Failed to load run status: refused <b>/);
    }],
    ['start', () => standin.on('POST', '/api/pipelines/plain/start', refuse), async () => {
      await click('.start-pipeline-btn[data-pipeline-id="plain"]');
      await alert('Failed to start pipeline: refused <b>');
    }],
    ['file start', () => standin.on('POST', '/api/pipelines/upload/upload-and-start', refuse), async () => {
      const file = path.join(tmp, 'one.csv');
      fs.writeFileSync(file, 'a\n');
      await click('.start-pipeline-btn[data-pipeline-id="upload"]');
      await until(() => exists('#start-modal-file-input'), 'the dialog');
      await (await driver.findElement(By.id('start-modal-file-input'))).sendKeys(file);
      await click('#start-modal-submit');
      await box('#pipeline-run-status', /^Failed to start pipeline: refused <b>Back$/);
    }],
    ['decision', () => {
      standin.on('GET', '/api/pipelines/plain/status', { json: { run_id: 'r9', status: 'paused_approval' } });
      standin.on('POST', '/api/pipelines/plain/runs/r9/approve', refuse);
    }, async () => {
      await click('.view-run-btn[data-pipeline-id="plain"]');
      await until(() => exists('#pipeline-run-status .approve-pipeline-btn'), 'the banner');
      await click('#pipeline-run-status .approve-pipeline-btn');
      await alert('Failed to approve pipeline: refused <b>');
      assert.equal(await js('return document.querySelector("#pipeline-run-status .approve-pipeline-btn").disabled'), false);
    }],
    ['cancel', () => standin.on('POST', '/api/pipelines/plain/cancel', refuse), async () => {
      await click('.view-run-btn[data-pipeline-id="plain"]');
      await until(() => exists('#pipeline-run-status .cancel-pipeline-btn'), 'the Cancel button');
      await click('#pipeline-run-status .cancel-pipeline-btn');
      await alert('Failed to cancel pipeline: refused <b>');
    }],
    ['create', () => standin.on('POST', '/api/pipelines', refuse), async () => {
      await click('#create-pipeline-btn');
      await until(() => exists('#create-pipeline-form-element'), 'the form');
      await js('document.getElementById("pipeline-id-input").value = "x"; document.getElementById("pipeline-name-input").value = "X";' +
        'document.getElementById("pipeline-yaml-input").value = "steps: []"');
      await click('#create-pipeline-form-element button[type=submit]');
      await alert('Failed to create pipeline: refused <b>');
      assert.equal(await js('return document.getElementById("pipeline-id-input").value'), 'x');
      await click('.cancel-create-pipeline-btn');
    }],
    ['delete', () => standin.on('DELETE', '/api/pipelines/plain', refuse), async () => {
      await click('.delete-pipeline-btn[data-pipeline-id="plain"]');
      await until(() => js('return !document.getElementById("delete-confirm-modal").classList.contains("hidden")'), 'the dialog');
      await click('#delete-confirm-ok');
      await alert('Failed to delete pipeline: refused <b>');
    }],
    ['panel decision', () => {
      standin.on('GET', '/api/pipelines/pending-approvals', { json: [{ pipeline_id: 'plain', run_id: 'r8' }] });
      standin.on('POST', '/api/pipelines/plain/runs/r8/approve', refuse);
    }, async () => {
      await js('App._fetchGlobalPendingApprovals()');
      await until(() => exists('.pending-approval-toggle[data-run-id="r8"]'), 'the panel');
      await click('.pending-approval-toggle[data-run-id="r8"]');
      await until(() => exists('.pending-reject-btn[data-run-id="r8"]'), 'the expanded entry');
      await click('.pending-reject-btn[data-run-id="r8"]');
      await alert('Failed to reject: refused <b>');
    }]
  ];
  for (const [what, fail, check] of cases) {
    restore();
    fail();
    await js('pipelinesManager._backToList(); pipelinesManager.invalidate(); return pipelinesManager.init()');
    await check().catch((e) => { throw new Error(what + ': ' + e.message); });
  }
  restore();
  await js('pipelinesManager.invalidate(); return pipelinesManager.init()');
});

test('a Reader sees no Create, Delete or Cancel Active Run', async () => {
  await world.tessmar.signOut(driver);
  await world.tessmar.signIn(driver, { roles: ['Reader'] });
  await openPipelines();
  assert.equal(await exists('#create-pipeline-btn'), false);
  assert.equal(await exists('.delete-pipeline-btn'), false);
  await click('.view-pipeline-btn[data-pipeline-id="plain"]');
  await waitText('#pipeline-detail', /Run History/, 'the detail');
  assert.equal(await exists('#pipeline-detail .cancel-pipeline-btn'), false);
  assert.ok(await exists('#pipeline-detail .start-pipeline-btn'));
});
