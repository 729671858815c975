// A scripted HTTP/1.1 server on 127.0.0.1 for unit tests of code that calls out
// (credential endpoints, proxies, the HTTP client). It runs on the test's
// io_context; every request is recorded and answered by the test's handler.
//
//   LoopbackServer srv(io, [](const Seen& r) { return Answer{200, "body"}; });
//   srv.port(); srv.seen;  // requests in arrival order
//   srv.accepts;           // connections taken
//   runTest(io, [&]() -> net::awaitable<void> { ... co_return; });  // support/run.hpp
//
//   RawPeer peer(io, "HTTP/1.1 200 OK\r\n...");  // answers every request with these bytes
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/run.hpp"

namespace bucketdesk::testing {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;

struct Seen {
  size_t index = 0;  // its place among the requests the server read, from 0
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string& n) const {
    auto it = headers.find(n);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool hang = false;  // never answer (the connection stays open)
  std::optional<std::string> raw;  // these bytes instead of a reply made of the fields above
  bool close = false;              // end the connection after the reply (or, with raw "", instead of one)
};

class LoopbackServer {
 public:
  using Handler = std::function<Answer(const Seen&)>;
  LoopbackServer(net::io_context& io, Handler h)
      : acceptor_(io, net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)), handler_(std::move(h)) {
    net::co_spawn(io, acceptLoop(), net::detached);
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::vector<Seen> seen;
  int accepts = 0;

 private:
  net::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      ++accepts;
      net::co_spawn(acceptor_.get_executor(), serve(std::move(sock)), net::detached);
    }
  }
  net::awaitable<void> serve(net::ip::tcp::socket s) {
    boost::beast::flat_buffer buf;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      auto [ec, n] = co_await bhttp::async_read(s, buf, req, net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      Seen r;
      r.index = seen.size();
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      r.body = req.body();
      for (auto& f : req) {
        std::string k(f.name_string());
        for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[k] = std::string(f.value());
      }
      seen.push_back(r);
      Answer a = handler_(r);
      if (a.hang) {
        net::steady_timer t(s.get_executor(), std::chrono::hours(1));
        co_await t.async_wait(net::as_tuple(net::use_awaitable));
        co_return;
      }
      if (a.raw) {
        auto [wec, wn] = co_await net::async_write(s, net::buffer(*a.raw), net::as_tuple(net::use_awaitable));
        if (wec) co_return;
      } else {
        bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(a.status), 11};
        for (auto& [k, v] : a.headers) res.set(k, v);
        res.body() = a.body;
        res.prepare_payload();
        auto [wec, wn] = co_await bhttp::async_write(s, res, net::as_tuple(net::use_awaitable));
        if (wec) co_return;
      }
      if (a.close) co_return;
    }
  }
  net::ip::tcp::acceptor acceptor_;
  Handler handler_;
};

// A peer that answers every request with fixed bytes (then ends its side of
// the connection), or with readRequest false reads nothing and says nothing.
struct RawPeer {
  net::io_context& io;
  net::ip::tcp::acceptor acc;
  std::string reply;
  bool readRequest = true;  // false: never read anything (a silent peer)
  bool closeAfterReply = true;
  std::vector<std::shared_ptr<net::ip::tcp::socket>> held;

  RawPeer(net::io_context& io, std::string reply, bool readRequest = true)
      : io(io), acc(io, net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)), reply(std::move(reply)),
        readRequest(readRequest) {
    net::co_spawn(io, accept(), net::detached);
  }
  uint16_t port() const { return acc.local_endpoint().port(); }

  net::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] = co_await acc.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      auto s = std::make_shared<net::ip::tcp::socket>(std::move(sock));
      held.push_back(s);
      if (readRequest) net::co_spawn(io, answer(s), net::detached);
    }
  }
  net::awaitable<void> answer(std::shared_ptr<net::ip::tcp::socket> s) {
    std::string head;
    char b[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await s->async_read_some(net::buffer(b), net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      head.append(b, n);
    }
    co_await net::async_write(*s, net::buffer(reply), net::as_tuple(net::use_awaitable));
    boost::system::error_code ec;
    if (closeAfterReply) s->shutdown(net::ip::tcp::socket::shutdown_send, ec);
  }
};

}  // namespace bucketdesk::testing
