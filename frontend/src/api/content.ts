// The content and archive routes: downloads and previews that the browser can
// seek in and resume, and zips of a folder or a selection.
import { encodeKeySegment } from '../shared/keys';

export function contentUrl(base: string, key: string, inline = false): string {
  return `${base}/api/content/${key.split('/').map(encodeKeySegment).join('/')}${inline ? '?inline=1' : ''}`;
}

export function archiveUrl(base: string, folder: string): string {
  return `${base}/api/archive?path=${encodeURIComponent(folder.replace(/\/+$/, ''))}`;
}

// Starts a download that the browser's own download manager handles.
export function startDownload(url: string): void {
  const a = document.createElement('a');
  a.href = url;
  a.rel = 'noopener';
  document.body.appendChild(a);
  a.click();
  a.remove();
}

// A plain form POST: the reply is an attachment, so the page stays and the
// browser downloads it (with its progress and resume).
export function submitArchive(base: string, keys: string[], folders: string[]): void {
  const form = document.createElement('form');
  form.method = 'POST';
  form.action = `${base}/api/archive`;
  form.hidden = true;
  const add = (name: string, value: string) => {
    const input = document.createElement('input');
    input.type = 'hidden';
    input.name = name;
    input.value = value;
    form.appendChild(input);
  };
  for (const k of keys) add('keys', k);
  for (const f of folders) add('folders', f.replace(/\/+$/, ''));
  document.body.appendChild(form);
  form.submit();
  form.remove();
}

// Bidirectional controls, which can make "report\u202Efdp.exe" read as "reportexe.pdf".
export const BIDI_CONTROL = /[\u202A-\u202E\u2066-\u2069]/;
