'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, makeShell, until, plain } = require('./support/page.js');

// A small model of the desktop's pairing commands.
function pairingShell() {
  const state = {
    running: true,
    auth: true,
    pending: [{ app_name: '<b>Excel</b>', pairing_code: '12345678', seconds_remaining: 250 }],
    apps: []
  };
  let next = 0;
  const approve = ({ pairingCode }) => {
    const i = state.pending.findIndex((p) => p.pairing_code === pairingCode);
    if (i < 0) throw 'Invalid or expired pairing code';
    const [p] = state.pending.splice(i, 1);
    const id = 'abcdef12-0000-4000-8000-00000000000' + (++next);
    state.apps.push({ app_id: id, app_name: p.app_name, connected_seconds_ago: 0, last_activity_seconds_ago: 0, request_count: 0 });
    return id;
  };
  const shell = makeShell({
    get_proxy_status: () => ({ running: state.running, port: 8443, has_tessmar_auth: state.auth }),
    get_pending_pairings: () => state.pending,
    get_connected_apps: () => state.apps,
    approve_pairing: approve,
    revoke_app: ({ appId }) => { state.apps = state.apps.filter((a) => a.app_id !== appId); return null; }
  });
  return { shell, state };
}

async function visit(page) {
  page.window.App.switchView('connected-apps');
  await until(() => page.window.ConnectedApps.pollInterval, 3000, 'first refresh');
}

test('the duration form', async () => {
  const page = await openPage({ shell: null });
  const { formatDuration } = page.window.ConnectedApps;
  const cases = [[0, '0s'], [59, '59s'], [60, '1m'], [3599, '59m'], [3600, '1h'], [86399, '23h'], [86400, '1d'], [200000, '2d']];
  for (const [s, expected] of cases) assert.equal(formatDuration(s), expected, String(s));
  page.close();
});

test('status and lists, names shown as text', async (t) => {
  const { shell, state } = pairingShell();
  state.apps.push({ app_id: 'id-1', app_name: '<img src=x>', connected_seconds_ago: 3700, last_activity_seconds_ago: 59, request_count: 12 });
  const page = await openPage({ shell });
  t.after(() => page.close());
  await visit(page);
  const indicator = page.$('proxy-status-indicator');
  assert.equal(indicator.querySelector('.status-text').textContent, 'Running');
  assert.ok(indicator.classList.contains('online'));
  assert.equal(page.text('proxy-tessmar-auth'), 'Configured');

  const pending = page.$('pending-pairings-list');
  assert.equal(pending.querySelector('.list-item-title').textContent, '<b>Excel</b>');
  assert.equal(pending.querySelectorAll('b').length, 0);
  assert.match(pending.textContent, /Code: 12345678/);
  assert.match(pending.textContent, /Expires in 250s/);
  const connected = page.$('connected-apps-list');
  assert.equal(connected.querySelectorAll('img').length, 0);
  assert.match(connected.textContent, /<img src=x>/);
  assert.match(connected.textContent, /Connected 1h ago \u2022 12 requests \u2022 Active 59s ago/);

  // The proxy stops serving and the sign-in is cleared: the poll shows both.
  page.window.ConnectedApps.stopPolling();
  state.running = false;
  state.auth = false;
  await page.window.ConnectedApps.loadProxyStatus();
  assert.equal(indicator.querySelector('.status-text').textContent, 'Stopped');
  assert.equal(indicator.classList.contains('online'), false);
  assert.equal(page.text('proxy-tessmar-auth'), 'Not configured');

  // A second visit loads nothing; Refresh loads all three.
  const before = shell.named('get_connected_apps').length;
  page.window.App.switchView('secrets');
  page.window.App.switchView('connected-apps');
  await new Promise((r) => setTimeout(r, 20));
  assert.equal(shell.named('get_connected_apps').length, before);
  page.click('refresh-pending-btn');
  await until(() => shell.named('get_connected_apps').length === before + 1, 3000, 'refresh');
});

test('typed approval: digits only, eight of them, the command\'s refusal shown', async (t) => {
  const { shell, state } = pairingShell();
  const page = await openPage({ shell });
  t.after(() => page.close());
  await visit(page);
  page.window.ConnectedApps.stopPolling();

  page.type('pairing-code-input', '12-34 ab5678 9');
  assert.equal(page.$('pairing-code-input').value, '12345678');

  page.type('pairing-code-input', '1234567');
  page.click('approve-pairing-btn');
  await new Promise((r) => setTimeout(r, 10));
  assert.equal(page.text('pairing-error'), 'Please enter an 8-digit code');
  assert.equal(shell.named('approve_pairing').length, 0);

  page.type('pairing-code-input', '87654321');
  page.enter('pairing-code-input');
  await until(() => page.text('pairing-error') === 'Invalid or expired pairing code', 3000, 'refusal');
  assert.equal(page.$('pairing-code-input').value, '87654321');

  page.type('pairing-code-input', '12345678');
  page.click('approve-pairing-btn');
  await until(() => !page.$('pairing-success').classList.contains('hidden'), 3000, 'success');
  assert.equal(page.text('pairing-success'), 'Pairing approved! App ID: abcdef12...');
  assert.equal(page.text('pairing-error'), '');
  assert.equal(page.$('pairing-code-input').value, '');
  await until(() => page.$('connected-apps-list').querySelector('.connected-app-item'), 3000, 'new app listed');
  assert.equal(page.$('pending-pairings-list').textContent, 'No pending requests');
  assert.deepEqual(plain(shell.named('approve_pairing').map((c) => c.args)), [{ pairingCode: '87654321' }, { pairingCode: '12345678' }]);
  assert.equal(state.apps.length, 1);
});

test('typed approval is sent once while the command runs', async (t) => {
  const { shell, state } = pairingShell();
  const approve = shell.commands.approve_pairing;
  let release;
  shell.commands.approve_pairing = (args) => new Promise((resolve) => { release = resolve; }).then(() => approve(args));
  const page = await openPage({ shell });
  t.after(() => page.close());
  await visit(page);
  page.window.ConnectedApps.stopPolling();

  page.type('pairing-code-input', '12345678');
  page.click('approve-pairing-btn');
  await until(() => release, 3000, 'the command to start');
  assert.equal(page.$('approve-pairing-btn').disabled, true);
  page.enter('pairing-code-input');
  page.click('approve-pairing-btn');
  await page.window.ConnectedApps.approvePairing();
  assert.equal(shell.named('approve_pairing').length, 1);

  release();
  await until(() => !page.$('pairing-success').classList.contains('hidden'), 3000, 'success');
  assert.equal(page.text('pairing-error'), '');
  assert.equal(page.$('approve-pairing-btn').disabled, false);
  assert.equal(state.apps.length, 1);

  // A refusal gives the button back too.
  shell.commands.approve_pairing = approve;
  page.type('pairing-code-input', '87654321');
  page.enter('pairing-code-input');
  await until(() => page.text('pairing-error') === 'Invalid or expired pairing code', 3000, 'refusal');
  assert.equal(page.$('approve-pairing-btn').disabled, false);
  assert.equal(shell.named('approve_pairing').length, 2);
});

test('list buttons: approve at once, revoke only after OK', async (t) => {
  const { shell, state } = pairingShell();
  state.pending.push({ app_name: 'Second', pairing_code: '22222222', seconds_remaining: 10 });
  const page = await openPage({ shell });
  t.after(() => page.close());
  await visit(page);
  page.window.ConnectedApps.stopPolling();

  page.document.querySelectorAll('#pending-pairings-list button[data-action="approve"]')[1].click();
  await until(() => state.apps.length === 1 && page.$('connected-apps-list').querySelector('button'), 3000, 'approved');
  assert.deepEqual(plain(shell.named('approve_pairing').map((c) => c.args)), [{ pairingCode: '22222222' }]);

  // A code that expired between two polls: approving it alerts.
  state.pending.splice(0, 1);
  page.document.querySelector('#pending-pairings-list button[data-action="approve"]').click();
  await until(() => page.alerts.length === 1, 3000, 'alert');
  assert.equal(page.alerts[0], 'Failed to approve: Invalid or expired pairing code');

  const revoke = () => page.document.querySelector('#connected-apps-list button[data-action="revoke"]').click();
  revoke();
  assert.equal(page.text('delete-confirm-title'), 'Revoke App');
  assert.equal(page.text('delete-confirm-message'), 'Revoke this app? It will need to pair again to reconnect.');
  assert.equal(page.text('delete-confirm-ok'), 'Revoke');
  page.click('delete-confirm-cancel');
  await new Promise((r) => setTimeout(r, 10));
  assert.equal(shell.named('revoke_app').length, 0);
  assert.equal(page.text('delete-confirm-ok'), 'Delete');

  revoke();
  page.click('delete-confirm-ok');
  await until(() => page.$('connected-apps-list').textContent === 'No apps connected', 3000, 'revoked');
  assert.deepEqual(plain(shell.named('revoke_app').map((c) => c.args)), [{ appId: 'abcdef12-0000-4000-8000-000000000001' }]);
});

test('the poll keeps loading the pending list and the status', async (t) => {
  const { shell, state } = pairingShell();
  const page = await openPage({
    shell,
    prepare(window) { window.addEventListener('DOMContentLoaded', () => { window.ConnectedApps._pollMs = 20; }); }
  });
  t.after(() => page.close());
  await visit(page);
  page.window.App.switchView('secrets');
  state.pending.push({ app_name: 'Late', pairing_code: '33333333', seconds_remaining: 300 });
  await until(() => page.$('pending-pairings-list').textContent.includes('33333333'), 3000, 'polled');
  assert.ok(shell.named('get_proxy_status').length >= 2);
  assert.equal(shell.named('get_connected_apps').length, 1);
});

test('without the desktop every part shows its failure', async (t) => {
  const page = await openPage({ shell: null });
  t.after(() => page.close());
  await visit(page);
  assert.equal(page.$('proxy-status-indicator').querySelector('.status-text').textContent, 'Error');
  assert.equal(page.text('pending-pairings-list'), 'Failed to load pending requests');
  assert.equal(page.text('connected-apps-list'), 'Failed to load connected apps');
});

test('sign-out and the next sign-in leave the page as it is, its poll running', async (t) => {
  const { makeWorld, connect, signIn } = require('./support/world.js');
  const { state } = pairingShell();
  state.apps.push({ app_id: 'id-1', app_name: 'Excel on this machine', connected_seconds_ago: 5, last_activity_seconds_ago: 1, request_count: 3 });
  const world = await makeWorld({
    commands: {
      get_proxy_status: () => ({ running: true, port: 8443, has_tessmar_auth: state.auth }),
      get_pending_pairings: () => state.pending,
      get_connected_apps: () => state.apps
    }
  });
  const page = await openPage({
    shell: world.shell,
    prepare(window) { window.addEventListener('DOMContentLoaded', () => { window.ConnectedApps._pollMs = 20; }); }
  });
  t.after(async () => { try { page.close(); } finally { await world.close(); } });
  await connect(page, world.server.base);
  await signIn(page);
  await visit(page);
  page.type('pairing-code-input', '1234');
  const shell = world.shell;

  page.click('logout-btn');
  await until(() => shell.named('clear_tessmar_auth').length === 1, 3000, 'sign-out');
  state.auth = false;
  state.pending = [{ app_name: 'Asked while signed out', pairing_code: '44444444', seconds_remaining: 100 }];
  await until(() => page.text('pending-pairings-list').includes('44444444'), 3000, 'the poll after sign-out');
  assert.equal(page.text('proxy-tessmar-auth'), 'Not configured');
  assert.match(page.text('connected-apps-list'), /Excel on this machine/);
  assert.equal(page.$('pairing-code-input').value, '1234');

  await signIn(page);
  await visit(page);
  await new Promise((r) => setTimeout(r, 50));
  assert.equal(shell.named('get_connected_apps').length, 1, 'the next visit loads nothing');
  assert.match(page.text('connected-apps-list'), /Excel on this machine/);
  assert.ok(page.window.ConnectedApps.pollInterval);
});
