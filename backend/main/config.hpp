// The configuration record, read once from the environment at start-up.
#pragma once
#include <string>

#include "text/error.hpp"

namespace bucketdesk {

struct appConfig {
  std::string Addr;
  std::string Region;
  std::string Bucket;
  std::string Prefix;
  std::string FrontendOrigin;
  std::string EndpointURL;
  bool UsePathStyle = false;
};

// Trimmed value of the variable `name`, or `fallback` when that is empty.
std::string envOrDefault(const char* name, const std::string& fallback);
// Trimmed value of the variable `name` (empty when unset).
std::string envTrimmed(const char* name);

// Reads all seven variables, then checks AWS_REGION and S3_BUCKET in that order.
Result<appConfig> loadConfig();

}  // namespace bucketdesk
