'use strict';
// Ratios of run times that hold on a busy machine: the work and its
// baseline take turns, so both are timed under the same load, and each
// keeps its fastest run, the one least slowed by other work.

// `baseline()` and `work()` each do one run and answer its time in ms.
// Answers both fastest times and their ratio.
async function against(baseline, work, rounds = 3) {
  let base = Infinity;
  let took = Infinity;
  for (let k = 0; k < rounds; k++) {
    base = Math.min(base, await baseline());
    took = Math.min(took, await work());
  }
  return { base, took, ratio: took / base };
}

module.exports = { against };
