// Runs nginx for the end-to-end tests: a non-daemon child process with its own prefix,
// logs and temporary folders under one folder, serving a site file (deploy/nginx.conf with
// the test's edits) inside a minimal main configuration that stands in for Debian's
// /etc/nginx/nginx.conf.
//   findNginx()                               -> path of the nginx binary, or null
//   editConfig(text, [[re, replacement], ...]) -> text; each re must match exactly once
//   startNginx({bin, dir, site, port})        -> {port, url, dir, errorLog(), stop()}
//   deploySite({port, upstreamPort, root, htpasswd, dir, edits}) -> deploy/nginx.conf as a test
//       runs it: listening on 127.0.0.1:port, the service at upstreamPort, the page from
//       root, the users in htpasswd, the access log in dir; `edits` as for editConfig
//   writeHtpasswd(file, user, password) -> the Authorization header value for that user
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);
export const siteFile = path.resolve(here, '../../../deploy/nginx.conf');

export function findNginx() {
  const dirs = [...(process.env.PATH ?? '').split(':').filter(Boolean), '/usr/sbin', '/sbin'];
  for (const d of dirs) {
    const p = path.join(d, 'nginx');
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch { /* next */ }
  }
  return null;
}

// The site file may change under the test; an edit that no longer applies must fail
// loudly rather than leave a production value (port 80, /etc paths) in place.
export function editConfig(text, edits) {
  for (const [re, replacement] of edits) {
    const global = new RegExp(re.source, re.flags.includes('g') ? re.flags : re.flags + 'g');
    const n = [...text.matchAll(global)].length;
    if (n !== 1) throw new Error(`nginx site file: expected exactly one match of ${re}, found ${n}`);
    text = text.replace(re, replacement);
  }
  return text;
}

export function deploySite({ port, upstreamPort, root, htpasswd, dir, edits = [] }) {
  return editConfig(fs.readFileSync(siteFile, 'utf8'), [
    [/^(\s*)listen 80;$/m, `$1listen 127.0.0.1:${port};`],
    [/^\s*listen \[::\]:80;\n/m, ''],
    [/server 127\.0\.0\.1:8080;/, `server 127.0.0.1:${upstreamPort};`],
    [/root \/var\/www\/bucketdesk;/, `root ${root};`],
    [/auth_basic_user_file \S+;/, `auth_basic_user_file ${htpasswd};`],
    [/access_log \S+;/, `access_log ${dir}/access.log;`],
    ...edits,
  ]);
}

// The way docs/deploy.md makes the file: a SHA-512 crypt hash from openssl.
export function writeHtpasswd(file, user, password) {
  const hash = execFileSync('openssl', ['passwd', '-6', '-stdin'], { input: password + '\n' }).toString().trim();
  fs.writeFileSync(file, `${user}:${hash}\n`, { mode: 0o644 });
  return 'Basic ' + Buffer.from(`${user}:${password}`).toString('base64');
}

function connectOnce(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// Children of a process (nginx's workers), so that none outlives a forced stop.
function childPids(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

export async function startNginx({ bin, dir, site, port }) {
  // When run as root, the workers run as nobody: they must reach the files under `dir`.
  fs.chmodSync(dir, 0o755);
  const mimeTypes = '/etc/nginx/mime.types';
  const main = [
    'worker_processes 1;',
    `pid ${dir}/nginx.pid;`,
    `error_log ${dir}/error.log info;`,
    'events { worker_connections 256; }',
    'http {',
    fs.existsSync(mimeTypes) ? `    include ${mimeTypes};` : '',
    '    default_type application/octet-stream;',
    `    client_body_temp_path ${dir}/client_body_temp;`,
    `    proxy_temp_path ${dir}/proxy_temp;`,
    `    fastcgi_temp_path ${dir}/fastcgi_temp;`,
    `    uwsgi_temp_path ${dir}/uwsgi_temp;`,
    `    scgi_temp_path ${dir}/scgi_temp;`,
    `    include ${dir}/site.conf;`,
    '}',
    '',
  ].join('\n');
  fs.writeFileSync(path.join(dir, 'site.conf'), site);
  fs.writeFileSync(path.join(dir, 'nginx.conf'), main);
  const errorLog = () => {
    try { return fs.readFileSync(path.join(dir, 'error.log'), 'utf8'); } catch { return ''; }
  };

  const child = spawn(bin, ['-p', `${dir}/`, '-c', path.join(dir, 'nginx.conf'), '-e', path.join(dir, 'error.log'), '-g', 'daemon off;'], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => { stderr += d; });
  let exited = false;
  const exit = new Promise((resolve) => child.on('exit', (code, signal) => { exited = true; resolve(code ?? signal); }));

  const stop = async () => {
    if (exited) return;
    const workers = childPids(child.pid);
    child.kill('SIGTERM');
    const t = setTimeout(() => {
      for (const w of workers) { try { process.kill(w, 'SIGKILL'); } catch { /* gone */ } }
      child.kill('SIGKILL');
    }, 5000);
    await exit;
    clearTimeout(t);
  };

  const deadline = Date.now() + 10000;
  while (!(await connectOnce(port))) {
    if (exited || Date.now() > deadline) {
      await stop();
      throw new Error(`nginx did not start on 127.0.0.1:${port}\n${stderr}${errorLog()}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return { port, url: `http://127.0.0.1:${port}`, dir, errorLog, stop };
}
