'use strict';
// How busy a set of processes keeps itself, measured so that a busy machine
// does not change the answer. CPU time does not qualify: the same work costs
// more of it on a loaded machine (cold caches, shared cores). What the
// processes decide themselves does:
// - wakeups: how often their threads went to sleep and were woken again
//   (voluntary context switches), as often as their timers, polls and posted
//   tasks make them, however long each wake takes. Counted per second that
//   the thread slept: a loaded machine makes each wake wait for a CPU, and a
//   timer armed anew after it ran then fires less often in the window, not
//   less often for the time it slept;
// - runnable share: the part of the window a thread was on a CPU or waiting
//   for one. A thread that never sleeps is runnable the whole window on any
//   machine (on a loaded one it just waits more), and makes few wakeups.
//
//   const { activity, notAtRest } = require('../support/activity');
//   const sample = await activity(descendants(app.wd.proc.pid), 10);
//   assert.equal(notAtRest(sample), null);

const fs = require('node:fs');

// Every process below `pid` (children, their children, ...).
function descendants(pid) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(entry), ...descendants(Number(entry)));
    } catch (e) { /* gone */ }
  }
  return out;
}

// User plus system CPU time of processes so far, in seconds (0 for one
// that is gone); a process's threads that ended are in it too.
function cpuSeconds(pids) {
  const ticksPerSecond = 100;  // USER_HZ on Linux
  let ticks = 0;
  for (const pid of pids) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks += Number(f[11]) + Number(f[12]);
    } catch (e) { /* gone */ }
  }
  return ticks / ticksPerSecond;
}

// Each live thread of `pids`, by "pid/tid": its name, nanoseconds on a CPU
// and waiting for one, and its voluntary context switches.
function threadCounts(pids) {
  const out = new Map();
  for (const pid of pids) {
    let tids;
    let process;
    try {
      tids = fs.readdirSync(`/proc/${pid}/task`);
      process = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
    } catch (e) { continue; }  // gone
    for (const tid of tids) {
      const dir = `/proc/${pid}/task/${tid}`;
      let sched;
      let status;
      let name;
      try {
        sched = fs.readFileSync(dir + '/schedstat', 'utf8');
        status = fs.readFileSync(dir + '/status', 'utf8');
        name = fs.readFileSync(dir + '/comm', 'utf8').trim();
      } catch (e) {
        if (e.code === 'ENOENT' && fs.existsSync(dir) && !fs.existsSync(dir + '/schedstat')) {
          throw new Error('activity: /proc has no schedstat (a kernel without CONFIG_SCHED_INFO)');
        }
        continue;  // gone
      }
      const [running, waiting] = sched.trim().split(/\s+/).map(Number);
      const sleeps = Number(/^voluntary_ctxt_switches:\s*(\d+)/m.exec(status)[1]);
      out.set(`${pid}/${tid}`, { name: `${process}/${name}`, running, waiting, sleeps });
    }
  }
  return out;
}

// What `pids` do over the next `seconds`:
//   seconds    the window measured
//   wakeups    times a second their threads were woken, the sum over the
//              threads of each one's wakeups
//   cpu        share of one core they used, in percent (what a busy machine
//              inflates: a figure to report, not to bound)
//   threads    each thread, most woken first: { name: "process/thread",
//              wakeups (per second it slept), runnable (percent of the
//              window on a CPU or waiting for one) }
// A thread that starts in the window counts from its start; one that ends in
// it is left out of `wakeups` and `threads` (its CPU is in `cpu`). Processes
// that start in the window are not seen: pass those alive at its start.
async function activity(pids, seconds) {
  const cpuBefore = cpuSeconds(pids);
  const before = threadCounts(pids);
  const t0 = process.hrtime.bigint();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const after = threadCounts(pids);
  const cpuAfter = cpuSeconds(pids);
  const elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
  const threads = [];
  let wakeups = 0;
  for (const [key, now] of after) {
    const was = before.get(key) || { running: 0, waiting: 0, sleeps: 0 };
    const runnable = (now.running - was.running + now.waiting - was.waiting) / 1e9;
    // A thread that hardly slept is told by its runnable share instead.
    const asleep = Math.max(elapsed - runnable, elapsed / 100);
    const thread = { name: now.name, wakeups: (now.sleeps - was.sleeps) / asleep, runnable: runnable / elapsed * 100 };
    wakeups += thread.wakeups;
    threads.push(thread);
  }
  threads.sort((a, b) => b.wakeups - a.wakeups || b.runnable - a.runnable);
  return { seconds: elapsed, wakeups, cpu: (cpuAfter - cpuBefore) / elapsed * 100, threads };
}

// The share of one core, in percent, that `pids` use over the next `seconds`.
async function coreShare(pids, seconds) {
  return (await activity(pids, seconds)).cpu;
}

// Bounds of a window at rest. Signed in, the window wakes about 100 to 120
// times a second (some 40 of them the vblank monitor thread in velk's own
// process, the rest the page's polls and WebKit's housekeeping), the same
// with one or three busy loops on every core; a page that posts itself tasks
// wakes thousands of times, a timer of 0 or 1 ms (4 ms once nested) adds
// some 250. An idle thread is runnable a few percent of the window, up to 11
// with three busy loops per core; one that never sleeps, all of it. Each of
// the page's approval polls (every 10 s) costs some 100 to 200 wakeups, so a
// short window that holds one reads higher: measure over 10 s, or compare
// with `over`.
const AT_REST = { wakeups: 200, runnable: 50 };

// Why `sample` is not at rest, or null when it is. `limits` replaces bounds
// of AT_REST; with `over` (an earlier sample, e.g. of the idle window) the
// wakeups bound applies to what `sample` wakes beyond it.
function notAtRest(sample, limits = {}) {
  const { wakeups, runnable, over } = { ...AT_REST, ...limits };
  const faults = [];
  const extra = sample.wakeups - (over ? over.wakeups : 0);
  if (extra >= wakeups) {
    faults.push(`woke ${Math.round(sample.wakeups)} times a second` +
      (over ? `, ${Math.round(extra)} more than the ${Math.round(over.wakeups)} before` : '') +
      ` (bound ${wakeups})`);
  }
  const spinning = sample.threads.filter((t) => t.runnable >= runnable);
  if (spinning.length > 0) {
    faults.push(spinning.map((t) => `${t.name} was runnable ${t.runnable.toFixed(0)} % of the window`).join(', ') +
      ` (bound ${runnable} %)`);
  }
  return faults.length === 0 ? null : faults.join('; ') + ': ' + summary(sample);
}

// One line for a message: the totals, the threads that woke most and the
// one runnable longest.
function summary(sample, top = 3) {
  const woken = sample.threads.slice(0, top).map((t) => `${t.name} ${t.wakeups.toFixed(0)}/s`).join(', ');
  const longest = sample.threads.reduce((a, b) => (b.runnable > a.runnable ? b : a), sample.threads[0]);
  return `over ${sample.seconds.toFixed(1)} s, ${sample.wakeups.toFixed(0)} wakeups a second, ` +
    `${sample.cpu.toFixed(1)} % of a core; most woken: ${woken}` +
    (longest ? `; runnable longest: ${longest.name} ${longest.runnable.toFixed(1)} %` : '');
}

module.exports = { descendants, activity, coreShare, notAtRest, summary, AT_REST };
