// Resumable uploads (the tus 1.0.0 protocol: core, creation,
// creation-with-upload, termination, expiration) straight into S3 multipart
// uploads. The service keeps no state: the upload id carries what it needs
// (api/upload_id.hpp) and the offset is what the store holds.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/handler.hpp"
#include "storage/parts.hpp"

namespace bucketdesk::api {

constexpr std::string_view kTusVersion = "1.0.0";
constexpr std::string_view kTusExtensions = "creation,creation-with-upload,termination,expiration";
constexpr int64_t kMaxUploadLength = int64_t(5) << 40;  // 5 TiB, the largest S3 object
constexpr int64_t kUploadPartSize = int64_t(8) << 20;
constexpr int64_t kMaxUploadParts = storage::kMaxParts;
// Upload-Metadata beyond this is refused.
constexpr size_t kMaxUploadMetadata = 4096;

// True for /api/uploads and the paths below it.
bool isUploadsPath(std::string_view path);

// The CORS headers of the upload routes, on top of what the CORS step set for
// every route: the tus request headers allowed, the tus reply headers exposed.
void addUploadsCORS(ResponseWriter& w);
// The discovery headers that OPTIONS on the upload routes answers.
void addTusDiscovery(ResponseWriter& w);

// One part size for the whole upload, fixed by the length alone: 8 MiB, or more
// so that `length` fits in the store's part limit (storage/parts.hpp, exactly).
int64_t uploadPartSize(int64_t length) noexcept;

// Upload-Metadata: comma-separated "name base64value" pairs (the value may be
// absent). nullopt when the text is malformed or a value does not decode.
struct UploadMetadata {
  std::optional<std::string> filename, key, filetype;
};
std::optional<UploadMetadata> parseUploadMetadata(std::string_view header);

// A decimal Upload-Offset or Upload-Length: digits only, at most 5 TiB.
std::optional<int64_t> parseUploadNumber(std::string_view v);

}  // namespace bucketdesk::api
