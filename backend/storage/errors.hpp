// The store's failure codes: what became of a storage operation, whatever the
// store's own code or the transport's failure was. Every failure of an S3
// operation carries one of them (see operationError).
#pragma once
#include <string_view>
#include <system_error>

namespace bucketdesk::storage {

enum class errc {
  notFound = 1,        // the object or the multipart upload is not there
  refused,             // the store said no: access, credentials, bucket, a request it rejects
  unavailable,         // no usable answer: the network, a server-side failure, throttling, a deadline
  preconditionFailed,  // a condition of the request (If-Match, If-None-Match) did not hold
  invalidRange,        // the range asked for is outside the object
  notImplemented,      // the store lacks a feature the request used
  checksumMismatch,    // the bytes read are not the bytes stored
};

const std::error_category& storageCategory() noexcept;
inline std::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), storageCategory()}; }

// The code of the store's error reply: its HTTP status and its own code.
errc classifyServiceError(int status, std::string_view serviceCode);

}  // namespace bucketdesk::storage

template <>
struct std::is_error_code_enum<bucketdesk::storage::errc> : std::true_type {};
