// The upload manager: one PutObject up to the part size, otherwise a multipart
// upload with five parts in flight, aborted on failure. Safe to use from every
// connection at once.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "http/context.hpp"
#include "storage/awaitable.hpp"
#include "storage/byte_source.hpp"
#include "storage/parts.hpp"
#include "storage/s3_client.hpp"
#include "text/error.hpp"

namespace bucketdesk::storage {

struct UploadInput {
  std::string bucket;
  std::string key;
  std::string contentType;
  const ByteSource* body = nullptr;
};

class Uploader {
 public:
  explicit Uploader(std::shared_ptr<S3Client> client) : client_(std::move(client)) {}
  awaitable<Error> upload(const Context& ctx, const UploadInput& in) const;

  static constexpr int64_t kPartSize = 5242880;
  static constexpr int kConcurrency = 5;
  static constexpr int64_t kMaxParts = storage::kMaxParts;
  // The part size for a body of `size` bytes (parts.hpp's rule, with a byte to spare).
  static int64_t partSizeFor(int64_t size) noexcept { return storage::partSizeFor(size, kPartSize, PartFit::spare); }

 private:
  std::shared_ptr<S3Client> client_;
};

}  // namespace bucketdesk::storage
