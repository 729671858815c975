// The host allow-list: a page on a name that an attacker's DNS points at this
// service (DNS rebinding) is same-origin to the browser, so Origin and
// Sec-Fetch-Site cannot tell it from the front end; only the Host header can.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "api/handler.hpp"
#include "api/options.hpp"

namespace bucketdesk::api {

struct HostAllowList {
  // Off on a listener that is not loopback-only when no hosts were configured:
  // behind a proxy the service cannot know the public names.
  bool applies = false;
  // localhost and every loopback address pass (a loopback listener).
  bool loopback = false;
  std::vector<std::string> hosts;  // lower case, no port, no brackets
  // Whether a Host header value names an allowed host; its port plays no part.
  bool allows(std::string_view hostHeader) const;
};

// The list for the options: the host of frontendOrigin, the host of
// listenAddr, localhost and loopback addresses when listenAddr is loopback,
// and allowedHosts.
HostAllowList makeHostAllowList(const APIOptions& options);

// "Example.COM:8080" -> "example.com", "[::1]:80" -> "::1"; a value with more
// than one colon and no brackets is taken whole.
std::string hostWithoutPort(std::string_view hostPort);
// localhost, 127.0.0.0/8 (also as ::ffff:127.x.y.z) or ::1 (the host as
// hostWithoutPort gives it).
bool isLoopbackHost(std::string_view host);

// Answers 421 {"error":"check host: ..."} to a request whose Host is not on
// the list, whatever its method, unless its Origin is exactly
// `frontendOrigin`. A request with no Host (or an empty one) is refused only
// when it carries Origin or Sec-Fetch-Site. Every other request goes on
// unchanged. Sits inside withLogging; a list that does not apply leaves the
// step out.
Handler withHostCheck(Handler next, HostAllowList list, std::string frontendOrigin);

}  // namespace bucketdesk::api
