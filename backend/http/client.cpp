#include "http/client.hpp"

#include "text/line_break.hpp"
#include "text/text.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstring>
#include <deque>
#include <unordered_map>

namespace bucketdesk::http {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr size_t kHeaderLimit = 1 << 20;
constexpr size_t kBodyScratch = 64 * 1024;
// Body reads on a plain socket are tried in place while bytes are waiting, at
// most this many in a row: the next one goes through the event loop so other
// connections of the thread get their turn.
constexpr int kInlineReads = 16;

struct Conn {
  explicit Conn(const net::any_io_executor& ex) : plain(ex) {}
  tcp::socket plain;                             // unused once tls owns the socket
  std::unique_ptr<ssl::stream<tcp::socket>> tls;
  boost::beast::flat_buffer buf;
  std::chrono::steady_clock::time_point idleSince;

  tcp::socket& lowest() { return tls ? tls->next_layer() : plain; }
  // Called when the request's context ends. Cancelling alone stops only the
  // operation pending at that moment; the shutdown makes every later read or
  // write on the socket fail at once, so no step can start afresh and wait.
  void cancel() {
    error_code ec;
    lowest().cancel(ec);
    lowest().shutdown(tcp::socket::shutdown_both, ec);
  }
  // True when the peer has neither closed nor sent anything while the
  // connection sat idle (anything it sent unasked means it is done with us).
  bool looksAlive() {
    if (buf.size() != 0) return false;
    char b;
    ssize_t n = ::recv(lowest().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

// Idle connections of one io_context: only that context's thread touches it.
class PoolService : public net::execution_context::service {
 public:
  using key_type = PoolService;
  static inline net::execution_context::id id;
  explicit PoolService(net::execution_context& ctx) : net::execution_context::service(ctx) {}

  void shutdown() override {
    for (auto& [k, q] : idle_)
      for (auto& c : q) {
        error_code ec;
        c->lowest().close(ec);
      }
    idle_.clear();
  }

  std::unique_ptr<Conn> take(const std::string& key, std::chrono::steady_clock::duration maxIdle) {
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& q = it->second;
    auto now = std::chrono::steady_clock::now();
    while (!q.empty()) {
      auto c = std::move(q.back());  // the most recently used is the likeliest alive
      q.pop_back();
      if (now - c->idleSince < maxIdle && c->looksAlive()) return c;
    }
    return nullptr;
  }

  void put(const std::string& key, std::unique_ptr<Conn> c, size_t maxIdle) {
    auto& q = idle_[key];
    c->idleSince = std::chrono::steady_clock::now();
    q.push_back(std::move(c));
    while (q.size() > maxIdle) q.pop_front();
  }

 private:
  std::unordered_map<std::string, std::deque<std::unique_ptr<Conn>>> idle_;
};

// Looked up per request (a short lock inside Asio): caching it by the
// context's address would go stale when a context is destroyed and another
// one takes its place.
PoolService& poolFor(const net::any_io_executor& ex) {
  return net::use_service<PoolService>(net::query(ex, net::execution::context));
}

std::string ioText(const error_code& ec) {
  if (ec == net::error::eof || ec == ssl::error::stream_truncated || ec == bhttp::error::end_of_stream) return "EOF";
  return ec.message();
}

// The text of a failed request: the method with one capital, the URL in quotes,
// the cause ("Get \"http://host/path\": cause").
std::string urlErrorText(const OutgoingRequest& req, std::string_view cause) {
  std::string op = text::toLowerASCII(req.method);
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  bool defaultPort = (req.scheme == "https" && req.port == 443) || (req.scheme == "http" && req.port == 80);
  std::string host = req.host.find(':') != std::string::npos ? "[" + req.host + "]" : req.host;
  if (!defaultPort) host += fmt::format(":{}", req.port);
  return fmt::format("{} \"{}://{}{}\": {}", op, req.scheme, host, req.target, cause);
}

struct Step {
  Error err;
  bool gotReplyBytes = false;
  bool local = false;  // failed on our side (the body source), not on the wire
};

}  // namespace

struct Client::Impl {
  ClientOptions opts;
  ssl::context sslCtx{ssl::context::tls_client};
  uint64_t id;

  explicit Impl(ClientOptions o) : opts(std::move(o)) {
    static std::atomic<uint64_t> nextId{1};
    id = nextId.fetch_add(1);
  }

  std::string poolKey(const OutgoingRequest& req, const ProxyURL* proxy) const {
    if (proxy) return fmt::format("{}|{}|{}|{}|via {}", id, req.scheme, req.host, req.port, proxy->display());
    return fmt::format("{}|{}|{}|{}", id, req.scheme, req.host, req.port);
  }
  const ProxyURL* proxyFor(const OutgoingRequest& req) const {
    return opts.proxy ? opts.proxy->select(req.scheme, req.host, req.port) : nullptr;
  }

  net::awaitable<Result<std::unique_ptr<Conn>>> dial(const Context& ctx, const OutgoingRequest& req,
                                                     const ProxyURL* proxy);
};

namespace {

// Writes the request line, the header block and the body in pieces; stops
// before the next piece once the context has ended.
template <class Stream>
net::awaitable<Step> writeRequest(Stream& s, const Context& ctx, const OutgoingRequest& req,
                                  const ProxyURL* proxy = nullptr) {
  std::string head;
  head.reserve(256 + req.target.size());
  // Plain http through a proxy: the target goes in absolute form.
  head.append(req.method).append(" ");
  if (proxy)
    head.append(absoluteTarget(req.host, req.port, req.target));
  else
    head.append(req.target);
  head.append(" HTTP/1.1\r\n");
  for (auto& [k, v] : req.headers) head.append(k).append(": ").append(v).append("\r\n");
  if (proxy && !proxy->authorization.empty())
    head.append("Proxy-Authorization: ").append(proxy->authorization).append("\r\n");
  if (req.bodyLength > 0 || req.method == "PUT" || req.method == "POST")
    head.append(fmt::format("Content-Length: {}\r\n", req.bodyLength));
  head.append("\r\n");

  std::vector<char> scratch;
  int64_t off = 0;
  bool headSent = false;
  while (!headSent || off < req.bodyLength) {
    if (ctx.done()) co_return Step{ctx.err()};
    std::span<const char> piece;
    if (off < req.bodyLength) {
      if (!req.body) co_return Step{Error::make("http: request body missing"), false, true};
      if (scratch.empty()) scratch.resize(static_cast<size_t>(std::min<int64_t>(kBodyScratch, req.bodyLength)));
      size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(scratch.size()), req.bodyLength - off));
      auto r = req.body(off, std::span<char>(scratch.data(), want));
      if (!r.ok()) co_return Step{r.err, false, true};
      if (r.value.empty() || r.value.size() > want)
        co_return Step{Error::make("http: request body shorter than its Content-Length"), false, true};
      piece = r.value;
      if (ctx.done()) co_return Step{ctx.err()};  // the body source may take a while
    }
    std::array<net::const_buffer, 2> bufs{
        headSent ? net::const_buffer() : net::buffer(head), net::buffer(piece.data(), piece.size())};
    auto [ec, n] = co_await net::async_write(s, bufs, kTuple);
    if (ec) co_return Step{Error::make(ioText(ec))};
    headSent = true;
    off += static_cast<int64_t>(piece.size());
  }
  co_return Step{};
}

template <class Stream>
net::awaitable<Step> readHeader(Stream& s, Conn& c, bhttp::response_parser<bhttp::buffer_body>& p) {
  auto [ec, n] = co_await bhttp::async_read_header(s, c.buf, p, kTuple);
  if (ec) co_return Step{Error::make(ioText(ec)), p.got_some() || c.buf.size() > 0};
  co_return Step{};
}

class ResponseImpl final : public Response {
 public:
  ResponseImpl(Context ctx, std::unique_ptr<Conn> c, std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> p,
               PoolService* pool, std::string key, size_t maxIdle)
      : ctx_(std::move(ctx)), conn_(std::move(c)), parser_(std::move(p)), pool_(pool), key_(std::move(key)),
        maxIdle_(maxIdle) {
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
      Conn* raw = conn_.get();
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

  net::awaitable<std::pair<size_t, Error>> read(net::mutable_buffer buf) override {
    if (err_) co_return std::pair<size_t, Error>{0, err_};
    if (mode_ == Mode::done) co_return std::pair<size_t, Error>{0, Error()};
    if (ctx_.done()) co_return fail(ctx_.err());
    if (buf.size() == 0) co_return std::pair<size_t, Error>{0, Error()};
    if (mode_ == Mode::direct) {
      if (remaining_ == 0) {
        release();
        co_return std::pair<size_t, Error>{0, Error()};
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
        error_code ec;
        auto target = net::buffer(buf.data(), want);
        if (conn_->tls)
          std::tie(ec, n) = co_await conn_->tls->async_read_some(target, kTuple);
        else
          std::tie(ec, n) = co_await conn_->plain.async_read_some(target, kTuple);
        if (ctx_.done()) co_return fail(ctx_.err());
        if (ec) {
          if (n == 0) co_return fail(cutError(ec));
          err_ = cutError(ec);  // deliver what came, fail on the next read
          drop();
        }
      }
      remaining_ -= n;  // n <= want <= remaining_
      if (remaining_ == 0 && !err_) release();
      co_return std::pair<size_t, Error>{n, Error()};
    }
    // Chunked, or delimited by the close of the connection.
    auto& body = parser_->get().body();
    body.data = buf.data();
    body.size = buf.size();
    body.more = true;
    error_code ec;
    if (conn_->tls)
      std::tie(ec, std::ignore) = co_await bhttp::async_read(*conn_->tls, conn_->buf, *parser_, kTuple);
    else
      std::tie(ec, std::ignore) = co_await bhttp::async_read(conn_->plain, conn_->buf, *parser_, kTuple);
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t n = buf.size() - body.size;
    if (ctx_.done()) co_return fail(ctx_.err());
    if (ec) {
      if (n == 0) co_return fail(cutError(ec));
      err_ = cutError(ec);
      drop();
      co_return std::pair<size_t, Error>{n, Error()};
    }
    if (parser_->is_done()) release();
    if (n == 0 && mode_ != Mode::done) co_return fail(Error::make("unexpected EOF", ErrorKind::unexpectedEOF));
    co_return std::pair<size_t, Error>{n, Error()};
  }

  void close() override {
    if (mode_ != Mode::done || conn_) drop();
  }

 private:
  enum class Mode { direct, parser, done };

  // A read that skips the event loop: bytes already waiting on a plain socket,
  // or <= 0 when there are none (or the turn is up).
  ssize_t inlineRead(void* p, size_t n) {
    if (conn_->tls || inlineLeft_ <= 0) {
      inlineLeft_ = kInlineReads;
      return -1;
    }
    ssize_t got = ::recv(conn_->plain.native_handle(), p, n, MSG_DONTWAIT);
    if (got > 0) --inlineLeft_;
    return got;
  }

  static Error cutError(const error_code& ec) {
    if (ec == net::error::eof || ec == ssl::error::stream_truncated || ec == bhttp::error::partial_message ||
        ec == bhttp::error::end_of_stream)
      return Error::make("unexpected EOF", ErrorKind::unexpectedEOF);
    return Error::make(ec.message());
  }

  std::pair<size_t, Error> fail(Error e) {
    err_ = e;
    drop();
    return {0, std::move(e)};
  }

  // The body was read to its end: the connection may serve the next request.
  void release() {
    mode_ = Mode::done;
    reg_.reset();
    if (conn_ && keepAlive_ && conn_->buf.size() == 0 && !ctx_.done() && pool_)
      pool_->put(key_, std::move(conn_), maxIdle_);
    conn_.reset();
  }

  void drop() {
    mode_ = Mode::done;
    reg_.reset();
    if (conn_) {
      error_code ec;
      conn_->lowest().close(ec);
      conn_.reset();
    }
  }

  Context ctx_;
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> parser_;
  PoolService* pool_;
  std::string key_;
  size_t maxIdle_;
  Context::Registration reg_;
  Mode mode_ = Mode::done;
  bool keepAlive_ = false;
  uint64_t remaining_ = 0;
  int64_t length_ = -1;
  int inlineLeft_ = kInlineReads;
  Error err_;
};

}  // namespace

net::awaitable<Result<std::string>> Response::readAll(size_t limit) {
  std::string out;
  if (auto cl = contentLength(); cl && *cl > 0 && static_cast<uint64_t>(*cl) <= limit)
    out.reserve(static_cast<size_t>(*cl));
  char buf[16 * 1024];
  for (;;) {
    auto [n, err] = co_await read(net::buffer(buf));
    if (err) co_return Result<std::string>{{}, err};
    if (n == 0) break;
    if (out.size() + n > limit) {
      close();
      co_return Result<std::string>{{}, Error::make(fmt::format("http: response body larger than {} bytes", limit))};
    }
    out.append(buf, n);
  }
  co_return Result<std::string>{std::move(out), Error()};
}

net::awaitable<Result<std::unique_ptr<Conn>>> Client::Impl::dial(const Context& ctx, const OutgoingRequest& req,
                                                                 const ProxyURL* proxy) {
  using R = Result<std::unique_ptr<Conn>>;
  auto ex = co_await net::this_coro::executor;
  auto c = std::make_unique<Conn>(ex);
  tcp::resolver resolver(ex);
  // Through a proxy the TCP connection goes to the proxy, which resolves the host.
  const std::string& dialHost = proxy ? proxy->host : req.host;
  uint16_t dialPort = proxy ? proxy->port : req.port;
  std::string addr = dialHost.find(':') != std::string::npos ? fmt::format("[{}]:{}", dialHost, dialPort)
                                                             : fmt::format("{}:{}", dialHost, dialPort);

  // One time-out for resolving, connecting and the TLS handshake.
  struct Guard {
    bool finished = false;
    bool fired = false;
  };
  auto g = std::make_shared<Guard>();
  net::steady_timer timer(ex, opts.connectTimeout);
  Conn* raw = c.get();
  auto stopAll = [raw, &resolver] {
    resolver.cancel();
    raw->cancel();
  };
  timer.async_wait([g, stopAll](error_code ec) {
    if (ec || g->finished) return;
    g->fired = true;
    stopAll();
  });
  auto reg = ctx.onDone(stopAll);
  auto finish = [&](Error e) -> R {
    g->finished = true;
    timer.cancel();
    reg.reset();
    if (ctx.done()) return R{nullptr, ctx.err()};
    if (g->fired) return R{nullptr, Error::make(fmt::format("dial tcp {}: i/o timeout", addr))};
    if (e) return R{nullptr, e};
    return R{std::move(c), Error()};
  };

  error_code ec;
  auto ip = net::ip::make_address(dialHost, ec);
  if (!ec) {
    std::tie(ec) = co_await c->plain.async_connect(tcp::endpoint(ip, dialPort), kTuple);
  } else {
    auto [rec, results] = co_await resolver.async_resolve(dialHost, std::to_string(dialPort), kTuple);
    if (rec || g->fired || ctx.done())
      co_return finish(Error::make(fmt::format("dial tcp: lookup {}: {}", dialHost, rec.message())));
    std::tie(ec, std::ignore) = co_await net::async_connect(c->plain, results, kTuple);
  }
  if (ec || g->fired || ctx.done()) co_return finish(Error::make(fmt::format("dial tcp {}: connect: {}", addr, ec.message())));
  c->plain.set_option(tcp::no_delay(true), ec);

  if (proxy && req.scheme == "https") {
    Error te = co_await connectTunnel(c->plain, c->buf, req.host, req.port, *proxy);
    if (te || g->fired || ctx.done()) co_return finish(te ? te : Error::make("proxy CONNECT interrupted"));
    // Nothing may come before the TLS handshake's answer.
    if (c->buf.size() != 0)
      co_return finish(Error::make(fmt::format("proxyconnect tcp {}: unexpected bytes after the answer", proxy->display())));
  }

  if (req.scheme == "https") {
    c->tls = std::make_unique<ssl::stream<tcp::socket>>(std::move(c->plain), sslCtx);
    error_code ipEc;
    net::ip::make_address(req.host, ipEc);
    if (ipEc && !SSL_set_tlsext_host_name(c->tls->native_handle(), req.host.c_str()))
      co_return finish(Error::make(fmt::format("tls: cannot set server name {}", req.host)));
    c->tls->set_verify_mode(ssl::verify_peer);
    c->tls->set_verify_callback(ssl::host_name_verification(req.host));
    std::tie(ec) = co_await c->tls->async_handshake(ssl::stream_base::client, kTuple);
    if (ec || g->fired || ctx.done()) co_return finish(Error::make(fmt::format("tls handshake with {}: {}", addr, ec.message())));
  }
  co_return finish(Error());
}

Client::Client(ClientOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {
  error_code ec;
  impl_->sslCtx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  if (impl_->opts.caBundle.empty())
    impl_->sslCtx.set_default_verify_paths(ec);
  else
    impl_->sslCtx.load_verify_file(impl_->opts.caBundle, ec);
  if (ec) tlsErr_ = Error::make(fmt::format("tls: load CA certificates: {}", ec.message()));
}

Client::~Client() = default;

net::awaitable<Result<std::unique_ptr<Response>>> Client::send(const Context& ctx, const OutgoingRequest& req) {
  using R = Result<std::unique_ptr<Response>>;
  if (ctx.done()) co_return R{nullptr, ctx.err()};
  if (req.scheme != "http" && req.scheme != "https")
    co_return R{nullptr, Error::make(urlErrorText(req, fmt::format("unsupported protocol scheme \"{}\"", req.scheme)))};
  if (req.scheme == "https" && tlsErr_) co_return R{nullptr, Error::make(urlErrorText(req, tlsErr_.text()))};
  // The last guard against header injection: a value with a line break would
  // start a header (or a request) of its own. Only the name is told.
  for (const auto& [name, value] : req.headers)
    if (text::hasLineBreakOrNul(name) || text::hasLineBreakOrNul(value))
      co_return R{nullptr, Error::make(urlErrorText(
                               req, fmt::format("invalid header field value for {}, refused before sending",
                                                text::quote(name))))};

  auto ex = co_await net::this_coro::executor;
  PoolService& pool = poolFor(ex);
  const ProxyURL* proxy = impl_->proxyFor(req);
  std::string key = impl_->poolKey(req, proxy);
  const ProxyURL* absolute = proxy && req.scheme == "http" ? proxy : nullptr;

  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<Conn> c = round == 0 ? pool.take(key, impl_->opts.idleTimeout) : nullptr;
    bool reused = c != nullptr;
    if (!c) {
      auto d = co_await impl_->dial(ctx, req, proxy);
      if (!d.ok()) co_return R{nullptr, ctx.done() ? ctx.err() : Error::make(urlErrorText(req, d.err.text()))};
      c = std::move(d.value);
    }
    Conn* raw = c.get();
    auto reg = ctx.onDone([raw] { raw->cancel(); });
    // (No co_await inside ?: here: GCC 12 miscompiles the temporaries of that form.)
    Step st;
    if (c->tls)
      st = co_await writeRequest(*c->tls, ctx, req);
    else
      st = co_await writeRequest(c->plain, ctx, req, absolute);
    if (st.local || ctx.done()) {
      reg.reset();
      co_return R{nullptr, ctx.done() ? ctx.err() : st.err};
    }
    auto parser = std::make_unique<bhttp::response_parser<bhttp::buffer_body>>();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
    if (req.method == "HEAD") parser->skip(true);  // the reply's length describes a body it does not send
    // A peer may answer (an error, say) before taking the whole body; its reply still counts.
    Step hs;
    if (c->tls)
      hs = co_await readHeader(*c->tls, *c, *parser);
    else
      hs = co_await readHeader(c->plain, *c, *parser);
    reg.reset();
    if (ctx.done()) co_return R{nullptr, ctx.err()};
    if (!hs.err) {
      // Lengths are counted unsigned below; a length past 2^63-1 is no real
      // body (and would not fit the int64_t of contentLength()).
      if (auto cl = parser->content_length(); cl && *cl > static_cast<uint64_t>(INT64_MAX)) {
        error_code ec;
        c->lowest().close(ec);
        co_return R{nullptr, Error::make(urlErrorText(
                                 req, fmt::format("malformed HTTP response: bad Content-Length \"{}\"", *cl)))};
      }
      co_return R{std::make_unique<ResponseImpl>(ctx, std::move(c), std::move(parser), &pool, key,
                                                 impl_->opts.maxIdlePerHost),
                  Error()};
    }
    // A reused connection the peer had already given up on: try once more on a new one.
    if (reused && !hs.gotReplyBytes) continue;
    Error cause = st.err ? st.err : hs.err;
    co_return R{nullptr, Error::make(urlErrorText(req, cause.text()))};
  }
  co_return R{nullptr, Error::make(urlErrorText(req, "connection lost"))};  // not reached
}

}  // namespace bucketdesk::http
