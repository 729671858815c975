/*
 * Answers resumable requests with 501 once the ListParts verdict kept by store_support is
 * unsupported. refuseUnresumable replies without touching the store, while endUnresumable first
 * aborts the upload in hand and then words its reply by how that went.
 */
#include "api/resumable_refusal.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>

#include "api/reply.hpp"
#include "api/resumable.hpp"
#include "api/store_support.hpp"

namespace bucketdesk::api {

namespace {

namespace net = boost::asio;

constexpr std::string_view kCannotResume = "this store cannot resume uploads (it does not serve ListParts)";
constexpr auto kAbortDeadline = std::chrono::seconds(30);

}  // namespace

// An unknown verdict gives false too, so false does not prove that the store can resume.
bool storeCannotResume() noexcept { return resumableSupport() == Support::unsupported; }

awaitable<void> refuseUnresumable(ResponseWriter& w, std::string_view op) {
  w.header().set("Tus-Resumable", std::string(kTusVersion));
  const std::string text = std::string(kCannotResume) + "; send the file in one piece (POST /api/files)";
  co_await writeAPIError(w, errc::notImplemented, op, text);
}

awaitable<void> endUnresumable(const Services&, ResponseWriter& w, const storage::MultipartUpload& upload,
                               std::string_view op, const Error& cause) {
  auto ex = co_await net::this_coro::executor;
  // The deadline also bounds how long the client waits, since the reply is written only after the
  // abort returns; a failed abort changes the text, not the 501.
  Context ctx = Context::child(Context(), ex, kAbortDeadline);
  Error aborted = co_await upload.abort(ctx);
  ctx.cancel();
  std::string text = std::string(kCannotResume) + ": " + cause.text();
  if (aborted)
    text += "; the upload could not be ended either, its parts stay until the bucket's lifecycle rule removes them: " +
            aborted.text();
  else
    text += "; the upload was ended";
  w.header().set("Tus-Resumable", std::string(kTusVersion));
  co_await writeAPIError(w, errc::notImplemented, op, text);
}

}  // namespace bucketdesk::api
