// newServer: builds the handler chain withCORS -> withLogging ->
// withCrossOriginCheck -> router -> dispatchers -> endpoints, and the two method
// dispatchers of the file routes.
#include "api/server.hpp"

#include "api/router.hpp"

namespace bucketdesk::api {

using storage::S3Store;

awaitable<void> routeFiles(const S3Store& store, const ApiOptions& opts, ResponseWriter& w, Request& r) {
  if (r.method == "GET") co_return co_await handleListFiles(store, w, r);
  if (r.method == "POST") co_return co_await handleUploadFile(store, opts, w, r);
  co_await writePlainError(w, 405, "method not allowed");
}

awaitable<void> routeFileItem(const S3Store& store, ResponseWriter& w, Request& r) {
  if (r.method == "GET") co_return co_await handleDownloadFile(store, w, r);
  if (r.method == "DELETE") co_return co_await handleDeleteFile(store, w, r);
  co_await writePlainError(w, 405, "method not allowed");
}

namespace {

// The frame holds its own reference to the store (and options) for the whole request.
awaitable<void> filesEntry(std::shared_ptr<const S3Store> store, std::shared_ptr<const ApiOptions> opts,
                           ResponseWriter& w, Request& r) {
  co_await routeFiles(*store, *opts, w, r);
}
awaitable<void> fileItemEntry(std::shared_ptr<const S3Store> store, ResponseWriter& w, Request& r) {
  co_await routeFileItem(*store, w, r);
}

}  // namespace

Handler newServer(const ApiOptions& opts, std::shared_ptr<const S3Store> store) {
  auto shared = std::make_shared<const ApiOptions>(opts);
  Handler router = makeRouter(
      [](ResponseWriter& w, Request& r) { return handleHealth(w, r); },
      [store, shared](ResponseWriter& w, Request& r) { return filesEntry(store, shared, w, r); },
      [store](ResponseWriter& w, Request& r) { return fileItemEntry(store, w, r); });
  return withCORS(withLogging(withCrossOriginCheck(std::move(router), opts.frontendOrigin)), opts.frontendOrigin);
}

}  // namespace bucketdesk::api
