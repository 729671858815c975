// A form upload that never ends, for the form memory budget (tests and bench/form-stall).
//   stalledForm(port, mode, mib) -> {sock, done, status()}
// The connection sends the start of a form whose value field (mode 'value'), header
// line ('header'), folded header line ('folded', lines of 7.6 KiB, so that 72 MiB
// stay inside a form's 10,000-line allowance) or file part's name ('name') goes on
// for `mib` MiB under a Content-Length of 1 GiB, and then sends nothing more. `done` resolves with the
// reply's status line ('' when there is none) once the service answered or every
// byte is sent; the socket stays open until the caller destroys it.
import net from 'node:net';

const MiB = 1024 * 1024;
const BOUNDARY = 'stallboundary7MA4YWxkTrZu0gW';

function shape(mode) {
  const disposition = 'Content-Disposition: form-data; name="note"';
  const start = `--${BOUNDARY}\r\n${disposition}\r\n`;
  if (mode === 'value') return { head: `${start}\r\n`, block: Buffer.alloc(MiB, 'v') };
  if (mode === 'header') return { head: `${start}X-Long: `, block: Buffer.alloc(MiB, 'h') };
  if (mode === 'folded') return { head: `${start}X-Fold: a`, block: Buffer.from(('\r\n ' + 'f'.repeat(7779)).repeat(135)) };
  // A file part's name, whole, then 256 KiB of its content (the reader takes
  // content in blocks of at least half its buffer), and then nothing.
  if (mode === 'name') {
    return {
      head: `--${BOUNDARY}\r\nContent-Disposition: form-data; filename="a"; name="`,
      block: Buffer.alloc(MiB, 'n'),
      tail: '"\r\n\r\n' + 'c'.repeat(256 * 1024),
    };
  }
  throw new Error(`no such mode: ${mode}`);
}

export function stalledForm(port, mode, mib) {
  const { head, block, tail } = shape(mode);
  const sock = net.connect(port, '127.0.0.1');
  let reply = '';
  sock.on('data', (d) => { reply += d.toString('latin1'); });
  sock.on('error', () => {});
  const status = () => reply.split('\r\n')[0];
  const done = (async () => {
    await new Promise((r, j) => { sock.once('connect', r); sock.once('error', j); });
    // A refused connection is closed by the service: stop writing then.
    const write = (b) => (sock.write(b) ? Promise.resolve() : new Promise((r) => {
      const on = () => { sock.off('drain', on); sock.off('close', on); r(); };
      sock.on('drain', on);
      sock.on('close', on);
    }));
    await write(`POST /api/files HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=${BOUNDARY}\r\n` +
                `Content-Length: ${1024 * MiB}\r\n\r\n${head}`);
    for (let sent = 0; sent < mib * MiB && !reply && !sock.destroyed; sent += block.length) await write(block);
    if (tail && !reply && !sock.destroyed) await write(tail);
  })().catch(() => {}).then(status);
  return { sock, done, status };
}
