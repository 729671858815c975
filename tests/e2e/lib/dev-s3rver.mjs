// A local s3rver for scripts/dev: 127.0.0.1:<port> (default 4568), data kept in a folder
// (default ./.s3rver-data), one bucket, the S3RVER/S3RVER credentials. Runs until SIGINT/SIGTERM.
// Needs node --openssl-legacy-provider (s3rver's continuation tokens use DES).
//   node --openssl-legacy-provider tests/e2e/lib/dev-s3rver.mjs [--port N] [--dir D] [--bucket B]
import path from 'node:path';
import { parseArgs } from 'node:util';
import { startS3rver } from './s3rver.mjs';

const { values } = parseArgs({
  options: {
    port: { type: 'string', default: '4568' },
    dir: { type: 'string', default: '.s3rver-data' },
    bucket: { type: 'string', default: 'bucketdesk' },
  },
});
const port = Number(values.port);
if (!Number.isInteger(port) || port < 1 || port > 65535) {
  console.error(`dev-s3rver: bad port ${values.port}`);
  process.exit(2);
}
const dir = path.resolve(values.dir);
let s;
try {
  s = await startS3rver({ buckets: [values.bucket], port, directory: dir });
} catch (err) {
  console.error(`dev-s3rver: cannot start on 127.0.0.1:${port}: ${err.message}`);
  process.exit(1);
}
console.log(`s3rver: ${s.endpoint}, bucket "${values.bucket}", data in ${dir}`);
let stopping = false;
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, async () => {
    if (stopping) return;
    stopping = true;
    await s.stop();
    process.exit(0);
  });
}
