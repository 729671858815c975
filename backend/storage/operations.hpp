// The inputs and outputs of the S3 operations the service uses.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/byte_source.hpp"
#include "storage/object_body.hpp"
#include "storage/timestamp.hpp"

namespace bucketdesk::storage {

struct ObjectInfo {
  std::optional<std::string> key;
  std::optional<int64_t> size;
  std::optional<Timestamp> lastModified;
};

struct ListObjectsV2Input {
  std::string bucket;
  std::optional<std::string> prefix;  // absent: no prefix parameter at all
  std::optional<std::string> continuationToken;
  std::optional<std::string> delimiter;  // absent: a flat listing
  std::optional<int32_t> maxKeys;        // absent: the service's default page size
};
struct ListObjectsV2Output {
  std::vector<ObjectInfo> contents;
  std::optional<bool> isTruncated;
  std::optional<std::string> nextContinuationToken;
  std::vector<std::string> commonPrefixes;  // with a delimiter: the keys rolled up, up to it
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
  // Sent as they are (a copy replays the source's metadata headers).
  std::vector<std::pair<std::string, std::string>> headers;
  bool checksumCRC32 = true;  // false: no checksum algorithm (parts that are copies)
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
  std::optional<std::string> ifNoneMatch;  // "*": only when the key is free (412 PreconditionFailed otherwise)
};

struct AbortMultipartUploadInput {
  std::string bucket;
  std::string key;
  std::string uploadId;
};

// One page of ListParts: the parts stored so far of a multipart upload.
struct ListPartsInput {
  std::string bucket;
  std::string key;
  std::string uploadId;
  std::optional<int32_t> partNumberMarker;  // list the parts after this one
};
struct PartInfo {
  int32_t partNumber = 0;
  int64_t size = 0;
  std::string etag;
  std::string checksumCRC32;  // empty when the service reported none
};
struct ListPartsOutput {
  std::vector<PartInfo> parts;
  bool isTruncated = false;
  std::optional<int32_t> nextPartNumberMarker;
};

struct ObjectInput {
  std::string bucket;
  std::string key;
};

// A GetObject with a byte range and conditions, each sent only when set.
struct GetObjectInput {
  std::string bucket;
  std::string key;
  std::optional<std::string> range;            // "bytes=0-9", "bytes=5-", "bytes=-3"
  std::optional<std::string> ifMatch;          // an ETag; 412 PreconditionFailed otherwise
  std::optional<std::string> ifNoneMatch;      // an ETag list; 304 when one matches
  std::optional<std::string> ifModifiedSince;  // an HTTP date; 304 when not modified since
};

struct GetObjectOutput {
  std::optional<std::string> contentType;
  std::optional<int64_t> contentLength;
  std::unique_ptr<ObjectBody> body;
  std::optional<std::string> etag;
  std::optional<std::string> lastModified;  // the HTTP date as the store sent it
  std::optional<std::string> contentRange;  // on a 206: "bytes 0-9/100"
  bool partial = false;                     // 206: the body is contentRange, never checksum-checked
  bool notModified = false;                 // 304: no body
};

// DeleteObjects: at most 1,000 keys a request; quiet mode (only failures come back).
struct DeleteObjectsInput {
  std::string bucket;
  std::vector<std::string> keys;
};
struct DeleteObjectsFailure {
  std::string key, code, message;
};
struct DeleteObjectsOutput {
  std::vector<DeleteObjectsFailure> errors;
};

// A copy inside the bucket; the target keeps the source's content type and metadata.
struct CopyObjectInput {
  std::string bucket;
  std::string key;        // the target
  std::string sourceKey;
  std::optional<std::string> ifNoneMatch;  // "*": only when the target is free (412 PreconditionFailed otherwise)
};

struct UploadPartCopyInput {
  std::string bucket;
  std::string key;
  std::string uploadId;
  int32_t partNumber = 0;
  std::string sourceKey;
  int64_t first = 0, last = 0;  // the byte range of the source, inclusive
  std::optional<std::string> sourceIfMatch;  // the source's ETag: 412 PreconditionFailed once it changed
};

struct HeadObjectOutput {
  std::optional<int64_t> contentLength;
  std::optional<std::string> etag;
  std::optional<std::string> contentType;
  // Content-Disposition, -Encoding, -Language, Cache-Control, Expires and every
  // x-amz-meta-* header, as the service sent them: what a copy must carry over.
  std::vector<std::pair<std::string, std::string>> metadataHeaders;
};

}  // namespace bucketdesk::storage
