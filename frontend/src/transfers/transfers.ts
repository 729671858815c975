// Uploads as a list of tasks with a queue: at most MAX_UPLOADS run at once,
// the rest wait. (Deletions go to the service as one request: useOperation.)
import type { ApiClient, Support, UploadCallbacks, UploadHandle } from '../api/client';
import { describeError, isApiError, type Described } from '../api/errors';
import { RESUMABLE_FROM, resumableUpload } from '../api/resumable';

export const MAX_UPLOADS = 3;
const RATE_WINDOW_MS = 3000;

export type TaskState = 'queued' | 'running' | 'done' | 'failed' | 'canceled';

export interface Task {
  id: number;
  kind: 'upload';
  key: string;
  size: number;
  state: TaskState;
  sent: number;
  rate: number; // bytes per second over the last few seconds
  error: string;
  failure?: Described;
  file?: File;
  handle?: UploadHandle;
  samples: { t: number; sent: number }[];
}

type Listener = () => void;

// Sends one file; its handle's promise settles when the upload ends.
export type SendFile = (key: string, file: File, cb: UploadCallbacks) => UploadHandle;

// How files go up, as the service said at start (/api/capabilities): past the
// threshold resumable, unless the store cannot resume uploads.
export interface UploadWays {
  resumable: Support;
  resumableAbove: number;
}
export const uploadWays = (): UploadWays => ({ resumable: 'unknown', resumableAbove: RESUMABLE_FROM });

// Large files go resumable, the rest as one form. Where the store cannot resume
// (capabilities said so, or a resumable route answers 501), large files go as
// one form too, with its progress, and `formOnly` hears of each.
export const sendFile =
  (api: ApiClient, ways: UploadWays, formOnly: () => void, resumable = resumableUpload): SendFile =>
  (key, file, cb) => {
    if (file.size <= ways.resumableAbove) return api.uploadFile(key, file, cb);
    if (ways.resumable === 'unsupported') {
      formOnly();
      return api.uploadFile(key, file, cb);
    }
    let current = resumable(api.base, key, file, cb);
    let stopped = false;
    const done = current.done.catch((e: unknown) => {
      if (stopped || !(isApiError(e, 'http') && e.status === 501)) throw e;
      ways.resumable = 'unsupported';
      formOnly();
      current = api.uploadFile(key, file, cb);
      return current.done;
    });
    return {
      done,
      abort: () => {
        stopped = true;
        current.abort();
      },
    };
  };

export class Transfers {
  tasks: Task[] = [];
  private nextId = 1;
  private listeners = new Set<Listener>();
  private scheduled = false;
  // A large file went as one form because the store cannot resume uploads.
  formOnly = false;

  constructor(
    private send: SendFile,
    private onFinished: (task: Task) => void,
  ) {}

  subscribe(fn: Listener): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  // Progress events come far more often than frames; tell the views once per frame.
  private changed() {
    if (this.scheduled) return;
    this.scheduled = true;
    requestAnimationFrame(() => {
      this.scheduled = false;
      for (const fn of this.listeners) fn();
    });
  }

  noteFormOnly() {
    if (this.formOnly) return;
    this.formOnly = true;
    this.changed();
  }

  get activeUploads(): number {
    return this.tasks.filter((t) => t.state === 'queued' || t.state === 'running').length;
  }

  addUploads(items: { key: string; file: File }[]) {
    for (const { key, file } of items) {
      this.tasks.push({
        id: this.nextId++, kind: 'upload', key, size: file.size, state: 'queued',
        sent: 0, rate: 0, error: '', file, samples: [],
      });
    }
    this.pump();
  }

  cancel(id: number) {
    const t = this.tasks.find((x) => x.id === id);
    if (!t) return;
    if (t.state === 'queued') {
      t.state = 'canceled';
      this.changed();
    } else if (t.state === 'running' && t.handle) {
      t.handle.abort(); // the upload's promise settles as canceled
    }
  }

  // Stops the batch: what waits is canceled, running uploads are aborted.
  cancelAll() {
    for (const t of this.tasks) {
      if (t.state === 'queued') t.state = 'canceled';
      else if (t.state === 'running' && t.handle) t.handle.abort();
    }
    this.changed();
  }

  get failedCount(): number {
    return this.tasks.filter((t) => t.state === 'failed').length;
  }

  retry(id: number) {
    const t = this.tasks.find((x) => x.id === id);
    if (t && this.requeue(t)) this.pump();
  }

  retryFailed() {
    let any = false;
    for (const t of this.tasks) any = this.requeue(t) || any;
    if (any) this.pump();
  }

  private requeue(t: Task): boolean {
    if (t.state !== 'failed' || !t.file) return false;
    Object.assign(t, { state: 'queued', sent: 0, rate: 0, error: '', failure: undefined, samples: [] });
    return true;
  }

  clearFinished() {
    this.tasks = this.tasks.filter((t) => t.state === 'queued' || t.state === 'running');
    this.changed();
  }

  private pump() {
    let uploads = 0;
    for (const t of this.tasks) if (t.state === 'running') uploads++;
    for (const t of this.tasks) {
      if (t.state !== 'queued' || uploads >= MAX_UPLOADS) continue;
      uploads++;
      this.startUpload(t);
    }
    this.changed();
  }

  private finish(t: Task, err: unknown) {
    if (err === undefined) {
      t.state = 'done';
    } else if (isApiError(err, 'canceled')) {
      t.state = 'canceled';
    } else {
      t.state = 'failed';
      t.error = err instanceof Error ? err.message : String(err);
      t.failure = describeError(err);
    }
    t.handle = undefined;
    // A failed upload keeps its file for a retry.
    if (t.state !== 'failed') t.file = undefined;
    t.samples = [];
    this.onFinished(t);
    this.pump();
  }

  private startUpload(t: Task) {
    t.state = 'running';
    const start = performance.now();
    t.samples = [{ t: start, sent: 0 }];
    t.handle = this.send(t.key, t.file!, {
      onProgress: (loaded, total) => {
        // The request body is the form, a little larger than the file: scale to the file.
        const sent = total > 0 ? Math.min(t.size, Math.round((loaded / total) * t.size)) : loaded;
        const now = performance.now();
        t.sent = sent;
        t.samples.push({ t: now, sent });
        while (t.samples.length > 2 && now - t.samples[0].t > RATE_WINDOW_MS) t.samples.shift();
        const first = t.samples[0];
        const dt = (now - first.t) / 1000;
        if (dt > 0.05) t.rate = (sent - first.sent) / dt;
        this.changed();
      },
    });
    t.handle.done.then(
      () => {
        t.sent = t.size;
        this.finish(t, undefined);
      },
      (e) => this.finish(t, e),
    );
  }
}

// Seconds left at the current rate, or NaN while the rate is unknown.
export function timeLeft(t: Task): number {
  if (t.rate <= 0) return NaN;
  return Math.max(0, t.size - t.sent) / t.rate;
}
