// The routes of resumable uploads: POST /api/uploads creates, HEAD, PATCH and
// DELETE on /api/uploads/<id> ask for the offset, append and end.
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <ctime>
#include <functional>

#include "api/endpoints.hpp"
#include "api/media_type.hpp"
#include "api/memory_budget.hpp"
#include "api/mimetypes.hpp"
#include "api/reply.hpp"
#include "api/resumable.hpp"
#include "api/resumable_parts.hpp"
#include "api/resumable_refusal.hpp"
#include "api/store_support.hpp"
#include "api/upload_id.hpp"
#include "http/deadline.hpp"
#include "storage/errors.hpp"
#include "storage/keys.hpp"

namespace bucketdesk::api {

namespace {

namespace net = boost::asio;

constexpr size_t kMaxFiletype = 255;

// "Wed, 25 Jun 2014 16:00:00 GMT"
std::string httpDateOf(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // HTTP dates are in GMT, and gmtime_r fills the local tm instead of a buffer shared between
  // threads. The day and month names that strftime writes follow the C locale, so the process must
  // keep the "C" one.
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

void setExpires(ResponseWriter& w, const Services& svc, const UploadToken& t) {
  // Counted from the creation time sealed in the id, so every reply for an upload names the same
  // moment and appending does not push it back.
  const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(svc.options.uploadExpiry).count();
  w.header().set("Upload-Expires", httpDateOf(t.created + expiry));
}

// Every reply names the protocol version; a request must name the one served.
bool versionOk(ResponseWriter& w, const Request& r) {
  // Set before the comparison, so that the refusal of a wrong version carries it too.
  w.header().set("Tus-Resumable", std::string(kTusVersion));
  return r.header.get("Tus-Resumable") == kTusVersion;
}

awaitable<void> refuseVersion(ResponseWriter& w, std::string_view op) {
  // Tells a client with another version which one to use. Call this after versionOk, which sets
  // Tus-Resumable.
  w.header().set("Tus-Version", std::string(kTusVersion));
  co_await writeAPIError(w, errc::preconditionFailed, op, "Tus-Resumable must be 1.0.0");
}

bool isOffsetStream(const Request& r) {
  MediaType mt = parseMediaType(r.header.get("Content-Type"));
  return mt.ok && mt.type == "application/offset+octet-stream";
}

// The store's multipart upload an id names (its key sealed in the id).
storage::MultipartUpload uploadOf(const Services& svc, const UploadToken& t) {
  // t.key is already the stored form that objectKey produced at creation, so it goes through
  // sealedKey and not through objectKey again.
  return svc.store->multipart(svc.store->sealedKey(t.key), t.uploadId);
}

// Every ListParts reply says whether the store serves it (api/store_support.hpp).
const std::function<void(const Error&)> noteEachReply = [](const Error& e) { (void)noteListPartsReply(e); };

// The offset the store holds: whole parts 1, 2, ... of the expected sizes, and
// the parts that make it up. A gap or a part of another size ends it.
int64_t storedOffset(std::vector<storage::PartInfo>& parts, const UploadToken& t) {
  // For a length of 20 MiB and parts of 8 MiB, the expected sizes are 8, 8 and 4 MiB. If the store
  // lists parts 1 and 3 only, the count stops at 8 MiB and the client sends from there. The part
  // size must come out the same for the same length on every request, or parts stored earlier
  // would no longer match.
  const int64_t ps = uploadPartSize(t.length);
  int64_t offset = 0;
  size_t n = 0;
  for (; n < parts.size(); ++n) {
    // The length check ends the run once the object is whole; without it, an empty further part
    // would match an expected size of 0 and be counted.
    if (parts[n].partNumber != static_cast<int32_t>(n + 1) || offset >= t.length) break;
    if (parts[n].size != std::min(ps, t.length - offset)) break;
    offset += parts[n].size;
  }
  // Drops the parts beyond the gap, so that the list covers exactly the bytes below the offset.
  // completeUpload appends the newly sent parts to it, and a leftover would repeat or misplace a
  // part number.
  parts.resize(n);
  return offset;
}

awaitable<Error> completeUpload(const Services& svc, const UploadToken& t, const std::vector<storage::PartInfo>& before,
                                std::vector<storage::CompletedPart> sent) {
  // The store wants part numbers in ascending order. That holds because `before` is the list
  // trimmed by storedOffset and `sent` continues from its end.
  std::vector<storage::CompletedPart> parts;
  parts.reserve(before.size() + sent.size());
  for (const auto& p : before) parts.push_back({p.partNumber, p.etag, p.checksumCRC32});
  for (auto& p : sent) parts.push_back(std::move(p));
  // Not tied to the request: a client that leaves after its last byte still gets its file.
  auto ex = co_await net::this_coro::executor;
  Context ctx = Context::child(Context(), ex, svc.options.uploadDeadline);
  const storage::MultipartUpload up = uploadOf(svc, t);
  const std::optional<std::string> anyTarget;  // named (see "Coroutines" in docs/architecture.md)
  Error err = co_await up.complete(ctx, std::move(parts), anyTarget);
  ctx.cancel();
  co_return err;
}

// Ids are bound to this service's bucket and prefix: another service that
// shares the secret refuses them as it refuses any id that does not verify.
UploadScope scopeOf(const Services& svc) { return UploadScope{svc.store->bucket(), svc.store->prefix()}; }

std::optional<UploadToken> tokenOf(const Services& svc, std::string_view id) {
  // Nothing about the upload is remembered between requests, so key, length, creation time and
  // store upload id all come out of the id itself. An id that does not verify gives nullopt, which
  // the handlers answer as not found.
  return openUploadToken(id, scopeOf(svc), svc.options.uploadSecret);
}

// The store no longer knows the upload (completed or aborted). Stores differ in
// the code they give it (NoSuchUpload, NoSuchKey): any 404 says it.
bool uploadGone(const Error& e) { return e.httpStatus() == 404 || e.is(storage::errc::notFound); }

awaitable<void> notFound(ResponseWriter& w, std::string_view op) {
  co_await writeAPIError(w, errc::notFound, op, "upload not found");
}

// Reads the body into parts from `offset`, completes the upload when it is
// whole, and answers with `status` and the new offset.
awaitable<void> appendAndAnswer(const Services& svc, ResponseWriter& w, Request& r, const UploadToken& t,
                                std::vector<storage::PartInfo>& before, int64_t offset, int status,
                                std::string_view op, std::string_view createdKey) {
  // `before` must hold exactly the parts below `offset`; together with run.sent they make up the
  // object.
  PartRun run = co_await receiveParts(uploadOf(svc, t), t, r, offset, svc.options.uploadDeadline);
  // A body that ends early is no failure: the reply gives the offset reached and the client goes
  // on from there in a later request.
  if (run.offset == t.length && !run.err) {
    // If the completion fails while the parts stay in the store, a later HEAD finds the full
    // offset and tries the completion again.
    if (Error e = co_await completeUpload(svc, t, before, std::move(run.sent))) {
      co_await writeAPIError(w, op, e, errc::storeUnavailable);
      co_return;
    }
  }
  // Set ahead of the error and busy replies as well, so the client learns how much was kept before
  // things stopped.
  w.header().set("Upload-Offset", std::to_string(run.offset));
  if (run.err) {
    co_await writeAPIError(w, op, run.err, errc::storeUnavailable);
  } else if (run.busy) {
    w.header().set("Retry-After", "1");
    co_await writeAPIError(w, errc::busy, op, "no memory free for the next part; resume shortly");
  } else if (!createdKey.empty()) {
    // Only creation passes a key, and answers with it as JSON; an append passes "" and gets the
    // bare status.
    co_await writeJSON(w, status, "key", createdKey);
  } else {
    w.sendHeader(status);
  }
}

}  // namespace

// Creates the upload, and stores the first bytes when the request brings some. All checks of the
// request's headers come before the first store call, so a request refused for them leaves nothing
// behind in the bucket. The token is filled in step by step and sealed only when length, creation
// time, key and store upload id are all known.
awaitable<void> handleCreateUpload(const Services& svc, ResponseWriter& w, Request& r, std::string_view) {
  constexpr std::string_view op = "create upload";
  if (storeCannotResume()) co_return co_await refuseUnresumable(w, op);
  if (!versionOk(w, r)) co_return co_await refuseVersion(w, op);
  if (r.header.has("Upload-Defer-Length"))
    co_return co_await writeAPIError(w, errc::badRequest, op, "Upload-Defer-Length is not supported");
  auto length = parseUploadNumber(r.header.get("Upload-Length"));
  if (!length) {
    // Digits alone that did not parse mean a number over the limit: "6000000000000" is too large,
    // while "12x" or a missing header is a bad request.
    const bool tooLarge = !r.header.get("Upload-Length").empty() &&
                          r.header.get("Upload-Length").find_first_not_of("0123456789") == std::string_view::npos;
    co_return co_await writeAPIError(w, tooLarge ? errc::tooLarge : errc::badRequest, op,
                                     tooLarge ? "Upload-Length exceeds Tus-Max-Size"
                                              : "Upload-Length must be a whole number of bytes");
  }
  const std::string_view rawMeta = r.header.get("Upload-Metadata");
  if (rawMeta.size() > kMaxUploadMetadata)
    co_return co_await writeAPIError(w, errc::badRequest, op, "Upload-Metadata is too long");
  auto meta = parseUploadMetadata(rawMeta);
  if (!meta) co_return co_await writeAPIError(w, errc::badRequest, op, "Upload-Metadata is malformed");
  std::string key = storage::sanitizeKey(meta->key.value_or(""));
  // The filename stands in when the key is absent, and also when sanitizing leaves nothing of it.
  if (key.empty()) key = storage::sanitizeKey(meta->filename.value_or(""));
  if (key.empty()) co_return co_await writeAPIError(w, errc::badRequest, "validate upload key", "file key is required");
  UploadToken t;
  const storage::StoredKey stored = svc.store->objectKey(key);
  t.key = stored.text();
  // Measured on the stored key, not on the key the client sent, because the stored one is sealed
  // into the id.
  if (t.key.size() > kMaxStoredKeyLength) co_return co_await writeAPIError(w, errc::badRequest, "validate upload key", "file key is too long");
  std::string contentType = meta->filetype.value_or("");
  // The list is printable ASCII including the space. Control bytes and anything outside ASCII are
  // kept out of the content type handed to the store.
  if (contentType.size() > kMaxFiletype ||
      contentType.find_first_not_of(" !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
                                    "abcdefghijklmnopqrstuvwxyz{|}~") != std::string::npos)
    co_return co_await writeAPIError(w, errc::badRequest, op, "filetype must be a printable media type of at most 255 bytes");
  // A type given by the client wins, then the one for the key's extension, then the generic binary
  // type.
  if (contentType.empty()) contentType = typeByExtension(extensionOf(key));
  if (contentType.empty()) contentType = "application/octet-stream";
  // Anything but zero counts as a body. A negative contentLength would therefore need the right
  // Content-Type too, and would pass the size comparison below.
  const bool withBody = r.contentLength != 0;
  if (withBody && !isOffsetStream(r))
    co_return co_await writeAPIError(w, errc::unsupportedMediaType, op, "a body must be application/offset+octet-stream");
  if (r.contentLength > *length) co_return co_await writeAPIError(w, errc::tooLarge, op, "the body runs past Upload-Length");
  // A part larger than the whole budget would not fit however long the client waited, so this is
  // refused now and not answered as busy later.
  if (uploadPartSize(*length) > formMemoryBudget().limit())
    co_return co_await writeAPIError(w, errc::tooLarge, op, "the parts of an upload this large do not fit the memory budget");

  t.length = *length;
  t.created = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto ex = co_await net::this_coro::executor;
  ScopedDeadline deadline(r.ctx, ex, svc.options.uploadDeadline);
  const std::optional<std::string> type = contentType;  // named (see "Coroutines")
  // uploadId stays empty on this path. The other handlers therefore test for length 0 before they
  // ask the store about a multipart upload.
  if (t.length == 0) {
    // Nothing to resume: the empty object is stored now and the upload is complete.
    const storage::BodyRange empty;
    if (Error e = co_await svc.store->putObject(deadline.context(), stored, type, empty))
      co_return co_await writeAPIError(w, op, e, errc::storeUnavailable);
  } else {
    auto created = co_await svc.store->createMultipart(deadline.context(), stored, type);
    if (created.err) co_return co_await writeAPIError(w, op, created.err, errc::storeUnavailable);
    if (created.value.id().size() > kMaxStoreUploadIdLength)
      co_return co_await writeAPIError(w, errc::storeRefused, op, "the store's upload id is too long");
    t.uploadId = created.value.id();
  }
  // Location and Upload-Expires are set before any body is read, so the client can resume even if
  // the first bytes fail to arrive.
  w.header().set("Location", "/api/uploads/" + sealUploadToken(t, scopeOf(svc), svc.options.uploadSecret));
  setExpires(w, svc, t);
  if (!withBody || t.length == 0) {
    w.header().set("Upload-Offset", "0");
    co_return co_await writeJSON(w, 201, "key", key);
  }
  // A new upload has no stored parts, so the append starts at offset 0 with an empty list.
  std::vector<storage::PartInfo> none;
  co_await appendAndAnswer(svc, w, r, t, none, 0, 201, op, key);
}

// Answers with the offset worked out from the store's own list of parts. An upload of length 0 was
// finished at creation and is answered without asking the store. The request can also change
// state: when all bytes are present, it completes the upload before replying.
awaitable<void> handleUploadOffset(const Services& svc, ResponseWriter& w, Request& r, std::string_view id) {
  constexpr std::string_view op = "resume upload";
  if (storeCannotResume()) co_return co_await refuseUnresumable(w, op);
  if (!versionOk(w, r)) co_return co_await refuseVersion(w, op);
  auto t = tokenOf(svc, id);
  if (!t) co_return co_await notFound(w, op);
  // The offset moves with each append, and a cached reply would send the client back to an old
  // one.
  w.header().set("Cache-Control", "no-store");
  int64_t offset = 0;
  if (t->length > 0) {
    auto ex = co_await net::this_coro::executor;
    ScopedDeadline deadline(r.ctx, ex, svc.options.uploadDeadline);
    const storage::MultipartUpload up = uploadOf(svc, *t);
    auto parts = co_await up.listParts(deadline.context(), noteEachReply);
    // storeCannotResume() was false on entry. It is asked again because noteEachReply may have
    // changed the answer while the parts were listed.
    if (parts.err && lacksOperation(parts.err) && storeCannotResume())
      co_return co_await endUnresumable(svc, w, up, op, parts.err);
    // After a completion or an abort the store no longer knows the upload, so a later HEAD is
    // answered with not found and not as a store failure.
    if (parts.err) co_return co_await writeAPIError(w, uploadGone(parts.err) ? errc::notFound : storeFailure(parts.err), op, parts.err.text());
    offset = storedOffset(parts.value, *t);
    // Every byte is stored but the upload was not completed (the completion failed): finish it now.
    if (offset == t->length)
      if (Error e = co_await completeUpload(svc, *t, parts.value, {})) co_return co_await writeAPIError(w, op, e, errc::storeUnavailable);
  }
  w.header().set("Upload-Offset", std::to_string(offset));
  w.header().set("Upload-Length", std::to_string(t->length));
  setExpires(w, svc, *t);
  w.sendHeader(200);
}

// Appends the body at the offset the client names, provided the store holds exactly that much.
// Header checks and the token come first because they need no store call; the parts are listed
// next, and only then is the body read.
awaitable<void> handleAppendUpload(const Services& svc, ResponseWriter& w, Request& r, std::string_view id) {
  constexpr std::string_view op = "append upload";
  if (storeCannotResume()) co_return co_await refuseUnresumable(w, op);
  if (!versionOk(w, r)) co_return co_await refuseVersion(w, op);
  if (!isOffsetStream(r))
    co_return co_await writeAPIError(w, errc::unsupportedMediaType, op, "Content-Type must be application/offset+octet-stream");
  auto offset = parseUploadNumber(r.header.get("Upload-Offset"));
  if (!offset) co_return co_await writeAPIError(w, errc::badRequest, op, "Upload-Offset must be a whole number of bytes");
  auto t = tokenOf(svc, id);
  if (!t) co_return co_await notFound(w, op);
  // Set this early so that the refusals below carry the expiry as well.
  setExpires(w, svc, *t);
  // The first test keeps the subtraction from going negative. With a length of 100 and an offset
  // of 90, a body of 20 is refused because only 10 bytes remain. Subtracting also avoids a sum
  // that could overflow.
  if (*offset > t->length || (r.contentLength > 0 && r.contentLength > t->length - *offset))
    co_return co_await writeAPIError(w, errc::tooLarge, op, "the body runs past Upload-Length");
  // The empty object was stored at creation, so there is no multipart upload to list or append to.
  if (t->length == 0) {
    w.header().set("Upload-Offset", "0");
    if (*offset != 0) co_return co_await writeAPIError(w, errc::conflict, op, "Upload-Offset does not match the upload's offset");
    w.sendHeader(204);
    co_return;
  }
  auto ex = co_await net::this_coro::executor;
  ScopedDeadline deadline(r.ctx, ex, svc.options.uploadDeadline);
  const storage::MultipartUpload up = uploadOf(svc, *t);
  auto parts = co_await up.listParts(deadline.context(), noteEachReply);
  if (parts.err && lacksOperation(parts.err) && storeCannotResume())
    co_return co_await endUnresumable(svc, w, up, op, parts.err);
  if (parts.err) co_return co_await writeAPIError(w, uploadGone(parts.err) ? errc::notFound : storeFailure(parts.err), op, parts.err.text());
  // The store's count decides, not the client's. If the client names 16 MiB but only the first 8
  // MiB part is held, it gets a conflict with 8 MiB in Upload-Offset and can continue from there.
  const int64_t stored = storedOffset(parts.value, *t);
  if (stored != *offset) {
    w.header().set("Upload-Offset", std::to_string(stored));
    co_return co_await writeAPIError(w, errc::conflict, op, "Upload-Offset does not match the upload's offset");
  }
  // storedOffset has already trimmed parts.value to match `stored`, as appendAndAnswer requires.
  co_await appendAndAnswer(svc, w, r, *t, parts.value, stored, 204, op, "");
}

awaitable<void> handleEndUpload(const Services& svc, ResponseWriter& w, Request& r, std::string_view id) {
  constexpr std::string_view op = "end upload";
  if (storeCannotResume()) co_return co_await refuseUnresumable(w, op);
  if (!versionOk(w, r)) co_return co_await refuseVersion(w, op);
  auto t = tokenOf(svc, id);
  // An upload of length 0 has no multipart upload to abort, so its id is answered like an unknown
  // one.
  if (!t || t->length == 0) co_return co_await notFound(w, op);
  auto ex = co_await net::this_coro::executor;
  ScopedDeadline deadline(r.ctx, ex, svc.options.uploadDeadline);
  const storage::MultipartUpload up = uploadOf(svc, *t);
  // Aborting makes the store discard the parts sent so far. If it answers 404, as it may for a
  // repeated DELETE, the client gets not found; other errors are classified by storeFailure.
  if (Error e = co_await up.abort(deadline.context()))
    co_return co_await writeAPIError(w, uploadGone(e) ? errc::notFound : storeFailure(e), op, e.text());
  w.sendHeader(204);
}

}  // namespace bucketdesk::api
