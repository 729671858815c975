// The soak's load: the workers for its time, a fault every 2-5 s, a row of figures per
// interval, and the level without load after the first interval (SOAK_QUIET_EVERY=1:
// after every interval, to tell growth from a plateau) and at the end.
//   const intervals = await runLoad({ seconds, connections, interval, quietEvery, svc, random, figures, store, load, ops, levels, injectFault });
// Sets load.quiet.first and load.quiet.end.
import { HEADER, printRow } from './levels.mjs';
import { sleep } from './model.mjs';

export async function runLoad({ seconds, connections, interval, quietEvery, svc, random, figures, store, load, ops, levels, injectFault }) {
  const runStarted = Date.now();
  load.ends = runStarted + seconds * 1000;
  load.quietAt = runStarted + interval * 1000;
  const workers = Array.from({ length: connections }, (_, i) => ops.worker(i));
  let samples = [];
  const sampler = setInterval(() => {
    samples.push(levels.sample());
    store.scan();
    store.updateRates();
  }, 1000);
  let nextFault = runStarted + 1000;
  const faulter = setInterval(() => {
    if (!load.pause && Date.now() >= nextFault && Date.now() < load.ends) {
      injectFault();
      nextFault = Date.now() + random.between(2000, 5000);
    }
  }, 250);

  console.log(HEADER);
  const intervals = [];
  let mark = runStarted + interval * 1000;
  while (Date.now() < load.ends && svc.exited === null) {
    await sleep(Math.max(0, Math.min(mark, load.ends) - Date.now()));
    if (Date.now() < mark && Date.now() < load.ends) continue;
    const row = levels.row(Math.round((Date.now() - runStarted) / 1000), samples);
    intervals.push(row);
    printRow(row, figures.tally, figures.faultTally);
    figures.newInterval();
    samples = [];
    mark += interval * 1000;
    if ((!load.quiet.first || quietEvery) && Date.now() < load.ends) {
      let resume;
      load.pause = new Promise((r) => { resume = r; });
      const q = await levels.quiet();
      load.quiet.first ??= q;
      console.log(`      quiet: ${levels.fmtQuiet(q)}`);
      // The load goes on for its full time: the quiet reading does not count.
      load.ends += q.took;
      mark += q.took;
      load.pause = null;
      resume();
    }
  }
  clearInterval(faulter);

  // Load has ended: let every client finish (each exchange has its own limit).
  const drainStart = Date.now();
  await Promise.all(workers);
  load.tasks.length = 0; // fault tasks not run: their keys are checked below
  console.log(`soak: load ended; clients finished ${((Date.now() - drainStart) / 1000).toFixed(1)} s later`);
  if (svc.exited === null) {
    load.quiet.end = await levels.quiet();
    console.log(`soak: quiet at the end: ${levels.fmtQuiet(load.quiet.end)}`);
  }
  load.agent.destroy();
  clearInterval(sampler);

  return intervals;
}
