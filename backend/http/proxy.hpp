// Outgoing proxies from HTTP_PROXY / HTTPS_PROXY / NO_PROXY (upper case first,
// then the lower-case forms): which proxy, if any, a request goes through; the
// CONNECT tunnel for https; the absolute-form target for plain http.
//
// Loopback destinations (localhost, 127.0.0.0/8, ::1) never go through a
// proxy. Proxy credentials (user:password in the URL) become a
// Proxy-Authorization header and never appear in a text: display() leaves
// them out.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/env.hpp"
#include "text/error.hpp"

namespace bucketdesk::http {

struct ProxyURL {
  std::string host;  // without brackets for IPv6
  uint16_t port = 0;
  std::string authorization;  // "Basic ..." or empty; secret
  // "http://host:port", never with the credentials.
  std::string display() const;
};

struct ProxySettings {
  std::optional<ProxyURL> http;   // for http:// requests
  std::optional<ProxyURL> https;  // for https:// requests
  struct NoProxyEntry {
    std::string host;  // lower case; a leading "." or none, both match subdomains
    std::optional<uint16_t> port;
    bool isCIDR = false;
    boost::asio::ip::address net;
    unsigned prefix = 0;
  };
  bool noProxyAll = false;
  std::vector<NoProxyEntry> noProxy;

  // The proxy for a request to scheme://host:port; nullptr: connect directly.
  const ProxyURL* select(std::string_view scheme, std::string_view host, uint16_t port) const;
  bool empty() const { return !http && !https; }
};

// The variables read, each as its upper-case form and the lower-case one it wins over.
struct ProxyVariable {
  const char* upper;
  const char* lower;
};
inline constexpr ProxyVariable kHTTPProxy{"HTTP_PROXY", "http_proxy"};
inline constexpr ProxyVariable kHTTPSProxy{"HTTPS_PROXY", "https_proxy"};
inline constexpr ProxyVariable kNoProxy{"NO_PROXY", "no_proxy"};
inline constexpr ProxyVariable kProxyVariables[] = {kHTTPProxy, kHTTPSProxy, kNoProxy};

// Reads the settings through `env` (main hands over the process environment,
// tests a map); an unusable proxy URL is an error naming the variable (and not
// the URL's credentials).
Result<ProxySettings> proxySettingsFromEnv(const text::EnvLookup& env);
Result<ProxyURL> parseProxyURL(std::string_view value);

// "http://host:port/path?query" for a request sent to a proxy in the clear.
std::string absoluteTarget(std::string_view host, uint16_t port, std::string_view target);

// Asks the proxy, over `s`, for a tunnel to host:port and reads its answer;
// bytes after the answer's header stay in `buf` (there are none with a
// well-behaved proxy). Fails on any status other than 2xx.
boost::asio::awaitable<Error> connectTunnel(boost::asio::ip::tcp::socket& s, boost::beast::flat_buffer& buf,
                                            std::string_view host, uint16_t port, const ProxyURL& proxy);

}  // namespace bucketdesk::http
