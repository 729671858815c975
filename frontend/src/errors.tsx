// Failures as people read them: a short sentence first, the full text (which
// may name the store's internal address) behind "Details".
import { ApiError } from './api';

const REFUSED = /\b(AccessDenied|AllAccessDisabled|InvalidAccessKeyId|SignatureDoesNotMatch|NoSuchBucket|ExpiredToken|InvalidToken)\b/;

export interface Described {
  summary: string;
  details: string;
  transient: boolean; // worth trying again on its own
}

export function describeError(e: unknown): Described {
  const details = e instanceof Error ? e.message : String(e);
  if (e instanceof ApiError && e.kind === 'unreachable') return { summary: 'The API cannot be reached', details, transient: true };
  if (e instanceof ApiError && e.kind === 'http' && (e.status === 502 || e.status === 503 || e.status === 504)) {
    // The store answered, but no: trying again changes nothing.
    if (REFUSED.test(details)) return { summary: 'The storage service refused the request', details, transient: false };
    return { summary: 'The storage service cannot be reached', details, transient: true };
  }
  return { summary: details, details, transient: false };
}

export function ErrorNote({ error, suffix = '' }: { error: Described; suffix?: string }) {
  return (
    <>
      <span class="error-summary">{error.summary + suffix}</span>
      {error.details !== error.summary && (
        <details class="error-details">
          <summary>Details</summary>
          <span class="key-text">{error.details}</span>
        </details>
      )}
    </>
  );
}
