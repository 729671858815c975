#include "storage/endpoint.hpp"

#include <gtest/gtest.h>

namespace bucketdesk::storage {
namespace {

using namespace std::string_literals;

S3Endpoint mustParse(std::string_view url) {
  Result<S3Endpoint> r = parseEndpoint(url);
  EXPECT_TRUE(r.ok()) << url << ": " << r.err.text();
  return r.value;
}

TEST(S3Endpoint, ParsesEndpointURLs) {
  struct Case {
    const char* url;
    std::string scheme, host;
    uint16_t port;
    std::string basePath;
    bool defaultPort;
  } cases[] = {
      {"https://s3.eu-west-1.amazonaws.com", "https", "s3.eu-west-1.amazonaws.com", 443, "", true},
      {"http://127.0.0.1:9000", "http", "127.0.0.1", 9000, "", false},
      {"http://localhost:4566/", "http", "localhost", 4566, "", false},
      {"HTTPS://Storage.Example.COM:443/base/path//", "https", "storage.example.com", 443, "/base/path", true},
      {"http://minio.local:80/s3", "http", "minio.local", 80, "/s3", true},
      {"http://[::1]:9000/x", "http", "[::1]", 9000, "/x", false},
      {"https://h.example/a%20b", "https", "h.example", 443, "/a%20b", true},
      {"http://h.example:", "http", "h.example", 80, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    S3Endpoint ep = mustParse(c.url);
    EXPECT_EQ(ep.scheme, c.scheme);
    EXPECT_EQ(ep.host, c.host);
    EXPECT_EQ(ep.port, c.port);
    EXPECT_EQ(ep.basePath, c.basePath);
    EXPECT_EQ(ep.defaultPort, c.defaultPort);
  }
}

TEST(S3Endpoint, RejectsWhatCannotBeAnEndpoint) {
  for (const char* url : {"", "s3.amazonaws.com", "ftp://h.example", "http://", "http:///path", "http://h:0",
                          "http://h:65536", "http://h:99999", "http://h:12ab", "https://user:pw@h.example",
                          "http://h.example/?x=1", "http://h.example/#frag", "http://h .example",
                          "https://h%2fx.example"}) {
    Result<S3Endpoint> r = parseEndpoint(url);
    EXPECT_FALSE(r.ok()) << url;
    if (!r.ok()) EXPECT_NE(r.err.text().find("invalid endpoint URL"), std::string::npos) << r.err.text();
  }
  // The text names the URL, never its password.
  EXPECT_EQ(parseEndpoint("https://user:pw@h.example").err.text(),
            R"(invalid endpoint URL "https://user:xxxxx@h.example": user info is not allowed)");
}

TEST(S3Endpoint, RedactsThePasswordOnly) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://user:pw@host", "http://user:xxxxx@host"},
      {"http://user:p@w:d@host:9000/p?q#f", "http://user:xxxxx@host:9000/p?q#f"},
      {"http://user@host", "http://user@host"},
      {"http://host/a:b@c", "http://host/a:b@c"},
      {"http://host?x=a:b@c", "http://host?x=a:b@c"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redactURL(c.url), c.want) << c.url;
}

TEST(S3Endpoint, DefaultEndpointOfRegion) {
  EXPECT_EQ(defaultEndpointURL("us-east-1"), "https://s3.us-east-1.amazonaws.com");
  EXPECT_EQ(defaultEndpointURL("eu-central-2"), "https://s3.eu-central-2.amazonaws.com");
  EXPECT_EQ(defaultEndpointURL("cn-north-1"), "https://s3.cn-north-1.amazonaws.com.cn");
  EXPECT_EQ(defaultEndpointURL("us-gov-west-1"), "https://s3.us-gov-west-1.amazonaws.com");
  EXPECT_TRUE(parseEndpoint(defaultEndpointURL("ap-southeast-2")).ok());
}

TEST(S3Endpoint, VirtualHostableBuckets) {
  struct Case {
    const char* bucket;
    bool http, https;
  } cases[] = {
      {"my-bucket", true, true},
      {"abc", true, true},
      {"a1", false, false},
      {"my.bucket", true, false},
      {"xn--bucket", true, true},
      {"My-Bucket", false, false},
      {"-bucket", false, false},
      {"bucket-", false, false},
      {".bucket", false, false},
      {"my..bucket", false, false},
      {"my.-bucket", false, false},
      {"my-.bucket", false, false},
      {"my_bucket", false, false},
      {"192.168.5.4", false, false},
      {"bucket with space", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isVirtualHostableBucket(c.bucket, false), c.http) << c.bucket;
    EXPECT_EQ(isVirtualHostableBucket(c.bucket, true), c.https) << c.bucket;
  }
  EXPECT_TRUE(isVirtualHostableBucket(std::string(63, 'a'), true));
  EXPECT_FALSE(isVirtualHostableBucket(std::string(64, 'a'), true));
}

TEST(S3Endpoint, ResolvesTargets) {
  const S3Endpoint aws = mustParse("https://s3.us-east-1.amazonaws.com");
  const S3Endpoint plain = mustParse("http://s3.example.net");
  const S3Endpoint custom = mustParse("http://storage.example.net:9000/api/v1/");
  const S3Endpoint local = mustParse("http://localhost:4568");
  const S3Endpoint ipv4 = mustParse("http://127.0.0.1:9000");
  const S3Endpoint ipv6 = mustParse("https://[::1]");
  struct Case {
    const char* name;
    const S3Endpoint& ep;
    std::string bucket, key;
    bool pathStyle;
    std::string connectHost;
    uint16_t port;
    std::string hostHeader, uri;
  } cases[] = {
      {"virtual host", aws, "files", "docs/a.txt", false, "files.s3.us-east-1.amazonaws.com", 443,
       "files.s3.us-east-1.amazonaws.com", "/docs/a.txt"},
      {"path style asked for", aws, "files", "docs/a.txt", true, "s3.us-east-1.amazonaws.com", 443,
       "s3.us-east-1.amazonaws.com", "/files/docs/a.txt"},
      {"virtual host, no key", aws, "files", "", false, "files.s3.us-east-1.amazonaws.com", 443,
       "files.s3.us-east-1.amazonaws.com", "/"},
      {"path style, no key", aws, "files", "", true, "s3.us-east-1.amazonaws.com", 443,
       "s3.us-east-1.amazonaws.com", "/files"},
      {"dotted bucket over https falls back", aws, "my.files", "k", false, "s3.us-east-1.amazonaws.com", 443,
       "s3.us-east-1.amazonaws.com", "/my.files/k"},
      {"dotted bucket over http stays virtual", plain, "my.files", "k", false, "my.files.s3.example.net", 80,
       "my.files.s3.example.net", "/k"},
      {"invalid host label falls back", aws, "My_Files", "k", false, "s3.us-east-1.amazonaws.com", 443,
       "s3.us-east-1.amazonaws.com", "/My_Files/k"},
      {"custom endpoint with port and base path", custom, "files", "a/b", true, "storage.example.net", 9000,
       "storage.example.net:9000", "/api/v1/files/a/b"},
      {"custom endpoint virtual", custom, "files", "a/b", false, "files.storage.example.net", 9000,
       "files.storage.example.net:9000", "/api/v1/a/b"},
      {"localhost is never a virtual host", local, "files", "k", false, "localhost", 4568, "localhost:4568",
       "/files/k"},
      {"IPv4 is never a virtual host", ipv4, "files", "k", false, "127.0.0.1", 9000, "127.0.0.1:9000", "/files/k"},
      {"IPv6 is never a virtual host", ipv6, "files", "k", false, "::1", 443, "[::1]", "/files/k"},
      // Keys are encoded byte by byte, "/" kept, nothing normalised.
      {"key bytes", aws, "files", "a b+c%d~e$f", false, "files.s3.us-east-1.amazonaws.com", 443,
       "files.s3.us-east-1.amazonaws.com", "/a%20b%2Bc%25d~e%24f"},
      {"non-ASCII key", aws, "files", "d\xc3\xa9j\xc3\xa0/\xe2\x82\xac\xff", true, "s3.us-east-1.amazonaws.com", 443,
       "s3.us-east-1.amazonaws.com", "/files/d%C3%A9j%C3%A0/%E2%82%AC%FF"},
      {"dot segments and double slashes kept", aws, "files", "a//./../b/", true, "s3.us-east-1.amazonaws.com",
       443, "s3.us-east-1.amazonaws.com", "/files/a//./../b/"},
      {"leading slash in key", aws, "files", "/k", false, "files.s3.us-east-1.amazonaws.com", 443,
       "files.s3.us-east-1.amazonaws.com", "//k"},
      {"query and fragment characters stay in the path", aws, "files", "a?b#c", true,
       "s3.us-east-1.amazonaws.com", 443, "s3.us-east-1.amazonaws.com", "/files/a%3Fb%23c"},
      // A bucket that cannot be a host label can still not break out of its path segment.
      {"bucket with a slash", aws, "a/../b", "k", false, "s3.us-east-1.amazonaws.com", 443,
       "s3.us-east-1.amazonaws.com", "/a%2F..%2Fb/k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Target t = resolveTarget(c.ep, c.bucket, c.key, c.pathStyle);
    EXPECT_EQ(t.scheme, c.ep.scheme);
    EXPECT_EQ(t.connectHost, c.connectHost);
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.hostHeader, c.hostHeader);
    EXPECT_EQ(t.canonicalURI, c.uri);
  }
}

TEST(S3Endpoint, IPLiterals) {
  for (const char* h : {"127.0.0.1", "10.1.2.3", "[::1]", "::1", "[2001:db8::5]"}) EXPECT_TRUE(isIPLiteral(h)) << h;
  for (const char* h : {"localhost", "s3.amazonaws.com", "1.2.3", "[::1", "256.1.1.1", ""})
    EXPECT_FALSE(isIPLiteral(h)) << h;
}

}  // namespace
}  // namespace bucketdesk::storage
