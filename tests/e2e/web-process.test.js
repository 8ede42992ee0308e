'use strict';
// The window when its web process ends (killed here, as a crash or the
// kernel's out-of-memory killer would end it): the start page comes back
// while the local proxy, its pairings and the stored threads carry on; ending
// again and again shows the stopped page, whose button brings the page back.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { launch, inPage, waitFor, localRequest, xdotool, onScreen, screenColours } = require('../support/harness');
const { measuredTurn, startChatWorld } = require('../support/chat-turns');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Kills the window's web process by its pid; answers a new session on the
// window (WebKit ends the session whose page's process ended).
async function killWebProcess(app) {
  const pids = app.wd.webProcesses();
  assert.ok(pids.length > 0, 'a web process to end');
  for (const pid of pids) process.kill(pid, 'SIGKILL');
  await waitFor(() => !app.wd.webProcesses().some((p) => pids.includes(p)), { what: 'the web process gone' });
  return app.wd.reattach();
}

// A page of ours that the test marks, so that the page which replaces it is
// told apart; answers once a fresh start page has loaded.
const mark = (driver) => driver.executeScript('window.__beforeTheEnd = true');
const freshStartPage = (driver) => waitFor(() => driver.executeScript(
  'return location.href === "velk://localhost/" && document.readyState === "complete" && ' +
  '!!window.__VELK__ && !window.__beforeTheEnd'), { what: 'the start page back' });
const logLines = (app, text) => app.wd.output.split('\n').filter((l) => l.includes(text));

// /health, asked every 20 ms until `stop()`: what did not answer 200.
function watchHealth() {
  let watching = true;
  const seen = { answered: 0, failed: [] };
  const done = (async () => {
    while (watching) {
      try {
        const r = await localRequest('GET', '/health');
        if (r.status === 200) seen.answered++;
        else seen.failed.push(r.status);
      } catch (e) {
        seen.failed.push(e.message);
      }
      await sleep(20);
    }
  })();
  return { async stop() { watching = false; await done; return seen; } };
}

test('a killed web process gives the start page back; the proxy, a pairing and a stored thread carry on', async () => {
  const { world, standin, chat } = await startChatWorld({ attach: true });
  let { driver } = world;
  world.app.webProcessEnds = true;
  try {
    const { app, tessmar } = world;
    const answer = 'Still here after the end.';
    const turn = await measuredTurn(driver, standin, chat, answer);
    assert.equal(turn.content, answer);

    // A paired application, forwarding with the signed-in user's token.
    const init = await localRequest('POST', '/pair/init', { body: { app_name: 'Sheet', instance_id: 'sheet-1' } });
    assert.equal(init.status, 200, init.text);
    const approved = await inPage(driver, 'return await window.__VELK__.invoke("approve_pairing", { pairingCode: args[0] });',
      JSON.parse(init.text).pairing_code);
    assert.ok(approved.ok, approved.error);
    const creds = JSON.parse((await localRequest('GET', '/pair/poll?instance_id=sheet-1')).text);
    assert.equal((await localRequest('GET', '/api/whoami', { creds })).status, 200);

    const health = watchHealth();
    try {
      await mark(driver);
      driver = await killWebProcess(app);
      await freshStartPage(driver);
    } finally {
      var seen = await health.stop();
    }
    assert.deepEqual(seen.failed, []);
    assert.ok(seen.answered > 0);
    assert.deepEqual(logLines(app, 'The web process ended').map((l) => l.replace(/^\S+/, '')),
      ['  WARN velk_app::shell: The web process ended (it crashed or was killed); loading the start page again']);

    // The page started as after a reload: its sign-in runs again and works.
    await waitFor(() => driver.executeScript(
      'return !!document.querySelector("#app-shell.active, #login-view.active, #url-view.active")'), { what: 'a view' });
    if (await driver.executeScript('return document.getElementById("app-shell").classList.contains("active")')) {
      await tessmar.signOut(driver);
    }
    await tessmar.signIn(driver);
    assert.equal((await localRequest('GET', '/api/whoami', { creds })).status, 200, 'the pairing carries on');

    await driver.executeScript('document.querySelector(\'.nav-item[data-view="chat"]\').click()');
    await waitFor(() => driver.executeScript('var a = arguments[0]; return !!window.Chat && ' +
      'Chat.threads.some(function (t) { return t.messages.some(function (m) { return m.content === a; }); })', answer),
    { what: 'the stored thread' });
  } finally {
    await world.close();
  }
});

test('ending four times within a minute shows the stopped page; its button brings the page back', async () => {
  const app = await launch({ attach: true });
  app.webProcessEnds = true;
  try {
    let driver = await app.open();
    const started = Date.now();
    for (let n = 1; n <= 3; n++) {
      await mark(driver);
      driver = await killWebProcess(app);
      await freshStartPage(driver);
    }
    driver = await killWebProcess(app);
    const stopped = () => driver.executeScript(
      'return location.href === "about:blank" && !!document.getElementById("stopped") && !window.__VELK__');
    await waitFor(stopped, { what: 'the stopped page' });
    assert.ok(Date.now() - started < 60000, 'four ends within a minute');
    assert.equal(logLines(app, 'loading the start page again').length, 3);
    assert.equal(logLines(app, ' ERROR velk_app::shell: The web process ended (it crashed or was killed) after 3 reloads ' +
      'within a minute; showing the stopped page').length, 1);
    assert.equal(await driver.executeScript('return document.getElementById("stopped").textContent'), 'The page stopped');
    // On the screen: the page's dark ground and its blue button.
    const rect = await driver.manage().window().getRect();
    await waitFor(() => {
      const colours = screenColours(app.display.display, rect, 'web-process-stopped');
      const share = (rgb) => (colours.get(rgb) || 0) / (rect.width * rect.height);
      return share('30,30,30') > 0.5 && share('14,99,156') > 0.005;
    }, { what: 'the stopped page on the screen' });
    // It stays: no reload behind the user's back.
    await sleep(1500);
    assert.equal(await stopped(), true);
    assert.equal((await localRequest('GET', '/health')).status, 200);

    // Its own process ending shows it again, not the start page.
    driver = await killWebProcess(app);
    await waitFor(() => logLines(app, 'showing the stopped page again').length === 1, { what: 'the log line' });
    await waitFor(stopped, { what: 'the stopped page again' });

    // The button, clicked with the real pointer.
    await waitFor(() => driver.executeScript('return !!document.getElementById("reload-page")'), { what: 'the button' });
    const [x, y] = await onScreen(driver, '#reload-page');
    xdotool(app.display.display, 'mousemove', x, y, 'click', 1);
    await freshStartPage(driver);
    assert.equal(logLines(app, ' INFO velk_app::shell: Loading the start page again, as asked').length, 1);

    // Asked for again, the page has its reloads afresh.
    await mark(driver);
    driver = await killWebProcess(app);
    await freshStartPage(driver);
    assert.equal(logLines(app, 'loading the start page again').length, 4);
  } finally {
    await app.close();
  }
});
