#include <boost/asio/this_coro.hpp>

#include "api/endpoints.hpp"
#include "api/reply.hpp"
#include "http/deadline.hpp"

namespace bucketdesk::api {

awaitable<void> handleDeleteFile(const Services& svc, ResponseWriter& w, Request& r, std::string_view key) {
  if (key.empty()) {
    co_await writeAPIError(w, errc::badRequest, "read delete key", "file key is required", kFileRoute);
    co_return;
  }

  const storage::S3Store& store = *svc.store;
  auto ex = co_await boost::asio::this_coro::executor;
  ScopedDeadline deadline(r.ctx, ex, svc.options.deleteDeadline);
  // A named input (see "Coroutines" in docs/architecture.md).
  const storage::StoredKey stored = store.objectKey(key);
  // The store reports success for a missing key too; that counts as deleted.
  Error err = co_await store.deleteObject(deadline.context(), stored);
  if (err) {
    co_await writeAPIError(w, storeFailure(err), "delete file", err.text(), kFileRoute);
  } else {
    co_await writeJSON(w, 200, "deleted", key);
  }
}

}  // namespace bucketdesk::api
