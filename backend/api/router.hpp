// The router: path cleaning, then a table of routes (method, path pattern,
// handler) from which the 404 and the 405 are decided.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/handler.hpp"

namespace bucketdesk::api {

// `key`: on a route whose pattern ends in "/", keyBelow(r.path, pattern); empty otherwise.
using RouteHandler = std::function<awaitable<void>(ResponseWriter& w, Request& r, std::string_view key)>;

struct Route {
  std::string method;   // compared exactly; empty: every method
  std::string pattern;  // "/api/files": that path; "/api/files/": every path below it
  RouteHandler handler;
};

// Answers the asterisk target with 400 and a non-canonical path (any method but
// CONNECT) with 307 to its clean form. Then the first route whose pattern and
// method fit runs. Patterns are matched segment by segment against the encoded
// path, each segment percent-decoded on its own (one that does not decode is
// compared as it stands). A path that fits no pattern gets 404 "404 page not
// found"; one that fits a pattern but none of its methods 405 "method not
// allowed" (no Allow header).
Handler makeRouter(std::vector<Route> routes);

// Canonical form of a percent-encoded path: leading "/" added, runs of slashes
// folded, "." and ".." elements resolved (never above the root), a trailing
// slash kept. Percent escapes (%2E included) are ordinary characters here.
std::string cleanPath(std::string_view p);

// The key an item route names: `decodedPath` (the request path, which the server
// decoded once) without `pattern` in front (the whole path when it does not start
// with it), decoded a second time so that a client can put "/" (as %252F) or "%"
// (as %2525) inside one segment, then in clean form (storage::sanitizeKey).
// Empty when it names none or the second decoding fails.
std::string keyBelow(std::string_view decodedPath, std::string_view pattern);

}  // namespace bucketdesk::api
