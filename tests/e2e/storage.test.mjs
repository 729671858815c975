// The storage client on the wire, driven through the s3drive tool: signatures
// checked by the project's fake S3, retries, cancellation, cut bodies and
// checksums; and the main paths against a real store.
import { describe, test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { GetObjectCommand } from '@aws-sdk/client-s3';
import { startFakeS3, patternBuffer } from './lib/fake-s3.mjs';
import { startStoreBucket } from './lib/store.mjs';

const build = path.resolve(process.env.BUCKETDESK_BUILD ?? '../../build/release');
const drive = path.join(build, 's3drive');

let tmp;
before(async () => {
  tmp = await fs.mkdtemp(path.join(os.tmpdir(), 'bd-storage-e2e-'));
});
after(async () => {
  await fs.rm(tmp, { recursive: true, force: true });
});

// Runs s3drive; resolves with {code, out, err, ms, error, kind} (never rejects).
function s3drive(args, env, { timeoutMs = 60000 } = {}) {
  const started = Date.now();
  return new Promise((resolve) => {
    execFile(
      drive,
      args,
      {
        env: {
          PATH: process.env.PATH,
          HOME: tmp, // no ~/.aws of the machine
          AWS_REGION: 'us-east-1',
          S3_BUCKET: 'test-bucket',
          ...env,
        },
        timeout: timeoutMs,
        maxBuffer: 64 << 20,
      },
      (e, stdout, stderr) => {
        const error = /^ERROR (.*)$/m.exec(stdout)?.[1];
        const kind = /^KIND (.*)$/m.exec(stdout)?.[1];
        resolve({ code: e ? e.code : 0, out: stdout, err: stderr, ms: Date.now() - started, error, kind });
      },
    );
  });
}

function crc32b64(buf) {
  const v = zlib.crc32 ? zlib.crc32(buf) : null;
  if (v === null) return null;
  const b = Buffer.alloc(4);
  b.writeUInt32BE(v >>> 0);
  return b.toString('base64');
}

describe('storage client against the fake S3', () => {
  let s3;
  let env;
  before(async () => {
    s3 = await startFakeS3({ accessKeyId: 'AKIDFAKE', secretAccessKey: 'fake-secret', region: 'us-east-1' });
    env = { AWS_ENDPOINT_URL: s3.endpoint, AWS_ACCESS_KEY_ID: 'AKIDFAKE', AWS_SECRET_ACCESS_KEY: 'fake-secret' };
  });
  after(async () => {
    await s3?.stop();
  });
  beforeEach(() => s3.reset());

  test('put, get, list and delete are signed and land as sent', async () => {
    const key = 'dir/a b+c~ü (1).txt';
    const content = Buffer.from('hello, bucket\n'.repeat(1000));
    const file = path.join(tmp, 'small.txt');
    await fs.writeFile(file, content);

    // Keys and secret with white space around them are used trimmed.
    const spaced = { ...env, AWS_ACCESS_KEY_ID: ' AKIDFAKE\t', AWS_SECRET_ACCESS_KEY: ' fake-secret ' };
    let r = await s3drive(['put', key, file, 'text/plain; charset=utf-8'], spaced);
    assert.equal(r.code, 0, r.out + r.err);
    const stored = s3.getObject('test-bucket', key);
    assert.ok(stored, 'object stored');
    assert.deepEqual(stored.body, content);
    assert.equal(stored.contentType, 'text/plain; charset=utf-8');

    const out = path.join(tmp, 'small.out');
    r = await s3drive(['get', key, out], env);
    assert.equal(r.code, 0, r.out + r.err);
    assert.deepEqual(await fs.readFile(out), content);
    assert.match(r.out, new RegExp(`contentLength=${content.length} `));

    r = await s3drive(['list', 'dir/'], env);
    assert.equal(r.code, 0, r.out + r.err);
    assert.match(r.out, new RegExp(`^KEY ${key.replace(/[()+]/g, '\\$&')} ${content.length}$`, 'm'));

    r = await s3drive(['delete', key], env);
    assert.equal(r.code, 0, r.out + r.err);
    assert.equal(s3.getObject('test-bucket', key), undefined);

    const ops = s3.requests.map((q) => q.op);
    assert.deepEqual(ops, ['PutObject', 'GetObject', 'ListObjectsV2', 'DeleteObject']);
    for (const q of s3.requests) {
      assert.equal(q.signatureOk, true, `${q.op}: ${q.signatureError}`);
      assert.equal(q.style, 'path');
    }
    const put = s3.requests[0];
    if (crc32b64(content)) assert.equal(put.headers['x-amz-checksum-crc32'], crc32b64(content));
    assert.equal(put.headers['content-length'], String(content.length));
    assert.equal(put.headers['transfer-encoding'], undefined);
    assert.equal(s3.requests[1].headers['x-amz-checksum-mode'], 'ENABLED');
    assert.equal(s3.requests[2].query.prefix, 'dir/');
    assert.equal(s3.requests[2].query['list-type'], '2');
  });

  test('a listing without a prefix sends no prefix parameter and follows continuation tokens', async () => {
    for (let i = 0; i < 5; i++) s3.putObject('test-bucket', `k${i}`, `v${i}`);
    s3.setListPageSize(2);
    const r = await s3drive(['list'], env);
    assert.equal(r.code, 0, r.out + r.err);
    assert.match(r.out, /OK keys=5 pages=3/);
    const lists = s3.requests.filter((q) => q.op === 'ListObjectsV2');
    assert.equal(lists.length, 3);
    assert.ok(!('prefix' in lists[0].query), JSON.stringify(lists[0].query));
    assert.ok(!('continuation-token' in lists[0].query));
    assert.ok(lists[1].query['continuation-token']);
  });

  test('session token is sent and signed', async () => {
    const tok = await startFakeS3({ accessKeyId: 'AKIDFAKE', secretAccessKey: 'fake-secret', sessionToken: 'TOKEN/+=1' });
    try {
      const e = { AWS_ENDPOINT_URL: tok.endpoint, AWS_ACCESS_KEY_ID: 'AKIDFAKE', AWS_SECRET_ACCESS_KEY: 'fake-secret' };
      let r = await s3drive(['list'], { ...e, AWS_SESSION_TOKEN: ' TOKEN/+=1 ' });
      assert.equal(r.code, 0, r.out + r.err);
      r = await s3drive(['list'], e);
      assert.equal(r.code, 1);
      assert.match(r.error, /^operation error S3: ListObjectsV2, https response error StatusCode: 403, /);
    } finally {
      await tok.stop();
    }
  });

  test('multipart upload sends CRC32 on every part and completes', async () => {
    const size = 12 * 1024 * 1024 + 17;
    const content = patternBuffer(size);
    const file = path.join(tmp, 'big.bin');
    await fs.writeFile(file, content);
    const r = await s3drive(['mpu', 'big.bin', file, String(5 * 1024 * 1024)], env);
    assert.equal(r.code, 0, r.out + r.err);
    assert.match(r.out, /OK bytes=12582929 parts=3/);
    const stored = s3.getObject('test-bucket', 'big.bin');
    assert.ok(stored.body.equals(content));
    assert.deepEqual(s3.pendingUploads(), []);
    const create = s3.requests.find((q) => q.op === 'CreateMultipartUpload');
    assert.equal(create.headers['x-amz-checksum-algorithm'], 'CRC32');
    const parts = s3.requests.filter((q) => q.op === 'UploadPart');
    assert.equal(parts.length, 3);
    for (const p of parts) {
      assert.ok(p.headers['x-amz-checksum-crc32'], 'part checksum');
      assert.equal(p.signatureOk, true, p.signatureError);
    }
    // A reading of the whole object checks nothing (composite checksum) but warns once.
    const g = await s3drive(['get', 'big.bin'], env);
    assert.equal(g.code, 0, g.out + g.err);
    assert.match(g.err, /^SDK \d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d WARN Skipped validation of multipart checksum\.$/m);
  });

  test('a 503 twice then success succeeds on the third attempt', async () => {
    s3.putObject('test-bucket', 'k', 'value');
    s3.inject({ op: 'GetObject', status: 503, code: 'SlowDown', times: 2 });
    const r = await s3drive(['get', 'k'], env);
    assert.equal(r.code, 0, r.out + r.err);
    assert.equal(s3.requests.filter((q) => q.op === 'GetObject').length, 3);
  });

  test('a 503 three times fails with the attempts text', async () => {
    s3.putObject('test-bucket', 'k', 'value');
    s3.inject({ op: 'GetObject', status: 503, code: 'SlowDown', message: 'Please reduce your request rate.',
      requestId: 'REQ503', hostId: 'HOST503', times: 3 });
    const r = await s3drive(['get', 'k'], env);
    assert.equal(r.code, 1);
    assert.equal(r.error, 'operation error S3: GetObject, exceeded maximum number of attempts, 3, https response error ' +
      'StatusCode: 503, RequestID: REQ503, HostID: HOST503, api error SlowDown: Please reduce your request rate.');
    assert.equal(s3.requests.filter((q) => q.op === 'GetObject').length, 3);
  });

  test('AWS_MAX_ATTEMPTS bounds the attempts', async () => {
    s3.inject({ op: 'DeleteObject', status: 500, code: 'InternalError', message: 'x', requestId: 'R', hostId: 'H', times: 5 });
    const r = await s3drive(['delete', 'k'], { ...env, AWS_MAX_ATTEMPTS: '1' });
    assert.equal(r.code, 1);
    assert.equal(r.error, 'operation error S3: DeleteObject, exceeded maximum number of attempts, 1, https response error ' +
      'StatusCode: 500, RequestID: R, HostID: H, api error InternalError: x');
    assert.equal(s3.requests.length, 1);
  });

  test('a missing object is NoSuchKey by kind', async () => {
    const r = await s3drive(['get', 'no/such'], env);
    assert.equal(r.code, 1);
    assert.equal(r.kind, 'nosuchkey');
    assert.match(r.error, /^operation error S3: GetObject, https response error StatusCode: 404, RequestID: [^,]+, HostID: [^,]+, NoSuchKey: $/);
    assert.equal(s3.requests.length, 1);
  });

  test('a deadline during a request ends it at once with the canceled text', async () => {
    s3.putObject('test-bucket', 'k', 'value');
    s3.inject({ op: 'GetObject', hangMs: 20000 });
    const r = await s3drive(['--timeout', '300', 'get', 'k'], env);
    assert.equal(r.code, 1);
    assert.equal(r.error, 'operation error S3: GetObject, canceled, context deadline exceeded');
    assert.equal(r.kind, 'deadline');
    assert.ok(r.ms < 5000, `took ${r.ms} ms`);
  });

  test('a deadline while waiting to retry gives the request canceled text', async () => {
    // Ten attempts, answered at once, with random waits of up to 2, 4, 8 ... s
    // between them: a deadline of 300 ms almost always ends during a wait.
    s3.inject({ op: 'DeleteObject', status: 503, times: Infinity });
    const r = await s3drive(['--timeout', '300', 'delete', 'k'], { ...env, AWS_MAX_ATTEMPTS: '10' });
    assert.equal(r.code, 1);
    assert.ok(r.ms < 5000, `took ${r.ms} ms`);
    const last = s3.requests.at(-1);
    if (last.closedEarly) {
      // The rare case: the deadline fell inside a request.
      assert.equal(r.error, 'operation error S3: DeleteObject, canceled, context deadline exceeded');
    } else {
      assert.equal(r.error, 'operation error S3: DeleteObject, request canceled, context deadline exceeded');
    }
  });

  test('a body cut short fails the read', async () => {
    s3.putObject('test-bucket', 'k', { size: 100000, pattern: 'abc' });
    s3.inject({ op: 'GetObject', cutBodyAfter: 1000 });
    const r = await s3drive(['get', 'k'], env);
    assert.equal(r.code, 1);
    assert.equal(r.error, 'unexpected EOF');
    assert.match(r.out, /^READ 1000$/m);
  });

  test('a chunked body is read and checked', async () => {
    const body = patternBuffer(300000);
    s3.putObject('test-bucket', 'k', body);
    s3.inject({ op: 'GetObject', noContentLength: true });
    const out = path.join(tmp, 'chunked.out');
    const r = await s3drive(['get', 'k', out], env);
    assert.equal(r.code, 0, r.out + r.err);
    assert.ok((await fs.readFile(out)).equals(body));
  });

  test('a wrong checksum fails at the end of the body', async () => {
    s3.putObject('test-bucket', 'k', 'some content');
    s3.inject({ op: 'GetObject', badChecksum: true });
    const r = await s3drive(['get', 'k'], env);
    assert.equal(r.code, 1);
    assert.equal(r.kind, 'checksum');
    assert.match(r.error, /^checksum did not match: algorithm CRC32, expect \S+, actual \S+$/);
    assert.match(r.out, /^READ 12$/m);
  });

  test('no checksum in the reply is read with a warning', async () => {
    s3.putObject('test-bucket', 'k', 'x', { checksum: null });
    const r = await s3drive(['get', 'k'], env);
    assert.equal(r.code, 0, r.out + r.err);
    assert.match(r.err, / WARN Response has no supported checksum\. Not validating response payload\.$/m);
  });

  test('a refused connection is retried and reported as a send failure', async () => {
    const r = await s3drive(['delete', 'k'], { ...env, AWS_ENDPOINT_URL: 'http://127.0.0.1:1' });
    assert.equal(r.code, 1);
    assert.match(r.error, /^operation error S3: DeleteObject, exceeded maximum number of attempts, 3, request send failed, Delete "http:\/\/127\.0\.0\.1:1\/test-bucket\/k": dial tcp 127\.0\.0\.1:1: /);
  });

  test('no credentials anywhere: the request is not sent and the sources are named', async () => {
    const r = await s3drive(['list'], { AWS_ENDPOINT_URL: s3.endpoint });
    assert.equal(r.code, 1);
    assert.match(r.error, /^operation error S3: ListObjectsV2, failed to retrieve credentials, no valid credential sources found, tried EnvConfigCredentials/);
    assert.equal(s3.requests.length, 0);
  });

  test('a profile that does not exist fails the load', async () => {
    const r = await s3drive(['list'], { AWS_ENDPOINT_URL: s3.endpoint, AWS_PROFILE: 'ghost' });
    assert.equal(r.code, 1);
    assert.equal(r.error, 'load aws config: failed to get shared config profile, ghost');
    assert.equal(s3.requests.length, 0);
  });

  test('the profile from the shared credentials file signs the requests', async () => {
    const credsFile = path.join(tmp, 'credentials');
    await fs.writeFile(credsFile, '[dev]\naws_access_key_id = AKIDFAKE\naws_secret_access_key = fake-secret\n');
    const r = await s3drive(['list'], { AWS_ENDPOINT_URL: s3.endpoint, AWS_PROFILE: 'dev', AWS_SHARED_CREDENTIALS_FILE: credsFile });
    assert.equal(r.code, 0, r.out + r.err);
    assert.equal(s3.requests[0].signatureOk, true);
  });

  test('AWS_ENDPOINT_URL_S3 applies when AWS_ENDPOINT_URL is empty', async () => {
    const r = await s3drive(['list'], { ...env, AWS_ENDPOINT_URL: ' ', AWS_ENDPOINT_URL_S3: s3.endpoint });
    assert.equal(r.code, 0, r.out + r.err);
    assert.equal(s3.requests.length, 1);
  });
});

describe('storage client against a real store', () => {
  let srv;
  let env;
  before(async () => {
    srv = await startStoreBucket();
    env = { ...srv.env };
  });
  after(async () => {
    await srv?.stop();
  });

  test('objects written by the client read back through the AWS SDK', async () => {
    const content = patternBuffer(6 * 1024 * 1024 + 3);
    const file = path.join(tmp, 'store.bin');
    await fs.writeFile(file, content);
    let r = await s3drive(['put', 'one/put.bin', file, 'application/octet-stream'], env);
    assert.equal(r.code, 0, r.out + r.err);
    r = await s3drive(['mpu', 'one/mpu.bin', file], env);
    assert.equal(r.code, 0, r.out + r.err);
    for (const key of ['one/put.bin', 'one/mpu.bin']) {
      const got = await srv.client.send(new GetObjectCommand({ Bucket: srv.bucket, Key: key }));
      const bytes = Buffer.from(await got.Body.transformToByteArray());
      assert.ok(bytes.equals(content), key);
    }
    r = await s3drive(['list', 'one/'], env);
    assert.equal(r.code, 0, r.out + r.err);
    assert.match(r.out, /OK keys=2 /);
    const out = path.join(tmp, 'store.out');
    r = await s3drive(['get', 'one/mpu.bin', out], env);
    assert.equal(r.code, 0, r.out + r.err);
    assert.ok((await fs.readFile(out)).equals(content));
    r = await s3drive(['delete', 'one/put.bin'], env);
    assert.equal(r.code, 0);
    r = await s3drive(['get', 'one/put.bin'], env);
    assert.equal(r.kind, 'nosuchkey');
  });
});
