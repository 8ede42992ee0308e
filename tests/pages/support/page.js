// Opens the real start page and its scripts in jsdom, with the desktop's page
// API stubbed: desktop commands, the HTTP plug-in (real fetch over loopback)
// and the opener. Nothing of the page code is replaced.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const http = require('node:http');
const { webcrypto } = require('node:crypto');
const { JSDOM, ResourceLoader, VirtualConsole } = require('jsdom');

const ROOT = path.resolve(__dirname, '..', '..', '..');
const MSAL_URL = 'https://cdn.test/msal-browser.min.js';
const MSAL_INTEGRITY = 'sha384-mz+8Q3jA4XBFbnyAsyQegn/0LHvziH7qHLBa9GzcU3HzeWj9J16SXM5S+TsmPBy0';
const TESSMAR_DOMAIN = 'tessmar.test';

const FILES = {
  'https://cdn.test/msal-browser.min.js': 'node_modules/@azure/msal-browser/lib/msal-browser.min.js',
  'https://localhost/js/lib/purify.min.js': 'node_modules/dompurify/dist/purify.min.js',
  'https://localhost/js/lib/marked.umd.js': 'node_modules/marked/lib/marked.umd.js'
};

// The file the page's `url` is served from, or null.
function fileFor(url) {
  if (FILES[url]) return path.join(ROOT, FILES[url]);
  const u = new URL(url);
  if (u.origin !== 'https://localhost') return null;
  return path.join(ROOT, 'src', decodeURIComponent(u.pathname));
}

class Loader extends ResourceLoader {
  fetch(url) {
    const file = fileFor(url);
    if (!file) return Promise.reject(new Error('no such resource: ' + url));
    return Promise.resolve(fs.readFileSync(file));
  }
}

// jsdom has no Worker: this one runs the page's worker script in a thread
// of its own, its importScripts reading the files the page is served. Each
// worker made is kept in `made`, with the texts posted to it (`posted`).
const WORKER_BOOT = `
const { parentPort, workerData } = require('node:worker_threads');
const fs = require('node:fs');
const vm = require('node:vm');
const { fileFor } = require(workerData.page);
const load = (url) => {
  const file = fileFor(url);
  if (!file) throw new Error('no such script: ' + url);
  vm.runInThisContext(fs.readFileSync(file, 'utf8'), { filename: file });
};
// A worker's scripts see no CommonJS (eval'd code has it as globals).
delete globalThis.module;
delete globalThis.exports;
delete globalThis.require;
globalThis.self = globalThis;
self.importScripts = (...urls) => urls.forEach((u) => load(new URL(u, workerData.url).href));
self.postMessage = (data) => parentPort.postMessage(data);
parentPort.on('message', (data) => { if (typeof self.onmessage === 'function') self.onmessage({ data }); });
load(workerData.url);
`;

function workerClass(window, made) {
  const { Worker: Thread } = require('node:worker_threads');
  return class PageWorker {
    constructor(url) {
      this.url = new URL(url, window.location.href).href;
      this.posted = [];
      this.terminated = false;
      this.onmessage = null;
      this.onerror = null;
      this._thread = new Thread(WORKER_BOOT, { eval: true, workerData: { url: this.url, page: __filename } });
      this._thread.on('message', (data) => { if (!this.terminated && this.onmessage) this.onmessage({ data }); });
      this._thread.on('error', (e) => {
        if (!this.terminated && this.onerror) this.onerror({ message: e.message, preventDefault() {} });
      });
      made.push(this);
    }

    postMessage(data) {
      this.posted.push(data && data.text);
      this._thread.postMessage(data);
    }

    terminate() {
      this.terminated = true;
      this._thread.terminate();
    }
  };
}

// The stubbed page API. `commands` maps a command name to a handler; a
// handler that throws (a string, like the native side) rejects the call.
function makeShell(commands = {}) {
  const calls = [];
  const opened = [];
  const api = {
    invoke(cmd, args) {
      calls.push({ cmd, args });
      const handler = commands[cmd];
      if (!handler) return Promise.reject('Command ' + cmd + ' not found');
      return Promise.resolve().then(() => handler(args));
    },
    http: { fetch: (url, init) => globalThis.fetch(url, init) },
    opener: {
      open(url) {
        opened.push(url);
        return commands.__open ? Promise.resolve().then(() => commands.__open(url)) : Promise.resolve();
      }
    },
    updater: { check: () => Promise.resolve(null) }
  };
  return { api, calls, opened, commands, named: (cmd) => calls.filter((c) => c.cmd === cmd) };
}

// Opens index.html. `shell` is a makeShell() result or null (no desktop);
// with `workers`, the page has workers (see workerClass), in `page.workers`.
async function openPage({ shell = makeShell(), local = {}, session = {}, prepare, workers = false } = {}) {
  const html = fs.readFileSync(path.join(ROOT, 'src', 'index.html'), 'utf8')
    .replace('%VELK_MSAL_URL%', MSAL_URL)
    .replace('%VELK_MSAL_INTEGRITY%', MSAL_INTEGRITY)
    .replace('%VELK_TESSMAR_DOMAIN%', TESSMAR_DOMAIN);
  const logs = [];
  const virtualConsole = new VirtualConsole();
  for (const level of ['log', 'info', 'warn', 'error', 'debug']) {
    virtualConsole.on(level, (...args) => logs.push({ level, text: args.map(String).join(' ') }));
  }
  virtualConsole.on('jsdomError', (e) => logs.push({ level: 'jsdom', text: String(e && e.message) }));
  const alerts = [];
  const made = [];
  // A closed page gets no more answers: what it still awaits never settles,
  // so no page code runs against a closed document.
  let closed = false;
  const never = () => new Promise(() => {});
  const gate = (promise) => promise.then((v) => (closed ? never() : v), (e) => (closed ? never() : Promise.reject(e)));
  const gateResponse = (r) => {
    for (const m of ['text', 'json', 'blob', 'arrayBuffer']) {
      const read = r[m].bind(r);
      r[m] = () => gate(read());
    }
    return r;
  };
  // A call of the page API or of fetch, gated; none at all once closed.
  const live = (call) => (closed ? never() : gate(call()));
  const fetchGated = (url, init) => live(() => globalThis.fetch(url, init)).then(gateResponse);
  const dom = new JSDOM(html, {
    url: 'https://localhost/',
    runScripts: 'dangerously',
    resources: new Loader(),
    pretendToBeVisual: true,
    virtualConsole,
    beforeParse(window) {
      Object.defineProperty(window, 'crypto', { value: webcrypto, configurable: true });
      window.TextEncoder = TextEncoder;
      window.TextDecoder = TextDecoder;
      window.fetch = fetchGated;
      window.alert = (text) => alerts.push(String(text));
      if (workers) window.Worker = workerClass(window, made);
      for (const [k, v] of Object.entries(local)) window.localStorage.setItem(k, v);
      for (const [k, v] of Object.entries(session)) window.sessionStorage.setItem(k, v);
      if (shell) {
        window.__VELK__ = {
          ...shell.api,
          invoke: (cmd, args) => live(() => shell.api.invoke(cmd, args)),
          http: { fetch: (url, init) => live(() => shell.api.http.fetch(url, init)).then(gateResponse) }
        };
        window.__VELK_HTTP__ = { fetch: window.__VELK__.http.fetch };
      }
      if (prepare) prepare(window);
    }
  });
  const { window } = dom;
  await new Promise((resolve) => {
    if (window.document.readyState === 'complete') resolve();
    else window.addEventListener('load', resolve);
  });
  const page = {
    dom, window, document: window.document, shell, logs, alerts, workers: made,
    $: (id) => window.document.getElementById(id),
    text: (id) => window.document.getElementById(id).textContent,
    // Markup a page function made, parsed into a detached element to read.
    markup(html) {
      const div = window.document.createElement('div');
      div.innerHTML = html;
      return div;
    },
    click(id) { window.document.getElementById(id).click(); },
    type(id, value) {
      const el = window.document.getElementById(id);
      el.value = value;
      el.dispatchEvent(new window.Event('input', { bubbles: true }));
    },
    enter(id) {
      window.document.getElementById(id).dispatchEvent(
        new window.KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    },
    close() {
      closed = true;
      for (const worker of made) worker.terminate();
      window.close();
    }
  };
  return page;
}

// Resolves once `check()` is truthy; fails after `ms` of real time.
async function until(check, ms = 3000, what = 'condition') {
  const end = Date.now() + ms;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 5));
  }
}

// A scripted HTTP server on loopback: `routes` maps "METHOD /path" to a
// handler (req, body) => {status, headers, body}; every request is recorded.
async function startServer(routes = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const body = Buffer.concat(chunks).toString('utf8');
      const url = new URL(req.url, 'http://127.0.0.1');
      requests.push({ method: req.method, path: url.pathname, url: req.url, headers: req.headers, body });
      const handler = routes[req.method + ' ' + url.pathname] || routes['* ' + url.pathname];
      const answer = handler ? await handler(req, body, url) : { status: 404, body: '' };
      const headers = Object.assign({}, answer.headers || {});
      let payload = answer.body === undefined ? '' : answer.body;
      if (typeof payload !== 'string') {
        payload = JSON.stringify(payload);
        if (!headers['Content-Type']) headers['Content-Type'] = 'application/json';
      }
      headers.Connection = 'close';
      res.writeHead(answer.status || 200, headers);
      res.end(payload);
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = 'http://127.0.0.1:' + server.address().port;
  return {
    base, routes, requests,
    named: (p) => requests.filter((r) => r.path === p),
    close: () => new Promise((r) => { server.close(r); server.closeAllConnections(); })
  };
}

// Objects made in the page have its prototypes; compare them as JSON.
const plain = (v) => JSON.parse(JSON.stringify(v));

module.exports = { openPage, makeShell, startServer, until, plain, fileFor, ROOT };
