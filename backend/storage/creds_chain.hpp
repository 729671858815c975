// The standard credential chain: which sources are tried, in which order, and
// how a profile of the shared files turns into a source (static keys, a role
// to assume, single sign-on, an external process, web identity).
//
// Order: the profile named by AWS_PROFILE (when set); the environment keys;
// web identity from AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN; the default
// profile (when AWS_PROFILE is unset); container credentials; the instance
// metadata service. The first source that yields credentials wins; when none
// does, the error names every source with its reason.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "storage/awsconfig.hpp"
#include "storage/creds_providers.hpp"

namespace bucketdesk::storage {

// The config file's non-profile sections: "[sso-session NAME]" and
// "[services NAME]" (with nested blocks stored as "s3.endpoint_url").
struct ConfigSections {
  std::map<std::string, ProfileValues> ssoSessions;
  std::map<std::string, ProfileValues> services;
};
ConfigSections parseConfigSections(std::string_view configText);
// Reads them from the config file (a missing file gives none).
Result<ConfigSections> loadConfigSections(const std::string& configPath);

struct ChainInputs {
  text::EnvLookup env;
  std::shared_ptr<const SharedFiles> files;
  std::shared_ptr<const ConfigSections> sections;
  std::string region;  // the region in force (STS is called in it)
  CredsHTTP http;
  // AWS_ENDPOINT_URL, trimmed: main reads it once for the storage endpoint, and
  // every service without an endpoint of its own falls back on it.
  std::string endpointURL;
};

// The profile whose settings apply: AWS_PROFILE, or "default".
std::string activeProfile(const text::EnvLookup& env);

// The endpoint of a service: AWS_ENDPOINT_URL_<ENVID>, the services section
// of the profile ("<key>.endpoint_url"), in.endpointURL (AWS_ENDPOINT_URL), the
// profile's endpoint_url; `fallback` when none is set or
// AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is true. An invalid URL is an error.
Result<std::string> serviceEndpoint(const ChainInputs& in, const std::string& profile, std::string_view envId,
                                    std::string_view key, const std::string& fallback);
std::string defaultSTSEndpoint(const std::string& region);

// The source a profile stands for; a profile that cannot give credentials
// becomes a source that fails with the reason.
std::shared_ptr<CredentialsProvider> profileProvider(const ChainInputs& in, const std::string& profile);

// The whole chain. Fails on an invalid setting (an endpoint URL, the
// metadata service endpoint or its mode).
Result<std::shared_ptr<ChainProvider>> buildStandardChain(const ChainInputs& in);

}  // namespace bucketdesk::storage
