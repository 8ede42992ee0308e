'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { until, plain } = require('./support/page.js');
const { signedInPage } = require('./support/world.js');

const DAY = 86400000;

const BRIDGES = { bridges: [{ system: 'pg', name: 'main' }, { system: 'sf', name: 'crm' }] };
const PIPELINES = { pipelines: [{ pipeline_id: 'p-1111111111', pipeline_name: 'Nightly' }, { id: 'p-2', name: '<i>Ad hoc</i>' }] };
const REPORTS = { reports: [{ report_id: 'r-1', report_name: 'Sales' }, { id: 'r-2' }] };

function app(over) {
  return Object.assign({
    id: 'a-1', name: 'ETL', description: '', auth_type: 'oauth2', enabled: true, revoked_at: null,
    created_at: '2026-01-02T10:00:00Z', created_by: 'ann', permissions: { bridges: {} },
    allowed_ips: null, rate_limits: null, azure_app_id: 'azure-1'
  }, over);
}

// A signed-in admin on the applications page; `state.apps` is what the list
// answers, `state.fail[route]` makes a route answer 500 with that detail.
async function open(t, apps = [app()]) {
  const state = { apps, fail: {}, hold: {} };
  const r = {};
  const reply = (name, ok) => async (req, body, url) => {
    if (state.hold[name]) await state.hold[name];
    if (state.fail[name]) return { status: 500, body: { detail: state.fail[name] } };
    return ok(req, body, url);
  };
  r['GET /api/admin/applications'] = reply('list', () => ({ body: { applications: state.apps } }));
  r['GET /api/bridges/status'] = reply('bridges', () => ({ body: BRIDGES }));
  r['GET /api/pipelines'] = reply('pipelines', () => ({ body: PIPELINES }));
  r['GET /api/reports'] = reply('reports', () => ({ body: REPORTS }));
  r['POST /api/admin/applications'] = reply('register', (req, body) => {
    const sent = JSON.parse(body);
    return { body: { auth_type: sent.auth_type, client_id: 'cid', client_secret: 's3cr3t', token_endpoint: 'https://t', scope: 'api://x' } };
  });
  for (const id of ['a-1', 'a-2', 'a-3']) {
    r['PUT /api/admin/applications/' + id] = reply('update', () => ({ status: 204 }));
    r['DELETE /api/admin/applications/' + id] = reply('delete', () => ({ status: 204 }));
    for (const op of ['revoke', 'enable', 'rotate-secret']) {
      r['POST /api/admin/applications/' + id + '/' + op] = reply(op, () => ({ body: op === 'rotate-secret' ? { client_secret: 'new-secret' } : {} }));
    }
  }
  const { world, page } = await signedInPage(t, { routes: r });
  page.window.App.switchView('applications');
  await until(() => page.window.applicationsManager && page.window.applicationsManager._lastLoaded, 3000, 'the list');
  const m = () => page.window.applicationsManager;
  const sent = (method, path) => world.server.requests.filter((q) => q.method === method && q.path === path);
  return { page, world, state, m, sent };
}

const doc = (page) => page.window.document;
const listText = (page) => page.text('applications-list');

async function openRegister(ctx) {
  ctx.page.click('register-app-btn');
  await until(() => ctx.page.$('register-app-form'), 3000, 'the register form');
}

async function openEdit(ctx, id) {
  const before = ctx.page.$('register-app-form');
  const button = [...doc(ctx.page).querySelectorAll('.app-edit-btn')].find((b) => b.dataset.appId === id);
  button.click();
  await until(() => ctx.page.$('register-app-form') && ctx.page.$('register-app-form') !== before &&
    ctx.page.$('register-app-form').dataset.editId === id, 3000, 'the edit form');
}

// Form actions as a user does them: ticks and choices fire change events.
function tick(page, el, on = true) {
  el = typeof el === 'string' ? page.$(el) : el;
  el.checked = on;
  el.dispatchEvent(new page.window.Event('change', { bubbles: true }));
}
function choose(page, name, value) {
  tick(page, [...doc(page).getElementsByName(name)].find((r) => r.value === value));
}
function tickOps(page, scope, cls, ops) {
  for (const box of scope.querySelectorAll('.' + cls)) if (ops.includes(box.dataset.op)) tick(page, box);
}
function addBridge(page, key, ops = [], tables = []) {
  page.click('add-bridge-perm-btn');
  const rows = page.$('bridge-perms-list').querySelectorAll('.bridge-perm-row');
  const row = rows[rows.length - 1];
  row.querySelector('.bridge-select').value = key;
  tickOps(page, row, 'bridge-op-cb', ops);
  for (const [name, tableOps] of tables) {
    row.querySelector('.add-collection-btn').click();
    const tr = [...row.querySelectorAll('.collection-row')].pop();
    tr.querySelector('.collection-name-input').value = name;
    tickOps(page, tr, 'col-op-cb', tableOps);
  }
  return row;
}
function tickIds(page, listId, ids) {
  for (const box of page.$(listId).querySelectorAll('input[type=checkbox]')) if (ids.includes(box.value)) tick(page, box);
}

test('collectPermissions: form states against the JSON sent', async (t) => {
  const ctx = await open(t);
  const { page } = ctx;
  const cases = [
    ['nothing chosen', () => {}, { bridges: {} }],
    ['a row without bridge is left out', (p) => addBridge(p, '', ['read']), { bridges: {} }],
    ['a bridge with no operation', (p) => addBridge(p, 'pg.main'), { bridges: { 'pg.main': { operations: [] } } }],
    ['operations in their fixed order', (p) => addBridge(p, 'sf.crm', ['delete', 'read', 'discover']),
      { bridges: { 'sf.crm': { operations: ['read', 'discover', 'delete'] } } }],
    ['table rows need a name and an operation', (p) => addBridge(p, 'pg.main', ['read'], [['orders', []], ['  ', ['read']]]),
      { bridges: { 'pg.main': { operations: ['read'] } } }],
    ['a qualifying table row, name trimmed', (p) => addBridge(p, 'pg.main', ['read'], [['  orders ', ['read', 'update']], ['', ['read']]]),
      { bridges: { 'pg.main': { operations: ['read'], collections: { orders: ['read', 'update'] } } } }],
    ['two rows of one bridge: the later wins', (p) => { addBridge(p, 'pg.main', ['read']); addBridge(p, 'sf.crm', ['create']); addBridge(p, 'pg.main', ['delete']); },
      { bridges: { 'pg.main': { operations: ['delete'] }, 'sf.crm': { operations: ['create'] } } }],
    ['a removed row is not sent', (p) => { addBridge(p, 'pg.main', ['read']).querySelector('.remove-bridge-perm-btn').click(); }, { bridges: {} }],
    ['all pipelines', (p) => tick(p, 'perm-pipeline-invoke'), { bridges: {}, pipelines: { invoke: ['*'] } }],
    ['specific pipelines', (p) => { tick(p, 'perm-pipeline-invoke'); choose(p, 'pipeline-scope', 'specific'); tickIds(p, 'pipeline-specific-list', ['p-2']); },
      { bridges: {}, pipelines: { invoke: ['p-2'] } }],
    ['create and manage without invoke', (p) => { tick(p, 'perm-pipeline-create'); tick(p, 'perm-pipeline-manage'); },
      { bridges: {}, pipelines: { create: true, manage: true } }],
    ['specific reports and create; all pipelines', (p) => {
      tick(p, 'perm-report-execute'); choose(p, 'report-scope', 'specific'); tickIds(p, 'report-specific-list', ['r-1', 'r-2']);
      tick(p, 'perm-report-create'); tick(p, 'perm-pipeline-invoke');
    }, { bridges: {}, pipelines: { invoke: ['*'] }, reports: { execute: ['r-1', 'r-2'], create: true } }],
    ['back to All after ticking some', (p) => {
      tick(p, 'perm-report-execute'); choose(p, 'report-scope', 'specific'); tickIds(p, 'report-specific-list', ['r-1']); choose(p, 'report-scope', 'all');
    }, { bridges: {}, reports: { execute: ['*'] } }],
    ['the other flags', (p) => { tick(p, 'perm-manage-bridges'); tick(p, 'perm-ai-chat'); tick(p, 'perm-assume-execution-roles'); },
      { bridges: {}, manage_bridges: true, ai_chat: true, assume_execution_roles: true }],
    ['specific pipelines with nothing ticked is refused', (p) => { tick(p, 'perm-pipeline-invoke'); choose(p, 'pipeline-scope', 'specific'); },
      { message: 'Please select at least one pipeline, or choose All pipelines.' }],
    ['specific reports with nothing ticked is refused', (p) => { tick(p, 'perm-report-execute'); choose(p, 'report-scope', 'specific'); },
      { message: 'Please select at least one report, or choose All reports.' }]
  ];
  for (const [name, setup, expected] of cases) {
    await openRegister(ctx);
    setup(page);
    if (expected.message) assert.throws(() => ctx.m().collectPermissions(), expected, name);
    else assert.deepEqual(plain(ctx.m().collectPermissions()), expected, name);
    page.click('cancel-register-btn');
  }
});

test('collectSecurityControls: allowlist and rate fields', async (t) => {
  const ctx = await open(t);
  await openRegister(ctx);
  const cases = [
    ['', '', '', { allowed_ips: null, rate_limits: null }],
    ['  ', '', '', { allowed_ips: null, rate_limits: null }],
    [' , ,, ', '', '', { allowed_ips: [], rate_limits: null }],
    [' 10.0.0.1 , 192.0.2.0/24,,', '', '', { allowed_ips: ['10.0.0.1', '192.0.2.0/24'], rate_limits: null }],
    ['', '60', '', { allowed_ips: null, rate_limits: { per_minute: 60 } }],
    ['', '', '300', { allowed_ips: null, rate_limits: { per_hour: 300 } }],
    ['', '0', '0', { allowed_ips: null, rate_limits: null }],
    ['', '12', '400', { allowed_ips: null, rate_limits: { per_minute: 12, per_hour: 400 } }]
  ];
  for (const [ips, minute, hour, expected] of cases) {
    ctx.page.$('app-allowed-ips').value = ips;
    ctx.page.$('app-rate-per-minute').value = minute;
    ctx.page.$('app-rate-per-hour').value = hour;
    assert.deepEqual(plain(ctx.m().collectSecurityControls()), expected, JSON.stringify([ips, minute, hour]));
  }
});

const STORED = {
  bridges: {
    'pg.main': { operations: ['read', 'discover'], collections: { orders: ['read'], 'big "t"': ['read', 'update'] } },
    'gone.bridge': { operations: ['delete'] }
  },
  pipelines: { invoke: ['p-2', 'p-unlisted'], manage: true },
  reports: { execute: ['*'], create: true },
  ai_chat: true
};

test('edit round trip: stored permissions come back from the form unchanged', async (t) => {
  const webhook = app({ id: 'a-2', name: 'Hook', auth_type: 'webhook', permissions: { pipelines: { invoke: ['p-1111111111'] } } });
  const ctx = await open(t, [app({ permissions: STORED, allowed_ips: [], rate_limits: { per_hour: 50 } }), webhook]);
  const { page, state } = ctx;

  await openEdit(ctx, 'a-1');
  assert.equal(page.$('register-app-form').querySelector('.app-type-line').textContent, 'Type: OAuth2');
  assert.deepEqual(plain(ctx.m().collectPermissions()), STORED);
  // A stored bridge the list lacks is an extra, chosen option of its row.
  const selects = [...page.$('bridge-perms-list').querySelectorAll('.bridge-select')];
  assert.deepEqual(selects.map((s) => s.value), ['pg.main', 'gone.bridge']);
  assert.deepEqual([...selects[1].options].map((o) => o.value), ['', 'pg.main', 'sf.crm', 'gone.bridge']);
  assert.equal(page.$('pipeline-specific-list').classList.contains('hidden'), false);
  assert.equal(page.$('report-specific-list').classList.contains('hidden'), true);
  // An empty allowlist stays empty (no address), not "any".
  assert.deepEqual(plain(ctx.m().collectSecurityControls()), { allowed_ips: [], rate_limits: { per_hour: 50 } });

  // An untouched update sends back what was stored.
  page.$('register-app-submit').click();
  await until(() => ctx.sent('PUT', '/api/admin/applications/a-1').length === 1, 3000, 'the update');
  assert.deepEqual(JSON.parse(ctx.sent('PUT', '/api/admin/applications/a-1')[0].body), {
    name: 'ETL', description: '', permissions: STORED, allowed_ips: [], rate_limits: { per_hour: 50 }
  });

  // All three lookups failing: every stored entry is still offered, chosen.
  state.fail = { bridges: 'down', pipelines: 'down', reports: 'down' };
  // The update's own reload ends before the next opening.
  await until(() => page.$('register-app-section').classList.contains('hidden') && doc(page).querySelector('.app-notice') &&
    doc(page).querySelector('.app-edit-btn') && ctx.m()._lastLoaded, 3000, 'the list again');
  assert.equal(doc(page).querySelector('.app-notice').textContent, 'Updated application "ETL"');
  await openEdit(ctx, 'a-1');
  assert.deepEqual(plain(ctx.m().collectPermissions()), STORED);

  await openEdit(ctx, 'a-2');
  assert.equal(page.$('register-app-form').querySelector('.app-type-line').textContent, 'Type: Webhook');
  assert.equal([...doc(page).getElementsByName('pipeline-scope')].find((r) => r.checked).value, 'specific');
  assert.deepEqual([...page.$('pipeline-specific-list').querySelectorAll('.pipeline-id-cb')].map((c) => [c.value, c.checked]),
    [['p-1111111111', true]]);
  // The page always sends `bridges`; the rest is what was stored.
  assert.deepEqual(plain(ctx.m().collectPermissions()), { bridges: {}, pipelines: { invoke: ['p-1111111111'] } });

  state.fail = {};
  await openEdit(ctx, 'a-2');
  assert.deepEqual([...page.$('pipeline-specific-list').querySelectorAll('.pipeline-id-cb')].map((c) => [c.value, c.checked]),
    [['p-1111111111', true], ['p-2', false]]);
  assert.deepEqual(plain(ctx.m().collectPermissions()), { bridges: {}, pipelines: { invoke: ['p-1111111111'] } });
});

test('summary, controls line and expiry', async (t) => {
  const ctx = await open(t);
  const m = ctx.m();
  const summaries = [
    [undefined, 'No permissions configured'],
    [{ bridges: {}, pipelines: { create: true, manage: true }, reports: { create: true } }, 'No permissions configured'],
    [{ bridges: { 'pg.main': {}, 'sf.crm': {} } }, 'Bridges: pg.main, sf.crm'],
    [{ pipelines: { invoke: ['*'] }, reports: { execute: ['a', 'b'] } }, 'Pipelines: All \u00B7 Reports: 2 selected'],
    [{ pipelines: { invoke: 'x' }, reports: { execute: ['a', '*'] } }, 'Pipelines: 0 selected \u00B7 Reports: All'],
    [{ bridges: { 'a.b': {} }, manage_bridges: true, ai_chat: true, assume_execution_roles: true },
      'Bridges: a.b \u00B7 Manage Bridges \u00B7 AI Chat \u00B7 Assumes Exec Roles']
  ];
  for (const [perms, expected] of summaries) assert.equal(m.summarizePermissions(perms), expected, JSON.stringify(perms));

  const now = Date.parse('2026-03-01T12:00:00Z');
  const at = (ms) => new Date(now + ms).toISOString();
  const date = (ms) => m.formatDate(at(ms));
  const expiries = [
    [29.5 * DAY, 'Secret expires: ' + date(29.5 * DAY), null],
    [29 * DAY, 'Secret expires ' + date(29 * DAY) + ' (29d)', 'app-expiring'],
    [3600000, 'Secret expires ' + date(3600000) + ' (1d)', 'app-expiring'],
    [0, 'Secret expired ' + date(0), 'app-expired'],
    [-3600000, 'Secret expired ' + date(-3600000), 'app-expired'],
    [null, 'Secret expiry: Unknown', null]
  ];
  const div = doc(ctx.page).createElement('div');
  for (const [ms, text, cls] of expiries) {
    div.innerHTML = m.formatExpiry(ms === null ? undefined : at(ms), now);
    assert.equal(div.textContent, text, String(ms));
    const span = div.firstChild;
    assert.equal(span.classList.contains('app-expiring'), cls === 'app-expiring', text);
    assert.equal(span.classList.contains('app-expired'), cls === 'app-expired', text);
  }
  const styles = ctx.page.window.getComputedStyle;
  div.innerHTML = m.formatExpiry(at(-1), now);
  doc(ctx.page).body.appendChild(div);
  assert.equal(styles(div.firstChild).color, 'rgb(239, 83, 80)');
  div.innerHTML = m.formatExpiry(at(DAY), now);
  assert.equal(styles(div.firstChild).color, 'rgb(255, 183, 77)');
  div.remove();

  // The controls line as the list draws it.
  ctx.state.apps = [
    app({ id: 'a-1', allowed_ips: [], rate_limits: { per_hour: 10 } }),
    app({ id: 'a-2', allowed_ips: null, rate_limits: null }),
    app({ id: 'a-3', allowed_ips: ['1.2.3.4', '10.0.0.0/8'], rate_limits: { per_minute: 30 } })
  ];
  ctx.page.click('refresh-apps-btn');
  await until(() => doc(ctx.page).querySelectorAll('.app-controls').length === 3, 3000, 'three rows');
  assert.deepEqual([...doc(ctx.page).querySelectorAll('.app-controls')].map((c) => c.textContent), [
    'IPs: 0 allowed \u00B7 Rate: ?/min \u00B7 Secret expiry: Unknown',
    'IPs: Any \u00B7 Rate: Default \u00B7 Secret expiry: Unknown',
    'IPs: 2 allowed \u00B7 Rate: 30/min \u00B7 Secret expiry: Unknown'
  ]);
});

test('the list: markup inert, chips, buttons by state, inline confirmations', async (t) => {
  const evil = '<img src=x onerror="window.__pwned=1">"\'&';
  const ctx = await open(t, [
    app({ name: evil, description: '<b>desc</b>', auth_type: 'api_key', created_by: undefined, last_used_at: '2026-02-03T00:00:00Z' }),
    app({ id: 'a-2', name: 'Hook', auth_type: 'webhook', enabled: false }),
    app({ id: 'a-3', name: 'Old', auth_type: 'strange', revoked_at: '2026-01-01T00:00:00Z' })
  ]);
  const { page } = ctx;
  const list = page.$('applications-list');
  assert.equal(list.querySelectorAll('img, b').length, 0);
  const items = [...list.querySelectorAll('.app-item')];
  assert.equal(items[0].querySelector('.list-item-title').textContent, evil);
  assert.match(items[0].querySelector('.app-meta').textContent,
    /^<b>desc<\/b> \u2014 API Key Active Last used: .+ \u00B7 Created: .+ by unknown$/);
  assert.equal(items[0].querySelector('.app-revoke-btn').dataset.appName, evil);
  assert.match(items[1].querySelector('.app-meta').textContent, /^Webhook Revoked Last used: Never/);
  assert.match(items[2].querySelector('.app-meta').textContent, /^OAuth2 Revoked/);
  assert.deepEqual(items.map((i) => [...i.querySelectorAll('button')].map((b) => b.textContent)), [
    ['Edit', 'Rotate Secret', 'Revoke', 'Delete'],
    ['Edit', 'Rotate Secret', 'Enable', 'Delete'],
    ['Edit', 'Rotate Secret', 'Enable', 'Delete']
  ]);

  items[0].querySelector('.app-revoke-btn').click();
  let cell = list.querySelector('.app-actions');
  assert.equal(cell.querySelector('.app-confirm-text').textContent, 'Revoke "' + evil + '"?');
  assert.equal(cell.querySelectorAll('img').length, 0);
  cell.querySelector('.confirm-revoke-no').click();
  assert.equal(list.querySelectorAll('.app-confirm-text').length, 0);
  list.querySelector('.app-delete-btn').click();
  cell = list.querySelector('.app-actions');
  assert.equal(cell.querySelector('.app-confirm-text').textContent, 'Permanently delete "' + evil + '"?');
  assert.deepEqual([...cell.querySelectorAll('button')].map((b) => b.textContent), ['Yes, Delete', 'Cancel']);
  cell.querySelector('.confirm-delete-no').click();
  assert.equal(ctx.sent('DELETE', '/api/admin/applications/a-1').length, 0);
  assert.equal(page.window.__pwned, undefined);

  ctx.state.apps = [];
  page.click('refresh-apps-btn');
  await until(() => listText(page).startsWith('No applications'), 3000, 'the empty list');
  assert.equal(listText(page), 'No applications registered. Click "Register Application" to get started.');
});

test('register: each type, the bodies, the dialog, and nothing left after closing', async (t) => {
  const ctx = await open(t, []);
  const { page, world } = ctx;
  const r = world.server.routes;
  let answer;
  r['POST /api/admin/applications'] = () => ({ body: answer });
  const fill = (name) => {
    page.$('app-name').value = name;
    page.$('app-description').value = '  about  ';
  };
  const submit = async (n) => {
    page.$('register-app-submit').click();
    await until(() => ctx.sent('POST', '/api/admin/applications').length === n, 3000, 'registration ' + n);
    return JSON.parse(ctx.sent('POST', '/api/admin/applications')[n - 1].body);
  };
  const modal = () => page.$('app-credentials-modal');
  const shown = () => modal() && !modal().classList.contains('hidden');
  const close = () => { page.click('close-credentials-modal'); assert.equal(modal().innerHTML, ''); };

  // OAuth2 with permissions and controls.
  answer = { auth_type: 'oauth2', client_id: 'cid-1', client_secret: 'SECRET-O', token_endpoint: 'https://idp/token', scope: 'api://t/.default' };
  await openRegister(ctx);
  assert.equal(page.text('auth-type-help'), 'Creates an Azure AD app registration for machine-to-machine OAuth2 client_credentials flow.');
  fill('  Svc  ');
  tick(page, 'perm-ai-chat');
  page.$('app-rate-per-minute').value = '5';
  assert.deepEqual(await submit(1), {
    name: 'Svc', description: 'about', permissions: { bridges: {}, ai_chat: true }, allowed_ips: null,
    rate_limits: { per_minute: 5 }, auth_type: 'oauth2'
  });
  await until(shown, 3000, 'the OAuth2 dialog');
  assert.ok(page.$('register-app-section').classList.contains('hidden'));
  assert.equal(modal().querySelector('h3').textContent, 'Application Credentials');
  assert.deepEqual(['cred-client-id', 'cred-client-secret', 'cred-token-endpoint', 'cred-scope'].map((id) => page.$(id).value),
    ['cid-1', 'SECRET-O', 'https://idp/token', 'api://t/.default']);
  assert.equal(page.$('cred-client-secret').type, 'password');
  assert.ok(!modal().innerHTML.includes('SECRET-O'));
  assert.match(modal().querySelector('pre').textContent, /client_secret=YOUR_SECRET/);
  const toggle = modal().querySelector('.toggle-secret-btn');
  toggle.click();
  assert.deepEqual([page.$('cred-client-secret').type, toggle.textContent], ['text', 'Hide']);
  toggle.click();
  assert.deepEqual([page.$('cred-client-secret').type, toggle.textContent], ['password', 'Show']);
  close();

  // API key: the example prints a placeholder, not the key.
  answer = { auth_type: 'api_key', api_key: 'vk_live_FULLKEY', api_key_prefix: 'vk_live_' };
  await openRegister(ctx);
  choose(page, 'auth-type', 'api_key');
  assert.equal(page.text('auth-type-help'), 'Generates a static API key. Ideal for simple integrations.');
  fill('Key');
  assert.equal((await submit(2)).auth_type, 'api_key');
  await until(shown, 3000, 'the API key dialog');
  assert.equal(modal().querySelector('h3').textContent, 'API Key Created');
  assert.equal(page.$('cred-api-key').value, 'vk_live_FULLKEY');
  assert.ok(!modal().textContent.includes('FULLKEY'));
  assert.match(modal().textContent, /Usage: Authorization: Bearer vk_live_\.\.\./);
  assert.match(modal().querySelector('pre').textContent, /Bearer YOUR_API_KEY/);
  close();

  // Webhook: the target is required; controls are sent too.
  answer = { auth_type: 'webhook', webhook_token: 'whtok-1', webhook_pipeline_ids: ['p-2', '', 'p-1111111111'] };
  await openRegister(ctx);
  choose(page, 'auth-type', 'webhook');
  for (const id of ['bridge-perms-section', 'pipeline-perms-section', 'report-perms-section', 'other-perms-section']) {
    assert.ok(page.$(id).classList.contains('hidden'), id);
  }
  assert.equal(page.$('webhook-pipeline-picker').classList.contains('hidden'), false);
  assert.deepEqual([...page.$('webhook-pipeline-checkboxes').querySelectorAll('label')].map((l) => l.textContent.trim()),
    ['Nightly', '<i>Ad hoc</i>']);
  fill('Hook');
  page.$('app-allowed-ips').value = '192.0.2.1';
  page.$('register-app-submit').click();
  assert.deepEqual(page.alerts, ['Please select at least one target pipeline for the webhook.']);
  tickIds(page, 'webhook-pipeline-checkboxes', ['p-2']);
  assert.deepEqual(await submit(3), {
    name: 'Hook', description: 'about', permissions: { pipelines: { invoke: ['p-2'] } },
    allowed_ips: ['192.0.2.1'], rate_limits: null, auth_type: 'webhook'
  });
  await until(shown, 3000, 'the webhook dialog');
  assert.equal(modal().querySelector('h3').textContent, 'Webhook Created');
  assert.equal(page.$('cred-webhook-url').value, world.server.base + '/api/webhooks/whtok-1');
  assert.match(modal().textContent, /Pipeline\(s\): p-2, p-1111111111/);
  assert.equal(page.$('cred-webhook-url').hasAttribute('value'), false);
  assert.ok(modal().querySelector('pre').textContent.startsWith('curl -X POST "' + world.server.base + '/api/webhooks/whtok-1"'));
  close();
  assert.ok(!doc(page).documentElement.outerHTML.includes('whtok-1'));
  assert.equal(page.logs.filter((l) => /whtok|FULLKEY|SECRET-O/.test(l.text)).length, 0);

  // Specific with nothing ticked is refused; nothing is sent.
  await openRegister(ctx);
  fill('Wide');
  tick(page, 'perm-pipeline-invoke');
  choose(page, 'pipeline-scope', 'specific');
  page.$('register-app-submit').click();
  assert.equal(page.alerts.at(-1), 'Please select at least one pipeline, or choose All pipelines.');
  // A name of only spaces ends without a message.
  page.$('app-name').value = '   ';
  page.$('register-app-submit').click();
  await new Promise((res) => setTimeout(res, 30));
  assert.equal(ctx.sent('POST', '/api/admin/applications').length, 3);
  assert.equal(page.alerts.length, 2);
});

test('the form follows its choices', async (t) => {
  const ctx = await open(t);
  const { page } = ctx;
  await openRegister(ctx);
  assert.equal(doc(page).activeElement, page.$('app-name'));
  const hiddenId = (id) => page.$(id).classList.contains('hidden');
  assert.ok(hiddenId('pipeline-scope-picker'));
  tick(page, 'perm-pipeline-invoke');
  assert.equal(hiddenId('pipeline-scope-picker'), false);
  assert.ok(hiddenId('pipeline-specific-list'));
  choose(page, 'pipeline-scope', 'specific');
  assert.equal(hiddenId('pipeline-specific-list'), false);
  assert.deepEqual([...page.$('pipeline-specific-list').querySelectorAll('label')].map((l) => l.textContent),
    [' Nightly p-111111...', ' <i>Ad hoc</i> p-2...']);
  tickIds(page, 'pipeline-specific-list', ['p-2']);
  // Ticking invoke again draws the list anew, unticked.
  tick(page, 'perm-pipeline-invoke', false);
  assert.ok(hiddenId('pipeline-scope-picker'));
  tick(page, 'perm-pipeline-invoke');
  assert.equal(page.$('pipeline-specific-list').querySelectorAll('input:checked').length, 0);

  const warning = () => !hiddenId('assume-roles-warning');
  tick(page, 'perm-assume-execution-roles');
  assert.equal(warning(), false);
  tick(page, 'perm-report-create');
  assert.equal(warning(), true);
  tick(page, 'perm-report-create', false);
  tick(page, 'perm-pipeline-create');
  assert.equal(warning(), true);
  tick(page, 'perm-assume-execution-roles', false);
  assert.equal(warning(), false);

  choose(page, 'auth-type', 'webhook');
  assert.match(page.text('auth-type-help'), /^Generates a webhook URL\./);
  choose(page, 'auth-type', 'oauth2');
  assert.equal(hiddenId('bridge-perms-section'), false);
  assert.ok(hiddenId('webhook-pipeline-picker'));
});

test('builder lists failing show empty lists', async (t) => {
  const ctx = await open(t);
  const { page, state } = ctx;
  state.fail = { bridges: 'x', pipelines: 'y', reports: 'z' };
  await openRegister(ctx);
  page.click('add-bridge-perm-btn');
  assert.deepEqual([...doc(page).querySelectorAll('.bridge-select option')].map((o) => o.textContent), ['Select a bridge...']);
  tick(page, 'perm-pipeline-invoke');
  assert.equal(page.text('pipeline-specific-list'), 'No pipelines found.');
  tick(page, 'perm-report-execute');
  assert.equal(page.text('report-specific-list'), 'No reports found.');
  choose(page, 'auth-type', 'webhook');
  assert.equal(page.text('webhook-pipeline-checkboxes'), 'No pipelines found.');
});

test('failures in their places; notices outlive redraws', async (t) => {
  const ctx = await open(t);
  const { page, state } = ctx;
  const notices = () => [...page.$('applications-list').querySelectorAll('.app-notice')].map((n) => [n.className, n.textContent]);
  const actionCell = () => page.$('applications-list').querySelector('.app-actions');

  // Registration: the error line under the form, reused.
  state.fail.register = 'name <taken>';
  await openRegister(ctx);
  page.$('app-name').value = 'X';
  page.$('register-app-submit').click();
  await until(() => doc(page).querySelector('.app-error'), 3000, 'the error line');
  assert.equal(doc(page).querySelector('.app-error').textContent, 'name <taken>');
  assert.equal(page.$('register-app-submit').textContent, 'Register Application');
  assert.equal(page.$('register-app-submit').disabled, false);
  state.fail.register = 'again';
  page.$('register-app-submit').click();
  await until(() => doc(page).querySelector('.app-error').textContent === 'again', 3000, 'the second error');
  assert.equal(doc(page).querySelectorAll('.app-error').length, 1);
  page.click('cancel-register-btn');

  state.fail.update = 'conflict';
  await openEdit(ctx, 'a-1');
  page.$('register-app-submit').click();
  await until(() => notices().length === 1, 3000, 'update notice');
  assert.deepEqual(notices(), [['app-notice error-message', 'Failed to update: conflict']]);
  assert.equal(page.$('register-app-submit').textContent, 'Update Application');
  page.click('cancel-register-btn');

  state.fail['rotate-secret'] = 'nope';
  doc(page).querySelector('.app-rotate-btn').click();
  await until(() => notices().length === 2, 3000, 'rotate notice');
  assert.equal(notices()[0][1], 'Failed to rotate secret: nope');
  assert.equal(doc(page).querySelector('.app-rotate-btn').textContent, 'Rotate Secret');

  state.fail.revoke = 'locked';
  doc(page).querySelector('.app-revoke-btn').click();
  actionCell().querySelector('.confirm-revoke-yes').click();
  await until(() => notices().length === 3, 3000, 'revoke notice');
  assert.equal(notices()[0][1], 'Failed to revoke: locked');
  assert.ok(doc(page).querySelector('.app-revoke-btn'), 'the list is redrawn');

  state.fail.delete = 'in use';
  doc(page).querySelector('.app-delete-btn').click();
  actionCell().querySelector('.confirm-delete-yes').click();
  await until(() => notices().length === 4, 3000, 'delete notice');
  assert.equal(notices()[0][1], 'Failed to delete: in use');

  // A reload and redraw keep every live notice, newest first.
  page.click('refresh-apps-btn');
  await until(() => doc(page).querySelector('.app-item') && notices().length === 4, 3000, 'redrawn with notices');
  assert.deepEqual(notices().map((n) => n[1]), ['Failed to delete: in use', 'Failed to revoke: locked',
    'Failed to rotate secret: nope', 'Failed to update: conflict']);

  state.apps = [app({ enabled: false })];
  page.click('refresh-apps-btn');
  await until(() => doc(page).querySelector('.app-enable-btn'), 3000, 'a revoked app');
  state.fail.enable = 'disabled by policy';
  doc(page).querySelector('.app-enable-btn').click();
  await until(() => notices().length === 5, 3000, 'enable notice');
  assert.equal(notices()[0][1], 'Failed to enable: disabled by policy');

  // The list load: its failure stays through a redraw and is not cached.
  state.fail.list = '<b>boom</b>';
  page.click('refresh-apps-btn');
  await until(() => listText(page).includes('Failed to load applications'), 3000, 'list failure');
  assert.ok(listText(page).endsWith('Failed to load applications: <b>boom</b>'));
  assert.equal(page.$('applications-list').querySelectorAll('b').length, 0);
  assert.equal(notices().length, 5);
  ctx.m().renderList();
  assert.ok(listText(page).endsWith('Failed to load applications: <b>boom</b>'));
  assert.equal(ctx.m()._lastLoaded, 0);
  state.fail = {};
  page.window.App.switchView('secrets');
  page.window.App.switchView('applications');
  await until(() => doc(page).querySelector('.app-item'), 3000, 'loaded on the next visit');
});

test('notices: their own timers, success style', async (t) => {
  const ctx = await open(t);
  const { page } = ctx;
  const m = ctx.m();
  const texts = () => [...page.$('applications-list').querySelectorAll('.app-notice')].map((n) => n.textContent);
  m.showNotice('first');
  m.showNotice('bad', 'error');
  m.showNotice('second');
  assert.deepEqual(texts(), ['second', 'bad', 'first']);
  assert.ok(page.$('applications-list').querySelector('.app-notice').classList.contains('success-message'));
  m.renderList();
  assert.deepEqual(texts(), ['second', 'bad', 'first']);
  await until(() => texts().length === 1, 4000, 'the successes to go');
  assert.deepEqual(texts(), ['bad']);
  await until(() => texts().length === 0, 4000, 'the error to go');
});

test('rotate, revoke, enable and delete; a second press while running is ignored', async (t) => {
  const ctx = await open(t, [app(), app({ id: 'a-2', name: 'NoAzure', azure_app_id: undefined })]);
  const { page, state, world } = ctx;
  const modal = () => page.$('app-credentials-modal');
  const notices = () => [...page.$('applications-list').querySelectorAll('.app-notice')].map((n) => n.textContent);
  const rotate = (id) => [...doc(page).querySelectorAll('.app-rotate-btn')].find((b) => b.dataset.appId === id);

  let release;
  state.hold['rotate-secret'] = new Promise((res) => { release = res; });
  rotate('a-2').click();
  await until(() => rotate('a-2').disabled, 3000, 'rotating');
  assert.equal(rotate('a-2').textContent, 'Rotating...');
  release();
  delete state.hold['rotate-secret'];
  await until(() => modal() && !modal().classList.contains('hidden'), 3000, 'the dialog');
  assert.deepEqual(['cred-client-id', 'cred-client-secret', 'cred-token-endpoint', 'cred-scope'].map((id) => page.$(id).value),
    ['See application details', 'new-secret', '', '']);
  assert.equal(notices()[0], 'Secret rotated successfully. Old secret is now invalid.');
  page.click('close-credentials-modal');

  world.server.routes['POST /api/admin/applications/a-1/rotate-secret'] = () => ({ body: { api_key: 'k-2', api_key_prefix: 'k-' } });
  rotate('a-1').click();
  await until(() => modal().querySelector('h3') && page.$('cred-api-key'), 3000, 'the key dialog');
  assert.equal(page.$('cred-api-key').value, 'k-2');
  page.click('close-credentials-modal');

  // Revoke: the second press of "Yes, Revoke" sends nothing more.
  state.hold.revoke = new Promise((res) => { release = res; });
  doc(page).querySelector('.app-revoke-btn').click();
  const yes = doc(page).querySelector('.confirm-revoke-yes');
  yes.click();
  await until(() => ctx.sent('POST', '/api/admin/applications/a-1/revoke').length === 1, 3000, 'revoke');
  ctx.m().executeRevoke('a-1');
  state.apps = [app({ enabled: false }), state.apps[1]];
  release();
  delete state.hold.revoke;
  await until(() => doc(page).querySelector('.app-enable-btn'), 3000, 'revoked');
  assert.equal(ctx.sent('POST', '/api/admin/applications/a-1/revoke').length, 1);
  assert.equal(notices()[0], 'Application revoked. Access denied immediately.');

  state.hold.enable = new Promise((res) => { release = res; });
  const enable = doc(page).querySelector('.app-enable-btn');
  enable.click();
  ctx.m().enableApplication('a-1');
  await until(() => ctx.sent('POST', '/api/admin/applications/a-1/enable').length === 1, 3000, 'enable');
  state.apps = [app(), state.apps[1]];
  release();
  delete state.hold.enable;
  await until(() => doc(page).querySelector('.app-revoke-btn') && notices()[0] === 'Application re-enabled.', 3000, 'enabled');
  assert.equal(ctx.sent('POST', '/api/admin/applications/a-1/enable').length, 1);

  state.hold.delete = new Promise((res) => { release = res; });
  doc(page).querySelector('.app-delete-btn').click();
  doc(page).querySelector('.confirm-delete-yes').click();
  await until(() => ctx.sent('DELETE', '/api/admin/applications/a-1').length === 1, 3000, 'delete');
  ctx.m().executeDelete('a-1');
  state.apps = [state.apps[1]];
  release();
  delete state.hold.delete;
  await until(() => doc(page).querySelectorAll('.app-item').length === 1, 3000, 'deleted');
  assert.equal(ctx.sent('DELETE', '/api/admin/applications/a-1').length, 1);
  assert.equal(notices()[0], 'Application permanently deleted.');
  assert.ok(!notices().some((n) => n.startsWith('Failed')));
});

test('only the newest form opening is drawn', async (t) => {
  const ctx = await open(t, [app(), app({ id: 'a-2', name: 'Second', permissions: { bridges: {}, ai_chat: true } })]);
  const { page, state } = ctx;
  let release;
  state.hold.pipelines = new Promise((res) => { release = res; });
  const edit = (id) => [...doc(page).querySelectorAll('.app-edit-btn')].find((b) => b.dataset.appId === id).click();
  edit('a-1');
  await until(() => ctx.sent('GET', '/api/pipelines').length === 1, 3000, 'the first opening');
  delete state.hold.pipelines;
  edit('a-2');
  await until(() => page.$('register-app-form'), 3000, 'the second form');
  assert.equal(page.$('register-app-form').dataset.editId, 'a-2');
  release();
  await new Promise((res) => setTimeout(res, 50));
  assert.equal(page.$('register-app-form').dataset.editId, 'a-2');
  assert.equal(page.$('app-name').value, 'Second');

  // Cancel while a form loads: it is not drawn afterwards.
  state.hold.pipelines = new Promise((res) => { release = res; });
  page.click('register-app-btn');
  await until(() => ctx.sent('GET', '/api/pipelines').length === 3, 3000, 'the third opening');
  page.click('cancel-register-btn');
  release();
  await new Promise((res) => setTimeout(res, 50));
  assert.ok(page.$('register-app-section').classList.contains('hidden'));
  assert.equal(page.$('register-app-form'), null);
});

test('listeners act once through the current manager after a refresh', async (t) => {
  const ctx = await open(t);
  const { page } = ctx;
  const first = ctx.m();
  page.window.App.refreshCurrentView();
  await until(() => ctx.m() && ctx.m() !== first && ctx.m()._lastLoaded, 3000, 'the new manager');
  page.window.App.refreshCurrentView();
  await until(() => ctx.m()._lastLoaded, 3000, 'the third manager');
  const before = ctx.sent('POST', '/api/admin/applications/a-1/enable').length;
  const rotations = ctx.sent('POST', '/api/admin/applications/a-1/rotate-secret').length;
  doc(page).querySelector('.app-rotate-btn').click();
  await until(() => ctx.sent('POST', '/api/admin/applications/a-1/rotate-secret').length > rotations, 3000, 'rotation');
  await new Promise((res) => setTimeout(res, 50));
  assert.equal(ctx.sent('POST', '/api/admin/applications/a-1/rotate-secret').length, rotations + 1);
  assert.equal(ctx.sent('POST', '/api/admin/applications/a-1/enable').length, before);
});

test('ids go into paths as one segment; a dot id is refused in the notice', async (t) => {
  const ctx = await open(t, [app({ id: 'a/b?c' }), app({ id: '..', name: 'Dots' })]);
  const { page, world } = ctx;
  world.server.routes['POST /api/admin/applications/a%2Fb%3Fc/revoke'] = () => ({ body: {} });
  const confirmYes = (id, cls) => {
    [...doc(page).querySelectorAll('.app-revoke-btn')].find((b) => b.dataset.appId === id).click();
    [...doc(page).querySelectorAll('.' + cls)].find((b) => b.dataset.appId === id).click();
  };
  confirmYes('a/b?c', 'confirm-revoke-yes');
  await until(() => ctx.sent('POST', '/api/admin/applications/a%2Fb%3Fc/revoke').length === 1, 3000, 'the encoded path');
  await until(() => doc(page).querySelector('.app-revoke-btn'), 3000, 'redrawn');
  confirmYes('..', 'confirm-revoke-yes');
  await until(() => doc(page).querySelector('.app-notice.error-message'), 3000, 'the refusal');
  assert.equal(doc(page).querySelector('.app-notice.error-message').textContent, 'Failed to revoke: Invalid path segment: ".."');
  assert.equal(world.server.requests.filter((q) => q.path.startsWith('/api/admin/') && q.method === 'POST' && !q.path.includes('a%2F')).length, 0);
});
