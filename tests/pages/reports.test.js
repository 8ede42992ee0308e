'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, until, plain } = require('./support/page.js');
const { signIn, deferred, signedInPage } = require('./support/world.js');

const tick = (ms = 20) => new Promise((r) => setTimeout(r, ms));

async function manager() {
  const page = await openPage({ shell: null });
  return { page, m: new page.window.ReportsManager(null) };
}

test('the list line of a report', async () => {
  const { page, m } = await manager();
  const cases = [
    [{ query_count: 3, queries: [{}], parameters: [{}, {}] }, 'Queries: 3 | Parameters: 2'],
    [{ queries: [{}, {}] }, 'Queries: 2 | Parameters: 0'],
    [{}, 'Queries: 0 | Parameters: 0'],
    [{ queries: 'x', parameters: { a: 1 }, joins: 'y' }, 'Queries: 0 | Parameters: 0'],
    // Counted as the execute form draws them: entries that are not records are none.
    [{ queries: [{}], parameters: [null, { name: 'a' }, 'b'] }, 'Queries: 1 | Parameters: 1'],
    [{ query_count: 1, joins: [{}, {}], group_by: ['a'], post_processing: { x: 1 }, aggregation_type: 'sum' },
      'Queries: 1 | Parameters: 0 | Joins: 2 | GROUP BY | POST-PROC | Agg: sum'],
    [{ query_count: 0, joins: [], aggregation_type: '<b>x</b>' }, 'Queries: 0 | Parameters: 0 | Agg: <b>x</b>']
  ];
  for (const [report, expected] of cases) {
    const div = page.markup(m.summaryLine(report));
    assert.equal(div.textContent, expected, JSON.stringify(report));
    assert.equal(div.querySelectorAll('b').length, 0);
  }
  const tags = page.markup(m.summaryLine({ group_by: 'a', post_processing: 'b' }));
  assert.ok(tags.querySelector('.report-tag-group') && tags.querySelector('.report-tag-post'));
  page.close();
});

test('parameters from the entered values and defaults', async () => {
  const { page, m } = await manager();
  const num = (name, extra = {}) => ({ name, type: 'number', ...extra });
  const cases = [
    [[num('n')], ['12.5'], { parameters: { n: 12.5 } }],
    [[num('n', { default_value: '10' })], [''], { parameters: { n: 10 } }],
    [[num('n')], [''], { parameters: {} }],
    [[num('n', { default_value: 0 })], [''], { parameters: { n: 0 } }],
    [[num('n', { default_value: 'ten' })], [''], { error: 'Parameter "n" must be a number' }],
    [[num('n')], ['ten'], { error: 'Parameter "n" must be a number' }],
    [[num('n', { default_value: '  ' })], [''], { error: 'Parameter "n" must be a number' }],
    [[{ name: 's', type: 'string', default_value: 7 }, { name: 't' }], ['', 'abc'], { parameters: { s: '7', t: 'abc' } }],
    // Read by position: names that would break a selector are plain keys.
    [[{ name: 'a"]' }, num('b c')], ['x', '3'], { parameters: { 'a"]': 'x', 'b c': 3 } }],
    ['not a list', [], { parameters: {} }]
  ];
  for (const [defs, values, expected] of cases) {
    assert.deepEqual(plain(m.collectParameters(defs, values)), expected, JSON.stringify([defs, values]));
  }
  page.close();
});

test('fields and the create body', async () => {
  const { page, m } = await manager();
  assert.deepEqual(plain(m.parseFields('id, ,name,')), ['id', 'name']);
  const form = {
    report_id: 'sales', report_name: 'Sales', description: '', system: 'MSSQL', bridge_name: 'b1',
    containers: '["db.dbo"]', collection: 'orders', fields: 'id, ,name,', base_where: '  ',
    aggregation_type: '', aggregation_field: '', parameters: ''
  };
  const built = m.createBody(form);
  assert.deepEqual(Object.keys(built.body), ['report_id', 'report_name', 'description', 'queries', 'aggregation_type', 'aggregation_field', 'parameters']);
  assert.deepEqual(Object.keys(built.body.queries[0]), ['bridge_name', 'system', 'containers', 'collection', 'fields', 'where']);
  assert.deepEqual(plain(built.body), {
    report_id: 'sales', report_name: 'Sales', description: null,
    queries: [{ bridge_name: 'b1', system: 'MSSQL', containers: ['db.dbo'], collection: 'orders', fields: ['id', 'name'], where: null }],
    aggregation_type: null, aggregation_field: null, parameters: []
  });
  const full = m.createBody({ ...form, description: 'd', base_where: '{"a":1}', aggregation_type: 'sum', aggregation_field: 'amount', parameters: '[{"name":"x"}]' });
  assert.deepEqual(plain(full.body).queries[0].where, { a: 1 });
  assert.equal(full.body.description, 'd');
  assert.equal(full.body.aggregation_type, 'sum');
  assert.deepEqual(plain(full.body.parameters), [{ name: 'x' }]);

  const refusals = [
    [{ containers: '[db' }, /^Invalid containers JSON: /],
    [{ base_where: '{a' }, /^Invalid base WHERE JSON: /],
    [{ parameters: '[{' }, /^Invalid parameters JSON: /],
    [{ parameters: '{"name":"x"}' }, /^Invalid parameters JSON: expected a JSON array$/]
  ];
  for (const [change, pattern] of refusals) {
    const out = m.createBody({ ...form, ...change });
    assert.equal(out.body, undefined);
    assert.match(out.error, pattern, JSON.stringify(change));
  }
  page.close();
});

test('results: single values, tables, anything else', async () => {
  const { page, m } = await manager();
  const cases = [
    [{ result_type: 'single_value', value: 42, label: 'Total' }, 'Results42Total'],
    [{ result_type: 'single_value', value: { a: '<b>' } }, 'Results{"a":"<b>"}'],
    [{ result_type: 'table', data: [{ a: 1, b: null }] }, 'Resultsab11 row'],
    [{ result_type: 'table', data: [{ a: 1, b: { c: 2 } }, { a: '<i>x</i>' }] }, 'Resultsab1{"c":2}<i>x</i>2 rows'],
    [{ result_type: 'table', data: [] }, 'ResultsNo data returned'],
    [{ result_type: 'table' }, 'ResultsNo data returned'],
    [{ result_type: 'chart', v: '<b>' }, 'Results{\n  "result_type": "chart",\n  "v": "<b>"\n}']
  ];
  for (const [result, expected] of cases) {
    const div = page.markup(m.resultsHtml(result));
    assert.equal(div.textContent, expected, JSON.stringify(result));
    assert.equal(div.querySelectorAll('b, i').length, 0);
  }
  const table = page.markup(m.resultsHtml({ result_type: 'table', data: [{ x: 1, y: 2 }, { y: 3 }] }));
  assert.deepEqual([...table.querySelectorAll('tbody tr')].map((tr) => [...tr.cells].map((c) => c.textContent)), [['1', '2'], ['', '3']]);
  page.close();
});

const REPORTS = [
  { report_id: 'sales', report_name: 'Sales', parameters: [{ name: 'n', type: 'number', default_value: '10' }] },
  { report_id: 'sales_by_region', report_name: 'Sales by Region', description: '<b>regions</b>', query_count: 2 },
  { report_id: 'a/b', report_name: '<img src=x>' }
];

async function reportsWorld(t, roles = ['Admin']) {
  const { world, page } = await signedInPage(t, { roles, routes: {
    'GET /api/reports': () => ({ body: { reports: REPORTS } })
  } });
  const routes = world.server.routes;
  return { world, page, routes, requests: (p) => world.server.named(p) };
}

async function visit(page) {
  page.window.App.switchView('reports');
  await until(() => page.$('reports-list').querySelector('.report-item, .error-message, .text-muted'), 3000, 'reports list');
}

test('list, exact report, runs drawn only into their own open form', async (t) => {
  const { page, routes, requests } = await reportsWorld(t);
  await visit(page);
  const list = page.$('reports-list');
  assert.equal(list.querySelectorAll('.report-item').length, 3);
  assert.equal(list.querySelectorAll('img, b').length, 0);
  assert.match(list.textContent, /<img src=x>/);
  assert.match(list.textContent, /No description/);
  assert.ok(page.$('create-report-btn'));
  assert.equal(list.querySelectorAll('.edit-report-btn').length, 3);

  const held = { sales: deferred(), sales_by_region: deferred() };
  const bodies = [];
  routes['POST /api/reports/sales/execute'] = async (req, body) => { bodies.push(JSON.parse(body)); return held.sales.promise; };
  routes['POST /api/reports/sales_by_region/execute'] = async () => held.sales_by_region.promise;

  list.querySelector('.execute-report-btn[data-report-id="sales"]').click();
  assert.equal(page.text('execute-report-title'), 'Execute: Sales');
  assert.ok(page.$('execute-report-section').classList.contains('hidden') === false);
  page.document.querySelector('.report-exec-form').requestSubmit();
  await until(() => bodies.length === 1, 3000, 'run of A');
  assert.deepEqual(bodies[0], { parameters: { n: 10 } });

  // B opened while A runs: A's answer must not show under "Execute: B".
  list.querySelector('.execute-report-btn[data-report-id="sales_by_region"]').click();
  assert.equal(page.text('execute-report-title'), 'Execute: Sales by Region');
  held.sales.resolve({ body: { result_type: 'single_value', value: 'A' } });
  await tick(50);
  assert.equal(page.text('report-results'), '');
  page.document.querySelector('.report-exec-form').requestSubmit();
  await until(() => requests('/api/reports/sales_by_region/execute').length === 1, 3000, 'run of B');
  held.sales_by_region.resolve({ status: 400, body: { detail: '<b>bad</b>' } });
  await until(() => page.text('report-results'), 3000, 'B failure');
  assert.equal(page.text('report-results'), 'Failed to execute report: <b>bad</b>');
  assert.equal(page.$('report-results').querySelectorAll('b').length, 0);
  assert.equal(page.document.querySelector('.report-run-btn').textContent, 'Run Report');

  // A number that is not one stops the run with its alert.
  page.click('cancel-execute-btn');
  list.querySelector('.execute-report-btn[data-report-id="sales"]').click();
  routes['POST /api/reports/sales/execute'] = () => ({ body: { result_type: 'table', data: [{ x: '<i>1</i>' }] } });
  page.window.reportsManager.currentReport.parameters = [{ name: 'n', type: 'number', default_value: 'ten' }];
  page.document.querySelector('.report-exec-form').requestSubmit();
  await until(() => page.alerts.length === 1, 3000, 'alert');
  assert.equal(page.alerts[0], 'Parameter "n" must be a number');
  assert.equal(requests('/api/reports/sales/execute').length, 1);

  page.window.reportsManager.currentReport.parameters = [];
  page.document.querySelector('.report-where-input').value = '{bad';
  page.document.querySelector('.report-exec-form').requestSubmit();
  await until(() => page.alerts.length === 2, 3000, 'where alert');
  assert.match(page.alerts[1], /^Invalid WHERE clause JSON: /);
  page.document.querySelector('.report-where-input').value = '  ';
  page.document.querySelector('.report-exec-form').requestSubmit();
  await until(() => page.$('report-results').querySelector('table'), 3000, 'table');
  assert.deepEqual(JSON.parse(requests('/api/reports/sales/execute').at(-1).body), { parameters: {} });
  assert.match(page.text('report-results'), /<i>1<\/i>1 row$/);

  // An id with a slash goes as one segment.
  routes['POST /api/reports/a%2Fb/execute'] = () => ({ body: { result_type: 'single_value', value: 1 } });
  list.querySelector('.execute-report-btn[data-report-id="a/b"]').click();
  page.document.querySelector('.report-exec-form').requestSubmit();
  await until(() => page.text('report-results').includes('1'), 3000, 'encoded run');
  assert.equal(requests('/api/reports/a%2Fb/execute').length, 1);
});

test('a failed load is kept and not cached; Refresh reloads at once; a reader after an admin', async (t) => {
  const { world, page, routes, requests } = await reportsWorld(t);
  routes['GET /api/reports'] = () => ({ status: 500, body: { detail: '<b>down</b>' } });
  await visit(page);
  assert.equal(page.text('reports-list'), 'Failed to load reports: <b>down</b>');
  assert.equal(page.window.reportsManager._lastLoaded, 0);
  page.window.App.switchView('secrets');
  page.window.App.switchView('reports');
  await until(() => requests('/api/reports').length === 2, 3000, 'second load');
  await until(() => page.text('reports-list') === 'Failed to load reports: <b>down</b>', 3000, 'the second failure');

  routes['GET /api/reports'] = () => ({ body: REPORTS });
  page.click('refresh-reports-btn');
  await until(() => page.$('reports-list').querySelector('.report-item'), 3000, 'list after refresh');
  page.click('refresh-reports-btn');
  await until(() => requests('/api/reports').length === 4, 3000, 'refresh again');

  // A manager replaced while its load runs draws nothing.
  const slow = deferred();
  routes['GET /api/reports'] = () => slow.promise;
  page.click('refresh-reports-btn');
  await until(() => requests('/api/reports').length === 5, 3000, 'slow load');
  page.window.App._cacheFlush();
  page.$('reports-list').innerHTML = 'kept';
  slow.resolve({ status: 500, body: { detail: 'late' } });
  await tick(50);
  assert.equal(page.text('reports-list'), 'kept');

  // A reader signs in after the admin: no create, edit or delete.
  page.click('logout-btn');
  await until(() => page.shell.named('clear_tessmar_auth').length === 1, 3000, 'sign-out');
  world.whoami = { roles: ['Reader'] };
  routes['GET /api/reports'] = () => ({ status: 502, body: { detail: 'gateway' } });
  await signIn(page);
  page.window.App.switchView('reports');
  await until(() => page.text('reports-list') === 'Failed to load reports: gateway', 3000, 'reader failure');
  assert.equal(page.$('create-report-btn'), null);
  routes['GET /api/reports'] = () => ({ body: REPORTS });
  page.click('refresh-reports-btn');
  await until(() => page.window.reportsManager._lastLoaded, 3000, 'reader list');
  assert.equal(page.$('create-report-btn'), null);
  const list = page.$('reports-list');
  assert.equal(list.querySelectorAll('.edit-report-btn, .delete-report-btn').length, 0);
  assert.equal(list.querySelectorAll('.execute-report-btn').length, 3);
  // One click acts once after flushes and sign-ins.
  const loads = requests('/api/reports').length;
  page.click('refresh-cache-btn');
  await until(() => requests('/api/reports').length === loads + 1 && page.window.reportsManager._lastLoaded, 3000, 'after flush');
  const alerts = page.alerts.length;
  page.window.reportsManager.showCreateForm();
  assert.deepEqual(page.alerts.slice(alerts), ['Only admins can create reports']);
});

test('create, edit and delete as an admin', async (t) => {
  const { page, routes, requests } = await reportsWorld(t);
  routes['GET /api/bridges/status'] = () => ({ body: { bridges: [{ name: '<b>b1</b>', system: 'MSSQL' }] } });
  const posted = [];
  routes['POST /api/reports'] = (req, body) => { posted.push(JSON.parse(body)); return { status: posted.length === 1 ? 409 : 200, body: posted.length === 1 ? { detail: 'exists' } : {} }; };
  await visit(page);
  page.click('create-report-btn');
  await until(() => page.document.querySelector('.report-create-form'), 3000, 'create form');
  const form = page.document.querySelector('.report-create-form');
  const set = (name, value) => { form.elements.namedItem(name).value = value; };
  assert.equal(form.querySelectorAll('b').length, 0);
  set('report_id', 'new_one'); set('report_name', 'New'); set('system', 'MSSQL'); set('bridge_name', '<b>b1</b>');
  set('containers', '["db.dbo"]'); set('collection', 'orders'); set('fields', 'id,name'); set('parameters', '{"x":1}');
  form.requestSubmit();
  await until(() => page.alerts.length === 1, 3000, 'parameters alert');
  assert.equal(page.alerts[0], 'Invalid parameters JSON: expected a JSON array');
  assert.equal(posted.length, 0);
  set('parameters', '');
  form.requestSubmit();
  await until(() => page.alerts.length === 2, 3000, 'server refusal');
  assert.equal(page.alerts[1], 'Failed to create report: exists');
  assert.equal(form.querySelector('.report-create-submit').textContent, 'Create Report');
  form.requestSubmit();
  await until(() => page.alerts.length === 3, 3000, 'created');
  assert.equal(page.alerts[2], 'Report created successfully!');
  assert.equal(posted[1].queries[0].bridge_name, '<b>b1</b>');
  assert.ok(page.$('create-report-section').classList.contains('hidden'));

  // Edit: bad JSON keeps the dialog; a good one is PUT whole.
  const puts = [];
  routes['PUT /api/reports/sales'] = (req, body) => { puts.push(JSON.parse(body)); return { body: {} }; };
  page.$('reports-list').querySelector('.edit-report-btn[data-report-id="sales"]').click();
  const modal = page.$('edit-report-modal');
  assert.ok(modal.classList.contains('modal'));
  const area = modal.querySelector('.edit-report-json');
  assert.deepEqual(Object.keys(JSON.parse(area.value)), ['report_name', 'parameters']);
  area.value = '{oops';
  modal.querySelector('.edit-report-save').click();
  await until(() => page.alerts.length === 4, 3000, 'bad JSON');
  assert.match(page.alerts[3], /^Invalid JSON or update failed: /);
  assert.ok(page.$('edit-report-modal'));
  area.value = '{"report_name":"Sales 2"}';
  const before = page.window.reportsManager._lastLoaded;
  modal.querySelector('.edit-report-save').click();
  await until(() => page.alerts.length === 5, 3000, 'updated');
  assert.equal(page.alerts[4], 'Report updated successfully');
  assert.deepEqual(puts, [{ report_name: 'Sales 2' }]);
  await until(() => !page.$('edit-report-modal'), 3000, 'dialog closed');

  // Delete: the shared dialog's texts; Cancel sends nothing; OK deletes the encoded id.
  routes['DELETE /api/reports/a%2Fb'] = () => ({ status: 204, body: '' });
  await until(() => page.window.reportsManager._lastLoaded > before, 3000, 'list after the edit');
  const delBtn = () => page.$('reports-list').querySelector('.delete-report-btn[data-report-id="a/b"]');
  const del = () => delBtn().click();
  del();
  assert.equal(page.text('delete-confirm-title'), 'Delete Report');
  assert.equal(page.text('delete-confirm-message'), 'Delete report "<img src=x>"? This cannot be undone.');
  page.click('delete-confirm-cancel');
  await tick();
  del();
  page.click('delete-confirm-ok');
  await until(() => page.alerts.length === 6, 3000, 'deleted');
  assert.equal(page.alerts[5], 'Report deleted successfully');
  assert.equal(requests('/api/reports/a%2Fb').length, 1);

  // Without the dialog: the error alert, nothing sent.
  page.$('delete-confirm-modal').remove();
  del();
  await until(() => page.alerts.length === 7, 3000, 'the error alert');
  assert.equal(page.alerts[6], 'ERROR: Delete confirmation dialog not properly initialized. Check browser console.');
  assert.equal(requests('/api/reports/a%2Fb').length, 1);
});
