/*
 * Splits an absolute URL into owned strings and puts a host, port and target back together for a
 * request. Boost.URL does the parsing and its views are copied out, so the result does not depend
 * on the input's lifetime. A second step moves the shared parts into the request form and works
 * out the port from its text. A bad port is not a parse error there: it is only flagged, and the
 * caller has to look.
 */
#include "http/url.hpp"

#include <boost/url/parse.hpp>
#include <charconv>
#include <boost/url/url_view.hpp>

#include "text/ascii.hpp"

namespace bucketdesk::http {

namespace {

HostKind hostKindOf(boost::urls::host_type t) {
  switch (t) {
    case boost::urls::host_type::name: return HostKind::name;
    case boost::urls::host_type::ipv4: return HostKind::ipv4;
    case boost::urls::host_type::ipv6: return HostKind::ipv6;
    case boost::urls::host_type::ipvfuture: return HostKind::ipvFuture;
    case boost::urls::host_type::none: break;
  }
  return HostKind::none;
}

}  // namespace

Result<URL> parseURL(std::string_view s) {
  auto parsed = boost::urls::parse_absolute_uri(s);
  if (!parsed) return {{}, Error::make(parsed.error().message())};
  const boost::urls::url_view& u = *parsed;
  URL out;
  out.scheme = text::toLowerASCII(u.scheme());
  out.hasAuthority = u.has_authority();
  out.hasUserInfo = u.has_userinfo();
  if (out.hasUserInfo) {
    out.user = u.user();
    out.password = u.password();
  }
  out.hostKind = hostKindOf(u.host_type());
  // Boost's host() keeps the brackets of an IPv6 address; going through the address type drops
  // them, so bracketedHost can add exactly one pair later.
  out.host = out.hostKind == HostKind::ipv6 ? u.host_ipv6_address().to_string() : std::string(u.host());
  out.encodedHost = u.encoded_host();
  out.encodedHostAddress = u.encoded_host_address();
  out.hasPort = u.has_port();
  out.port = u.port();
  out.portNumber = u.port_number();
  out.path = u.encoded_path();
  out.hasQuery = u.has_query();
  out.query = u.encoded_query();
  out.pathWithoutSlash = !out.path.empty() && out.path.front() != '/';
  return {std::move(out), Error()};
}

uint16_t schemeDefaultPort(std::string_view scheme) noexcept {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

Result<RequestURL> parseRequestURL(std::string_view s) {
  auto parsed = parseURL(s);
  if (!parsed.ok()) return {{}, parsed.err};
  URL& u = parsed.value;
  RequestURL out;
  // Moves only the shared base part; the port text belongs to URL itself and is still intact for
  // the next line.
  static_cast<URLParts&>(out) = std::move(static_cast<URLParts&>(u));
  out.portText = std::move(u.port);
  if (out.portText.empty()) {
    out.port = schemeDefaultPort(out.scheme);
  } else {
    // Boost.URL's own number wraps past 65535: the digits decide.
    const char* b = out.portText.data();
    const char* e = b + out.portText.size();
    unsigned value = 0;
    // "99999" parses but exceeds 65535, and a number too big for unsigned sets ec; both end as
    // portValid false and port 0. Leading zeros pass: "0080" gives 80.
    auto [end, ec] = std::from_chars(b, e, value);
    out.portValid = ec == std::errc() && end == e && value >= 1 && value <= 65535;
    out.port = out.portValid ? static_cast<uint16_t>(value) : 0;
  }
  return {std::move(out), Error()};
}

// Check portValid first: an invalid port is stored as 0, which for http differs from 80 and would
// be written as ":0".
std::string RequestURL::hostHeader() const {
  return defaultPort() ? bracketedHost(host) : hostPort(host, port);
}

std::string RequestURL::target() const {
  std::string out = path.empty() ? std::string("/") : path;
  if (hasQuery) out.append("?").append(query);
  return out;
}

std::string bracketedHost(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host);
  std::string out;
  out.reserve(host.size() + 2);
  out.append("[").append(host).append("]");
  return out;
}

std::string hostPort(std::string_view host, uint16_t port) {
  return bracketedHost(host).append(":").append(std::to_string(port));
}

}  // namespace bucketdesk::http
