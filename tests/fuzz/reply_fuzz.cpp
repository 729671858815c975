// The storage client's reply reader against a peer that answers with fuzzer
// bytes (status line, headers, a length-delimited, chunked or close-delimited
// body), read either in small pieces or whole. Properties: no crash, never
// more body bytes than the peer sent, a declared length is honoured exactly
// when the read ends cleanly, and the whole-body read keeps to its limit.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "fuzz_util.hpp"
#include "http/client.hpp"

using namespace bucketdesk;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kReadAllLimit = 4096;

net::awaitable<void> peer(tcp::acceptor& acc, std::string_view reply, bool& finished) {
  struct Finish {
    bool& f;
    ~Finish() { f = true; }
  } finish{finished};
  auto [ec, s] = co_await acc.async_accept(net::as_tuple(net::use_awaitable));
  if (ec) co_return;
  net::streambuf req;
  auto [ec2, n] = co_await net::async_read_until(s, req, "\r\n\r\n", net::as_tuple(net::use_awaitable));
  if (ec2) co_return;
  co_await net::async_write(s, net::buffer(reply), net::as_tuple(net::use_awaitable));
  s.shutdown(tcp::socket::shutdown_send, ec2);
  // Keep the socket until the client is done, so that it sees an orderly end.
  char sink[512];
  for (;;) {
    auto [ec3, m] = co_await s.async_read_some(net::buffer(sink), net::as_tuple(net::use_awaitable));
    if (ec3) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool whole = data[0] & 1;
  size_t piece = 1 + (data[0] >> 1) % 64;
  std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);

  // One of each for the whole run: the client loads the CA store when built.
  // Nothing is pooled, so every input starts on a fresh connection.
  static net::io_context io;
  static tcp::acceptor acc(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  static http::Client client([] {
    http::ClientOptions o;
    o.maxIdlePerHost = 0;
    return o;
  }());
  uint16_t port = acc.local_endpoint().port();
  bool peerDone = false;
  net::co_spawn(io, peer(acc, reply, peerDone), net::detached);

  bool done = false;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        Context ctx;
        http::OutgoingRequest req;
        req.method = "GET";
        req.scheme = "http";
        req.host = "127.0.0.1";
        req.port = port;
        req.target = "/b/k";
        req.headers = {{"host", "127.0.0.1"}};
        auto res = co_await client.send(ctx, req);
        if (!res.ok()) {
          done = true;
          co_return;
        }
        auto& r = *res.value;
        FUZZ_CHECK(r.status >= 0 && r.status <= 999);  // any three digits; callers judge them
        if (whole) {
          auto all = co_await r.readAll(kReadAllLimit);
          if (all.ok()) {
            FUZZ_CHECK(all.value.size() <= kReadAllLimit && all.value.size() <= reply.size());
            if (auto cl = r.contentLength()) FUZZ_CHECK(static_cast<uint64_t>(*cl) == all.value.size());
          }
        } else {
          char buf[64];
          uint64_t total = 0;
          for (;;) {
            auto [n, err] = co_await r.read(net::buffer(buf, piece));
            FUZZ_CHECK(n <= piece);
            if (err) break;
            if (n == 0) {
              if (auto cl = r.contentLength()) FUZZ_CHECK(static_cast<uint64_t>(*cl) == total);
              break;
            }
            total += n;
            FUZZ_CHECK(total <= reply.size());
          }
        }
        r.close();
        done = true;
      },
      net::detached);
  // The reader must finish promptly, and with it the connection.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  io.restart();
  while (!(done && peerDone) && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(100));
    if (io.stopped()) io.restart();
  }
  if (!(done && peerDone)) std::fprintf(stderr, "client finished: %d, peer finished: %d\n", done, peerDone);
  FUZZ_CHECK(done && peerDone);
  return 0;
}
