// Human units for sizes, rates and durations.

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];

export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return '';
  if (bytes < 1024) return `${Math.round(bytes)} B`;
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  // Rounding may carry into the next unit ("1024.0 KiB" must read "1.0 MiB").
  let text = v < 100 ? v.toFixed(1) : v.toFixed(0);
  if (Number(text) >= 1024 && u < UNITS.length - 1) {
    u++;
    text = (Number(text) / 1024).toFixed(1);
  }
  return `${text} ${UNITS[u]}`;
}

export function formatRate(bytesPerSecond: number): string {
  if (!Number.isFinite(bytesPerSecond) || bytesPerSecond <= 0) return '';
  return `${formatSize(bytesPerSecond)}/s`;
}

// Whole seconds, at most two units: "45 s", "2 min 5 s", "1 h 3 min".
export function formatDuration(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return '';
  const s = Math.ceil(seconds);
  if (s < 60) return `${s} s`;
  if (s < 3600) {
    const m = Math.floor(s / 60);
    const r = s % 60;
    return r ? `${m} min ${r} s` : `${m} min`;
  }
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return m ? `${h} h ${m} min` : `${h} h`;
}

// Counts read the same everywhere: "5,200".
export function formatCount(n: number): string {
  return n.toLocaleString('en');
}

export function plural(n: number, one: string, many = one + 's'): string {
  return `${formatCount(n)} ${n === 1 ? one : many}`;
}

let shortFmt: Intl.DateTimeFormat | undefined;
let longFmt: Intl.DateTimeFormat | undefined;

// Local time; dates are formatted only for rows in view, so the formatters are
// built once and reused.
export function formatDate(ms: number): string {
  if (!Number.isFinite(ms)) return '';
  shortFmt ??= new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });
  return shortFmt.format(ms);
}

export function formatExactDate(ms: number): string {
  if (!Number.isFinite(ms)) return '';
  longFmt ??= new Intl.DateTimeFormat(undefined, {
    dateStyle: 'full',
    timeStyle: 'long',
  });
  return longFmt.format(ms);
}
