'use strict';
// App Registrations through the real window as an administrator: the list,
// registration of each type with its one-time credentials dialog, editing,
// rotation, revoke, enable and delete, against the stand-in.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { By } = require('selenium-webdriver');
const { waitFor, inPage, answerPrompt, screenshot, clickShown } = require('../support/harness');
const { startWorld } = require('../support/tessmar');

let world;
let driver;
let standin;

const EVIL = '<img src=x onerror="window.__pwned=1">';
const STORED = {
  bridges: { 'pg.main': { operations: ['read'], collections: { orders: ['read', 'update'] } } },
  pipelines: { invoke: ['p-1', 'p-gone'], create: true },
  reports: { execute: ['*'] },
  ai_chat: true
};

const state = { apps: [], registered: [] };

function app(over) {
  return {
    id: 'a-1', name: 'ETL', description: '', auth_type: 'oauth2', enabled: true, revoked_at: null,
    created_at: '2026-01-02T10:00:00Z', created_by: 'ann', permissions: { bridges: {} },
    allowed_ips: null, rate_limits: null, azure_app_id: 'azure-1', ...over
  };
}

const json = (res, status, body) => {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(body === undefined ? '' : JSON.stringify(body));
};

function registration(req, res, body) {
  const sent = JSON.parse(body.toString());
  state.registered.push(sent);
  const n = state.registered.length;
  state.apps.push(app({ id: 'new-' + n, name: sent.name, auth_type: sent.auth_type, permissions: sent.permissions }));
  if (sent.auth_type === 'webhook') return json(res, 200, { auth_type: 'webhook', webhook_token: 'WHTOKEN' + n, webhook_pipeline_ids: sent.permissions.pipelines.invoke });
  if (sent.auth_type === 'api_key') return json(res, 200, { auth_type: 'api_key', api_key: 'vk_APIKEY' + n, api_key_prefix: 'vk_' });
  return json(res, 200, { auth_type: 'oauth2', client_id: 'cid-' + n, client_secret: 'CSECRET' + n, token_endpoint: 'https://idp.test/token', scope: 'api://tessmar/.default' });
}

function install() {
  standin.on('GET', '/api/admin/applications', (req, res) => json(res, 200, { applications: state.apps }));
  standin.on('GET', '/api/bridges/status', { json: { bridges: [{ system: 'pg', name: 'main' }] } });
  standin.on('GET', '/api/pipelines', { json: { pipelines: [{ pipeline_id: 'p-1', pipeline_name: 'Nightly <b>load</b>' }, { pipeline_id: 'p-2', pipeline_name: 'Hourly' }] } });
  standin.on('GET', '/api/reports', { json: { reports: [{ report_id: 'r-1', report_name: 'Sales' }] } });
  standin.on('POST', '/api/admin/applications', registration);
  standin.on('PUT', /^\/api\/admin\/applications\/[^/]+$/, { status: 204 });
  standin.on('DELETE', /^\/api\/admin\/applications\/[^/]+$/, (req, res) => {
    const id = decodeURIComponent(req.url.split('/').pop());
    state.apps = state.apps.filter((a) => a.id !== id);
    res.writeHead(204);
    res.end();
  });
  for (const [op, enabled] of [['revoke', false], ['enable', true]]) {
    standin.on('POST', new RegExp('^/api/admin/applications/[^/]+/' + op + '$'), (req, res) => {
      const id = decodeURIComponent(req.url.split('/')[4]);
      state.apps = state.apps.map((a) => (a.id === id ? { ...a, enabled, revoked_at: enabled ? null : '2026-03-01T00:00:00Z' } : a));
      json(res, 200, {});
    });
  }
  standin.on('POST', /^\/api\/admin\/applications\/[^/]+\/rotate-secret$/, (req, res) => {
    const id = decodeURIComponent(req.url.split('/')[4]);
    const a = state.apps.find((x) => x.id === id) || {};
    if (a.auth_type === 'webhook') return json(res, 200, { webhook_token: 'ROTWH', webhook_pipeline_ids: ['p-2'] });
    if (a.auth_type === 'api_key') return json(res, 200, { api_key: 'vk_ROTKEY', api_key_prefix: 'vk_' });
    return json(res, 200, { client_secret: 'ROTSECRET' });
  });
}

before(async () => {
  world = await startWorld({ roles: ['Admin'] });
  ({ driver, standin } = world);
  install();
  await world.tessmar.signIn(driver);
});

after(async () => {
  if (world) await world.close();
});

const until = (check, what, timeoutMs = 15000) => waitFor(check, { what, timeoutMs });
const run = (script, ...args) => driver.executeScript(script, ...args);
const click = (sel) => clickShown(driver, sel);
const textOf = (sel) => run('var e = document.querySelector(arguments[0]); return e ? e.textContent : null', sel);
const valueOf = (id) => run('var e = document.getElementById(arguments[0]); return e ? e.value : null', id);
// The row button of class `cls` for application `id` (compared, not a selector).
const FIND_ROW = 'var cls = arguments[0], id = arguments[1]; var b = Array.prototype.find.call(' +
  'document.getElementsByClassName(cls), function (x) { return x.dataset.appId === id; });';
const rowButton = (cls, id) => run(FIND_ROW + ' return !!b', cls, id);
const clickRow = (cls, id) => run(FIND_ROW + ' b.click()', cls, id);
const notices = () => run('return Array.prototype.map.call(document.querySelectorAll("#applications-list .app-notice"), function (n) { return n.textContent; })');
const dialogOpen = () => run('var m = document.getElementById("app-credentials-modal"); return !!m && !m.classList.contains("hidden")');


async function visit() {
  await run('App.refreshCurrentView(); document.getElementById("nav-applications").click()');
  await until(() => run('return !!(window.applicationsManager && applicationsManager._lastLoaded)'), 'the list');
}

async function openRegister() {
  await click('#register-app-btn');
  await until(() => run('return !!document.getElementById("register-app-form")'), 'the form');
}

async function typeName(name) {
  const field = await driver.findElement(By.id('app-name'));
  await field.clear();
  await field.sendKeys(name);
}

const tick = (sel) => run('var e = document.querySelector(arguments[0]); e.checked = true; e.dispatchEvent(new Event("change", { bubbles: true }))', sel);

// Submits and waits for the dialog; answers the registration body sent.
async function register() {
  const before = state.registered.length;
  await click('#register-app-submit');
  await until(() => state.registered.length > before && dialogOpen(), 'the credentials dialog');
  return state.registered.at(-1);
}

async function closeDialog(secret) {
  await click('#close-credentials-modal');
  assert.equal(await dialogOpen(), false);
  const left = await run('var s = arguments[0]; return document.documentElement.outerHTML.indexOf(s) !== -1 || ' +
    'Array.prototype.some.call(document.querySelectorAll("input"), function (i) { return i.value.indexOf(s) !== -1; })', secret);
  assert.equal(left, false, 'no trace of ' + secret);
}

// The copy button, pressed through WebDriver: the clipboard holds the value.
async function copy(target) {
  const button = await driver.findElement(By.css('.copy-cred-btn[data-target="' + target + '"]'));
  await button.click();
  await until(async () => (await button.getText()) === 'Copied!', 'Copied!');
  const read = await inPage(driver, 'return await navigator.clipboard.readText()');
  assert.ok(read.ok, read.error);
  assert.equal(read.value, await valueOf(target));
  await until(async () => (await button.getText()) === 'Copy', 'Copy again', 4000);
}

test('the list: markup inert, also in the inline confirmations; delete and its Cancel', async () => {
  state.apps = [
    app({ name: EVIL, description: '<b>bold</b>', auth_type: 'api_key', allowed_ips: [], rate_limits: { per_hour: 9 } }),
    app({ id: 'a-2', name: 'Hook', auth_type: 'webhook', permissions: { pipelines: { invoke: ['p-1'] } } })
  ];
  await visit();
  assert.equal(await run('return document.querySelectorAll("#applications-list img, #applications-list b").length'), 0);
  assert.equal(await textOf('#applications-list .list-item-title'), EVIL);
  assert.match(await textOf('#applications-list .app-meta'), /^<b>bold<\/b> \u2014 API Key Active Last used: Never/);
  assert.match(await textOf('#applications-list .app-controls'), /^IPs: 0 allowed \u00B7 Rate: \?\/min \u00B7 Secret expiry: Unknown$/);
  await screenshot(driver, 'applications-list');

  await clickRow('app-revoke-btn', 'a-1');
  assert.equal(await textOf('.app-confirm-text'), 'Revoke "' + EVIL + '"?');
  await click('.confirm-revoke-no');
  await clickRow('app-delete-btn', 'a-1');
  assert.equal(await textOf('.app-confirm-text'), 'Permanently delete "' + EVIL + '"?');
  assert.equal(await run('return document.querySelectorAll("#applications-list img").length'), 0);
  await screenshot(driver, 'applications-confirm');
  await click('.confirm-delete-no');
  assert.equal(await textOf('.app-confirm-text'), null);
  assert.equal(standin.named('DELETE', '/api/admin/applications/a-1').length, 0);

  await clickRow('app-delete-btn', 'a-1');
  await click('.confirm-delete-yes');
  await until(async () => (await notices())[0] === 'Application permanently deleted.', 'the delete notice');
  await until(async () => !(await rowButton('app-delete-btn', 'a-1')), 'the row gone');
  assert.equal(standin.named('DELETE', '/api/admin/applications/a-1').length, 1);
  assert.equal(await run('return window.__pwned === undefined'), true);
});

test('register each type: the bodies and the dialog once', async () => {
  state.apps = [];
  await visit();

  // OAuth2, with permissions and controls.
  await openRegister();
  await typeName('Svc');
  await run('document.getElementById("app-description").value = "about"; document.getElementById("app-allowed-ips").value = "192.0.2.1, 10.0.0.0/8"');
  await click('#add-bridge-perm-btn');
  await run('document.querySelector(".bridge-select").value = "pg.main"');
  await tick('.bridge-op-cb[data-op="read"]');
  await tick('#perm-pipeline-invoke');
  assert.deepEqual(await register(), {
    name: 'Svc', description: 'about', auth_type: 'oauth2', allowed_ips: ['192.0.2.1', '10.0.0.0/8'], rate_limits: null,
    permissions: { bridges: { 'pg.main': { operations: ['read'] } }, pipelines: { invoke: ['*'] } }
  });
  assert.equal(await textOf('#app-credentials-modal h3'), 'Application Credentials');
  assert.deepEqual([await valueOf('cred-client-id'), await valueOf('cred-client-secret'), await valueOf('cred-scope')],
    ['cid-1', 'CSECRET1', 'api://tessmar/.default']);
  await screenshot(driver, 'applications-oauth2-dialog');
  await click('.toggle-secret-btn');
  assert.equal(await run('return document.getElementById("cred-client-secret").type'), 'text');
  assert.equal(await textOf('.toggle-secret-btn'), 'Hide');
  await click('.toggle-secret-btn');
  assert.equal(await run('return document.getElementById("cred-client-secret").type'), 'password');
  await copy('cred-client-secret');
  await closeDialog('CSECRET1');
  await until(async () => (await textOf('#applications-list .list-item-title')) === 'Svc', 'the new row');
  assert.equal(await dialogOpen(), false);

  // API key.
  await openRegister();
  await click('input[name="auth-type"][value="api_key"]');
  await typeName('Key');
  await run('document.getElementById("app-rate-per-minute").value = "30"');
  const key = await register();
  assert.deepEqual([key.auth_type, key.rate_limits, key.permissions], ['api_key', { per_minute: 30 }, { bridges: {} }]);
  assert.equal(await textOf('#app-credentials-modal h3'), 'API Key Created');
  assert.equal(await valueOf('cred-api-key'), 'vk_APIKEY2');
  assert.match(await textOf('#app-credentials-modal pre'), /Bearer YOUR_API_KEY/);
  await copy('cred-api-key');
  await closeDialog('vk_APIKEY2');

  // Webhook: refused without a target; the controls are sent too.
  await openRegister();
  await click('input[name="auth-type"][value="webhook"]');
  assert.equal(await run('return document.getElementById("pipeline-perms-section").classList.contains("hidden")'), true);
  await typeName('Hook');
  await run('document.getElementById("app-rate-per-hour").value = "100"');
  await click('#register-app-submit');
  assert.equal(await answerPrompt(driver), 'Please select at least one target pipeline for the webhook.');
  assert.equal(state.registered.length, 2);
  await tick('.webhook-pipeline-cb[value="p-2"]');
  assert.deepEqual(await register(), {
    name: 'Hook', description: '', auth_type: 'webhook', allowed_ips: null, rate_limits: { per_hour: 100 },
    permissions: { pipelines: { invoke: ['p-2'] } }
  });
  assert.equal(await textOf('#app-credentials-modal h3'), 'Webhook Created');
  assert.equal(await valueOf('cred-webhook-url'), standin.origin + '/api/webhooks/WHTOKEN3');
  assert.match(await textOf('#app-credentials-modal .app-info'), /Pipeline\(s\): p-2/);
  await screenshot(driver, 'applications-webhook-dialog');
  await copy('cred-webhook-url');
  await closeDialog('WHTOKEN3');
  assert.equal(await run('return document.querySelectorAll("#app-credentials-modal").length'), 1);
});

test('edit with the pipelines lookup failing sends the stored permissions back', async () => {
  state.apps = [app({ id: 'e-1', name: 'Edit me', permissions: STORED, allowed_ips: ['1.2.3.4'], rate_limits: { per_minute: 5 } })];
  await visit();
  standin.on('GET', '/api/pipelines', { status: 500, json: { detail: 'pipelines down' } });
  await clickRow('app-edit-btn', 'e-1');
  await until(() => run('var f = document.getElementById("register-app-form"); return !!f && f.dataset.editId === "e-1"'), 'the edit form');
  assert.equal(await textOf('.app-type-line'), 'Type: OAuth2');
  await screenshot(driver, 'applications-edit');
  await run('document.getElementById("pipeline-perms-section").scrollIntoView()');
  await screenshot(driver, 'applications-edit-pipelines');
  await run('document.getElementById("security-controls-section").scrollIntoView()');
  await screenshot(driver, 'applications-edit-controls');
  await click('#register-app-submit');
  await until(() => standin.named('PUT', '/api/admin/applications/e-1').length === 1, 'the update');
  assert.deepEqual(JSON.parse(standin.named('PUT', '/api/admin/applications/e-1')[0].body.toString()), {
    name: 'Edit me', description: '', permissions: STORED, allowed_ips: ['1.2.3.4'], rate_limits: { per_minute: 5 }
  });
  await until(async () => (await notices())[0] === 'Updated application "Edit me"', 'the update notice');
  assert.equal(await run('return document.getElementById("register-app-section").classList.contains("hidden")'), true);
  install();
});

test('rotate each type; revoke and enable', async () => {
  state.apps = [
    app({ id: 'w-1', name: 'Hook', auth_type: 'webhook' }),
    app({ id: 'k-1', name: 'Key', auth_type: 'api_key' }),
    app({ id: 'o-1', name: 'Plain', azure_app_id: undefined })
  ];
  await visit();
  const rotate = async (id) => {
    await clickRow('app-rotate-btn', id);
    await until(dialogOpen, 'the rotation dialog');
  };
  await rotate('w-1');
  assert.equal(await valueOf('cred-webhook-url'), standin.origin + '/api/webhooks/ROTWH');
  await closeDialog('ROTWH');
  await rotate('k-1');
  assert.equal(await valueOf('cred-api-key'), 'vk_ROTKEY');
  await closeDialog('vk_ROTKEY');
  await rotate('o-1');
  assert.deepEqual(await run('return ["cred-client-id", "cred-client-secret", "cred-token-endpoint", "cred-scope"].map(function (id) { return document.getElementById(id).value; })'),
    ['See application details', 'ROTSECRET', '', '']);
  await closeDialog('ROTSECRET');
  assert.equal((await notices())[0], 'Secret rotated successfully. Old secret is now invalid.');

  await clickRow('app-revoke-btn', 'k-1');
  await click('.confirm-revoke-yes');
  await until(() => rowButton('app-enable-btn', 'k-1'), 'revoked');
  assert.equal((await notices())[0], 'Application revoked. Access denied immediately.');
  await clickRow('app-enable-btn', 'k-1');
  await until(() => rowButton('app-revoke-btn', 'k-1'), 're-enabled');
  assert.equal((await notices())[0], 'Application re-enabled.');
  assert.equal(standin.named('POST', '/api/admin/applications/k-1/revoke').length, 1);
  assert.equal(standin.named('POST', '/api/admin/applications/k-1/enable').length, 1);
});

test('a registration answered after the header refresh closes its form, shows its credentials, lists the application', async () => {
  state.apps = [];
  await visit();
  const held = standin.hold(registration);
  standin.on('POST', '/api/admin/applications', held);
  try {
    await openRegister();
    await typeName('Late');
    await tick('input[name="auth-type"][value="api_key"]');
    const before = state.registered.length;
    await click('#register-app-submit');
    await held.arrived(1);
    await run('window.__oldApps = applicationsManager');
    await (await driver.findElement(By.id('refresh-cache-btn'))).click();
    await until(() => run('return !!(window.applicationsManager && applicationsManager !== window.__oldApps && applicationsManager._lastLoaded)'),
      'the manager after the refresh');
    assert.equal(await valueOf('app-name'), 'Late', 'the form stays on screen meanwhile');
    held.release();
    await until(dialogOpen, 'the credentials dialog');
    assert.equal(await valueOf('cred-api-key'), 'vk_APIKEY' + (before + 1));
    assert.equal(await run('return document.getElementById("register-app-section").classList.contains("hidden")'), true);
    assert.equal(await run('return document.getElementById("register-app-form")'), null);
    await until(() => rowButton('app-edit-btn', 'new-' + (before + 1)), 'the new application in the list');
    await screenshot(driver, 'applications-registered-after-refresh');
    await closeDialog('vk_APIKEY' + (before + 1));
    assert.equal(standin.named('POST', '/api/admin/applications').length, before + 1, 'registered once');
  } finally {
    standin.on('POST', '/api/admin/applications', registration);
  }
});

test('a failed list load shows in the list; the next visit loads again', async () => {
  standin.on('GET', '/api/admin/applications', { status: 500, json: { detail: 'db <down>' } });
  await run('App.refreshCurrentView()');
  await until(async () => (await textOf('#applications-list')) === 'Failed to load applications: db <down>', 'the failure');
  install();
  await run('App.switchView("secrets"); App.switchView("applications")');
  await until(async () => (await run('return document.querySelectorAll("#applications-list .app-item").length')) > 0, 'loaded again');
});
