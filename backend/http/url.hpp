// The one parser of absolute URLs (RFC 3986, through Boost.URL) for the URLs the
// service is configured with: the storage endpoint, the credential providers'
// addresses and the proxies. They are read as a RequestURL, whose port is
// checked from its digits; each caller applies its own rules (schemes, user
// information, what a path may be) to the parts.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "text/error.hpp"

namespace bucketdesk::http {

enum class HostKind { none, name, ipv4, ipv6, ipvFuture };

// The parts of an absolute URL but its port number.
struct URLParts {
  std::string scheme;  // lower case
  bool hasAuthority = false;
  bool hasUserInfo = false;
  std::string user;      // decoded
  std::string password;  // decoded; secret
  HostKind hostKind = HostKind::none;
  // Decoded; an IPv6 address without brackets and in its usual form ("::1"),
  // an IPvFuture one with its brackets.
  std::string host;
  std::string encodedHost;         // as written; an IPv6 address in brackets
  std::string encodedHostAddress;  // as written; an IPv6 address without brackets
  bool hasPort = false;            // a ":" after the host, perhaps with no digits
  std::string path;                // percent-encoded, as written
  bool hasQuery = false;
  std::string query;  // percent-encoded, without the "?"
  // The path does not start with "/": no http(s) URL has such a path. After a
  // host it is how Boost.URL 1.81 reads a host that starts like an IPv4 address
  // ("10.0.0.1.example.com" becomes the address 10.0.0.1 and the path
  // ".example.com"), or a port followed by letters, so the host or port it gives
  // is not what was written. Every caller refuses such a URL.
  bool pathWithoutSlash = false;
};

// A URL as Boost.URL reads it.
struct URL : URLParts {
  std::string port;  // the digits as written
  // 0 when there are no digits. Boost.URL 1.81 takes a number past 65535
  // modulo 65536 ("99999" gives 34463): RequestURL reads the digits instead.
  uint16_t portNumber = 0;
};

// The parts of `s` as Boost.URL reads them; the error is Boost.URL's text when
// `s` is no absolute URL (which has no fragment: "http://h/#top" is refused).
// Callers use parseRequestURL.
Result<URL> parseURL(std::string_view s);

// 80 for http, 443 for https, 0 for any other scheme.
uint16_t schemeDefaultPort(std::string_view scheme) noexcept;

// An absolute URL that requests go to (the storage endpoint, a proxy, a
// credential source): the parts of URL, with the port read from the digits
// written, never modulo 65536.
struct RequestURL : URLParts {
  std::string portText;  // the digits as written
  // False when digits are written that are no port number: not all digits,
  // 0, or past 65535 ("h:99999").
  bool portValid = true;
  // The digits written when valid; the scheme's own port when none are
  // written ("http://h" and "http://h:" give 80); 0 when invalid.
  uint16_t port = 0;

  bool emptyPort() const noexcept { return hasPort && portText.empty(); }
  // The port is the scheme's own (written or not).
  bool defaultPort() const noexcept { return port == schemeDefaultPort(scheme); }
  // The Host header's form: the host (IPv6 in brackets), ":port" unless the
  // scheme's own.
  std::string hostHeader() const;
  // The request target: the path ("/" when empty) and "?query" when written.
  std::string target() const;
};

// `s` as a RequestURL; fails only where parseURL does.
Result<RequestURL> parseRequestURL(std::string_view s);

// A host as it stands in a URL or before ":port": an IPv6 address (any host
// with a ":") in brackets, any other host as it is.
std::string bracketedHost(std::string_view host);
// "host:port", "[::1]:port".
std::string hostPort(std::string_view host, uint16_t port);

}  // namespace bucketdesk::http
