/*
 * Checks the checksum code against independent answers: fixed digests of known strings,
 * bit-at-a-time CRCs computed here, and zlib for CRC32. The fast CRC functions are called
 * directly, from zero and from a running value, and again through the checksummer objects that
 * give a base64 digest. Two in-memory byte sources feed the range checksum, one handing out views
 * of its own data and one copying small pieces into the caller's scratch. The remaining tests
 * cover which response header is picked for validation and the error made on a mismatch. Random
 * data and split points come from fixed seeds, so a failure repeats on the next run.
 */
#include "storage/checksum.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <vector>
#include <random>

#include "text/encoding.hpp"

namespace bucketdesk::storage {
namespace {

// Bit-at-a-time reflected CRCs: slow, but too plain to be wrong.
template <class T>
T referenceCRC(T poly, const std::string& data) {
  // The register starts as all ones and is inverted at the end, so empty data gives 0, which is
  // the "AAAAAA==" expected of the empty 32-bit CRCs.
  T c = ~T(0);
  for (unsigned char b : data) {
    c ^= b;
    // Reflected form: the low bit leaves first and the polynomial, itself bit-reversed, is folded
    // in only when that bit was 1.
    for (int i = 0; i < 8; ++i) c = (c & 1) ? T((c >> 1) ^ poly) : T(c >> 1);
  }
  return ~c;
}

// The same seed gives the same bytes on each run; each draw keeps just its low 8 bits.
std::string randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

// Returns a view into its own string and uses the scratch only for its length, so a caller has to
// read the returned span and not the scratch. The view is good only while the source lives.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string data) : data_(std::move(data)) {}
  int64_t size() const override { return int64_t(data_.size()); }
  Result<std::span<const char>> readAt(int64_t off, std::span<char> scratch) const override {
    // Expects off within 0 and size(): the subtraction is unsigned and would wrap for an offset
    // past the end.
    size_t n = std::min(scratch.size(), data_.size() - size_t(off));
    return {std::span<const char>(data_.data() + off, n), {}};
  }

 private:
  std::string data_;
};

// Reads into the scratch, at most `chunk` bytes at a time, and can fail at an offset.
class ChoppySource : public ByteSource {
 public:
  // The default failAt of -1 means no read fails, since readAt tests the offset only when failAt_
  // is zero or more.
  ChoppySource(std::string data, size_t chunk, int64_t failAt = -1)
      : data_(std::move(data)), chunk_(chunk), failAt_(failAt) {}
  int64_t size() const override { return int64_t(data_.size()); }
  Result<std::span<const char>> readAt(int64_t off, std::span<char> scratch) const override {
    // The start of a read decides, not its end: with failAt 100,000, a 4096-byte read at 98,304
    // still succeeds and the next one, at 102,400, fails.
    if (failAt_ >= 0 && off >= failAt_) return {{}, Error::make("read failed: disk gone")};
    // A short count here is not the end of the data, so the caller has to go on from off + n until
    // its range is done.
    size_t n = std::min({scratch.size(), chunk_, data_.size() - size_t(off)});
    std::copy_n(data_.data() + off, n, scratch.data());
    return {std::span<const char>(scratch.data(), n), {}};
  }

 private:
  std::string data_;
  size_t chunk_;
  int64_t failAt_;
};

TEST(Checksum, KnownValues) {
  struct Case {
    ChecksumAlgorithm algorithm;
    const char* name;
    const char* of123456789;
    const char* ofEmpty;
  } cases[] = {
      {ChecksumAlgorithm::CRC64NVME, "CRC64NVME", "rosUhgp5mIg=", "AAAAAAAAAAA="},
      {ChecksumAlgorithm::CRC32, "CRC32", "y/Q5Jg==", "AAAAAA=="},
      {ChecksumAlgorithm::CRC32C, "CRC32C", "4waSgw==", "AAAAAA=="},
      {ChecksumAlgorithm::SHA256, "SHA256", "FeKw08M4keuw8e9gnsQZQgwg4yDOlMZfvIwzEkSOsiU=",
       "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
      {ChecksumAlgorithm::SHA1, "SHA1", "98O8HYCOBHMq32eZZczDTKeuNEE=", "2jmj7l5rSw0yVb/vlWAYkK/YBwk="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checksumName(c.algorithm), c.name);
    auto whole = makeChecksummer(c.algorithm);
    whole->update("123456789", 9);
    EXPECT_EQ(whole->base64(), c.of123456789);
    // Fed one byte at a time, the digest is the same.
    auto bytewise = makeChecksummer(c.algorithm);
    for (char ch : std::string("123456789")) bytewise->update(&ch, 1);
    EXPECT_EQ(bytewise->base64(), c.of123456789);
    // No update call at all must still give the digest of empty input.
    EXPECT_EQ(makeChecksummer(c.algorithm)->base64(), c.ofEmpty);
  }
  // These are the same values as the base64 ones above, most significant byte first: 0xE3069283 is
  // the bytes E3 06 92 83, which encode to "4waSgw==".
  EXPECT_EQ(crc32c(0, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(crc64nvme(0, "123456789", 9), 0xAE8B14860A799888ull);
  EXPECT_EQ(crc32(0, "123456789", 9), 0xCBF43926u);
}

// Slicing and the hardware path against the bit-at-a-time form, for every
// alignment and tail length, and resumed across arbitrary splits.
TEST(Checksum, FastCrcsMatchReferenceAtEveryLengthAndSplit) {
  // The spare 77 bytes keep substr from cutting a piece short: the furthest one ends at 7 + 4096 =
  // 4103.
  const std::string data = randomBytes(4096 + 77, 42);
  std::mt19937_64 rng(7);
  for (size_t start : {0, 1, 3, 7}) {
    for (size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000, 4096}) {
      const std::string piece = data.substr(start, len);
      const uint32_t want32c = referenceCRC<uint32_t>(0x82F63B78u, piece);
      const uint64_t want64 = referenceCRC<uint64_t>(0x9A6C9329AC4BC9B5ull, piece);
      EXPECT_EQ(crc32c(0, piece.data(), piece.size()), want32c) << start << "+" << len;
      EXPECT_EQ(detail::crc32cSoftware(0, piece.data(), piece.size()), want32c) << start << "+" << len;
      EXPECT_EQ(crc64nvme(0, piece.data(), piece.size()), want64) << start << "+" << len;
      EXPECT_EQ(crc32(0, piece.data(), piece.size()), referenceCRC<uint32_t>(0xEDB88320u, piece));
      // An empty piece has no split point, and rng() % 0 would be undefined.
      size_t cut = len ? size_t(rng() % len) : 0;
      // The result of the first part is passed as the starting value of the second, so a finished
      // CRC must also serve as a running one.
      EXPECT_EQ(crc32c(crc32c(0, piece.data(), cut), piece.data() + cut, len - cut), want32c);
      EXPECT_EQ(crc64nvme(crc64nvme(0, piece.data(), cut), piece.data() + cut, len - cut), want64);
    }
  }
}

// crc32_z takes a size_t length, where zlib's plain crc32 takes a uInt.
uint32_t zlibCRC32(uint32_t crc, const char* p, size_t n) {
  return uint32_t(crc32_z(crc, reinterpret_cast<const Bytef*>(p), n));
}

// The CRCs of every prefix of p[0, n), bit at a time: out[len] is that of p[0, len).
template <class T>
std::vector<T> referencePrefixCrcs(T poly, const char* p, size_t n) {
  // Entry 0 is the CRC of the empty prefix, so the result has n + 1 entries and can be indexed by
  // length directly.
  std::vector<T> out{0};
  T c = ~T(0);
  for (size_t i = 0; i < n; ++i) {
    c ^= static_cast<unsigned char>(p[i]);
    for (int b = 0; b < 8; ++b) c = (c & 1) ? T((c >> 1) ^ poly) : T(c >> 1);
    // Only the stored copy is inverted; c stays raw so the next byte continues from it. One pass
    // thus serves all lengths, instead of a slow recomputation for each.
    out.push_back(T(~c));
  }
  return out;
}

// The folded (carry-less multiplication) CRCs against the bit-at-a-time form
// and, for CRC32, zlib: every length up to past many 64-byte blocks, at
// unaligned starts, and resumed from a running value at a random point.
template <class T>
void checkEveryLengthAndStart(const char* name, T poly, T (*fast)(T, const void*, size_t), bool againstZlib) {
  SCOPED_TRACE(name);
  // The furthest read ends at 63 + 2000 = 2063, inside the 2064 bytes.
  const std::string data = randomBytes(2000 + 64, 11);
  std::mt19937_64 rng(13);
  for (size_t start : {0, 1, 5, 8, 13, 63}) {
    const char* p = data.data() + start;
    const std::vector<T> want = referencePrefixCrcs<T>(poly, p, 2000);
    for (size_t len = 0; len <= 2000; ++len) {
      // A failed ASSERT leaves only this helper, so the calling test still goes on to the next
      // algorithm.
      ASSERT_EQ(fast(0, p, len), want[len]) << start << "+" << len;
      // The cut runs from 0 to len inclusive, so either part may be empty.
      size_t cut = size_t(rng() % (len + 1));
      // Resumes from the reference value and not from the fast function's own output, so an error
      // in the first part cannot hide one in the second.
      ASSERT_EQ(fast(want[cut], p + cut, len - cut), want[len]) << start << "+" << len << " cut at " << cut;
      // Starts from an arbitrary nonzero value that no prefix supplied. The flag is a run-time
      // one, so the line is compiled for 64-bit T too and needs the casts.
      if (againstZlib) ASSERT_EQ(uint32_t(fast(T(0x12345678u), p, len)), zlibCRC32(0x12345678u, p, len));
    }
  }
  // All-zero and all-one inputs exercise the carries of the reduction.
  for (char fill : {'\0', '\xff'}) {
    const std::string same(4099, fill);
    const std::vector<T> want = referencePrefixCrcs<T>(poly, same.data(), same.size());
    for (size_t len : {64, 80, 127, 128, 1024, 4099}) EXPECT_EQ(fast(0, same.data(), len), want[len]) << int(fill) << " " << len;
  }
}

TEST(Checksum, FoldedCrcsMatchAtEveryLengthAndStart) {
  checkEveryLengthAndStart<uint32_t>("CRC32", 0xEDB88320u, crc32, true);
  checkEveryLengthAndStart<uint32_t>("CRC32C", 0x82F63B78u, crc32c, false);
  checkEveryLengthAndStart<uint64_t>("CRC64NVME", 0x9A6C9329AC4BC9B5ull, crc64nvme, false);
}

// Several MiB, whole and fed in chunks split at random points (down to single
// bytes and up to whole megabytes), as a streamed body is.
TEST(Checksum, CrcsResumeAcrossRandomSplits) {
  const std::string data = randomBytes((5 << 20) + 1234, 5);
  struct Case {
    ChecksumAlgorithm algorithm;
    uint64_t want;
    int bytes;
  } cases[] = {
      {ChecksumAlgorithm::CRC32, zlibCRC32(0, data.data(), data.size()), 4},
      {ChecksumAlgorithm::CRC32C, referenceCRC<uint32_t>(0x82F63B78u, data), 4},
      {ChecksumAlgorithm::CRC64NVME, referenceCRC<uint64_t>(0x9A6C9329AC4BC9B5ull, data), 8},
  };
  // Carries each CRC in 64 bits so one loop can drive all three; the 32-bit ones are narrowed on
  // the way in.
  auto raw = [](ChecksumAlgorithm a, uint64_t crc, const char* p, size_t n) -> uint64_t {
    if (a == ChecksumAlgorithm::CRC32) return crc32(uint32_t(crc), p, n);
    if (a == ChecksumAlgorithm::CRC32C) return crc32c(uint32_t(crc), p, n);
    return crc64nvme(crc, p, n);
  };
  std::mt19937_64 rng(99);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(checksumName(c.algorithm)));
    EXPECT_EQ(raw(c.algorithm, 0, data.data(), data.size()), c.want);
    std::string be;
    // Builds the digest bytes most significant first, the order the checksummer encodes: four
    // bytes use shifts 24, 16, 8 and 0.
    for (int i = c.bytes - 1; i >= 0; --i) be += char(c.want >> (8 * i));
    for (size_t maxChunk : {size_t(17), size_t(100), size_t(32 * 1024), size_t(3 << 20)}) {
      uint64_t crc = 0;
      size_t off = 0;
      auto sum = makeChecksummer(c.algorithm);
      while (off < data.size()) {
        // A draw of 0 is allowed, so empty updates are exercised as well; the min stops the last
        // chunk at the end of the data.
        size_t n = std::min(size_t(rng() % (maxChunk + 1)), data.size() - off);
        crc = raw(c.algorithm, crc, data.data() + off, n);
        sum->update(data.data() + off, n);
        off += n;
      }
      EXPECT_EQ(crc, c.want) << "chunks up to " << maxChunk;
      EXPECT_EQ(sum->base64(), text::base64Encode(be)) << "chunks up to " << maxChunk;
    }
  }
}

TEST(Checksum, Base64Encoding) {
  // Covers each padding length, and bytes above 0x7F, which would encode wrongly if sign-extended.
  std::map<std::string, std::string> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(text::base64Encode(in), want) << in;
}

TEST(Checksum, CRC32OfSourceRanges) {
  const std::string data = randomBytes(300'000, 3);
  const MemorySource mem(data);
  // At most 4093 bytes come back per read, so the full range takes at least 74 reads and the CRC
  // has to carry across them.
  const ChoppySource choppy(data, 4093);
  struct Range {
    int64_t off, len;
  } ranges[] = {{0, 0}, {0, 300'000}, {1, 299'999}, {123'457, 70'001}, {299'999, 1}};
  for (const Range& r : ranges) {
    const std::string want = crc32Base64(std::span<const char>(data.data() + r.off, size_t(r.len)));
    Result<std::string> a = crc32Base64(mem, r.off, r.len);
    Result<std::string> b = crc32Base64(choppy, r.off, r.len);
    ASSERT_TRUE(a.ok() && b.ok()) << a.err.text() << b.err.text();
    EXPECT_EQ(a.value, want) << r.off << "+" << r.len;
    EXPECT_EQ(b.value, want) << r.off << "+" << r.len;
  }
  EXPECT_EQ(crc32Base64(std::span<const char>("123456789", 9)), "y/Q5Jg==");
  EXPECT_EQ(crc32Base64(std::span<const char>()), "AAAAAA==");

  // A read error, and a range past the end, are errors rather than a checksum.
  Result<std::string> failed = crc32Base64(ChoppySource(data, 4096, 100'000), 0, 300'000);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.err.text(), "read failed: disk gone");
  // 299,000 + 1001 is 300,001, one byte past the end.
  EXPECT_FALSE(crc32Base64(mem, 299'000, 1001).ok());
  EXPECT_FALSE(crc32Base64(mem, -1, 10).ok());
}

TEST(Checksum, ResponseChecksumSelection) {
  using Headers = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    // The map sorts its keys, so the order written in a case has no effect; the preference has to
    // come from selectResponseChecksum.
    Headers headers;
    std::optional<ChecksumAlgorithm> want;
    std::string expected;
    std::string warning;
  } cases[] = {
      {"all present: crc64nvme first",
       {{"x-amz-checksum-sha1", "s1"},
        {"x-amz-checksum-sha256", "s256"},
        {"x-amz-checksum-crc32c", "c32c"},
        {"x-amz-checksum-crc32", "c32"},
        {"x-amz-checksum-crc64nvme", "c64"}},
       ChecksumAlgorithm::CRC64NVME, "c64", ""},
      {"crc32 before crc32c", {{"x-amz-checksum-crc32c", "c32c"}, {"x-amz-checksum-crc32", "c32"}},
       ChecksumAlgorithm::CRC32, "c32", ""},
      {"crc32c before sha256", {{"x-amz-checksum-crc32c", "c32c"}, {"x-amz-checksum-sha256", "s"}},
       ChecksumAlgorithm::CRC32C, "c32c", ""},
      {"sha256 before sha1", {{"x-amz-checksum-sha1", "s1"}, {"x-amz-checksum-sha256", "s256"}},
       ChecksumAlgorithm::SHA256, "s256", ""},
      {"sha1 alone", {{"x-amz-checksum-sha1", "s1"}}, ChecksumAlgorithm::SHA1, "s1", ""},
      {"multipart checksum", {{"x-amz-checksum-crc32", "abcd==-3"}}, std::nullopt, "",
       "Skipped validation of multipart checksum."},
      {"none", {{"etag", "\"x\""}}, std::nullopt, "",
       "Response has no supported checksum. Not validating response payload."},
      {"empty value counts as absent", {{"x-amz-checksum-crc32", ""}, {"x-amz-checksum-sha1", "s1"}},
       ChecksumAlgorithm::SHA1, "s1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string warning;
    // An empty header value is returned as present, which leaves it to selectResponseChecksum to
    // pass over it.
    auto lookup = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.headers.find(std::string(name));
      if (it == c.headers.end()) return std::nullopt;
      return it->second;
    };
    std::optional<ResponseChecksum> got = selectResponseChecksum(lookup, &warning);
    EXPECT_EQ(got.has_value(), c.want.has_value());
    // EXPECT_EQ above does not stop the test, so both optionals are checked before they are
    // dereferenced.
    if (got && c.want) {
      EXPECT_EQ(got->algorithm, *c.want);
      EXPECT_EQ(got->expected, c.expected);
    }
    // Compared in each case, so a successful choice must leave the warning empty.
    EXPECT_EQ(warning, c.warning);
  }
}

TEST(Checksum, MismatchError) {
  // The expected digest comes before the actual one; both are base64 strings and swapping them
  // would still compile.
  Error e = checksumMismatchError(ChecksumAlgorithm::CRC32C, "4waSgw==", "AAAAAA==");
  EXPECT_EQ(e.text(), "checksum did not match: algorithm CRC32C, expect 4waSgw==, actual AAAAAA==");
  EXPECT_TRUE(e.is(errc::checksumMismatch));
}

}  // namespace
}  // namespace bucketdesk::storage
