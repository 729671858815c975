#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <memory>

#include "api/endpoints.hpp"
#include "api/reply.hpp"
#include "http/deadline.hpp"
#include "text/log.hpp"
#include "text/text.hpp"

namespace bucketdesk::api {

namespace {

constexpr size_t kCopyBuffer = 32 * 1024;

struct BodyClose {
  storage::ObjectBody* body;
  ~BodyClose() {
    if (body) body->close();
  }
};

std::string_view afterLastSlash(std::string_view key) {
  size_t slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

}  // namespace

awaitable<void> handleDownloadFile(const Services& svc, ResponseWriter& w, Request& r, std::string_view key) {
  if (key.empty()) {
    co_await writeAPIError(w, 400, "read download key", "file key is required");
    co_return;
  }

  const storage::S3Store& store = *svc.store;
  auto ex = co_await boost::asio::this_coro::executor;
  // Bounds the streaming too; it derives from r.ctx, so a client that goes away
  // ends the read from the store at once.
  ScopedDeadline deadline(r.ctx, ex, svc.options.downloadDeadline);

  // A named input: GCC 12 mishandles aggregate temporaries inside co_await.
  storage::ObjectInput in{store.bucket, store.objectKey(key)};
  auto res = co_await store.client->getObject(deadline.context(), in);
  if (res.err) {
    if (res.err.hasCode("NoSuchKey")) {
      co_await writeAPIError(w, 404, "download file", "file not found");
    } else {
      co_await writeAPIError(w, 502, "download file", res.err);
    }
    co_return;
  }
  storage::GetObjectOutput& obj = res.value;
  // Declared after the deadline guard, so the body is closed before the deadline ends.
  BodyClose closeBody{obj.body.get()};

  auto& h = w.header();
  std::string disposition = "attachment; filename=";
  text::appendQuoted(disposition, afterLastSlash(key));
  h.set("Content-Disposition", disposition);
  h.set("Content-Type", obj.contentType ? std::string_view(*obj.contentType) : "application/octet-stream");
  // Without a reported length the server frames the body itself (chunked, or an
  // exact length for a short body) rather than announcing an empty one.
  if (obj.contentLength && *obj.contentLength >= 0) {
    char num[24];
    auto [end, ec] = std::to_chars(num, num + sizeof num, *obj.contentLength);
    h.set("Content-Length", std::string_view(num, static_cast<size_t>(end - num)));
  }
  if (!obj.body) co_return;

  // One buffer. Its last byte is always held back until the store has reported
  // the clean end of the body (checksum passed), so a body that fails at its very
  // end still reaches the client visibly short.
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  size_t held = 0;
  Error failure;
  for (;;) {
    auto [n, rerr] = co_await obj.body->read(boost::asio::buffer(buf.get() + held, kCopyBuffer - held));
    if (rerr) {
      failure = rerr;
      break;
    }
    if (n == 0) {
      if (held != 0) failure = co_await w.write(boost::asio::buffer(buf.get(), held));
      break;
    }
    size_t avail = held + n;
    if (avail > 1) {
      if (Error werr = co_await w.write(boost::asio::buffer(buf.get(), avail - 1))) {
        failure = werr;
        break;
      }
    }
    buf[0] = buf[avail - 1];
    held = 1;
  }
  if (failure) {
    logf("stream download {}: {}", text::quote(key), failure.text());
    // The reply has begun (even if no byte went out yet): end it visibly short.
    if (!w.wroteHeader()) w.writeHeader(200);
    w.closeAfterReply();
  }
}

}  // namespace bucketdesk::api
