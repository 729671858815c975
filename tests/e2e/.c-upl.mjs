import { startFakeS3 } from '/work/main/tests/e2e/lib/fake-s3.mjs';
import { spawnSync } from 'node:child_process';
const s3 = await startFakeS3({ buckets: ['bench-bucket'] });
const r = spawnSync('curl', ['-s','-S','--aws-sigv4','aws:amz:us-east-1:s3','-u','AKIDFAKE:fake-secret','-H','x-amz-content-sha256: UNSIGNED-PAYLOAD','-X','POST',`${s3.endpoint}/bench-bucket/reference.bin?uploads`], {encoding:'utf8'});
console.log(r.stdout, r.stderr);
console.log(s3.requests.map(q=>[q.op,q.status,q.signatureError, q.canonicalRequest]));
await s3.stop();
