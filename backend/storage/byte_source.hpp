// Content to upload: a size and random access to its bytes, and the byte
// ranges of it that go out as request bodies.
#pragma once
#include <cstdint>
#include <span>

#include "text/error.hpp"

namespace bucketdesk::storage {

// Memory content hands out views of itself; file content reads into the
// caller's scratch.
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

}  // namespace bucketdesk::storage
