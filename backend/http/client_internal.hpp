// What the client's files share (internal to the client):
//
//   client_connection  a connection: a plain or TLS stream, its read buffer
//   client_pool        the idle connections of one io_context
//   client_dial        resolving, connecting, the proxy tunnel and the TLS handshake
//   client_response    the reply reader: header lookups and the body in pieces
//   client             send(): the request, the retry on a stale connection, the failure texts
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>

#include "http/client.hpp"

namespace bucketdesk::http::internal {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

inline constexpr auto kTuple = net::as_tuple(net::use_awaitable);
using ReplyParser = bhttp::response_parser<bhttp::buffer_body>;

// One connection to a host (or to a proxy): plain TCP until a TLS handshake
// takes the socket over. Every read and write goes through visit(), so no step
// branches on the kind of stream.
class ClientConn {
 public:
  using TLSStream = ssl::stream<tcp::socket>;

  explicit ClientConn(const net::any_io_executor& ex) : stream_(std::in_place_type<tcp::socket>, ex) {}

  // Calls `f` with the stream in use (a tcp::socket& or a TLSStream&).
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), stream_);
  }
  bool isTLS() const { return std::holds_alternative<TLSStream>(stream_); }
  tcp::socket& socket();
  // Wraps the connected socket in TLS; the handshake is the caller's.
  TLSStream& startTLS(ssl::context& ctx);

  // Called when the request's context ends. Cancelling alone stops only the
  // operation pending at that moment; the shutdown makes every later read or
  // write on the socket fail at once, so no step can start afresh and wait.
  void cancel();
  void close();
  // True when the peer has neither closed nor sent anything while the
  // connection sat idle (anything it sent unasked means it is done with us).
  bool looksAlive();

  boost::beast::flat_buffer buf;
  std::chrono::steady_clock::time_point idleSince;

 private:
  std::variant<tcp::socket, TLSStream> stream_;
};

// Idle connections of one io_context: only that context's thread touches it.
class PoolService : public net::execution_context::service {
 public:
  using key_type = PoolService;
  static inline net::execution_context::id id;
  explicit PoolService(net::execution_context& ctx) : net::execution_context::service(ctx) {}

  void shutdown() override;
  // The most recently used idle connection under `key` that is still alive and
  // was idle for less than `maxIdle`; null when there is none.
  std::unique_ptr<ClientConn> take(const std::string& key, std::chrono::steady_clock::duration maxIdle);
  // Keeps `c` for reuse; beyond `maxIdle` connections under `key`, the oldest goes.
  void put(const std::string& key, std::unique_ptr<ClientConn> c, size_t maxIdle);

 private:
  std::unordered_map<std::string, std::deque<std::unique_ptr<ClientConn>>> idle_;
};

// The pool of the io_context that runs `ex`.
PoolService& poolFor(const net::any_io_executor& ex);

// "EOF" for the ends of a stream, else the system's text.
std::string ioText(const error_code& ec);

// A new connection for `req`, to its host or through `proxy` (a tunnel for
// https), with TLS for https. Resolving, connecting and the handshake share
// one time-out; the error is the context's once it ended.
net::awaitable<Result<std::unique_ptr<ClientConn>>> dial(const Context& ctx, const OutgoingRequest& req,
                                                         const ProxyURL* proxy, ssl::context& sslCtx,
                                                         std::chrono::steady_clock::duration timeout);

// Where a reply's connection goes once its body was read to its end.
struct PoolSlot {
  PoolService* pool = nullptr;
  std::string key;
  size_t maxIdle = 0;
};

// The reply whose header `parser` holds, reading its body from `c`.
std::unique_ptr<Response> makeResponse(Context ctx, std::unique_ptr<ClientConn> c, std::unique_ptr<ReplyParser> parser,
                                       PoolSlot slot);

}  // namespace bucketdesk::http::internal
