'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, until, plain } = require('./support/page.js');
const { makeWorld, connect, signIn, deferred } = require('./support/world.js');

const hidden = (page, id) => page.$(id).classList.contains('hidden');
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

const ADMIN = {
  roles: ['Admin'], email: '<b>ann</b>@acme.test', name: 'Ann <i>A</i>', oid: 'o-42', tid: 't-7'
};

// A signed-in page over a stand-in with the settings routes; `world.telemetry`
// is the server's switch.
async function settingsWorld(t, whoami = ADMIN, routes = {}) {
  const world = await makeWorld({ whoami });
  world.telemetry = { enabled: false, env_enabled: true };
  Object.assign(world.server.routes, {
    'GET /api/status': () => ({ body: { uptime_seconds: 90061 } }),
    'GET /api/admin/telemetry': () => ({ body: world.telemetry }),
    'POST /api/admin/telemetry/toggle': (req, body) => {
      world.telemetry.enabled = JSON.parse(body).enabled;
      return { body: { enabled: world.telemetry.enabled } };
    },
    'GET /api/admin/signing-secret': () => ({ body: { signing_secret: 'sec<b>ret</b>&"1\'' } })
  }, routes);
  const page = await openPage({ shell: world.shell });
  t.after(async () => { try { page.close(); } finally { await world.close(); } });
  await connect(page, world.server.base);
  await signIn(page);
  return { world, page };
}

async function visit(page, done = () => page.text('user-info') !== '') {
  page.$('user-info').innerHTML = '';
  page.click('header-settings-btn');
  await until(done, 3000, 'settings drawn');
}

const telemetryShown = (page) => page.text('telemetry-status-text') !== 'Loading...' && !page.$('telemetry-toggle').disabled;

test('formatUptime', async () => {
  const page = await openPage({ shell: null });
  const cases = [[0, '-'], [undefined, '-'], [null, '-'], [59, '0m'], [60, '1m'], [3600, '1h 0m'], [3661, '1h 1m'], [86400, '1d 0h'], [90061, '1d 1h']];
  for (const [s, expected] of cases) assert.equal(page.window.App.formatUptime(s), expected, String(s));
  page.close();
});

test('an administrator\'s settings: connection, identity, uptime, the secret shown as text', async (t) => {
  const { world, page } = await settingsWorld(t);
  await visit(page, () => telemetryShown(page) && page.text('settings-uptime') !== '-');
  const host = new URL(world.server.base).hostname;
  assert.equal(page.text('connection-details'), 'Status:Connected' + 'Tenant Domain:' + host + 'API Base:' + world.server.base + '/api');
  assert.equal(page.text('user-info'), 'Email:<b>ann</b>@acme.testName:Ann <i>A</i>Object ID:o-42Tenant ID:t-7');
  assert.equal(page.$('user-info').querySelectorAll('b, i').length, 0);
  assert.equal(page.text('settings-uptime'), '1d 1h');
  assert.equal(hidden(page, 'settings-signing-secret-card'), false);
  assert.equal(hidden(page, 'settings-telemetry-card'), false);
  assert.equal(page.text('telemetry-status-text'), 'Disabled');
  assert.equal(page.$('telemetry-toggle').checked, false);
  assert.ok(hidden(page, 'telemetry-env-warning'));

  page.click('reveal-signing-secret-btn');
  await until(() => page.$('signing-secret-value'), 3000, 'secret');
  assert.equal(page.text('signing-secret-value'), 'sec<b>ret</b>&"1\'');
  assert.equal(page.$('signing-secret-content').querySelectorAll('b').length, 0);
  assert.match(page.text('signing-secret-content'), /Do not share this secret\. It authenticates your Tessmar with the control plane\. Only use it to sync with your DynamoDB tenant record if needed\./);
  // The secret is nowhere but in the element's text.
  assert.equal(page.$('signing-secret-content').outerHTML.includes('ret&lt;/b&gt;&amp;"1\'</code>'), true);
  for (const el of page.document.querySelectorAll('*')) {
    for (const attr of el.attributes) assert.equal(attr.value.includes('sec<b>'), false, attr.name);
  }
  assert.equal(page.logs.some((l) => l.text.includes('sec<b>')), false);

  // The next visit hides it again behind the button.
  await visit(page, () => page.$('reveal-signing-secret-btn'));
  assert.equal(page.$('signing-secret-value'), null);
});

test('Copy: the clipboard gets the secret; a refusing clipboard selects it', async (t) => {
  const { page } = await settingsWorld(t);
  const written = [];
  let refuse = false;
  Object.defineProperty(page.window.navigator, 'clipboard', {
    configurable: true,
    value: { writeText: (text) => (refuse ? Promise.reject(new Error('denied')) : (written.push(text), Promise.resolve())) }
  });
  assert.equal(page.window.App._copiedMs, 2000);
  page.window.App._copiedMs = 60;
  await visit(page, () => page.$('reveal-signing-secret-btn'));
  page.click('reveal-signing-secret-btn');
  await until(() => page.$('copy-signing-secret-btn'), 3000, 'secret');
  page.click('copy-signing-secret-btn');
  await until(() => page.text('copy-signing-secret-btn') === 'Copied!', 3000, 'copied');
  assert.deepEqual(written, ['sec<b>ret</b>&"1\'']);
  await until(() => page.text('copy-signing-secret-btn') === 'Copy', 3000, 'label back');

  refuse = true;
  page.click('copy-signing-secret-btn');
  await until(() => page.window.getSelection().toString() === 'sec<b>ret</b>&"1\'', 3000, 'selected');
  assert.equal(page.text('copy-signing-secret-btn'), 'Copy');
  assert.equal(written.length, 1);
});

test('a failed secret fetch shows its text, escaped', async (t) => {
  const { page } = await settingsWorld(t, ADMIN, {
    'GET /api/admin/signing-secret': () => ({ status: 500, body: { detail: '<b>vault</b> down' } })
  });
  await visit(page, () => page.$('reveal-signing-secret-btn'));
  page.click('reveal-signing-secret-btn');
  await until(() => page.text('signing-secret-content').startsWith('Failed'), 3000, 'failure');
  assert.equal(page.text('signing-secret-content'), 'Failed to load signing secret: <b>vault</b> down');
  assert.equal(page.$('signing-secret-content').querySelectorAll('b').length, 0);
});

test('telemetry: one request per change after many visits, refusals put the switch back', async (t) => {
  const { world, page } = await settingsWorld(t);
  for (let i = 0; i < 3; i++) {
    page.$('telemetry-status-text').textContent = 'Loading...';
    await visit(page, () => telemetryShown(page));
  }
  const toggles = () => world.server.named('/api/admin/telemetry/toggle');
  const flip = () => {
    const box = page.$('telemetry-toggle');
    box.click();
  };

  flip();
  assert.equal(page.text('telemetry-status-text'), 'Saving...');
  assert.equal(page.$('telemetry-toggle').disabled, true);
  await until(() => page.text('telemetry-status-text') === 'Enabled', 3000, 'enabled');
  assert.equal(page.$('telemetry-toggle').checked, true);
  assert.equal(page.$('telemetry-toggle').disabled, false);
  assert.equal(page.$('telemetry-slider').style.background, 'rgb(74, 158, 255)');
  assert.deepEqual(toggles().map((r) => JSON.parse(r.body)), [{ enabled: true }]);

  // The server keeps it off whatever was asked: the box follows the answer.
  world.server.routes['POST /api/admin/telemetry/toggle'] = () => ({ body: { enabled: true } });
  flip();
  await until(() => !page.$('telemetry-toggle').disabled, 3000, 'answer');
  assert.equal(page.$('telemetry-toggle').checked, true);
  assert.equal(page.text('telemetry-status-text'), 'Enabled');

  world.server.routes['POST /api/admin/telemetry/toggle'] = () => ({ status: 500, body: { detail: 'no' } });
  flip();
  await until(() => page.text('telemetry-status-text') === 'Error', 3000, 'error');
  assert.equal(page.$('telemetry-toggle').checked, true);
  assert.equal(page.$('telemetry-slider').style.background, 'rgb(74, 158, 255)');
  assert.equal(toggles().length, 3);

  // While a change runs the box takes no other.
  const held = deferred();
  world.server.routes['POST /api/admin/telemetry/toggle'] = async () => { await held.promise; return { body: { enabled: false } }; };
  flip();
  await until(() => toggles().length === 4, 3000, 'held change sent');
  flip();
  await pause(30);
  assert.equal(toggles().length, 4);
  held.resolve();
  await until(() => page.text('telemetry-status-text') === 'Disabled', 3000, 'disabled');
  assert.equal(page.$('telemetry-toggle').checked, false);
});

test('telemetry off at the server level, or unreadable', async (t) => {
  const { world, page } = await settingsWorld(t);
  world.telemetry = { enabled: true, env_enabled: false };
  await visit(page, () => page.text('telemetry-status-text') === 'Enabled');
  assert.equal(page.$('telemetry-toggle').disabled, true);
  assert.equal(hidden(page, 'telemetry-env-warning'), false);

  world.server.routes['GET /api/admin/telemetry'] = () => ({ status: 503, body: '' });
  await visit(page, () => page.text('telemetry-status-text') === 'Unavailable');
  assert.ok(hidden(page, 'telemetry-env-warning'));
});

test('a reader sees neither admin card; sign-out hides them and drops the secret', async (t) => {
  const { world, page } = await settingsWorld(t);
  await visit(page, () => page.$('reveal-signing-secret-btn') && telemetryShown(page));
  page.click('reveal-signing-secret-btn');
  await until(() => page.$('signing-secret-value'), 3000, 'secret');

  page.click('logout-btn');
  await until(() => page.shell.named('clear_tessmar_auth').length === 1, 3000, 'signed out');
  assert.ok(hidden(page, 'settings-signing-secret-card'));
  assert.ok(hidden(page, 'settings-telemetry-card'));
  assert.equal(page.$('signing-secret-value'), null);

  world.whoami = { roles: ['Reader'], email: 'rita@acme.test' };
  await signIn(page);
  await visit(page, () => page.text('user-info').includes('rita'));
  await pause(30);
  assert.ok(hidden(page, 'settings-signing-secret-card'));
  assert.ok(hidden(page, 'settings-telemetry-card'));
  assert.equal(page.$('signing-secret-value'), null);
  // The hidden switch sends nothing.
  page.$('telemetry-toggle').click();
  await pause(30);
  assert.equal(world.server.named('/api/admin/telemetry/toggle').length, 0);
  assert.equal(world.server.named('/api/admin/telemetry').length, 1);
});

test('answers that arrive after sign-out or a newer visit draw nothing', async (t) => {
  const secret = deferred();
  const telemetry = deferred();
  const { world, page } = await settingsWorld(t, ADMIN, {
    'GET /api/admin/signing-secret': async () => { await secret.promise; return { body: { signing_secret: 'late-secret' } }; }
  });
  await visit(page, () => page.$('reveal-signing-secret-btn'));
  page.click('reveal-signing-secret-btn');
  await until(() => world.server.named('/api/admin/signing-secret').length === 1, 3000, 'asked');
  page.click('logout-btn');
  await until(() => page.shell.named('clear_tessmar_auth').length === 1, 3000, 'signed out');
  secret.resolve();
  await pause(50);
  assert.equal(page.$('signing-secret-value'), null);
  assert.equal(page.text('signing-secret-content'), '');

  // Two visits: the first one's telemetry answer comes last and is dropped.
  await signIn(page);
  world.server.routes['GET /api/admin/telemetry'] = async () => {
    if (world.server.named('/api/admin/telemetry').length === 1) await telemetry.promise;
    return { body: { enabled: world.server.named('/api/admin/telemetry').length === 1, env_enabled: true } };
  };
  page.window.App.switchView('settings');
  await until(() => world.server.named('/api/admin/telemetry').length === 1, 3000, 'first');
  page.window.App.switchView('settings');
  await until(() => page.text('telemetry-status-text') === 'Disabled', 3000, 'second drawn');
  telemetry.resolve();
  await pause(50);
  assert.equal(page.text('telemetry-status-text'), 'Disabled');
  assert.equal(page.$('telemetry-toggle').checked, false);
});

test('whoami failing: only the account\'s e-mail and name, the admin cards stay hidden', async (t) => {
  const { world, page } = await settingsWorld(t);
  await visit(page, () => telemetryShown(page));
  page.window.App._cacheFlush();
  world.server.routes['GET /api/whoami'] = () => ({ status: 500, body: { detail: 'down' } });
  const statusBefore = world.server.named('/api/status').length;
  await visit(page);
  assert.equal(page.text('user-info'), 'Email:ann@acme.testName:Ann');
  assert.ok(hidden(page, 'settings-signing-secret-card'));
  assert.ok(hidden(page, 'settings-telemetry-card'));
  await pause(30);
  assert.equal(world.server.named('/api/status').length, statusBefore);
  assert.deepEqual(plain(page.window.App._cacheGet('whoami')), null);
});
