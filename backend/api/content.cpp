// GET and HEAD /api/content/{key}: the object with ranges, validators and its
// exact name. The store does the conditional work: a range is read as a range,
// and a range under If-Range is read with If-Match of the client's ETag, so a
// file replaced in between comes whole and new, never as a mix of two versions.
#include <boost/asio/this_coro.hpp>
#include <map>
#include <vector>

#include "api/content_rules.hpp"
#include "api/endpoints.hpp"
#include "api/object_stream.hpp"
#include "api/query.hpp"
#include "api/reply.hpp"
#include "http/deadline.hpp"
#include "storage/errors.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"

namespace bucketdesk::api {

namespace {

constexpr std::string_view kOperation = "read content";

std::optional<std::string_view> firstHeader(const Request& r, std::string_view name) {
  auto* v = r.header.values(name);
  if (!v || v->empty()) return std::nullopt;
  return std::string_view((*v)[0]);
}

bool wantsInline(const Request& r) {
  std::map<std::string, std::vector<std::string>> q;
  parseQuery(r.rawQuery, q, 100);
  auto it = q.find("inline");
  return it != q.end() && !it->second.empty() && it->second.front() == "1";
}

// The headers every reply of the route carries: validators and ranges.
void setValidators(ResponseWriter& w, const storage::GetObjectOutput& obj) {
  auto& h = w.header();
  h.set("Accept-Ranges", "bytes");
  if (obj.etag) h.set("ETag", *obj.etag);
  if (obj.lastModified) h.set("Last-Modified", *obj.lastModified);
}

}  // namespace

awaitable<void> handleContent(const Services& svc, ResponseWriter& w, Request& r, std::string_view key) {
  if (key.empty()) {
    co_await writeAPIError(w, errc::badRequest, "read content key", "file key is required");
    co_return;
  }
  const storage::S3Store& store = *svc.store;
  auto ex = co_await boost::asio::this_coro::executor;
  ScopedDeadline deadline(r.ctx, ex, svc.options.downloadDeadline);

  const storage::StoredKey stored = store.objectKey(key);
  storage::ReadConditions in;
  if (auto v = firstHeader(r, "If-None-Match"))
    in.ifNoneMatch = std::string(*v);
  else if (auto d = firstHeader(r, "If-Modified-Since"); d && parseHTTPDate(*d))
    in.ifModifiedSince = std::string(*d);

  std::optional<ByteRange> range;
  if (auto v = firstHeader(r, "Range")) range = parseRangeHeader(*v);
  std::optional<int64_t> ifRangeDate;
  if (auto v = range ? firstHeader(r, "If-Range") : std::nullopt) {
    std::string_view ir = text::trimBlanks(*v);
    if (!ir.empty() && ir.front() == '"')
      in.ifMatch = std::string(ir);  // a strong ETag: the store reads the range only from that version
    else if ((ifRangeDate = parseHTTPDate(ir)))
      ;  // compared with the object's Last-Modified once the store has answered
    else
      range.reset();  // a weak ETag or no validator at all never matches: the whole object
  }
  bool unsatisfiable = range && range->suffix && *range->suffix == 0;
  if (range && !unsatisfiable) in.range = range->header();

  Result<storage::GetObjectOutput> res;
  if (!unsatisfiable) {
    res = co_await store.getObject(deadline.context(), stored, in);
    if (res.err && in.range && in.ifMatch && res.err.is(storage::errc::preconditionFailed)) {
      // The If-Range ETag is no longer the object's: the whole (new) object.
      in.range.reset();
      in.ifMatch.reset();
      res = co_await store.getObject(deadline.context(), stored, in);
    } else if (res.err && res.err.is(storage::errc::invalidRange)) {
      unsatisfiable = true;
    } else if (!res.err && ifRangeDate && res.value.partial &&
               (!res.value.lastModified || parseHTTPDate(*res.value.lastModified) != ifRangeDate)) {
      if (res.value.body) res.value.body->close();
      in.range.reset();
      res = co_await store.getObject(deadline.context(), stored, in);
    }
  }
  if (unsatisfiable) {
    // The reply must name the object's length: ask for the object without a
    // range and keep only its headers.
    in.range.reset();
    in.ifMatch.reset();
    in.ifNoneMatch.reset();
    in.ifModifiedSince.reset();
    res = co_await store.getObject(deadline.context(), stored, in);
  }
  if (res.err) {
    if (res.err.is(storage::errc::notFound))
      co_await writeAPIError(w, errc::notFound, kOperation, "file not found");
    else
      co_await writeAPIError(w, kOperation, res.err, errc::storeUnavailable);
    co_return;
  }
  storage::GetObjectOutput& obj = res.value;
  BodyClose closeBody{obj.body.get()};
  setValidators(w, obj);
  auto& h = w.header();
  if (obj.notModified) {
    w.sendHeader(304);
    co_return;
  }
  if (unsatisfiable) {
    h.set("Content-Range", "bytes */" + std::to_string(obj.contentLength.value_or(0)));
    co_await writeAPIError(w, errc::rangeNotSatisfiable, kOperation, "range not satisfiable");
    co_return;
  }

  std::string_view type = obj.contentType ? std::string_view(*obj.contentType) : "application/octet-stream";
  bool inlined = wantsInline(r) && isInlineSafe(type);
  h.set("Content-Disposition", contentDisposition(inlined ? "inline" : "attachment", text::baseName(key)));
  h.set("Content-Type", type);
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Content-Security-Policy", "sandbox");
  if (obj.contentLength && *obj.contentLength >= 0) setContentLength(w, *obj.contentLength);
  if (obj.partial) {
    if (obj.contentRange) h.set("Content-Range", *obj.contentRange);
    w.sendHeader(206);
  }
  if (r.method == "HEAD" || !obj.body) {
    // A HEAD answer carries no body; one never read to its end costs the
    // store connection, which the close drops.
    w.sendHeader(obj.partial ? 206 : 200);
    co_return;
  }
  co_await streamObjectBody(w, *obj.body, key);
}

}  // namespace bucketdesk::api
