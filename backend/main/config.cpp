#include "main/config.hpp"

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

  if (cfg.Region.empty())
    res.err = Error::make("AWS_REGION is required");
  else if (cfg.Bucket.empty())
    res.err = Error::make("S3_BUCKET is required");
  return res;
}

}  // namespace bucketdesk
