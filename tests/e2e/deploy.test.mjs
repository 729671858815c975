// The deployment files other than the proxy (tests/e2e/proxy.test.mjs runs that one):
// - deploy/bucketdesk.service passes `systemd-analyze verify` without a word, and systemd's
//   own offline security review credits it with the settings docs/deploy.md promises;
// - deploy/iam-policy.json, with its placeholders filled in as docs/deploy.md says, allows
//   every request the service makes to the store (recorded by the fake S3 while the service
//   lists, uploads in one piece and in parts, has an upload fail and aborted, downloads and
//   deletes) and denies what the service has no business doing;
// - deploy/lifecycle.json removes incomplete multipart uploads after one day under the same
//   prefix, and nothing else.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { binary } from './lib/service.mjs';
import { onFakeS3 } from './lib/suites.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const root = path.resolve(here, '../..');
const read = (p) => fs.readFileSync(path.join(root, p), 'utf8');
const MiB = 1024 * 1024;

function findTool(name) {
  for (const d of [...(process.env.PATH ?? '').split(':').filter(Boolean), '/usr/bin', '/bin']) {
    const p = path.join(d, name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch { /* next */ }
  }
  return null;
}

const SYSTEMD_ANALYZE = findTool('systemd-analyze');

describe('deploy/bucketdesk.service', { skip: SYSTEMD_ANALYZE ? false : 'systemd-analyze is not installed' }, () => {
  let tmp;
  before(() => { tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'bd-unit-')); });
  after(() => { if (tmp) fs.rmSync(tmp, { recursive: true, force: true }); });

  // The unit as shipped, except that it starts the binary just built (verify checks that
  // the command exists).
  const unitCopy = (extra = '') => {
    const unit = read('deploy/bucketdesk.service');
    const lines = unit.split('\n').filter((l) => l.startsWith('ExecStart='));
    assert.deepEqual(lines, ['ExecStart=/usr/local/bin/bucketdesk'], 'the unit starts the installed binary');
    const file = path.join(tmp, 'bucketdesk.service');
    fs.writeFileSync(file, unit.replace(/^ExecStart=.*$/m, `ExecStart=${binary}`).replace('[Service]\n', `[Service]\n${extra}`));
    return file;
  };
  const analyze = (...args) => {
    const r = spawnSync(SYSTEMD_ANALYZE, args, { encoding: 'utf8', timeout: 30000 });
    return { status: r.status, out: (r.stdout + r.stderr).trim() };
  };

  test('systemd-analyze verify finds nothing to say', () => {
    assert.ok(fs.existsSync(binary), `no built binary at ${binary}`);
    const r = analyze('verify', unitCopy());
    assert.equal(r.status, 0, r.out);
    assert.equal(r.out, '');
    // The same check does speak up about a unit with a fault.
    const bad = analyze('verify', unitCopy('ProtectSytem=strict\n'));
    assert.match(bad.out, /Unknown key 'ProtectSytem'/);
  });

  test("systemd's security review credits the unit with its sandbox", () => {
    const r = analyze('security', '--offline=true', '--no-pager', unitCopy());
    assert.equal(r.status, 0, r.out);
    const passed = new Set([...r.out.matchAll(/^✓ (\S+)/gm)].map((m) => m[1]));
    for (const name of ['User=/DynamicUser=', 'NoNewPrivileges=', 'ProtectSystem=', 'PrivateTmp=']) {
      assert.ok(passed.has(name), `${name} not credited:\n${r.out}`);
    }
    assert.match(r.out, /^✓ ProtectSystem=\s+Service has strict read-only access/m);
  });
});

// --- IAM --------------------------------------------------------------------------------

const asList = (v) => (Array.isArray(v) ? v : [v]);

// IAM wildcards: * any run of characters, ? one character.
function wildcard(pattern, s, caseless = false) {
  const src = [...pattern].map((c) => (c === '*' ? '.*' : c === '?' ? '.' : c.replace(/[.+^${}()|[\]\\]/g, '\\$&'))).join('');
  return new RegExp(`^${src}$`, caseless ? 'si' : 's').test(s);
}

function conditionsHold(condition, ctx) {
  for (const [op, entries] of Object.entries(condition ?? {})) {
    for (const [key, values] of Object.entries(entries)) {
      const v = ctx[key];
      if (v === undefined) return false;
      if (op === 'StringLike') {
        if (!asList(values).some((p) => wildcard(p, v))) return false;
      } else if (op === 'StringEquals') {
        if (!asList(values).includes(v)) return false;
      } else {
        throw new Error(`condition operator ${op} is not evaluated by this test`);
      }
    }
  }
  return true;
}

// An identity policy's verdict for one request: an explicit Deny wins, then any Allow.
function allowed(policy, action, resource, ctx = {}) {
  let allow = false;
  for (const s of asList(policy.Statement)) {
    if (!asList(s.Action).some((a) => wildcard(a, action, true))) continue;
    if (!asList(s.Resource).some((r) => wildcard(r, resource))) continue;
    if (!conditionsHold(s.Condition, ctx)) continue;
    if (s.Effect === 'Deny') return false;
    allow = true;
  }
  return allow;
}

// The IAM action behind each S3 operation (the multipart steps all need s3:PutObject).
const ACTION = {
  ListObjectsV2: 's3:ListBucket',
  PutObject: 's3:PutObject',
  CreateMultipartUpload: 's3:PutObject',
  UploadPart: 's3:PutObject',
  CompleteMultipartUpload: 's3:PutObject',
  AbortMultipartUpload: 's3:AbortMultipartUpload',
  GetObject: 's3:GetObject',
  DeleteObject: 's3:DeleteObject',
};

// Placeholders are upper-case words with an underscore.
const placeholders = (text) => new Set(text.match(/\b[A-Z][A-Z0-9]*_[A-Z0-9_]+\b/g) ?? []);

describe('deploy/iam-policy.json and deploy/lifecycle.json', () => {
  const BUCKET = 'files-bucket';
  const PREFIX = 'team/sub';
  let policyText, lifecycleText, policy, lifecycle, s3, svc;

  // What docs/deploy.md tells the reader to do with the files.
  const fill = (text) => text.replaceAll('BUCKET_NAME', BUCKET).replaceAll('KEY_PREFIX', PREFIX);

  before(() => {
    policyText = read('deploy/iam-policy.json');
    lifecycleText = read('deploy/lifecycle.json');
    policy = JSON.parse(fill(policyText));
    lifecycle = JSON.parse(fill(lifecycleText));
  });
  onFakeS3((got) => ({ s3, svc } = got), { bucket: BUCKET, services: { svc: { S3_PREFIX: PREFIX } }, reset: false });

  test('both are JSON of the documented shape with the same placeholders', () => {
    const docs = read('docs/deploy.md');
    assert.deepEqual([...placeholders(policyText)].sort(), ['BUCKET_NAME', 'KEY_PREFIX']);
    assert.deepEqual([...placeholders(lifecycleText)], ['KEY_PREFIX']);
    for (const p of ['BUCKET_NAME', 'KEY_PREFIX']) assert.ok(docs.includes(p), `docs/deploy.md names ${p}`);

    const raw = JSON.parse(policyText);
    assert.equal(raw.Version, '2012-10-17');
    assert.ok(Array.isArray(raw.Statement) && raw.Statement.length > 0);
    for (const s of raw.Statement) {
      // An identity policy: no principal, and no inverted matches that would grant by omission.
      assert.deepEqual(Object.keys(s).filter((k) => !['Sid', 'Effect', 'Action', 'Resource', 'Condition'].includes(k)), [], s.Sid);
      assert.ok(['Allow', 'Deny'].includes(s.Effect), s.Sid);
      for (const r of asList(s.Resource)) {
        assert.ok(r === 'arn:aws:s3:::BUCKET_NAME' || r === 'arn:aws:s3:::BUCKET_NAME/KEY_PREFIX/*', `${s.Sid}: resource ${r}`);
      }
    }

    const raw2 = JSON.parse(lifecycleText);
    assert.equal(raw2.Rules.length, 1);
    // Only the abort of stale uploads: an Expiration or a Transition here would remove or
    // move the users' files.
    assert.deepEqual(raw2.Rules[0], {
      ID: raw2.Rules[0].ID,
      Status: 'Enabled',
      Filter: { Prefix: 'KEY_PREFIX/' },
      AbortIncompleteMultipartUpload: { DaysAfterInitiation: 1 },
    });
    assert.match(raw2.Rules[0].ID, /^[\w.-]{1,255}$/);
  });

  test('the policy allows every request the service makes, and the lifecycle rule covers its keys', async () => {
    const form = (key, data) => {
      const boundary = 'bd' + crypto.randomBytes(8).toString('hex');
      const head = `--${boundary}\r\nContent-Disposition: form-data; name="key"\r\n\r\n${key}\r\n` +
        `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="f"\r\n\r\n`;
      return {
        body: Buffer.concat([Buffer.from(head), data, Buffer.from(`\r\n--${boundary}--\r\n`)]),
        headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}` },
      };
    };
    const call = async (method, p, f) => {
      const r = await fetch(svc.url + p, { method, headers: f?.headers, body: f?.body });
      await r.arrayBuffer();
      return r.status;
    };
    assert.equal(await call('POST', '/api/files', form('docs/small.txt', Buffer.from('small'))), 201);
    assert.equal(await call('POST', '/api/files', form('docs/large.bin', crypto.randomBytes(6 * MiB))), 201);
    s3.inject({ op: 'UploadPart', partNumber: 2, status: 403, code: 'AccessDenied' });
    assert.equal(await call('POST', '/api/files', form('docs/failed.bin', crypto.randomBytes(6 * MiB))), 502);
    s3.clearFaults();
    assert.equal(await call('GET', '/api/files'), 200);
    assert.equal(await call('GET', '/api/files/docs/small.txt'), 200);
    assert.equal(await call('GET', '/api/files/docs/absent.txt'), 404);
    assert.equal(await call('DELETE', '/api/files/docs/small.txt'), 200);

    const ops = new Set(s3.requests.map((q) => q.op));
    assert.deepEqual([...ops].sort(), Object.keys(ACTION).sort(), 'the run used every operation the service has');
    for (const q of s3.requests) {
      const resource = q.key === '' ? `arn:aws:s3:::${q.bucket}` : `arn:aws:s3:::${q.bucket}/${q.key}`;
      const ctx = q.op === 'ListObjectsV2' && q.query.prefix !== undefined ? { 's3:prefix': q.query.prefix } : {};
      assert.ok(allowed(policy, ACTION[q.op], resource, ctx), `${q.op} ${resource} ${JSON.stringify(ctx)} is denied`);
    }

    const rulePrefix = lifecycle.Rules[0].Filter.Prefix;
    const started = s3.requests.filter((q) => q.op === 'CreateMultipartUpload');
    assert.ok(started.length >= 2);
    for (const q of started) assert.ok(q.key.startsWith(rulePrefix), `${q.key} is under ${rulePrefix}`);
  });

  test('the policy denies what the service never does', () => {
    const obj = (key) => `arn:aws:s3:::${BUCKET}/${key}`;
    const bucket = `arn:aws:s3:::${BUCKET}`;
    const denied = [
      ['s3:ListBucket', bucket, {}],
      ['s3:ListBucket', bucket, { 's3:prefix': '' }],
      ['s3:ListBucket', bucket, { 's3:prefix': 'team/' }],
      ['s3:ListBucket', bucket, { 's3:prefix': 'team/subway/' }],
      ['s3:ListBucket', 'arn:aws:s3:::other-bucket', { 's3:prefix': 'team/sub/' }],
      ['s3:GetObject', obj('other/a.txt'), {}],
      ['s3:GetObject', obj('team/subway/a.txt'), {}],
      ['s3:GetObject', `arn:aws:s3:::other-bucket/team/sub/a.txt`, {}],
      ['s3:PutObject', obj('team/a.txt'), {}],
      ['s3:DeleteObject', obj('a.txt'), {}],
      ['s3:AbortMultipartUpload', obj('other/a.bin'), {}],
      ['s3:PutObjectAcl', obj('team/sub/a.txt'), {}],
      ['s3:GetObjectAcl', obj('team/sub/a.txt'), {}],
      ['s3:DeleteObjectVersion', obj('team/sub/a.txt'), {}],
      ['s3:GetObjectVersion', obj('team/sub/a.txt'), {}],
      ['s3:ListMultipartUploadParts', obj('team/sub/a.bin'), {}],
      ['s3:ListBucketMultipartUploads', bucket, {}],
      ['s3:ListBucketVersions', bucket, { 's3:prefix': 'team/sub/' }],
      ['s3:PutBucketPolicy', bucket, {}],
      ['s3:PutLifecycleConfiguration', bucket, {}],
      ['s3:DeleteBucket', bucket, {}],
      ['s3:ListAllMyBuckets', 'arn:aws:s3:::*', {}],
    ];
    for (const [action, resource, ctx] of denied) {
      assert.equal(allowed(policy, action, resource, ctx), false, `${action} ${resource} ${JSON.stringify(ctx)}`);
    }
  });
});
