#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "api/form.hpp"
#include "api/mimetypes.hpp"
#include "api/server.hpp"
#include "storage/keys.hpp"
#include "storage/byte_source.hpp"
#include "storage/store.hpp"

namespace bucketdesk::api {

namespace {
// Releases the request deadline once the reply is written, on every way out.
struct DeadlineRelease {
  const Context& ctx;
  ~DeadlineRelease() { ctx.cancel(); }
};
}  // namespace

// The form (and with it the request's temporary file) lives until this handler
// returns, after the reply was written; every earlier way out drops it too.
awaitable<void> handleUploadFile(const storage::S3Store& store, const ApiOptions& opts, ResponseWriter& w, Request& r) {
  FormLimits limits;  // a named object: GCC 12 mishandles temporaries inside co_await expressions
  limits.tempDir = opts.tempDir;
  Result<Form> form = co_await readForm(r, limits);
  if (form.err) {
    co_await writeAPIError(w, 400, "parse upload payload", form.err);
    co_return;
  }

  const FilePart* part = form.value.firstFile("file");
  std::unique_ptr<storage::ByteSource> file = part ? part->open() : nullptr;
  if (!file) {
    co_await writeAPIError(w, 400, "read upload file", "missing form field 'file'");
    co_return;
  }

  std::string key = storage::sanitizeKey(form.value.firstValue("key"));
  if (key.empty()) key = storage::sanitizeKey(part->filename);
  if (key.empty()) {
    co_await writeAPIError(w, 400, "validate upload key", "file key is required");
    co_return;
  }

  std::string contentType(part->header.get("Content-Type"));
  if (contentType.empty()) contentType = typeByExtension(extensionOf(key));
  if (contentType.empty()) contentType = "application/octet-stream";

  // The deadline starts only now that the whole body has arrived.
  auto ex = co_await boost::asio::this_coro::executor;
  Context ctx = Context::withTimeout(r.ctx, ex, opts.uploadDeadline);
  DeadlineRelease release{ctx};

  storage::UploadInput in{store.bucket, store.objectKey(key), std::move(contentType), file.get()};
  Error err = co_await store.uploader->upload(ctx, in);
  if (err) {
    co_await writeAPIError(w, 502, "upload file", err);
  } else {
    co_await writeJSON(w, 201, "key", key);
  }
}

}  // namespace bucketdesk::api
