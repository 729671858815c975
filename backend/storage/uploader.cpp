// The upload manager: one PutObject up to the part size, otherwise a multipart
// upload with five parts in flight, aborted on failure. Parts are byte ranges of
// the caller's ByteSource, never copies.
//
// Threading: the workers are coroutines on the caller's executor. The server
// runs one io_context per thread and keeps all work of a request on it, so the
// workers' shared state below needs no lock.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>

#include "storage/store.hpp"
#include "storage/uploader.hpp"

namespace bucketdesk::storage {

using namespace boost::asio::experimental::awaitable_operators;

namespace {
constexpr auto kAbortTimeout = std::chrono::seconds(30);
}  // namespace

namespace {

struct MultipartState {
  const Context& ctx;
  const MultipartUpload& upload;
  const UploadInput& in;
  int64_t size, partSize, numParts;
  int64_t next = 0;  // index of the next part to send
  bool failed = false;
  Error lastErr;  // the last recorded failure
  std::vector<CompletedPart> parts;
};

// Takes parts in order until none is left or one has failed; a part being sent
// when another fails still finishes.
awaitable<void> partWorker(MultipartState& st) {
  while (!st.failed && st.next < st.numParts) {
    const int64_t idx = st.next++;
    const auto number = static_cast<int32_t>(idx + 1);
    BodyRange body{st.in.body, idx * st.partSize, 0};
    body.length = std::min(st.partSize, st.size - body.offset);
    Result<CompletedPart> r;
    try {
      r = co_await st.upload.uploadPart(st.ctx, number, body);
    } catch (const std::exception& e) {
      r.err = Error::make(e.what());
    }
    if (r.err) {
      st.failed = true;
      st.lastErr = r.err;
    } else {
      r.value.partNumber = number;
      st.parts.push_back(std::move(r.value));
    }
  }
}

Error multipartFailure(const std::string& uploadId, const Error& cause) {
  return Error::wrap(fmt::format("upload multipart failed, upload id: {}, cause: {}", uploadId, cause.text()), cause);
}

}  // namespace

awaitable<Error> Uploader::upload(const Context& ctx, const UploadInput& in) const {
  const int64_t size = in.body ? in.body->size() : -1;
  if (size < 0) co_return Error::make("unable to initialize upload: unable to determine the content size");
  const int64_t partSize = partSizeFor(size);
  std::optional<std::string> contentType;
  if (!in.contentType.empty()) contentType = in.contentType;

  if (size <= partSize) {
    PutObjectInput put;
    put.bucket = in.bucket;
    put.key = in.key;
    put.contentType = contentType;
    put.body = BodyRange{in.body, 0, size};
    co_return co_await client_->putObject(ctx, put);
  }

  MultipartOptions mo;
  mo.contentType = contentType;
  auto created = co_await MultipartUpload::create(ctx, client_, in.bucket, in.key, std::move(mo));
  if (created.err) co_return created.err;
  const MultipartUpload& upload = created.value;
  const std::string& uploadId = upload.id();

  MultipartState st{ctx, upload, in, size, partSize, (size + partSize - 1) / partSize, 0, false, {}, {}};
  st.parts.reserve(static_cast<size_t>(std::min<int64_t>(st.numParts, kMaxParts)));
  co_await (partWorker(st) && partWorker(st) && partWorker(st) && partWorker(st) && partWorker(st));
  static_assert(kConcurrency == 5, "the worker set above is written out for five");

  Error failure = st.lastErr;
  if (!st.failed) {
    std::sort(st.parts.begin(), st.parts.end(),
              [](const CompletedPart& a, const CompletedPart& b) { return a.partNumber < b.partNumber; });
    const std::optional<std::string> anyTarget;  // named (see "Coroutines" in docs/architecture.md)
    failure = co_await upload.complete(ctx, std::move(st.parts), anyTarget);
    if (!failure) co_return Error();
  }
  // The abort gets a context of its own: the caller's has often ended already
  // (the client went away, the deadline passed), and under it the abort would
  // fail at once and leave the parts stored, billed and invisible. Not tied to
  // the request, so bounded by a time-out. A failed abort is not reported.
  auto ex = co_await boost::asio::this_coro::executor;
  Context abortCtx = Context::child(Context(), ex, kAbortTimeout);
  (void)co_await upload.abort(abortCtx);
  co_return multipartFailure(uploadId, failure);
}

}  // namespace bucketdesk::storage
