// Where an S3 request goes: the endpoint, the addressing style and the
// request path.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "text/error.hpp"

namespace bucketdesk::storage {

struct S3Endpoint {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower-case; an IPv6 literal keeps its brackets
  uint16_t port = 0;
  std::string basePath;  // encoded, no trailing slash ("" for none)
  bool defaultPort = true;  // the port was not written (or is the scheme's own)
};

// An absolute http(s) URL without user info, query or fragment.
Result<S3Endpoint> parseEndpoint(std::string_view url);
// The URL with the password of its user information, if any, shown as "xxxxx".
std::string redactURL(std::string_view url);
// Refuses a URL with user information ("http://user:pw@host"); the text shows
// it redacted.
Error checkNoUserInfo(std::string_view url);
// https://s3.<region>.amazonaws.com (".amazonaws.com.cn" for cn-*).
std::string defaultEndpointURL(std::string_view region);
// A bucket name that can be a host label (with https: no dots, since the
// wildcard certificate covers one label only).
bool isVirtualHostableBucket(std::string_view bucket, bool https);
// True for an IPv4 or (bracketed) IPv6 literal.
bool isIPLiteral(std::string_view host);

struct Target {
  std::string scheme;
  std::string connectHost;  // to resolve and connect to (no brackets for IPv6)
  uint16_t port = 0;
  std::string hostHeader;    // host[:port unless default]
  std::string canonicalURI;  // encoded path: basePath ["/" bucket] "/" key
};
// Path style when asked for, when the bucket cannot be a host label, or when
// the endpoint host is an IP literal or "localhost".
Target resolveTarget(const S3Endpoint& ep, std::string_view bucket, std::string_view key, bool usePathStyle);

}  // namespace bucketdesk::storage
