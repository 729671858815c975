// s3rver (a third-party S3-compatible server) on 127.0.0.1 for the end-to-end tests.
//
//   import { startS3rver } from './lib/s3rver.mjs';
//   const s = await startS3rver({ buckets = ['test-bucket'], accessKeyId = 'S3RVER',
//                                 secretAccessKey = 'S3RVER', port = 0, directory, silent = true });
//   s.endpoint  'http://127.0.0.1:<port>'     s.port
//   s.dir       its data folder (a fresh temp folder unless `directory` is given)
//   s.client    an @aws-sdk/client-s3 S3Client for it (path style, us-east-1, these credentials)
//   await s.stop()   closes every connection, stops the server, removes a temp data folder
//
// Facts to know about s3rver 3.7.1:
// - It checks that the access key exists, but not the signature; prove signing with the fake S3.
// - Its continuation tokens are DES-encrypted, which OpenSSL 3 offers only in its legacy provider:
//   run node with --openssl-legacy-provider, or every listing past 1,000 keys fails with 500.
//   startS3rver refuses to start without it rather than fail later in a confusing way.
// - Its listing order is not byte order ('a/x' comes before 'a-b'); bucket names need 3+ chars;
//   it ignores checksum headers.
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { S3Client } from '@aws-sdk/client-s3';
import { startService } from './service.mjs';

// The SDK warns on every Node before 22; Node 20 is this project's platform.
process.env.AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED ??= 'true';

const require = createRequire(import.meta.url);
const S3rver = require('s3rver');
const AWSAccount = require('s3rver/lib/models/account');

function legacyProviderLoaded() {
  try {
    crypto.createCipheriv('des', Buffer.alloc(8), Buffer.alloc(8));
    return true;
  } catch {
    return false;
  }
}

export async function startS3rver({
  buckets = ['test-bucket'],
  accessKeyId = 'S3RVER',
  secretAccessKey = 'S3RVER',
  port = 0,
  directory,
  silent = true,
} = {}) {
  if (!legacyProviderLoaded()) {
    throw new Error('s3rver needs DES for its continuation tokens: run node with --openssl-legacy-provider');
  }
  if (accessKeyId !== 'S3RVER' || secretAccessKey !== 'S3RVER') {
    AWSAccount.DUMMY_ACCOUNT.createKeyPair(accessKeyId, secretAccessKey);
  }
  const dir = directory ?? (await fs.mkdtemp(path.join(os.tmpdir(), 'bucketdesk-s3rver-')));
  await fs.mkdir(dir, { recursive: true });
  const server = new S3rver({
    address: '127.0.0.1',
    port,
    silent,
    directory: dir,
    configureBuckets: buckets.map((name) => ({ name })),
  });
  const addr = await server.run();
  const endpoint = `http://127.0.0.1:${addr.port}`;
  const client = new S3Client({
    region: 'us-east-1',
    endpoint,
    forcePathStyle: true,
    credentials: { accessKeyId, secretAccessKey },
  });
  let stopped = false;
  return {
    endpoint,
    port: addr.port,
    dir,
    client,
    server,
    async stop() {
      if (stopped) return;
      stopped = true;
      client.destroy();
      server.httpServer.closeAllConnections();
      await server.close();
      if (directory === undefined) await fs.rm(dir, { recursive: true, force: true });
    },
  };
}

// s3rver with one bucket and the service pointed at it (path style, s3rver's
// default keys); `env` adds or overrides service settings. stop() ends both.
export async function startServiceOnS3rver({ bucket = 'test-bucket', env = {} } = {}) {
  const s3 = await startS3rver({ buckets: [bucket] });
  let svc;
  try {
    svc = await startService({
      env: {
        AWS_REGION: 'us-east-1', S3_BUCKET: bucket, AWS_ENDPOINT_URL: s3.endpoint, AWS_USE_PATH_STYLE: 'true',
        AWS_ACCESS_KEY_ID: 'S3RVER', AWS_SECRET_ACCESS_KEY: 'S3RVER', ...env,
      },
    });
  } catch (e) {
    await s3.stop();
    throw e;
  }
  return { s3, svc, stop: async () => { await svc.stop(); await s3.stop(); } };
}
