// Which files the side panel can show, by extension.
import { extensionOf } from '../shared/keys';

export const PREVIEW_LIMIT = 5 * 1024 * 1024;

export type PreviewKind = 'image' | 'pdf' | 'text' | 'video' | 'audio';

const IMAGE: Record<string, string> = {
  png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp',
  avif: 'image/avif', bmp: 'image/bmp', ico: 'image/x-icon', svg: 'image/svg+xml',
};

// Played from the content route (ranges), whatever their size.
const MEDIA: Record<string, 'video' | 'audio'> = {
  mp4: 'video', webm: 'video', m4v: 'video', ogv: 'video', mov: 'video',
  mp3: 'audio', wav: 'audio', ogg: 'audio', oga: 'audio', flac: 'audio', m4a: 'audio', opus: 'audio',
};

const TEXT = new Set([
  'txt', 'text', 'md', 'markdown', 'csv', 'tsv', 'log', 'json', 'jsonl', 'xml', 'yaml', 'yml', 'toml',
  'ini', 'cfg', 'conf', 'env', 'html', 'htm', 'css', 'js', 'mjs', 'cjs', 'ts', 'tsx', 'jsx', 'c', 'h',
  'cc', 'cpp', 'hpp', 'cxx', 'py', 'rb', 'go', 'rs', 'java', 'kt', 'swift', 'sh', 'bash', 'zsh', 'sql',
  'diff', 'patch', 'tex', 'rst', 'properties', 'gitignore', 'dockerfile', 'makefile', 'cmake',
]);

export function previewKind(name: string): { kind: PreviewKind; type: string } | null {
  const ext = extensionOf(name);
  if (IMAGE[ext]) return { kind: 'image', type: IMAGE[ext] };
  if (ext === 'pdf') return { kind: 'pdf', type: 'application/pdf' };
  if (MEDIA[ext]) return { kind: MEDIA[ext], type: '' };
  // HTML and SVG-like text is shown as text, never rendered.
  if (TEXT.has(ext) || TEXT.has(name.toLowerCase())) return { kind: 'text', type: 'text/plain;charset=utf-8' };
  return null;
}
