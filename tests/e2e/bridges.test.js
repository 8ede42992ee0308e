'use strict';
// Bridges, Tables and Templates through the real window against the stand-in:
// a small secrets store (bridge status derived from the names), templates and
// tables.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { By, Key } = require('selenium-webdriver');
const { inPage, waitFor, answerPrompt } = require('../support/harness');
const { startWorld } = require('../support/tessmar');
const { answer } = require('../support/standin');
const { TEMPLATES, bridgeStatus } = require('../support/bridges-world');

let world;
let driver;
let standin;

const state = {
  names: new Set(['netsuite.prod.account_id', 'netsuite.qa.account_id', 'mssql.old.host']),
  templates: TEMPLATES.concat([{ template_id: 'NETSUITE/AUTH', version: 2, category: 'auth' }]),
  tables: { prod: [{ collection_id: 'customer', display_name: '<b>Customers</b>', container_id: 'default', added_by: 'bob' }] },
  templateJson: { id: 'NETSUITE/AUTH', version: 2 },
  display: { 'NETSUITE.qa': '<i>QA</i> books' },
  fail: {}
};

const json = (res, status, value) => answer({ status, json: value }, null, res);

// Answers `value()`, or 500 with the failure scripted under `what`.
function served(what, value) {
  return (req, res, body) => {
    if (state.fail[what]) return json(res, 500, { detail: state.fail[what] });
    return json(res, 200, value(req, body));
  };
}

const lastSegment = (req) => decodeURIComponent(req.url.split('?')[0].split('/').pop());

function installStore(s) {
  s.on('GET', '/api/templates', served('templates', () => ({ templates: state.templates })));
  s.on('GET', '/api/secrets/list', served('list', () => ({ secrets: [...state.names] })));
  s.on('GET', '/api/bridges/status', served('status', () => ({ bridges: bridgeStatus(state.names, state.display) })));
  s.on('POST', '/api/secrets/add', served('save', (req, body) => { state.names.add(JSON.parse(body).secret_name); return { ok: true }; }));
  s.on('DELETE', /^\/api\/secrets\/[^/]+$/, (req, res) => {
    const name = lastSegment(req);
    if (state.fail['delete ' + name]) return json(res, 500, { detail: state.fail['delete ' + name] });
    if (!state.names.delete(name)) return json(res, 404, { detail: 'Secret not found' });
    return json(res, 200, { ok: true });
  });
  s.on('GET', /^\/api\/collections\/[^/]+$/, served('tables', (req) => ({ collections: state.tables[lastSegment(req)] || [] })));
  s.on('POST', /^\/api\/collections\/[^/]+$/, (req, res, body) => {
    if (state.fail.add) return json(res, 400, { detail: state.fail.add });
    const bridge = lastSegment(req);
    (state.tables[bridge] = state.tables[bridge] || []).push({ ...JSON.parse(body).collections[0], added_by: 'ann' });
    return json(res, 200, { ok: true });
  });
  s.on('DELETE', /^\/api\/collections\/[^/]+\/[^/]+$/, (req, res) => {
    const parts = req.url.split('/');
    const bridge = decodeURIComponent(parts[3]);
    const id = decodeURIComponent(parts[4]);
    state.tables[bridge] = (state.tables[bridge] || []).filter((t) => t.collection_id !== id);
    return json(res, 200, { ok: true });
  });
  s.on('GET', /^\/api\/templates\/[^/]+$/, served('template', () => ({ template_json: state.templateJson })));
  s.on('PUT', /^\/api\/templates\/[^/]+$/, served('put', (req, body) => { state.templateJson = JSON.parse(body).template_json; return {}; }));
  s.on('POST', '/api/templates/refresh', served('refresh', () => {
    state.templates = state.templates.concat([{
      template_id: 'api.salesforce.auth', category: 'auth', version: 1, template_description: 'Salesforce',
      requires: { secrets: [{ key: 'salesforce.token' }] }
    }]);
    return { message: 'Refreshed <b>5</b> templates' };
  }));
}

before(async () => {
  world = await startWorld({ roles: ['Reader'] });
  ({ driver, standin } = world);
  installStore(standin);
  await world.tessmar.signIn(driver);
});

after(async () => {
  if (world) await world.close();
});

const run = (script, ...args) => driver.executeScript(script, ...args);
const texts = (selector) => run('return Array.prototype.map.call(document.querySelectorAll(arguments[0]), function (e) { return e.textContent; })', selector);
const click = (selector, index = 0) => run('document.querySelectorAll(arguments[0])[arguments[1]].click()', selector, index);
// For a click whose handler opens an alert before it returns.
const clickLater = (selector, index = 0) => run('var a = arguments; setTimeout(function () { document.querySelectorAll(a[0])[a[1]].click(); }, 0)', selector, index);
const until = (script, what, ...args) => waitFor(() => run(script, ...args), { what });
const type = async (selector, text) => { await driver.findElement(By.css(selector)).sendKeys(text); };
const visit = (view) => run('App.switchView(arguments[0])', view);
const modalOpen = () => run('return !document.getElementById("bridge-modal").classList.contains("hidden")');

async function confirm(title, message, accept = true) {
  await until('return !document.getElementById("delete-confirm-modal").classList.contains("hidden")', 'the confirm dialog');
  assert.equal(await run('return document.getElementById("delete-confirm-title").textContent'), title);
  assert.equal(await run('return document.getElementById("delete-confirm-message").textContent'), message);
  await run('document.getElementById(arguments[0]).click()', accept ? 'delete-confirm-ok' : 'delete-confirm-cancel');
}

test('bridges: integrations, search, configure with a choice switch, edit, delete', async () => {
  await until('return document.querySelectorAll("#integrations-list .integration-card").length === 3', 'integrations');
  assert.deepEqual(await texts('#integrations-list .integration-name'), ['SQL <b>Server</b>', 'NetSuite', 'ORACLE']);
  assert.deepEqual(await texts('#integrations-list .integration-card > :nth-child(2)'),
    ['\u2713 Configured', '\u2713 Configured', 'ORACLE integration']);
  assert.deepEqual(await texts('.bridge-card-title'), ['NETSUITE prod', '<i>QA</i> books', 'MSSQL old']);
  assert.equal(await run('return document.querySelectorAll("#view-secrets b, #view-secrets i").length'), 0);

  await type('#integration-search', 'suite');
  assert.deepEqual(await run('return Array.prototype.map.call(document.querySelectorAll(".integration-card"), function (c) { return c.classList.contains("hidden"); })'),
    [true, false, true]);
  await driver.findElement(By.id('integration-search')).clear();
  await run('document.getElementById("integration-search").dispatchEvent(new Event("input"))');

  await click('.integration-card', 0);
  assert.ok(await modalOpen());
  assert.equal(await run('return document.getElementById("bridge-modal-title").textContent'), 'Add SQL <b>Server</b> Bridge');
  const fieldNames = () => texts('#bridge-secret-fields label');
  assert.deepEqual(await fieldNames(), ['Host *', 'Password *', 'Port']);
  await click('.bridge-choice', 1);
  assert.deepEqual(await fieldNames(), ['Host *', 'Tenant Id *']);
  await click('.bridge-choice', 0);
  assert.equal(await run('return document.querySelector(".bridge-option-value").value'), 'sql');

  await type('#bridge-secret-fields [name="host"]', 'db.local');
  await type('#bridge-secret-fields [name="password"]', 's3cret');
  await type('#bridge-name-input', 'Prod x');
  // The window's own validation keeps the pattern; the page's check is behind it.
  await click('#bridge-form button[type="submit"]');
  assert.ok(await modalOpen());
  await run('setTimeout(function () { document.getElementById("bridge-form").dispatchEvent(new Event("submit", { cancelable: true })); }, 0)');
  assert.equal(await answerPrompt(driver), 'Bridge name must contain only lowercase letters, numbers, hyphens, and underscores');
  assert.equal(standin.named('POST', '/api/secrets/add').length, 0);

  await driver.findElement(By.id('bridge-name-input')).clear();
  await type('#bridge-name-input', 'prod');
  await click('#bridge-form button[type="submit"]');
  assert.equal(await answerPrompt(driver), 'SQL <b>Server</b> bridge "prod" configured successfully!');
  // Added in parallel: in any order; the blank optional port not at all.
  const added = standin.named('POST', '/api/secrets/add').map((r) => JSON.parse(r.body));
  assert.deepEqual(added.sort((a, b) => a.secret_name.localeCompare(b.secret_name)), [
    { secret_name: 'mssql.prod.__opt_auth_method', secret_value: 'sql' },
    { secret_name: 'mssql.prod.host', secret_value: 'db.local' },
    { secret_name: 'mssql.prod.password', secret_value: 's3cret' }
  ]);
  assert.equal(await modalOpen(), false);
  await until('return document.querySelectorAll(".bridge-card").length === 4', 'the new card');
  assert.deepEqual(await texts('.bridge-card-system'), ['NetSuite \u2022 prod', 'NetSuite \u2022 qa', 'SQL <b>Server</b> \u2022 old', 'SQL <b>Server</b> \u2022 prod']);
  // The secrets were added in parallel, so the status lists them in any order.
  assert.deepEqual((await texts('.bridge-card:nth-child(4) .bridge-field')).sort(), ['Host configured', 'Password configured']);

  // Edit: the name is read-only; nothing but the typed field is written.
  const adds = standin.named('POST', '/api/secrets/add').length;
  await click('.bridge-edit-btn', 3);
  assert.equal(await run('return document.getElementById("bridge-modal-title").textContent'), 'Edit SQL <b>Server</b>');
  assert.deepEqual(await run('var i = document.getElementById("bridge-name-input"); return [i.readOnly, i.value]'), [true, 'prod']);
  // Required fields stay required on an edit; the option is not written again.
  await click('#bridge-form button[type="submit"]');
  assert.ok(await modalOpen());
  await type('#bridge-secret-fields [name="host"]', 'db2.local');
  await type('#bridge-secret-fields [name="password"]', 'new');
  await click('#bridge-form button[type="submit"]');
  await answerPrompt(driver);
  assert.deepEqual(standin.named('POST', '/api/secrets/add').slice(adds).map((r) => JSON.parse(r.body).secret_name).sort(),
    ['mssql.prod.host', 'mssql.prod.password']);

  // Delete: every name of the bridge goes, another bridge's stay.
  state.names.add('mssql.prod.extra');
  await click('.bridge-delete-btn', 3);
  await confirm('Delete Bridge', 'Delete "SQL <b>Server</b> (prod)" bridge and all its credentials?');
  await until('return document.querySelectorAll(".bridge-card").length === 3', 'the card gone');
  assert.deepEqual([...state.names].filter((n) => n.startsWith('mssql')), ['mssql.old.host']);
  assert.deepEqual(standin.requests.filter((r) => r.method === 'DELETE').map((r) => r.path).sort(),
    ['/api/secrets/mssql.prod.__opt_auth_method', '/api/secrets/mssql.prod.extra', '/api/secrets/mssql.prod.host', '/api/secrets/mssql.prod.password']);
  assert.deepEqual(await texts('#integrations-list .integration-card > :nth-child(2)'),
    ['\u2713 Configured', '\u2713 Configured', 'ORACLE integration']);
  await click('.bridge-delete-btn', 2);
  await confirm('Delete Bridge', 'Delete "SQL <b>Server</b> (old)" bridge and all its credentials?');
  await until('return document.querySelectorAll(".bridge-card").length === 2', 'the last MSSQL card gone');
  assert.deepEqual(await texts('#integrations-list .integration-card > :nth-child(2)'),
    ['SQL <b>Server</b> integration', '\u2713 Configured', 'ORACLE integration']);
});

test('bridges: each failure in its place', async () => {
  // No usable template.
  await clickLater('.integration-card', 2);
  assert.equal(await answerPrompt(driver), 'No authentication template found for ORACLE. Please ensure templates are loaded.');

  // Save.
  state.fail.save = 'quota <b>full</b>';
  await click('.integration-card', 1);
  await type('#bridge-secret-fields [name="account_id"]', '42');
  await type('#bridge-name-input', 'uat');
  await click('#bridge-form button[type="submit"]');
  assert.equal(await answerPrompt(driver), 'Failed to save bridge: quota <b>full</b>');
  assert.equal(await run('return document.querySelector("#bridge-form button[type=submit]").textContent'), 'Save Bridge');
  await run('document.getElementById("bridge-cancel-btn").click()');
  delete state.fail.save;

  // One secret's delete fails: the others go, the alert after the redraw.
  state.fail['delete netsuite.qa.account_id'] = 'locked';
  state.names.add('netsuite.qa.__opt_mode');
  await click('.bridge-delete-btn', 1);
  await confirm('Delete Bridge', 'Delete "NetSuite (qa)" bridge and all its credentials?');
  assert.equal(await answerPrompt(driver), 'Failed to delete bridge: locked');
  assert.ok(state.names.has('netsuite.qa.account_id'));
  assert.equal(state.names.has('netsuite.qa.__opt_mode'), false);
  delete state.fail['delete netsuite.qa.account_id'];

  // Gone meanwhile.
  state.names.delete('netsuite.qa.account_id');
  await click('.bridge-delete-btn', 1);
  await confirm('Delete Bridge', 'Delete "NetSuite (qa)" bridge and all its credentials?');
  assert.equal(await answerPrompt(driver), 'Failed to delete bridge: Bridge not found');

  // Failed loads show their texts; the next visit loads again.
  state.fail.status = 'status <b>down</b>';
  state.fail.templates = 'templates down';
  await run('bridgeManager.invalidate()');
  await visit('secrets');
  await until('return document.getElementById("bridges-list").textContent.indexOf("Failed") === 0', 'failure texts');
  assert.equal(await run('return document.getElementById("bridges-list").textContent'), 'Failed to load bridges: status <b>down</b>');
  assert.equal(await run('return document.getElementById("integrations-list").textContent'), 'Failed to load templates: templates down');
  await clickLater('#add-bridge-btn');
  assert.equal(await answerPrompt(driver), 'No integration templates available. Please refresh templates from the Templates tab.');
  state.fail = {};
  await visit('secrets');
  await until('return document.querySelectorAll(".bridge-card").length === 1', 'reloaded');
});

test('tables: eligible bridges, add, remove, a held list not drawn', async () => {
  state.names.add('netsuite.qa.account_id');
  await visit('collections');
  await until('return document.querySelectorAll(".collection-bridge-item").length === 2', 'the selector');
  assert.deepEqual(await texts('.collection-bridge-name'), ['NETSUITE prod', '<i>QA</i> books']);
  assert.equal(await run('return document.getElementById("collections-manager-card").classList.contains("hidden")'), true);

  await click('.collection-bridge-item', 0);
  await until('return document.querySelectorAll(".collection-item").length === 1', 'tables');
  assert.equal(await run('return document.getElementById("collections-bridge-title").textContent'), 'Tables \u2014 NETSUITE prod');
  assert.deepEqual(await texts('.collection-item strong'), ['<b>Customers</b>']);
  assert.deepEqual(await texts('.collection-item .list-item-meta'), ['ID: customer \u00B7 by bob']);

  await run('document.getElementById("add-collection-btn").click(); document.getElementById("add-collection-btn").click()');
  assert.equal(await run('return !!document.getElementById("new-collection-form")'), false);
  await run('document.getElementById("add-collection-btn").click()');
  await run('document.getElementById("new-collection-add").click()');
  assert.equal(await run('return document.getElementById("new-collection-error").textContent'), 'Table ID is required');
  await type('#new-collection-id', 'a/b' + Key.ENTER);
  await until('return document.querySelectorAll(".collection-item").length === 2', 'added without a name');
  await run('document.getElementById("add-collection-btn").click()');
  await type('#new-collection-id', 'item');
  await type('#new-collection-name', '<i>Items</i>');
  await run('document.getElementById("new-collection-add").click()');
  await until('return document.querySelectorAll(".collection-item").length === 3', 'added with a name');
  assert.deepEqual(standin.named('POST', '/api/collections/prod').map((r) => JSON.parse(r.body).collections), [
    [{ collection_id: 'a/b', display_name: 'a/b', container_id: 'NETSUITE' }],
    [{ collection_id: 'item', display_name: '<i>Items</i>', container_id: 'NETSUITE' }]
  ]);
  assert.deepEqual(await texts('.collection-item strong'), ['<b>Customers</b>', 'a/b', '<i>Items</i>']);

  state.fail.add = 'exists <b>already</b>';
  await run('document.getElementById("add-collection-btn").click()');
  await type('#new-collection-id', 'item');
  await run('document.getElementById("new-collection-add").click()');
  await until('return document.getElementById("new-collection-error").textContent !== ""', 'the add failure');
  assert.equal(await run('return document.getElementById("new-collection-error").textContent'), 'exists <b>already</b>');
  await run('document.getElementById("new-collection-cancel").click()');
  delete state.fail.add;

  await click('.collection-remove-btn', 1);
  await confirm('Remove Table', 'Remove table "a/b" from this bridge?');
  await until('return document.querySelectorAll(".collection-item").length === 2', 'removed');
  assert.deepEqual(standin.requests.filter((r) => r.method === 'DELETE' && r.path.startsWith('/api/collections/')).map((r) => r.path),
    ['/api/collections/prod/a%2Fb']);

  // A held list of the first bridge arriving after the second was chosen.
  const held = standin.hold({ json: { collections: [{ collection_id: 'late' }] } });
  standin.on('GET', '/api/collections/prod', held);
  await click('.collection-bridge-item', 0);
  await held.arrived();
  await click('.collection-bridge-item', 1);
  await until('return document.getElementById("collections-list").textContent.indexOf("No tables") === 0', 'the second bridge');
  assert.equal(await run('return document.getElementById("collections-bridge-title").textContent'), 'Tables \u2014 <i>QA</i> books');
  held.release();
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(await run('return document.getElementById("collections-list").textContent'),
    'No tables configured yet. Click "+ Add Table" to add one.');

  state.fail.tables = 'tables <b>down</b>';
  await click('.collection-bridge-item', 1);
  await until('return document.getElementById("collections-list").textContent.indexOf("Failed") === 0', 'the tables failure');
  assert.equal(await run('return document.getElementById("collections-list").textContent'), 'Failed to load tables: tables <b>down</b>');
  delete state.fail.tables;
});

test('templates: groups, edit, one load per five minutes, refresh, then Bridges offers the new one', async () => {
  const gets = () => standin.named('GET', '/api/templates').length;
  await visit('templates');
  await until('return document.querySelectorAll(".template-group").length === 4', 'groups');
  assert.deepEqual(await texts('.template-group-header'),
    ['\u25B6 MSSQL 1 template', '\u25B6 NETSUITE 2 templates', '\u25B6 ORACLE 1 template', '\u25B6 Other 1 template']);
  const before = gets();
  await visit('secrets');
  await visit('templates');
  await until('return document.querySelectorAll(".template-group").length === 4', 'groups again');
  assert.equal(gets(), before);

  await click('.template-group-header', 3);
  assert.equal(await run('return document.querySelectorAll(".template-group-items")[3].classList.contains("hidden")'), false);
  await click('.template-group-header', 3);
  assert.equal(await run('return document.querySelectorAll(".template-group-items")[3].classList.contains("hidden")'), true);

  await click('.template-group-header', 3);
  await click('.template-edit-btn[data-template-id="NETSUITE/AUTH"]');
  await until('return !!document.getElementById("edit-template-modal")', 'the editor');
  assert.equal(standin.named('GET', '/api/templates/NETSUITE%2FAUTH').length, 1);
  assert.equal(await run('return document.querySelector("#edit-template-modal h3").textContent'), 'Edit: NETSUITE/AUTH');
  assert.equal(await run('return document.querySelector("#edit-template-modal textarea").value'), '{\n  "id": "NETSUITE/AUTH",\n  "version": 2\n}');
  const editor = await driver.findElement(By.css('#edit-template-modal textarea'));
  await editor.clear();
  await editor.sendKeys('{ "id": ');
  await clickLater('.edit-template-save');
  assert.match(await answerPrompt(driver), /^Invalid JSON or update failed: /);
  assert.equal(await run('return !!document.getElementById("edit-template-modal")'), true);
  await editor.clear();
  await editor.sendKeys('{"id": "NETSUITE/AUTH", "version": 3}');
  await click('.edit-template-save');
  await until('return !document.getElementById("edit-template-modal")', 'the editor closed');
  assert.deepEqual(JSON.parse(standin.named('PUT', '/api/templates/NETSUITE%2FAUTH')[0].body), { template_json: { id: 'NETSUITE/AUTH', version: 3 } });
  await waitFor(() => gets() === before + 1, { what: 'the reload after the edit' });

  await run('document.getElementById("refresh-templates-btn").click()');
  await until('return document.getElementById("templates-list").textContent === "Refreshed <b>5</b> templates"', 'the refresh text');
  const refreshedAt = Date.now();
  await waitFor(() => gets() === before + 2, { what: 'the reload after the refresh' });
  assert.ok(Date.now() - refreshedAt >= 800, 'reloaded about a second later');
  await until('return document.querySelectorAll(".template-group").length === 5', 'the new group');

  await visit('secrets');
  await until('return document.querySelectorAll("#integrations-list .integration-card").length === 4', 'the new integration');
  assert.ok((await texts('#integrations-list .integration-name')).includes('Salesforce'));
});

test('templates: load, edit and refresh failures', async () => {
  state.fail.refresh = 'no <b>git</b>';
  await visit('templates');
  await until('return document.querySelectorAll(".template-group").length === 5', 'groups');
  await run('document.getElementById("refresh-templates-btn").click()');
  await until('return document.getElementById("templates-list").textContent === "Failed to refresh: no <b>git</b>"', 'the refresh failure');
  assert.equal(await run('return document.getElementById("refresh-templates-btn").disabled'), false);

  state.fail.templates = 'list <b>down</b>';
  await run('delete App._cache.templates');
  await visit('templates');
  await until('return document.getElementById("templates-list").textContent === "Failed to load templates: list <b>down</b>"', 'the load failure');
  delete state.fail.templates;
  await visit('templates');
  await until('return document.querySelectorAll(".template-group").length === 5', 'loaded again');

  state.fail.template = 'gone';
  await click('.template-group-header', 0);
  await click('.template-edit-btn', 0);
  assert.equal(await answerPrompt(driver), 'Failed to load template: gone');
  delete state.fail.template;
  state.fail.put = 'read-only';
  await click('.template-edit-btn', 0);
  await until('return !!document.getElementById("edit-template-modal")', 'the editor');
  await click('.edit-template-save');
  assert.equal(await answerPrompt(driver), 'Invalid JSON or update failed: read-only');
  assert.equal(await run('return document.querySelector(".edit-template-save").textContent'), 'Save Changes');
  await click('.edit-template-cancel');
  state.fail = {};
});

test('the areas at the default window size', async () => {
  await visit('secrets');
  await until('return document.querySelectorAll(".bridge-card").length > 0', 'cards');
  const fits = await inPage(driver, `
    var nav = document.getElementById('main-nav').getBoundingClientRect();
    var out = [];
    document.querySelectorAll('.bridge-card, .integration-card').forEach(function (c) {
      var r = c.getBoundingClientRect();
      if (r.right > window.innerWidth + 1 || r.left < -1) out.push(c.textContent);
    });
    return { overflow: out, navTop: nav.top, width: window.innerWidth };`);
  assert.ok(fits.ok, fits.error);
  assert.deepEqual(fits.value.overflow, []);
});
