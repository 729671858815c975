import assert from 'node:assert/strict';
import { test } from 'node:test';
import { fingerprintOf, storedOffset, type Unfinished } from '../src/api/resumable';

// A Map-backed localStorage and a fetch that answers from the case, for the offer's look-up.
const store = new Map<string, string>();
Object.assign(globalThis, {
  localStorage: {
    getItem: (k: string) => store.get(k) ?? null,
    setItem: (k: string, v: string) => void store.set(k, v),
    removeItem: (k: string) => void store.delete(k),
  },
});

const MiB = 1024 * 1024;
const file = { name: 'big.bin', size: 80 * MiB, lastModified: 1 };
const saved: Unfinished = { fingerprint: fingerprintOf('', 'big.bin', file), url: 'http://127.0.0.1:1/api/uploads/abc', key: 'big.bin', ...file, sent: 0 };
const stored = () => (JSON.parse(store.get(saved.fingerprint) ?? 'null') as Unfinished | null)?.sent;

type Answer = { status: number; offset?: string } | 'unreachable';
const cases: { name: string; answer: Answer; inStorage?: Partial<Unfinished> | null; shown: number; kept: number | undefined }[] = [
  { name: 'the service holds 8 MiB', answer: { status: 200, offset: String(8 * MiB) }, shown: 8 * MiB, kept: 8 * MiB },
  { name: 'unreachable: the saved figure', answer: 'unreachable', shown: 0, kept: 0 },
  { name: 'a 502 (the store failed): the saved figure', answer: { status: 502 }, shown: 0, kept: 0 },
  { name: 'no Upload-Offset: the saved figure', answer: { status: 200 }, shown: 0, kept: 0 },
  { name: 'an offset past the length: the saved figure', answer: { status: 200, offset: String(81 * MiB) }, shown: 0, kept: 0 },
  { name: 'a negative offset: the saved figure', answer: { status: 200, offset: '-1' }, shown: 0, kept: 0 },
  { name: 'gone from the service: nothing is held', answer: { status: 404 }, shown: 0, kept: 0 },
  { name: 'discarded while asking: not saved again', answer: { status: 200, offset: String(8 * MiB) }, inStorage: null, shown: 8 * MiB, kept: undefined },
  { name: 'begun anew while asking: the new upload is kept', answer: { status: 200, offset: String(8 * MiB) }, inStorage: { url: 'http://127.0.0.1:1/api/uploads/new', sent: 0 }, shown: 8 * MiB, kept: 0 },
  { name: 'every byte stored (the service completes it now): forgotten', answer: { status: 200, offset: String(80 * MiB) }, shown: 80 * MiB, kept: undefined },
  { name: 'complete, but begun anew meanwhile: the new upload is kept', answer: { status: 200, offset: String(80 * MiB) }, inStorage: { url: 'http://127.0.0.1:1/api/uploads/new', sent: 0 }, shown: 80 * MiB, kept: 0 },
  { name: 'resumed further while asking: the later figure is kept', answer: { status: 200, offset: String(8 * MiB) }, inStorage: { sent: 24 * MiB }, shown: 8 * MiB, kept: 24 * MiB },
];

test('the offer shows what the service holds, and the saved figure when it cannot tell', async (t) => {
  for (const c of cases) {
    await t.test(c.name, async () => {
      store.clear();
      if (c.inStorage !== null) store.set(saved.fingerprint, JSON.stringify({ ...saved, ...c.inStorage }));
      const asked: { url: string; method?: string }[] = [];
      globalThis.fetch = async (url: string | URL | Request, init?: RequestInit) => {
        asked.push({ url: String(url), method: init?.method });
        if (c.answer === 'unreachable') throw new TypeError('Failed to fetch');
        const headers: Record<string, string> = c.answer.offset === undefined ? {} : { 'Upload-Offset': c.answer.offset };
        return new Response(null, { status: c.answer.status, headers });
      };
      assert.equal(await storedOffset(saved), c.shown);
      assert.deepEqual(asked, [{ url: saved.url, method: 'HEAD' }]);
      assert.equal(stored(), c.kept);
    });
  }
});
