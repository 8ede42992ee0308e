'use strict';
// A world's teardown ends everything it started, whatever fails first: the
// window and its helpers, the stand-in, the profile and the test CA.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const { startWorld } = require('./tessmar');

const refused = (port) => new Promise((resolve) => {
  const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); resolve(false); });
  socket.on('error', (e) => resolve(e.code === 'ECONNREFUSED'));
});

const busy = (dir) => Object.assign(
  new Error("ENOTEMPTY: directory not empty, rmdir '" + dir + "/cache/mesa_shader_cache'"), { code: 'ENOTEMPTY', errno: -39 });

// `spoil(world)` breaks a step before the close; `failures` is what the close
// must report (none: it resolves).
const CASES = [
  {
    name: 'the profile cannot be removed twice, then can',
    spoil(world) {
      const profile = world.app.profile;
      const removeDir = profile.removeDir.bind(profile);
      let calls = 0;
      profile.removeDir = () => { calls += 1; if (calls <= 2) throw busy(profile.dir); removeDir(); };
      return () => assert.equal(calls, 3);
    },
    failures: null
  },
  {
    name: 'the profile can never be removed',
    spoil(world) {
      const profile = world.app.profile;
      profile.removeDir = () => { throw busy(profile.dir); };
      return () => fs.rmSync(profile.dir, { recursive: true, force: true });
    },
    failures: [/^removing the window profile: could not remove the window profile \/\S+velk-e2e-\w+ after 5 tries: ENOTEMPTY: directory not empty/]
  },
  {
    name: 'closing the window fails before it stopped anything',
    spoil(world) {
      world.app.wd.stop = async () => { throw new Error('the driver did not answer'); };
      return () => {};
    },
    failures: [/^closing the window: the driver did not answer$/]
  }
];

for (const c of CASES) {
  test('teardown: ' + c.name, async () => {
    const world = await startWorld();
    const { profile } = world.app;
    assert.ok(profile.processes().length > 0, 'the window runs on the profile');
    const port = world.standin.port;
    const after = c.spoil(world);
    let error = null;
    try {
      await world.close();
    } catch (e) {
      error = e;
    } finally {
      after();
    }
    if (!c.failures) {
      assert.equal(error, null);
    } else {
      assert.ok(error, 'the close rejects');
      assert.match(error.message, /^teardown failed: /);
      assert.equal(error.failures.length, c.failures.length, error.message);
      c.failures.forEach((re, i) => assert.match(error.failures[i], re));
    }
    assert.equal(await refused(port), true, 'the stand-in no longer accepts');
    assert.deepEqual(profile.processes(), [], 'no process of the window is left');
    assert.equal(fs.existsSync(profile.dir), false);
    assert.equal(fs.existsSync(world.caDir), false);
  });
}
