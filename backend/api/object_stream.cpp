/*
 * Relays a stored object's body to the client and formats its length header. Each turn of the copy
 * loop reads in behind the one byte kept from the turn before, writes everything except the newest
 * byte and carries that byte forward. A read of zero bytes marks the end and releases it.
 */
#include "api/object_stream.hpp"

#include <charconv>
#include <memory>

#include "text/log.hpp"
#include "text/text.hpp"

namespace bucketdesk::api {

namespace {
constexpr size_t kCopyBuffer = 32 * 1024;
}  // namespace

void setContentLength(ResponseWriter& w, int64_t n) {
  // The longest int64_t takes 20 characters with its sign, so 24 always suffice and ec needs no
  // check.
  char num[24];
  auto [end, ec] = std::to_chars(num, num + sizeof num, n);
  w.header().set("Content-Length", std::string_view(num, static_cast<size_t>(end - num)));
}

awaitable<void> streamObjectBody(ResponseWriter& w, storage::ObjectBody& body, std::string_view key) {
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  size_t held = 0;
  Error failure;
  for (;;) {
    auto [n, rerr] = co_await body.read(boost::asio::buffer(buf.get() + held, kCopyBuffer - held));
    if (rerr) {
      failure = rerr;
      break;
    }
    if (n == 0) {
      if (held != 0) failure = co_await w.write(boost::asio::buffer(buf.get(), held));
      break;
    }
    // With held = 1 and n = 100, avail is 101: 100 bytes go out and the last moves to buf[0]. A
    // first read of a single byte writes nothing yet.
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
    if (!w.headerSent()) w.sendHeader(200);
    w.closeAfterReply();
  }
}

}  // namespace bucketdesk::api
