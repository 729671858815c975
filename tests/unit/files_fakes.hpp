// Test doubles for the file endpoints: a recording response writer, a request,
// a scriptable S3 client and object body, a log capture, and a runner that drives
// one handler coroutine on its own io_context.
#pragma once
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/context.hpp"
#include "http/server.hpp"
#include "storage/s3.hpp"
#include "text/log.hpp"

namespace bucketdesk::testing {

namespace net = boost::asio;
using storage::awaitable;

class FakeWriter : public http::ResponseWriter {
 public:
  http::HeaderMap& header() override { return live; }
  void writeHeader(int s) override {
    if (status != 0) return;
    status = s;
    sent = live;  // what the client sees
  }
  awaitable<Error> write(net::const_buffer data) override {
    if (status == 0) writeHeader(200);
    if (failAfter && body.size() + data.size() > *failAfter) {
      body.append(static_cast<const char*>(data.data()), *failAfter - body.size());
      ++failedWrites;
      co_return Error::make("write tcp 127.0.0.1:8080->127.0.0.1:5555: write: broken pipe");
    }
    body.append(static_cast<const char*>(data.data()), data.size());
    ++writes;
    co_return Error();
  }
  bool wroteHeader() const override { return status != 0; }
  void closeAfterReply() override {
    closeAfter = true;
    cutShort = status != 0;  // the server keeps such a reply visibly short
  }

  // The status the client gets: the server sends 200 when the handler wrote nothing.
  int finalStatus() const { return status == 0 ? 200 : status; }
  const http::HeaderMap& finalHeaders() const { return status == 0 ? live : sent; }

  http::HeaderMap live, sent;
  int status = 0;
  std::string body;
  int writes = 0, failedWrites = 0;
  bool closeAfter = false, cutShort = false;
  std::optional<size_t> failAfter;  // writes fail once the body would grow past this
};

class FakeRequest : public http::Request {
 public:
  FakeRequest(std::string method_, std::string path_, const Context& ctx_) {
    method = std::move(method_);
    path = std::move(path_);
    rawPath = path;
    target = path;
    remoteAddr = "127.0.0.1:5555";
    ctx = ctx_;
  }
  awaitable<std::pair<size_t, Error>> readBody(net::mutable_buffer) override { co_return std::pair<size_t, Error>{0, Error()}; }
};

// What happened to one object body, kept after the handler has dropped the body.
struct BodyTrace {
  int reads = 0;
  size_t largestRead = 0;
  bool closed = false;
  bool ctxDoneAtClose = false;
};

// Hands out `chunks` (split to the caller's buffer), then `end` (no error: the
// clean end). With `hang`, it then waits for the context instead of ending.
class FakeBody : public storage::ObjectBody {
 public:
  FakeBody(std::vector<std::string> chunks, Error end, Context ctx, std::shared_ptr<BodyTrace> trace, bool hang = false)
      : chunks_(std::move(chunks)), end_(std::move(end)), ctx_(std::move(ctx)), trace_(std::move(trace)), hang_(hang) {}

  awaitable<std::pair<size_t, Error>> read(net::mutable_buffer buf) override {
    ++trace_->reads;
    trace_->largestRead = std::max(trace_->largestRead, buf.size());
    if (ctx_.done()) co_return std::pair<size_t, Error>{0, ctx_.err()};
    while (next_ < chunks_.size() && off_ == chunks_[next_].size()) {
      ++next_;
      off_ = 0;
    }
    if (next_ < chunks_.size()) {
      const std::string& c = chunks_[next_];
      size_t n = std::min(buf.size(), c.size() - off_);
      std::memcpy(buf.data(), c.data() + off_, n);
      off_ += n;
      co_return std::pair<size_t, Error>{n, Error()};
    }
    if (hang_) {
      Error e = co_await ctx_.sleep(std::chrono::seconds(10));
      co_return std::pair<size_t, Error>{0, e ? e : Error::make("fake body: not canceled in time")};
    }
    co_return std::pair<size_t, Error>{0, end_};
  }
  void close() override {
    trace_->ctxDoneAtClose = ctx_.done();
    trace_->closed = true;
  }

 private:
  std::vector<std::string> chunks_;
  Error end_;
  Context ctx_;
  std::shared_ptr<BodyTrace> trace_;
  bool hang_;
  size_t next_ = 0, off_ = 0;
};

class FakeS3Client : public storage::S3Client {
 public:
  using ListFn = std::function<Result<storage::ListObjectsV2Output>(const storage::ListObjectsV2Input&, int call)>;
  using GetFn = std::function<Result<storage::GetObjectOutput>(const Context&, const storage::ObjectInput&)>;

  ListFn onList;
  GetFn onGet;
  Error deleteErr;

  std::vector<storage::ListObjectsV2Input> listCalls;
  std::vector<storage::ObjectInput> getCalls, deleteCalls;
  std::vector<Context> contexts;  // the context of every call, in order
  std::vector<std::optional<Context::clock::duration>> deadlineLeft;  // deadline - now at each call

  awaitable<Result<storage::ListObjectsV2Output>> listObjectsV2(const Context& ctx,
                                                              const storage::ListObjectsV2Input& in) override {
    note(ctx);
    listCalls.push_back(in);
    co_return onList(in, static_cast<int>(listCalls.size()));
  }
  awaitable<Result<storage::GetObjectOutput>> getObject(const Context& ctx, const storage::ObjectInput& in) override {
    note(ctx);
    getCalls.push_back(in);
    co_return onGet(ctx, in);
  }
  awaitable<Error> deleteObject(const Context& ctx, const storage::ObjectInput& in) override {
    note(ctx);
    deleteCalls.push_back(in);
    co_return deleteErr;
  }
  awaitable<Error> putObject(const Context&, const storage::PutObjectInput&) override { co_return unused(); }
  awaitable<Result<std::string>> createMultipartUpload(const Context&,
                                                       const storage::CreateMultipartUploadInput&) override {
    co_return Result<std::string>{{}, unused()};
  }
  awaitable<Result<storage::CompletedPart>> uploadPart(const Context&, const storage::UploadPartInput&) override {
    co_return Result<storage::CompletedPart>{{}, unused()};
  }
  awaitable<Error> completeMultipartUpload(const Context&, const storage::CompleteMultipartUploadInput&) override {
    co_return unused();
  }
  awaitable<Error> abortMultipartUpload(const Context&, const storage::AbortMultipartUploadInput&) override {
    co_return unused();
  }

 private:
  void note(const Context& ctx) {
    contexts.push_back(ctx);
    auto d = ctx.deadline();
    deadlineLeft.push_back(d ? std::optional(*d - Context::clock::now()) : std::nullopt);
  }
  static Error unused() { return Error::make("fake s3: operation not expected"); }
};

// Captures log lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    lines().clear();
    setLogSink([](std::string_view line) { lines().emplace_back(line); });
  }
  ~LogCapture() { setLogSink(nullptr); }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> v;
    return v;
  }
  bool contains(std::string_view needle) const {
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
};

struct Harness {
  net::io_context io;
  Context clientCtx = Context::withCancel(Context(), io.get_executor());  // ends when the "client" goes away
  std::shared_ptr<FakeS3Client> client = std::make_shared<FakeS3Client>();
  storage::s3Store store;
  FakeWriter w;

  explicit Harness(std::string prefix = "", std::string bucket = "bucket") {
    store.client = client;
    store.bucket = std::move(bucket);
    store.prefix = std::move(prefix);
  }

  using HandlerFn = awaitable<void> (*)(const storage::s3Store&, http::ResponseWriter&, http::Request&);

  // Runs one handler to its end (bounded), rethrowing anything it threw.
  void run(HandlerFn handler, const std::string& method, const std::string& path) {
    FakeRequest r(method, path, clientCtx);
    bool finished = false;
    std::exception_ptr failure;
    net::co_spawn(io, handler(store, w, r), [&](std::exception_ptr e) {
      finished = true;
      failure = e;
    });
    io.run_for(std::chrono::seconds(20));
    ASSERT_TRUE(finished) << "handler did not finish";
    if (failure) std::rethrow_exception(failure);
  }
};

}  // namespace bucketdesk::testing
