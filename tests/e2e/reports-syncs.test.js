'use strict';
// The Reports and Data Syncs pages in the real window against the stand-in:
// an administrator's runs and changes, then a reader after them.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { By } = require('selenium-webdriver');
const { waitFor, answerPrompt, screenshot, clickShown } = require('../support/harness');
const { startWorld } = require('../support/tessmar');

let world;
let driver;
let standin;

before(async () => {
  world = await startWorld({ roles: ['Admin'] });
  ({ driver, standin } = world);
});

after(async () => {
  if (world) await world.close();
});

const js = (script, ...args) => driver.executeScript(script, ...args);
const text = (sel) => js('var e = document.querySelector(arguments[0]); return e ? e.textContent : null', sel);
const click = (sel) => clickShown(driver, sel);
const visible = (sel) => js('var e = document.querySelector(arguments[0]); return !!e && !e.closest(".hidden")', sel);
const until = (check, what, timeoutMs = 15000) => waitFor(check, { what, timeoutMs });
const bodies = (method, p) => standin.named(method, p).map((r) => (r.body.length ? JSON.parse(r.body.toString()) : null));
const count = (method, p) => standin.named(method, p).length;
async function typeInto(sel, value) {
  const el = await driver.findElement(By.css(sel));
  await el.clear();
  if (value !== '') await el.sendKeys(value);
}
// Sets a choice as the user would and lets the page hear it.
const choose = (sel, value) => js(
  'var e = document.querySelector(arguments[0]); e.value = arguments[1];' +
  'e.dispatchEvent(new Event("change", { bubbles: true })); return e.value', sel, value);
const options = (sel) => js('return Array.from(document.querySelector(arguments[0]).options).map(function (o) { return o.textContent; })', sel);
// A manager's time of its last complete load, to wait for the next one.
const loadedAt = (prop) => js('return window[arguments[0]] ? window[arguments[0]]._lastLoaded : 0', prop);
const reloaded = (prop, since) => until(async () => (await loadedAt(prop)) > since, prop + ' reloaded');
const openView = async (view) => {
  await click('.nav-item[data-view="' + view + '"]');
  await until(() => js('return document.getElementById("view-" + arguments[0]).classList.contains("active")', view), view);
};

const REPORTS = [
  { report_id: 'sales', report_name: 'Sales', description: '<b>money</b>', aggregation_type: 'sum',
    parameters: [{ name: 'year', type: 'number', default_value: '2024', description: 'Year <i>four digits</i>' }] },
  { report_id: 'sales_by_region', report_name: 'Sales by Region', queries: [{}, {}] },
  { report_id: 'old report', report_name: '<img src=x onerror=alert(1)>' }
];

test('reports as an administrator', async () => {
  await world.tessmar.signIn(driver);
  standin.on('GET', '/api/reports', standin.sequence([
    { status: 503, json: { detail: 'Reports <b>offline</b>' } },
    { json: { reports: REPORTS } }
  ]));
  await openView('reports');
  await until(async () => (await text('#reports-list')) === 'Failed to load reports: Reports <b>offline</b>', 'list failure');
  await click('#refresh-reports-btn');
  await until(() => js('return document.querySelectorAll("#reports-list .report-item").length === 3'), 'reports list');
  assert.equal(await js('return document.querySelectorAll("#reports-list img, #reports-list b").length'), 0);
  assert.match(await text('#reports-list'), /<img src=x onerror=alert\(1\)>/);
  assert.ok(await visible('#create-report-btn'));
  await screenshot(driver, 'reports-list');

  // Refresh loads at once.
  const loads = count('GET', '/api/reports');
  await click('#refresh-reports-btn');
  await until(() => count('GET', '/api/reports') === loads + 1, 'refresh');

  // Sales: its own form; the default, no where, the override, a single value.
  standin.on('POST', '/api/reports/sales/execute', { json: { result_type: 'single_value', value: 1234.5, label: 'Total <b>sum</b>' } });
  standin.on('POST', '/api/reports/sales_by_region/execute', { json: { result_type: 'table', data: [{ region: '<b>North</b>', total: 5 }] } });
  await until(() => js('return !!document.querySelector("#reports-list .execute-report-btn[data-report-id=\'sales\']")'), 'buttons');
  await click('#reports-list .execute-report-btn[data-report-id="sales"]');
  assert.equal(await text('#execute-report-title'), 'Execute: Sales');
  await typeInto('.report-where-input', '   ');
  await click('.report-run-btn');
  await until(async () => (await text('#report-results')) !== '', 'single value');
  assert.equal(await text('#report-results'), 'Results1234.5Total <b>sum</b>');
  await typeInto('.report-param-input', '12.5');
  await typeInto('.report-where-input', '{"status": "active"}');
  await choose('.report-agg-select', 'max');
  await click('.report-run-btn');
  await until(() => count('POST', '/api/reports/sales/execute') === 2, 'second run');
  assert.deepEqual(bodies('POST', '/api/reports/sales/execute'), [
    { parameters: { year: 2024 } },
    { parameters: { year: 12.5 }, where: { status: 'active' }, aggregation: 'max' }
  ]);

  // Sales by Region runs itself and draws a table.
  await click('#cancel-execute-btn');
  await click('#reports-list .execute-report-btn[data-report-id="sales_by_region"]');
  await click('.report-run-btn');
  await until(() => js('return !!document.querySelector("#report-results table")'), 'table');
  assert.match(await text('#report-results'), /<b>North<\/b>51 row$/);
  await screenshot(driver, 'report-table', '#report-results');
  assert.equal(count('POST', '/api/reports/sales_by_region/execute'), 1);
  standin.on('POST', '/api/reports/sales_by_region/execute', { status: 500, json: { detail: 'query <b>failed</b>' } });
  await click('.report-run-btn');
  await until(async () => (await text('#report-results')) === 'Failed to execute report: query <b>failed</b>', 'run failure');

  // Create: the JSON alerts send nothing; then the exact body.
  standin.on('GET', '/api/bridges/status', { json: { bridges: [{ name: 'wh', system: 'MSSQL' }] } });
  standin.on('POST', '/api/reports', standin.sequence([{ status: 400, json: { detail: 'duplicate' } }, { json: { ok: true } }]));
  await click('#create-report-btn');
  await until(() => js('return !!document.querySelector(".report-create-form")'), 'create form');
  await typeInto('.report-create-form [name="report_id"]', 'new_report');
  await typeInto('.report-create-form [name="report_name"]', 'New <report>');
  await typeInto('.report-create-form [name="system"]', 'MSSQL');
  await choose('.report-create-form [name="bridge_name"]', 'wh');
  await typeInto('.report-create-form [name="containers"]', '["db", "dbo"]');
  await typeInto('.report-create-form [name="collection"]', 'orders');
  await typeInto('.report-create-form [name="fields"]', 'id, ,name,');
  await typeInto('.report-create-form [name="parameters"]', '{"name": "x"}');
  await screenshot(driver, 'report-create', '.report-create-form [name="containers"]');
  await click('.report-create-submit');
  assert.equal(await answerPrompt(driver), 'Invalid parameters JSON: expected a JSON array');
  await typeInto('.report-create-form [name="parameters"]', '[oops');
  await click('.report-create-submit');
  assert.match(await answerPrompt(driver), /^Invalid parameters JSON: /);
  assert.equal(count('POST', '/api/reports'), 0);
  await typeInto('.report-create-form [name="parameters"]', '');
  await click('.report-create-submit');
  assert.equal(await answerPrompt(driver), 'Failed to create report: duplicate');
  const created = await loadedAt('reportsManager');
  await click('.report-create-submit');
  assert.equal(await answerPrompt(driver), 'Report created successfully!');
  assert.deepEqual(bodies('POST', '/api/reports')[1], {
    report_id: 'new_report', report_name: 'New <report>', description: null,
    queries: [{ bridge_name: 'wh', system: 'MSSQL', containers: ['db', 'dbo'], collection: 'orders', fields: ['id', 'name'], where: null }],
    aggregation_type: null, aggregation_field: null, parameters: []
  });
  assert.equal(await visible('#create-report-section'), false);

  // Edit: bad JSON keeps the dialog; the text is PUT whole.
  standin.on('PUT', '/api/reports/sales', { json: {} });
  await reloaded('reportsManager', created);
  await click('#reports-list .edit-report-btn[data-report-id="sales"]');
  await screenshot(driver, 'report-edit');
  await typeInto('#edit-report-modal .edit-report-json', '{not json');
  await click('#edit-report-modal .edit-report-save');
  assert.match(await answerPrompt(driver), /^Invalid JSON or update failed: /);
  assert.ok(await visible('#edit-report-modal'));
  await typeInto('#edit-report-modal .edit-report-json', '{"report_name": "Sales 2"}');
  let since = await loadedAt('reportsManager');
  await click('#edit-report-modal .edit-report-save');
  assert.equal(await answerPrompt(driver), 'Report updated successfully');
  assert.deepEqual(bodies('PUT', '/api/reports/sales'), [{ report_name: 'Sales 2' }]);
  await until(() => js('return !document.getElementById("edit-report-modal")'), 'dialog closed');
  await reloaded('reportsManager', since);

  // Delete through the shared dialog; the id as one encoded segment.
  standin.on('DELETE', '/api/reports/old%20report', { status: 204 });
  await click('#reports-list .delete-report-btn[data-report-id="old report"]');
  assert.equal(await text('#delete-confirm-title'), 'Delete Report');
  assert.equal(await text('#delete-confirm-message'), 'Delete report "<img src=x onerror=alert(1)>"? This cannot be undone.');
  await click('#delete-confirm-cancel');
  assert.equal(count('DELETE', '/api/reports/old%20report'), 0);
  await click('#reports-list .delete-report-btn[data-report-id="old report"]');
  await click('#delete-confirm-ok');
  assert.equal(await answerPrompt(driver), 'Report deleted successfully');
  assert.equal(count('DELETE', '/api/reports/old%20report'), 1);
});

const SYNCS = [
  { sync_id: 'orders-sync', sync_name: 'Orders <b>sync</b>', bridge_name: 'archive', containers: ['db', 'dbo'], collection: 'orders',
    key_columns: [{ name: 'id' }], column_mappings: [{ source: 'ID', target: 'id' }], delete_missing: false, batch_size: 200,
    last_synced_at: '2026-01-02T03:04:05Z' }
];
const COLUMN_ROWS = { columns: [
  { CATALOG: 'db', TABLE_NAME: 'orders', COLUMN_NAME: 'id' },
  { CATALOG: 'db', TABLE_NAME: 'lines', COLUMN_NAME: 'sku' }
] };

test('data syncs as an administrator', async () => {
  standin.on('GET', '/api/data-syncs', { json: SYNCS });
  standin.on('GET', '/api/bridges/status', { json: [{ name: 'wh', system: 'MSSQL' }, { name: 'lake', system: 'SNOWFLAKE' }] });
  const heldWh = standin.hold({ json: { result: { data: COLUMN_ROWS } } });
  standin.on('POST', '/api/execute', (req, res, body) => {
    const bridge = JSON.parse(body.toString()).velk.inputs.bridge_name;
    if (bridge === 'wh') return heldWh(req, res, body);
    if (bridge === 'archive') {
      res.writeHead(500, { 'content-type': 'application/json' });
      return res.end(JSON.stringify({ detail: 'bridge down' }));
    }
    res.writeHead(200, { 'content-type': 'application/json' });
    return res.end(JSON.stringify({ result: { containers: ['<b>lakedb</b>'], collections: [], fields: [] } }));
  });
  await openView('data-syncs');
  await until(() => js('return document.querySelectorAll("#data-syncs-list .sync-item").length === 1'), 'syncs list');
  assert.match(await text('#data-syncs-list'), /Orders <b>sync<\/b>Target: archive \/ db\.dbo \/ ordersLast synced: .+ \| Batch: 200/);
  assert.equal(await js('return document.querySelectorAll("#data-syncs-list b").length'), 0);

  // Create: wh's discovery is held, lake is chosen; wh's answer must not fill lake's form.
  await click('#create-sync-btn');
  await until(() => js('return !!document.getElementById("sync-definition-form")'), 'form');
  await choose('#sync-bridge-select', 'wh');
  await heldWh.arrived(1);
  await choose('#sync-bridge-select', 'lake');
  await until(async () => (await options('#sync-container-select')).includes('<b>lakedb</b>'), 'lake containers');
  heldWh.release();
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await options('#sync-container-select'), ['-- Select Container --', '<b>lakedb</b>', 'Custom...']);
  // wh again: kept from its late answer, no second discovery.
  await choose('#sync-bridge-select', 'wh');
  await until(async () => (await options('#sync-container-select')).includes('db'), 'wh containers');
  assert.equal(count('POST', '/api/execute'), 2);
  await choose('#sync-container-select', 'db');
  assert.deepEqual(await options('#sync-collection-select'), ['-- Select Collection --', 'orders', 'lines', 'Custom...']);
  await choose('#sync-collection-select', 'orders');

  standin.on('POST', '/api/data-syncs/discover-target', { json: { columns: ['id', 'total'], fields: [{ name: 'total', writable: false }] } });
  await click('#sync-discover-btn');
  await until(async () => (await text('#sync-discover-status')) === 'Found 2 column(s).', 'columns');
  assert.deepEqual(bodies('POST', '/api/data-syncs/discover-target'), [{ bridge_name: 'wh', containers: ['db'], collection: 'orders' }]);
  assert.match(await text('#sync-mapping-body'), /\(read-only\)/);
  await typeInto('.sync-map-row[data-index="0"] .sync-map-source', 'ORDER_ID');
  await click('#sync-discover-btn');
  await until(() => count('POST', '/api/data-syncs/discover-target') === 2, 'second discovery');
  await until(async () => (await text('#sync-discover-status')) === 'Found 2 column(s).', 'columns again');
  assert.equal(await js('return document.querySelector(".sync-map-row .sync-map-source").value'), 'ORDER_ID');

  standin.on('POST', '/api/data-syncs/suggest-mapping', { json: { mappings: [{ source: 'ID', target: 'id' }, { source: 'TOTAL', target: 'total' }] } });
  await click('#sync-automap-btn');
  await until(async () => (await text('#sync-mapping-status')) === 'Mapped 2 column(s).', 'auto-map');
  assert.deepEqual(bodies('POST', '/api/data-syncs/suggest-mapping'), [{ target_columns: ['id', 'total'] }]);
  await screenshot(driver, 'sync-create', '#sync-discover-btn');

  standin.on('POST', '/api/data-syncs', { json: {} });
  await typeInto('#sync-definition-form [name="sync_id"]', 'new-sync');
  await typeInto('#sync-definition-form [name="sync_name"]', 'New sync');
  await click('#sync-key-columns .sync-key-col[value="id"]');
  await typeInto('#sync-definition-form [name="batch_size"]', '');
  let since = await loadedAt('dataSyncManager');
  await click('#sync-save-btn');
  await until(() => count('POST', '/api/data-syncs') === 1, 'created');
  assert.deepEqual(bodies('POST', '/api/data-syncs')[0], {
    sync_id: 'new-sync', sync_name: 'New sync', description: null, bridge_name: 'wh', containers: ['db'], collection: 'orders',
    key_columns: ['id'], column_mappings: [{ source: 'ID', target: 'id' }, { source: 'TOTAL', target: 'total' }],
    delete_missing: false, batch_size: 500
  });
  await reloaded('dataSyncManager', since);
  assert.ok(await visible('#data-syncs-list-section'));

  // Edit while discovery fails, the bridge not in the status: both "Custom...",
  // an unchanged save keeps the target.
  await click('#data-syncs-list .edit-sync-btn[data-sync-id="orders-sync"]');
  await until(async () => (await options('#sync-container-select')).includes('Discovery failed'), 'discovery failed');
  assert.equal(await js('return document.getElementById("sync-container-select").value'), '__custom__');
  assert.equal(await js('return document.getElementById("sync-collection-select").value'), '__custom__');
  assert.ok(await visible('#sync-custom-containers'));
  assert.equal(await js('return document.getElementById("sync-bridge-select").value'), 'archive');
  await screenshot(driver, 'sync-edit', '#sync-mapping-body');
  standin.on('POST', '/api/data-syncs/suggest-mapping', { json: { mappings: [] } });
  await click('#sync-automap-btn');
  await until(async () => (await text('#sync-mapping-status')) === 'No suggestions returned.', 'auto-map on edit');
  assert.deepEqual(bodies('POST', '/api/data-syncs/suggest-mapping')[1], { target_columns: ['id'], sync_id: 'orders-sync' });
  standin.on('PUT', '/api/data-syncs/orders-sync', { json: {} });
  since = await loadedAt('dataSyncManager');
  await click('#sync-save-btn');
  await until(() => count('PUT', '/api/data-syncs/orders-sync') === 1, 'updated');
  assert.deepEqual(bodies('PUT', '/api/data-syncs/orders-sync')[0], {
    sync_id: 'orders-sync', sync_name: 'Orders <b>sync</b>', description: null, bridge_name: 'archive', containers: ['db', 'dbo'],
    collection: 'orders', key_columns: ['id'], column_mappings: [{ source: 'ID', target: 'id' }], delete_missing: false, batch_size: 200
  });

  // Preview: refusals in the status, then the tiles and a category of one row.
  await reloaded('dataSyncManager', since);
  await click('#data-syncs-list .preview-sync-btn[data-sync-id="orders-sync"]');
  assert.equal(await text('#sync-preview-title'), 'Preview: Orders <b>sync</b>');
  await typeInto('#sync-paste-data', '[{"id": 1');
  await click('#sync-preview-btn');
  assert.match(await text('#sync-preview-status'), /^Invalid JSON: /);
  await choose('#sync-source-type', 'report');
  await click('#sync-preview-btn');
  assert.equal(await text('#sync-preview-status'), 'Report ID is required.');
  assert.equal(count('POST', '/api/data-syncs/orders-sync/preview'), 0);
  await choose('#sync-source-type', 'paste');
  await typeInto('#sync-paste-data', '[{"id": 1, "name": "<b>A</b>"}]');
  standin.on('POST', '/api/data-syncs/orders-sync/preview', { json: { diff_id: 'diff-1', inserts: 1, updates: 0, deletes: 2, unchanged: 7 } });
  standin.on('GET', '/api/data-syncs/orders-sync/diff/diff-1', { json: { rows: [{ id: 1, name: '<b>A</b>' }] } });
  await click('#sync-preview-btn');
  await until(() => visible('#sync-execute-area'), 'diff summary');
  assert.equal(await text('#sync-diff-summary .sync-tiles'), '+1Inserts~0Updates-2Deletes=7Unchanged');
  await click('.sync-diff-tile[data-category="inserts"]');
  await until(() => js('return !!document.querySelector("#sync-diff-rows table")'), 'rows');
  assert.equal(await text('#sync-diff-rows h4'), 'Inserts (1 row)');
  assert.equal(await js('return document.querySelectorAll("#sync-diff-rows b").length'), 0);
  assert.equal(standin.named('GET', '/api/data-syncs/orders-sync/diff/diff-1')[0].path, '/api/data-syncs/orders-sync/diff/diff-1?category=inserts');

  // Execute Sync: once for a double click, with only the diff id.
  since = await loadedAt('dataSyncManager');
  const run = standin.hold({ json: { inserts: 1, deletes: 2, duration_ms: 1234, errors: 1, error_details: [{ row: 3, message: 'dup <b>key</b>' }] } });
  standin.on('POST', '/api/data-syncs/orders-sync/execute', run);
  await js('var b = document.getElementById("sync-execute-btn"); b.click(); b.click();');
  await run.arrived(1);
  await new Promise((r) => setTimeout(r, 200));
  run.release();
  await until(() => visible('#sync-results-section'), 'results');
  assert.equal(count('POST', '/api/data-syncs/orders-sync/execute'), 1);
  assert.deepEqual(bodies('POST', '/api/data-syncs/orders-sync/execute'), [{ diff_id: 'diff-1' }]);
  assert.equal(await text('#sync-results-container'), '+1Inserted~0Updated-2Deleted1ErrorsDuration: 1.23sError DetailsRow 3: dup <b>key</b>');
  assert.equal(await visible('#sync-execute-area'), false);
  await screenshot(driver, 'sync-results', '#sync-results-container');
  await screenshot(driver, 'sync-tiles', '#sync-diff-summary');

  // Delete through the shared dialog.
  await reloaded('dataSyncManager', since);
  await click('#cancel-sync-preview-btn');
  standin.on('DELETE', '/api/data-syncs/orders-sync', { status: 500, json: { detail: 'in use' } });
  await click('#data-syncs-list .delete-sync-btn[data-sync-id="orders-sync"]');
  assert.equal(await text('#delete-confirm-message'), 'Delete sync "Orders <b>sync</b>"? This cannot be undone.');
  await click('#delete-confirm-ok');
  assert.equal(await answerPrompt(driver), 'Failed to delete sync: in use');
  standin.on('DELETE', '/api/data-syncs/orders-sync', { status: 204 });
  since = await loadedAt('dataSyncManager');
  await click('#data-syncs-list .delete-sync-btn[data-sync-id="orders-sync"]');
  await click('#delete-confirm-ok');
  await reloaded('dataSyncManager', since);
  assert.equal(count('DELETE', '/api/data-syncs/orders-sync'), 2);
});

test('each failure text in its place, one failing route at a time', async () => {
  const fail = (method, p) => standin.on(method, p, { status: 500, json: { detail: '<b>' + method + ' ' + p + '</b>' } });
  const detail = (method, p) => '<b>' + method + ' ' + p + '</b>';

  // Reports: the create form's bridges, an update and a delete.
  standin.on('GET', '/api/reports', { json: REPORTS });
  await openView('reports');
  await click('#refresh-reports-btn');
  await until(() => js('return document.querySelectorAll("#reports-list .report-item").length === 3'), 'reports');
  fail('GET', '/api/bridges/status');
  await click('#create-report-btn');
  await until(async () => (await text('#create-report-form')).startsWith('Failed'), 'bridges failure');
  assert.equal(await text('#create-report-form'), 'Failed to load bridges: ' + detail('GET', '/api/bridges/status'));
  await click('#cancel-create-btn');
  fail('PUT', '/api/reports/sales');
  await click('#reports-list .edit-report-btn[data-report-id="sales"]');
  await click('#edit-report-modal .edit-report-save');
  assert.equal(await answerPrompt(driver), 'Invalid JSON or update failed: ' + detail('PUT', '/api/reports/sales'));
  assert.ok(await visible('#edit-report-modal'));
  await click('#edit-report-modal .edit-report-cancel');
  fail('DELETE', '/api/reports/sales');
  await click('#reports-list .delete-report-btn[data-report-id="sales"]');
  await click('#delete-confirm-ok');
  assert.equal(await answerPrompt(driver), 'Failed to delete report: ' + detail('DELETE', '/api/reports/sales'));

  // Syncs: the list (kept until a load succeeds), column discovery, auto-map, save.
  fail('GET', '/api/data-syncs');
  await openView('data-syncs');
  await click('#refresh-syncs-btn');
  const listFailure = 'Failed to load syncs: ' + detail('GET', '/api/data-syncs');
  await until(async () => (await text('#data-syncs-list')) === listFailure, 'syncs list failure');
  await openView('reports');
  const tries = count('GET', '/api/data-syncs');
  await openView('data-syncs');
  await until(() => count('GET', '/api/data-syncs') === tries + 1, 'loaded again');
  await until(async () => (await text('#data-syncs-list')) === listFailure, 'failure kept');
  standin.on('GET', '/api/data-syncs', { json: SYNCS });
  await click('#refresh-syncs-btn');
  await until(() => js('return !!document.querySelector("#data-syncs-list .edit-sync-btn")'), 'syncs again');

  standin.on('GET', '/api/bridges/status', { json: [] });
  await click('#data-syncs-list .edit-sync-btn[data-sync-id="orders-sync"]');
  await until(async () => (await visible('#sync-form-section')) &&
    (await options('#sync-container-select')).includes('Discovery failed'), 'edit form');
  fail('POST', '/api/data-syncs/discover-target');
  await click('#sync-discover-btn');
  await until(async () => (await text('#sync-discover-status')).startsWith('Failed'), 'columns failure');
  assert.equal(await text('#sync-discover-status'), 'Failed: ' + detail('POST', '/api/data-syncs/discover-target'));
  fail('POST', '/api/data-syncs/suggest-mapping');
  await click('#sync-automap-btn');
  await until(async () => (await text('#sync-mapping-status')).startsWith('Failed'), 'auto-map failure');
  assert.equal(await text('#sync-mapping-status'), 'Failed: ' + detail('POST', '/api/data-syncs/suggest-mapping'));
  fail('PUT', '/api/data-syncs/orders-sync');
  await click('#sync-save-btn');
  assert.equal(await answerPrompt(driver), 'Failed to save sync: ' + detail('PUT', '/api/data-syncs/orders-sync'));
  assert.ok(await visible('#sync-form-section'));
  await click('#cancel-sync-form-btn');

  // Preview, diff rows and an execution that fails: each in its place.
  await click('#data-syncs-list .preview-sync-btn[data-sync-id="orders-sync"]');
  await typeInto('#sync-paste-data', '[]');
  fail('POST', '/api/data-syncs/orders-sync/preview');
  await click('#sync-preview-btn');
  await until(async () => (await text('#sync-preview-status')).startsWith('Preview failed'), 'preview failure');
  assert.equal(await text('#sync-preview-status'), 'Preview failed: ' + detail('POST', '/api/data-syncs/orders-sync/preview'));
  standin.on('POST', '/api/data-syncs/orders-sync/preview', { json: { diff_id: 'diff-2', updates: 1 } });
  await click('#sync-preview-btn');
  await until(() => visible('#sync-execute-area'), 'second diff');
  fail('GET', '/api/data-syncs/orders-sync/diff/diff-2');
  await click('.sync-diff-tile[data-category="updates"]');
  await until(async () => (await text('#sync-diff-rows')).includes('Failed'), 'rows failure');
  assert.equal(await text('#sync-diff-rows'), 'UpdatesFailed to load diff detail: ' + detail('GET', '/api/data-syncs/orders-sync/diff/diff-2'));
  fail('POST', '/api/data-syncs/orders-sync/execute');
  await click('#sync-execute-btn');
  await until(() => visible('#sync-results-section'), 'failed execution');
  assert.equal(await text('#sync-results-container'), detail('POST', '/api/data-syncs/orders-sync/execute'));
  assert.equal(await js('return document.querySelectorAll("#view-data-syncs b, #view-reports b").length'), 0);
  await click('#cancel-sync-preview-btn');
});

test('a reader after the administrator: run and preview only', async () => {
  await world.tessmar.signOut(driver);
  await world.tessmar.signIn(driver, { roles: ['Reader'] });
  standin.on('GET', '/api/reports', { json: REPORTS });
  await openView('reports');
  await until(async () => (await loadedAt('reportsManager')) > 0, 'reader reports');
  assert.equal(await js('return document.getElementById("create-report-btn")'), null);
  assert.deepEqual(await js('return Array.from(document.querySelectorAll("#reports-list button")).map(function (b) { return b.textContent; })'),
    ['Execute', 'Execute', 'Execute']);
  await openView('data-syncs');
  await until(() => js('return window.dataSyncManager && window.dataSyncManager._lastLoaded > 0'), 'reader syncs');
  assert.equal(await visible('#create-sync-btn'), false);
  assert.deepEqual(await js('return Array.from(document.querySelectorAll("#data-syncs-list button")).map(function (b) { return b.textContent; })'),
    ['Preview', 'Execute']);
  const runs = count('POST', '/api/data-syncs/orders-sync/execute');
  await click('#data-syncs-list .execute-sync-btn');
  assert.ok(await visible('#sync-preview-section'));
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(count('POST', '/api/data-syncs/orders-sync/execute'), runs);
});
