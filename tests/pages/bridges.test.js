'use strict';
// The Bridges, Tables and Templates areas through the page, against a small
// secrets store, templates and tables on the stand-in server.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, until, plain } = require('./support/page.js');
const { makeWorld, connect, signIn, deferred } = require('./support/world.js');
const { TEMPLATES, bridgeStatus } = require('../support/bridges-world.js');


// The store's routes on the world's server; DELETE routes are added per name.
function installStore(world, { names = [], templates = TEMPLATES, tables = {} } = {}) {
  const routes = world.server.routes;
  const store = { names: new Set(), templates, tables, fail: {} };
  const reply = (what, body) => (store.fail[what] ? { status: 500, body: { detail: store.fail[what] } } : { body });
  store.add = (name) => {
    store.names.add(name);
    routes['DELETE /api/secrets/' + encodeURIComponent(name)] = () => {
      if (store.fail['delete ' + name]) return { status: 500, body: { detail: store.fail['delete ' + name] } };
      store.names.delete(name);
      return { body: { ok: true } };
    };
  };
  names.forEach(store.add);
  routes['GET /api/templates'] = () => reply('templates', { templates: store.templates });
  routes['GET /api/secrets/list'] = () => reply('list', { secrets: [...store.names] });
  routes['GET /api/bridges/status'] = () => reply('status', { bridges: bridgeStatus(store.names) });
  routes['POST /api/secrets/add'] = (req, body) => {
    if (store.fail.save) return { status: 500, body: { detail: store.fail.save } };
    const { secret_name: name, secret_value: value } = JSON.parse(body);
    if (typeof value !== 'string') return { status: 422, body: { detail: 'bad value' } };
    store.add(name);
    return { body: { ok: true } };
  };
  store.tableRoutes = (bridge) => {
    routes['GET /api/collections/' + bridge] = () => reply('tables', { collections: store.tables[bridge] || [] });
    routes['POST /api/collections/' + bridge] = (req, body) => {
      if (store.fail.add) return { status: 400, body: { detail: store.fail.add } };
      const entry = JSON.parse(body).collections[0];
      (store.tables[bridge] = store.tables[bridge] || []).push({ ...entry, added_by: 'ann' });
      return { body: { ok: true } };
    };
  };
  Object.keys(tables).forEach(store.tableRoutes);
  return store;
}

async function signedIn(t, options = {}) {
  const world = await makeWorld();
  const store = installStore(world, options);
  const page = await openPage({ shell: world.shell });
  t.after(async () => { try { page.close(); } finally { await world.close(); } });
  await connect(page, world.server.base);
  await signIn(page);
  return { world, store, page };
}

const settle = () => new Promise((r) => setTimeout(r, 30));
const texts = (page, sel) => [...page.document.querySelectorAll(sel)].map((e) => e.textContent);
const submit = (page) => page.$('bridge-form').dispatchEvent(new page.window.Event('submit', { cancelable: true, bubbles: true }));

test('bridges: integrations, a new bridge with a choice switch, edit, delete', async (t) => {
  const { world, store, page } = await signedIn(t, { names: ['netsuite.prod.account_id', 'netsuite.prod.__opt_x'] });
  const w = page.window;
  await until(() => page.$('integrations-list').querySelector('.integration-card'), 3000, 'integrations');
  assert.deepEqual(texts(page, '#integrations-list .integration-name'), ['SQL <b>Server</b>', 'NetSuite', 'ORACLE']);
  assert.equal(page.$('integrations-list').querySelectorAll('b').length, 0);
  assert.deepEqual(texts(page, '#integrations-list .integration-card > :nth-child(2)'),
    ['SQL <b>Server</b> integration', '\u2713 Configured', 'ORACLE integration']);
  assert.deepEqual(texts(page, '#bridges-list .bridge-card-system'), ['NetSuite \u2022 prod']);
  assert.deepEqual(texts(page, '#bridges-list .bridge-field'), ['Account Id configured']);

  page.type('integration-search', 'NETS');
  assert.deepEqual([...page.document.querySelectorAll('.integration-card')].map((c) => c.classList.contains('hidden')), [true, false, true]);
  page.type('integration-search', '');

  // A system whose template has no usable fields.
  page.document.querySelectorAll('.integration-card')[2].click();
  assert.equal(page.alerts.pop(), 'No authentication template found for ORACLE. Please ensure templates are loaded.');

  page.document.querySelector('.integration-card').click();
  assert.equal(page.text('bridge-modal-title'), 'Add SQL <b>Server</b> Bridge');
  assert.equal(page.text('bridge-description'), 'SQL <b>Server</b> integration');
  assert.equal(page.$('bridge-modal').classList.contains('hidden'), false);
  const fieldNames = () => [...page.document.querySelectorAll('#bridge-secret-fields [name]')].map((e) => e.name + ':' + e.type);
  assert.deepEqual(fieldNames(), ['host:text', 'password:password', 'port:number']);
  const choices = page.document.querySelectorAll('.bridge-choice');
  choices[1].click();
  assert.deepEqual(fieldNames(), ['host:text', 'tenant_id:text']);
  assert.equal(choices[1].classList.contains('active'), true);
  choices[0].click();
  const set = (name, value) => { page.document.querySelector('#bridge-secret-fields [name="' + name + '"]').value = value; };
  set('host', 'db.local');
  set('password', 'pw');

  for (const [name, alert] of [['', 'Bridge name is required'],
    ['Prod x', 'Bridge name must contain only lowercase letters, numbers, hyphens, and underscores']]) {
    page.$('bridge-name-input').value = name;
    submit(page);
    assert.equal(page.alerts.pop(), alert);
  }
  assert.equal(world.server.named('/api/secrets/add').length, 0);

  page.$('bridge-name-input').value = 'prod';
  submit(page);
  await until(() => page.alerts.length > 0, 3000, 'saved');
  assert.equal(page.alerts.pop(), 'SQL <b>Server</b> bridge "prod" configured successfully!');
  assert.deepEqual(world.server.named('/api/secrets/add').map((r) => JSON.parse(r.body)), [
    { secret_name: 'mssql.prod.host', secret_value: 'db.local' },
    { secret_name: 'mssql.prod.password', secret_value: 'pw' },
    { secret_name: 'mssql.prod.__opt_auth_method', secret_value: 'sql' }
  ]);
  assert.ok(page.$('bridge-modal').classList.contains('hidden'));
  assert.equal(page.document.querySelector('button[type="submit"]').textContent, 'Save Bridge');
  assert.deepEqual(texts(page, '#integrations-list .integration-card > :nth-child(2)'),
    ['\u2713 Configured', '\u2713 Configured', 'ORACLE integration']);

  // Edit: the name is read-only, an untouched option is not written again.
  const adds = world.server.named('/api/secrets/add').length;
  page.document.querySelector('.bridge-edit-btn[data-system="MSSQL"]').click();
  assert.equal(page.text('bridge-modal-title'), 'Edit SQL <b>Server</b>');
  assert.equal(page.$('bridge-name-input').readOnly, true);
  assert.equal(page.$('bridge-name-input').value, 'prod');
  set('host', 'db2.local');
  submit(page);
  await until(() => page.alerts.length > 0, 3000, 'edited');
  page.alerts.pop();
  assert.deepEqual(world.server.named('/api/secrets/add').slice(adds).map((r) => JSON.parse(r.body).secret_name), ['mssql.prod.host']);

  // Delete: every listed name of the bridge, another bridge's kept.
  store.add('mssql.prod2.host');
  store.add('mssql.prod.extra');
  const confirmDelete = async (system, name, message) => {
    page.document.querySelector('.bridge-delete-btn[data-system="' + system + '"][data-name="' + name + '"]').click();
    await until(() => !page.$('delete-confirm-modal').classList.contains('hidden'), 3000, 'confirm');
    assert.equal(page.text('delete-confirm-title'), 'Delete Bridge');
    assert.equal(page.text('delete-confirm-message'), message);
    page.click('delete-confirm-ok');
  };
  w.bridgeManager.invalidate();
  w.App.switchView('secrets');
  await until(() => page.document.querySelector('.bridge-delete-btn[data-name="prod2"]'), 3000, 'prod2');
  await confirmDelete('MSSQL', 'prod', 'Delete "SQL <b>Server</b> (prod)" bridge and all its credentials?');
  await until(() => !store.names.has('mssql.prod.password') && page.document.querySelectorAll('.bridge-card').length === 2, 3000, 'deleted');
  assert.deepEqual([...store.names].sort(), ['mssql.prod2.host', 'netsuite.prod.__opt_x', 'netsuite.prod.account_id']);
  assert.ok(w.bridgeManager.configuredSecrets.includes('mssql.prod2.host'));
  assert.equal(page.document.querySelector('.integration-card').textContent.includes('\u2713 Configured'), true);

  // A failed single delete: the others go, the alert comes after the redraw.
  store.fail['delete netsuite.prod.__opt_x'] = 'locked <i>x</i>';
  await confirmDelete('NETSUITE', 'prod', 'Delete "NetSuite (prod)" bridge and all its credentials?');
  await until(() => page.alerts.length > 0, 3000, 'failure alert');
  assert.equal(page.alerts.pop(), 'Failed to delete bridge: locked <i>x</i>');
  assert.deepEqual([...store.names].sort(), ['mssql.prod2.host', 'netsuite.prod.__opt_x']);
  assert.ok(page.logs.some((l) => l.text.startsWith('Failed to delete netsuite.prod.__opt_x:')));
  assert.ok(w.bridgeManager.configuredSecrets.includes('netsuite.prod.__opt_x'));

  // Gone meanwhile: "Bridge not found"; the dialog declined does nothing.
  store.names.delete('mssql.prod2.host');
  await confirmDelete('MSSQL', 'prod2', 'Delete "SQL <b>Server</b> (prod2)" bridge and all its credentials?');
  await until(() => page.alerts.length > 0, 3000, 'not found');
  assert.equal(page.alerts.pop(), 'Failed to delete bridge: Bridge not found');
});

test('bridges: the default bridge, save failure and failed loads', async (t) => {
  const { world, store, page } = await signedIn(t, { names: ['mssql.host', 'mssql.default.__opt_auth_method', 'mssql.prod.host'] });
  const w = page.window;
  await until(() => page.document.querySelectorAll('.bridge-card').length === 2, 3000, 'cards');
  page.document.querySelector('.bridge-delete-btn[data-name="default"]').click();
  await until(() => !page.$('delete-confirm-modal').classList.contains('hidden'), 3000, 'confirm');
  assert.equal(page.text('delete-confirm-message'), 'Delete "SQL <b>Server</b>" bridge and all its credentials?');
  page.click('delete-confirm-cancel');
  await settle();
  assert.equal(world.server.requests.filter((r) => r.method === 'DELETE').length, 0);
  page.document.querySelector('.bridge-delete-btn[data-name="default"]').click();
  await until(() => !page.$('delete-confirm-modal').classList.contains('hidden'), 3000, 'confirm');
  page.click('delete-confirm-ok');
  await until(() => page.document.querySelectorAll('.bridge-card').length === 1, 3000, 'default gone');
  assert.deepEqual([...store.names], ['mssql.prod.host']);
  assert.deepEqual(plain(w.bridgeManager.configuredSecrets), ['mssql.prod.host']);

  // Save failure alerts; the button comes back.
  store.fail.save = 'quota <b>full</b>';
  page.document.querySelector('.integration-card').click();
  page.$('bridge-name-input').value = 'qa';
  page.document.querySelector('#bridge-secret-fields [name="host"]').value = 'h';
  page.document.querySelector('#bridge-secret-fields [name="password"]').value = 'p';
  submit(page);
  await until(() => page.alerts.length > 0, 3000, 'save failure');
  assert.equal(page.alerts.pop(), 'Failed to save bridge: quota <b>full</b>');
  await until(() => world.server.named('/api/secrets/add').length === 3, 3000, 'the other additions');
  assert.equal(page.document.querySelector('button[type="submit"]').disabled, false);
  page.click('bridge-cancel-btn');
  assert.ok(page.$('bridge-modal').classList.contains('hidden'));
  delete store.fail.save;

  // Failed loads show their texts and reload on the next visit.
  // A failed secret list only logs: no marks, no text.
  store.fail.list = 'list down';
  w.bridgeManager.invalidate();
  w.App.switchView('secrets');
  await until(() => page.logs.some((l) => l.text === 'Failed to load secrets: list down'), 3000, 'list failure');
  await until(() => !page.text('integrations-list').includes('Configured'), 3000, 'marks gone');
  assert.equal(page.document.querySelectorAll('.integration-card').length, 3);
  assert.equal(page.document.querySelectorAll('.bridge-card').length, 1);
  delete store.fail.list;

  store.fail.status = 'status <b>down</b>';
  store.fail.templates = 'templates down';
  w.bridgeManager.invalidate();
  w.App.switchView('secrets');
  await until(() => page.text('bridges-list').startsWith('Failed'), 3000, 'status failure');
  assert.equal(page.text('bridges-list'), 'Failed to load bridges: status <b>down</b>');
  assert.equal(page.text('integrations-list'), 'Failed to load templates: templates down');
  assert.equal(w.bridgeManager._lastLoaded, 0);
  page.click('add-bridge-btn');
  assert.equal(page.alerts.pop(), 'No integration templates available. Please refresh templates from the Templates tab.');
  store.fail = {};
  w.App.switchView('secrets');
  await until(() => page.document.querySelectorAll('.bridge-card').length === 1, 3000, 'reloaded');
  assert.ok(w.bridgeManager._lastLoaded > 0);
  page.click('add-bridge-btn');
  assert.equal(page.text('bridge-modal-title'), 'Add SQL <b>Server</b> Bridge');
  page.click('bridge-modal-close');

  // Each click acts once after the header's refresh replaced the manager.
  page.click('refresh-cache-btn');
  await until(() => w.bridgeManager && w.bridgeManager._lastLoaded > 0, 3000, 'new manager');
  page.click('refresh-cache-btn');
  await until(() => w.bridgeManager && w.bridgeManager._lastLoaded > 0, 3000, 'newer manager');
  page.document.querySelector('.bridge-delete-btn').click();
  await until(() => !page.$('delete-confirm-modal').classList.contains('hidden'), 3000, 'confirm');
  page.click('delete-confirm-ok');
  await until(() => store.names.size === 0, 3000, 'deleted');
  await settle();
  assert.equal(world.server.named('/api/bridges/status').filter((r) => r.method === 'GET').length > 0, true);
  assert.equal(world.server.requests.filter((r) => r.method === 'DELETE' && r.path === '/api/secrets/mssql.prod.host').length, 1);
});

test('tables: eligible bridges, add, remove, late answers', async (t) => {
  const { world, store, page } = await signedIn(t, {
    names: ['netsuite.prod.account_id', 'netsuite.qa.account_id', 'mssql.prod.host'],
    tables: { prod: [{ collection_id: 'customer', display_name: '<b>Customers</b>', container_id: 'default', added_by: 'bob' }], qa: [] }
  });
  const w = page.window;
  w.App.switchView('collections');
  await until(() => page.document.querySelector('.collection-bridge-item'), 3000, 'selector');
  assert.deepEqual(texts(page, '.collection-bridge-name'), ['NETSUITE prod', 'NETSUITE qa']);
  assert.ok(page.$('collections-manager-card').classList.contains('hidden'));
  page.click('add-collection-btn');
  assert.equal(page.$('new-collection-form'), null);

  page.document.querySelectorAll('.collection-bridge-item')[0].click();
  await until(() => page.document.querySelector('.collection-item'), 3000, 'tables');
  assert.equal(page.text('collections-bridge-title'), 'Tables \u2014 NETSUITE prod');
  assert.equal(page.document.querySelector('.collection-item strong').textContent, '<b>Customers</b>');
  assert.equal(page.document.querySelector('.collection-item .list-item-meta').textContent, 'ID: customer \u00B7 by bob');

  page.click('add-collection-btn');
  page.click('add-collection-btn');
  assert.equal(page.$('new-collection-form'), null);
  page.click('add-collection-btn');
  assert.equal(page.document.activeElement.id, 'new-collection-id');
  page.click('new-collection-add');
  assert.equal(page.text('new-collection-error'), 'Table ID is required');
  page.$('new-collection-id').value = ' a/b ';
  page.enter('new-collection-id');
  page.enter('new-collection-name');
  assert.equal(page.text('new-collection-add'), 'Saving...');
  await until(() => page.document.querySelectorAll('.collection-item').length === 2, 3000, 'added');
  assert.deepEqual(world.server.requests.filter((r) => r.method === 'POST' && r.path === '/api/collections/prod').map((r) => JSON.parse(r.body)),
    [{ collections: [{ collection_id: 'a/b', display_name: 'a/b', container_id: 'NETSUITE' }] }]);
  assert.equal(page.$('new-collection-form'), null);
  assert.equal(page.document.querySelectorAll('.collection-item strong')[1].textContent, 'a/b');
  assert.match(page.document.querySelectorAll('.collection-item .list-item-meta')[1].textContent, /Container: NETSUITE/);

  store.fail.add = 'exists <b>already</b>';
  page.click('add-collection-btn');
  page.$('new-collection-id').value = 'item';
  page.click('new-collection-add');
  await until(() => page.text('new-collection-error'), 3000, 'add failure');
  assert.equal(page.text('new-collection-error'), 'exists <b>already</b>');
  assert.equal(page.text('new-collection-add'), 'Add');
  delete store.fail.add;
  page.click('new-collection-cancel');

  // Remove: the id goes as one segment.
  world.server.routes['DELETE /api/collections/prod/a%2Fb'] = () => { store.tables.prod.pop(); return { body: {} }; };
  page.document.querySelectorAll('.collection-remove-btn')[1].click();
  await until(() => !page.$('delete-confirm-modal').classList.contains('hidden'), 3000, 'confirm');
  assert.equal(page.text('delete-confirm-title'), 'Remove Table');
  assert.equal(page.text('delete-confirm-message'), 'Remove table "a/b" from this bridge?');
  page.click('delete-confirm-ok');
  await until(() => page.document.querySelectorAll('.collection-item').length === 1, 3000, 'removed');

  // A held list of prod arriving after qa was chosen is not drawn.
  const held = deferred();
  world.server.routes['GET /api/collections/prod'] = async () => { await held.promise; return { body: { collections: store.tables.prod } }; };
  page.document.querySelectorAll('.collection-bridge-item')[0].click();
  await until(() => world.server.named('/api/collections/prod').length >= 4, 3000, 'held request');
  page.document.querySelectorAll('.collection-bridge-item')[1].click();
  await until(() => page.text('collections-list').startsWith('No tables'), 3000, 'qa');
  held.resolve();
  await settle();
  assert.equal(page.text('collections-list'), 'No tables configured yet. Click "+ Add Table" to add one.');
  assert.equal(page.text('collections-bridge-title'), 'Tables \u2014 NETSUITE qa');

  // Failed loads: the selector says which, the next visit loads again.
  store.fail.tables = 'tables <b>down</b>';
  page.document.querySelectorAll('.collection-bridge-item')[1].click();
  await until(() => page.text('collections-list').startsWith('Failed'), 3000, 'tables failure');
  assert.equal(page.text('collections-list'), 'Failed to load tables: tables <b>down</b>');
  store.fail = { status: 'no status' };
  w.collectionsManager.invalidate();
  w.App.switchView('collections');
  await until(() => page.text('collections-bridge-selector').startsWith('Failed'), 3000, 'selector failure');
  assert.equal(page.text('collections-bridge-selector'), 'Failed to load bridges: no status');
  assert.equal(w.collectionsManager._lastLoaded, 0);
  store.fail = {};
  w.App.switchView('collections');
  await until(() => page.document.querySelector('.collection-bridge-item'), 3000, 'selector again');

  // A list arriving after the header's refresh replaced the manager draws nothing.
  const late = deferred();
  let arrived = false;
  world.server.routes['GET /api/collections/qa'] = async () => { arrived = true; await late.promise; return { body: { collections: [{ collection_id: 'stale' }] } }; };
  page.document.querySelectorAll('.collection-bridge-item')[1].click();
  await until(() => arrived, 3000, 'held list');
  const old = w.collectionsManager;
  page.click('refresh-cache-btn');
  await until(() => w.collectionsManager && w.collectionsManager !== old && w.collectionsManager._lastLoaded > 0, 3000, 'new manager');
  late.resolve();
  await settle();
  assert.equal(page.text('collections-list').includes('stale'), false);
  assert.ok(page.$('collections-manager-card').classList.contains('hidden'));
});

test('templates: groups, edit, refresh, and the other areas reload', async (t) => {
  const { world, store, page } = await signedIn(t);
  const w = page.window;
  store.templates = TEMPLATES.concat([{ template_id: 'NETSUITE/AUTH', version: 2, category: 'auth' },
    { template_id: '<img src=x>', version: 1 }]);
  await until(() => w.bridgeManager && w.bridgeManager._lastLoaded > 0, 3000, 'bridges');
  w.App.switchView('templates');
  await until(() => page.document.querySelector('.template-group'), 3000, 'groups');
  assert.deepEqual(texts(page, '.template-group-header'),
    ['\u25B6 MSSQL 1 template', '\u25B6 NETSUITE 2 templates', '\u25B6 ORACLE 1 template', '\u25B6 Other 2 templates']);
  assert.equal(page.$('templates-list').querySelectorAll('img').length, 0);
  const other = page.document.querySelectorAll('.template-group')[3];
  assert.deepEqual(texts(page, '.template-group:nth-child(4) .list-item-meta'), ['Version: 2 | auth', 'Version: 1 | No category']);
  assert.ok(other.querySelector('.template-group-items').classList.contains('hidden'));
  other.querySelector('.template-group-header').click();
  assert.equal(other.querySelector('.template-group-items').classList.contains('hidden'), false);
  assert.ok(other.querySelector('.template-group-header').classList.contains('open'));
  other.querySelector('.template-group-header').click();
  assert.ok(other.querySelector('.template-group-items').classList.contains('hidden'));

  // One GET within the cache's life.
  w.App.switchView('templates');
  await settle();
  assert.equal(world.server.named('/api/templates').length, 2);
  const otherAgain = page.document.querySelectorAll('.template-group')[3];

  // Edit a slashed id: one path segment; bad JSON keeps the dialog.
  let put = null;
  world.server.routes['GET /api/templates/NETSUITE%2FAUTH'] = () => ({ body: { template_json: { id: 'NETSUITE/AUTH', v: 2 } } });
  world.server.routes['PUT /api/templates/NETSUITE%2FAUTH'] = (req, body) => { put = JSON.parse(body); return { body: {} }; };
  otherAgain.querySelector('.template-edit-btn').click();
  await until(() => page.$('edit-template-modal'), 3000, 'editor');
  const modal = page.$('edit-template-modal');
  assert.equal(modal.querySelector('h3').textContent, 'Edit: NETSUITE/AUTH');
  const editor = modal.querySelector('textarea');
  assert.equal(editor.value, '{\n  "id": "NETSUITE/AUTH",\n  "v": 2\n}');
  editor.value = '{ broken';
  modal.querySelector('.edit-template-save').click();
  await until(() => page.alerts.length > 0, 3000, 'bad json');
  assert.match(page.alerts.pop(), /^Invalid JSON or update failed: /);
  assert.ok(page.$('edit-template-modal'));
  editor.value = '{"id": "NETSUITE/AUTH", "v": 3}';
  const lastLoaded = w.bridgeManager._lastLoaded;
  assert.ok(lastLoaded > 0);
  modal.querySelector('.edit-template-save').click();
  await until(() => put && !page.$('edit-template-modal'), 3000, 'saved');
  assert.deepEqual(put, { template_json: { id: 'NETSUITE/AUTH', v: 3 } });
  assert.equal(w.bridgeManager._lastLoaded, 0);
  await until(() => world.server.named('/api/templates').length === 3 && page.document.querySelector('.template-group'), 3000, 'reload');

  // A failed edit load alerts; the template list's failures show in the list.
  page.document.querySelector('.template-edit-btn[data-template-id="sql.mssql.auth"]').click();
  await until(() => page.alerts.length > 0, 3000, 'load failure');
  assert.equal(page.alerts.pop(), 'Failed to load template: API Error: 404');

  // Refresh: the text, then a reload one second later; a load begun before
  // it neither draws nor fills the cache.
  let refreshes = 0;
  world.server.routes['POST /api/templates/refresh'] = () => { refreshes++; return { body: { message: 'Refreshed <b>4</b>' } }; };
  const slow = deferred();
  world.server.routes['GET /api/templates'] = async () => { await slow.promise; return { body: { templates: [{ template_id: 'old.stale.x' }] } }; };
  delete w.App._cache.templates;
  w.App.switchView('templates');
  await until(() => world.server.named('/api/templates').length === 4, 3000, 'slow load');
  page.click('refresh-templates-btn');
  assert.equal(page.text('refresh-templates-btn'), 'Refreshing...');
  await until(() => page.text('templates-list') === 'Refreshed <b>4</b>', 3000, 'refreshed');
  assert.equal(page.text('refresh-templates-btn'), 'Refresh');
  assert.equal(refreshes, 1);
  world.server.routes['GET /api/templates'] = () => ({ body: store.templates.concat([{ template_id: 'x.new.auth' }]) });
  slow.resolve();
  await settle();
  assert.equal(w.App._cacheGet('templates'), null);
  assert.equal(page.text('templates-list'), 'Refreshed <b>4</b>');
  await until(() => page.document.querySelector('.template-group'), 3000, 'reload after refresh');
  assert.ok(texts(page, '.template-group-header strong').includes('NEW'));
  assert.equal(page.text('templates-list').includes('STALE'), false);

  world.server.routes['POST /api/templates/refresh'] = () => ({ status: 500, body: { detail: 'no <b>git</b>' } });
  page.click('refresh-templates-btn');
  await until(() => page.text('templates-list').startsWith('Failed'), 3000, 'refresh failure');
  assert.equal(page.text('templates-list'), 'Failed to refresh: no <b>git</b>');

  world.server.routes['GET /api/templates'] = () => ({ status: 500, body: { detail: 'list <b>down</b>' } });
  delete w.App._cache.templates;
  w.App.switchView('templates');
  await until(() => page.text('templates-list') === 'Failed to load templates: list <b>down</b>', 3000, 'load failure');
});
