#include "api/upload_id.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "storage/sigv4.hpp"
#include "text/encoding.hpp"

namespace bucketdesk::api {

namespace {

constexpr char kVersion = 1;
constexpr size_t kMacSize = 32;  // HMAC-SHA256
constexpr size_t kFixed = 1 + 8 + 8 + 2;

void putU64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out += char((v >> (8 * i)) & 0xff);
}
uint64_t getU64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

std::string mac(std::string_view payload, std::string_view secret) { return storage::sigv4::hmacSHA256(secret, payload); }

}  // namespace

std::string sealUploadToken(const UploadToken& t, std::string_view secret) {
  std::string payload;
  payload.reserve(kFixed + t.key.size() + t.uploadId.size() + kMacSize);
  payload += kVersion;
  putU64(payload, static_cast<uint64_t>(t.length));
  putU64(payload, static_cast<uint64_t>(t.created));
  payload += char((t.key.size() >> 8) & 0xff);
  payload += char(t.key.size() & 0xff);
  payload += t.key;
  payload += t.uploadId;
  payload += mac(payload, secret);
  return text::base64URLEncode(payload);
}

std::optional<UploadToken> openUploadToken(std::string_view id, std::string_view secret) {
  if (id.size() > kMaxUploadIdLength) return std::nullopt;
  auto raw = text::base64Decode(id, true);
  if (!raw || raw->size() < kFixed + kMacSize) return std::nullopt;
  const std::string_view all(*raw);
  const std::string_view payload = all.substr(0, all.size() - kMacSize);
  const std::string expected = mac(payload, secret);
  if (CRYPTO_memcmp(expected.data(), all.data() + payload.size(), kMacSize) != 0) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  if (p[0] != kVersion) return std::nullopt;
  UploadToken t;
  t.length = static_cast<int64_t>(getU64(p + 1));
  t.created = static_cast<int64_t>(getU64(p + 9));
  const size_t keyLen = (size_t(p[17]) << 8) | p[18];
  if (t.length < 0 || kFixed + keyLen > payload.size()) return std::nullopt;
  t.key = std::string(payload.substr(kFixed, keyLen));
  t.uploadId = std::string(payload.substr(kFixed + keyLen));
  return t;
}

}  // namespace bucketdesk::api
