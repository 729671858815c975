// The download endpoint against a scripted client: key handling, error replies,
// headers, and the streaming copy with its failure paths.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "api/endpoints.hpp"
#include "support/files_harness.hpp"

namespace bucketdesk::api {
namespace {

using storage::GetObjectOutput;
using testing::BodyTrace;
using testing::FakeBody;
using testing::Harness;
using fakehttp::LogCapture;

// Object sizes in these tests are built around this figure, and StreamsWholeObjectWithHeaders
// fails if the endpoint ever asks the body for more than this in one read.
constexpr size_t kBuf = 32 * 1024;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The i / 7 term matters. i * 131 alone repeats every 256 bytes, so every 32 KiB buffer would
  // look the same and a swapped or repeated one would go unnoticed. With it the bytes repeat only
  // every 1792, which does not divide 32768. For example, i = 1 gives 131, i = 2 gives 262 & 0xFF
  // = 6, and i = 7 gives 918 & 0xFF = 150.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

// A client whose object read succeeds with `chunks` and then `end`.
struct Object {
  std::vector<std::string> chunks;
  // Left at its default, the body ends normally after the last chunk; a test that sets it makes
  // the body fail there instead.
  Error end;
  std::optional<std::string> contentType = "text/plain";
  std::optional<int64_t> contentLength;  // defaults to the sum of the chunks
  bool hang = false;
  // Shared with the FakeBody, so a test can still read what happened to the body after the handler
  // has finished with it.
  std::shared_ptr<BodyTrace> trace = std::make_shared<BodyTrace>();

  // Set chunks before calling this, since their sum is taken here. The handler it installs
  // captures this object by pointer and reads the fields only when the endpoint asks for the
  // object. So the Object must outlive the run, and a field changed after serve() still takes
  // effect.
  void serve(Harness& h) {
    int64_t total = 0;
    for (auto& c : chunks) total += static_cast<int64_t>(c.size());
    if (!contentLength) contentLength = total;
    h.client->onGet = [this](const Context& ctx, const storage::ObjectInput&) {
      Result<GetObjectOutput> res;
      res.value.contentType = contentType;
      res.value.contentLength = contentLength;
      res.value.body = std::make_unique<FakeBody>(chunks, end, ctx, trace, hang);
      return res;
    };
  }
};

// Each path leaves no usable key, be it empty, dots only, a broken escape or a blank segment. All
// four must give the same reply, and the store must not be asked.
TEST(HandleDownloadFile, MissingKeyIs400AndStoreUntouched) {
  for (const char* path : {"/api/files/", "/api/files/..", "/api/files/%zz", "/api/files/ /./"}) {
    SCOPED_TRACE(path);
    Harness h;
    h.run(&handleDownloadFile, "GET", path);
    EXPECT_TRUE(h.client->getCalls.empty());
    EXPECT_EQ(h.w.status, 400);
    EXPECT_EQ(h.w.body, "{\"error\":\"read download key: file key is required\"}\n");
  }
}

TEST(HandleDownloadFile, StreamsWholeObjectWithHeaders) {
  LogCapture log;
  Harness h("p", "bkt");
  Object o;
  const std::string data = pattern(3 * kBuf + 777);
  // The pieces hold 10, 65,536 and 33,535 bytes, so the copy meets one far smaller than its buffer
  // and others larger than it. Their edges do not line up with multiples of 32 KiB.
  o.chunks = {data.substr(0, 10), data.substr(10, 2 * kBuf), data.substr(10 + 2 * kBuf)};
  o.contentType = "application/pdf";
  o.serve(h);
  h.w.header().set("Access-Control-Allow-Origin", "http://app.test");  // set earlier by the CORS step

  h.run(&handleDownloadFile, "GET", "/api/files/docs/annual report.pdf");

  ASSERT_EQ(h.client->getCalls.size(), 1u);
  EXPECT_EQ(h.client->getCalls[0].bucket, "bkt");
  // The store key is the harness prefix, a slash and the whole path after /api/files/, while the
  // file name offered to the client below is only the last segment.
  EXPECT_EQ(h.client->getCalls[0].key, "p/docs/annual report.pdf");
  EXPECT_EQ(h.w.status, 200);
  const auto& hd = h.w.sent;
  EXPECT_EQ(hd.get("Content-Disposition"), "attachment; filename=\"annual report.pdf\"");
  EXPECT_EQ(hd.get("Content-Type"), "application/pdf");
  EXPECT_EQ(hd.get("Content-Length"), std::to_string(data.size()));
  // The endpoint must add its headers to those already set and not start from an empty set.
  EXPECT_EQ(hd.get("Access-Control-Allow-Origin"), "http://app.test");
  // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not 99,081 bytes of
  // binary data.
  EXPECT_TRUE(h.w.body == data) << "body differs; got " << h.w.body.size() << " of " << data.size() << " bytes";
  EXPECT_FALSE(h.w.closeAfter);
  EXPECT_TRUE(log.lines().empty());
  // One 32 KiB buffer, closed before the deadline is released.
  EXPECT_LE(o.trace->largestRead, kBuf);
  EXPECT_TRUE(o.trace->closed);
  EXPECT_FALSE(o.trace->ctxDoneAtClose);
  // Together with ctxDoneAtClose being false, this pins the order: the body is closed first, then
  // the context is released, even though nothing timed out.
  EXPECT_TRUE(h.client->contexts[0].done());
  ASSERT_TRUE(h.client->deadlineLeft[0].has_value());
  // The read gets a deadline of 300 seconds; up to one second may have passed before the client
  // notes what is left.
  EXPECT_GT(*h.client->deadlineLeft[0], std::chrono::seconds(299));
  EXPECT_LE(*h.client->deadlineLeft[0], std::chrono::seconds(300));
}

TEST(HandleDownloadFile, FilenameInQuotedForm) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/api/files/a/say \"hi\".txt", R"(attachment; filename="say \"hi\".txt")"},
      {"/api/files/a\\b.txt", R"(attachment; filename="a\\b.txt")"},
      {"/api/files/x/tab\there\x01.txt", R"(attachment; filename="tab\there\x01.txt")"},
      {"/api/files/r\xc3\xa9sum\xc3\xa9.pdf", "attachment; filename=\"r\xc3\xa9sum\xc3\xa9.pdf\""},
      {"/api/files/nb\xc2\xa0sp\xff", R"(attachment; filename="nb\u00a0sp\xff")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Harness h;
    Object o;
    o.chunks = {"x"};
    o.serve(h);
    h.run(&handleDownloadFile, "GET", c.path);
    EXPECT_EQ(h.w.sent.get("Content-Disposition"), c.want);
  }
}

// An absent type and an empty one are different cases: the first falls back to
// application/octet-stream, the second is passed on as an empty header.
TEST(HandleDownloadFile, ContentTypeAndLengthAsReported) {
  struct Case {
    const char* name;
    std::optional<std::string> type;
    std::optional<int64_t> length;
    std::vector<std::string> chunks;
    const char* wantType;
    const char* wantLength;  // nullptr: no Content-Length header
  } cases[] = {
      {"absent type", std::nullopt, 3, {"abc"}, "application/octet-stream", "3"},
      {"empty type", "", 3, {"abc"}, "", "3"},
      {"zero length", "text/plain", 0, {}, "text/plain", "0"},
      // Without a reported length the server frames the body; never an empty 200.
      {"no length", "text/plain", std::nullopt, {pattern(kBuf + 5)}, "text/plain", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Harness h;
    Object o;
    o.chunks = c.chunks;
    o.contentType = c.type;
    o.serve(h);
    // serve() fills in the sum of the chunks when unset; put back "not reported".
    o.contentLength = c.length;
    h.run(&handleDownloadFile, "GET", "/api/files/f");
    const auto& hd = h.w.sent;
    EXPECT_EQ(h.w.status, 200);
    // Presence is checked apart from the value, so that an empty type is shown to be sent and not
    // left out.
    ASSERT_TRUE(hd.has("Content-Type"));
    EXPECT_EQ(hd.get("Content-Type"), c.wantType);
    if (c.wantLength) {
      EXPECT_EQ(hd.get("Content-Length"), c.wantLength);
    } else {
      EXPECT_FALSE(hd.has("Content-Length"));
    }
    std::string all;
    for (auto& ch : c.chunks) all += ch;
    EXPECT_TRUE(h.w.body == all);
    EXPECT_FALSE(h.w.closeAfter);
    EXPECT_TRUE(log.lines().empty());
  }
}

// The HTTP status of the store's answer does not decide the reply. NoSuchKey and NoSuchBucket both
// arrive as 404, but only the error coded notFound becomes a 404, with a fixed text in place of
// the store's. The others become 502 and carry the error's own text.
TEST(HandleDownloadFile, ReadFailureBeforeStreaming) {
  struct Case {
    const char* name;
    Error err;
    int status;
    std::string body;
  } cases[] = {
      {"no such key, wrapped",
       Error::wrap("operation error S3: GetObject, https response error StatusCode: 404, api error NoSuchKey: gone",
                   Error::service("api error NoSuchKey: gone", storage::errc::notFound, "NoSuchKey", 404)),
       404, "{\"error\":\"download file: file not found\"}\n"},
      {"no such bucket",
       Error::wrap("operation error S3: GetObject, https response error StatusCode: 404, api error NoSuchBucket: nb",
                   Error::service("api error NoSuchBucket: nb", storage::errc::refused, "NoSuchBucket", 404)),
       502,
       "{\"error\":\"download file: operation error S3: GetObject, https response error StatusCode: 404, api "
       "error NoSuchBucket: nb\"}\n"},
      {"deadline", Error::deadlineExceeded(), 502, "{\"error\":\"download file: context deadline exceeded\"}\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.client->onGet = [&](const Context&, const storage::ObjectInput&) {
      return Result<GetObjectOutput>{{}, c.err};
    };
    h.run(&handleDownloadFile, "GET", "/api/files/a.txt");
    EXPECT_EQ(h.w.status, c.status);
    EXPECT_EQ(h.w.body, c.body);
    // The context must be released on this path too, where there is no body to close.
    EXPECT_TRUE(h.client->contexts[0].done());
  }
}

// A failure of the body after headers went out: logged, never an error reply,
// and the client always sees a body shorter than announced.
TEST(HandleDownloadFile, BodyFailureCutsReplyShort) {
  const std::string data = pattern(2 * kBuf + 100);
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Error end;
    const char* wantLog;
  } cases[] = {
      {"cut mid-stream", {data.substr(0, kBuf + 3)}, Error::make("unexpected EOF", bucketdesk::errc::unexpectedEOF),
       "stream download \"d/f.bin\": unexpected EOF"},
      // Every byte arrived, but the end-of-body check failed.
      {"checksum mismatch", {data},
       Error::make("checksum did not match: algorithm CRC32, expect AAAAAA==, actual y/Q5Jg==",
                   storage::errc::checksumMismatch),
       "stream download \"d/f.bin\": checksum did not match: algorithm CRC32"},
      {"fails before any byte", {}, Error::deadlineExceeded(), "stream download \"d/f.bin\": context deadline exceeded"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Harness h;
    Object o;
    o.chunks = c.chunks;
    o.end = c.end;
    // Set before serve(), which then keeps it, so the reply announces all 65,636 bytes even when
    // the chunks hold fewer or none.
    o.contentLength = static_cast<int64_t>(data.size());
    o.serve(h);
    h.run(&handleDownloadFile, "GET", "/api/files/d/f.bin");
    // The status is 200 even when the body fails before its first byte, because the headers have
    // gone out by then.
    EXPECT_EQ(h.w.status, 200);
    EXPECT_EQ(h.w.sent.get("Content-Length"), std::to_string(data.size()));
    // In the checksum case the store delivers every byte and only the final check fails. The reply
    // can be short only if the endpoint holds back the last bytes until the body has ended
    // cleanly, so a change that writes each buffer as soon as it is read breaks this.
    EXPECT_LT(h.w.body.size(), data.size());
    EXPECT_TRUE(data.starts_with(h.w.body));
    EXPECT_TRUE(h.w.cutShort);
    EXPECT_TRUE(log.contains(c.wantLog)) << (log.lines().empty() ? "no log line" : log.lines().back());
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(o.trace->closed);
  }
}

TEST(HandleDownloadFile, ClientWriteFailureStopsReading) {
  LogCapture log;
  Harness h;
  Object o;
  o.chunks = {pattern(10 * kBuf)};
  o.serve(h);
  h.w.failWrites = Error::make("write tcp 127.0.0.1:8080->127.0.0.1:40000: write: broken pipe");
  // The limit of 32,778 bytes lets a first full buffer through and falls inside the second.
  h.w.failAfter = kBuf + 10;
  h.run(&handleDownloadFile, "GET", "/api/files/a.bin");
  EXPECT_EQ(h.w.failedWrites, 1);
  // The object holds ten buffers, so a copy that read on after the failed write would need at
  // least ten reads. Three leaves room for a buffer read ahead of the one being written.
  EXPECT_LE(o.trace->reads, 3);
  EXPECT_TRUE(o.trace->closed);
  EXPECT_TRUE(log.contains("stream download \"a.bin\": write tcp")) << (log.lines().empty() ? "" : log.lines().back());
}

TEST(HandleDownloadFile, ClientGoneEndsStoreReadAtOnce) {
  LogCapture log;
  Harness h;
  Object o;
  o.chunks = {pattern(kBuf)};
  o.hang = true;  // the store stalls after the first buffer
  o.serve(h);
  boost::asio::steady_timer gone(h.io, std::chrono::milliseconds(50));
  // Cancels the client's context while the body is stalled. The timer uses the harness's own
  // io_context, so it fires only while that is being run.
  gone.async_wait([&](boost::system::error_code) { h.clientCtx.cancel(); });
  auto start = std::chrono::steady_clock::now();
  h.run(&handleDownloadFile, "GET", "/api/files/a.bin");
  // Five seconds is generous for a slow machine yet far below the 300-second deadline, so passing
  // shows that the cancellation ended the read.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(log.contains("stream download \"a.bin\": context canceled")) << (log.lines().empty() ? "" : log.lines().back());
  EXPECT_TRUE(o.trace->closed);
  // The announced length is exactly the one buffer the store delivered. Sending all of it would
  // look like a complete reply, so some of it must be held back.
  EXPECT_LT(h.w.body.size(), kBuf);
}

}  // namespace
}  // namespace bucketdesk::api
