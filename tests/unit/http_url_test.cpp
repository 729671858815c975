// The one parser of configured URLs (endpoint, credential providers, proxies),
// including the host that Boost.URL 1.81 splits into an address and a path.
#include "http/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace bucketdesk::http;

namespace {

struct Want {
  std::string scheme;
  HostKind kind;
  std::string host, encodedHost, encodedHostAddress;
  std::optional<std::string> port;  // nullopt: no ":" after the host
  uint16_t portNumber;
  std::string path;
  std::optional<std::string> query = std::nullopt;  // nullopt: no "?"
  bool pathWithoutSlash = false;
};

struct Case {
  std::string in;
  Want want;
};

}  // namespace

TEST(ParseURL, Parts) {
  const Case cases[] = {
      {"http://example.com", {"http", HostKind::name, "example.com", "example.com", "example.com", {}, 0, ""}},
      {"HTTPS://S3.Example.COM:8443/base/?a=1&b=%20",
       {"https", HostKind::name, "S3.Example.COM", "S3.Example.COM", "S3.Example.COM", "8443", 8443, "/base/",
        "a=1&b=%20"}},
      // Boost.URL 1.81 wraps a port number past 65535; only `port` tells.
      {"http://h:99999", {"http", HostKind::name, "h", "h", "h", "99999", 34463, ""}},
      {"http://127.0.0.1:9000/", {"http", HostKind::ipv4, "127.0.0.1", "127.0.0.1", "127.0.0.1", "9000", 9000, "/"}},
      {"http://[::1]:9000/x", {"http", HostKind::ipv6, "::1", "[::1]", "::1", "9000", 9000, "/x"}},
      {"http://[0:0:0::1]", {"http", HostKind::ipv6, "::1", "[0:0:0::1]", "0:0:0::1", {}, 0, ""}},
      {"http://[v1.x]/", {"http", HostKind::ipvFuture, "[v1.x]", "[v1.x]", "v1.x", {}, 0, "/"}},
      {"http://a%2Eb.example/p%20q",
       {"http", HostKind::name, "a.b.example", "a%2Eb.example", "a%2Eb.example", {}, 0, "/p%20q"}},
      {"http://h:/", {"http", HostKind::name, "h", "h", "h", "", 0, "/"}},
      {"http://h:0", {"http", HostKind::name, "h", "h", "h", "0", 0, ""}},
      {"http://h:65535", {"http", HostKind::name, "h", "h", "h", "65535", 65535, ""}},
      {"http://h?", {"http", HostKind::name, "h", "h", "h", {}, 0, "", ""}},
      {"http:///path", {"http", HostKind::name, "", "", "", {}, 0, "/path"}},
      // What Boost.URL 1.81 makes of a host that starts like an IPv4 address,
      // and of letters after a port: the rest becomes a path without "/".
      {"http://10.0.0.1.example.com",
       {"http", HostKind::ipv4, "10.0.0.1", "10.0.0.1", "10.0.0.1", {}, 0, ".example.com", {}, true}},
      {"http://127.0.0.1.nip.io:9000/",
       {"http", HostKind::ipv4, "127.0.0.1", "127.0.0.1", "127.0.0.1", {}, 0, ".nip.io:9000/", {}, true}},
      // No authority at all: the path is all there is.
      {"http:h", {"http", HostKind::none, "", "", "", {}, 0, "h", {}, true}},
      {"http://h:x/", {"http", HostKind::name, "h", "h", "h", "", 0, "x/", {}, true}},
      {"http://h:80x", {"http", HostKind::name, "h", "h", "h", "80", 80, "x", {}, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseURL(c.in);
    ASSERT_TRUE(r.ok()) << r.err.text();
    const URL& u = r.value;
    const Want& w = c.want;
    EXPECT_EQ(u.scheme, w.scheme);
    EXPECT_EQ(u.hostKind, w.kind);
    EXPECT_EQ(u.host, w.host);
    EXPECT_EQ(u.encodedHost, w.encodedHost);
    EXPECT_EQ(u.encodedHostAddress, w.encodedHostAddress);
    EXPECT_EQ(u.hasPort, w.port.has_value());
    EXPECT_EQ(u.port, w.port.value_or(""));
    EXPECT_EQ(u.portNumber, w.portNumber);
    EXPECT_EQ(u.path, w.path);
    EXPECT_EQ(u.hasQuery, w.query.has_value());
    EXPECT_EQ(u.query, w.query.value_or(""));
    EXPECT_EQ(u.pathWithoutSlash, w.pathWithoutSlash);
    EXPECT_FALSE(u.hasUserInfo);
  }
}

TEST(ParseURL, UserInformationIsDecoded) {
  struct U {
    std::string in, user, password;
  };
  const U cases[] = {
      {"http://us%65r:p%40ss@proxy:3128", "user", "p@ss"},
      {"http://user@proxy", "user", ""},
      {"http://:secret@proxy", "", "secret"},
      {"http://a:b:c@proxy", "a", "b:c"},
  };
  for (const auto& c : cases) {
    auto r = parseURL(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.err.text();
    EXPECT_TRUE(r.value.hasUserInfo) << c.in;
    EXPECT_EQ(r.value.user, c.user) << c.in;
    EXPECT_EQ(r.value.password, c.password) << c.in;
    EXPECT_EQ(r.value.host, "proxy") << c.in;
  }
}

TEST(ParseURL, RefusesWhatIsNoAbsoluteURL) {
  const std::string cases[] = {"", "example.com", "//example.com/", "/path", "http://[::1",
                               "http://h/#top",
                               "http://a b/", "1http://h/"};
  for (const auto& in : cases) {
    auto r = parseURL(in);
    EXPECT_FALSE(r.ok()) << in;
    EXPECT_FALSE(r.err.text().empty()) << in;
  }
}

// The port of a request URL comes from its digits: a number past 65535 is
// refused, not taken modulo 65536, and no digits give the scheme's own port.
TEST(RequestURL, PortFromItsDigits) {
  const struct {
    std::string in;
    bool valid;
    uint16_t port;
    bool defaultPort;
    std::string hostHeader;
  } cases[] = {
      {"http://h", true, 80, true, "h"},
      {"https://h/", true, 443, true, "h"},
      {"http://h:", true, 80, true, "h"},
      {"http://h:80", true, 80, true, "h"},
      {"https://h:80", true, 80, false, "h:80"},
      {"http://h:00080", true, 80, true, "h"},
      {"http://h:1", true, 1, false, "h:1"},
      {"http://h:65535", true, 65535, false, "h:65535"},
      {"http://[::1]:9000/x", true, 9000, false, "[::1]:9000"},
      {"http://[::1]", true, 80, true, "[::1]"},
      {"http://h:0", false, 0, false, ""},
      {"http://h:65536", false, 0, false, ""},
      {"http://h:99999", false, 0, false, ""},
      {"http://h:4294967376", false, 0, false, ""},  // 2^32 + 80 must not wrap to 80 either
      {"ftp://h", true, 0, true, "h"},                 // no port of its own: the caller refuses the scheme
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseRequestURL(c.in);
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value.portValid, c.valid);
    EXPECT_EQ(r.value.port, c.port);
    if (!c.valid) continue;
    EXPECT_EQ(r.value.defaultPort(), c.defaultPort);
    EXPECT_EQ(r.value.hostHeader(), c.hostHeader);
  }
  EXPECT_FALSE(parseRequestURL("http://[::1").ok());
}

TEST(RequestURL, Target) {
  const struct {
    const char* in;
    const char* target;
  } cases[] = {
      {"http://h", "/"},
      {"http://h/", "/"},
      {"http://h/latest/meta-data?x=1&y", "/latest/meta-data?x=1&y"},
      {"http://h?", "/?"},
      {"http://h/a%20b", "/a%20b"},
  };
  for (const auto& c : cases) {
    auto r = parseRequestURL(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r.value.target(), c.target) << c.in;
  }
}

TEST(RequestURL, BracketedHostPort) {
  EXPECT_EQ(bracketedHost("example.com"), "example.com");
  EXPECT_EQ(bracketedHost("::1"), "[::1]");
  EXPECT_EQ(hostPort("10.0.0.1", 8080), "10.0.0.1:8080");
  EXPECT_EQ(hostPort("fe80::1", 443), "[fe80::1]:443");
}
