// The id of a resumable upload: everything the service needs to serve it (the
// stored key, the store's multipart upload id, the length, when it began),
// sealed with an HMAC so that the service keeps no state of its own and a
// client cannot point it at another upload or key.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bucketdesk::api {

struct UploadToken {
  std::string key;       // stored key
  std::string uploadId;  // the store's multipart upload id; empty for a 0-byte upload (stored at creation)
  int64_t length = 0;
  int64_t created = 0;   // Unix seconds
};

// What an id is bound to besides what it carries: the service that made it.
// Sealed into the MAC, not carried, so services that share a secret but serve
// another bucket or prefix refuse each other's ids. Fields are sealed by name,
// and one left empty is not sealed at all: a field added later leaves the ids
// made without it as they were.
struct UploadScope {
  std::string_view bucket;
  std::string_view prefix;
};

// Bounds of what an id can carry; an id longer than kMaxUploadIdLength is refused unread.
constexpr size_t kMaxStoredKeyLength = 1024;
constexpr size_t kMaxStoreUploadIdLength = 1024;
constexpr size_t kMaxUploadIdLength = 2900;

// URL-safe text (base64url). `t` must respect the bounds above.
std::string sealUploadToken(const UploadToken& t, const UploadScope& scope, std::string_view secret);
// nullopt for anything that was not sealed by sealUploadToken under `scope` and `secret`.
std::optional<UploadToken> openUploadToken(std::string_view id, const UploadScope& scope, std::string_view secret);

}  // namespace bucketdesk::api
