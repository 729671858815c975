// The inputs and outputs of the S3 operations the service uses.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

struct GetObjectOutput {
  std::optional<std::string> contentType;
  std::optional<int64_t> contentLength;
  std::unique_ptr<ObjectBody> body;
};

}  // namespace bucketdesk::storage
