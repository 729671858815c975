#include "api/store_support.hpp"

#include <atomic>

namespace bucketdesk::api {

namespace {

std::atomic<Support> listParts{Support::unknown};

}  // namespace

std::string_view supportName(Support s) noexcept {
  switch (s) {
    case Support::supported:
      return "supported";
    case Support::unsupported:
      return "unsupported";
    case Support::unknown:
      break;
  }
  return "unknown";
}

bool lacksOperation(const Error& e) noexcept {
  const int status = e.httpStatus();
  return status == 405 || status == 501 || e.hasCode("NotImplemented") || e.hasCode("MethodNotAllowed");
}

Support resumableSupport() noexcept { return listParts.load(std::memory_order_relaxed); }

Support noteListPartsReply(const Error& e) noexcept {
  Support seen = Support::unknown;
  if (!e || e.httpStatus() == 404 || e.hasCode("NoSuchUpload")) seen = Support::supported;
  else if (lacksOperation(e)) seen = Support::unsupported;
  // The first answer stays: a store does not gain or lose an operation while we run,
  // and one odd reply later must not turn resumable uploads off (or on) for everyone.
  Support known = Support::unknown;
  if (seen != Support::unknown && listParts.compare_exchange_strong(known, seen, std::memory_order_relaxed)) return seen;
  return known;
}

}  // namespace bucketdesk::api
