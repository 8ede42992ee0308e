'use strict';
// The main window's geometry and the web view's storage across restarts.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const zlib = require('node:zlib');
const { By } = require('selenium-webdriver');
const { launch, inPage } = require('../support/harness');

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

// The page shell as a signed-in user sees it (no server behind it: the
// layout is what is under test).
async function openShell() {
  const driver = await app.open();
  const shown = await inPage(driver, `
    await App.showApp();
    return Array.prototype.map.call(document.querySelectorAll('#main-nav .nav-item'),
      function (n) { return n.dataset.view; }).concat('settings');`);
  assert.ok(shown.ok, shown.error);
  return { driver, views: shown.value };
}

test('no control of any view is under the bottom bar, at the default and the smallest size', async () => {
  const { driver, views } = await openShell();
  for (const [width, height] of [[480, 400], [400, 300]]) {
    await driver.manage().window().setRect({ width, height });
    for (const view of views) {
      // Each control scrolled as far above the bar as the view allows, then
      // hit-tested at its centre.
      const r = await inPage(driver, `
        App.switchView(args[0]);
        var main = document.querySelector('.main-content');
        var bar = document.getElementById('main-nav').getBoundingClientRect();
        var covered = [];
        document.getElementById('view-' + args[0]).querySelectorAll('input, button, select, textarea, a[href]')
          .forEach(function (el) {
            var rect = el.getBoundingClientRect();
            if (!rect.width || !rect.height) return;
            if (rect.bottom >= bar.top) main.scrollTop += rect.bottom - bar.top + 1;
            rect = el.getBoundingClientRect();
            var hit = document.elementFromPoint(rect.left + rect.width / 2, rect.top + rect.height / 2);
            if (!hit || !el.contains(hit)) covered.push(el.id || el.className || el.tagName);
          });
        main.scrollTop = 0;
        return { covered: covered, barTop: bar.top, height: window.innerHeight };`, view);
      assert.ok(r.ok, r.error);
      assert.ok(r.value.barTop > 0 && r.value.barTop < r.value.height, 'the bar is along the bottom edge');
      assert.deepEqual(r.value.covered, [], width + 'x' + height + ' ' + view);
    }
  }
  await driver.manage().window().setRect({ width: 480, height: 400 });
  const chat = await inPage(driver, `
    App.switchView('chat');
    var field = document.getElementById('chat-input');
    var rect = field.getBoundingClientRect();
    return document.elementFromPoint(rect.left + rect.width / 2, rect.top + rect.height / 2) === field;`);
  assert.equal(chat.value, true, chat.error);
  await app.wd.close();
});

test('the pairing field shows all eight digits', async () => {
  const { driver } = await openShell();
  await inPage(driver, 'App.switchView("connected-apps");');
  const field = await driver.findElement(By.id('pairing-code-input'));
  await field.sendKeys('88888888');
  // The caret is after the eighth digit: at most the letter spacing behind
  // that digit may lie past the field's edge.
  const r = await inPage(driver, `
    var field = document.getElementById('pairing-code-input');
    var style = getComputedStyle(field);
    return { value: field.value, overflow: field.scrollWidth - field.clientWidth <= parseFloat(style.letterSpacing),
             scrolled: field.scrollLeft <= parseFloat(style.letterSpacing), width: style.width,
             font: style.fontSize, spacing: style.letterSpacing, align: style.textAlign };`);
  assert.ok(r.ok, r.error);
  assert.deepEqual(r.value, { value: '88888888', overflow: true, scrolled: true, width: '120px', font: '18px',
    spacing: '4px', align: 'center' });
  await app.wd.close();
});

// The RGB pixels of a WebDriver screenshot (8-bit RGB or RGBA PNG, not interlaced).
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

test('selects draw in the dark page\'s colours, not the desktop theme\'s light ones', async () => {
  const { driver } = await openShell();
  await driver.manage().window().setRect({ width: 480, height: 400 });
  for (const selector of ['#tool-auth-type', '#endpoints-list .ep-method']) {
    const r = await inPage(driver, `
      App.switchView('tools');
      if (!window.toolsManager) window.toolsManager = new ToolsManager(App.api);
      window.toolsManager.showCreateForm();
      var el = document.querySelector(args[0]);
      el.scrollIntoView({ block: 'center' });
      // Painted after the scroll before the screenshot is taken.
      await new Promise(function (r) { requestAnimationFrame(function () { requestAnimationFrame(r); }); });
      var rect = el.getBoundingClientRect();
      return { left: rect.left, top: rect.top, width: rect.width, height: rect.height };`, selector);
    assert.ok(r.ok, r.error);
    // Inside the border: most pixels are the field's ground, the few bright ones its text.
    const measure = async () => {
      const shot = decodePng(await driver.takeScreenshot());
      const lum = [];
      for (let y = Math.ceil(r.value.top) + 3; y < r.value.top + r.value.height - 3; y++) {
        for (let x = Math.ceil(r.value.left) + 3; x < r.value.left + r.value.width - 3; x++) {
          const [red, green, blue] = shot.at(x, y);
          lum.push(0.2126 * red + 0.7152 * green + 0.0722 * blue);
        }
      }
      lum.sort((a, b) => a - b);
      return { ground: lum[Math.floor(lum.length / 2)], text: lum[lum.length - 1] };
    };
    let seen = await measure();
    for (let i = 0; i < 20 && !(seen.ground < 80 && seen.text - seen.ground > 80); i++) {
      await new Promise((done) => setTimeout(done, 100));
      seen = await measure();
    }
    assert.ok(seen.ground < 80, selector + ': ground ' + seen.ground + ' is not dark');
    assert.ok(seen.text - seen.ground > 80, selector + ': text ' + seen.text + ' on ground ' + seen.ground + ' is hard to read');
  }
  await app.wd.close();
});
