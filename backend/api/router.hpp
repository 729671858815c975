// Internal pieces of the handler chain, exposed for the unit tests: the router
// with injectable route handlers, path cleaning, the plain-text answer and the
// two method dispatchers.
#pragma once
#include <string>
#include <string_view>

#include "api/server.hpp"

namespace bucketdesk::api {

// Canonical form of a percent-encoded path: leading "/" added, runs of slashes
// folded, "." and ".." elements resolved (never above the root), a trailing
// slash kept. Percent escapes (%2E included) are ordinary characters here.
std::string cleanPath(std::string_view p);

// The router over the three routes: "/api/health" (exact), "/api/files" (exact)
// and "/api/files/" (that path and everything below it). Answers the asterisk
// target with 400, a non-canonical path with 307 to its clean form, and a path
// that matches nothing with 404.
Handler makeRouter(Handler health, Handler files, Handler fileItem);

// The router's 404 and the dispatchers' 405: plain text, message + "\n".
awaitable<void> writePlainError(ResponseWriter& w, int status, std::string_view message);

// Choose the file endpoint by exact method; anything else gets 405.
awaitable<void> routeFiles(const storage::S3Store& store, const ApiOptions& opts, ResponseWriter& w, Request& r);
awaitable<void> routeFileItem(const storage::S3Store& store, ResponseWriter& w, Request& r);

}  // namespace bucketdesk::api
