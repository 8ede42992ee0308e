'use strict';
// Runs the real velk window under Xvfb, driven by WebKitWebDriver through
// selenium-webdriver, with HOME and the XDG folders in a fresh temporary
// directory and the browser shim first on PATH.

const { execFileSync, spawn } = require('node:child_process');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { Builder } = require('selenium-webdriver');

const ROOT = path.resolve(__dirname, '..', '..');
const VELK_BIN = process.env.VELK_BIN || path.join(ROOT, 'build-e2e', 'native', 'velk');
const SHIM_DIR = path.join(__dirname, 'shim');

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

function waitFor(check, { timeoutMs = 15000, intervalMs = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  return new Promise((resolve, reject) => {
    const tick = async () => {
      let value;
      try { value = await check(); } catch (e) { value = undefined; }
      if (value) return resolve(value);
      if (Date.now() > deadline) return reject(new Error('timed out waiting for ' + what));
      setTimeout(tick, intervalMs);
    };
    tick();
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Rejects with a clear text when `promise` has not settled within `ms`.
function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(what + ' did not finish within ' + ms + ' ms')), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Live processes (zombies count as gone) whose environment holds `entry`
// ("NAME=value").
function processesWithEnv(entry) {
  const out = [];
  let entries = [];
  try { entries = fs.readdirSync('/proc'); } catch (e) { return out; }
  for (const name of entries) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    try {
      const stat = fs.readFileSync('/proc/' + name + '/stat', 'utf8');
      const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
      if (state === 'Z' || state === 'X') continue;
      if (fs.readFileSync('/proc/' + name + '/environ', 'utf8').split('\0').includes(entry)) out.push(Number(name));
    } catch (e) { /* gone meanwhile */ }
  }
  return out;
}

function signal(pids, sig) {
  for (const pid of pids) {
    try { process.kill(pid, sig); } catch (e) { /* gone */ }
  }
}

// Waits until `find()` lists nothing, killing what is left after `graceMs`.
// Answers what was still alive after the kill.
async function waitGone(find, { graceMs = 5000 } = {}) {
  for (const [sig, ms] of [['SIGKILL', graceMs], [null, 5000]]) {
    const deadline = Date.now() + ms;
    while (find().length && Date.now() < deadline) await sleep(50);
    if (!find().length) return [];
    if (sig) signal(find(), sig);
  }
  return find();
}

// Ends a spawned child: TERM, then KILL after `graceMs`; resolves once it
// has exited.
async function stopChild(child, { graceMs = 5000 } = {}) {
  if (!child) return;
  const exited = child.exitCode !== null || child.signalCode !== null ? Promise.resolve()
    : new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  let timer;
  await Promise.race([exited, new Promise((resolve) => { timer = setTimeout(resolve, graceMs); })]);
  clearTimeout(timer);
  child.kill('SIGKILL');
  await exited;
}

// Runs every step of a teardown, each whatever the ones before did, and
// rejects afterwards naming each step that failed.
async function teardown(steps) {
  const failures = [];
  for (const [what, step] of steps) {
    try {
      await step();
    } catch (e) {
      // A step that is a teardown itself has named its own failures.
      if (e && Array.isArray(e.failures)) failures.push(...e.failures);
      else failures.push(what + ': ' + (e && e.message || e));
    }
  }
  if (failures.length) {
    const error = new Error('teardown failed: ' + failures.join('; '));
    error.failures = failures;
    throw error;
  }
}

// Starts Xvfb on a free display unless one is given.
async function startDisplay() {
  if (process.env.VELK_E2E_DISPLAY) return { display: process.env.VELK_E2E_DISPLAY, stop() {} };
  const proc = track(spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] }));
  const display = await new Promise((resolve, reject) => {
    let text = '';
    proc.stdio[3].on('data', (d) => {
      text += d.toString();
      if (text.includes('\n')) resolve(':' + text.trim());
    });
    proc.on('exit', (code) => reject(new Error('Xvfb exited with ' + code)));
  });
  proc.stdio[3].destroy();
  return {
    display,
    stop() { return stopChild(proc); }
  };
}

// How often the removal of a profile is tried; between tries the profile's
// processes are waited for (a WebKit helper may still write its caches).
const REMOVE_ATTEMPTS = 5;
// Profiles not removed yet, for a test file that is stopped.
const liveProfiles = new Set();

// One isolated user: its own HOME, XDG folders and browser-shim record.
// Every process started with its environment carries VELK_E2E_PROFILE, so
// the processes still using it can be found (and waited for) before removal.
class Profile {
  constructor(prefix = 'velk-e2e-') {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
    this.marker = 'VELK_E2E_PROFILE=' + this.dir;
    liveProfiles.add(this);
    this.home = path.join(this.dir, 'home');
    for (const sub of ['home', 'data', 'config', 'cache', 'runtime']) {
      fs.mkdirSync(path.join(this.dir, sub), { recursive: true, mode: 0o700 });
    }
    this.shimLog = path.join(this.dir, 'opened.txt');
  }

  env(extra = {}) {
    return {
      ...process.env,
      HOME: this.home,
      XDG_DATA_HOME: path.join(this.dir, 'data'),
      XDG_CONFIG_HOME: path.join(this.dir, 'config'),
      XDG_CACHE_HOME: path.join(this.dir, 'cache'),
      XDG_RUNTIME_DIR: path.join(this.dir, 'runtime'),
      PATH: SHIM_DIR + path.delimiter + process.env.PATH,
      VELK_SHIM_LOG: this.shimLog,
      VELK_E2E_PROFILE: this.dir,
      NO_COLOR: '1',
      ...extra
    };
  }

  // What the browser shim was asked to open, one entry per call.
  opened() {
    if (!fs.existsSync(this.shimLog)) return [];
    return fs.readFileSync(this.shimLog, 'utf8').split('\n').filter(Boolean);
  }

  // Processes started with this profile's environment that are still alive.
  processes() { return processesWithEnv(this.marker); }

  // One removal of the whole folder; a test may replace it.
  removeDir() { fs.rmSync(this.dir, { recursive: true, force: true, maxRetries: 3, retryDelay: 100 }); }

  // Waits for the profile's processes to end (killing them after `graceMs`),
  // then removes the folder, waiting again whenever something still writes.
  async remove({ graceMs = 5000, attempts = REMOVE_ATTEMPTS } = {}) {
    let error = null;
    let left = [];
    for (let attempt = 1; attempt <= attempts; attempt++) {
      left = await waitGone(() => this.processes(), { graceMs });
      try {
        this.removeDir();
        liveProfiles.delete(this);
        return;
      } catch (e) {
        error = e;
        if (!['ENOTEMPTY', 'EBUSY', 'EPERM'].includes(e.code)) break;
        await sleep(100 * attempt);
      }
    }
    throw new Error('could not remove the window profile ' + this.dir + ' after ' + attempts + ' tries: ' +
      error.message + (left.length ? ' (processes still alive: ' + left.join(', ') + ')' : ''));
  }
}

const SESSION_START_MS = 45000;
const SESSION_ATTEMPTS = 3;

// Resolves once something accepts connections on the loopback `port`.
function listening(port, what) {
  return waitFor(() => new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => { s.end(); resolve(true); });
    s.on('error', () => resolve(false));
  }), { what });
}

// A WebKitWebDriver that starts `binary --automation` with the profile's
// environment; its output (and so velk's log) is collected. With `attach`,
// the window is started here and the driver attaches to it, so that a new
// session can drive the same window after WebKit ended the last one (it
// does when the page's web process ends).
class Driver {
  constructor({ profile, display, env = {}, binary = VELK_BIN, prompts, attach = false }) {
    this.profile = profile;
    this.prompts = prompts;
    this.display = display;
    this.extraEnv = env;
    this.binary = binary;
    this.attach = attach;
    this.output = '';
    this.driver = null;
    this.proc = null;
    this.browser = null;
  }

  async start() {
    const port = await freePort();
    const env = this.profile.env({ DISPLAY: this.display, ...this.extraEnv });
    const collect = (d) => { this.output += d.toString(); };
    const args = ['--port=' + port, '--host=127.0.0.1'];
    try {
      if (this.attach) {
        const inspector = await freePort();
        this.browser = track(spawn(this.binary, ['--automation'],
          { env: { ...env, WEBKIT_INSPECTOR_SERVER: '127.0.0.1:' + inspector }, stdio: ['ignore', 'pipe', 'pipe'] }));
        this.browser.stdout.on('data', collect);
        this.browser.stderr.on('data', collect);
        await listening(inspector, 'the window\'s automation');
        args.push('--target=127.0.0.1:' + inspector);
      }
      this.proc = track(spawn('WebKitWebDriver', args, { env, stdio: ['ignore', 'pipe', 'pipe'] }));
      this.proc.stdout.on('data', collect);
      this.proc.stderr.on('data', collect);
      await listening(port, 'WebKitWebDriver');
    } catch (e) {
      await this.stop().catch(() => {});
      throw e;
    }
    this.server = 'http://127.0.0.1:' + port;
    return this;
  }

  // The window's live web processes.
  webProcesses() {
    const root = this.browser || this.proc;
    return root ? webProcesses(root.pid) : [];
  }

  // A new session on the same window (`attach` only), once WebKit ended the
  // last one, whatever page the window shows; answers the new driver.
  async reattach() {
    const old = this.driver;
    this.driver = null;
    // The driver takes a new session only once it has dropped the old one.
    if (old) {
      await waitFor(async () => {
        try {
          await withTimeout(old.getCurrentUrl(), 5000, 'asking the ended session');
          return false;
        } catch (e) {
          return e.name === 'NoSuchSessionError';
        }
      }, { what: 'the ended session dropped' });
    }
    await this.session();
    return this.driver;
  }

  async open() {
    await this.session();
    await this.waitForStartPage();
    return this.driver;
  }

  async session() {
    const capabilities = { browserName: 'velk', acceptInsecureCerts: true };
    if (!this.attach) capabilities['webkitgtk:browserOptions'] = { binary: this.binary, args: ['--automation'] };
    // "ignore" keeps an open alert/confirm/prompt open for the prompt helpers;
    // by default a command sent while one is open dismisses it.
    if (this.prompts) capabilities.unhandledPromptBehavior = this.prompts;
    // Now and then a session never starts although the window came up; a
    // fresh driver and window then do.
    for (let attempt = 1; ; attempt++) {
      try {
        this.driver = await withTimeout(new Builder()
          .usingServer(this.server)
          .withCapabilities(capabilities)
          .build(), SESSION_START_MS, 'starting the WebDriver session');
        break;
      } catch (e) {
        if (attempt === SESSION_ATTEMPTS || !/did not finish within/.test(e.message)) throw e;
        process.stderr.write(e.message + '; trying again with a fresh driver\n');
        await this.stop();
        await this.start();
      }
    }
  }

  async waitForStartPage() {
    await waitFor(async () => {
      const ready = await this.driver.executeScript(
        'return document.readyState === "complete" && !!window.__VELK__');
      return ready;
    }, { what: 'the start page' });
  }

  async close() {
    if (this.driver) {
      const driver = this.driver;
      this.driver = null;
      // A window that hangs must not hang its closing.
      try { await withTimeout(driver.quit(), 20000, 'ending the WebDriver session'); } catch (e) { /* the window may be gone already */ }
    }
  }

  // Ends the session, then the driver, then waits for what it started (the
  // window, its WebKit helpers: every process on the profile) to end by
  // itself, so that the web view can write out its storage; what is left
  // after the grace is killed.
  async stop() {
    const proc = this.proc;
    const browser = this.browser;
    this.proc = null;
    this.browser = null;
    try {
      await this.close();
    } finally {
      await stopChild(proc);
      // An attached window outlives the sessions.
      await stopChild(browser);
      if (proc || browser) {
        const left = await waitGone(() => this.profile.processes());
        if (left.length) throw new Error('processes ' + left.join(', ') + ' of the window did not end');
      }
    }
  }
}

// Runs `body` (an async function body taking `args` and finishing with a
// value) in the page and answers { ok, value } or { ok: false, error }.
async function inPage(driver, body, ...args) {
  const script = 'var done = arguments[arguments.length - 1];' +
    'var args = Array.prototype.slice.call(arguments, 0, -1);' +
    '(async function () {' + body + '})().then(' +
    'function (v) { done({ ok: true, value: v }); },' +
    'function (e) { done({ ok: false, error: (typeof e === "string") ? e : String(e && e.message || e), kind: typeof e }); });';
  return driver.executeAsyncScript(script, ...args);
}

// The page's open alert, confirm or prompt box, through WebDriver's user-prompt
// commands. Waits for one to open; answers its text. Launch with
// { prompts: 'ignore' } so polling commands leave the box open.
async function promptText(driver, { timeoutMs = 15000 } = {}) {
  return waitFor(async () => {
    try {
      const text = await driver.switchTo().alert().getText();
      return { text };
    } catch (e) {
      return undefined;
    }
  }, { timeoutMs, what: 'an alert, confirm or prompt box' }).then((r) => r.text);
}

// Waits for a box and answers it: OK (`accept`, default) or Cancel, typing
// `text` into a prompt first. Resolves with the box's text.
async function answerPrompt(driver, { accept = true, text, timeoutMs } = {}) {
  const shown = await promptText(driver, { timeoutMs });
  const box = driver.switchTo().alert();
  if (text !== undefined) await box.sendKeys(text);
  if (accept) await box.accept(); else await box.dismiss();
  return shown;
}

// Clicks the element `selector` names once the page has drawn it: a list
// being loaded again shows none for a while, more so on a busy machine.
// A failing command fails the click, it is not tried again. Only "missing"
// means no click: a box the click opens ends the script without its answer.
async function clickShown(driver, selector, { timeoutMs = 15000 } = {}) {
  const deadline = Date.now() + timeoutMs;
  const script = 'var e = document.querySelector(arguments[0]); if (!e) return "missing"; e.click();';
  while ((await driver.executeScript(script, selector)) === 'missing') {
    if (Date.now() > deadline) throw new Error('timed out waiting for the element ' + selector);
    await sleep(50);
  }
}

// Clicks the element after the script has returned, so that an alert,
// confirm or prompt the click opens does not block the command.
async function clickLater(driver, selector) {
  const found = await driver.executeScript('return !!document.querySelector(arguments[0])', selector);
  if (!found) throw new Error('no element ' + selector);
  try {
    await driver.executeScript('var e = document.querySelector(arguments[0]); setTimeout(function () { e.click(); }, 0);', selector);
  } catch (e) {
    // A box that opens while the command ends may turn its answer into this.
    if (e.name !== 'UnexpectedAlertOpenError') throw e;
  }
}

// Children that must not outlive a test file, even when it fails hard or is
// stopped (the test runner ends a file past its time limit with SIGTERM).
const children = new Set();
function killChildren() {
  for (const child of children) {
    try { child.kill('SIGKILL'); } catch (e) { /* gone */ }
  }
  // The window and its helpers are the driver's children, not ours.
  for (const profile of liveProfiles) signal(profile.processes(), 'SIGKILL');
}
process.on('exit', killChildren);

// After a stop: the profiles' processes killed, then their folders removed,
// all at once (a signal handler cannot wait for promises).
function dropProfiles() {
  const pause = new Int32Array(new SharedArrayBuffer(4));
  for (const profile of liveProfiles) {
    const deadline = Date.now() + 3000;
    for (let left = profile.processes(); left.length && Date.now() < deadline; left = profile.processes()) {
      signal(left, 'SIGKILL');
      Atomics.wait(pause, 0, 0, 50);
    }
    try { profile.removeDir(); } catch (e) { /* reported below */ }
    if (fs.existsSync(profile.dir)) process.stderr.write('left behind: ' + profile.dir + '\n');
  }
}

for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.once(sig, () => {
    process.stderr.write((process.argv[1] ? path.relative(ROOT, process.argv[1]) + ': ' : '') +
      'stopped by ' + sig + '; killing the processes it started\n');
    killChildren();
    dropProfiles();
    process.exit(128 + os.constants.signals[sig]);
  });
}
function track(child) {
  children.add(child);
  child.on('exit', () => children.delete(child));
  return child;
}

// A session bus of our own: without one, GLib starts a daemon that outlives
// the test.
async function startBus() {
  const proc = track(spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'],
    { stdio: ['ignore', 'pipe', 'ignore'] }));
  const address = await new Promise((resolve, reject) => {
    let text = '';
    proc.stdout.on('data', (d) => {
      text += d.toString();
      if (text.includes('\n')) resolve(text.trim());
    });
    proc.on('exit', (code) => reject(new Error('dbus-daemon exited with ' + code)));
  });
  return { address, stop() { return stopChild(proc); } };
}

// The window's log line when its web process ends (it is then replaced).
const WEB_PROCESS_ENDED = / velk_app::shell: The web process ended /;

// A display, a bus, a fresh profile and a driver: what one test file needs.
// `attach`: see Driver. `close()` ends all of them, each whatever happened to the others; a launch
// that fails half-way ends what it had started.
async function launch({ env = {}, binary, prompts, attach } = {}) {
  let opened = false;
  const app = {
    display: null,
    profile: null,
    bus: null,
    wd: null,
    // A second window on the same profile gets a fresh driver process: a new
    // session in a driver whose first session ended sometimes never starts.
    async open() {
      if (opened) {
        await this.wd.stop();
        this.wd = await new Driver(this.options).start();
      }
      opened = true;
      return this.wd.open();
    },
    // A test that ends the web process itself sets this.
    webProcessEnds: false,
    close() {
      return teardown([
        ['closing the window', () => app.wd && app.wd.stop()],
        ['checking the web process', () => {
          const ended = app.wd && !app.webProcessEnds && app.wd.output.split('\n').find((l) => WEB_PROCESS_ENDED.test(l));
          if (ended) throw new Error('the web process ended while the window was open: ' + ended);
        }],
        ['stopping the session bus', () => app.bus && app.bus.stop()],
        ['stopping the display', () => app.display && app.display.stop()],
        ['removing the window profile', () => app.profile && app.profile.remove()]
      ]);
    }
  };
  try {
    app.display = await startDisplay();
    app.bus = await startBus();
    app.profile = new Profile();
    app.options = {
      profile: app.profile, display: app.display.display, binary, prompts, attach,
      env: { DBUS_SESSION_BUS_ADDRESS: app.bus.address, NO_AT_BRIDGE: '1', ...env }
    };
    app.wd = await new Driver(app.options).start();
    return app;
  } catch (e) {
    await app.close().catch((more) => { e.message += ' (and ' + more.message + ')'; });
    throw e;
  }
}

// A local application's request to the proxy: plain HTTP on its port, a JSON
// body, signed once it holds its credentials (`creds` from the pairing poll).
function localRequest(method, pathAndQuery, { body, creds } = {}) {
  const data = body === undefined ? Buffer.alloc(0) : Buffer.from(JSON.stringify(body));
  const headers = { 'content-type': 'application/json', 'content-length': data.length };
  if (creds) {
    const ts = String(Math.floor(Date.now() / 1000));
    const digest = crypto.createHash('sha256').update(data).digest('hex');
    const payload = [ts, method, pathAndQuery, digest].join('\n');
    Object.assign(headers, {
      'x-app-id': creds.app_id, 'x-local-token': creds.local_token, 'x-request-timestamp': ts,
      'x-request-signature': crypto.createHmac('sha256', creds.signing_secret).update(payload).digest('hex')
    });
  }
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: 8443, method, path: pathAndQuery, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end(data);
  });
}

// The process tree and how busy it keeps itself live in activity.js.
const { descendants, coreShare } = require('./activity');

// The real pointer and keyboard (XTest) on `display`.
const xenv = (display) => ({ ...process.env, DISPLAY: display });
const xdotool = (display, ...args) => execFileSync('xdotool', args.map(String), { env: xenv(display) }).toString();

// The windows on `display` that `xdotool search` finds with `args`, or []
// when none is found. A window that goes while the search looks at it fails
// the search (BadWindow), so it is asked again.
function findWindows(display, ...args) {
  for (let attempt = 1; ; attempt++) {
    try {
      return execFileSync('xdotool', ['search', ...args.map(String)], { env: xenv(display), stdio: 'pipe' })
        .toString().split('\n').filter(Boolean);
    } catch (e) {
      const said = String(e.stderr || '');
      if (e.status === 1 && !said.trim()) return [];
      if (!/BadWindow/.test(said) || attempt === 5) throw e;
    }
  }
}

// The live web processes (WebKitGTK's WebKitWebProcess) below `pid`.
function webProcesses(pid) {
  return descendants(pid).filter((p) => {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
      return state !== 'Z' && state !== 'X' && fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim() === 'WebKitWebProces';
    } catch (e) {
      return false;  // gone
    }
  });
}


// Where the middle of the element `selector` names is on the screen, or the
// point `dx`, `dy` from its top left corner.
async function onScreen(driver, selector, { dx, dy } = {}) {
  const win = await driver.manage().window().getRect();
  const box = await driver.executeScript(`var b = document.querySelector(arguments[0]).getBoundingClientRect();
    return [b.x, b.y, b.width, b.height];`, selector);
  const x = dx === undefined ? box[0] + box[2] / 2 : box[0] + dx;
  const y = dy === undefined ? box[1] + box[3] / 2 : box[1] + dy;
  return [Math.round(win.x + x), Math.round(win.y + y)];
}

// With VELK_E2E_SHOTS set, a picture of the window in that folder, with
// `selector` (when given) scrolled into view first; nothing otherwise.
async function screenshot(driver, name, selector) {
  const dir = process.env.VELK_E2E_SHOTS;
  if (!dir) return;
  if (selector) await driver.executeScript('document.querySelector(arguments[0]).scrollIntoView({ block: "center" })', selector);
  await new Promise((r) => setTimeout(r, 200));
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, name + '.png'), Buffer.from(await driver.takeScreenshot(), 'base64'));
}

// The RGB pixels of a PNG (8-bit RGB or RGBA, not interlaced) in base64, such as
// a WebDriver screenshot.
function decodePng(base64) {
  const buf = Buffer.from(base64, 'base64');
  let pos = 8;
  let width = 0, height = 0, channels = 0;
  const data = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const type = buf.toString('latin1', pos + 4, pos + 8);
    const body = buf.subarray(pos + 8, pos + 8 + len);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.equal(body[8], 8, 'bit depth');
      channels = { 2: 3, 6: 4 }[body[9]];
      assert.ok(channels && body[12] === 0, 'colour type ' + body[9] + ', interlace ' + body[12]);
    } else if (type === 'IDAT') {
      data.push(body);
    }
    pos += 12 + len;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const out = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= channels ? out[y * stride + x - channels] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? out[(y - 1) * stride + x - channels] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      const paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      const predicted = [0, a, b, (a + b) >> 1, paeth][filter];
      out[y * stride + x] = (v + predicted) & 0xff;
    }
  }
  return { at: (x, y) => [0, 1, 2].map((i) => out[y * stride + x * channels + i]) };
}

// The colours within `rect` ({ x, y, width, height }) of the screen of
// `display` as a person sees it (not the web view's own snapshot), each
// ("r,g,b") with how many pixels show it. With VELK_E2E_SHOTS set, the
// screen is also kept there as `name`.png.
function screenColours(display, rect, name) {
  const png = execFileSync('/usr/bin/python3', [path.join(__dirname, 'grab_screen.py')],
    { env: { ...process.env, DISPLAY: display } });
  if (process.env.VELK_E2E_SHOTS && name) {
    fs.mkdirSync(process.env.VELK_E2E_SHOTS, { recursive: true });
    fs.writeFileSync(path.join(process.env.VELK_E2E_SHOTS, name + '.png'), png);
  }
  const shot = decodePng(png.toString('base64'));
  const colours = new Map();
  for (let y = rect.y; y < rect.y + rect.height; y++) {
    for (let x = rect.x; x < rect.x + rect.width; x++) {
      const key = shot.at(x, y).join(',');
      colours.set(key, (colours.get(key) || 0) + 1);
    }
  }
  return colours;
}

module.exports = {
  ROOT, VELK_BIN, startDisplay, startBus, Profile, Driver, inPage, waitFor, freePort, launch, track,
  promptText, answerPrompt, clickLater, clickShown, teardown, withTimeout, stopChild, localRequest, descendants, coreShare,
  screenshot, xenv, xdotool, findWindows, onScreen, decodePng, screenColours
};
