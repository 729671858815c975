#include "main/config.hpp"

#include <cstdint>
#include <cstdlib>

#include "text/text.hpp"

namespace bucketdesk {

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return {};
  return std::string(text::trimSpace(v));
}

std::string envOrDefault(const char* name, const std::string& fallback) {
  std::string v = envTrimmed(name);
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

Result<appConfig> loadConfig() {
  Result<appConfig> res;
  appConfig& cfg = res.value;

  // Every variable is read before anything is checked.
  cfg.Addr = envOrDefault("SERVER_ADDR", ":8080");
  cfg.Region = envTrimmed("AWS_REGION");
  cfg.Bucket = envTrimmed("S3_BUCKET");

  // Trim first, then strip slashes; white space laid bare by the strip stays.
  const std::string rawPrefix = envTrimmed("S3_PREFIX");
  std::string_view prefix = rawPrefix;
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  cfg.Prefix = std::string(prefix);

  cfg.FrontendOrigin = envTrimmed("FRONTEND_ORIGIN");
  cfg.EndpointURL = envTrimmed("AWS_ENDPOINT_URL");
  cfg.UsePathStyle = text::equalFoldASCII(envTrimmed("AWS_USE_PATH_STYLE"), "true");
  const std::string formMemory = envTrimmed("BUCKETDESK_FORM_MEMORY");
  Result<int64_t> formBytes = formMemory.empty() ? Result<int64_t>{cfg.FormMemory, {}} : parseByteSize(formMemory);
  cfg.FormMemory = formBytes.value;

  if (cfg.Region.empty())
    res.err = Error::make("AWS_REGION is required");
  else if (cfg.Bucket.empty())
    res.err = Error::make("S3_BUCKET is required");
  else if (formBytes.err)
    res.err = Error::make("BUCKETDESK_FORM_MEMORY " + text::quote(formMemory) + ": " + formBytes.err.text() +
                          " (give bytes, such as 536870912 or 512MiB)");
  return res;
}

}  // namespace bucketdesk
