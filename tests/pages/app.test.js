'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, until, plain } = require('./support/page.js');
const { makeWorld, connect, signIn } = require('./support/world.js');

const active = (page, id) => page.$(id).classList.contains('active');
const hidden = (page, id) => page.$(id).classList.contains('hidden');

test('connect, sign in, the shell, sign out', async (t) => {
  const world = await makeWorld({ tenant: '<b>Acme</b>', whoami: { roles: ['Admin'] } });
  const page = await openPage({ shell: world.shell });
  t.after(async () => { try { page.close(); } finally { await world.close(); } });
  assert.ok(active(page, 'url-view'));

  page.click('connect-btn');
  assert.equal(page.text('url-error'), 'Please enter a URL');

  await connect(page, '  ' + world.server.base.toUpperCase() + '/ ');
  assert.ok(active(page, 'login-view'));
  assert.equal(page.text('tenant-name'), '<b>Acme</b>');
  assert.equal(page.window.localStorage.getItem('velk_server_url'), world.server.base);

  await signIn(page);
  assert.ok(hidden(page, 'auth-container'));
  assert.equal(page.text('header-tenant'), '<b>Acme</b>');
  assert.equal(page.text('header-user'), 'ann@acme.test');
  assert.equal(page.$('tessmar-status').querySelector('.status-text').textContent, 'Online');
  assert.ok(active(page, 'view-secrets'));
  for (const id of ['nav-users', 'nav-applications', 'nav-tools']) assert.equal(hidden(page, id), false, id);
  assert.deepEqual(plain(page.shell.named('set_tessmar_auth').map((c) => c.args)),
    [{ accessToken: world.accessToken, baseUrl: world.server.base }]);
  assert.deepEqual(plain(page.window.App._cacheGet('whoami')), { roles: ['Admin'] });

  page.click('logout-btn');
  await until(() => page.shell.named('clear_tessmar_auth').length === 1, 3000, 'clear');
  assert.ok(active(page, 'login-view'));
  assert.equal(active(page, 'app-shell'), false);
  assert.equal(page.window.sessionStorage.getItem('access_token'), null);
  assert.equal(page.window.App.api, null);
  for (const id of ['nav-users', 'nav-applications', 'nav-tools']) assert.ok(hidden(page, id), id);

  // The same server again, now a reader: the admin items stay hidden, and
  // each header control acts once however often the shell was entered.
  world.whoami = { roles: ['Reader'] };
  await signIn(page);
  for (const id of ['nav-users', 'nav-applications', 'nav-tools']) assert.ok(hidden(page, id), id);
  page.click('logout-btn');
  await until(() => page.shell.named('clear_tessmar_auth').length === 2, 3000, 'second clear');
  await new Promise((r) => setTimeout(r, 20));
  assert.equal(page.shell.named('clear_tessmar_auth').length, 2);
});

test('connection failures: the saved URL stays and the text shows', async (t) => {
  const world = await makeWorld();
  const page = await openPage({ shell: world.shell, local: { velk_server_url: 'https://saved.tessmar.cloud' } });
  t.after(async () => { try { page.close(); } finally { await world.close(); } });
  assert.equal(page.$('server-url').value, 'https://saved.tessmar.cloud');
  for (const url of [world.server.base + '/nothing-here', 'http://plain.example']) {
    await connect(page, url);
    assert.equal(page.text('url-error'), 'Could not connect. Check the URL and try again.', url);
    assert.ok(active(page, 'url-view'));
    assert.equal(page.window.localStorage.getItem('velk_server_url'), 'https://saved.tessmar.cloud');
  }
});

test('tokens of the earlier version are removed at start and do not sign in', async (t) => {
  const world = await makeWorld();
  const page = await openPage({
    shell: world.shell,
    local: { velk_morvade_url: world.server.base, access_token: 'old', id_token: 'old', refresh_token: 'old' }
  });
  t.after(async () => { try { page.close(); } finally { await world.close(); } });
  for (const key of ['access_token', 'id_token', 'refresh_token']) assert.equal(page.window.localStorage.getItem(key), null);
  assert.equal(page.$('server-url').value, world.server.base);
  assert.ok(active(page, 'url-view'));
  assert.equal(world.server.requests.length, 0);
});

test('a cached library account without a session token shows the sign-in view', async (t) => {
  const world = await makeWorld();
  const account = { homeAccountId: 'u.t', environment: 'login.windows.net', realm: 't', localAccountId: 'u',
    username: 'old@acme.test', authorityType: 'MSSTS', name: 'Old' };
  const page = await openPage({ shell: world.shell, local: { 'u.t-login.windows.net-t': JSON.stringify(account) } });
  t.after(async () => { try { page.close(); } finally { await world.close(); } });
  await connect(page, world.server.base);
  assert.ok(active(page, 'login-view'));
  assert.equal(active(page, 'app-shell'), false);
});

test('superseded and cancelled attempts do not overwrite the current one', async (t) => {
  const world = await makeWorld({ autoCallback: false });
  const page = await openPage({ shell: world.shell });
  t.after(async () => { try { page.close(); } finally { await world.close(); } });
  await connect(page, world.server.base);

  // A double click starts one attempt.
  page.click('login-btn');
  page.click('login-btn');
  await until(() => world.waits.length === 1, 3000, 'first wait');
  assert.equal(world.shell.named('start_oauth_listener').length, 1);
  assert.ok(active(page, 'callback-view'));
  assert.equal(hidden(page, 'callback-waiting'), false);

  // Cancel, then Sign in: the new listener ends the first wait, which must not show.
  page.click('callback-cancel-btn');
  assert.ok(active(page, 'login-view'));
  page.click('login-btn');
  await until(() => world.waits.length === 1 && world.waits[0].listener === 2, 3000, 'second wait');
  await new Promise((r) => setTimeout(r, 20));
  assert.equal(page.text('callback-error'), '');
  assert.equal(hidden(page, 'callback-waiting'), false);
  assert.ok(hidden(page, 'callback-manual'));

  // The current attempt times out: the paste block, without a message.
  world.waits[0].reject('Authentication timed out (5 minutes). Please try again.');
  await until(() => !hidden(page, 'callback-manual'), 3000, 'paste block');
  assert.equal(page.text('callback-error'), '');
  assert.equal(page.document.activeElement, page.$('callback-url'));

  // Its code, pasted, is redeemed with the loop-back address and signs in.
  const params = world.lastAuth().params;
  page.$('callback-url').value = params.get('redirect_uri') + '/?code=' + world.issueCode(params) + '&state=' + params.get('state');
  page.enter('callback-url');
  await until(() => page.shell.named('set_tessmar_auth').length === 1, 3000, 'the shell');
  assert.ok(active(page, 'app-shell'));
});

test('failures of the sign-in reach #callback-error', async (t) => {
  const world = await makeWorld({ autoCallback: false });
  const page = await openPage({ shell: world.shell });
  t.after(async () => { try { page.close(); } finally { await world.close(); } });
  await connect(page, world.server.base);
  page.click('login-btn');
  await until(() => world.waits.length === 1, 3000, 'wait');
  world.waits[0].resolve({ code: 'c', state: 'forged' });
  await until(() => page.text('callback-error'), 3000, 'state error');
  assert.equal(page.text('callback-error'), 'State mismatch - possible CSRF attack');
  assert.equal(world.shell.named('exchange_oauth_code').length, 0);

  page.click('callback-btn');
  assert.equal(page.text('callback-error'), 'Please paste the callback URL');
  page.$('callback-url').value = 'http://localhost:41001/?error=access_denied&error_description=%3Cb%3ENo%3C%2Fb%3E';
  page.click('callback-btn');
  await until(() => page.text('callback-error') !== 'Please paste the callback URL', 3000, 'provider error');
  assert.equal(page.text('callback-error'), '<b>No</b>');
  assert.equal(page.$('callback-error').children.length, 0);
});

test('navigation: views, collapse state, unbuilt areas, refresh', async (t) => {
  const world = await makeWorld({ approvals: [] });
  const page = await openPage({ shell: world.shell, local: { nav_collapsed: 'true' } });
  t.after(async () => { try { page.close(); } finally { await world.close(); } });
  assert.ok(page.$('app-shell').classList.contains('nav-collapsed'));
  assert.equal(page.text('nav-toggle-btn'), '\u00BB');
  await connect(page, world.server.base);
  await signIn(page);

  for (const view of ['reports', 'pipelines', 'chat', 'templates', 'updates', 'users', 'settings', 'secrets']) {
    const item = page.document.querySelector('.nav-item[data-view="' + view + '"]');
    if (item) item.click(); else page.click('header-settings-btn');
    assert.ok(active(page, 'view-' + view), view);
    assert.equal(page.document.querySelectorAll('.main-view.active').length, 1);
  }
  assert.ok(page.$('header-settings-btn').classList.contains('active') === false);
  // The Pipelines visit loads its list; let it finish before the page closes.
  await until(() => page.window.pipelinesManager && page.window.pipelinesManager.listenersSetup, 3000, 'the pipelines load');
  page.window.App.switchView('no-such-view');
  assert.equal(page.document.querySelectorAll('.main-view.active').length, 0);
  assert.equal(page.window.App.currentView, 'no-such-view');

  page.click('nav-toggle-btn');
  assert.equal(page.window.localStorage.getItem('nav_collapsed'), 'false');
  assert.equal(page.text('nav-toggle-btn'), '\u00AB');
  page.click('nav-toggle-btn');
  assert.equal(page.window.localStorage.getItem('nav_collapsed'), 'true');

  // An area whose script did not load says so instead of staying empty.
  page.window.ReportsManager = undefined;
  page.window.App.switchView('reports');
  await until(() => page.text('reports-list').includes('is not loaded'), 3000, 'missing manager');
  assert.equal(page.text('reports-list'), 'Failed to load reports: ReportsManager is not loaded');
  assert.ok(page.logs.some((l) => l.level === 'error' && l.text.includes('ReportsManager is not loaded')));

  page.window.App._cacheSet('templates', [1]);
  page.click('refresh-cache-btn');
  assert.ok(page.$('refresh-cache-btn').classList.contains('spinning'));
  assert.equal(page.window.App._cacheGet('templates'), null);
  assert.ok(page.logs.every((l) => l.level !== 'jsdom' || !/Uncaught|TypeError/.test(l.text)), JSON.stringify(page.logs));
});

test('the cache forgets entries after five minutes', async () => {
  const page = await openPage({ shell: null });
  const { App } = page.window;
  App._cacheSet('whoami', { roles: [] });
  assert.ok(App._cacheGet('whoami'));
  App._cache.whoami.ts -= 300001;
  assert.equal(App._cacheGet('whoami'), null);
  assert.equal(App._cache.whoami, undefined);
  page.close();
});

test('the pending-approvals banner and the health monitor', async (t) => {
  const names = ['<i>one</i>', 'two', 'three', 'four', 'five'];
  const world = await makeWorld({ approvals: [{ pipeline_name: names[0], pipeline_id: 'p1' }] });
  const page = await openPage({
    shell: world.shell,
    prepare(window) {
      window.addEventListener('DOMContentLoaded', () => {
        window.App._statusIntervalMs = 40;
        window.App._approvalIntervalMs = 40;
      });
    }
  });
  t.after(async () => { try { page.close(); } finally { await world.close(); } });
  await connect(page, world.server.base);
  await signIn(page);
  const banner = page.$('global-pending-approvals');
  await until(() => banner.textContent.includes('awaiting'), 3000, 'banner');
  assert.match(banner.textContent, /1 pipeline awaiting approval/);
  assert.match(banner.textContent, /<i>one<\/i>/);
  assert.equal(banner.querySelectorAll('i').length, 0);

  world.approvals = names.map((n, i) => (i === 4 ? { pipeline_id: 'p5' } : { pipeline_name: n }));
  await until(() => banner.textContent.includes('5 pipelines'), 3000, 'five');
  assert.match(banner.textContent, /5 pipelines awaiting approval/);
  assert.match(banner.textContent, /<i>one<\/i>, two, three and 2 more/);
  page.click('global-approval-review-btn');
  assert.ok(active(page, 'view-pipelines'));

  world.healthDown = true;
  const status = page.$('tessmar-status');
  await until(() => status.classList.contains('offline'), 3000, 'offline');
  assert.equal(status.querySelector('.status-text').textContent, 'Offline');
  world.healthDown = false;
  await until(() => status.classList.contains('online'), 3000, 'online again');

  page.click('logout-btn');
  await until(() => page.shell.named('clear_tessmar_auth').length === 1, 3000, 'sign-out');
  assert.equal(banner.innerHTML, '');
  assert.equal(page.window.App.statusCheckInterval, null);
});
