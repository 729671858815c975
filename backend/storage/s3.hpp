// The storage client: the S3 operations the service uses, the upload manager,
// and the s3Store record that the handlers share. Every operation takes the
// caller's context, which bounds it (there is no time limit of the client's own).
// The client and the uploader are safe to use from every connection at once.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.hpp"
#include "main/config.hpp"
#include "text/error.hpp"

namespace bucketdesk::storage {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// A point in time with the zone offset it was written with, kept as civil
// fields in that offset. The default value is the zero time 0001-01-01T00:00:00Z.
struct Timestamp {
  int32_t year = 1;
  uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
  uint32_t nanos = 0;
  int32_t offsetSeconds = 0;  // east of UTC
};
// Parses the ISO 8601 / RFC 3339 text of S3 ("2024-05-01T12:34:56.120Z"); no
// zone means UTC. nullopt when it does not parse.
std::optional<Timestamp> parseTimestamp(std::string_view s);

// Content to upload: a size and random access to its bytes. Memory content
// hands out views of itself; file content reads into the caller's scratch.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual int64_t size() const = 0;
  // Bytes [off, off + scratch.size()) clipped to the size: either a view of the
  // source itself or of `scratch` after a read. Never more than scratch.size().
  virtual Result<std::span<const char>> readAt(int64_t off, std::span<char> scratch) const = 0;
};

// A byte range of a ByteSource: the body of one PutObject or UploadPart.
struct BodyRange {
  const ByteSource* source = nullptr;
  int64_t offset = 0;
  int64_t length = 0;
};

struct ObjectInfo {
  std::optional<std::string> key;
  std::optional<int64_t> size;
  std::optional<Timestamp> lastModified;
};

struct ListObjectsV2Input {
  std::string bucket;
  std::optional<std::string> prefix;  // absent: no prefix parameter at all
  std::optional<std::string> continuationToken;
};
struct ListObjectsV2Output {
  std::vector<ObjectInfo> contents;
  std::optional<bool> isTruncated;
  std::optional<std::string> nextContinuationToken;
};

struct PutObjectInput {
  std::string bucket;
  std::string key;
  std::optional<std::string> contentType;
  BodyRange body;
};

struct CreateMultipartUploadInput {
  std::string bucket;
  std::string key;
  std::optional<std::string> contentType;
};

struct UploadPartInput {
  std::string bucket;
  std::string key;
  std::string uploadId;
  int32_t partNumber = 0;
  BodyRange body;
};
struct CompletedPart {
  int32_t partNumber = 0;
  std::string etag;
  std::string checksumCRC32;  // as the service returned it (may be empty)
};

struct CompleteMultipartUploadInput {
  std::string bucket;
  std::string key;
  std::string uploadId;
  std::vector<CompletedPart> parts;  // sorted by part number
};

struct AbortMultipartUploadInput {
  std::string bucket;
  std::string key;
  std::string uploadId;
};

struct ObjectInput {
  std::string bucket;
  std::string key;
};

// The body of a GetObject reply, read once from start to end under the context
// given to getObject. At the end of the body it checks the whole-object checksum
// the service reported and fails with "checksum did not match: ..." on a mismatch.
class ObjectBody {
 public:
  virtual ~ObjectBody() = default;
  // {n>0, no error}: data; {0, no error}: end of body (checksum passed);
  // {_, error}: failure (network, context, checksum).
  virtual awaitable<std::pair<size_t, Error>> read(boost::asio::mutable_buffer buf) = 0;
  // Releases the connection (closing it when the body was not read to its end).
  virtual void close() = 0;
};

struct GetObjectOutput {
  std::optional<std::string> contentType;
  std::optional<int64_t> contentLength;
  std::unique_ptr<ObjectBody> body;
};

class S3Client {
 public:
  virtual ~S3Client() = default;
  virtual awaitable<Result<ListObjectsV2Output>> listObjectsV2(const Context& ctx, const ListObjectsV2Input& in) = 0;
  virtual awaitable<Error> putObject(const Context& ctx, const PutObjectInput& in) = 0;
  // Returns the upload id. Asks for CRC32 checksums.
  virtual awaitable<Result<std::string>> createMultipartUpload(const Context& ctx, const CreateMultipartUploadInput& in) = 0;
  virtual awaitable<Result<CompletedPart>> uploadPart(const Context& ctx, const UploadPartInput& in) = 0;
  virtual awaitable<Error> completeMultipartUpload(const Context& ctx, const CompleteMultipartUploadInput& in) = 0;
  virtual awaitable<Error> abortMultipartUpload(const Context& ctx, const AbortMultipartUploadInput& in) = 0;
  virtual awaitable<Result<GetObjectOutput>> getObject(const Context& ctx, const ObjectInput& in) = 0;
  virtual awaitable<Error> deleteObject(const Context& ctx, const ObjectInput& in) = 0;
};

struct UploadInput {
  std::string bucket;
  std::string key;
  std::string contentType;
  const ByteSource* body = nullptr;
};

// The upload manager: one PutObject up to the part size, otherwise a multipart
// upload with five parts in flight, aborted on failure.
class Uploader {
 public:
  explicit Uploader(std::shared_ptr<S3Client> client) : client_(std::move(client)) {}
  awaitable<Error> upload(const Context& ctx, const UploadInput& in) const;

  static constexpr int64_t kPartSize = 5242880;
  static constexpr int kConcurrency = 5;
  static constexpr int64_t kMaxParts = 10000;
  // The part size for a body of `size` bytes.
  static int64_t partSizeFor(int64_t size) noexcept;

 private:
  std::shared_ptr<S3Client> client_;
};

struct s3Store {
  std::shared_ptr<S3Client> client;
  std::shared_ptr<Uploader> uploader;
  std::string bucket;
  std::string prefix;

  // The stored key of a relative key (cleans it first).
  std::string objectKey(std::string_view key) const;
  // The relative key of a stored key from a listing, or nullopt to skip it.
  std::optional<std::string> relativeKey(const std::optional<std::string>& storedKey) const;
};

// Builds the client from the configuration and the standard AWS settings. Sends
// nothing. Fails with "load aws config: " and the loader's text.
Result<s3Store> newS3Store(const appConfig& cfg);

}  // namespace bucketdesk::storage
