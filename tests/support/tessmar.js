'use strict';
// The Tessmar server's and identity provider's sign-in side on the HTTPS
// stand-in, and the sign-in road through the real window, for every
// end-to-end file that needs a signed-in user.

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { By } = require('selenium-webdriver');
const { ROOT, waitFor, launch, teardown } = require('./harness');
const { makeTestCa } = require('./ca');
const { StandIn } = require('./standin');

const MSAL_FILE = path.join(ROOT, 'node_modules/@azure/msal-browser/lib/msal-browser.min.js');
const b64url = (buf) => Buffer.from(buf).toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

const DEFAULT_CLAIMS = { preferred_username: 'ann@acme.test', name: 'Ann', tid: 't-1', oid: 'o-1' };

// `roles` answer /api/whoami (besides `whoami`, a whole answer); `claims` go
// into the next id token. Both may be changed between sign-ins.
class Tessmar {
  constructor(standin, { roles, claims, tenant, whoami } = {}) {
    this.standin = standin;
    this.roles = roles || ['Reader'];
    this.claims = { ...(claims || DEFAULT_CLAIMS) };
    this.tenant = tenant === undefined ? 'Acme' : tenant;
    this.whoami = whoami;
    this.codes = new Map();
    this.issued = 0;
    this.accessToken = null;
    this.denyNext = false;
    this.forgeState = false;
  }

  get authHeader() { return 'Bearer ' + this.accessToken; }

  // Whether a recorded or live request carries the current user's token.
  authorized(req) { return req.headers.authorization === this.authHeader; }

  // The sign-in routes; call again after `standin.reset()`.
  install() {
    const s = this.standin;
    s.on('GET', '/cdn/msal-browser.min.js', {
      headers: { 'content-type': 'text/javascript', 'access-control-allow-origin': '*' },
      body: fs.readFileSync(MSAL_FILE)
    });
    s.on('GET', '/api/pconfig', (req, res) => {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({
        tenant: this.tenant, spa_client_id: 'client-1', authority: s.origin + '/tenant-1',
        redirect_uri: 'https://app.example/callback', scope: 'api://tessmar/.default'
      }));
    });
    s.on('GET', '/tenant-1/oauth2/v2.0/authorize', (req, res) => {
      const q = new URL(req.url, s.origin).searchParams;
      const back = new URL(q.get('redirect_uri'));
      if (this.denyNext) {
        this.denyNext = false;
        back.searchParams.set('error', 'access_denied');
        back.searchParams.set('error_description', 'AADSTS65004: <b>User declined</b>');
      } else {
        const code = 'code-' + (++this.issued);
        this.codes.set(code, { challenge: q.get('code_challenge'), redirect: q.get('redirect_uri') });
        back.searchParams.set('code', code);
        back.searchParams.set('state', this.forgeState ? 'forged-state' : q.get('state'));
        this.forgeState = false;
      }
      res.writeHead(302, { location: back.href });
      res.end();
    });
    s.on('POST', '/tenant-1/oauth2/v2.0/token', (req, res, body) => {
      const form = new URLSearchParams(body.toString());
      const entry = this.codes.get(form.get('code'));
      const reply = (status, json) => { res.writeHead(status, { 'content-type': 'application/json' }); res.end(JSON.stringify(json)); };
      if (!entry) return reply(400, { error: 'invalid_grant', error_description: 'unknown code' });
      const challenge = b64url(crypto.createHash('sha256').update(form.get('code_verifier') || '').digest());
      if (challenge !== entry.challenge) return reply(400, { error: 'invalid_grant', error_description: 'PKCE verification failed' });
      if (form.get('redirect_uri') !== entry.redirect) return reply(400, { error: 'invalid_grant', error_description: 'redirect_uri mismatch' });
      this.codes.delete(form.get('code'));
      this.accessToken = 'at-' + this.issued;
      return reply(200, {
        access_token: this.accessToken, token_type: 'Bearer', expires_in: 3600,
        id_token: [b64url('{"alg":"none"}'), b64url(JSON.stringify(this.claims)), 'sig'].join('.')
      });
    });
    s.on('GET', '/api/whoami', (req, res) => {
      const ok = this.authorized(req);
      res.writeHead(ok ? 200 : 401, { 'content-type': 'application/json' });
      res.end(JSON.stringify(ok ? (this.whoami || { roles: this.roles }) : { detail: 'bad token' }));
    });
    s.on('GET', '/api/health', { json: { status: 'ok' } });
    s.on('GET', '/api/pipelines/pending-approvals', { json: [] });
    return this;
  }

  // From the server-URL view or the sign-in view to the page shell. With
  // `roles`, whoami answers them from this sign-in on.
  async signIn(driver, { roles, claims } = {}) {
    if (roles) this.roles = roles;
    if (claims) this.claims = { ...claims };
    const view = await driver.executeScript(
      'var v = document.querySelector("#auth-container .view.active"); return v ? v.id : null');
    if (view === 'url-view') {
      const field = await driver.findElement(By.id('server-url'));
      await field.clear();
      await field.sendKeys(this.standin.origin);
      await driver.executeScript('document.getElementById("connect-btn").click()');
      await waitFor(() => driver.executeScript(
        'return document.getElementById("login-view").classList.contains("active")'), { what: 'the sign-in view' });
    }
    await driver.executeScript('document.getElementById("login-btn").click()');
    await waitFor(() => driver.executeScript('return !!(window.App && App.api && App.statusCheckInterval)'),
      { what: 'the shell', timeoutMs: 20000 });
    // Role-dependent items are drawn once whoami has answered.
    await waitFor(() => driver.executeScript('return !!App._cacheGet("whoami")'), { what: 'whoami' });
  }

  async signOut(driver) {
    await driver.executeScript('document.getElementById("logout-btn").click()');
    await waitFor(() => driver.executeScript(
      'return document.getElementById("login-view").classList.contains("active")'), { what: 'sign-out' });
  }
}

// What one end-to-end file needs: a test CA, the HTTPS stand-in with the
// sign-in routes, and the real window trusting it, the browser shim following
// the sign-in redirect. `prompts` defaults to "ignore"; `attach` as for
// launch (see harness.js).
// `close()` ends everything the world started, whatever fails on the way; a
// start that fails half-way closes what it had started.
async function startWorld({ roles, claims, tenant, env = {}, prompts = 'ignore', attach } = {}) {
  const world = {
    close() {
      return teardown([
        ['closing the window', () => world.app && world.app.close()],
        ['closing the stand-in', () => world.standin && world.standin.close()],
        ['removing the test CA', () => world.caDir && fs.rmSync(world.caDir, { recursive: true, force: true })]
      ]);
    }
  };
  try {
    world.caDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velk-ca-'));
    world.tls = makeTestCa(world.caDir);
    world.standin = await new StandIn({ tls: world.tls }).start();
    world.tessmar = new Tessmar(world.standin, { roles, claims, tenant }).install();
    world.app = await launch({ env: { SSL_CERT_FILE: world.tls.caFile, VELK_SHIM_FOLLOW: '1', ...env }, prompts: prompts || undefined, attach });
    world.driver = await world.app.open();
    return world;
  } catch (e) {
    await world.close().catch((more) => { e.message += ' (and ' + more.message + ')'; });
    throw e;
  }
}

// One world for a whole test file: started before its first test and closed
// after its last. The answer is filled in (app, driver, standin, tessmar,
// tls, close) once the file's `before` has run, so tests read it as
// `world.driver`, `world.standin`.
function worldForFile(options) {
  const { before, after } = require('node:test');
  const world = {};
  before(async () => { Object.assign(world, await startWorld(options)); });
  after(async () => { if (world.close) await world.close(); });
  return world;
}

module.exports = { Tessmar, startWorld, worldForFile, b64url, DEFAULT_CLAIMS };
