'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, until } = require('./support/page.js');
const { makeWorld, connect, signIn, deferred } = require('./support/world.js');

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const DIGEST = 'sha256:' + '0123456789ab' + 'cdef'.repeat(13);
const REFUSED = 'The update command cannot be shown: the server\'s tenant or image value is missing or not safe to paste into a shell.';

// A signed-in page whose stand-in answers `world.check`, `world.pull` and the
// scripted `world.health` list (one entry per try, the last one repeated).
async function updatesWorld(t) {
  const world = await makeWorld();
  world.check = { update_available: false, current_version: '1.0' };
  world.pull = { auto_applied: false, tenant_id: 't1', full_image_uri: 'reg.io/tessmar:1.1' };
  world.health = [{ body: { status: 'ok' } }];
  world.healthTries = 0;
  Object.assign(world.server.routes, {
    'GET /api/updates/check': () => (typeof world.check === 'function' ? world.check() : { body: world.check }),
    'POST /api/updates/pull': () => (typeof world.pull === 'function' ? world.pull() : { body: world.pull }),
    'GET /api/health': () => world.health[Math.min(world.healthTries++, world.health.length - 1)]
  });
  const page = await openPage({ shell: world.shell });
  t.after(async () => { try { page.close(); } finally { await world.close(); } });
  await connect(page, world.server.base);
  await signIn(page);
  const mgr = page.window.UpdatesManager;
  return { world, page, mgr };
}

const result = (page) => page.text('server-update-result');
const checked = (page) => !page.$('check-updates-btn').disabled && !page.$('server-update-result').querySelector('.skeleton');

async function check(page) {
  page.click('check-updates-btn');
  assert.equal(page.text('check-updates-btn'), 'Checking...');
  await until(() => checked(page), 3000, 'check answered');
  assert.equal(page.text('check-updates-btn'), 'Check for Updates');
  return result(page);
}

test('the check answer as text', async (t) => {
  const { world, page } = await updatesWorld(t);
  const pushed = 1700000000;
  const when = new page.window.Date(pushed * 1000).toLocaleString();
  const cases = [
    [{ update_available: false, message: '<b>Nothing</b> new', current_version: '<i>1.0</i>' }, '<b>Nothing</b> newCurrent Version: <i>1.0</i>', false],
    [{ update_available: false }, 'No updates availableCurrent Version: unknown', false],
    [{ update_available: true, current_version: '1.0', latest_image: { tag: '1.1', pushed_at: pushed, size_bytes: 1572864 } },
      'Current: 1.0Latest: 1.1Published: ' + when + 'Size: 1.5 MBUpdate available Pull Update', true],
    [{ update_available: true, current_version: '1.0', latest_image: { digest: DIGEST, size_bytes: 0 } },
      'Current: 1.0Latest: 0123456789abPublished: unknownUpdate available Pull Update', true],
    [{ update_available: true, latest_image: {} }, 'Current: unknownLatest: unknownPublished: unknownRunning the latest version.', false],
    [{ update_available: true, current_version: '2.0', latest_image: { tag: '2.0' } }, 'Current: 2.0Latest: 2.0Published: unknownRunning the latest version.', false]
  ];
  for (const [answer, text, pull] of cases) {
    world.check = answer;
    assert.equal(await check(page), text, JSON.stringify(answer));
    assert.equal(!!page.$('pull-update-btn'), pull, JSON.stringify(answer));
    assert.equal(page.$('server-update-result').querySelectorAll('b, i').length, 0);
  }
  world.check = () => ({ status: 500, body: { detail: '<b>registry</b> down' } });
  assert.equal(await check(page), 'Failed to check for updates: <b>registry</b> down');
});

test('the desktop notice sits above the server result, also after a new check', async (t) => {
  const { page, mgr, world } = await updatesWorld(t);
  const install = deferred();
  let installs = 0;
  const heldCheck = deferred();
  page.shell.api.updater.check = async () => {
    await heldCheck.promise;
    return { version: '0.2.0', notes: 'Fixes <b>bugs</b>', downloadAndInstall: () => { installs++; return install.promise; } };
  };
  page.window.App.switchView('updates');
  await until(() => page.$('updates-container').querySelectorAll('.skeleton').length === 2, 3000, 'skeletons');
  assert.equal(page.$('desktop-update-notice').querySelectorAll('.skeleton').length, 1);
  assert.equal(page.$('server-update-result').querySelectorAll('.skeleton').length, 1);
  heldCheck.resolve();
  await until(() => checked(page) && page.$('install-desktop-update-btn'), 3000, 'both parts');
  const notice = page.$('desktop-update-notice');
  assert.equal(notice.textContent, 'Desktop App UpdateVersion 0.2.0 available \u2014 Fixes <b>bugs</b>Install & Restart');
  assert.equal(notice.querySelectorAll('b').length, 0);
  const children = [...page.$('updates-container').children].map((el) => el.id);
  assert.deepEqual(children, ['desktop-update-notice', 'server-update-result']);

  world.check = { update_available: false, message: 'Up to date', current_version: '1.0' };
  await check(page);
  assert.equal(result(page), 'Up to dateCurrent Version: 1.0');
  assert.ok(page.$('install-desktop-update-btn'));

  const button = page.$('install-desktop-update-btn');
  button.click();
  button.click();
  assert.equal(button.textContent, 'Installing...');
  assert.equal(button.disabled, true);
  assert.equal(installs, 1);
  install.reject('signature mismatch');
  await until(() => button.textContent === 'Install failed', 3000, 'install failed');
  assert.equal(button.disabled, true);
});

test('no desktop notice when the updater finds nothing, fails or is absent', async (t) => {
  const { page, mgr } = await updatesWorld(t);
  const updater = page.shell.api.updater;
  const checks = [() => Promise.resolve(null), () => Promise.reject(new Error('offline')), null];
  for (const c of checks) {
    if (c) updater.check = c;
    else delete page.shell.api.updater;
    await mgr.loadUpdates(page.window.App);
    assert.equal(page.$('desktop-update-notice').innerHTML, '');
    assert.equal(result(page), 'No updates availableCurrent Version: 1.0');
  }
  assert.ok(page.logs.some((l) => l.level === 'debug' && l.text.startsWith('Desktop update check skipped:')));
});

test('the manual command only with values safe to paste into a shell', async (t) => {
  const { world, page, mgr } = await updatesWorld(t);
  const guid = '3f2b9c1e-8a4d-4e6f-9b7a-1c2d3e4f5a6b';
  const ok = [
    [guid, 'velkregistry.azurecr.io/tessmar@' + DIGEST],
    ['acme_1.prod', 'reg.io/tessmar:1.1']
  ];
  const refused = [
    ['$(reboot)', 'reg.io/tessmar:1.1'], ['t1', 'reg.io/t;rm -rf'], ['t 1', 'reg.io/tessmar'], ['t1', 'reg.io/"x"'],
    ["t'1", 'reg.io/tessmar'], ['t1', 'reg.io/tessmar\n--image evil'], [undefined, 'reg.io/tessmar'], ['t1', undefined], ['', '']
  ];
  const pull = async (tenant, image, extra = {}) => {
    world.pull = Object.assign({ tenant_id: tenant, full_image_uri: image }, extra);
    await mgr.pullUpdate(page.window.App);
    return page.$('server-update-result');
  };
  for (const [tenant, image] of ok) {
    const box = await pull(tenant, image);
    assert.equal(box.querySelector('pre.update-command').textContent,
      'az containerapp update \\\n' +
      '  --resource-group rg-tessmar-' + tenant + ' \\\n' +
      '  --name $(az containerapp list -g rg-tessmar-' + tenant + ' --query "[0].name" -o tsv) \\\n' +
      '  --image ' + image, tenant);
    assert.match(box.textContent, /^Run in Azure CloudShell:/);
  }
  for (const [tenant, image] of refused) {
    const box = await pull(tenant, image);
    assert.equal(box.querySelector('pre'), null, JSON.stringify([tenant, image]));
    assert.equal(box.textContent, 'Run in Azure CloudShell:' + REFUSED);
  }
  const failed = await pull(guid, 'reg.io/tessmar:1.1', { auto_apply_error: '<b>quota</b> exceeded' });
  assert.match(failed.textContent, /^Auto-update failed: <b>quota<\/b> exceededManual fallback:az containerapp update/);
  assert.equal(failed.querySelectorAll('b').length, 0);

  world.pull = () => ({ status: 409, body: { detail: 'busy <i>now</i>' } });
  await mgr.pullUpdate(page.window.App);
  assert.equal(result(page), 'Failed to pull update: busy <i>now</i>');
  assert.equal(mgr._updatingPull, false);
  assert.equal(page.$('check-updates-btn').disabled, false);
});

// Pull with the restart wait, its timings shortened.
async function pullAndWait(page, world, mgr) {
  Object.assign(mgr, { _firstTryMs: 40, _retryMs: 5, _recheckMs: 40 });
  world.check = { update_available: true, current_version: '1.0', latest_image: { tag: '1.1' } };
  world.pull = { auto_applied: true, update_result: { new_image: 'reg.io/<b>tessmar</b>:1.1' } };
  await check(page);
  world.healthTries = 0;
  page.click('pull-update-btn');
  assert.equal(page.text('pull-update-btn'), 'Pulling...');
  page.click('pull-update-btn');
  await until(() => result(page).startsWith('Update applied.'), 3000, 'applied');
  assert.equal(world.server.named('/api/updates/pull').length, 1);
}

test('the restart wait: back on the third try, one check again', async (t) => {
  const { world, page, mgr } = await updatesWorld(t);
  assert.deepEqual([mgr._firstTryMs, mgr._retryMs, mgr._maxTries, mgr._recheckMs], [15000, 10000, 30, 2000]);
  world.health = [{ status: 503, body: '' }, { body: { status: 'starting' } }, { body: { status: 'ok' } }];
  await pullAndWait(page, world, mgr);
  assert.equal(result(page), 'Update applied.New image: reg.io/<b>tessmar</b>:1.1Tessmar is restarting. Reconnecting automatically...');
  assert.equal(world.healthTries, 0);
  assert.equal(mgr._updatingPull, true);
  await mgr.pullUpdate(page.window.App);
  assert.equal(world.server.named('/api/updates/pull').length, 1);

  const checksBefore = world.server.named('/api/updates/check').length;
  await until(() => result(page) === 'Tessmar is back online.', 3000, 'back online');
  assert.equal(world.healthTries, 3);
  assert.equal(mgr._updatingPull, false);
  await until(() => world.server.named('/api/updates/check').length === checksBefore + 1, 3000, 'check again');
  await until(() => page.$('pull-update-btn'), 3000, 'check drawn');
  await pause(60);
  assert.equal(world.server.named('/api/updates/check').length, checksBefore + 1);
  assert.equal(world.healthTries, 3);
});

test('a check during the restart wait offers no pull and says why', async (t) => {
  const { world, page, mgr } = await updatesWorld(t);
  // The first health try hangs until the server is back.
  const back = deferred();
  world.health = [back.promise.then(() => ({ body: { status: 'ok' } }))];
  await pullAndWait(page, world, mgr);
  await until(() => world.healthTries === 1, 3000, 'first try');
  assert.equal(await check(page),
    'Current: 1.0Latest: 1.1Published: unknownUpdate available Tessmar is restarting after the last pull; pull again once it is back online.');
  assert.equal(page.$('pull-update-btn'), null);

  // Once it is back, the check after it offers the pull again.
  back.resolve();
  await until(() => page.$('pull-update-btn'), 3000, 'the check after the wait');
  assert.equal(result(page), 'Current: 1.0Latest: 1.1Published: unknownUpdate available Pull Update');
});

test('the restart wait ends after thirty tries; Pull works again', async (t) => {
  const { world, page, mgr } = await updatesWorld(t);
  world.health = [{ status: 502, body: '' }];
  await pullAndWait(page, world, mgr);
  await until(() => result(page).endsWith('It may take a few more minutes.'), 5000, 'closing line');
  assert.match(result(page), /^Update applied\..*Tessmar hasn't come back yet\. It may take a few more minutes\.$/);
  assert.equal(world.healthTries, 30);
  assert.equal(mgr._updatingPull, false);
  await pause(60);
  assert.equal(world.healthTries, 30);

  world.pull = { auto_applied: false, tenant_id: 't1', full_image_uri: 'reg.io/tessmar:1.2' };
  await check(page);
  page.click('pull-update-btn');
  await until(() => result(page).startsWith('Run in Azure CloudShell:') && !mgr._updatingPull, 3000, 'second pull');
  assert.equal(world.server.named('/api/updates/pull').length, 2);
});

test('sign-out ends the restart wait', async (t) => {
  const { world, page, mgr } = await updatesWorld(t);
  world.health = [{ status: 502, body: '' }];
  await pullAndWait(page, world, mgr);
  // Signed out while the next try waits for its timer.
  mgr._retryMs = 200;
  await until(() => world.healthTries === 1, 3000, 'first try');
  await pause(20);
  page.click('logout-btn');
  await until(() => page.shell.named('clear_tessmar_auth').length === 1, 3000, 'signed out');
  await pause(400);
  assert.equal(world.healthTries, 1);
  // Nothing of the signed-out session stays on the page.
  assert.equal(result(page), 'Click "Check for Updates" to see if a newer version is available.');

  // Signed in again: a pull is not held back by the old wait.
  await signIn(page);
  world.pull = { auto_applied: false, tenant_id: 't1', full_image_uri: 'reg.io/tessmar:1.2' };
  await mgr.pullUpdate(page.window.App);
  assert.equal(world.server.named('/api/updates/pull').length, 2);
});
