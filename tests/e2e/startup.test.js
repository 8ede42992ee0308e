'use strict';
// Start-up faults that must not stop the window: the proxy's port taken, and
// a log filter that does not parse.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { launch, waitFor } = require('../support/harness');

function occupy(port) {
  return new Promise((resolve, reject) => {
    const srv = net.createServer((s) => s.destroy());
    srv.once('error', reject);
    srv.listen(port, '127.0.0.1', () => resolve(srv));
  });
}

test('with port 8443 taken the window opens and the failure is logged', async () => {
  const blocker = await occupy(8443);
  const app = await launch();
  try {
    const driver = await app.open();
    assert.equal(await driver.getTitle(), 'VELK');
    const rect = await driver.manage().window().getRect();
    assert.equal(rect.width, 480);
    const line = await waitFor(() => app.wd.output.split('\n')
      .find((l) => l.includes('ERROR velk_app: Failed to start proxy server: ')), { what: 'the ERROR line' });
    assert.match(line, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR velk_app: Failed to start proxy server: .+/);
    assert.equal(app.wd.output.split('\n').filter((l) => l.includes('Failed to start proxy server')).length, 1);
  } finally {
    try { await app.close(); } finally { blocker.close(); }
  }
});

test('a broken VELK_LOG prints its notice and INFO applies', async () => {
  const app = await launch({ env: { VELK_LOG: 'velk_app=verbose' } });
  try {
    const driver = await app.open();
    assert.equal(await driver.getTitle(), 'VELK');
    const output = await waitFor(() => {
      const out = app.wd.output;
      return out.includes(' INFO ') ? out : null;
    }, { what: 'an INFO line' });
    assert.ok(output.includes('Ignoring `VELK_LOG="velk_app=verbose"`: error parsing level filter: ' +
      'expected one of "off", "error", "warn", "info", "debug", "trace", or a number 0-5'), output);
    assert.ok(!/ DEBUG /.test(output), 'no DEBUG line under the INFO default');
  } finally {
    await app.close();
  }
});
