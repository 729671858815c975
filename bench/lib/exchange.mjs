// One HTTP exchange with the service that never rejects: it resolves with what
// happened, so that a load loop can count every outcome.
//   exchange(port, { method, path, agent, headers, timeoutMs, onData(d, at), abandonAfter, write(req, out) })
//     -> {status, received, complete, error, timedOut, abandoned, body}
//   writeAll(req, buf) -> false once the request is gone
import http from 'node:http';

const KEPT = 1024 * 1024; // reply bytes kept in `body` when no onData takes them

// status: 0 when no reply came; received: reply body bytes; complete: the reply ended
// as framed; error: the client's error code; timedOut / abandoned: we cut it ourselves.
export function exchange(port, o) {
  return new Promise((resolve) => {
    const out = { status: 0, received: 0, complete: false, error: null, timedOut: false, abandoned: false, body: Buffer.alloc(0) };
    const kept = [];
    let keptBytes = 0;
    let settled = false;
    const finish = () => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      out.body = Buffer.concat(kept);
      resolve(out);
    };
    const req = http.request({ host: '127.0.0.1', port, method: o.method, path: o.path, agent: o.agent, headers: o.headers });
    const timer = setTimeout(() => { out.timedOut = true; req.destroy(new Error('client timeout')); }, o.timeoutMs);
    req.on('error', (e) => {
      if (!out.abandoned && !out.timedOut && !out.error) out.error = e.code || e.message;
      finish();
    });
    req.on('response', (res) => {
      out.status = res.statusCode;
      res.on('data', (d) => {
        const at = out.received;
        out.received += d.length;
        if (o.onData) o.onData(d, at);
        else if (keptBytes < KEPT) { kept.push(d); keptBytes += d.length; }
        if (o.abandonAfter !== undefined && out.received >= o.abandonAfter && !out.abandoned && !res.complete) {
          out.abandoned = true;
          req.destroy();
        }
      });
      res.on('error', () => {});
      res.on('close', () => { out.complete = res.complete; finish(); });
    });
    if (o.write) o.write(req, out).catch((e) => req.destroy(e));
    else req.end();
  });
}

export function writeAll(req, buf) {
  if (req.destroyed) return Promise.resolve(false);
  if (req.write(buf)) return Promise.resolve(true);
  return new Promise((resolve) => {
    const done = () => { req.off('drain', done); req.off('close', done); resolve(!req.destroyed); };
    req.on('drain', done);
    req.on('close', done);
  });
}
