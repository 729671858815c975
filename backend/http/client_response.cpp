// The reply reader: a reply's header lookups and its body in pieces, read
// straight from the socket when the reply declares its length and through
// Beast's parser when it is chunked or delimited by the close.
#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http/client_internal.hpp"
#include "text/ascii.hpp"

namespace bucketdesk::http {

namespace internal {

namespace {

// Body reads on a plain socket are tried in place while bytes are waiting, at
// most this many in a row: the next one goes through the event loop so other
// connections of the thread get their turn.
constexpr int kInlineReads = 16;

Error cutError(const error_code& ec) {
  if (ec == net::error::eof || ec == ssl::error::stream_truncated || ec == bhttp::error::partial_message ||
      ec == bhttp::error::end_of_stream)
    return Error::make("unexpected EOF", errc::unexpectedEOF);
  return Error::make(ec.message());
}

class ResponseImpl final : public Response {
 public:
  ResponseImpl(Context ctx, std::unique_ptr<ClientConn> c, std::unique_ptr<ReplyParser> p, PoolSlot slot)
      : ctx_(std::move(ctx)), conn_(std::move(c)), parser_(std::move(p)), slot_(std::move(slot)) {
    status = static_cast<int>(parser_->get().result_int());
    keepAlive_ = parser_->get().keep_alive();
    if (parser_->is_done()) {
      mode_ = Mode::done;
    } else if (auto cl = parser_->content_length(); cl && !parser_->chunked()) {
      mode_ = Mode::direct;
      remaining_ = *cl;  // at most 2^63-1: send() refuses more
      length_ = static_cast<int64_t>(*cl);
    } else {
      mode_ = Mode::parser;
      if (!parser_->chunked()) keepAlive_ = false;  // delimited by the close
    }
    if (mode_ == Mode::done) {
      release();
    } else {
      ClientConn* raw = conn_.get();
      reg_ = ctx_.onDone([raw] { raw->cancel(); });
    }
  }
  ~ResponseImpl() override { close(); }

  std::optional<std::string> header(std::string_view name) const override {
    auto& h = parser_->get();
    auto it = h.find(name);
    if (it == h.end()) return std::nullopt;
    return std::string(it->value());
  }
  std::vector<std::pair<std::string, std::string>> headersWithPrefix(std::string_view prefix) const override {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : parser_->get()) {
      std::string name(f.name_string());
      for (char& ch : name) ch = text::toLowerASCII(ch);
      if (name.starts_with(prefix)) out.emplace_back(std::move(name), std::string(f.value()));
    }
    return out;
  }
  std::optional<int64_t> contentLength() const override {
    if (mode_ == Mode::direct || (mode_ == Mode::done && parser_->content_length()))
      return length_ >= 0 ? std::optional<int64_t>(length_) : std::optional<int64_t>(0);
    return std::nullopt;
  }

  net::awaitable<Result<size_t>> read(net::mutable_buffer buf) override {
    if (err_) co_return Result<size_t>{0, err_};
    if (mode_ == Mode::done) co_return Result<size_t>{};
    if (ctx_.done()) co_return fail(ctx_.err());
    if (buf.size() == 0) co_return Result<size_t>{};
    if (mode_ == Mode::direct) co_return co_await readDirect(buf);
    co_return co_await readParsed(buf);
  }

  void close() override {
    if (mode_ != Mode::done || conn_) drop();
  }

 private:
  enum class Mode { direct, parser, done };

  // A body of a declared length, read from the socket without the parser.
  net::awaitable<Result<size_t>> readDirect(net::mutable_buffer buf) {
    if (remaining_ == 0) {
      release();
      co_return Result<size_t>{};
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), remaining_));
    size_t n = 0;
    if (conn_->buf.size() > 0) {  // body bytes that came in with the header
      n = net::buffer_copy(net::buffer(buf.data(), want), conn_->buf.data());
      conn_->buf.consume(n);
    } else if (ssize_t got = inlineRead(buf.data(), want); got > 0) {
      n = static_cast<size_t>(got);
    } else {
      // Nothing waiting, the end, or an error: Asio waits for the socket and
      // reports the outcome in its own terms.
      auto target = net::buffer(buf.data(), want);
      auto [ec, count] = co_await conn_->visit([&](auto& s) { return s.async_read_some(target, kTuple); });
      n = count;
      if (Result<size_t> failed; readFailed(ec, n, failed)) co_return failed;
    }
    remaining_ -= n;  // n <= want <= remaining_
    if (remaining_ == 0 && !err_) release();
    co_return Result<size_t>{n, Error()};
  }

  // Chunked, or delimited by the close of the connection.
  net::awaitable<Result<size_t>> readParsed(net::mutable_buffer buf) {
    auto& body = parser_->get().body();
    body.data = buf.data();
    body.size = buf.size();
    body.more = true;
    auto [ec, ignored] =
        co_await conn_->visit([&](auto& s) { return bhttp::async_read(s, conn_->buf, *parser_, kTuple); });
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t n = buf.size() - body.size;
    if (Result<size_t> failed; readFailed(ec, n, failed)) co_return failed;
    if (err_) co_return Result<size_t>{n, Error()};
    if (parser_->is_done()) release();
    if (n == 0 && mode_ != Mode::done) co_return fail(Error::make("unexpected EOF", errc::unexpectedEOF));
    co_return Result<size_t>{n, Error()};
  }

  // A read that skips the event loop: bytes already waiting on a plain socket,
  // or <= 0 when there are none (or the turn is up).
  ssize_t inlineRead(void* p, size_t n) {
    if (conn_->isTLS() || inlineLeft_ <= 0) {
      inlineLeft_ = kInlineReads;
      return -1;
    }
    ssize_t got = ::recv(conn_->socket().native_handle(), p, n, MSG_DONTWAIT);
    if (got > 0) --inlineLeft_;
    return got;
  }

  // Settles a socket read that got `n` bytes and `ec`: true, with `out` set,
  // when the read fails now (the context ended, or nothing came before a
  // cut); a cut after some bytes is kept for the next read.
  bool readFailed(const error_code& ec, size_t n, Result<size_t>& out) {
    if (ctx_.done()) {
      out = fail(ctx_.err());
      return true;
    }
    if (!ec) return false;
    if (n == 0) {
      out = fail(cutError(ec));
      return true;
    }
    err_ = cutError(ec);  // deliver what came, fail on the next read
    drop();
    return false;
  }

  Result<size_t> fail(Error e) {
    err_ = e;
    drop();
    return {0, std::move(e)};
  }

  // The body was read to its end: the connection may serve the next request.
  void release() {
    mode_ = Mode::done;
    reg_.reset();
    if (conn_ && keepAlive_ && conn_->buf.size() == 0 && !ctx_.done() && slot_.pool)
      slot_.pool->put(slot_.key, std::move(conn_), slot_.maxIdle);
    conn_.reset();
  }

  void drop() {
    mode_ = Mode::done;
    reg_.reset();
    if (conn_) {
      conn_->close();
      conn_.reset();
    }
  }

  Context ctx_;
  std::unique_ptr<ClientConn> conn_;
  std::unique_ptr<ReplyParser> parser_;
  PoolSlot slot_;
  Context::Registration reg_;
  Mode mode_ = Mode::done;
  bool keepAlive_ = false;
  uint64_t remaining_ = 0;
  int64_t length_ = -1;
  int inlineLeft_ = kInlineReads;
  Error err_;
};

}  // namespace

std::unique_ptr<Response> makeResponse(Context ctx, std::unique_ptr<ClientConn> c, std::unique_ptr<ReplyParser> parser,
                                       PoolSlot slot) {
  return std::make_unique<ResponseImpl>(std::move(ctx), std::move(c), std::move(parser), std::move(slot));
}

}  // namespace internal

boost::asio::awaitable<Result<std::string>> Response::readAll(size_t limit) {
  std::string out;
  if (auto cl = contentLength(); cl && *cl > 0 && static_cast<uint64_t>(*cl) <= limit)
    out.reserve(static_cast<size_t>(*cl));
  char buf[16 * 1024];
  for (;;) {
    auto r = co_await read(boost::asio::buffer(buf));
    if (!r.ok()) co_return Result<std::string>{{}, r.err};
    if (r.value == 0) break;
    if (out.size() + r.value > limit) {
      close();
      co_return Result<std::string>{{}, Error::make(fmt::format("http: response body larger than {} bytes", limit))};
    }
    out.append(buf, r.value);
  }
  co_return Result<std::string>{std::move(out), Error()};
}

}  // namespace bucketdesk::http
