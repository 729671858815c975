// The pooled HTTP client against a scripted loopback server: keep-alive reuse,
// the one retry of a stale pooled connection, body framing (length, chunked,
// cut short), request bodies in pieces, cancellation and connect failures.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "http/client.hpp"
#include "text/text.hpp"
#include "support/loopback_server.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

using namespace bucketdesk;
namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using bucketdesk::testing::Answer;
using bucketdesk::testing::LoopbackServer;
using bucketdesk::testing::RawPeer;
using bucketdesk::testing::runTest;
using bucketdesk::testing::Seen;
using namespace std::chrono_literals;

namespace {

constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);

// What the server does with the n-th request it reads (counting from 0).
enum class Act { ok, closeSilently, chunked, cutBody, never };

// The loopback server's answer to each request, by the request's index.
LoopbackServer::Handler scripted(std::function<Act(int)> script) {
  return [script = std::move(script)](const Seen& r) {
    const int idx = static_cast<int>(r.index);
    Answer a;
    switch (script(idx)) {
      case Act::ok:
        a.body = "reply " + std::to_string(idx);
        break;
      case Act::chunked:
        a.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n";
        break;
      case Act::cutBody:
        a.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
        a.close = true;
        break;
      case Act::closeSilently:
        a.raw = "";
        a.close = true;
        break;
      case Act::never:
        a.hang = true;
        break;
    }
    return a;
  };
}

// A loopback server that follows `script`.
struct Server : LoopbackServer {
  Server(net::io_context& io, std::function<Act(int)> script) : LoopbackServer(io, scripted(std::move(script))) {}
};

http::OutgoingRequest get(uint16_t port, std::string path = "/x") {
  http::OutgoingRequest r;
  r.method = "GET";
  r.scheme = "http";
  r.host = "127.0.0.1";
  r.port = port;
  r.target = std::move(path);
  r.headers = {{"host", "127.0.0.1:" + std::to_string(port)}};
  return r;
}

struct Got {
  Error sendErr;
  int status = 0;
  std::string body;
  Error readErr;
};

// Sends and reads `readLimit` body bytes at most (SIZE_MAX: to its end), in pieces of 4.
net::awaitable<Got> fetch(http::Client& c, const Context& ctx, const http::OutgoingRequest& req,
                          size_t readLimit = SIZE_MAX) {
  Got g;
  auto r = co_await c.send(ctx, req);
  if (!r.ok()) {
    g.sendErr = r.err;
    co_return g;
  }
  g.status = r.value->status;
  char buf[4];
  for (int guard = 0; guard < 10000 && g.body.size() < readLimit; ++guard) {
    auto [n, e] = co_await r.value->read(net::buffer(buf));
    if (e) {
      g.readErr = e;
      break;
    }
    if (n == 0) break;
    g.body.append(buf, n);
  }
  r.value->close();
  co_return g;
}

std::vector<Got> runSequence(net::io_context& io, http::Client& c, std::vector<http::OutgoingRequest> reqs,
                             std::vector<size_t> limits = {}) {
  std::vector<Got> out;
  runTest(io, [&]() -> net::awaitable<void> {
    for (size_t i = 0; i < reqs.size(); ++i)
      out.push_back(co_await fetch(c, Context(), reqs[i], i < limits.size() ? limits[i] : SIZE_MAX));
  }, 10s);
  return out;
}

TEST(HTTPClient, KeepAliveAndStaleConnections) {
  struct Case {
    std::string name;
    std::vector<Act> acts;    // the server's answer to each request it reads
    size_t clientRequests;
    std::vector<size_t> readLimits;
    int wantAccepts;
    std::vector<std::string> wantBodies;  // "ERR" marks a failed send
  };
  std::vector<Case> cases = {
      {"three requests share one connection", {Act::ok, Act::ok, Act::ok}, 3, {}, 1, {"reply 0", "reply 1", "reply 2"}},
      {"a chunked body is read and the connection kept", {Act::chunked, Act::ok}, 2, {}, 1, {"abcdefgh", "reply 1"}},
      {"a body left unread closes the connection", {Act::ok, Act::ok}, 2, {2, SIZE_MAX}, 2, {"repl", "reply 1"}},
      // The peer drops the reused connection on reading the request: one new
      // connection, the request sent again, success.
      {"a stale pooled connection is retried once", {Act::ok, Act::closeSilently, Act::ok}, 2, {}, 2, {"reply 0", "reply 2"}},
      // A fresh connection that fails is not retried here.
      {"a fresh connection failing is an error", {Act::closeSilently}, 1, {}, 1, {"ERR"}},
      // Stale twice in a row: only one retry, then the error.
      {"retry happens once only", {Act::ok, Act::closeSilently, Act::closeSilently}, 2, {}, 2, {"reply 0", "ERR"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    Server srv(io, [&](int i) { return i < static_cast<int>(c.acts.size()) ? c.acts[i] : Act::ok; });
    http::Client client(http::ClientOptions{});
    std::vector<http::OutgoingRequest> reqs(c.clientRequests, get(srv.port()));
    auto got = runSequence(io, client, reqs, c.readLimits);
    ASSERT_EQ(got.size(), c.wantBodies.size());
    for (size_t i = 0; i < got.size(); ++i) {
      if (c.wantBodies[i] == "ERR") {
        EXPECT_TRUE(got[i].sendErr);
        EXPECT_EQ(got[i].sendErr.text(), "Get \"http://127.0.0.1:" + std::to_string(srv.port()) + "/x\": EOF");
      } else {
        EXPECT_FALSE(got[i].sendErr) << got[i].sendErr.text();
        EXPECT_EQ(got[i].status, 200);
        EXPECT_EQ(got[i].body, c.wantBodies[i]);
        EXPECT_FALSE(got[i].readErr) << got[i].readErr.text();
      }
    }
    EXPECT_EQ(srv.accepts, c.wantAccepts);
  }
}

// A header name or value with CR, LF or NUL is refused before anything is sent:
// no connection is opened, and the error names the header, not its value.
TEST(HTTPClient, HeaderWithLineBreakOrNulIsNeverSent) {
  net::io_context io;
  Server srv(io, [](int) { return Act::ok; });
  http::Client client(http::ClientOptions{});
  const std::pair<std::string, std::string> bad[] = {
      {"x-amz-security-token", "abc\nX-Evil: 1"},
      {"x-amz-security-token", "abc\r\nX-Evil: 1"},
      {"authorization", "AWS4 abc\rX-Evil: 1"},
      {"x-amz-meta-a", std::string("a\0b", 3)},
      {"x-evil\r\nx-more", "1"},
  };
  std::vector<http::OutgoingRequest> reqs;
  for (const auto& h : bad) {
    reqs.push_back(get(srv.port()));
    reqs.back().headers.push_back(h);
  }
  reqs.push_back(get(srv.port()));  // a clean one still goes out
  reqs.back().headers.emplace_back("x-amz-security-token", "abc X-Evil: 1");
  auto got = runSequence(io, client, reqs);
  ASSERT_EQ(got.size(), reqs.size());
  for (size_t i = 0; i < std::size(bad); ++i) {
    SCOPED_TRACE(bad[i].first);
    ASSERT_TRUE(got[i].sendErr);
    EXPECT_EQ(got[i].sendErr.text(), "Get \"http://127.0.0.1:" + std::to_string(srv.port()) +
                                         "/x\": invalid header field value for " + text::quote(bad[i].first) +
                                         ", refused before sending");
    EXPECT_EQ(got[i].sendErr.text().find("abc"), std::string::npos);
  }
  EXPECT_FALSE(got.back().sendErr) << got.back().sendErr.text();
  EXPECT_EQ(got.back().status, 200);
  ASSERT_EQ(srv.seen.size(), 1u);
  EXPECT_EQ(srv.seen[0].header("x-amz-security-token"), "abc X-Evil: 1");
  EXPECT_EQ(srv.accepts, 1);
}

TEST(HTTPClient, CutBodyIsUnexpectedEOFAndTheConnectionIsNotReused) {
  net::io_context io;
  Server srv(io, [](int i) { return i == 0 ? Act::cutBody : Act::ok; });
  http::Client client(http::ClientOptions{});
  auto got = runSequence(io, client, {get(srv.port()), get(srv.port())});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, "0123456789");
  EXPECT_EQ(got[0].readErr.text(), "unexpected EOF");
  EXPECT_TRUE(got[0].readErr.is(errc::unexpectedEOF));
  EXPECT_EQ(got[1].body, "reply 1");
  EXPECT_EQ(srv.accepts, 2);
}

// The body goes out in pieces, every byte once, with its length: read into
// the client's scratch (like a file), or as views of a body held whole.
TEST(HTTPClient, RequestBodyIsSentInPiecesWithItsLength) {
  std::string payload(300000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  const struct {
    const char* name;
    http::BodyReader body;
  } cases[] = {
      {"read into scratch",
       [&](int64_t off, std::span<char> scratch) -> Result<std::span<const char>> {
         size_t n = std::min(scratch.size(), payload.size() - static_cast<size_t>(off));
         std::memcpy(scratch.data(), payload.data() + off, n);  // like a file read into scratch
         return {std::span<const char>(scratch.data(), n), Error()};
       }},
      {"held whole", http::stringBody(payload)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    Server srv(io, [](int) { return Act::ok; });
    http::Client client(http::ClientOptions{});
    auto req = get(srv.port());
    req.method = "PUT";
    req.bodyLength = static_cast<int64_t>(payload.size());
    int calls = 0;
    req.body = [&](int64_t off, std::span<char> scratch) {
      ++calls;
      return c.body(off, scratch);
    };
    auto got = runSequence(io, client, {req});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].sendErr) << got[0].sendErr.text();
    ASSERT_EQ(srv.seen.size(), 1u);
    EXPECT_EQ(srv.seen[0].body, payload);
    EXPECT_EQ(srv.seen[0].header("content-length"), "300000");
    EXPECT_GT(calls, 1);  // never the whole body at once
  }
}

// A byte that depends on its offset, so a lost, doubled or reordered piece shows.
char bodyByte(size_t i) { return static_cast<char>((i * 131 + i / 4093) & 0xff); }

// Large bodies from a server on its own thread, which writes as fast as the
// socket takes it, so most reads find bytes already waiting. The body arrives
// whole and in order (or cut, as unexpected EOF after what came), and the
// reading thread's other work keeps getting turns meanwhile.
TEST(HTTPClient, LargeBodiesArriveWholeAndDoNotHoldUpTheThread) {
  struct Case {
    const char* name;
    size_t declared, sent;
  } cases[] = {
      {"whole", 16u << 20, 16u << 20},
      {"cut short", 16u << 20, (5u << 20) + 123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context serverIo;
    tcp::acceptor acc(serverIo, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    std::thread server([&] {
      tcp::socket sock(serverIo);
      acc.accept(sock);
      std::string req;
      char b[1024];
      while (req.find("\r\n\r\n") == std::string::npos) {
        boost::system::error_code ec;
        size_t n = sock.read_some(net::buffer(b), ec);
        if (ec) return;
        req.append(b, n);
      }
      std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.declared) + "\r\n\r\n";
      size_t head = out.size();
      out.resize(head + c.sent);
      for (size_t i = 0; i < c.sent; ++i) out[head + i] = bodyByte(i);
      boost::system::error_code ec;
      net::write(sock, net::buffer(out), ec);
    });

    net::io_context io;
    http::Client client(http::ClientOptions{});
    std::string body;
    Error readErr;
    int reads = 0, turns = 0, longestStreak = 0;  // longest run of reads with no turn between
    bool done = false;
    net::co_spawn(io, [&]() -> net::awaitable<void> {
      auto ex = co_await net::this_coro::executor;
      while (!done) {
        co_await net::post(ex, net::use_awaitable);
        ++turns;
      }
    }, net::detached);
    net::co_spawn(io, [&]() -> net::awaitable<void> {
      auto r = co_await client.send(Context(), get(acc.local_endpoint().port()));
      if (!r.ok()) {
        readErr = r.err;
      } else {
        std::vector<char> buf(512);  // small reads: bytes are nearly always waiting
        int seen = turns, streak = 0;
        for (int guard = 0; guard < 1000000; ++guard) {
          auto [n, e] = co_await r.value->read(net::buffer(buf));
          if (e) {
            readErr = e;
            break;
          }
          if (n == 0) break;
          ++reads;
          streak = turns == seen ? streak + 1 : 0;
          seen = turns;
          longestStreak = std::max(longestStreak, streak);
          body.append(buf.data(), n);
        }
      }
      done = true;
    }, net::detached);
    io.run_for(20s);
    server.join();

    if (c.sent == c.declared) EXPECT_FALSE(readErr) << readErr.text();
    else EXPECT_EQ(readErr.text(), "unexpected EOF");
    ASSERT_EQ(body.size(), c.sent);
    size_t bad = 0;
    while (bad < body.size() && body[bad] == bodyByte(bad)) ++bad;
    EXPECT_EQ(bad, body.size()) << "first wrong byte";
    // Reads that find bytes waiting still hand the thread over every few dozen.
    EXPECT_GT(reads, 1000);
    EXPECT_LE(longestStreak, 64) << "reads in a row without another task running, of " << reads;
  }
}

TEST(HTTPClient, ContextEndingStopsAWaitForTheReply) {
  net::io_context io;
  Server srv(io, [](int) { return Act::never; });
  http::Client client(http::ClientOptions{});
  Got g;
  auto started = std::chrono::steady_clock::now();
  runTest(io, [&]() -> net::awaitable<void> {
    auto ex = co_await net::this_coro::executor;
    Context ctx = Context::child(Context(), ex, 50ms);
    g = co_await fetch(client, ctx, get(srv.port()));
  }, 10s);
  EXPECT_EQ(g.sendErr.text(), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

// What the peer declares is not trusted for memory: a Content-Length past
// 2^63-1 is a malformed reply, and up to it the body lands only in the
// caller's buffer (a 32 KiB one here, the 16 KiB one of readAll) whatever is
// left to come. The peer sends 100 KB of body and ends.
TEST(HTTPClient, ContentLengthBeyondInt64IsAMalformedReply) {
  struct Case {
    const char* name;
    std::string length;
    bool refused;
    bool readAll;
  } cases[] = {
      {"2^64-1, streamed", "18446744073709551615", true, false},
      {"2^64-1, readAll", "18446744073709551615", true, true},
      {"2^63, streamed", "9223372036854775808", true, false},
      {"2^63-1, streamed: the body, then unexpected EOF", "9223372036854775807", false, false},
      {"2^63-1, readAll: the body, then unexpected EOF", "9223372036854775807", false, true},
  };
  const std::string body(100 * 1000, 'b');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    RawPeer peer(io, "HTTP/1.1 200 OK\r\nContent-Length: " + c.length + "\r\n\r\n" + body);
    http::Client client(http::ClientOptions{});
    Error sendErr, readErr;
    size_t got = 0;
    runTest(io, [&]() -> net::awaitable<void> {
      auto r = co_await client.send(Context(), get(peer.port()));
      if (!r.ok()) {
        sendErr = r.err;
      } else if (c.readAll) {
        auto all = co_await r.value->readAll(1 << 20);
        readErr = all.err;
        got = all.value.size();
      } else {
        std::vector<char> buf(32 * 1024);
        for (int guard = 0; guard < 1000; ++guard) {
          auto [n, e] = co_await r.value->read(net::buffer(buf));
          if (e) {
            readErr = e;
            break;
          }
          if (n == 0) break;
          EXPECT_LE(n, buf.size());
          got += n;
        }
      }
    }, 10s);
    if (c.refused) {
      EXPECT_EQ(sendErr.text(), "Get \"http://127.0.0.1:" + std::to_string(peer.port()) +
                                    "/x\": malformed HTTP response: bad Content-Length \"" + c.length + "\"");
    } else {
      EXPECT_FALSE(sendErr) << sendErr.text();
      EXPECT_EQ(readErr.text(), "unexpected EOF");
      if (!c.readAll) EXPECT_EQ(got, body.size());
    }
  }
}

// readAll holds at most its limit, whether the reply declares its length or
// comes chunked; past it the read fails and the connection is not reused.
TEST(HTTPClient, ReadAllStopsAtItsLimit) {
  std::string body(100 * 1000, 'b');
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  struct Case {
    const char* name;
    std::string reply;
    size_t limit;
    bool ok;
  } cases[] = {
      {"declared, at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + body, 100000, true},
      {"declared, one byte over", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + body, 99999, false},
      {"chunked, over", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body +
                            "\r\n0\r\n\r\n", 64 * 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    RawPeer peer(io, c.reply);
    http::Client client(http::ClientOptions{});
    Result<std::string> all;
    runTest(io, [&]() -> net::awaitable<void> {
      auto r = co_await client.send(Context(), get(peer.port()));
      if (!r.ok()) {
        all.err = r.err;
      } else {
        all = co_await r.value->readAll(c.limit);
      }
    }, 10s);
    if (c.ok) {
      EXPECT_FALSE(all.err) << all.err.text();
      EXPECT_EQ(all.value, body);
    } else {
      EXPECT_EQ(all.err.text(), "http: response body larger than " + std::to_string(c.limit) + " bytes");
    }
  }
}

// The context ends while the request is being written to a peer that reads
// nothing and never answers: the call ends at once with the context's error,
// whether the write was blocked at that moment or no socket operation was
// pending (the body source itself ends the context between two writes).
TEST(HTTPClient, ContextEndingDuringTheWriteEndsTheCall) {
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;  // 0: none
    int64_t cancelAt;                    // body offset at which the source cancels; -1: never
    const char* want;
  } cases[] = {
      {"deadline while the write waits for the peer", 200ms, -1, "context deadline exceeded"},
      {"canceled between two writes", 0ms, 1 << 20, "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    RawPeer peer(io, "", false);
    http::Client client(http::ClientOptions{});
    Error err;
    auto started = std::chrono::steady_clock::now();
    runTest(io, [&]() -> net::awaitable<void> {
      auto ex = co_await net::this_coro::executor;
      Context ctx = c.deadline.count() > 0 ? Context::child(Context(), ex, c.deadline)
                                           : Context::child(Context(), ex);
      auto req = get(peer.port());
      req.method = "PUT";
      req.bodyLength = int64_t(1) << 30;  // far more than the socket buffers take
      req.body = [&](int64_t off, std::span<char> scratch) -> Result<std::span<const char>> {
        if (c.cancelAt >= 0 && off >= c.cancelAt) ctx.cancel();
        std::memset(scratch.data(), 'x', scratch.size());
        return {std::span<const char>(scratch.data(), scratch.size()), Error()};
      };
      auto r = co_await client.send(ctx, req);
      err = r.err;
    }, 5s);
    EXPECT_EQ(err.text(), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
}

TEST(HTTPClient, ConnectFailuresNameTheRequestAndTheCause) {
  net::io_context io;
  // A port nobody listens on: bind one, read its number, close it.
  uint16_t port;
  {
    tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  Server srv(io, [](int) { return Act::ok; });
  http::Client client(http::ClientOptions{});
  auto tlsToPlain = get(srv.port());
  tlsToPlain.scheme = "https";
  auto got = runSequence(io, client, {get(port), tlsToPlain});
  ASSERT_EQ(got.size(), 2u);
  std::string p = std::to_string(port);
  EXPECT_EQ(got[0].sendErr.text().rfind("Get \"http://127.0.0.1:" + p + "/x\": dial tcp 127.0.0.1:" + p + ": connect: ", 0), 0u)
      << got[0].sendErr.text();
  // A TLS client against a plain server fails the handshake instead of hanging.
  EXPECT_NE(got[1].sendErr.text().find("tls handshake with 127.0.0.1:"), std::string::npos) << got[1].sendErr.text();
}

// A self-signed certificate for the DNS name "localhost" only.
struct TestCert {
  bucketdesk::testing::TempDir dir;
  std::string certPem, keyPem, caFile;
  TestCert() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost");
    X509_add_ext(x, san, -1);
    X509_EXTENSION_free(san);
    X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(x, bc, -1);
    X509_EXTENSION_free(bc);
    X509_sign(x, key, EVP_sha256());
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* p;
    long n = BIO_get_mem_data(b, &p);
    certPem.assign(p, static_cast<size_t>(n));
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    n = BIO_get_mem_data(b, &p);
    keyPem.assign(p, static_cast<size_t>(n));
    BIO_free(b);
    X509_free(x);
    EVP_PKEY_free(key);
    caFile = dir.write("ca.pem", certPem);
  }
};

// Answers every request on a TLS connection with "tls ok".
net::awaitable<void> tlsServe(tcp::acceptor& acc, net::ssl::context& sctx) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(tuple_awaitable);
    if (ec) co_return;
    net::co_spawn(acc.get_executor(), [s = net::ssl::stream<tcp::socket>(std::move(sock), sctx)]() mutable -> net::awaitable<void> {
      auto [hec] = co_await s.async_handshake(net::ssl::stream_base::server, tuple_awaitable);
      if (hec) co_return;
      boost::beast::flat_buffer buf;
      for (;;) {
        bhttp::request<bhttp::string_body> req;
        auto [rec, n] = co_await bhttp::async_read(s, buf, req, tuple_awaitable);
        if (rec) co_return;
        std::string out = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ntls ok";
        auto [wec, wn] = co_await net::async_write(s, net::buffer(out), tuple_awaitable);
        if (wec) co_return;
      }
    }, net::detached);
  }
}

TEST(HTTPClient, TLSVerifiesTheChainAndTheHostName) {
  TestCert cert;
  net::io_context io;
  net::ssl::context sctx(net::ssl::context::tls_server);
  sctx.use_certificate_chain(net::buffer(cert.certPem));
  sctx.use_private_key(net::buffer(cert.keyPem), net::ssl::context::pem);
  tcp::acceptor acc(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  uint16_t port = acc.local_endpoint().port();
  net::co_spawn(io, tlsServe(acc, sctx), net::detached);

  struct Case {
    std::string name;
    bool trustCert;
    std::string host;
    bool ok;
  };
  std::vector<Case> cases = {
      {"trusted and the name matches", true, "localhost", true},
      {"not in the trusted store", false, "localhost", false},
      {"trusted but issued for another name", true, "127.0.0.1", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::ClientOptions o;
    if (c.trustCert) o.caBundle = cert.caFile;
    http::Client client(o);
    EXPECT_FALSE(client.tlsError()) << client.tlsError().text();
    auto req = get(port);
    req.scheme = "https";
    req.host = c.host;
    Got g;
    bool finished = false;
    net::co_spawn(io, [&]() -> net::awaitable<void> {
      g = co_await fetch(client, Context(), req);
      // A second request over the same verified connection.
      if (c.ok) {
        Got g2 = co_await fetch(client, Context(), req);
        EXPECT_EQ(g2.body, "tls ok");
      }
      finished = true;
    }, net::detached);
    for (int i = 0; i < 1000 && !finished; ++i) io.run_one_for(10ms);
    ASSERT_TRUE(finished);
    if (c.ok) {
      EXPECT_FALSE(g.sendErr) << g.sendErr.text();
      EXPECT_EQ(g.body, "tls ok");
    } else {
      EXPECT_NE(g.sendErr.text().find("certificate verify failed"), std::string::npos) << g.sendErr.text();
    }
  }
}

}  // namespace
