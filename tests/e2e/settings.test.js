'use strict';
// Settings, Users and Updates through the real window over the stand-in.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { By } = require('selenium-webdriver');
const { waitFor } = require('../support/harness');
const { startWorld } = require('../support/tessmar');

const UPDATE_KEY = crypto.createPrivateKey(fs.readFileSync(path.join(__dirname, '../support/update_key.pem')));
const UPDATE_ENDPOINT = '/velk-desktop/linux/x86_64/0.1.0';
const DIGEST = 'sha256:' + 'abcdef012345' + '6789'.repeat(13);

let world;
let driver;
let standin;
let tessmar;

before(async () => {
  world = await startWorld({ roles: ['Admin'] });
  ({ driver, standin, tessmar } = world);
});

after(async () => {
  if (world) await world.close();
});

const js = (script, ...args) => driver.executeScript(script, ...args);
const text = (id) => js('var el = document.getElementById(arguments[0]); return el ? el.textContent : null', id);
const shown = (id) => js('var el = document.getElementById(arguments[0]); return !!el && !el.classList.contains("hidden") && el.offsetParent !== null', id);
const until = (expr, what, timeoutMs) => waitFor(() => js('return ' + expr), { what, timeoutMs });
const click = (id) => js('document.getElementById(arguments[0]).click()', id);

async function screenshot(name) {
  const png = await driver.takeScreenshot();
  const dir = process.env.VELK_SCREENSHOTS;
  if (dir) fs.writeFileSync(path.join(dir, name + '.png'), Buffer.from(png, 'base64'));
}

async function visitSettings() {
  await js('document.getElementById("user-info").innerHTML = ""; document.getElementById("telemetry-status-text").textContent = "Loading...";');
  click('header-settings-btn');
  await until('document.getElementById("user-info").textContent !== ""', 'settings drawn');
}

const telemetryReady = 'document.getElementById("telemetry-status-text").textContent !== "Loading..." && !document.getElementById("telemetry-toggle").disabled';

test('settings as an administrator', async () => {
  tessmar.whoami = { roles: ['Admin'], email: 'ann@acme.test', name: 'Ann <b>A</b>', oid: 'o-1', tid: 't-1' };
  const telemetry = { enabled: false, env_enabled: true };
  standin.on('GET', '/api/status', { json: { uptime_seconds: 3660 } });
  standin.on('GET', '/api/admin/telemetry', (req, res) => {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(telemetry));
  });
  standin.on('POST', '/api/admin/telemetry/toggle', (req, res, body) => {
    telemetry.enabled = JSON.parse(body.toString()).enabled;
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ enabled: telemetry.enabled }));
  });
  standin.on('GET', '/api/admin/signing-secret', { json: { signing_secret: '<img src=x>s3cr3t&"\'' } });
  await tessmar.signIn(driver);

  for (let i = 0; i < 3; i++) {
    await visitSettings();
    await until(telemetryReady, 'telemetry');
  }
  assert.equal(await text('connection-details'), 'Status:ConnectedTenant Domain:localhostAPI Base:' + standin.origin + '/api');
  assert.equal(await text('user-info'), 'Email:ann@acme.testName:Ann <b>A</b>Object ID:o-1Tenant ID:t-1');
  await until('document.getElementById("settings-uptime").textContent === "1h 1m"', 'uptime');
  assert.equal(await text('telemetry-status-text'), 'Disabled');

  click('reveal-signing-secret-btn');
  await until('!!document.getElementById("signing-secret-value")', 'secret');
  assert.equal(await text('signing-secret-value'), '<img src=x>s3cr3t&"\'');
  assert.equal(await js('return document.querySelectorAll("#signing-secret-content img").length'), 0);
  await screenshot('settings-admin');

  // One request per change, however often the view was opened.
  const toggles = () => standin.named('POST', '/api/admin/telemetry/toggle');
  click('telemetry-toggle');
  await until('document.getElementById("telemetry-status-text").textContent === "Enabled"', 'enabled');
  assert.deepEqual(toggles().map((r) => JSON.parse(r.body.toString())), [{ enabled: true }]);
  assert.equal(await js('return document.getElementById("telemetry-toggle").checked'), true);
  click('telemetry-toggle');
  await until('document.getElementById("telemetry-status-text").textContent === "Disabled"', 'disabled');
  assert.equal(toggles().length, 2);

  // A refused change: "Error" and the switch back.
  standin.on('POST', '/api/admin/telemetry/toggle', { status: 500, json: { detail: 'store down' } });
  click('telemetry-toggle');
  await until('document.getElementById("telemetry-status-text").textContent === "Error"', 'error');
  assert.equal(await js('return document.getElementById("telemetry-toggle").checked'), false);
  assert.equal(toggles().length, 3);

  // A click while a change runs sends nothing.
  const held = standin.hold({ json: { enabled: true } });
  standin.on('POST', '/api/admin/telemetry/toggle', held);
  click('telemetry-toggle');
  await held.arrived();
  click('telemetry-toggle');
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(held.count, 1);
  held.release();
  await until('document.getElementById("telemetry-status-text").textContent === "Enabled"', 'held change answered');
  assert.equal(toggles().length, 4);

  // Off at the server level.
  telemetry.env_enabled = false;
  await visitSettings();
  await until('document.getElementById("telemetry-status-text").textContent === "Disabled" && document.getElementById("telemetry-toggle").disabled', 'env off');
  assert.equal(await shown('telemetry-env-warning'), true);
  assert.equal(await text('telemetry-env-warning'), 'Telemetry is disabled at the server level (TELEMETRY_ENABLED=false). This toggle has no effect.');
  telemetry.env_enabled = true;
});

test('an administrator signs out, a reader signs in: no admin card, no secret', async () => {
  await visitSettings();
  await until('!!document.getElementById("reveal-signing-secret-btn")', 'reveal button');
  click('reveal-signing-secret-btn');
  await until('!!document.getElementById("signing-secret-value")', 'secret');
  await tessmar.signOut(driver);
  assert.equal(await js('return !!document.getElementById("signing-secret-value")'), false);

  tessmar.whoami = { roles: ['Reader'], email: 'rita@acme.test' };
  await tessmar.signIn(driver);
  await visitSettings();
  await until('document.getElementById("user-info").textContent.indexOf("rita@acme.test") !== -1', 'reader');
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(await shown('settings-signing-secret-card'), false);
  assert.equal(await shown('settings-telemetry-card'), false);
  assert.equal(await js('return !!document.getElementById("signing-secret-value")'), false);
  assert.equal(await js('return document.documentElement.outerHTML.indexOf("s3cr3t") === -1'), true);
  await tessmar.signOut(driver);
});

test('users: list, invite, role change, removal', async () => {
  tessmar.whoami = { roles: ['Admin'] };
  let users = [
    { assignment_id: 'a/1', display_name: '<img src=x>Ann', email: 'ann@acme.test', role: 'Admin', principal_type: 'User' },
    { assignment_id: 'g-2', display_name: 'Ops <b>team</b>', role: 'Reader', principal_type: 'Group' }
  ];
  const listReply = (req, res) => {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ users }));
  };
  standin.on('GET', '/api/admin/users', standin.sequence([{ status: 500, json: { detail: '<b>graph</b> down' } }, listReply]));
  await tessmar.signIn(driver);
  click('nav-users');
  await until('document.getElementById("users-list").textContent.indexOf("Failed to load users: ") === 0', 'failure');
  assert.equal(await text('users-list'), 'Failed to load users: <b>graph</b> down');

  click('refresh-users-btn');
  await until('document.querySelectorAll("#users-list .user-row").length === 2', 'list');
  assert.equal(await js('return document.querySelectorAll("#users-list img, #users-list b").length'), 0);
  const rowText = (i) => js('return document.querySelectorAll("#users-list .user-row")[arguments[0]].querySelector(".list-item-content").textContent', i);
  assert.equal(await rowText(0), '<img src=x>Annann@acme.test Admin');
  assert.equal(await rowText(1), 'Ops <b>team</b>No email Reader (Group)');

  // Invite: a refusal below the form, then the notice.
  standin.on('POST', '/api/admin/users/invite', standin.sequence([
    { status: 400, json: { detail: 'Domain <b>blocked</b>' } },
    (req, res, body) => {
      const { email, role } = JSON.parse(body.toString());
      users = users.concat([{ assignment_id: 'n-3', email, role, principal_type: 'User' }]);
      res.writeHead(201, { 'content-type': 'application/json' });
      res.end('{}');
    }
  ]));
  click('invite-user-btn');
  await until('document.activeElement && document.activeElement.id === "invite-email"', 'the invite form');
  const email = await driver.findElement(By.id('invite-email'));
  await email.sendKeys('eve@other.test');
  await js('document.querySelector("#invite-user-form button[type=submit]").click()');
  await until('!!document.querySelector("#invite-user-form .invite-error")', 'invite refusal');
  assert.equal(await js('return document.querySelector("#invite-user-form .invite-error").textContent'), 'Domain <b>blocked</b>');
  await js('document.querySelector("#invite-user-form button[type=submit]").click()');
  await until('!!document.querySelector("#users-list .users-notice")', 'invited');
  assert.equal(await js('return document.querySelector("#users-list .users-notice").textContent'), 'Invited eve@other.test as Reader');
  assert.equal(await shown('invite-user-section'), false);
  assert.equal(await js('return document.querySelectorAll("#users-list .user-row").length'), 3);
  assert.equal(await js('return document.querySelectorAll("#users-list select:disabled, #users-list button:disabled").length'), 0);
  await screenshot('users');

  // Role change; the id with "/" reaches the server as one segment.
  standin.on('PATCH', /^\/api\/admin\/users\/[^/]+\/role$/, standin.sequence([
    (req, res, body) => {
      users = users.map((u) => (u.assignment_id === 'a/1' ? { ...u, role: JSON.parse(body.toString()).role } : u));
      res.writeHead(204);
      res.end();
    },
    { status: 403, json: { detail: 'Cannot demote the <b>last</b> admin' } }
  ]));
  const choose = (i, role) => js(`var s = document.querySelectorAll('#users-list .role-select')[arguments[0]];
    s.value = arguments[1]; s.dispatchEvent(new Event('change', { bubbles: true }));`, i, role);
  await choose(0, 'Reader');
  await until('(document.querySelector("#users-list .users-notice") || {}).textContent === "Role changed to Reader"', 'role changed');
  assert.deepEqual(standin.requests.filter((r) => r.method === 'PATCH').map((r) => [r.path, r.body.toString()]),
    [['/api/admin/users/a%2F1/role', '{"role":"Reader"}']]);
  await choose(0, 'Admin');
  await until('(document.querySelector("#users-list .users-notice.error-message") || {}).textContent === "Failed to change role: Cannot demote the <b>last</b> admin"', 'role refused');
  assert.equal(await js('return document.querySelectorAll("#users-list .role-select")[0].value'), 'Reader');

  // Removal: Cancel, a refusal, then Yes.
  standin.on('DELETE', /^\/api\/admin\/users\/[^/]+$/, standin.sequence([
    { status: 409, json: { detail: 'in use' } },
    (req, res) => {
      users = users.filter((u) => u.assignment_id !== decodeURIComponent(req.url.split('/').pop()));
      res.writeHead(204);
      res.end();
    }
  ]));
  const removeRow = (i) => js('document.querySelectorAll("#users-list .remove-user-btn")[arguments[0]].click()', i);
  await removeRow(0);
  assert.equal(await js('return document.querySelector("#users-list .user-actions").textContent'), 'Remove?YesCancel');
  await js('document.querySelector("#users-list .cancel-remove-btn").click()');
  assert.equal(await js('return document.querySelectorAll("#users-list .remove-user-btn").length'), 3);
  await removeRow(0);
  await js('document.querySelector("#users-list .confirm-remove-btn").click()');
  await until('(document.querySelector("#users-list .users-notice.error-message") || {}).textContent === "Failed to remove user: in use"', 'removal refused');
  await removeRow(0);
  await js('document.querySelector("#users-list .confirm-remove-btn").click()');
  await until('(document.querySelector("#users-list .users-notice.success-message") || {}).textContent === "Removed <img src=x>Ann"', 'removed');
  assert.equal(await js('return document.querySelectorAll("#users-list .user-row").length'), 2);
  assert.deepEqual(standin.requests.filter((r) => r.method === 'DELETE').map((r) => r.path),
    ['/api/admin/users/a%2F1', '/api/admin/users/a%2F1']);
});

const result = () => text('server-update-result');

async function checkUpdates() {
  await js('document.getElementById("server-update-result").innerHTML = ""');
  click('check-updates-btn');
  await until('document.getElementById("server-update-result").textContent !== "" && !document.getElementById("check-updates-btn").disabled', 'check answered');
  return result();
}

test('updates: the server check, pull with the restart wait, the manual box', async () => {
  standin.on('GET', '/api/updates/check', { json: { update_available: false, message: '<b>All</b> good', current_version: '1.0' } });
  await js('Array.prototype.find.call(document.querySelectorAll("#main-nav .nav-item"), function (b) { return b.dataset.view === "updates"; }).click()');
  await until('document.getElementById("server-update-result").textContent === "<b>All</b> goodCurrent Version: 1.0"', 'no update');
  assert.equal(await js('return document.querySelectorAll("#server-update-result b").length'), 0);

  standin.on('GET', '/api/updates/check', { json: { update_available: true, current_version: '1.0', latest_image: { digest: DIGEST } } });
  assert.equal(await checkUpdates(), 'Current: 1.0Latest: abcdef012345Published: unknownUpdate available Pull Update');

  standin.on('GET', '/api/updates/check', { json: { update_available: true, current_version: '1.1', latest_image: { tag: '1.1' } } });
  assert.equal(await checkUpdates(), 'Current: 1.1Latest: 1.1Published: unknownRunning the latest version.');
  assert.equal(await js('return !!document.getElementById("pull-update-btn")'), false);

  // Pulled and applied: the wait asks /api/health until it answers "ok".
  standin.on('GET', '/api/updates/check', { json: { update_available: true, current_version: '1.0', latest_image: { tag: '1.1' } } });
  await checkUpdates();
  await js('Object.assign(UpdatesManager, { _firstTryMs: 300, _retryMs: 200, _recheckMs: 300 })');
  standin.on('POST', '/api/updates/pull', { json: { auto_applied: true, update_result: { new_image: 'reg.io/tessmar:1.1' } } });
  const health = standin.sequence([{ status: 503, body: '' }, { status: 503, body: '' }, { json: { status: 'ok' } }]);
  standin.on('GET', '/api/health', health);
  const checksBefore = standin.named('GET', '/api/updates/check').length;
  click('pull-update-btn');
  await until('document.getElementById("server-update-result").textContent.indexOf("Update applied.") === 0', 'applied');
  assert.equal(await result(), 'Update applied.New image: reg.io/tessmar:1.1Tessmar is restarting. Reconnecting automatically...');
  await until('document.getElementById("server-update-result").textContent === "Tessmar is back online."', 'back online', 20000);
  assert.ok(health.count >= 3, 'three tries at least (the shell\'s monitor asks too)');
  await until('!!document.getElementById("pull-update-btn")', 'checked again');
  assert.equal(standin.named('GET', '/api/updates/check').length, checksBefore + 1);
  assert.equal(standin.named('POST', '/api/updates/pull').length, 1);
  for (const r of standin.named('GET', '/api/health')) assert.equal(r.headers.authorization, undefined);
  standin.on('GET', '/api/health', { json: { status: 'ok' } });

  // Not applied: the command to run by hand, or the reason and the command.
  standin.on('POST', '/api/updates/pull', { json: { auto_apply_error: '<b>quota</b> exceeded', tenant_id: 't-1', full_image_uri: 'reg.io/tessmar@' + DIGEST } });
  click('pull-update-btn');
  await until('document.getElementById("server-update-result").textContent.indexOf("Auto-update failed:") === 0', 'auto-apply error');
  assert.equal(await result(), 'Auto-update failed: <b>quota</b> exceededManual fallback:' +
    'az containerapp update \\\n  --resource-group rg-tessmar-t-1 \\\n' +
    '  --name $(az containerapp list -g rg-tessmar-t-1 --query "[0].name" -o tsv) \\\n' +
    '  --image reg.io/tessmar@' + DIGEST);
  await screenshot('updates-manual');

  await checkUpdates();
  standin.on('POST', '/api/updates/pull', { json: { auto_applied: false, tenant_id: 't-1; rm -rf ~', full_image_uri: 'reg.io/tessmar:1.1' } });
  click('pull-update-btn');
  await until('document.getElementById("server-update-result").textContent.indexOf("Run in Azure CloudShell:") === 0', 'manual');
  assert.equal(await result(), 'Run in Azure CloudShell:The update command cannot be shown: the server\'s tenant or image value is missing or not safe to paste into a shell.');
});

test('updates: the desktop notice from the update host, an install that does not verify', async () => {
  const program = Buffer.from('#!/bin/sh\nexit 0\n');
  standin.on('GET', '/download/velk-0.2.0', { body: program });
  standin.on('GET', UPDATE_ENDPOINT, {
    json: {
      version: '0.2.0', notes: 'Faster <b>start</b>', pub_date: '2026-02-01T00:00:00Z',
      url: standin.origin + '/download/velk-0.2.0',
      signature: crypto.sign(null, Buffer.from('another program'), UPDATE_KEY).toString('base64')
    }
  });
  standin.on('GET', '/api/updates/check', { json: { update_available: false, current_version: '1.0' } });
  await js('App.switchView("secrets"); App.switchView("updates")');
  await until('!!document.getElementById("install-desktop-update-btn") && document.getElementById("server-update-result").textContent.indexOf("No updates") === 0', 'notice and result');
  const notice = 'Desktop App UpdateVersion 0.2.0 available \u2014 Faster <b>start</b>Install & Restart';
  assert.equal(await text('desktop-update-notice'), notice);
  assert.deepEqual(await js('return Array.prototype.map.call(document.getElementById("updates-container").children, function (e) { return e.id; })'),
    ['desktop-update-notice', 'server-update-result']);
  assert.equal(await js('return document.querySelectorAll("#desktop-update-notice b").length'), 0);
  await checkUpdates();
  assert.equal(await text('desktop-update-notice'), notice);
  await screenshot('updates-desktop');

  click('install-desktop-update-btn');
  await until('document.getElementById("install-desktop-update-btn").textContent === "Install failed"', 'install failed');
  assert.equal(await js('return document.getElementById("install-desktop-update-btn").disabled'), true);
});
