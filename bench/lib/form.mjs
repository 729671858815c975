// Form uploads for POST /api/files, with the file's bytes streamed by the caller.
//   const f = uploadForm({ key, filename });  f.head, f.tail, f.contentType, f.contentLength(size)
//   await sendStreamed(url, { method, headers, head, block, times, tail, agent })
//     -> {status, headers, text, sentAt, repliedAt}: head, `times` x block, tail
import http from 'node:http';

export const BOUNDARY = 'benchboundary7MA4YWxkTrZu0gW';

// The part headers before the file's bytes (a "key" field first when given) and the
// closing boundary after them.
export function uploadForm({ key, filename = 'bench.bin', boundary = BOUNDARY } = {}) {
  const keyPart = key === undefined ? '' : `--${boundary}\r\nContent-Disposition: form-data; name="key"\r\n\r\n${key}\r\n`;
  const head = Buffer.from(`${keyPart}--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${filename}"\r\n` +
    'Content-Type: application/octet-stream\r\n\r\n', 'utf8');
  const tail = Buffer.from(`\r\n--${boundary}--\r\n`);
  return {
    head,
    tail,
    contentType: `multipart/form-data; boundary=${boundary}`,
    contentLength: (size) => head.length + size + tail.length,
  };
}

// Sends head, `times` copies of `block` (waiting for the socket to drain) and tail
// as one request with its Content-Length. sentAt: when the last byte was handed
// to the socket; repliedAt: when the reply's head arrived (performance.now()).
export function sendStreamed(url, { method = 'POST', headers = {}, head = Buffer.alloc(0), block, times, tail = Buffer.alloc(0), agent }) {
  const length = head.length + times * block.length + tail.length;
  return new Promise((resolve, reject) => {
    let sentAt = 0;
    const req = http.request(url, { method, agent, headers: { ...headers, 'Content-Length': length } }, (res) => {
      const repliedAt = performance.now();
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text, sentAt, repliedAt }));
    });
    req.on('error', reject);
    req.on('finish', () => { sentAt = performance.now(); });
    (async () => {
      req.write(head);
      for (let i = 0; i < times; i++) if (!req.write(block)) await new Promise((r) => req.once('drain', r));
      req.end(tail);
    })().catch(reject);
  });
}
