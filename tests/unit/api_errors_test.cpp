// Errors as the layers make them, and the status and code a client gets for
// each: the one mapping in api/errors.cpp.
#include "api/errors.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <set>
#include <string>

#include "api/bulk.hpp"
#include "api/multipart_reader.hpp"
#include "storage/checksum.hpp"
#include "storage/errors.hpp"
#include "storage/s3errors.hpp"
#include "support/fake_http.hpp"
#include "support/run.hpp"
#include "text/json.hpp"

namespace bucketdesk::api {
namespace {

// Builds an error in two layers, a service answer wrapped in the operation that failed. Only the
// operation, status and code vary between rows, and the kind must be found through the wrapping.
Error service(const char* op, int status, const char* code) {
  return storage::operationError(op, storage::serviceError(op, status, "R", "H", std::string(code), "m"));
}

TEST(ErrorKinds, EachErrorHasOneStatusAndCode) {
  // Carries no code of its own. The row that uses it expects store_unavailable, so that kind has
  // to come from the layers wrapped around it.
  const Error refusedConn = Error::make("dial tcp 127.0.0.1:1: connect: connection refused");
  struct Case {
    const char* what;
    Error err;
    // The kind to use when the error carries no code. Rows with a store code pass badRequest here
    // but expect some other status, so a code lost on the way would show up as a 400. The last two
    // rows have no code and show the fallback itself being returned.
    errc otherwise;
    int status;
    const char* code;
  } cases[] = {
      // The store's answers, as the client classifies them.
      {"a missing object", service("GetObject", 404, "NoSuchKey"), errc::badRequest, 404, "not_found"},
      {"a HEAD's 404", service("HeadObject", 404, "NotFound"), errc::badRequest, 404, "not_found"},
      {"an ended multipart upload", service("UploadPart", 404, "NoSuchUpload"), errc::badRequest, 404, "not_found"},
      {"a missing bucket", service("ListObjectsV2", 404, "NoSuchBucket"), errc::badRequest, 502, "store_refused"},
      {"access denied", service("PutObject", 403, "AccessDenied"), errc::badRequest, 502, "store_refused"},
      {"a 404 with no known code", service("GetObject", 404, "Weird"), errc::badRequest, 502, "store_refused"},
      {"a feature the store lacks", service("CopyObject", 501, "NotImplemented"), errc::badRequest, 502,
       "store_refused"},
      {"a refused condition", service("CopyObject", 412, ""), errc::badRequest, 412, "precondition_failed"},
      {"a range outside the object", service("GetObject", 416, "InvalidRange"), errc::badRequest, 416,
       "range_not_satisfiable"},
      {"a 500 after every attempt", storage::operationError("GetObject", storage::maxAttemptsError(
                                                                          3, storage::serviceError("GetObject", 500, "", "", "InternalError", "m"))),
       errc::badRequest, 502, "store_unavailable"},
      {"throttling with a 400", service("PutObject", 400, "SlowDown"), errc::badRequest, 502, "store_unavailable"},
      {"no connection", storage::operationError("ListObjectsV2", storage::sendFailedError(refusedConn)),
       errc::badRequest, 502, "store_unavailable"},
      {"the deadline while waiting on the store",
       storage::operationError("GetObject", storage::canceledError(Error::deadlineExceeded())), errc::badRequest, 502,
       "store_unavailable"},
      {"bytes that are not the stored ones",
       storage::checksumMismatchError(storage::ChecksumAlgorithm::CRC32, "AAAAAA==", "BBBBBB=="), errc::badRequest,
       502, "store_unavailable"},
      // The api layer's own codes, and what wraps them.
      {"the form memory spent", noFormMemory(), errc::badRequest, 413, "too_large"},
      {"no disk for the spill", noSpillSpace(), errc::badRequest, 507, "no_space"},
      {"an api code over a store code", Error::wrap("taken", service("HeadObject", 404, "NotFound"), errc::conflict),
       errc::badRequest, 409, "conflict"},
      // Bottom-layer codes.
      {"JSON past its count of values", text::parseJSON("[1,2,3]", text::JSONLimits{16, 2}).err, errc::badRequest,
       413, "too_large"},
      {"JSON that does not parse", text::parseJSON("[1,").err, errc::badRequest, 400, "bad_request"},
      {"a body cut short", Error::make("unexpected EOF", bucketdesk::errc::unexpectedEOF), errc::badRequest, 400,
       "bad_request"},
      // No code: the kind of the step that failed.
      {"a form's own fault", tooLarge(), errc::badRequest, 400, "bad_request"},
      {"an uncoded failure reading from the store", Error::make("read on closed body"), errc::storeUnavailable, 502,
       "store_unavailable"},
      {"an uncoded failure of the service itself", Error::make("zip: name too long"), errc::internal, 500,
       "internal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Some rows take their error from a real parse. If that parse succeeded, the error would be
    // empty and the badRequest fallback could satisfy the row by itself, so the test stops here.
    ASSERT_TRUE(c.err);
    EXPECT_EQ(statusOf(c.err, c.otherwise), c.status) << c.err.text();
    EXPECT_EQ(codeOf(kindOf(c.err, c.otherwise)), c.code) << c.err.text();
    // The file routes answer 502 for any failure of the store, a missing object included.
    if (c.err.codeIn(storage::storageCategory())) {
      EXPECT_EQ(statusOf(storeFailure(c.err)), 502);
      // storeFailure keeps only two kinds: a refusal stays storeRefused, and everything else from
      // the store, such as not_found or precondition_failed, becomes storeUnavailable. The
      // string_view is needed because comparing c.code with a literal directly would compare
      // pointers.
      EXPECT_EQ(storeFailure(c.err), std::string_view(c.code) == "store_refused" ? errc::storeRefused
                                                                               : errc::storeUnavailable);
    }
  }
}

TEST(ErrorKinds, EveryKindHasItsOwnCode) {
  std::set<std::string_view> codes;
  // Relies on badRequest being the first kind, noSpace the last, and the values between them
  // having no gaps. A new kind must go between the two to be checked here.
  for (int k = static_cast<int>(errc::badRequest); k <= static_cast<int>(errc::noSpace); ++k) {
    const std::string_view code = codeOf(static_cast<errc>(k));
    // insert() reports false in second when the code is already in the set, which is how two kinds
    // sharing a code are caught.
    EXPECT_TRUE(codes.insert(code).second) << code;
    EXPECT_GE(statusOf(static_cast<errc>(k)), 400) << code;
    // The standard error_code message and the code sent to clients must be the same string, so
    // changing one means changing the other.
    EXPECT_EQ(make_error_code(static_cast<errc>(k)).message(), code);
  }
}

// The second body is only 22 bytes long, well under its limit of 100, so it is refused for its
// count of values alone. The last one is valid JSON and still gets a 400, because a body must be
// an object.
TEST(ErrorKinds, JSONBodiesFailWithTheirKind) {
  struct Case {
    const char* what;
    std::string body;
    int64_t limit;
    size_t maxValues;
    int status;
  } cases[] = {
      {"over the byte limit", std::string(200, ' '), 100, 10, 413},
      {"over the count of values", R"({"keys":["a","b","c"]})", 100, 3, 413},
      {"not JSON", "{", 100, 10, 400},
      {"not an object", "[]", 100, 10, 400},
  };
  boost::asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakehttp::FakeRequest r;
    r.body = c.body;
    // Kept equal to the real size, so that no row fails because of a wrong announced length.
    r.contentLength = static_cast<int64_t>(c.body.size());
    JSONBody got;
    // The result comes back through the reference capture, so got, r and c must stay alive until
    // the coroutine has finished, and got may be read only after runTest returns.
    testing::runTest(io, [&]() -> boost::asio::awaitable<void> { got = co_await readJSONBody(r, c.limit, c.maxValues); });
    ASSERT_TRUE(got.err);
    // No fallback kind is passed here, unlike in the table of the first test.
    EXPECT_EQ(statusOf(got.err), c.status) << got.err.text();
  }
}

}  // namespace
}  // namespace bucketdesk::api
