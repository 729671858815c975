// The S3 client against a scripted transport: what goes on the wire for each
// operation, the retry loop and its failure texts, cancellation, checksum
// checks on reads; and the configuration loader (its credential chain is in
// storage_creds_test.cpp).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>

#include "storage/awsconfig.hpp"
#include "storage/client.hpp"
#include "storage/errors.hpp"
#include "storage/creds/static.hpp"
#include "storage/shared_files.hpp"
#include "storage/store.hpp"
#include "support/env.hpp"
#include "support/loopback_server.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "text/log.hpp"
#include "text/text.hpp"

using namespace bucketdesk;
using namespace bucketdesk::storage;
using bucketdesk::testing::envOf;
namespace net = boost::asio;
using namespace std::chrono_literals;
using bucketdesk::testing::runOn;
using bucketdesk::testing::TempDir;

namespace {

// A reply with a body that may be cut after `cutAfter` bytes.
class FakeResponse final : public http::Response {
 public:
  FakeResponse(int st, std::map<std::string, std::string> h, std::string body, size_t cutAfter)
      : h_(std::move(h)), body_(std::move(body)), cutAfter_(cutAfter) {
    status = st;
  }
  std::optional<std::string> header(std::string_view name) const override {
    for (auto& [k, v] : h_)
      if (text::iequalsASCII(k, name)) return v;
    return std::nullopt;
  }
  std::optional<int64_t> contentLength() const override { return static_cast<int64_t>(body_.size()); }
  net::awaitable<Result<size_t>> read(net::mutable_buffer buf) override {
    size_t end = std::min(body_.size(), cutAfter_);
    if (pos_ >= end) {
      if (end < body_.size()) co_return Result<size_t>{0, Error::make("unexpected EOF", bucketdesk::errc::unexpectedEOF)};
      co_return Result<size_t>{0, Error()};
    }
    size_t n = std::min({buf.size(), end - pos_, size_t(7)});  // small pieces on purpose
    std::memcpy(buf.data(), body_.data() + pos_, n);
    pos_ += n;
    co_return Result<size_t>{n, Error()};
  }
  void close() override {}

 private:
  std::map<std::string, std::string> h_;
  std::string body_;
  size_t cutAfter_;
  size_t pos_ = 0;
};

struct Reply {
  int status = 200;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string transportError;  // non-empty: the send fails with it
  size_t cutAfter = SIZE_MAX;
  bool hang = false;  // wait until the context ends
};

Reply errorReply(int status, std::string code, std::string message = "msg") {
  Reply r;
  r.status = status;
  r.headers = {{"x-amz-request-id", "REQ1"}, {"x-amz-id-2", "HOST1"}};
  r.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" + message +
           "</Message></Error>";
  return r;
}

struct Sent {
  http::OutgoingRequest req;
  std::string body;
  std::string header(std::string_view name) const {
    for (auto& [k, v] : req.headers)
      if (text::iequalsASCII(k, name)) return v;
    return "<absent>";
  }
};

class ScriptedTransport final : public Transport {
 public:
  std::deque<Reply> script;
  std::vector<Sent> sent;

  net::awaitable<Result<std::unique_ptr<http::Response>>> send(const Context& ctx,
                                                               const http::OutgoingRequest& req) override {
    using R = Result<std::unique_ptr<http::Response>>;
    Sent s{req, {}};
    std::vector<char> scratch(5);
    for (int64_t off = 0; off < req.bodyLength;) {
      auto piece = req.body(off, scratch);
      EXPECT_TRUE(piece.ok());
      if (!piece.ok() || piece.value.empty()) break;
      s.body.append(piece.value.data(), piece.value.size());
      off += static_cast<int64_t>(piece.value.size());
    }
    sent.push_back(std::move(s));
    if (script.empty()) co_return R{nullptr, Error::make("script exhausted")};
    Reply r = std::move(script.front());
    script.pop_front();
    if (r.hang) {
      Error e = co_await ctx.sleep(1h);
      co_return R{nullptr, e ? e : Error::make("hang ended")};
    }
    if (!r.transportError.empty()) co_return R{nullptr, Error::make(r.transportError)};
    co_return R{std::make_unique<FakeResponse>(r.status, r.headers, r.body, r.cutAfter), Error()};
  }
};

class MemSource final : public ByteSource {
 public:
  explicit MemSource(std::string s) : s_(std::move(s)) {}
  int64_t size() const override { return static_cast<int64_t>(s_.size()); }
  Result<std::span<const char>> readAt(int64_t off, std::span<char> scratch) const override {
    size_t n = std::min(scratch.size(), s_.size() - static_cast<size_t>(off));
    return {std::span<const char>(s_.data() + off, n), Error()};
  }

 private:
  std::string s_;
};

struct Fixture {
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::vector<int> backoffs;
  std::shared_ptr<S3Client> client;
  net::io_context io;

  explicit Fixture(std::string endpoint = "http://127.0.0.1:9000", bool pathStyle = false,
                   std::string region = "us-east-1") {
    S3ClientOptions o;
    o.region = std::move(region);
    o.endpoint = std::move(endpoint);
    o.usePathStyle = pathStyle;
    Credentials c;
    c.accessKeyId = "AKIDEXAMPLE";
    c.secretAccessKey = "secret";
    o.credentials = std::make_shared<StaticProvider>(c);
    o.transport = transport;
    o.backoff = [this](int n) {
      backoffs.push_back(n);
      return std::chrono::nanoseconds(1ms);
    };
    o.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };
    client = makeS3Client(o);
  }

  Error del(Context ctx = Context()) {
    ObjectInput in{"bkt", "k"};
    return runOn<Error>(io, [&]() -> net::awaitable<Error> { co_return co_await client->deleteObject(ctx, in); });
  }
};

std::string okList(std::string keys) {
  return "<ListBucketResult><IsTruncated>false</IsTruncated>" + keys + "</ListBucketResult>";
}

// ---------------------------------------------------------------------------

TEST(S3ClientRequests, EachOperationSendsItsMethodPathQueryAndHeaders) {
  Fixture f;
  MemSource src("xx123456789yy");
  auto& t = *f.transport;
  for (int i = 0; i < 8; ++i) t.script.push_back(Reply{});
  t.script[0].body = okList("");
  t.script[1].body = okList("");
  t.script[3].body = "<InitiateMultipartUploadResult><UploadId>U1</UploadId></InitiateMultipartUploadResult>";
  t.script[4].headers = {{"ETag", "\"e1\""}, {"x-amz-checksum-crc32", "y/Q5Jg=="}};
  t.script[5].body = "<CompleteMultipartUploadResult></CompleteMultipartUploadResult>";
  t.script[6].headers = {{"x-amz-checksum-crc32", "AAAAAA=="}};

  CompletedPart got;
  // Inputs are built outside the coroutine (see "Coroutines" in docs/architecture.md).
  const std::string b = "bkt", big = "big", up = "U1";
  ListObjectsV2Input l1{b, std::nullopt, std::nullopt};
  ListObjectsV2Input l2{b, std::string("a b/\xc3\xbc/"), std::string("tok+/=")};
  PutObjectInput put{b, "dir/a b.txt", std::string("text/plain"), BodyRange{&src, 2, 9}};
  CreateMultipartUploadInput create{b, big, std::string("video/mp4")};
  UploadPartInput part{b, big, up, 3, BodyRange{&src, 2, 9}};
  ObjectInput obj{b, "k"};
  runOn<int>(f.io, [&]() -> net::awaitable<int> {
    Context ctx;
    auto& c = *f.client;
    EXPECT_TRUE((co_await c.listObjectsV2(ctx, l1)).ok());
    EXPECT_TRUE((co_await c.listObjectsV2(ctx, l2)).ok());
    EXPECT_FALSE(co_await c.putObject(ctx, put));
    auto id = co_await c.createMultipartUpload(ctx, create);
    EXPECT_EQ(id.value, "U1");
    auto p = co_await c.uploadPart(ctx, part);
    EXPECT_TRUE(p.ok());
    got = p.value;
    CompleteMultipartUploadInput done{b, big, up, {got}};
    EXPECT_FALSE(co_await c.completeMultipartUpload(ctx, done));
    auto g = co_await c.getObject(ctx, obj);
    EXPECT_TRUE(g.ok());
    if (g.ok()) g.value.body->close();
    EXPECT_FALSE(co_await c.deleteObject(ctx, obj));
    co_return 0;
  });
  ASSERT_EQ(t.sent.size(), 8u);

  struct Want {
    std::string method, target;
    std::map<std::string, std::string> headers;  // "<absent>" = must not be there
    std::string body;
  };
  const std::string unsignedPayload = "UNSIGNED-PAYLOAD";
  const std::string emptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  std::vector<Want> want = {
      {"GET", "/bkt?list-type=2", {{"x-amz-content-sha256", emptyHash}}, ""},
      {"GET", "/bkt?list-type=2&prefix=a%20b%2F%C3%BC%2F&continuation-token=tok%2B%2F%3D", {}, ""},
      {"PUT",
       "/bkt/dir/a%20b.txt",
       {{"content-type", "text/plain"},
        {"x-amz-checksum-crc32", "y/Q5Jg=="},
        {"x-amz-content-sha256", unsignedPayload}},
       "123456789"},
      {"POST", "/bkt/big?uploads", {{"x-amz-checksum-algorithm", "CRC32"}, {"content-type", "video/mp4"}}, ""},
      {"PUT", "/bkt/big?partNumber=3&uploadId=U1", {{"x-amz-checksum-crc32", "y/Q5Jg=="}}, "123456789"},
      {"POST", "/bkt/big?uploadId=U1", {{"x-amz-checksum-crc32", "<absent>"}}, ""},
      {"GET", "/bkt/k", {{"x-amz-checksum-mode", "ENABLED"}}, ""},
      {"DELETE", "/bkt/k", {{"x-amz-checksum-mode", "<absent>"}}, ""},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const Sent& s = t.sent[i];
    EXPECT_EQ(s.req.method, want[i].method);
    EXPECT_EQ(s.req.target, want[i].target);
    EXPECT_EQ(s.req.host, "127.0.0.1");  // an IP endpoint is addressed path style
    EXPECT_EQ(s.req.port, 9000);
    EXPECT_EQ(s.header("host"), "127.0.0.1:9000");
    EXPECT_EQ(s.header("x-amz-date"), "20231114T221320Z");
    EXPECT_EQ(s.header("authorization").rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20231114/us-east-1/s3/aws4_request, SignedHeaders=", 0), 0u)
        << s.header("authorization");
    EXPECT_EQ(s.header("x-amz-security-token"), "<absent>");
    for (auto& [k, v] : want[i].headers) EXPECT_EQ(s.header(k), v) << k;
    if (!want[i].body.empty()) EXPECT_EQ(s.body, want[i].body);
    EXPECT_EQ(s.req.bodyLength, static_cast<int64_t>(s.body.size()));
  }
  // The part list goes back with the checksum the service returned.
  EXPECT_EQ(got.etag, "\"e1\"");
  EXPECT_EQ(got.checksumCRC32, "y/Q5Jg==");
  EXPECT_NE(t.sent[5].body.find("<PartNumber>3</PartNumber>"), std::string::npos);
  EXPECT_NE(t.sent[5].body.find("<ChecksumCRC32>y/Q5Jg==</ChecksumCRC32>"), std::string::npos);
  EXPECT_NE(t.sent[5].header("x-amz-content-sha256"), emptyHash);
}

// The conditions of a move's copies go on the wire only when asked for; a copy
// returns the target's ETag and a head the object's; a refused condition or an
// unknown one is found by its code even when the reply has no body to name it.
TEST(S3ClientRequests, CopiesCarryTheirConditionsAndRefusalsKeepTheirCodes) {
  Fixture f;
  auto& t = *f.transport;
  auto reply = [&](int status, std::string body, std::map<std::string, std::string> headers = {}) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    t.script.push_back(std::move(r));
  };
  const std::string copied = "<CopyObjectResult><ETag>\"e-new\"</ETag></CopyObjectResult>";
  reply(200, copied);
  reply(200, copied);
  reply(200, "<CopyPartResult><ETag>\"p1\"</ETag></CopyPartResult>");
  reply(200, "<CompleteMultipartUploadResult></CompleteMultipartUploadResult>");
  reply(200, "", {{"ETag", "\"e-head\""}, {"Content-Length", "3"}});
  reply(412, "");
  reply(501, "");
  reply(412, "");

  const std::string b = "bkt";
  CopyObjectInput plain{b, "to", "from"};
  CopyObjectInput onlyIfFree{b, "to", "from", std::string("*")};
  UploadPartCopyInput part{b, "to", "U", 1, "from", 0, 9, std::string("\"e-src\"")};
  CompleteMultipartUploadInput done{b, "to", "U", {CompletedPart{1, "\"p1\"", ""}}, std::string("*")};
  ObjectInput head{b, "to"};
  CompleteMultipartUploadInput unconditional{b, "to", "U", {CompletedPart{1, "\"p1\"", ""}}};
  std::vector<Error> refusals;
  runOn<int>(f.io, [&]() -> net::awaitable<int> {
    Context ctx;
    auto& c = *f.client;
    auto r1 = co_await c.copyObject(ctx, plain);
    EXPECT_EQ(r1.value, "\"e-new\"");
    auto r2 = co_await c.copyObject(ctx, onlyIfFree);
    EXPECT_TRUE(r2.ok());
    auto p = co_await c.uploadPartCopy(ctx, part);
    EXPECT_EQ(p.value.etag, "\"p1\"");
    EXPECT_FALSE(co_await c.completeMultipartUpload(ctx, done));
    auto h = co_await c.headObject(ctx, head);
    EXPECT_EQ(h.value.etag, std::optional<std::string>("\"e-head\""));
    refusals.push_back((co_await c.copyObject(ctx, onlyIfFree)).err);
    refusals.push_back((co_await c.copyObject(ctx, onlyIfFree)).err);
    refusals.push_back(co_await c.completeMultipartUpload(ctx, unconditional));
    co_return 0;
  });
  ASSERT_EQ(t.sent.size(), 8u);
  EXPECT_EQ(t.sent[0].header("if-none-match"), "<absent>");
  EXPECT_EQ(t.sent[0].header("x-amz-metadata-directive"), "COPY");
  EXPECT_EQ(t.sent[1].header("if-none-match"), "*");
  EXPECT_EQ(t.sent[2].header("x-amz-copy-source-if-match"), "\"e-src\"");
  EXPECT_EQ(t.sent[2].header("if-none-match"), "<absent>");
  EXPECT_EQ(t.sent[3].header("if-none-match"), "*");
  EXPECT_EQ(t.sent[7].header("if-none-match"), "<absent>");
  // Signed like every other header.
  EXPECT_NE(t.sent[1].header("authorization").find("if-none-match"), std::string::npos);
  EXPECT_NE(t.sent[2].header("authorization").find("x-amz-copy-source-if-match"), std::string::npos);
  ASSERT_EQ(refusals.size(), 3u);
  EXPECT_TRUE(refusals[0].hasCode("PreconditionFailed")) << refusals[0].text();
  EXPECT_TRUE(refusals[1].hasCode("NotImplemented")) << refusals[1].text();
  // A call without a condition keeps the plain text of a reply without a code.
  EXPECT_FALSE(refusals[2].hasCode("PreconditionFailed"));
  EXPECT_NE(refusals[2].text().find("api error UnknownError: UnknownError"), std::string::npos) << refusals[2].text();
}

TEST(S3ClientRequests, AddressingFollowsEndpointBucketAndStyle) {
  struct Case {
    std::string endpoint;
    bool pathStyle;
    std::string bucket;
    std::string scheme, host, hostHeader, target;
    uint16_t port;
  };
  std::vector<Case> cases = {
      {"", false, "my-bucket", "https", "my-bucket.s3.eu-west-1.amazonaws.com", "my-bucket.s3.eu-west-1.amazonaws.com", "/k", 443},
      {"", true, "my-bucket", "https", "s3.eu-west-1.amazonaws.com", "s3.eu-west-1.amazonaws.com", "/my-bucket/k", 443},
      {"", false, "my.bucket", "https", "s3.eu-west-1.amazonaws.com", "s3.eu-west-1.amazonaws.com", "/my.bucket/k", 443},
      {"", false, "My_Bucket", "https", "s3.eu-west-1.amazonaws.com", "s3.eu-west-1.amazonaws.com", "/My_Bucket/k", 443},
      {"http://minio.local:9000/base", false, "bk1", "http", "bk1.minio.local", "bk1.minio.local:9000", "/base/k", 9000},
      {"http://minio.local:9000/base", true, "bk1", "http", "minio.local", "minio.local:9000", "/base/bk1/k", 9000},
      {"http://localhost:9000", false, "b1", "http", "localhost", "localhost:9000", "/b1/k", 9000},
      {"https://[::1]:8443", false, "b1", "https", "::1", "[::1]:8443", "/b1/k", 8443},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + c.bucket);
    Fixture f(c.endpoint, c.pathStyle, "eu-west-1");
    f.transport->script.push_back(Reply{204});
    ObjectInput in{c.bucket, "k"};
    Error e = runOn<Error>(f.io, [&]() -> net::awaitable<Error> {
      co_return co_await f.client->deleteObject(Context(), in);
    });
    EXPECT_FALSE(e) << e.text();
    ASSERT_EQ(f.transport->sent.size(), 1u);
    const Sent& s = f.transport->sent[0];
    EXPECT_EQ(s.req.scheme, c.scheme);
    EXPECT_EQ(s.req.host, c.host);
    EXPECT_EQ(s.req.port, c.port);
    EXPECT_EQ(s.header("host"), c.hostHeader);
    EXPECT_EQ(s.req.target, c.target);
    EXPECT_NE(s.header("authorization").find("/eu-west-1/s3/aws4_request"), std::string::npos);
  }
}

TEST(S3ClientRequests, BadEndpointFailsEachOperationWithoutSending) {
  Fixture f("ftp://example.com");
  Error e = f.del();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text().rfind("operation error S3: DeleteObject, failed to resolve service endpoint, ", 0), 0u) << e.text();
  EXPECT_TRUE(f.transport->sent.empty());
}

// ---------------------------------------------------------------------------

TEST(S3ClientRetries, OutcomeAndTextFollowTheScript) {
  Reply ok{204};
  Reply conn;
  conn.transportError = "Delete \"http://127.0.0.1:9000/bkt/k\": EOF";
  Reply cut = errorReply(503, "SlowDown");
  cut.cutAfter = 10;
  struct Case {
    std::string name;
    std::vector<Reply> script;
    size_t attempts;
    std::string text;  // empty: success
  };
  const std::string pre = "operation error S3: DeleteObject, ";
  std::vector<Case> cases = {
      {"503 twice then success", {errorReply(503, "ServiceUnavailable"), errorReply(503, "ServiceUnavailable"), ok}, 3, ""},
      {"503 three times",
       {errorReply(503, "ServiceUnavailable", "Reduce"), errorReply(503, "ServiceUnavailable", "Reduce"),
        errorReply(503, "ServiceUnavailable", "Reduce")},
       3,
       pre + "exceeded maximum number of attempts, 3, https response error StatusCode: 503, RequestID: REQ1, "
             "HostID: HOST1, api error ServiceUnavailable: Reduce"},
      {"500 502 504 are retried", {errorReply(500, "InternalError"), errorReply(502, "BadGateway"), ok}, 3, ""},
      {"throttling code on 400", {errorReply(400, "Throttling"), ok}, 2, ""},
      {"request timeout code", {errorReply(400, "RequestTimeout"), ok}, 2, ""},
      {"clock skew", {errorReply(403, "RequestTimeTooSkewed"), ok}, 2, ""},
      {"access denied is final",
       {errorReply(403, "AccessDenied", "Access Denied"), ok},
       1,
       pre + "https response error StatusCode: 403, RequestID: REQ1, HostID: HOST1, api error AccessDenied: Access Denied"},
      {"no error document",
       {Reply{404}},
       1,
       pre + "https response error StatusCode: 404, RequestID: , HostID: , api error UnknownError: UnknownError"},
      {"connection failure then success", {conn, ok}, 2, ""},
      {"connection failures exhaust",
       {conn, conn, conn},
       3,
       pre + "exceeded maximum number of attempts, 3, request send failed, Delete \"http://127.0.0.1:9000/bkt/k\": EOF"},
      {"cut error body is retried", {cut, ok}, 2, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.transport->script.assign(c.script.begin(), c.script.end());
    Error e = f.del();
    EXPECT_EQ(f.transport->sent.size(), c.attempts);
    EXPECT_EQ(e.text(), c.text);
    // One back-off after each failed attempt that is followed by another.
    std::vector<int> expectBackoff;
    for (size_t n = 1; n < c.attempts; ++n) expectBackoff.push_back(static_cast<int>(n));
    EXPECT_EQ(f.backoffs, expectBackoff);
  }
}

TEST(S3ClientRetries, NoSuchKeyIsFoundByKindAndNotRetried) {
  Fixture f;
  f.transport->script.push_back(errorReply(404, "NoSuchKey", "The specified key does not exist."));
  ObjectInput in{"bkt", "missing"};
  auto r = runOn<Result<GetObjectOutput>>(f.io, [&]() -> net::awaitable<Result<GetObjectOutput>> {
    co_return co_await f.client->getObject(Context(), in);
  });
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.text(), "operation error S3: GetObject, https response error StatusCode: 404, RequestID: REQ1, "
                          "HostID: HOST1, NoSuchKey: ");
  EXPECT_TRUE(r.err.hasCode("NoSuchKey"));
  EXPECT_EQ(f.transport->sent.size(), 1u);
}

TEST(S3ClientRetries, CompleteWithErrorIn200ReplyFails) {
  Fixture f;
  Reply r = errorReply(200, "InternalError", "We encountered an internal error.");
  f.transport->script.push_back(r);
  CompleteMultipartUploadInput in{"bkt", "k", "U", {CompletedPart{1, "\"e\"", ""}}};
  Error e = runOn<Error>(f.io, [&]() -> net::awaitable<Error> {
    co_return co_await f.client->completeMultipartUpload(Context(), in);
  });
  EXPECT_EQ(e.text(), "operation error S3: CompleteMultipartUpload, https response error StatusCode: 200, "
                      "RequestID: REQ1, HostID: HOST1, api error InternalError: We encountered an internal error.");
}

// Any plain-http peer on the path can declare a body of 2^64-1 bytes: the
// operation fails as a malformed reply, whether it streams the body
// (GetObject) or collects it (ListObjectsV2), and nothing is written past the
// reader's buffer (the peer sends 100 KB).
TEST(S3ClientWire, ContentLengthBeyondInt64FailsTheOperation) {
  for (std::string op : {"GetObject", "ListObjectsV2"}) {
    SCOPED_TRACE(op);
    net::io_context io;
    bucketdesk::testing::RawPeer peer(
        io, "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n" + std::string(100 * 1000, 'b'));
    S3ClientOptions o;
    o.region = "us-east-1";
    o.endpoint = "http://127.0.0.1:" + std::to_string(peer.port());
    o.credentials = std::make_shared<StaticProvider>(Credentials{"AK", "SK", "", std::nullopt, "test"});
    o.backoff = [](int) { return std::chrono::nanoseconds(1ms); };
    auto client = makeS3Client(o);
    Error err;
    bucketdesk::testing::runTest(io, [&]() -> net::awaitable<void> {
      // Named inputs (see "Coroutines" in docs/architecture.md).
      Context ctx;
      if (op == "ListObjectsV2") {
        ListObjectsV2Input in{"bkt", std::nullopt, std::nullopt};
        auto r = co_await client->listObjectsV2(ctx, in);
        err = r.err;
        co_return;
      }
      ObjectInput in{"bkt", "k"};
      auto r = co_await client->getObject(ctx, in);
      err = r.err;
      std::vector<char> buf(32 * 1024);
      while (!err) {
        auto [n, e] = co_await r.value.body->read(net::buffer(buf));
        err = e ? e : n == 0 ? Error::make("read to the end") : Error();
      }
    });
    std::string target = op == "GetObject" ? "Get \"" + o.endpoint + "/bkt/k\"" : "Get \"" + o.endpoint + "/bkt?list-type=2\"";
    EXPECT_EQ(err.text(), "operation error S3: " + op + ", exceeded maximum number of attempts, 3, request send failed, " +
                              target + ": malformed HTTP response: bad Content-Length \"18446744073709551615\"");
  }
}

TEST(S3ClientRetries, ContextEndingStopsTheOperation) {
  struct Case {
    std::string name;
    bool hangInRequest;  // else: fail with 503 and end during the back-off wait
    bool cancel;         // else: a deadline
    std::string text;
  };
  std::vector<Case> cases = {
      {"deadline in request", true, false, "operation error S3: DeleteObject, canceled, context deadline exceeded"},
      {"cancel in request", true, true, "operation error S3: DeleteObject, canceled, context canceled"},
      {"deadline in wait", false, false, "operation error S3: DeleteObject, request canceled, context deadline exceeded"},
      {"cancel in wait", false, true, "operation error S3: DeleteObject, request canceled, context canceled"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    S3ClientOptions o;
    o.region = "us-east-1";
    o.endpoint = "http://127.0.0.1:1";
    o.credentials = std::make_shared<StaticProvider>(Credentials{"A", "S", "", std::nullopt, "t"});
    auto t = std::make_shared<ScriptedTransport>();
    o.transport = t;
    o.backoff = [](int) { return std::chrono::nanoseconds(1h); };
    auto client = makeS3Client(o);
    Reply r = errorReply(503, "SlowDown");
    r.hang = c.hangInRequest;
    t->script.push_back(r);
    net::io_context io;
    auto started = std::chrono::steady_clock::now();
    ObjectInput in{"bkt", "k"};
    Error e = runOn<Error>(io, [&]() -> net::awaitable<Error> {
      auto ex = co_await net::this_coro::executor;
      Context ctx = c.cancel ? Context::child(Context(), ex) : Context::child(Context(), ex, 30ms);
      net::steady_timer tm(ex, 30ms);
      if (c.cancel) tm.async_wait([ctx](boost::system::error_code) { ctx.cancel(); });
      co_return co_await client->deleteObject(ctx, in);
    });
    EXPECT_EQ(e.text(), c.text);
    EXPECT_TRUE(e.is(c.cancel ? bucketdesk::errc::canceled : bucketdesk::errc::deadlineExceeded));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(t->sent.size(), 1u);
  }
}

// ---------------------------------------------------------------------------

std::vector<std::string> g_logged;
void captureLog(std::string_view line) { g_logged.emplace_back(line); }

TEST(S3ClientGetObject, BodyIsCheckedAgainstTheReportedChecksum) {
  const std::string body = "123456789";  // CRC32 y/Q5Jg==
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    size_t cutAfter;
    std::string error;  // empty: the body reads to its end
    std::string warning;
  };
  std::vector<Case> cases = {
      {"crc32 matches", {{"x-amz-checksum-crc32", "y/Q5Jg=="}}, SIZE_MAX, "", ""},
      {"crc32 differs",
       {{"x-amz-checksum-crc32", "AAAAAA=="}},
       SIZE_MAX,
       "checksum did not match: algorithm CRC32, expect AAAAAA==, actual y/Q5Jg==",
       ""},
      {"crc32c differs", {{"x-amz-checksum-crc32c", "AAAAAA=="}}, SIZE_MAX, "checksum did not match: algorithm CRC32C, expect AAAAAA==, actual 4waSgw==", ""},
      {"multipart checksum skipped", {{"x-amz-checksum-crc32", "AAAAAA==-3"}}, SIZE_MAX, "", "Skipped validation of multipart checksum."},
      {"no checksum", {}, SIZE_MAX, "", "Response has no supported checksum. Not validating response payload."},
      {"cut body", {{"x-amz-checksum-crc32", "y/Q5Jg=="}}, 4, "unexpected EOF", ""},
  };
  setLogSink(captureLog);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_logged.clear();
    Fixture f;
    Reply r{200, c.headers, body, "", c.cutAfter};
    r.headers["content-type"] = "text/plain";
    f.transport->script.push_back(r);
    std::string got;
    Error err;
    std::optional<int64_t> len;
    std::optional<std::string> type;
    ObjectInput in{"bkt", "k"};
    runOn<int>(f.io, [&]() -> net::awaitable<int> {
      auto g = co_await f.client->getObject(Context(), in);
      EXPECT_TRUE(g.ok()) << g.err.text();
      if (!g.ok()) co_return 0;
      len = g.value.contentLength;
      type = g.value.contentType;
      char buf[4];
      for (int guard = 0; guard < 100; ++guard) {
        auto [n, e] = co_await g.value.body->read(net::buffer(buf));
        if (e) {
          err = e;
          break;
        }
        if (n == 0) break;
        got.append(buf, n);
      }
      // Reading past the end repeats the outcome.
      auto [n2, e2] = co_await g.value.body->read(net::buffer(buf));
      EXPECT_EQ(n2, 0u);
      EXPECT_EQ(e2.text(), err.text());
      co_return 0;
    });
    EXPECT_EQ(err.text(), c.error);
    if (c.error.rfind("checksum", 0) == 0) {
      EXPECT_TRUE(err.is(storage::errc::checksumMismatch));
      EXPECT_EQ(got, body);  // the bytes were delivered; only the end fails
    }
    if (c.error.empty()) EXPECT_EQ(got, body);
    EXPECT_EQ(len, 9);
    EXPECT_EQ(type, "text/plain");
    if (c.warning.empty()) {
      EXPECT_TRUE(g_logged.empty());
    } else {
      ASSERT_EQ(g_logged.size(), 1u);
      EXPECT_EQ(g_logged[0].rfind("SDK ", 0), 0u);
      EXPECT_NE(g_logged[0].find(" WARN " + c.warning), std::string::npos) << g_logged[0];
    }
  }
  setLogSink(nullptr);
}

// ---------------------------------------------------------------------------

TEST(AWSConfig, SharedFileParsing) {
  auto cfg = parseSharedFile(
      "# comment\n[default]\nregion = eu-west-1\n[profile dev]\naws_access_key_id=AK\n"
      "aws_secret_access_key = SK \ns3 =\n  addressing_style = path\n[sso-session x]\nsso_region=y\n"
      "[profile  spaced ]\nKEY=v\n",
      true);
  EXPECT_EQ(cfg["default"]["region"], "eu-west-1");
  EXPECT_EQ(cfg["dev"]["aws_access_key_id"], "AK");
  EXPECT_EQ(cfg["dev"]["aws_secret_access_key"], "SK");
  EXPECT_EQ(cfg["dev"]["s3.addressing_style"], "path");
  EXPECT_EQ(cfg["spaced"]["key"], "v");
  EXPECT_EQ(cfg.count("x"), 0u);
  EXPECT_EQ(cfg.count("sso-session x"), 0u);
  auto creds = parseSharedFile("[dev]\naws_access_key_id = A\n[profile p]\nk=v\n", false);
  EXPECT_EQ(creds["dev"]["aws_access_key_id"], "A");
  EXPECT_EQ(creds.count("profile p"), 1u);  // the credentials file has no "profile " prefix
}

TEST(AWSConfig, LoadFailsOnBadSettings) {
  TempDir d;
  std::string bundle = d.write("notpem.crt", "hello\n");
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;  // empty: loads
  };
  std::vector<Case> cases = {
      {{{"AWS_PROFILE", "ghost"}}, "failed to get shared config profile, ghost"},
      {{{"AWS_MAX_ATTEMPTS", "three"}}, "invalid value for max_attempts"},
      {{{"AWS_MAX_ATTEMPTS", "0"}}, "invalid value for max_attempts"},
      {{{"AWS_MAX_ATTEMPTS", " 5 "}}, ""},
      {{{"AWS_CA_BUNDLE", (d.path / "missing.pem").string()}}, "failed to load custom CA bundle PEM file"},
      {{{"AWS_CA_BUNDLE", bundle}}, "failed to load custom CA bundle PEM file"},
      {{{"AWS_REQUEST_CHECKSUM_CALCULATION", "sometimes"}}, "invalid value for request_checksum_calculation"},
      {{{"AWS_RESPONSE_CHECKSUM_VALIDATION", "WHEN_REQUIRED"}}, ""},
  };
  for (auto& c : cases) {
    auto env = c.env;
    env.emplace("HOME", d.path.string());
    auto r = loadAWSConfig(LoadOptions{"us-east-1", std::nullopt}, envOf(env));
    SCOPED_TRACE(env.begin()->first + "=" + env.begin()->second);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.err.text();
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.text().rfind(c.error, 0), 0u) << r.err.text();
    }
  }
  auto r = loadAWSConfig(LoadOptions{"us-east-1", std::nullopt},
                         envOf({{"HOME", d.path.string()}, {"AWS_MAX_ATTEMPTS", "5"},
                                 {"AWS_ENDPOINT_URL_S3", " http://s3.local:9000 "},
                                 {"AWS_RESPONSE_CHECKSUM_VALIDATION", "when_required"}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.maxAttempts, 5);
  EXPECT_EQ(r.value.s3EndpointURL, "http://s3.local:9000");
  EXPECT_EQ(r.value.responseChecksum, ChecksumWhen::required);
  EXPECT_EQ(r.value.region, "us-east-1");
}

TEST(AWSConfig, NewS3StoreTakesTrimmedStaticKeysAndFailsWithThePrefix) {
  TempDir d;
  StorageOptions cfg;
  cfg.region = "us-east-1";
  cfg.bucket = "b";
  cfg.endpointURL = "http://127.0.0.1:1";
  cfg.env = envOf({{"HOME", d.path.string()},
                   {"AWS_ACCESS_KEY_ID", " AK \t"},
                   {"AWS_SECRET_ACCESS_KEY", "\u00a0SK"},
                   {"AWS_SESSION_TOKEN", "  "}});
  auto ok = newS3Store(cfg);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value.bucket(), "b");
  ASSERT_TRUE(ok.value.connected());

  cfg.env = envOf({{"HOME", d.path.string()}, {"AWS_PROFILE", "ghost"}});
  auto bad = newS3Store(cfg);
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.text(), "load aws config: failed to get shared config profile, ghost");
  EXPECT_EQ(bad.err.cause().text(), "failed to get shared config profile, ghost");
}

// User information in the endpoint fails the start, wherever the endpoint
// comes from; the text shows the URL with the password as "xxxxx".
TEST(AWSConfig, NewS3StoreRefusesUserInfoInTheEndpoint) {
  TempDir d;
  std::string profile = d.write("config", "[default]\nendpoint_url = http://bob:hunter2@profile.example\n");
  struct Case {
    std::string endpointURL;  // AWS_ENDPOINT_URL
    std::map<std::string, std::string> env;
    std::string want;  // empty: the store is built
  };
  std::vector<Case> cases = {
      {"http://user:pw@host", {}, R"(load aws config: invalid endpoint URL "http://user:xxxxx@host": user info is not allowed)"},
      {"https://user:p@ss@s3.example:9000/base", {},
       R"(load aws config: invalid endpoint URL "https://user:xxxxx@s3.example:9000/base": user info is not allowed)"},
      {"http://user:@host", {}, R"(load aws config: invalid endpoint URL "http://user:xxxxx@host": user info is not allowed)"},
      {"http://token@host", {}, R"(load aws config: invalid endpoint URL "http://token@host": user info is not allowed)"},
      {"", {{"AWS_CONFIG_FILE", profile}},
       R"(load aws config: invalid endpoint URL "http://bob:xxxxx@profile.example": user info is not allowed)"},
      {"http://host/a@b", {}, ""},  // an "@" in the path is no user information
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.endpointURL);
    StorageOptions cfg;
    cfg.region = "us-east-1";
    cfg.bucket = "b";
    cfg.endpointURL = c.endpointURL;
    auto env = c.env;
    env.emplace("HOME", d.path.string());
    env.emplace("AWS_ACCESS_KEY_ID", "AK");
    env.emplace("AWS_SECRET_ACCESS_KEY", "SK");
    cfg.env = envOf(env);
    auto r = newS3Store(cfg);
    if (c.want.empty()) {
      EXPECT_FALSE(r.err) << r.err.text();
    } else {
      EXPECT_EQ(r.err.text(), c.want);
    }
  }
}

TEST(S3ClientCredentials, MissingCredentialsFailBeforeSending) {
  TempDir d;
  auto cfg = loadAWSConfig(LoadOptions{"us-east-1", std::nullopt},
                           envOf({{"HOME", d.path.string()}, {"AWS_EC2_METADATA_DISABLED", "true"}}));
  ASSERT_TRUE(cfg.ok()) << cfg.err.text();
  S3ClientOptions o;
  o.region = "us-east-1";
  o.endpoint = "http://127.0.0.1:1";
  o.credentials = cfg.value.credentials;
  auto t = std::make_shared<ScriptedTransport>();
  o.transport = t;
  auto client = makeS3Client(o);
  net::io_context io;
  ObjectInput in{"b", "k"};
  Error err = runOn<Error>(io, [&]() -> net::awaitable<Error> { co_return co_await client->deleteObject(Context(), in); });
  EXPECT_EQ(err.text().rfind("operation error S3: DeleteObject, failed to retrieve credentials, no valid credential sources found, tried EnvConfigCredentials", 0), 0u)
      << err.text();
  EXPECT_NE(err.text().find("SharedConfigProfile(default)"), std::string::npos);
  EXPECT_TRUE(t->sent.empty());
}

TEST(S3ClientCredentials, SessionTokenIsSentWhenSet) {
  Fixture f;
  S3ClientOptions o;
  o.region = "us-east-1";
  o.endpoint = "http://127.0.0.1:9000";
  o.credentials = std::make_shared<StaticProvider>(Credentials{"AK", "SK", "TOKEN1", std::nullopt, "t"});
  o.transport = f.transport;
  auto client = makeS3Client(o);
  f.transport->script.push_back(Reply{204});
  ObjectInput in{"b", "k"};
  Error e = runOn<Error>(f.io, [&]() -> net::awaitable<Error> { co_return co_await client->deleteObject(Context(), in); });
  EXPECT_FALSE(e);
  ASSERT_EQ(f.transport->sent.size(), 1u);
  EXPECT_EQ(f.transport->sent[0].header("x-amz-security-token"), "TOKEN1");
  EXPECT_NE(f.transport->sent[0].header("authorization").find("x-amz-security-token"), std::string::npos);
}

}  // namespace
