// send(): checks a request, takes a pooled connection or dials one, writes the
// request and reads the reply's header, retrying once on a fresh connection
// when a pooled one turns out stale. A failure names the method and the URL
// before its cause ("Get \"http://host/path\": cause"); the storage layer
// passes these texts on.
#include "http/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "http/client_internal.hpp"
#include "http/url.hpp"
#include "text/ascii.hpp"
#include "text/line_break.hpp"
#include "text/text.hpp"

namespace bucketdesk::http {

using namespace internal;

namespace {

constexpr size_t kHeaderLimit = 1 << 20;
constexpr size_t kBodyScratch = 64 * 1024;

// The text of a failed request: the method with one capital, the URL in quotes,
// the cause ("Get \"http://host/path\": cause").
std::string urlErrorText(const OutgoingRequest& req, std::string_view cause) {
  std::string op = text::toLowerASCII(req.method);
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  bool defaultPort = (req.scheme == "https" && req.port == 443) || (req.scheme == "http" && req.port == 80);
  std::string host = defaultPort ? bracketedHost(req.host) : hostPort(req.host, req.port);
  return fmt::format("{} \"{}://{}{}\": {}", op, req.scheme, host, req.target, cause);
}

// The outcome of writing a request or reading a reply's header.
struct Step {
  Error err;
  bool gotReplyBytes = false;
  bool local = false;  // failed on our side (the body source), not on the wire
};

// The request line and header block; plain http through a proxy puts the
// target in absolute form and adds the proxy's credentials.
std::string requestHead(const OutgoingRequest& req, const ProxyURL* proxy) {
  std::string head;
  head.reserve(256 + req.target.size());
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
  return head;
}

// Writes the header block and the body in pieces; stops before the next piece
// once the context has ended.
net::awaitable<Step> writeRequest(ClientConn& c, const Context& ctx, const OutgoingRequest& req,
                                  const ProxyURL* proxy) {
  const std::string head = requestHead(req, proxy);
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
    auto [ec, n] = co_await c.visit([&](auto& s) { return net::async_write(s, bufs, kTuple); });
    if (ec) co_return Step{Error::make(ioText(ec))};
    headSent = true;
    off += static_cast<int64_t>(piece.size());
  }
  co_return Step{};
}

net::awaitable<Step> readHeader(ClientConn& c, ReplyParser& p) {
  auto [ec, n] = co_await c.visit([&](auto& s) { return bhttp::async_read_header(s, c.buf, p, kTuple); });
  if (ec) co_return Step{Error::make(ioText(ec)), p.got_some() || c.buf.size() > 0};
  co_return Step{};
}

std::unique_ptr<ReplyParser> makeReplyParser(const OutgoingRequest& req) {
  auto parser = std::make_unique<ReplyParser>();
  parser->header_limit(kHeaderLimit);
  parser->body_limit(boost::none);
  if (req.method == "HEAD") parser->skip(true);  // the reply's length describes a body it does not send
  return parser;
}

// Why `req` may not be sent at all, in the words of its failure text; no error
// when it may.
Error refusal(const OutgoingRequest& req, const Error& tlsErr) {
  if (req.scheme != "http" && req.scheme != "https")
    return Error::make(urlErrorText(req, fmt::format("unsupported protocol scheme \"{}\"", req.scheme)));
  if (req.scheme == "https" && tlsErr) return Error::make(urlErrorText(req, tlsErr.text()));
  // The last guard against header injection: a value with a line break would
  // start a header (or a request) of its own. Only the name is told.
  for (const auto& [name, value] : req.headers)
    if (text::hasLineBreakOrNul(name) || text::hasLineBreakOrNul(value))
      return Error::make(urlErrorText(
          req, fmt::format("invalid header field value for {}, refused before sending", text::quote(name))));
  return Error();
}

}  // namespace

BodyReader stringBody(const std::string& s) {
  const std::string* b = &s;
  return [b](int64_t off, std::span<char> scratch) -> Result<std::span<const char>> {
    size_t o = static_cast<size_t>(off);
    return {std::span<const char>(b->data() + o, std::min(scratch.size(), b->size() - o)), Error()};
  };
}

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
};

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
  if (Error refused = refusal(req, tlsErr_)) co_return R{nullptr, refused};

  auto ex = co_await net::this_coro::executor;
  PoolService& pool = poolFor(ex);
  const ProxyURL* proxy = impl_->proxyFor(req);
  std::string key = impl_->poolKey(req, proxy);
  // Only plain http speaks to the proxy itself; https goes through a tunnel.
  const ProxyURL* absolute = proxy && req.scheme == "http" ? proxy : nullptr;

  for (int round = 0; round < 2; ++round) {
    std::unique_ptr<ClientConn> c = round == 0 ? pool.take(key, impl_->opts.idleTimeout) : nullptr;
    bool reused = c != nullptr;
    if (!c) {
      auto d = co_await dial(ctx, req, proxy, impl_->sslCtx, impl_->opts.connectTimeout);
      if (!d.ok()) co_return R{nullptr, ctx.done() ? ctx.err() : Error::make(urlErrorText(req, d.err.text()))};
      c = std::move(d.value);
    }
    ClientConn* raw = c.get();
    auto reg = ctx.onDone([raw] { raw->cancel(); });
    Step st = co_await writeRequest(*c, ctx, req, absolute);
    if (st.local || ctx.done()) {
      reg.reset();
      co_return R{nullptr, ctx.done() ? ctx.err() : st.err};
    }
    auto parser = makeReplyParser(req);
    // A peer may answer (an error, say) before taking the whole body; its reply still counts.
    Step hs = co_await readHeader(*c, *parser);
    reg.reset();
    if (ctx.done()) co_return R{nullptr, ctx.err()};
    if (!hs.err) {
      // Lengths are counted unsigned below; a length past 2^63-1 is no real
      // body (and would not fit the int64_t of contentLength()).
      if (auto cl = parser->content_length(); cl && *cl > static_cast<uint64_t>(INT64_MAX)) {
        c->close();
        co_return R{nullptr, Error::make(urlErrorText(
                                 req, fmt::format("malformed HTTP response: bad Content-Length \"{}\"", *cl)))};
      }
      co_return R{makeResponse(ctx, std::move(c), std::move(parser), PoolSlot{&pool, key, impl_->opts.maxIdlePerHost}),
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
