'use strict';
// The real window: embedded pages, the content-security policy, the page
// API's command bridge, link clicks, the navigation policy, drops and the
// context menu.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { By } = require('selenium-webdriver');
const harness = require('../support/harness');
const {
  ROOT, VELK_BIN, launch, inPage, waitFor, startDisplay, startBus, Profile, track, stopChild, teardown
} = harness;

let app;
let driver;

before(async () => {
  // The shell's debug lines tell when a navigation was refused.
  app = await launch({ env: { VELK_LOG: 'info,velk_app::shell=debug' } });
  driver = await app.open();
});

after(async () => {
  if (app) await app.close();
});

function digestOf(file) {
  return "'sha256-" + crypto.createHash('sha256').update(fs.readFileSync(file)).digest('base64') + "'";
}

function scriptsUnder(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { recursive: true })
    .map((f) => path.join(dir, f))
    .filter((f) => /\.m?js$/.test(f) && fs.statSync(f).isFile());
}

const LIBS = {
  '/js/lib/purify.min.js': path.join(ROOT, 'node_modules/dompurify/dist/purify.min.js'),
  '/js/lib/marked.umd.js': path.join(ROOT, 'node_modules/marked/lib/marked.umd.js')
};

async function fetchInPage(url) {
  const r = await inPage(driver, `
    var res = await fetch(args[0]);
    return { status: res.status, type: res.headers.get('content-type'),
             csp: res.headers.get('content-security-policy'), text: await res.text() };`, url);
  assert.ok(r.ok, r.error);
  return r.value;
}

function nonceOf(csp) {
  const m = /'nonce-([^']+)'/.exec(csp || '');
  return m && m[1];
}

async function home() {
  await driver.get('velk://localhost/');
  await waitFor(() => driver.executeScript('return document.readyState === "complete" && !!window.__VELK__'),
    { what: 'the start page' });
}

test('the embedded libraries come back decompressed, byte for byte', async () => {
  for (const [url, file] of Object.entries(LIBS)) {
    const res = await fetchInPage(url);
    assert.equal(res.status, 200);
    assert.equal(res.type, 'text/javascript');
    assert.equal(res.text, fs.readFileSync(file, 'utf8'), url);
    assert.equal(res.csp, null, 'only pages carry the policy');
  }
});

test('paths that name no embedded file give the start page', async () => {
  const start = await fetchInPage('/');
  assert.match(start.text, /<title>VELK<\/title>/);
  // Filled at build time from the deployment's Tessmar domain (localhost in this build).
  assert.match(start.text, /id="server-url" placeholder="yourcompany\.localhost"/);
  const strip = (t) => t.replace(/nonce="[0-9a-f]+"/g, 'nonce=""');
  for (const url of ['/reports', '/index', '/no/such/file.js']) {
    const res = await fetchInPage(url);
    assert.equal(res.status, 200, url);
    assert.equal(res.type, 'text/html', url);
    assert.equal(strip(res.text), strip(start.text), url);
  }
  // Lookup appends ".html" and "/index.html" before it falls back.
  assert.match((await fetchInPage('/__test__/second')).text, /<title>Second<\/title>/);
});

test('the start page policy lists every script digest and a fresh nonce', async () => {
  const expected = [...Object.values(LIBS), ...scriptsUnder(path.join(ROOT, 'src')),
    ...scriptsUnder(path.join(ROOT, 'tests/e2e/pages'))].map(digestOf);

  const first = await fetchInPage('/');
  const csp = first.csp;
  assert.ok(csp, 'the start page has a policy');
  const scriptSrc = csp.split(';').map((d) => d.trim()).find((d) => d.startsWith('script-src '));
  assert.equal((scriptSrc.match(/'sha256-/g) || []).length, expected.length);
  for (const d of expected) assert.ok(scriptSrc.includes(d), 'missing ' + d);
  assert.doesNotMatch(scriptSrc, /unsafe-inline/);
  assert.match(csp, /^default-src 'self'; script-src 'self' https:\/\/[^ ]+ /);
  assert.match(csp, /; style-src 'self' 'unsafe-inline'; img-src 'self' data:$/);

  const nonce = nonceOf(csp);
  assert.match(nonce, /^[0-9a-f]{32}$/);
  assert.ok(first.text.includes('nonce="' + nonce + '"'), 'the script element carries the same nonce');
  assert.ok(!first.text.includes('__VELK_SCRIPT_NONCE__'));

  const second = await fetchInPage('/');
  assert.notEqual(nonceOf(second.csp), nonce);
  assert.ok(second.text.includes('nonce="' + nonceOf(second.csp) + '"'));
});

test('a reload gives the page a new nonce', async () => {
  await home();
  const read = () => driver.executeScript('return document.querySelector("script[nonce]").nonce');
  const before = await read();
  assert.match(before, /^[0-9a-f]{32}$/);
  await driver.navigate().refresh();
  await waitFor(() => driver.executeScript('return document.readyState === "complete"'));
  const after = await read();
  assert.match(after, /^[0-9a-f]{32}$/);
  assert.notEqual(after, before);
});

test('an inline click handler does nothing; a bound one works', async () => {
  await home();
  await driver.executeScript(`
    var inline = document.createElement('button');
    inline.id = 'inline'; inline.textContent = 'inline';
    inline.setAttribute('onclick', 'window.inlineRan = true');
    var bound = document.createElement('button');
    bound.id = 'bound'; bound.textContent = 'bound';
    bound.addEventListener('click', function () { window.boundRan = true; });
    document.body.append(inline, bound);`);
  await driver.findElement(By.id('inline')).click();
  await driver.findElement(By.id('bound')).click();
  assert.equal(await driver.executeScript('return window.boundRan === true'), true);
  assert.equal(await driver.executeScript('return window.inlineRan === undefined'), true);
});

test('desktop commands answer through invoke', async () => {
  await home();
  const status = await inPage(driver, 'return await window.__VELK__.invoke("get_proxy_status");');
  assert.ok(status.ok, status.error);
  assert.equal(typeof status.value, 'object');
  assert.ok(status.value !== null && !Array.isArray(status.value));

  const cases = [
    { cmd: 'Get_proxy_status', args: undefined, error: 'Command Get_proxy_status not found' },
    { cmd: ' get_proxy_status', args: undefined, error: 'Command  get_proxy_status not found' },
    { cmd: 'approve_pairing', args: undefined,
      error: 'invalid args `pairingCode` for command `approve_pairing`: command approve_pairing missing required key pairingCode' },
    { cmd: 'revoke_app', args: { app_id: 'x' },
      error: 'invalid args `appId` for command `revoke_app`: command revoke_app missing required key appId' },
    { cmd: 'plugin:shell|execute', args: {}, error: 'Command plugin:shell|execute not allowed by ACL' },
    { cmd: 'plugin:window|close', args: {}, error: 'Command plugin:window|close not allowed by ACL' },
    { cmd: 'plugin:http|fetch_everything', args: {}, error: 'Command plugin:http|fetch_everything not allowed by ACL' }
  ];
  for (const c of cases) {
    const r = await inPage(driver, 'return await window.__VELK__.invoke(args[0], args[1] === null ? undefined : args[1]);',
      c.cmd, c.args === undefined ? null : c.args);
    assert.equal(r.ok, false, c.cmd);
    assert.equal(r.kind, 'string', 'rejections are the error text');
    assert.equal(r.error, c.error);
  }
});

test('command records reach the page with their keys in record order', async () => {
  await home();
  const init = await fetch('http://127.0.0.1:8443/pair/init', {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ app_name: 'Order Check', instance_id: 'order-check-1' })
  });
  assert.equal(init.status, 200, await init.clone().text());
  const { pairing_code: code } = await init.json();
  // Object.keys in the page, not the driver's re-encoding of the value.
  const keysOf = (cmd, args) => inPage(driver, `
    var v = await window.__VELK__.invoke(args[0], args[1] || undefined);
    return Object.keys(Array.isArray(v) ? v[0] : v);`, cmd, args || null);
  const pending = await keysOf('get_pending_pairings');
  assert.deepEqual(pending.value, ['instance_id', 'app_name', 'pairing_code', 'seconds_remaining'], pending.error);
  const approved = await inPage(driver, 'return await window.__VELK__.invoke("approve_pairing", { pairingCode: args[0] });', code);
  assert.ok(approved.ok, approved.error);
  const connected = await keysOf('get_connected_apps');
  assert.deepEqual(connected.value, ['app_id', 'app_name', 'connected_seconds_ago', 'last_activity_seconds_ago',
    'request_count', 'expires_in_seconds'], connected.error);
  const status = await keysOf('get_proxy_status');
  assert.deepEqual(status.value, ['address', 'running', 'has_tessmar_auth', 'has_openai_key', 'connected_apps',
    'pending_pairings'], status.error);
  const revoked = await inPage(driver, 'return await window.__VELK__.invoke("revoke_app", { appId: args[0] });', approved.value);
  assert.ok(revoked.ok, revoked.error);
});

test('the opener keeps to its scope', async () => {
  await home();
  for (const url of ['file:///etc/passwd', 'javascript:alert(1)', 'ftp://example.test/x']) {
    const r = await inPage(driver, 'return await window.__VELK__.opener.open(args[0]);', url);
    assert.equal(r.ok, false, url);
    assert.equal(r.error, 'url not allowed on the configured scope: ' + url);
  }
  assert.deepEqual(app.profile.opened(), []);
});

async function links() {
  await driver.get('velk://localhost/__test__/links.html');
  await waitFor(() => driver.executeScript('return document.readyState === "complete"'));
}

async function openedAfter(count) {
  return waitFor(() => {
    const opened = app.profile.opened();
    return opened.length > count ? opened : null;
  }, { what: 'the browser shim' });
}

test('target="_blank" links go to the system handler and the page stays', async () => {
  await links();
  const cases = [
    ['blank-https', 'https://example.test/blank?x=1'],
    ['blank-mailto', 'mailto:someone@example.test'],
    ['nested-inner', 'https://example.test/nested']
  ];
  for (const [id, url] of cases) {
    const count = app.profile.opened().length;
    await driver.findElement(By.id(id)).click();
    const opened = await openedAfter(count);
    assert.equal(opened[opened.length - 1], url, id);
    assert.equal(await driver.getCurrentUrl(), 'velk://localhost/__test__/links.html');
  }
});

// How often the shell has said it refused a navigation to `uri` since the
// window started; `refused` waits until it has said so `count` times.
function refusals(uri) {
  return app.wd.output.split('\n').filter((l) => l.endsWith('Navigation refused: ' + uri)).length;
}
async function refused(uri, count) {
  await waitFor(() => refusals(uri) >= count, { what: 'the refusal of ' + uri });
}

// Something the page holds that a new page would lose: a mark and typed text.
async function holdSomething() {
  await driver.executeScript('window.pendingMark = "kept"; document.getElementById("typed").value = "typed"');
}
async function assertStillHeld(what) {
  assert.equal(await driver.getCurrentUrl(), 'velk://localhost/__test__/links.html', what);
  assert.deepEqual(await driver.executeScript('return [window.pendingMark, document.getElementById("typed").value]'),
    ['kept', 'typed'], what);
}

function downloadedFiles() {
  const dir = path.join(app.profile.home, 'Downloads');
  return fs.existsSync(dir) ? fs.readdirSync(dir) : [];
}

test('the page cannot navigate the view: links, scripts, forms, reloads and downloads stay put', async () => {
  await links();
  const opened = app.profile.opened().length;
  const cases = [
    ['a link without _blank', 'velk://localhost/__test__/second.html', () => driver.findElement(By.id('inside')).click()],
    ['a download link', 'velk://localhost/__test__/second.html', () => driver.findElement(By.id('download-own')).click()],
    ['a form', 'velk://localhost/__test__/second.html?', () => driver.findElement(By.id('form-submit')).click()],
    ['a script, to a page of ours', 'velk://localhost/next', () => driver.executeScript('location.href = "/next"')],
    ['a script, to the start page', 'velk://localhost/', () => driver.executeScript('location.assign("velk://localhost/")')],
    ['a reload', 'velk://localhost/__test__/links.html', () => driver.executeScript('location.reload()')],
    ['a blank page', 'about:blank', () => driver.executeScript('location.href = "about:blank"')],
    ['a script, to the web', 'https://example.test/scripted', () => driver.executeScript('location.href = "https://example.test/scripted"')]
  ];
  for (const [what, uri, act] of cases) {
    await holdSomething();
    const before = refusals(uri);
    await act();
    await refused(uri, before + 1);
    await assertStillHeld(what);
  }
  assert.equal(app.profile.opened().length, opened, 'nothing is opened');
  assert.deepEqual(downloadedFiles(), []);
});

// The real pointer and keyboard (XTest) on the window's display.
const xenv = () => harness.xenv(app.display.display);
const xdotool = (...args) => harness.xdotool(app.display.display, ...args);

// Where an element's middle is on the screen.
const onScreen = (id) => harness.onScreen(driver, '#' + id);

// Drags `uri` from another program's window and drops it on the element.
async function dropFromOutside(uri, id) {
  const [x, y] = await onScreen(id);
  const source = spawn('/usr/bin/python3', [path.join(ROOT, 'tests/support/drag_source.py'), uri],
    { env: xenv(), stdio: ['ignore', 'pipe', 'inherit'] });
  let said = '';
  source.stdout.on('data', (d) => { said += d; });
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  try {
    await waitFor(() => said.includes('ready'), { what: 'the drag source' });
    xdotool('mousemove', 60, 40, 'mousedown', 1);
    for (let step = 1; step <= 20; step++) {
      xdotool('mousemove', Math.round(60 + (x - 60) * step / 20), Math.round(40 + (y - 40) * step / 20));
      await pause(20);
    }
    // A few moves over the target, so that it has answered whether it takes
    // the drop before the button goes up.
    for (const dx of [1, -1, 0]) {
      await pause(150);
      xdotool('mousemove', x + dx, y);
    }
    await pause(150);
    xdotool('mouseup', 1);
    await waitFor(() => said.includes('drag-end'), { what: 'the end of the drag' });
  } finally {
    source.kill();
  }
}

// Drops until `done()` holds, checking after each drop that the page kept
// what it held. WebKit now and then lets a drop go without acting on it at
// all (nothing to refuse then), so one drop is not always enough.
async function dropUntil(uri, id, done, what) {
  for (let attempt = 1; ; attempt++) {
    await dropFromOutside(uri, id);
    const seen = await waitFor(done, { timeoutMs: 3000, what }).then(() => true, () => false);
    await assertStillHeld(uri);
    if (seen) return;
    if (attempt === 3) throw new Error('three drops of ' + uri + ' and still not ' + what);
  }
}

test('a dropped address or file navigates nowhere; a drop zone of the page still gets it', async () => {
  await links();
  const opened = app.profile.opened().length;
  for (const uri of ['velk://localhost/__test__/second.html', 'https://example.test/dropped', 'file:///etc/hostname']) {
    await holdSomething();
    const before = refusals(uri);
    await dropUntil(uri, 'plain', () => refusals(uri) > before, 'the refusal of ' + uri);
  }
  assert.equal(app.profile.opened().length, opened, 'a drop opens nothing');

  await driver.executeScript(`
    var zone = document.getElementById('zone');
    zone.addEventListener('dragover', function (e) { e.preventDefault(); });
    zone.addEventListener('drop', function (e) { e.preventDefault(); window.dropped = e.dataTransfer.getData('text/uri-list'); });`);
  const uri = 'velk://localhost/__test__/second.html';
  await dropUntil(uri, 'zone', () => driver.executeScript('return window.dropped'), 'the page\'s drop event');
  assert.equal((await driver.executeScript('return window.dropped')).trim(), uri);
});

// The X windows on screen: an open menu is one of its own.
function visibleWindows() {
  return harness.findWindows(app.display.display, '--onlyvisible', '--class', '.');
}

// Right-clicks the element; answers whether a menu came up (and leaves it open).
async function rightClick(id) {
  const [x, y] = await onScreen(id);
  const before = new Set(visibleWindows());
  xdotool('mousemove', x, y, 'click', 3);
  try {
    await waitFor(() => visibleWindows().some((w) => !before.has(w)), { timeoutMs: 2000, what: 'a menu' });
    return true;
  } catch (e) {
    return false;
  }
}

async function select(id) {
  await driver.executeScript(`
    var range = document.createRange();
    range.selectNodeContents(document.getElementById(arguments[0]));
    getSelection().removeAllRanges();
    getSelection().addRange(range);`, id);
}

// Takes the menu's first entry, then pastes what the clipboard holds into
// the text field.
async function firstEntryThenPaste() {
  xdotool('key', 'Down', 'Return');
  await driver.executeScript('var t = document.getElementById("typed"); t.value = ""; t.focus()');
  xdotool('key', 'ctrl+v');
  return waitFor(() => driver.executeScript('return document.getElementById("typed").value'), { what: 'the paste' });
}

test('the context menu offers nothing for a link; copying selected text stays', async () => {
  await links();
  const opened = app.profile.opened().length;
  assert.equal(await rightClick('inside'), false, 'no menu over a link');
  assert.equal(await rightClick('zone'), false, 'no menu over the page');

  await select('plain');
  assert.equal(await rightClick('plain'), true, 'a menu over selected text');
  assert.equal(await firstEntryThenPaste(), 'Plain words to copy');

  // WebKit offers only the link's entries over a selected link.
  await select('inside');
  assert.equal(await rightClick('inside'), false, 'no menu over a selected link');
  assert.equal(await driver.getCurrentUrl(), 'velk://localhost/__test__/links.html');
  assert.equal(app.profile.opened().length, opened);
  assert.deepEqual(downloadedFiles(), []);
});

// Without a driver only the shell's own record lets the start page through.
test('started by hand, the window loads its start page and refuses nothing', async () => {
  let display, bus, profile, proc;
  let output = '';
  try {
    display = await startDisplay();
    bus = await startBus();
    profile = new Profile();
    proc = track(spawn(VELK_BIN, [], {
      env: profile.env({ DISPLAY: display.display, DBUS_SESSION_BUS_ADDRESS: bus.address, NO_AT_BRIDGE: '1',
        VELK_LOG: 'info,velk_app::shell=debug' }),
      stdio: ['ignore', 'pipe', 'pipe']
    }));
    proc.stdout.on('data', (d) => { output += d; });
    proc.stderr.on('data', (d) => { output += d; });
    // The decision comes before the load ends: a refusal would be logged by then.
    await waitFor(() => output.includes('Page loaded: velk://localhost/'), { timeoutMs: 30000, what: 'the start page' });
    assert.doesNotMatch(output, /Navigation refused/);
  } finally {
    await teardown([
      ['stopping the window', () => stopChild(proc)],
      ['stopping the session bus', () => bus && bus.stop()],
      ['stopping the display', () => display && display.stop()],
      ['removing the window profile', () => profile && profile.remove()]
    ]);
  }
});

test('navigation off our origin is refused; web addresses go to the opener', async () => {
  await links();
  const here = 'velk://localhost/__test__/links.html';

  let count = app.profile.opened().length;
  await driver.findElement(By.id('self-https')).click();
  assert.equal((await openedAfter(count)).pop(), 'https://example.test/self');
  assert.equal(await driver.getCurrentUrl(), here);

  count = app.profile.opened().length;
  await driver.executeScript('window.open("https://example.test/popup")');
  assert.equal((await openedAfter(count)).pop(), 'https://example.test/popup');

  // Not a web address: refused, and nothing is opened.
  count = app.profile.opened().length;
  await driver.executeScript('location.href = "data:text/html,<h1>away</h1>"');
  await driver.findElement(By.id('blank-own')).click();
  await driver.executeScript('return 1');
  assert.equal(await driver.getCurrentUrl(), here);
  assert.equal(app.profile.opened().length, count);
  const handles = await driver.getAllWindowHandles();
  assert.equal(handles.length, 1, 'no second window');
});
