// The content of an uploaded file part as the upload manager reads it: a view of
// memory, or a range of the request's temporary file.
#pragma once
#include <cstdint>
#include <memory>

#include "api/temp_file.hpp"
#include "storage/byte_source.hpp"

namespace bucketdesk::api {

// The n bytes at p, handed out as views of themselves (no copy). They must stay
// in place as long as the source is read.
std::unique_ptr<storage::ByteSource> memorySource(const char* p, int64_t n);
// [offset, offset + n) of `file`, read with pread at the caller's offsets.
std::unique_ptr<storage::ByteSource> fileRangeSource(std::shared_ptr<TempFile> file, int64_t offset, int64_t n);

}  // namespace bucketdesk::api
