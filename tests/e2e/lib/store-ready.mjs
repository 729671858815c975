// Used by scripts/store: waits (bounded) until a signed request to the gateway works, makes
// the bucket if missing, and warms the gateway up with a put and a multipart upload, both
// removed again (the gateway makes its data pools on first use, which costs the first upload
// about 2 s otherwise).
//   node tests/e2e/lib/store-ready.mjs --endpoint URL --bucket B [--seconds 60]
//   (keys from AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY; exit 0 when ready)
import { parseArgs } from 'node:util';
import {
  S3Client, CreateBucketCommand, HeadBucketCommand, ListBucketsCommand, PutObjectCommand, DeleteObjectCommand,
  CreateMultipartUploadCommand, UploadPartCommand, CompleteMultipartUploadCommand,
} from '@aws-sdk/client-s3';

process.env.AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED ??= 'true';

const { values } = parseArgs({
  options: {
    endpoint: { type: 'string' },
    bucket: { type: 'string' },
    seconds: { type: 'string', default: '60' },
  },
});
const client = new S3Client({
  region: 'us-east-1',
  endpoint: values.endpoint,
  forcePathStyle: true,
  maxAttempts: 1,
  credentials: { accessKeyId: process.env.AWS_ACCESS_KEY_ID, secretAccessKey: process.env.AWS_SECRET_ACCESS_KEY },
});
const Bucket = values.bucket;

const deadline = Date.now() + Number(values.seconds) * 1000;
let last;
for (;;) {
  try {
    await client.send(new ListBucketsCommand({}));
    break;
  } catch (e) {
    last = e;
    if (Date.now() > deadline) {
      console.error(`store-ready: no signed request worked within ${values.seconds} s: ${last?.message ?? last}`);
      process.exit(1);
    }
    await new Promise((r) => setTimeout(r, 250));
  }
}

try {
  try {
    await client.send(new HeadBucketCommand({ Bucket }));
  } catch {
    await client.send(new CreateBucketCommand({ Bucket }));
  }
  const Key = `.store-warm-up-${process.pid}`;
  await client.send(new PutObjectCommand({ Bucket, Key, Body: 'x' }));
  await client.send(new DeleteObjectCommand({ Bucket, Key }));
  const { UploadId } = await client.send(new CreateMultipartUploadCommand({ Bucket, Key }));
  const parts = [];
  for (const [PartNumber, size] of [[1, 5 * 1024 * 1024], [2, 1]]) {
    const r = await client.send(new UploadPartCommand({ Bucket, Key, UploadId, PartNumber, Body: Buffer.alloc(size) }));
    parts.push({ PartNumber, ETag: r.ETag });
  }
  await client.send(new CompleteMultipartUploadCommand({ Bucket, Key, UploadId, MultipartUpload: { Parts: parts } }));
  await client.send(new DeleteObjectCommand({ Bucket, Key }));
} catch (e) {
  console.error(`store-ready: warm-up failed: ${e.message}`);
  process.exit(1);
}
client.destroy();
