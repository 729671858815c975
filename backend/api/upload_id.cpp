/*
 * Packs a resumable upload's state into a binary payload, appends a MAC over scope and payload,
 * and encodes the whole as base64url text. The payload is version, length, creation time and key
 * length at fixed offsets, then the key, then the store's upload id. Opening runs the same steps
 * backwards and reads no field before the MAC matches.
 */
#include "api/upload_id.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <utility>

#include "storage/sigv4.hpp"
#include "text/encoding.hpp"

namespace bucketdesk::api {

namespace {

// 2: the MAC covers the scope too.
constexpr char kVersion = 2;
constexpr size_t kMacSize = 32;  // HMAC-SHA256
// Version at 0, length at 1, creation time at 9, key length at 17: 19 bytes, and the key starts at
// 19.
constexpr size_t kFixed = 1 + 8 + 8 + 2;

void putU64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out += char((v >> (8 * i)) & 0xff);
}
uint64_t getU64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void putU32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out += char((v >> (8 * i)) & 0xff);
}

// The scope's fields, each as name and value with their lengths, the whole led
// by its length so that no scope's bytes can pass for a payload's.
std::string scopeBytes(const UploadScope& scope) {
  std::string fields;
  for (auto [name, value] : {std::pair<std::string_view, std::string_view>{"bucket", scope.bucket},
                             {"prefix", scope.prefix}}) {
    if (value.empty()) continue;
    fields += char(name.size());
    fields += name;
    putU32(fields, static_cast<uint32_t>(value.size()));
    fields += value;
  }
  // Bucket "b" with an empty prefix gives 1 + 6 + 4 + 1 = 12 bytes of fields, 16 with the leading
  // length.
  std::string out;
  putU32(out, static_cast<uint32_t>(fields.size()));
  return out + fields;
}

std::string mac(std::string_view payload, const UploadScope& scope, std::string_view secret) {
  return storage::sigv4::hmacSHA256(secret, scopeBytes(scope).append(payload));
}

}  // namespace

std::string sealUploadToken(const UploadToken& t, const UploadScope& scope, std::string_view secret) {
  std::string payload;
  payload.reserve(kFixed + t.key.size() + t.uploadId.size() + kMacSize);
  payload += kVersion;
  putU64(payload, static_cast<uint64_t>(t.length));
  putU64(payload, static_cast<uint64_t>(t.created));
  // Two bytes, high one first: a key of 1024 bytes is written as 04 00.
  payload += char((t.key.size() >> 8) & 0xff);
  payload += char(t.key.size() & 0xff);
  payload += t.key;
  payload += t.uploadId;
  // The MAC is computed before it is appended, so it covers exactly the bytes ahead of it.
  payload += mac(payload, scope, secret);
  return text::base64URLEncode(payload);
}

std::optional<UploadToken> openUploadToken(std::string_view id, const UploadScope& scope, std::string_view secret) {
  // The largest allowed key and upload id make 19 + 1024 + 1024 + 32 = 2099 bytes, at most 2800
  // characters encoded.
  if (id.size() > kMaxUploadIdLength) return std::nullopt;
  auto raw = text::base64Decode(id, true);
  // At least 51 bytes, so the fixed-offset reads below stay inside the payload.
  if (!raw || raw->size() < kFixed + kMacSize) return std::nullopt;
  const std::string_view all(*raw);
  const std::string_view payload = all.substr(0, all.size() - kMacSize);
  const std::string expected = mac(payload, scope, secret);
  // Compares in constant time, so timing does not tell how many bytes matched.
  if (CRYPTO_memcmp(expected.data(), all.data() + payload.size(), kMacSize) != 0) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  if (p[0] != kVersion) return std::nullopt;
  UploadToken t;
  t.length = static_cast<int64_t>(getU64(p + 1));
  t.created = static_cast<int64_t>(getU64(p + 9));
  const size_t keyLen = (size_t(p[17]) << 8) | p[18];
  if (t.length < 0 || kFixed + keyLen > payload.size()) return std::nullopt;
  t.key = std::string(payload.substr(kFixed, keyLen));
  // Whatever follows the key is the upload id, possibly nothing.
  t.uploadId = std::string(payload.substr(kFixed + keyLen));
  return t;
}

}  // namespace bucketdesk::api
