// Checksums of object bodies: CRC32 (sent on writes) and the algorithms a
// GetObject reply may carry (checked while the body streams).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/byte_source.hpp"
#include "storage/errors.hpp"
#include "text/error.hpp"

namespace bucketdesk::storage {

enum class ChecksumAlgorithm { CRC64NVME, CRC32, CRC32C, SHA256, SHA1 };

// "CRC64NVME", "CRC32", "CRC32C", "SHA256", "SHA1".
std::string_view checksumName(ChecksumAlgorithm a);
// The reply header that carries it: "x-amz-checksum-crc64nvme", ...
std::string_view checksumHeader(ChecksumAlgorithm a);

class Checksummer {
 public:
  virtual ~Checksummer() = default;
  virtual void update(const void* p, size_t n) = 0;
  // Base64 of the big-endian digest of everything passed to update so far.
  virtual std::string base64() = 0;
};
std::unique_ptr<Checksummer> makeChecksummer(ChecksumAlgorithm a);

// Raw CRC functions (reflected, standard init/final xor), resumable: pass the
// previous result as `crc` (0 to start).
uint32_t crc32(uint32_t crc, const void* p, size_t n);
uint32_t crc32c(uint32_t crc, const void* p, size_t n);
uint64_t crc64nvme(uint64_t crc, const void* p, size_t n);
namespace detail {
// The table-driven CRC32C that crc32c uses when the CPU has no CRC instruction.
uint32_t crc32cSoftware(uint32_t crc, const void* p, size_t n);
}  // namespace detail

// Base64 CRC32 of bytes / of [off, off+len) of a source ("123456789" -> "y/Q5Jg==").
std::string crc32Base64(std::span<const char> bytes);
Result<std::string> crc32Base64(const ByteSource& src, int64_t off, int64_t len);
// The same CRC32 and, with `withMD5`, the base64 MD5 (Content-MD5) of that range, in one pass.
struct BodySums {
  std::string crc32;
  std::optional<std::string> md5;
};
Result<BodySums> bodySums(const ByteSource& src, int64_t off, int64_t len, bool withMD5);

// The checksum of a GetObject reply chosen for validation.
struct ResponseChecksum {
  ChecksumAlgorithm algorithm{};
  std::string expected;  // base64, as the reply carried it
};
// Picks from the reply headers (looked up by lower-case name through `header`,
// which returns nullopt when absent; an empty value counts as absent) in the order CRC64NVME, CRC32, CRC32C,
// SHA256, SHA1. nullopt: nothing to validate; *warning then holds the warning
// to log ("Skipped validation of multipart checksum." or "Response has no
// supported checksum. Not validating response payload.").
template <class HeaderLookup>
std::optional<ResponseChecksum> selectResponseChecksum(HeaderLookup&& header, std::string* warning);

// "checksum did not match: algorithm <name>, expect <expected>, actual <actual>", coded
// errc::checksumMismatch.
Error checksumMismatchError(ChecksumAlgorithm a, std::string_view expected, std::string_view actual);

inline constexpr std::string_view kWarnMultipartChecksum = "Skipped validation of multipart checksum.";
inline constexpr std::string_view kWarnNoChecksum =
    "Response has no supported checksum. Not validating response payload.";

template <class HeaderLookup>
std::optional<ResponseChecksum> selectResponseChecksum(HeaderLookup&& header, std::string* warning) {
  constexpr ChecksumAlgorithm order[] = {ChecksumAlgorithm::CRC64NVME, ChecksumAlgorithm::CRC32,
                                         ChecksumAlgorithm::CRC32C, ChecksumAlgorithm::SHA256,
                                         ChecksumAlgorithm::SHA1};
  for (ChecksumAlgorithm a : order) {
    std::optional<std::string> v = header(checksumHeader(a));
    if (!v || v->empty()) continue;
    // A checksum of checksums ("...-3") cannot be checked against the body.
    if (v->find('-') != std::string::npos) {
      if (warning) *warning = std::string(kWarnMultipartChecksum);
      return std::nullopt;
    }
    return ResponseChecksum{a, std::move(*v)};
  }
  if (warning) *warning = std::string(kWarnNoChecksum);
  return std::nullopt;
}

}  // namespace bucketdesk::storage
