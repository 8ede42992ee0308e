'use strict';
// Start-up benchmark: time from exec to the local proxy answering and to the
// start page loaded, and the resident memory of velk and of its WebKit
// helper processes; where the time goes (when each start-up step's log line
// appears); then the CPU that the whole application uses while idle with the
// window open, and how often it wakes (BENCH_IDLE_SECONDS, default 60; 0
// skips it): once just after start, and once signed in to the HTTPS stand-in
// after a paired application's forwarded request, once the stand-in has
// closed the idle connections that request and the page's first polls left.
// Prints figures; asserts nothing.
//
//   VELK_BIN=build-e2e/native/velk node bench/startup.js [runs]

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const {
  startDisplay, startBus, Profile, VELK_BIN, inPage, localRequest
} = require('../tests/support/harness');
const { descendants, activity } = require('../tests/support/activity');
const { startWorld } = require('../tests/support/tessmar');

const RUNS = Number(process.argv[2] || 5);
const IDLE_SECONDS = Number(process.env.BENCH_IDLE_SECONDS ?? 60);

// Start-up steps, as the log shows them: the first line containing each text.
const STEPS = [
  ['first log line', ''],
  ['setup hook: proxy starting', 'Local proxy server starting'],
  ['page loaded', 'Page loaded: velk://localhost/'],
];

function proxyAnswers() {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port: 8443, path: '/health', timeout: 200 }, (res) => {
      res.resume();
      resolve(res.statusCode === 200);
    });
    req.on('error', () => resolve(false));
    req.on('timeout', () => { req.destroy(); resolve(false); });
  });
}

function rssKiB(pid) {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : 0;
  } catch (e) {
    return 0;
  }
}

async function once(display, bus, idleSeconds = 0) {
  const profile = new Profile('velk-bench-');
  const start = process.hrtime.bigint();
  const ms = () => Number(process.hrtime.bigint() - start) / 1e6;
  const proc = spawn(VELK_BIN, [], {
    env: profile.env({ DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: bus, NO_AT_BRIDGE: '1',
      VELK_LOG: 'info,velk_app::shell=debug' }),
    stdio: ['ignore', 'pipe', 'pipe']
  });
  let proxyMs = null;
  let pageMs = null;
  const steps = {};
  let pending = '';
  proc.stdout.on('data', (d) => {
    const at = ms();
    pending += d.toString();
    const lines = pending.split('\n');
    pending = lines.pop();
    for (const line of lines) {
      for (const [name, text] of STEPS) if (steps[name] === undefined && line.includes(text)) steps[name] = at;
      if (pageMs === null && line.includes('Page loaded: velk://localhost/')) pageMs = at;
    }
  });
  const deadline = Date.now() + 30000;
  while ((proxyMs === null || pageMs === null) && Date.now() < deadline) {
    if (proxyMs === null && await proxyAnswers()) proxyMs = ms();
    else await new Promise((r) => setTimeout(r, 5));
  }
  await new Promise((r) => setTimeout(r, 1000));  // let the page settle before measuring memory
  const main = rssKiB(proc.pid);
  const helpers = descendants(proc.pid).reduce((sum, pid) => sum + rssKiB(pid), 0);
  let idle = null;
  if (idleSeconds > 0) idle = await activity([proc.pid, ...descendants(proc.pid)], idleSeconds);
  proc.kill('SIGTERM');
  await new Promise((r) => proc.exitCode !== null ? r() : proc.on('exit', r));
  await profile.remove();
  return { proxyMs, pageMs, main, helpers, steps, idle };
}

// Signed in, one paired application whose forwarded request the stand-in
// answered; then the stand-in closes every idle connection (as a server's
// idle timeout does) and the window is left alone.
async function idleAfterForward(idleSeconds) {
  const world = await startWorld();
  try {
    const { driver, standin, tessmar, app } = world;
    await tessmar.signIn(driver);
    const init = await localRequest('POST', '/pair/init', { body: { app_name: 'Bench', instance_id: 'bench-idle' } });
    if (init.status !== 200) throw new Error('pairing refused: ' + init.text);
    await inPage(driver, 'return await window.__VELK__.invoke("approve_pairing", { pairingCode: args[0] });',
      JSON.parse(init.text).pairing_code);
    const creds = JSON.parse((await localRequest('GET', '/pair/poll?instance_id=bench-idle')).text);
    const forwarded = await localRequest('GET', '/api/whoami', { creds });
    if (forwarded.status !== 200) throw new Error('forwarding failed: ' + forwarded.text);
    await new Promise((r) => setTimeout(r, 12000));  // the page's first polls (approvals every 10 s)
    standin.server.closeIdleConnections();
    return await activity(descendants(app.wd.proc.pid), idleSeconds);
  } finally {
    await world.close();
  }
}

function summary(values) {
  const v = values.filter((x) => x !== null).sort((a, b) => a - b);
  if (v.length === 0) return 'n/a';
  const median = v[Math.floor(v.length / 2)];
  return `median ${median.toFixed(1)}  min ${v[0].toFixed(1)}  max ${v[v.length - 1].toFixed(1)}`;
}

(async () => {
  const display = await startDisplay();
  const bus = await startBus();
  const results = [];
  let idleRun = null;
  try {
    for (let i = 0; i < RUNS; i++) results.push(await once(display.display, bus.address));
    if (IDLE_SECONDS > 0) idleRun = await once(display.display, bus.address, IDLE_SECONDS);
  } finally {
    bus.stop();
    display.stop();
  }
  const idleForwarded = IDLE_SECONDS > 0 ? await idleAfterForward(IDLE_SECONDS) : null;
  console.log(`velk start-up, ${RUNS} runs (${VELK_BIN})`);
  console.log(`  exec -> proxy answers /health (ms):   ${summary(results.map((r) => r.proxyMs))}`);
  console.log(`  exec -> start page loaded (ms):       ${summary(results.map((r) => r.pageMs))}`);
  console.log(`  resident memory, velk (MiB):          ${summary(results.map((r) => r.main / 1024))}`);
  console.log(`  resident memory, WebKit helpers (MiB): ${summary(results.map((r) => r.helpers / 1024))}`);
  console.log('  where the time goes (ms after exec, first log line of each step):');
  for (const [name] of STEPS) {
    console.log(`    ${(name + ':').padEnd(34)} ${summary(results.map((r) => r.steps[name] ?? null))}`);
  }
  if (idleRun) {
    console.log(`  idle CPU, velk and its helpers, ${IDLE_SECONDS}s with the window open: ` +
      `${idleRun.idle.cpu.toFixed(2)} % of one core, ${idleRun.idle.wakeups.toFixed(0)} wakeups/s`);
  }
  if (idleForwarded !== null) {
    console.log(`  idle CPU, signed in, after a forwarded request and the server's close of its idle ` +
      `connections, ${IDLE_SECONDS}s: ${idleForwarded.cpu.toFixed(2)} % of one core, ` +
      `${idleForwarded.wakeups.toFixed(0)} wakeups/s`);
  }
})();
