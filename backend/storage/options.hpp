// What the storage layer is configured with. main builds it from the
// environment; nothing in storage reads the environment itself.
#pragma once
#include <optional>
#include <string>

#include "text/env.hpp"

namespace bucketdesk::storage {

struct StorageOptions {
  std::string region;  // wins over the region of the shared config
  std::string bucket;
  std::string prefix;  // without leading or trailing slashes
  // AWS_ENDPOINT_URL, trimmed. When set it is the S3 endpoint, whatever else
  // is configured; when empty, AWS_ENDPOINT_URL_S3 and the shared config decide,
  // else the regional endpoint. It is also the global endpoint that STS and
  // single sign-on fall back on.
  std::string endpointURL;
  bool usePathStyle = false;
  // The AWS_* settings that the shared config files and the credential chain
  // read (profile, keys, file paths, endpoints of other services, metadata
  // service, checksums, retries, proxy). Unset: no variable is set.
  text::EnvLookup env = [](const char*) { return std::optional<std::string>(); };
};

}  // namespace bucketdesk::storage
