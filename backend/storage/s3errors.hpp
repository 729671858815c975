// The texts of failed storage operations, each keeping the error it wraps, and
// the retry policy of the client.
#pragma once
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "text/error.hpp"

namespace bucketdesk::storage {

inline constexpr int kMaxAttempts = 3;

// "operation error S3: <op>, <cause>"; coded errc::unavailable unless the
// cause already carries a storage code.
Error operationError(std::string_view operation, Error cause);
// "https response error StatusCode: <status>, RequestID: <id>, HostID: <id>, " followed by
// "<Code>: " for a code known for the operation, otherwise
// "api error <code or UnknownError>: <message or UnknownError>" (an empty code or
// message counts as missing). The innermost
// error is a service error with the code (empty when the reply had none), so
// hasCode finds it, and the storage code of classifyServiceError.
Error serviceError(std::string_view operation, int status, std::string_view requestId, std::string_view hostId,
                   std::optional<std::string> code, std::optional<std::string> message);
// "exceeded maximum number of attempts, <n>, <last>"
Error maxAttemptsError(int attempts, Error last);
// "request send failed, <conn>"
Error sendFailedError(Error conn);
// "canceled, <ctx>" (during a request)
Error canceledError(Error ctxErr);
// "request canceled, <ctx>" (while waiting between attempts)
Error requestCanceledError(Error ctxErr);

bool isRetryableStatus(int status);
bool isRetryableCode(std::string_view code);
// The wait after the n-th failed attempt (n >= 1): uniform in [0, min(2^n s, 20 s)).
std::chrono::nanoseconds retryDelay(int failedAttempts, std::mt19937_64& rng);

}  // namespace bucketdesk::storage
