/*
 * Breaks an endpoint URL into its parts, then derives from them, for a given bucket and key, the
 * host to connect to, the Host header and the encoded path. parseEndpoint refuses what an endpoint
 * may not carry, and its errors quote the URL through redactURL, which masks a password.
 * resolveTarget relies on the form parseEndpoint leaves: a lower-case host, brackets kept around
 * IPv6, and a basePath without trailing slash.
 */
#include "storage/endpoint.hpp"

#include <arpa/inet.h>


#include "http/url.hpp"
#include "storage/sigv4.hpp"
#include "text/ascii.hpp"

namespace bucketdesk::storage {

namespace {

// [start, end) of the user information in url ("user:pw" of "http://user:pw@h"),
// or npos when the URL has an authority without one.
std::pair<size_t, size_t> userInfoSpan(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return {std::string_view::npos, 0};
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  // The authority ends at the first "/", "?" or "#", so an "@" in a path or query is not taken for
  // user information.
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // The last "@" ends the user information, so a password that itself contains "@" is covered
  // whole.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {std::string_view::npos, 0};
  return {start, start + at};
}

Error endpointError(std::string_view url, std::string_view why) {
  return Error::make("invalid endpoint URL \"" + redactURL(url) + "\": " + std::string(why));
}

// Lower case only: a bucket name with capitals fails isVirtualHostableBucket and is addressed by
// path.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

bool isIPLiteral(std::string_view host) {
  std::string h(host);
  // inet_pton does not accept brackets, so "[::1]" is tested as "::1".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::string redactURL(std::string_view url) {
  auto [start, end] = userInfoSpan(url);
  if (start == std::string_view::npos) return std::string(url);
  size_t colon = url.substr(start, end - start).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start + colon + 1)) + "xxxxx" + std::string(url.substr(end));
}

Error checkNoUserInfo(std::string_view url) {
  if (userInfoSpan(url).first == std::string_view::npos) return Error();
  return endpointError(url, "user info is not allowed");
}

Result<S3Endpoint> parseEndpoint(std::string_view url) {
  auto parsed = http::parseRequestURL(url);
  if (!parsed.ok()) return {{}, endpointError(url, parsed.err.text())};
  const http::RequestURL& u = parsed.value;
  S3Endpoint ep;
  ep.scheme = u.scheme;
  if (ep.scheme != "http" && ep.scheme != "https") return {{}, endpointError(url, "scheme must be http or https")};
  if (!u.hasAuthority || u.encodedHost.empty()) return {{}, endpointError(url, "no host")};
  if (u.hasUserInfo) return {{}, endpointError(url, "user info is not allowed")};
  // (A fragment does not even parse.)
  if (u.hasQuery) return {{}, endpointError(url, "query and fragment are not allowed")};
  if (u.hostKind == http::HostKind::ipvFuture) return {{}, endpointError(url, "unsupported host")};
  // A reg-name host is kept as written (lower-cased); percent escapes in it
  // would make an ambiguous Host header, so they are refused.
  if (u.encodedHostAddress.find('%') != std::string::npos) return {{}, endpointError(url, "invalid host")};
  ep.host = text::toLowerASCII(u.encodedHost);
  // "http://h:" is the scheme's own port, as when no ":" is written.
  if (!u.portValid) return {{}, endpointError(url, "invalid port")};
  ep.port = u.port;
  ep.defaultPort = u.defaultPort();
  if (u.pathWithoutSlash) return {{}, endpointError(url, "invalid port or path")};
  // "/" becomes "" and "/a/" becomes "/a", because resolveTarget adds its own "/" after basePath.
  std::string_view path = u.path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  ep.basePath = std::string(path);
  return {std::move(ep), {}};
}

std::string defaultEndpointURL(std::string_view region) {
  std::string_view suffix = region.starts_with("cn-") ? ".amazonaws.com.cn" : ".amazonaws.com";
  return "https://s3." + std::string(region) + std::string(suffix);
}

bool isVirtualHostableBucket(std::string_view b, bool https) {
  if (b.size() < 3 || b.size() > 63) return false;
  if (!isAlnum(b.front()) || !isAlnum(b.back())) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    char c = b[i];
    if (!isAlnum(c) && c != '-' && c != '.') return false;
    if (c == '.' && https) return false;  // the certificate covers one label
    if (i > 0) {
      char p = b[i - 1];
      // Refuses "..", ".-" and "-.", which would leave a label empty or with a hyphen at its edge;
      // "--" inside a label passes.
      if ((p == '.' || p == '-') && (c == '.' || c == '-') && !(p == '-' && c == '-')) return false;
    }
  }
  return !isIPLiteral(b);
}

Target resolveTarget(const S3Endpoint& ep, std::string_view bucket, std::string_view key, bool usePathStyle) {
  Target t;
  t.scheme = ep.scheme;
  t.port = ep.port;
  // Virtual hosts need a name under which DNS can place the bucket.
  const bool pathStyle = usePathStyle || bucket.empty() || isIPLiteral(ep.host) || ep.host == "localhost" ||
                         !isVirtualHostableBucket(bucket, ep.scheme == "https");
  std::string host = pathStyle ? ep.host : std::string(bucket) + "." + ep.host;
  t.connectHost = host;
  // Only the name to connect to loses its brackets: host "[::1]" with port 9000 gives connectHost
  // "::1" and hostHeader "[::1]:9000".
  if (t.connectHost.size() >= 2 && t.connectHost.front() == '[') t.connectHost = host.substr(1, host.size() - 2);
  t.hostHeader = ep.defaultPort ? host : host + ":" + std::to_string(ep.port);

  t.canonicalURI = ep.basePath;
  // With basePath "/s", bucket "abc" and key "k", path style gives "/s/abc/k" and virtual-host
  // style "/s/k". Without a key, path style ends at the bucket, while the other branch still
  // writes its "/".
  if (pathStyle && !bucket.empty()) {
    t.canonicalURI += '/';
    t.canonicalURI += sigv4::uriEncode(bucket, true);
    if (!key.empty()) {
      t.canonicalURI += '/';
      t.canonicalURI += sigv4::uriEncode(key, false);
    }
  } else {
    t.canonicalURI += '/';
    t.canonicalURI += sigv4::uriEncode(key, false);
  }
  return t;
}

}  // namespace bucketdesk::storage
