// GET /api/capabilities: what this deployment can do, for the page to choose its
// ways before it needs them. One object, a member per feature: a feature the
// service learns from its store reads "unknown", "supported" or "unsupported";
// the page's settings are numbers under "uploads". Later features add members;
// a client ignores those it does not know.
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>

#include "api/endpoints.hpp"
#include "api/form.hpp"
#include "api/reply.hpp"
#include "api/resumable.hpp"
#include "api/store_support.hpp"
#include "http/deadline.hpp"

namespace bucketdesk::api {

namespace {

namespace net = boost::asio;

// The probe asks for the parts of an upload that does not exist: a store that
// serves ListParts answers 404, one that lacks it says so.
constexpr std::string_view kProbeKey = ".bucketdesk-capabilities-probe";
constexpr std::string_view kProbeUploadId = "bucketdesk-capabilities-probe";
constexpr auto kProbeDeadline = std::chrono::seconds(10);

awaitable<Support> learnResumable(const Services& svc, const Context& reqCtx) {
  if (Support known = resumableSupport(); known != Support::unknown) co_return known;
  auto ex = co_await net::this_coro::executor;
  ScopedDeadline deadline(reqCtx, ex, kProbeDeadline);
  const storage::MultipartUpload probe = svc.store->multipart(svc.store->objectKey(kProbeKey), std::string(kProbeUploadId));
  const std::optional<int32_t> first;
  auto res = co_await probe.listPartsPage(deadline.context(), first);
  co_return noteListPartsReply(res.err);
}

}  // namespace

awaitable<void> handleCapabilities(const Services& svc, ResponseWriter& w, Request& r, std::string_view) {
  const Support resumable = co_await learnResumable(svc, r.ctx);
  // Members in byte order of their names, as every JSON object of the API.
  std::string out = "{\"ranges\":\"supported\",\"resumableUploads\":\"";
  out += supportName(resumable);
  out += "\",\"uploads\":{\"maxResumableSize\":" + std::to_string(kMaxUploadLength);
  out += ",\"partSize\":" + std::to_string(kUploadPartSize);
  // A form's file past what it may keep in memory goes to disk first: past it, resumable is cheaper.
  out += ",\"resumableAbove\":" + std::to_string(FormLimits{}.maxMemory);
  out += "},\"versioning\":\"unknown\"}";
  w.header().set("Cache-Control", "no-store");
  Result<std::string> encoded{std::move(out), {}};  // named: see Coroutines
  co_await writeJSONEncoded(w, 200, std::move(encoded));
}

}  // namespace bucketdesk::api
