// The HTTP/1.x server against raw TCP clients: framing, limits, the reply
// buffer, keep-alive and the request context. Each test talks to one live
// server on 127.0.0.1 with a small handler of its own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "http/server.hpp"
#include "http/server_target.hpp"
#include "text/log.hpp"

using namespace bucketdesk;
using namespace bucketdesk::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// What handlers observed, for the assertions that cannot be seen on the wire.
struct Observed {
  std::mutex mu;
  std::condition_variable cv;
  std::string writeError;
  std::string ctxError;
  std::string streamResult;
  int requests = 0;
  std::vector<std::string> logs;

  void set(std::string& field, std::string v) {
    std::lock_guard l(mu);
    field = std::move(v);
    cv.notify_all();
  }
  std::string waitFor(std::string& field) {
    std::unique_lock l(mu);
    cv.wait_for(l, std::chrono::seconds(5), [&] { return !field.empty(); });
    return field;
  }
};
Observed* gObs = nullptr;

void captureLog(std::string_view line) {
  std::lock_guard l(gObs->mu);
  gObs->logs.emplace_back(line);
  gObs->cv.notify_all();
}

net::awaitable<std::string> readAll(Request& r) {
  std::string body;
  char buf[7];  // small on purpose: bodies arrive in many pieces
  for (;;) {
    auto [n, err] = co_await r.readBody(net::buffer(buf));
    if (err) co_return "ERR:" + err.text();
    if (n == 0) co_return body;
    body.append(buf, n);
  }
}

net::awaitable<void> writeStr(ResponseWriter& w, std::string s) { co_await w.write(net::buffer(s)); }

// A byte that depends on its offset, so a lost, doubled or reordered piece shows.
char streamByte(size_t i) { return char((i * 131 + i / 4093) & 0xff); }
constexpr size_t kStreamChunk = 32 * 1024;

// Routes on the path; each branch shows one behaviour of the server.
net::awaitable<void> testHandler(ResponseWriter& w, Request& r) {
  {
    std::lock_guard l(gObs->mu);
    gObs->requests++;
  }
  const std::string& p = r.path;
  if (p == "/echo") {
    std::string body = co_await readAll(r);
    w.header().set("Content-Type", "text/plain");
    co_await writeStr(w, "len=" + std::to_string(r.contentLength) + " body=" + body);
  } else if (p.starts_with("/size/")) {
    // One write of N bytes, no Content-Length from the handler.
    std::string body(std::stoul(p.substr(6)), 'x');
    co_await writeStr(w, body);
  } else if (p.starts_with("/stream/")) {
    // /stream/N[?length]: N writes of 32 KiB of streamByte, with a declared
    // length or (without) chunked. Counts how often other work of this thread
    // ran meanwhile.
    size_t chunks = std::stoul(p.substr(8));
    if (r.rawQuery == "length") w.header().set("Content-Length", std::to_string(chunks * kStreamChunk));
    auto ex = co_await net::this_coro::executor;
    auto turns = std::make_shared<int>(0);
    auto stop = std::make_shared<bool>(false);
    net::co_spawn(
        ex,
        [turns, stop]() -> net::awaitable<void> {
          auto ex = co_await net::this_coro::executor;
          while (!*stop) {
            co_await net::post(ex, net::use_awaitable);
            ++*turns;
          }
        },
        net::detached);
    std::string chunk(kStreamChunk, '\0');
    std::string err;
    for (size_t c = 0; c < chunks && err.empty(); ++c) {
      for (size_t i = 0; i < kStreamChunk; ++i) chunk[i] = streamByte(c * kStreamChunk + i);
      if (Error e = co_await w.write(net::buffer(chunk))) err = e.text();
    }
    *stop = true;
    gObs->set(gObs->streamResult, err.empty() ? "turns=" + std::to_string(*turns) : "ERR:" + err);
  } else if (p == "/pieces") {
    for (int i = 0; i < 5; ++i) co_await writeStr(w, std::string(1000, char('a' + i)));
  } else if (p == "/short") {
    w.header().set("Content-Length", "10");
    co_await writeStr(w, "12345");
  } else if (p == "/over") {
    w.header().set("Content-Length", "3");
    Error e = co_await w.write(net::buffer("abcde", 5));
    gObs->set(gObs->writeError, e ? e.text() : "no error");
    co_await writeStr(w, "abc");
  } else if (p == "/nocontent") {
    w.sendHeader(204);
  } else if (p == "/wait") {
    std::string body = co_await readAll(r);
    // ?ms: how long to sleep (10 s by default)
    int ms = r.rawQuery.empty() ? 10000 : std::stoi(r.rawQuery);
    Error e = co_await r.ctx.sleep(std::chrono::milliseconds(ms));
    gObs->set(gObs->ctxError, e ? e.text() : "slept");
  } else if (p == "/hold") {
    // A reply header far larger than a spare keeps, then ?ms of sleep.
    w.header().set("X-Big", std::string(10000, 'b'));
    co_await r.ctx.sleep(std::chrono::milliseconds(std::stoi(r.rawQuery)));
    co_await writeStr(w, "held");
  } else if (p == "/spares") {
    auto st = spareStatsOfThisThread();
    co_await writeStr(w, std::to_string(st.count) + " " + std::to_string(st.bytes));
  } else if (p == "/panic") {
    throw std::runtime_error("boom");
  } else if (p == "/close") {
    w.header().set("Connection", "close");
    co_await writeStr(w, "bye");
  } else if (p == "/noread") {
    co_await writeStr(w, "ignored");
  } else {
    std::string out = r.method + "|" + r.path + "|" + r.rawPath + "|" + r.rawQuery + "|" +
                      std::to_string(r.version) + "|[" + std::string(r.header.get("x-test")) + "]";
    co_await writeStr(w, out);
  }
}

class Server {
 public:
  explicit Server(size_t headerLimit = 1048576 + 4096, size_t headerMemory = ServerOptions().headerMemory) {
    std::promise<unsigned short> ready;
    ServerOptions opts;
    opts.addr = "127.0.0.1:0";
    opts.threads = 2;
    opts.headerLimit = headerLimit;
    opts.headerMemory = headerMemory;
    opts.onListening = [&](unsigned short port, std::function<void()> stop) {
      stop_ = std::move(stop);
      ready.set_value(port);
    };
    thread_ = std::thread([this, opts] { result_ = serve(opts, testHandler); });
    port = ready.get_future().get();
  }
  ~Server() {
    stop_();
    thread_.join();
  }
  unsigned short port = 0;
  Error result_;

 private:
  std::function<void()> stop_;
  std::thread thread_;
};

// A blocking client socket whose reads give up after 5 s, so a server that
// stalls fails the test instead of hanging it.
class Client {
 public:
  explicit Client(unsigned short port) : sock_(io_) {
    sock_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    sock_.set_option(tcp::no_delay(true));
  }
  size_t readSome(char* buf, size_t n, boost::system::error_code& ec) {
    pollfd p{sock_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) {
      ec = net::error::timed_out;
      return 0;
    }
    return sock_.read_some(net::buffer(buf, n), ec);
  }
  void send(std::string_view s) { net::write(sock_, net::buffer(s)); }
  void shutdownSend() { sock_.shutdown(tcp::socket::shutdown_send); }
  // Sends `s` in two writes split at `at`, with a pause so they arrive apart.
  void sendSplit(std::string_view s, size_t at) {
    send(s.substr(0, at));
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    send(s.substr(at));
  }
  // Everything until the server closes (or the timeout).
  std::string readToEnd() {
    std::string out;
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      size_t n = readSome(buf, sizeof buf, ec);
      out.append(buf, n);
      if (ec) {
        lastError = ec;
        return out;
      }
    }
  }
  // One reply: headers, then Content-Length bytes or chunks up to the last one.
  // `head` set: no body is read (a reply to HEAD).
  std::string readReply(bool head = false) {
    auto fill = [&] {
      boost::system::error_code ec;
      size_t at = pending_.size();
      pending_.resize(at + readChunk);
      size_t n = readSome(pending_.data() + at, readChunk, ec);
      pending_.resize(at + n);
      if (ec) throw std::runtime_error("connection ended: " + ec.message());
    };
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) fill();
    std::string head_ = pending_.substr(0, end + 4);
    size_t pos = end + 4;
    std::string lower = head_;
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (head || lower.starts_with("http/1.1 204") || lower.starts_with("http/1.1 1")) {
      pending_.erase(0, pos);
      return head_;
    }
    if (auto cl = lower.find("\r\ncontent-length: "); cl != std::string::npos) {
      size_t n = std::stoul(lower.substr(cl + 18));
      while (pending_.size() < pos + n) fill();
      std::string out = head_ + pending_.substr(pos, n);
      pending_.erase(0, pos + n);
      return out;
    }
    if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        size_t le;
        while ((le = pending_.find("\r\n", pos)) == std::string::npos) fill();
        size_t n = std::stoul(pending_.substr(pos, le - pos), nullptr, 16);
        while (pending_.size() < le + 2 + n + 2) fill();
        pos = le + 2 + n + 2;
        if (n == 0) break;
      }
      std::string out = pending_.substr(0, pos);
      pending_.erase(0, pos);
      return out;
    }
    throw std::runtime_error("reply without framing: " + head_);
  }
  boost::system::error_code lastError;
  size_t readChunk = 4096;  // bytes per read in readReply

 private:
  net::io_context io_;
  tcp::socket sock_;
  std::string pending_;
};

std::string bodyOf(const std::string& reply) {
  size_t p = reply.find("\r\n\r\n");
  return p == std::string::npos ? "" : reply.substr(p + 4);
}

bool hasHeader(const std::string& reply, const std::string& line) {
  std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
  return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

// Decodes a chunked body.
std::string unchunk(std::string body) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t le = body.find("\r\n", pos);
    size_t n = std::stoul(body.substr(pos, le - pos), nullptr, 16);
    if (n == 0) return out;
    out += body.substr(le + 2, n);
    pos = le + 2 + n + 2;
  }
}

class HTTPServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gObs = &obs;
    setLogSink(captureLog);
  }
  void TearDown() override {
    setLogSink(nullptr);
  }
  Observed obs;
};

}  // namespace

// --- request framing -------------------------------------------------------

struct FramingCase {
  const char* name;
  std::string request;
  std::string expect;  // status line start, or the echoed body for accepted requests
};

// Each message is also sent split at every byte offset: the verdict must not
// depend on how the bytes arrive.
TEST_F(HTTPServerTest, FramingTableAtEveryByteSplit) {
  const std::string h = "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  const std::vector<FramingCase> cases = {
      {"content-length", h + "Content-Length: 5\r\n\r\nhello", "len=5 body=hello"},
      {"chunked", h + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "len=-1 body=hello"},
      {"chunked upper case", h + "Transfer-Encoding: CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "len=-1 body=abc"},
      {"same length twice", h + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", "len=3 body=abc"},
      {"TE then CL", h + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"CL then TE", h + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"TE not ending in chunked", h + "Transfer-Encoding: chunked, gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"TE unknown only", h + "Transfer-Encoding: foo\r\n\r\n", "HTTP/1.1 400 "},
      {"TE coding under chunked", h + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 501 "},
      {"TE chunked twice", h + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"chunked on HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"conflicting lengths", h + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "HTTP/1.1 400 "},
      {"length list conflicting", h + "Content-Length: 3, 4\r\n\r\nabcd", "HTTP/1.1 400 "},
      {"length with sign", h + "Content-Length: +3\r\n\r\nabc", "HTTP/1.1 400 "},
      {"length not a number", h + "Content-Length: 3x\r\n\r\nabc", "HTTP/1.1 400 "},
      {"bad chunk size", h + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", "ERR:"},
      {"bad escape in target", "GET /a%zzb HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"truncated escape", "GET /a%4 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "HTTP/1.1 400 "},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"space in header name", "GET / HTTP/1.1\r\nHost: x\r\nBad Name: y\r\n\r\n", "HTTP/1.1 400 "},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nhost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 "},
      {"two Host lines on HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHOST: b\r\n\r\n", "HTTP/1.1 400 "},
      {"garbage request line", "HELLO\r\n\r\n", "HTTP/1.1 400 "},
  };
  Server s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool accepted = !c.expect.starts_with("HTTP/");
    for (size_t at = 0; at < c.request.size(); ++at) {
      Client cl(s.port);
      if (at == 0) cl.send(c.request);
      else cl.sendSplit(c.request, at);
      std::string reply = cl.readToEnd();
      if (accepted) {
        ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << "split at " << at << ": " << reply;
        if (c.expect == "ERR:") ASSERT_NE(bodyOf(reply).find("body=ERR:"), std::string::npos) << reply;
        else ASSERT_EQ(bodyOf(reply), c.expect) << "split at " << at;
      } else {
        ASSERT_TRUE(reply.starts_with(c.expect)) << "split at " << at << ": " << reply;
        ASSERT_TRUE(hasHeader(reply, "Connection: close")) << reply;
        ASSERT_TRUE(bodyOf(reply).starts_with(c.expect.substr(9, 3))) << reply;
      }
    }
  }
}

TEST_F(HTTPServerTest, RejectedRequestsNeverReachTheHandler) {
  Server s;
  Client cl(s.port);
  cl.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
          "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string reply = cl.readToEnd();
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(bodyOf(reply), "400 Bad Request");
  EXPECT_EQ(reply.find("HTTP/1.1", 5), std::string::npos) << "a second reply came out: " << reply;
  std::lock_guard l(obs.mu);
  EXPECT_EQ(obs.requests, 0);
}

// The header block may be exactly the limit long; one byte more is 431.
TEST_F(HTTPServerTest, HeaderLimitBoundary) {
  const size_t limit = 4096;
  Server s(limit);
  auto requestOfSize = [](size_t total) {
    std::string start = "GET /fields HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Pad: ";
    std::string end = "\r\n\r\n";
    return start + std::string(total - start.size() - end.size(), 'p') + end;
  };
  {
    Client cl(s.port);
    cl.send(requestOfSize(limit));
    EXPECT_TRUE(cl.readToEnd().starts_with("HTTP/1.1 200 OK\r\n"));
  }
  // the last one is past the connection's read buffer as well
  for (size_t size : {limit + 1, limit + 60, 3 * limit, limit + 200 * 1024}) {
    SCOPED_TRACE(size);
    Client cl(s.port);
    cl.send(requestOfSize(size));
    std::string reply = cl.readToEnd();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << reply;
    EXPECT_TRUE(hasHeader(reply, "Connection: close"));
    EXPECT_EQ(bodyOf(reply), "431 Request Header Fields Too Large");
  }
}

TEST_F(HTTPServerTest, DefaultHeaderLimitTakesAMegabyteOfHeaders) {
  Server s;
  Client cl(s.port);
  cl.send("GET /fields HTTP/1.1\r\nHost: x\r\nX-Test: " + std::string(1048576 - 100, 'a') + "\r\n\r\n");
  std::string reply = cl.readReply();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply.substr(0, 100);
  cl.send("GET /fields HTTP/1.1\r\nHost: x\r\nX-Test: " + std::string(1048576 + 4096, 'a') + "\r\n\r\n");
  EXPECT_TRUE(cl.readToEnd().starts_with("HTTP/1.1 431 "));
}

// Connections still sending their header share one budget past their first
// 16 KiB: the one whose header began first is answered 408 and closed to make
// room, and a header that alone does not fit is refused the same way.
TEST_F(HTTPServerTest, HeaderBudgetClosesTheOldestUnfinishedHeader) {
  Server s(1048576 + 4096, 256 * 1024);
  const std::string start = "GET /fields HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  Client older(s.port);
  older.send(start + std::string(100 * 1024, 'a'));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Client newer(s.port);
  newer.send(start + std::string(100 * 1024, 'b'));
  std::string evicted = older.readToEnd();
  EXPECT_TRUE(evicted.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << evicted.substr(0, 100);
  EXPECT_TRUE(hasHeader(evicted, "Connection: close"));
  EXPECT_EQ(bodyOf(evicted), "408 Request Timeout");
  newer.send("\r\nX-Test: done\r\n\r\n");
  EXPECT_EQ(bodyOf(newer.readReply()), "GET|/fields|/fields||11|[done]");
  // The budget is whole again: a header that fits is taken...
  Client fits(s.port);
  fits.send(start + std::string(100 * 1024, 'c') + "\r\n\r\n");
  EXPECT_TRUE(fits.readReply().starts_with("HTTP/1.1 200 OK\r\n"));
  // ...and one larger than the whole budget is refused on its own.
  Client alone(s.port);
  alone.send(start + std::string(300 * 1024, 'd'));
  EXPECT_TRUE(alone.readToEnd().starts_with("HTTP/1.1 408 Request Timeout\r\n"));
}

// Empty lines before a request line are skipped, up to 16 of them, on a new
// connection and between requests; however the bytes arrive.
TEST_F(HTTPServerTest, EmptyLinesBeforeTheRequestLine) {
  const std::string get = "GET /fields HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string last = "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string sixteen;
  for (int i = 0; i < 8; ++i) sixteen += "\r\n\n";
  struct Case {
    const char* name;
    std::string request;
    int replies;  // 200s before the end
    bool refused; // ends with the server's 400
  };
  const std::vector<Case> cases = {
      {"one CRLF first", "\r\n" + last, 1, false},
      {"LF and CRLF mixed", "\n\r\n\n" + last, 1, false},
      {"sixteen lines first", sixteen + last, 1, false},
      {"between keep-alive requests", get + "\r\n\r\n" + get + sixteen + last, 3, false},
      {"seventeen lines first", sixteen + "\n" + last, 0, true},
      {"seventeen between requests", get + sixteen + "\r\n" + last, 1, true},
  };
  Server s;
  for (const auto& c : cases) {
    for (size_t at = 1; at < c.request.size(); at += at < 40 ? 1 : 97) {
      SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(at));
      Client cl(s.port);
      cl.sendSplit(c.request, at);
      std::string out = cl.readToEnd();
      int replies = 0;
      for (size_t p = 0; (p = out.find("HTTP/1.1 200 OK\r\n", p)) != std::string::npos; ++p) ++replies;
      EXPECT_EQ(replies, c.replies) << out;
      EXPECT_EQ(out.find("GET|/last|") != std::string::npos, !c.refused) << out;
      EXPECT_EQ(out.ends_with("400 Bad Request"), c.refused) << out;
    }
  }
}

// --- request fields ----------------------------------------------------------

TEST_F(HTTPServerTest, RequestFields) {
  struct Case {
    std::string requestLine;
    std::string headers;
    std::string expect;  // method|path|rawPath|rawQuery|version|[X-Test]
  };
  const std::vector<Case> cases = {
      {"GET /a/b?x=1&y=%zz HTTP/1.1", "X-Test:  \t v a \t\r\n", "GET|/a/b|/a/b|x=1&y=%zz|11|[v a]"},
      {"get /a%20b%2Fc HTTP/1.1", "", "get|/a b/c|/a%20b%2Fc||11|[]"},
      {"DELETE /\xc3\xa9t\xc3\xa9 HTTP/1.1", "", "DELETE|/\xc3\xa9t\xc3\xa9|/%C3%A9t%C3%A9||11|[]"},
      {"GET http://example.com/p/q?z HTTP/1.1", "", "GET|/p/q|/p/q|z|11|[]"},
      {"GET /v10 HTTP/1.0", "x-test: first\r\nX-TEST: second\r\n", "GET|/v10|/v10||10|[first]"},
      {"PUT * HTTP/1.1", "", "PUT|*|*||11|[]"},
  };
  Server s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requestLine);
    Client cl(s.port);
    cl.send(c.requestLine + "\r\nHost: x\r\nConnection: close\r\n" + c.headers + "\r\n");
    std::string reply = cl.readToEnd();
    EXPECT_EQ(bodyOf(reply), c.expect) << reply;
  }
}

TEST(HTTPTargetTest, Parse) {
  struct Case {
    std::string method, target;
    bool ok;
    std::string path, rawPath, rawQuery;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/files/a%2Fb?x", true, "/api/files/a/b", "/api/files/a%2Fb", "x"},
      {"GET", "/a\"b<c>", true, "/a\"b<c>", "/a%22b%3Cc%3E", ""},
      {"GET", "/%41?%", true, "/A", "/%41", "%"},
      {"GET", "https://h:1?q", true, "", "", "q"},
      {"CONNECT", "h:443", true, "", "", ""},
      {"GET", "h:443", false, "", "", ""},
      {"GET", "", false, "", "", ""},
      {"GET", "/%", false, "", "", ""},
      {"GET", "/%g0", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = parseRequestTarget(c.method, c.target);
    ASSERT_EQ(t.has_value(), c.ok);
    if (!t) continue;
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->rawPath, c.rawPath);
    EXPECT_EQ(t->rawQuery, c.rawQuery);
  }
}

TEST(HTTPHeaderMapTest, CanonicalNamesAndCaseFreeLookup) {
  EXPECT_EQ(HeaderMap::canonicalName("content-TYPE"), "Content-Type");
  EXPECT_EQ(HeaderMap::canonicalName("x-amz-meta-a"), "X-Amz-Meta-A");
  EXPECT_EQ(HeaderMap::canonicalName("bad name"), "bad name");
  HeaderMap h;
  h.add("x-a", "1");
  h.add("X-A", "2");
  h.set("content-length", "5");
  EXPECT_EQ(h.fields().front().name, "X-A");
  EXPECT_EQ(h.get("x-A"), "1");
  ASSERT_NE(h.values("X-a"), nullptr);
  EXPECT_EQ(h.values("X-a")->size(), 2u);
  h.set("X-A", "3");
  EXPECT_EQ(h.values("x-a")->size(), 1u);
  h.del("CONTENT-length");
  EXPECT_FALSE(h.has("Content-Length"));
  EXPECT_EQ(h.get("missing"), "");
}

TEST(HTTPHeaderMapTest, FromListMovesTheValues) {
  // A form's part header may hold a value of many megabytes: building the map
  // must not hold it twice. Few fields and many take different roads.
  for (size_t fields : {2u, 20u}) {
    std::vector<std::pair<std::string, std::string>> list;
    for (size_t i = 0; i < fields; ++i) list.emplace_back("x-" + std::to_string(i % 3), std::string(1000, 'a' + i % 26));
    std::vector<uintptr_t> held;  // where each value's bytes are
    for (const auto& [n, v] : list) held.push_back(reinterpret_cast<uintptr_t>(v.data()));
    HeaderMap h = HeaderMap::fromList(std::move(list));
    std::vector<uintptr_t> kept;
    for (const auto& f : h.fields())
      for (const auto& v : f.values) kept.push_back(reinterpret_cast<uintptr_t>(v.data()));
    std::sort(held.begin(), held.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, held) << fields << " fields";
    EXPECT_EQ(h.fields().front().name, "X-0");
    EXPECT_EQ(h.values("x-1")->size(), (fields + 1) / 3);
  }
}

// --- the asterisk target -----------------------------------------------------

TEST_F(HTTPServerTest, OptionsAsteriskIsAnsweredByTheServer) {
  Server s;
  Client cl(s.port);
  cl.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string reply = cl.readReply();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(hasHeader(reply, "Content-Length: 0"));
  EXPECT_EQ(bodyOf(reply), "");
  // the connection stays usable and the handler never saw the first request
  cl.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bodyOf(cl.readReply()), "GET|/after|/after||11|[]");
  std::lock_guard l(obs.mu);
  EXPECT_EQ(obs.requests, 1);
}

// --- the reply buffer --------------------------------------------------------

TEST_F(HTTPServerTest, ContentLengthUpTo2048BytesChunkedBeyond) {
  Server s;
  struct Case {
    size_t size;
    bool chunked;
  };
  for (Case c : {Case{0, false}, Case{1, false}, Case{2048, false}, Case{2049, true}, Case{100000, true}}) {
    SCOPED_TRACE(c.size);
    Client cl(s.port);
    cl.send("GET /size/" + std::to_string(c.size) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string reply = cl.readReply();
    if (c.chunked) {
      EXPECT_TRUE(hasHeader(reply, "Transfer-Encoding: chunked")) << reply.substr(0, 200);
      EXPECT_EQ(reply.find("Content-Length"), std::string::npos);
      EXPECT_EQ(unchunk(bodyOf(reply)), std::string(c.size, 'x'));
    } else {
      EXPECT_TRUE(hasHeader(reply, "Content-Length: " + std::to_string(c.size))) << reply.substr(0, 200);
      EXPECT_EQ(bodyOf(reply), std::string(c.size, 'x'));
    }
    // keep-alive either way
    cl.send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(bodyOf(cl.readReply()), "GET|/again|/again||11|[]");
  }
}

TEST_F(HTTPServerTest, ManySmallWritesKeepTheirOrderAcrossTheBufferEdge) {
  Server s;
  Client cl(s.port);
  cl.send("GET /pieces HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string reply = cl.readReply();
  std::string want;
  for (int i = 0; i < 5; ++i) want += std::string(1000, char('a' + i));
  EXPECT_EQ(unchunk(bodyOf(reply)), want);
}

// Long replies: a client that starts reading late makes the server's sends
// stop part way through a write, and one that keeps up lets every send go
// straight out. Either way the body arrives whole and in order, and other
// work on the server's thread keeps getting turns meanwhile.
TEST_F(HTTPServerTest, LongRepliesArriveWholeAndDoNotHoldUpTheThread) {
  Server s;
  struct Case {
    const char* name;
    size_t chunks;
    bool length;
    int readDelayMs;
  } cases[] = {
      {"chunked, late reader", 256, false, 200},
      {"declared length, late reader", 256, true, 200},
      {"chunked, prompt reader", 512, false, 0},
      {"declared length, prompt reader", 512, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    obs.streamResult.clear();
    Client cl(s.port);
    if (c.readDelayMs == 0) cl.readChunk = 1 << 20;  // keeps up with the server
    cl.send("GET /stream/" + std::to_string(c.chunks) + (c.length ? "?length" : "") + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(c.readDelayMs));
    std::string reply = cl.readReply();
    std::string body = c.length ? bodyOf(reply) : unchunk(bodyOf(reply));
    EXPECT_EQ(hasHeader(reply, "Content-Length: " + std::to_string(c.chunks * kStreamChunk)), c.length);
    ASSERT_EQ(body.size(), c.chunks * kStreamChunk);
    size_t bad = 0;
    while (bad < body.size() && body[bad] == streamByte(bad)) ++bad;
    EXPECT_EQ(bad, body.size()) << "first wrong byte";
    std::string result = obs.waitFor(obs.streamResult);
    ASSERT_TRUE(result.starts_with("turns=")) << result;
    // Sends that go out in place still hand the thread over now and then.
    EXPECT_GE(std::stoi(result.substr(6)), int(c.chunks / 32)) << result;
  }
}

TEST_F(HTTPServerTest, HTTP10WithoutLengthEndsTheBodyByClosing) {
  Server s;
  Client cl(s.port);
  cl.send("GET /size/5000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  std::string reply = cl.readToEnd();
  EXPECT_TRUE(reply.starts_with("HTTP/1.0 200 OK\r\n"));
  EXPECT_EQ(reply.find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(bodyOf(reply), std::string(5000, 'x'));
}

TEST_F(HTTPServerTest, HTTP10KeepAliveOnlyWhenAsked) {
  Server s;
  {
    Client cl(s.port);
    cl.send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    std::string r1 = cl.readReply();
    EXPECT_TRUE(hasHeader(r1, "Connection: keep-alive")) << r1;
    cl.send("GET /b HTTP/1.0\r\n\r\n");
    std::string rest = cl.readToEnd();  // closes after the second
    EXPECT_EQ(bodyOf(rest), "GET|/b|/b||10|[]");
  }
}

TEST_F(HTTPServerTest, HeadGetsHeadersWithoutBody) {
  Server s;
  Client cl(s.port);
  cl.send("HEAD /size/16 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string r1 = cl.readReply(true);
  EXPECT_TRUE(hasHeader(r1, "Content-Length: 16")) << r1;
  cl.send("HEAD /size/5000 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string r2 = cl.readReply(true);
  EXPECT_EQ(r2.find("Content-Length"), std::string::npos) << r2;
  EXPECT_EQ(r2.find("Transfer-Encoding"), std::string::npos) << r2;
  // no body bytes came after either reply: the next reply follows at once
  cl.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string r3 = cl.readReply();
  EXPECT_TRUE(r3.starts_with("HTTP/1.1 200 OK\r\n")) << r3;
  EXPECT_EQ(bodyOf(r3), "GET|/next|/next||11|[]");
}

TEST_F(HTTPServerTest, NoContentCarriesNoLength) {
  Server s;
  Client cl(s.port);
  cl.send("GET /nocontent HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string r = cl.readReply();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 204 No Content\r\n")) << r;
  EXPECT_EQ(r.find("Content-Length"), std::string::npos);
  EXPECT_EQ(r.find("Transfer-Encoding"), std::string::npos);
}

TEST_F(HTTPServerTest, DeclaredLengthIsEnforced) {
  Server s;
  {
    // fewer bytes than declared: the client sees the short body, then the close
    Client cl(s.port);
    cl.send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string r = cl.readToEnd();
    EXPECT_TRUE(hasHeader(r, "Content-Length: 10")) << r;
    EXPECT_EQ(bodyOf(r), "12345");
  }
  {
    Client cl(s.port);
    cl.send("GET /over HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string r = cl.readReply();
    EXPECT_EQ(bodyOf(r), "abc");
    EXPECT_EQ(obs.waitFor(obs.writeError), "http: wrote more than the declared Content-Length");
  }
}

TEST_F(HTTPServerTest, ConnectionCloseFromHandlerOrClient) {
  Server s;
  {
    Client cl(s.port);
    cl.send("GET /close HTTP/1.1\r\nHost: x\r\n\r\nGET /never HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string r = cl.readToEnd();
    EXPECT_EQ(bodyOf(r), "bye");
  }
  {
    Client cl(s.port);
    cl.send("GET /x HTTP/1.1\r\nHost: x\r\nConnection: Close\r\n\r\n");
    std::string r = cl.readToEnd();
    EXPECT_TRUE(hasHeader(r, "Connection: close")) << r;
    EXPECT_EQ(bodyOf(r), "GET|/x|/x||11|[]");
  }
  std::lock_guard l(obs.mu);
  EXPECT_EQ(obs.requests, 2);
}

// --- keep-alive and pipelining --------------------------------------------------

TEST_F(HTTPServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Server s;
  Client cl(s.port);
  cl.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
          "GET /two HTTP/1.1\r\nHost: x\r\n\r\n"
          "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n"
          "GET /four HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(bodyOf(cl.readReply()), "len=3 body=abc");
  EXPECT_EQ(bodyOf(cl.readReply()), "GET|/two|/two||11|[]");
  EXPECT_EQ(bodyOf(cl.readReply()), "len=-1 body=de");
  EXPECT_EQ(bodyOf(cl.readReply()), "GET|/four|/four||11|[]");
}

TEST_F(HTTPServerTest, UnreadBodyIsDrainedOrTheConnectionCloses) {
  Server s;
  {
    Client cl(s.port);
    cl.send("POST /noread HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'z') +
            "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(bodyOf(cl.readReply()), "ignored");
    EXPECT_EQ(bodyOf(cl.readReply()), "GET|/next|/next||11|[]");
  }
  {
    // far more than the server drains: it answers, then closes
    Client cl(s.port);
    cl.send("POST /noread HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n");
    std::string chunk(65536, 'z');
    boost::system::error_code ec;
    for (int i = 0; i < 8; ++i) cl.send(chunk);  // 512 KiB, past the drain bound
    std::string r = cl.readToEnd();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
    EXPECT_TRUE(hasHeader(r, "Connection: close")) << r;
    EXPECT_EQ(bodyOf(r), "ignored");
  }
}

// Chunk-size lines (with their extensions) and trailers are not body bytes, so
// neither the header limit nor the drain bound counts them; the server does:
// 4 KiB for a chunk-size line, the header limit for the last chunk and its
// trailers. Past either, a request whose reply has not begun gets 400, whether
// the handler was reading the body (/echo), had answered without reading it
// (/noread: the drain) or never ran (OPTIONS *), and the connection closes.
TEST_F(HTTPServerTest, ChunkLinesAndTrailersPastTheirLimitsAre400) {
  const size_t limit = 8192;  // header limit, so the trailer cases stay small
  Server s(limit);
  const std::string pad(64 * 1024, 'a');
  std::string trailers = "0\r\n";
  while (trailers.size() < 3 * limit) trailers += "X-Trailer: " + std::string(50, 't') + "\r\n";
  struct C {
    const char* name;
    std::string body;  // after the header; never complete
  };
  const C bodies[] = {
      {"extension without end", "1;a=" + pad},
      {"extension after a chunk", "5\r\nhello\r\n1;a=" + pad},
      {"size digits without end", std::string(8192, '0')},
      {"trailers without end", trailers},
      {"one long trailer line", "0\r\nX-Long: " + pad},
  };
  for (const char* start : {"POST /echo", "POST /noread", "OPTIONS *"}) {
    for (const auto& c : bodies) {
      SCOPED_TRACE(std::string(start) + ": " + c.name);
      Client cl(s.port);
      // The client keeps the connection open: the server must not wait for a
      // line end or for the trailers' end.
      cl.send(std::string(start) + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body);
      std::string r = cl.readToEnd();
      EXPECT_TRUE(r.starts_with("HTTP/1.1 400 Bad Request\r\n")) << r.substr(0, 200);
      EXPECT_TRUE(hasHeader(r, "Connection: close")) << r.substr(0, 200);
      EXPECT_EQ(bodyOf(r), "400 Bad Request");
      EXPECT_NE(cl.lastError, net::error::timed_out) << "the connection stayed open";
    }
  }
}

// Exactly at the limits is fine and the connection stays usable; one byte more
// is 400. Each message is sent whole and split inside the long line and inside
// the trailers, since the server counts a line or a trailer block both while
// it is incomplete and once it is whole.
TEST_F(HTTPServerTest, ChunkLineAndTrailersAtTheirLimitsAreAccepted) {
  const size_t limit = 8192;
  Server s(limit);
  const std::string h = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto line = [](size_t total) {  // "5;e=...\r\n", `total` bytes with the CRLF
    return "5;e=" + std::string(total - 6, 'e') + "\r\n";
  };
  auto lastChunk = [](size_t total) {  // "0\r\n" + one trailer + "\r\n", `total` bytes
    return "0\r\nX-Pad: " + std::string(total - 14, 'p') + "\r\n\r\n";
  };
  const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
  struct C {
    const char* name;
    std::string message;
    bool accepted;
  };
  const C cases[] = {
      {"at both limits", h + line(4096) + "hello\r\n" + line(4096) + "world\r\n" + lastChunk(limit) + next, true},
      {"chunk line one over", h + line(4097) + "hello\r\n0\r\n\r\n" + next, false},
      {"trailers one over", h + "5\r\nhello\r\n" + lastChunk(limit + 1) + next, false},
  };
  for (const auto& c : cases) {
    const size_t firstLine = h.size() + 4000;
    const size_t trailers = std::min(c.message.find("\r\n0\r\n") + 100, c.message.size() - 1);
    for (size_t at : {size_t(0), firstLine, trailers}) {
      SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(at));
      Client cl(s.port);
      if (at == 0) cl.send(c.message);
      else cl.sendSplit(c.message, at);
      if (c.accepted) {
        EXPECT_EQ(bodyOf(cl.readReply()), c.message.find("world") != std::string::npos ? "len=-1 body=helloworld"
                                                                                        : "len=-1 body=hello");
        EXPECT_EQ(bodyOf(cl.readReply()), "GET|/next|/next||11|[]");
      } else {
        std::string r = cl.readToEnd();
        EXPECT_TRUE(r.starts_with("HTTP/1.1 400 Bad Request\r\n")) << r.substr(0, 200);
        EXPECT_EQ(r.find("/next"), std::string::npos);
      }
    }
  }
}

// Once the reply has begun the server cannot answer 400; it ends the
// connection after the reply instead of reading on.
TEST_F(HTTPServerTest, ChunkLineOverTheLimitAfterTheReplyBeganClosesTheConnection) {
  Server s;
  Client cl(s.port);
  cl.send("POST /size/5000 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;a=" +
          std::string(64 * 1024, 'a'));
  std::string r = cl.readToEnd();
  EXPECT_NE(cl.lastError, net::error::timed_out) << "the connection stayed open";
  ASSERT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r.substr(0, 200);
  EXPECT_EQ(unchunk(bodyOf(r)), std::string(5000, 'x'));
  EXPECT_EQ(r.find("HTTP/1.1 400"), std::string::npos);
}

TEST_F(HTTPServerTest, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  Server s;
  Client cl(s.port);
  cl.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  std::string interim = cl.readReply();
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  cl.send("data");
  EXPECT_EQ(bodyOf(cl.readReply()), "len=4 body=data");
}

TEST_F(HTTPServerTest, BodyCutShortIsUnexpectedEOF) {
  Server s;
  for (std::string framing : {"Content-Length: 100\r\n\r\nonly this", "Transfer-Encoding: chunked\r\n\r\n20\r\nonly"}) {
    Client cl(s.port);
    cl.send("POST /echo HTTP/1.1\r\nHost: x\r\n" + framing);
    cl.shutdownSend();
    std::string r = cl.readToEnd();
    EXPECT_NE(bodyOf(r).find("body=ERR:unexpected EOF"), std::string::npos) << r;
  }
}

// --- the request context --------------------------------------------------------

TEST_F(HTTPServerTest, ClientGoneCancelsTheContext) {
  Server s;
  {
    Client cl(s.port);
    cl.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }  // closed while the handler sleeps
  EXPECT_EQ(obs.waitFor(obs.ctxError), "context canceled");
}

TEST_F(HTTPServerTest, PipelinedBytesDoNotCancelTheContext) {
  Server s;
  Client cl(s.port);
  // the second request arrives while the first handler still runs; it must be
  // kept for later, not taken for the client going away
  cl.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nA");
  EXPECT_EQ(bodyOf(cl.readReply()), "len=1 body=A");
  cl.send("GET /wait?300 HTTP/1.1\r\nHost: x\r\n\r\nGET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(obs.waitFor(obs.ctxError), "slept");
  EXPECT_TRUE(cl.readReply().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(bodyOf(cl.readReply()), "GET|/after|/after||11|[]");
}

// A client that shuts its sending side after pipelining requests still gets
// every reply, then the connection closes.
TEST_F(HTTPServerTest, PipelinedRequestsThenHalfCloseAreAllAnswered) {
  Server s;
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE(attempt);
    Client cl(s.port);
    std::string reqs;
    for (int i = 0; i < 8; ++i) reqs += "GET /n" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    cl.send(reqs);
    cl.shutdownSend();
    for (int i = 0; i < 8; ++i) {
      std::string path = "/n" + std::to_string(i);
      ASSERT_EQ(bodyOf(cl.readReply()), "GET|" + path + "|" + path + "||11|[]");
    }
    EXPECT_EQ(cl.readToEnd(), "");
    EXPECT_EQ(cl.lastError, net::error::eof);
  }
}

// Half-closing is not going away: a handler that runs on gets its context to
// the end and its reply out, after an interim 102 once it has run a while. A
// client that closed for good is still noticed (ClientGoneCancelsTheContext).
TEST_F(HTTPServerTest, HalfCloseDuringAHandlerIsNotADisconnect) {
  Server s;
  {
    Client cl(s.port);
    cl.send("GET /wait?400 HTTP/1.1\r\nHost: x\r\n\r\n");
    cl.shutdownSend();
    EXPECT_EQ(cl.readReply(), "HTTP/1.1 102 Processing\r\n\r\n");
    EXPECT_EQ(obs.waitFor(obs.ctxError), "slept");
    EXPECT_TRUE(cl.readReply().starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(cl.readToEnd(), "");
    EXPECT_EQ(cl.lastError, net::error::eof);
  }
  obs.ctxError.clear();
  {
    // HTTP/1.0 gets no interim reply.
    Client cl(s.port);
    cl.send("GET /wait?400 HTTP/1.0\r\n\r\n");
    cl.shutdownSend();
    std::string out = cl.readToEnd();
    EXPECT_EQ(obs.waitFor(obs.ctxError), "slept");
    EXPECT_TRUE(out.starts_with("HTTP/1.0 200 OK\r\n")) << out;
  }
  obs.ctxError.clear();
  {
    // A quick handler's reply goes out as it is.
    Client cl(s.port);
    cl.send("GET /wait?10 HTTP/1.1\r\nHost: x\r\n\r\n");
    cl.shutdownSend();
    EXPECT_TRUE(cl.readToEnd().starts_with("HTTP/1.1 200 OK\r\n"));
  }
}

// --- idle connections -------------------------------------------------------------

// A connection that goes idle leaves its buffers to its thread for the next
// one; each thread keeps at most 16 sets, none holding what grew for a large
// header or reply. 40 connections served at once (20 per thread) push past both.
TEST_F(HTTPServerTest, SpareBuffersAreBoundedInNumberAndSize) {
  Server s;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 40; ++i) {
    clients.push_back(std::make_unique<Client>(s.port));
    clients.back()->send("GET /hold?500 HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(40000, 'p') + "\r\n\r\n");
  }
  for (auto& c : clients) {
    std::string r = c->readReply();
    ASSERT_EQ(bodyOf(r), "held") << r.substr(0, 100);
  }
  // All 40 are idle now; the next connection takes one of its thread's spares.
  Client cl(s.port);
  cl.send("GET /spares HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string body = bodyOf(cl.readReply());
  size_t count = 0, bytes = 0;
  ASSERT_EQ(std::sscanf(body.c_str(), "%zu %zu", &count, &bytes), 2) << body;
  EXPECT_EQ(count, 15u);
  EXPECT_LE(bytes, count * (16384 + 2 * 4096));
}

// --- faults ---------------------------------------------------------------------

TEST_F(HTTPServerTest, PanicEndsOnlyThatConnection) {
  Server s;
  {
    Client cl(s.port);
    cl.send("GET /panic HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(cl.readToEnd(), "");
    EXPECT_EQ(cl.lastError, net::error::eof) << cl.lastError.message();
  }
  {
    std::unique_lock l(obs.mu);
    obs.cv.wait_for(l, std::chrono::seconds(5), [&] { return !obs.logs.empty(); });
    ASSERT_FALSE(obs.logs.empty());
    // after the "2026/03/03 14:05:09 " timestamp
    EXPECT_TRUE(obs.logs[0].substr(20).starts_with("http: panic serving 127.0.0.1:")) << obs.logs[0];
    EXPECT_NE(obs.logs[0].find(": boom\n"), std::string::npos) << obs.logs[0];
  }
  Client cl(s.port);
  cl.send("GET /alive HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bodyOf(cl.readReply()), "GET|/alive|/alive||11|[]");
}

TEST(HTTPListenTest, ListenErrors) {
  // a port that is taken
  net::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  std::string addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  struct Case {
    std::string addr;
    std::string error;
  };
  const std::vector<Case> cases = {
      {addr, "listen tcp " + addr + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: address 99999: invalid port"},
      {"1:2:3", "listen tcp 1:2:3: address 1:2:3: too many colons in address"},
  };
  for (const auto& c : cases) {
    ServerOptions opts;
    opts.addr = c.addr;
    opts.threads = 1;
    EXPECT_EQ(serve(opts, testHandler).text(), c.error);
  }
}

TEST_F(HTTPServerTest, ListensOnIPv6LoopbackAndStopsCleanly) {
  std::promise<unsigned short> ready;
  std::function<void()> stop;
  ServerOptions opts;
  opts.addr = "[::1]:0";
  opts.threads = 1;
  opts.onListening = [&](unsigned short port, std::function<void()> s) {
    stop = std::move(s);
    ready.set_value(port);
  };
  Error result;
  std::thread t([&] { result = serve(opts, testHandler); });
  auto port = ready.get_future().get();
  {
    net::io_context io;
    tcp::socket sock(io);
    boost::system::error_code ec;
    sock.connect(tcp::endpoint(net::ip::make_address("::1"), port), ec);
    if (!ec) {
      net::write(sock, net::buffer(std::string("GET /v6 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
      std::string out;
      net::read(sock, net::dynamic_buffer(out), ec);
      EXPECT_EQ(bodyOf(out), "GET|/v6|/v6||11|[]");
    }
  }
  stop();
  t.join();
  EXPECT_EQ(result.text(), "http: Server closed");
}
