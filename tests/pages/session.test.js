'use strict';
// Only the newest answer draws, and a session's end takes every area back to
// its start: the shared helpers, and the areas' openings, saves and loads
// that finish after the user moved on.
const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, until } = require('./support/page.js');
const { signedInPage, deferred } = require('./support/world.js');
const { TEMPLATES } = require('../support/bridges-world.js');

const settle = () => new Promise((r) => setTimeout(r, 40));
const pick = (page, id, value) => {
  page.$(id).value = value;
  page.$(id).dispatchEvent(new page.window.Event('change', { bubbles: true }));
};
const offers = (page, id, value) => [...page.$(id).options].some((o) => o.value === value);

// A data-sync create form with the bridge "b" chosen and its containers drawn.
async function openSyncCreate(page) {
  await until(() => page.text('data-syncs-list').includes('No syncs defined'), 3000, 'syncs');
  page.click('create-sync-btn');
  await until(() => page.$('sync-definition-form'), 3000, 'create form');
  pick(page, 'sync-bridge-select', 'b');
  await until(() => offers(page, 'sync-container-select', 'dw'), 3000, 'containers');
}

test('turns: a turn is current until a newer one of its kind, an end, a reset, or its owner leaves', async () => {
  const page = await openPage({ shell: null });
  const { turns } = page.window.VelkUtils;
  let live = true;
  // Each case: the steps taken on a fresh set of turns, and which of the
  // named turns are current afterwards.
  const cases = [
    ['the only turn', (t) => ({ a: t.next('load') }), { a: true }],
    ['an older and a newer load', (t) => ({ a: t.next('load'), b: t.next('load') }), { a: false, b: true }],
    ['kinds are apart', (t) => ({ a: t.next('load'), b: t.next('edit') }), { a: true, b: true }],
    ['latest is the newest so far', (t) => { const a = t.next('form'); return { a, l: t.latest('form') }; }, { a: true, l: true }],
    ['latest before any turn', (t) => ({ l: t.latest('form') }), { l: true }],
    ['latest after a newer opening', (t) => { t.next('form'); const l = t.latest('form'); t.next('form'); return { l }; }, { l: false }],
    ['an end closes the kind', (t) => { const a = t.next('form'); t.end('form'); return { a, l: t.latest('form') }; }, { a: false, l: true }],
    ['a reset ends every turn taken before it', (t) => { const a = t.next('load'); const b = t.latest('edit'); t.reset(); return { a, b, c: t.next('load') }; },
      { a: false, b: false, c: true }],
    ['an owner the page dropped', (t) => { const a = t.next('load'); live = false; return { a }; }, { a: false }],
    ['kinds named like Object keys', (t) => ({ a: t.next('constructor'), b: t.latest('__proto__') }), { a: true, b: true }]
  ];
  for (const [name, steps, expected] of cases) {
    live = true;
    const t = turns(() => live);
    const made = steps(t);
    const got = {};
    for (const key of Object.keys(expected)) got[key] = made[key].current();
    assert.deepEqual(got, expected, name);
  }
  // Without an owner, only turns and resets decide.
  const plain = turns();
  const first = plain.next('x');
  assert.equal(first.current(), true);
  assert.equal(plain.alive(), true);
  page.close();
});

test('sign-ins end what was begun in them; the managers of one area share their turns', async () => {
  const page = await openPage({ shell: null });
  const u = page.window.VelkUtils;
  const state = (turn) => [turn.current(), turn.open()];
  const outside = u.signIn();
  const unbound = u.turns().next('signin');
  u.beginSignIn();
  const first = u.signIn();
  assert.equal(outside.current(), false, 'no sign-in was on');
  assert.equal(first.current(), true);

  // Two managers of one area; the first one's form is open and saving.
  let firstLive = true;
  const area = u.turns();
  const a = area.owned(() => firstLive);
  const b = area.owned(() => true);
  a.next('form');
  const saving = a.latest('form');
  assert.deepEqual(state(saving), [true, true]);
  firstLive = false;
  assert.deepEqual(state(saving), [false, true], 'its manager replaced: still open');
  assert.deepEqual(state(b.latest('form')), [true, true], 'the next manager sees the same form');
  b.next('form');
  assert.deepEqual(state(saving), [false, false], 'another form opened through the next manager');
  const later = b.latest('form');
  b.end('form');
  assert.deepEqual(state(later), [false, false], 'closed through the next manager');

  const open = b.next('form');
  u.endSignIn();
  assert.deepEqual(state(open), [false, false], 'sign-out');
  assert.equal(first.current(), false);
  assert.equal(unbound.current(), true, 'a turn taken while signed out outlives the sign-out');
  u.beginSignIn();
  assert.equal(first.current(), false, 'the next sign-in is another one');
  assert.equal(u.signIn().current(), true);
  assert.deepEqual(state(b.latest('form')), [true, true]);
  page.close();
});

test('keepStart puts back the start: nodes, attributes, texts and values; added nodes go, listeners stay', async () => {
  const page = await openPage({ shell: null });
  const { document, window } = page;
  const root = document.createElement('div');
  root.innerHTML = '<p id="k-p" class="hidden" data-x="1">start <b>text</b></p>' +
    '<input id="k-in" value="v0"><input id="k-box" type="checkbox"><textarea id="k-ta">t0</textarea>' +
    '<select id="k-sel"><option value="a">A</option><option value="b" selected>B</option></select><div id="k-box2"></div>' +
    '<div id="k-left" class="start"><span>start</span></div>';
  document.body.appendChild(root);
  const left = document.getElementById('k-left');
  const kept = window.VelkUtils.keepStart([root], [document.body], [left]);
  let clicks = 0;
  const p = document.getElementById('k-p');
  p.addEventListener('click', () => { clicks += 1; });

  p.classList.remove('hidden');
  p.removeAttribute('data-x');
  p.setAttribute('data-id', 'secret');
  p.style.color = 'red';
  p.innerHTML = 'Admin <i>data</i>';
  document.getElementById('k-in').value = 'typed';
  document.getElementById('k-box').checked = true;
  document.getElementById('k-ta').value = 'draft';
  document.getElementById('k-sel').value = 'a';
  document.getElementById('k-box2').appendChild(p);
  const modal = document.createElement('div');
  modal.id = 'k-added';
  document.body.appendChild(modal);
  left.className = 'changed';
  left.firstChild.textContent = 'kept';
  left.appendChild(document.createElement('i'));

  kept.restore();
  const again = document.getElementById('k-p');
  assert.equal(again, p, 'the same node');
  assert.equal(again.parentNode, root);
  assert.equal(again.outerHTML, '<p id="k-p" class="hidden" data-x="1">start <b>text</b></p>');
  assert.equal(document.getElementById('k-in').value, 'v0');
  assert.equal(document.getElementById('k-box').checked, false);
  assert.equal(document.getElementById('k-ta').value, 't0');
  assert.equal(document.getElementById('k-sel').value, 'b');
  assert.equal(document.getElementById('k-box2').childNodes.length, 0);
  assert.equal(document.getElementById('k-added'), null);
  assert.ok(document.getElementById('app-shell'), 'what the body had stays');
  assert.equal(left.parentNode, root, 'a node left alone stays in place');
  assert.equal(left.outerHTML, '<div id="k-left" class="changed"><span>kept</span><i></i></div>');
  again.click();
  assert.equal(clicks, 1);
  page.close();
});

// The late answers of each area. Each case opens something, lets its answer
// wait, moves on, then lets the answer come and checks what is drawn.
const LATE = [
  {
    area: 'Bridges: a late save closes only its own form',
    routes: (hold) => ({
      'GET /api/templates': () => ({ body: { templates: TEMPLATES } }),
      'GET /api/secrets/list': () => ({ body: { secrets: [] } }),
      'GET /api/bridges/status': () => ({ body: { bridges: [] } }),
      'POST /api/secrets/add': () => hold.promise.then(() => ({ body: { ok: true } }))
    }),
    async run(page, hold) {
      await until(() => page.document.querySelectorAll('.integration-card').length === 3, 3000, 'integrations');
      const cards = page.document.querySelectorAll('.integration-card');
      cards[1].click();
      page.$('bridge-name-input').value = 'first';
      page.document.querySelector('#bridge-secret-fields input').value = 'acct-1';
      page.$('bridge-form').dispatchEvent(new page.window.Event('submit', { cancelable: true, bubbles: true }));
      page.click('bridge-cancel-btn');
      cards[0].click();
      page.$('bridge-name-input').value = 'second';
      hold.resolve();
      await until(() => page.alerts.length === 1, 3000, 'the first save');
      assert.match(page.alerts[0], /bridge "first" configured successfully!/);
      assert.equal(page.$('bridge-modal').classList.contains('hidden'), false);
      assert.equal(page.$('bridge-name-input').value, 'second');
      assert.equal(page.text('bridge-modal-title'), 'Add SQL <b>Server</b> Bridge');
    }
  },
  {
    area: 'Bridges: the list draws only its newest render',
    routes: (hold) => {
      let n = 0;
      return {
        'GET /api/templates': () => ({ body: { templates: TEMPLATES } }),
        'GET /api/secrets/list': () => ({ body: { secrets: [] } }),
        'GET /api/bridges/status': () => {
          n += 1;
          const mine = n;
          if (mine === 2) return hold.promise.then(() => ({ body: { bridges: [{ system: 'NETSUITE', name: 'old', display_name: 'Old list' }] } }));
          return { body: { bridges: [{ system: 'NETSUITE', name: 'new', display_name: 'List ' + mine }] } };
        }
      };
    },
    async run(page, hold) {
      // The sign-in opened Bridges.
      await until(() => page.text('bridges-list').includes('List 1'), 3000, 'first list');
      const m = page.window.bridgeManager;
      const older = m.renderBridgesList();
      await settle();
      await m.renderBridgesList();
      assert.match(page.text('bridges-list'), /List 3/);
      hold.resolve();
      await older;
      assert.match(page.text('bridges-list'), /List 3/);
    }
  },
  {
    area: 'Applications: a late registration closes only its own form and still shows its credentials',
    routes: (hold) => ({
      'GET /api/admin/applications': () => ({ body: { applications: [] } }),
      'GET /api/bridges/status': () => ({ body: { bridges: [] } }),
      'GET /api/pipelines': () => ({ body: { pipelines: [] } }),
      'GET /api/reports': () => ({ body: { reports: [] } }),
      'POST /api/admin/applications': () => hold.promise.then(() => ({ body: { auth_type: 'api_key', api_key: 'k-1', api_key_prefix: 'k' } }))
    }),
    async run(page, hold) {
      page.window.App.switchView('applications');
      await until(() => page.window.applicationsManager && page.window.applicationsManager._lastLoaded, 3000, 'applications');
      page.click('register-app-btn');
      await until(() => page.$('app-name'), 3000, 'register form');
      page.$('app-name').value = 'First';
      page.document.querySelector('input[name="auth-type"][value="api_key"]').checked = true;
      page.$('register-app-form').dispatchEvent(new page.window.Event('submit', { cancelable: true, bubbles: true }));
      page.click('cancel-register-btn');
      page.click('register-app-btn');
      await until(() => page.$('app-name'), 3000, 'second form');
      page.$('app-name').value = 'Second, typed';
      hold.resolve();
      await until(() => page.$('app-credentials-modal') && !page.$('app-credentials-modal').classList.contains('hidden'), 3000, 'credentials');
      assert.equal(page.$('cred-api-key').value, 'k-1');
      assert.equal(page.$('register-app-section').classList.contains('hidden'), false);
      assert.equal(page.$('app-name').value, 'Second, typed');
    }
  },
  {
    area: 'Templates: only the newest Edit opening draws',
    routes: (hold) => ({
      'GET /api/templates': () => ({ body: { templates: [{ template_id: 'a.one.x', version: 1 }, { template_id: 'b.two.y', version: 1 }] } }),
      'GET /api/templates/a.one.x': () => hold.promise.then(() => ({ body: { template_json: { which: 'first' } } })),
      'GET /api/templates/b.two.y': () => ({ body: { template_json: { which: 'second' } } })
    }),
    async run(page, hold) {
      page.window.App.switchView('templates');
      await until(() => page.document.querySelectorAll('.template-edit-btn').length === 2, 3000, 'templates');
      const buttons = page.document.querySelectorAll('.template-edit-btn');
      buttons[0].click();
      await settle();
      buttons[1].click();
      await until(() => page.$('edit-template-modal'), 3000, 'the second dialog');
      hold.resolve();
      await settle();
      assert.equal(page.document.querySelectorAll('#edit-template-modal').length, 1);
      assert.equal(page.document.querySelector('.edit-template-title').textContent, 'Edit: b.two.y');
      assert.match(page.document.querySelector('.template-json-editor').value, /second/);
    }
  },
  {
    area: 'Audit: a day count past the calendar alerts like every failed delete, and sends nothing',
    prompts: ['3', '99999999999'],
    routes: () => ({
      'GET /api/pipelines': () => ({ body: { pipelines: [] } }),
      'GET /api/pipelines/audit/dashboard': () => ({ body: { entries: [], summary: {} } }),
      'DELETE /api/pipelines/audit/bulk-delete': () => ({ body: { deleted_count: 1 } })
    }),
    async run(page, hold, world) {
      page.window.App.switchView('pipelines');
      await until(() => page.window.pipelinesManager && page.window.pipelinesManager._lastLoaded, 3000, 'pipelines');
      await page.window.pipelinesManager.audit.bulkDeleteAudit();
      assert.equal(page.alerts.length, 1);
      assert.match(page.alerts[0], /^Delete failed: /);
      assert.equal(world.server.named('/api/pipelines/audit/bulk-delete').length, 0);
    }
  },
  {
    area: 'Audit: a trail answering after the header refresh replaced its manager draws nothing',
    routes: (hold) => ({
      'GET /api/pipelines': () => ({ body: { pipelines: [] } }),
      'GET /api/pipelines/p1/audit': () => hold.promise.then(() => ({ body: { entries: [{ audit_id: 1, step_name: 'late step' }] } })),
      'GET /api/pipelines/p1/audit/stats': () => ({ body: {} })
    }),
    async run(page, hold) {
      page.window.App.switchView('pipelines');
      await until(() => page.window.pipelinesManager && page.window.pipelinesManager._lastLoaded, 3000, 'pipelines');
      const old = page.window.pipelinesManager;
      const trail = old.audit.showAuditTrail('p1');
      page.click('refresh-cache-btn');
      await until(() => page.window.pipelinesManager && page.window.pipelinesManager !== old, 3000, 'new manager');
      page.$('pipeline-audit').textContent = 'kept';
      hold.resolve();
      await trail;
      assert.equal(page.text('pipeline-audit'), 'kept');
    }
  }
];

for (const c of LATE) {
  test(c.area, async (t) => {
    const hold = deferred();
    const answers = (c.prompts || []).slice();
    const { world, page } = await signedInPage(t, {
      routes: c.routes(hold),
      prepare(window) {
        window.prompt = () => answers.shift();
        window.confirm = () => true;
      }
    });
    await c.run(page, hold, world);
  });
}

test('sign-out: a load of the ended session draws nothing, and the areas are at their start', async (t) => {
  const hold = deferred();
  const { page } = await signedInPage(t, {
    routes: {
      'GET /api/admin/users': () => hold.promise.then(() => ({ body: { users: [{ assignment_id: 'u1', display_name: 'Late admin user' }] } })),
      'GET /api/reports': () => ({ body: { reports: [{ report_id: 'r1', report_name: 'Admin report', parameters: [] }] } })
    }
  });
  page.window.App.switchView('reports');
  await until(() => page.document.querySelector('.execute-report-btn'), 3000, 'reports');
  page.document.querySelector('.execute-report-btn').click();
  assert.equal(page.$('execute-report-section').classList.contains('hidden'), false);
  page.window.App.switchView('users');
  await settle();
  page.click('logout-btn');
  await until(() => page.shell.named('clear_tessmar_auth').length === 1, 3000, 'sign-out');
  hold.resolve();
  await settle();
  assert.equal(page.text('users-list').includes('Late admin user'), false);
  assert.equal(page.$('execute-report-section').classList.contains('hidden'), true);
  assert.equal(page.text('execute-report-title'), 'Execute Report');
  assert.equal(page.document.documentElement.outerHTML.includes('Admin report'), false);
});

// Sections left open across the header's refresh act through the new
// manager. Each case opens a section, refreshes, then uses the section.
const AFTER_REFRESH = [
  {
    what: 'Reports: Run Report of an open execute form',
    view: 'reports', prop: 'reportsManager',
    routes: {
      'GET /api/reports': () => ({ body: { reports: [{ report_id: 'r1', report_name: 'Sales', parameters: [] }] } }),
      'POST /api/reports/r1/execute': () => ({ body: { result_type: 'single_value', value: 42 } })
    },
    open: async (page) => {
      await until(() => page.document.querySelector('.execute-report-btn'), 3000, 'reports');
      page.document.querySelector('.execute-report-btn').click();
    },
    act: async (page, server) => {
      page.document.querySelector('.report-exec-form').dispatchEvent(new page.window.Event('submit', { cancelable: true, bubbles: true }));
      await until(() => page.text('report-results').includes('42'), 3000, 'results');
      assert.equal(server.named('/api/reports/r1/execute').length, 1);
    }
  },
  {
    what: 'Data Syncs: Preview and Execute Sync of an open preview',
    view: 'data-syncs', prop: 'dataSyncManager',
    routes: {
      'GET /api/data-syncs': () => ({ body: { syncs: [{ sync_id: 's1', sync_name: 'Orders' }] } }),
      'POST /api/data-syncs/s1/preview': () => ({ body: { diff_id: 'd1', inserts: 1 } }),
      'POST /api/data-syncs/s1/execute': () => ({ body: { inserts: 1 } })
    },
    open: async (page) => {
      await until(() => page.document.querySelector('.preview-sync-btn'), 3000, 'syncs');
      page.document.querySelector('.preview-sync-btn').click();
      page.$('sync-paste-data').value = '[{"id": 1}]';
    },
    act: async (page, server) => {
      page.click('sync-preview-btn');
      await until(() => page.document.querySelector('.sync-diff-tile'), 3000, 'diff');
      page.window.App.refreshCurrentView();
      await until(() => page.window.dataSyncManager && page.window.dataSyncManager._lastLoaded, 3000, 'another manager');
      page.click('sync-execute-btn');
      await until(() => server.named('/api/data-syncs/s1/execute').length === 1, 3000, 'execute');
      assert.deepEqual(JSON.parse(server.named('/api/data-syncs/s1/execute')[0].body), { diff_id: 'd1' });
    }
  },
  {
    what: 'Data Syncs: saving an open edit form changes the sync, not a new one',
    view: 'data-syncs', prop: 'dataSyncManager',
    routes: {
      'GET /api/data-syncs': () => ({ body: { syncs: [{ sync_id: 's1', sync_name: 'Orders', bridge_name: 'b', containers: ['db'], collection: 't' }] } }),
      'GET /api/bridges/status': () => ({ body: { bridges: [{ name: 'b', system: 'MSSQL' }] } }),
      'PUT /api/data-syncs/s1': () => ({ body: {} }),
      'POST /api/data-syncs': () => ({ status: 409, body: { detail: 'exists' } })
    },
    open: async (page) => {
      await until(() => page.document.querySelector('.edit-sync-btn'), 3000, 'syncs');
      page.document.querySelector('.edit-sync-btn').click();
      // The target is chosen once discovery has answered (here: failed).
      await until(() => page.$('sync-collection-select') && page.$('sync-collection-select').value === '__custom__', 3000, 'edit form');
    },
    act: async (page, server) => {
      page.$('sync-definition-form').dispatchEvent(new page.window.Event('submit', { cancelable: true, bubbles: true }));
      await until(() => server.named('/api/data-syncs/s1').length === 1, 3000, 'the update');
      assert.equal(server.requests.filter((r) => r.method === 'POST' && r.path === '/api/data-syncs').length, 0);
    }
  },
  {
    what: 'Data Syncs: a create form\'s container and table picked after it are saved',
    view: 'data-syncs', prop: 'dataSyncManager',
    routes: {
      'GET /api/data-syncs': () => ({ body: { syncs: [] } }),
      'GET /api/bridges/status': () => ({ body: { bridges: [{ name: 'b', system: 'PG' }] } }),
      'POST /api/execute': () => ({ body: { containers: ['db', 'dw'], collections: [{ name: 't', container_id: 'db' }, { name: 'facts', container_id: 'dw' }] } }),
      'POST /api/data-syncs': () => ({ body: {} })
    },
    open: async (page) => {
      await openSyncCreate(page);
      page.$('sync-definition-form').elements.namedItem('sync_id').value = 'new_one';
      page.$('sync-definition-form').elements.namedItem('sync_name').value = 'Typed name';
    },
    act: async (page, server) => {
      pick(page, 'sync-container-select', 'dw');
      await until(() => offers(page, 'sync-collection-select', 'facts'), 3000, 'tables');
      pick(page, 'sync-collection-select', 'facts');
      page.$('sync-definition-form').dispatchEvent(new page.window.Event('submit', { cancelable: true, bubbles: true }));
      await until(() => server.requests.some((r) => r.method === 'POST' && r.path === '/api/data-syncs'), 3000, 'the create');
      const sent = JSON.parse(server.requests.find((r) => r.method === 'POST' && r.path === '/api/data-syncs').body);
      assert.deepEqual([sent.sync_id, sent.sync_name, sent.bridge_name, sent.containers, sent.collection],
        ['new_one', 'Typed name', 'b', ['dw'], 'facts']);
      // The new manager asks the bridge's own system.
      assert.deepEqual(server.named('/api/execute').map((r) => JSON.parse(r.body).velk.system), ['PG', 'PG']);
    }
  },
  {
    what: 'Data Syncs: Auto-Map of an open form keeps the read-only marks of its columns',
    view: 'data-syncs', prop: 'dataSyncManager',
    routes: {
      'GET /api/data-syncs': () => ({ body: { syncs: [] } }),
      'GET /api/bridges/status': () => ({ body: { bridges: [{ name: 'b', system: 'PG' }] } }),
      'POST /api/execute': () => ({ body: { containers: ['dw'], collections: [{ name: 'facts', container_id: 'dw' }],
        fields: [{ name: 'id', collection_id: 'facts', writable: false }, { name: 'total', collection_id: 'facts' }] } }),
      'POST /api/data-syncs/suggest-mapping': () => ({ body: { mappings: [{ source: 'ID', target: 'id' }, { source: 'SUM', target: 'total' }] } })
    },
    open: async (page) => {
      await openSyncCreate(page);
      pick(page, 'sync-container-select', 'dw');
      pick(page, 'sync-collection-select', 'facts');
      await until(() => page.document.querySelector('.sync-readonly'), 3000, 'the columns');
    },
    act: async (page) => {
      page.click('sync-automap-btn');
      await until(() => page.text('sync-mapping-status') === 'Mapped 2 column(s).', 3000, 'the mappings');
      assert.deepEqual([...page.document.querySelectorAll('.sync-readonly .sync-map-target')].map((i) => i.value), ['id']);
    }
  },
  {
    what: 'Data Syncs: an edit form whose discovery was under way gets its target',
    view: 'data-syncs', prop: 'dataSyncManager',
    routes: (() => {
      let asked = 0;
      return {
        'GET /api/data-syncs': () => ({ body: { syncs: [{ sync_id: 's1', sync_name: 'Orders', bridge_name: 'b', containers: ['dw'], collection: 'facts' }] } }),
        'GET /api/bridges/status': () => ({ body: { bridges: [{ name: 'b', system: 'PG' }] } }),
        'POST /api/execute': () => {
          asked += 1;
          const schema = { body: { containers: ['db', 'dw'], collections: [{ name: 'facts', container_id: 'dw' }] } };
          // The first manager's discovery answers after the refresh.
          return asked === 1 ? new Promise((r) => setTimeout(() => r(schema), 300)) : schema;
        },
        'PUT /api/data-syncs/s1': () => ({ body: {} })
      };
    })(),
    open: async (page) => {
      await until(() => page.document.querySelector('.edit-sync-btn'), 3000, 'syncs');
      page.document.querySelector('.edit-sync-btn').click();
      await until(() => page.$('sync-container-select') && page.$('sync-container-select').textContent === 'Discovering...', 3000, 'edit form');
    },
    act: async (page, server) => {
      await until(() => page.$('sync-container-select').value === 'dw' && page.$('sync-collection-select').value === 'facts', 3000, 'the target');
      page.$('sync-definition-form').dispatchEvent(new page.window.Event('submit', { cancelable: true, bubbles: true }));
      await until(() => server.named('/api/data-syncs/s1').length === 1, 3000, 'the update');
      const sent = JSON.parse(server.named('/api/data-syncs/s1')[0].body);
      assert.deepEqual([sent.containers, sent.collection], [['dw'], 'facts']);
    }
  },
  {
    what: 'Applications: + Add Bridge of an open edit form offers the bridges',
    view: 'applications', prop: 'applicationsManager',
    routes: {
      'GET /api/admin/applications': () => ({ body: { applications: [{ id: 'a1', name: 'ETL', auth_type: 'api_key', enabled: true, permissions: {} }] } }),
      'GET /api/bridges/status': () => ({ body: { bridges: [{ system: 'pg', name: 'main' }] } }),
      'GET /api/pipelines': () => ({ body: { pipelines: [] } }),
      'GET /api/reports': () => ({ body: { reports: [] } })
    },
    open: async (page) => {
      await until(() => page.document.querySelector('.app-edit-btn'), 3000, 'applications');
      page.document.querySelector('.app-edit-btn').click();
      await until(() => page.$('add-bridge-perm-btn'), 3000, 'edit form');
    },
    act: async (page) => {
      await until(() => page.window.applicationsManager._listsLoaded, 3000, 'the lists');
      page.click('add-bridge-perm-btn');
      const options = [...page.document.querySelectorAll('#bridge-perms-list .bridge-select option')].map((o) => o.value);
      assert.deepEqual(options, ['', 'pg.main']);
    }
  }
];

for (const c of AFTER_REFRESH) {
  test('after the header refresh: ' + c.what, async (t) => {
    const { world, page } = await signedInPage(t, { routes: c.routes });
    page.window.App.switchView(c.view);
    await c.open(page);
    const old = page.window[c.prop];
    page.click('refresh-cache-btn');
    await until(() => page.window[c.prop] && page.window[c.prop] !== old && page.window[c.prop]._lastLoaded, 3000, 'a new manager');
    await c.act(page, world.server);
  });
}
