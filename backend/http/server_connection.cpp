// The connection loop: serves the requests of a connection one after the other
// while their bytes are at hand, refuses framings that could smuggle a request,
// and between requests leaves the socket waiting for readability with its
// buffers handed back to the thread.
#include <execinfo.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <cstdlib>

#include "http/server_internal.hpp"
#include "http/server_target.hpp"
#include "text/ascii.hpp"
#include "text/log.hpp"

namespace bucketdesk::http::internal {

namespace {

std::string stackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  char** syms = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += "\n\t";
    out += syms ? syms[i] : "?";
  }
  std::free(syms);
  return out;
}

}  // namespace

net::awaitable<void> Conn::replyError(int status, std::string_view text) {
  std::string msg = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, text, text.size() + 4, fmt::format("{} {}", status, text));
  co_await net::async_write(sock_, net::buffer(msg), kTuple);
}

// Closes after a reply that may have left unread bytes behind: the sending side
// shuts first and what the client still sends is read away for half a second
// (bounded by time, not bytes: a client that floods would otherwise get the reset
// at once), so its kernel does not answer our close with a reset that destroys
// the reply before the client has read it.
net::awaitable<void> Conn::lingeringClose() {
  if (input_ == Input::ended || peer_ == Peer::gone) co_return;
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  net::steady_timer t(sock_.get_executor(), until);
  // The timer ends a read that waits; the clock ends a flood whose reads never
  // wait. The timer's handler may run after this frame is gone; it touches the
  // socket only while `alive` says the frame is still here.
  auto alive = std::make_shared<bool>(true);
  t.async_wait([this, alive](error_code e) {
    if (!e && *alive) {
      error_code ig;
      sock_.cancel(ig);
    }
  });
  while (std::chrono::steady_clock::now() < until) {
    auto [e, n] = co_await sock_.async_read_some(net::buffer(scratch(), kScratchSize), kTuple);
    if (e) break;
  }
  *alive = false;
  t.cancel();
}

void Conn::takeWork() {
  auto& spares = spareWork();
  if (spares.empty()) {
    work_ = std::make_unique<Work>();
  } else {
    work_ = std::move(spares.back());
    spares.pop_back();
  }
  work_->buf.max_size(sh_->bufferMax());
}

void Conn::releaseWork() {
  endHeader();
  if (!work_) return;
  auto& w = *work_;
  w.parser.reset();
  w.buf.clear();
  // Spares stay small: whatever grew for a large header, body or reply is freed.
  if (w.buf.capacity() > kSpareBuffer) w.buf.shrink_to_fit();
  if (w.head.capacity() > kSpareText) std::string().swap(w.head);
  if (w.reply.capacity() > kSpareText) std::string().swap(w.reply);
  w.head.clear();
  w.reply.clear();
  auto& spares = spareWork();
  if (spares.size() < kSpareWorks) spares.push_back(std::move(work_));
  work_.reset();
}

// Leaves the connection waiting for its next request with nothing but this
// object and one wait on the socket; its buffers go back to the thread.
void Conn::waitForRequest(std::unique_ptr<Conn> self) {
  Conn& c = *self;
  c.releaseWork();
  c.waiting_ = true;
  c.sock_.async_wait(tcp::socket::wait_read, [self = std::move(self)](error_code ec) mutable {
    self->waiting_ = false;
    if (ec) return;  // dropping `self` closes the socket
    self->readable_ = true;
    auto ex = self->sock_.get_executor();
    try {
      net::co_spawn(ex, serve(std::move(self)), net::detached);
    } catch (const std::exception&) {
      // Out of memory: this connection is dropped, the service goes on.
    }
  });
}

// Serves requests while their bytes are at hand, then goes back to waiting.
net::awaitable<void> Conn::serve(std::unique_ptr<Conn> self) {
  Conn& c = *self;
  bool keep = false, failed = false;
  try {
    c.takeWork();
    do {
      auto& parser = c.work_->parser.emplace();
      parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(c.sh_->headerLimit, UINT32_MAX)));
      parser.body_limit(boost::none);
      c.startHeader();
      Parsed head;
      const bool inPlace = c.readable_;
      if (!(inPlace && c.parseInPlace(head))) head = co_await c.parseSome(head, inPlace);
      auto [ec, n] = head;
      if (!ec && !parser.is_header_done()) ec = bhttp::error::partial_message;
      // The parser's own limit check is approximate (it may let a block a
      // little over the limit through); `n` is the exact size of the header
      // block. A full buffer can only mean a header block over the limit too.
      if (ec == bhttp::error::buffer_overflow || (!ec && n > c.sh_->headerLimit)) ec = bhttp::error::header_limit;
      if (!ec) {
        c.endHeader();
        c.served_ = true;
        keep = co_await c.serveOne();
        if (keep && c.home_.draining) {
          // Closed after its reply; what the client still sends is read away
          // first so that the close does not reset the reply.
          keep = false;
          co_await c.lingeringClose();
        }
      } else {
        keep = false;
        c.endHeader();
        if (ec == makeErrorCode(FramingError::headerEvicted)) {
          // Closed to make room in the header budget: what it sent goes first.
          c.work_->buf.clear();
          c.work_->buf.shrink_to_fit();
          co_await c.replyError(408, "Request Timeout");
          co_await c.lingeringClose();
        } else if (ec == bhttp::error::header_limit) {
          co_await c.replyError(431, "Request Header Fields Too Large");
          co_await c.lingeringClose();
        } else if (!quietError(ec)) {
          co_await c.replyError(400, "Bad Request");
          co_await c.lingeringClose();
        }
      }
    } while (keep && c.work_->buf.size() > 0);
  } catch (const std::exception&) {
    // Only allocation failures get here; the connection is dropped, the
    // service goes on.
    keep = false;
    failed = true;
  }
  if (keep) {
    try {
      waitForRequest(std::move(self));
    } catch (const std::exception&) {
    }
    co_return;
  }
  if (failed) {
    // A background read may still be writing into the buffer: end it, and
    // let the buffers go with the connection rather than to the spares.
    try {
      co_await c.stopBackgroundRead();
    } catch (const std::exception&) {
    }
    c.work_.reset();
  }
  c.releaseWork();
  error_code ignored;
  c.sock_.shutdown(tcp::socket::shutdown_both, ignored);
  c.sock_.close(ignored);
}

void Conn::drain(bool idleToo) {
  if (waiting_) {
    // A request that already arrived is served (with a close after it) when
    // the wait reports it; otherwise the wait ends and the connection with it.
    error_code ec;
    if ((served_ || idleToo) && sock_.available(ec) == 0) sock_.cancel(ec);
  } else if (curWriter_) {
    curWriter_->endConnectionAfter();
  }
}

// Framings that the parser lets through but that could split one request into
// two on the way here: 400, or 501 for a coding under the chunks that this
// server cannot undo; 0 when the framing is sound.
int Conn::framingRefusal(const RequestParser& ps) {
  const unsigned version = ps.version;
  if (version != 10 && version != 11) return 400;
  if (ps.transferEncodings.empty()) return 0;
  std::vector<std::string_view> codings;
  for (std::string_view v : ps.transferEncodings) {
    while (true) {
      size_t comma = v.find(',');
      auto c = text::trimBlanks(v.substr(0, comma));
      if (!c.empty()) codings.push_back(c);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  if (ps.hasContentLength || version == 10 || codings.empty() || !text::iequalsASCII(codings.back(), "chunked"))
    return 400;
  if (codings.size() == 1) return 0;
  for (size_t i = 0; i + 1 < codings.size(); ++i)
    if (text::iequalsASCII(codings[i], "chunked")) return 400;
  return 501;
}

// Moves what the parser read into the Request a handler sees.
void Conn::fillRequest(ConnRequest& req, TargetParts tp) {
  auto& ps = *work_->parser;
  req.method = std::move(ps.method);
  req.target = std::move(ps.target);
  req.version = ps.version;
  req.path = std::move(tp.path);
  req.rawPath = std::move(tp.rawPath);
  req.rawQuery = std::move(tp.rawQuery);
  req.header = HeaderMap::fromList(std::move(ps.fields));
  req.remoteAddr = remoteAddr_;
  req.contentLength = ps.chunked() ? -1 : int64_t(ps.content_length().value_or(0));
}

namespace {

// HTTP/1.1 keeps the connection unless asked not to; HTTP/1.0 only when asked to.
bool wantsKeepAlive(const Request& req) {
  bool askedClose = false, askedKeep = false;
  if (auto* v = req.header.values("Connection"))
    for (auto& s : *v) {
      askedClose = askedClose || hasToken(s, "close");
      askedKeep = askedKeep || hasToken(s, "keep-alive");
    }
  return !askedClose && (req.version == 11 || askedKeep);
}

}  // namespace

// OPTIONS * is answered here, never by the handler chain.
net::awaitable<bool> Conn::answerOptionsStar(unsigned version, bool keepAlive) {
  bodyRead_ = false;
  continue_ = Continue::notAsked;
  bool drained = co_await drainBody();
  if (input_ == Input::overLimit) {
    co_await replyError(400, "Bad Request");
    co_await lingeringClose();
    co_return false;
  }
  const bool keep = keepAlive && drained;
  std::string out = fmt::format("HTTP/1.{} 200 OK\r\nContent-Length: 0\r\nDate: {}\r\n{}\r\n", version == 11 ? 1 : 0,
                                httpDate(), !keep && version == 11 ? "Connection: close\r\n"
                                            : keep && version == 10 ? "Connection: keep-alive\r\n"
                                                                    : "");
  auto [ec, n] = co_await net::async_write(sock_, net::buffer(out), kTuple);
  bodyRead_ = false;
  co_return !ec && keep;
}

// Runs the handler chain; false when it threw (logged with a stack trace, and
// the connection ends: what the handler left behind cannot be trusted).
net::awaitable<bool> Conn::runHandler(ConnWriter& w, ConnRequest& req) {
  std::string what;
  try {
    co_await sh_->handler(w, req);
    co_return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  logLine(fmt::format("http: panic serving {}: {}{}", remoteAddr_, what, stackTrace()));
  co_return false;
}

// After the handler: the request's context ends, the background read stops,
// and what the handler left of the body is drained when the connection is
// kept. False when the connection ends.
net::awaitable<bool> Conn::endExchange(ConnWriter& w, ConnRequest& req) {
  req.ctx.cancel();
  curCtx_ = nullptr;
  co_await stopBackgroundRead();
  curWriter_ = nullptr;
  bool keep = !w.closeAfter() && peer_ != Peer::gone;
  if (keep && !co_await drainBody()) keep = false;
  if (!keep && peer_ != Peer::gone && (!work_->parser->is_done() || input_ == Input::overLimit))
    co_await lingeringClose();
  co_return keep;
}

// Serves one request whose header is parsed. False when the connection ends.
net::awaitable<bool> Conn::serveOne() {
  auto& ps = *work_->parser;
  const unsigned version = ps.version;

  int reject = framingRefusal(ps);
  // Two Host lines leave open which one names the host: the host check and
  // a proxy in front could each read a different one.
  if (!reject && ps.hostFields > 1) reject = 400;
  std::optional<TargetParts> tp;
  if (!reject) {
    tp = parseRequestTarget(ps.method, ps.target);
    if (!tp) reject = 400;
  }
  if (reject) {
    if (reject == 501) co_await replyError(501, "Not Implemented");
    else co_await replyError(400, "Bad Request");
    co_await lingeringClose();
    co_return false;
  }

  ConnRequest req(*this);
  fillRequest(req, std::move(*tp));
  const bool keepAlive = wantsKeepAlive(req);
  if (req.target == "*" && req.method == "OPTIONS") co_return co_await answerOptionsStar(version, keepAlive);

  const bool expectsContinue =
      version == 11 && text::iequalsASCII(text::trimBlanks(req.header.get("Expect")), "100-continue");
  continue_ = expectsContinue ? Continue::owed : Continue::notAsked;
  bodyRead_ = false;

  req.ctx = Context::child(Context(), sock_.get_executor());
  curCtx_ = &req.ctx;
  ConnWriter w(*this, req);
  curWriter_ = &w;
  curVersion_ = version;
  if (!keepAlive) w.closeAfterReply();
  if (work_->parser->is_done()) bodyDone();

  if (!co_await runHandler(w, req)) {
    req.ctx.cancel();
    curCtx_ = nullptr;
    co_await stopBackgroundRead();
    curWriter_ = nullptr;
    co_return false;
  }
  co_await w.finish();
  co_return co_await endExchange(w, req);
}

}  // namespace bucketdesk::http::internal
