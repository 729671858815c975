#include "main/config.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "storage/aws_variables.hpp"
#include "text/env_trimmed.hpp"
#include "text/text.hpp"

namespace bucketdesk {

using text::envTrimmed;

text::EnvLookup processEnv() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::string envOrDefault(const text::EnvLookup& env, const char* name, const std::string& fallback) {
  std::string v = envTrimmed(env, name);
  return v.empty() ? fallback : v;
}

Result<int64_t> parseByteSize(std::string_view s) {
  size_t i = 0;
  uint64_t n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const uint64_t d = uint64_t(s[i] - '0');
    if (n > (uint64_t(INT64_MAX) - d) / 10) return {0, Error::make("out of range")};
    n = n * 10 + d;
  }
  if (i == 0) return {0, Error::make("not a byte count")};
  std::string_view unit = s.substr(i);
  int shift = 0;
  if (unit.empty()) shift = 0;
  else if (unit == "K" || unit == "KiB") shift = 10;
  else if (unit == "M" || unit == "MiB") shift = 20;
  else if (unit == "G" || unit == "GiB") shift = 30;
  else return {0, Error::make("not a byte count")};
  if (n > (uint64_t(INT64_MAX) >> shift)) return {0, Error::make("out of range")};
  return {int64_t(n << shift), {}};
}

namespace {

// A duration that a test aid shortens: so that the end-to-end tests can see a
// deadline pass without waiting minutes; not a setting for a deployment. Only a
// whole number of milliseconds below the default counts (as strtoll reads it:
// leading blanks and a sign pass).
std::chrono::milliseconds testMillis(const text::EnvLookup& env, const char* name, std::chrono::milliseconds fallback) {
  auto v = env(name);
  if (!v) return fallback;
  const char* s = v->c_str();
  char* end = nullptr;
  long long ms = std::strtoll(s, &end, 10);
  if (end != s && *end == '\0' && ms > 0 && ms < fallback.count()) return std::chrono::milliseconds(ms);
  return fallback;
}

// BUCKETDESK_TEST_UPLOAD_DEADLINE_MS shortens the upload deadline.
std::chrono::milliseconds uploadDeadline(const text::EnvLookup& env, std::chrono::milliseconds fallback) {
  return testMillis(env, "BUCKETDESK_TEST_UPLOAD_DEADLINE_MS", fallback);
}

// BUCKETDESK_TEST_LIST_SEND_STALL_MS shortens the time a client has to take each
// piece of a listing's reply (a test aid too, read the same way).
std::chrono::milliseconds listSendStall(const text::EnvLookup& env, std::chrono::milliseconds fallback) {
  return testMillis(env, "BUCKETDESK_TEST_LIST_SEND_STALL_MS", fallback);
}

// BUCKETDESK_TEST_ARCHIVE_WAIT_MS shortens how long an archive waits for a place,
// BUCKETDESK_TEST_ARCHIVE_SEND_STALL_MS the time a client has to take each piece
// of one (test aids too, read the same way).
std::chrono::milliseconds archiveWait(const text::EnvLookup& env, std::chrono::milliseconds fallback) {
  return testMillis(env, "BUCKETDESK_TEST_ARCHIVE_WAIT_MS", fallback);
}
std::chrono::milliseconds archiveSendStall(const text::EnvLookup& env, std::chrono::milliseconds fallback) {
  return testMillis(env, "BUCKETDESK_TEST_ARCHIVE_SEND_STALL_MS", fallback);
}

// A whole number from `least` to `most`: decimal digits only.
Result<int> parseWhole(std::string_view s, int least, int most) {
  const auto outOfRange = [&] { return Result<int>{0, Error::make(fmt::format("out of range [{},{}]", least, most))}; };
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return {0, Error::make("not a whole number")};
    n = n * 10 + (c - '0');
    if (n > most) return outOfRange();
  }
  if (s.empty() || n < least) return outOfRange();
  return {n, {}};
}

// BUCKETDESK_TEST_COPY_SWITCH_BYTES lowers the size above which a move copies an
// object in parts, so that the end-to-end tests can show a multipart copy
// without a 5 GiB object; not a setting for a deployment. Only a whole number
// from 5 MiB (the store's smallest part) up to the default counts.
int64_t copySwitchPoint(const text::EnvLookup& env, int64_t fallback) {
  auto v = env("BUCKETDESK_TEST_COPY_SWITCH_BYTES");
  if (!v) return fallback;
  const char* s = v->c_str();
  char* end = nullptr;
  long long n = std::strtoll(s, &end, 10);
  if (end != s && *end == '\0' && n >= (5 << 20) && n < fallback) return n;
  return fallback;
}

}  // namespace

int64_t defaultSpillLimit(const std::string& tempDir) {
  const int64_t most = int64_t(10) << 30;
  struct statvfs fs;
  if (::statvfs(tempDir.c_str(), &fs) != 0) return most;  // uploads that spill say why
  const int64_t half = static_cast<int64_t>(fs.f_bavail / 2) * static_cast<int64_t>(fs.f_frsize);
  return std::min(most, half);
}

Result<AppConfig> loadConfig(const text::EnvLookup& env) {
  Result<AppConfig> res;
  AppConfig& cfg = res.value;

  // Every variable is read before anything is checked.
  cfg.server.addr = envOrDefault(env, "SERVER_ADDR", ":8080");

  storage::StorageOptions& st = cfg.storage;
  st.region = envTrimmed(env, storage::awsenv::kRegion);
  st.bucket = envTrimmed(env, "S3_BUCKET");
  // Trim first, then strip slashes; white space laid bare by the strip stays.
  const std::string rawPrefix = envTrimmed(env, "S3_PREFIX");
  std::string_view prefix = rawPrefix;
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  st.prefix = std::string(prefix);
  // The one reading of AWS_ENDPOINT_URL: storage takes it from here, for S3 and
  // as the global endpoint of the credential chain's services.
  st.endpointURL = envTrimmed(env, storage::awsenv::kEndpointURL);
  st.usePathStyle = text::iequalsASCII(envTrimmed(env, storage::awsenv::kUsePathStyle), "true");
  st.env = env;

  api::APIOptions& api = cfg.api;
  api.frontendOrigin = envTrimmed(env, "FRONTEND_ORIGIN");
  api.listenAddr = cfg.server.addr;
  // Comma-separated; blanks around a name and empty entries are dropped.
  const std::string allowedHosts = env("BUCKETDESK_ALLOWED_HOSTS").value_or("");
  std::string_view allowed = allowedHosts;
  while (!allowed.empty()) {
    const size_t comma = std::min(allowed.find(','), allowed.size());
    if (auto name = text::trimSpace(allowed.substr(0, comma)); !name.empty()) api.allowedHosts.emplace_back(name);
    allowed.remove_prefix(std::min(comma + 1, allowed.size()));
  }
  // Taken as it stands (not trimmed); unset or empty leaves /tmp.
  if (auto tmp = env("TMPDIR"); tmp && !tmp->empty()) api.tempDir = *tmp;
  api.uploadDeadline = uploadDeadline(env, api.uploadDeadline);
  api.copySwitchPoint = copySwitchPoint(env, api.copySwitchPoint);
  // BUCKETDESK_TEST_ARCHIVE_CENTRAL_MEMORY (bytes): a test aid that lets the
  // end-to-end tests see an archive's central directory spill; not a setting.
  if (auto v = env("BUCKETDESK_TEST_ARCHIVE_CENTRAL_MEMORY")) {
    char* end = nullptr;
    long long n = std::strtoll(v->c_str(), &end, 10);
    if (end != v->c_str() && *end == '\0' && n > 0 && n < api.archiveCentralMemory) api.archiveCentralMemory = n;
  }
  const std::string formMemory = envTrimmed(env, "BUCKETDESK_FORM_MEMORY");
  Result<int64_t> formBytes = formMemory.empty() ? Result<int64_t>{api.formMemory, {}} : parseByteSize(formMemory);
  api.formMemory = formBytes.value;
  api.uploadSecret = envTrimmed(env, "BUCKETDESK_UPLOAD_SECRET");
  constexpr size_t kMinUploadSecret = 16;
  const bool secretTooShort = !api.uploadSecret.empty() && api.uploadSecret.size() < kMinUploadSecret;
  if (api.uploadSecret.empty()) {
    unsigned char random[32];
    if (RAND_bytes(random, sizeof random) != 1) {
      res.err = Error::make("BUCKETDESK_UPLOAD_SECRET is unset and no random secret could be drawn");
      return res;
    }
    api.uploadSecret.assign(reinterpret_cast<const char*>(random), sizeof random);
  }
  const std::string spillLimit = envTrimmed(env, "BUCKETDESK_SPILL_LIMIT");
  Result<int64_t> spillBytes =
      spillLimit.empty() ? Result<int64_t>{defaultSpillLimit(api.tempDir), {}} : parseByteSize(spillLimit);
  api.spillLimit = spillBytes.value;
  const std::string listingShare = envTrimmed(env, "BUCKETDESK_SPILL_LISTING_SHARE");
  Result<int64_t> shareBytes =
      listingShare.empty() ? Result<int64_t>{api.spillLimit / 4, {}} : parseByteSize(listingShare);
  api.spillListingShare = shareBytes.value;
  const std::string listConcurrency = envTrimmed(env, "BUCKETDESK_LIST_CONCURRENCY");
  Result<int> listCount =
      listConcurrency.empty() ? Result<int>{api.listConcurrency, {}} : parseWhole(listConcurrency, 1, 100000);
  api.listConcurrency = listCount.value;
  api.listSendStall = listSendStall(env, api.listSendStall);
  const std::string archiveConcurrency = envTrimmed(env, "BUCKETDESK_ARCHIVE_CONCURRENCY");
  Result<int> archiveCount =
      archiveConcurrency.empty() ? Result<int>{api.archiveConcurrency, {}} : parseWhole(archiveConcurrency, 1, 100000);
  api.archiveConcurrency = archiveCount.value;
  api.archiveWait = archiveWait(env, api.archiveWait);
  api.archiveSendStall = archiveSendStall(env, api.archiveSendStall);
  const std::string headerMemory = envTrimmed(env, "BUCKETDESK_HEADER_MEMORY");
  Result<int64_t> headerBytes =
      headerMemory.empty() ? Result<int64_t>{int64_t(cfg.server.headerMemory), {}} : parseByteSize(headerMemory);
  cfg.server.headerMemory = size_t(headerBytes.value);
  const std::string drainSeconds = envTrimmed(env, "BUCKETDESK_DRAIN_SECONDS");
  Result<int> drain = drainSeconds.empty() ? Result<int>{0, {}} : parseWhole(drainSeconds, 0, 86400);
  if (!drainSeconds.empty() && !drain.err) cfg.server.drain = std::chrono::seconds(drain.value);

  if (st.region.empty())
    res.err = Error::make(std::string(storage::awsenv::kRegion) + " is required");
  else if (st.bucket.empty())
    res.err = Error::make("S3_BUCKET is required");
  else if (formBytes.err)
    res.err = Error::make("BUCKETDESK_FORM_MEMORY " + text::quote(formMemory) + ": " + formBytes.err.text() +
                          " (give bytes, such as 536870912 or 512MiB)");
  else if (secretTooShort)
    res.err = Error::make("BUCKETDESK_UPLOAD_SECRET is too short: give at least 16 bytes");
  else if (spillBytes.err)
    res.err = Error::make("BUCKETDESK_SPILL_LIMIT " + text::quote(spillLimit) + ": " + spillBytes.err.text() +
                          " (give bytes, such as 10737418240 or 10GiB)");
  else if (shareBytes.err)
    res.err = Error::make("BUCKETDESK_SPILL_LISTING_SHARE " + text::quote(listingShare) + ": " + shareBytes.err.text() +
                          " (give bytes, such as 1073741824 or 1GiB)");
  else if (listCount.err)
    res.err = Error::make("BUCKETDESK_LIST_CONCURRENCY " + text::quote(listConcurrency) + ": " + listCount.err.text() +
                          " (give how many listings may run at once, such as 8)");
  else if (archiveCount.err)
    res.err = Error::make("BUCKETDESK_ARCHIVE_CONCURRENCY " + text::quote(archiveConcurrency) + ": " +
                          archiveCount.err.text() + " (give how many archives may be written at once, such as 16)");
  else if (headerBytes.err)
    res.err = Error::make("BUCKETDESK_HEADER_MEMORY " + text::quote(headerMemory) + ": " + headerBytes.err.text() +
                          " (give bytes, such as 67108864 or 64MiB)");
  else if (drain.err)
    res.err = Error::make("BUCKETDESK_DRAIN_SECONDS " + text::quote(drainSeconds) + ": " + drain.err.text() +
                          " (give how long requests in flight may take to finish after SIGTERM, such as 30)");
  return res;
}

}  // namespace bucketdesk
