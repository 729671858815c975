// A TCP proxy on 127.0.0.1 in front of a store that can cut a connection in the
// middle of a body, which a fake S3 answering whole replies cannot do.
//   const p = await startFaultProxy(storePort, { bucket, onCut(kind) });
//   p.endpoint   p.arm('up' | 'down')   p.disarm()   p.cutKeys   await p.close()
// When armed, it resets both sides of the next connection that is more than 256 KiB
// into a request body ('up') or into the reply body of a GET of an object ('down'),
// and notes that request's object key (in `bucket`, path style) in cutKeys.
import net from 'node:net';

const CUT_AFTER = 256 * 1024;
const HEAD = /^(GET|PUT|POST|DELETE|HEAD) (\S+) HTTP\/1\.1\r\n/;

export function startFaultProxy(targetPort, { bucket, onCut = () => {} }) {
  const armed = { up: 0, down: 0 };
  const cutKeys = new Set();
  const socks = new Set();
  const server = net.createServer((down) => {
    const up = net.connect(targetPort, '127.0.0.1');
    socks.add(down);
    socks.add(up);
    let sentSinceHead = 0;
    let recvSinceHead = 0;
    let method = '';
    let key = '';
    const resetBoth = (dir) => {
      armed[dir]--;
      onCut(`proxy reset ${dir === 'up' ? 'mid request body' : 'mid reply body'}`);
      if (key) cutKeys.add(key);
      down.resetAndDestroy();
      up.resetAndDestroy();
    };
    down.on('data', (chunk) => {
      const m = HEAD.exec(chunk.toString('latin1', 0, Math.min(chunk.length, 2048)));
      if (m) {
        method = m[1];
        const p = decodeURIComponent(m[2].split('?')[0]);
        key = p.startsWith(`/${bucket}/`) ? p.slice(bucket.length + 2) : '';
        sentSinceHead = 0;
        recvSinceHead = 0;
      }
      sentSinceHead += chunk.length;
      if (armed.up > 0 && !m && sentSinceHead > CUT_AFTER) return resetBoth('up');
      if (!up.write(chunk)) down.pause();
    });
    up.on('drain', () => down.resume());
    up.on('data', (chunk) => {
      recvSinceHead += chunk.length;
      if (armed.down > 0 && method === 'GET' && key && recvSinceHead > CUT_AFTER) return resetBoth('down');
      if (!down.write(chunk)) up.pause();
    });
    down.on('drain', () => up.resume());
    const close = () => { down.destroy(); up.destroy(); socks.delete(down); socks.delete(up); };
    for (const s of [down, up]) {
      s.on('error', close);
      s.on('end', () => { down.end(); up.end(); });
      s.on('close', close);
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      endpoint: `http://127.0.0.1:${server.address().port}`,
      arm(dir) { armed[dir]++; },
      disarm() { armed.up = 0; armed.down = 0; },
      cutKeys,
      close() { for (const s of socks) s.destroy(); return new Promise((r) => server.close(r)); },
    }));
  });
}
