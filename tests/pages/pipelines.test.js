'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, until, plain } = require('./support/page.js');
const { makeWorld, connect, signIn, deferred } = require('./support/world.js');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const json = (body, status = 200) => ({ status, body });

const PIPELINES = [
  { pipeline_id: 'p1', pipeline_name: '<b>Nightly</b>', description: 'Copies rows', trigger_type: 'scheduled',
    step_count: 3, last_run: { status: 'completed', run_id: 'run-1-abcdefgh', started_at: '2026-01-02T03:04:05Z', duration_seconds: 65 } },
  { pipeline_id: 'p2', trigger: 'webhook', enabled: false, step_count: 0, steps: [{}, {}] },
  { pipeline_id: 'p3', pipeline_name: 'Plain', step_count: 0, parameters: [] },
  { pipeline_id: 'p4', pipeline_name: 'With params', parameters: [{ name: 'day', required: true, default_value: '"x"' }, { name: 'note' }] }
];

// A signed-in page on the Pipelines view, over a stand-in whose pipeline
// routes each test scripts through `routes`. `asked(path)` counts the calls
// the page has made of a path, the server's answer or not: a call on its way
// when a poll stops is counted already, so a count taken then stays.
async function pipelinesPage(t, { roles = ['Admin'], routes = {}, pollMs = 2000 } = {}) {
  const world = await makeWorld({ whoami: { roles } });
  Object.assign(world.server.routes, { 'GET /api/pipelines': () => json({ pipelines: PIPELINES }) }, routes);
  const calls = [];
  const fetch = world.shell.api.http.fetch;
  world.shell.api.http.fetch = (url, init) => {
    calls.push(new URL(url).pathname);
    return fetch(url, init);
  };
  const page = await openPage({
    shell: world.shell,
    prepare(window) {
      window.addEventListener('DOMContentLoaded', () => { window.PipelineRunManager.prototype._pollMs = pollMs; });
    }
  });
  t.after(async () => { try { page.close(); } finally { await world.close(); } });
  await connect(page, world.server.base);
  await signIn(page);
  await visit(page);
  return { world, page, server: world.server, asked: (path) => calls.filter((c) => c === path).length };
}

async function visit(page) {
  page.window.App.switchView('pipelines');
  await until(() => page.window.pipelinesManager && page.window.pipelinesManager.listenersSetup &&
    !page.$('pipelines-list').querySelector('.skeleton'), 3000, 'the list');
}

const $$ = (page, selector) => Array.from(page.document.querySelectorAll(selector));
const clickOn = (page, selector) => {
  const el = page.document.querySelector(selector);
  assert.ok(el, 'no element ' + selector);
  el.click();
};
const visible = (page, id) => !page.$(id).classList.contains('hidden');

test('the list: names inert, enabled only when not false, step counts, Admin buttons', async (t) => {
  const { page } = await pipelinesPage(t);
  const items = $$(page, '#pipelines-list .pipeline-item');
  assert.equal(items.length, 4);
  assert.equal(page.$('pipelines-list').querySelectorAll('b').length, 0);
  assert.match(items[0].querySelector('.list-item-title').textContent, /<b>Nightly<\/b>/);
  const meta = items.map((el) => Array.from(el.querySelectorAll('.list-item-meta')).map((m) => m.textContent));
  assert.equal(meta[0][0], 'Copies rows');
  assert.match(meta[0][1], /^Steps: 3 \| Last run: .+ \| Duration: 1m 5s$/);
  assert.deepEqual(meta[1], ['No description', 'Steps: 2']);
  assert.deepEqual(meta[2], ['No description']);
  const buttons = items.map((el) => Array.from(el.querySelectorAll('button')).map((b) => b.textContent));
  assert.deepEqual(buttons[0], ['Start', 'Details', 'Last Run', 'Delete']);
  assert.deepEqual(buttons[1], ['Details', 'Delete']);
  assert.ok(items[1].classList.contains('pipeline-disabled'));
  assert.match(items[1].textContent, /webhook/);
  assert.match(items[1].textContent, /disabled/);
  assert.match(items[2].textContent, /manual/);
  assert.equal(page.text('create-pipeline-btn'), '+ Create Pipeline');
});

test('the create body, field by field', async (t) => {
  let answer = () => json({ ok: true }, 201);
  const { page, server } = await pipelinesPage(t, { routes: { 'POST /api/pipelines': () => answer() } });
  const parseMessage = (() => { try { JSON.parse('{nope'); } catch (e) { return e.message; } })();
  const base = { pipeline_id: 'new-one', pipeline_name: 'New <i>one</i>', description: null, trigger_type: 'manual', yaml_definition: 'steps: []' };
  const cases = [
    { what: 'nothing optional', fields: {}, sent: { constraints: null, parameters: null } },
    { what: 'a zero and an exponent', fields: { 'constraint-max-read': '0', 'constraint-max-diff': '1e3' },
      sent: { constraints: { max_rows_read: 0, max_diff_rows: 1000 }, parameters: null } },
    { what: 'an empty list', fields: { 'pipeline-parameters-input': ' [] ' }, sent: { constraints: null, parameters: null } },
    { what: 'a list', fields: { 'pipeline-parameters-input': '[{"name":"d"}]', 'pipeline-description-input': 'D', 'pipeline-trigger-input': 'webhook' },
      sent: { description: 'D', trigger_type: 'webhook', constraints: null, parameters: [{ name: 'd' }] } },
    { what: 'an object', fields: { 'pipeline-parameters-input': '{"name":"d"}' }, alert: 'Invalid parameters JSON: expected a JSON array' },
    { what: 'bad JSON', fields: { 'pipeline-parameters-input': '{nope' }, alert: 'Invalid parameters JSON: ' + parseMessage }
  ];
  for (const c of cases) {
    page.click('create-pipeline-btn');
    assert.ok(visible(page, 'create-pipeline-section'), c.what);
    page.$('pipeline-id-input').value = 'new-one';
    page.$('pipeline-name-input').value = 'New <i>one</i>';
    page.$('pipeline-yaml-input').value = 'steps: []';
    for (const [id, v] of Object.entries(c.fields)) page.$(id).value = v;
    const posts = server.named('/api/pipelines').filter((r) => r.method === 'POST').length;
    page.alerts.length = 0;
    page.$('create-pipeline-form-element').dispatchEvent(new page.window.Event('submit', { bubbles: true, cancelable: true }));
    await until(() => page.alerts.length, 3000, c.what);
    const sent = server.named('/api/pipelines').filter((r) => r.method === 'POST');
    if (c.alert) {
      assert.deepEqual(page.alerts, [c.alert], c.what);
      assert.equal(sent.length, posts, c.what + ': nothing sent');
      assert.equal(page.$('create-pipeline-form-element').querySelector('button[type=submit]').textContent, 'Create Pipeline');
      page.click('pipelines-list'); // stays on the form
      assert.ok(visible(page, 'create-pipeline-section'));
      clickOn(page, '.cancel-create-pipeline-btn');
      continue;
    }
    assert.deepEqual(page.alerts, ['Pipeline created successfully!'], c.what);
    assert.deepEqual(JSON.parse(sent.at(-1).body), plain({ ...base, ...c.sent }), c.what);
    assert.ok(!visible(page, 'create-pipeline-section'));
  }

  // A refused create keeps the form filled.
  answer = () => json({ detail: 'Pipeline exists' }, 409);
  page.click('create-pipeline-btn');
  page.$('pipeline-id-input').value = 'new-one';
  page.alerts.length = 0;
  page.$('create-pipeline-form-element').dispatchEvent(new page.window.Event('submit', { bubbles: true, cancelable: true }));
  await until(() => page.alerts.length, 3000, 'refusal');
  assert.deepEqual(page.alerts, ['Failed to create pipeline: Pipeline exists']);
  assert.equal(page.$('pipeline-id-input').value, 'new-one');
  assert.ok(visible(page, 'create-pipeline-section'));
});

test('a Reader after an Admin: no create button, no delete, no create form', async (t) => {
  const { page, world } = await pipelinesPage(t);
  assert.ok(page.$('create-pipeline-btn'));
  page.click('logout-btn');
  await until(() => page.shell.named('clear_tessmar_auth').length === 1, 3000, 'sign-out');
  world.whoami = { roles: ['Reader'] };
  await signIn(page);
  await visit(page);
  assert.equal(page.$('create-pipeline-btn'), null);
  assert.equal($$(page, '.delete-pipeline-btn').length, 0);
  page.window.pipelinesManager.showCreateForm();
  assert.deepEqual(page.alerts, ['Only admins can create pipelines']);
});

test('a failed list load is loaded again by the next visit and by Refresh', async (t) => {
  let fail = true;
  const { page, server } = await pipelinesPage(t, {
    routes: { 'GET /api/pipelines': () => (fail ? json({ detail: '<b>down</b>' }, 500) : json([PIPELINES[2]])) }
  });
  assert.equal(page.text('pipelines-list'), 'Failed to load pipelines: <b>down</b>');
  assert.equal(page.$('pipelines-list').querySelectorAll('b, .pipeline-item').length, 0);
  assert.equal(page.window.pipelinesManager._lastLoaded, 0);

  fail = false;
  page.window.App.switchView('secrets');
  page.window.App.switchView('pipelines');
  await until(() => $$(page, '.pipeline-item').length === 1, 3000, 'the next visit');
  const loads = server.named('/api/pipelines').length;

  // A visit within five minutes loads nothing; Refresh does.
  page.window.App.switchView('pipelines');
  await sleep(30);
  assert.equal(server.named('/api/pipelines').length, loads);
  fail = true;
  page.click('refresh-pipelines-btn');
  await until(() => page.text('pipelines-list').startsWith('Failed'), 3000, 'refresh');
  fail = false;
  page.click('refresh-pipelines-btn');
  await until(() => $$(page, '.pipeline-item').length === 1, 3000, 'refresh again');
  assert.equal(server.named('/api/pipelines').length, loads + 2);
});

test('detail: constraints with a zero, parameters, history, definition as JSON', async (t) => {
  const detail = {
    pipeline_name: '<script>x</script>', trigger_type: 'file_upload', enabled: false, last_run: { status: 'failed' },
    definition: { steps: [{ name: 'a' }] },
    constraints: { max_rows_read: 0, max_rows_created: null, max_diff_rows: 50, enable_audit_trail: true },
    parameters: [{ name: 'day', required: true, default_value: 0 }, { name: 'note', type: 'number' }]
  };
  let history = () => json({ runs: [{ run_id: 'abcdefghijkl', status: 'completed', created_at: 1700000000, duration_seconds: 0 }] });
  const { page } = await pipelinesPage(t, {
    routes: { 'GET /api/pipelines/p1': () => json(detail), 'GET /api/pipelines/p1/runs': () => history() }
  });
  clickOn(page, '.view-pipeline-btn[data-pipeline-id="p1"]');
  await until(() => page.text('pipeline-detail').includes('Run History'), 3000, 'detail');
  const box = page.$('pipeline-detail');
  assert.equal(box.querySelector('h3').textContent, '<script>x</script>');
  assert.equal(box.querySelectorAll('script').length, 0);
  assert.deepEqual(Array.from(box.querySelectorAll('.pipeline-chip')).map((c) => c.textContent),
    ['Max Rows Read: 0', 'Max Diff Rows: 50', 'Audit Trail: Enabled']);
  assert.equal(box.querySelector('.pipeline-definition').textContent, JSON.stringify(detail.definition, null, 2));
  assert.match(box.textContent, /failed/);
  assert.match(box.textContent, /Disabled/);
  const rows = Array.from(box.querySelectorAll('.pipeline-table')[0].querySelectorAll('tbody tr')).map((r) => Array.from(r.cells).map((c) => c.textContent));
  assert.deepEqual(rows, [['day', 'string', 'Yes', '0'], ['note', 'number', 'No', '-']]);
  const run = box.querySelectorAll('.pipeline-table')[1].querySelector('tbody tr');
  assert.equal(run.cells[0].textContent, 'abcdefgh');
  assert.equal(run.cells[3].textContent, '-');
  assert.ok(box.querySelector('#pipeline-all-files[data-pipeline-id="p1"]'));
  assert.deepEqual(Array.from(box.querySelectorAll('.pipeline-actions button')).map((b) => b.textContent),
    ['\uD83D\uDCCE Upload & Run', 'Audit Trail', 'Cancel Active Run']);

  history = () => json({ detail: 'no' }, 500);
  clickOn(page, '.back-to-list-btn');
  assert.ok(visible(page, 'pipelines-list') && !visible(page, 'pipeline-detail-section'));
  clickOn(page, '.view-pipeline-btn[data-pipeline-id="p1"]');
  await until(() => page.text('pipeline-detail').includes('No runs yet'), 3000, 'empty history');
});

test('the full log: Pipeline first, then steps in order of their first line; the poll stops', async (t) => {
  const logs = [
    { step_name: 'Load', level: 'info', message: 'load 1', timestamp: '2026-01-01T00:00:00Z' },
    { level: 'warn', message: '<b>pipeline</b>' },
    { step_name: 'Write', level: 'error', message: 'write 1' },
    { step_name: 'Load', message: 'load 2', created_at: 1700000000 }
  ];
  const { page, asked } = await pipelinesPage(t, {
    pollMs: 30,
    routes: {
      'GET /api/pipelines/p1/status': () => json({ run: { run_id: 'run-1-abcdefgh', status: 'running', steps: [] } }),
      'GET /api/pipelines/p1/runs/run-1-abcdefgh/logs': () => json({ logs })
    }
  });
  const runs = page.window.pipelinesManager.runs;
  runs.startPolling('p1');
  page.window.pipelinesManager._showSection('pipeline-run-section');
  await until(() => page.$('pipeline-run-status').querySelector('.view-run-logs-btn'), 3000, 'run view');
  clickOn(page, '#pipeline-run-status .view-run-logs-btn');
  await until(() => page.text('pipeline-run-status').includes('Full Run Log'), 3000, 'the log');
  assert.equal(runs.pollInterval, null);
  const calls = asked('/api/pipelines/p1/status');
  await sleep(150);
  assert.equal(asked('/api/pipelines/p1/status'), calls);
  const area = page.$('pipeline-run-status');
  assert.ok(area.textContent.includes('Full Run Log'));
  assert.deepEqual(Array.from(area.querySelectorAll('.pipeline-log-heading')).map((h) => h.textContent), ['PIPELINE', 'LOAD', 'WRITE']);
  assert.deepEqual(Array.from(area.querySelectorAll('.pipeline-log-block')).map((b) => Array.from(b.querySelectorAll('.log-message')).map((m) => m.textContent)),
    [['<b>pipeline</b>'], ['load 1', 'load 2'], ['write 1']]);
  assert.equal(area.querySelector('.pipeline-run-id').textContent, 'run-1-ab');
});

test('Back to Run polls again while the run goes on', async (t) => {
  let state;
  const { page, asked } = await pipelinesPage(t, {
    pollMs: 30,
    routes: {
      'GET /api/pipelines/p1/status': () => json({ run: { run_id: 'run-1-abcdefgh', status: state, steps: [] } }),
      'GET /api/pipelines/p1/runs/run-1-abcdefgh/logs': () => json({ logs: [] })
    }
  });
  const m = page.window.pipelinesManager;
  const area = page.$('pipeline-run-status');
  const statusCalls = () => asked('/api/pipelines/p1/status');
  const cases = [['running', true], ['pending', true], ['completed', false], ['failed', false], ['paused_approval', false]];
  for (const [status, polls] of cases) {
    state = status;
    m._showSection('pipeline-run-section');
    await m.runs.showRunStatus('p1');
    clickOn(page, '#pipeline-run-status .view-run-logs-btn');
    await until(() => area.textContent.includes('Full Run Log'), 3000, status + ': the log');
    clickOn(page, '#pipeline-run-status .view-run-btn');
    await until(() => area.querySelector('.view-run-logs-btn'), 3000, status + ': back to run');
    const after = statusCalls();
    // A poll shows in its next call; one that does not run makes none in
    // several of its periods.
    if (polls) await until(() => statusCalls() > after, 3000, status + ': the next call');
    else await sleep(150);
    assert.equal(statusCalls() > after, polls, status);
    assert.equal(m.runs.pollInterval !== null, polls, status);
    m.runs.stopPolling();
  }
});

test('an expanded step shows its own log lines, from either answer shape', async (t) => {
  const lines = [
    { step_name: 'Load', level: 'info', message: 'load <b>1</b>' },
    { step_name: 'Write', message: 'write 1' },
    null,
    { step_name: 'Load', message: 'load 2' },
    // The pipeline's own lines belong to no step, nameless ones included.
    { level: 'warn', message: 'pipeline' },
    { step_name: '', message: 'blank' },
    { step_name: null, message: 'null' }
  ];
  let answer;
  const { page } = await pipelinesPage(t, {
    routes: {
      'GET /api/pipelines/p1/status': () => json({ run_id: 'r1', status: 'running', steps: [{ name: 'Load' }, { name: 'Idle' }, {}, { name: '' }] }),
      'GET /api/pipelines/p1/runs/r1/logs': () => json(answer)
    }
  });
  const runs = page.window.pipelinesManager.runs;
  for (const i of [0, 1, 2, 3]) runs.expandedSteps.add(i);
  const detail = (i) => page.document.querySelector('.pipeline-step-detail[data-step-index="' + i + '"]');
  const loaded = (i) => detail(i) && !detail(i).textContent.startsWith('Loading');
  for (const [shape, body] of [['under logs', { logs: lines }], ['a bare list', lines]]) {
    answer = body;
    await runs.showRunStatus('p1');
    await until(() => [0, 1, 2, 3].every(loaded), 3000, shape);
    assert.deepEqual(Array.from(detail(0).querySelectorAll('.log-message')).map((m) => m.textContent), ['load <b>1</b>', 'load 2'], shape);
    for (const i of [1, 2, 3]) assert.equal(detail(i).textContent, 'No log entries for this step.', shape + ', step ' + i);
  }
});

test('the poll: one status call at a time, older answers not drawn, ended by refresh and sign-out', async (t) => {
  const gates = [];
  let mode = 'held';
  const { page, server, asked } = await pipelinesPage(t, {
    pollMs: 25,
    routes: {
      'GET /api/pipelines/p1/status': async () => {
        if (mode === 'held') {
          const gate = deferred();
          gates.push(gate);
          return gate.promise;
        }
        return json({ run: { run_id: 'r1', status: mode, steps: [{ name: 'A', status: mode }] } });
      }
    }
  });
  const m = page.window.pipelinesManager;
  const area = page.$('pipeline-run-status');
  m._showSection('pipeline-run-section');
  m.runs.startPolling('p1');
  await until(() => gates.length === 1, 3000, 'first tick');
  await sleep(120);
  assert.equal(server.named('/api/pipelines/p1/status').length, 1, 'ticks wait for the held call');

  // A newer draw (a step toggle) answers first; the held older one is not drawn.
  mode = 'running';
  m.runs.activeRun = {};
  m.runs.toggleStep(0, 'p1');
  await until(() => area.textContent.includes('Running...'), 3000, 'newer answer');
  mode = 'held';
  gates[0].resolve(json({ run: { run_id: 'r1', status: 'pending', steps: [] } }));
  await until(() => gates.length === 2, 3000, 'the next tick');
  assert.ok(area.textContent.includes('Running...'));
  assert.ok(!area.textContent.includes('Waiting to start...'));
  assert.equal(m.runs.activeRun.run.status, 'running');
  mode = 'running';
  gates[1].resolve(json({ run: { run_id: 'r1', status: 'running', steps: [] } }));

  // The header's refresh drops the manager: its next tick ends its poll.
  page.click('refresh-cache-btn');
  await until(() => m.runs.pollInterval === null, 3000, 'poll ended by refresh');
  await until(() => page.window.pipelinesManager && page.window.pipelinesManager !== m && page.window.pipelinesManager._lastLoaded, 3000, 'new manager');
  const n = asked('/api/pipelines/p1/status');
  await sleep(100);
  assert.equal(asked('/api/pipelines/p1/status'), n);

  // And sign-out.
  const m2 = page.window.pipelinesManager;
  m2.runs.startPolling('p1');
  await until(() => asked('/api/pipelines/p1/status') > n, 3000, 'new poll');
  page.click('logout-btn');
  await until(() => m2.runs.pollInterval === null, 3000, 'poll ended by sign-out');
  const n2 = asked('/api/pipelines/p1/status');
  await sleep(100);
  assert.equal(asked('/api/pipelines/p1/status'), n2);
});

test('a second Start, Cancel or decision while the first runs is ignored', async (t) => {
  const held = { start: deferred(), cancel: deferred(), approve: deferred() };
  const { page, server } = await pipelinesPage(t, {
    routes: {
      'POST /api/pipelines/p3/start': () => held.start.promise,
      'POST /api/pipelines/p1/cancel': () => held.cancel.promise,
      'POST /api/pipelines/p1/runs/r1/approve': () => held.approve.promise,
      'GET /api/pipelines/p1/status': () => json({ run_id: 'r1', status: 'paused_approval', approval_diff: null }),
      'GET /api/pipelines/p3/status': () => json({ run_id: 'r3', status: 'running' })
    }
  });
  const m = page.window.pipelinesManager;
  clickOn(page, '.start-pipeline-btn[data-pipeline-id="p3"]');
  clickOn(page, '.start-pipeline-btn[data-pipeline-id="p3"]');
  await until(() => server.named('/api/pipelines/p3/start').length === 1, 3000, 'start');
  await sleep(30);
  assert.equal(server.named('/api/pipelines/p3/start').length, 1);
  assert.equal(server.named('/api/pipelines/p3/start')[0].body, '{}');
  held.start.resolve(json({ ok: true }));
  await until(() => page.text('pipeline-run-status').includes('Cancel'), 3000, 'run view');
  m.runs.stopPolling();

  m._showSection('pipeline-run-section');
  await m.runs.showRunStatus('p1');
  assert.match(page.text('pipeline-run-status'), /This pipeline has paused and requires manual approval to continue\./);
  clickOn(page, '.approve-pipeline-btn');
  clickOn(page, '.reject-pipeline-btn');
  await until(() => server.named('/api/pipelines/p1/runs/r1/approve').length === 1, 3000, 'decision');
  assert.equal(page.document.querySelector('.approve-pipeline-btn').textContent, 'Approving...');
  assert.ok(page.document.querySelector('.reject-pipeline-btn').disabled);
  clickOn(page, '#pipeline-run-status .cancel-pipeline-btn');
  clickOn(page, '#pipeline-run-status .cancel-pipeline-btn');
  await until(() => server.named('/api/pipelines/p1/cancel').length === 1, 3000, 'cancel');
  await sleep(30);
  assert.equal(server.named('/api/pipelines/p1/runs/r1/approve').length, 1);
  assert.equal(server.named('/api/pipelines/p1/cancel').length, 1);
  assert.equal(server.named('/api/pipelines/p1/cancel')[0].body, '');

  // A refused decision gives the buttons back at once.
  held.approve.resolve(json({ detail: 'Run is not waiting' }, 409));
  await until(() => page.alerts.length, 3000, 'refusal');
  assert.deepEqual(page.alerts, ['Failed to approve pipeline: Run is not waiting']);
  const approve = page.document.querySelector('.approve-pipeline-btn');
  assert.equal(approve.textContent, 'Approve');
  assert.equal(approve.disabled, false);
  held.cancel.resolve(json({ detail: 'nothing to cancel' }, 400));
  await until(() => page.alerts.length === 2, 3000, 'cancel refusal');
  assert.equal(page.alerts[1], 'Failed to cancel pipeline: nothing to cancel');
});

test('the start dialog: parameters trimmed, blanks dropped, file required', async (t) => {
  const { page, server } = await pipelinesPage(t, {
    routes: {
      'POST /api/pipelines/p4/start': () => json({ ok: true }),
      'GET /api/pipelines/p4/status': () => json({ run_id: 'r4', status: 'pending' })
    }
  });
  clickOn(page, '.start-pipeline-btn[data-pipeline-id="p4"]');
  const modal = page.$('pipeline-start-modal');
  assert.ok(modal);
  assert.equal(modal.querySelector('h3').textContent, 'Start: With params');
  assert.equal(page.$('start-modal-dropzone'), null);
  assert.equal(page.text('start-modal-submit'), 'Start');
  const inputs = Array.from(modal.querySelectorAll('.start-modal-param'));
  assert.deepEqual(inputs.map((i) => [i.dataset.paramName, i.value, i.placeholder]), [['day', '"x"', '"x"'], ['note', '', '']]);
  assert.deepEqual(Array.from(modal.querySelectorAll('label')).map((l) => l.textContent), ['Parameters', 'day *', 'note']);

  page.click('start-modal-cancel');
  assert.equal(page.$('pipeline-start-modal'), null);
  clickOn(page, '.start-pipeline-btn[data-pipeline-id="p4"]');
  page.$('pipeline-start-modal').click(); // the backdrop
  assert.equal(page.$('pipeline-start-modal'), null);
  assert.equal(server.named('/api/pipelines/p4/start').length, 0);

  clickOn(page, '.start-pipeline-btn[data-pipeline-id="p4"]');
  page.document.querySelector('.start-modal-param[data-param-name="day"]').value = '  2026-01-01 ';
  page.document.querySelector('.start-modal-param[data-param-name="note"]').value = '   ';
  page.click('start-modal-submit');
  await until(() => server.named('/api/pipelines/p4/start').length === 1, 3000, 'start');
  assert.deepEqual(JSON.parse(server.named('/api/pipelines/p4/start')[0].body), { input_data: { day: '2026-01-01' } });
  await until(() => page.text('pipeline-run-status').includes('Waiting to start...'), 3000, 'run view');
  page.window.pipelinesManager.runs.stopPolling();

  // A file-trigger pipeline needs its file.
  page.window.pipelinesManager.pipelines.push({ pipeline_id: 'pf', pipeline_name: 'Files', trigger_type: 'file_upload' });
  page.window.pipelinesManager.runs.startPipeline('pf');
  assert.equal(page.text('start-modal-submit'), 'Upload & Run');
  assert.equal(page.text('start-modal-file-label'), 'Click to select a file, or drag & drop');
  page.click('start-modal-submit');
  assert.deepEqual(page.alerts, ['This pipeline requires a file to start.']);
  assert.ok(page.$('pipeline-start-modal'));
  page.click('start-modal-cancel');
});

test('the run view and its banner from edge cases, markup inert', async (t) => {
  let status;
  const { page } = await pipelinesPage(t, { routes: { 'GET /api/pipelines/p1/status': () => json(status) } });
  const m = page.window.pipelinesManager;
  m._showSection('pipeline-run-section');
  const area = page.$('pipeline-run-status');
  const draw = async (run) => { status = run; await m.runs.showRunStatus('p1'); return area; };
  const paused = (extra) => ({ run_id: 'r1', status: 'paused_approval', ...extra });
  const mark = '<img src=x onerror=1>';

  const cases = [
    { what: 'no type, no diff', run: paused({}), has: ['Approval Required', 'manual', 'This pipeline has paused'], not: ['Operation:', 'Warning'] },
    { what: 'empty sample rows, one row', run: paused({ approval_diff: { operation: 'insert', affected_rows: 1, preview: [{ a: 1 }], current_state: { collection: 'dbo.t', sample_rows: [] } } }),
      has: ['Operation: INSERT', 'Affected rows: 1', 'Target: dbo.t', 'Existing data: Table is empty', 'Data to be inserted (1 row)'] },
    { what: 'zero rows, other operation', run: paused({ approval_step: 'S1', approval_diff: { operation: mark, preview: [{ b: 2 }] } }),
      has: ['Step: S1', 'Affected rows: 0', 'Data for ' + mark + ' operation (0 rows)'] },
    { what: 'current-state error', run: paused({ approval_diff: { current_state: { error: mark } } }),
      has: ['Warning: ' + mark, 'Operation: WRITE'], not: ['Table is empty'] },
    { what: 'exceeds without maximum', run: paused({ approval_diff: { exceeds_max: true, warning: 'w!' } }),
      has: ['Warning: Row count exceeds configured maximum (?). Data preview is truncated.', 'w!'] },
    { what: 'markup in diff keys and values', run: paused({ approval_diff: { operation: 'update', affected_rows: 2, preview: [{ [mark]: mark }], current_state: { collection: mark, sample_rows: [{ [mark]: 1 }] } } }),
      has: ['Existing data in ' + mark + ' (sample)', 'Data to be updated (2 rows)'] },
    { what: 'file upload', run: paused({ approval_type: 'file_upload', approval_step: mark, approval_diff: { allowed_types: ['csv', 'xlsx'] } }),
      has: ['File Upload Required', 'Step: ' + mark, 'This pipeline is waiting for a file upload to continue.', 'Allowed file types: .csv, .xlsx', 'Maximum 50 MB'] },
    { what: 'failed run', run: { run: { run_id: 'r2', status: 'failed', pipeline_name: mark, started_by: 'ann@acme.test', error: 'boom <b>', error_step: 'Load', rows_read: 5, rows_deleted: 0, steps: [{ status: 'failed' }] } },
      has: ['Error in step "Load"', 'boom <b>', 'Rows Read: 5', 'by ann', 'Step 1'], not: ['Rows Deleted', 'Cancel', 'Approve'] },
    { what: 'no status', run: { run_id: 'r3' }, has: ['unknown', 'No step information available.'] },
    { what: 'finished', run: { run_id: 'r4', status: 'completed', started_at: '2026-01-01T00:00:00Z', completed_at: '2026-01-01T01:01:40Z' }, has: ['1h 1m'] },
    { what: 'still running', run: { run_id: 'r5', status: 'running', started_at: new Date(Date.now() - 90000).toISOString() }, has: ['1m 3', 'Cancel'] }
  ];
  for (const c of cases) {
    await draw(c.run);
    for (const text of c.has) assert.ok(area.textContent.includes(text), c.what + ': ' + text + ' in ' + area.textContent);
    for (const text of c.not || []) assert.ok(!area.textContent.includes(text), c.what + ': no ' + text);
    assert.equal(area.querySelectorAll('img, b').length, 0, c.what);
  }
  assert.equal(page.$('file-upload-input') === null, true);
  await draw(cases[6].run);
  assert.equal(page.$('file-upload-input').getAttribute('accept'), '.csv,.xlsx');
  assert.equal(page.$('file-upload-dropzone').dataset.runId, 'r1');
});

test('the pending-approvals panel: entries, edge cases, an unchanged panel kept, decisions', async (t) => {
  const mark = '<img src=x>';
  const approvals = [
    { pipeline_id: 'p1', pipeline_name: mark, run_id: 'a', started_by: 'bo@x.test', approval_diff: { current_state: { sample_rows: [] } } },
    { pipeline_id: 'p1', run_id: 'b', approval_step: 'S', approval_diff: { current_state: { error: 'e' } } },
    { pipeline_id: 'p1', run_id: 'c', approval_diff: { exceeds_max: true, operation: 'delete', affected_rows: 3, preview: [{ [mark]: mark }], step_name: 'W' } },
    { pipeline_id: 'p1', run_id: 'd', approval_type: 'file_upload', approval_diff: { allowed_types: ['csv'] } }
  ];
  let decide = () => json({ ok: true });
  const { page, world, server } = await pipelinesPage(t, { routes: { 'POST /api/pipelines/p1/runs/a/approve': () => decide() } });
  world.approvals = approvals;
  await page.window.App._fetchGlobalPendingApprovals();
  const panel = page.$('pending-approvals-container');
  assert.ok(visible(page, 'pending-approvals-container'));
  assert.equal(panel.querySelectorAll('.pending-approval').length, 4);
  assert.match(panel.textContent, /Step: \? \| Type: manual \| by bo/);
  assert.match(page.text('global-pending-approvals'), /4 pipelines awaiting approval/);

  for (const id of ['a', 'b', 'c', 'd']) {
    clickOn(page, '.pending-approval-toggle[data-run-id="' + id + '"]');
    await until(() => panel.querySelector('.pending-approval[data-run-id="' + id + '"] .pending-approval-body'), 3000, 'expanded ' + id);
  }
  const body = (id) => panel.querySelector('.pending-approval[data-run-id="' + id + '"] .pending-approval-body').textContent;
  assert.match(body('a'), /Existing data: Table is empty/);
  assert.match(body('b'), /No diff preview available\./);
  assert.match(body('c'), /^Step: WOperation: DELETEAffected rows: 3Warning: Row count exceeds maximum \(\?\)\. Preview is truncated\.Data to delete \(3 rows\)/);
  assert.match(body('d'), /This pipeline is waiting for a file upload\.Click to upload a file or drag & drop/);
  assert.equal(panel.querySelectorAll('img').length, 0);
  assert.equal(panel.querySelector('.pending-file-input').getAttribute('accept'), '.csv');
  assert.equal(panel.querySelector('.pending-approval-toggle[data-run-id="a"]').textContent, 'Collapse');

  // The shell's poll with nothing changed keeps the file input in place.
  const input = panel.querySelector('.pending-file-input');
  await page.window.App._fetchGlobalPendingApprovals();
  assert.equal(panel.querySelector('.pending-file-input'), input);

  // A refused decision, then a second click while one runs.
  decide = () => json({ detail: 'nope' }, 500);
  clickOn(page, '.pending-approve-btn[data-run-id="a"]');
  await until(() => page.alerts.length, 3000, 'refusal');
  assert.deepEqual(page.alerts, ['Failed to approve: nope']);
  const gate = deferred();
  decide = () => gate.promise;
  clickOn(page, '.pending-reject-btn[data-run-id="a"]');
  await until(() => server.named('/api/pipelines/p1/runs/a/approve').length === 2, 3000, 'reject sent');
  assert.ok(panel.querySelector('.pending-reject-btn[data-run-id="a"]').disabled);
  clickOn(page, '.pending-reject-btn[data-run-id="a"]');
  world.approvals = approvals.slice(1);
  gate.resolve(json({ ok: true }));
  await until(() => !panel.querySelector('.pending-approval[data-run-id="a"]'), 3000, 'decided entry gone');
  assert.equal(server.named('/api/pipelines/p1/runs/a/approve').length, 2);
  assert.deepEqual(JSON.parse(server.named('/api/pipelines/p1/runs/a/approve')[1].body), { action: 'reject' });
  assert.match(page.text('global-pending-approvals'), /3 pipelines awaiting approval/);

  // An empty list hides the panel; the expanded ids apply again.
  world.approvals = [];
  await page.window.App._fetchGlobalPendingApprovals();
  assert.ok(!visible(page, 'pending-approvals-container'));
  world.approvals = approvals.slice(1);
  await page.window.App._fetchGlobalPendingApprovals();
  assert.ok(panel.querySelector('.pending-approval[data-run-id="b"] .pending-approval-body'));
});

test('failure texts, each in its place', async (t) => {
  const refuse = () => json({ detail: 'refused <b>' }, 500);
  const routes = {};
  const { page, server } = await pipelinesPage(t, {
    routes: {
      'GET /api/pipelines/p1': (...a) => (routes.detail || (() => json({ pipeline_name: 'N' })))(...a),
      'GET /api/pipelines/p1/runs': () => json([]),
      'GET /api/pipelines/p1/runs/r1/logs': refuse,
      'GET /api/pipelines/p1/status': () => (routes.status || (() => json({ run_id: 'r1', status: 'running', steps: [{ name: 'A' }] })))(),
      'POST /api/pipelines/p3/start': refuse,
      'POST /api/pipelines/p1/cancel': refuse,
      'DELETE /api/pipelines/p1': refuse
    }
  });
  const m = page.window.pipelinesManager;
  routes.detail = refuse;
  clickOn(page, '.view-pipeline-btn[data-pipeline-id="p1"]');
  await until(() => page.text('pipeline-detail').includes('Failed'), 3000, 'detail');
  assert.equal(page.$('pipeline-detail').querySelector('.error-message').textContent, 'Failed to load pipeline details: refused <b>');

  await m.showRunLogs('p1', 'r1');
  assert.match(page.text('pipeline-run-status'), /^Run LogsBack to ListFailed to load logs: refused <b>$/);

  // A step's log lines.
  m.runs.expandedSteps.add(0);
  await m.runs.showRunStatus('p1');
  await until(() => page.text('pipeline-run-status').includes('Failed to load logs'), 3000, 'step logs');
  assert.equal(page.document.querySelector('.pipeline-step-detail').textContent, 'Failed to load logs: refused <b>');

  routes.status = refuse;
  m.runs.startPolling('p1');
  await m.runs.showRunStatus('p1');
  assert.match(page.text('pipeline-run-status'), /^Failed to load run status: refused <b>/);
  assert.equal(m.runs.pollInterval, null);

  page.alerts.length = 0;
  await m.runs.startPipeline('p3');
  await m.runs.cancelPipeline('p1');
  page.window.VelkUtils.confirmDialog = () => Promise.resolve(true);
  await m.deletePipeline('p1');
  await m.deletePipeline('nope');
  await m.runs.startPipeline('nope');
  assert.deepEqual(page.alerts, ['Failed to start pipeline: refused <b>', 'Failed to cancel pipeline: refused <b>',
    'Failed to delete pipeline: refused <b>', 'Pipeline not found', 'Pipeline not found']);
  assert.equal(server.named('/api/pipelines/p1').filter((r) => r.method === 'DELETE').length, 1);
  assert.equal(page.$('pipeline-start-modal'), null);
});

test('delete asks through the shared dialog, then puts its title back', async (t) => {
  const { page, server } = await pipelinesPage(t, { routes: { 'DELETE /api/pipelines/p1': () => json(null, 204) } });
  clickOn(page, '.delete-pipeline-btn[data-pipeline-id="p1"]');
  assert.ok(!page.$('delete-confirm-modal').classList.contains('hidden'));
  assert.equal(page.text('delete-confirm-title'), 'Delete Pipeline');
  assert.equal(page.text('delete-confirm-message'), 'Delete pipeline "<b>Nightly</b>"? This cannot be undone.');
  page.click('delete-confirm-cancel');
  await sleep(20);
  assert.equal(server.named('/api/pipelines/p1').length, 0);
  assert.equal(page.text('delete-confirm-title'), 'Delete Report');
  clickOn(page, '.delete-pipeline-btn[data-pipeline-id="p1"]');
  page.click('delete-confirm-ok');
  await until(() => page.alerts.length, 3000, 'deleted');
  assert.deepEqual(page.alerts, ['Pipeline deleted successfully']);
  assert.equal(page.text('delete-confirm-title'), 'Delete Report');
  assert.ok(page.$('create-pipeline-btn'));
});

test('upload zones hand a chosen or dropped file to the files manager', async (t) => {
  const world = await makeWorld({ whoami: { roles: ['Reader'] } });
  const uploads = [];
  Object.assign(world.server.routes, {
    'GET /api/pipelines': () => json([PIPELINES[0]]),
    'GET /api/pipelines/p1/status': () => json({ run_id: 'r1', status: 'paused_approval', approval_type: 'file_upload' })
  });
  const page = await openPage({
    shell: world.shell,
    prepare(window) {
      // Records what reaches the files manager; the upload itself is
      // covered through the real window (jsdom's File does not stream).
      window.addEventListener('DOMContentLoaded', () => {
        window.PipelineFilesManager.prototype.uploadFileForRun = function (pid, rid, file) { uploads.push([pid, rid, file.name]); };
      });
    }
  });
  t.after(async () => { try { page.close(); } finally { await world.close(); } });
  await connect(page, world.server.base);
  await signIn(page);
  await visit(page);
  const m = page.window.pipelinesManager;
  m._showSection('pipeline-run-section');
  await m.runs.showRunStatus('p1');
  world.approvals = [{ pipeline_id: 'p1', run_id: 'r1', approval_type: 'file_upload' }];
  m._expandedApprovals.add('r1');
  await page.window.App._fetchGlobalPendingApprovals();

  const file = new page.window.File(['a,b\n'], 'rows.csv', { type: 'text/csv' });
  const choose = (input) => {
    Object.defineProperty(input, 'files', { value: [file], configurable: true });
    input.dispatchEvent(new page.window.Event('change', { bubbles: true }));
  };
  const drop = (zone, files) => {
    const over = new page.window.Event('dragover', { bubbles: true, cancelable: true });
    zone.dispatchEvent(over);
    assert.ok(over.defaultPrevented);
    assert.equal(zone.style.borderColor, 'rgb(32, 201, 151)');
    const event = new page.window.Event('drop', { bubbles: true, cancelable: true });
    Object.defineProperty(event, 'dataTransfer', { value: { files } });
    zone.dispatchEvent(event);
    assert.ok(event.defaultPrevented);
    assert.equal(zone.style.borderColor, '');
  };
  choose(page.$('file-upload-input'));
  drop(page.$('file-upload-dropzone'), [file]);
  choose(page.document.querySelector('.pending-file-input'));
  drop(page.document.querySelector('.pending-file-dropzone'), [file]);
  drop(page.document.querySelector('.pending-file-dropzone'), []);
  assert.deepEqual(uploads, [['p1', 'r1', 'rows.csv'], ['p1', 'r1', 'rows.csv'], ['p1', 'r1', 'rows.csv'], ['p1', 'r1', 'rows.csv']]);

  // A click on a zone opens its picker.
  let picked = 0;
  page.document.querySelector('.pending-file-input').addEventListener('click', () => { picked += 1; });
  page.document.querySelector('.pending-file-dropzone').click();
  assert.equal(picked, 1);
});
