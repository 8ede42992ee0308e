// A stand-in Tessmar server and identity provider on loopback, and the
// desktop commands of the sign-in road (the native side) over them.
'use strict';
const { createHash } = require('node:crypto');
const { makeShell, startServer, until, openPage } = require('./page.js');

const b64url = (buf) => Buffer.from(buf).toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

function idToken(claims) {
  return [b64url(JSON.stringify({ alg: 'none' })), b64url(JSON.stringify(claims)), 'sig'].join('.');
}

function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

async function makeWorld(options = {}) {
  const world = {
    whoami: options.whoami || { roles: ['Reader'] },
    tenant: options.tenant === undefined ? 'Acme' : options.tenant,
    claims: options.claims || { preferred_username: 'ann@acme.test', name: 'Ann', tid: 't-1', oid: 'o-1' },
    refreshToken: options.refreshToken === undefined ? 'rt-1' : options.refreshToken,
    codes: new Map(),
    issued: 0,
    authRequests: [],
    waits: [],
    // When true, each wait answers at once with a code for the last authorization URL.
    autoCallback: options.autoCallback !== false,
    approvals: options.approvals || []
  };

  world.server = await startServer({
    'GET /api/pconfig': () => ({
      body: {
        tenant: world.tenant, spa_client_id: 'client-1', authority: world.server.base + '/tenant-1',
        redirect_uri: 'https://app.example/callback', scope: 'api://tessmar/.default'
      }
    }),
    'GET /api/whoami': (req) => (req.headers.authorization === 'Bearer ' + world.accessToken
      ? { body: world.whoami } : { status: 401, body: { detail: 'bad token' } }),
    'GET /api/health': () => (world.healthDown ? { status: 503, body: '' } : { body: { status: 'ok' } }),
    'GET /api/pipelines/pending-approvals': () => ({ body: world.approvals }),
    'POST /tenant-1/oauth2/v2.0/token': (req, body) => world.redeem(new URLSearchParams(body))
  });

  // The identity provider's side: a code is bound to its challenge and redirect.
  world.issueCode = (params) => {
    const code = 'code-' + (++world.issued);
    world.codes.set(code, { challenge: params.get('code_challenge'), redirect: params.get('redirect_uri') });
    return code;
  };

  world.redeem = (form) => {
    const entry = world.codes.get(form.get('code'));
    if (!entry) return { status: 400, body: { error: 'invalid_grant', error_description: 'AADSTS70008: code expired' } };
    const challenge = b64url(createHash('sha256').update(form.get('code_verifier') || '').digest());
    if (challenge !== entry.challenge) return { status: 400, body: { error: 'invalid_grant', error_description: 'PKCE verification failed' } };
    if (form.get('redirect_uri') !== entry.redirect) return { status: 400, body: { error: 'invalid_grant', error_description: 'redirect_uri mismatch' } };
    if (form.get('client_id') !== 'client-1' || form.get('grant_type') !== 'authorization_code') return { status: 400, body: { error: 'invalid_client' } };
    world.codes.delete(form.get('code'));
    world.accessToken = 'at-' + world.issued;
    const answer = { access_token: world.accessToken, id_token: idToken(world.claims), token_type: 'Bearer', expires_in: 3600 };
    if (world.refreshToken) answer.refresh_token = world.refreshToken;
    return { body: answer };
  };

  world.lastAuth = () => world.authRequests[world.authRequests.length - 1];

  let port = 41000;
  world.shell = makeShell({
    __open(url) {
      const u = new URL(url);
      world.authRequests.push({ url, path: u.pathname, params: u.searchParams });
    },
    start_oauth_listener() {
      // A new listener ends the wait of an earlier one.
      for (const w of world.waits) w.reject('OAuth listener was shut down before receiving callback.');
      world.waits = [];
      world.listeners = (world.listeners || 0) + 1;
      return ++port;
    },
    wait_for_oauth_callback() {
      const d = deferred();
      // Which listener the wait belongs to: a test can tell an old wait from a new one.
      d.listener = world.listeners;
      world.waits.push(d);
      if (world.autoCallback) {
        const params = world.lastAuth().params;
        d.resolve({ code: world.issueCode(params), state: params.get('state') });
      }
      return d.promise;
    },
    // The native exchange: the same form, posted without a page origin.
    async exchange_oauth_code({ req }) {
      const form = new URLSearchParams({
        client_id: req.client_id, grant_type: 'authorization_code', code: req.code,
        redirect_uri: req.redirect_uri, code_verifier: req.code_verifier
      });
      const res = await fetch(req.token_endpoint, { method: 'POST', body: form });
      const json = await res.json();
      if (!res.ok) throw json.error_description || json.error || 'Token exchange failed';
      return {
        access_token: json.access_token, id_token: json.id_token, refresh_token: json.refresh_token || null,
        token_type: json.token_type || 'Bearer', expires_in: json.expires_in || null
      };
    },
    set_tessmar_auth: () => null,
    clear_tessmar_auth: () => null,
    get_proxy_status: () => ({ running: true, port: 8443, has_tessmar_auth: false }),
    get_pending_pairings: () => [],
    get_connected_apps: () => []
  });
  Object.assign(world.shell.commands, options.commands || {});

  world.close = () => world.server.close();
  return world;
}

// The sign-in road through the page: the server URL, then Sign in; resolves
// once the shell shows and the token reached the native side.
async function connect(page, url) {
  page.$('server-url').value = url;
  page.click('connect-btn');
  await until(() => !page.$('loading').classList.contains('active') && !page.window.App._connecting, 10000, 'connect');
}

async function signIn(page) {
  page.click('login-btn');
  await until(() => page.$('app-shell').classList.contains('active') && page.window.App.statusCheckInterval, 10000, 'the shell');
  await until(() => page.shell.named('set_tessmar_auth').length > 0, 10000, 'hand-over');
}

// A page signed in with `roles` against a world of its own, both closed after
// the test `t`; `routes` join the server's before the page opens; with
// `workers`, the page has workers.
async function signedInPage(t, { roles = ['Admin'], routes = {}, prepare, workers } = {}) {
  const world = await makeWorld({ whoami: { roles } });
  Object.assign(world.server.routes, routes);
  const page = await openPage({ shell: world.shell, prepare, workers });
  t.after(async () => { try { page.close(); } finally { await world.close(); } });
  await connect(page, world.server.base);
  await signIn(page);
  return { world, page };
}

module.exports = { makeWorld, idToken, b64url, deferred, connect, signIn, signedInPage };
