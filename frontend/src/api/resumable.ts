// Resumable uploads for large files: a small client of the service's tus
// routes (/api/uploads). The service keeps whole 8 MiB parts of whatever
// arrives, so a dropped connection costs at most one part: the client asks for
// the offset (HEAD) and goes on from there, by itself, until the file is in or
// the user cancels. Unfinished uploads are remembered in localStorage, so that
// after a reload the page can offer to resume them once the user picks the
// same file again.
import type { UploadCallbacks, UploadHandle } from './client';
import { ApiError, httpError, isApiError } from './errors';

// Files above this size go resumable, unless the service says otherwise (/api/capabilities).
export const RESUMABLE_FROM = 64 * 1024 * 1024;
const STORE_PREFIX = 'bucketdesk-upload:';
const TUS = { 'Tus-Resumable': '1.0.0' };
const RETRY_MS = [500, 1000, 2000, 4000, 8000];

export interface Unfinished {
  fingerprint: string;
  url: string;
  key: string;
  name: string;
  size: number;
  lastModified: number;
  sent: number;
}

export function fingerprintOf(base: string, key: string, file: { name: string; size: number; lastModified: number }): string {
  return `${STORE_PREFIX}${base}|${key}|${file.name}|${file.size}|${file.lastModified}`;
}

function remember(u: Unfinished) {
  try {
    localStorage.setItem(u.fingerprint, JSON.stringify(u));
  } catch {
    // storage full or disabled: the upload still runs, it just cannot be offered after a reload
  }
}

function forget(fingerprint: string) {
  try {
    localStorage.removeItem(fingerprint);
  } catch {
    // nothing to do
  }
}

// The uploads of this API that a reload interrupted.
export function unfinishedUploads(base: string): Unfinished[] {
  const out: Unfinished[] = [];
  const prefix = `${STORE_PREFIX}${base}|`;
  for (let i = 0; i < localStorage.length; i++) {
    const k = localStorage.key(i);
    if (!k || !k.startsWith(prefix)) continue;
    try {
      const u = JSON.parse(localStorage.getItem(k) ?? '') as Unfinished;
      if (typeof u.url === 'string' && typeof u.key === 'string') out.push(u);
    } catch {
      forget(k);
    }
  }
  return out;
}

// What the service holds of an unfinished upload. The saved figure is only where
// the last send began (one send carries the rest of the file), so the offer after
// a reload asks; when there is no answer it keeps the saved figure. All of it
// (the size) means the upload is complete: when only the completion had failed,
// the service completes it on this HEAD and knows it no more afterwards, so it is
// forgotten here rather than offered for a resume that would start again.
export async function storedOffset(u: Unfinished): Promise<number> {
  try {
    const r = await fetch(u.url, { method: 'HEAD', headers: TUS, cache: 'no-store' });
    if (r.status === 404) return 0; // gone: resuming starts again
    const offset = Number(r.headers.get('Upload-Offset') ?? 'NaN');
    if (r.status !== 200 || !Number.isSafeInteger(offset) || offset < 0 || offset > u.size) return u.sent;
    // Saved for the next reload, unless the upload was discarded, finished or begun anew meanwhile.
    try {
      const now = JSON.parse(localStorage.getItem(u.fingerprint) ?? 'null') as Unfinished | null;
      if (now?.url === u.url) {
        if (offset === u.size) forget(u.fingerprint);
        else remember({ ...now, sent: Math.max(now.sent, offset) });
      }
    } catch {
      // unreadable storage: the figure is shown, not saved
    }
    return offset;
  } catch {
    return u.sent;
  }
}

// Ends an unfinished upload on the service (its stored parts go) and forgets it.
export async function discardUpload(u: Unfinished): Promise<void> {
  forget(u.fingerprint);
  try {
    await fetch(u.url, { method: 'DELETE', headers: TUS });
  } catch {
    // the bucket's lifecycle rule ends it anyway
  }
}

function b64(s: string): string {
  return btoa(String.fromCharCode(...new TextEncoder().encode(s)));
}

function apiError(what: string, status: number, text: string): ApiError {
  return httpError(status, text, `${what}: HTTP ${status}`);
}

const canceled = () => new ApiError('canceled', 'canceled');

export function resumableUpload(base: string, key: string, file: File, cb: UploadCallbacks): UploadHandle {
  const fingerprint = fingerprintOf(base, key, file);
  let xhr: XMLHttpRequest | undefined;
  let stopped = false;
  let wake: (() => void) | undefined;
  let url = '';

  // One request; resolves with the XHR once it has an answer, rejects with status 0 when none came.
  const send = (method: string, target: string, headers: Record<string, string>, body?: Blob, base = 0) =>
    new Promise<XMLHttpRequest>((resolve, reject) => {
      if (stopped) return reject(canceled());
      const x = new XMLHttpRequest();
      xhr = x;
      x.open(method, target);
      for (const [h, v] of Object.entries(headers)) x.setRequestHeader(h, v);
      if (body) x.upload.onprogress = (e) => cb.onProgress(Math.min(file.size, base + e.loaded), file.size);
      x.onload = () => resolve(x);
      x.onerror = () => reject(new ApiError(`upload file: cannot reach the API at ${base}`, 'unreachable'));
      // A page that unloads aborts its requests too: only the user's cancel is one.
      x.onabort = () => reject(stopped ? canceled() : new ApiError('upload file: interrupted', 'unreachable'));
      x.send(body ?? null);
    });

  const offsetOf = (x: XMLHttpRequest) => Number(x.getResponseHeader('Upload-Offset') ?? 'NaN');

  const pause = (ms: number) =>
    new Promise<void>((resolve) => {
      const done = () => {
        clearTimeout(timer);
        window.removeEventListener('online', done);
        wake = undefined;
        resolve();
      };
      const timer = setTimeout(done, navigator.onLine ? ms : 60000);
      window.addEventListener('online', done);
      wake = done;
    });

  // Where to go on: the stored upload's offset, or a new upload at 0.
  async function begin(): Promise<number> {
    const known = unfinishedUploads(base).find((u) => u.fingerprint === fingerprint);
    if (known) {
      const h = await send('HEAD', known.url, TUS);
      if (h.status === 200) {
        url = known.url;
        return offsetOf(h);
      }
      if (h.status !== 404) throw apiError('resume upload', h.status, '');
      forget(fingerprint);
    }
    const meta = `filename ${b64(file.name)},key ${b64(key)}${file.type ? `,filetype ${b64(file.type)}` : ''}`;
    const c = await send('POST', `${base}/api/uploads`, { ...TUS, 'Upload-Length': String(file.size), 'Upload-Metadata': meta });
    if (c.status !== 201) throw apiError('create upload', c.status, c.responseText);
    url = new URL(c.getResponseHeader('Location') ?? '', `${base || location.origin}/`).href;
    remember({ fingerprint, url, key, name: file.name, size: file.size, lastModified: file.lastModified, sent: 0 });
    return 0;
  }

  // The browser knows that the network went away: the request in flight will not
  // get through, so end it now and go on once the network is back.
  const onOffline = () => xhr?.abort();

  async function run(): Promise<void> {
    window.addEventListener('offline', onOffline);
    try {
      await steps();
    } finally {
      window.removeEventListener('offline', onOffline);
    }
  }

  async function steps(): Promise<void> {
    let offset = -1;
    for (let failures = 0; ; ) {
      try {
        if (offset < 0) offset = await begin();
        cb.onProgress(offset, file.size);
        if (offset >= file.size) break;
        remember({ fingerprint, url, key, name: file.name, size: file.size, lastModified: file.lastModified, sent: offset });
        const p = await send('PATCH', url, { ...TUS, 'Upload-Offset': String(offset), 'Content-Type': 'application/offset+octet-stream' },
          file.slice(offset), offset);
        if (p.status === 204) {
          offset = offsetOf(p);
          failures = 0;
          continue;
        }
        // 501: this store cannot resume uploads, which no retry changes.
        if (p.status === 404 || p.status === 501 || (p.status >= 400 && p.status < 500 && p.status !== 409 && p.status !== 423))
          throw apiError('upload file', p.status, p.responseText);
        offset = -1; // 409, 5xx: ask the service where it stands
      } catch (e) {
        if (!isApiError(e, 'unreachable')) throw e;
        offset = -1; // no answer: the connection dropped; resume by itself
      }
      if (stopped) throw canceled();
      await pause(RETRY_MS[Math.min(failures++, RETRY_MS.length - 1)]);
      if (stopped) throw canceled();
    }
    forget(fingerprint);
  }

  const done = run().catch((e) => {
    forget(fingerprint);
    if (isApiError(e, 'canceled') && url) {
      void fetch(url, { method: 'DELETE', headers: TUS }).catch(() => undefined);
    }
    throw e;
  });
  return {
    done,
    abort: () => {
      stopped = true;
      xhr?.abort();
      wake?.();
    },
  };
}
