// Test doubles for the file endpoints: a scriptable S3 client and object body,
// and a runner that drives one handler coroutine on its own io_context (the
// request, response writer and log capture come from fake_http.hpp).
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

#include "api/endpoints.hpp"
#include "api/router.hpp"
#include "fake_http.hpp"
#include "http/context.hpp"
#include "http/server.hpp"
#include "storage/s3.hpp"

namespace bucketdesk::testing {

namespace net = boost::asio;
using storage::awaitable;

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

struct Harness {
  net::io_context io;
  Context clientCtx = Context::withCancel(Context(), io.get_executor());  // ends when the "client" goes away
  std::shared_ptr<FakeS3Client> client = std::make_shared<FakeS3Client>();
  std::shared_ptr<storage::s3Store> store = std::make_shared<storage::s3Store>();
  api::ApiOptions options;  // the service's defaults
  fakehttp::FakeResponseWriter w;

  explicit Harness(std::string prefix = "", std::string bucket = "bucket") {
    store->client = client;
    store->bucket = std::move(bucket);
    store->prefix = std::move(prefix);
  }

  // Runs one endpoint to its end (bounded), rethrowing anything it threw; then,
  // like the server, sends 200 if nothing was sent. `path` is the request path
  // as the server hands it over, already decoded once; below "/api/files/" it
  // names the key the endpoint gets, as the router would hand it over.
  void run(api::Endpoint endpoint, const std::string& method, const std::string& path) {
    fakehttp::FakeRequest r;
    r.method = method;
    r.target = r.rawPath = r.path = path;
    r.ctx = clientCtx;
    const std::string key = path.starts_with("/api/files/") ? api::keyBelow(path, "/api/files/") : "";
    const api::Services services{store, options};
    bool finished = false;
    std::exception_ptr failure;
    net::co_spawn(io, endpoint(services, w, r, key), [&](std::exception_ptr e) {
      finished = true;
      failure = e;
    });
    io.run_for(std::chrono::seconds(20));
    ASSERT_TRUE(finished) << "handler did not finish";
    if (failure) std::rethrow_exception(failure);
    if (!w.wroteHeader()) w.writeHeader(200);
  }
};

}  // namespace bucketdesk::testing
