/*
 * Turns the proxy environment variables into settings, decides for each destination whether a
 * proxy applies, and prepares the request for the proxy. Parsing happens once and stops at the
 * first bad value, and select() then works only on the parsed entries. Depending on the scheme, a
 * chosen proxy is used either with an absolute-form target or through a CONNECT tunnel opened on a
 * connected socket.
 */
#include "http/proxy.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "http/url.hpp"
#include "text/encoding.hpp"
#include "text/text.hpp"

namespace bucketdesk::http {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// The first set one of the two; *used names it.
std::optional<std::string> envAny(const text::EnvLookup& env, const char* upper, const char* lower,
                                  const char** used = nullptr) {
  for (const char* n : {upper, lower})
    if (auto v = env(n)) {
      std::string t(text::trimSpace(*v));
      // A blank value counts as unset, so an upper-case variable holding only spaces lets the
      // lower-case one take effect.
      if (t.empty()) continue;
      if (used) *used = n;
      return t;
    }
  return std::nullopt;
}

bool isLoopbackHost(std::string_view host) {
  if (text::iequalsASCII(host, "localhost")) return true;
  boost::system::error_code ec;
  // The overload with an error code does not throw, so an ordinary host name simply fails to parse
  // and counts as not loopback.
  auto a = net::ip::make_address(std::string(host), ec);
  return !ec && a.is_loopback();
}

// Compares the first `prefix` bits, highest bit first. The family check comes first because the
// byte arrays are 4 or 16 long, and `prefix` must not exceed 32 or 128 to stay inside them; the
// NO_PROXY parser enforces that. A prefix of 0 matches every address of the family.
bool inCIDR(const net::ip::address& a, const net::ip::address& net, unsigned prefix) {
  if (a.is_v4() != net.is_v4()) return false;
  auto bytesOf = [](const net::ip::address& x) {
    std::vector<unsigned char> out;
    if (x.is_v4()) {
      auto b = x.to_v4().to_bytes();
      out.assign(b.begin(), b.end());
    } else {
      auto b = x.to_v6().to_bytes();
      out.assign(b.begin(), b.end());
    }
    return out;
  };
  auto ab = bytesOf(a), nb = bytesOf(net);
  for (unsigned i = 0; i < prefix; ++i) {
    unsigned byte = i / 8, bit = 7 - i % 8;
    if (((ab[byte] >> bit) & 1) != ((nb[byte] >> bit) & 1)) return false;
  }
  return true;
}

}  // namespace

std::string ProxyURL::display() const { return "http://" + hostPort(host, port); }

Result<ProxyURL> parseProxyURL(std::string_view value) {
  std::string v(value);
  // A bare "host:port" means a plain http proxy.
  if (v.find("://") == std::string::npos) v = "http://" + v;
  auto r = parseRequestURL(v);
  // The message leaves the value out, since it may contain a password.
  if (!r.ok()) return {{}, Error::make("not a valid URL")};
  const RequestURL& u = r.value;
  if (u.scheme != "http")
    return {{}, Error::make(fmt::format("proxy scheme {} is not supported (only http)", u.scheme))};
  ProxyURL p;
  p.host = u.host;
  if (p.host.empty()) return {{}, Error::make("no host")};
  if (u.emptyPort() || !u.portValid) return {{}, Error::make("invalid port")};
  p.port = u.port;
  if (u.pathWithoutSlash) return {{}, Error::make("invalid host")};
  if (!u.path.empty() && u.path != "/") return {{}, Error::make("a proxy URL has no path")};
  // Basic credentials are the base64 form of user, colon and password; "user:pass" gives
  // "dXNlcjpwYXNz". The colon is added even when the password is empty.
  if (u.hasUserInfo) p.authorization = "Basic " + text::base64Encode(u.user + ":" + u.password);
  return {std::move(p), Error()};
}

Result<ProxySettings> proxySettingsFromEnv(const text::EnvLookup& env) {
  ProxySettings s;
  struct Var {
    const char* upper;
    const char* lower;
    std::optional<ProxyURL>* into;
  };
  for (Var var : {Var{kHTTPProxy.upper, kHTTPProxy.lower, &s.http}, Var{kHTTPSProxy.upper, kHTTPSProxy.lower, &s.https}}) {
    const char* used = var.upper;
    auto v = envAny(env, var.upper, var.lower, &used);
    // An unset variable leaves its optional empty, which select() reads as a direct connection for
    // that scheme.
    if (!v) continue;
    auto p = parseProxyURL(*v);
    // The value may hold a password: the error names the variable only.
    if (!p.ok()) return {{}, Error::make(fmt::format("invalid value for {}: {}", used, p.err.text()))};
    *var.into = std::move(p.value);
  }
  if (auto v = envAny(env, kNoProxy.upper, kNoProxy.lower)) {
    std::string_view rest = *v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string item(text::trimSpace(rest.substr(0, comma)));
      // Moves past the item before anything can `continue`, so that empty items, as in "a,,b",
      // cannot stall the loop.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (item.empty()) continue;
      if (item == "*") {
        // The loop goes on after "*", so a malformed later item is still reported.
        s.noProxyAll = true;
        continue;
      }
      ProxySettings::NoProxyEntry e;
      if (auto slash = item.find('/'); slash != std::string::npos) {
        boost::system::error_code ec;
        e.net = net::ip::make_address(item.substr(0, slash), ec);
        char* end = nullptr;
        std::string bits = item.substr(slash + 1);
        unsigned long n = std::strtoul(bits.c_str(), &end, 10);
        unsigned maxBits = !ec && e.net.is_v4() ? 32 : 128;
        if (ec || bits.empty() || *end != '\0' || n > maxBits)
          return {{}, Error::make(fmt::format("invalid value for NO_PROXY: {} is not a valid CIDR range", item))};
        e.isCIDR = true;
        e.prefix = static_cast<unsigned>(n);
        s.noProxy.push_back(std::move(e));
        continue;
      }
      std::string host = item;
      // host:port, [v6]:port; a bare IPv6 address has several colons and no port.
      if (host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string::npos)
          return {{}, Error::make(fmt::format("invalid value for NO_PROXY: {}", item))};
        std::string after = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!after.empty()) {
          if (after[0] != ':' || after.size() == 1)
            return {{}, Error::make(fmt::format("invalid value for NO_PROXY: {}", item))};
          e.port = static_cast<uint16_t>(std::strtoul(after.c_str() + 1, nullptr, 10));
        }
      } else if (auto c = host.rfind(':'); c != std::string::npos && host.find(':') == c) {
        std::string port = host.substr(c + 1);
        char* end = nullptr;
        unsigned long n = std::strtoul(port.c_str(), &end, 10);
        // The range is checked before the cast to 16 bits, which would turn 65536 into 0.
        if (port.empty() || *end != '\0' || n == 0 || n > 65535)
          return {{}, Error::make(fmt::format("invalid value for NO_PROXY: {} has an invalid port", item))};
        e.port = static_cast<uint16_t>(n);
        host = host.substr(0, c);
      }
      // "*.example.com" is stored as ".example.com". select() drops the leading dot as well, so
      // the entry also covers example.com itself.
      if (host.rfind("*.", 0) == 0) host = host.substr(1);
      e.host = text::toLowerASCII(host);
      s.noProxy.push_back(std::move(e));
    }
  }
  return {std::move(s), Error()};
}

// The result points into this object, so the settings must outlive its use and stay unchanged
// meanwhile. Any scheme other than exactly "https" takes the http proxy.
const ProxyURL* ProxySettings::select(std::string_view scheme, std::string_view hostIn, uint16_t port) const {
  const std::optional<ProxyURL>& p = scheme == "https" ? https : http;
  if (!p || noProxyAll) return nullptr;
  std::string host = text::toLowerASCII(hostIn);
  // A fully qualified "example.com." is the same host as "example.com" and has to match the same
  // entries.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (isLoopbackHost(host)) return nullptr;
  boost::system::error_code ec;
  auto addr = net::ip::make_address(host, ec);
  bool isIP = !ec;
  for (const auto& e : noProxy) {
    // An entry without a port applies to all ports; one with a port is passed over for any other.
    if (e.port && *e.port != port) continue;
    if (e.isCIDR) {
      if (isIP && inCIDR(addr, e.net, e.prefix)) return nullptr;
      continue;
    }
    std::string_view want = e.host;
    if (!want.empty() && want.front() == '.') want.remove_prefix(1);
    if (want.empty()) continue;
    if (host == want) return nullptr;
    // Matches subdomains only at a label boundary: for "example.com", "api.example.com" has a dot
    // at index 3 and matches, while "badexample.com" has a "d" before the suffix and does not. IP
    // addresses are kept out because their text has no such hierarchy: "0.0.1" must not cover
    // 10.0.0.1.
    if (!isIP && host.size() > want.size() && host.compare(host.size() - want.size(), want.size(), want) == 0 &&
        host[host.size() - want.size() - 1] == '.')
      return nullptr;
  }
  return &*p;
}

std::string absoluteTarget(std::string_view host, uint16_t port, std::string_view target) {
  std::string h = bracketedHost(host);
  if (port != 80) h += fmt::format(":{}", port);
  return fmt::format("http://{}{}", h, target.empty() ? "/" : target);
}

// `s` must already be connected to the proxy. The socket, buffer and proxy are held by reference
// and `host` as a view, so the caller keeps them alive until the coroutine ends. After success,
// `s` carries the bytes of the tunnel.
net::awaitable<Error> connectTunnel(net::ip::tcp::socket& s, boost::beast::flat_buffer& buf, std::string_view host,
                                    uint16_t port, const ProxyURL& proxy) {
  std::string authority = hostPort(host, port);
  std::string head = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
  if (!proxy.authorization.empty()) head += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  head += "\r\n";
  auto [wec, wn] = co_await net::async_write(s, net::buffer(head), kTuple);
  if (wec) co_return Error::make(fmt::format("proxyconnect tcp {}: {}", proxy.display(), wec.message()));
  // The answer to CONNECT has no body, whatever its header says.
  bhttp::response_parser<bhttp::empty_body> p;
  p.skip(true);
  // Bounds how much header the proxy can make us read; going past it surfaces as a read error
  // below.
  p.header_limit(64 * 1024);
  auto [rec, rn] = co_await bhttp::async_read_header(s, buf, p, kTuple);
  if (rec) co_return Error::make(fmt::format("proxyconnect tcp {}: {}", proxy.display(), rec.message()));
  unsigned status = p.get().result_int();
  // Redirects and 407 end here too: nothing is followed or retried, and the proxy's status and
  // reason go into the error.
  if (status < 200 || status > 299)
    co_return Error::make(fmt::format("proxyconnect tcp {}: proxy refused CONNECT {}: {} {}", proxy.display(),
                                      authority, status, std::string(p.get().reason())));
  co_return Error();
}

}  // namespace bucketdesk::http
