// Reply framing: the status line and headers, the first kReplyBuffer body bytes
// held back so that a short reply gets a Content-Length, chunks for a longer one
// without a declared length (HTTP/1.1), the end of the stream for HTTP/1.0, and
// nothing of the body for HEAD.
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <ctime>
#include <span>

#include "http/server_internal.hpp"
#include "text/ascii.hpp"

namespace bucketdesk::http::internal {

namespace {

// The line that opens a chunk: its size in hex and CRLF.
class ChunkSizeLine {
 public:
  explicit ChunkSizeLine(size_t size) {
    auto r = std::to_chars(text_.data(), text_.data() + 20, size, 16);
    *r.ptr++ = '\r';
    *r.ptr++ = '\n';
    len_ = size_t(r.ptr - text_.data());
  }
  net::const_buffer buffer() const { return net::buffer(text_.data(), len_); }

 private:
  std::array<char, 24> text_;
  size_t len_;
};

}  // namespace

bool bodyAllowedForStatus(int s) { return !(s >= 100 && s < 200) && s != 204 && s != 304; }

std::string_view httpDate() {
  thread_local std::time_t last = 0;
  thread_local char buf[40];
  thread_local size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return {buf, len};
}

ConnWriter::ConnWriter(Conn& c, Request& r) : c_(c), r_(r), isHead_(r.method == "HEAD") {}

void ConnWriter::sendHeader(int status) {
  if (status_ != 0) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  if (auto* cl = header_.values("Content-Length"); cl && !cl->empty()) {
    std::string_view v = text::trimBlanks((*cl)[0]);
    int64_t n = -1;
    auto [p, e] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (e == std::errc() && p == v.data() + v.size() && n >= 0 && !v.empty()) declared_ = n;
    else header_.del("Content-Length");  // not a length: leave the framing to the server
  }
  if (auto* c = header_.values("Connection"))
    for (auto& v : *c)
      if (hasToken(v, "close")) closeAfter_ = true;
}

net::awaitable<Error> ConnWriter::send(Bufs bufs) {
  if (err_) co_return err_;
  Bufs arr;
  size_t k = 0;
  for (auto& b : bufs)
    if (b.size() > 0) arr[k++] = b;
  if (k == 0) co_return Error();
  // Try the send in place first: a socket with room takes it without a trip
  // through the event loop. Every kInlineSends-th send goes through the loop
  // regardless, so a long reply does not hold up the thread's other
  // connections. Whatever is left, or an error, is for async_write.
  if (inlineLeft_ > 0) {
    std::array<iovec, std::tuple_size_v<Bufs>> iov;
    for (size_t i = 0; i < k; ++i) iov[i] = {const_cast<void*>(arr[i].data()), arr[i].size()};
    msghdr m{};
    m.msg_iov = iov.data();
    m.msg_iovlen = k;
    ssize_t sent = ::sendmsg(c_.sock_.native_handle(), &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      --inlineLeft_;
      size_t skip = size_t(sent), first = 0;
      while (first < k && skip >= arr[first].size()) skip -= arr[first++].size();
      if (first == k) co_return Error();
      arr[first] += skip;
      std::move(arr.begin() + first, arr.begin() + k, arr.begin());
      k -= first;
    }
  } else {
    inlineLeft_ = kInlineSends;
  }
  auto [ec, n] = co_await net::async_write(c_.sock_, std::span(arr.data(), k), kTuple);
  if (ec) {
    err_ = c_.writeError(ec);
    c_.cancelRequest();
  }
  co_return err_;
}

void ConnWriter::buildHead(bool handlerDone) {
  auto& h = header_;
  const bool bodyAllowed = bodyAllowedForStatus(status_);
  const size_t buffered = c_.work_->reply.size();
  if (handlerDone && bodyAllowed && !cutShort_ && !h.has("Content-Length") && !h.has("Transfer-Encoding") &&
      (!isHead_ || buffered > 0)) {
    h.set("Content-Length", std::to_string(buffered));
    declared_ = int64_t(buffered);
  }
  if (!bodyAllowed) {
    h.del("Content-Length");
    h.del("Transfer-Encoding");
    if (status_ == 304) h.del("Content-Type");
    declared_ = -1;
  } else if (isHead_ || h.has("Content-Length")) {
    h.del("Transfer-Encoding");
  } else if (r_.version >= 11) {
    chunking_ = true;
    h.set("Transfer-Encoding", "chunked");
  } else {
    closeAfter_ = true;  // no framing on HTTP/1.0: the end of the stream ends the body
    h.del("Transfer-Encoding");
  }
  if (c_.peer_ == Conn::Peer::gone || c_.home_.draining) closeAfter_ = true;

  auto& out = c_.work_->head;
  out.clear();
  out += r_.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status_));
  if (reason == "<unknown-status>") fmt::format_to(std::back_inserter(out), "{:03d} status code {}\r\n", status_, status_);
  else fmt::format_to(std::back_inserter(out), "{} {}\r\n", status_, reason);
  bool hasConnection = false;
  for (auto& f : h.fields()) {
    bool valid = !f.name.empty();
    for (unsigned char ch : f.name) valid = valid && isTokenChar(ch);
    if (!valid) continue;
    if (text::iequalsASCII(f.name, "Connection")) {
      hasConnection = true;
      if (closeAfter_ && r_.version >= 11) continue;  // replaced by "close" below
    }
    for (auto& v : f.values) {
      out += f.name;
      out += ": ";
      size_t start = out.size();
      out += text::trimBlanks(v);
      for (size_t i = start; i < out.size(); ++i)  // no header splitting
        if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
      out += "\r\n";
    }
  }
  if (!h.has("Date")) {
    out += "Date: ";
    out += httpDate();
    out += "\r\n";
  }
  if (closeAfter_ && r_.version >= 11) out += "Connection: close\r\n";
  else if (!closeAfter_ && r_.version < 11 && !hasConnection) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  flushed_ = true;
}

net::awaitable<Error> ConnWriter::write(net::const_buffer data) {
  if (status_ == 0) sendHeader(200);
  if (err_) co_return err_;
  if (!bodyAllowedForStatus(status_))
    co_return Error::make("http: request method or response status code does not allow body");
  const size_t n = data.size();
  if (n == 0) co_return Error();
  if (declared_ >= 0 && written_ + int64_t(n) > declared_)
    co_return Error::make("http: wrote more than the declared Content-Length");
  written_ += int64_t(n);
  if (isHead_) {
    // Counted for the automatic Content-Length, never sent.
    if (!flushed_) {
      if (c_.work_->reply.size() + n <= kReplyBuffer) {
        c_.work_->reply.append(n, '\0');
        co_return Error();
      }
      buildHead(false);
      c_.work_->reply.clear();
      Bufs bufs{net::buffer(c_.work_->head)};
      co_return co_await send(bufs);
    }
    co_return Error();
  }
  auto& rb = c_.work_->reply;
  if (rb.size() + n <= kReplyBuffer) {
    rb.append(static_cast<const char*>(data.data()), n);
    co_return Error();
  }
  // The buffer overflows: everything buffered and this write go out in one
  // gather write, without copying `data`.
  if (!flushed_) buildHead(false);
  std::string_view head = c_.work_->head;
  if (chunking_) {
    const ChunkSizeLine line(rb.size() + n);
    Bufs bufs{net::buffer(head), line.buffer(), net::buffer(rb), data, net::buffer("\r\n", 2)};
    Error e = co_await send(bufs);
    c_.work_->head.clear();
    rb.clear();
    co_return e;
  }
  Bufs bufs{net::buffer(head), net::buffer(rb), data};
  Error e = co_await send(bufs);
  c_.work_->head.clear();
  rb.clear();
  co_return e;
}

net::awaitable<Error> ConnWriter::flush() {
  if (status_ == 0) sendHeader(200);
  if (err_) co_return err_;
  if (isHead_ || !bodyAllowedForStatus(status_)) co_return Error();
  auto& rb = c_.work_->reply;
  if (!flushed_) buildHead(false);
  Error e;
  if (chunking_ && !rb.empty()) {
    const ChunkSizeLine line(rb.size());
    Bufs bufs{net::buffer(c_.work_->head), line.buffer(), net::buffer(rb), net::buffer("\r\n", 2)};
    e = co_await send(bufs);
  } else {
    Bufs bufs{net::buffer(c_.work_->head), net::buffer(rb)};
    e = co_await send(bufs);
  }
  c_.work_->head.clear();
  rb.clear();
  co_return e;
}

net::awaitable<void> ConnWriter::finish() {
  if (status_ == 0) sendHeader(200);
  auto& rb = c_.work_->reply;
  if (!flushed_) {
    // The whole reply is known: drop an unread body first so the client is
    // not cut off by a reset, and tell it when the connection will not stay.
    if (!co_await c_.drainBody()) closeAfter_ = true;
    if (c_.input_ == Conn::Input::overLimit) {
      // The request turned out malformed before anything of the reply went
      // out: the server answers it instead of the handler.
      rb.clear();
      c_.work_->head.clear();
      flushed_ = true;
      closeAfter_ = true;
      co_await c_.replyError(400, "Bad Request");
      co_return;
    }
    buildHead(true);
    if (isHead_ || !bodyAllowedForStatus(status_)) rb.clear();
    if (chunking_) {
      // Only a cut-short reply without a length of its own gets here: what was
      // buffered goes out as one chunk, and no final chunk follows.
      const ChunkSizeLine line(rb.size());
      Bufs bufs{net::buffer(c_.work_->head), rb.empty() ? net::const_buffer() : line.buffer(), net::buffer(rb),
              net::buffer("\r\n", rb.empty() ? 0 : 2)};
      co_await send(bufs);
    } else {
      Bufs bufs{net::buffer(c_.work_->head), net::buffer(rb)};
      co_await send(bufs);
    }
  } else if (chunking_ && cutShort_) {
    if (!rb.empty()) {
      const ChunkSizeLine line(rb.size());
      Bufs bufs{line.buffer(), net::buffer(rb), net::buffer("\r\n", 2)};
      co_await send(bufs);
    }
  } else if (chunking_) {
    if (rb.empty()) {
      Bufs bufs{net::buffer("0\r\n\r\n", 5)};
      co_await send(bufs);
    } else {
      const ChunkSizeLine line(rb.size());
      Bufs bufs{line.buffer(), net::buffer(rb), net::buffer("\r\n0\r\n\r\n", 7)};
      co_await send(bufs);
    }
  } else if (!isHead_) {
    Bufs bufs{net::buffer(rb)};
    co_await send(bufs);
  }
  rb.clear();
  c_.work_->head.clear();
  if (declared_ >= 0 && written_ != declared_ && !isHead_ && bodyAllowedForStatus(status_)) closeAfter_ = true;
  if (err_) closeAfter_ = true;
}

}  // namespace bucketdesk::http::internal
