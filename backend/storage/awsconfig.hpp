// The AWS configuration loader: region, credentials (the standard chain of
// creds/chain.hpp behind one cache), and the standard settings of the
// environment and of the shared files (shared_files.hpp) that the storage
// client honours.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "http/proxy.hpp"
#include "storage/credentials.hpp"
#include "text/env.hpp"
#include "text/error.hpp"

namespace bucketdesk::storage {

enum class ChecksumWhen { supported, required };

struct LoadOptions {
  std::string region;                           // wins over every other region setting
  std::optional<Credentials> staticCredentials;  // skips the chain when set
  std::string endpointURL;  // AWS_ENDPOINT_URL: the global endpoint (see ChainInputs)
};

struct AWSConfig {
  std::string region;
  std::shared_ptr<CredentialsProvider> credentials;  // cached
  std::string s3EndpointURL;  // AWS_ENDPOINT_URL_S3 / services section / AWS_ENDPOINT_URL / profile endpoint_url
  std::optional<int> maxAttempts;
  std::string caBundle;
  ChecksumWhen requestChecksum = ChecksumWhen::supported;
  ChecksumWhen responseChecksum = ChecksumWhen::supported;
  std::string profile;  // the profile in use ("default" unless AWS_PROFILE)
  std::string retryMode = "standard";  // AWS_RETRY_MODE / retry_mode: standard, adaptive or legacy
  std::shared_ptr<const http::ProxySettings> proxy;  // HTTP_PROXY / HTTPS_PROXY / NO_PROXY
};

// Loads the configuration from the settings `env` gives and the shared files;
// the error text is the loader's own (the caller prefixes "load aws config: ").
Result<AWSConfig> loadAWSConfig(const LoadOptions& opts, const text::EnvLookup& env);

}  // namespace bucketdesk::storage
