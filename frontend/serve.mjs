// A small static file server for dist/ (scripts/dev and the browser tests).
//   node serve.mjs [--dir dist] [--host 127.0.0.1] [--port 5173] [--quiet]
//   import { serveStatic } from './serve.mjs';
//   const s = await serveStatic({ dir, host, port, config });  // config: served as /config.json
//   s.url, s.port; await s.close()
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { parseArgs } from 'node:util';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.ico': 'image/x-icon',
  '.map': 'application/json',
};

// The page's policy as a header, naming the API's origin from the config served
// beside the page (the meta tag in index.html cannot know it).
export function pagePolicy(apiBase) {
  let api = '';
  try {
    if (apiBase) api = ' ' + new URL(apiBase).origin;
  } catch {
    // not an absolute URL: the API is on this origin
  }
  // Thumbnails, media previews and the zip form go to the API itself.
  return `default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:${api}; media-src 'self'${api}; ` +
    `connect-src 'self'${api}; frame-src blob:; object-src 'none'; base-uri 'none'; form-action 'self'${api}; frame-ancestors 'none'`;
}

function configuredApiBase(root, config) {
  if (config !== undefined) return config.apiBase;
  try {
    return JSON.parse(fs.readFileSync(path.join(root, 'config.json'), 'utf8')).apiBase;
  } catch {
    return '';
  }
}

export function serveStatic({ dir, host = '127.0.0.1', port = 0, config } = {}) {
  const root = path.resolve(dir);
  const server = http.createServer((req, res) => {
    const common = {
      'Cache-Control': 'no-cache',
      'X-Content-Type-Options': 'nosniff',
      'X-Frame-Options': 'DENY',
      'Content-Security-Policy': pagePolicy(configuredApiBase(root, config)),
    };
    const send = (status, type, body) => {
      res.writeHead(status, { 'Content-Type': type, ...common });
      res.end(body);
    };
    if (req.method !== 'GET' && req.method !== 'HEAD') return send(405, 'text/plain', 'method not allowed\n');
    let rel;
    try {
      rel = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    } catch {
      return send(400, 'text/plain', 'bad path\n');
    }
    if (rel.endsWith('/')) rel += 'index.html';
    if (config !== undefined && rel === '/config.json') return send(200, TYPES['.json'], JSON.stringify(config));
    const file = path.join(root, rel);
    if (file !== root && !file.startsWith(root + path.sep)) return send(404, 'text/plain', 'not found\n');
    fs.stat(file, (err, st) => {
      if (err || !st.isFile()) return send(404, 'text/plain', 'not found\n');
      res.writeHead(200, {
        'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream',
        'Content-Length': st.size,
        ...common,
      });
      if (req.method === 'HEAD') return res.end();
      fs.createReadStream(file).on('error', () => res.destroy()).pipe(res);
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      const { port: p } = server.address();
      resolve({
        port: p,
        url: `http://${host}:${p}`,
        close: () => new Promise((r) => { server.closeAllConnections(); server.close(() => r()); }),
      });
    });
  });
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const { values } = parseArgs({
    options: {
      dir: { type: 'string', default: path.join(path.dirname(new URL(import.meta.url).pathname), 'dist') },
      host: { type: 'string', default: '127.0.0.1' },
      port: { type: 'string', default: '5173' },
      quiet: { type: 'boolean', default: false },
    },
  });
  try {
    const s = await serveStatic({ dir: values.dir, host: values.host, port: Number(values.port) });
    if (!values.quiet) console.log(`frontend: serving ${values.dir} on ${s.url}`);
  } catch (e) {
    console.error(`frontend: cannot serve on ${values.host}:${values.port}: ${e.message}`);
    process.exit(1);
  }
}
