// Resumable uploads: the sealed id, the protocol's header values, the part size
// and the ListParts page the offset is counted from.
#include <gtest/gtest.h>

#include "api/resumable.hpp"
#include "api/upload_id.hpp"
#include "storage/s3xml.hpp"
#include "text/encoding.hpp"

using namespace bucketdesk;
using namespace bucketdesk::api;

namespace {

// Shared by the seals and opens below, so a refusal comes from the one thing a check changes: the
// id, the scope or the secret.
const std::string kSecret = "0123456789abcdef0123456789abcdef";
const UploadScope kScope{"bucket", "team"};

// A key with a space and non-ASCII bytes, a store id with "~", "+", "/" and "=", and a length of
// 5497558138880, the largest that parseUploadNumber accepts. None of these may leak into the
// sealed id unencoded.
UploadToken sample() {
  return UploadToken{"team/docs/r\xc3\xa9sum\xc3\xa9 1.pdf", "2~abc/def+ghi=", int64_t(5) << 40, 1765000000};
}

}  // namespace

TEST(UploadId, RoundTripsAndIsURLSafe) {
  // Three tokens: an ordinary one, one with an empty store id and zero numbers, and one with both
  // strings at their limits. The last ties the limits together: raising either string limit
  // without room in kMaxUploadIdLength fails the size check below.
  for (const UploadToken& t : {sample(), UploadToken{"k", "", 0, 0},
                               UploadToken{std::string(kMaxStoredKeyLength, 'k'), std::string(kMaxStoreUploadIdLength, 'u'), 1, 1}}) {
    const std::string id = sealUploadToken(t, kScope, kSecret);
    EXPECT_LE(id.size(), kMaxUploadIdLength);
    // Neither "+", "/" nor "=" padding, so the id can stand in a URL path as it is.
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    auto back = openUploadToken(id, kScope, kSecret);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->key, t.key);
    EXPECT_EQ(back->uploadId, t.uploadId);
    EXPECT_EQ(back->length, t.length);
    EXPECT_EQ(back->created, t.created);
  }
}

TEST(UploadId, AnythingNotSealedUnderTheSecretIsRefused) {
  const std::string id = sealUploadToken(sample(), kScope, kSecret);
  // This secret is 32 characters long like kSecret, so it is refused for its content and not for
  // its length.
  EXPECT_FALSE(openUploadToken(id, kScope, "another secret of sixteen+ bytes"));
  // Every single changed character, the MAC's and the payload's alike.
  for (size_t i = 0; i < id.size(); ++i) {
    std::string bad = id;
    // The replacement differs from the original at every position. A change in the last character
    // counts too: it may touch only bits that no byte uses, and the decoder has to refuse those.
    bad[i] = bad[i] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(openUploadToken(bad, kScope, kSecret)) << i;
  }
  // A payload with another key but the old MAC.
  UploadToken other = sample();
  other.key = "team/other.pdf";
  const std::string forged = sealUploadToken(other, kScope, kSecret);
  // Decoded, an id ends in a 32-byte MAC. The splice below joins the payload of one genuine id to
  // the MAC of another, so both halves were made with the right secret and only their pairing is
  // wrong.
  const auto raw = *text::base64Decode(forged, true);
  const auto orig = *text::base64Decode(id, true);
  EXPECT_FALSE(openUploadToken(text::base64URLEncode(raw.substr(0, raw.size() - 32) + orig.substr(orig.size() - 32)), kScope, kSecret));
  for (std::string_view s : {"", "A", "not an id", "====", "AAAA"}) EXPECT_FALSE(openUploadToken(s, kScope, kSecret)) << s;
  EXPECT_FALSE(openUploadToken(id.substr(0, id.size() - 1), kScope, kSecret));
  EXPECT_FALSE(openUploadToken(id + "AA", kScope, kSecret));
  EXPECT_FALSE(openUploadToken(std::string(kMaxUploadIdLength + 1, 'A'), kScope, kSecret));
}

// Services that share the secret but not the bucket or the prefix refuse each
// other's ids, including scopes whose fields' bytes run together alike.
TEST(UploadId, OpensOnlyUnderTheScopeItWasSealedIn) {
  const std::string id = sealUploadToken(sample(), kScope, kSecret);
  EXPECT_TRUE(openUploadToken(id, UploadScope{"bucket", "team"}, kSecret));
  // "buckett" + "eam" and "bucketteam" + "" both join to the same bytes as "bucket" + "team", so
  // the seal must also cover where one field ends and the next begins.
  for (const UploadScope& other : {UploadScope{"bucket", "teamB"}, UploadScope{"bucket", ""}, UploadScope{"other", "team"},
                                   UploadScope{"buckett", "eam"}, UploadScope{"bucketteam", ""}, UploadScope{"", "team"}})
    EXPECT_FALSE(openUploadToken(id, other, kSecret)) << other.bucket << "|" << other.prefix;
  // An empty prefix is a scope of its own and no wildcard: its ids open under it, but not under
  // "team" in the same bucket.
  const std::string unprefixed = sealUploadToken(sample(), UploadScope{"bucket", ""}, kSecret);
  EXPECT_TRUE(openUploadToken(unprefixed, UploadScope{"bucket", ""}, kSecret));
  EXPECT_FALSE(openUploadToken(unprefixed, kScope, kSecret));
}

TEST(Base64, DecodesBothAlphabetsAndRefusesJunk) {
  struct Case {
    std::string_view in;
    bool url;
    std::optional<std::string> out;
  };
  // Padding may be left out in the standard alphabet but not given in part, and the URL alphabet
  // takes none. For the stray bits: "Zg" carries the byte 0x66 and four zero bits, while "Zh" has
  // the last of those four set, so two texts would otherwise decode to the same "f".
  const Case cases[] = {
      {"", false, ""},
      {"Zm9v", false, "foo"},
      {"Zm8=", false, "fo"},
      {"Zm8", false, "fo"},  // padding optional
      {"Zg==", false, "f"},
      {"+/+/", false, "\xfb\xff\xbf"},
      {"-_-_", true, "\xfb\xff\xbf"},
      {"+/+/", true, std::nullopt},
      {"-_-_", false, std::nullopt},
      {"Zg=", false, std::nullopt},
      {"Z", false, std::nullopt},
      {"Zh==", false, std::nullopt},  // stray bits
      {"Zm9v\n", false, std::nullopt},
      {"Zm 9v", false, std::nullopt},
      {"Zg==", true, std::nullopt},
  };
  // Compares optionals, so an empty input that decodes to an empty string stays distinct from a
  // refusal.
  for (const Case& c : cases) EXPECT_EQ(text::base64Decode(c.in, c.url), c.out) << c.in << " url=" << c.url;
}

TEST(TusHeaders, MetadataAndNumbers) {
  // Values are base64. A space may follow the comma, and a name such as is_confidential may stand
  // without a value.
  auto m = parseUploadMetadata("filename YS5iaW4=,key ZG9jcy9hLmJpbg==, filetype dGV4dC9wbGFpbg==,is_confidential");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->filename, "a.bin");
  EXPECT_EQ(m->key, "docs/a.bin");
  EXPECT_EQ(m->filetype, "text/plain");
  auto none = parseUploadMetadata("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->filename);
  // An empty header is valid, but an empty element before or after a comma is not, nor is a header
  // of one space.
  for (std::string_view bad : {"filename ***", ",filename YQ==", "filename YQ==,", " "}) EXPECT_FALSE(parseUploadMetadata(bad)) << bad;

  EXPECT_EQ(parseUploadNumber("0"), 0);
  // The upper bound is inclusive: one more is refused below, as is a 20-digit number too large for
  // 64 bits.
  EXPECT_EQ(parseUploadNumber("5497558138880"), int64_t(5) << 40);
  for (std::string_view bad : {"", "-1", "+1", " 1", "1 ", "1.0", "0x10", "5497558138881", "99999999999999999999"})
    EXPECT_FALSE(parseUploadNumber(bad)) << bad;
}

TEST(TusHeaders, PartSizeKeepsWithinTenThousandParts) {
  // 64 bits wide, because 10000 * 8 * MiB is 83886080000 and would overflow a 32-bit int.
  const int64_t MiB = 1 << 20;
  EXPECT_EQ(uploadPartSize(0), 8 * MiB);
  EXPECT_EQ(uploadPartSize(10000 * 8 * MiB), 8 * MiB);
  // One byte more would need a part number 10001 at 8 MiB, so the part size grows by a single
  // byte.
  EXPECT_EQ(uploadPartSize(10000 * 8 * MiB + 1), 8 * MiB + 1);
  for (int64_t len : {int64_t(10000) * 8 * MiB + 1, int64_t(1) << 40, kMaxUploadLength}) {
    const int64_t ps = uploadPartSize(len);
    // Rounds up, since a short last part still takes a part number.
    EXPECT_LE((len + ps - 1) / ps, kMaxUploadParts) << len;
    EXPECT_LE(ps, int64_t(5) << 30) << len;
  }
}

TEST(ListPartsXML, PartsPagingAndBounds) {
  auto ok = storage::parseListParts(
      R"(<ListPartsResult><IsTruncated>true</IsTruncated><NextPartNumberMarker>2</NextPartNumberMarker>)"
      R"(<Part><PartNumber>1</PartNumber><ETag>"e1"</ETag><Size>8388608</Size><ChecksumCRC32>AAAAAA==</ChecksumCRC32></Part>)"
      R"(<Part><PartNumber>2</PartNumber><ETag>"e2"</ETag><Size>5</Size></Part></ListPartsResult>)");
  ASSERT_FALSE(ok.err) << ok.err.text();
  ASSERT_EQ(ok.value.parts.size(), 2u);
  // The ETag keeps its quotes as part of the value. The checksum is optional and reads as empty
  // when the part has none.
  EXPECT_EQ(ok.value.parts[0].etag, "\"e1\"");
  EXPECT_EQ(ok.value.parts[0].size, 8388608);
  EXPECT_EQ(ok.value.parts[0].checksumCRC32, "AAAAAA==");
  EXPECT_EQ(ok.value.parts[1].checksumCRC32, "");
  EXPECT_TRUE(ok.value.isTruncated);
  EXPECT_EQ(ok.value.nextPartNumberMarker, 2);
  // Part numbers run from 1 to 10000 and sizes from 0 to 5368709120. A missing size is an error
  // and not zero, because the upload's offset is summed from these sizes.
  for (std::string_view bad : {
           "<ListPartsResult><Part><PartNumber>0</PartNumber><Size>1</Size></Part></ListPartsResult>",
           "<ListPartsResult><Part><PartNumber>10001</PartNumber><Size>1</Size></Part></ListPartsResult>",
           "<ListPartsResult><Part><PartNumber>1</PartNumber><Size>-1</Size></Part></ListPartsResult>",
           "<ListPartsResult><Part><PartNumber>1</PartNumber><Size>5368709121</Size></Part></ListPartsResult>",
           "<ListPartsResult><Part><PartNumber>1</PartNumber></Part></ListPartsResult>",
           "<ListPartsResult><IsTruncated>maybe</IsTruncated></ListPartsResult>",
           "not xml"})
    EXPECT_TRUE(storage::parseListParts(bad).err) << bad;
}
