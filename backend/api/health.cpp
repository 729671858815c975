/*
 * Answers 200 with status "ok" without asking the store or reading the request.
 */
#include "api/endpoints.hpp"
#include "api/reply.hpp"

namespace bucketdesk::api {

awaitable<void> handleHealth(const Services&, ResponseWriter& w, Request&, std::string_view) {
  co_await writeJSON(w, 200, "status", "ok");
}

}  // namespace bucketdesk::api
