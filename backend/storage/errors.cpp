/*
 * Maps a store's error reply, its HTTP status and its own code, to one errc value, and gives those
 * values a std::error_category so that they travel as std::error_code.
 */
#include "storage/errors.hpp"

#include <string>

#include "storage/s3errors.hpp"
#include "text/ascii.hpp"

namespace bucketdesk::storage {

namespace {

class StorageCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "storage"; }
  std::string message(int v) const override {
    // No default label; a number outside errc leaves the switch and gets the text below it.
    switch (static_cast<errc>(v)) {
      case errc::notFound: return "not found";
      case errc::refused: return "refused by the store";
      case errc::unavailable: return "store unavailable";
      case errc::preconditionFailed: return "precondition failed";
      case errc::invalidRange: return "invalid range";
      case errc::notImplemented: return "not implemented by the store";
      case errc::checksumMismatch: return "checksum mismatch";
    }
    return "unknown storage error";
  }
};

}  // namespace

const std::error_category& storageCategory() noexcept {
  // One instance for the whole program, since error categories compare equal by address.
  static const StorageCategory c;
  return c;
}

errc classifyServiceError(int status, std::string_view code) {
  using text::iequalsASCII;
  // A 404 of the bucket itself is a refusal: the configuration is wrong, no file is missing.
  if (iequalsASCII(code, "NoSuchKey") || iequalsASCII(code, "NoSuchUpload") || iequalsASCII(code, "NotFound"))
    return errc::notFound;
  if (iequalsASCII(code, "PreconditionFailed") || status == 412) return errc::preconditionFailed;
  if (iequalsASCII(code, "InvalidRange") || status == 416) return errc::invalidRange;
  // Must come before the test for 500 and above, which would turn a 501 into unavailable.
  if (iequalsASCII(code, "NotImplemented") || status == 501) return errc::notImplemented;
  // A retryable code counts as unavailable even under a 4xx status; what remains is refused.
  if (status >= 500 || isRetryableCode(code)) return errc::unavailable;
  return errc::refused;
}

}  // namespace bucketdesk::storage
