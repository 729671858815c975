// POST /api/folders: a folder is its zero-byte marker "<path>/"; one that
// exists already (a marker or anything under it) is left as it is.
#include <boost/asio/this_coro.hpp>

#include "api/bulk.hpp"
#include "api/endpoints.hpp"
#include "api/reply.hpp"
#include "http/deadline.hpp"

namespace bucketdesk::api {

namespace {
constexpr int64_t kFolderBodyLimit = 64 << 10;
}  // namespace

// Looks for the folder first and writes the marker only when nothing is found, so the status tells
// the client which happened: 200 for existing, 201 for created.
awaitable<void> handleCreateFolder(const Services& svc, ResponseWriter& w, Request& r, std::string_view) {
  constexpr std::string_view kReadOp = "read folder request";
  JSONBody body = co_await readJSONBody(r, kFolderBodyLimit, 64);
  if (body.err) {
    co_await writeAPIError(w, kReadOp, body.err);
    co_return;
  }
  const text::JSONValue* path = body.value.member("path");
  // A missing "path" and one that relativeFolder() turns down both give an empty optional, so the
  // next check covers both.
  std::optional<std::string> rel = path ? relativeFolder(*path) : std::nullopt;
  if (!rel || rel->empty()) {
    co_await writeAPIError(w, errc::badRequest, kReadOp, "path is required");
    co_return;
  }
  const storage::S3Store& store = *svc.store;
  const storage::StoredKey marker = store.storedKey(*rel);
  if (marker.size() > kMaxStoredKey) {
    co_await writeAPIError(w, errc::badRequest, kReadOp, "path too long");
    co_return;
  }

  auto ex = co_await boost::asio::this_coro::executor;
  // One deadline spans the lookup and the write, so the two share its time.
  ScopedDeadline deadline(r.ctx, ex, svc.options.listDeadline);
  auto found = co_await store.anythingUnder(deadline.context(), *rel);
  if (found.err) {
    co_await writeAPIError(w, "create folder", found.err, errc::storeUnavailable);
    co_return;
  }
  if (found.value) {
    co_await writeJSON(w, 200, "key", *rel);
    co_return;
  }
  // No content type and a default body range make the zero-byte marker. Both are named locals, so
  // they stay alive while putObject() is suspended.
  const std::optional<std::string> noType;
  const storage::BodyRange empty;
  if (Error err = co_await store.putObject(deadline.context(), marker, noType, empty)) {
    co_await writeAPIError(w, "create folder", err, errc::storeUnavailable);
    co_return;
  }
  co_await writeJSON(w, 201, "key", *rel);
}

}  // namespace bucketdesk::api
