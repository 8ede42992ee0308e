'use strict';
// Runs the real velk window under Xvfb, driven by WebKitWebDriver through
// selenium-webdriver, with HOME and the XDG folders in a fresh temporary
// directory and the browser shim first on PATH.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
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
    stop() { proc.kill('SIGTERM'); }
  };
}

// One isolated user: its own HOME, XDG folders and browser-shim record.
class Profile {
  constructor(prefix = 'velk-e2e-') {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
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
      NO_COLOR: '1',
      ...extra
    };
  }

  // What the browser shim was asked to open, one entry per call.
  opened() {
    if (!fs.existsSync(this.shimLog)) return [];
    return fs.readFileSync(this.shimLog, 'utf8').split('\n').filter(Boolean);
  }

  remove() { fs.rmSync(this.dir, { recursive: true, force: true }); }
}

// A WebKitWebDriver that starts `binary --automation` with the profile's
// environment; its output (and so velk's log) is collected.
class Driver {
  constructor({ profile, display, env = {}, binary = VELK_BIN, prompts }) {
    this.profile = profile;
    this.prompts = prompts;
    this.display = display;
    this.extraEnv = env;
    this.binary = binary;
    this.output = '';
    this.driver = null;
    this.proc = null;
  }

  async start() {
    const port = await freePort();
    const env = this.profile.env({ DISPLAY: this.display, ...this.extraEnv });
    this.proc = track(spawn('WebKitWebDriver', ['--port=' + port, '--host=127.0.0.1'],
      { env, stdio: ['ignore', 'pipe', 'pipe'] }));
    const collect = (d) => { this.output += d.toString(); };
    this.proc.stdout.on('data', collect);
    this.proc.stderr.on('data', collect);
    await waitFor(() => new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.end(); resolve(true); });
      s.on('error', () => resolve(false));
    }), { what: 'WebKitWebDriver' });
    this.server = 'http://127.0.0.1:' + port;
    return this;
  }

  async open() {
    const capabilities = {
      browserName: 'velk',
      acceptInsecureCerts: true,
      'webkitgtk:browserOptions': { binary: this.binary, args: ['--automation'] }
    };
    // "ignore" keeps an open alert/confirm/prompt open for the prompt helpers;
    // by default a command sent while one is open dismisses it.
    if (this.prompts) capabilities.unhandledPromptBehavior = this.prompts;
    this.driver = await new Builder()
      .usingServer(this.server)
      .withCapabilities(capabilities)
      .build();
    await this.waitForStartPage();
    return this.driver;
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
      try { await this.driver.quit(); } catch (e) { /* the window may be gone already */ }
      this.driver = null;
    }
  }

  async stop() {
    await this.close();
    if (this.proc) {
      this.proc.kill('SIGTERM');
      await new Promise((resolve) => {
        if (this.proc.exitCode !== null) return resolve();
        this.proc.on('exit', resolve);
      });
      this.proc = null;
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

// Children that must not outlive a test file, even when it fails hard.
const children = new Set();
process.on('exit', () => {
  for (const child of children) {
    try { child.kill('SIGKILL'); } catch (e) { /* gone */ }
  }
});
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
  return { address, stop() { proc.kill('SIGTERM'); } };
}

// A display, a bus, a fresh profile and a driver: what one test file needs.
async function launch({ env = {}, binary, prompts } = {}) {
  const display = await startDisplay();
  const bus = await startBus();
  const profile = new Profile();
  const options = {
    profile, display: display.display, binary, prompts,
    env: { DBUS_SESSION_BUS_ADDRESS: bus.address, NO_AT_BRIDGE: '1', ...env }
  };
  let opened = false;
  return {
    display,
    profile,
    wd: await new Driver(options).start(),
    // A second window on the same profile gets a fresh driver process: a new
    // session in a driver whose first session ended sometimes never starts.
    async open() {
      if (opened) {
        await this.wd.stop();
        this.wd = await new Driver(options).start();
      }
      opened = true;
      return this.wd.open();
    },
    async close() {
      await this.wd.stop();
      bus.stop();
      display.stop();
      profile.remove();
    }
  };
}

module.exports = {
  ROOT, VELK_BIN, startDisplay, startBus, Profile, Driver, inPage, waitFor, freePort, launch, track,
  promptText, answerPrompt, clickLater
};
