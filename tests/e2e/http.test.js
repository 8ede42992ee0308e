'use strict';
// The HTTP plug-in through the real window: http.fetch to the HTTPS stand-in.

const { test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { launch, inPage, waitFor, teardown } = require('../support/harness');
const { makeTestCa } = require('../support/ca');
const { StandIn } = require('../support/standin');

let app;
let driver;
let standin;
let caDir;

before(async () => {
  caDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velk-ca-'));
  const tls = makeTestCa(caDir);
  standin = await new StandIn({ tls }).start();
  app = await launch({ env: { SSL_CERT_FILE: tls.caFile } });
  driver = await app.open();
});

after(() => teardown([
  ['closing the window', () => app && app.close()],
  ['closing the stand-in', () => standin && standin.close()],
  ['removing the test CA', () => caDir && fs.rmSync(caDir, { recursive: true, force: true })]
]));

beforeEach(() => standin.reset());

const page = (body, ...args) => inPage(driver, body, ...args);

test('status, headers and JSON come back; request headers go out', async () => {
  standin.on('GET', '/api/thing', { status: 201, headers: { 'X-Custom': 'yes' }, json: { a: 1, b: [true] } });
  const r = await page(`
    var res = await window.__VELK__.http.fetch(args[0] + '/api/thing?q=1', { headers: { 'X-Req': 'sent' } });
    return { status: res.status, ok: res.ok, statusText: res.statusText, url: res.url,
             custom: res.headers.get('x-custom'), type: res.headers.get('content-type'), json: await res.json() };`,
  standin.origin);
  assert.ok(r.ok, r.error);
  assert.deepEqual(r.value, {
    status: 201, ok: true, statusText: 'Created', url: standin.origin + '/api/thing?q=1',
    custom: 'yes', type: 'application/json', json: { a: 1, b: [true] }
  });
  assert.equal(standin.requests.length, 1);
  assert.equal(standin.requests[0].path, '/api/thing?q=1');
  assert.equal(standin.requests[0].headers['x-req'], 'sent');
});

test('an error status is an answer, not a failure', async () => {
  standin.on('GET', '/broken', { status: 500, headers: { 'content-type': 'text/html' }, body: '<h1>oops</h1>' });
  const r = await page(`
    var res = await window.__VELK_HTTP__.fetch(args[0] + '/broken');
    return [res.status, res.ok, await res.text()];`, standin.origin);
  assert.deepEqual(r.value, [500, false, '<h1>oops</h1>']);
});

test('string, byte and Blob bodies arrive as sent', async () => {
  standin.on('POST', '/echo', { status: 204 });
  const cases = [
    { make: 'JSON.stringify({ x: 1 })', headers: { 'Content-Type': 'application/json' },
      bytes: Buffer.from('{"x":1}'), type: 'application/json' },
    { make: '"plain text"', headers: {}, bytes: Buffer.from('plain text'), type: 'text/plain;charset=UTF-8' },
    { make: 'new Uint8Array([0, 1, 2, 255])', headers: {}, bytes: Buffer.from([0, 1, 2, 255]), type: undefined },
    { make: 'new Blob(["blob body"], { type: "text/csv" })', headers: {}, bytes: Buffer.from('blob body'), type: 'text/csv' }
  ];
  for (const c of cases) {
    standin.requests = [];
    const r = await page(`
      var res = await window.__VELK__.http.fetch(args[0] + '/echo',
        { method: 'POST', headers: args[1], body: ${c.make} });
      return [res.status, res.body === null];`, standin.origin, c.headers);
    assert.ok(r.ok, r.error);
    assert.deepEqual(r.value, [204, true], c.make);
    const seen = standin.requests[0];
    assert.deepEqual(seen.body, c.bytes, c.make);
    assert.equal(seen.headers['content-type'], c.type, c.make);
  }
});

test('FormData reaches the server as multipart with its boundary', async () => {
  standin.on('POST', '/upload', { json: { ok: true } });
  const r = await page(`
    var form = new FormData();
    form.append('name', 'velk');
    form.append('file', new Blob(['hello, file'], { type: 'text/plain' }), 'notes.txt');
    var res = await window.__VELK__.http.fetch(args[0] + '/upload', { method: 'POST', body: form });
    return (await res.json()).ok;`, standin.origin);
  assert.equal(r.value, true, r.error);
  const seen = standin.requests[0];
  const m = /^multipart\/form-data; boundary=(.+)$/.exec(seen.headers['content-type']);
  assert.ok(m, seen.headers['content-type']);
  const body = seen.body.toString();
  assert.ok(body.includes('--' + m[1] + '\r\n'));
  assert.ok(body.includes('name="name"\r\n\r\nvelk\r\n'));
  assert.ok(body.includes('filename="notes.txt"'));
  assert.ok(body.includes('hello, file'));
  assert.ok(body.trimEnd().endsWith('--' + m[1] + '--'));
});

test('a chunked answer is read in pieces before the server has finished', async () => {
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  let finished = false;
  standin.on('GET', '/stream', async (req, res) => {
    res.writeHead(200, { 'content-type': 'text/plain' });
    res.write('first piece;');
    await released;
    res.end('second piece');
    finished = true;
  });
  const first = await page(`
    var res = await window.__VELK__.http.fetch(args[0] + '/stream');
    window.streamReader = res.body.getReader();
    var part = await window.streamReader.read();
    return [part.done, new TextDecoder().decode(part.value)];`, standin.origin);
  assert.ok(first.ok, first.error);
  assert.deepEqual(first.value, [false, 'first piece;']);
  assert.equal(finished, false);

  release();
  const rest = await page(`
    var text = '', part;
    while (!(part = await window.streamReader.read()).done) text += new TextDecoder().decode(part.value);
    return text;`);
  assert.equal(rest.value, 'second piece');
  assert.equal(finished, true);
});

test('refusals and failures reject with their text', async () => {
  const cases = [
    ['http://127.0.0.1:8000/api', 'url not allowed on the configured scope: http://127.0.0.1:8000/api'],
    ['ftp://localhost/file', 'url not allowed on the configured scope: ftp://localhost/file'],
    ['velk://localhost/', 'url not allowed on the configured scope: velk://localhost/']
  ];
  for (const [url, text] of cases) {
    const r = await page('return await window.__VELK__.http.fetch(args[0]);', url);
    assert.equal(r.ok, false, url);
    assert.equal(r.kind, 'string');
    assert.equal(r.error, text);
  }
  assert.equal(standin.requests.length, 0);

  // Nothing listens on port 9 of the loop-back.
  const refused = await page('return await window.__VELK__.http.fetch("https://127.0.0.1:9/");');
  assert.equal(refused.ok, false);
  assert.equal(refused.kind, 'string');
  assert.ok(refused.error.length > 0);
});

test('an AbortSignal cancels a request that has no answer yet', async () => {
  let held;
  standin.on('GET', '/hang', (req, res) => { held = res; });
  standin.on('GET', '/seen', (req, res) => {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ seen: !!held }));
  });
  const r = await page(`
    var controller = new AbortController();
    var pending = window.__VELK__.http.fetch(args[0] + '/hang', { signal: controller.signal });
    while (!(await window.__VELK__.http.fetch(args[0] + '/seen').then(function (x) { return x.json(); })).seen) {}
    controller.abort();
    try { await pending; return 'answered'; } catch (e) { return e.name; }`, standin.origin);
  assert.ok(r.ok, r.error);
  assert.equal(r.value, 'AbortError');
  if (held) held.destroy();
});

test('redirects: https hops are followed, a hop to plain http is refused before it is sent', async () => {
  const plainSeen = [];
  const plain = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      plainSeen.push({ method: req.method, path: req.url, body: Buffer.concat(chunks).toString() });
      res.writeHead(200, { 'content-type': 'text/plain' });
      res.end('caught');
    });
  });
  await new Promise((resolve) => plain.listen(0, '127.0.0.1', resolve));
  const plainUrl = 'http://127.0.0.1:' + plain.address().port + '/catch';
  try {
    standin.on('*', '/to-plain', { status: 307, headers: { location: plainUrl } });
    standin.on('*', '/to-plain-later', { status: 302, headers: { location: '/to-plain' } });
    standin.on('*', '/keep', { status: 307, headers: { location: standin.origin + '/landed?via=307' } });
    standin.on('*', '/see-other', { status: 303, headers: { location: '/landed' } });
    // The same stand-in under another origin.
    const otherOrigin = standin.origin.replace('//localhost:', '//127.0.0.1:');
    standin.on('*', '/cross', { status: 308, headers: { location: otherOrigin + '/landed' } });
    standin.on('*', '/landed', (req, res, body) => {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ method: req.method, body: body.toString(), auth: req.headers.authorization || null }));
    });
    const fetchIt = (path, method) => page(`
      var res = await window.__VELK__.http.fetch(args[0] + args[1],
        { method: args[2], headers: { 'Content-Type': 'text/plain', Authorization: 'Bearer t0ken' },
          body: args[2] === 'GET' ? undefined : 'secret=s3cr3t' });
      return { status: res.status, url: res.url, json: await res.json() };`, standin.origin, path, method);

    for (const path of ['/to-plain', '/to-plain-later']) {
      const refused = await fetchIt(path, 'POST');
      assert.equal(refused.ok, false, path);
      assert.equal(refused.kind, 'string');
      assert.equal(refused.error, 'url not allowed on the configured scope: ' + plainUrl, path);
    }
    assert.deepEqual(plainSeen, []);

    const kept = await fetchIt('/keep', 'PUT');
    assert.ok(kept.ok, kept.error);
    assert.deepEqual(kept.value, { status: 200, url: standin.origin + '/landed?via=307',
      json: { method: 'PUT', body: 'secret=s3cr3t', auth: 'Bearer t0ken' } });
    const seeOther = await fetchIt('/see-other', 'POST');
    assert.ok(seeOther.ok, seeOther.error);
    assert.deepEqual(seeOther.value, { status: 200, url: standin.origin + '/landed',
      json: { method: 'GET', body: '', auth: 'Bearer t0ken' } });
    // Another origin does not get the credentials meant for this one.
    const cross = await fetchIt('/cross', 'POST');
    assert.ok(cross.ok, cross.error);
    assert.deepEqual(cross.value, { status: 200, url: otherOrigin + '/landed',
      json: { method: 'POST', body: 'secret=s3cr3t', auth: null } });

    standin.on('*', '/loop', { status: 302, headers: { location: '/loop' } });
    standin.requests = [];
    const loop = await fetchIt('/loop', 'GET');
    assert.equal(loop.ok, false);
    assert.match(loop.error, /Maximum \(10\) redirects followed/);
    assert.equal(standin.requests.length, 11);
  } finally {
    await new Promise((resolve) => plain.close(resolve));
  }
});
