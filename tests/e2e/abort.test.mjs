// A multipart upload cut off while its parts are at the store is aborted there
// all the same: after the client went away, and after the upload deadline
// passed. The fake S3 holds every part without answering, so the upload is
// mid-way when it is cut off; the AbortMultipartUpload must then reach it.
import { test, describe, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import net from 'node:net';
import { formBody, onFakeS3 } from './lib/suites.mjs';

const MiB = 1024 * 1024;
const PART = 5 * MiB;
// Shortens the five-minute upload deadline; a test aid, read by the service
// only for this purpose.
const DEADLINE_MS = 3000;

// Polls `fn` until it returns a truthy value; fails after `ms`.
async function until(fn, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

describe('a multipart upload cut off is aborted at the store', () => {
  let s3, svc;
  onFakeS3((got) => ({ s3, svc } = got), { services: { svc: { BUCKETDESK_TEST_UPLOAD_DEADLINE_MS: String(DEADLINE_MS) } } });
  // Every part is taken in and then held without an answer.
  beforeEach(() => s3.inject({ op: 'UploadPart', hangMs: Infinity, times: Infinity }));

  // The abort that reached the store for the one upload created, once it has.
  async function abortOfTheUpload(key) {
    const created = await until(() => s3.requests.find((q) => q.op === 'CreateMultipartUpload' && q.status === 200),
      'CreateMultipartUpload');
    const part = await until(() => s3.requests.find((q) => q.op === 'UploadPart'), 'UploadPart');
    const abort = await until(() => s3.requests.find((q) => q.op === 'AbortMultipartUpload' && q.status !== undefined),
      'AbortMultipartUpload');
    assert.equal(created.key, key);
    assert.equal(abort.key, key);
    assert.equal(abort.query.uploadId, part.query.uploadId);
    assert.equal(abort.signatureOk, true, abort.signatureError);
    assert.equal(abort.status, 204);
    assert.deepEqual(s3.pendingUploads(), []);
    assert.equal(s3.requests.filter((q) => q.op === 'CompleteMultipartUpload').length, 0);
    return abort;
  }

  test('the client disconnects while the parts are at the store', async () => {
    const form = formBody([{ name: 'file', filename: 'gone.bin', data: crypto.randomBytes(2 * PART + 1) }]);
    const sock = net.connect(svc.port, '127.0.0.1');
    await new Promise((resolve, reject) => { sock.once('connect', resolve); sock.once('error', reject); });
    sock.on('error', () => {});
    sock.write(`POST /api/files HTTP/1.1\r\nHost: 127.0.0.1:${svc.port}\r\nContent-Type: ${form.contentType}\r\n` +
      `Content-Length: ${form.body.length}\r\n\r\n`);
    sock.write(form.body);
    let reply = '';
    sock.on('data', (d) => { reply += d.toString('latin1'); });
    // Cut off once the parts are in flight.
    await until(() => s3.requests.some((q) => q.op === 'UploadPart'), 'a part at the store');
    sock.destroy();
    const abort = await abortOfTheUpload('gone.bin');
    // Sent on the disconnect, not on the deadline (which started before CreateMultipartUpload).
    const created = s3.requests.find((q) => q.op === 'CreateMultipartUpload');
    assert.ok(abort.startedAt - created.startedAt < DEADLINE_MS, 'the abort follows the disconnect');
    assert.equal(reply, '', 'nothing was answered before the disconnect');
  });

  test('the upload deadline passes while the parts are at the store', async () => {
    const form = formBody([{ name: 'file', filename: 'late.bin', data: crypto.randomBytes(2 * PART + 1) }]);
    const started = Date.now();
    const res = await fetch(`${svc.url}/api/files`, {
      method: 'POST', headers: { 'Content-Type': form.contentType }, body: form.body,
    });
    const json = await res.json();
    assert.equal(res.status, 502, JSON.stringify(json));
    assert.match(json.error, /^upload file: upload multipart failed, upload id: .*, cause: operation error S3: UploadPart, canceled, context deadline exceeded$/);
    assert.ok(Date.now() - started >= DEADLINE_MS, 'ended by the deadline');
    // The abort was sent before the reply.
    const abort = s3.requests.find((q) => q.op === 'AbortMultipartUpload');
    assert.ok(abort, 'AbortMultipartUpload reached the store');
    assert.ok(json.error.includes(abort.query.uploadId));
    await abortOfTheUpload('late.bin');
  });
});
