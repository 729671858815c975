// The service's JSON API, called as any cross-origin client: fetch for JSON and
// JSON lines, XMLHttpRequest for uploads (it reports upload progress), plain links
// for downloads (content.ts) and the resumable uploads' own client (resumable.ts).
// One method per route, its request and reply types beside it; one client per
// page, handed to the views by context.
import type { ApiFile } from '../shared/tree';
import { contentUrl } from './content';
import { ApiError, httpError } from './errors';
import { LineSplitter } from './ndjson';
import { RESUMABLE_FROM } from './resumable';

export async function loadConfig(): Promise<string> {
  const r = await fetch('config.json', { cache: 'no-store' });
  if (!r.ok) throw new Error(`config.json: HTTP ${r.status}`);
  const cfg = (await r.json()) as { apiBase?: unknown };
  if (typeof cfg.apiBase !== 'string') throw new Error('config.json: "apiBase" must be a string');
  return cfg.apiBase.trim().replace(/\/+$/, '');
}

// GET /api/capabilities: what this deployment can do. A feature the service
// learns from its store reads 'unknown' until it has; a member the reply lacks
// (an older service) is taken as unknown, members the page does not know are
// left alone.
export type Support = 'supported' | 'unsupported' | 'unknown';
export interface Capabilities {
  resumableUploads: Support;
  ranges: Support;
  versioning: string; // 'unknown' until the service asks the store
  uploads: {
    resumableAbove: number; // files larger than this go resumable
    partSize: number;
    maxResumableSize: number;
  };
}

const supportOf = (v: unknown): Support => (v === 'supported' || v === 'unsupported' ? v : 'unknown');
const sizeOf = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isSafeInteger(v) && v > 0 ? v : fallback);

// GET /api/files: the whole bucket.
export interface Listing {
  files: ApiFile[];
  arrivedAt: number; // performance.now() when the whole body had arrived
}

// GET /api/browse: one page of one folder.
export interface BrowsePage {
  path: string;
  folders: { name: string; key: string }[];
  files: ApiFile[];
  cursor: string | null;
  arrivedAt: number;
}

// POST /api/deletions: progress lines, then the result.
export interface DeletionProgress {
  deleted: number;
  failed: number;
}
export interface DeletionFailure {
  key: string;
  error: string;
}
export interface DeletionResult {
  deleted: number;
  failed: DeletionFailure[];
}

// POST /api/moves: progress lines, then the result. Skipped: already there
// (sent again with replace: true, they replace what is there).
export interface MoveItem {
  from: string;
  to: string;
}
export interface MoveProgress {
  moved: number;
  total: number;
}
export interface MoveFailure extends MoveItem {
  error: string;
}
export interface MoveResult {
  moved: number;
  skipped: MoveItem[];
  failed: MoveFailure[];
}

// A JSON-lines reply: its progress lines as they come, its result (the last
// line, the one whose `failed` is a list) as the generator's return value.
export type Lines<Progress, Result> = AsyncGenerator<Progress, Result, void>;

// POST /api/files (multipart form) and the resumable uploads.
export interface UploadCallbacks {
  onProgress(sent: number, total: number): void;
}
export interface UploadHandle {
  done: Promise<void>;
  abort(): void;
}

// A line longer than this is not one the service sends.
const MAX_LINE = 4 << 20;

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
  const text = await r.text().catch(() => '');
  const extra = text.trim().slice(0, 200);
  return httpError(r.status, text, `${what}: HTTP ${r.status}${extra ? ` ${extra}` : ''}`);
}

export class ApiClient {
  constructor(readonly base: string) {}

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
  async listFiles(onBytes: (n: number) => void, signal?: AbortSignal): Promise<Listing> {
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

  // Files by key, folders whole. Aborting the signal stops the work on the service.
  deletions(keys: string[], folders: string[], signal: AbortSignal): Lines<DeletionProgress, DeletionResult> {
    return this.lines('deletions', { keys, folders }, 'delete', signal);
  }

  moves(items: MoveItem[], replace: boolean, signal: AbortSignal): Lines<MoveProgress, MoveResult> {
    return this.lines('moves', { items, replace }, 'move', signal);
  }

  private async *lines<P, R extends { failed: unknown[] }>(route: string, body: unknown, what: string, signal: AbortSignal): Lines<P, R> {
    const r = await this.call(`${this.base}/api/${route}`, { ...jsonPost(body), signal }, what);
    const reader = r.body!.pipeThrough(new TextDecoderStream()).getReader();
    const split = new LineSplitter(MAX_LINE);
    let result: R | null = null;
    try {
      for (let end = false; !end; ) {
        const chunk = await reader.read();
        end = chunk.done;
        for (const text of end ? split.end() : split.push(chunk.value!)) {
          const line = JSON.parse(text) as P | R;
          if (Array.isArray((line as R).failed)) result = line as R;
          else {
            result = null; // the result is the last line
            yield line as P;
          }
        }
      }
    } catch (e) {
      if (signal.aborted) throw new ApiError('canceled', 'canceled');
      if (e instanceof RangeError) throw new ApiError(`${what}: ${e.message} in the reply`, 'too-large');
      if (e instanceof SyntaxError) throw new ApiError(`${what}: a reply line is not JSON`, 'http');
      throw new ApiError(`${what}: the connection to the API broke off`, 'unreachable');
    }
    if (!result) throw new ApiError(`${what}: the reply ended before its result`, 'unreachable');
    return result;
  }

  async capabilities(): Promise<Capabilities> {
    const r = await this.call(`${this.base}/api/capabilities`, { cache: 'no-store' }, 'capabilities');
    const c = ((await r.json()) ?? {}) as Record<string, unknown>;
    const up = (typeof c.uploads === 'object' && c.uploads ? c.uploads : {}) as Record<string, unknown>;
    return {
      resumableUploads: supportOf(c.resumableUploads),
      ranges: supportOf(c.ranges),
      versioning: typeof c.versioning === 'string' ? c.versioning : 'unknown',
      uploads: {
        resumableAbove: sizeOf(up.resumableAbove, RESUMABLE_FROM),
        partSize: sizeOf(up.partSize, 8 << 20),
        maxResumableSize: sizeOf(up.maxResumableSize, 5 * 2 ** 40),
      },
    };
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
  async content(key: string, type: string, limit: number, signal: AbortSignal): Promise<Blob> {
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
        if (xhr.status >= 200 && xhr.status < 300) resolve();
        else reject(httpError(xhr.status, xhr.responseText, `upload file: HTTP ${xhr.status}`));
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
