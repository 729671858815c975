#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>

#include "api/endpoints.hpp"
#include "api/form.hpp"
#include "api/mimetypes.hpp"
#include "api/reply.hpp"
#include "http/deadline.hpp"
#include "storage/keys.hpp"

namespace bucketdesk::api {

// The form (and with it the request's temporary file) lives until this handler
// returns, after the reply was written; every earlier way out drops it too.
awaitable<void> handleUploadFile(const Services& svc, ResponseWriter& w, Request& r, std::string_view) {
  FormLimits limits;  // named (see "Coroutines" in docs/architecture.md)
  limits.tempDir = svc.options.tempDir;
  Result<Form> form = co_await readForm(r, limits);
  if (form.err) {
    // The service's own limits (form memory, disk for temporary files) carry
    // codes of their own; any other failure is the form's.
    co_await writeAPIError(w, "parse upload payload", form.err, errc::badRequest, kFileRoute);
    co_return;
  }

  const FilePart* part = form.value.firstFile("file");
  std::unique_ptr<storage::ByteSource> file = part ? part->open() : nullptr;
  if (!file) {
    co_await writeAPIError(w, errc::badRequest, "read upload file", "missing form field 'file'", kFileRoute);
    co_return;
  }

  std::string key = storage::sanitizeKey(form.value.firstValue("key"));
  if (key.empty()) key = storage::sanitizeKey(part->filename);
  if (key.empty()) {
    co_await writeAPIError(w, errc::badRequest, "validate upload key", "file key is required", kFileRoute);
    co_return;
  }

  std::string contentType(part->header.get("Content-Type"));
  if (contentType.empty()) contentType = typeByExtension(extensionOf(key));
  if (contentType.empty()) contentType = "application/octet-stream";

  // The deadline starts only now that the whole body has arrived.
  const storage::S3Store& store = *svc.store;
  auto ex = co_await boost::asio::this_coro::executor;
  ScopedDeadline deadline(r.ctx, ex, svc.options.uploadDeadline);

  const storage::StoredKey stored = store.objectKey(key);
  Error err = co_await store.upload(deadline.context(), stored, std::move(contentType), file.get());
  if (err) {
    co_await writeAPIError(w, storeFailure(err), "upload file", err.text(), kFileRoute);
  } else {
    co_await writeJSON(w, 201, "key", key);
  }
}

}  // namespace bucketdesk::api
