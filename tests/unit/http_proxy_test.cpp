// Proxy selection from the environment, NO_PROXY matching, and the CONNECT
// tunnel against a loopback proxy.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <map>

#include "http/proxy.hpp"
#include "support/loopback_server.hpp"

using namespace bucketdesk;
using namespace bucketdesk::http;
using bucketdesk::testing::Answer;
using bucketdesk::testing::LoopbackServer;
using bucketdesk::testing::runTest;
using bucketdesk::testing::Seen;
namespace net = boost::asio;
namespace bhttp = boost::beast::http;

namespace {
text::EnvLookup envOf(std::map<std::string, std::string> m) {
  return [m = std::move(m)](const char* n) -> std::optional<std::string> {
    auto it = m.find(n);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}
}  // namespace

TEST(Proxy, SelectionAndNoProxy) {
  auto s = proxySettingsFromEnv(envOf({{"HTTP_PROXY", "http://plain.proxy:3128"},
                                       {"https_proxy", "secure.proxy:8080"},
                                       {"no_proxy", " internal.example, .corp.example ,10.0.0.0/8,[fd00::1]:443,"
                                                    "only-port.example:8443, *.wild.example"}}));
  ASSERT_TRUE(s.ok()) << s.err.text();
  struct Case {
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* proxy;  // display(), or "" for a direct connection
  } cases[] = {
      {"http", "s3.example.com", 80, "http://plain.proxy:3128"},
      {"https", "s3.example.com", 443, "http://secure.proxy:8080"},
      {"https", "internal.example", 443, ""},
      {"https", "a.b.internal.example", 443, ""},      // subdomains too
      {"https", "notinternal.example", 443, "http://secure.proxy:8080"},
      {"https", "corp.example", 443, ""},
      {"https", "x.corp.example", 443, ""},
      {"https", "10.1.2.3", 443, ""},
      {"https", "11.1.2.3", 443, "http://secure.proxy:8080"},
      {"https", "fd00::1", 443, ""},
      {"https", "fd00::1", 8443, "http://secure.proxy:8080"},
      {"https", "only-port.example", 8443, ""},
      {"https", "only-port.example", 443, "http://secure.proxy:8080"},
      {"https", "x.wild.example", 443, ""},
      {"https", "INTERNAL.EXAMPLE.", 443, ""},
      {"http", "localhost", 80, ""},                   // loopback never goes through a proxy
      {"http", "127.0.0.1", 9000, ""},
      {"http", "::1", 9000, ""},
  };
  for (auto& c : cases) {
    const ProxyURL* p = s.value.select(c.scheme, c.host, c.port);
    EXPECT_EQ(p ? p->display() : "", c.proxy) << c.scheme << "://" << c.host << ":" << c.port;
  }

  auto all = proxySettingsFromEnv(envOf({{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value.select("https", "s3.example.com", 443), nullptr);
  // Upper case wins over lower case; an https-only setting leaves http direct.
  auto both = proxySettingsFromEnv(envOf({{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}}));
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both.value.select("https", "h.example", 443)->display(), "http://upper:1");
  EXPECT_EQ(both.value.select("http", "h.example", 80), nullptr);
}

TEST(Proxy, InvalidSettingsAreErrorsWithoutSecrets) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* wantInError;
  } cases[] = {
      {{{"HTTPS_PROXY", "socks5://user:hunter2@p:1080"}}, "HTTPS_PROXY"},
      {{{"HTTP_PROXY", "http://user:hunter2@p:0"}}, "HTTP_PROXY"},
      {{{"http_proxy", "http://user:hunter2@:8080"}}, "http_proxy"},
      {{{"HTTPS_PROXY", "http://user:hunter2@10.0.0.1.example.com:3128"}}, "HTTPS_PROXY"},
      {{{"HTTPS_PROXY", "http://p:3128/some/path"}}, "HTTPS_PROXY"},
      {{{"NO_PROXY", "10.0.0.0/33"}}, "NO_PROXY"},
      {{{"NO_PROXY", "host.example:99999"}}, "NO_PROXY"},
  };
  for (auto& c : cases) {
    auto s = proxySettingsFromEnv(envOf(c.env));
    ASSERT_FALSE(s.ok()) << c.env.begin()->second;
    EXPECT_NE(s.err.text().find(c.wantInError), std::string::npos) << s.err.text();
    EXPECT_EQ(s.err.text().find("hunter2"), std::string::npos) << s.err.text();
  }
  auto withAuth = parseProxyURL("http://us%65r:p%40ss@proxy.example:3128");
  ASSERT_TRUE(withAuth.ok()) << withAuth.err.text();
  EXPECT_EQ(withAuth.value.authorization, "Basic dXNlcjpwQHNz");  // base64("user:p@ss")
  EXPECT_EQ(withAuth.value.display(), "http://proxy.example:3128");
}

// A proxy's port is read from its digits: one past 65535 is refused rather
// than taken modulo 65536 (99999 once became 34463).
TEST(Proxy, PortFromItsDigits) {
  const struct {
    const char* in;
    uint16_t port;  // 0: refused with "invalid port"
  } cases[] = {
      {"http://p:3128", 3128}, {"p:8080", 8080},     {"http://p", 80},      {"http://p:65535", 65535},
      {"http://p:99999", 0},   {"p:65536", 0},       {"http://p:0", 0},     {"http://p:", 0},
  };
  for (const auto& c : cases) {
    auto r = parseProxyURL(c.in);
    if (c.port == 0) {
      EXPECT_FALSE(r.ok()) << c.in;
      if (!r.ok()) EXPECT_EQ(r.err.text(), "invalid port") << c.in;
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.err.text();
      EXPECT_EQ(r.value.port, c.port) << c.in;
    }
  }
}

TEST(Proxy, AbsoluteTarget) {
  EXPECT_EQ(absoluteTarget("bucket.s3.example", 80, "/k?x=1"), "http://bucket.s3.example/k?x=1");
  EXPECT_EQ(absoluteTarget("10.0.0.5", 9000, "/b/k"), "http://10.0.0.5:9000/b/k");
  EXPECT_EQ(absoluteTarget("fd00::5", 9000, "/"), "http://[fd00::5]:9000/");
}

TEST(Proxy, ConnectTunnel) {
  for (bool refuse : {false, true}) {
    net::io_context io;
    LoopbackServer proxy(io, [&](const Seen& r) {
      if (r.method == "CONNECT")
        return refuse ? Answer{407, "denied"} : Answer{200, ""};
      return Answer{200, "through:" + r.target};  // what came through the tunnel
    });
    ProxyURL p{"127.0.0.1", proxy.port(), "Basic dXNlcjpodW50ZXIy"};
    Error err;
    std::string reply;
    runTest(io, [&]() -> net::awaitable<void> {
      net::ip::tcp::socket s(io);
      co_await s.async_connect({net::ip::make_address("127.0.0.1"), proxy.port()}, net::use_awaitable);
      boost::beast::flat_buffer buf;
      err = co_await connectTunnel(s, buf, "bucket.s3.example", 443, p);
      if (err) co_return;
      bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/inside", 11};
      req.set(bhttp::field::host, "bucket.s3.example");
      co_await bhttp::async_write(s, req, net::use_awaitable);
      bhttp::response<bhttp::string_body> res;
      co_await bhttp::async_read(s, buf, res, net::use_awaitable);
      reply = res.body();
    });
    ASSERT_GE(proxy.seen.size(), 1u);
    EXPECT_EQ(proxy.seen[0].method, "CONNECT");
    EXPECT_EQ(proxy.seen[0].target, "bucket.s3.example:443");
    EXPECT_EQ(proxy.seen[0].header("proxy-authorization"), "Basic dXNlcjpodW50ZXIy");
    if (refuse) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.text().find("407"), std::string::npos) << err.text();
      EXPECT_EQ(err.text().find("dXNlcjpodW50ZXIy"), std::string::npos);
    } else {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(reply, "through:/inside");
    }
  }
}
