import assert from 'node:assert/strict';
import { test } from 'node:test';
import { formatDuration, formatRate, formatSize } from '../src/shared/format';

test('sizes in human units', () => {
  const KiB = 1024;
  const MiB = KiB * KiB;
  const cases: [number, string][] = [
    [0, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KiB'],
    [1536, '1.5 KiB'],
    [99.94 * KiB, '99.9 KiB'],
    [100 * KiB, '100 KiB'],
    [1023.4 * KiB, '1023 KiB'],
    // Rounds up across the unit boundary: never "1024 KiB".
    [1023.7 * KiB, '1.0 MiB'],
    [MiB, '1.0 MiB'],
    [5.25 * MiB, '5.3 MiB'],
    [3 * 1024 * MiB, '3.0 GiB'],
    [2 ** 53, '8.0 PiB'],
    [2 ** 70, '1048576 PiB'],
  ];
  for (const [n, want] of cases) assert.equal(formatSize(n), want, String(n));
  assert.equal(formatSize(-1), '');
  assert.equal(formatSize(NaN), '');
});

test('rates and times left', () => {
  assert.equal(formatRate(2 * 1024 * 1024), '2.0 MiB/s');
  assert.equal(formatRate(0), '');
  const cases: [number, string][] = [
    [0, '0 s'],
    [0.2, '1 s'],
    [59, '59 s'],
    [60, '1 min'],
    [125, '2 min 5 s'],
    [3600, '1 h'],
    [3780, '1 h 3 min'],
  ];
  for (const [s, want] of cases) assert.equal(formatDuration(s), want, String(s));
  assert.equal(formatDuration(Infinity), '');
});
