// How a call to the API fails, and that failure as people read it: a short
// sentence first, the full text (which may name the store's internal address)
// behind "Details".

// unreachable: no reply at all (network, CORS, the API down); http: the API
// answered with an error status; canceled: the page stopped the request;
// too-large: the page refused to read more.
export type ApiErrorKind = 'unreachable' | 'http' | 'canceled' | 'too-large';

// An error the page shows as is: the API's own text where it sent one.
export class ApiError extends Error {
  constructor(
    message: string,
    readonly kind: ApiErrorKind,
    readonly status = 0, // the HTTP status for kind 'http'
  ) {
    super(message);
  }
}

export function isApiError(e: unknown, kind: ApiErrorKind): e is ApiError {
  return e instanceof ApiError && e.kind === kind;
}

// The API's error reply: {"error": "..."}; null when the body is not one.
export function errorText(body: string): string | null {
  try {
    const parsed = JSON.parse(body) as { error?: unknown };
    return typeof parsed.error === 'string' ? parsed.error : null;
  } catch {
    return null;
  }
}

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
