// A pass-through HTTP proxy on 127.0.0.1 in front of a store that times every
// request by kind (ListObjectsV2, DeleteObjects, CopyObject, ...), from the
// request's arrival to the end of the store's reply. s3rver does not check
// signatures, so the Host the service signed for may differ from s3rver's.
//   const p = await startTimingProxy(storePort);  p.endpoint  p.reset()  p.summary()  await p.stop()
//   p.timeline(): one line per request since the reset (start and end in ms from the first)
import http from 'node:http';

function kindOf(req) {
  const u = new URL(req.url, 'http://x');
  if (req.method === 'POST' && u.searchParams.has('delete')) return 'DeleteObjects';
  if (req.method === 'GET' && u.searchParams.has('list-type')) return 'ListObjectsV2';
  if (req.method === 'PUT' && req.headers['x-amz-copy-source']) return 'CopyObject';
  return `${req.method}`;
}

export async function startTimingProxy(storePort) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 64 });
  let stats = new Map();
  let events = [];
  let first = 0, last = 0;
  const server = http.createServer((req, res) => {
    const kind = kindOf(req);
    const t0 = performance.now();
    if (!first) first = t0;
    // Keys named in a DeleteObjects body, entries in a listing: counted as the bytes pass.
    let items = 0;
    const countIn = (re) => (chunk) => { items += (chunk.toString('latin1').match(re) ?? []).length; };
    if (kind === 'DeleteObjects') req.on('data', countIn(/<\/Key>/g));
    const up = http.request({ host: '127.0.0.1', port: storePort, method: req.method, path: req.url, headers: req.headers, agent }, (ur) => {
      res.writeHead(ur.statusCode, ur.headers);
      if (kind === 'ListObjectsV2') ur.on('data', countIn(/<\/Contents>/g));
      ur.pipe(res);
      ur.on('end', () => {
        const ms = performance.now() - t0;
        last = performance.now();
        const s = stats.get(kind) ?? { n: 0, total: 0, max: 0 };
        s.n++;
        s.total += ms;
        s.max = Math.max(s.max, ms);
        stats.set(kind, s);
        if (events.length < 10000) events.push({ kind, t0, t1: last, items, status: ur.statusCode, query: req.url.split('?')[1] ?? '' });
      });
    });
    up.on('error', () => res.destroy());
    req.pipe(up);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    endpoint: `http://127.0.0.1:${server.address().port}`,
    reset() { stats = new Map(); events = []; first = last = 0; },
    timeline() {
      return events.map((e) => `${(e.t0 - first).toFixed(0).padStart(6)} ${(e.t1 - first).toFixed(0).padStart(6)} ${e.status} ${e.kind} ${e.items} ${e.query.slice(0, 60)}`).join('\n');
    },
    summary() {
      const parts = [...stats].map(([k, s]) => `${s.n} ${k} (mean ${(s.total / s.n).toFixed(0)} ms, max ${s.max.toFixed(0)} ms)`);
      return `${parts.join(', ') || 'none'}; first to last ${((last - first) / 1000).toFixed(2)} s`;
    },
    async stop() {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
      agent.destroy();
    },
  };
}
