import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ApiClient } from '../src/api/client';
import { ApiError, describeError, errorReply, httpError } from '../src/api/errors';

const REFUSED = 'The storage service refused the request';
const UNREACHABLE = 'The storage service cannot be reached';

test('describeError goes by the reply\'s code, never by the words of its message', () => {
  const cases: { what: string; e: unknown; summary: string; transient: boolean }[] = [
    { what: 'a refusal whose text names no store code', e: new ApiError('move: no', 'http', 502, 'store_refused'), summary: REFUSED, transient: false },
    { what: 'an outage whose text names AccessDenied', e: new ApiError('browse folder: api error AccessDenied: x', 'http', 502, 'store_unavailable'), summary: UNREACHABLE, transient: true },
    { what: 'the service busy', e: new ApiError('create upload: no memory', 'http', 503, 'busy'), summary: 'The service is busy', transient: true },
    { what: 'a missing file: the API\'s own text', e: new ApiError('read content: file not found', 'http', 404, 'not_found'), summary: 'read content: file not found', transient: false },
    { what: 'too large: the API\'s own text', e: new ApiError('read moves: more than 10000 items', 'http', 413, 'too_large'), summary: 'read moves: more than 10000 items', transient: false },
    { what: 'an unknown code: the API\'s own text', e: new ApiError('x: y', 'http', 502, 'something_new'), summary: 'x: y', transient: false },
    // The file routes send no code: the status tells the kind, whatever the text says.
    { what: 'a file route\'s 502 naming AccessDenied', e: new ApiError('upload file: api error AccessDenied: no', 'http', 502), summary: UNREACHABLE, transient: true },
    { what: 'a file route\'s 503', e: new ApiError('list files: too many listings in progress, try again later', 'http', 503), summary: 'The service is busy', transient: true },
    { what: 'a file route\'s 404', e: new ApiError('download file: file not found', 'http', 404), summary: 'download file: file not found', transient: false },
    { what: 'no reply at all', e: new ApiError('move: cannot reach the API at x', 'unreachable'), summary: 'The API cannot be reached', transient: true },
    { what: 'a plain error', e: new Error('boom'), summary: 'boom', transient: false },
  ];
  for (const c of cases) {
    const d = describeError(c.e);
    assert.equal(d.summary, c.summary, c.what);
    assert.equal(d.transient, c.transient, c.what);
    assert.equal(d.details, (c.e as Error).message, c.what);
  }
});

test('an error reply is read with its code where it has one', () => {
  assert.deepEqual(errorReply('{"error":"a: b","code":"not_found"}\n'), { error: 'a: b', code: 'not_found' });
  assert.deepEqual(errorReply('{"error":"download file: file not found"}\n'), { error: 'download file: file not found', code: null });
  assert.equal(errorReply('<html>bad gateway</html>'), null);
  assert.equal(errorReply('{"code":"x"}'), null);
  const e = httpError(502, '{"error":"browse folder: x","code":"store_refused"}', 'fallback');
  assert.deepEqual([e.message, e.status, e.code], ['browse folder: x', 502, 'store_refused']);
  const plain = httpError(502, 'Bad Gateway', 'list folder: HTTP 502 Bad Gateway');
  assert.deepEqual([plain.message, plain.code], ['list folder: HTTP 502 Bad Gateway', null]);
});

test('the client hands the reply\'s code on to the page', async () => {
  globalThis.fetch = async () =>
    new Response('{"error":"browse folder: operation error S3: ListObjectsV2, no","code":"store_refused"}\n', { status: 502 });
  const err = await new ApiClient('http://127.0.0.1:9').browse('', null).catch((e: unknown) => e);
  assert.ok(err instanceof ApiError);
  assert.equal(err.code, 'store_refused');
  assert.equal(describeError(err).summary, REFUSED);
});
