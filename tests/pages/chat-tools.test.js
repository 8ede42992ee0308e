'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, startServer, plain } = require('./support/page.js');

// A page with a real API client over loopback; `answers` maps "METHOD /path"
// to a reply, anything else answers {"ok":true}.
async function setup(t) {
  const answers = {};
  const routes = new Proxy({}, {
    get: (target, key) => (req, body, url) => answers[key] || answers[req.method + ' ' + url.pathname] || { body: { ok: true } }
  });
  const server = await startServer(routes);
  const page = await openPage({ session: { access_token: 'tok-1' } });
  t.after(async () => { page.close(); await server.close(); });
  page.window.Config.setBaseUrl(server.base);
  const api = new page.window.APIClient(page.window.Auth);
  const run = (name, args, client = api) => page.window.ChatToolExecutor.executeToolCall(client, {
    id: 'call-1', type: 'function', function: { name, arguments: typeof args === 'string' ? args : JSON.stringify(args) }
  });
  return { page, server, api, answers, run };
}

const rows = (n) => Array.from({ length: n }, (_, i) => ({ i }));

test('each tool: method, raw path and body, or its check without a call', async (t) => {
  const setupState = await setup(t);
  const { server, run } = setupState;
  const execute = (job, inputs) => ['POST', '/api/execute', { velk: { system: 'MSSQL', job, inputs } }];
  const cases = [
    ['velk_discover', { bridge_name: 'sql' }, execute('discover', { bridge_name: 'sql' })],
    ['velk_read', { bridge_name: 'sql', collection: 'c', limit: 0, select: [], where: {}, order_by: [] },
      execute('read', { bridge_name: 'sql', containers: [], collection: 'c', limit: 50 })],
    ['velk_read', { order_by: [{ field: 'a' }], where: { a: 1 }, select: ['a'], limit: 5, collection: 'c', containers: ['dbo'], bridge_name: 'sql' },
      execute('read', { bridge_name: 'sql', containers: ['dbo'], collection: 'c', limit: 5, select: ['a'], where: { a: 1 }, order_by: [{ field: 'a' }] })],
    ['velk_create_report', { prompt: 'p' }, ['POST', '/api/ai/agent/report', { prompt: 'p', context: '' }]],
    ['velk_edit_report', { report_id: 'r', prompt: 'p', context: 'c' }, ['POST', '/api/ai/agent/edit-report', { report_id: 'r', prompt: 'p', context: 'c' }]],
    ['velk_save_edited_report', { report_id: 'a/b', report: { x: 1 } }, ['PUT', '/api/reports/a%2Fb', { x: 1 }]],
    ['velk_save_edited_report', { report: { x: 1 } }, 'Missing report_id'],
    ['velk_save_edited_report', { report_id: '..', report: { x: 1 } }, 'Invalid report_id'],
    ['velk_save_edited_report', { report_id: 'r', report: 'text' },
      'Missing report object. You must pass the complete report definition from the edit agent as the "report" field.'],
    ['velk_execute_report', { report_id: 'r 1' }, ['POST', '/api/reports/r%201/execute', { parameters: {}, where: null, aggregation: null }]],
    ['velk_execute_report', { report_id: 'r', parameters: { y: 2 }, where: { a: 1 }, aggregation: 'sum' },
      ['POST', '/api/reports/r/execute', { parameters: { y: 2 }, where: { a: 1 }, aggregation: 'sum' }]],
    ['velk_execute_report', { report_id: '.' }, 'Invalid report_id'],
    ['velk_discover_reports', '', ['GET', '/api/reports', null]],
    ['velk_create_pipeline', { prompt: 'p' }, ['POST', '/api/ai/agent/pipeline', { prompt: 'p', context: '' }]],
    ['velk_list_pipelines', {}, ['GET', '/api/pipelines', null]],
    ['velk_execute_pipeline', { pipeline_id: 'p' }, ['POST', '/api/pipelines/p/start', { input_data: {} }]],
    ['velk_execute_pipeline', { pipeline_id: '' }, 'Missing pipeline_id'],
    ['velk_pipeline_status', { pipeline_id: '?x' }, ['GET', '/api/pipelines/%3Fx/status', null]],
    ['velk_edit_template', { template_id: 'MSSQL/READ', prompt: 'p' }, ['POST', '/api/ai/agent/edit-template', { template_id: 'MSSQL/READ', prompt: 'p', context: '' }]],
    ['velk_save_report', { report: { report_id: 'r', report_name: 'n', queries: [], z: 1 } }, ['POST', '/api/reports', { report_id: 'r', report_name: 'n', queries: [], z: 1 }]],
    ['velk_save_report', { report_id: 'r', report_name: 'n', queries: [1] }, ['POST', '/api/reports', { report_id: 'r', report_name: 'n', queries: [1] }]],
    ['velk_save_report', { report: { report_id: 'r', report_name: 'n' } }, 'Missing required fields. Report must include report_id, report_name, and queries array.'],
    ['velk_save_pipeline', { pipeline_id: 'p', pipeline_name: 'P', yaml_definition: 'y' },
      ['POST', '/api/pipelines', { pipeline_id: 'p', pipeline_name: 'P', description: '', yaml_definition: 'y' }]],
    ['velk_edit_pipeline', { pipeline_id: 'p', prompt: 'q' }, ['POST', '/api/ai/agent/edit-pipeline', { pipeline_id: 'p', prompt: 'q', context: '' }]],
    ['velk_save_edited_pipeline', { pipeline_id: 'p', yaml_definition: 'y' }, ['PUT', '/api/pipelines/p', { yaml_definition: 'y' }]],
    ['velk_save_edited_pipeline', { yaml_definition: 'y' }, 'Missing pipeline_id'],
    ['velk_test_pipeline', { pipeline_id: 'p', input_data: { a: 1 } }, ['POST', '/api/pipelines/p/test', { input_data: { a: 1 } }]],
    ['velk_validate_report', { report: { a: 1 } }, ['POST', '/api/ai/agent/validate-report', { report: { a: 1 } }]],
    ['velk_validate_pipeline', { yaml: 'y' }, ['POST', '/api/ai/agent/validate-pipeline', { yaml: 'y' }]],
    ['velk_manage_collections', { action: 'list', bridge_name: 'ns' }, ['GET', '/api/collections/ns', null]],
    ['velk_manage_collections', { action: 'add', bridge_name: 'ns', collection_id: 'c' },
      ['POST', '/api/collections/ns', { collections: [{ collection_id: 'c', display_name: 'c', container_id: 'default' }] }]],
    ['velk_manage_collections', { action: 'remove', bridge_name: 'ns', collection_id: 'a/b' }, ['DELETE', '/api/collections/ns/a%2Fb', null]],
    ['velk_manage_collections', { action: 'remove', bridge_name: 'ns' }, 'Missing collection_id'],
    ['velk_manage_collections', { action: 'list', bridge_name: '..' }, 'Invalid bridge_name'],
    ['velk_manage_collections', { action: 'drop', bridge_name: 'ns' }, 'Invalid action. Use "list", "add", or "remove".'],
    ['velk_create_tool', { prompt: 'p', context: 'docs' }, ['POST', '/api/ai/agent/tool', { prompt: 'p', context: 'docs' }]],
    ['velk_save_tool', { tool: { name: 't', base_url: 'https://x', endpoints: [] } }, ['POST', '/api/tools', { name: 't', base_url: 'https://x', endpoints: [] }]],
    ['velk_save_tool', { name: 't', base_url: 'https://x' }, 'Missing required fields. Tool must include name, base_url, and endpoints array.'],
    ['velk_list_tools', '', ['GET', '/api/tools', null]],
    ['velk_list_file_references', {}, ['GET', '/api/file-references', null]],
    ['velk_read_file_reference', { file_ref_id: 'f' }, ['GET', '/api/file-references/f', null]],
    ['velk_read_file_reference', {}, 'Missing file_ref_id'],
    ['velk_create_file_reference', { name: 'n', display_name: 'N' },
      ['POST', '/api/file-references', { name: 'n', display_name: 'N', description: '', file_type: 'txt', content: '' }]],
    ['velk_update_file_reference', { file_ref_id: 'f', content: 'c' }, ['PUT', '/api/file-references/f', { content: 'c' }]],
    ['velk_update_file_reference', { content: 'c', description: null, file_ref_id: 'f', display_name: 'D' },
      ['PUT', '/api/file-references/f', { display_name: 'D', description: null, content: 'c' }]],
    ['velk_list_data_syncs', {}, ['GET', '/api/data-syncs', null]],
    ['velk_create_data_sync', { prompt: 'p' }, ['POST', '/api/ai/agent/data-sync', { prompt: 'p', context: '' }]],
    ['velk_save_data_sync', { sync_config: { sync_id: 's', target_bridge: 'b', target_collection: 'c', key_columns: ['k'], column_mapping: {} } },
      ['POST', '/api/data-syncs', { sync_id: 's', target_bridge: 'b', target_collection: 'c', key_columns: ['k'], column_mapping: {} }]],
    ['velk_save_data_sync', { sync_id: 's', target_bridge: 'b' },
      'Missing required fields. Sync config must include sync_id, sync_name, target_bridge, target_collection, key_columns, and column_mapping.'],
    ['velk_edit_data_sync', { sync_id: 's', prompt: 'p' }, ['POST', '/api/ai/agent/edit-data-sync', { sync_id: 's', prompt: 'p', context: '' }]],
    ['velk_save_edited_data_sync', { sync_id: 's', sync_config: { a: 1 } }, ['PUT', '/api/data-syncs/s', { a: 1 }]],
    ['velk_save_edited_data_sync', { sync_config: { a: 1 } }, 'Missing sync_id'],
    ['velk_save_edited_data_sync', { sync_id: 's', sync_config: [1] }, 'Missing sync_config object.'],
    ['velk_execute_data_sync', { sync_id: 's', data: [{ a: 1 }] }, ['POST', '/api/data-syncs/s/execute', { data: [{ a: 1 }] }]],
    ['velk_execute_data_sync', { sync_id: 's', data: { a: 1 } }, 'Missing data array. Provide source data rows to sync.'],
    ['velk_execute_data_sync', { data: [] }, 'Missing sync_id'],
    ['velk_drop_everything', {}, 'Unknown tool: velk_drop_everything'],
    ['velk_list_tools', '[1]', 'Tool arguments must be a JSON object.']
  ];
  const seen = new Set();
  for (const [name, args, expected] of cases) {
    seen.add(name);
    const label = name + ' ' + (typeof args === 'string' ? args : JSON.stringify(args));
    const before = server.requests.length;
    const result = await run(name, args);
    const made = server.requests.slice(before);
    if (typeof expected === 'string') {
      assert.equal(result, JSON.stringify({ error: expected }), label);
      assert.equal(made.length, 0, label);
      continue;
    }
    const [method, rawPath, body] = expected;
    assert.equal(made.length, 1, label);
    assert.equal(made[0].method, method, label);
    assert.equal(made[0].url, rawPath, label);
    // Key order counts: the body is compared as text.
    assert.equal(made[0].body, body === null ? '' : JSON.stringify(body), label);
    assert.equal(made[0].headers.authorization, 'Bearer tok-1', label);
    assert.equal(result, JSON.stringify({ ok: true }, null, 2), label);
  }
  // Every offered tool has a row (velk_invoke_tool has its own test).
  const { page } = setupState;
  const missing = page.window.ChatTools.map((d) => d.function.name).filter((n) => !seen.has(n) && n !== 'velk_invoke_tool');
  assert.deepEqual(plain(missing), []);
});

test('arguments, client and server failures answer error results', async (t) => {
  const { page, server, answers, run } = await setup(t);
  const bad = await run('velk_execute_pipeline', '{"pipeline_id": ');
  const parserMessage = (() => { try { JSON.parse('{"pipeline_id": '); } catch (e) { return e.message; } })();
  assert.equal(bad, JSON.stringify({ error: parserMessage }));
  assert.equal(await run('velk_list_tools', {}, null), '{"error":"Not connected to tessmar."}');
  assert.equal(await run('velk_nothing', {}, null), '{"error":"Not connected to tessmar."}');
  assert.equal(server.requests.length, 0);

  answers['GET /api/reports'] = { status: 500, body: { detail: 'database <down>' } };
  assert.equal(await run('velk_discover_reports', {}), '{"error":"database <down>"}');
  answers['GET /api/pipelines'] = { status: 401, body: {} };
  assert.equal(await run('velk_list_pipelines', {}), '{"error":"Authentication required - please log in again"}');
  assert.ok(page.logs.some((l) => l.text.startsWith('[Chat] Tool execution error:')));
  assert.ok(page.logs.some((l) => l.text.startsWith('[Chat] Executing tool: velk_list_pipelines')));
});

test('large answers are cut: reads to 20 rows, report and step lists to 25', async (t) => {
  const { answers, run } = await setup(t);
  answers['POST /api/execute'] = { body: { result: { data: rows(100) } } };
  assert.deepEqual(JSON.parse(await run('velk_read', { bridge_name: 'b', collection: 'c' })), { row_count: 100, data: rows(20) });
  answers['POST /api/execute'] = { body: { result: { message: 'no rows' } } };
  assert.deepEqual(JSON.parse(await run('velk_read', { bridge_name: 'b', collection: 'c' })), { message: 'no rows' });
  assert.deepEqual(JSON.parse(await run('velk_discover', { bridge_name: 'b' })), { message: 'no rows' });
  answers['POST /api/execute'] = { body: { tables: ['t'] } };
  assert.deepEqual(JSON.parse(await run('velk_discover', { bridge_name: 'b' })), { tables: ['t'] });

  answers['POST /api/reports/r/execute'] = { body: { data: rows(25), n: 1 } };
  assert.deepEqual(JSON.parse(await run('velk_execute_report', { report_id: 'r' })), { data: rows(25), n: 1 });
  answers['POST /api/reports/r/execute'] = { body: { data: rows(26), n: 1 } };
  assert.deepEqual(JSON.parse(await run('velk_execute_report', { report_id: 'r' })),
    { data: rows(25), n: 1, _truncated: true, _total_rows: 26 });
  answers['POST /api/reports/r/execute'] = { body: { value: 42 } };
  assert.deepEqual(JSON.parse(await run('velk_execute_report', { report_id: 'r' })), { value: 42 });

  answers['GET /api/pipelines/p/status'] = {
    body: { status: 'completed', steps: [{ output: { data: rows(30), preview: rows(40) } }, { output: 'text' }, null, { output: { data: rows(3) } }] }
  };
  const status = JSON.parse(await run('velk_pipeline_status', { pipeline_id: 'p' }));
  assert.deepEqual(status.steps[0].output, { data: rows(25), preview: rows(25), _truncated: true, _total_rows: 40 });
  assert.deepEqual(status.steps.slice(1), [{ output: 'text' }, null, { output: { data: rows(3) } }]);
  // Results are written with two-space indentation.
  assert.match(await run('velk_pipeline_status', { pipeline_id: 'p' }), /^\{\n {2}"status": "completed",/);
});

test('velk_invoke_tool takes the first tool of the name; none found makes one call', async (t) => {
  const { server, answers, run } = await setup(t);
  answers['GET /api/tools'] = { body: [{ id: 't-1', name: 'slack' }, { id: 't-2', name: 'jira' }, { id: 't-3', name: 'jira' }] };
  answers['POST /api/tools/t-2/invoke'] = { body: { sent: true } };
  assert.deepEqual(JSON.parse(await run('velk_invoke_tool', { tool_name: 'jira', endpoint_name: 'create' })), { sent: true });
  assert.deepEqual(server.requests.map((r) => [r.method, r.url, r.body]),
    [['GET', '/api/tools', ''], ['POST', '/api/tools/t-2/invoke', '{"endpoint_name":"create","parameters":{}}']]);

  const before = server.requests.length;
  assert.equal(await run('velk_invoke_tool', { tool_name: 'github', endpoint_name: 'x' }),
    JSON.stringify({ error: "Tool 'github' not found. Use velk_list_tools to see available tools." }));
  answers['GET /api/tools'] = { body: [{ id: '..', name: 'odd' }] };
  assert.equal(await run('velk_invoke_tool', { tool_name: 'odd', endpoint_name: 'x' }), '{"error":"Invalid id"}');
  assert.deepEqual(server.requests.slice(before).map((r) => r.url), ['/api/tools', '/api/tools']);
});

test('which calls ask the user first', async () => {
  const page = await openPage({ shell: null });
  const { needsConsent } = page.window.ChatToolExecutor;
  const ask = ['velk_save_edited_report', 'velk_save_report', 'velk_save_pipeline', 'velk_save_edited_pipeline',
    'velk_save_tool', 'velk_save_data_sync', 'velk_save_edited_data_sync', 'velk_execute_pipeline',
    'velk_execute_data_sync', 'velk_invoke_tool', 'velk_create_file_reference', 'velk_update_file_reference',
    'velk_edit_template'];
  const names = page.window.ChatTools.map((d) => d.function.name);
  for (const name of names) {
    const expected = ask.includes(name);
    assert.equal(needsConsent(name, '{}'), expected, name);
    assert.equal(needsConsent(name, {}), expected, name + ' (object)');
    assert.equal(needsConsent(name, ''), expected, name + ' (empty)');
    assert.equal(needsConsent(name, '{"a":'), false, name + ' (unparsable)');
  }
  const collections = [['add', true], ['remove', true], ['list', false], ['drop', false], [undefined, false]];
  for (const [action, expected] of collections) {
    assert.equal(needsConsent('velk_manage_collections', JSON.stringify({ action, bridge_name: 'b' })), expected, String(action));
  }
  assert.equal(needsConsent('velk_unknown', '{}'), false);
  page.close();
});

test('the 34 definitions', async () => {
  const page = await openPage({ shell: null });
  const tools = plain(page.window.ChatTools);
  assert.equal(tools.length, 34);
  assert.equal(new Set(tools.map((d) => d.function.name)).size, 34);
  assert.deepEqual(tools.slice(0, 3).map((d) => d.function.name), ['velk_discover', 'velk_read', 'velk_create_report']);
  assert.equal(tools[33].function.name, 'velk_execute_data_sync');
  for (const d of tools) {
    assert.equal(d.type, 'function');
    assert.equal(d.function.parameters.type, 'object', d.function.name);
    for (const r of d.function.parameters.required || []) assert.ok(d.function.parameters.properties[r], d.function.name + ' ' + r);
    if (Object.keys(d.function.parameters.properties).length === 0) assert.equal(d.function.parameters.required, undefined);
  }
  const read = tools[1].function.parameters;
  assert.deepEqual(read.required, ['bridge_name', 'containers', 'collection']);
  assert.deepEqual(read.properties.order_by.items.properties.direction.enum, ['asc', 'desc']);
  assert.deepEqual(tools[19].function.parameters.properties.action.enum, ['list', 'add', 'remove']);
  page.close();
});
