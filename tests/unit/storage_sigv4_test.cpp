#include "storage/sigv4.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace bucketdesk::storage::sigv4 {
namespace {

using namespace std::chrono;

constexpr const char* kEmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

sys_seconds at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

std::string header(const Request& r, std::string_view name) {
  auto it = std::find_if(r.headers.begin(), r.headers.end(), [&](const auto& h) { return h.first == name; });
  return it == r.headers.end() ? std::string("<absent>") : it->second;
}

std::string signatureOf(const std::string& authorization) {
  auto pos = authorization.find("Signature=");
  return pos == std::string::npos ? std::string() : authorization.substr(pos + 10);
}

TEST(SigV4, URIEncodeKeepsUnreservedAndUpperCasesEscapes) {
  struct Case {
    std::string in;
    bool encodeSlash;
    std::string want;
  } cases[] = {
      {"-._~AZaz09", true, "-._~AZaz09"},
      {"a b+c%d$e", true, "a%20b%2Bc%25d%24e"},
      {"dir/sub/file", false, "dir/sub/file"},
      {"dir/sub/file", true, "dir%2Fsub%2Ffile"},
      {"\xc3\xa9\xff", true, "%C3%A9%FF"},
      {std::string("a\0b", 3), true, "a%00b"},
      {"*'()!=&", true, "%2A%27%28%29%21%3D%26"},
  };
  for (const Case& c : cases) EXPECT_EQ(uriEncode(c.in, c.encodeSlash), c.want) << c.in;
}

TEST(SigV4, CanonicalQuerySortsEncodedPairs) {
  Request r;
  r.query = {{"prefix", "J"}, {"max-keys", "2"}, {"lifecycle", ""}, {"a b", "x/y+z"}, {"b", "2"}, {"b", "1"}};
  EXPECT_EQ(canonicalQuery(r), "a%20b=x%2Fy%2Bz&b=1&b=2&lifecycle=&max-keys=2&prefix=J");
  r.query.clear();
  EXPECT_EQ(canonicalQuery(r), "");
}

// The S3 examples of the AWS Signature Version 4 documentation, through sign().
TEST(SigV4, SignsTheDocumentedS3Examples) {
  const Credentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "", {}, "test"};
  const auto now = at(2013, 5, 24, 0, 0, 0);
  const std::string host = "examplebucket.s3.amazonaws.com";
  const std::string putHash = hexSHA256("Welcome to Amazon S3.");
  ASSERT_EQ(putHash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");

  struct Case {
    const char* name;
    Request req;
    std::string signedHeaders;
    std::string signature;
  } cases[] = {
      {"get object",
       {"GET", "/test.txt", {}, {{"Host", host}, {"Range", "bytes=0-9"}}, kEmptySHA256},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"put object",
       {"PUT",
        "/" + uriEncode("test$file.text", false),
        {},
        {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"Host", host}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
        putHash},
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"get bucket lifecycle",
       {"GET", "/", {{"lifecycle", ""}}, {{"Host", host}}, kEmptySHA256},
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list objects",
       {"GET", "/", {{"prefix", "J"}, {"max-keys", "2"}}, {{"Host", host}}, kEmptySHA256},
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    sign(c.req, creds, "us-east-1", "s3", now);
    EXPECT_EQ(header(c.req, "x-amz-date"), "20130524T000000Z");
    EXPECT_EQ(header(c.req, "x-amz-content-sha256"), c.req.payloadHash);
    EXPECT_EQ(header(c.req, "x-amz-security-token"), "<absent>");
    EXPECT_EQ(header(c.req, "Authorization"),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, SignedHeaders=" +
                  c.signedHeaders + ", Signature=" + c.signature);
  }
}

// Cases of the published SigV4 test suite (service "service", no payload hash
// header), through the pure steps.
TEST(SigV4, MatchesTheSigV4TestSuite) {
  const std::string secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  const std::string date = "20150830T123600Z";
  const std::string scope = "20150830/us-east-1/service/aws4_request";
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers base{{"Host", "example.amazonaws.com"}, {"X-Amz-Date", date}};
  auto with = [&](Headers extra) {
    Headers h = base;
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  };
  const std::string token =
      "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRqTflfKD8YUu"
      "wthAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75YU9HFvlRd8Tx6q6fE8YQ"
      "cHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR"
      "/oLxBA==";
  struct Case {
    const char* name;
    Request req;
    std::string signedHeaders;
    std::string signature;
  } cases[] = {
      {"get-vanilla", {"GET", "/", {}, base, kEmptySHA256}, "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query", {"GET", "/", {}, base, kEmptySHA256}, "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-empty-query-key", {"GET", "/", {{"Param1", "value1"}}, base, kEmptySHA256}, "host;x-amz-date",
       "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
      {"get-vanilla-query-order-key-case",
       {"GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}}, base, kEmptySHA256}, "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-query-unreserved",
       {"GET",
        "/",
        {{"-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
          "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"}},
        base,
        kEmptySHA256},
       "host;x-amz-date", "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
      {"get-vanilla-utf8-query", {"GET", "/", {{"\xe1\x88\xb4", "bar"}}, base, kEmptySHA256}, "host;x-amz-date",
       "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
      {"get-unreserved",
       {"GET", "/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", {}, base, kEmptySHA256},
       "host;x-amz-date", "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f"},
      {"get-slash-unnormalized", {"GET", "//", {}, base, kEmptySHA256}, "host;x-amz-date",
       "c88bcd3d312d75078c0cd961d6deae3f4c754924b01669efcfcb439fd5e5b76e"},
      {"get-slashes-unnormalized", {"GET", "//example//", {}, base, kEmptySHA256}, "host;x-amz-date",
       "87cca117541a147f6df867677d98a7d80dff226d2bfca9e4ffa899665623c7e5"},
      {"get-slash-dot-slash-unnormalized", {"GET", "/./", {}, base, kEmptySHA256}, "host;x-amz-date",
       "68714168e6557f8f2de0ef956fc24dc2593a4bd2961f8df51898d8a134695145"},
      {"get-slash-pointless-dot-unnormalized", {"GET", "/./example", {}, base, kEmptySHA256}, "host;x-amz-date",
       "beb03f223f7deae4146464f06e29eebbee9c8afbe15c290cf07aa8b119e14cff"},
      {"get-relative-unnormalized", {"GET", "/example/..", {}, base, kEmptySHA256}, "host;x-amz-date",
       "eca7ead57bb5aa5c8e28007acd4ff04e1ff9a0ff3b237ec1554a184887ff9282"},
      {"get-relative-relative-unnormalized", {"GET", "/example1/example2/../..", {}, base, kEmptySHA256},
       "host;x-amz-date", "dc33e0856fd4baca4d7aa2146c38958283844764f38c74252a333df5e613003b"},
      {"get-header-key-duplicate",
       {"GET", "/", {}, with({{"My-Header1", "value2"}, {"My-Header1", "value2"}, {"My-Header1", "value1"}}),
        kEmptySHA256},
       "host;my-header1;x-amz-date", "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"},
      {"get-header-value-order",
       {"GET",
        "/",
        {},
        with({{"My-Header1", "value4"}, {"My-Header1", "value1"}, {"My-Header1", "value3"}, {"My-Header1", "value2"}}),
        kEmptySHA256},
       "host;my-header1;x-amz-date", "08c7e5a9acfcfeb3ab6b2185e75ce8b1deb5e634ec47601a50643f830c755c01"},
      {"get-header-value-trim",
       {"GET", "/", {}, with({{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}}), kEmptySHA256},
       "host;my-header1;my-header2;x-amz-date", "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"post-header-value-case", {"POST", "/", {}, with({{"My-Header1", "VALUE1"}}), kEmptySHA256},
       "host;my-header1;x-amz-date", "cdbc9802e29d2942e5e10b5bccfdd67c5f22c7c4e8ae67b53629efa58b974b7d"},
      {"post-sts-header-before", {"POST", "/", {}, with({{"X-Amz-Security-Token", token}}), kEmptySHA256},
       "host;x-amz-date;x-amz-security-token", "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead"},
  };
  const std::string key = signingKey(secret, "20150830", "us-east-1", "service");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string signedHeaders;
    const std::string creq = canonicalRequest(c.req, &signedHeaders);
    EXPECT_EQ(signedHeaders, c.signedHeaders);
    EXPECT_EQ(hexHMACSHA256(key, stringToSign(date, scope, creq)), c.signature);
  }
}

TEST(SigV4, CanonicalRequestLayout) {
  Request r{"GET", "/", {}, {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}}, kEmptySHA256};
  std::string signedHeaders;
  EXPECT_EQ(canonicalRequest(r, &signedHeaders),
            std::string("GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n") +
                kEmptySHA256);
  // An empty path signs as "/".
  r.canonicalURI.clear();
  EXPECT_EQ(canonicalRequest(r, nullptr).substr(0, 6), "GET\n/\n");
}

TEST(SigV4, SignSendsTheSessionTokenAndIsRepeatable) {
  const Credentials creds{"AKID", "secret", "the-token", {}, "test"};
  Request r{"PUT", "/b/k", {}, {{"host", "h"}, {"User-Agent", "bucketdesk"}, {"content-type", "text/plain"}},
            "UNSIGNED-PAYLOAD"};
  const auto now = at(2024, 2, 29, 23, 59, 59);
  sign(r, creds, "eu-west-1", "s3", now);
  EXPECT_EQ(header(r, "x-amz-security-token"), "the-token");
  EXPECT_EQ(header(r, "x-amz-date"), "20240229T235959Z");
  EXPECT_EQ(header(r, "x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
  const std::string auth = header(r, "Authorization");
  EXPECT_EQ(auth.substr(0, auth.find(", Signature=")),
            "AWS4-HMAC-SHA256 Credential=AKID/20240229/eu-west-1/s3/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token");
  // The signature equals the one computed step by step.
  std::string signedHeaders;
  Request unsignedCopy = r;
  std::erase_if(unsignedCopy.headers, [](const auto& h) { return h.first == "Authorization"; });
  const std::string expected =
      hexHMACSHA256(signingKey("secret", "20240229", "eu-west-1", "s3"),
                    stringToSign("20240229T235959Z", "20240229/eu-west-1/s3/aws4_request",
                                 canonicalRequest(unsignedCopy, &signedHeaders)));
  EXPECT_EQ(signatureOf(auth), expected);

  // Signing again (a retry, a later clock) replaces the headers, never doubles them.
  const size_t count = r.headers.size();
  sign(r, creds, "eu-west-1", "s3", now + seconds(1));
  EXPECT_EQ(r.headers.size(), count);
  EXPECT_EQ(header(r, "x-amz-date"), "20240301T000000Z");
  EXPECT_NE(signatureOf(header(r, "Authorization")), expected);

  // Without a token none is sent.
  Request plain{"GET", "/", {}, {{"host", "h"}}, kEmptySHA256};
  sign(plain, Credentials{"AKID", "secret", "", {}, "test"}, "eu-west-1", "s3", now);
  EXPECT_EQ(header(plain, "x-amz-security-token"), "<absent>");
  EXPECT_EQ(header(plain, "Authorization").find("x-amz-security-token"), std::string::npos);
}

TEST(SigV4, Digests) {
  EXPECT_EQ(hexSHA256(""), kEmptySHA256);
  // RFC 4231 test case 2.
  EXPECT_EQ(hexHMACSHA256("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace bucketdesk::storage::sigv4
