import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import zlib from 'node:zlib';

// Runs after the build (scripts/test-frontend builds first): every script the
// page loads, gzipped, stays under 40 KiB (a first visit on a slow link).
test('the built app ships under 40 KiB of gzipped JavaScript', (t) => {
  const dist = new URL('../dist/', import.meta.url);
  const html = fs.readFileSync(new URL('index.html', dist), 'utf8');
  const scripts = [...html.matchAll(/<script[^>]*\bsrc="([^"]+)"/g)].map((m) => m[1]);
  assert.deepEqual(scripts, ['app.js']);
  const js = fs.readdirSync(dist).filter((f) => f.endsWith('.js'));
  let gz = 0;
  for (const f of js) gz += zlib.gzipSync(fs.readFileSync(new URL(f, dist)), { level: 9 }).length;
  t.diagnostic(`gzipped JavaScript: ${gz} bytes in ${js.join(', ')}`);
  assert.ok(gz < 40 * 1024, `${gz} bytes`);
});
