// Download benchmark: N concurrent downloads of one large object through the
// service (peak VmRSS of the service), then one download through the service vs
// curl straight from the same origin (throughput). Origin: the project's fake S3.
//   node bench/download.mjs [concurrent=32] [MiB=256]
import { spawn } from 'node:child_process';
import http from 'node:http';
import { startFakeS3 } from '../tests/e2e/lib/fake-s3.mjs';
import { startService } from '../tests/e2e/lib/service.mjs';
import { statusKiB as rssKiB } from './lib/proc.mjs';

const concurrent = Number(process.argv[2] ?? 32);
const mib = Number(process.argv[3] ?? 256);
const size = mib * 1024 * 1024;
const BUCKET = 'bench-bucket';

function download(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      let n = 0;
      res.on('data', (d) => { n += d.length; });
      res.on('end', () => resolve({ status: res.statusCode, bytes: n }));
      res.on('error', reject);
    }).on('error', reject);
  });
}

// Asynchronous: the origin runs in this process and must keep serving.
function curlSpeed(args) {
  return new Promise((resolve, reject) => {
    const c = spawn('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code} %{speed_download}', '--max-time', '300', ...args]);
    let out = '';
    c.stdout.on('data', (d) => { out += d; });
    c.on('error', reject);
    c.on('close', () => {
      const [code, speed] = out.trim().split(' ');
      if (code !== '200') reject(new Error(`curl: status ${code}`));
      else resolve(Number(speed) / (1024 * 1024));
    });
  });
}

const s3 = await startFakeS3({ buckets: [BUCKET] });
const svc = await startService({
  env: {
    AWS_REGION: 'us-east-1', S3_BUCKET: BUCKET, AWS_ENDPOINT_URL: s3.endpoint, AWS_USE_PATH_STYLE: 'true',
    AWS_ACCESS_KEY_ID: 'AKIDFAKE', AWS_SECRET_ACCESS_KEY: 'fake-secret',
  },
});
try {
  // BENCH_NO_CHECKSUM=1: the origin reports no checksum, so none is verified.
  s3.putObject(BUCKET, 'big.bin', { size, pattern: 'bucketdesk bench' },
    process.env.BENCH_NO_CHECKSUM === '1' ? { checksum: null } : {});
  // Checksums are computed once, before timing.
  await download(`${svc.url}/api/files/big.bin`);
  const idle = rssKiB(svc.pid);

  let peak = idle;
  const poll = setInterval(() => { peak = Math.max(peak, rssKiB(svc.pid)); }, 20);
  const t0 = Date.now();
  const results = await Promise.all(Array.from({ length: concurrent }, () => download(`${svc.url}/api/files/big.bin`)));
  const secs = (Date.now() - t0) / 1000;
  clearInterval(poll);
  peak = Math.max(peak, rssKiB(svc.pid));
  const bad = results.filter((r) => r.status !== 200 || r.bytes !== size);
  console.log(`${concurrent} x ${mib} MiB: ${secs.toFixed(1)} s, ${(concurrent * mib / secs).toFixed(0)} MiB/s total, ` +
              `service VmRSS idle ${(idle / 1024).toFixed(1)} MiB, peak ${(peak / 1024).toFixed(1)} MiB` +
              (bad.length ? `, ${bad.length} FAILED` : ''));

  const direct = await curlSpeed(['--aws-sigv4', 'aws:amz:us-east-1:s3', '-u', 'AKIDFAKE:fake-secret',
    '-H', 'x-amz-content-sha256: UNSIGNED-PAYLOAD', `${s3.endpoint}/${BUCKET}/big.bin`]);
  const through = await curlSpeed([`${svc.url}/api/files/big.bin`]);
  console.log(`one download: direct ${direct.toFixed(0)} MiB/s, through the service ${through.toFixed(0)} MiB/s ` +
              `(${(100 * through / direct).toFixed(0)}%)`);
  if (bad.length) process.exitCode = 1;
} finally {
  await svc.stop();
  await s3.stop();
}
