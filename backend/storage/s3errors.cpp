/*
 * Builds the nested error texts of failed store calls and decides what may be tried again and
 * after how long. Each wrapper formats its own prefix around the text of the error it is given,
 * then moves that error in as the cause, so the outer text repeats the whole chain while the cause
 * stays reachable. serviceError also makes the innermost link, from the status and code of a
 * reply. The retry helpers keep no state: the caller supplies the random generator and the count
 * of failures.
 */
#include "storage/s3errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "storage/errors.hpp"
#include "text/ascii.hpp"

namespace bucketdesk::storage {

namespace {

struct KnownCode {
  std::string_view operation;
  std::string_view code;
};
// Codes the client models for each operation: these print as "<Code>: ".
constexpr std::array<KnownCode, 8> kKnownCodes{{
    {"ListObjectsV2", "NoSuchBucket"},
    {"GetObject", "NoSuchKey"},
    {"GetObject", "InvalidObjectState"},
    {"PutObject", "EncryptionTypeMismatch"},
    {"PutObject", "InvalidRequest"},
    {"PutObject", "InvalidWriteOffset"},
    {"PutObject", "TooManyParts"},
    {"AbortMultipartUpload", "NoSuchUpload"},
}};

}  // namespace

Error operationError(std::string_view operation, Error cause) {
  // The text has to be formatted before cause is moved in the return below, and so does the
  // category check; the other wrappers keep the same order.
  std::string text = fmt::format("operation error S3: {}, {}", operation, cause.text());
  // A failure that the store did not name itself (the network, a reply that
  // cannot be read, a deadline) is the store being unavailable.
  std::error_code code;
  if (!cause.codeIn(storageCategory())) code = errc::unavailable;
  return Error::wrap(std::move(text), std::move(cause), code);
}

Error serviceError(std::string_view operation, int status, std::string_view requestId, std::string_view hostId,
                   std::optional<std::string> code, std::optional<std::string> message) {
  // An empty element says no more than a missing one.
  if (code && code->empty()) code.reset();
  if (message && message->empty()) message.reset();
  std::string inner;
  // The operation must match exactly but the code in any ASCII case, and the table's spelling is
  // printed: GetObject with "nosuchkey" gives "NoSuchKey: ", without the message. The same code
  // under PutObject finds no row and takes the "api error" form.
  if (code) {
    for (const KnownCode& k : kKnownCodes)
      if (k.operation == operation && text::iequalsASCII(k.code, *code)) {
        inner = fmt::format("{}: ", k.code);
        break;
      }
  }
  if (inner.empty())
    inner = fmt::format("api error {}: {}", code ? *code : "UnknownError", message ? *message : "UnknownError");
  // The classifier and the error get the code as the reply spelled it, not the table's spelling.
  // Classification comes first because the next line moves the string out.
  const errc kind = classifyServiceError(status, code ? std::string_view(*code) : std::string_view());
  Error api = Error::service(std::move(inner), kind, code ? std::move(*code) : std::string(), status);
  std::string text = fmt::format("https response error StatusCode: {}, RequestID: {}, HostID: {}, {}", status,
                                 requestId, hostId, api.text());
  return Error::wrap(std::move(text), std::move(api));
}

Error maxAttemptsError(int attempts, Error last) {
  std::string text = fmt::format("exceeded maximum number of attempts, {}, {}", attempts, last.text());
  return Error::wrap(std::move(text), std::move(last));
}

Error sendFailedError(Error conn) {
  std::string text = fmt::format("request send failed, {}", conn.text());
  return Error::wrap(std::move(text), std::move(conn));
}

Error canceledError(Error ctxErr) {
  std::string text = fmt::format("canceled, {}", ctxErr.text());
  return Error::wrap(std::move(text), std::move(ctxErr));
}

Error requestCanceledError(Error ctxErr) {
  std::string text = fmt::format("request canceled, {}", ctxErr.text());
  return Error::wrap(std::move(text), std::move(ctxErr));
}

bool isRetryableStatus(int status) { return status == 500 || status == 502 || status == 503 || status == 504; }

// The match is exact and case-sensitive, unlike the lookup in serviceError. An empty code matches
// nothing.
bool isRetryableCode(std::string_view code) {
  static constexpr std::string_view kCodes[] = {
      "RequestTimeout", "RequestTimeoutException",
      // throttling
      "Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
      "TooManyRequestsException", "ProvisionedThroughputExceededException", "TransactionInProgressException",
      "RequestLimitExceeded", "BandwidthLimitExceeded", "LimitExceededException", "RequestThrottled", "SlowDown",
      "PriorRequestNotComplete", "EC2ThrottledException",
      // clock skew; the signature codes (SignatureDoesNotMatch, ...) are left
      // out, as without a measured skew they mean wrong credentials
      "RequestTimeTooSkewed", "RequestExpired", "RequestInTheFuture"};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

std::chrono::nanoseconds retryDelay(int failedAttempts, std::mt19937_64& rng) {
  using std::chrono::nanoseconds;
  constexpr int64_t kSecond = 1'000'000'000;
  constexpr int64_t kCap = 20 * kSecond;
  // Counts below 1 are taken as 1. From 5 on the cap is used without shifting, so a large count
  // cannot overflow: n = 4 gives 16 s, while 2^5 = 32 s would already pass the 20 s cap.
  int n = std::max(failedAttempts, 1);
  int64_t bound = n >= 5 ? kCap : std::min<int64_t>((int64_t{1} << n) * kSecond, kCap);
  // The distribution includes both of its ends, so bound - 1 keeps the wait strictly below the
  // bound.
  std::uniform_int_distribution<int64_t> dist(0, bound - 1);
  return nanoseconds(dist(rng));
}

}  // namespace bucketdesk::storage
