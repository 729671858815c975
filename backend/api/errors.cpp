/*
 * Reduces an Error from any layer to one api kind, and that kind to its HTTP status and code.
 * kindOf() looks for an api code first, then a storage code, then the general size limit, and
 * falls back to the kind its caller names. statusOf() and codeOf() read the answer from one
 * constant table.
 */
#include "api/errors.hpp"

#include <array>
#include <string>

#include "storage/errors.hpp"

namespace bucketdesk::api {

namespace {

struct KindRow {
  errc kind;
  int status;
  std::string_view code;
};
// The codes are part of the API: a client switches on them, so they never change.
constexpr std::array<KindRow, 14> kKinds{{
    {errc::badRequest, 400, "bad_request"},
    {errc::notFound, 404, "not_found"},
    {errc::conflict, 409, "conflict"},
    {errc::preconditionFailed, 412, "precondition_failed"},
    {errc::tooLarge, 413, "too_large"},
    {errc::unsupportedMediaType, 415, "unsupported_media_type"},
    {errc::rangeNotSatisfiable, 416, "range_not_satisfiable"},
    {errc::misdirected, 421, "misdirected"},
    {errc::internal, 500, "internal"},
    {errc::notImplemented, 501, "not_implemented"},
    {errc::storeRefused, 502, "store_refused"},
    {errc::storeUnavailable, 502, "store_unavailable"},
    {errc::busy, 503, "busy"},
    {errc::noSpace, 507, "no_space"},
}};

const KindRow& rowOf(errc k) {
  for (const KindRow& r : kKinds)
    if (r.kind == k) return r;
  // Reached by a value with no row, such as 0. The index is a position, so a row added or moved
  // above "internal" must change it too.
  return kKinds[8];  // internal
}

class APICategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "api"; }
  std::string message(int v) const override { return std::string(rowOf(static_cast<errc>(v)).code); }
};

errc kindOfStorage(storage::errc c) {
  switch (c) {
    case storage::errc::notFound: return errc::notFound;
    case storage::errc::preconditionFailed: return errc::preconditionFailed;
    case storage::errc::invalidRange: return errc::rangeNotSatisfiable;
    case storage::errc::refused:
    case storage::errc::notImplemented: return errc::storeRefused;
    case storage::errc::unavailable:
    case storage::errc::checksumMismatch: return errc::storeUnavailable;
  }
  // The switch has no default; a value outside the enum ends here and counts as a passing fault.
  return errc::storeUnavailable;
}

}  // namespace

const std::error_category& apiCategory() noexcept {
  // Error categories are compared by address, so there must be a single instance.
  static const APICategory c;
  return c;
}

errc kindOf(const Error& e, errc otherwise) {
  if (std::error_code c = e.codeIn(apiCategory())) return static_cast<errc>(c.value());
  if (std::error_code c = e.codeIn(storage::storageCategory())) return kindOfStorage(static_cast<storage::errc>(c.value()));
  if (e.is(bucketdesk::errc::limitExceeded)) return errc::tooLarge;
  return otherwise;
}

int statusOf(errc kind) { return rowOf(kind).status; }
std::string_view codeOf(errc kind) { return rowOf(kind).code; }

errc storeFailure(const Error& e) {
  // Narrows every other kind to storeUnavailable: a storage notFound, which kindOf() makes a 404,
  // becomes a 502 here.
  return kindOf(e, errc::storeUnavailable) == errc::storeRefused ? errc::storeRefused : errc::storeUnavailable;
}

}  // namespace bucketdesk::api
