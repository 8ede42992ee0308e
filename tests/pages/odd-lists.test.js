'use strict';
// Every area's list answers with entries that are not records among the
// valid ones: the odd entries are dropped, the records drawn, nothing fails.
const test = require('node:test');
const assert = require('node:assert/strict');
const { until, plain } = require('./support/page.js');
const { signedInPage } = require('./support/world.js');

// One null and one text among the records.
const odd = (first, ...rest) => [null, first, 'text', ...rest];

const APP = {
  id: 'a-1', name: 'ETL', auth_type: 'api_key', enabled: true, revoked_at: null, created_at: '2026-01-02T10:00:00Z',
  permissions: { bridges: {} }
};
const AUTH_TEMPLATE = {
  template_id: 'sql.mssql.auth', category: 'auth', template_description: 'MS SQL', match: { system: 'MSSQL' },
  requires: { secrets: odd({ key: 'mssql.host' }, { key: 'mssql.token' }) },
  options: odd({
    id: 'method', label: 'Method',
    choices: odd({ id: 'pw', label: 'Password', secrets: ['mssql.host'] }, { id: 'tok', label: 'Token', secrets: ['mssql.token'] })
  })
};
const DISCOVER_TEMPLATE = { template_id: 'sql.mssql.discover', category: 'discover', manual_collections: true, match: { system: 'MSSQL', job: 'discover' } };
const TOOL = { id: 't-1', name: 'slack', display_name: 'Slack', auth_type: 'none', enabled: true, endpoint_names: [] };
const FILE_REF = { id: 'f-1', name: 'prompt', display_name: 'Prompt', file_type: 'txt', content_size: 3 };

const json = (body) => () => ({ body });

const ROUTES = {
  'GET /api/admin/applications': json({ applications: odd(APP) }),
  'GET /api/bridges/status': json({ bridges: odd({ system: 'MSSQL', name: 'prod', display_name: 'Prod', configured_fields: [] }) }),
  'GET /api/pipelines': json({ pipelines: odd({ pipeline_id: 'p-1', pipeline_name: 'Nightly' }) }),
  'GET /api/reports': json({ reports: odd({ report_id: 'r-1', report_name: 'Sales', parameters: odd({ name: 'region' }) }) }),
  'GET /api/templates': json({ templates: odd(AUTH_TEMPLATE, DISCOVER_TEMPLATE) }),
  'GET /api/secrets/list': json({ secrets: [] }),
  'GET /api/collections/prod': json({ collections: odd({ collection_id: 'orders' }) }),
  'GET /api/admin/users': json({ users: odd({ assignment_id: 'u-1', display_name: 'Ann', email: 'ann@acme.test', role: 'Admin' }) }),
  'GET /api/tools': json(odd(TOOL)),
  'GET /api/tools/t-1': json({
    name: 'slack', display_name: 'Slack', definition: {
      endpoints: odd({ name: 'post', method: 'POST', path: '/chat', parameters: odd({ name: 'text', type: 'string', location: 'body' }) })
    }
  }),
  'GET /api/file-references': json(odd(FILE_REF)),
  'GET /api/pipelines/files': json({ files: odd({ file_id: 'f-1', file_name: 'a.csv', pipeline_id: 'p-1', pipeline_name: 'Nightly' }), total: 1 }),
  'GET /api/pipelines/p-1/audit': json({ entries: odd({ audit_id: 7, operation: 'update', step_name: 'write' }) }),
  'GET /api/pipelines/p-1/audit/stats': json({ entry_count: 1 }),
  'GET /api/pipelines/pending-approvals': json(odd({ pipeline_id: 'p-1', pipeline_name: 'Nightly' })),
  'GET /api/pipelines/p-1/status': json({ run: { run_id: 'r-1', status: 'completed', steps: odd({ name: 'Load' }, {}) } }),
  'GET /api/ai/context': json({ system_prompt: 'p', total_bridges: 1, bridges: odd({ display_name: 'Prod', system: 'MSSQL', name: 'prod' }) })
};

const texts = (page, selector) => [...page.document.querySelectorAll(selector)].map((e) => e.textContent.trim());
const view = (page, name) => page.window.App.switchView(name);
// An area is drawn once its container holds no loading text or skeleton.
const drawn = (page, id) => () => {
  const el = page.$(id);
  return el.textContent.trim() !== '' && !/Loading/.test(el.textContent) && !el.querySelector('.skeleton');
};

// [area, what the user does, the rows as drawn, the rows expected]
const CASES = [
  ['applications list', async (page) => {
    view(page, 'applications');
    await until(drawn(page, 'applications-list'), 3000, 'the list');
  }, (page) => texts(page, '#applications-list .list-item-title'), ['ETL']],

  ['applications builder lookups', async (page) => {
    view(page, 'applications');
    await until(() => page.document.querySelector('.app-edit-btn'), 3000, 'the list');
    page.click('register-app-btn');
    await until(() => page.$('register-app-form'), 3000, 'the register form');
  }, (page) => {
    const m = page.window.applicationsManager;
    return plain([m.bridges, m.pipelines, m.reports]);
  }, [['MSSQL.prod'], [{ id: 'p-1', name: 'Nightly' }], [{ id: 'r-1', name: 'Sales' }]]],

  ['bridges form from a template with odd options and choices', async (page) => {
    view(page, 'secrets');
    await until(() => page.document.querySelector('.integration-card'), 3000, 'the integrations');
    page.document.querySelector('.integration-card').click();
  }, (page) => [texts(page, '#bridge-form-fields .bridge-choice'),
    [...page.document.querySelectorAll('#bridge-secret-fields [name]')].map((e) => e.name)],
  [['Password', 'Token'], ['host']]],

  ['bridges list', async (page) => {
    view(page, 'secrets');
    await until(drawn(page, 'bridges-list'), 3000, 'the bridges');
  }, (page) => texts(page, '#bridges-list .bridge-card-title'), ['Prod']],

  ['tables of a bridge', async (page) => {
    view(page, 'collections');
    await until(() => page.document.querySelector('.collection-bridge-item'), 3000, 'the selector');
    page.document.querySelector('.collection-bridge-item').click();
    await until(drawn(page, 'collections-list'), 3000, 'the tables');
  }, (page) => texts(page, '#collections-list .list-item-title'), ['orders']],

  ['users', async (page) => {
    view(page, 'users');
    await until(drawn(page, 'users-list'), 3000, 'the users');
  }, (page) => texts(page, '#users-list .list-item-title'), ['Ann']],

  ['tools', async (page) => {
    view(page, 'tools');
    await until(drawn(page, 'tools-list'), 3000, 'the tools');
  }, (page) => texts(page, '#tools-list .list-item-title'), ['Slack']],

  ['a tool\'s endpoints and parameters in its test view', async (page) => {
    await page.window.toolsManager.showTestModal('t-1');
  }, (page) => [texts(page, '#tool-test-endpoint option'), texts(page, '#tool-test-params label')],
  [['post (POST /chat)'], ['text (body, string)']]],

  ['file references', async (page) => {
    view(page, 'file-refs');
    await until(drawn(page, 'file-refs-list'), 3000, 'the file references');
  }, (page) => texts(page, '#file-refs-list .list-item-title'), ['Prompt']],

  ['files', async (page) => {
    view(page, 'files');
    await until(() => page.$('files-list').querySelector('.run-file-row, .error-message, .text-muted'), 3000, 'the files');
  }, (page) => [...page.document.querySelectorAll('#files-list .download-global-file-btn')].map((b) => b.dataset.fileId), ['f-1']],

  ['report parameters', async (page) => {
    view(page, 'reports');
    await until(() => page.document.querySelector('.execute-report-btn'), 3000, 'the reports');
    page.document.querySelector('.execute-report-btn').click();
  }, (page) => [...page.document.querySelectorAll('#execute-report-form .report-param-input')].map((e) => e.name), ['region']],

  ['audit trail', async (page) => {
    view(page, 'pipelines');
    await until(() => page.window.pipelinesManager && page.window.pipelinesManager.audit, 3000, 'the pipelines');
    await page.window.pipelinesManager.audit.showAuditTrail('p-1');
  }, (page) => [...page.document.querySelectorAll('#pipeline-audit .view-audit-detail-btn')].map((b) => b.dataset.auditId), ['7']],

  ['run steps', async (page) => {
    view(page, 'pipelines');
    await until(() => page.window.pipelinesManager && page.window.pipelinesManager.runs, 3000, 'the pipelines');
    await page.window.pipelinesManager.runs.showRunStatus('p-1');
  }, (page) => texts(page, '#pipeline-run-status .pipeline-step-name'), ['Load', 'Step 2']],

  ['pending-approvals banner', async (page) => {
    await page.window.App._fetchGlobalPendingApprovals();
  }, (page) => [page.text('global-pending-approvals').includes('1 pipeline awaiting approval'),
    page.document.querySelector('.approval-banner-names').textContent], [true, 'Nightly']],

  ['connected apps', async (page) => {
    view(page, 'connected-apps');
    await until(() => drawn(page, 'pending-pairings-list')() && drawn(page, 'connected-apps-list')(), 3000, 'the lists');
  }, (page) => [texts(page, '#pending-pairings-list .list-item-title'), texts(page, '#connected-apps-list .list-item-title')],
  [['Cli'], ['Agent']]],

  ['chat context bridges', async (page) => {
    page.click('show-context-btn');
    await until(() => !/Loading/.test(page.text('context-content')), 3000, 'the context');
  }, (page) => texts(page, '#context-content li strong'), ['Prod']]
];

test('list answers with a null and a text among the records draw the records', async (t) => {
  const { world, page } = await signedInPage(t, { routes: ROUTES });
  Object.assign(world.shell.commands, {
    get_pending_pairings: () => odd({ app_name: 'Cli', pairing_code: '12345678', seconds_remaining: 30 }),
    get_connected_apps: () => odd({ app_id: 'c-1', app_name: 'Agent', connected_seconds_ago: 5, request_count: 1, last_activity_seconds_ago: 1 })
  });
  for (const [area, act, rows, expected] of CASES) {
    await t.test(area, async () => {
      await act(page);
      await until(() => JSON.stringify(rows(page)) === JSON.stringify(expected), 2000, area).catch(() => {});
      assert.deepEqual(rows(page), expected, area);
      const failures = texts(page, '.main-view.active .error-message').filter(Boolean);
      assert.deepEqual(failures, [], area);
    });
  }
});

test('a stored invoke or execute grant that is not a list grants nothing', async (t) => {
  const stored = { bridges: {}, pipelines: { invoke: 'all', create: true }, reports: { execute: { '*': true } } };
  const { world, page } = await signedInPage(t, {
    routes: Object.assign({}, ROUTES, {
      'GET /api/admin/applications': json({ applications: [Object.assign({}, APP, { permissions: stored })] }),
      'PUT /api/admin/applications/a-1': () => ({ status: 204 })
    })
  });
  view(page, 'applications');
  await until(() => page.document.querySelector('.app-edit-btn'), 3000, 'the list');
  page.document.querySelector('.app-edit-btn').click();
  await until(() => page.$('register-app-form'), 3000, 'the edit form');
  assert.equal(page.$('perm-pipeline-invoke').checked, false);
  assert.equal(page.$('perm-report-execute').checked, false);
  assert.equal(page.$('pipeline-scope-picker').classList.contains('hidden'), true);
  page.$('register-app-submit').click();
  await until(() => world.server.named('/api/admin/applications/a-1').length === 1, 3000, 'the update');
  assert.deepEqual(JSON.parse(world.server.named('/api/admin/applications/a-1')[0].body).permissions,
    { bridges: {}, pipelines: { create: true } });
});
