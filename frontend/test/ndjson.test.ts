import assert from 'node:assert/strict';
import { test } from 'node:test';
import { LineSplitter } from '../src/api/ndjson';

test('lines come out whole, however the chunks cut them', () => {
  const text = '{"deleted":1,"failed":0}\n{"deleted":2,"failed":0}\n\n{"deleted":3,"failed":[]}';
  for (const size of [1, 2, 7, 25, text.length]) {
    const s = new LineSplitter(100);
    const out: string[] = [];
    for (let i = 0; i < text.length; i += size) out.push(...s.push(text.slice(i, i + size)));
    out.push(...s.end());
    assert.deepEqual(out, ['{"deleted":1,"failed":0}', '{"deleted":2,"failed":0}', '{"deleted":3,"failed":[]}'], `chunks of ${size}`);
  }
});

test('a line past the bound is refused, one at the bound is not', () => {
  const s = new LineSplitter(10);
  assert.deepEqual(s.push('x'.repeat(10)), []);
  assert.deepEqual(s.push('\n'), ['x'.repeat(10)]);
  assert.throws(() => s.push('y'.repeat(11)), RangeError);
  // Many short lines in one chunk are fine whatever their total.
  assert.equal(new LineSplitter(10).push('{"a":1}\n'.repeat(1000)).length, 1000);
});
