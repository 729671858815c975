#!/usr/bin/env bash
# GetObject throughput: streams one object (1 GiB by default) from the project's
# fake S3 on loopback through the storage client with the CRC32 check on, and
# prints the rate and the client's peak memory (which must not grow with size).
#   BUCKETDESK_BUILD=build/release bench/getobject.sh [SIZE_BYTES]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${BUCKETDESK_BUILD:-build/release}")
size=${1:-1073741824}
cd tests/e2e
exec node --openssl-legacy-provider --input-type=module -e "
import { startFakeS3 } from './lib/fake-s3.mjs';
import { execFile } from 'node:child_process';
const run = (cmd, args, opts) => new Promise((res) => execFile(cmd, args, opts, (e, stdout, stderr) => res({ status: e ? (e.code ?? 1) : 0, stdout, stderr })));
const s3 = await startFakeS3({ accessKeyId: 'AKIDBENCH', secretAccessKey: 'bench-secret' });
try {
  s3.putObject('test-bucket', 'bench.bin', { size: $size, pattern: 'bucketdesk-bench' });
  // Warm the fake's checksum of the object, so the first timed read is not its CRC pass.
  s3.getObject('test-bucket', 'bench.bin');
  const env = { PATH: process.env.PATH, HOME: '/nonexistent', AWS_REGION: 'us-east-1', S3_BUCKET: 'test-bucket',
    AWS_ENDPOINT_URL: s3.endpoint, AWS_ACCESS_KEY_ID: 'AKIDBENCH', AWS_SECRET_ACCESS_KEY: 'bench-secret' };
  for (let i = 0; i < 3; i++) {
    const r = await run('/usr/bin/time', ['-f', 'maxrss_kib=%M', '$build/s3drive', 'get', 'bench.bin'],
      { env, timeout: 120000 });
    process.stdout.write((r.stdout.trim() + ' ' + (r.stderr.match(/maxrss_kib=\\d+/)?.[0] ?? '')).trim() + '\n');
    if (r.status !== 0) { process.stdout.write(r.stderr); process.exitCode = 1; break; }
  }
} finally {
  await s3.stop();
}
"
