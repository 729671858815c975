#include "storage/s3errors.hpp"

#include <gtest/gtest.h>

#include "storage/errors.hpp"

namespace bucketdesk::storage {
namespace {

TEST(S3Errors, ServiceErrorTexts) {
  struct Case {
    const char* operation;
    int status;
    const char* requestId;
    const char* hostId;
    std::optional<std::string> code, message;
    std::string want;
  } cases[] = {
      {"ListObjectsV2", 403, "R", "H", "X", "Y",
       "https response error StatusCode: 403, RequestID: R, HostID: H, api error X: Y"},
      {"ListObjectsV2", 403, "", "", std::nullopt, std::nullopt,
       "https response error StatusCode: 403, RequestID: , HostID: , api error UnknownError: UnknownError"},
      {"ListObjectsV2", 400, "", "", "Bad", std::nullopt,
       "https response error StatusCode: 400, RequestID: , HostID: , api error Bad: UnknownError"},
      {"ListObjectsV2", 400, "", "", "", "",
       "https response error StatusCode: 400, RequestID: , HostID: , api error UnknownError: UnknownError"},
      {"ListObjectsV2", 500, "", "", std::nullopt, "text only",
       "https response error StatusCode: 500, RequestID: , HostID: , api error UnknownError: text only"},
      // Known codes print as the client names them, whatever their case, without the message.
      {"GetObject", 404, "r1", "h1", "NoSuchKey", "The specified key does not exist.",
       "https response error StatusCode: 404, RequestID: r1, HostID: h1, NoSuchKey: "},
      {"GetObject", 404, "", "", "nosuchkey", "gone",
       "https response error StatusCode: 404, RequestID: , HostID: , NoSuchKey: "},
      {"GetObject", 403, "", "", "InvalidObjectState", "archived",
       "https response error StatusCode: 403, RequestID: , HostID: , InvalidObjectState: "},
      {"ListObjectsV2", 404, "", "", "NoSuchBucket", "no bucket",
       "https response error StatusCode: 404, RequestID: , HostID: , NoSuchBucket: "},
      {"PutObject", 400, "", "", "INVALIDREQUEST", "m",
       "https response error StatusCode: 400, RequestID: , HostID: , InvalidRequest: "},
      {"PutObject", 400, "", "", "TooManyParts", "m",
       "https response error StatusCode: 400, RequestID: , HostID: , TooManyParts: "},
      {"AbortMultipartUpload", 404, "", "", "NoSuchUpload", "m",
       "https response error StatusCode: 404, RequestID: , HostID: , NoSuchUpload: "},
      // A code known for another operation is an ordinary api error here.
      {"DeleteObject", 404, "", "", "NoSuchKey", "gone",
       "https response error StatusCode: 404, RequestID: , HostID: , api error NoSuchKey: gone"},
      {"ListObjectsV2", 404, "", "", "NoSuchKey", "gone",
       "https response error StatusCode: 404, RequestID: , HostID: , api error NoSuchKey: gone"},
      {"UploadPart", 404, "", "", "NoSuchUpload", "m",
       "https response error StatusCode: 404, RequestID: , HostID: , api error NoSuchUpload: m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Error e = serviceError(c.operation, c.status, c.requestId, c.hostId, c.code, c.message);
    EXPECT_EQ(e.text(), c.want);
    EXPECT_EQ(e.httpStatus(), c.status);
    EXPECT_TRUE(e.codeIn(storageCategory()));
    if (c.code && !c.code->empty()) {
      EXPECT_TRUE(e.hasCode(*c.code));
    }
  }
}

TEST(S3Errors, TheListingExampleReadsInFull) {
  Error e = operationError("ListObjectsV2", serviceError("ListObjectsV2", 403, "R", "H", "X", "Y"));
  EXPECT_EQ(e.text(),
            "operation error S3: ListObjectsV2, https response error StatusCode: 403, RequestID: R, HostID: H, "
            "api error X: Y");
  EXPECT_TRUE(e.hasCode("X"));
  EXPECT_FALSE(e.hasCode("Y"));
}

TEST(S3Errors, MissingObjectKeepsItsCodeThroughEveryWrapper) {
  Error e = operationError("GetObject", serviceError("GetObject", 404, "", "", "NoSuchKey", "x"));
  EXPECT_TRUE(e.text().ends_with("NoSuchKey: "));
  EXPECT_TRUE(e.hasCode("NoSuchKey"));
  EXPECT_TRUE(e.hasCode("nosuchkey"));
  EXPECT_FALSE(e.hasCode("NoSuchBucket"));
  EXPECT_EQ(e.cause().cause().serviceCode(), "NoSuchKey");
  EXPECT_TRUE(e.is(errc::notFound));
}

TEST(S3Errors, RetriesExhaustedOn503) {
  Error last = serviceError("ListObjectsV2", 503, "", "", "ServiceUnavailable", "Please reduce your request rate.");
  Error e = operationError("ListObjectsV2", maxAttemptsError(3, last));
  EXPECT_EQ(e.text(),
            "operation error S3: ListObjectsV2, exceeded maximum number of attempts, 3, https response error "
            "StatusCode: 503, RequestID: , HostID: , api error ServiceUnavailable: Please reduce your request rate.");
  EXPECT_EQ(e.cause().text(),
            "exceeded maximum number of attempts, 3, https response error StatusCode: 503, RequestID: , HostID: , "
            "api error ServiceUnavailable: Please reduce your request rate.");
  EXPECT_TRUE(e.hasCode("ServiceUnavailable"));
}

TEST(S3Errors, TransportAndContextForms) {
  Error conn = Error::make("dial tcp 127.0.0.1:1: connect: connection refused");
  struct Case {
    Error got;
    std::string want;
    std::error_code kind;
  } cases[] = {
      {operationError("PutObject", sendFailedError(conn)),
       "operation error S3: PutObject, request send failed, dial tcp 127.0.0.1:1: connect: connection refused",
       errc::unavailable},
      {operationError("GetObject", canceledError(Error::deadlineExceeded())),
       "operation error S3: GetObject, canceled, context deadline exceeded", bucketdesk::errc::deadlineExceeded},
      {operationError("DeleteObject", canceledError(Error::canceled())),
       "operation error S3: DeleteObject, canceled, context canceled", bucketdesk::errc::canceled},
      {operationError("UploadPart", requestCanceledError(Error::canceled())),
       "operation error S3: UploadPart, request canceled, context canceled", bucketdesk::errc::canceled},
      {operationError("ListObjectsV2", requestCanceledError(Error::deadlineExceeded())),
       "operation error S3: ListObjectsV2, request canceled, context deadline exceeded",
       bucketdesk::errc::deadlineExceeded},
      {operationError("ListObjectsV2", maxAttemptsError(3, sendFailedError(conn))),
       "operation error S3: ListObjectsV2, exceeded maximum number of attempts, 3, request send failed, dial tcp "
       "127.0.0.1:1: connect: connection refused",
       errc::unavailable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.text(), c.want);
    EXPECT_TRUE(c.got.is(c.kind)) << c.want;
    // Not the store's own answer: no service error, and the store counts as unavailable.
    EXPECT_EQ(c.got.httpStatus(), 0) << c.want;
    EXPECT_EQ(c.got.codeIn(storageCategory()), errc::unavailable) << c.want;
  }
}

TEST(S3Errors, RetryableStatusesAndCodes) {
  for (int s : {500, 502, 503, 504}) EXPECT_TRUE(isRetryableStatus(s)) << s;
  for (int s : {200, 400, 403, 404, 409, 501, 505}) EXPECT_FALSE(isRetryableStatus(s)) << s;
  for (const char* c : {"RequestTimeout", "RequestTimeoutException", "Throttling", "ThrottlingException",
                        "ThrottledException", "RequestThrottledException", "TooManyRequestsException",
                        "ProvisionedThroughputExceededException", "TransactionInProgressException",
                        "RequestLimitExceeded", "BandwidthLimitExceeded", "LimitExceededException",
                        "RequestThrottled", "SlowDown", "PriorRequestNotComplete", "EC2ThrottledException",
                        "RequestTimeTooSkewed", "RequestExpired", "RequestInTheFuture"})
    EXPECT_TRUE(isRetryableCode(c)) << c;
  for (const char* c : {"", "NoSuchKey", "AccessDenied", "SignatureDoesNotMatch", "InvalidSignatureException",
                        "AuthFailure", "slowdown", "InternalError"})
    EXPECT_FALSE(isRetryableCode(c)) << c;
}

TEST(S3Errors, RetryDelayStaysBelowItsBound) {
  using namespace std::chrono;
  std::mt19937_64 rng(1);
  struct Case {
    int attempt;
    nanoseconds bound;
  } cases[] = {{1, 2s}, {2, 4s}, {3, 8s}, {4, 16s}, {5, 20s}, {6, 20s}, {40, 20s}, {1000, 20s}};
  for (const Case& c : cases) {
    nanoseconds most{0}, least = c.bound;
    for (int i = 0; i < 2000; ++i) {
      nanoseconds d = retryDelay(c.attempt, rng);
      ASSERT_GE(d.count(), 0);
      ASSERT_LT(d, c.bound) << c.attempt;
      most = std::max(most, d);
      least = std::min(least, d);
    }
    // Spread over the whole range, not a fixed or truncated value.
    EXPECT_GT(most, c.bound * 9 / 10) << c.attempt;
    EXPECT_LT(least, c.bound / 10) << c.attempt;
  }
}

}  // namespace
}  // namespace bucketdesk::storage
