'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, makeShell, startServer, plain, until } = require('./support/page.js');

const HTTP_TEXT = 'HTTP URLs are not allowed \u2014 use HTTPS to prevent credential interception';

test('server URL normalisation', async () => {
  const page = await openPage({ shell: null });
  const { Config } = page.window;
  const cases = [
    ['  HTTPS://Acme.Tessmar.Cloud/  ', 'https://acme.tessmar.cloud'],
    ['acme.tessmar.cloud', 'https://acme.tessmar.cloud'],
    ['https://acme.tessmar.cloud//', 'https://acme.tessmar.cloud/'],
    ['https://acme.tessmar.cloud/Base/', 'https://acme.tessmar.cloud/base'],
    ['http://localhost', 'http://localhost'],
    ['http://localhost:8080/', 'http://localhost:8080'],
    ['HTTP://127.0.0.1:9443', 'http://127.0.0.1:9443'],
    ['http://localhost.evil.example', HTTP_TEXT],
    ['http://127.0.0.1.nip.io', HTTP_TEXT],
    ['http://acme.tessmar.cloud', HTTP_TEXT]
  ];
  for (const [input, expected] of cases) {
    let got;
    try { got = Config.setBaseUrl(input); } catch (e) { got = e.message; }
    assert.equal(got, expected, JSON.stringify(input));
  }
  page.close();
});

test('configuration load: settings handed out, refusals named', async () => {
  const server = await startServer({
    'GET /api/pconfig': () => ({ body: { tenant: 'Acme', spa_client_id: 'cid', authority: 'https://idp/t', redirect_uri: 'https://r', scope: 'api://x/.default' } }),
    'GET /missing/api/pconfig': () => ({ status: 404, body: 'nope' })
  });
  const page = await openPage({ shell: makeShell() });
  const { Config } = page.window;
  await assert.rejects(Config.loadConfig(), { message: 'Base URL not set. Call Config.setBaseUrl() first.' });
  assert.throws(() => Config.getConfig(), { message: 'Config not loaded. Call Config.loadConfig() first.' });
  assert.equal(Config.getTenantDomainBase(), '');

  Config.setBaseUrl(server.base);
  await Config.loadConfig();
  assert.deepEqual(plain(Config.getAuthConfig()),
    { clientId: 'cid', authority: 'https://idp/t', redirectUri: 'https://r', scope: 'api://x/.default' });
  assert.equal(Config.getTenant(), 'Acme');
  assert.equal(Config.getApiBase(), server.base + '/api');
  assert.equal(Config.getTenantDomainBase(), '127.0.0.1');
  const req = server.named('/api/pconfig')[0];
  assert.equal(req.headers.accept, 'application/json');
  assert.equal(req.headers.authorization, undefined);

  Config.setBaseUrl(server.base + '/missing');
  await assert.rejects(Config.loadConfig(), { message: 'Failed to load config: 404 Not Found' });
  Config.reset();
  assert.equal(Config.getBaseUrl(), null);
  page.close();
  await server.close();
});

test('the download toast shows the name as text and reveals the file', async () => {
  const shell = makeShell({ reveal_file: () => { throw 'no file manager'; } });
  const page = await openPage({ shell });
  const toast = page.window.showDownloadToast('/home/u/Downloads\\<img src=x>.csv');
  assert.equal(toast.querySelector('a').textContent, '<img src=x>.csv');
  assert.equal(toast.querySelectorAll('img').length, 0);
  toast.querySelector('a').click();
  await until(() => page.logs.some((l) => l.level === 'warn' && l.text.includes('Could not reveal file:')), 3000, 'the refusal');
  assert.deepEqual(plain(shell.named('reveal_file').map((c) => c.args)), [{ path: '/home/u/Downloads\\<img src=x>.csv' }]);
  assert.ok(page.logs.some((l) => l.level === 'warn' && l.text.includes('Could not reveal file:')));
  toast.querySelector('button').click();
  assert.equal(page.document.querySelectorAll('.download-toast').length, 0);
  page.close();
});
