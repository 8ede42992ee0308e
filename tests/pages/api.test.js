'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, makeShell, startServer } = require('./support/page.js');

let page, server, api;

test.before(async () => {
  server = await startServer();
  page = await openPage({ shell: makeShell(), session: { access_token: 'tok-1' } });
  page.window.Config.setBaseUrl(server.base);
  api = new page.window.APIClient(page.window.Auth);
});
test.after(async () => { page.close(); await server.close(); });

function answer(status, body, headers) {
  server.routes['* /api/x'] = () => ({ status, body, headers });
}

async function outcome(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (e) {
    return { ok: false, message: e.message, status: e.status };
  }
}

test('refusals become error texts in their order of precedence, with the status', async () => {
  const json = { 'Content-Type': 'application/json' };
  const cases = [
    ['401 whatever its body', 401, { detail: 'ignored' }, null, 'Authentication required - please log in again'],
    ['426 with detail', 426, { detail: 'Update to 2.0' }, null, 'Update to 2.0'],
    ['426 without a body', 426, '', null, 'Your desktop client is outdated. Please update to continue.'],
    ['426 with a non-JSON body', 426, '<html>old</html>', null, 'Your desktop client is outdated. Please update to continue.'],
    ['object detail', 500, { detail: { code: 7, why: 'x' } }, null, '{"code":7,"why":"x"}'],
    ['detail before message', 400, { message: 'm', detail: 'd' }, null, 'd'],
    ['message before error', 400, { error: 'e', message: 'm' }, null, 'm'],
    ['error alone', 400, { error: 'e' }, null, 'e'],
    ['JSON without a known key', 409, { other: 1 }, null, 'API Error: 409'],
    ['an HTML page', 502, '<html><b>Bad gateway</b></html>', { 'Content-Type': 'text/html' }, '<html><b>Bad gateway</b></html>'],
    ['empty 404', 404, '', null, 'API Error: 404'],
    ['structured 409', 409, '{"detail":["a","b"]}', json, '["a","b"]']
  ];
  for (const [name, status, body, headers, message] of cases) {
    answer(status, body, headers || undefined);
    const got = await outcome(api.request('/api/x'));
    assert.deepEqual(got, { ok: false, message, status }, name);
  }
});

test('successes: JSON parsed, an empty 204 is null, a non-JSON body fails', async () => {
  answer(200, { a: [1, 2] });
  assert.deepEqual(JSON.parse(JSON.stringify(await api.request('/api/x'))), { a: [1, 2] });
  answer(204, '');
  assert.deepEqual(await outcome(api.request('/api/x', { method: 'DELETE' })), { ok: true, value: null });
  answer(200, 'not json', { 'Content-Type': 'text/plain' });
  const bad = await outcome(api.request('/api/x'));
  assert.equal(bad.ok, false);
  assert.match(bad.message, /JSON/);
  assert.equal(bad.status, undefined);
});

test('headers, method, body and the caller\'s replacements', async () => {
  answer(200, {});
  const before = Math.floor(Date.now() / 1000);
  await api.request('api/x', { method: 'POST', body: '{"k":1}', headers: { 'content-type': 'text/csv', 'X-Extra': 'y' } });
  const req = server.requests.at(-1);
  assert.equal(req.method, 'POST');
  assert.equal(req.path, '/api/x', 'a missing leading slash is added');
  assert.equal(req.body, '{"k":1}');
  assert.equal(req.headers.authorization, 'Bearer tok-1');
  assert.equal(req.headers['content-type'], 'text/csv');
  assert.equal(req.headers['x-client-type'], 'desktop');
  assert.equal(req.headers['x-client-version'], '1.1.0');
  assert.equal(req.headers['x-extra'], 'y');
  const ts = Number(req.headers['x-request-timestamp']);
  assert.ok(ts >= before && ts <= before + 2, 'timestamp in whole seconds');
  assert.equal(api._getUrl('/api/x'), api._getUrl('api/x'));

  await api.requestRaw('/api/x', { body: 'raw' });
  const raw = server.requests.at(-1);
  assert.equal(raw.method, 'POST');
  assert.equal(raw.headers['content-type'], 'text/plain;charset=UTF-8', 'no client Content-Type; the transport picks one');
  assert.equal(raw.headers.authorization, 'Bearer tok-1');

  server.routes['GET /api/health'] = () => ({ body: { status: 'ok' } });
  await api.getHealth();
  const pub = server.requests.at(-1);
  assert.equal(pub.path, '/api/health');
  assert.equal(pub.headers.authorization, undefined);
  assert.equal(pub.headers.accept, 'application/json');
});

test('a blank or placeholder token sends nothing', async () => {
  const count = server.requests.length;
  for (const token of ['', '   ', 'null', 'undefined']) {
    page.window.sessionStorage.setItem('access_token', token);
    assert.deepEqual(await outcome(api.request('/api/x')),
      { ok: false, message: 'No access token available - please log in', status: undefined }, JSON.stringify(token));
  }
  page.window.sessionStorage.removeItem('access_token');
  assert.equal((await outcome(api.request('/api/x'))).message, 'Not authenticated');
  assert.equal(server.requests.length, count);
  page.window.sessionStorage.setItem('access_token', 'tok-1');
});

test('the other operations: stream, raw and public refusals', async () => {
  answer(401, { detail: 'expired' });
  assert.deepEqual(await outcome(api.requestStream('/api/x', { body: '{}' })), { ok: false, message: 'expired', status: 401 });
  answer(426, { message: { m: 1 } });
  assert.deepEqual(await outcome(api.requestStream('/api/x')), { ok: false, message: '{"m":1}', status: 426 });
  answer(500, 'plain text');
  assert.deepEqual(await outcome(api.requestStream('/api/x')), { ok: false, message: 'API Error: 500', status: 500 });
  answer(200, 'data: [DONE]\n');
  const stream = await api.requestStream('/api/x');
  assert.equal(await stream.text(), 'data: [DONE]\n');

  answer(426, { detail: 'old' });
  assert.deepEqual(await outcome(api.requestRaw('/api/x')), { ok: false, message: 'old', status: 426 });
  answer(401, '');
  assert.deepEqual(await outcome(api.requestRaw('/api/x')),
    { ok: false, message: 'Authentication required - please log in again', status: 401 });

  server.routes['GET /api/health'] = () => ({ status: 503, body: { detail: 'down' } });
  assert.deepEqual(await outcome(api.getHealth()), { ok: false, message: 'API Error: 503', status: 503 });
});

test('a deprecated endpoint warns and still answers; no token in the console', async () => {
  answer(200, { ok: 1 }, { Deprecation: 'true' });
  await api.request('/api/x');
  answer(200, { ok: 1 }, { Deprecation: 'true', Sunset: 'Tue, 01 Jul 2025 00:00:00 GMT' });
  await api.request('/api/x');
  const warnings = page.logs.filter((l) => l.level === 'warn' && l.text.includes('/api/x'));
  assert.ok(warnings[0].text.endsWith('soon'));
  assert.ok(warnings[1].text.endsWith('Tue, 01 Jul 2025 00:00:00 GMT'));
  assert.ok(page.logs.every((l) => !l.text.includes('tok-1')));
});

test('a failed request logs its endpoint and status, never the answer body', async () => {
  answer(500, '<html><body>secret-page-body</body></html>');
  assert.equal((await outcome(api.request('/api/x'))).message, '<html><body>secret-page-body</body></html>');
  answer(400, { detail: 'detail-secret' });
  assert.equal((await outcome(api.requestRaw('/api/x'))).message, 'detail-secret');
  const failures = page.logs.filter((l) => l.text.startsWith('API request failed:'));
  assert.deepEqual(failures.slice(-2).map((l) => l.text), ['API request failed: /api/x 500', 'API request failed: /api/x 400']);
  assert.ok(page.logs.every((l) => !l.text.includes('secret-page-body') && !l.text.includes('detail-secret')));
});

test('ids in paths stay one segment', async () => {
  server.routes['* /api/secrets/a%2Fb%3Fc'] = () => ({ status: 204 });
  await api.deleteSecret('a/b?c');
  const req = server.requests.at(-1);
  assert.equal(req.method, 'DELETE');
  assert.equal(req.url, '/api/secrets/a%2Fb%3Fc');

  for (const bad of ['', '.', '..']) {
    const count = server.requests.length;
    const result = await outcome(api.deleteSecret(bad));
    assert.equal(result.ok, false, bad);
    assert.match(result.message, /Invalid path segment/);
    assert.equal(server.requests.length, count, 'nothing sent for ' + JSON.stringify(bad));
  }

  server.routes['POST /api/execute'] = () => ({ body: {} });
  await api.executeQuery('sql', 'run');
  assert.deepEqual(JSON.parse(server.requests.at(-1).body), { velk: { system: 'sql', job: 'run', inputs: {} } });
});
