// The service's JSON API, called as any cross-origin client: fetch for JSON and
// JSON lines, XMLHttpRequest for uploads (it reports upload progress), plain links
// for downloads. One client per page, handed to the views by context.
import { contentUrl } from './content';
import { itemPath } from './keys';
import { LineSplitter } from './ndjson';
import type { ApiFile } from './tree';

export async function loadConfig(): Promise<string> {
  const r = await fetch('config.json', { cache: 'no-store' });
  if (!r.ok) throw new Error(`config.json: HTTP ${r.status}`);
  const cfg = (await r.json()) as { apiBase?: unknown };
  if (typeof cfg.apiBase !== 'string') throw new Error('config.json: "apiBase" must be a string');
  return cfg.apiBase.trim().replace(/\/+$/, '');
}

// unreachable: no reply at all (network, CORS, the API down); http: the API
// answered with an error status; canceled: the page stopped the request;
// too-large: the page refused to read more.
export type ApiErrorKind = 'unreachable' | 'http' | 'canceled' | 'too-large';

// An error the page shows as is: the API's own text where it sent one.
export class ApiError extends Error {
  constructor(
    message: string,
    readonly kind: ApiErrorKind,
    readonly status = 0, // the HTTP status for kind 'http'
  ) {
    super(message);
  }
}

export function isApiError(e: unknown, kind: ApiErrorKind): e is ApiError {
  return e instanceof ApiError && e.kind === kind;
}

export interface Listing {
  files: ApiFile[];
  arrivedAt: number; // performance.now() when the whole body had arrived
}

export interface BrowsePage {
  path: string;
  folders: { name: string; key: string }[];
  files: ApiFile[];
  cursor: string | null;
  arrivedAt: number;
}

// The last line of a deletion or a move; progress lines come before it.
export interface OpFailure {
  key?: string;
  from?: string;
  to?: string;
  error: string;
}
export interface OpLine {
  deleted?: number;
  moved?: number;
  total?: number;
  failed?: number | OpFailure[];
  skipped?: { from: string; to: string }[];
}

// A line longer than this is not one the service sends.
const MAX_LINE = 4 << 20;

export interface UploadCallbacks {
  onProgress(sent: number, total: number): void;
}

export interface UploadHandle {
  done: Promise<void>;
  abort(): void;
}

// A reply's body read to the end, in its chunks. `more` hears the bytes so far;
// false ends the read there (the rest is not fetched) and gives null.
async function readAll(r: Response, more: (bytes: number) => boolean): Promise<Uint8Array[] | null> {
  const reader = r.body!.getReader();
  const parts: Uint8Array[] = [];
  for (let n = 0; ; ) {
    const { done, value } = await reader.read();
    if (done) return parts;
    if (!more((n += value.byteLength))) {
      await reader.cancel();
      return null;
    }
    parts.push(value);
  }
}

function jsonPost(body: unknown): RequestInit {
  return { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
}

async function errorFrom(r: Response, what: string): Promise<ApiError> {
  let text = '';
  try {
    text = await r.text();
    const body = JSON.parse(text) as { error?: unknown };
    if (typeof body.error === 'string') return new ApiError(body.error, 'http', r.status);
  } catch {
    // not JSON: fall back to the status and whatever text came
  }
  const extra = text.trim().slice(0, 200);
  return new ApiError(`${what}: HTTP ${r.status}${extra ? ` ${extra}` : ''}`, 'http', r.status);
}

export class ApiClient {
  constructor(readonly base: string) {}

  itemUrl(key: string): string {
    return this.base + itemPath(key);
  }

  private async call(url: string, init: RequestInit, what: string): Promise<Response> {
    let r: Response;
    try {
      r = await fetch(url, init);
    } catch (e) {
      if (init.signal?.aborted) throw new ApiError('canceled', 'canceled');
      throw new ApiError(`${what}: cannot reach the API at ${this.base || 'this page'}`, 'unreachable');
    }
    if (!r.ok) throw await errorFrom(r, what);
    return r;
  }

  async browse(path: string, cursor: string | null, signal?: AbortSignal): Promise<BrowsePage> {
    const q = new URLSearchParams({ path });
    if (cursor) q.set('cursor', cursor);
    const r = await this.call(`${this.base}/api/browse?${q}`, { signal, cache: 'no-store' }, 'list folder');
    const text = await r.text();
    const arrivedAt = performance.now();
    const body = JSON.parse(text) as Omit<BrowsePage, 'arrivedAt'>;
    return { path: body.path, folders: body.folders ?? [], files: body.files ?? [], cursor: body.cursor ?? null, arrivedAt };
  }

  // The whole bucket for the search, with the bytes read so far as it comes.
  async listAll(onBytes: (n: number) => void, signal?: AbortSignal): Promise<Listing> {
    const r = await this.call(`${this.base}/api/files`, { signal, cache: 'no-store' }, 'list files');
    const parts = (await readAll(r, (n) => (onBytes(n), true)))!;
    const arrivedAt = performance.now();
    const body = JSON.parse(await new Blob(parts as BlobPart[]).text()) as { files: ApiFile[] | null };
    return { files: body.files ?? [], arrivedAt };
  }

  // 201 made, 200 there already: both leave the folder in place.
  async createFolder(path: string): Promise<string> {
    const r = await this.call(`${this.base}/api/folders`, jsonPost({ path }), 'new folder');
    return ((await r.json()) as { key: string }).key;
  }

  // POSTs JSON and hands each line of the JSON-lines reply to onLine; the
  // last line is the result.
  async postLines(route: string, body: unknown, onLine: (l: OpLine) => void, signal: AbortSignal): Promise<OpLine> {
    const what = route === 'deletions' ? 'delete' : 'move';
    const r = await this.call(`${this.base}/api/${route}`, { ...jsonPost(body), signal }, what);
    const reader = r.body!.pipeThrough(new TextDecoderStream()).getReader();
    const lines = new LineSplitter(MAX_LINE);
    const got: { last: OpLine | null } = { last: null };
    const take = (ls: string[]) => {
      for (const l of ls) onLine((got.last = JSON.parse(l) as OpLine));
    };
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        take(lines.push(value));
      }
      take(lines.end());
    } catch (e) {
      if (signal.aborted) throw new ApiError('canceled', 'canceled');
      if (e instanceof RangeError) throw new ApiError(`${what}: ${e.message} in the reply`, 'too-large');
      if (e instanceof SyntaxError) throw new ApiError(`${what}: a reply line is not JSON`, 'http');
      throw new ApiError(`${what}: the connection to the API broke off`, 'unreachable');
    }
    const last = got.last;
    if (!last || !Array.isArray(last.failed)) throw new ApiError(`${what}: the reply ended before its result`, 'unreachable');
    return last;
  }

  async health(): Promise<boolean> {
    try {
      const r = await fetch(`${this.base}/api/health`, { cache: 'no-store' });
      await r.arrayBuffer();
      return r.ok;
    } catch {
      return false;
    }
  }

  // Reads a file's bytes for the preview, refusing more than `limit` bytes.
  async fetchBlob(key: string, type: string, limit: number, signal: AbortSignal): Promise<Blob> {
    const r = await this.call(contentUrl(this.base, key), { signal, cache: 'no-store' }, 'download file');
    const parts = await readAll(r, (n) => n <= limit);
    if (!parts) throw new ApiError('the file is too large to preview', 'too-large');
    return new Blob(parts as BlobPart[], { type });
  }

  uploadFile(key: string, file: File, cb: UploadCallbacks): UploadHandle {
    const xhr = new XMLHttpRequest();
    const done = new Promise<void>((resolve, reject) => {
      xhr.open('POST', `${this.base}/api/files`);
      xhr.upload.onprogress = (e) => cb.onProgress(e.loaded, e.lengthComputable ? e.total : file.size);
      xhr.onload = () => {
        if (xhr.status >= 200 && xhr.status < 300) {
          resolve();
          return;
        }
        let msg = `upload file: HTTP ${xhr.status}`;
        try {
          const body = JSON.parse(xhr.responseText) as { error?: unknown };
          if (typeof body.error === 'string') msg = body.error;
        } catch {
          // keep the status text
        }
        reject(new ApiError(msg, 'http', xhr.status));
      };
      xhr.onerror = () => reject(new ApiError(`upload file: cannot reach the API at ${this.base}`, 'unreachable'));
      xhr.onabort = () => reject(new ApiError('canceled', 'canceled'));
      const form = new FormData();
      form.append('key', key);
      form.append('file', file, file.name);
      xhr.send(form);
    });
    return { done, abort: () => xhr.abort() };
  }
}
