// Request bodies: the handler's reads, the drain of what it left unread, the
// read kept pending after the body to notice a client that goes away, and the
// feeding of the parser, which counts the chunk-size lines and trailers that
// Beast does not count against any limit.
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>

#include "http/server_internal.hpp"

namespace bucketdesk::http::internal {

bool quietError(const error_code& ec) {
  return ec == net::error::eof || ec == net::error::connection_reset || ec == net::error::operation_aborted ||
         ec == net::error::broken_pipe || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == net::error::not_connected || ec == net::error::bad_descriptor || ec == net::error::timed_out;
}

char* scratch() {
  thread_local std::array<char, kScratchSize> buf;
  return buf.data();
}

net::awaitable<Result<size_t>> ConnRequest::readBody(net::mutable_buffer buf) {
  return c_.readBody(buf);
}

net::awaitable<Result<size_t>> Conn::readBody(net::mutable_buffer buf) {
  if (bodyRead_ || work_->parser->is_done()) {
    bodyDone();
    co_return Result<size_t>{0, Error()};
  }
  if (input_ != Input::open) co_return Result<size_t>{0, Error::make("unexpected EOF", errc::unexpectedEOF)};
  if (buf.size() == 0) co_return Result<size_t>{0, Error()};
  if (continue_ == Continue::owed) {
    continue_ = Continue::sent;
    static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await net::async_write(sock_, net::buffer(cont), kTuple);
    if (ec) co_return Result<size_t>{0, writeError(ec)};
  }
  for (;;) {
    work_->parser->out = static_cast<char*>(buf.data());
    work_->parser->outSize = buf.size();
    auto [ec, used] = co_await parseSome();
    size_t got = buf.size() - work_->parser->outSize;
    work_->parser->out = nullptr;
    work_->parser->outSize = 0;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      stopReading();
      if (got > 0) co_return Result<size_t>{got, Error()};  // the error shows on the next call
      if (quietError(ec)) co_return Result<size_t>{0, Error::make("unexpected EOF", errc::unexpectedEOF)};
      co_return Result<size_t>{0, Error::make(fmt::format("http: invalid request body: {}", ec.message()))};
    }
    if (work_->parser->is_done()) bodyDone();
    if (got > 0) co_return Result<size_t>{got, Error()};
    if (work_->parser->is_done()) co_return Result<size_t>{0, Error()};
  }
}

void Conn::bodyDone() {
  if (bodyRead_) return;
  bodyRead_ = true;
  startBackgroundRead();
}

// While the handler runs after the body, one read stays pending so that a
// client that goes away cancels the request's context. Bytes that arrive are
// kept for the next request. The end of the stream is not a disconnect: the
// client may only have finished sending (shutdown of its sending side) and
// still wait for its replies, so it is asked instead (watchHalfClosed).
void Conn::startBackgroundRead() {
  if (bg_.pending || peer_ == Peer::gone || bg_.stopping) return;
  if (peer_ == Peer::doneSending) {
    watchHalfClosed();
    return;
  }
  if (work_->buf.size() > sh_->headerLimit) return;
  bg_.pending = true;
  size_t want = std::max<size_t>(512, std::min<size_t>(work_->buf.capacity() - work_->buf.size(), kReadSize));
  want = std::min(want, work_->buf.max_size() - work_->buf.size());
  sock_.async_read_some(work_->buf.prepare(want), [this](error_code ec, size_t n) {
    bg_.pending = false;
    if (!ec) {
      work_->buf.commit(n);
      if (!bg_.stopping) {
        startBackgroundRead();
        return;
      }
    } else if (ec == net::error::eof) {
      peer_ = Peer::doneSending;
      if (!bg_.stopping) {
        watchHalfClosed();
        return;
      }
    } else if (ec != net::error::operation_aborted) {
      peer_ = Peer::gone;
      cancelRequest();
    }
    if (work_->bgWait) work_->bgWait->cancel();
  });
}

// The client has sent all it will while a handler runs. A client that closed
// its socket altogether answers any byte sent to it with a reset, one that only
// shut its sending side takes it. Once the reply has begun, the handler's own
// next write is that byte. Otherwise, when the handler is still at work after a
// short while, the server sends an interim "102 Processing" (which HTTP/1.1
// clients skip). Either way a reset that comes back cancels the request's
// context. Replies of handlers that finish within the delay are sent as they are.
void Conn::watchHalfClosed() {
  if (curVersion_ < 11 || (curWriter_ && curWriter_->flushed())) {
    // No interim replies for HTTP/1.0: without a reply begun it is served to the end.
    watchForReset();
    return;
  }
  auto& t = work_->probe;
  if (!t) t.emplace(sock_.get_executor());
  bg_.pending = true;
  t->expires_after(kHalfCloseProbeDelay);
  t->async_wait([this](error_code ec) {
    bg_.pending = false;
    if (!ec && !bg_.stopping) {
      sendProbe();
      watchForReset();
      return;
    }
    if (work_->bgWait) work_->bgWait->cancel();
  });
}

// Waits for the reset with which a closed socket answers what is sent to it;
// cancelled with the other background work when the handler ends.
void Conn::watchForReset() {
  bg_.pending = true;
  sock_.async_wait(tcp::socket::wait_error, [this](error_code ec) {
    bg_.pending = false;
    pollfd p{sock_.native_handle(), 0, 0};
    if (!ec && ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) {
      peer_ = Peer::gone;
      cancelRequest();
    }
    if (work_->bgWait) work_->bgWait->cancel();
  });
}

// Sends the interim reply if nothing of the reply has gone out and nothing sent
// before is still unacknowledged (so the few bytes surely go out whole).
bool Conn::sendProbe() {
  if (!curCtx_ || !curWriter_ || curWriter_->flushed()) return false;
  int unsent = 0;
  if (::ioctl(sock_.native_handle(), SIOCOUTQ, &unsent) != 0 || unsent != 0) return false;
  static constexpr std::string_view probe = "HTTP/1.1 102 Processing\r\n\r\n";
  return ::send(sock_.native_handle(), probe.data(), probe.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(probe.size());
}

net::awaitable<void> Conn::stopBackgroundRead() {
  if (!bg_.pending) co_return;
  bg_.stopping = true;
  auto& wake = work_->bgWait;
  if (!wake) wake.emplace(sock_.get_executor());
  error_code ignored;
  sock_.cancel(ignored);
  if (work_->probe) work_->probe->cancel();
  while (bg_.pending) {
    wake->expires_at(net::steady_timer::time_point::max());
    co_await wake->async_wait(kTuple);
  }
  bg_.stopping = false;
}

// Reads and drops what the handler left of the body, up to kDrainLimit. False
// when the connection cannot be reused.
net::awaitable<bool> Conn::drainBody() {
  if (bodyRead_ || work_->parser->is_done()) co_return true;
  if (input_ != Input::open) co_return false;
  if (continue_ == Continue::owed) co_return false;  // the client may never send it
  uint64_t dropped = 0;
  while (!work_->parser->is_done()) {
    if (dropped > kDrainLimit) co_return false;
    work_->parser->out = scratch();
    work_->parser->outSize = kScratchSize;
    auto [ec, used] = co_await parseSome();
    dropped += kScratchSize - work_->parser->outSize;
    work_->parser->out = nullptr;
    work_->parser->outSize = 0;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      stopReading();
      co_return false;
    }
  }
  bodyRead_ = true;
  co_return true;
}

// Feeds the buffered bytes to the parser. True when that settled the step:
// progress (the header, a chunk header, body bytes), the end of the message,
// no room left for body bytes (need_buffer) or an error, all in out.ec; false
// when the parser needs more bytes. Beast counts neither chunk-size lines (with
// their extensions) nor trailers against any limit, so they are counted here,
// before the buffer grows past them.
bool Conn::feed(Parsed& out) {
  auto& b = work_->buf;
  auto& p = *work_->parser;
  if (!p.got_some()) {
    // Empty lines before a request line are skipped, a bounded number of them.
    for (;;) {
      std::string_view in(static_cast<const char*>(b.data().data()), b.size());
      size_t eol = in.starts_with("\r\n") ? 2 : in.starts_with("\n") ? 1 : 0;
      if (eol == 0) {
        if (in.empty() || in == "\r") return false;  // more bytes decide
        break;
      }
      if (++emptyLines_ > kLeadingEmptyLines) {
        out.ec = bhttp::error::bad_method;
        return true;
      }
      b.consume(eol);
    }
  }
  p.putting = {static_cast<const char*>(b.data().data()), b.size()};
  size_t used = p.put(b.data(), out.ec);
  // A put() that ends a chunked body took the last chunk and its trailers whole.
  if (!out.ec && p.is_done() && p.chunked() && used - chunkEnd(p.putting) > sh_->headerLimit)
    out.ec = makeErrorCode(FramingError::trailersTooLarge);
  b.consume(used);
  out.used += used;
  if (out.ec == bhttp::error::need_more) out.ec = framingOverLimit();
  else if (!out.ec) return true;
  if (out.ec.category() == framingCategory()) input_ = Input::overLimit;
  return bool(out.ec);
}

// Where the next read goes. A header is read into a buffer that grows only as
// far as the header needs; body bytes are read kReadSize at a time, so that a
// streamed body takes few reads. Empty when the buffer is full.
size_t Conn::readWant() const {
  auto& b = work_->buf;
  const size_t room = b.max_size() - b.size();
  const size_t want = work_->parser->is_header_done() ? kReadSize : std::max<size_t>(512, b.capacity() - b.size());
  return std::min({want, kReadSize, room});
}

net::mutable_buffer Conn::readSpace() {
  const size_t want = readWant();
  if (want == 0) return {};
  return work_->buf.prepare(want);
}

void Conn::startHeader() {
  emptyLines_ = 0;
  headerSeq_ = nextHeaderSeq();
}

// Charges what the next read of a header would make the buffer grow to, past
// kHeaderFree. False when this connection was chosen to close instead.
bool Conn::chargeRead() {
  if (headerEvicted()) return false;
  auto& b = work_->buf;
  if (work_->parser->is_header_done()) return true;
  const size_t len = b.size(), cap = b.capacity(), want = readWant();
  // What Beast's flat buffer grows to when the read does not fit.
  const size_t newCap = want > cap - len ? std::min(b.max_size(), std::max(2 * len, len + want)) : cap;
  const size_t held = hb_ ? hb_->charged : 0;
  if (newCap <= kHeaderFree + held) return true;
  if (!hb_) {
    hb_ = std::make_shared<HeaderSlot>();
    hb_->ex = sock_.get_executor();
    hb_->seq = headerSeq_;
    hb_->conn = this;
  }
  return chargeHeader(hb_, newCap - kHeaderFree - held);
}

// The header is complete (or the connection ends): its charge goes back, and
// a buffer that grew for it is given back too.
void Conn::endHeader() {
  if (!hb_) return;
  hb_->conn = nullptr;
  releaseHeader(*hb_);
  hb_.reset();
  if (work_ && work_->buf.capacity() > kMappedBuffer && work_->buf.size() < kMappedBuffer / 2)
    work_->buf.shrink_to_fit();
}

void Conn::endOfStream(Parsed& out) {
  if (!work_->parser->got_some()) out.ec = bhttp::error::end_of_stream;
  else work_->parser->put_eof(out.ec);  // the end of a body without framing, or partial_message
}

// Right after the socket was reported readable the bytes are there: one read
// in place and one feed, without a turn of the event loop. True when that
// settled the step; otherwise parseSome goes on from here.
bool Conn::parseInPlace(Parsed& out) {
  readable_ = false;
  if (!chargeRead()) return false;
  auto into = readSpace();
  if (into.size() == 0) return false;
  ssize_t r = ::recv(sock_.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
  if (r > 0) {
    work_->buf.commit(size_t(r));
    return feed(out);
  }
  if (r == 0) {
    endOfStream(out);
    return true;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
  out.ec = error_code(errno, boost::system::system_category());
  return true;
}

// Feeds the buffered bytes to the parser (unless `fed` says that was done),
// reading from the socket whenever it needs more, until the step is settled
// (see feed).
net::awaitable<Conn::Parsed> Conn::parseSome(Parsed out, bool fed) {
  bool haveData = !fed && work_->buf.size() > 0;
  for (;;) {
    if (haveData && feed(out)) co_return out;
    if (!chargeRead()) {
      out.ec = makeErrorCode(FramingError::headerEvicted);
      co_return out;
    }
    auto into = readSpace();
    if (into.size() == 0) {
      out.ec = bhttp::error::buffer_overflow;
      co_return out;
    }
    // The background read already met the end of the stream: nothing more comes.
    if (peer_ == Peer::doneSending) {
      endOfStream(out);
      co_return out;
    }
    auto [ec, n] = co_await sock_.async_read_some(into, kTuple);
    work_->buf.commit(n);
    if (ec && headerEvicted()) {
      out.ec = makeErrorCode(FramingError::headerEvicted);
      co_return out;
    }
    if (ec == net::error::eof) {
      endOfStream(out);
      co_return out;
    }
    if (ec) {
      out.ec = ec;
      co_return out;
    }
    haveData = true;
  }
}

// Called when the parser needs more bytes in a chunked body: what it has not
// consumed is one incomplete chunk-size line (after the CRLF that ended the
// chunk before), or the last chunk with its trailers, which Beast keeps whole
// until their final CRLF.
error_code Conn::framingOverLimit() const {
  if (!work_->parser->is_header_done() || !work_->parser->chunked()) return {};
  std::string_view pending(static_cast<const char*>(work_->buf.data().data()), work_->buf.size());
  pending.remove_prefix(chunkEnd(pending));
  if (pending.size() >= kChunkLineLimit && pending.substr(0, kChunkLineLimit).find("\r\n") == std::string_view::npos)
    return makeErrorCode(FramingError::chunkLineTooLong);
  if (pending.size() >= sh_->headerLimit) return makeErrorCode(FramingError::trailersTooLarge);
  return {};
}

}  // namespace bucketdesk::http::internal
