#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "api/server.hpp"
#include "storage/keys.hpp"

namespace bucketdesk::api {

namespace {
constexpr auto kDeleteTimeout = std::chrono::seconds(30);

// Releases the request deadline once the reply is written, on every way out.
struct DeadlineRelease {
  const Context& ctx;
  ~DeadlineRelease() { ctx.cancel(); }
};
}  // namespace

awaitable<void> handleDeleteFile(const storage::S3Store& store, ResponseWriter& w, Request& r) {
  std::string key = storage::objectKeyFromRequest(r.path);
  if (key.empty()) {
    co_await writeAPIError(w, 400, "read delete key", "file key is required");
    co_return;
  }

  auto ex = co_await boost::asio::this_coro::executor;
  Context ctx = Context::withTimeout(r.ctx, ex, kDeleteTimeout);
  DeadlineRelease release{ctx};
  // A named input: GCC 12 mishandles aggregate temporaries inside co_await.
  storage::ObjectInput in{store.bucket, store.objectKey(key)};
  // The store reports success for a missing key too; that counts as deleted.
  Error err = co_await store.client->deleteObject(ctx, in);
  if (err) {
    co_await writeAPIError(w, 502, "delete file", err);
  } else {
    co_await writeJSON(w, 200, "deleted", key);
  }
}

}  // namespace bucketdesk::api
