// How a call to the API fails, and that failure as people read it: a short
// sentence first, the full text (which may name the store's internal address)
// behind "Details".

// unreachable: no reply at all (network, CORS, the API down); http: the API
// answered with an error status; canceled: the page stopped the request;
// too-large: the page refused to read more.
export type ApiErrorKind = 'unreachable' | 'http' | 'canceled' | 'too-large';

// The stable codes of the API's error replies (see docs/architecture.md, "Errors").
// The file routes (/api/files and below) send none; their status tells the kind.
export type ApiErrorCode =
  | 'bad_request'
  | 'not_found'
  | 'conflict'
  | 'precondition_failed'
  | 'too_large'
  | 'unsupported_media_type'
  | 'range_not_satisfiable'
  | 'misdirected'
  | 'internal'
  | 'not_implemented'
  | 'store_refused'
  | 'store_unavailable'
  | 'busy'
  | 'no_space';

// An error the page shows as is: the API's own text where it sent one.
export class ApiError extends Error {
  constructor(
    message: string,
    readonly kind: ApiErrorKind,
    readonly status = 0, // the HTTP status for kind 'http'
    readonly code: string | null = null, // the reply's `code`, when it had one
  ) {
    super(message);
  }
}

export function isApiError(e: unknown, kind: ApiErrorKind): e is ApiError {
  return e instanceof ApiError && e.kind === kind;
}

// The API's error reply: {"error": "..."} and, beside the file routes, "code";
// null when the body is not one.
export interface ErrorReply {
  error: string;
  code: string | null;
}
export function errorReply(body: string): ErrorReply | null {
  try {
    const parsed = JSON.parse(body) as { error?: unknown; code?: unknown };
    if (typeof parsed.error !== 'string') return null;
    return { error: parsed.error, code: typeof parsed.code === 'string' ? parsed.code : null };
  } catch {
    return null;
  }
}

// An HTTP error reply as an ApiError: the API's text and code, or `fallback`.
export function httpError(status: number, body: string, fallback: string): ApiError {
  const reply = errorReply(body);
  return reply ? new ApiError(reply.error, 'http', status, reply.code) : new ApiError(fallback, 'http', status);
}

export interface Described {
  summary: string;
  details: string;
  transient: boolean; // worth trying again on its own
}

// A reply without a code (the file routes) by its status alone: the API says
// 502 for any failure of the store, so it cannot tell a refusal from an outage.
function codeOfStatus(status: number): ApiErrorCode | null {
  if (status === 502 || status === 504) return 'store_unavailable';
  if (status === 503) return 'busy';
  return null;
}

export function describeError(e: unknown): Described {
  const details = e instanceof Error ? e.message : String(e);
  if (e instanceof ApiError && e.kind === 'unreachable') return { summary: 'The API cannot be reached', details, transient: true };
  if (e instanceof ApiError && e.kind === 'http') {
    switch (e.code ?? codeOfStatus(e.status)) {
      // The store answered, but no: trying again changes nothing.
      case 'store_refused':
        return { summary: 'The storage service refused the request', details, transient: false };
      case 'store_unavailable':
        return { summary: 'The storage service cannot be reached', details, transient: true };
      case 'busy':
        return { summary: 'The service is busy', details, transient: true };
    }
  }
  return { summary: details, details, transient: false };
}
