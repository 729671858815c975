#include "storage/checksum.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "text/encoding.hpp"

#if defined(__x86_64__)
#include <nmmintrin.h>
#include <smmintrin.h>
#include <wmmintrin.h>
#endif

namespace bucketdesk::storage {

namespace {

// Slicing-by-8 tables of a reflected CRC: t[0] is the classic byte table,
// t[k][b] the CRC of byte b followed by k zero bytes.
template <class T>
constexpr std::array<std::array<T, 256>, 8> makeTables(T poly) {
  std::array<std::array<T, 256>, 8> t{};
  for (unsigned b = 0; b < 256; ++b) {
    T c = T(b);
    for (int i = 0; i < 8; ++i) c = (c & 1) ? T((c >> 1) ^ poly) : T(c >> 1);
    t[0][b] = c;
  }
  for (unsigned b = 0; b < 256; ++b)
    for (int k = 1; k < 8; ++k) t[k][b] = T((t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff]);
  return t;
}

constexpr auto kCRC32CTables = makeTables<uint32_t>(0x82F63B78u);
constexpr auto kCRC64Tables = makeTables<uint64_t>(0x9A6C9329AC4BC9B5ull);

inline uint64_t load64le(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// Runs on the inverted register (no init/final xor here).
template <class T>
T crcSliced(const std::array<std::array<T, 256>, 8>& t, T c, const unsigned char* p, size_t n) {
  while (n >= 8) {
    uint64_t v = load64le(p) ^ uint64_t(c);
    // For a 32-bit CRC the high half of v is plain data.
    c = T(t[7][v & 0xff] ^ t[6][(v >> 8) & 0xff] ^ t[5][(v >> 16) & 0xff] ^ t[4][(v >> 24) & 0xff] ^
          t[3][(v >> 32) & 0xff] ^ t[2][(v >> 40) & 0xff] ^ t[1][(v >> 48) & 0xff] ^ t[0][v >> 56]);
    p += 8;
    n -= 8;
  }
  while (n--) c = T((c >> 8) ^ t[0][(c ^ *p++) & 0xff]);
  return c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crc32cHardware(uint32_t c, const unsigned char* p, size_t n) {
  uint64_t c64 = c;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c64 = _mm_crc32_u64(c64, v);
    p += 8;
    n -= 8;
  }
  c = uint32_t(c64);
  while (n--) c = _mm_crc32_u8(c, *p++);
  return c;
}
// Static initialisers of other units may run first, so the CPU model is
// initialised here explicitly.
const bool kHaveSse42 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2") != 0;
}();
const bool kHaveClmul = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") != 0 && __builtin_cpu_supports("sse4.1") != 0;
}();

// One lane folded forward by the distance encoded in k, plus the next block.
__attribute__((target("pclmul,sse4.1"), always_inline)) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// CRC32 (reflected 0xEDB88320) by carry-less multiplication: four 128-bit
// lanes are folded forward 512 bits at a time, then folded into one lane,
// reduced to 64 bits and Barrett-reduced to 32. Works on the inverted
// register; n must be a multiple of 16 and at least 64.
// Constants (bit-reflected, shifted left by one): x^(512+32) and x^(512-32)
// mod P, x^(128+32) and x^(128-32) mod P, x^64 mod P, then P itself and
// floor(x^64 / P).
__attribute__((target("pclmul,sse4.1"))) uint32_t crc32Clmul(uint32_t c, const unsigned char* p, size_t n) {
  const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);

  __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
  x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(int(c)));
  p += 64;
  n -= 64;

  while (n >= 64) {
    x1 = fold(x1, k1k2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    x2 = fold(x2, k1k2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    x3 = fold(x3, k1k2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
    x4 = fold(x4, k1k2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
    p += 64;
    n -= 64;
  }
  x1 = fold(x1, k3k4, x2);
  x1 = fold(x1, k3k4, x3);
  x1 = fold(x1, k3k4, x4);
  while (n >= 16) {
    x1 = fold(x1, k3k4, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    p += 16;
    n -= 16;
  }

  // 128 -> 64 bits.
  __m128i t = _mm_clmulepi64_si128(x1, k3k4, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
  t = _mm_srli_si128(x1, 4);
  x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00);
  x1 = _mm_xor_si128(x1, t);

  // Barrett reduction to 32 bits.
  t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
  x1 = _mm_xor_si128(x1, t);
  return uint32_t(_mm_extract_epi32(x1, 1));
}

// Constants of the folded CRC64NVME, derived from the polynomial at compile
// time. A reflected 64-bit value holds x^63 in bit 0; the carry-less product
// of two such values, read as 128 reflected bits, is x * a * b, so a fold by
// D bits multiplies the two halves by x^(D+63) and x^(D-1) mod P.
constexpr uint64_t kCRC64Poly = 0xAD93D23594C93659ull;  // x^64 implied, x^0 in bit 0

constexpr uint64_t reflect64(uint64_t v) {
  uint64_t r = 0;
  for (int i = 0; i < 64; ++i, v >>= 1) r = (r << 1) | (v & 1);
  return r;
}
constexpr uint64_t xPowModReflected(unsigned n) {
  uint64_t r = 1;
  while (n--) r = (r >> 63) ? (r << 1) ^ kCRC64Poly : r << 1;
  return reflect64(r);
}
// floor(x^128 / P) without its x^64 term, reflected.
constexpr uint64_t barrettMuReflected() {
  std::array<bool, 129> rem{};
  rem[128] = true;
  uint64_t q = 0;
  for (int k = 64; k >= 0; --k) {
    if (!rem[size_t(64 + k)]) continue;
    if (k < 64) q |= uint64_t(1) << k;
    rem[size_t(64 + k)] = false;
    for (int j = 0; j < 64; ++j)
      if ((kCRC64Poly >> j) & 1) rem[size_t(j + k)] = !rem[size_t(j + k)];
  }
  return reflect64(q);
}
constexpr uint64_t kCRC64Fold512[2] = {xPowModReflected(512 + 63), xPowModReflected(512 - 1)};
constexpr uint64_t kCRC64Fold128[2] = {xPowModReflected(128 + 63), xPowModReflected(128 - 1)};
constexpr uint64_t kCRC64Mu = barrettMuReflected();
constexpr uint64_t kCRC64PolyReflected = reflect64(kCRC64Poly);
static_assert(kCRC64PolyReflected == 0x9A6C9329AC4BC9B5ull);

// CRC64NVME by the same folding as crc32Clmul, on the inverted register; n a
// multiple of 16 and at least 64.
__attribute__((target("pclmul,sse4.1"))) uint64_t crc64Clmul(uint64_t c, const unsigned char* p, size_t n) {
  const __m128i fold512 = _mm_set_epi64x(int64_t(kCRC64Fold512[1]), int64_t(kCRC64Fold512[0]));
  const __m128i fold128 = _mm_set_epi64x(int64_t(kCRC64Fold128[1]), int64_t(kCRC64Fold128[0]));

  __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
  x1 = _mm_xor_si128(x1, _mm_cvtsi64_si128(int64_t(c)));
  p += 64;
  n -= 64;
  while (n >= 64) {
    x1 = fold(x1, fold512, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    x2 = fold(x2, fold512, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
    x3 = fold(x3, fold512, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
    x4 = fold(x4, fold512, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
    p += 64;
    n -= 64;
  }
  x1 = fold(x1, fold128, x2);
  x1 = fold(x1, fold128, x3);
  x1 = fold(x1, fold128, x4);
  while (n >= 16) {
    x1 = fold(x1, fold128, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    p += 16;
    n -= 16;
  }

  // The register is (lane * x^64) mod P. First the low half (x^127..x^64)
  // times x^128 mod P, plus the high half moved down: 128 bits, same residue.
  __m128i s = _mm_xor_si128(_mm_clmulepi64_si128(x1, fold128, 0x10), _mm_srli_si128(x1, 8));
  const uint64_t a = uint64_t(_mm_cvtsi128_si64(s));
  const uint64_t b = uint64_t(_mm_extract_epi64(s, 1));
  // Barrett: q = floor(a * x^64 * mu / x^128) = a + floor(a * mu' / x^64),
  // then the remainder is the low 64 coefficients of b + q * P.
  const __m128i am = _mm_clmulepi64_si128(_mm_cvtsi64_si128(int64_t(a)), _mm_cvtsi64_si128(int64_t(kCRC64Mu)), 0x00);
  const uint64_t q = a ^ (uint64_t(_mm_cvtsi128_si64(am)) << 1);
  const __m128i qp =
      _mm_clmulepi64_si128(_mm_cvtsi64_si128(int64_t(q)), _mm_cvtsi64_si128(int64_t(kCRC64PolyReflected)), 0x00);
  const uint64_t lo = uint64_t(_mm_cvtsi128_si64(qp)), hi = uint64_t(_mm_extract_epi64(qp, 1));
  return b ^ ((hi << 1) | (lo >> 63));
}
#endif

void putBigEndian(unsigned char* out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
}

// A CRC with a resumable update function, rendered as its big-endian bytes.
template <class T, T (*Update)(T, const void*, size_t)>
class CRCChecksummer final : public Checksummer {
 public:
  void update(const void* p, size_t n) override { crc_ = Update(crc_, p, n); }
  std::string base64() override {
    unsigned char b[sizeof(T)];
    putBigEndian(b, crc_, sizeof(T));
    return text::base64Encode({reinterpret_cast<const char*>(b), sizeof(T)});
  }

 private:
  T crc_ = 0;
};
using CRC32Checksummer = CRCChecksummer<uint32_t, crc32>;
using CRC32CChecksummer = CRCChecksummer<uint32_t, crc32c>;
using CRC64Checksummer = CRCChecksummer<uint64_t, crc64nvme>;

class DigestChecksummer final : public Checksummer {
 public:
  explicit DigestChecksummer(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, md, nullptr); }
  ~DigestChecksummer() override { EVP_MD_CTX_free(ctx_); }
  DigestChecksummer(const DigestChecksummer&) = delete;
  DigestChecksummer& operator=(const DigestChecksummer&) = delete;
  void update(const void* p, size_t n) override { EVP_DigestUpdate(ctx_, p, n); }
  std::string base64() override {
    // Finalise a copy so that base64() may be called more than once.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(copy, ctx_);
    EVP_DigestFinal_ex(copy, md, &len);
    EVP_MD_CTX_free(copy);
    return text::base64Encode({reinterpret_cast<const char*>(md), len});
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

std::string_view checksumName(ChecksumAlgorithm a) {
  switch (a) {
    case ChecksumAlgorithm::CRC64NVME: return "CRC64NVME";
    case ChecksumAlgorithm::CRC32: return "CRC32";
    case ChecksumAlgorithm::CRC32C: return "CRC32C";
    case ChecksumAlgorithm::SHA256: return "SHA256";
    case ChecksumAlgorithm::SHA1: return "SHA1";
  }
  return "";
}

std::string_view checksumHeader(ChecksumAlgorithm a) {
  switch (a) {
    case ChecksumAlgorithm::CRC64NVME: return "x-amz-checksum-crc64nvme";
    case ChecksumAlgorithm::CRC32: return "x-amz-checksum-crc32";
    case ChecksumAlgorithm::CRC32C: return "x-amz-checksum-crc32c";
    case ChecksumAlgorithm::SHA256: return "x-amz-checksum-sha256";
    case ChecksumAlgorithm::SHA1: return "x-amz-checksum-sha1";
  }
  return "";
}

std::unique_ptr<Checksummer> makeChecksummer(ChecksumAlgorithm a) {
  switch (a) {
    case ChecksumAlgorithm::CRC64NVME: return std::make_unique<CRC64Checksummer>();
    case ChecksumAlgorithm::CRC32: return std::make_unique<CRC32Checksummer>();
    case ChecksumAlgorithm::CRC32C: return std::make_unique<CRC32CChecksummer>();
    case ChecksumAlgorithm::SHA256: return std::make_unique<DigestChecksummer>(EVP_sha256());
    case ChecksumAlgorithm::SHA1: return std::make_unique<DigestChecksummer>(EVP_sha1());
  }
  return nullptr;
}

uint32_t crc32(uint32_t crc, const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
#if defined(__x86_64__)
  if (kHaveClmul && n >= 64) {
    size_t bulk = n & ~size_t(15);
    crc = ~crc32Clmul(~crc, b, bulk);
    b += bulk;
    n -= bulk;
  }
#endif
  return uint32_t(crc32_z(crc, b, n));
}

uint32_t crc32c(uint32_t crc, const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
#if defined(__x86_64__)
  if (kHaveSse42) return ~crc32cHardware(~crc, b, n);
#endif
  return detail::crc32cSoftware(crc, b, n);
}

uint32_t detail::crc32cSoftware(uint32_t crc, const void* p, size_t n) {
  return ~crcSliced<uint32_t>(kCRC32CTables, ~crc, static_cast<const unsigned char*>(p), n);
}

uint64_t crc64nvme(uint64_t crc, const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
#if defined(__x86_64__)
  if (kHaveClmul && n >= 64) {
    size_t bulk = n & ~size_t(15);
    crc = ~crc64Clmul(~crc, b, bulk);
    b += bulk;
    n -= bulk;
  }
#endif
  return ~crcSliced<uint64_t>(kCRC64Tables, ~crc, b, n);
}

std::string crc32Base64(std::span<const char> bytes) {
  CRC32Checksummer c;
  c.update(bytes.data(), bytes.size());
  return c.base64();
}

Result<BodySums> bodySums(const ByteSource& src, int64_t off, int64_t len, bool withMD5) {
  if (off < 0 || len < 0 || off > src.size() || len > src.size() - off)
    return {{}, Error::make(fmt::format("checksum range {}+{} outside a body of {} bytes", off, len, src.size()))};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5(withMD5 ? EVP_MD_CTX_new() : nullptr, EVP_MD_CTX_free);
  if (withMD5 && (!md5 || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1))
    return {{}, Error::make("MD5 is not available")};
  std::vector<char> scratch(size_t(std::min<int64_t>(len, 256 * 1024)));
  uint32_t crc = 0;
  while (len > 0) {
    std::span<char> want(scratch.data(), size_t(std::min<int64_t>(len, int64_t(scratch.size()))));
    Result<std::span<const char>> got = src.readAt(off, want);
    if (!got.ok()) return {{}, got.err};
    if (got.value.empty()) return {{}, Error::make("body ended early while computing its checksum")};
    crc = crc32(crc, got.value.data(), got.value.size());
    if (md5) EVP_DigestUpdate(md5.get(), got.value.data(), got.value.size());
    off += int64_t(got.value.size());
    len -= int64_t(got.value.size());
  }
  BodySums out;
  unsigned char b[4];
  putBigEndian(b, crc, 4);
  out.crc32 = text::base64Encode({reinterpret_cast<const char*>(b), 4});
  if (md5) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(md5.get(), d, &n);
    out.md5 = text::base64Encode({reinterpret_cast<const char*>(d), n});
  }
  return {std::move(out), {}};
}

Result<std::string> crc32Base64(const ByteSource& src, int64_t off, int64_t len) {
  auto sums = bodySums(src, off, len, false);
  if (!sums.ok()) return {{}, sums.err};
  return {std::move(sums.value.crc32), {}};
}

Error checksumMismatchError(ChecksumAlgorithm a, std::string_view expected, std::string_view actual) {
  return Error::make(
      fmt::format("checksum did not match: algorithm {}, expect {}, actual {}", checksumName(a), expected, actual),
      errc::checksumMismatch);
}

}  // namespace bucketdesk::storage
