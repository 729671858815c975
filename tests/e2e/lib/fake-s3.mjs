// A fake S3 of our own for the end-to-end tests: in memory, on 127.0.0.1, with
// SigV4 verification on every request and fault injection. s3rver checks no
// signatures and cannot fail on demand; this one exists for exactly that.
//
// ---------------------------------------------------------------------------
// API
//
//   import { startFakeS3, patternBuffer } from './lib/fake-s3.mjs';
//   const s3 = await startFakeS3({
//     accessKeyId = 'AKIDFAKE', secretAccessKey = 'fake-secret', region = 'us-east-1',
//     buckets = ['test-bucket'],
//     sessionToken,            // when set, every request must carry it as x-amz-security-token
//     minPartSize = 5 MiB,     // CompleteMultipartUpload refuses smaller non-last parts (EntityTooSmall)
//     maxSkewMs = 15 min,      // x-amz-date further than this from now -> 403 RequestTimeTooSkewed
//     keepAliveTimeoutMs = 5000,
//     maxCopySize = 5 GiB,     // CopyObject refuses a larger source (InvalidRequest), as S3 does
//     ignoreChecksums = false, // as a store without flexible checksums: x-amz-checksum-* headers
//                              // are neither checked nor echoed nor reported on reads, and a
//                              // multipart upload's checksum algorithm is ignored (Content-MD5
//                              // is still checked)
//     conditionalWrites = 'honour', // If-None-Match: * on CopyObject and CompleteMultipartUpload:
//                          'honour' (412 PreconditionFailed when the key exists), 'ignore' (write
//                          anyway, as a store without conditional writes does), 'refuse' (501
//                          NotImplemented for any request carrying it)
//   });
//
//   s3.endpoint            'http://127.0.0.1:<port>' (use as AWS_ENDPOINT_URL)
//   s3.port
//   s3.requests            array, one record per request, in arrival order (same array for the
//                          server's life; reset() empties it). A record is pushed when the request
//                          head arrives and updated as it proceeds:
//     { op,            'ListObjectsV2' | 'PutObject' | 'CreateMultipartUpload' | 'UploadPart' |
//                      'CompleteMultipartUpload' | 'AbortMultipartUpload' | 'GetObject' |
//                      'HeadObject' | 'DeleteObject' | 'HeadBucket' | 'CreateBucket' |
//                      'ListBuckets' | 'ListParts' | 'Unknown'
//       method, path (raw, still percent-encoded, no query), query (decoded; a name given twice
//       maps to an array; a name without '=' maps to ''), headers (Node's lower-cased object),
//       bucket, key (decoded, UTF-8; '' for bucket-level requests), style ('path' | 'virtual'),
//       bodyLength (bytes received, after aws-chunked decoding when used),
//       signatureOk (true/false; false also for a missing or malformed Authorization, and for
//       any refusal of the authentication step),
//       signatureError (why it was refused, when it was), canonicalRequest (what the fake
//       signed, on a SignatureDoesNotMatch),
//       status (HTTP status sent; undefined until the head is written, or when no reply was
//       sent), errorCode (the S3 error code sent, if any),
//       fault (the injected fault applied, if any), scripted (index of the scripted list page),
//       startedAt, endedAt (Date.now() values),
//       closedEarly (the client closed the connection before the reply finished),
//       serverClosed (the fake cut the connection on purpose: hang, reset, cutBodyAfter),
//       canonicalPath (the path as the fake canonicalised it), trailers (aws-chunked trailers) }
//
//   s3.inject(fault)       queue a fault for the next matching requests (first queued first).
//                          Signature failures are decided before faults and consume none.
//     matching:  op ('GetObject', ...; omitted = any op), bucket, key, partNumber (UploadPart),
//                times = 1 (how many matching requests it applies to; Infinity allowed),
//                skip = 0 (let this many matching requests pass untouched first)
//     before the reply:  delayMs (wait, then go on with the rest of the fault or the normal reply),
//                holdUntil (a promise: wait until it settles, then go on likewise; the
//                test decides when, rather than a clock),
//                hangMs (send nothing for hangMs, then drop the connection; Infinity = until stop()),
//                resetConnection (drop the connection with a TCP reset, no reply)
//     error reply:  status (e.g. 503) with code, message, requestId, hostId; each of those four
//                defaults to something plausible; null leaves the element (and for the ids the
//                x-amz-request-id / x-amz-id-2 header) out. errorWith200: true sends the error
//                document with status 200 (as S3 can do for CompleteMultipartUpload).
//     GetObject reply shaping (the object is served normally otherwise):
//                cutBodyAfter (send N body bytes, then close; Content-Length stays the full size),
//                badChecksum (send a wrong x-amz-checksum-crc32, even without checksum mode),
//                multipartChecksum (true: send '<crc>-<n>' composite form; a string: sent as is),
//                noContentLength (no Content-Length; chunked transfer encoding),
//                contentType (string: send it instead; null: send no Content-Type),
//                bodyDelayMs (wait after the head, before the body),
//                streamChunkBytes + streamIntervalMs (send the body slowly, chunk by chunk)
//   s3.clearFaults()
//   s3.putObject(bucket, key, body, {contentType, lastModified, checksum})
//                          seed an object. body: Buffer | Uint8Array | string | {size, pattern}
//                          ({size, pattern} builds it with Buffer.alloc, no big JS strings).
//                          contentType: undefined = no Content-Type, '' = empty one.
//                          checksum: undefined = CRC32 computed on demand, null = none reported,
//                          string = reported as is (e.g. a wrong or 'xxxx-3' value).
//                          body {size, pattern, generated: true}: never held; GetObject writes the
//                          repeated pattern as it sends (any size, 4 GiB and more), no checksum.
//   s3.getObject(bucket, key) -> {body: Buffer, contentType, etag, lastModified: Date,
//                          checksum} or undefined
//   s3.listKeys(bucket)    -> stored keys in byte order
//   s3.pendingUploads()    -> [{bucket, key, uploadId, parts: [partNumber...]}] (not completed
//                          and not aborted multipart uploads)
//   s3.setListPageSize(n)  ListObjectsV2 pages hold at most n keys (default 1000)
//   s3.setConditionalWrites(mode)  as the start option; reset() goes back to the start option
//   s3.scriptList(pages)   the next ListObjectsV2 requests get these pages, one per request, in
//                          order, whatever they ask; then normal listing resumes. A page is a raw
//                          XML string sent as is, or an object whose properties are written as S3
//                          elements in this order, each left out when undefined: Name, Prefix,
//                          KeyCount, MaxKeys, IsTruncated, ContinuationToken,
//                          NextContinuationToken, Contents: [{Key, LastModified (Date or string),
//                          ETag, Size, StorageClass}]. So {IsTruncated: true} is a truncated page
//                          without a NextContinuationToken, and {Contents: [{Key: 'a'}]} an entry
//                          without Size or LastModified.
//   Also served: DeleteObjects (Content-MD5 or a checksum header required, at most 1,000 keys,
//                          quiet mode honoured; fault { op: 'DeleteObjects', failKeys: [...] }
//                          reports those keys as AccessDenied errors in an otherwise normal reply),
//                          CopyObject (x-amz-copy-source, metadata directive COPY or REPLACE),
//                          UploadPartCopy (x-amz-copy-source-range), both with
//                          x-amz-copy-source-if-match (412 PreconditionFailed when the source's
//                          ETag differs; always honoured), delimiter listings with
//                          CommonPrefixes, and x-amz-meta-* headers kept with objects (putObject's
//                          `meta` option seeds them; getObject() returns them as `meta`).
//   s3.connections()       number of open TCP connections to the fake
//   s3.dropConnections()   destroy every open connection (idle pooled ones included)
//   s3.reset()             forget objects (buckets stay), uploads, records, faults, scripts,
//                          page size
//   await s3.stop()
//
//   patternBuffer(size, pattern = '0123456789abcdef') -> Buffer filled with the repeated pattern
//
// Authentication: header SigV4 only. The canonical path is the decoded path encoded anew
// (unreserved bytes and '/' kept), so a client must sign the canonical form whatever it sends.
// host, x-amz-date, x-amz-content-sha256 and every x-amz-* header sent must be signed
// (AccessDenied otherwise); a hex x-amz-content-sha256 must match the body.
//
// Errors the fake answers by itself (S3 error documents with x-amz-request-id and x-amz-id-2):
// AccessDenied (no or malformed Authorization), InvalidAccessKeyId, SignatureDoesNotMatch,
// AuthorizationHeaderMalformed (wrong region or service in the scope), RequestTimeTooSkewed,
// InvalidToken, XAmzContentSHA256Mismatch, InvalidRequest (missing x-amz-content-sha256,
// malformed checksum header), BadDigest (checksum or Content-MD5 mismatch), NoSuchBucket,
// NoSuchKey, NoSuchUpload, InvalidPart, InvalidPartOrder, EntityTooSmall, MalformedXML,
// InvalidArgument, NotImplemented.
//
// GetObject honours one Range (bytes=a-b, a-, -n: 206 with Content-Range; unsatisfiable:
// 416 InvalidRange; anything else: the whole object), If-Match (412 PreconditionFailed),
// If-None-Match and If-Modified-Since (304 with ETag and Last-Modified).
//
// Checksums: PutObject and UploadPart check x-amz-checksum-crc32 / -sha256 / -sha1 and
// Content-MD5 against the body (also when sent as aws-chunked trailers; chunk signatures
// themselves are not checked). A multipart upload created with x-amz-checksum-algorithm CRC32
// must list every part's ChecksumCRC32 in CompleteMultipartUpload; the object then reports the
// composite '<base64>-<parts>' form. GetObject sends x-amz-checksum-crc32 when the request has
// x-amz-checksum-mode: ENABLED and the object has a checksum.
// ---------------------------------------------------------------------------

import http from 'node:http';
import crypto from 'node:crypto';
import zlib from 'node:zlib';
import { SignatureV4, getCanonicalHeaders } from '@smithy/signature-v4';
import { Sha256 } from '@aws-crypto/sha256-js';

const MiB = 1024 * 1024;
const WRITE_SLICE = 1 * MiB;
const EMPTY_SHA256 = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';

// A bucket's objects; it keeps its keys in byte order until a key comes or goes, so a
// listing of many keys page by page does not sort them again for every page.
class KeyMap extends Map {
  set(k, v) {
    if (!super.has(k)) this.sorted = undefined;
    return super.set(k, v);
  }
  delete(k) {
    this.sorted = undefined;
    return super.delete(k);
  }
  clear() {
    this.sorted = undefined;
    return super.clear();
  }
}

export function patternBuffer(size, pattern = '0123456789abcdef') {
  return Buffer.alloc(size, pattern);
}

function toBuffer(body) {
  if (Buffer.isBuffer(body)) return body;
  if (body instanceof Uint8Array) return Buffer.from(body.buffer, body.byteOffset, body.byteLength);
  if (typeof body === 'string') return Buffer.from(body, 'utf8');
  if (body && typeof body === 'object' && Number.isInteger(body.size)) return patternBuffer(body.size, body.pattern);
  if (body === undefined || body === null) return Buffer.alloc(0);
  throw new TypeError('fake-s3: unsupported body');
}

function crc32Of(buf) {
  return zlib.crc32(buf) >>> 0;
}
function crc32Base64(n) {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(n >>> 0);
  return b.toString('base64');
}

function xmlEscape(s) {
  return String(s).replace(/[&<>"'\u0000-\u001f]/g, (c) => {
    switch (c) {
      case '&': return '&amp;';
      case '<': return '&lt;';
      case '>': return '&gt;';
      case '"': return '&quot;';
      case "'": return '&apos;';
      default: return `&#x${c.charCodeAt(0).toString(16)};`;
    }
  });
}
function xmlUnescape(s) {
  return s.replace(/&(amp|lt|gt|quot|apos|#x[0-9a-fA-F]+|#[0-9]+);/g, (_, e) => {
    switch (e) {
      case 'amp': return '&';
      case 'lt': return '<';
      case 'gt': return '>';
      case 'quot': return '"';
      case 'apos': return "'";
      default: return String.fromCodePoint(e[1] === 'x' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10));
    }
  });
}

// Percent-decoding to bytes; a '%' not followed by two hex digits stays as it is.
function pctDecode(s) {
  // Node hands over the request target byte for byte as latin1.
  const out = [];
  const raw = Buffer.from(s, 'latin1');
  for (let i = 0; i < raw.length; i++) {
    const c = raw[i];
    if (c === 0x25 && i + 2 < raw.length && /^[0-9a-fA-F]{2}$/.test(String.fromCharCode(raw[i + 1], raw[i + 2]))) {
      out.push(parseInt(String.fromCharCode(raw[i + 1], raw[i + 2]), 16));
      i += 2;
    } else {
      out.push(c);
    }
  }
  return Buffer.from(out);
}

// The canonical SigV4 form of a path: every byte but the unreserved ones and '/' as %XX.
function canonicalPath(bytes) {
  let out = '';
  for (const c of bytes) {
    const ch = String.fromCharCode(c);
    if (/[A-Za-z0-9\-._~/]/.test(ch)) out += ch;
    else out += '%' + c.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

function parseQuery(raw) {
  const q = {};
  if (!raw) return q;
  for (const part of raw.split('&')) {
    if (part === '') continue;
    const eq = part.indexOf('=');
    const name = pctDecode(eq < 0 ? part : part.slice(0, eq)).toString('utf8');
    const value = eq < 0 ? '' : pctDecode(part.slice(eq + 1)).toString('utf8');
    if (Object.hasOwn(q, name)) q[name] = [].concat(q[name], value);
    else q[name] = value;
  }
  return q;
}

function parseAuthorization(h) {
  const m = /^AWS4-HMAC-SHA256\s+(.*)$/s.exec(h || '');
  if (!m) return null;
  const fields = {};
  for (const item of m[1].split(',')) {
    const eq = item.indexOf('=');
    if (eq < 0) return null;
    fields[item.slice(0, eq).trim()] = item.slice(eq + 1).trim();
  }
  if (!fields.Credential || !fields.SignedHeaders || !fields.Signature) return null;
  const scope = fields.Credential.split('/');
  if (scope.length !== 5) return null;
  return {
    accessKeyId: scope[0], date: scope[1], region: scope[2], service: scope[3], terminator: scope[4],
    signedHeaders: fields.SignedHeaders.split(';'), signature: fields.Signature,
  };
}

function parseAmzDate(s) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(s || '');
  if (!m) return null;
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

// aws-chunked: "<hex>[;ext]\r\n<data>\r\n" ... "0[;ext]\r\n<trailers>\r\n".
function decodeAwsChunked(buf) {
  const parts = [];
  const trailers = {};
  let pos = 0;
  const line = () => {
    const end = buf.indexOf('\r\n', pos);
    if (end < 0) throw new Error('truncated aws-chunked body');
    const s = buf.subarray(pos, end).toString('latin1');
    pos = end + 2;
    return s;
  };
  for (;;) {
    const size = parseInt(line().split(';')[0], 16);
    if (!Number.isFinite(size) || size < 0) throw new Error('bad aws-chunked size');
    if (size === 0) break;
    if (pos + size + 2 > buf.length) throw new Error('truncated aws-chunked body');
    parts.push(buf.subarray(pos, pos + size));
    pos += size + 2;
  }
  while (pos < buf.length) {
    const l = line();
    if (l === '') break;
    const c = l.indexOf(':');
    if (c > 0) trailers[l.slice(0, c).trim().toLowerCase()] = l.slice(c + 1).trim();
  }
  return { body: Buffer.concat(parts), trailers };
}

class S3Error {
  constructor(status, code, message, extra = {}) {
    Object.assign(this, { status, code, message, extra });
  }
}

const DEFAULT_CODES = {
  400: ['InvalidRequest', 'Invalid Request'],
  403: ['AccessDenied', 'Access Denied'],
  404: ['NoSuchKey', 'The specified key does not exist.'],
  409: ['OperationAborted', 'A conflicting conditional operation is currently in progress.'],
  500: ['InternalError', 'We encountered an internal error. Please try again.'],
  501: ['NotImplemented', 'A header you provided implies functionality that is not implemented'],
  503: ['SlowDown', 'Please reduce your request rate.'],
};

function newRequestId() {
  return crypto.randomBytes(8).toString('hex').toUpperCase();
}
function newHostId() {
  return crypto.randomBytes(24).toString('base64');
}

function sleep(ms, signal) {
  return new Promise((resolve) => {
    if (signal?.aborted) return resolve(false);
    const t = setTimeout(() => { signal?.removeEventListener('abort', onAbort); resolve(true); }, ms);
    const onAbort = () => { clearTimeout(t); resolve(false); };
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

// true once `promise` settles, false if `signal` aborts first.
function settled(promise, signal) {
  return new Promise((resolve) => {
    if (signal?.aborted) return resolve(false);
    const onAbort = () => resolve(false);
    signal?.addEventListener('abort', onAbort, { once: true });
    const done = () => { signal?.removeEventListener('abort', onAbort); resolve(true); };
    promise.then(done, done);
  });
}

function md5Hex(buf) {
  return crypto.createHash('md5').update(buf).digest('hex');
}

export async function startFakeS3({
  accessKeyId = 'AKIDFAKE',
  secretAccessKey = 'fake-secret',
  region = 'us-east-1',
  buckets = ['test-bucket'],
  sessionToken,
  minPartSize = 5 * MiB,
  maxSkewMs = 15 * 60 * 1000,
  keepAliveTimeoutMs = 5000,
  maxCopySize = 5 * 1024 * MiB,
  ignoreChecksums = false,
  conditionalWrites = 'honour',
} = {}) {
  const startConditional = conditionalWrites;
  const store = new Map(); // bucket -> KeyMap(key -> object)
  for (const b of buckets) store.set(b, new KeyMap());
  const uploads = new Map(); // uploadId -> {bucket, key, contentType, algorithm, parts: Map}
  const requests = [];
  let faults = [];
  let scripted = [];
  let scriptedServed = 0;
  let pageSize = 1000;
  const sockets = new Set();
  const stopper = new AbortController();

  const signer = new SignatureV4({
    credentials: { accessKeyId, secretAccessKey },
    region,
    service: 's3',
    sha256: Sha256,
    uriEscapePath: false,
    applyChecksum: false,
  });

  function makeObject(body, { contentType, lastModified, checksum, etag, parts, meta } = {}) {
    if (body && typeof body === 'object' && body.generated && Number.isSafeInteger(body.size)) {
      return {
        generated: { size: body.size, pattern: Buffer.from(body.pattern ?? '0123456789abcdef') },
        contentType,
        lastModified: lastModified ? new Date(lastModified) : new Date(),
        etag: etag ?? `"generated-${body.size}-${crypto.randomBytes(4).toString('hex')}"`,
        checksum: null,
        meta: meta ?? {},
        parts,
      };
    }
    const buf = toBuffer(body);
    return {
      meta: meta ?? {},
      body: buf,
      contentType,
      lastModified: lastModified ? new Date(lastModified) : new Date(),
      etag: etag ?? `"${md5Hex(buf)}"`,
      checksum, // undefined: computed on demand; null: none; string: as is
      parts,
    };
  }
  function objectSize(obj) {
    return obj.generated ? obj.generated.size : obj.body.length;
  }
  // Bytes [start, end) of an object, at most WRITE_SLICE of them, without building a
  // generated object whole.
  function objectSlice(obj, start, end) {
    if (!obj.generated) return obj.body.subarray(start, end);
    const pat = obj.generated.pattern;
    const n = Math.min(end - start, WRITE_SLICE);
    const out = Buffer.allocUnsafe(n);
    const phase = start % pat.length;
    out.fill(Buffer.concat([pat.subarray(phase), pat.subarray(0, phase)]));
    return out;
  }
  // The one range of a Range header: {start, end} (end exclusive), 'unsatisfiable', or
  // undefined (no header, several ranges, malformed: the whole object).
  function requestedRange(h, size) {
    const m = /^bytes=(\d*)-(\d*)$/.exec(String(h ?? '').trim());
    if (!m || (m[1] === '' && m[2] === '')) return undefined;
    if (m[1] === '') {
      const n = Number(m[2]);
      if (n === 0 || size === 0) return 'unsatisfiable';
      return { start: Math.max(0, size - n), end: size };
    }
    const first = Number(m[1]);
    const last = m[2] === '' ? Infinity : Number(m[2]);
    if (last < first) return undefined;
    if (first >= size) return 'unsatisfiable';
    return { start: first, end: Math.min(last, size - 1) + 1 };
  }
  function etagMatches(list, etag) {
    return String(list).split(',').map((t) => t.trim().replace(/^W\//, '')).some((t) => t === '*' || t === etag);
  }
  function objectChecksum(obj) {
    if (obj.checksum === undefined) obj.checksum = crc32Base64(crc32Of(obj.body));
    return obj.checksum;
  }

  // ---- request routing -------------------------------------------------------------------

  function route(req, rec) {
    const url = req.url || '/';
    const qpos = url.indexOf('?');
    rec.path = qpos < 0 ? url : url.slice(0, qpos);
    rec.query = parseQuery(qpos < 0 ? '' : url.slice(qpos + 1));
    const hostname = (req.headers.host || '').replace(/:\d+$/, '');
    const pathBytes = pctDecode(rec.path);
    let bucket = '';
    let keyBytes;
    const vhost = [...store.keys()].find((b) => hostname.startsWith(b + '.'));
    if (vhost !== undefined) {
      rec.style = 'virtual';
      bucket = vhost;
      keyBytes = pathBytes.subarray(pathBytes[0] === 0x2f ? 1 : 0);
    } else {
      rec.style = 'path';
      const rest = pathBytes.subarray(pathBytes[0] === 0x2f ? 1 : 0);
      const slash = rest.indexOf(0x2f);
      bucket = (slash < 0 ? rest : rest.subarray(0, slash)).toString('utf8');
      keyBytes = slash < 0 ? Buffer.alloc(0) : rest.subarray(slash + 1);
    }
    rec.bucket = bucket;
    rec.key = keyBytes.toString('utf8');
    rec.canonicalPath = canonicalPath(pathBytes);

    const q = rec.query;
    const m = req.method;
    let op = 'Unknown';
    if (!bucket) {
      if (m === 'GET') op = 'ListBuckets';
    } else if (rec.key === '') {
      if (m === 'GET' && q['list-type'] === '2') op = 'ListObjectsV2';
      else if (m === 'HEAD') op = 'HeadBucket';
      else if (m === 'PUT' && Object.keys(q).length === 0) op = 'CreateBucket';
      else if (m === 'POST' && 'delete' in q) op = 'DeleteObjects';
    } else if (m === 'POST' && 'uploads' in q) op = 'CreateMultipartUpload';
    else if (m === 'PUT' && 'uploadId' in q && 'partNumber' in q && req.headers['x-amz-copy-source']) op = 'UploadPartCopy';
    else if (m === 'PUT' && 'uploadId' in q && 'partNumber' in q) op = 'UploadPart';
    else if (m === 'PUT' && !('uploadId' in q) && req.headers['x-amz-copy-source']) op = 'CopyObject';
    else if (m === 'POST' && 'uploadId' in q) op = 'CompleteMultipartUpload';
    else if (m === 'DELETE' && 'uploadId' in q) op = 'AbortMultipartUpload';
    else if (m === 'GET' && 'uploadId' in q) op = 'ListParts';
    else if (m === 'PUT' && !('uploadId' in q) && !req.headers['x-amz-copy-source']) op = 'PutObject';
    else if (m === 'GET' && Object.keys(q).every((k) => k === 'x-id')) op = 'GetObject';
    else if (m === 'HEAD') op = 'HeadObject';
    else if (m === 'DELETE' && Object.keys(q).every((k) => k === 'x-id')) op = 'DeleteObject';
    rec.op = op;
  }

  // ---- authentication --------------------------------------------------------------------

  async function verifySignature(req, rec, payloadHash) {
    const auth = parseAuthorization(req.headers.authorization);
    if (!auth) throw new S3Error(403, 'AccessDenied', req.headers.authorization ? 'Malformed Authorization header' : 'Anonymous access is forbidden for this operation');
    if (auth.accessKeyId !== accessKeyId) {
      throw new S3Error(403, 'InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.', { AWSAccessKeyId: auth.accessKeyId });
    }
    if (auth.region !== region || auth.service !== 's3' || auth.terminator !== 'aws4_request') {
      throw new S3Error(400, 'AuthorizationHeaderMalformed', `The authorization header is malformed; the region '${auth.region}' is wrong; expecting '${region}'`, { Region: region });
    }
    const amzDate = parseAmzDate(req.headers['x-amz-date']);
    if (!amzDate) throw new S3Error(403, 'AccessDenied', 'AWS authentication requires a valid Date or x-amz-date header');
    if (req.headers['x-amz-date'].slice(0, 8) !== auth.date) {
      throw new S3Error(400, 'AuthorizationHeaderMalformed', 'The authorization header is malformed; the credential date does not match x-amz-date');
    }
    if (Math.abs(Date.now() - amzDate.getTime()) > maxSkewMs) {
      throw new S3Error(403, 'RequestTimeTooSkewed', 'The difference between the request time and the current time is too large.');
    }
    if (req.headers['x-amz-content-sha256'] === undefined) {
      throw new S3Error(400, 'InvalidRequest', 'Missing required header for this request: x-amz-content-sha256');
    }
    const unsigned = ['host', ...Object.keys(req.headers).filter((h) => h.startsWith('x-amz-'))]
      .filter((h) => !auth.signedHeaders.includes(h));
    if (unsigned.length) {
      throw new S3Error(403, 'AccessDenied', `There were headers present in the request which were not signed: ${unsigned.join(', ')}`, { HeadersNotSigned: unsigned.join(', ') });
    }
    const headers = {};
    for (const name of auth.signedHeaders) {
      const v = req.headers[name];
      if (v === undefined) {
        throw new S3Error(403, 'SignatureDoesNotMatch', `Signed header ${name} is missing from the request`);
      }
      headers[name] = Array.isArray(v) ? v.join(',') : String(v);
    }
    const toSign = {
      method: req.method,
      protocol: 'http:',
      hostname: (req.headers.host || '').replace(/:\d+$/, ''),
      path: rec.canonicalPath,
      query: rec.query,
      headers,
    };
    const signed = await signer.sign(toSign, { signingDate: amzDate, signableHeaders: new Set(auth.signedHeaders) });
    const expected = /Signature=([0-9a-f]+)/.exec(signed.headers.authorization)[1];
    const got = Buffer.from(auth.signature);
    if (got.length !== expected.length || !crypto.timingSafeEqual(got, Buffer.from(expected))) {
      const canonical = signer.createCanonicalRequest(
        { ...toSign, headers: { ...headers } },
        getCanonicalHeaders({ headers }, undefined, new Set(auth.signedHeaders)),
        payloadHash,
      );
      rec.canonicalRequest = canonical;
      throw new S3Error(403, 'SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided. Check your key and signing method.', {
        AWSAccessKeyId: auth.accessKeyId,
        CanonicalRequest: canonical,
      });
    }
    if (sessionToken !== undefined && req.headers['x-amz-security-token'] !== sessionToken) {
      throw new S3Error(403, 'InvalidToken', 'The provided token is malformed or otherwise invalid.');
    }
  }

  // Body checks shared by PutObject and UploadPart; returns the CRC32 of the body.
  function checkBodyChecksums(body, headers) {
    const crc = crc32Of(body);
    const given = headers['x-amz-checksum-crc32'];
    if (given !== undefined && !ignoreChecksums) {
      const raw = Buffer.from(given, 'base64');
      if (raw.length !== 4 || raw.toString('base64') !== given) {
        throw new S3Error(400, 'InvalidRequest', 'Value for x-amz-checksum-crc32 header is invalid.');
      }
      if (raw.readUInt32BE(0) !== crc) {
        throw new S3Error(400, 'BadDigest', 'The CRC32 you specified did not match the calculated checksum.');
      }
    }
    for (const [alg, header] of [['sha256', 'x-amz-checksum-sha256'], ['sha1', 'x-amz-checksum-sha1']]) {
      if (headers[header] !== undefined && !ignoreChecksums && crypto.createHash(alg).update(body).digest('base64') !== headers[header]) {
        throw new S3Error(400, 'BadDigest', `The ${alg.toUpperCase()} you specified did not match the calculated checksum.`);
      }
    }
    if (headers['content-md5'] !== undefined && crypto.createHash('md5').update(body).digest('base64') !== headers['content-md5']) {
      throw new S3Error(400, 'BadDigest', 'The Content-MD5 you specified did not match what we received.');
    }
    return crc;
  }

  // ---- replies ---------------------------------------------------------------------------

  function sendXml(res, rec, status, xml, headers = {}) {
    const body = Buffer.from('<?xml version="1.0" encoding="UTF-8"?>\n' + xml, 'utf8');
    res.writeHead(status, {
      'x-amz-request-id': newRequestId(),
      'x-amz-id-2': newHostId(),
      'Content-Type': 'application/xml',
      'Content-Length': body.length,
      ...headers,
    });
    res.end(rec.method === 'HEAD' ? undefined : body);
  }

  function sendError(res, rec, err, fault = {}) {
    const [defCode, defMessage] = DEFAULT_CODES[err.status] ?? ['InternalError', 'Error'];
    const code = err.code === undefined ? defCode : err.code;
    const message = err.message === undefined ? defMessage : err.message;
    const requestId = fault.requestId === undefined ? newRequestId() : fault.requestId;
    const hostId = fault.hostId === undefined ? newHostId() : fault.hostId;
    let xml = '<Error>';
    if (code !== null) xml += `<Code>${xmlEscape(code)}</Code>`;
    if (message !== null) xml += `<Message>${xmlEscape(message)}</Message>`;
    for (const [k, v] of Object.entries(err.extra ?? {})) xml += `<${k}>${xmlEscape(v)}</${k}>`;
    if (requestId !== null) xml += `<RequestId>${xmlEscape(requestId)}</RequestId>`;
    if (hostId !== null) xml += `<HostId>${xmlEscape(hostId)}</HostId>`;
    xml += '</Error>';
    const body = Buffer.from('<?xml version="1.0" encoding="UTF-8"?>\n' + xml, 'utf8');
    const headers = { 'Content-Type': 'application/xml', 'Content-Length': body.length };
    if (requestId !== null) headers['x-amz-request-id'] = requestId;
    if (hostId !== null) headers['x-amz-id-2'] = hostId;
    rec.errorCode = code ?? undefined;
    res.writeHead(fault.errorWith200 ? 200 : err.status, headers);
    res.end(rec.method === 'HEAD' ? undefined : body);
  }

  function dropConnection(res, rec, reset) {
    rec.serverClosed = true;
    const sock = res.socket;
    if (!sock) return;
    if (reset && typeof sock.resetAndDestroy === 'function') sock.resetAndDestroy();
    else sock.destroy();
  }

  // ---- operations ------------------------------------------------------------------------

  function bucketMap(rec) {
    const m = store.get(rec.bucket);
    if (!m) throw new S3Error(404, 'NoSuchBucket', 'The specified bucket does not exist', { BucketName: rec.bucket });
    return m;
  }

  function sortedKeys(m) {
    if (m.sorted) return m.sorted;
    const sorted = [...m.keys()].map((k) => [Buffer.from(k), k]).sort((a, b) => Buffer.compare(a[0], b[0])).map((e) => e[1]);
    if (m instanceof KeyMap) m.sorted = sorted;
    return sorted;
  }

  function listPageXml(page) {
    const el = (name, v) => (v === undefined ? '' : `<${name}>${xmlEscape(v instanceof Date ? v.toISOString() : v)}</${name}>`);
    let xml = '<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">';
    for (const f of ['Name', 'Prefix', 'KeyCount', 'MaxKeys', 'IsTruncated', 'ContinuationToken', 'NextContinuationToken']) xml += el(f, page[f]);
    for (const c of page.Contents ?? []) {
      xml += '<Contents>';
      for (const f of ['Key', 'LastModified', 'ETag', 'Size', 'StorageClass']) xml += el(f, c[f]);
      xml += '</Contents>';
    }
    for (const p of page.CommonPrefixes ?? []) xml += `<CommonPrefixes>${el('Prefix', p)}</CommonPrefixes>`;
    return xml + '</ListBucketResult>';
  }

  function listObjectsV2(res, rec) {
    const m = bucketMap(rec);
    if (scripted.length > 0) {
      const page = scripted.shift();
      rec.scripted = scriptedServed++;
      if (typeof page === 'string') {
        const body = Buffer.from(page, 'utf8');
        res.writeHead(200, { 'x-amz-request-id': newRequestId(), 'x-amz-id-2': newHostId(), 'Content-Type': 'application/xml', 'Content-Length': body.length });
        return res.end(body);
      }
      return sendXml(res, rec, 200, listPageXml(page));
    }
    const q = rec.query;
    const delimiter = typeof q.delimiter === 'string' && q.delimiter !== '' ? q.delimiter : undefined;
    const prefix = typeof q.prefix === 'string' ? q.prefix : '';
    let maxKeys = 1000;
    if (q['max-keys'] !== undefined) {
      maxKeys = Number(q['max-keys']);
      if (!Number.isInteger(maxKeys) || maxKeys < 0) throw new S3Error(400, 'InvalidArgument', 'Provided max-keys not an integer or within integer range', { ArgumentName: 'max-keys' });
    }
    const limit = Math.min(maxKeys, pageSize);
    let after = typeof q['start-after'] === 'string' ? q['start-after'] : '';
    if (q['continuation-token'] !== undefined) {
      const tok = String(q['continuation-token']);
      const decoded = Buffer.from(tok, 'base64url').toString('utf8');
      if (!decoded.startsWith('ct:')) throw new S3Error(400, 'InvalidArgument', 'The continuation token provided is incorrect', { ArgumentName: 'continuation-token' });
      after = decoded.slice(3);
    }
    const afterBuf = Buffer.from(after);
    const contents = [];
    const commonPrefixes = [];
    let truncated = false;
    let last = after;
    for (const k of sortedKeys(m)) {
      if (!k.startsWith(prefix) || Buffer.compare(Buffer.from(k), afterBuf) <= 0) continue;
      // A token that ends on a rolled-up prefix skips the rest of it.
      if (delimiter && after.endsWith(delimiter) && after.length > prefix.length && k.startsWith(after)) continue;
      const cut = delimiter ? k.indexOf(delimiter, prefix.length) : -1;
      const cp = cut >= 0 ? k.slice(0, cut + delimiter.length) : undefined;
      if (cp !== undefined && cp === commonPrefixes.at(-1)) continue;
      if (contents.length + commonPrefixes.length >= limit) { truncated = true; break; }
      if (cp !== undefined) {
        commonPrefixes.push(cp);
        last = cp;
        continue;
      }
      const o = m.get(k);
      contents.push({ Key: k, LastModified: o.lastModified, ETag: o.etag, Size: objectSize(o), StorageClass: 'STANDARD' });
      last = k;
    }
    const page = {
      Name: rec.bucket,
      Prefix: prefix,
      KeyCount: contents.length,
      MaxKeys: maxKeys,
      IsTruncated: truncated,
      ContinuationToken: q['continuation-token'],
      NextContinuationToken: truncated ? Buffer.from('ct:' + last).toString('base64url') : undefined,
      Contents: contents,
      CommonPrefixes: commonPrefixes,
    };
    sendXml(res, rec, 200, listPageXml(page));
  }

  function putObject(res, rec, req, body, headers) {
    const m = bucketMap(rec);
    const crc = checkBodyChecksums(body, headers);
    const obj = makeObject(body, { contentType: req.headers['content-type'], checksum: ignoreChecksums ? null : crc32Base64(crc), meta: metaOf(req.headers) });
    m.set(rec.key, obj);
    const out = { 'x-amz-request-id': newRequestId(), 'x-amz-id-2': newHostId(), ETag: obj.etag, 'Content-Length': 0 };
    if (!ignoreChecksums) out['x-amz-checksum-crc32'] = obj.checksum;
    res.writeHead(200, out);
    res.end();
  }

  function createMultipartUpload(res, rec, req) {
    bucketMap(rec);
    const uploadId = crypto.randomBytes(24).toString('base64url');
    const algorithm = ignoreChecksums ? undefined : (req.headers['x-amz-checksum-algorithm'] || '').toUpperCase() || undefined;
    if (algorithm && algorithm !== 'CRC32') throw new S3Error(400, 'InvalidRequest', `The fake supports only CRC32, not ${algorithm}`);
    uploads.set(uploadId, { bucket: rec.bucket, key: rec.key, contentType: req.headers['content-type'], algorithm, parts: new Map(), meta: metaOf(req.headers) });
    const headers = algorithm ? { 'x-amz-checksum-algorithm': algorithm } : {};
    sendXml(res, rec, 200, `<InitiateMultipartUploadResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Bucket>${xmlEscape(rec.bucket)}</Bucket><Key>${xmlEscape(rec.key)}</Key><UploadId>${uploadId}</UploadId></InitiateMultipartUploadResult>`, headers);
  }

  function findUpload(rec) {
    bucketMap(rec);
    const up = uploads.get(String(rec.query.uploadId));
    if (!up || up.bucket !== rec.bucket || up.key !== rec.key) {
      throw new S3Error(404, 'NoSuchUpload', 'The specified upload does not exist. The upload ID may be invalid, or the upload may have been aborted or completed.', { UploadId: String(rec.query.uploadId) });
    }
    return up;
  }

  function uploadPart(res, rec, body, headers) {
    const up = findUpload(rec);
    const n = Number(rec.query.partNumber);
    if (!Number.isInteger(n) || n < 1 || n > 10000) throw new S3Error(400, 'InvalidArgument', 'Part number must be an integer between 1 and 10000, inclusive', { ArgumentName: 'partNumber' });
    const crc = checkBodyChecksums(body, headers);
    const etag = `"${md5Hex(body)}"`;
    up.parts.set(n, { data: body, etag, crc, hadChecksum: headers['x-amz-checksum-crc32'] !== undefined });
    const out = { 'x-amz-request-id': newRequestId(), 'x-amz-id-2': newHostId(), ETag: etag, 'Content-Length': 0 };
    if (!ignoreChecksums && (up.algorithm === 'CRC32' || headers['x-amz-checksum-crc32'] !== undefined)) out['x-amz-checksum-crc32'] = crc32Base64(crc);
    res.writeHead(200, out);
    res.end();
  }

  function completeMultipartUpload(res, rec, req, body) {
    const up = findUpload(rec);
    checkTargetFree(req, rec);
    const xml = body.toString('utf8');
    if (!/<CompleteMultipartUpload[\s>]/.test(xml)) throw new S3Error(400, 'MalformedXML', 'The XML you provided was not well-formed or did not validate against our published schema');
    const listed = [];
    for (const m of xml.matchAll(/<Part>([\s\S]*?)<\/Part>/g)) {
      const field = (name) => {
        const f = new RegExp(`<${name}>([\\s\\S]*?)</${name}>`).exec(m[1]);
        return f ? xmlUnescape(f[1]).trim() : undefined;
      };
      listed.push({ partNumber: Number(field('PartNumber')), etag: field('ETag'), crc: field('ChecksumCRC32') });
    }
    if (listed.length === 0) throw new S3Error(400, 'MalformedXML', 'The XML you provided was not well-formed or did not validate against our published schema');
    const invalidPart = (n) => new S3Error(400, 'InvalidPart', 'One or more of the specified parts could not be found.  The part may not have been uploaded, or the specified entity tag may not match the part\'s entity tag.', { PartNumber: n, UploadId: String(rec.query.uploadId) });
    const chosen = [];
    for (let i = 0; i < listed.length; i++) {
      const p = listed[i];
      if (i > 0 && !(p.partNumber > listed[i - 1].partNumber)) throw new S3Error(400, 'InvalidPartOrder', 'The list of parts was not in ascending order. Parts must be ordered by part number.', { UploadId: String(rec.query.uploadId) });
      const stored = up.parts.get(p.partNumber);
      const bare = (s) => (s ?? '').replace(/^"|"$/g, '');
      if (!stored || bare(p.etag) !== bare(stored.etag)) throw invalidPart(p.partNumber);
      if (up.algorithm === 'CRC32' && p.crc !== crc32Base64(stored.crc)) throw invalidPart(p.partNumber);
      chosen.push(stored);
    }
    for (let i = 0; i + 1 < chosen.length; i++) {
      if (chosen[i].data.length < minPartSize) {
        throw new S3Error(400, 'EntityTooSmall', 'Your proposed upload is smaller than the minimum allowed size', { ProposedSize: chosen[i].data.length, MinSizeAllowed: minPartSize, PartNumber: listed[i].partNumber });
      }
    }
    const data = Buffer.concat(chosen.map((p) => p.data));
    const etag = `"${crypto.createHash('md5').update(Buffer.concat(chosen.map((p) => Buffer.from(p.etag.replace(/"/g, ''), 'hex')))).digest('hex')}-${chosen.length}"`;
    let checksum = null;
    if (up.algorithm === 'CRC32') {
      const raw = Buffer.alloc(4 * chosen.length);
      chosen.forEach((p, i) => raw.writeUInt32BE(p.crc, 4 * i));
      checksum = `${crc32Base64(crc32Of(raw))}-${chosen.length}`;
    }
    bucketMap(rec).set(rec.key, makeObject(data, { contentType: up.contentType, checksum, etag, parts: chosen.length, meta: up.meta }));
    uploads.delete(String(rec.query.uploadId));
    const ck = checksum ? `<ChecksumCRC32>${checksum}</ChecksumCRC32><ChecksumType>COMPOSITE</ChecksumType>` : '';
    sendXml(res, rec, 200, `<CompleteMultipartUploadResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Location>http://127.0.0.1/${xmlEscape(rec.bucket)}/${xmlEscape(rec.key)}</Location><Bucket>${xmlEscape(rec.bucket)}</Bucket><Key>${xmlEscape(rec.key)}</Key><ETag>${xmlEscape(etag)}</ETag>${ck}</CompleteMultipartUploadResult>`);
  }

  function abortMultipartUpload(res, rec) {
    findUpload(rec);
    uploads.delete(String(rec.query.uploadId));
    res.writeHead(204, { 'x-amz-request-id': newRequestId(), 'x-amz-id-2': newHostId() });
    res.end();
  }

  // Pages of up to maxParts (1,000 unless asked for fewer), after part-number-marker.
  function listParts(res, rec) {
    const up = findUpload(rec);
    const marker = Number(rec.query['part-number-marker'] ?? 0);
    const max = Math.min(1000, Number(rec.query['max-parts'] ?? 1000));
    const numbers = [...up.parts.keys()].filter((n) => n > marker).sort((a, b) => a - b);
    const page = numbers.slice(0, max);
    const truncated = numbers.length > page.length;
    const parts = page.map((n) => {
      const p = up.parts.get(n);
      const ck = up.algorithm === 'CRC32' ? `<ChecksumCRC32>${crc32Base64(p.crc)}</ChecksumCRC32>` : '';
      return `<Part><PartNumber>${n}</PartNumber><ETag>${xmlEscape(p.etag)}</ETag><Size>${p.data.length}</Size>${ck}</Part>`;
    }).join('');
    const next = page.length ? page[page.length - 1] : marker;
    sendXml(res, rec, 200, `<ListPartsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Bucket>${xmlEscape(rec.bucket)}</Bucket><Key>${xmlEscape(rec.key)}</Key><UploadId>${xmlEscape(String(rec.query.uploadId))}</UploadId><PartNumberMarker>${marker}</PartNumberMarker><NextPartNumberMarker>${next}</NextPartNumberMarker><MaxParts>${max}</MaxParts><IsTruncated>${truncated}</IsTruncated>${parts}</ListPartsResult>`);
  }

  async function getObject(res, rec, req, fault, signal) {
    const obj = bucketMap(rec).get(rec.key);
    if (!obj) throw new S3Error(404, 'NoSuchKey', 'The specified key does not exist.', { Key: rec.key });
    const size = objectSize(obj);
    const lastModified = obj.lastModified.toUTCString();
    if (req.headers['if-match'] !== undefined && !etagMatches(req.headers['if-match'], obj.etag)) {
      throw new S3Error(412, 'PreconditionFailed', 'At least one of the pre-conditions you specified did not hold', { Condition: 'If-Match' });
    }
    const notModified = req.headers['if-none-match'] !== undefined
      ? etagMatches(req.headers['if-none-match'], obj.etag)
      : req.headers['if-modified-since'] !== undefined &&
        Math.floor(obj.lastModified.getTime() / 1000) <= Math.floor(Date.parse(req.headers['if-modified-since']) / 1000);
    if (notModified) {
      res.writeHead(304, { 'x-amz-request-id': newRequestId(), 'x-amz-id-2': newHostId(), ETag: obj.etag, 'Last-Modified': lastModified });
      return res.end();
    }
    const range = requestedRange(req.headers.range, size);
    if (range === 'unsatisfiable') {
      throw new S3Error(416, 'InvalidRange', 'The requested range is not satisfiable', { RangeRequested: String(req.headers.range), ActualObjectSize: size });
    }
    const start = range ? range.start : 0;
    const stop = range ? range.end : size;
    const headers = {
      'x-amz-request-id': newRequestId(),
      'x-amz-id-2': newHostId(),
      ETag: obj.etag,
      'Last-Modified': lastModified,
      'Accept-Ranges': 'bytes',
    };
    for (const [k, v] of Object.entries(obj.meta)) headers[k] = v;
    const contentType = fault && fault.contentType !== undefined ? fault.contentType : obj.contentType;
    if (contentType !== undefined && contentType !== null) headers['Content-Type'] = contentType;
    if (!fault?.noContentLength) headers['Content-Length'] = stop - start;
    if (range) headers['Content-Range'] = `bytes ${start}-${stop - 1}/${size}`;
    const wantChecksum = !range && String(req.headers['x-amz-checksum-mode'] || '').toUpperCase() === 'ENABLED';
    const body = obj.generated ? null : obj.body;
    if (fault?.badChecksum) {
      headers['x-amz-checksum-crc32'] = crc32Base64(crc32Of(body) ^ 0x1);
      headers['x-amz-checksum-type'] = 'FULL_OBJECT';
    } else if (fault?.multipartChecksum) {
      headers['x-amz-checksum-crc32'] = typeof fault.multipartChecksum === 'string'
        ? fault.multipartChecksum
        : `${crc32Base64(crc32Of(body))}-${obj.parts ?? 2}`;
      headers['x-amz-checksum-type'] = 'COMPOSITE';
    } else if (wantChecksum) {
      const ck = ignoreChecksums ? null : objectChecksum(obj);
      if (ck) {
        headers['x-amz-checksum-crc32'] = ck;
        headers['x-amz-checksum-type'] = ck.includes('-') ? 'COMPOSITE' : 'FULL_OBJECT';
      }
    }
    if (rec.method === 'HEAD') {
      res.writeHead(200, headers);
      return res.end();
    }
    res.writeHead(range ? 206 : 200, headers);
    if (fault?.bodyDelayMs) {
      res.flushHeaders();
      if (!(await sleep(fault.bodyDelayMs, signal))) return;
    }
    const cut = fault?.cutBodyAfter;
    const end = cut !== undefined ? Math.min(start + cut, stop) : stop;
    const step = fault?.streamChunkBytes || WRITE_SLICE;
    for (let off = start; off < end;) {
      if (signal.aborted) return;
      const n = Math.min(step, end - off);
      const ok = res.write(objectSlice(obj, off, off + n));
      off += n;
      if (!ok && !res.destroyed) {
        await new Promise((resolve) => {
          const done = () => { res.off('drain', done); res.off('close', done); resolve(); };
          res.on('drain', done);
          res.on('close', done);
        });
      }
      if (fault?.streamIntervalMs && off < end && !(await sleep(fault.streamIntervalMs, signal))) return;
    }
    if (signal.aborted) return;
    if (cut !== undefined) {
      // Flush what was written, then close without finishing the reply (FIN, so the client
      // gets every byte up to the cut before it sees the end).
      rec.serverClosed = true;
      res.flushHeaders();
      const sock = res.socket;
      const t = setTimeout(() => sock.destroy(), 10_000);
      sock.once('close', () => clearTimeout(t));
      sock.end();
      return;
    }
    res.end();
  }

  function metaOf(headers) {
    const meta = {};
    for (const [k, v] of Object.entries(headers)) if (k.startsWith('x-amz-meta-')) meta[k] = v;
    return meta;
  }

  // If-None-Match on a write: '*' only, judged by `conditionalWrites`.
  function checkTargetFree(req, rec) {
    const h = req.headers['if-none-match'];
    if (h === undefined || conditionalWrites === 'ignore') return;
    if (conditionalWrites === 'refuse') throw new S3Error(501, 'NotImplemented', 'A header you provided implies functionality that is not implemented', { Header: 'If-None-Match' });
    if (String(h).trim() !== '*') throw new S3Error(400, 'InvalidArgument', 'If-None-Match only accepts *');
    if (bucketMap(rec).get(rec.key)) throw new S3Error(412, 'PreconditionFailed', 'At least one of the pre-conditions you specified did not hold', { Condition: 'If-None-Match' });
  }

  function copySourceOf(req) {
    let src = String(req.headers['x-amz-copy-source']);
    if (src.startsWith('/')) src = src.slice(1);
    const slash = src.indexOf('/');
    if (slash < 0) throw new S3Error(400, 'InvalidArgument', 'Copy Source must mention the source bucket and key: sourcebucket/sourcekey');
    const bucket = src.slice(0, slash);
    const key = pctDecode(src.slice(slash + 1)).toString('utf8');
    const m = store.get(bucket);
    if (!m) throw new S3Error(404, 'NoSuchBucket', 'The specified bucket does not exist', { BucketName: bucket });
    const obj = m.get(key);
    if (!obj) throw new S3Error(404, 'NoSuchKey', 'The specified key does not exist.', { Key: key });
    const pin = req.headers['x-amz-copy-source-if-match'];
    if (pin !== undefined && !etagMatches(pin, obj.etag)) {
      throw new S3Error(412, 'PreconditionFailed', 'At least one of the pre-conditions you specified did not hold', { Condition: 'x-amz-copy-source-If-Match' });
    }
    return { bucket, key, obj };
  }

  function deleteObjects(res, rec, body, headers, fault) {
    const m = bucketMap(rec);
    if (headers['content-md5'] === undefined && !Object.keys(headers).some((h) => h.startsWith('x-amz-checksum-'))) {
      throw new S3Error(400, 'InvalidRequest', 'Missing required header for this request: Content-MD5');
    }
    checkBodyChecksums(body, headers);
    const xml = body.toString('utf8');
    if (!/<Delete[\s>]/.test(xml)) throw new S3Error(400, 'MalformedXML', 'The XML you provided was not well-formed or did not validate against our published schema');
    const keys = [...xml.matchAll(/<Object>\s*<Key>([\s\S]*?)<\/Key>/g)].map((x) => xmlUnescape(x[1]));
    if (keys.length === 0 || keys.length > 1000) throw new S3Error(400, 'MalformedXML', 'The XML you provided was not well-formed or did not validate against our published schema');
    const quiet = /<Quiet>\s*true\s*<\/Quiet>/i.test(xml);
    rec.deleteKeys = keys;
    const failing = new Set(fault?.failKeys ?? []);
    let out = '<DeleteResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">';
    for (const k of keys) {
      if (failing.has(k)) {
        out += `<Error><Key>${xmlEscape(k)}</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>`;
        continue;
      }
      m.delete(k);
      if (!quiet) out += `<Deleted><Key>${xmlEscape(k)}</Key></Deleted>`;
    }
    sendXml(res, rec, 200, out + '</DeleteResult>');
  }

  function copyObject(res, rec, req) {
    const m = bucketMap(rec);
    const src = copySourceOf(req);
    if (src.obj.body.length > maxCopySize) {
      throw new S3Error(400, 'InvalidRequest', `The specified copy source is larger than the maximum allowable size for a copy source: ${maxCopySize}`);
    }
    const replace = String(req.headers['x-amz-metadata-directive'] || 'COPY').toUpperCase() === 'REPLACE';
    if (src.bucket === rec.bucket && src.key === rec.key && !replace) {
      throw new S3Error(400, 'InvalidRequest', 'This copy request is illegal because it is trying to copy an object to itself without changing the object\'s metadata, storage class, website redirect location or encryption attributes.');
    }
    checkTargetFree(req, rec);
    const obj = makeObject(src.obj.body, replace
      ? { contentType: req.headers['content-type'], meta: metaOf(req.headers) }
      : { contentType: src.obj.contentType, meta: { ...src.obj.meta }, checksum: src.obj.checksum, etag: src.obj.etag });
    m.set(rec.key, obj);
    sendXml(res, rec, 200, `<CopyObjectResult><LastModified>${obj.lastModified.toISOString()}</LastModified><ETag>${xmlEscape(obj.etag)}</ETag></CopyObjectResult>`);
  }

  function uploadPartCopy(res, rec, req) {
    const up = findUpload(rec);
    const n = Number(rec.query.partNumber);
    if (!Number.isInteger(n) || n < 1 || n > 10000) throw new S3Error(400, 'InvalidArgument', 'Part number must be an integer between 1 and 10000, inclusive', { ArgumentName: 'partNumber' });
    const src = copySourceOf(req);
    let data = src.obj.body;
    const range = req.headers['x-amz-copy-source-range'];
    if (range !== undefined) {
      const r = /^bytes=(\d+)-(\d+)$/.exec(String(range));
      if (!r || Number(r[1]) > Number(r[2]) || Number(r[2]) >= data.length) {
        throw new S3Error(400, 'InvalidArgument', 'The x-amz-copy-source-range value must be of the form bytes=first-last where first and last are the zero-based offsets of the first and last bytes to copy', { ArgumentName: 'x-amz-copy-source-range' });
      }
      data = data.subarray(Number(r[1]), Number(r[2]) + 1);
    }
    const etag = `"${md5Hex(data)}"`;
    up.parts.set(n, { data, etag, crc: crc32Of(data), hadChecksum: false });
    const ck = up.algorithm === 'CRC32' ? `<ChecksumCRC32>${crc32Base64(crc32Of(data))}</ChecksumCRC32>` : '';
    sendXml(res, rec, 200, `<CopyPartResult><LastModified>${new Date().toISOString()}</LastModified><ETag>${xmlEscape(etag)}</ETag>${ck}</CopyPartResult>`);
  }

  function deleteObject(res, rec) {
    bucketMap(rec).delete(rec.key);
    res.writeHead(204, { 'x-amz-request-id': newRequestId(), 'x-amz-id-2': newHostId() });
    res.end();
  }

  // ---- the request loop ------------------------------------------------------------------

  function takeFault(rec) {
    const i = faults.findIndex((f) =>
      (f.op === undefined || f.op === rec.op) &&
      (f.bucket === undefined || f.bucket === rec.bucket) &&
      (f.key === undefined || f.key === rec.key) &&
      (f.partNumber === undefined || String(f.partNumber) === String(rec.query.partNumber)));
    if (i < 0) return undefined;
    const f = faults[i];
    if (f.skip > 0) {
      f.skip -= 1;
      return undefined;
    }
    f.remaining -= 1;
    if (f.remaining <= 0) faults.splice(i, 1);
    const { remaining, ...applied } = f;
    return applied;
  }

  // Big uploads are read into one buffer of the declared length, so that a 1 GiB body does
  // not briefly need twice its size.
  async function readBody(req, signal) {
    const declared = Number(req.headers['content-length']);
    if (Number.isSafeInteger(declared) && declared > 0 && !req.headers['transfer-encoding']) {
      const buf = Buffer.allocUnsafe(declared);
      let n = 0;
      for await (const c of req) {
        c.copy(buf, n);
        n += c.length;
        if (signal.aborted) break;
      }
      return buf.subarray(0, n);
    }
    const chunks = [];
    for await (const c of req) {
      chunks.push(c);
      if (signal.aborted) break;
    }
    return chunks.length === 1 ? chunks[0] : Buffer.concat(chunks);
  }

  async function handle(req, res) {
    const rec = {
      op: 'Unknown', method: req.method, path: '', query: {}, headers: req.headers, bucket: '', key: '',
      bodyLength: 0, signatureOk: false, status: undefined, startedAt: Date.now(), closedEarly: false,
    };
    requests.push(rec);
    const aborter = new AbortController();
    const onStop = () => aborter.abort();
    stopper.signal.addEventListener('abort', onStop, { once: true });
    res.on('close', () => {
      stopper.signal.removeEventListener('abort', onStop);
      rec.endedAt = Date.now();
      if (!res.writableFinished && !rec.serverClosed) rec.closedEarly = true;
      aborter.abort();
    });
    const origWriteHead = res.writeHead;
    res.writeHead = function (status, ...rest) {
      rec.status = status;
      return origWriteHead.call(this, status, ...rest);
    };
    const signal = aborter.signal;
    let fault;
    try {
      route(req, rec);
      let body = await readBody(req, signal);
      if (signal.aborted) return;
      rec.bodyLength = body.length;
      const contentSha = req.headers['x-amz-content-sha256'];
      const headers = { ...req.headers };
      try {
        await verifySignature(req, rec, contentSha);
        rec.signatureOk = true;
      } catch (e) {
        rec.signatureError = e.message;
        throw e;
      }
      if (contentSha.startsWith('STREAMING-')) {
        let decoded;
        try {
          decoded = decodeAwsChunked(body);
        } catch (e) {
          throw new S3Error(400, 'IncompleteBody', `The request body could not be decoded: ${e.message}`);
        }
        body = decoded.body;
        Object.assign(headers, decoded.trailers);
        rec.bodyLength = body.length;
        rec.trailers = decoded.trailers;
      } else if (contentSha !== 'UNSIGNED-PAYLOAD') {
        const actual = body.length === 0 ? EMPTY_SHA256 : crypto.createHash('sha256').update(body).digest('hex');
        if (actual !== contentSha) {
          throw new S3Error(400, 'XAmzContentSHA256Mismatch', 'The provided \'x-amz-content-sha256\' header does not match what was computed.', { ClientComputedContentSHA256: contentSha, S3ComputedContentSHA256: actual });
        }
      }

      fault = takeFault(rec);
      if (fault) {
        rec.fault = fault;
        if (fault.delayMs && !(await sleep(fault.delayMs, signal))) return;
        if (fault.holdUntil && !(await settled(fault.holdUntil, signal))) return;
        if (fault.hangMs) {
          if (fault.hangMs !== Infinity && !(await sleep(fault.hangMs, signal))) return;
          if (fault.hangMs === Infinity && !signal.aborted) await new Promise((r) => signal.addEventListener('abort', r, { once: true }));
          if (!res.destroyed) dropConnection(res, rec, false);
          return;
        }
        if (fault.resetConnection) return dropConnection(res, rec, true);
        if (fault.status !== undefined) {
          return sendError(res, rec, new S3Error(fault.status, fault.code, fault.message), fault);
        }
      }

      switch (rec.op) {
        case 'ListObjectsV2': return listObjectsV2(res, rec);
        case 'PutObject': return putObject(res, rec, req, body, headers);
        case 'CreateMultipartUpload': return createMultipartUpload(res, rec, req);
        case 'UploadPart': return uploadPart(res, rec, body, headers);
        case 'CompleteMultipartUpload': return completeMultipartUpload(res, rec, req, body);
        case 'AbortMultipartUpload': return abortMultipartUpload(res, rec);
        case 'ListParts': return listParts(res, rec);
        case 'GetObject':
        case 'HeadObject': return await getObject(res, rec, req, fault, signal);
        case 'DeleteObject': return deleteObject(res, rec);
        case 'DeleteObjects': return deleteObjects(res, rec, body, headers, fault);
        case 'CopyObject': return copyObject(res, rec, req);
        case 'UploadPartCopy': return uploadPartCopy(res, rec, req);
        case 'HeadBucket':
          bucketMap(rec);
          res.writeHead(200, { 'x-amz-request-id': newRequestId(), 'x-amz-id-2': newHostId(), 'x-amz-bucket-region': region });
          return res.end();
        case 'CreateBucket':
          if (!store.has(rec.bucket)) store.set(rec.bucket, new KeyMap());
          res.writeHead(200, { 'x-amz-request-id': newRequestId(), 'x-amz-id-2': newHostId(), Location: `/${rec.bucket}`, 'Content-Length': 0 });
          return res.end();
        case 'ListBuckets':
          return sendXml(res, rec, 200, `<ListAllMyBucketsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Owner><ID>fake</ID></Owner><Buckets>${[...store.keys()].map((b) => `<Bucket><Name>${xmlEscape(b)}</Name><CreationDate>2024-01-01T00:00:00.000Z</CreationDate></Bucket>`).join('')}</Buckets></ListAllMyBucketsResult>`);
        default:
          throw new S3Error(501, 'NotImplemented', `The fake S3 does not implement ${req.method} ${rec.path}`);
      }
    } catch (e) {
      if (res.headersSent || res.destroyed) {
        if (!res.destroyed) dropConnection(res, rec, false);
        return;
      }
      if (e instanceof S3Error) return sendError(res, rec, e);
      return sendError(res, rec, new S3Error(500, 'InternalError', `fake-s3: ${e?.stack || e}`));
    }
  }

  const server = http.createServer({ keepAliveTimeout: keepAliveTimeoutMs, requestTimeout: 0, headersTimeout: 60_000 }, (req, res) => {
    handle(req, res).catch(() => res.destroy());
  });
  server.on('connection', (sock) => {
    sockets.add(sock);
    sock.on('close', () => sockets.delete(sock));
  });
  server.on('clientError', (err, sock) => {
    if (sock.writable) sock.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
    else sock.destroy();
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => { server.off('error', reject); resolve(); });
  });
  const port = server.address().port;

  return {
    endpoint: `http://127.0.0.1:${port}`,
    port,
    requests,
    inject(fault) {
      faults.push({ ...fault, remaining: fault.times ?? 1 });
    },
    clearFaults() {
      faults = [];
    },
    putObject(bucket, key, body, opts = {}) {
      if (!store.has(bucket)) store.set(bucket, new KeyMap());
      store.get(bucket).set(key, makeObject(body, opts));
    },
    getObject(bucket, key) {
      const o = store.get(bucket)?.get(key);
      if (!o) return undefined;
      return { body: o.body, contentType: o.contentType, etag: o.etag, lastModified: o.lastModified, checksum: objectChecksum(o), meta: o.meta };
    },
    listKeys(bucket) {
      const m = store.get(bucket);
      return m ? sortedKeys(m) : [];
    },
    pendingUploads() {
      return [...uploads].map(([uploadId, u]) => ({ bucket: u.bucket, key: u.key, uploadId, parts: [...u.parts.keys()].sort((a, b) => a - b) }));
    },
    setConditionalWrites(mode) {
      if (!['honour', 'ignore', 'refuse'].includes(mode)) throw new RangeError(`unknown mode ${mode}`);
      conditionalWrites = mode;
    },
    setListPageSize(n) {
      if (!Number.isInteger(n) || n < 1) throw new RangeError('page size must be a positive integer');
      pageSize = n;
    },
    scriptList(pages) {
      scripted = [...pages];
    },
    connections() {
      return sockets.size;
    },
    dropConnections() {
      for (const s of sockets) s.destroy();
    },
    reset() {
      for (const m of store.values()) m.clear();
      uploads.clear();
      requests.length = 0;
      faults = [];
      scripted = [];
      scriptedServed = 0;
      pageSize = 1000;
      conditionalWrites = startConditional;
    },
    async stop() {
      stopper.abort();
      const closed = new Promise((resolve) => server.close(() => resolve()));
      for (const s of sockets) s.destroy();
      await closed;
    },
  };
}
