'use strict';
// How the main window paints on a display without a GPU, its geometry and
// the web view's storage across restarts.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { By } = require('selenium-webdriver');
const fs = require('node:fs');
const { launch, inPage, waitFor, decodePng, screenColours } = require('../support/harness');

let app;

before(async () => { app = await launch(); });
after(async () => { if (app) await app.close(); });

// The names of a process's threads and its environment.
function threadsOf(pid) {
  return fs.readdirSync(`/proc/${pid}/task`).map((t) => fs.readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim());
}
const environOf = (pid) => fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
// GL at work in a web process: its compositor (the name keeps its last 15
// characters), Skia's GPU painting, Mesa's software rasteriser.
const GL_THREADS = /Compositor$|^SkiaGPUWorker|^llvmpipe/;

test('on Xvfb\'s software GL the window paints on the CPU without GL compositing, and shows its page', async () => {
  const driver = await app.open();
  const lines = app.wd.output.split('\n').filter((l) => l.includes(' velk_app::shell: '));
  const choice = lines.find((l) => / INFO velk_app::shell: Software GL renderer llvmpipe \(.+\): /.test(l));
  assert.ok(choice, lines.join('\n'));
  assert.ok(choice.endsWith(': painting on the CPU, no GL compositing'), choice);

  const [web] = app.wd.webProcesses();
  assert.ok(web, 'a web process');
  assert.ok(environOf(web).includes('WEBKIT_SKIA_ENABLE_CPU_RENDERING=1'));
  assert.deepEqual(threadsOf(web).filter((t) => GL_THREADS.test(t)), []);

  // On the screen: the page's ground all over the window, the Connect
  // button's blue, and its text's edges in many shades.
  const rect = await driver.manage().window().getRect();
  const seen = await waitFor(() => {
    const colours = screenColours(app.display.display, rect, 'window-software-gl');
    const share = (rgb) => (colours.get(rgb) || 0) / (rect.width * rect.height);
    const painted = { ground: share('30,30,30'), button: share('14,99,156'), shades: colours.size };
    return painted.ground > 0.5 && painted.button > 0.01 && painted.shades > 20 ? painted : null;
  }, { what: 'the page on the screen' });
  assert.ok(seen);
  await app.wd.close();
});

test('the user\'s own WebKit variable stands over the window\'s choice', async () => {
  const own = await launch({ env: { WEBKIT_DISABLE_COMPOSITING_MODE: '0' } });
  try {
    await own.open();
    const choice = own.wd.output.split('\n').find((l) => l.includes(' INFO velk_app::shell: Software GL renderer'));
    assert.ok(choice && choice.endsWith(': painting on the CPU; WEBKIT_DISABLE_COMPOSITING_MODE=0 from the environment stands'), choice);
    const [web] = own.wd.webProcesses();
    assert.ok(environOf(web).includes('WEBKIT_SKIA_ENABLE_CPU_RENDERING=1'));
    await waitFor(() => threadsOf(web).some((t) => /Compositor$/.test(t)), { what: 'GL compositing, as the user asked' });
  } finally {
    await own.close();
  }
});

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
