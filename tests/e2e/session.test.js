'use strict';
// One sign-in's views against the next through the real window: what an
// Admin opened, typed and ran in every area is gone when a Reader signs in,
// late answers of the Admin's session draw nothing, and sections left open
// across the header's refresh keep working.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { waitFor, clickShown } = require('../support/harness');
const { worldForFile } = require('../support/tessmar');

const world = worldForFile({ roles: ['Admin'] });

const ADMIN_CLAIMS = { preferred_username: 'ann@acme.test', name: 'Ann', tid: 't-1', oid: 'o-admin' };
const READER_CLAIMS = { preferred_username: 'rita@acme.test', name: 'Rita', tid: 't-1', oid: 'o-reader' };
// Every text of the Admin's data carries it.
const MARK = 'ZQ-';

const js = (script, ...args) => world.driver.executeScript(script, ...args);
const click = (id) => js('document.getElementById(arguments[0]).click()', id);
const clickSel = (sel) => clickShown(world.driver, sel);
const text = (id) => js('var e = document.getElementById(arguments[0]); return e ? e.textContent : null', id);
const setValue = (id, value) => js('var e = document.getElementById(arguments[0]); e.value = arguments[1];' +
  'e.dispatchEvent(new Event("input", { bubbles: true }))', id, value);
const contains = (id, needle) => js('var e = document.getElementById(arguments[0]); ' +
  'return !!e && e.textContent.indexOf(arguments[1]) >= 0', id, needle);
const has = (sel) => js('return !!document.querySelector(arguments[0])', sel);
const until = (check, what, timeoutMs = 10000) => waitFor(check, { what, timeoutMs });
const sent = (method, path) => world.standin.named(method, path);

// Where the mark still is: markup, attributes, and typed values.
const marked = () => js(`var found = [];
  var html = document.documentElement.outerHTML;
  var at = html.indexOf(arguments[0]);
  if (at >= 0) found.push(html.slice(Math.max(0, at - 120), at + 40));
  document.querySelectorAll('input, textarea').forEach(function (e) {
    if (String(e.value).indexOf(arguments[0]) >= 0) found.push((e.id || e.className) + '=' + e.value);
  });
  return found;`, MARK);

// The signed-in user's token, while that user is the Admin.
const isAdmin = (req) => world.tessmar.roles.indexOf('Admin') !== -1 && world.tessmar.authorized(req);

function json(res, status, value) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(value === undefined ? '' : JSON.stringify(value));
}

// A route answering the Admin's data to the Admin's token and `other` to anyone else.
function route(method, path, adminValue, other) {
  world.standin.on(method, path, (req, res) => json(res, 200, isAdmin(req) ? adminValue : other));
}

const TOOL = {
  name: 'zq_tool', display_name: 'ZQ-tool', base_url: 'https://zq.test', auth_type: 'bearer_token', timeout: 30, enabled: true,
  definition: {
    auth: { type: 'bearer_token', secret_ref: 'tool.zq_tool.token' },
    endpoints: [{ name: 'send', method: 'POST', path: '/send', parameters: [{ name: 'text', type: 'string', location: 'body', required: true }] }]
  }
};

// The report run held back until the test lets it answer.
let heldRun = null;

function scriptServer() {
  const s = world.standin;
  route('GET', '/api/templates', {
    templates: [
      { template_id: 'auth.mssql', category: 'auth', version: 1, match: { system: 'MSSQL' },
        requires: { secrets: [{ key: 'mssql.host' }] }, template_description: 'ZQ-MSSQL' },
      { template_id: 'discover.mssql', category: 'discover', version: 1, manual_collections: true, match: { system: 'MSSQL', job: 'discover' } }
    ]
  }, { templates: [] });
  route('GET', '/api/templates/auth.mssql', { template_json: { note: 'ZQ-template-json' } }, { template_json: {} });
  route('GET', '/api/secrets/list', { secrets: ['mssql.prod.host'] }, { secrets: [] });
  route('GET', '/api/bridges/status', { bridges: [{ system: 'MSSQL', name: 'prod', display_name: 'ZQ-bridge', configured_fields: ['host'] }] }, { bridges: [] });
  route('GET', '/api/collections/prod', { collections: [{ collection_id: 'ZQ-table' }] }, { collections: [] });
  route('GET', '/api/reports', { reports: [{ report_id: 'r1', report_name: 'ZQ-report', parameters: [], queries: [] }] }, { reports: [] });
  let runs = 0;
  s.on('POST', '/api/reports/r1/execute', (req, res) => {
    runs += 1;
    const answer = () => json(res, 200, { result_type: 'table', data: [{ cell: 'ZQ-result-' + runs }] });
    if (runs === 1) return answer();
    heldRun = answer;
    return undefined;
  });
  route('GET', '/api/pipelines', { pipelines: [{ pipeline_id: 'p1', pipeline_name: 'ZQ-pipeline', trigger_type: 'manual' }] }, { pipelines: [] });
  route('GET', '/api/pipelines/p1', { pipeline_id: 'p1', pipeline_name: 'ZQ-pipeline', yaml_definition: 'steps: ZQ-yaml' }, {});
  route('GET', '/api/pipelines/p1/runs', { runs: [] }, { runs: [] });
  route('GET', '/api/pipelines/p1/files', { files: [] }, { files: [] });
  route('GET', '/api/pipelines/pending-approvals', [{ pipeline_id: 'p1', pipeline_name: 'ZQ-approval', run_id: 'run-1' }], []);
  route('GET', '/api/pipelines/files', {
    files: [{ file_id: 'f1', file_name: 'ZQ-file.csv', pipeline_id: 'p1', pipeline_name: 'ZQ-pipeline', file_type: 'csv' }], total: 1
  }, { files: [], total: 0 });
  route('GET', '/api/file-references', [{ id: 'ref1', name: 'zq_ref', display_name: 'ZQ-ref', file_type: 'txt' }], []);
  route('GET', '/api/file-references/ref1', { id: 'ref1', name: 'zq_ref', display_name: 'ZQ-ref', file_type: 'txt', content: 'ZQ-content' }, {});
  s.on('PUT', '/api/file-references/ref1', (req, res) => json(res, 200, {}));
  route('GET', '/api/data-syncs', { syncs: [{ sync_id: 's1', sync_name: 'ZQ-sync', bridge_name: 'prod', containers: ['db'], collection: 't' }] }, { syncs: [] });
  s.on('POST', '/api/data-syncs/s1/preview', (req, res) => json(res, 200, { diff_id: 'd1', inserts: 1, updates: 0, deletes: 0, unchanged: 0 }));
  route('GET', '/api/admin/users', { users: [{ assignment_id: 'u1', display_name: 'ZQ-user', email: 'zq@acme.test', role: 'Reader' }] }, { users: [] });
  route('GET', '/api/admin/applications', { applications: [{ id: 'a1', name: 'ZQ-app', auth_type: 'api_key', enabled: true }] }, { applications: [] });
  route('GET', '/api/tools', [{ id: 't1', name: 'zq_tool', display_name: 'ZQ-tool', auth_type: 'bearer_token', enabled: true, endpoint_names: ['send'] }], []);
  route('GET', '/api/tools/t1', TOOL, {});
  s.on('POST', '/api/tools/t1/set-secret', (req, res) => json(res, 200, { stored: true }));
  s.on('POST', '/api/tools/t1/invoke', (req, res) => json(res, 200, { status: 200, body: { ok: true } }));
  route('GET', '/api/admin/signing-secret', { signing_secret: 'ZQ-signing-secret' }, {});
  route('GET', '/api/admin/telemetry', { enabled: true, env_enabled: true }, {});
  route('GET', '/api/status', { uptime_seconds: 60 }, { uptime_seconds: 60 });
  route('GET', '/api/updates/check', { update_available: false, message: 'ZQ-no-updates', current_version: 'ZQ-1.0' },
    { update_available: false, message: 'No updates available', current_version: '1.0' });
}

async function visit(view) {
  await clickSel('.nav-item[data-view="' + view + '"]');
  await until(() => js('return document.getElementById("view-" + arguments[0]).classList.contains("active")', view), view);
}

async function signInAs(roles, claims) {
  await world.tessmar.signIn(world.driver, { roles, claims });
}

// The sections a session opens; at a sign-in each is as the page started.
const CLOSED = ['bridge-modal', 'collections-manager-card', 'execute-report-section', 'pipeline-detail-section',
  'pending-approvals-container', 'global-pending-approvals', 'file-ref-editor-section', 'sync-preview-section',
  'sync-results-section', 'invite-user-section', 'register-app-section', 'tool-detail-section', 'create-tool-section',
  'settings-signing-secret-card', 'settings-telemetry-card'];

test('after an Admin filled every area and signed out, a Reader sees none of it', async () => {
  scriptServer();
  await signInAs(['Admin'], ADMIN_CLAIMS);

  // Bridges: the list, and a bridge form with something typed.
  await until(() => has('#bridges-list .bridge-card'), 'bridges');
  await clickSel('#integrations-list .integration-card');
  await until(() => has('#bridge-secret-fields input'), 'bridge form');
  await js('document.querySelector("#bridge-secret-fields input").value = "ZQ-typed-host"');

  // Tables: a bridge's tables.
  await visit('collections');
  await until(() => has('.collection-bridge-item'), 'table bridges');
  await clickSel('.collection-bridge-item');
  await until(() => contains('collections-list', 'ZQ-table'), 'tables');

  // Templates: the edit dialog.
  await visit('templates');
  await until(() => has('.template-edit-btn'), 'templates');
  await clickSel('.template-edit-btn');
  await until(() => has('#edit-template-modal'), 'template dialog');

  // Reports: a run's results, and a second run still on its way.
  await visit('reports');
  await until(() => has('.execute-report-btn'), 'reports');
  await clickSel('.execute-report-btn');
  await clickSel('.report-run-btn');
  await until(() => contains('report-results', 'ZQ-result-1'), 'report results');
  await clickSel('.report-run-btn');
  await until(() => heldRun, 'the held run');

  // Pipelines: the detail with its YAML and the Admin's cancel button; the approvals panel.
  await visit('pipelines');
  await until(() => has('.view-pipeline-btn'), 'pipelines');
  await clickSel('.view-pipeline-btn');
  await until(async () => (await contains('pipeline-detail', 'ZQ-yaml')) && has('.cancel-pipeline-btn'), 'pipeline detail');
  await until(() => contains('global-pending-approvals', 'ZQ-approval'), 'approvals banner');
  await until(() => contains('pending-approvals-container', 'ZQ-approval'), 'approvals panel');

  // Files: the list with a search typed.
  await visit('files');
  await until(() => contains('files-list', 'ZQ-file.csv'), 'files');
  await setValue('files-search-input', 'ZQ-search');

  // File references: the editor with edits.
  await visit('file-refs');
  await until(() => has('.file-ref-edit-btn'), 'file refs');
  await clickSel('.file-ref-edit-btn');
  await until(() => has('#file-ref-content-editor'), 'editor');
  await setValue('file-ref-content-editor', 'ZQ-edited');

  // Data syncs: the preview with pasted data and its diff.
  await visit('data-syncs');
  await until(() => has('.preview-sync-btn'), 'syncs');
  await clickSel('.preview-sync-btn');
  await setValue('sync-paste-data', '[{"id": "ZQ-row"}]');
  await click('sync-preview-btn');
  await until(() => has('#sync-diff-summary .sync-diff-tile'), 'diff');

  // Users: the invite form with an address typed.
  await visit('users');
  await until(() => contains('users-list', 'ZQ-user'), 'users');
  await click('invite-user-btn');
  await setValue('invite-email', 'ZQ-invitee@acme.test');

  // Applications: the register form with a name typed.
  await visit('applications');
  await until(() => contains('applications-list', 'ZQ-app'), 'applications');
  await click('register-app-btn');
  await until(() => has('#app-name'), 'register form');
  await setValue('app-name', 'ZQ-new-app');

  // Tools: the detail with a credential typed.
  await visit('tools');
  await until(() => has('.tool-view-btn'), 'tools');
  await clickSel('.tool-view-btn');
  await until(() => has('.tool-secret-row input'), 'tool detail');
  await js('document.querySelector(".tool-secret-row input").value = "ZQ-token"');

  // Settings: the revealed signing secret.
  await click('header-settings-btn');
  await until(() => has('#reveal-signing-secret-btn'), 'settings');
  await click('reveal-signing-secret-btn');
  await until(() => contains('signing-secret-content', 'ZQ-signing-secret'), 'signing secret');

  // Updates: a check's result. Chat: a message typed, not sent.
  await visit('updates');
  await until(() => contains('server-update-result', 'ZQ-no-updates'), 'updates');
  await visit('chat');
  await setValue('chat-input', 'ZQ-draft');

  assert.ok((await marked()).length > 0, 'the Admin session is on the page');

  await world.tessmar.signOut(world.driver);
  assert.deepEqual(await marked(), []);
  await signInAs(['Reader'], READER_CLAIMS);
  assert.deepEqual(await marked(), []);
  for (const id of CLOSED) {
    assert.ok(await js('var e = document.getElementById(arguments[0]); return !e || e.classList.contains("hidden")', id), id + ' closed');
  }
  assert.equal(await has('#edit-template-modal'), false);
  assert.equal(await has('.cancel-pipeline-btn'), false);

  // The Admin's report run answers now: nothing of it is drawn.
  heldRun();
  const runs = () => world.standin.named('POST', '/api/reports/r1/execute').length;
  assert.equal(runs(), 2);
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await marked(), []);

  // Every area the Reader opens starts from its list.
  for (const view of ['secrets', 'collections', 'templates', 'reports', 'pipelines', 'files', 'file-refs', 'data-syncs',
    'connected-apps', 'updates', 'chat']) {
    await visit(view);
  }
  await click('header-settings-btn');
  await until(() => contains('user-info', 'rita@acme.test'), 'reader settings');
  await until(() => contains('server-update-result', 'No updates available'), 'reader updates');
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await marked(), []);
  await world.tessmar.signOut(world.driver);
});

test('after the header refresh, Store, Invoke and Save of the open sections send their requests', async () => {
  await signInAs(['Admin'], ADMIN_CLAIMS);
  const refresh = async (prop) => {
    const before = world.standin.requests.length;
    await js('window.__oldManager = window[arguments[0]]', prop);
    await click('refresh-cache-btn');
    await until(() => js('return !!window[arguments[0]] && window[arguments[0]] !== window.__oldManager && ' +
      'window[arguments[0]]._lastLoaded > 0', prop), 'a new ' + prop);
    assert.ok(world.standin.requests.length > before);
  };

  // The tool detail: a credential stored through the new manager.
  await visit('tools');
  await until(() => has('.tool-view-btn'), 'tools');
  await clickSel('.tool-view-btn');
  await until(() => has('.tool-secret-row input'), 'tool detail');
  await refresh('toolsManager');
  await js('document.querySelector(".tool-secret-row input").value = "tok-1"');
  await clickSel('.tool-secret-store-btn');
  await until(() => sent('POST', '/api/tools/t1/set-secret').length === 1, 'the stored credential');
  assert.deepEqual(JSON.parse(sent('POST', '/api/tools/t1/set-secret')[0].body), { field: 'token', value: 'tok-1' });

  // The test view: invoked with what was typed before the refresh.
  await clickSel('.tool-test-btn');
  await until(() => has('.tool-test-param'), 'test view');
  await js('document.querySelector(".tool-test-param").value = "hello"');
  await refresh('toolsManager');
  await click('tool-invoke-btn');
  await until(() => sent('POST', '/api/tools/t1/invoke').length === 1, 'the invocation');
  assert.deepEqual(JSON.parse(sent('POST', '/api/tools/t1/invoke')[0].body), { endpoint_name: 'send', parameters: { text: 'hello' } });
  await until(() => contains('tool-test-output', '"ok": true'), 'the response');

  // The create form goes on numbering its endpoints.
  await click('create-tool-btn');
  await refresh('toolsManager');
  await click('add-endpoint-btn');
  assert.deepEqual(await js('return Array.prototype.map.call(document.querySelectorAll("#endpoints-list .endpoint-entry-header strong"),' +
    ' function (e) { return e.textContent; })'), ['Endpoint 1', 'Endpoint 2']);

  // The file-reference editor: the edits are saved, not dropped.
  await visit('file-refs');
  await until(() => has('.file-ref-edit-btn'), 'file refs');
  await clickSel('.file-ref-edit-btn');
  await until(() => has('#file-ref-content-editor'), 'editor');
  await setValue('file-ref-content-editor', 'edited before the refresh');
  await refresh('fileReferencesManager');
  assert.equal(await js('return document.getElementById("file-ref-content-editor").value'), 'edited before the refresh');
  await click('save-file-ref-btn');
  await until(() => sent('PUT', '/api/file-references/ref1').length === 1, 'the save');
  assert.deepEqual(JSON.parse(sent('PUT', '/api/file-references/ref1')[0].body), { content: 'edited before the refresh' });
  await until(async () => (await text('file-ref-editor-status')) === 'Saved successfully', 'saved');

  // The data-sync create form: a container and a table picked after the
  // refresh are saved with what was typed before it.
  world.standin.on('POST', '/api/execute', (req, res) => json(res, 200, {
    containers: ['db', 'dw'], collections: [{ name: 't', container_id: 'db' }, { name: 'facts', container_id: 'dw' }]
  }));
  world.standin.on('POST', '/api/data-syncs', (req, res) => json(res, 200, {}));
  const pick = (id, value) => js('var e = document.getElementById(arguments[0]); e.value = arguments[1];' +
    'e.dispatchEvent(new Event("change", { bubbles: true }))', id, value);
  const hasOption = (id, value) => js('var e = document.getElementById(arguments[0]), v = arguments[1];' +
    ' return !!e && Array.prototype.some.call(e.options, function (o) { return o.value === v; })', id, value);
  await visit('data-syncs');
  await until(() => has('.edit-sync-btn'), 'syncs');
  await click('create-sync-btn');
  await until(() => has('#sync-definition-form'), 'sync form');
  await js('var f = document.getElementById("sync-definition-form"); f.elements.namedItem("sync_id").value = "new_sync";' +
    ' f.elements.namedItem("sync_name").value = "Typed before"');
  await pick('sync-bridge-select', 'prod');
  await until(() => hasOption('sync-container-select', 'dw'), 'containers');
  await refresh('dataSyncManager');
  await pick('sync-container-select', 'dw');
  await until(() => hasOption('sync-collection-select', 'facts'), 'tables after the refresh');
  await pick('sync-collection-select', 'facts');
  await click('sync-save-btn');
  await until(() => sent('POST', '/api/data-syncs').length === 1, 'the create');
  const created = JSON.parse(sent('POST', '/api/data-syncs')[0].body);
  assert.deepEqual([created.sync_id, created.sync_name, created.bridge_name, created.containers, created.collection],
    ['new_sync', 'Typed before', 'prod', ['dw'], 'facts']);
});
