// A copy of one object inside the bucket, beside the upload manager: CopyObject
// up to the switch point, else a multipart upload of UploadPartCopy parts.
#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "http/deadline.hpp"
#include "storage/errors.hpp"
#include "storage/parts.hpp"
#include "storage/s3_client.hpp"
#include "storage/store.hpp"

namespace bucketdesk::storage {

namespace {

constexpr auto kCleanupTimeout = std::chrono::seconds(30);

// Set once the store has answered a conditional copy as something it does not
// implement: from then on copies go without the condition (the callers' own
// guards and the check of the target after the copy remain).
std::atomic<bool> conditionalCopyRefused{false};

bool refusedCondition(const Error& e) { return e.is(errc::notImplemented); }

// ETags compared without their quotes (stores differ in sending them).
std::string_view bareETag(std::string_view e) {
  if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
  return e;
}

// Without `replace`, the target must be free: If-None-Match: * (unless the
// store refused it before); a 412 means it was taken.
std::optional<std::string> targetCondition(bool replace) {
  if (replace || conditionalCopyRefused.load(std::memory_order_relaxed)) return std::nullopt;
  return "*";
}

}  // namespace

awaitable<CopyOutcome> S3Store::copyInParts(const Context& ctx, const CopyInput& j, const HeadObjectOutput& head) const {
  const int64_t size = head.contentLength.value_or(0);
  const int64_t partSize = partSizeFor(size, std::min(j.partSize, j.switchPoint), PartFit::spare);
  MultipartOptions mo{head.contentType, head.metadataHeaders, false};
  auto created = co_await MultipartUpload::create(ctx, client_, bucket_, j.to.text(), std::move(mo));
  if (created.err) co_return CopyOutcome{Copied::failed, created.err};
  const MultipartUpload& up = created.value;
  std::vector<CompletedPart> parts;
  std::optional<std::string> condition = targetCondition(j.replace);
  CopyOutcome out;
  for (int64_t off = 0; off < size && out.what == Copied::yes; off += partSize) {
    if (j.stopped && j.stopped()) {
      out = {Copied::failed, Error::make("the client went away")};
      break;
    }
    // Every part of the source as it was at the look-up: a source replaced
    // meanwhile fails the part instead of mixing two versions.
    const auto number = static_cast<int32_t>(off / partSize + 1);
    const int64_t last = std::min(size, off + partSize) - 1;
    auto p = co_await up.uploadPartCopy(ctx, number, j.from, off, last, head.etag);
    if (p.err && p.err.is(errc::preconditionFailed))
      out = {Copied::failed, Error::wrap("the source changed during the copy and was kept: " + p.err.text(), p.err)};
    else if (p.err) out = {Copied::failed, p.err};
    else parts.push_back(std::move(p.value));
  }
  if (out.what == Copied::yes) {
    Error e = co_await up.complete(ctx, parts, condition);
    if (e && condition && refusedCondition(e)) {
      conditionalCopyRefused.store(true, std::memory_order_relaxed);
      condition.reset();
      e = co_await up.complete(ctx, parts, condition);
    }
    if (e && condition && e.is(errc::preconditionFailed)) out = {Copied::targetTaken, e};
    else if (e) out = {Copied::failed, e};
  }
  if (out.what == Copied::yes) co_return out;
  // As with uploads: the parts must not stay behind, whatever became of ctx.
  auto ex = co_await boost::asio::this_coro::executor;
  ScopedDeadline cleanup(Context(), ex, kCleanupTimeout);
  (void)co_await up.abort(cleanup.context());
  co_return out;
}

awaitable<CopyOutcome> S3Store::copy(const Context& ctx, const CopyInput& j) const {
  std::optional<HeadObjectOutput> head;
  std::optional<int64_t> size = j.size;
  if (!size || *size > j.switchPoint) {
    ObjectInput in{bucket_, j.from.text()};
    auto h = co_await client_->headObject(ctx, in);
    if (h.err) co_return CopyOutcome{Copied::failed, h.err};
    head = std::move(h.value);
    size = head->contentLength.value_or(0);
  }
  if (*size > j.switchPoint) co_return co_await copyInParts(ctx, j, *head);
  CopyObjectInput in{bucket_, j.to.text(), j.from.text(), targetCondition(j.replace)};
  auto c = co_await client_->copyObject(ctx, in);
  if (c.err && in.ifNoneMatch && refusedCondition(c.err)) {
    conditionalCopyRefused.store(true, std::memory_order_relaxed);
    in.ifNoneMatch.reset();
    c = co_await client_->copyObject(ctx, in);
  }
  if (c.err && in.ifNoneMatch && c.err.is(errc::preconditionFailed)) co_return CopyOutcome{Copied::targetTaken, c.err};
  if (c.err) co_return CopyOutcome{Copied::failed, c.err};
  // The target must hold what was copied before the source may go: a store
  // that ignored the condition, or a writer outside this process, may have
  // put something else there.
  ObjectInput target{bucket_, j.to.text()};
  auto t = co_await client_->headObject(ctx, target);
  if (t.err)
    co_return CopyOutcome{Copied::failed,
                          Error::wrap("copied, but the target could not be checked, so the source was kept: " + t.err.text(), t.err)};
  if (!t.value.etag || bareETag(*t.value.etag) != bareETag(c.value))
    co_return CopyOutcome{Copied::failed, Error::make("copied, but the target changed at once, so the source was kept")};
  co_return CopyOutcome{};
}

}  // namespace bucketdesk::storage
