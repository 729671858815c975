// What an error reply tells the client: one kind, which is one HTTP status and
// one stable `code`. The kinds of the layers below map onto these here and
// nowhere else, so no handler picks a status by an error's text.
#pragma once
#include <string_view>
#include <system_error>

#include "text/error.hpp"

namespace bucketdesk::api {

enum class errc {
  badRequest = 1,        // 400 bad_request: a fault in the request
  notFound,              // 404 not_found
  conflict,              // 409 conflict: the request does not fit the state it acts on
  preconditionFailed,    // 412 precondition_failed
  tooLarge,              // 413 too_large: the request is over a limit
  unsupportedMediaType,  // 415 unsupported_media_type
  rangeNotSatisfiable,   // 416 range_not_satisfiable
  misdirected,           // 421 misdirected: a host this service does not answer for
  internal,              // 500 internal
  notImplemented,        // 501 not_implemented: the store lacks what the route needs
  storeRefused,          // 502 store_refused: the store said no; trying again changes nothing
  storeUnavailable,      // 502 store_unavailable: no usable answer from the store; may pass
  busy,                  // 503 busy: the service's own limit for now; try again shortly
  noSpace,               // 507 no_space: no room for the request's temporary files
};

const std::error_category& apiCategory() noexcept;
inline std::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), apiCategory()}; }

// The kind of `e`: its own api code where it has one, else what its store or
// bottom-layer code means to a client, else `otherwise` (what the failing step
// was: reading the request, reading from the store, ...).
errc kindOf(const Error& e, errc otherwise = errc::badRequest);
int statusOf(errc kind);
inline int statusOf(const Error& e, errc otherwise = errc::badRequest) { return statusOf(kindOf(e, otherwise)); }
std::string_view codeOf(errc kind);

// A failed store call on the file routes, which answer 502 for any failure of
// the store (a missing file they find themselves): storeRefused or storeUnavailable.
errc storeFailure(const Error& e);

}  // namespace bucketdesk::api

template <>
struct std::is_error_code_enum<bucketdesk::api::errc> : std::true_type {};
