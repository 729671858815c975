// The store faults the soak switches on at random while the clients run: error storms,
// resets, stalls within and past the deadlines, cut bodies, bad checksums, bad listing
// pages; those that shorten a download are tied to one reserved key.
//   const { injectFault } = makeFaults({ s3, proxy, random, figures, keys, store, load, ops });
// load: as in operations.mjs, plus quiet.first (the first quiet reading, once taken)
// and quietAt (when it is due).
import { BUCKET, LIST_DEADLINE, LONG_DEADLINE, OPS, PREFIX } from './model.mjs';

export function makeFaults({ s3, proxy, random, figures, keys, store, load, ops }) {
  const { rnd, between, pick, weighted } = random;
  const { countFault } = figures;

  // A download of one reserved key with a fault planned on it; retried while the fault
  // has not been used (an error storm queued earlier may take the attempts first).
  function keyedDownloadFault(kind, fault) {
    const key = keys.free(true);
    if (key === undefined || (keys.live.get(key)?.content.size ?? 0) < 2) return;
    keys.reserved.add(key);
    const e = keys.live.get(key);
    s3.inject({ op: 'GetObject', key: e.storedKey, ...fault(e.content.size) });
    countFault(kind);
    let tries = 0;
    const task = async (agent) => {
      await ops.download(agent, key, { task: `download (${kind})` });
      store.scan();
      if (store.keyFaultApplied.has(e.storedKey)) keys.reserved.delete(key);
      else if (++tries < 3 && Date.now() < load.ends) load.tasks.push(task);
      // Otherwise the fault may still be queued: the key stays reserved until the end.
    };
    load.tasks.push(task);
  }

  function truncatedListing() {
    const contents = [...keys.live.values()].slice(0, between(0, 5)).map((e) => ({
      Key: e.storedKey, LastModified: new Date(), ETag: '"0"', Size: e.content.size, StorageClass: 'STANDARD',
    }));
    if (rnd() < 0.5) {
      s3.scriptList([{ Name: BUCKET, Prefix: `${PREFIX}/`, KeyCount: contents.length, MaxKeys: 1000, IsTruncated: true, Contents: contents }]);
      countFault('listing page truncated without a token');
    } else {
      const xml = `<?xml version="1.0" encoding="UTF-8"?><ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>${BUCKET}</Name><IsTruncated>true</IsTruncated><Contents><Key>${PREFIX}/cut`;
      s3.scriptList([xml.slice(0, between(40, xml.length))]);
      countFault('listing page cut mid-document');
    }
  }

  const longStalls = { upload: false, download: false };
  function injectFault() {
    const left = load.ends - Date.now();
    const kind = weighted([
      ['storm', 3], ['reply reset', 2], ['short stall', 1.5], ['proxy up', 2], ['proxy down', 1.5],
      ['cut download', 1.5], ['bad checksum', 1.5], ['bad digest', 1], ['listing', 1.5], ['deadline stall', 0.7],
    ]);
    switch (kind) {
      case 'storm': {
        // Every operation fails for about this long: the count per operation follows its rate.
        const status = rnd() < 0.8 ? 503 : 500;
        const secs = between(1, 4);
        for (const op of OPS) {
          const times = Math.max(1, Math.round((store.opRate.get(op) ?? 0) * secs));
          s3.inject({ op, status, code: status === 503 ? 'SlowDown' : 'InternalError', times });
        }
        countFault(`${status} storm (${secs} s)`);
        break;
      }
      case 'reply reset':
        s3.inject({ op: pick(OPS), resetConnection: true });
        countFault('reset before the reply');
        break;
      case 'short stall':
        s3.inject({ op: pick(OPS), hangMs: between(1000, 4000) });
        countFault('stall then drop (within the deadline)');
        break;
      case 'proxy up': proxy.arm('up'); break;
      case 'proxy down': proxy.arm('down'); break;
      case 'cut download':
        keyedDownloadFault('body cut by the store', (size) => ({ cutBodyAfter: between(0, size - 1) }));
        break;
      case 'bad checksum':
        keyedDownloadFault('wrong checksum on download', () => ({ badChecksum: true }));
        break;
      case 'bad digest':
        s3.inject({ op: pick(['PutObject', 'UploadPart']), status: 400, code: 'BadDigest', message: 'The CRC32 you specified did not match the calculated checksum.' });
        countFault('upload checksum refused (BadDigest)');
        break;
      case 'listing': truncatedListing(); break;
      case 'deadline stall':
        // None shortly before the quiet point: the clients must be able to finish there.
        if (left < LIST_DEADLINE + 20_000 || (!load.quiet.first && load.quietAt - Date.now() < LIST_DEADLINE + 15_000)) break;
        s3.inject({ op: pick(['ListObjectsV2', 'DeleteObject']), hangMs: LIST_DEADLINE + 10_000 });
        countFault('stall past the 30 s deadline');
        break;
    }
    // Once per long run: an upload part and a download stalled past the 5 min deadline.
    if (left > LONG_DEADLINE + 45_000 && load.quiet.first) {
      if (!longStalls.upload) {
        longStalls.upload = true;
        s3.inject({ op: 'UploadPart', hangMs: LONG_DEADLINE + 30_000 });
        countFault('upload part stalled past the 5 min deadline');
      } else if (!longStalls.download) {
        longStalls.download = true;
        keyedDownloadFault('download stalled past the 5 min deadline', () => ({ hangMs: LONG_DEADLINE + 30_000 }));
      }
    }
  }

  return { injectFault };
}
