// The service's JSON API, called as any cross-origin client: fetch for JSON and
// DELETE, XMLHttpRequest for uploads (it reports upload progress), plain links
// for downloads.
import { itemPath } from './keys';
import type { ApiFile } from './tree';

let apiBase = '';

export async function loadConfig(): Promise<string> {
  const r = await fetch('config.json', { cache: 'no-store' });
  if (!r.ok) throw new Error(`config.json: HTTP ${r.status}`);
  const cfg = (await r.json()) as { apiBase?: unknown };
  if (typeof cfg.apiBase !== 'string') throw new Error('config.json: "apiBase" must be a string');
  apiBase = cfg.apiBase.trim().replace(/\/+$/, '');
  return apiBase;
}

export function apiBaseUrl(): string {
  return apiBase;
}

export function itemUrl(key: string): string {
  return apiBase + itemPath(key);
}

// An error the page shows as is: the API's own text where it sent one.
export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number, // 0 when the API could not be reached
  ) {
    super(message);
  }
}

async function errorFrom(r: Response, what: string): Promise<ApiError> {
  let text = '';
  try {
    text = await r.text();
    const body = JSON.parse(text) as { error?: unknown };
    if (typeof body.error === 'string') return new ApiError(body.error, r.status);
  } catch {
    // not JSON: fall back to the status and whatever text came
  }
  const extra = text.trim().slice(0, 200);
  return new ApiError(`${what}: HTTP ${r.status}${extra ? ` ${extra}` : ''}`, r.status);
}

async function call(url: string, init: RequestInit, what: string): Promise<Response> {
  let r: Response;
  try {
    r = await fetch(url, init);
  } catch {
    throw new ApiError(`${what}: cannot reach the API at ${apiBase || 'this page'}`, 0);
  }
  if (!r.ok) throw await errorFrom(r, what);
  return r;
}

export interface Listing {
  files: ApiFile[];
  arrivedAt: number; // performance.now() when the whole body had arrived
}

export async function listFiles(signal?: AbortSignal): Promise<Listing> {
  const r = await call(`${apiBase}/api/files`, { signal, cache: 'no-store' }, 'list files');
  const text = await r.text();
  const arrivedAt = performance.now();
  performance.mark('listing-arrived');
  const body = JSON.parse(text) as { files: ApiFile[] | null };
  return { files: body.files ?? [], arrivedAt };
}

export async function deleteFile(key: string): Promise<void> {
  const r = await call(itemUrl(key), { method: 'DELETE' }, 'delete file');
  await r.arrayBuffer();
}

export async function health(): Promise<boolean> {
  try {
    const r = await fetch(`${apiBase}/api/health`, { cache: 'no-store' });
    await r.arrayBuffer();
    return r.ok;
  } catch {
    return false;
  }
}

// Reads a file's bytes for the preview, refusing more than `limit` bytes.
export async function fetchBlob(key: string, type: string, limit: number, signal: AbortSignal): Promise<Blob> {
  const r = await call(itemUrl(key), { signal, cache: 'no-store' }, 'download file');
  const reader = r.body!.getReader();
  const parts: Uint8Array[] = [];
  let n = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    n += value.byteLength;
    if (n > limit) {
      await reader.cancel();
      throw new ApiError('the file is too large to preview', 0);
    }
    parts.push(value);
  }
  return new Blob(parts as BlobPart[], { type });
}

export interface UploadCallbacks {
  onProgress(sent: number, total: number): void;
}

export interface UploadHandle {
  done: Promise<void>;
  abort(): void;
}

export function uploadFile(key: string, file: File, cb: UploadCallbacks): UploadHandle {
  const xhr = new XMLHttpRequest();
  const done = new Promise<void>((resolve, reject) => {
    xhr.open('POST', `${apiBase}/api/files`);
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
      reject(new ApiError(msg, xhr.status));
    };
    xhr.onerror = () => reject(new ApiError(`upload file: cannot reach the API at ${apiBase}`, 0));
    xhr.onabort = () => reject(new ApiError('canceled', -1));
    const form = new FormData();
    form.append('key', key);
    form.append('file', file, file.name);
    xhr.send(form);
  });
  return { done, abort: () => xhr.abort() };
}
