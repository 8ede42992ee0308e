'use strict';
// The Tools and File References pages through the real window, against a
// small tool registry and file store on the stand-in.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { By } = require('selenium-webdriver');
const { waitFor, answerPrompt, clickShown } = require('../support/harness');
const { startWorld } = require('../support/tessmar');

let world;
let driver;
let standin;
let files;

// The server's side: tools and file references kept in memory.
const store = { tools: new Map(), refs: new Map(), next: 0, listShape: null };

function json(res, status, value) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(value === undefined ? '' : JSON.stringify(value));
}

function scriptServer() {
  standin.on('GET', '/api/tools', (req, res) => json(res, 200, store.listShape ||
    [...store.tools.values()].map((t) => ({
      id: t.id, name: t.name, display_name: t.display_name, description: t.description, auth_type: t.auth.type,
      enabled: t.enabled, endpoint_names: t.endpoints.map((e) => e.name), created_at: '2024-05-06T07:08:00Z'
    }))));
  standin.on('POST', '/api/tools', (req, res, body) => {
    const def = JSON.parse(body);
    const id = 'tool/' + (++store.next);
    store.tools.set(id, { ...def, id, enabled: true });
    json(res, 201, { id });
  });
  standin.on('*', /^\/api\/tools\/[^/]+(\/[a-z-]+)?$/, (req, res, body) => {
    const [, , , raw, action] = req.url.split('/');
    const tool = store.tools.get(decodeURIComponent(raw));
    if (!tool) return json(res, 404, { detail: 'Tool not found' });
    if (req.method === 'GET' && !action) {
      return json(res, 200, {
        name: tool.name, display_name: tool.display_name, base_url: tool.base_url, auth_type: tool.auth.type,
        timeout: tool.timeout, enabled: tool.enabled, definition: { auth: tool.auth, endpoints: tool.endpoints }
      });
    }
    if (req.method === 'DELETE' && !action) { store.tools.delete(tool.id); return json(res, 204); }
    if (action === 'enable' || action === 'disable') { tool.enabled = action === 'enable'; return json(res, 200, {}); }
    if (action === 'set-secret') return json(res, 200, { stored: true });
    if (action === 'invoke') return json(res, 200, { status: 200, body: { echoed: JSON.parse(body), html: '<img src=x onerror=alert(1)>' } });
    return json(res, 404, { detail: 'no such action' });
  });
  standin.on('GET', '/api/file-references', (req, res) => json(res, 200, [...store.refs.values()].map((r) => ({
    id: r.id, name: r.name, display_name: r.display_name, description: r.description, file_type: r.file_type,
    content_size: Buffer.byteLength(r.content)
  }))));
  standin.on('POST', '/api/file-references', (req, res, body) => {
    const ref = JSON.parse(body);
    const id = 'ref-' + (++store.next);
    store.refs.set(id, { ...ref, id });
    json(res, 201, { id });
  });
  standin.on('*', /^\/api\/file-references\/[^/]+$/, (req, res, body) => {
    const id = decodeURIComponent(req.url.split('/')[3]);
    const ref = store.refs.get(id);
    if (!ref) return json(res, 404, { detail: 'File reference not found' });
    if (req.method === 'GET') return json(res, 200, ref);
    if (req.method === 'PUT') { ref.content = JSON.parse(body).content; return json(res, 200, {}); }
    if (req.method === 'DELETE') { store.refs.delete(id); return json(res, 204); }
    return json(res, 405, {});
  });
}

before(async () => {
  world = await startWorld({ roles: ['Admin'] });
  ({ driver, standin } = world);
  scriptServer();
  files = fs.mkdtempSync(path.join(os.tmpdir(), 'velk-files-'));
  await world.tessmar.signIn(driver);
});

after(async () => {
  if (world) await world.close();
  if (files) fs.rmSync(files, { recursive: true, force: true });
});

const js = (script, ...args) => driver.executeScript(script, ...args);
const text = (id) => js('var e = document.getElementById(arguments[0]); return e ? e.textContent : null', id);
const click = (id) => js('document.getElementById(arguments[0]).click()', id);
const clickSel = (sel) => clickShown(driver, sel);
const hidden = (id) => js('return document.getElementById(arguments[0]).classList.contains("hidden")', id);
const setValue = (id, value) => js('document.getElementById(arguments[0]).value = arguments[1]', id, value);
const until = (check, what, timeoutMs = 10000) => waitFor(check, { what, timeoutMs });
const sent = (method, p) => standin.requests.filter((r) => r.method === method && r.path === p);
const inDocument = (needle) => js('return document.documentElement.outerHTML.indexOf(arguments[0]) >= 0 || ' +
  'Array.prototype.some.call(document.querySelectorAll("input, textarea"), function (e) { return e.value.indexOf(arguments[0]) >= 0; })', needle);

async function visit(view) {
  await clickSel('.nav-item[data-view="' + view + '"]');
  await until(() => js('return document.getElementById("view-' + view + '").classList.contains("active")'), view);
}

async function fillTool({ name, display, description = 'Posts messages', url = 'https://api.example.test', auth, endpoints }) {
  await click('create-tool-btn');
  await setValue('tool-name', name);
  await setValue('tool-display-name', display);
  await setValue('tool-description', description);
  await setValue('tool-base-url', url);
  await setValue('tool-timeout', '');
  await js('var s = document.getElementById("tool-auth-type"); s.value = arguments[0]; s.dispatchEvent(new Event("change", { bubbles: true }));', auth);
  for (let i = 0; i < endpoints.length; i++) {
    if (i > 0) await click('add-endpoint-btn');
    await js(`var e = document.querySelectorAll('#endpoints-list .endpoint-entry')[arguments[0]];
      e.querySelector('.ep-name').value = arguments[1].name; e.querySelector('.ep-path').value = arguments[1].path;
      e.querySelector('.ep-method').value = arguments[1].method || 'POST';
      e.querySelector('.ep-body-template').value = arguments[1].template || '';`, i, endpoints[i]);
  }
}

test('tools: create each way, credentials, usage, test, enable, delete', async () => {
  await visit('tools');
  await until(async () => (await text('tools-list')).startsWith('No tools registered.'), 'empty list');

  await fillTool({
    name: 'slack', display: '<b>Slack</b>', auth: 'api_key',
    endpoints: [{ name: 'post_message', path: '/chat/{channel_id}', template: '{"text":"{{text}}"}' }]
  });
  await clickSel('#tool-create-form button[type="submit"]');
  await until(async () => !(await hidden('tool-form-success')), 'created');
  assert.equal(await text('tool-form-success'), 'Tool "<b>Slack</b>" created successfully. Now store your credentials below.');
  const created = JSON.parse(sent('POST', '/api/tools')[0].body.toString());
  assert.deepEqual(Object.keys(created), ['name', 'display_name', 'description', 'base_url', 'auth', 'endpoints', 'timeout']);
  assert.deepEqual(created.auth, { type: 'api_key', secret_ref: 'tool.slack.api_key', header_name: 'X-API-Key' });
  assert.equal(created.timeout, 30);
  assert.deepEqual(created.endpoints[0].parameters.map((p) => [p.name, p.location]), [['text', 'body'], ['channel_id', 'path']]);
  assert.equal(await js('return document.querySelectorAll("#tools-list b").length'), 0);

  // The detail opens 1.5 s later with the credential row and the YAML.
  await until(async () => (await text('tool-detail-title')) === '<b>Slack</b>', 'detail', 5000);
  assert.equal(await hidden('create-tool-section'), true);
  assert.match(await js('return document.querySelector(".tool-yaml").textContent'), /tool: slack\n {2}endpoint: post_message\n {2}parameters:\n {4}text: "value"\n {4}channel_id: "value"/);
  const secret = await driver.findElement(By.css('#tool-detail-container input[type="password"]'));
  await secret.sendKeys('xoxb-secret-123');
  await clickSel('#tool-detail-container .tool-secret-store-btn');
  await until(async () => !(await hidden('secret-status')), 'stored');
  assert.equal(await text('secret-status'), 'Credential "api_key" stored successfully in Key Vault.');
  const stored = sent('POST', '/api/tools/tool%2F1/set-secret');
  assert.deepEqual(JSON.parse(stored[0].body.toString()), { field: 'api_key', value: 'xoxb-secret-123' });
  assert.equal(await inDocument('xoxb-secret-123'), false);
  await until(async () => await hidden('secret-status'), 'notice gone', 5000);

  // The other authentication types' references.
  for (const [auth, expected] of [
    ['bearer_token', { type: 'bearer_token', secret_ref: 'tool.gh.token' }],
    ['oauth2_client_credentials', { type: 'oauth2_client_credentials', token_url: '', client_id_ref: 'tool.gh.client_id', client_secret_ref: 'tool.gh.client_secret', scopes: [] }],
    ['custom_header', { type: 'custom_header', secret_ref: 'tool.gh.secret', header_name: '' }],
    ['none', { type: 'none' }]
  ]) {
    await fillTool({ name: 'gh', display: 'GH', auth, endpoints: [{ name: 'ping', path: '/ping', method: 'GET' }] });
    // The browser's own validation would stop the empty required fields; the page's body is what we check.
    await js('window.toolsManager.submitCreateForm()');
    await until(async () => !(await hidden('tool-form-success')), 'created ' + auth);
    assert.deepEqual(JSON.parse(sent('POST', '/api/tools').at(-1).body.toString()).auth, expected, auth);
    await click('cancel-create-tool');
  }

  // Test view: one invocation at a time, the answer as JSON text.
  const held = standin.hold({ json: { ok: '<script>window.__ran = 1</script>' } });
  standin.on('POST', '/api/tools/tool%2F1/invoke', held);
  await clickSel('#tools-list .tool-test-btn[data-tool-id="tool/1"]');
  await until(async () => (await text('tool-detail-title')) === 'Test: <b>Slack</b>', 'test view');
  assert.equal(await js('return document.querySelectorAll("#tool-test-params input").length'), 2);
  await js('var i = document.querySelectorAll("#tool-test-params input"); i[0].value = " hello "; i[1].value = "C1";');
  await click('tool-invoke-btn');
  await held.arrived();
  await click('tool-invoke-btn');
  held.release();
  await until(async () => (await text('tool-test-output')) !== 'Invoking...', 'invoked');
  assert.equal(held.count, 1);
  assert.deepEqual(JSON.parse(sent('POST', '/api/tools/tool%2F1/invoke')[0].body.toString()),
    { endpoint_name: 'post_message', parameters: { text: 'hello', channel_id: 'C1' } });
  assert.equal(await text('tool-test-output'), JSON.stringify({ ok: '<script>window.__ran = 1</script>' }, null, 2));
  assert.equal(await js('return window.__ran === undefined'), true);

  // Disable, enable, and a click after the header's refresh acts once.
  await clickSel('#tools-list .tool-disable-btn[data-tool-id="tool/1"]');
  await until(() => js('return !!document.querySelector("#tools-list .tool-enable-btn[data-tool-id=\\"tool/1\\"]")'), 'disabled');
  await click('refresh-cache-btn');
  await until(() => js('return !!(window.toolsManager && window.toolsManager._lastLoaded)'), 'reloaded');
  const before = sent('POST', '/api/tools/tool%2F1/enable').length;
  await clickSel('#tools-list .tool-enable-btn[data-tool-id="tool/1"]');
  await until(() => js('return !!document.querySelector("#tools-list .tool-disable-btn[data-tool-id=\\"tool/1\\"]")'), 'enabled');
  assert.equal(sent('POST', '/api/tools/tool%2F1/enable').length, before + 1);

  // Delete through the shared dialog; the open detail closes.
  await clickSel('#tools-list .tool-view-btn[data-tool-id="tool/1"]');
  await until(async () => (await text('tool-detail-title')) === '<b>Slack</b>', 'detail again');
  await clickSel('#tools-list .tool-delete-btn[data-tool-id="tool/1"]');
  assert.equal(await text('delete-confirm-message'), 'Delete tool "slack"? This cannot be undone. Key Vault secrets are NOT automatically removed.');
  await click('delete-confirm-ok');
  await until(async () => await hidden('tool-detail-section'), 'deleted');
  assert.equal(sent('DELETE', '/api/tools/tool%2F1').length, 1);

  // An object answer counts as an empty list.
  store.listShape = { tools: [] };
  await click('refresh-tools-btn');
  await until(async () => (await text('tools-list')).startsWith('No tools registered.'), 'object answer');
  store.listShape = null;
});

test('tools: each failure in its place', async () => {
  await visit('tools');
  const cases = [
    ['GET', '/api/tools', async () => { await click('refresh-tools-btn'); return until(async () => (await text('tools-list')) === 'Failed to load tools: boom', 'list failure'); }],
    ['POST', '/api/tools', async () => {
      await fillTool({ name: 'zz', display: 'ZZ', auth: 'none', endpoints: [{ name: 'a', path: '/a' }] });
      await js('window.toolsManager.submitCreateForm()');
      await until(async () => (await text('tool-form-error')) === 'boom', 'create failure');
      assert.equal(await js('return document.getElementById("tool-create-submit").disabled'), false);
      await click('cancel-create-tool');
    }]
  ];
  for (const [method, p, check] of cases) {
    standin.on(method, p, { status: 500, json: { detail: 'boom' } });
    await check();
    standin.routes.shift();
  }

  await click('refresh-tools-btn');
  await until(() => js('return document.querySelectorAll("#tools-list .tool-item").length > 0'), 'list back');

  // The alerts, one failing route at a time, for a tool with a credential field.
  const tool = [...store.tools.values()].find((t) => t.auth.type === 'bearer_token');
  const seg = '/api/tools/' + encodeURIComponent(tool.id);
  const btn = (cls) => '#tools-list .' + cls + '[data-tool-id="' + tool.id + '"]';
  const alerts = [
    ['GET', seg, () => clickSel(btn('tool-view-btn')), 'Failed to load tool details: boom'],
    ['GET', seg, () => clickSel(btn('tool-test-btn')), 'Failed to load tool for testing: boom'],
    ['POST', seg + '/set-secret', async () => {
      await js('return window.toolsManager.showToolDetail(arguments[0]).then(function () { return true; })', tool.id);
      await until(() => js('return !!document.querySelector("#tool-detail-container input[type=password]")'), 'detail');
      await (await driver.findElement(By.css('#tool-detail-container input[type="password"]'))).sendKeys('v');
      await clickSel('#tool-detail-container .tool-secret-store-btn');
    }, 'Failed to store secret: boom'],
    ['POST', seg + '/disable', () => clickSel(btn('tool-disable-btn')), 'Failed to disable tool: boom'],
    ['DELETE', seg, async () => { await clickSel(btn('tool-delete-btn')); await click('delete-confirm-ok'); }, 'Failed to delete tool: boom']
  ];
  for (const [method, p, act, expected] of alerts) {
    standin.on(method, p, { status: 500, json: { detail: 'boom' } });
    await act();
    assert.equal(await answerPrompt(driver), expected);
    standin.routes.shift();
  }
  assert.ok(store.tools.has(tool.id));
  await click('refresh-tools-btn');
  await until(async () => !(await text('tools-list')).startsWith('Failed'), 'list back');

  await fillTool({ name: 'zz', display: 'ZZ', auth: 'none', endpoints: [{ name: 'a', path: '/a', template: '{nope' }] });
  await js('window.toolsManager.submitCreateForm()');
  assert.match(await text('tool-form-error'), /^Invalid body template JSON: /);
  await click('cancel-create-tool');
});

test('file references: typed and imported, editor, limits, delete', async () => {
  await visit('file-refs');
  await until(async () => (await text('file-refs-list')).startsWith('No file references yet.'), 'empty');

  await click('create-file-ref-btn');
  await setValue('file-ref-name', 'research_prompt');
  await setValue('file-ref-display-name', '<i>Research</i>');
  await setValue('file-ref-content', '  keep my spaces  \n');
  await clickSel('#file-ref-create-form button[type="submit"]');
  await until(async () => await hidden('create-file-ref-section'), 'created typed');
  assert.equal(JSON.parse(sent('POST', '/api/file-references')[0].body.toString()).content, '  keep my spaces  \n');
  await until(async () => (await text('file-refs-list')).includes('{{file.research_prompt}}'), 'listed');
  assert.equal(await js('return document.querySelectorAll("#file-refs-list i").length'), 0);

  // Import: type, names and slug from the file; the same file twice.
  const file = path.join(files, 'My Prompt (final).MD');
  fs.writeFileSync(file, '# Title\n\u00e9t\u00e9\n');
  await click('create-file-ref-btn');
  for (let i = 0; i < 2; i++) {
    await setValue('file-ref-content', '');
    await js('document.getElementById("file-ref-import-status").textContent = ""');
    await (await driver.findElement(By.id('file-ref-import-input'))).sendKeys(file);
    await until(async () => (await text('file-ref-import-status')) === 'Imported My Prompt (final).MD', 'imported ' + i);
    assert.equal(await js('return document.getElementById("file-ref-content").value'), '# Title\n\u00e9t\u00e9\n');
  }
  assert.deepEqual(await js('return ["file-ref-type", "file-ref-display-name", "file-ref-name"].map(function (id) { return document.getElementById(id).value; })'),
    ['md', 'My Prompt (final)', 'my_prompt_final']);
  const big = path.join(files, 'big.txt');
  fs.writeFileSync(big, 'a'.repeat(1048577));
  await (await driver.findElement(By.id('file-ref-import-input'))).sendKeys(big);
  await until(async () => (await text('file-ref-import-status')) === 'File exceeds 1 MB limit', 'too large');
  assert.equal(await js('return document.getElementById("file-ref-content").value.length'), 12);
  await clickSel('#file-ref-create-form button[type="submit"]');
  await until(async () => await hidden('create-file-ref-section'), 'created imported');

  // The editor: count, Tab, import replacing the text only, save, size in the list.
  const id = [...store.refs.values()].find((r) => r.name === 'my_prompt_final').id;
  await clickSel('#file-refs-list .file-ref-edit-btn[data-file-ref-id="' + id + '"]');
  await until(async () => (await text('file-ref-editor-title')) === 'Edit: My Prompt (final)', 'editor');
  assert.equal(await text('file-ref-char-count'), '12 chars');
  const area = await driver.findElement(By.id('file-ref-content-editor'));
  // WebDriver types at the end of the text.
  await area.sendKeys('\uE004');
  assert.equal(await js('return document.getElementById("file-ref-content-editor").value'), '# Title\n\u00e9t\u00e9\n    ');
  assert.equal(await js('return document.activeElement.id'), 'file-ref-content-editor');
  assert.equal(await text('file-ref-char-count'), '16 chars');
  const csv = path.join(files, 'rows.csv');
  fs.writeFileSync(csv, 'a,b\n1,2\n');
  await (await driver.findElement(By.id('file-ref-editor-import-input'))).sendKeys(csv);
  await until(async () => (await text('file-ref-char-count')) === '8 chars', 'editor import');
  assert.match(await text('file-ref-editor-container'), /Type: MD/);
  await click('save-file-ref-btn');
  await until(async () => (await text('file-ref-editor-status')) === 'Saved successfully', 'saved');
  assert.equal(store.refs.get(id).content, 'a,b\n1,2\n');
  await until(async () => (await text('file-refs-list')).includes('8 B'), 'size updated');

  // Over 1 MB in UTF-8: nothing is sent.
  const puts = sent('PUT', '/api/file-references/' + id).length;
  await js('var a = document.getElementById("file-ref-content-editor"); a.value = "\u00e9".repeat(600000);');
  await click('save-file-ref-btn');
  assert.equal(await text('file-ref-editor-status'), 'Error: File exceeds 1 MB limit');
  assert.equal(sent('PUT', '/api/file-references/' + id).length, puts);

  // Delete: the dialog's texts, then the editor closes.
  await clickSel('#file-refs-list .file-ref-delete-btn[data-file-ref-id="' + id + '"]');
  assert.equal(await text('delete-confirm-title'), 'Delete File Reference');
  assert.equal(await text('delete-confirm-message'), 'Delete file reference "my_prompt_final"? Any pipelines using {{file.my_prompt_final}} will fail.');
  await click('delete-confirm-ok');
  await until(async () => await hidden('file-ref-editor-section'), 'deleted');
  assert.equal(store.refs.has(id), false);
});

test('file references: each failure in its place', async () => {
  await visit('file-refs');
  const id = [...store.refs.values()][0].id;
  const seg = '/api/file-references/' + id;
  const cases = [
    ['GET', '/api/file-references', async () => { await click('refresh-file-refs-btn'); await until(async () => (await text('file-refs-list')) === 'Failed to load file references: boom', 'list'); }],
    ['POST', '/api/file-references', async () => {
      await click('create-file-ref-btn');
      await setValue('file-ref-name', 'zz');
      await setValue('file-ref-display-name', 'ZZ');
      await clickSel('#file-ref-create-form button[type="submit"]');
      await until(async () => (await text('file-ref-form-error')) === 'boom', 'create');
      await click('cancel-create-file-ref');
    }],
    ['GET', seg, async () => { await js('window.fileReferencesManager.showEditor(arguments[0])', id); await until(async () => (await text('file-ref-editor-container')) === 'Failed to load file: boom', 'editor'); }],
    ['PUT', seg, async () => {
      await js('window.fileReferencesManager.showEditor(arguments[0])', id);
      await until(async () => (await text('file-ref-char-count')) !== null, 'editor open');
      await click('save-file-ref-btn');
      await until(async () => (await text('file-ref-editor-status')) === 'Save failed: boom', 'save');
    }]
  ];
  for (const [method, p, check] of cases) {
    standin.on(method, p, { status: 500, json: { detail: 'boom' } });
    await check();
    standin.routes.shift();
  }
  await click('refresh-file-refs-btn');
  await until(() => js('return document.querySelectorAll("#file-refs-list .file-ref-item").length > 0'), 'list back');
});
