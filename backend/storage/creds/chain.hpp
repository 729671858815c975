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
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/creds/fetch.hpp"
#include "storage/credentials.hpp"
#include "storage/shared_files.hpp"
#include "text/env.hpp"

namespace bucketdesk::storage {

// Tries each source in order; the first that yields credentials wins. When
// none does, the error names every source tried with its reason.
class ChainProvider final : public CredentialsProvider {
 public:
  struct Source {
    std::string name;
    std::shared_ptr<CredentialsProvider> provider;
  };
  explicit ChainProvider(std::vector<Source> sources) : sources_(std::move(sources)) {}
  awaitable<Result<Credentials>> retrieve(const Context& ctx) override;

 private:
  std::vector<Source> sources_;
};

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

// The endpoint of a service: the variable `envName` (AWS_ENDPOINT_URL_<ID>,
// from aws_variables.hpp), the services section of the profile
// ("<key>.endpoint_url"), in.endpointURL (AWS_ENDPOINT_URL), the profile's
// endpoint_url; `fallback` when none is set or
// AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is true. An invalid URL is an error.
Result<std::string> serviceEndpoint(const ChainInputs& in, const std::string& profile, const char* envName,
                                    std::string_view key, const std::string& fallback);
std::string defaultSTSEndpoint(const std::string& region);

// The source a profile stands for; a profile that cannot give credentials
// becomes a source that fails with the reason.
std::shared_ptr<CredentialsProvider> profileProvider(const ChainInputs& in, const std::string& profile);

// The whole chain. Fails on an invalid setting (an endpoint URL, the
// metadata service endpoint or its mode).
Result<std::shared_ptr<ChainProvider>> buildStandardChain(const ChainInputs& in);

}  // namespace bucketdesk::storage
