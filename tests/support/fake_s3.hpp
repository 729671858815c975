// The one fake S3 client of the unit tests, and a scriptable object body.
//
//   FakeS3Client     every operation of storage::S3Client, recorded. Reads answer
//                    from onList / onGet (unset: "operation not expected") and
//                    deleteErr; writes succeed unless told otherwise (createError,
//                    refuse, completeError), the upload id being "UP-1", each part
//                    taking partDelay on the caller's context.
//   FakeBody         an object body handing out chunks, then an end or a hang.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "http/context.hpp"
#include "storage/errors.hpp"
#include "storage/s3_client.hpp"
#include "storage/uploader.hpp"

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

  awaitable<Result<size_t>> read(net::mutable_buffer buf) override {
    ++trace_->reads;
    trace_->largestRead = std::max(trace_->largestRead, buf.size());
    if (ctx_.done()) co_return Result<size_t>{0, ctx_.err()};
    while (next_ < chunks_.size() && off_ == chunks_[next_].size()) {
      ++next_;
      off_ = 0;
    }
    if (next_ < chunks_.size()) {
      const std::string& c = chunks_[next_];
      size_t n = std::min(buf.size(), c.size() - off_);
      std::memcpy(buf.data(), c.data() + off_, n);
      off_ += n;
      co_return Result<size_t>{n, Error()};
    }
    if (hang_) {
      Error e = co_await ctx_.sleep(std::chrono::seconds(10));
      co_return Result<size_t>{0, e ? e : Error::make("fake body: not canceled in time")};
    }
    co_return Result<size_t>{0, end_};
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
  using GetWithFn = std::function<Result<storage::GetObjectOutput>(const Context&, const storage::GetObjectInput&)>;

  // How each call is answered.
  ListFn onList;
  GetFn onGet;
  GetWithFn onGetWith;  // unset: getObjectWith answers from onGet
  Error deleteErr;
  std::string createError, completeError;  // non-empty: that call fails with this text
  std::map<int32_t, std::string> refuse;   // part number -> the text its refusal fails with
  std::function<std::chrono::milliseconds(int32_t)> partDelay = [](int32_t) { return std::chrono::milliseconds(1); };
  std::function<bool(const storage::BodyRange&)> bodyCheck;  // judges each sent body; unset: not judged

  // What was asked, in order.
  std::vector<std::string> calls;  // operation names, UploadPart excepted (see parts)
  std::vector<storage::ListObjectsV2Input> listCalls;
  std::vector<storage::ObjectInput> getCalls, deleteCalls;
  std::vector<storage::GetObjectInput> getWithCalls;
  std::optional<storage::PutObjectInput> put;
  bool putBytesMatch = false;
  std::optional<storage::CreateMultipartUploadInput> created;
  struct SentPart {
    int32_t number;
    int64_t offset, length;
    bool bytesMatch;
  };
  std::vector<SentPart> parts;
  int inFlight = 0, maxInFlight = 0;  // parts at the store at once
  std::optional<storage::CompleteMultipartUploadInput> completed;
  std::optional<storage::AbortMultipartUploadInput> aborted;
  // The context of the abort, as it stood when the abort was called.
  bool abortContextDone = true;
  std::optional<Context::clock::duration> abortDeadlineIn;

  // Of every call but the abort, in order: its context, deadline - now, and the context's address.
  std::vector<Context> contexts;
  std::vector<std::optional<Context::clock::duration>> deadlineLeft;
  std::set<const Context*> callerContexts;

  awaitable<Result<storage::ListObjectsV2Output>> listObjectsV2(const Context& ctx,
                                                              const storage::ListObjectsV2Input& in) override {
    note(ctx, "ListObjectsV2");
    listCalls.push_back(in);
    if (!onList) co_return Result<storage::ListObjectsV2Output>{{}, unexpected()};
    co_return onList(in, static_cast<int>(listCalls.size()));
  }
  awaitable<Result<storage::GetObjectOutput>> getObject(const Context& ctx, const storage::ObjectInput& in) override {
    note(ctx, "GetObject");
    getCalls.push_back(in);
    if (!onGet) co_return Result<storage::GetObjectOutput>{{}, unexpected()};
    co_return onGet(ctx, in);
  }
  awaitable<Result<storage::GetObjectOutput>> getObjectWith(const Context& ctx,
                                                           const storage::GetObjectInput& in) override {
    note(ctx, "GetObject");
    getWithCalls.push_back(in);
    if (onGetWith) co_return onGetWith(ctx, in);
    getCalls.push_back(storage::ObjectInput{in.bucket, in.key});
    if (!onGet) co_return Result<storage::GetObjectOutput>{{}, unexpected()};
    co_return onGet(ctx, getCalls.back());
  }
  awaitable<Error> deleteObject(const Context& ctx, const storage::ObjectInput& in) override {
    note(ctx, "DeleteObject");
    deleteCalls.push_back(in);
    co_return deleteErr;
  }
  // Batch deletes, copies and heads: recorded; each answers from its hook, or
  // succeeds (a head then reports NotFound) when the hook is unset.
  std::vector<storage::DeleteObjectsInput> deleteBatches;
  std::vector<storage::CopyObjectInput> copyCalls;
  std::vector<storage::UploadPartCopyInput> partCopyCalls;
  std::vector<storage::ObjectInput> headCalls;
  std::function<Result<storage::DeleteObjectsOutput>(const storage::DeleteObjectsInput&)> onDeleteBatch;
  std::function<Result<std::string>(const storage::CopyObjectInput&)> onCopy;
  std::function<Result<storage::HeadObjectOutput>(const storage::ObjectInput&)> onHead;

  awaitable<Result<storage::DeleteObjectsOutput>> deleteObjects(const Context& ctx,
                                                                const storage::DeleteObjectsInput& in) override {
    note(ctx, "DeleteObjects");
    deleteBatches.push_back(in);
    if (!onDeleteBatch) co_return Result<storage::DeleteObjectsOutput>{{}, {}};
    co_return onDeleteBatch(in);
  }
  awaitable<Result<std::string>> copyObject(const Context& ctx, const storage::CopyObjectInput& in) override {
    note(ctx, "CopyObject");
    copyCalls.push_back(in);
    co_return onCopy ? onCopy(in) : Result<std::string>{"\"copied\"", {}};
  }
  awaitable<Result<storage::CompletedPart>> uploadPartCopy(const Context& ctx,
                                                          const storage::UploadPartCopyInput& in) override {
    note(ctx, "UploadPartCopy");
    partCopyCalls.push_back(in);
    co_return Result<storage::CompletedPart>{{in.partNumber, "etag-" + std::to_string(in.partNumber), ""}, {}};
  }
  awaitable<Result<storage::HeadObjectOutput>> headObject(const Context& ctx, const storage::ObjectInput& in) override {
    note(ctx, "HeadObject");
    headCalls.push_back(in);
    if (!onHead) co_return Result<storage::HeadObjectOutput>{{}, Error::service("NotFound", storage::errc::notFound, "NotFound", 404)};
    co_return onHead(in);
  }

  awaitable<Error> putObject(const Context& ctx, const storage::PutObjectInput& in) override {
    note(ctx, "PutObject");
    put = in;
    putBytesMatch = judge(in.body);
    co_return Error();
  }
  awaitable<Result<std::string>> createMultipartUpload(const Context& ctx,
                                                       const storage::CreateMultipartUploadInput& in) override {
    note(ctx, "CreateMultipartUpload");
    created = in;
    if (!createError.empty()) co_return Result<std::string>{"", Error::make(createError)};
    co_return Result<std::string>{"UP-1", {}};
  }
  awaitable<Result<storage::CompletedPart>> uploadPart(const Context& ctx, const storage::UploadPartInput& in) override {
    note(ctx, nullptr);
    EXPECT_EQ(in.uploadId, "UP-1");
    ++inFlight;
    maxInFlight = std::max(maxInFlight, inFlight);
    parts.push_back({in.partNumber, in.body.offset, in.body.length, judge(in.body)});
    Error stopped = co_await ctx.sleep(partDelay(in.partNumber));
    --inFlight;
    if (stopped) co_return Result<storage::CompletedPart>{{}, Error::wrap("canceled, " + stopped.text(), stopped)};
    if (auto it = refuse.find(in.partNumber); it != refuse.end())
      co_return Result<storage::CompletedPart>{{}, Error::make(it->second)};
    co_return Result<storage::CompletedPart>{{in.partNumber, "etag-" + std::to_string(in.partNumber), "crc"}, {}};
  }
  awaitable<Error> completeMultipartUpload(const Context& ctx,
                                           const storage::CompleteMultipartUploadInput& in) override {
    note(ctx, "CompleteMultipartUpload");
    completed = in;
    co_return completeError.empty() ? Error() : Error::make(completeError);
  }
  // ListParts: answers from `listed` (the parts stored before), in pages of `listPage`.
  std::vector<storage::PartInfo> listed;
  size_t listPage = 1000;
  awaitable<Result<storage::ListPartsOutput>> listParts(const Context& ctx, const storage::ListPartsInput& in) override {
    note(ctx, "ListParts");
    storage::ListPartsOutput out;
    const int32_t after = in.partNumberMarker.value_or(0);
    for (const auto& p : listed) {
      if (p.partNumber <= after) continue;
      if (out.parts.size() == listPage) {
        out.isTruncated = true;
        break;
      }
      out.parts.push_back(p);
    }
    if (!out.parts.empty()) out.nextPartNumberMarker = out.parts.back().partNumber;
    co_return Result<storage::ListPartsOutput>{std::move(out), {}};
  }
  awaitable<Error> abortMultipartUpload(const Context& ctx, const storage::AbortMultipartUploadInput& in) override {
    calls.push_back("AbortMultipartUpload");  // its context is not kept: that would keep its timer going
    aborted = in;
    abortContextDone = ctx.done();
    if (auto d = ctx.deadline()) abortDeadlineIn = *d - Context::clock::now();
    co_return Error::make("abort refused too");  // must not change the reported failure
  }

 private:
  void note(const Context& ctx, const char* op) {
    if (op) calls.push_back(op);
    contexts.push_back(ctx);
    callerContexts.insert(&ctx);
    auto d = ctx.deadline();
    deadlineLeft.push_back(d ? std::optional(*d - Context::clock::now()) : std::nullopt);
  }
  bool judge(const storage::BodyRange& body) const { return !bodyCheck || bodyCheck(body); }
  static Error unexpected() { return Error::make("fake s3: operation not expected"); }
};

}  // namespace bucketdesk::testing
