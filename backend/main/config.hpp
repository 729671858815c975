// The configuration record, read once from the environment at start-up.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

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
  // BUCKETDESK_FORM_MEMORY: bytes of uploaded file content that all forms in
  // progress may keep in memory together; the rest goes to temporary files.
  int64_t FormMemory = int64_t(512) << 20;
};

// A byte count: decimal digits, optionally followed by KiB, MiB or GiB (or K, M, G).
Result<int64_t> parseByteSize(std::string_view s);

// Trimmed value of the variable `name`, or `fallback` when that is empty.
std::string envOrDefault(const char* name, const std::string& fallback);
// Trimmed value of the variable `name` (empty when unset).
std::string envTrimmed(const char* name);

// Reads all the variables, then checks AWS_REGION, S3_BUCKET and BUCKETDESK_FORM_MEMORY in that order.
Result<appConfig> loadConfig();

}  // namespace bucketdesk
