// What the download and content routes share: sending an object's body to the
// client, and the small pieces of its reply headers.
#pragma once
#include <cstdint>
#include <string_view>

#include "api/handler.hpp"
#include "storage/object_body.hpp"

namespace bucketdesk::api {

// Closes an object's body on every way out of a scope.
struct BodyClose {
  storage::ObjectBody* body;
  ~BodyClose() {
    if (body) body->close();
  }
};

// Sets Content-Length to `n`.
void setContentLength(ResponseWriter& w, int64_t n);

// Copies `body` to the reply through one 32 KiB buffer. The last byte is held
// back until the store has reported the clean end of the body (checksum passed),
// so a body that fails at its very end still reaches the client visibly short.
// A failure is logged as "stream download <key>: <err>" and ends the reply short.
awaitable<void> streamObjectBody(ResponseWriter& w, storage::ObjectBody& body, std::string_view key);

}  // namespace bucketdesk::api
