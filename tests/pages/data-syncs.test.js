'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, until, plain } = require('./support/page.js');
const { signIn, deferred, signedInPage } = require('./support/world.js');

const tick = (ms = 20) => new Promise((r) => setTimeout(r, ms));
const CUSTOM = '__custom__';

async function manager() {
  const page = await openPage({ shell: null });
  return { page, m: new page.window.DataSyncManager(null) };
}

test('discovery answers normalised for the cascade', async () => {
  const { page, m } = await manager();
  const object = { containers: [{ name: 'db', display_name: 'DB' }], collections: [{ name: 't', container_id: 'db' }], fields: 'no' };
  const rows = [
    { Database: 'db1', Table: 'orders', Column: 'id', DataType: 'int', writable: false },
    { database: 'db1', TABLE_NAME: 'orders', COLUMN_NAME: 'total', DATA_TYPE: 'money' },
    { CATALOG: 'db2', TABLE_NAME: 'orders', COLUMN_NAME: 'id' },
    { CATALOG: 'db2', table: 'lines', column: 'sku', dataType: 'text' },
    { TABLE_NAME: 'loose', COLUMN_NAME: 'x' },
    { Database: 'first', CATALOG: 'second', Table: 'a', TABLE_NAME: 'b', Column: 'c', COLUMN_NAME: 'd', DataType: 'e', DATA_TYPE: 'f' }
  ];
  const fromRows = {
    containers: ['db1', 'db2', 'first'],
    // The same table name in two containers is listed under each.
    collections: [
      { name: 'orders', container_id: 'db1' }, { name: 'orders', container_id: 'db2' },
      { name: 'lines', container_id: 'db2' }, { name: 'a', container_id: 'first' }
    ],
    fields: [
      { name: 'id', collection: 'orders', container: 'db1', type: 'int', writable: false },
      { name: 'total', collection: 'orders', container: 'db1', type: 'money' },
      { name: 'id', collection: 'orders', container: 'db2' },
      { name: 'sku', collection: 'lines', container: 'db2', type: 'text' },
      { name: 'x', collection: 'loose' },
      { name: 'c', collection: 'a', container: 'first', type: 'e' }
    ]
  };
  const empty = { containers: [], collections: [], fields: [] };
  const cases = [
    ['object form', object, { containers: object.containers, collections: object.collections, fields: [] }],
    ['columns', { columns: rows, tables: [] }, fromRows],
    ['tables', { tables: rows }, fromRows],
    ['bare list', rows, fromRows],
    ['columns not a list falls to tables', { columns: 'x', tables: rows.slice(4, 5) }, { containers: [], collections: [], fields: [{ name: 'x', collection: 'loose' }] }],
    ['other object', { rows }, empty],
    ['text', 'discover', empty],
    ['null', null, empty]
  ];
  for (const [name, answer, expected] of cases) {
    assert.deepEqual(plain(m.normalizeDiscovery(answer)), expected, name);
  }
  page.close();
});

test('target label, last synced, key columns', async () => {
  const { page, m } = await manager();
  const labels = [
    [{ bridge_name: 'sales', containers: ['db', 'dbo'], collection: 'orders' }, 'sales / db.dbo / orders'],
    [{ bridge_name: 'sales', containers: [], collection: 'orders' }, 'sales / orders'],
    [{ bridge_name: 'sales', containers: 'db.dbo', collection: 'orders' }, 'sales / orders'],
    [{ collection: 'orders' }, 'orders']
  ];
  for (const [sync, expected] of labels) assert.equal(m.targetLabel(sync), expected, JSON.stringify(sync));
  const when = '2026-01-02T03:04:05Z';
  const synced = [[undefined, 'Never'], [null, 'Never'], ['', 'Never'], ['yesterday', 'yesterday'],
    [when, new page.window.Date(when).toLocaleString()]];
  for (const [value, expected] of synced) assert.equal(m.lastSynced(value), expected, String(value));
  assert.deepEqual(plain(m.keyColumnNames(['id', { name: 'region' }, {}, null])), ['id', 'region']);
  assert.deepEqual(plain(m.keyColumnNames({ name: 'id' })), []);
  page.close();
});

test('reading the form', async () => {
  const { page, m } = await manager();
  const base = { sync_id: ' s1 ', sync_name: ' S ', description: ' ', bridge_name: 'b', containerChoice: 'db.dbo',
    collectionChoice: 'orders', mappingRows: [], keyColumns: ['id'], delete_missing: false, batch_size: '250' };
  const read = (change) => m.readForm({ ...base, ...change });
  assert.deepEqual(plain(read({}).definition), {
    sync_id: 's1', sync_name: 'S', description: null, bridge_name: 'b', containers: ['db.dbo'], collection: 'orders',
    key_columns: ['id'], column_mappings: [], delete_missing: false, batch_size: 250
  });
  const containers = [
    [{ containerChoice: CUSTOM, customContainers: '["db","dbo"]' }, ['db', 'dbo']],
    [{ containerChoice: CUSTOM, customContainers: '  ' }, []],
    [{ containerChoice: '' }, []]
  ];
  for (const [change, expected] of containers) assert.deepEqual(plain(read(change).definition.containers), expected, JSON.stringify(change));
  assert.match(read({ containerChoice: CUSTOM, customContainers: 'db.dbo' }).error, /^Invalid containers JSON: ./);
  assert.equal(read({ containerChoice: CUSTOM, customContainers: '{"db":1}' }).error, 'Invalid containers JSON: expected a JSON array');
  assert.equal(read({ collectionChoice: CUSTOM, customCollection: '  T1 ' }).definition.collection, 'T1');
  assert.equal(read({ collectionChoice: '' }).definition.collection, '');
  assert.deepEqual(plain(read({ mappingRows: [{ source: '', target: ' id ' }, { source: ' ', target: '' }, { source: 'a', target: 'b' }] }).definition.column_mappings),
    [{ source: '', target: 'id' }, { source: 'a', target: 'b' }]);
  for (const batch of ['', '0', 'x']) assert.equal(read({ batch_size: batch }).definition.batch_size, 500, batch);
  page.close();
});

test('duration, error lines and results', async () => {
  const { page, m } = await manager();
  const durations = [[{ duration_ms: 1234 }, '1.23s'], [{ duration: 2 }, '2s'], [{}, 'N/A'], [{ duration_ms: 0, duration: 9 }, '0.00s']];
  for (const [result, expected] of durations) assert.equal(m.durationText(result), expected, JSON.stringify(result));
  assert.deepEqual(plain(m.errorLines([{ row: 3, message: 'bad' }, { row: 0, error: 'e' }, { error: 'only' }, { row: 4 }, 'plain', { message: { a: 1 } }])),
    ['Row 3: bad', 'Row 0: e', 'only', 'Row 4: {"row":4}', 'plain', '{"a":1}']);
  assert.deepEqual(plain(m.errorLines('not a list')), []);

  const out = page.markup(m.resultsHtml({ inserts: 2, updates: 1, errors: 1, duration_ms: 1500, error_details: [{ row: 1, message: '<b>x</b>' }] }));
  assert.equal(out.textContent, '+2Inserted~1Updated-0Deleted1ErrorsDuration: 1.50sError DetailsRow 1: <b>x</b>');
  assert.equal(out.querySelectorAll('b').length, 0);
  assert.equal(page.markup(m.resultsHtml({})).textContent, '+0Inserted~0Updated-0DeletedDuration: N/A');
  assert.equal(page.markup(m.resultsHtml({ error: { detail: '<i>' } })).textContent, '{"detail":"<i>"}');
  page.close();
});

test('the preview source and its refusals', async () => {
  const { page, m } = await manager();
  const cases = [
    [{ source_type: 'paste', data: ' [{"a":1}] ' }, { body: { source_type: 'paste', data: [{ a: 1 }] } }, { body: { source_type: 'paste', data: [{ a: 1 }] } }],
    [{ source_type: 'paste', data: '  ' }, { error: 'Paste some JSON data first.' }, { body: { source_type: 'paste' } }],
    [{ source_type: 'paste', data: '[{' }, /^Invalid JSON: ./, { body: { source_type: 'paste' } }],
    [{ source_type: 'report', report_id: ' ' }, { error: 'Report ID is required.' }, { body: { source_type: 'report', report_id: '' } }],
    [{ source_type: 'report', report_id: 'r', parameters: '{x' }, /^Invalid parameters JSON: ./, { body: { source_type: 'report', report_id: 'r' } }],
    [{ source_type: 'report', report_id: 'r', parameters: '{"x":1}' }, { body: { source_type: 'report', report_id: 'r', parameters: { x: 1 } } }, null],
    [{ source_type: 'file_ref', file_ref_name: '' }, { error: 'File reference name is required.' }, { body: { source_type: 'file_ref', file_ref_name: '' } }],
    [{ source_type: '' }, { error: 'Paste some JSON data first.' }, { body: { source_type: 'paste' } }]
  ];
  for (const [values, strict, loose] of cases) {
    const got = plain(m.sourceBody(values, true));
    if (strict instanceof RegExp) assert.match(got.error, strict, JSON.stringify(values));
    else assert.deepEqual(got, strict, JSON.stringify(values));
    if (loose) assert.deepEqual(plain(m.sourceBody(values, false)), loose, JSON.stringify(values));
  }
  page.close();
});

// ---- through the page, signed in against the stand-in ----------------------

const SYNCS = [
  { sync_id: 's1', sync_name: '<b>Orders</b>', description: 'nightly', bridge_name: 'sales', containers: ['db', 'dbo'], collection: 'orders',
    key_columns: [{ name: 'id' }], column_mappings: [{ source: 'ID', target: 'id' }], delete_missing: true, batch_size: 100,
    last_synced_at: 'not a date' },
  { sync_id: 'a/b', bridge_name: 'gone', containers: ['x'], collection: 'tbl', key_columns: 'id', column_mappings: { source: 'a' } }
];

const ROWS = { columns: [
  { CATALOG: 'db', TABLE_NAME: 'orders', COLUMN_NAME: 'id' },
  { CATALOG: 'db', TABLE_NAME: '<b>t</b>', COLUMN_NAME: 'c' },
  { CATALOG: 'other', TABLE_NAME: 'orders', COLUMN_NAME: 'id' }
] };

async function syncWorld(t, roles = ['Admin']) {
  const { world, page } = await signedInPage(t, { roles, routes: {
    'GET /api/data-syncs': () => ({ body: SYNCS }),
    'GET /api/bridges/status': () => ({ body: { bridges: [{ name: 'sales', system: 'SNOWFLAKE' }, { name: 'hr' }] } }),
    'POST /api/execute': () => ({ body: { result: { data: ROWS } } })
  } });
  const routes = world.server.routes;
  return { world, page, routes, requests: (p) => world.server.named(p) };
}

async function visit(page) {
  page.window.App.switchView('data-syncs');
  await until(() => page.window.dataSyncManager && page.window.dataSyncManager._lastLoaded ||
    page.$('data-syncs-list').querySelector('.error-message'), 3000, 'syncs list');
}

function choose(page, id, value) {
  const el = page.$(id);
  el.value = value;
  assert.equal(el.value, value, id + ' has ' + value);
  el.dispatchEvent(new page.window.Event('change', { bubbles: true }));
}

const optionTexts = (page, id) => (page.$(id) ? [...page.$(id).options].map((o) => o.textContent) : []);

test('the list: texts, failures kept, roles at each load', async (t) => {
  const { world, page, routes, requests } = await syncWorld(t);
  routes['GET /api/data-syncs'] = () => ({ status: 500, body: { detail: '<b>down</b>' } });
  await visit(page);
  assert.equal(page.text('data-syncs-list'), 'Failed to load syncs: <b>down</b>');
  page.window.App.switchView('secrets');
  page.window.App.switchView('data-syncs');
  await until(() => requests('/api/data-syncs').length === 2, 3000, 'loads again');
  routes['GET /api/data-syncs'] = () => ({ body: { syncs: SYNCS } });
  page.click('refresh-syncs-btn');
  await until(() => page.$('data-syncs-list').querySelector('.sync-item'), 3000, 'list');
  const items = page.$('data-syncs-list').querySelectorAll('.sync-item');
  assert.equal(items[0].querySelector('.list-item-title').textContent, '<b>Orders</b>');
  assert.equal(items[0].querySelectorAll('b').length, 0);
  assert.equal(items[0].querySelectorAll('.list-item-meta')[0].textContent, 'nightly \u2014 Target: sales / db.dbo / orders');
  assert.equal(items[0].querySelectorAll('.list-item-meta')[1].textContent, 'Last synced: not a date | Deletes enabled | Batch: 100');
  assert.equal(items[1].querySelector('.list-item-title').textContent, 'a/b');
  assert.equal(items[1].querySelectorAll('.list-item-meta')[1].textContent, 'Last synced: Never');
  assert.equal(page.$('create-sync-btn').classList.contains('hidden'), false);
  assert.equal(items[0].querySelectorAll('button').length, 4);

  // The admin's form is open when a reader signs in: the form and its button go.
  page.click('create-sync-btn');
  await until(() => page.$('sync-definition-form'), 3000, 'form');
  page.click('logout-btn');
  await until(() => page.shell.named('clear_tessmar_auth').length === 1, 3000, 'sign-out');
  world.whoami = { roles: ['Reader'] };
  routes['GET /api/data-syncs'] = () => ({ status: 502, body: { detail: 'gateway' } });
  await signIn(page);
  page.window.App.switchView('data-syncs');
  await until(() => page.text('data-syncs-list') === 'Failed to load syncs: gateway', 3000, 'reader failure');
  assert.ok(page.$('create-sync-btn').classList.contains('hidden'));
  assert.ok(page.$('sync-form-section').classList.contains('hidden'));
  routes['GET /api/data-syncs'] = () => ({ body: SYNCS });
  page.click('refresh-syncs-btn');
  await until(() => page.window.dataSyncManager._lastLoaded, 3000, 'reader list');
  assert.deepEqual([...page.$('data-syncs-list').querySelectorAll('.sync-item')[0].querySelectorAll('button')].map((b) => b.textContent),
    ['Preview', 'Execute']);
});

test('create through the cascade; stale discoveries ignored', async (t) => {
  const { page, routes, requests } = await syncWorld(t);
  await visit(page);
  page.click('create-sync-btn');
  await until(() => page.$('sync-definition-form'), 3000, 'form');
  assert.equal(page.text('sync-form-title'), 'Create Sync');
  assert.deepEqual(optionTexts(page, 'sync-bridge-select'), ['-- Select Bridge --', 'sales (SNOWFLAKE)', 'hr ()']);

  // A's discovery is held; B is chosen; A's late answer must not fill B's form.
  const heldA = deferred();
  routes['POST /api/execute'] = (req, body) => {
    const { velk } = JSON.parse(body);
    if (velk.inputs.bridge_name === 'sales') return heldA.promise;
    return { body: { containers: ['hrdb'], collections: [{ name: 'people', container_id: 'hrdb' }],
      fields: [{ name: 'pid', collection_id: 'people', writable: false }, { name: 'all', collection_id: '*' }] } };
  };
  choose(page, 'sync-bridge-select', 'sales');
  assert.deepEqual(optionTexts(page, 'sync-container-select'), ['Discovering...']);
  choose(page, 'sync-bridge-select', 'hr');
  await until(() => optionTexts(page, 'sync-container-select').includes('hrdb'), 3000, 'B containers');
  heldA.resolve({ body: { result: { data: ROWS } } });
  await tick(50);
  assert.deepEqual(optionTexts(page, 'sync-container-select'), ['-- Select Container --', 'hrdb', 'Custom...']);
  const calls = requests('/api/execute').map((r) => JSON.parse(r.body));
  assert.deepEqual(calls, [
    { velk: { system: 'SNOWFLAKE', job: 'discover', inputs: { bridge_name: 'sales' } } },
    { velk: { system: 'MSSQL', job: 'discover', inputs: { bridge_name: 'hr' } } }
  ]);

  // Object-form schema: choosing the collection fills key columns and mappings.
  choose(page, 'sync-container-select', 'hrdb');
  choose(page, 'sync-collection-select', 'people');
  assert.equal(page.text('sync-discover-status'), 'Found 2 column(s) from schema.');
  assert.deepEqual([...page.document.querySelectorAll('.sync-key-col')].map((b) => b.value), ['pid', 'all']);
  const readOnly = page.document.querySelector('.sync-readonly');
  assert.equal(readOnly.title, 'This column is read-only and cannot be written to');
  assert.match(readOnly.textContent, /\(read-only\)/);

  // Sales again: A's kept discovery (from its late answer), no new request; column rows.
  choose(page, 'sync-bridge-select', 'sales');
  await until(() => optionTexts(page, 'sync-container-select').includes('db'), 3000, 'sales containers');
  assert.equal(requests('/api/execute').length, 2);
  choose(page, 'sync-container-select', 'db');
  assert.deepEqual(optionTexts(page, 'sync-collection-select'), ['-- Select Collection --', 'orders', '<b>t</b>', 'Custom...']);
  choose(page, 'sync-container-select', 'other');
  assert.deepEqual(optionTexts(page, 'sync-collection-select'), ['-- Select Collection --', 'orders', 'Custom...']);
  choose(page, 'sync-collection-select', 'orders');
  // Column rows fill no columns: the earlier ones stay until "Discover Columns".
  assert.equal(page.text('sync-discover-status'), 'Found 2 column(s) from schema.');

  // Discover Columns keeps mappings that have a value; fills an empty table.
  const mappingTargets = () => [...page.document.querySelectorAll('.sync-map-target')].map((i) => i.value);
  page.document.querySelector('.sync-map-source').value = 'PID';
  routes['POST /api/data-syncs/discover-target'] = () => ({ body: { columns: ['id', 'total'], fields: [{ name: 'id', writable: false }] } });
  page.click('sync-discover-btn');
  await until(() => page.text('sync-discover-status') === 'Found 2 column(s).', 3000, 'columns');
  assert.deepEqual(JSON.parse(requests('/api/data-syncs/discover-target')[0].body), { bridge_name: 'sales', containers: ['other'], collection: 'orders' });
  assert.deepEqual(mappingTargets(), ['pid', 'all']);
  assert.deepEqual([...page.document.querySelectorAll('.sync-key-col')].map((b) => b.value), ['id', 'total']);
  for (const b of [...page.document.querySelectorAll('.sync-map-remove')]) b.click();
  assert.ok(page.$('sync-mapping-body').querySelector('.sync-map-row') === null);
  page.click('sync-discover-btn');
  await until(() => mappingTargets().length === 2, 3000, 'filled');
  assert.deepEqual(mappingTargets(), ['id', 'total']);
  assert.ok(page.document.querySelector('.sync-map-row .sync-readonly'));

  // Auto-Map without sync_id while creating.
  routes['POST /api/data-syncs/suggest-mapping'] = () => ({ body: { mappings: [{ source: 'ID', target: 'id' }] } });
  page.click('sync-automap-btn');
  await until(() => page.text('sync-mapping-status') === 'Mapped 1 column(s).', 3000, 'automap');
  assert.deepEqual(JSON.parse(requests('/api/data-syncs/suggest-mapping')[0].body), { target_columns: ['id', 'total'] });
  page.click('sync-add-row-btn');
  const rows = page.document.querySelectorAll('.sync-map-row');
  rows[1].querySelector('.sync-map-target').value = 'total';

  // Save: the pattern is checked first; then the exact body.
  const form = page.$('sync-definition-form');
  const posted = [];
  routes['POST /api/data-syncs'] = (req, body) => { posted.push(JSON.parse(body)); return { body: {} }; };
  form.elements.namedItem('sync_id').value = 'Bad Id';
  form.elements.namedItem('sync_name').value = ' New ';
  form.querySelector('.sync-key-col[value="id"]').checked = true;
  form.elements.namedItem('batch_size').value = '';
  // The web view's validation stops this submit; the page checks again itself.
  assert.equal(form.checkValidity(), false);
  page.window.dataSyncManager.saveSyncDefinition({ preventDefault() {} });
  await until(() => page.alerts.length === 1, 3000, 'pattern alert');
  assert.equal(posted.length, 0);
  assert.equal(page.alerts[0], 'Sync ID must contain only lowercase letters, numbers, hyphens, and underscores');
  form.elements.namedItem('sync_id').value = 'new-sync_1';
  const loadedAt = page.window.dataSyncManager._lastLoaded;
  form.requestSubmit();
  await until(() => posted.length === 1 || page.alerts.length > 1, 3000, 'posted');
  assert.deepEqual(page.alerts.slice(1), []);
  assert.deepEqual(posted[0], {
    sync_id: 'new-sync_1', sync_name: 'New', description: null, bridge_name: 'sales', containers: ['other'], collection: 'orders',
    key_columns: ['id'], column_mappings: [{ source: 'ID', target: 'id' }, { source: '', target: 'total' }],
    delete_missing: false, batch_size: 500
  });
  await until(() => page.window.dataSyncManager._lastLoaded > loadedAt, 3000, 'list reloaded');
  assert.equal(page.$('data-syncs-list-section').classList.contains('hidden'), false);
  assert.ok(page.$('sync-form-section').classList.contains('hidden'));
});

test('edit keeps its target when discovery fails; Auto-Map sends the id; delete', async (t) => {
  const { page, routes, requests } = await syncWorld(t);
  routes['POST /api/execute'] = () => ({ status: 500, body: { detail: 'no discovery' } });
  await visit(page);
  page.$('data-syncs-list').querySelector('.edit-sync-btn[data-sync-id="s1"]').click();
  await until(() => optionTexts(page, 'sync-container-select').includes('Discovery failed'), 3000, 'failed discovery');
  assert.equal(page.text('sync-form-title'), 'Edit Sync');
  assert.equal(page.$('sync-container-select').value, CUSTOM);
  assert.equal(page.$('sync-collection-select').value, CUSTOM);
  assert.equal(page.$('sync-custom-containers').value, '["db","dbo"]');
  assert.equal(page.$('sync-custom-collection').value, 'orders');
  assert.equal(page.$('sync-custom-containers').classList.contains('hidden'), false);
  const form = page.$('sync-definition-form');
  assert.equal(form.elements.namedItem('sync_id').readOnly, true);
  assert.equal(form.elements.namedItem('sync_name').value, '<b>Orders</b>');
  assert.equal(page.$('sync-save-btn').textContent, 'Save Changes');
  assert.ok(page.document.querySelector('.sync-key-col[value="id"]').checked);

  routes['POST /api/data-syncs/suggest-mapping'] = () => ({ body: { mappings: [] } });
  page.click('sync-automap-btn');
  await until(() => page.text('sync-mapping-status') === 'No suggestions returned.', 3000, 'automap');
  assert.deepEqual(JSON.parse(requests('/api/data-syncs/suggest-mapping')[0].body), { target_columns: ['id'], sync_id: 's1' });

  const puts = [];
  routes['PUT /api/data-syncs/s1'] = (req, body) => { puts.push(JSON.parse(body)); return puts.length === 1 ? { status: 422, body: { detail: 'nope' } } : { body: {} }; };
  form.requestSubmit();
  await until(() => page.alerts.length === 1, 3000, 'save failure');
  assert.equal(page.alerts[0], 'Failed to save sync: nope');
  assert.equal(page.$('sync-save-btn').textContent, 'Save Changes');
  assert.equal(page.$('sync-form-section').classList.contains('hidden'), false);
  const before = page.window.dataSyncManager._lastLoaded;
  form.requestSubmit();
  await until(() => puts.length === 2, 3000, 'saved');
  assert.deepEqual(puts[1], {
    sync_id: 's1', sync_name: '<b>Orders</b>', description: 'nightly', bridge_name: 'sales', containers: ['db', 'dbo'], collection: 'orders',
    key_columns: ['id'], column_mappings: [{ source: 'ID', target: 'id' }], delete_missing: true, batch_size: 100
  });

  // A bridge the status no longer lists stays chosen; a container not found keeps the target under "Custom...".
  routes['POST /api/execute'] = () => ({ body: { containers: ['y'], collections: [], fields: [] } });
  await until(() => page.window.dataSyncManager._lastLoaded > before, 3000, 'list');
  page.$('data-syncs-list').querySelector('.edit-sync-btn[data-sync-id="a/b"]').click();
  await until(() => optionTexts(page, 'sync-container-select').includes('y'), 3000, 'gone bridge discovered');
  assert.equal(page.$('sync-bridge-select').value, 'gone');
  assert.equal(page.$('sync-container-select').value, CUSTOM);
  assert.equal(page.$('sync-collection-select').value, CUSTOM);
  assert.equal(page.$('sync-custom-collection').value, 'tbl');
  // Shapes that are not lists count as empty.
  assert.equal(page.$('sync-key-columns').textContent, 'No columns discovered yet. Use "Discover Columns" above.');
  assert.equal(page.$('sync-mapping-body').textContent, 'No mappings defined. Use "Auto-Map" or "+ Add Row".');
  page.$('sync-custom-containers').value = 'x.y';
  page.$('sync-definition-form').elements.namedItem('sync_name').value = 'AB';
  page.$('sync-definition-form').requestSubmit();
  await until(() => page.alerts.length === 2, 3000, 'containers alert');
  assert.match(page.alerts[1], /^Invalid containers JSON: /);
  page.click('cancel-sync-form-btn');

  // Delete through the shared dialog, the id as one segment; a failure alerts.
  routes['DELETE /api/data-syncs/a%2Fb'] = () => ({ status: 500, body: { detail: 'locked' } });
  page.$('data-syncs-list').querySelector('.delete-sync-btn[data-sync-id="a/b"]').click();
  assert.equal(page.text('delete-confirm-title'), 'Delete Sync');
  assert.equal(page.text('delete-confirm-message'), 'Delete sync "a/b"? This cannot be undone.');
  page.click('delete-confirm-ok');
  await until(() => page.alerts.length === 3, 3000, 'delete failure');
  assert.equal(page.alerts[2], 'Failed to delete sync: locked');
  assert.equal(requests('/api/data-syncs/a%2Fb').length, 1);
});

test('preview, diff rows and one execution per diff', async (t) => {
  const { page, routes, requests } = await syncWorld(t, ['Reader']);
  await visit(page);
  page.$('data-syncs-list').querySelector('.execute-sync-btn[data-sync-id="s1"]').click();
  assert.equal(page.text('sync-preview-title'), 'Preview: <b>Orders</b>');
  assert.equal(requests('/api/data-syncs/s1/execute').length, 0);
  const status = () => page.text('sync-preview-status');
  page.$('sync-paste-data').value = '[{';
  page.click('sync-preview-btn');
  assert.match(status(), /^Invalid JSON: /);
  choose(page, 'sync-source-type', 'report');
  assert.ok(page.$('sync-source-paste').classList.contains('hidden'));
  page.click('sync-preview-btn');
  assert.equal(status(), 'Report ID is required.');
  assert.equal(requests('/api/data-syncs/s1/preview').length, 0);

  const held = deferred();
  routes['POST /api/data-syncs/s1/preview'] = () => held.promise;
  page.$('sync-report-id').value = ' r1 ';
  page.click('sync-preview-btn');
  assert.equal(status(), 'Computing diff...');
  assert.ok(page.$('sync-preview-btn').disabled);
  page.click('sync-preview-btn');
  held.resolve({ body: { diff_id: 'd/1', inserts: 1, updates: '<b>2</b>', unchanged: 5 } });
  await until(() => !page.$('sync-execute-area').classList.contains('hidden'), 3000, 'summary');
  assert.equal(requests('/api/data-syncs/s1/preview').length, 1);
  assert.deepEqual(JSON.parse(requests('/api/data-syncs/s1/preview')[0].body), { source_type: 'report', report_id: 'r1' });
  assert.equal(page.$('sync-diff-summary').querySelector('.sync-tiles').textContent, '+1Inserts~<b>2</b>Updates-0Deletes=5Unchanged');
  assert.equal(status(), '');

  routes['GET /api/data-syncs/s1/diff/d%2F1'] = (req, body, url) => (url.searchParams.get('category') === 'inserts'
    ? { body: { rows: [{ id: 1, v: '<i>x</i>', o: { a: 1 } }] } }
    : url.searchParams.get('category') === 'updates' ? { body: { rows: [] } } : { status: 500, body: { detail: 'gone' } });
  const tile = (c) => page.document.querySelector('.sync-diff-tile[data-category="' + c + '"]');
  tile('inserts').click();
  await until(() => page.$('sync-diff-rows').querySelector('table'), 3000, 'rows');
  assert.equal(page.$('sync-diff-rows').querySelector('h4').textContent, 'Inserts (1 row)');
  assert.deepEqual([...page.$('sync-diff-rows').querySelectorAll('td')].map((c) => c.textContent), ['1', '<i>x</i>', '{"a":1}']);
  tile('updates').click();
  await until(() => page.text('sync-diff-rows').includes('No rows'), 3000, 'empty');
  assert.equal(page.text('sync-diff-rows'), 'UpdatesNo rows in this category.');
  tile('deletes').click();
  await until(() => page.text('sync-diff-rows').includes('Failed'), 3000, 'detail failure');
  assert.equal(page.text('sync-diff-rows'), 'DeletesFailed to load diff detail: gone');

  // Execute Sync: only the diff id, once for a double click; then the diff is spent.
  const heldRun = deferred();
  routes['POST /api/data-syncs/s1/execute'] = () => heldRun.promise;
  page.click('sync-execute-btn');
  page.click('sync-execute-btn');
  await until(() => requests('/api/data-syncs/s1/execute').length === 1, 3000, 'execute');
  assert.equal(page.text('sync-execute-status'), 'Executing...');
  heldRun.resolve({ body: { inserts: 1, duration_ms: 1234, error_details: [{ row: 2, message: 'dup' }], errors: 1 } });
  await until(() => !page.$('sync-results-section').classList.contains('hidden'), 3000, 'results');
  assert.equal(requests('/api/data-syncs/s1/execute').length, 1);
  assert.deepEqual(JSON.parse(requests('/api/data-syncs/s1/execute')[0].body), { diff_id: 'd/1' });
  assert.equal(page.text('sync-results-container'), '+1Inserted~0Updated-0Deleted1ErrorsDuration: 1.23sError DetailsRow 2: dup');
  assert.ok(page.$('sync-execute-area').classList.contains('hidden'));
  assert.equal(page.window.dataSyncManager._currentDiffId, null);
  await until(() => requests('/api/data-syncs').length === 2, 3000, 'list reloaded');

  // A failing preview keeps nothing new; a failed execution shows as its result.
  routes['POST /api/data-syncs/s1/preview'] = () => ({ status: 400, body: { detail: 'bad source' } });
  page.click('sync-preview-btn');
  await until(() => status().startsWith('Preview failed'), 3000, 'preview failure');
  assert.equal(status(), 'Preview failed: bad source');
  routes['POST /api/data-syncs/s1/execute'] = () => ({ status: 500, body: { detail: '<b>boom</b>' } });
  page.window.dataSyncManager.executeSync('s1');
  await until(() => page.text('sync-results-container') === '<b>boom</b>', 3000, 'failed execution');
  assert.deepEqual(JSON.parse(requests('/api/data-syncs/s1/execute')[1].body), { source_type: 'report', report_id: 'r1' });

  // A preview answering after its panel closed does not draw.
  const late = deferred();
  routes['POST /api/data-syncs/s1/preview'] = () => late.promise;
  page.click('sync-preview-btn');
  await until(() => requests('/api/data-syncs/s1/preview').length === 3, 3000, 'late preview');
  page.click('cancel-sync-preview-btn');
  await until(() => page.$('data-syncs-list').querySelector('.preview-sync-btn[data-sync-id="a/b"]'), 3000, 'list again');
  page.$('data-syncs-list').querySelector('.preview-sync-btn[data-sync-id="a/b"]').click();
  late.resolve({ body: { diff_id: 'other', inserts: 9 } });
  await tick(50);
  assert.ok(page.$('sync-diff-summary').classList.contains('hidden'));
  assert.equal(page.window.dataSyncManager._currentDiffId, null);
});

test('a table name in two containers: each choice fills its own columns', async (t) => {
  const { page, routes } = await syncWorld(t);
  routes['POST /api/execute'] = () => ({ body: {
    containers: ['db1', 'db2'],
    collections: [{ name: 'orders', id: 'c1', container_id: 'db1' }, { name: 'orders', id: 'c2', container_id: 'db2' }],
    fields: [{ name: 'first_id', collection_id: 'c1' }, { name: 'second_id', collection_id: 'c2' }, { name: 'all', collection_id: '*' }]
  } });
  await visit(page);
  page.click('create-sync-btn');
  await until(() => page.$('sync-definition-form'), 3000, 'form');
  choose(page, 'sync-bridge-select', 'sales');
  await until(() => optionTexts(page, 'sync-container-select').includes('db2'), 3000, 'containers');
  const keyColumns = () => [...page.document.querySelectorAll('.sync-key-col')].map((b) => b.value);
  const targets = () => [...page.document.querySelectorAll('.sync-map-target')].map((i) => i.value);
  const cases = [['db2', ['second_id', 'all']], ['db1', ['first_id', 'all']], ['db2', ['second_id', 'all']]];
  for (const [container, columns] of cases) {
    choose(page, 'sync-container-select', container);
    choose(page, 'sync-collection-select', 'orders');
    assert.deepEqual(keyColumns(), columns, container);
    assert.deepEqual(targets(), columns, container);
  }
});

test('an execution reloads the list even when its panel was left meanwhile', async (t) => {
  const cases = [
    ['preview closed', (page) => page.click('cancel-sync-preview-btn')],
    ["another sync's preview opened", (page) => {
      page.click('cancel-sync-preview-btn');
      page.$('data-syncs-list').querySelector('.preview-sync-btn[data-sync-id="a/b"]').click();
    }]
  ];
  for (const [what, leave] of cases) {
    await t.test(what, async (t) => {
      const { page, routes, requests } = await syncWorld(t, ['Reader']);
      let synced = SYNCS;
      routes['GET /api/data-syncs'] = () => ({ body: synced });
      await visit(page);
      page.$('data-syncs-list').querySelector('.execute-sync-btn[data-sync-id="s1"]').click();
      page.$('sync-paste-data').value = '[{"id":1}]';
      const held = deferred();
      routes['POST /api/data-syncs/s1/execute'] = () => held.promise;
      page.click('sync-execute-btn');
      await until(() => requests('/api/data-syncs/s1/execute').length === 1, 3000, 'execute');
      leave(page);
      const loads = requests('/api/data-syncs').length;
      synced = [{ ...SYNCS[0], last_synced_at: 'just now' }, SYNCS[1]];
      held.resolve({ body: { inserts: 1 } });
      await until(() => requests('/api/data-syncs').length === loads + 1, 3000, 'list reloaded');
      await until(() => page.$('data-syncs-list').textContent.includes('Last synced: just now'), 3000, 'list drawn');
      // The results belong to the panel that was left: not drawn.
      assert.ok(page.$('sync-results-section').classList.contains('hidden'));
      assert.equal(page.text('sync-results-container'), '');
    });
  }
});

test('a Discover Columns that finds none takes the read-only marks of the one before away', async (t) => {
  // The second discovery runs in the manager that drew the form, or in the
  // one the header's refresh made after the first.
  const cases = [['the same manager', async () => {}], ['after the header refresh', async (page) => {
    const old = page.window.dataSyncManager;
    page.click('refresh-cache-btn');
    await until(() => page.window.dataSyncManager && page.window.dataSyncManager !== old && page.window.dataSyncManager._lastLoaded,
      3000, 'a new manager');
  }]];
  for (const [what, between] of cases) {
    await t.test(what, async (t) => {
      const { page, routes } = await syncWorld(t);
      await visit(page);
      page.$('data-syncs-list').querySelector('.edit-sync-btn[data-sync-id="s1"]').click();
      await until(() => page.$('sync-discover-btn') && page.$('sync-collection-select').value !== '', 3000, 'edit form');
      const marks = () => [[...page.document.querySelectorAll('.sync-key-col[data-readonly]')].map((b) => b.value),
        [...page.document.querySelectorAll('.sync-readonly .sync-map-target')].map((i) => i.value)];
      let answer = { columns: ['id', 'total'], fields: [{ name: 'id', writable: false }] };
      routes['POST /api/data-syncs/discover-target'] = () => ({ body: answer });
      page.click('sync-discover-btn');
      await until(() => page.text('sync-discover-status') === 'Found 2 column(s).', 3000, 'the first discovery');
      assert.deepEqual(marks(), [['id'], ['id']]);
      await between(page);
      answer = { columns: [], fields: [] };
      page.click('sync-discover-btn');
      await until(() => page.text('sync-discover-status') === 'Found 0 column(s).', 3000, 'the second discovery');
      assert.deepEqual(marks(), [[], []]);
    });
  }
});
