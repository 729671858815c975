// A real S3 store for the end-to-end tests: the project's one-node Ceph gateway (scripts/store),
// one fresh bucket per caller, emptied and removed by stop().
//
//   import { startStoreBucket, startServiceOnStore } from './lib/store.mjs';
//   const s = await startStoreBucket();
//   s.kind       'ceph', or 's3rver' when no gateway can start here (the groups still run)
//   s.endpoint   s.bucket   s.client (an @aws-sdk/client-s3 S3Client, path style)
//   s.env        the service's settings for it (endpoint, keys, path style, S3_BUCKET)
//   await s.stop()
//   startServiceOnStore({ env }) -> { s3, svc, stop() }   the service on a fresh bucket
//   await gatewayDir()   the folder of the gateway in use (null: none, s3rver stands in)
//
// Which gateway: BUCKETDESK_TEST_STORE names the s3.env of a running one (scripts/test starts
// one for the whole run); without it the first caller of a test file starts one in
// build/test-store (reusing one that runs there) and stops it after the file if it started
// it. BUCKETDESK_TEST_STORE=s3rver skips the gateway.
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after } from 'node:test';
import {
  S3Client, CreateBucketCommand, DeleteBucketCommand, DeleteObjectsCommand, ListObjectsV2Command,
  ListMultipartUploadsCommand, AbortMultipartUploadCommand,
} from '@aws-sdk/client-s3';
import { startService } from './service.mjs';
import { startS3rver } from './s3rver.mjs';

process.env.AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED ??= 'true';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../..');
const ownDir = path.join(root, 'build/test-store');

function readEnvFile(file) {
  const out = {};
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const m = /^([A-Z0-9_]+)=(.*)$/.exec(line);
    if (m) out[m[1]] = m[2];
  }
  return out;
}

function runStore(args) {
  return new Promise((resolve) => {
    execFile(path.join(root, 'scripts/store'), args, { timeout: 180_000 }, (e, stdout, stderr) => {
      resolve({ ok: !e, out: stdout, err: stderr });
    });
  });
}

// The gateway's settings, or null when there is none to use.
let gateway;
let startedHere = false;
function findGateway() {
  gateway ??= (async () => {
    const named = process.env.BUCKETDESK_TEST_STORE;
    if (named === 's3rver') return null;
    if (named) return { ...readEnvFile(named), dir: path.dirname(named) };
    const running = await runStore(['start', '--dir', ownDir, '--memory', '--bucket', 'test-bucket']);
    if (!running.ok) {
      // A start that failed half-way may have left daemons running.
      await runStore(['stop', '--dir', ownDir]);
      process.stderr.write(`store: no gateway (${running.err.trim().split('\n').pop()}); using s3rver\n`);
      return null;
    }
    startedHere = !/running already/.test(running.err);
    return { ...readEnvFile(path.join(ownDir, 's3.env')), dir: ownDir };
  })();
  return gateway;
}

if (process.env.NODE_TEST_CONTEXT) {
  after(async () => {
    if (startedHere) await runStore(['stop', '--dir', ownDir]);
  });
}

async function emptyAndRemove(client, Bucket) {
  for (let round = 0; round < 100; round++) {
    const page = await client.send(new ListObjectsV2Command({ Bucket }));
    const keys = (page.Contents ?? []).map((c) => ({ Key: c.Key }));
    if (keys.length === 0) break;
    await client.send(new DeleteObjectsCommand({ Bucket, Delete: { Objects: keys, Quiet: true } }));
  }
  const uploads = await client.send(new ListMultipartUploadsCommand({ Bucket }));
  for (const u of uploads.Uploads ?? []) {
    await client.send(new AbortMultipartUploadCommand({ Bucket, Key: u.Key, UploadId: u.UploadId }));
  }
  await client.send(new DeleteBucketCommand({ Bucket }));
}

export async function gatewayDir() {
  return (await findGateway())?.dir ?? null;
}

export async function startStoreBucket() {
  const g = await findGateway();
  if (!g) {
    const s = await startS3rver({ buckets: ['test-bucket'] });
    const env = {
      AWS_REGION: 'us-east-1', S3_BUCKET: 'test-bucket', AWS_ENDPOINT_URL: s.endpoint, AWS_USE_PATH_STYLE: 'true',
      AWS_ACCESS_KEY_ID: 'S3RVER', AWS_SECRET_ACCESS_KEY: 'S3RVER',
    };
    return { kind: 's3rver', endpoint: s.endpoint, bucket: 'test-bucket', client: s.client, env, stop: () => s.stop() };
  }
  const bucket = `bd-${crypto.randomBytes(6).toString('hex')}`;
  const client = new S3Client({
    region: 'us-east-1',
    endpoint: g.AWS_ENDPOINT_URL,
    forcePathStyle: true,
    credentials: { accessKeyId: g.AWS_ACCESS_KEY_ID, secretAccessKey: g.AWS_SECRET_ACCESS_KEY },
  });
  await client.send(new CreateBucketCommand({ Bucket: bucket }));
  const env = {
    AWS_REGION: 'us-east-1', S3_BUCKET: bucket, AWS_ENDPOINT_URL: g.AWS_ENDPOINT_URL, AWS_USE_PATH_STYLE: 'true',
    AWS_ACCESS_KEY_ID: g.AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY: g.AWS_SECRET_ACCESS_KEY,
  };
  let stopped = false;
  return {
    kind: 'ceph',
    endpoint: g.AWS_ENDPOINT_URL,
    bucket,
    client,
    env,
    async stop() {
      if (stopped) return;
      stopped = true;
      try {
        await emptyAndRemove(client, bucket);
      } finally {
        client.destroy();
      }
    },
  };
}

// A fresh bucket and the service on it; `env` adds or overrides service settings.
export async function startServiceOnStore({ env = {} } = {}) {
  const s3 = await startStoreBucket();
  let svc;
  try {
    svc = await startService({ env: { ...s3.env, ...env } });
  } catch (e) {
    await s3.stop();
    throw e;
  }
  return { s3, svc, stop: async () => { await svc.stop(); await s3.stop(); } };
}
