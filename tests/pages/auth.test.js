'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { createHash } = require('node:crypto');
const { openPage, makeShell, plain } = require('./support/page.js');
const { makeWorld, idToken, b64url } = require('./support/world.js');

async function ready(world, shell) {
  const page = await openPage({ shell: shell === undefined ? world.shell : shell });
  const { Config, Auth } = page.window;
  Config.setBaseUrl(world.server.base);
  await Config.loadConfig();
  await Auth.init(Config.getAuthConfig());
  return page;
}

test('PKCE verifier, challenge and state', async () => {
  const page = await openPage({ shell: null });
  const { Auth } = page.window;
  // The example pair of the PKCE standard.
  assert.equal(await Auth._makeChallenge('dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk'),
    'E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM');
  const verifiers = new Set();
  for (let i = 0; i < 20; i++) {
    const v = Auth._makeVerifier();
    const s = Auth._makeState();
    assert.match(v, /^[A-Za-z0-9_-]{43}$/);
    assert.match(s, /^[A-Za-z0-9_-]{22}$/);
    assert.equal(await Auth._makeChallenge(v), b64url(createHash('sha256').update(v).digest()));
    verifiers.add(v);
  }
  assert.equal(verifiers.size, 20);
  page.close();
});

test('the authorization URL and the stored verifier and state', async () => {
  const world = await makeWorld();
  const page = await ready(world);
  const { Auth, localStorage } = page.window;
  const started = await Auth.login();
  assert.equal(started.mode, 'auto');
  await started.promise;
  const { url, params } = world.authRequests[0];
  assert.ok(url.startsWith(world.server.base + '/tenant-1/oauth2/v2.0/authorize?client_id=client-1&response_type=code&'));
  assert.deepEqual([...params.keys()], ['client_id', 'response_type', 'redirect_uri', 'scope', 'state',
    'code_challenge', 'code_challenge_method', 'prompt']);
  assert.equal(params.get('redirect_uri'), 'http://localhost:41001');
  assert.equal(params.get('scope'), 'openid profile offline_access api://tessmar/.default');
  assert.equal(params.get('code_challenge_method'), 'S256');
  assert.equal(params.get('prompt'), 'select_account');
  // The exchange went through the desktop with the loop-back redirect.
  const exchange = world.shell.named('exchange_oauth_code')[0].args.req;
  assert.equal(exchange.redirect_uri, 'http://localhost:41001');
  assert.equal(exchange.token_endpoint, world.server.base + '/tenant-1/oauth2/v2.0/token');
  assert.equal(page.window.sessionStorage.getItem('access_token'), world.accessToken);
  assert.equal(page.window.sessionStorage.getItem('refresh_token'), 'rt-1');
  assert.equal(localStorage.getItem('pkce_code_verifier'), null);
  assert.equal(localStorage.getItem('auth_state'), null);
  assert.deepEqual(plain(Auth.account), { username: 'ann@acme.test', name: 'Ann', tenantId: 't-1', homeAccountId: 'o-1' });
  assert.ok(Auth.isAuthenticated());
  assert.ok(page.logs.every((l) => !l.text.includes(world.accessToken)));
  page.close();
  await world.close();
});

test('state checks refuse a mismatch, a missing state and two missing states', async () => {
  const world = await makeWorld({ autoCallback: false });
  const page = await ready(world, null);
  const { Auth, localStorage, sessionStorage } = page.window;
  const cases = [
    ['different', 'stored-state', 'other-state'],
    ['received missing', 'stored-state', null],
    ['stored missing', null, 'some-state'],
    ['both missing', null, null]
  ];
  for (const [name, stored, received] of cases) {
    if (stored) localStorage.setItem('auth_state', stored); else localStorage.removeItem('auth_state');
    const url = new URL('https://app.example/callback');
    url.searchParams.set('code', 'code-x');
    if (received) url.searchParams.set('state', received);
    await assert.rejects(Auth.handleCallback(url.href), { message: 'State mismatch - possible CSRF attack' }, name);
  }
  assert.equal(sessionStorage.length, 0);
  assert.equal(world.server.named('/tenant-1/oauth2/v2.0/token').length, 0);
  page.close();
  await world.close();
});

test('manual sign-in without the desktop: the page redeems the code itself', async () => {
  const world = await makeWorld({ refreshToken: null });
  const page = await ready(world, null);
  const { Auth, sessionStorage } = page.window;
  page.window.open = (url) => world.authRequests.push({ url, params: new URL(url).searchParams });
  const started = await Auth.login();
  assert.equal(started.mode, 'manual');
  const params = world.lastAuth().params;
  assert.equal(params.get('redirect_uri'), 'https://app.example/callback');
  const code = world.issueCode(params);
  await Auth.handleCallback('https://app.example/callback?code=' + code + '&state=' + params.get('state'));
  assert.equal(await started.promise, true);
  const token = world.server.named('/tenant-1/oauth2/v2.0/token')[0];
  assert.equal(token.headers['content-type'], 'application/x-www-form-urlencoded');
  assert.deepEqual([...new URLSearchParams(token.body).keys()], ['client_id', 'grant_type', 'code', 'redirect_uri', 'code_verifier']);
  assert.equal(sessionStorage.getItem('refresh_token'), null, 'no refresh token in the answer, none stored');
  assert.equal(sessionStorage.getItem('access_token'), world.accessToken);

  // A refused exchange shows the provider's description.
  await Auth.login();
  const p2 = world.lastAuth().params;
  await assert.rejects(Auth.handleCallback('https://app.example/callback?code=unknown&state=' + p2.get('state')),
    { message: 'AADSTS70008: code expired' });
  page.close();
  await world.close();
});

test('identity-provider errors in a pasted URL', async () => {
  const page = await openPage({ shell: null });
  const { Auth } = page.window;
  await assert.rejects(Auth.handleCallback('https://x/cb?error=access_denied&error_description=User+cancelled'),
    { message: 'User cancelled' });
  await assert.rejects(Auth.handleCallback('https://x/cb?error=access_denied'), { message: 'access_denied' });
  await assert.rejects(Auth.handleCallback('not a url'), (e) => e instanceof page.window.Error || e instanceof Error);
  page.close();
});

test('a URL pasted after a failed automatic attempt is redeemed with the loop-back address', async () => {
  const world = await makeWorld({ autoCallback: false });
  const page = await ready(world);
  const { Auth } = page.window;
  const started = await Auth.login();
  const params = world.lastAuth().params;
  world.waits[0].reject('Authentication timed out (5 minutes). Please try again.');
  await assert.rejects(started.promise);
  // The browser went to the loop-back address with a code bound to it.
  const code = world.issueCode(params);
  await Auth.handleCallback('http://localhost:41001/?code=' + code + '&state=' + params.get('state'));
  const exchange = world.shell.named('exchange_oauth_code').at(-1).args.req;
  assert.equal(exchange.redirect_uri, params.get('redirect_uri'));
  assert.equal(page.window.sessionStorage.getItem('access_token'), world.accessToken);
  assert.equal(world.server.named('/tenant-1/oauth2/v2.0/token').length, 1);
  page.close();
  await world.close();
});

test('a superseded automatic attempt stores nothing', async () => {
  const world = await makeWorld({ autoCallback: false });
  const page = await ready(world);
  const { Auth, sessionStorage } = page.window;
  const first = await Auth.login();
  const firstParams = world.lastAuth().params;
  const firstWait = world.waits[0];
  Auth.cancelLogin();
  firstWait.resolve({ code: world.issueCode(firstParams), state: firstParams.get('state') });
  await assert.rejects(first.promise);
  assert.equal(sessionStorage.getItem('access_token'), null);
  assert.equal(world.shell.named('exchange_oauth_code').length, 0);
  page.close();
  await world.close();
});

test('ID tokens with URL-safe characters and non-ASCII names', async () => {
  const page = await openPage({ shell: null });
  const { Auth } = page.window;
  // "?>" and "~~~" make "+" and "/" in standard base64, "-" and "_" in base64url.
  const claims = { email: 'j\u00f6rg@x.test', name: 'J\u00f6rg \u00c5ngstr\u00f6m ?>~~~', tid: 't', oid: 'o' };
  const token = idToken(claims);
  assert.match(token.split('.')[1], /[-_]/);
  assert.deepEqual(plain(Auth._parseIdToken(token)),
    { username: 'j\u00f6rg@x.test', name: 'J\u00f6rg \u00c5ngstr\u00f6m ?>~~~', tenantId: 't', homeAccountId: 'o' });
  const padded = token.split('.');
  padded[1] += '='.repeat((4 - (padded[1].length % 4)) % 4);
  assert.equal(Auth._parseIdToken(padded.join('.')).name, claims.name);
  page.close();
});
