// The one road every S3 operation takes: a Call (the operation's request
// before addressing and signing) is addressed, signed and sent, and the reply
// sorted into success or a failure, with at most maxAttempts tries and
// back-off between them. client.cpp builds the Calls and reads the replies.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/client.hpp"
#include "storage/awaitable.hpp"
#include "storage/byte_source.hpp"
#include "storage/client.hpp"
#include "storage/credentials.hpp"
#include "storage/endpoint.hpp"

namespace bucketdesk::storage {

inline constexpr size_t kSmallBodyLimit = 1 << 20;  // error documents and small replies
inline constexpr size_t kListBodyLimit = 64 << 20;  // a ListObjectsV2 page

// One operation's request, before addressing and signing.
struct Call {
  Call(std::string_view operation, std::string verb, std::string bucketName, std::string objectKey)
      : op(operation), method(std::move(verb)), bucket(std::move(bucketName)), key(std::move(objectKey)) {}

  std::string_view op;
  std::string method;
  std::string bucket, key;
  std::vector<std::pair<std::string, std::string>> query;  // decoded
  std::vector<std::pair<std::string, std::string>> headers;
  // Body: either bytes held here, or a range of a ByteSource.
  std::string bytes;
  BodyRange range;
  bool hasRange = false;
  bool acceptNotModified = false;  // a 304 is a reply, not a failure
  bool conditional = false;        // carries a write or copy-source condition
};

// The outcome of a call.
struct Attempt {
  std::unique_ptr<http::Response> resp;  // a 2xx reply, body unread
  Error err;
  bool retryable = false;
  bool canceled = false;  // err is the context's "canceled, ..." form
};

class CallRunner {
 public:
  // Resolves the endpoint (a bad one fails every call) and puts in the pooled
  // HTTP(S) client when the options name no transport.
  explicit CallRunner(S3ClientOptions opts);

  const S3ClientOptions& options() const noexcept { return opts_; }

  // Runs the call to success or its last failure, which is already in its
  // "operation error S3: <op>, ..." form. `bodyMayHoldError`: a 2xx reply's
  // body is read and may still name a failure (CompleteMultipartUpload).
  awaitable<Attempt> invoke(const Context& ctx, const Call& c, bool bodyMayHoldError = false);

 private:
  std::chrono::nanoseconds backoff(int failed);
  http::OutgoingRequest build(const Call& c, const Credentials& creds);
  awaitable<Attempt> attempt(const Context& ctx, const Call& c, bool bodyMayHoldError);

  S3ClientOptions opts_;
  S3Endpoint endpoint_;
  Error endpointErr_;
};

// A reply body that could not be read to its end, in the operation's form.
Error bodyError(const Context& ctx, std::string_view op, const Error& e);

}  // namespace bucketdesk::storage
