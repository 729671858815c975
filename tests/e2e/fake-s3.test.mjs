// The fake S3 is what the other suites use to prove signatures, retries, paging and checksums,
// so it is checked here against an independent client (@aws-sdk/client-s3) and against raw
// requests signed with @smithy/signature-v4.
import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import crypto from 'node:crypto';
import zlib from 'node:zlib';
import fs from 'node:fs/promises';
import {
  S3Client, PutObjectCommand, GetObjectCommand, DeleteObjectCommand, ListObjectsV2Command,
  CreateMultipartUploadCommand, UploadPartCommand, CompleteMultipartUploadCommand,
  AbortMultipartUploadCommand, CopyObjectCommand, UploadPartCopyCommand, paginateListObjectsV2,
} from '@aws-sdk/client-s3';
import { SignatureV4 } from '@smithy/signature-v4';
import { Sha256 } from '@aws-crypto/sha256-js';
import { startFakeS3, patternBuffer } from './lib/fake-s3.mjs';
import { startS3rver } from './lib/s3rver.mjs';

process.env.AWS_SDK_JS_NODE_VERSION_SUPPORT_WARNING_DISABLED ??= 'true';

const BUCKET = 'test-bucket';
const MiB = 1024 * 1024;

function sdkClient(s3, { secretAccessKey = 'fake-secret', accessKeyId = 'AKIDFAKE', region = 'us-east-1', maxAttempts = 1 } = {}) {
  return new S3Client({
    region,
    endpoint: s3.endpoint,
    forcePathStyle: true,
    credentials: { accessKeyId, secretAccessKey },
    maxAttempts,
    retryMode: 'standard',
  });
}

function sha256Hex(body) {
  return crypto.createHash('sha256').update(body ?? '').digest('hex');
}
function crc32b64(buf) {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(zlib.crc32(buf) >>> 0);
  return b.toString('base64');
}

// A request signed by us, sent with Node's http, so that each part of it can be chosen or
// spoiled. `path` is sent as given (already percent-encoded); `tamper` edits the signed request.
async function signedRequest(s3, {
  method = 'GET', path, query = {}, headers = {}, body, host = `127.0.0.1:${s3.port}`,
  accessKeyId = 'AKIDFAKE', secretAccessKey = 'fake-secret', region = 'us-east-1', tamper, unsigned = {}, signingDate,
}) {
  const signer = new SignatureV4({ credentials: { accessKeyId, secretAccessKey }, region, service: 's3', sha256: Sha256, uriEscapePath: false });
  const buf = body === undefined ? undefined : Buffer.from(body);
  const req = {
    method, protocol: 'http:', hostname: host.replace(/:\d+$/, ''), path, query,
    headers: { host, 'x-amz-content-sha256': sha256Hex(buf), ...headers },
  };
  const signed = await signer.sign(req, signingDate ? { signingDate } : {});
  tamper?.(signed);
  const qs = Object.entries(signed.query ?? {}).map(([k, v]) => (v === null ? encodeURIComponent(k) : `${encodeURIComponent(k)}=${encodeURIComponent(v)}`)).join('&');
  return rawRequest(s3, { method: signed.method, path: signed.path + (qs ? `?${qs}` : ''), headers: { ...signed.headers, ...unsigned }, body: buf });
}

// Signed headers for a GET sent by hand (for streaming and connection checks).
async function signGet(s3, path, headers = {}) {
  const signer = new SignatureV4({ credentials: { accessKeyId: 'AKIDFAKE', secretAccessKey: 'fake-secret' }, region: 'us-east-1', service: 's3', sha256: Sha256, uriEscapePath: false });
  return signer.sign({ method: 'GET', protocol: 'http:', hostname: '127.0.0.1', path, query: {}, headers: { host: `127.0.0.1:${s3.port}`, 'x-amz-content-sha256': sha256Hex(''), ...headers } });
}

function rawRequest(s3, { method = 'GET', path, headers = {}, body, agent = false }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: s3.port, method, path, headers, agent }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks), complete: res.complete }));
      res.on('error', (err) => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks), complete: false, err }));
      res.on('aborted', () => {});
    });
    req.on('error', reject);
    req.end(body);
  });
}

function errorCode(res) {
  return /<Code>([^<]*)<\/Code>/.exec(res.body.toString())?.[1];
}

let s3;
let client;
before(async () => {
  s3 = await startFakeS3();
  client = sdkClient(s3);
});
after(async () => {
  client.destroy();
  await s3.stop();
});
beforeEach(() => s3.reset());

describe('signatures', () => {
  test('SDK requests are accepted and recorded, for keys that need encoding', async () => {
    const keys = ['plain.txt', 'dir/sub dir/file (1).txt', 'ünïcødé/日本.txt', "odd!*'()+=&?#%~.txt", 'a//b/./../c'];
    for (const key of keys) {
      await client.send(new PutObjectCommand({ Bucket: BUCKET, Key: key, Body: `body of ${key}`, ContentType: 'text/plain' }));
      const got = await client.send(new GetObjectCommand({ Bucket: BUCKET, Key: key }));
      assert.equal(await got.Body.transformToString(), `body of ${key}`);
      assert.equal(got.ContentType, 'text/plain');
    }
    assert.deepEqual(s3.listKeys(BUCKET), [...keys].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b))));
    assert.equal(s3.requests.length, 2 * keys.length);
    for (const r of s3.requests) {
      assert.equal(r.signatureOk, true, `${r.op} ${r.path}: ${r.signatureError}`);
      assert.equal(r.status, 200);
      assert.equal(r.style, 'path');
    }
    assert.deepEqual(s3.requests.map((r) => r.op), keys.flatMap(() => ['PutObject', 'GetObject']));
    assert.deepEqual(s3.requests.filter((r) => r.op === 'GetObject').map((r) => r.key), keys);
  });

  test('wrong credentials are refused with the S3 error and the request recorded', async () => {
    const cases = [
      { name: 'wrong secret', opts: { secretAccessKey: 'not-the-secret' }, status: 403, code: 'SignatureDoesNotMatch' },
      { name: 'unknown key id', opts: { accessKeyId: 'AKIDOTHER' }, status: 403, code: 'InvalidAccessKeyId' },
      { name: 'other region', opts: { region: 'eu-west-1' }, status: 400, code: 'AuthorizationHeaderMalformed' },
    ];
    for (const c of cases) {
      s3.reset();
      const bad = sdkClient(s3, c.opts);
      try {
        await assert.rejects(bad.send(new PutObjectCommand({ Bucket: BUCKET, Key: 'k', Body: 'x' })), (err) => {
          assert.equal(err.name, c.code, c.name);
          assert.equal(err.$metadata.httpStatusCode, c.status, c.name);
          assert.match(err.$metadata.requestId, /^[0-9A-F]{16}$/);
          assert.ok(err.$metadata.extendedRequestId, c.name);
          return true;
        });
      } finally {
        bad.destroy();
      }
      assert.equal(s3.requests.length, 1, c.name);
      assert.equal(s3.requests[0].signatureOk, false, c.name);
      assert.equal(s3.requests[0].errorCode, c.code, c.name);
      assert.deepEqual(s3.listKeys(BUCKET), [], `${c.name}: nothing stored`);
    }
  });

  test('a request changed after signing, or with unsigned parts, is refused', async () => {
    const base = { method: 'GET', path: `/${BUCKET}`, query: { 'list-type': '2', prefix: 'a' } };
    const cases = [
      { name: 'intact', req: base, status: 200 },
      { name: 'query changed', req: { ...base, tamper: (r) => { r.query.prefix = 'b'; } }, status: 403, code: 'SignatureDoesNotMatch' },
      { name: 'method changed', req: { ...base, path: `/${BUCKET}/k`, query: {}, tamper: (r) => { r.method = 'DELETE'; } }, status: 403, code: 'SignatureDoesNotMatch' },
      // The canonical path is the key encoded anew, whatever encoding the wire used.
      { name: 'key signed canonical, sent with a raw reserved byte', req: { ...base, path: `/${BUCKET}/a%21b`, query: {}, tamper: (r) => { r.path = `/${BUCKET}/a!b`; } }, status: 404, code: 'NoSuchKey', ok: true },
      { name: 'key signed in a non-canonical form', req: { ...base, path: `/${BUCKET}/a!b`, query: {} }, status: 403, code: 'SignatureDoesNotMatch' },
      { name: 'signed header changed', req: { ...base, headers: { 'x-amz-meta-a': '1' }, tamper: (r) => { r.headers['x-amz-meta-a'] = '2'; } }, status: 403, code: 'SignatureDoesNotMatch' },
      { name: 'unsigned x-amz header', req: { ...base, unsigned: { 'x-amz-meta-extra': '1' } }, status: 403, code: 'AccessDenied' },
      { name: 'no authorization', req: { ...base, tamper: (r) => { delete r.headers.authorization; } }, status: 403, code: 'AccessDenied' },
      { name: 'date changed', req: { ...base, tamper: (r) => { r.headers['x-amz-date'] = r.headers['x-amz-date'].replace(/\d\dZ$/, (x) => `${x[0] === '0' ? 1 : 0}${x.slice(1)}`); } }, status: 403, code: 'SignatureDoesNotMatch' },
      { name: 'date outside the scope', req: { ...base, tamper: (r) => { r.headers['x-amz-date'] = '20200101T000000Z'; } }, status: 400, code: 'AuthorizationHeaderMalformed' },
      { name: 'clock skew', req: { ...base, signingDate: new Date(Date.now() - 3600_000) }, status: 403, code: 'RequestTimeTooSkewed' },
      { name: 'virtual-hosted style', req: { ...base, path: '/', host: `${BUCKET}.localhost:${s3.port}` }, status: 200 },
    ];
    for (const c of cases) {
      s3.reset();
      const res = await signedRequest(s3, c.req);
      assert.equal(res.status, c.status, `${c.name}: ${res.body}`);
      assert.equal(s3.requests[0].signatureOk, c.ok ?? c.status === 200, c.name);
      if (c.code) {
        assert.equal(errorCode(res), c.code, c.name);
        assert.equal(res.headers['x-amz-request-id'], /<RequestId>([^<]*)</.exec(res.body.toString())[1], c.name);
        assert.equal(res.headers['x-amz-id-2'], /<HostId>([^<]*)</.exec(res.body.toString())[1], c.name);
      } else {
        assert.match(res.body.toString(), new RegExp(`<Name>${BUCKET}</Name>`), c.name);
      }
    }
    s3.reset();
    await signedRequest(s3, { path: '/', query: { 'list-type': '2' }, host: `${BUCKET}.localhost:${s3.port}` });
    assert.equal(s3.requests[0].style, 'virtual');
    assert.equal(s3.requests[0].bucket, BUCKET);
  });

  test('a body that does not match its declared hash or checksum is refused and not stored', async () => {
    const body = 'hello world';
    const cases = [
      { name: 'good crc32', headers: { 'x-amz-checksum-crc32': crc32b64(Buffer.from(body)) }, status: 200 },
      { name: 'wrong crc32', headers: { 'x-amz-checksum-crc32': crc32b64(Buffer.from('other')) }, status: 400, code: 'BadDigest' },
      { name: 'malformed crc32', headers: { 'x-amz-checksum-crc32': 'nope' }, status: 400, code: 'InvalidRequest' },
      { name: 'wrong content-md5', headers: { 'content-md5': crypto.createHash('md5').update('x').digest('base64') }, status: 400, code: 'BadDigest' },
      { name: 'payload hash of other bytes', headers: { 'x-amz-content-sha256': sha256Hex('other') }, status: 400, code: 'XAmzContentSHA256Mismatch' },
      { name: 'unsigned payload', headers: { 'x-amz-content-sha256': 'UNSIGNED-PAYLOAD' }, status: 200 },
    ];
    for (const c of cases) {
      s3.reset();
      const res = await signedRequest(s3, { method: 'PUT', path: `/${BUCKET}/k`, headers: c.headers, body });
      assert.equal(res.status, c.status, `${c.name}: ${res.body}`);
      if (c.code) {
        assert.equal(errorCode(res), c.code, c.name);
        assert.equal(s3.getObject(BUCKET, 'k'), undefined, c.name);
      } else {
        assert.equal(s3.getObject(BUCKET, 'k').body.toString(), body, c.name);
      }
    }
  });

  test('aws-chunked bodies are decoded and their trailer checksum checked', async () => {
    const data = Buffer.from('chunked body data');
    const make = (crc) => Buffer.concat([
      Buffer.from(`${data.length.toString(16)}\r\n`), data, Buffer.from(`\r\n0\r\nx-amz-checksum-crc32:${crc}\r\n\r\n`),
    ]);
    const headers = (enc) => ({
      'x-amz-content-sha256': 'STREAMING-UNSIGNED-PAYLOAD-TRAILER', 'content-encoding': 'aws-chunked',
      'x-amz-decoded-content-length': String(data.length), 'x-amz-trailer': 'x-amz-checksum-crc32', 'content-length': String(enc.length),
    });
    const good = make(crc32b64(data));
    assert.equal((await signedRequest(s3, { method: 'PUT', path: `/${BUCKET}/c`, headers: headers(good), body: good })).status, 200);
    assert.deepEqual(s3.getObject(BUCKET, 'c').body, data);
    const bad = make(crc32b64(Buffer.from('x')));
    const res = await signedRequest(s3, { method: 'PUT', path: `/${BUCKET}/d`, headers: headers(bad), body: bad });
    assert.equal(errorCode(res), 'BadDigest');
    assert.equal(s3.getObject(BUCKET, 'd'), undefined);
  });
});

describe('objects and listing', () => {
  test('GetObject reports the stored content type as it is, and errors for missing things', async () => {
    s3.putObject(BUCKET, 'none', 'a');
    s3.putObject(BUCKET, 'empty', 'b', { contentType: '' });
    s3.putObject(BUCKET, 'typed', 'c', { contentType: 'image/png' });
    const heads = {};
    for (const key of ['none', 'empty', 'typed']) {
      const res = await signedRequest(s3, { path: `/${BUCKET}/${key}` });
      assert.equal(res.status, 200);
      heads[key] = res.headers['content-type'];
      assert.equal(res.headers['content-length'], '1');
    }
    assert.deepEqual(heads, { none: undefined, empty: '', typed: 'image/png' });

    const missing = await signedRequest(s3, { path: `/${BUCKET}/nope` });
    assert.equal(missing.status, 404);
    assert.equal(errorCode(missing), 'NoSuchKey');
    const noBucket = await signedRequest(s3, { path: '/other-bucket', query: { 'list-type': '2' } });
    assert.equal(noBucket.status, 404);
    assert.equal(errorCode(noBucket), 'NoSuchBucket');
    await assert.rejects(client.send(new GetObjectCommand({ Bucket: BUCKET, Key: 'nope' })), { name: 'NoSuchKey' });
  });

  test('DeleteObject answers 204 whether or not the object exists', async () => {
    s3.putObject(BUCKET, 'gone', 'x');
    for (const key of ['gone', 'gone', 'never']) {
      const out = await client.send(new DeleteObjectCommand({ Bucket: BUCKET, Key: key }));
      assert.equal(out.$metadata.httpStatusCode, 204);
    }
    assert.deepEqual(s3.listKeys(BUCKET), []);
  });

  test('GetObject sends the CRC32 only when asked, and the SDK accepts it', async () => {
    const body = patternBuffer(3 * MiB + 7, 'abc');
    s3.putObject(BUCKET, 'big', body);
    const asked = await signedRequest(s3, { path: `/${BUCKET}/big`, headers: { 'x-amz-checksum-mode': 'ENABLED' } });
    assert.equal(asked.headers['x-amz-checksum-crc32'], crc32b64(body));
    assert.ok(asked.body.equals(body));
    const notAsked = await signedRequest(s3, { path: `/${BUCKET}/big` });
    assert.equal(notAsked.headers['x-amz-checksum-crc32'], undefined);
    const got = await client.send(new GetObjectCommand({ Bucket: BUCKET, Key: 'big', ChecksumMode: 'ENABLED' }));
    assert.equal(got.ChecksumCRC32, crc32b64(body));
    assert.ok(Buffer.from(await got.Body.transformToByteArray()).equals(body));
    s3.putObject(BUCKET, 'unsummed', 'x', { checksum: null });
    const none = await signedRequest(s3, { path: `/${BUCKET}/unsummed`, headers: { 'x-amz-checksum-mode': 'ENABLED' } });
    assert.equal(none.headers['x-amz-checksum-crc32'], undefined);
  });

  test('ListObjectsV2 pages in byte order under a prefix, page size settable', async () => {
    const keys = ['p/a', 'p/a-b', 'p/a/x', 'p/B', 'p/é', 'p/z', 'p/~', 'q/outside'];
    for (const k of keys) s3.putObject(BUCKET, k, Buffer.alloc(k.length));
    s3.setListPageSize(3);
    const pages = [];
    for await (const page of paginateListObjectsV2({ client }, { Bucket: BUCKET, Prefix: 'p/' })) pages.push(page);
    assert.deepEqual(pages.map((p) => (p.Contents ?? []).map((c) => c.Key)), [['p/B', 'p/a', 'p/a-b'], ['p/a/x', 'p/z', 'p/~'], ['p/é']]);
    assert.deepEqual(pages.map((p) => p.IsTruncated), [true, true, false]);
    assert.equal(pages[2].NextContinuationToken, undefined);
    for (const c of pages.flatMap((p) => p.Contents)) {
      assert.equal(c.Size, c.Key.length);
      assert.ok(c.LastModified instanceof Date && !Number.isNaN(c.LastModified.getTime()));
    }
    const lists = s3.requests.filter((r) => r.op === 'ListObjectsV2');
    assert.equal(lists[0].query['continuation-token'], undefined);
    assert.equal(lists[1].query['continuation-token'], pages[0].NextContinuationToken);
    assert.equal(lists[2].query['continuation-token'], pages[1].NextContinuationToken);

    const bad = await signedRequest(s3, { path: `/${BUCKET}`, query: { 'list-type': '2', 'continuation-token': 'garbage' } });
    assert.equal(bad.status, 400);
    assert.equal(errorCode(bad), 'InvalidArgument');
  });

  test('scripted pages come back verbatim, missing elements and all, then normal listing resumes', async () => {
    s3.putObject(BUCKET, 'real', 'x');
    s3.scriptList([
      { IsTruncated: true, NextContinuationToken: 'tok-2', Contents: [{ Key: 'a', Size: 1, LastModified: new Date('2024-05-01T12:34:56.120Z') }, { Key: 'b' }, { Size: 5, LastModified: 'not a date' }] },
      { IsTruncated: true, Contents: [{ Key: 'c', Size: 3 }] },
      '<?xml version="1.0"?><ListBucketResult><Contents><Key>raw</Key></Contents></ListBucketResult>',
    ]);
    const first = await signedRequest(s3, { path: `/${BUCKET}`, query: { 'list-type': '2' } });
    const xml1 = first.body.toString();
    assert.match(xml1, /<IsTruncated>true<\/IsTruncated><NextContinuationToken>tok-2<\/NextContinuationToken>/);
    assert.match(xml1, /<Contents><Key>a<\/Key><LastModified>2024-05-01T12:34:56.120Z<\/LastModified><Size>1<\/Size><\/Contents>/);
    assert.match(xml1, /<Contents><Key>b<\/Key><\/Contents><Contents><LastModified>not a date<\/LastModified><Size>5<\/Size><\/Contents>/);
    assert.doesNotMatch(xml1, /<Name>|<KeyCount>/);
    const second = await client.send(new ListObjectsV2Command({ Bucket: BUCKET, ContinuationToken: 'tok-2' }));
    assert.equal(second.IsTruncated, true);
    assert.equal(second.NextContinuationToken, undefined);
    assert.deepEqual(second.Contents.map((c) => c.Key), ['c']);
    const third = await signedRequest(s3, { path: `/${BUCKET}`, query: { 'list-type': '2' } });
    assert.equal(third.body.toString(), '<?xml version="1.0"?><ListBucketResult><Contents><Key>raw</Key></Contents></ListBucketResult>');
    const fourth = await client.send(new ListObjectsV2Command({ Bucket: BUCKET }));
    assert.deepEqual(fourth.Contents.map((c) => c.Key), ['real']);
    assert.deepEqual(s3.requests.map((r) => r.scripted), [0, 1, 2, undefined]);
    assert.equal(s3.requests[1].query['continuation-token'], 'tok-2');
  });
});

describe('multipart uploads', () => {
  async function upload(key, parts, { checksum = true } = {}) {
    const { UploadId } = await client.send(new CreateMultipartUploadCommand({ Bucket: BUCKET, Key: key, ContentType: 'video/mp4', ...(checksum ? { ChecksumAlgorithm: 'CRC32' } : {}) }));
    const done = [];
    for (let i = 0; i < parts.length; i++) {
      const out = await client.send(new UploadPartCommand({ Bucket: BUCKET, Key: key, UploadId, PartNumber: i + 1, Body: parts[i], ...(checksum ? { ChecksumAlgorithm: 'CRC32' } : {}) }));
      done.push({ PartNumber: i + 1, ETag: out.ETag, ...(checksum ? { ChecksumCRC32: out.ChecksumCRC32 } : {}) });
    }
    return { UploadId, done };
  }
  const complete = (key, UploadId, Parts) => client.send(new CompleteMultipartUploadCommand({ Bucket: BUCKET, Key: key, UploadId, MultipartUpload: { Parts } }));

  test('parts are assembled in order with a composite checksum and the content type of the start', async () => {
    const parts = [patternBuffer(5 * MiB, 'one'), patternBuffer(5 * MiB, 'two'), Buffer.from('tail')];
    const { UploadId, done } = await upload('movie.mp4', parts);
    assert.deepEqual(s3.pendingUploads(), [{ bucket: BUCKET, key: 'movie.mp4', uploadId: UploadId, parts: [1, 2, 3] }]);
    const out = await complete('movie.mp4', UploadId, done);
    assert.match(out.ETag, /^"[0-9a-f]{32}-3"$/);
    const stored = s3.getObject(BUCKET, 'movie.mp4');
    assert.ok(stored.body.equals(Buffer.concat(parts)));
    assert.equal(stored.contentType, 'video/mp4');
    const crcs = Buffer.concat(parts.map((p) => Buffer.from(crc32b64(p), 'base64')));
    assert.equal(stored.checksum, `${crc32b64(crcs)}-3`);
    assert.deepEqual(s3.pendingUploads(), []);
    const got = await signedRequest(s3, { path: `/${BUCKET}/movie.mp4`, headers: { 'x-amz-checksum-mode': 'ENABLED' } });
    assert.equal(got.headers['x-amz-checksum-crc32'], stored.checksum);
    assert.equal(got.headers['x-amz-checksum-type'], 'COMPOSITE');
  });

  test('a faulty completion is refused and leaves no object', async () => {
    const big = patternBuffer(5 * MiB, 'x');
    const cases = [
      { name: 'small middle part', parts: [big, Buffer.from('small'), big], edit: (d) => d, code: 'EntityTooSmall' },
      { name: 'wrong etag', parts: [big, Buffer.from('end')], edit: (d) => [d[0], { ...d[1], ETag: '"00000000000000000000000000000000"' }], code: 'InvalidPart' },
      { name: 'part never uploaded', parts: [big], edit: (d) => [...d, { ...d[0], PartNumber: 2 }], code: 'InvalidPart' },
      { name: 'missing part checksum', parts: [big, Buffer.from('end')], edit: (d) => [d[0], { PartNumber: 2, ETag: d[1].ETag }], code: 'InvalidPart' },
      { name: 'descending order', parts: [big, big], edit: (d) => [d[1], d[0]], code: 'InvalidPartOrder' },
    ];
    for (const c of cases) {
      s3.reset();
      const { UploadId, done } = await upload('f', c.parts);
      await assert.rejects(complete('f', UploadId, c.edit(done)), { name: c.code }, c.name);
      assert.equal(s3.getObject(BUCKET, 'f'), undefined, c.name);
      assert.equal(s3.pendingUploads().length, 1, c.name);
    }
  });

  test('abort drops the upload; later calls on it get NoSuchUpload', async () => {
    const { UploadId, done } = await upload('gone', [Buffer.from('x')], { checksum: false });
    const out = await client.send(new AbortMultipartUploadCommand({ Bucket: BUCKET, Key: 'gone', UploadId }));
    assert.equal(out.$metadata.httpStatusCode, 204);
    assert.deepEqual(s3.pendingUploads(), []);
    await assert.rejects(complete('gone', UploadId, done), { name: 'NoSuchUpload' });
    await assert.rejects(client.send(new AbortMultipartUploadCommand({ Bucket: BUCKET, Key: 'gone', UploadId })), { name: 'NoSuchUpload' });
  });
});

describe('conditional copies', () => {
  const copy = (Key, extra = {}) => client.send(new CopyObjectCommand({ Bucket: BUCKET, Key, CopySource: `${BUCKET}/src`, ...extra }));

  test('If-None-Match: * on a copy or a completion is honoured, ignored or refused as set; the source pin always holds', async () => {
    for (const mode of ['honour', 'ignore', 'refuse']) {
      s3.reset();
      s3.setConditionalWrites(mode);
      s3.putObject(BUCKET, 'src', 'new');
      s3.putObject(BUCKET, 'taken', 'old');
      const onTaken = copy('taken', { IfNoneMatch: '*' });
      const onFree = copy('free', { IfNoneMatch: '*' });
      if (mode === 'honour') {
        await assert.rejects(onTaken, (e) => e.$metadata.httpStatusCode === 412 && e.name === 'PreconditionFailed');
        assert.match((await onFree).CopyObjectResult.ETag, /^"[0-9a-f]{32}"$/);
      } else if (mode === 'ignore') {
        await onTaken;
        await onFree;
      } else {
        await assert.rejects(onTaken, (e) => e.$metadata.httpStatusCode === 501 && e.name === 'NotImplemented');
        await assert.rejects(onFree, (e) => e.$metadata.httpStatusCode === 501);
      }
      assert.equal(s3.getObject(BUCKET, 'taken').body.toString(), mode === 'ignore' ? 'new' : 'old', mode);
      assert.equal(s3.getObject(BUCKET, 'free')?.body.toString(), mode === 'refuse' ? undefined : 'new', mode);
      await copy('plain');  // without the condition every mode copies
      assert.equal(s3.getObject(BUCKET, 'plain').body.toString(), 'new', mode);

      const { UploadId } = await client.send(new CreateMultipartUploadCommand({ Bucket: BUCKET, Key: 'taken' }));
      const etag = s3.getObject(BUCKET, 'src').etag;
      const part = (CopySourceIfMatch) => client.send(new UploadPartCopyCommand({ Bucket: BUCKET, Key: 'taken', UploadId, PartNumber: 1, CopySource: `${BUCKET}/src`, CopySourceIfMatch }));
      await assert.rejects(part('"0123"'), (e) => e.$metadata.httpStatusCode === 412, mode);
      await assert.rejects(copy('pinned', { CopySourceIfMatch: '"0123"' }), (e) => e.$metadata.httpStatusCode === 412, mode);
      const p = await part(etag);
      const done = client.send(new CompleteMultipartUploadCommand({ Bucket: BUCKET, Key: 'taken', UploadId, IfNoneMatch: '*', MultipartUpload: { Parts: [{ PartNumber: 1, ETag: p.CopyPartResult.ETag }] } }));
      if (mode === 'ignore') await done;
      else await assert.rejects(done, (e) => e.$metadata.httpStatusCode === (mode === 'honour' ? 412 : 501), mode);
      assert.equal(s3.getObject(BUCKET, 'taken').body.toString(), mode === 'ignore' ? 'new' : 'old', mode);
    }
  });
});

describe('fault injection', () => {
  test('error replies: retried statuses, then success; ids and elements as asked', async () => {
    s3.putObject(BUCKET, 'k', 'v');
    s3.inject({ op: 'GetObject', times: 2, status: 503 });
    const retrying = sdkClient(s3, { maxAttempts: 3 });
    try {
      const got = await retrying.send(new GetObjectCommand({ Bucket: BUCKET, Key: 'k' }));
      assert.equal(await got.Body.transformToString(), 'v');
    } finally {
      retrying.destroy();
    }
    assert.deepEqual(s3.requests.map((r) => [r.op, r.status, r.errorCode]), [['GetObject', 503, 'SlowDown'], ['GetObject', 503, 'SlowDown'], ['GetObject', 200, undefined]]);

    s3.inject({ op: 'ListObjectsV2', status: 403, code: 'X', message: 'Y', requestId: 'R', hostId: 'H' });
    const res = await signedRequest(s3, { path: `/${BUCKET}`, query: { 'list-type': '2' } });
    assert.equal(res.status, 403);
    assert.equal(res.headers['x-amz-request-id'], 'R');
    assert.equal(res.headers['x-amz-id-2'], 'H');
    assert.match(res.body.toString(), /<Error><Code>X<\/Code><Message>Y<\/Message><RequestId>R<\/RequestId><HostId>H<\/HostId><\/Error>/);

    s3.inject({ status: 500, code: null, message: null, requestId: null, hostId: null });
    const bare = await signedRequest(s3, { path: `/${BUCKET}/k` });
    assert.equal(bare.status, 500);
    assert.equal(bare.headers['x-amz-request-id'], undefined);
    assert.equal(bare.headers['x-amz-id-2'], undefined);
    assert.match(bare.body.toString(), /<Error><\/Error>/);

    s3.inject({ op: 'CompleteMultipartUpload', status: 500, code: 'InternalError', errorWith200: true });
    const { UploadId } = await client.send(new CreateMultipartUploadCommand({ Bucket: BUCKET, Key: 'm' }));
    await assert.rejects(client.send(new CompleteMultipartUploadCommand({ Bucket: BUCKET, Key: 'm', UploadId, MultipartUpload: { Parts: [{ PartNumber: 1, ETag: '"x"' }] } })), { name: 'InternalError' });
  });

  test('faults match by op, key and part number, and are used up', async () => {
    const { UploadId } = await client.send(new CreateMultipartUploadCommand({ Bucket: BUCKET, Key: 'm' }));
    s3.inject({ op: 'UploadPart', partNumber: 2, status: 500 });
    s3.inject({ op: 'GetObject', key: 'other', status: 500 });
    const statuses = [];
    for (const n of [1, 2, 3, 2]) {
      const res = await signedRequest(s3, { method: 'PUT', path: `/${BUCKET}/m`, query: { partNumber: String(n), uploadId: UploadId }, body: 'p' });
      statuses.push(res.status);
    }
    assert.deepEqual(statuses, [200, 500, 200, 200]);
    s3.putObject(BUCKET, 'k', 'v');
    assert.equal((await signedRequest(s3, { path: `/${BUCKET}/k` })).status, 200);
    assert.equal((await signedRequest(s3, { path: `/${BUCKET}/other` })).status, 500);
    s3.inject({ op: 'GetObject', times: Infinity, status: 500 });
    s3.clearFaults();
    assert.equal((await signedRequest(s3, { path: `/${BUCKET}/k` })).status, 200);
  });

  test('a wrongly signed request consumes no fault', async () => {
    s3.putObject(BUCKET, 'k', 'v');
    s3.inject({ op: 'GetObject', status: 500 });
    assert.equal((await signedRequest(s3, { path: `/${BUCKET}/k`, secretAccessKey: 'bad' })).status, 403);
    assert.equal((await signedRequest(s3, { path: `/${BUCKET}/k` })).status, 500);
  });

  test('GetObject reply shaping', async () => {
    const body = patternBuffer(1000, 'xyz');
    s3.putObject(BUCKET, 'k', body, { contentType: 'text/plain' });
    const get = (headers) => signedRequest(s3, { path: `/${BUCKET}/k`, headers });

    for (const n of [0, 100]) {
      s3.inject({ op: 'GetObject', cutBodyAfter: n });
      const cut = await get();
      assert.equal(cut.headers['content-length'], '1000');
      assert.ok(cut.body.equals(body.subarray(0, n)), `cut after ${n}`);
      assert.equal(cut.complete, false);
      assert.equal(s3.requests.at(-1).serverClosed, true);
      assert.equal(s3.requests.at(-1).closedEarly, false);
    }

    s3.inject({ op: 'GetObject', noContentLength: true });
    const chunked = await get();
    assert.equal(chunked.headers['content-length'], undefined);
    assert.equal(chunked.headers['transfer-encoding'], 'chunked');
    assert.ok(chunked.body.equals(body));

    s3.inject({ op: 'GetObject', badChecksum: true });
    assert.notEqual((await get()).headers['x-amz-checksum-crc32'], crc32b64(body));
    s3.inject({ op: 'GetObject', badChecksum: true });
    const sdkBad = await client.send(new GetObjectCommand({ Bucket: BUCKET, Key: 'k', ChecksumMode: 'ENABLED' }));
    await assert.rejects(sdkBad.Body.transformToByteArray(), /Checksum mismatch/i);

    s3.inject({ op: 'GetObject', multipartChecksum: true });
    assert.match((await get()).headers['x-amz-checksum-crc32'], /^[A-Za-z0-9+/]{6}==-\d+$/);
    s3.inject({ op: 'GetObject', multipartChecksum: 'abcd-7' });
    assert.equal((await get()).headers['x-amz-checksum-crc32'], 'abcd-7');

    s3.inject({ op: 'GetObject', contentType: null });
    assert.equal((await get()).headers['content-type'], undefined);
    s3.inject({ op: 'GetObject', contentType: '' });
    assert.equal((await get()).headers['content-type'], '');
    assert.equal((await get()).headers['content-type'], 'text/plain');
  });

  test('delays, slow streams, hangs and resets', async () => {
    const body = patternBuffer(4000, 'q');
    s3.putObject(BUCKET, 'k', body);
    const timed = async (fault, headers) => {
      s3.inject({ op: 'GetObject', ...fault });
      const t0 = Date.now();
      const res = await signedRequest(s3, { path: `/${BUCKET}/k`, headers });
      return { res, ms: Date.now() - t0 };
    };
    const delayed = await timed({ delayMs: 300 });
    assert.ok(delayed.ms >= 280, `delay took ${delayed.ms} ms`);
    assert.ok(delayed.res.body.equals(body));
    const slow = await timed({ streamChunkBytes: 1000, streamIntervalMs: 100 });
    assert.ok(slow.ms >= 280, `slow stream took ${slow.ms} ms`);
    assert.ok(slow.res.body.equals(body));
    const bodyDelay = await timed({ bodyDelayMs: 300 });
    assert.ok(bodyDelay.ms >= 280);
    assert.ok(bodyDelay.res.body.equals(body));

    s3.inject({ op: 'GetObject', resetConnection: true });
    await assert.rejects(signedRequest(s3, { path: `/${BUCKET}/k` }), { code: 'ECONNRESET' });

    s3.inject({ op: 'GetObject', hangMs: 300 });
    const t0 = Date.now();
    await assert.rejects(signedRequest(s3, { path: `/${BUCKET}/k` }), { code: 'ECONNRESET' });
    assert.ok(Date.now() - t0 >= 280);
    assert.equal(s3.requests.at(-1).status, undefined);
    assert.equal(s3.requests.at(-1).serverClosed, true);
  });

  test('a client that goes away mid-reply is recorded as closedEarly', async () => {
    const signed = await signGet(s3, `/${BUCKET}/k`);
    s3.putObject(BUCKET, 'k', patternBuffer(1000, 'z'));
    s3.inject({ op: 'GetObject', streamChunkBytes: 100, streamIntervalMs: 50 });
    await new Promise((resolve, reject) => {
      const r = http.request({ host: '127.0.0.1', port: s3.port, path: signed.path, headers: signed.headers, agent: false }, (res) => {
        res.once('data', () => { r.destroy(); resolve(); });
      });
      r.on('error', () => {});
      r.end();
      setTimeout(() => reject(new Error('no data')), 5000).unref();
    });
    for (let i = 0; i < 100 && s3.requests[0]?.endedAt === undefined; i++) await new Promise((r) => setTimeout(r, 10));
    assert.equal(s3.requests[0].closedEarly, true);
    assert.equal(s3.requests[0].status, 200);
  });
});

describe('connections and streaming', () => {
  test('open connections are counted and can be dropped', async () => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 2 });
    try {
      s3.putObject(BUCKET, 'k', 'v');
      const signed = await signGet(s3, `/${BUCKET}/k`);
      const before = s3.connections();
      await Promise.all([0, 1].map(() => rawRequest(s3, { path: signed.path, headers: signed.headers, agent })));
      assert.equal(s3.connections() - before, 2);
      s3.dropConnections();
      for (let i = 0; i < 100 && s3.connections() > 0; i++) await new Promise((r) => setTimeout(r, 10));
      assert.equal(s3.connections(), 0);
    } finally {
      agent.destroy();
    }
  });

  test('a large object streams whole and intact', async (t) => {
    const size = 64 * MiB + 3;
    s3.putObject(BUCKET, 'large', { size, pattern: 'large-object-pattern' });
    const signed = await signGet(s3, `/${BUCKET}/large`, { 'x-amz-checksum-mode': 'ENABLED' });
    const t0 = process.hrtime.bigint();
    const { received, crc, headers } = await new Promise((resolve, reject) => {
      http.get({ host: '127.0.0.1', port: s3.port, path: signed.path, headers: signed.headers, agent: false }, (res) => {
        let n = 0;
        let c = 0;
        res.on('data', (d) => { n += d.length; c = zlib.crc32(d, c); });
        res.on('end', () => resolve({ received: n, crc: c >>> 0, headers: res.headers }));
        res.on('error', reject);
      }).on('error', reject);
    });
    const secs = Number(process.hrtime.bigint() - t0) / 1e9;
    assert.equal(received, size);
    assert.equal(headers['content-length'], String(size));
    const b = Buffer.alloc(4);
    b.writeUInt32BE(crc);
    assert.equal(headers['x-amz-checksum-crc32'], b.toString('base64'));
    t.diagnostic(`streamed ${(size / MiB / secs).toFixed(0)} MiB/s`);
  });
});

describe('s3rver helper', () => {
  test('serves its buckets with the given credentials, pages past 1,000 keys, and cleans up', async () => {
    const s = await startS3rver({ buckets: ['bucket-one', 'bucket-two'], accessKeyId: 'AKIDS3RVER', secretAccessKey: 'other-secret' });
    let dir;
    try {
      dir = s.dir;
      assert.match(s.endpoint, /^http:\/\/127\.0\.0\.1:\d+$/);
      const keys = Array.from({ length: 1001 }, (_, i) => `k/${String(i).padStart(4, '0')}`);
      for (let i = 0; i < keys.length; i += 25) {
        await Promise.all(keys.slice(i, i + 25).map((Key) => s.client.send(new PutObjectCommand({ Bucket: 'bucket-one', Key, Body: 'x' }))));
      }
      const listed = [];
      let pages = 0;
      for await (const page of paginateListObjectsV2({ client: s.client }, { Bucket: 'bucket-one' })) {
        pages++;
        listed.push(...(page.Contents ?? []).map((c) => c.Key));
      }
      assert.equal(pages, 2);
      assert.deepEqual(listed.sort(), keys);
      const other = await s.client.send(new ListObjectsV2Command({ Bucket: 'bucket-two' }));
      assert.equal(other.KeyCount, 0);
      const stranger = new S3Client({ region: 'us-east-1', endpoint: s.endpoint, forcePathStyle: true, credentials: { accessKeyId: 'AKIDUNKNOWN', secretAccessKey: 'x' }, maxAttempts: 1 });
      try {
        await assert.rejects(stranger.send(new ListObjectsV2Command({ Bucket: 'bucket-one' })), { name: 'InvalidAccessKeyId' });
      } finally {
        stranger.destroy();
      }
    } finally {
      await s.stop();
    }
    await assert.rejects(fs.stat(dir), { code: 'ENOENT' });
  });
});
