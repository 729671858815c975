// Dialing: resolving the host (or the proxy), connecting, the CONNECT tunnel
// through a proxy for https, and the TLS handshake, all under one time-out.
#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/client_internal.hpp"
#include "http/deadline.hpp"
#include "http/url.hpp"

namespace bucketdesk::http::internal {

net::awaitable<Result<std::unique_ptr<ClientConn>>> dial(const Context& ctx, const OutgoingRequest& req,
                                                         const ProxyURL* proxy, ssl::context& sslCtx,
                                                         std::chrono::steady_clock::duration timeout) {
  using R = Result<std::unique_ptr<ClientConn>>;
  auto ex = co_await net::this_coro::executor;
  auto c = std::make_unique<ClientConn>(ex);
  tcp::resolver resolver(ex);
  // Through a proxy the TCP connection goes to the proxy, which resolves the host.
  const std::string& dialHost = proxy ? proxy->host : req.host;
  uint16_t dialPort = proxy ? proxy->port : req.port;
  const std::string addr = hostPort(dialHost, dialPort);

  // One time-out for resolving, connecting and the TLS handshake: a child of
  // the request's context, so one registration stops the steps for either.
  // (Declared before the registration, which must go first: ending the
  // deadline on the way out must not stop the connection it made.)
  ScopedDeadline deadline(ctx, ex, timeout);
  const Context& dctx = deadline.context();
  ClientConn* raw = c.get();
  auto reg = dctx.onDone([raw, &resolver] {
    resolver.cancel();
    raw->cancel();
  });
  auto finish = [&](Error e) -> R {
    reg.reset();
    if (ctx.done()) return R{nullptr, ctx.err()};
    if (dctx.done()) return R{nullptr, Error::make(fmt::format("dial tcp {}: i/o timeout", addr))};
    if (e) return R{nullptr, e};
    return R{std::move(c), Error()};
  };

  tcp::socket& sock = c->socket();
  error_code ec;
  auto ip = net::ip::make_address(dialHost, ec);
  if (!ec) {
    std::tie(ec) = co_await sock.async_connect(tcp::endpoint(ip, dialPort), kTuple);
  } else {
    auto [rec, results] = co_await resolver.async_resolve(dialHost, std::to_string(dialPort), kTuple);
    if (rec || dctx.done())
      co_return finish(Error::make(fmt::format("dial tcp: lookup {}: {}", dialHost, rec.message())));
    std::tie(ec, std::ignore) = co_await net::async_connect(sock, results, kTuple);
  }
  if (ec || dctx.done()) co_return finish(Error::make(fmt::format("dial tcp {}: connect: {}", addr, ec.message())));
  sock.set_option(tcp::no_delay(true), ec);

  if (proxy && req.scheme == "https") {
    Error te = co_await connectTunnel(sock, c->buf, req.host, req.port, *proxy);
    if (te || dctx.done()) co_return finish(te ? te : Error::make("proxy CONNECT interrupted"));
    // Nothing may come before the TLS handshake's answer.
    if (c->buf.size() != 0)
      co_return finish(Error::make(fmt::format("proxyconnect tcp {}: unexpected bytes after the answer", proxy->display())));
  }

  if (req.scheme == "https") {
    auto& tls = c->startTLS(sslCtx);
    error_code ipEc;
    net::ip::make_address(req.host, ipEc);
    if (ipEc && !SSL_set_tlsext_host_name(tls.native_handle(), req.host.c_str()))
      co_return finish(Error::make(fmt::format("tls: cannot set server name {}", req.host)));
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(req.host));
    std::tie(ec) = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
    if (ec || dctx.done()) co_return finish(Error::make(fmt::format("tls handshake with {}: {}", addr, ec.message())));
  }
  co_return finish(Error());
}

}  // namespace bucketdesk::http::internal
