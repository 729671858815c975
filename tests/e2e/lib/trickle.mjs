// Resumable appends that send their header and then one byte every `intervalMs`,
// on connections of their own, until close() (`length` is what each header
// announces; none gets near it).
//   trickleAppends(port, locations, { length, intervalMs }) -> { sent(), close() }
import net from 'node:net';

export function trickleAppends(port, locations, { length, intervalMs = 200 }) {
  let sent = 0;
  const socks = locations.map((loc) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('error', () => {});
    s.write(`PATCH ${loc} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nTus-Resumable: 1.0.0\r\n` +
            `Content-Type: application/offset+octet-stream\r\nUpload-Offset: 0\r\nContent-Length: ${length}\r\n\r\n`);
    return s;
  });
  const timer = setInterval(() => {
    for (const s of socks) if (!s.destroyed) s.write('x'), sent++;
  }, intervalMs);
  return {
    sent: () => sent,
    close() {
      clearInterval(timer);
      for (const s of socks) s.destroy();
    },
  };
}
