#include "main/config.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "main/settings.hpp"
#include "text/env_trimmed.hpp"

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

int64_t defaultSpillLimit(const std::string& tempDir) {
  const int64_t most = api::APIOptions{}.spillLimit;
  struct statvfs fs;
  if (::statvfs(tempDir.c_str(), &fs) != 0) return most;  // uploads that spill say why
  const int64_t half = static_cast<int64_t>(fs.f_bavail / 2) * static_cast<int64_t>(fs.f_frsize);
  return std::min(most, half);
}

Result<AppConfig> loadConfig(const text::EnvLookup& env) {
  Result<AppConfig> res;
  // Every variable is read, whatever fails; the first failure in the table's
  // order is the one reported.
  for (const Setting& s : settings())
    if (Error e = readSetting(s, env, res.value); e && !res.err) res.err = std::move(e);
  // The host allow-list also admits the host of the listening address.
  res.value.api.listenAddr = res.value.server.addr;
  return res;
}

}  // namespace bucketdesk
