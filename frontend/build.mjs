// Builds the app into dist/: index.html, app.js, app.css and a config.json
// naming the API on this machine (deployments replace config.json).
//   node build.mjs [--dev]     --dev: no minifying, inline source maps
import * as esbuild from 'esbuild';
import fs from 'node:fs/promises';
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);
const dist = path.join(here, 'dist');
const dev = process.argv.includes('--dev');

await fs.rm(dist, { recursive: true, force: true });
await fs.mkdir(dist, { recursive: true });
await esbuild.build({
  entryPoints: { app: path.join(here, 'src/main.tsx') },
  outdir: dist,
  bundle: true,
  format: 'esm',
  target: ['chrome111', 'firefox115', 'safari16.4'],
  minify: !dev,
  sourcemap: dev ? 'inline' : false,
  jsx: 'automatic',
  jsxImportSource: 'preact',
  legalComments: 'none',
  logLevel: 'warning',
});
await fs.copyFile(path.join(here, 'index.html'), path.join(dist, 'index.html'));
await fs.writeFile(path.join(dist, 'config.json'), JSON.stringify({ apiBase: 'http://127.0.0.1:8080' }) + '\n');
console.log(`frontend: built ${path.relative(process.cwd(), dist) || '.'}`);
