// The store the handlers share: the client, the upload manager, the bucket and
// the key prefix, built once at start-up from the storage options.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/options.hpp"
#include "storage/s3_client.hpp"
#include "storage/uploader.hpp"
#include "text/error.hpp"

namespace bucketdesk::storage {

struct S3Store {
  std::shared_ptr<S3Client> client;
  std::shared_ptr<Uploader> uploader;
  std::string bucket;
  std::string prefix;

  // The stored key of a relative key (cleans it first).
  std::string objectKey(std::string_view key) const;
  // The relative key of a stored key from a listing, or nullopt to skip it.
  std::optional<std::string> relativeKey(const std::optional<std::string>& storedKey) const;
};

// Builds the client from the options and the standard AWS settings that their
// lookup gives. Sends nothing. Fails with "load aws config: " and the loader's text.
Result<S3Store> newS3Store(const StorageOptions& opts);

}  // namespace bucketdesk::storage
