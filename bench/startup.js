'use strict';
// Start-up benchmark: time from exec to the local proxy answering and to the
// start page loaded, and the resident memory of velk and of its WebKit
// helper processes; where the time goes (when each start-up step's log line
// appears); then the CPU that the whole application uses while idle with the
// window open (BENCH_IDLE_SECONDS, default 60; 0 skips it). Prints figures;
// asserts nothing.
//
//   VELK_BIN=build-e2e/native/velk node bench/startup.js [runs]

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const { startDisplay, startBus, Profile, VELK_BIN } = require('../tests/support/harness');

const RUNS = Number(process.argv[2] || 5);
const IDLE_SECONDS = Number(process.env.BENCH_IDLE_SECONDS ?? 60);

// Start-up steps, as the log shows them: the first line containing each text.
const STEPS = [
  ['first log line', ''],
  ['setup hook: proxy starting', 'Local proxy server starting'],
  ['page loaded', 'Page loaded: velk://localhost/'],
];

// User plus system CPU time of a process, in clock ticks.
function cpuTicks(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(f[11]) + Number(f[12]);
  } catch (e) {
    return 0;
  }
}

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

function childrenOf(pid) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(entry), ...childrenOf(Number(entry)));
    } catch (e) { /* gone */ }
  }
  return out;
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
  const helpers = childrenOf(proc.pid).reduce((sum, pid) => sum + rssKiB(pid), 0);
  let idle = null;
  if (idleSeconds > 0) {
    const all = () => [proc.pid, ...childrenOf(proc.pid)];
    const ticks = () => all().reduce((sum, pid) => sum + cpuTicks(pid), 0);
    const before = ticks();
    const t0 = ms();
    await new Promise((r) => setTimeout(r, idleSeconds * 1000));
    const ticksPerSecond = 100;  // USER_HZ on Linux
    idle = (ticks() - before) / ticksPerSecond / ((ms() - t0) / 1000) * 100;
  }
  proc.kill('SIGTERM');
  await new Promise((r) => proc.exitCode !== null ? r() : proc.on('exit', r));
  await profile.remove();
  return { proxyMs, pageMs, main, helpers, steps, idle };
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
      `${idleRun.idle.toFixed(2)} % of one core`);
  }
})();
