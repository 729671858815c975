// The soak's client operations on the service, each checking its answer against the
// store: uploads, downloads, listings, deletions, and the worker loop that mixes them.
//   const ops = makeOperations({ svc, s3, random, figures, keys, store, load });
// svc: {port, exited}; load: {tasks, ends, pause, active, agent}, shared with the run
// (tasks: fault tasks, run by the next free worker; pause: a promise while the
// clients hold off; active: operations in flight).
import http from 'node:http';
import { exchange, writeAll } from '../exchange.mjs';
import { uploadForm } from '../form.mjs';
import {
  BUCKET, KiB, LIST_DEADLINE, LIVE_BYTES_CAP, LONG_DEADLINE, MiB, PART, POOL, itemPath, sameAs, sleep, slices, storedKey,
} from './model.mjs';

const BOUNDARY = 'soakBoundary9f83kd0a1Zq7TmWx3';

const MIX = [
  ['upload small', 24], ['upload medium', 10], ['upload multipart', 7],
  ['upload abandon', 3], ['download', 26], ['download abandon', 5], ['download missing', 1],
  ['list', 8], ['delete', 14],
];

export function makeOperations({ svc, s3, random, figures, keys, store, load }) {
  const { rnd, between, pick, weighted } = random;
  const { fail, count, sawStatus } = figures;

  const uploadSizes = {
    small: () => (rnd() < 0.05 ? 0 : between(1, 256 * KiB)),
    medium: () => (rnd() < 0.1 ? PART : between(256 * KiB, PART)),
    multipart: () => (rnd() < 0.1 ? 2 * PART : between(PART + 1, 16 * MiB)),
    large: () => between(65 * MiB, 72 * MiB), // beyond the 64 MiB in-memory budget: spilled to TMPDIR
  };

  async function upload(agent, worker, kind, abandon) {
    const size = uploadSizes[kind]();
    const content = { off: between(0, POOL - 1), size };
    const key = `f/w${worker}/${++keys.seq}${rnd() < 0.1 ? ' é' : ''}-${kind}.bin`;
    const f = uploadForm({ key, filename: 'soak.bin', boundary: BOUNDARY });
    const abandonAt = abandon ? between(0, size) : undefined;
    const op = abandon ? 'upload-abandon' : 'upload';
    const r = await exchange(svc.port, {
      method: 'POST', path: '/api/files', agent, timeoutMs: LONG_DEADLINE + 90_000,
      headers: { 'Content-Type': f.contentType, 'Content-Length': f.contentLength(size) },
      write: async (req, out) => {
        if (!(await writeAll(req, f.head))) return;
        let sent = 0;
        for (const s of slices(content)) {
          if (abandonAt !== undefined && sent + s.length >= abandonAt) {
            await writeAll(req, s.subarray(0, abandonAt - sent));
            out.abandoned = true;
            req.destroy();
            return;
          }
          if (!(await writeAll(req, s))) return;
          sent += s.length;
        }
        req.end(f.tail);
      },
    });
    if (r.abandoned && !r.status) return count(`${op} abandoned`);
    finishCommon(op, r);
    if (r.status === 201) {
      let got;
      try { got = JSON.parse(r.body).key; } catch { /* below */ }
      if (got !== key) return fail(`upload ${key}: 201 with body ${r.body.toString().slice(0, 200)}`);
      const stored = s3.getObject(BUCKET, storedKey(key));
      if (!stored || stored.body.length !== size || !sameAs(content, 0, stored.body)) {
        return fail(`upload ${key} (${size} B): 201 but the stored object ${stored ? `differs (${stored.body.length} B)` : 'is missing'}`);
      }
      keys.add(key, content);
    } else if (r.status && r.status !== 502) {
      fail(`upload ${key} (${size} B): ${r.status} ${r.body.toString().slice(0, 300)}`);
    }
  }

  function finishCommon(op, r) {
    if (r.timedOut) {
      count(`${op} timeout`);
      return fail(`${op}: no complete answer within the client's limit (status ${r.status || 'none'})`);
    }
    if (r.status) {
      count(`${op} ${r.status}`);
      sawStatus(op, r.status);
    } else if (r.error) {
      count(`${op} ${r.error}`);
      fail(`${op}: connection failed before any answer (${r.error})`);
    }
  }

  // Downloads `key` and checks every byte.
  async function download(agent, key, opts = {}) {
    keys.busy.set(key, (keys.busy.get(key) ?? 0) + 1);
    try {
      await downloadChecked(agent, key, opts);
    } finally {
      if (keys.busy.get(key) > 1) keys.busy.set(key, keys.busy.get(key) - 1);
      else keys.busy.delete(key);
    }
  }
  async function downloadChecked(agent, key, { abandon = false, task }) {
    const e = keys.live.get(key);
    if (!e) return;
    store.scan();
    const checksumFaultsBefore = store.checksumFaulted.get(e.storedKey) ?? 0;
    let bad = -1;
    const op = task ?? (abandon ? 'download-abandon' : 'download');
    const r = await exchange(svc.port, {
      method: 'GET', path: itemPath(key), agent, timeoutMs: LONG_DEADLINE + 60_000,
      abandonAfter: abandon ? between(1, Math.max(1, e.content.size)) : undefined,
      onData: (d, at) => {
        if (bad < 0 && (at + d.length > e.content.size || !sameAs(e.content, at, d))) bad = at;
      },
    });
    if (r.abandoned) return count(`${op} abandoned`);
    finishCommon(op, r);
    if (r.status === 200) {
      if (bad >= 0) return fail(`download ${key}: bytes differ from the upload at offset ${bad}`);
      if (r.complete && r.received === e.content.size) {
        store.scan();
        if ((store.checksumFaulted.get(e.storedKey) ?? 0) > checksumFaultsBefore) fail(`download ${key}: every byte and a 200 although the store sent a wrong checksum`);
        return;
      }
      await sleep(200); // let the fake and the proxy note the fault
      store.scan();
      if (store.explained(key)) count(`${op} cut-by-fault`);
      else fail(`download ${key}: 200 and ${r.received} of ${e.content.size} bytes, no fault on this key (${r.error ?? 'closed'})`);
    } else if (r.status === 404) {
      if (!keys.deleting.has(key)) fail(`download ${key}: 404 for a stored object nobody deleted`);
    } else if (r.status && r.status !== 502) {
      fail(`download ${key}: ${r.status} ${r.body.toString().slice(0, 300)}`);
    }
  }

  async function list(agent) {
    const r = await exchange(svc.port, { method: 'GET', path: '/api/files', agent, timeoutMs: LIST_DEADLINE + 30_000 });
    finishCommon('list', r);
    if (r.status === 200) {
      let j;
      try { j = JSON.parse(r.body); } catch { /* below */ }
      if (!j || !(j.files === null || Array.isArray(j.files))) fail(`list: 200 with body ${r.body.toString().slice(0, 200)}`);
    } else if (r.status === 503) {
      // Listings stalled by a fault hold every place: the others wait their turn up to the deadline.
      if (!r.body.toString().includes('too many listings in progress')) fail(`list: 503 ${r.body.toString().slice(0, 300)}`);
    } else if (r.status && r.status !== 502) {
      fail(`list: ${r.status} ${r.body.toString().slice(0, 300)}`);
    }
  }

  async function remove(agent, key) {
    keys.deleting.add(key);
    keys.drop(key);
    const r = await exchange(svc.port, { method: 'DELETE', path: itemPath(key), agent, timeoutMs: LIST_DEADLINE + 30_000 });
    finishCommon('delete', r);
    if (r.status === 200) {
      let j;
      try { j = JSON.parse(r.body); } catch { /* below */ }
      if (j?.deleted !== key) fail(`delete ${key}: 200 with body ${r.body.toString().slice(0, 200)}`);
      if (s3.getObject(BUCKET, storedKey(key))) fail(`delete ${key}: 200 but the object is still stored`);
    } else if (r.status && r.status !== 502) {
      fail(`delete ${key}: ${r.status} ${r.body.toString().slice(0, 300)}`);
    }
  }

  async function missing(agent) {
    const r = await exchange(svc.port, { method: 'GET', path: `/api/files/none/${++keys.seq}.bin`, agent, timeoutMs: LONG_DEADLINE + 60_000 });
    finishCommon('download-missing', r);
    if (r.status && r.status !== 404 && r.status !== 502) fail(`download of a missing key: ${r.status}`);
  }

  async function worker(id) {
    while (Date.now() < load.ends && svc.exited === null) {
      if (load.pause) { await load.pause; continue; }
      load.active++;
      try { await oneOperation(id, load.agent); } finally { load.active--; }
    }
  }
  async function oneOperation(id, agent) {
    const task = load.tasks.shift();
    if (task) return task(agent);
    // One connection sends the files that spill to TMPDIR, one after the other, so
    // that the memory they take is the same throughout the run.
    let what = id === 0 ? 'upload large' : weighted(MIX);
    if (id !== 0 && what.startsWith('upload') && (keys.bytes > LIVE_BYTES_CAP || keys.live.size > 1500)) what = 'delete';
    const key = what.startsWith('download') && what !== 'download missing' || what === 'delete' ? keys.free() : undefined;
    if (key === undefined && (what === 'delete' || what === 'download' || what === 'download abandon')) what = 'upload small';
    switch (what) {
      case 'upload small': await upload(agent, id, 'small', false); break;
      case 'upload medium': await upload(agent, id, 'medium', false); break;
      case 'upload multipart': await upload(agent, id, 'multipart', false); break;
      case 'upload large': await upload(agent, id, 'large', rnd() < 0.25); break;
      case 'upload abandon': await upload(agent, id, pick(['medium', 'multipart']), true); break;
      case 'download': await download(agent, key); break;
      case 'download abandon': await download(agent, key, { abandon: true }); break;
      case 'download missing': await missing(agent); break;
      case 'list': await list(agent); break;
      case 'delete': await remove(agent, key); break;
    }
  }

  // The run starts from its steady state: the store holds most of what the clients
  // keep stored at most, in the sizes they upload (written straight into the fake).
  function seedStore() {
    while (keys.bytes < LIVE_BYTES_CAP * 0.9) {
      const kind = weighted([['small', 24], ['medium', 10], ['multipart', 7]]);
      const content = { off: between(0, POOL - 1), size: uploadSizes[kind]() };
      const key = `seed/${++keys.seq}-${kind}.bin`;
      s3.putObject(BUCKET, storedKey(key), Buffer.concat([...slices(content)]));
      keys.add(key, content);
    }
  }

  // Every object the run believes stored, downloaded through the service with the
  // faults off, and found in a listing. Returns how many downloaded byte-identical.
  async function verifyStored() {
    let verified = 0;
    const verifyAgent = new http.Agent({ keepAlive: true, maxSockets: 8 });
    const todo = [...keys.live.keys()];
    await Promise.all(Array.from({ length: 8 }, async () => {
      for (let k; (k = todo.shift()) !== undefined;) {
        const e = keys.live.get(k);
        let bad = -1;
        const r = await exchange(svc.port, {
          method: 'GET', path: itemPath(k), agent: verifyAgent, timeoutMs: 120_000,
          onData: (d, at) => { if (bad < 0 && !sameAs(e.content, at, d)) bad = at; },
        });
        if (r.status !== 200 || !r.complete || r.received !== e.content.size || bad >= 0) {
          fail(`final check of ${k} (${e.content.size} B): status ${r.status || r.error}, ${r.received} B${bad >= 0 ? `, differs at ${bad}` : ''}`);
        } else {
          verified++;
        }
      }
    }));
    const r = await exchange(svc.port, { method: 'GET', path: '/api/files', agent: verifyAgent, timeoutMs: 120_000 });
    verifyAgent.destroy();
    let listed = new Set();
    try { listed = new Set((JSON.parse(r.body).files ?? []).map((f) => f.key)); } catch { /* below */ }
    const absent = [...keys.live.keys()].filter((k) => !listed.has(k));
    if (r.status !== 200 || absent.length) fail(`final listing: status ${r.status}, ${absent.length} stored files missing (${absent.slice(0, 3).join(', ')})`);
    return verified;
  }

  return { download, worker, seedStore, verifyStored };
}
