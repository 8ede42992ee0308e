'use strict';
// The main road through the real window: server URL, sign-in through the
// system browser and the loop-back listener, the page shell, the pairing of a
// local application on the Connected Apps page, and sign-out.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { By } = require('selenium-webdriver');
const { waitFor, inPage, localRequest, clickShown } = require('../support/harness');
const { descendants, activity, notAtRest, summary } = require('../support/activity');
const { worldForFile } = require('../support/tessmar');

const world = worldForFile({ tenant: 'Acme <Test>', prompts: null });

const byId = (id) => world.driver.findElement(By.id(id));
const text = (id) => world.driver.executeScript('return document.getElementById(arguments[0]).textContent', id);
const hasClass = (id, cls) => world.driver.executeScript('return document.getElementById(arguments[0]).classList.contains(arguments[1])', id, cls);
const click = (id) => world.driver.executeScript('document.getElementById(arguments[0]).click()', id);
const clickSel = (sel) => clickShown(world.driver, sel);
async function typeInto(id, value) {
  const el = await byId(id);
  await el.clear();
  await el.sendKeys(value);
}
const until = (check, what, timeoutMs = 15000) => waitFor(check, { what, timeoutMs });

async function connect(url) {
  await typeInto('server-url', url);
  await click('connect-btn');
  await until(async () => !(await hasClass('loading', 'active')) &&
    ((await hasClass('login-view', 'active')) || (await text('url-error')) !== ''), 'connect');
}

async function signIn() {
  await click('login-btn');
  await until(() => world.driver.executeScript('return !!(window.App && App.statusCheckInterval)'), 'the shell');
}

// A local application of the pairing road: plain HTTP on the proxy port,
// signed requests once it holds its credentials.
const local = localRequest;

async function pair(name, instance) {
  const init = await local('POST', '/pair/init', { body: { app_name: name, instance_id: instance } });
  assert.equal(init.status, 200, init.text);
  return JSON.parse(init.text).pairing_code;
}

async function collect(instance) {
  const poll = await local('GET', '/pair/poll?instance_id=' + encodeURIComponent(instance));
  return { status: poll.status, body: poll.status === 200 ? JSON.parse(poll.text) : poll.text };
}

test('failures shown in their areas: pconfig 404, provider error, state mismatch', async () => {
  const { driver, standin, tessmar } = world;
  await connect(standin.origin + '/missing');
  assert.equal(await text('url-error'), 'Could not connect. Check the URL and try again.');
  assert.equal(await driver.executeScript('return localStorage.getItem("velk_server_url")'), null);

  await connect(standin.origin);
  assert.equal(await text('tenant-name'), 'Acme <Test>');
  assert.equal(await driver.executeScript('return localStorage.getItem("velk_server_url")'), standin.origin);

  tessmar.denyNext = true;
  await click('login-btn');
  await until(async () => (await text('callback-error')) !== '', 'provider error');
  assert.equal(await text('callback-error'), 'access_denied: AADSTS65004: <b>User declined</b>');
  assert.equal(await driver.executeScript('return document.getElementById("callback-error").children.length'), 0);
  assert.equal(await hasClass('callback-manual', 'hidden'), false);

  await click('callback-manual-cancel-btn');
  tessmar.forgeState = true;
  await click('login-btn');
  await until(async () => (await text('callback-error')) === 'State mismatch - possible CSRF attack', 'state refusal');
  assert.equal(await driver.executeScript('return sessionStorage.getItem("access_token")'), null);
  await click('callback-manual-cancel-btn');
});

test('sign in, the shell, admin items by role, sign out', async () => {
  const { driver, standin, tessmar } = world;
  tessmar.roles = ['Reader', 'Admin'];
  await signIn();
  assert.equal(await hasClass('app-shell', 'active'), true);
  assert.equal(await text('header-tenant'), 'Acme <Test>');
  assert.equal(await text('header-user'), 'ann@acme.test');
  await until(async () => (await driver.executeScript(
    'return document.querySelector("#tessmar-status .status-text").textContent')) === 'Online', 'Online');
  for (const id of ['nav-users', 'nav-applications', 'nav-tools']) assert.equal(await hasClass(id, 'hidden'), false, id);
  // The exchange was the desktop's, with the loop-back redirect and the PKCE verifier.
  const authorize = standin.requests.filter((r) => r.path.startsWith('/tenant-1/oauth2/v2.0/authorize')).at(-1);
  assert.match(new URL(authorize.path, standin.origin).searchParams.get('redirect_uri'), /^http:\/\/localhost:\d+$/);
  const token = standin.requests.filter((r) => r.path === '/tenant-1/oauth2/v2.0/token').at(-1);
  assert.equal(token.headers.origin, undefined);

  await click('logout-btn');
  await until(() => hasClass('login-view', 'active'), 'sign-out');
  for (const id of ['nav-users', 'nav-applications', 'nav-tools']) assert.equal(await hasClass(id, 'hidden'), true, id);

  tessmar.roles = ['Reader'];
  await signIn();
  await until(() => driver.executeScript('return !!(App._cacheGet("whoami"))'), 'whoami');
  for (const id of ['nav-users', 'nav-applications', 'nav-tools']) assert.equal(await hasClass(id, 'hidden'), true, id);
});

test('the pairing road through the Connected Apps page', async () => {
  const { driver, standin, tessmar } = world;
  await clickSel('.nav-item[data-view="connected-apps"]');
  await until(async () => (await driver.executeScript(
    'return document.querySelector("#proxy-status-indicator .status-text").textContent')) === 'Running', 'proxy status');
  await until(async () => (await text('proxy-tessmar-auth')) === 'Configured', 'hand-over');

  // An unknown (or expired) code is refused with the desktop's text.
  await typeInto('pairing-code-input', '00000001');
  await click('approve-pairing-btn');
  await until(async () => (await text('pairing-error')) === 'Invalid or expired pairing code', 'refusal');

  // First application: the code shows within two seconds; typed approval.
  const codeA = await pair('<b>Sheet A</b>', 'inst-a');
  await until(async () => (await text('pending-pairings-list')).includes(codeA), 'code A shown', 2500);
  assert.match(await text('pending-pairings-list'), /<b>Sheet A<\/b>/);
  assert.equal((await collect('inst-a')).body.status, 'pending');
  await typeInto('pairing-code-input', codeA);
  await click('approve-pairing-btn');
  await until(async () => (await text('pairing-success')).startsWith('Pairing approved! App ID: '), 'approved A');

  // Second application: the list's button.
  const codeB = await pair('Sheet B', 'inst-b');
  await until(async () => (await text('pending-pairings-list')).includes(codeB), 'code B shown', 2500);
  await clickSel('#pending-pairings-list button[data-code="' + codeB + '"]');
  await until(async () => (await driver.executeScript(
    'return document.querySelectorAll("#connected-apps-list .connected-app-item").length')) === 2, 'two apps');

  // Credentials once each.
  const a = await collect('inst-a');
  assert.equal(a.body.status, 'approved');
  assert.notEqual((await collect('inst-a')).body.status, 'approved');
  const b = await collect('inst-b');
  assert.equal(b.body.status, 'approved');

  // A signed request is forwarded with the user's token.
  const whoami = await local('GET', '/api/whoami', { creds: a.body });
  assert.equal(whoami.status, 200, whoami.text);
  assert.deepEqual(JSON.parse(whoami.text), { roles: tessmar.roles });
  const forwarded = standin.requests.filter((r) => r.path === '/api/whoami').at(-1);
  assert.equal(forwarded.headers.authorization, 'Bearer ' + tessmar.accessToken);

  // Revoked in the page: its next request is refused.
  await clickSel('#connected-apps-list button[data-app-id="' + a.body.app_id + '"]');
  assert.equal(await text('delete-confirm-ok'), 'Revoke');
  await click('delete-confirm-ok');
  await until(async () => (await driver.executeScript(
    'return document.querySelectorAll("#connected-apps-list .connected-app-item").length')) === 1, 'revoked');
  assert.equal((await local('GET', '/api/whoami', { creds: a.body })).status, 401);

  // After sign-out the proxy forwards nothing.
  assert.equal((await local('GET', '/api/whoami', { creds: b.body })).status, 200);
  await click('logout-btn');
  await until(() => hasClass('login-view', 'active'), 'sign-out');
  await until(async () => (await local('GET', '/api/whoami', { creds: b.body })).status === 503, '503 after sign-out', 5000);

  // The page shows this machine's applications, not the user's: it stays as
  // it was, and its poll goes on while no one is signed in.
  assert.match(await text('connected-apps-list'), /Sheet B/);
  const codeC = await pair('Sheet C', 'inst-c');
  await until(async () => (await text('pending-pairings-list')).includes(codeC), 'code C shown while signed out', 2500);
  await until(async () => (await text('proxy-tessmar-auth')) === 'Not configured', 'the sign-in gone from the status', 2500);
});

// At rest the window wakes rarely and none of its threads runs on; counted
// in wakeups and runnable time, which a busy machine leaves as they are, not
// in CPU time, which it inflates.
test('at rest after its first polls and a forwarded request, the window wakes rarely and no thread of it spins', async (t) => {
  const { driver, standin, tessmar, app } = world;
  await tessmar.signIn(driver);
  const code = await pair('Idle sheet', 'inst-idle');
  await inPage(driver, 'return await window.__VELK__.invoke("approve_pairing", { pairingCode: args[0] });', code);
  const creds = (await collect('inst-idle')).body;
  assert.equal((await local('GET', '/api/whoami', { creds })).status, 200);
  // The page's first polls (pending approvals every 10 s) and its views
  // settled, then the server's idle close of every connection they and the
  // forwarded request left open.
  await new Promise((r) => setTimeout(r, 12000));
  standin.server.closeIdleConnections();
  // One poll period, so that the window holds one approval poll, not none or two.
  const rest = await activity(descendants(app.wd.proc.pid), 10);
  t.diagnostic('at rest ' + summary(rest));
  assert.equal(notAtRest(rest), null);

  // The same measure tells a page that never comes to rest, in the same window.
  const restless = [
    ['posts itself a task forever', `const c = new MessageChannel();
      c.port1.onmessage = () => c.port2.postMessage(0);
      c.port2.postMessage(0);
      window.__stop = () => { c.port1.onmessage = null; };`],
    ['runs a timer of 0 ms', `const t = setInterval(() => {}, 0);
      window.__stop = () => clearInterval(t);`],
    // Begun once the script that sets it has answered (WebDriver's answer
    // waits for the page's next task), and on past the window.
    ['runs a script that never yields', `setTimeout(() => { const end = Date.now() + 4000; while (Date.now() < end); }, 100);
      window.__stop = () => {};`]
  ];
  for (const [what, script] of restless) {
    await driver.executeScript(script);
    await new Promise((r) => setTimeout(r, 300));
    const sample = await activity(descendants(app.wd.proc.pid), 3);
    await driver.executeScript('window.__stop()');
    const why = notAtRest(sample);
    t.diagnostic(`a page that ${what}: ${why}`);
    assert.notEqual(why, null, `a page that ${what} passed for at rest: ${summary(sample)}`);
    await new Promise((r) => setTimeout(r, 1000));  // let what it left queued run out
  }
});
