#include <boost/asio/this_coro.hpp>

#include "api/endpoints.hpp"
#include "api/object_stream.hpp"
#include "api/reply.hpp"
#include "http/deadline.hpp"
#include "storage/errors.hpp"
#include "text/text.hpp"

namespace bucketdesk::api {

awaitable<void> handleDownloadFile(const Services& svc, ResponseWriter& w, Request& r, std::string_view key) {
  if (key.empty()) {
    co_await writeAPIError(w, errc::badRequest, "read download key", "file key is required", kFileRoute);
    co_return;
  }

  const storage::S3Store& store = *svc.store;
  auto ex = co_await boost::asio::this_coro::executor;
  // Bounds the streaming too; it derives from r.ctx, so a client that goes away
  // ends the read from the store at once.
  ScopedDeadline deadline(r.ctx, ex, svc.options.downloadDeadline);

  // A named input (see "Coroutines" in docs/architecture.md).
  const storage::StoredKey stored = store.objectKey(key);
  auto res = co_await store.getObject(deadline.context(), stored);
  if (res.err) {
    if (res.err.is(storage::errc::notFound)) {
      co_await writeAPIError(w, errc::notFound, "download file", "file not found", kFileRoute);
    } else {
      co_await writeAPIError(w, storeFailure(res.err), "download file", res.err.text(), kFileRoute);
    }
    co_return;
  }
  storage::GetObjectOutput& obj = res.value;
  // Declared after the deadline guard, so the body is closed before the deadline ends.
  BodyClose closeBody{obj.body.get()};

  auto& h = w.header();
  std::string disposition = "attachment; filename=";
  text::appendQuoted(disposition, text::baseName(key));
  h.set("Content-Disposition", disposition);
  h.set("Content-Type", obj.contentType ? std::string_view(*obj.contentType) : "application/octet-stream");
  // Without a reported length the server frames the body itself (chunked, or an
  // exact length for a short body) rather than announcing an empty one.
  if (obj.contentLength && *obj.contentLength >= 0) setContentLength(w, *obj.contentLength);
  if (!obj.body) co_return;

  co_await streamObjectBody(w, *obj.body, key);
}

}  // namespace bucketdesk::api
