// How an object is cut into the parts of a multipart upload: the limit on
// parts and the one rule for the part size.
#pragma once
#include <algorithm>
#include <cstdint>

namespace bucketdesk::storage {

// The most parts one multipart upload may have.
inline constexpr int64_t kMaxParts = 10000;

// How tightly `size` bytes must fit in kMaxParts parts.
enum class PartFit {
  // kMaxParts full parts may hold it exactly (resumable uploads, whose ids
  // fix the part size by the length alone).
  exact,
  // with a byte to spare (the upload manager and the copies, as they always cut).
  spare,
};

// The part size for `size` bytes: `base`, or the smallest size past it with
// which the bytes fit in kMaxParts parts.
constexpr int64_t partSizeFor(int64_t size, int64_t base, PartFit fit) noexcept {
  const int64_t least = fit == PartFit::exact ? (size + kMaxParts - 1) / kMaxParts : size / kMaxParts + 1;
  return std::max(base, least);
}

}  // namespace bucketdesk::storage
