'use strict';
// The updater through the real window, run from a copy of the executable in
// a temporary folder so that an install replaces only the copy.

const { test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { VELK_BIN, launch, inPage, waitFor, teardown } = require('../support/harness');
const { makeTestCa } = require('../support/ca');
const { StandIn } = require('../support/standin');

const KEY = crypto.createPrivateKey(fs.readFileSync(path.join(__dirname, '../support/update_key.pem')));
const OTHER_KEY = crypto.generateKeyPairSync('ed25519').privateKey;
const ENDPOINT = '/velk-desktop/linux/x86_64/0.1.0';
const sign = (bytes, key = KEY) => crypto.sign(null, bytes, key).toString('base64');
const sha = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

let dir;
let copy;
let mark;
let standin;
let app;
let driver;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velk-update-'));
  const tls = makeTestCa(path.join(dir, 'ca'));
  standin = await new StandIn({ tls }).start();
  copy = path.join(dir, 'bin', 'velk');
  fs.mkdirSync(path.dirname(copy));
  fs.copyFileSync(VELK_BIN, copy);
  fs.chmodSync(copy, 0o755);
  mark = path.join(dir, 'restarted.txt');
  app = await launch({ binary: copy, env: { SSL_CERT_FILE: tls.caFile, VELK_UPDATE_MARK: mark } });
  driver = await app.open();
});

after(() => teardown([
  ['closing the window', () => app && app.close()],
  ['closing the stand-in', () => standin && standin.close()],
  ['removing the copy', () => dir && fs.rmSync(dir, { recursive: true, force: true })]
]));

beforeEach(() => standin.reset());

function offer(manifest) {
  standin.on('GET', ENDPOINT, typeof manifest === 'number' ? { status: manifest } : { json: manifest });
}

const check = () => inPage(driver, `
  var update = await window.__VELK__.updater.check();
  return update && { version: update.version, notes: update.notes, date: update.date };`);

const checkAndInstall = () => inPage(driver, `
  var update = await window.__VELK__.updater.check();
  if (!update) return 'none';
  await update.downloadAndInstall();
  return 'installed';`);

test('nothing newer, nothing offered', async () => {
  const before = sha(copy);
  for (const manifest of [204, { version: '0.1.0', url: standin.origin + '/d', signature: 'AA==' },
    { version: '0.0.9', url: standin.origin + '/d', signature: 'AA==' },
    { version: '0.1.0+build.2', url: standin.origin + '/d', signature: 'AA==' }]) {
    standin.reset();
    offer(manifest);
    const r = await check();
    assert.ok(r.ok, r.error);
    assert.equal(r.value, null, JSON.stringify(manifest));
    assert.equal(standin.requests.length, 1);
    assert.equal(standin.requests[0].path, ENDPOINT, 'the endpoint names this build');
  }
  assert.equal(sha(copy), before);
});

test('a bad signature, another key or a plain-http download changes nothing', async () => {
  const before = sha(copy);
  const program = Buffer.from('#!/bin/sh\nexit 0\n');
  standin.on('GET', '/download/velk', { body: program });
  const cases = [
    { signature: sign(Buffer.from('something else')), error: 'Update signature verification failed' },
    { signature: sign(program, OTHER_KEY), error: 'Update signature verification failed' },
    { signature: 'not base64!', error: 'Update signature verification failed' },
    { signature: sign(program), url: 'http://localhost:9443/download/velk',
      error: 'Update URL is not https: http://localhost:9443/download/velk' }
  ];
  for (const c of cases) {
    offer({ version: '0.2.0', notes: 'n', pub_date: '2026-01-01T00:00:00Z',
      url: c.url || standin.origin + '/download/velk', signature: c.signature });
    const r = await checkAndInstall();
    assert.equal(r.ok, false, c.signature);
    assert.equal(r.error, c.error);
    assert.equal(sha(copy), before);
  }
  assert.ok(!fs.existsSync(mark));
  assert.deepEqual(fs.readdirSync(path.dirname(copy)), ['velk'], 'no temporary file left behind');
});

test('a newer signed version is downloaded, verified, installed and started', async () => {
  const program = Buffer.from('#!/bin/sh\nprintf "%s\\n" "$@" > "$VELK_UPDATE_MARK"\n');
  standin.on('GET', '/download/velk-0.2.0', { body: program });
  offer({ version: '0.2.0', notes: 'Faster start', pub_date: '2026-02-01T00:00:00Z',
    url: standin.origin + '/download/velk-0.2.0', signature: sign(program) });

  const seen = await check();
  assert.deepEqual(seen.value, { version: '0.2.0', notes: 'Faster start', date: '2026-02-01T00:00:00Z' });

  const r = await checkAndInstall();
  assert.ok(r.ok, r.error);
  assert.equal(r.value, 'installed');
  assert.deepEqual(fs.readFileSync(copy), program);
  assert.equal(fs.statSync(copy).mode & 0o111, 0o111, 'still executable');
  const args = await waitFor(() => fs.existsSync(mark) && fs.readFileSync(mark, 'utf8'), { what: 'the restart' });
  assert.equal(args, '--automation\n', 'restarted with the same arguments');
});
