'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { until, plain } = require('./support/page.js');
const { deferred, signedInPage } = require('./support/world.js');

// A signed-in Admin with the Tools and File Refs areas and a scripted server.
async function open(t, routes = {}) {
  const { world, page } = await signedInPage(t, { routes });
  return { world, page, server: world.server, w: page.window };
}

async function visit(page, view, prop, listId) {
  page.window.App.switchView(view);
  await until(() => page.window[prop] && page.text(listId) !== 'Loading tools...' &&
    page.text(listId) !== 'Loading file references...' && !page.$(listId).querySelector('.skeleton'), 3000, view);
  return page.window[prop];
}

const settle = () => new Promise((r) => setTimeout(r, 30));
const sent = (server, method, path) => server.requests.filter((r) => r.method === method && r.path === path);

test('names: the form inputs take 2 to 64 lowercase characters starting with a letter', async (t) => {
  const { page } = await open(t, { 'GET /api/tools': () => ({ body: [] }), 'GET /api/file-references': () => ({ body: [] }) });
  const tools = await visit(page, 'tools', 'toolsManager', 'tools-list');
  tools.showCreateForm();
  const refs = await visit(page, 'file-refs', 'fileReferencesManager', 'file-refs-list');
  refs.showCreateForm();
  const cases = [['a', false], ['1ab', false], ['_ab', false], ['Ab', false], ['a'.repeat(65), false],
    ['ab', true], ['a'.repeat(64), true], ['a_1', true]];
  for (const id of ['tool-name', 'file-ref-name']) {
    const input = page.$(id);
    for (const [value, valid] of cases) {
      input.value = value;
      assert.equal(input.validity.valid, valid, id + ' ' + value);
    }
  }
});

test('auth, endpoints, secret fields and list lines', async (t) => {
  const { page } = await open(t, { 'GET /api/tools': () => ({ body: [] }) });
  const m = await visit(page, 'tools', 'toolsManager', 'tools-list');

  const auth = [
    ['api_key', { 'auth-header-name': '' }, { type: 'api_key', secret_ref: 'tool.slack.api_key', header_name: 'X-API-Key' }],
    ['api_key', { 'auth-header-name': ' X-Key ' }, { type: 'api_key', secret_ref: 'tool.slack.api_key', header_name: 'X-Key' }],
    ['bearer_token', {}, { type: 'bearer_token', secret_ref: 'tool.slack.token' }],
    ['oauth2_client_credentials', { 'auth-token-url': '', 'auth-scopes': ' read, ,write ' }, {
      type: 'oauth2_client_credentials', token_url: '', client_id_ref: 'tool.slack.client_id',
      client_secret_ref: 'tool.slack.client_secret', scopes: ['read', 'write']
    }],
    ['oauth2_client_credentials', { 'auth-token-url': 'https://t', 'auth-scopes': '' }, {
      type: 'oauth2_client_credentials', token_url: 'https://t', client_id_ref: 'tool.slack.client_id',
      client_secret_ref: 'tool.slack.client_secret', scopes: []
    }],
    ['custom_header', { 'auth-header-name': '' }, { type: 'custom_header', secret_ref: 'tool.slack.secret', header_name: '' }],
    ['none', {}, { type: 'none' }]
  ];
  for (const [type, fields, expected] of auth) {
    assert.deepEqual(plain(m.buildAuthConfig(type, 'slack', fields)), expected, type);
    assert.deepEqual(Object.keys(m.buildAuthConfig(type, 'slack', fields)), Object.keys(expected), type + ' key order');
  }

  // Endpoints from the form's entries.
  m.showCreateForm();
  const entry = (i) => page.document.querySelectorAll('#endpoints-list .endpoint-entry')[i];
  const fill = (i, { name = '', path = '', method, description = '', template = '' }) => {
    const e = entry(i);
    e.querySelector('.ep-name').value = name;
    e.querySelector('.ep-path').value = path;
    if (method) e.querySelector('.ep-method').value = method;
    e.querySelector('.ep-description').value = description;
    e.querySelector('.ep-body-template').value = template;
  };
  assert.equal(entry(0).querySelector('.ep-remove-btn'), null);
  page.click('add-endpoint-btn');
  page.click('add-endpoint-btn');
  assert.deepEqual([...page.document.querySelectorAll('.endpoint-entry strong')].map((e) => e.textContent),
    ['Endpoint 1', 'Endpoint 2', 'Endpoint 3']);
  entry(1).querySelector('.ep-remove-btn').click();
  page.click('add-endpoint-btn');
  assert.deepEqual([...page.document.querySelectorAll('.endpoint-entry strong')].map((e) => e.textContent),
    ['Endpoint 1', 'Endpoint 3', 'Endpoint 4']);

  fill(0, { name: ' post ', path: ' /chat/{id} ', template: '{"channel":"{{channel}}","text":"{{text}}","again":"{{channel}}"}', description: ' Posts ' });
  fill(1, { name: '   ', path: '/x' });
  fill(2, { name: 'get_item', path: '/items/{text}/{item}', method: 'GET', template: '{"text":"{{text}}"}' });
  assert.deepEqual(plain(m.collectEndpoints()), [
    {
      name: 'post', method: 'POST', path: '/chat/{id}', description: 'Posts',
      parameters: [
        { name: 'channel', type: 'string', required: true, location: 'body' },
        { name: 'text', type: 'string', required: true, location: 'body' },
        { name: 'id', type: 'string', required: true, location: 'path' }
      ],
      expected_status: [200, 201],
      body_template: { channel: '{{channel}}', text: '{{text}}', again: '{{channel}}' }
    },
    {
      name: 'get_item', method: 'GET', path: '/items/{text}/{item}', description: '',
      parameters: [
        { name: 'text', type: 'string', required: true, location: 'body' },
        { name: 'item', type: 'string', required: true, location: 'path' }
      ],
      expected_status: [200, 201],
      body_template: { text: '{{text}}' }
    }
  ]);
  fill(1, { name: 'bad', path: '/b', template: '{"a":' });
  assert.throws(() => m.collectEndpoints(), /^Error: Invalid body template JSON: /);

  const fields = [
    [{ type: 'api_key', secret_ref: 'tool.slug.token' }, [['tool.slug.token', 'token', 'API key']]],
    [{ type: 'api_key', secret_ref: 'token' }, [['token', 'api_key', 'API key']]],
    [{ type: 'bearer_token' }, [['tool.s.token', 'token', 'bearer token']]],
    [{ type: 'oauth2_client_credentials', client_id_ref: 'tool.s.id.v2' },
      [['tool.s.id.v2', 'id.v2', 'client ID'], ['tool.s.client_secret', 'client_secret', 'client secret']]],
    [{ type: 'custom_header' }, [['tool.s.secret', 'secret', 'header value']]],
    [{ type: 'none' }, []], [{}, []], [null, []]
  ];
  for (const [a, expected] of fields) {
    assert.deepEqual(plain(m.getSecretFields(a, 's').map((f) => [f.ref, f.field, f.label])), expected, JSON.stringify(a));
  }

  assert.equal(m.listLine({ endpoint_names: ['post_message'] }), '1 endpoint: post_message');
  assert.equal(m.listLine({ endpoint_names: [] }), '0 endpoints: none');
  assert.equal(m.listLine({ endpoint_names: 'post' }), '0 endpoints: none');
  assert.equal(m.listLine({ endpoint_names: ['a', 'b'] }), '2 endpoints: a, b');
  assert.equal(m.formatAuthType('oauth2_client_credentials'), 'OAuth2');
  assert.equal(m.formatAuthType('<odd>'), '<odd>');
  assert.equal(m.formatDate(''), 'N/A');
  assert.equal(m.formatDate('not a date'), 'not a date');
  assert.match(m.formatDate('2024-03-04T05:06:00Z'), /\d/);
});

test('tools: create, the detail with credentials, test invocation, failures', async (t) => {
  let listAnswer = { status: 500, body: { detail: '<b>down</b>' } };
  const invoke = deferred();
  const detail = {
    name: 'slack', display_name: '<i>Slack</i>', base_url: 'https://slack.test', auth_type: 'api_key', timeout: 20, enabled: true,
    definition: {
      auth: { type: 'api_key', secret_ref: 'tool.slack.api_key' },
      endpoints: [{ name: 'post', method: 'POST', path: '/chat', parameters: [{ name: 'text', type: 'string', location: 'body', required: true }] },
        { name: 'ping', path: '/ping', parameters: 'none' }]
    }
  };
  const { page, server, w } = await open(t, {
    'GET /api/tools': () => listAnswer,
    'POST /api/tools': () => ({ body: { id: 't/1' } }),
    'GET /api/tools/t%2F1': () => ({ body: detail }),
    'POST /api/tools/t%2F1/set-secret': () => ({ body: {} }),
    'POST /api/tools/t%2F1/invoke': () => invoke.promise.then(() => ({ body: { ok: true, echo: '<script>x</script>' } }))
  });
  const m = await visit(page, 'tools', 'toolsManager', 'tools-list');
  assert.equal(page.text('tools-list'), 'Failed to load tools: <b>down</b>');
  assert.equal(m._lastLoaded, 0);

  // A later visit reloads; an object answer counts as empty.
  listAnswer = { body: { tools: [] } };
  await m.init();
  assert.equal(page.text('tools-list'), 'No tools registered. Click "Create Tool" to add an external API integration.');
  assert.ok(m._lastLoaded > 0);

  listAnswer = { body: [{ id: 't/1', name: 'slack', display_name: '<b>Slack</b>', auth_type: 'api_key', enabled: true, endpoint_names: ['post'] }] };
  m._detailDelayMs = 20;
  page.click('create-tool-btn');
  page.$('tool-name').value = 'slack';
  page.$('tool-display-name').value = 'Slack';
  page.$('tool-description').value = 'Posts';
  page.$('tool-base-url').value = 'https://slack.test';
  page.$('tool-timeout').value = '';
  const e = page.document.querySelector('.endpoint-entry');
  e.querySelector('.ep-name').value = 'post';
  e.querySelector('.ep-path').value = '/chat';
  e.querySelector('.ep-body-template').value = '{bad';
  m.submitCreateForm();
  assert.match(page.text('tool-form-error'), /^Invalid body template JSON: /);
  assert.equal(sent(server, 'POST', '/api/tools').length, 0);

  e.querySelector('.ep-body-template').value = '';
  m.submitCreateForm();
  m.submitCreateForm();
  assert.equal(page.$('tool-create-submit').disabled, true);
  await until(() => !page.$('tool-form-success').classList.contains('hidden'), 3000, 'created');
  assert.equal(sent(server, 'POST', '/api/tools').length, 1);
  const body = JSON.parse(sent(server, 'POST', '/api/tools')[0].body);
  assert.deepEqual(Object.keys(body), ['name', 'display_name', 'description', 'base_url', 'auth', 'endpoints', 'timeout']);
  assert.equal(body.timeout, 30);
  assert.deepEqual(body.auth, { type: 'bearer_token', secret_ref: 'tool.slack.token' });
  assert.equal(page.text('tool-form-success'), 'Tool "Slack" created successfully. Now store your credentials below.');
  assert.equal(page.$('tool-create-submit').disabled, true);
  assert.equal(page.$('tools-list').querySelectorAll('b').length, 0);

  // The detail opens by itself, with markup as text.
  await until(() => page.text('tool-detail-title') === '<i>Slack</i>', 3000, 'detail');
  assert.ok(page.$('create-tool-section').classList.contains('hidden'));
  assert.match(page.$('tool-detail-container').querySelector('.tool-yaml').textContent,
    /^- name: call_slack\n {2}type: tool_call\n {2}tool: slack\n {2}endpoint: post\n {2}parameters:\n {4}text: "value"$/);

  // Store a credential: the value goes only into the request.
  const input = page.$('tool-detail-container').querySelector('input[type="password"]');
  page.$('tool-detail-container').querySelector('.tool-secret-store-btn').click();
  await settle();
  assert.equal(sent(server, 'POST', '/api/tools/t%2F1/set-secret').length, 0);
  input.value = 's3cret-value';
  page.$('tool-detail-container').querySelector('.tool-secret-store-btn').click();
  await until(() => !page.$('secret-status').classList.contains('hidden'), 3000, 'stored');
  assert.deepEqual(JSON.parse(sent(server, 'POST', '/api/tools/t%2F1/set-secret')[0].body), { field: 'api_key', value: 's3cret-value' });
  assert.equal(page.text('secret-status'), 'Credential "api_key" stored successfully in Key Vault.');
  assert.equal(input.value, '');
  const typed = page.$('tool-detail-container').querySelector('input[type="password"]');
  typed.value = 'half-typed';
  page.click('close-tool-detail-btn');
  assert.equal(typed.value, '');
  assert.ok(!page.document.documentElement.outerHTML.includes('s3cret-value'));
  assert.ok(page.logs.every((l) => !l.text.includes('s3cret-value')));

  // Test view: parameters per endpoint, one invocation at a time.
  await m.showTestModal('t/1');
  assert.equal(page.text('tool-detail-title'), 'Test: <i>Slack</i>');
  assert.equal(page.document.querySelectorAll('#tool-test-params input').length, 1);
  assert.equal(page.document.querySelector('#tool-test-params label').textContent, 'text (body, string, required)');
  page.$('tool-test-endpoint').value = '1';
  page.$('tool-test-endpoint').dispatchEvent(new w.Event('change', { bubbles: true }));
  assert.equal(page.text('tool-test-params'), 'No parameters for this endpoint.');
  page.$('tool-test-endpoint').value = '0';
  page.$('tool-test-endpoint').dispatchEvent(new w.Event('change', { bubbles: true }));
  page.document.querySelector('#tool-test-params input').value = ' hi ';
  page.click('tool-invoke-btn');
  page.click('tool-invoke-btn');
  assert.equal(page.text('tool-test-output'), 'Invoking...');
  await until(() => sent(server, 'POST', '/api/tools/t%2F1/invoke').length === 1, 3000, 'invoke');
  invoke.resolve();
  await until(() => page.text('tool-test-output') !== 'Invoking...', 3000, 'answer');
  assert.equal(sent(server, 'POST', '/api/tools/t%2F1/invoke').length, 1);
  assert.deepEqual(JSON.parse(sent(server, 'POST', '/api/tools/t%2F1/invoke')[0].body), { endpoint_name: 'post', parameters: { text: 'hi' } });
  assert.equal(page.text('tool-test-output'), JSON.stringify({ ok: true, echo: '<script>x</script>' }, null, 2));

  // A tool without endpoints cannot be tested; a failed load alerts.
  detail.definition = {};
  await m.showTestModal('t/1');
  assert.equal(page.alerts.at(-1), 'This tool has no endpoints to test.');
  await m.showToolDetail('missing');
  assert.match(page.alerts.at(-1), /^Failed to load tool details: /);
  await m.showToolDetail('..');
  assert.match(page.alerts.at(-1), /^Failed to load tool details: Invalid path segment/);
});

test('tools: only the newest opening of the section draws; a replaced manager draws nothing', async (t) => {
  const slow = deferred();
  const { page } = await open(t, {
    'GET /api/tools': () => ({ body: [{ id: 'a', name: 'a', display_name: 'A', enabled: false, endpoint_names: [] }] }),
    'GET /api/tools/a': () => slow.promise.then(() => ({ body: { name: 'a', display_name: 'Old A', definition: {} } })),
    'GET /api/tools/b': () => ({ body: { name: 'b', display_name: 'B', definition: {} } })
  });
  const m = await visit(page, 'tools', 'toolsManager', 'tools-list');
  const first = m.showToolDetail('a');
  await m.showToolDetail('b');
  slow.resolve();
  await first;
  assert.equal(page.text('tool-detail-title'), 'B');

  // After the header's refresh, one click acts once, through the new manager.
  page.click('refresh-cache-btn');
  await until(() => page.window.toolsManager && page.window.toolsManager !== m && page.window.toolsManager._lastLoaded, 3000, 'new manager');
  const m2 = page.window.toolsManager;
  let calls = 0;
  m2.toggleTool = () => { calls += 1; };
  m.toggleTool = () => { calls += 100; };
  page.$('tools-list').querySelector('.tool-enable-btn').click();
  assert.equal(calls, 1);
});

test('tools: parameters named like Object.prototype keys; a credential notice only under its own tool', async (t) => {
  const store = deferred();
  const keyed = ['constructor', '__proto__', 'toString'];
  const tool = (name, parameters) => ({
    name, display_name: name.toUpperCase(), auth_type: 'api_key', enabled: true,
    definition: { auth: { type: 'api_key' }, endpoints: [{ name: 'call', method: 'POST', path: '/x', parameters }] }
  });
  const { page, server } = await open(t, {
    'GET /api/tools': () => ({ body: [] }),
    'GET /api/tools/a': () => ({ body: tool('a', keyed.map((name) => ({ name, type: 'string', location: 'body', required: true }))) }),
    'GET /api/tools/b': () => ({ body: tool('b', []) }),
    'POST /api/tools/a/set-secret': () => store.promise.then(() => ({ body: {} })),
    'POST /api/tools/a/invoke': () => ({ body: { ok: true } })
  });
  const m = await visit(page, 'tools', 'toolsManager', 'tools-list');

  m.showCreateForm();
  const e = page.document.querySelector('.endpoint-entry');
  e.querySelector('.ep-name').value = 'call';
  e.querySelector('.ep-path').value = '/x/{hasOwnProperty}/{valueOf}/{constructor}';
  e.querySelector('.ep-body-template').value = '{"a":"{{constructor}}","b":"{{__proto__}}","c":"{{toString}}"}';
  assert.deepEqual(plain(m.collectEndpoints()[0].parameters.map((p) => [p.name, p.location])), [
    ['constructor', 'body'], ['__proto__', 'body'], ['toString', 'body'], ['hasOwnProperty', 'path'], ['valueOf', 'path']
  ]);

  // The test view sends each of them under its own name.
  await m.showTestModal('a');
  const inputs = [...page.document.querySelectorAll('#tool-test-params input')];
  inputs.forEach((input, i) => { input.value = 'v' + i; });
  page.click('tool-invoke-btn');
  await until(() => sent(server, 'POST', '/api/tools/a/invoke').length === 1, 3000, 'invoke');
  const parameters = JSON.parse(sent(server, 'POST', '/api/tools/a/invoke')[0].body).parameters;
  assert.deepEqual(Object.keys(parameters), keyed);
  assert.deepEqual(keyed.map((k) => parameters[k]), ['v0', 'v1', 'v2']);

  // A store that answers after another tool's detail opened shows nothing there.
  await m.showToolDetail('a');
  page.$('tool-detail-container').querySelector('input[type="password"]').value = 'secret-a';
  page.$('tool-detail-container').querySelector('.tool-secret-store-btn').click();
  await until(() => sent(server, 'POST', '/api/tools/a/set-secret').length === 1, 3000, 'store sent');
  await m.showToolDetail('b');
  store.resolve();
  await settle();
  assert.equal(page.text('tool-detail-title'), 'B');
  assert.equal(page.$('secret-status').classList.contains('hidden'), true);
  assert.equal(page.text('secret-status'), '');
});

test('file references: list, imports, limits, editor, save and delete', async (t) => {
  let listAnswer = { status: 503, body: { detail: 'later' } };
  const refs = {
    f1: { id: 'f1', name: 'prompt', display_name: 'Prompt', file_type: 'md', content: 'line one' },
    f2: { id: 'f2', name: 'rows', display_name: 'Rows', file_type: 'csv', content: 'a,b' }
  };
  const slowF1 = { on: false, gate: deferred() };
  const { page, server, w } = await open(t, {
    'GET /api/file-references': () => listAnswer,
    'POST /api/file-references': () => ({ body: { id: 'f3' } }),
    'GET /api/file-references/f1': () => (slowF1.on ? slowF1.gate.promise : Promise.resolve()).then(() => ({ body: refs.f1 })),
    'GET /api/file-references/f2': () => ({ body: refs.f2 }),
    'PUT /api/file-references/f2': () => ({ body: {} }),
    'DELETE /api/file-references/f2': () => ({ status: 204 })
  });
  const m = await visit(page, 'file-refs', 'fileReferencesManager', 'file-refs-list');
  assert.equal(page.text('file-refs-list'), 'Failed to load file references: later');
  listAnswer = {
    body: [
      { id: 'f1', name: 'prompt', display_name: '<b>Prompt</b>', file_type: 'md', content_size: 1023 },
      { id: 'f2', name: 'rows', display_name: 'Rows', file_type: 'csv', content_size: 2097152, description: 'd' },
      { id: 'f4', name: 'odd', display_name: 'Odd', file_type: '<x>', content_size: 1024 }
    ]
  };
  page.click('refresh-file-refs-btn');
  await until(() => page.$('file-refs-list').querySelectorAll('.file-ref-item').length === 3, 3000, 'list');
  assert.equal(page.$('file-refs-list').querySelectorAll('b').length, 0);
  const lines = [...page.$('file-refs-list').querySelectorAll('.file-ref-item')].map((e) => e.textContent);
  assert.match(lines[0], /MD 1023 B · \{\{file\.prompt\}\}/);
  assert.match(lines[1], /CSV 2048\.0 KB/);
  assert.match(lines[2], /<X> 1\.0 KB/);

  // Imports into the create form.
  const imports = [
    ['My Prompt (final).MD', 'md', 'My Prompt (final)', 'my_prompt_final'],
    ['2024 report.csv', 'csv', '2024 report', ''],
    ['README', 'txt', 'README', 'readme'],
    ['notes.markdown', 'md', 'notes', 'notes'],
    ['data.json', 'txt', 'data', 'data']
  ];
  for (const [fileName, type, display, name] of imports) {
    page.click('create-file-ref-btn');
    await m._importFileIntoForm(new w.File(['x\ty'], fileName));
    assert.deepEqual([page.$('file-ref-type').value, page.$('file-ref-display-name').value, page.$('file-ref-name').value],
      [type, display, name], fileName);
    assert.equal(page.$('file-ref-content').value, 'x\ty');
    assert.equal(page.text('file-ref-import-status'), 'Imported ' + fileName);
  }
  // Typed names are kept.
  page.click('create-file-ref-btn');
  page.$('file-ref-name').value = 'mine';
  await m._importFileIntoForm(new w.File(['z'], 'other.txt'));
  assert.equal(page.$('file-ref-name').value, 'mine');

  // Limits: characters on import, UTF-8 bytes on save.
  page.click('create-file-ref-btn');
  await m._importFileIntoForm(new w.File(['a'.repeat(1048577)], 'big.txt'));
  assert.equal(page.text('file-ref-import-status'), 'File exceeds 1 MB limit');
  assert.equal(page.$('file-ref-content').value, '');
  await m._importFileIntoForm(new w.File(['a'.repeat(1048576)], 'max.txt'));
  assert.equal(page.$('file-ref-content').value.length, 1048576);
  const wide = '\u00e9'.repeat(600000);
  await m._importFileIntoForm(new w.File([wide], 'wide.txt'));
  assert.equal(page.$('file-ref-content').value, wide);
  page.$('file-ref-name').value = 'wide';
  page.$('file-ref-display-name').value = 'Wide';
  m.submitCreateForm();
  m.submitCreateForm();
  assert.equal(page.$('file-ref-create-submit').disabled, true);
  await until(() => page.$('create-file-ref-section').classList.contains('hidden'), 3000, 'created');
  assert.equal(sent(server, 'POST', '/api/file-references').length, 1);
  assert.equal(JSON.parse(sent(server, 'POST', '/api/file-references')[0].body).content, wide);

  // The editor: the newest opening draws and is the one saved.
  slowF1.on = true;
  const older = m.showEditor('f1');
  await m.showEditor('f2');
  slowF1.gate.resolve();
  await older;
  assert.equal(page.$('file-ref-content-editor').value, 'a,b');
  assert.equal(m._editingFileRefId, 'f2');
  assert.equal(page.text('file-ref-char-count'), '3 chars');

  const area = page.$('file-ref-content-editor');
  area.selectionStart = 1;
  area.selectionEnd = 2;
  area.dispatchEvent(new w.KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true }));
  assert.equal(area.value, 'a    b');
  assert.equal(area.selectionStart, 5);
  assert.equal(page.text('file-ref-char-count'), '6 chars');

  area.value = wide;
  await m.saveContent();
  assert.equal(page.text('file-ref-editor-status'), 'Error: File exceeds 1 MB limit');
  assert.equal(sent(server, 'PUT', '/api/file-references/f2').length, 0);
  area.value = 'new text';
  const saving = m.saveContent();
  m.saveContent();
  assert.equal(page.$('save-file-ref-btn').disabled, true);
  await saving;
  assert.equal(page.text('file-ref-editor-status'), 'Saved successfully');
  assert.equal(sent(server, 'PUT', '/api/file-references/f2').length, 1);
  assert.deepEqual(JSON.parse(sent(server, 'PUT', '/api/file-references/f2')[0].body), { content: 'new text' });

  // Import in the editor replaces the text only.
  await m._importFileIntoEditor(new w.File(['imported'], 'x.csv'));
  assert.equal(area.value, 'imported');
  assert.equal(page.text('file-ref-char-count'), '8 chars');

  // Delete asks through the shared dialog with the reference in its text.
  const del = m.deleteFileRef('f2', 'rows');
  assert.equal(page.text('delete-confirm-title'), 'Delete File Reference');
  assert.equal(page.text('delete-confirm-message'), 'Delete file reference "rows"? Any pipelines using {{file.rows}} will fail.');
  page.click('delete-confirm-ok');
  await del;
  assert.equal(sent(server, 'DELETE', '/api/file-references/f2').length, 1);
  assert.ok(page.$('file-ref-editor-section').classList.contains('hidden'));
  assert.equal(m._editingFileRefId, null);
});
