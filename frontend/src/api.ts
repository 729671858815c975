// The service's JSON API, called as any cross-origin client: fetch for JSON and
// DELETE, XMLHttpRequest for uploads (it reports upload progress), plain links
// for downloads. One client per page, handed to the views by context.
import { contentUrl } from './content';
import { itemPath } from './keys';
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

export interface UploadCallbacks {
  onProgress(sent: number, total: number): void;
}

export interface UploadHandle {
  done: Promise<void>;
  abort(): void;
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

  async listFiles(signal?: AbortSignal): Promise<Listing> {
    const r = await this.call(`${this.base}/api/files`, { signal, cache: 'no-store' }, 'list files');
    const text = await r.text();
    const arrivedAt = performance.now();
    performance.mark('listing-arrived');
    const body = JSON.parse(text) as { files: ApiFile[] | null };
    return { files: body.files ?? [], arrivedAt };
  }

  async deleteFile(key: string): Promise<void> {
    const r = await this.call(this.itemUrl(key), { method: 'DELETE' }, 'delete file');
    await r.arrayBuffer();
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
    const reader = r.body!.getReader();
    const parts: Uint8Array[] = [];
    let n = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      n += value.byteLength;
      if (n > limit) {
        await reader.cancel();
        throw new ApiError('the file is too large to preview', 'too-large');
      }
      parts.push(value);
    }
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
