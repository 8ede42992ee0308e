'use strict';
// Pipeline files and the audit trail through the real window: the file lists
// of a pipeline and a run, uploads to a waiting run (chosen and dropped, in
// the banner and in the pending panel), the trail with reverts and
// deletions, the write-operations dashboard with rollbacks, each failure.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { By } = require('selenium-webdriver');
const { waitFor, answerPrompt, promptText, clickLater } = require('../support/harness');
const { startWorld } = require('../support/tessmar');
const { answer } = require('../support/standin');

let world;
let driver;
let standin;
let tmp;

const MARK = '<img src=x onerror="window.__pwned=1">';
const FILE = { file_id: 'f1', file_name: MARK + 'out.csv', file_type: 'csv', file_size_bytes: 2048, created_at: '2024-01-02T03:04:05Z', direction: 'output', step_name: MARK };
const state = { status: null, entry: null, staleness: null };

const js = (script, ...args) => driver.executeScript(script, ...args);
const until = (check, what, timeoutMs = 15000) => waitFor(check, { what, timeoutMs });
const text = (sel) => js('var e = document.querySelector(arguments[0]); return e ? e.textContent : null', sel);
const exists = (sel) => js('return !!document.querySelector(arguments[0])', sel);
const waitText = (sel, pattern, what) => until(async () => pattern.test((await text(sel)) || ''), what || String(pattern));
const urls = (method, prefix) => standin.requests.filter((r) => r.method === method && r.path.startsWith(prefix)).map((r) => r.path);
const click = (sel) => clickLater(driver, sel);
// The run view is redrawn by its poll: an input found just before a redraw is
// gone by the time the keys arrive, so it is found again.
async function sendFile(by, file) {
  for (let i = 0; ; i++) {
    try {
      return await (await driver.findElement(by)).sendKeys(file);
    } catch (e) {
      if (e.name !== 'StaleElementReferenceError' || i >= 5) throw e;
    }
  }
}
const json = (res, status, value) => answer({ status, json: value }, null, res);

function routes() {
  standin.on('GET', '/api/pipelines', { json: [{ pipeline_id: 'sales', pipeline_name: 'Sales', trigger_type: 'manual' }] });
  standin.on('GET', '/api/pipelines/sales', { json: { pipeline_name: 'Sales', trigger_type: 'manual', yaml_definition: 'steps: []' } });
  standin.on('GET', '/api/pipelines/sales/runs', { json: { runs: [] } });
  // Entries that are not records are left out of the lists and their counts.
  standin.on('GET', '/api/pipelines/sales/files', { json: { files: [FILE, null] } });
  standin.on('GET', '/api/pipelines/sales/runs/r1/files', { json: [FILE, { ...FILE, file_id: 'f2', direction: 'upload', file_type: undefined, step_name: undefined }, 7] });
  standin.on('GET', '/api/pipelines/sales/status', (req, res) => json(res, state.status ? 200 : 404, state.status || { detail: 'none' }));
  standin.on('POST', '/api/pipelines/sales/upload', { json: { ok: true } });
  standin.on('GET', '/api/pipelines/sales/audit', { json: { entries: [
    { audit_id: 7, created_at: '2024-01-02T03:04:05Z', operation: 'update', step_name: MARK, target_collection: 'orders', affected_row_count: 2, reverted: false },
    { audit_id: 8, operation: 'delete', step_name: 's2', affected_row_count: 1, reverted: true }
  ] } });
  standin.on('GET', '/api/pipelines/sales/audit/stats', { json: { entry_count: 2, total_rows_stored: 3 } });
  standin.on('GET', '/api/pipelines/sales/audit/7', (req, res) => json(res, 200, state.entry));
  standin.on('POST', '/api/pipelines/sales/audit/7/check-staleness', (req, res) => json(res, 200, state.staleness));
  standin.on('POST', '/api/pipelines/sales/audit/7/revert', { json: { message: 'Reverted <b>2</b> rows' } });
  standin.on('DELETE', '/api/pipelines/sales/audit/7', { status: 204 });
  standin.on('DELETE', '/api/pipelines/sales/audit', { json: { deleted_count: 4 } });
  standin.on('GET', '/api/pipelines/audit/dashboard', { json: {
    entries: [
      { run_id: 'r1', pipeline_id: 'sales', pipeline_name: MARK, run_status: 'completed', run_started_at: '2024-01-02T03:04:05Z', audit_id: 7, operation: 'insert', affected_row_count: 3, step_name: 'load' },
      { run_id: 'r1', pipeline_id: 'sales', audit_id: 9, operation: 'create', affected_row_count: 2 },
      { run_id: 'r2', pipeline_id: 'sales', pipeline_name: 'Sales', audit_id: 8, operation: 'delete', affected_row_count: 1, reverted: true }
    ],
    summary: { total_creates: 5, total_deletes: 1, total_reverted: 1 }
  } });
  standin.on('POST', '/api/pipelines/audit/revert-run/r1', (req, res) => (req.url.endsWith('force=true')
    ? json(res, 200, { message: 'Forced' })
    : json(res, 409, { detail: { entries: [{ step_name: 'load', operation: 'insert', staleness: { summary: { modified: 1 } } }] } })));
  standin.on('DELETE', '/api/pipelines/audit/bulk-delete', { json: { deleted_count: 2 } });
}

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'velk-audit-'));
  world = await startWorld({ roles: ['Admin'] });
  ({ driver, standin } = world);
  routes();
  await world.tessmar.signIn(driver);
  await js('PipelineRunManager.prototype._pollMs = 300');
  await js('App.switchView("pipelines")');
  await until(() => js('return !!(window.pipelinesManager && pipelinesManager.listenersSetup && pipelinesManager.audit && pipelinesManager.files)'), 'pipelines');
});

after(async () => {
  if (world) await world.close();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

test('file lists of a pipeline and a run, markup inert', async () => {
  await click('.view-pipeline-btn[data-pipeline-id="sales"]');
  await waitText('#pipeline-all-files', /Pipeline Files \(1\)/, 'pipeline files');
  assert.match(await text('#pipeline-all-files'), /<img src=x onerror="window.__pwned=1">out\.csv/);
  assert.match(await text('#pipeline-all-files'), /2\.0 KB/);

  state.status = { run_id: 'r1', status: 'completed', steps: [] };
  await js('pipelinesManager.runs.showRunStatus("sales")');
  await waitText('#pipeline-run-files', /Files \(2\)/, 'run files');
  const rows = await js('return Array.prototype.map.call(document.querySelectorAll("#pipeline-run-files .run-file-row"), function (r) { return r.textContent; })');
  assert.match(rows[0], /CSV 2\.0 KB Step: <img/);
  assert.match(rows[0], /output/);
  assert.match(rows[1], /uploaded/);
  assert.equal(await js('return document.querySelectorAll("#view-pipelines img").length + (window.__pwned ? 1 : 0)'), 0);
});

test('uploads to a waiting run: chosen and dropped, in the banner and the panel', async () => {
  const waiting = { run_id: 'r1', status: 'paused_approval', approval_type: 'file_upload', approval_step: 'Load',
    approval_diff: { allowed_types: ['csv'], message: 'Send the sheet' }, steps: [] };
  state.status = waiting;
  await js('pipelinesManager.currentPipelineId = "sales"; pipelinesManager.runs.startPolling("sales"); pipelinesManager.runs.showRunStatus("sales")');
  await until(() => exists('#file-upload-input'), 'the banner');
  const file = path.join(tmp, 'sheet.csv');
  fs.writeFileSync(file, 'a,b\n');
  const uploads = () => standin.named('POST', '/api/pipelines/sales/upload');
  const statusCalls = () => standin.named('GET', '/api/pipelines/sales/status').length;

  await sendFile(By.id('file-upload-input'), file);
  await until(() => uploads().length === 1, 'chosen upload');
  assert.equal(uploads()[0].path, '/api/pipelines/sales/upload?run_id=r1');
  assert.deepEqual(standin.parts(uploads()[0]).map((p) => [p.name, p.filename, p.text]), [['file', 'sheet.csv', 'a,b\n']]);
  let seen = statusCalls();
  await until(() => statusCalls() > seen, 'the poll restarted');

  // A file dropped on the banner's zone, built in the page.
  await until(() => exists('#file-upload-dropzone'), 'the banner again');
  await js(`var dt = new DataTransfer(); dt.items.add(new File(['x,y\\n'], 'dropped.csv', { type: 'text/csv' }));
    document.getElementById('file-upload-dropzone').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));`);
  await until(() => uploads().length === 2, 'dropped upload');
  assert.equal(standin.parts(uploads()[1])[0].filename, 'dropped.csv');
  seen = statusCalls();
  await until(() => statusCalls() > seen, 'the poll restarted again');

  // The pending panel: its input and a drop on its zone.
  state.status = { run_id: 'r1', status: 'completed', steps: [] };
  standin.on('GET', '/api/pipelines/pending-approvals', { json: [{ pipeline_id: 'sales', pipeline_name: 'Sales', run_id: 'r1', approval_type: 'file_upload',
    approval_step: 'Load', approval_diff: { allowed_types: [] } }] });
  await js('App._fetchGlobalPendingApprovals()');
  await until(() => exists('.pending-approval-toggle[data-run-id="r1"]'), 'the panel');
  await click('.pending-approval-toggle[data-run-id="r1"]');
  await until(() => exists('.pending-file-input'), 'the panel zone');
  await sendFile(By.css('.pending-file-input'), file);
  await until(() => uploads().length === 3, 'panel upload');
  await js(`var dt = new DataTransfer(); dt.items.add(new File(['z'], 'panel-drop.csv'));
    document.querySelector('.pending-file-dropzone').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));`);
  await until(() => uploads().length === 4, 'panel drop');
  assert.equal(standin.parts(uploads()[3])[0].filename, 'panel-drop.csv');
  standin.on('GET', '/api/pipelines/pending-approvals', { json: [] });
  await js('App._fetchGlobalPendingApprovals(); pipelinesManager.runs.stopPolling()');

  // A refused upload alerts and gives the zone back.
  state.status = waiting;
  await js('return pipelinesManager.runs.showRunStatus("sales").then(function () { return true; })');
  await until(() => exists('#file-upload-input'), 'the banner for the failure');
  standin.on('POST', '/api/pipelines/sales/upload', { status: 400, json: { detail: 'Not a CSV' } });
  await sendFile(By.id('file-upload-input'), file);
  assert.equal(await answerPrompt(driver), 'File upload failed: Not a CSV');
  assert.equal(await js('return document.getElementById("file-upload-dropzone").style.pointerEvents'), '');
  standin.routes.shift();
  state.status = null;
});

test('the audit trail: entries, detail, revert with and without force, deletions', async () => {
  await js('pipelinesManager._backToList ? pipelinesManager._backToList() : null');
  await click('.view-pipeline-btn[data-pipeline-id="sales"]');
  await until(() => exists('.view-audit-trail-btn'), 'detail');
  await click('.view-audit-trail-btn');
  await waitText('#pipeline-audit', /Entries: 2/, 'the trail');
  assert.match(await text('#pipeline-audit'), /Total Rows Stored: 3/);
  assert.match(await text('#pipeline-audit'), /<img src=x/);
  assert.equal(await js('return document.querySelectorAll("#pipeline-audit img").length'), 0);

  state.entry = { audit_id: 7, operation: 'update', step_name: 's', target_collection: MARK, affected_row_count: 2,
    rows_before: [{ id: 1, name: MARK }], rows_after: [{ id: 1, [MARK]: 'x' }], reverted: false };
  await click('.view-audit-detail-btn[data-audit-id="7"]');
  await waitText('#pipeline-audit', /Audit Entry #7/, 'the entry');
  assert.match(await text('#pipeline-audit'), /Before \(1 rows\)/);
  assert.equal(await js('return document.querySelectorAll("#pipeline-audit img").length'), 0);

  // Not stale: reverted without force.
  state.staleness = { stale: false };
  await click('.revert-audit-btn');
  assert.match(await answerPrompt(driver), /^Are you sure you want to revert this operation\?/);
  assert.equal(await answerPrompt(driver), 'Reverted <b>2</b> rows');
  assert.equal(urls('POST', '/api/pipelines/sales/audit/7/revert').at(-1), '/api/pipelines/sales/audit/7/revert');

  // Stale: the warning in the question, then forced.
  state.staleness = { stale: true, warnings: ['Row 1 changed'], summary: { unchanged: 0, modified: 1, missing: 0 } };
  await waitText('#pipeline-audit', /Audit Entry #7/, 'the entry again');
  await click('.revert-audit-btn');
  const question = await answerPrompt(driver);
  assert.match(question, /--- WARNING: Data has been modified since this pipeline ran! ---\n\nRow 1 changed\n\nStatus: 0 unchanged, 1 modified, 0 missing\n\nRolling back may overwrite/);
  await answerPrompt(driver);
  assert.equal(urls('POST', '/api/pipelines/sales/audit/7/revert').at(-1), '/api/pipelines/sales/audit/7/revert?force=true');

  state.staleness = { already_reverted: true };
  await waitText('#pipeline-audit', /Audit Entry #7/, 'the entry once more');
  await click('.revert-audit-btn');
  assert.equal(await answerPrompt(driver), 'This operation has already been reverted.');

  // Delete the entry, then old entries.
  await waitText('#pipeline-audit', /Audit Entry #7/, 'the entry before delete');
  await click('.delete-audit-entry-btn');
  assert.equal(await answerPrompt(driver), 'Delete this audit trail entry? This cannot be undone.');
  await waitText('#pipeline-audit', /Entries: 2/, 'back on the trail');
  assert.equal(standin.named('DELETE', '/api/pipelines/sales/audit/7').length, 1);
  await click('.delete-old-audit-btn');
  assert.equal(await answerPrompt(driver, { text: ' 7 days' }), 'Delete audit entries older than how many days?');
  assert.equal(await answerPrompt(driver), 'Delete all audit entries older than 7 days?');
  assert.equal(await answerPrompt(driver), 'Deleted 4 audit entries');
  assert.match(urls('DELETE', '/api/pipelines/sales/audit?').at(-1), /^\/api\/pipelines\/sales\/audit\?before_date=\d{4}-\d\d-\d\dT\d\d%3A\d\d%3A\d\d\.\d{3}Z$/);
  await waitText('#pipeline-audit', /Entries: 2/, 'the trail after');
  await click('.back-to-pipeline-btn');
  await until(() => js('return !document.getElementById("pipeline-detail-section").classList.contains("hidden")'), 'back to the pipeline');
});

test('the dashboard: filters across toggles, rollbacks, bulk deletion', async () => {
  await js('pipelinesManager._backToList()');
  await click('#write-ops-dashboard-btn');
  await waitText('#pipeline-write-dashboard', /Write Operations Dashboard/, 'the dashboard');
  assert.equal(await js('return document.querySelectorAll("#pipeline-write-dashboard img").length'), 0);
  assert.match(await text('.dashboard-run-toggle[data-run-id="r1"]'), /\+5/);
  assert.match(await text('.dashboard-run-toggle[data-run-id="r2"]'), /\(all reverted\)/);
  assert.equal(await exists('.dashboard-rollback-run-btn[data-run-id="r2"]'), false);

  await js('var s = document.getElementById("dashboard-filter-operation"); s.value = "create"; s.dispatchEvent(new Event("change", { bubbles: true }));');
  await until(() => urls('GET', '/api/pipelines/audit/dashboard').at(-1) === '/api/pipelines/audit/dashboard?limit=200&operation=create', 'filtered');
  await waitText('#pipeline-write-dashboard', /Write Operations Dashboard/, 'redrawn');
  await click('.dashboard-run-toggle[data-run-id="r2"]');
  await until(() => urls('GET', '/api/pipelines/audit/dashboard').length >= 3, 'toggled');
  assert.equal(urls('GET', '/api/pipelines/audit/dashboard').at(-1), '/api/pipelines/audit/dashboard?limit=200&operation=create');
  await until(() => js('return document.getElementById("dashboard-filter-operation") && document.getElementById("dashboard-filter-operation").value === "create"'), 'filter kept');

  // One entry: always forced.
  state.staleness = { stale: false };
  await until(() => exists('.dashboard-revert-btn[data-audit-id="7"]'), 'entry rollback button');
  await click('.dashboard-revert-btn[data-audit-id="7"]');
  assert.match(await answerPrompt(driver), /^Are you sure you want to rollback this operation\?/);
  assert.equal(await answerPrompt(driver), 'Reverted <b>2</b> rows');
  assert.equal(urls('POST', '/api/pipelines/sales/audit/7/revert').at(-1), '/api/pipelines/sales/audit/7/revert?force=true');

  // A run refused as stale: declined, then forced.
  await waitText('#pipeline-write-dashboard', /Write Operations Dashboard/, 'after rollback');
  await click('.dashboard-rollback-run-btn[data-run-id="r1"]');
  assert.equal(await promptText(driver), 'Some data has been modified since the pipeline ran.\n\nNote: Rollback may not fully restore all affected data to its original state.\n\n' +
    '- load (insert): 1 modified, 0 missing\n\nDo you want to force rollback all operations anyway?');
  await answerPrompt(driver, { accept: false });
  await until(async () => (await text('.dashboard-rollback-run-btn[data-run-id="r1"]')) === 'Rollback Run', 'button back');
  await click('.dashboard-rollback-run-btn[data-run-id="r1"]');
  await answerPrompt(driver);
  assert.equal(await answerPrompt(driver), 'Forced');
  assert.deepEqual(urls('POST', '/api/pipelines/audit/revert-run/r1').slice(-3),
    ['/api/pipelines/audit/revert-run/r1', '/api/pipelines/audit/revert-run/r1', '/api/pipelines/audit/revert-run/r1?force=true']);

  // Bulk deletion by each choice.
  for (const [choice, query, confirm] of [
    ['1', '', 'Delete ALL audit trail records? This cannot be undone.'],
    ['2', '?reverted_only=true', 'Delete all reverted audit records? This cannot be undone.'],
    ['3', '?before_date=', 'Delete all audit records older than 30 days?']
  ]) {
    await waitText('#pipeline-write-dashboard', /Write Operations Dashboard/, 'dashboard for ' + choice);
    await click('#dashboard-bulk-delete-btn');
    assert.match(await answerPrompt(driver, { text: choice }), /^Delete audit records:\n\n1 = Delete ALL records/);
    if (choice === '3') assert.equal(await answerPrompt(driver, { text: '30' }), 'Delete records older than how many days?');
    assert.equal(await answerPrompt(driver), confirm);
    assert.equal(await answerPrompt(driver), 'Deleted 2 audit records');
    const last = urls('DELETE', '/api/pipelines/audit/bulk-delete').at(-1);
    assert.ok(last === '/api/pipelines/audit/bulk-delete' + query || (query === '?before_date=' && last.startsWith('/api/pipelines/audit/bulk-delete?before_date=')), last);
  }
});

test('each failure in its place', async () => {
  const fail = (method, p) => standin.on(method, p, { status: 500, json: { detail: 'boom' } });
  const drop = () => standin.routes.shift();
  await js('pipelinesManager._backToList()');

  fail('GET', '/api/pipelines/sales/audit/stats');
  await js('pipelinesManager.audit.showAuditTrail("sales")');
  await waitText('#pipeline-audit', /^Failed to load audit trail: boom$/, 'trail failure');
  drop();
  fail('GET', '/api/pipelines/sales/audit/7');
  await js('pipelinesManager.audit.showAuditDetail("sales", 7)');
  await waitText('#pipeline-audit', /^Failed to load audit entry: boom$/, 'entry failure');
  drop();
  fail('GET', '/api/pipelines/audit/dashboard');
  await js('pipelinesManager.audit.showWriteOpsDashboard()');
  await waitText('#pipeline-write-dashboard', /^Failed to load dashboard: boom$/, 'dashboard failure');
  drop();

  const alerts = [
    ['POST', '/api/pipelines/sales/audit/7/check-staleness', 'pipelinesManager.audit.revertAuditEntry("sales", 7)', [], 'Revert failed: boom'],
    ['DELETE', '/api/pipelines/sales/audit/7', 'pipelinesManager.audit.deleteAuditEntry("sales", 7)', [{}], 'Delete failed: boom'],
    ['POST', '/api/pipelines/audit/revert-run/r2', 'pipelinesManager.audit.rollbackRun("r2")', [], 'Rollback failed: boom'],
    ['POST', '/api/pipelines/sales/audit/7/revert', 'pipelinesManager.audit.rollbackFromDashboard("sales", 7)', [{}], 'Rollback failed: boom'],
    ['DELETE', '/api/pipelines/audit/bulk-delete', 'pipelinesManager.audit.bulkDeleteAudit()', [{ text: '2' }, {}], 'Delete failed: boom']
  ];
  state.staleness = { stale: false };
  for (const [method, p, call, answers, expected] of alerts) {
    fail(method, p);
    await js('setTimeout(function () { ' + call + '; }, 0)');
    for (const a of answers) await answerPrompt(driver, a);
    assert.equal(await answerPrompt(driver), expected);
    drop();
  }
  // Forced run rollback failing.
  standin.on('POST', '/api/pipelines/audit/revert-run/r1', (req, res) => json(res, req.url.endsWith('force=true') ? 500 : 409,
    req.url.endsWith('force=true') ? { detail: 'boom' } : { detail: 'Stale' }));
  await js('pipelinesManager.audit.showWriteOpsDashboard()');
  await waitText('#pipeline-write-dashboard', /Write Operations Dashboard/, 'dashboard');
  await js('setTimeout(function () { pipelinesManager.audit.rollbackRun("r1"); }, 0)');
  assert.equal(await answerPrompt(driver), 'Some data has been modified since the pipeline ran.\n\nNote: Rollback may not fully restore all affected data to its original state.\n\nDo you want to force rollback all operations anyway?');
  assert.equal(await answerPrompt(driver), 'Force rollback failed: boom');
  await until(async () => (await text('.dashboard-rollback-run-btn[data-run-id="r1"]')) === 'Rollback Run', 'restored');
  drop();

  // Days and choices refused.
  await js('setTimeout(function () { pipelinesManager.audit.deleteOldAuditEntries("sales"); }, 0)');
  await answerPrompt(driver, { text: '0' });
  assert.equal(await answerPrompt(driver), 'Please enter a valid number of days');
  await js('setTimeout(function () { pipelinesManager.audit.bulkDeleteAudit(); }, 0)');
  await answerPrompt(driver, { text: ' 2' });
  assert.equal(await answerPrompt(driver), 'Invalid choice');
});
