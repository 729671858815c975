// The HTTP server fed raw request bytes over a real connection, written in
// pieces at fuzzer-chosen points. Properties: the server never crashes or
// stalls (a half-closed connection is closed within seconds), every reply is a
// well-formed status line, and nothing follows a 400, 431 or 501.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz_util.hpp"
#include "http/server.hpp"

using namespace bucketdesk;
namespace net = boost::asio;

namespace {

// Reads the whole body (POST) or none (anything else), then answers briefly.
net::awaitable<void> handler(http::ResponseWriter& w, http::Request& r) {
  size_t total = 0;
  if (r.method == "HEAD") {  // no body, so that every reply's length is the bytes that follow it
    w.sendHeader(204);
    co_return;
  }
  if (r.method == "POST") {
    char buf[4096];
    for (;;) {
      auto [n, err] = co_await r.readBody(net::buffer(buf));
      if (err) {
        w.sendHeader(400);
        co_return;
      }
      if (n == 0) break;
      total += n;
    }
  }
  std::string body = std::to_string(total);
  w.header().set("Content-Type", "text/plain");
  co_await w.write(net::buffer(body));
}

unsigned short startServer() {
  static unsigned short port = [] {
    std::mutex m;
    std::condition_variable cv;
    unsigned short p = 0;
    http::ServerOptions opts;
    opts.addr = "127.0.0.1:0";
    opts.threads = 1;
    opts.headerLimit = 8192;  // small, so the limit itself gets fuzzed
    opts.onListening = [&](unsigned short bound, std::function<void()>) {
      std::lock_guard lk(m);
      p = bound;
      cv.notify_all();
    };
    std::thread([opts] { (void)http::serve(opts, handler); }).detach();
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return p != 0; });
    return p;
  }();
  return port;
}

bool waitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, ms) == 1;
}

// Checks each reply's status line; returns false after a reply that ends the
// connection's requests (400/431/501) is followed by more bytes.
void checkReplies(const std::string& out) {
  size_t pos = 0;
  bool closing = false;
  while (pos < out.size()) {
    FUZZ_CHECK(!closing);
    FUZZ_CHECK(out.compare(pos, 9, "HTTP/1.1 ") == 0 || out.compare(pos, 9, "HTTP/1.0 ") == 0);
    FUZZ_CHECK(pos + 12 <= out.size());
    int status = std::stoi(out.substr(pos + 9, 3));
    FUZZ_CHECK(status >= 100 && status <= 599);
    size_t end = out.find("\r\n\r\n", pos);
    FUZZ_CHECK(end != std::string::npos);
    std::string head = out.substr(pos, end - pos);
    if (status == 400 || status == 431 || status == 501) closing = true;
    size_t bodyStart = end + 4;
    size_t cl = head.find("\r\nContent-Length: ");
    if (status == 100 || status == 204 || status == 304) {
      pos = bodyStart;
      continue;
    }
    if (cl != std::string::npos) {
      size_t n = std::stoul(head.substr(cl + 18));
      pos = std::min(out.size(), bodyStart + n);
    } else if (head.find("\r\nTransfer-Encoding: chunked") != std::string::npos) {
      size_t last = out.find("\r\n0\r\n\r\n", bodyStart - 2);
      if (last == std::string::npos) return;  // cut short (the reply may end visibly short)
      pos = last + 7;
    } else {
      return;  // body up to the close
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  unsigned short port = startServer();
  // The first byte picks the piece size; the rest is the request stream.
  size_t piece = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  FUZZ_CHECK(fd >= 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Out of local ports is the machine's state, not the server's: wait and retry.
  // Anything else (a refused connection: the listener is gone) is a failure.
  int rc = -1;
  for (int attempt = 0; attempt < 50; ++attempt) {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc == 0 || (errno != EADDRNOTAVAIL && errno != EAGAIN)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (rc != 0) std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
  FUZZ_CHECK(rc == 0);

  std::string out;
  char buf[65536];
  auto drain = [&](int ms) {
    while (waitFor(fd, POLLIN, ms)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      out.append(buf, static_cast<size_t>(n));
      ms = 0;
    }
    return true;
  };
  bool open = true;
  for (size_t off = 0; off < in.size() && open; off += piece) {
    std::string_view p = in.substr(off, piece);
    if (::send(fd, p.data(), p.size(), MSG_NOSIGNAL) < 0) break;
    open = drain(0);
  }
  ::shutdown(fd, SHUT_WR);
  // A half-closed client must be answered or dropped promptly: no stall.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (open) {
    FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
    if (!waitFor(fd, POLLIN, 100)) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // Everything is read: reset rather than leave the port in TIME_WAIT, which
  // at hundreds of connections a second would use up the ephemeral ports.
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
  checkReplies(out);
  return 0;
}
