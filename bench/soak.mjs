// Soak: the service under a steady mixed load while the store misbehaves, for a
// bounded time, then a verdict.
//   node bench/soak.mjs [SECONDS=600]
//   SOAK_CONNECTIONS=64  SOAK_INTERVAL=<report every N s; 60, or a quarter of shorter runs>
//   SOAK_SEED=<n>        the random choices (timing still differs from run to run)
//   SOAK_QUIET_EVERY=1   read the idle level after every interval, not only the first
//   BUCKETDESK_BUILD     the build whose bucketdesk binary runs (default build/release)
//
// Layout: clients -> service -> fault proxy -> fake S3, all on 127.0.0.1. The fake S3
// injects error replies, stalls, resets and bad checksums; the proxy resets a
// connection in the middle of a request or reply body, which the fake cannot do.
// Every fault that can shorten a download is tied to one key, so a short body is
// either explained by a fault on that key or counted as a failure.
//
// The verdict: the service is alive and logged no panic; every answer is one the
// operation may give (201 uploads match the stored bytes, 200 downloads match the
// upload or are cut by a fault on that key, 404 only for keys being deleted); no
// status the service does not answer on these routes (a 500 would be a store error
// that escaped its handling); no multipart upload left open (also after a part
// stalled past the 5 min deadline: the abort has a time limit of its own); descriptors
// and temporary files back to their idle level; the resident size without load at the
// end close to its level after the first interval; every object still stored
// downloads byte-identical with the faults off, and a listing shows them all.
//
// The pieces are in bench/lib/soak/ (model, operations, faults, load, levels, verdict) and
// bench/lib/ (the fault proxy, /proc readings, the form, one HTTP exchange).
import crypto from 'node:crypto';
import events from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { startFakeS3 } from '../tests/e2e/lib/fake-s3.mjs';
import { binary, startService } from '../tests/e2e/lib/service.mjs';
import { startFaultProxy } from './lib/fault_proxy.mjs';
import { makeFaults } from './lib/soak/faults.mjs';
import { makeLevels } from './lib/soak/levels.mjs';
import { runLoad } from './lib/soak/load.mjs';
import { BUCKET, PREFIX, makeFigures, makeKeys, makeRandom, makeStoreView, sleep } from './lib/soak/model.mjs';
import { makeOperations } from './lib/soak/operations.mjs';
import { verdict } from './lib/soak/verdict.mjs';

function settings() {
  const seconds = Number(process.argv[2] ?? process.env.SOAK_SECONDS ?? 600);
  const connections = Number(process.env.SOAK_CONNECTIONS ?? 64);
  const interval = Number(process.env.SOAK_INTERVAL ?? (seconds >= 240 ? 60 : Math.max(5, Math.round(seconds / 4))));
  const seed = Number(process.env.SOAK_SEED ?? crypto.randomInt(1, 2 ** 31));
  if (!(seconds > 0) || !(connections > 0) || !(interval > 0)) {
    console.error('usage: node bench/soak.mjs [SECONDS]  (SOAK_CONNECTIONS, SOAK_INTERVAL > 0)');
    process.exit(2);
  }
  return { seconds, connections, interval, seed, quietEvery: process.env.SOAK_QUIET_EVERY === '1' };
}

// The fake S3 behind the fault proxy, and the service in front of them (started as
// the end-to-end tests start it, with a TMPDIR of the run's own). stop() ends all three.
async function startStack(work, tmpdir, figures) {
  const s3 = await startFakeS3({ accessKeyId: 'AKIDFAKE', secretAccessKey: 'fake-secret', buckets: [BUCKET] });
  s3.setListPageSize(40); // listings take several pages, so a bad page can land mid-listing
  const proxy = await startFaultProxy(s3.port, { bucket: BUCKET, onCut: figures.countFault });
  let started;
  try {
    started = await startService({
      env: {
        S3_BUCKET: BUCKET, S3_PREFIX: PREFIX, AWS_ENDPOINT_URL: proxy.endpoint,
        AWS_ACCESS_KEY_ID: 'AKIDFAKE', AWS_SECRET_ACCESS_KEY: 'fake-secret', TMPDIR: tmpdir,
      },
    });
  } catch (e) {
    console.error(`service did not start: ${e.message.slice(-2000)}`);
    await s3.stop();
    await proxy.close();
    process.exit(1);
  }
  const svc = { port: started.port, pid: started.pid, exited: null, log: started.stderr, logPath: path.join(work, 'service.log') };
  started.exitCode.then((c) => { svc.exited = c; });
  const stop = async () => {
    if (svc.exited === null) {
      process.kill(svc.pid, 'SIGTERM');
      await Promise.race([started.exitCode, sleep(3000)]);
    }
    await started.stop(); // SIGKILL if SIGTERM was not enough
    await proxy.close();
    await s3.stop();
  };
  return { s3, proxy, svc, stop };
}

async function main() {
  const { seconds, connections, interval, seed, quietEvery } = settings();
  events.setMaxListeners(4 * connections + 64); // the fake S3 hangs one abort listener per request on a shared signal
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'bucketdesk-soak-'));
  const tmpdir = path.join(work, 'tmp');
  fs.mkdirSync(tmpdir);
  const figures = makeFigures();
  const { s3, proxy, svc, stop } = await startStack(work, tmpdir, figures);
  let stopped = false;
  for (const sig of ['SIGINT', 'SIGTERM']) {
    process.on(sig, async () => {
      if (stopped) return;
      stopped = true;
      await stop();
      process.exit(130);
    });
  }

  const random = makeRandom(seed);
  const keys = makeKeys(random.rnd);
  const store = makeStoreView(s3, proxy);
  const newAgent = () => new http.Agent({ keepAlive: true, maxSockets: connections, maxTotalSockets: connections });
  const load = { tasks: [], ends: 0, pause: null, active: 0, agent: newAgent(), quiet: { first: null, end: null }, quietAt: 0 };
  const ops = makeOperations({ svc, s3, random, figures, keys, store, load });
  const { injectFault } = makeFaults({ s3, proxy, random, figures, keys, store, load, ops });
  const levels = makeLevels({ svc, tmpdir, s3, load, newAgent });

  ops.seedStore();
  console.log(`soak: ${seconds} s, ${connections} connections, report every ${interval} s, seed ${seed}`);
  console.log(`soak: service ${binary} (pid ${svc.pid}), TMPDIR ${tmpdir}, log kept in ${svc.logPath} if the run fails`);
  const idle = await levels.idle();
  console.log(`soak: idle before load: rss ${idle.rssMiB.toFixed(1)} MiB, fds ${idle.fds}, threads ${idle.threads}, tmp ${idle.tmp}`);

  const intervals = await runLoad({ seconds, connections, interval, quietEvery, svc, random, figures, store, load, ops, levels, injectFault });

  const crashed = svc.exited !== null;
  s3.clearFaults();
  s3.scriptList([]);
  proxy.disarm();
  // Aborts of failed multipart uploads land after the 502: give them time.
  let open = [];
  for (let i = 0; i < 60; i++) {
    open = s3.pendingUploads();
    if (open.length === 0) break;
    await sleep(500);
  }
  store.scan();
  const verified = crashed ? 0 : await ops.verifyStored();
  // Back to idle: the store's idle connections are closed after 5 s; then the same probe as at start.
  const end = crashed ? { rssMiB: NaN, fds: NaN, tmp: NaN, threads: NaN } : await levels.idle();

  const pass = verdict({
    crashed: crashed || svc.exited !== null, exited: svc.exited, log: svc.log(), intervals, quiet: load.quiet,
    idle, end, open, store, figures, verified,
  });
  if (!pass) {
    fs.writeFileSync(svc.logPath, svc.log());
    console.log(`soak: service log kept in ${svc.logPath}`);
  }
  stopped = true;
  await stop();
  if (pass) fs.rmSync(work, { recursive: true, force: true });
  process.exit(pass ? 0 : 1);
}

await main();
