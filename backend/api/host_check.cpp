#include "api/host_check.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <memory>

#include "api/reply.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"

namespace bucketdesk::api {

// An unclosed "[::1" yields all that follows the bracket. ":8080" yields an empty host, which
// callers take as naming none.
std::string hostWithoutPort(std::string_view hp) {
  std::string_view host = hp;
  if (!hp.empty() && hp.front() == '[') {
    const size_t end = hp.find(']');
    host = end == std::string_view::npos ? hp.substr(1) : hp.substr(1, end - 1);
  } else if (const size_t colon = hp.find(':'); colon != std::string_view::npos && hp.find(':', colon + 1) == std::string_view::npos) {
    host = hp.substr(0, colon);
  }
  return text::toLowerASCII(host);
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  // ::ffff:127.0.0.1 is 127.0.0.1 reached over IPv6 (a listener bound there
  // takes only loopback connections).
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

bool HostAllowList::allows(std::string_view hostHeader) const {
  const std::string host = hostWithoutPort(hostHeader);
  if (host.empty()) return false;
  if (loopback && isLoopbackHost(host)) return true;
  // Whole names only: "example.com" on the list does not admit "a.example.com".
  return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

HostAllowList makeHostAllowList(const APIOptions& o) {
  HostAllowList l;
  auto add = [&l](std::string_view hostPort) {
    std::string h = hostWithoutPort(text::trimSpace(hostPort));
    if (!h.empty()) l.hosts.push_back(std::move(h));
  };
  // The listener's host: "" (":8080"), 0.0.0.0 and :: listen everywhere and
  // name no host.
  const std::string listenHost = hostWithoutPort(o.listenAddr);
  boost::system::error_code ec;
  const auto listenIP = boost::asio::ip::make_address(listenHost, ec);
  if (!listenHost.empty() && (ec || !listenIP.is_unspecified())) add(listenHost);
  l.loopback = !listenHost.empty() && isLoopbackHost(listenHost);
  l.applies = l.loopback || !o.allowedHosts.empty();
  if (const size_t sep = o.frontendOrigin.find("://"); sep != std::string::npos) {
    std::string_view authority = std::string_view(o.frontendOrigin).substr(sep + 3);
    add(authority.substr(0, authority.find('/')));
  }
  for (const std::string& h : o.allowedHosts) add(h);
  return l;
}

namespace {

awaitable<void> refuseHost(ResponseWriter& w, std::string_view host) {
  // Quoted: the value is the client's, and the line goes to the log as well.
  // Answered before any route is chosen, the same on every path (the file
  // routes' included), so with "error" alone.
  co_await writeAPIError(w, errc::misdirected, "check host", text::quote(host) + " is not an allowed host",
                         ErrorMembers::errorOnly);
}

struct HostCheckStep {
  Handler next;
  HostAllowList list;
  std::string frontendOrigin;
};

}  // namespace

Handler withHostCheck(Handler next, HostAllowList list, std::string frontendOrigin) {
  if (!list.applies) return next;
  auto st = std::make_shared<const HostCheckStep>(HostCheckStep{std::move(next), std::move(list), std::move(frontendOrigin)});
  return [st](ResponseWriter& w, Request& r) {
    const auto& h = r.header;
    const std::string_view host = h.get("Host");
    // A browser never lets a page send another origin's Origin, so the front
    // end's own requests pass whichever name they reach the service by.
    const bool fromFrontend = !st->frontendOrigin.empty() && h.has("Origin") && h.get("Origin") == st->frontendOrigin;
    // Every request that names a host is checked: a browser sends neither
    // Origin nor Sec-Fetch-Site on a plain GET to a non-secure origin, and that
    // is how a rebinding page reads. A browser always names one, so a request
    // without (HTTP/1.0 allows it) is judged by its browser headers alone.
    const bool fromBrowser = h.has("Origin") || h.has("Sec-Fetch-Site");
    const bool hostChecked = !host.empty() || fromBrowser;
    if (!hostChecked || fromFrontend || st->list.allows(host)) return st->next(w, r);
    return refuseHost(w, host);
  };
}

}  // namespace bucketdesk::api
