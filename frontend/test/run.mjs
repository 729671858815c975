// Unit tests for the pure parts: each test/*.test.ts is bundled with esbuild
// (TypeScript to one ES module) and run with node:test.
//   node test/run.mjs [node --test options...]
import * as esbuild from 'esbuild';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);
const out = path.join(here, '..', '.test-build');
fs.rmSync(out, { recursive: true, force: true });
const entries = fs.readdirSync(here).filter((f) => f.endsWith('.test.ts')).map((f) => path.join(here, f));
await esbuild.build({
  entryPoints: entries,
  outdir: out,
  outExtension: { '.js': '.mjs' },
  bundle: true,
  platform: 'node',
  format: 'esm',
  target: 'node20',
  logLevel: 'warning',
});
const files = fs.readdirSync(out).filter((f) => f.endsWith('.test.mjs')).sort().map((f) => path.join(out, f));
const r = spawnSync(process.execPath, ['--test', ...process.argv.slice(2), ...files], { stdio: 'inherit' });
process.exit(r.status ?? 1);
