'use strict';
// The main window's geometry and the web view's storage across restarts.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { launch } = require('../support/harness');

let app;

before(async () => { app = await launch(); });
after(async () => { if (app) await app.close(); });

test('the window opens centred at 480x400 and stays at least 400x300', async () => {
  const driver = await app.open();
  assert.equal(await driver.getTitle(), 'VELK');
  const rect = await driver.manage().window().getRect();
  assert.equal(rect.width, 480);
  assert.equal(rect.height, 400);
  // Xvfb's screen is 1280x1024.
  assert.equal(rect.x, (1280 - 480) / 2);
  assert.equal(rect.y, (1024 - 400) / 2);

  await driver.manage().window().setRect({ width: 200, height: 100 });
  const small = await driver.manage().window().getRect();
  assert.equal(small.width, 400);
  assert.equal(small.height, 300);

  await driver.manage().window().setRect({ width: 900, height: 700 });
  const large = await driver.manage().window().getRect();
  assert.equal(large.width, 900);
  assert.equal(large.height, 700);
  await app.wd.close();
});

test('local storage survives a restart', async () => {
  let driver = await app.open();
  await driver.executeScript('localStorage.setItem("velk-e2e", "kept")');
  await app.wd.close();

  driver = await app.open();
  assert.equal(await driver.executeScript('return localStorage.getItem("velk-e2e")'), 'kept');
  await app.wd.close();
});
