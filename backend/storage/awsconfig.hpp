// The AWS configuration loader: region, credentials (a chain of providers
// behind one cache), and the standard settings of the environment and of the
// shared config and credentials files that the storage client honours.
//
// The chain is a list of CredentialsProvider objects; its sources and their
// order are built in creds_chain.hpp.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/proxy.hpp"
#include "storage/credentials.hpp"
#include "text/env.hpp"
#include "text/error.hpp"

namespace bucketdesk::storage {

// The value of the setting `name` with white space trimmed; empty when unset.
std::string trimmedSetting(const text::EnvLookup& env, const char* name);

// The text of a file; nullopt when it does not exist ("failed to read shared
// file ..." when it cannot be read).
Result<std::optional<std::string>> readFileIfExists(const std::string& path);

// One section of a shared file: lower-cased keys; a nested block ("s3 =" and
// indented lines under it) is stored as "s3.key".
using ProfileValues = std::map<std::string, std::string>;

// The shared config (~/.aws/config, "[profile name]" sections, "[default]")
// and credentials (~/.aws/credentials, "[name]" sections) files.
struct SharedFiles {
  std::string configPath, credentialsPath;
  std::map<std::string, ProfileValues> config;       // by profile name
  std::map<std::string, ProfileValues> credentials;  // by profile name

  bool hasProfile(const std::string& name) const {
    return config.count(name) > 0 || credentials.count(name) > 0;
  }
  // A value of the profile: the credentials file first, then the config file.
  std::optional<std::string> value(const std::string& profile, const std::string& key) const;
};
// Parses INI text into sections; `configStyle` strips the "profile " prefix.
std::map<std::string, ProfileValues> parseSharedFile(std::string_view text, bool configStyle);
// Reads both files (a missing file is empty, an unreadable one an error).
Result<SharedFiles> loadSharedFiles(const text::EnvLookup& env);

// Refuses a set whose key id, secret or session token holds CR, LF or NUL:
// those bytes would end the header line they are signed into. The error names
// the source and the field, never the value.
Error checkCredentials(const Credentials& c);

// Fixed credentials (the trimmed AWS_* variables, or a test's).
class StaticProvider final : public CredentialsProvider {
 public:
  explicit StaticProvider(Credentials c) : creds_(std::move(c)) {}
  boost::asio::awaitable<Result<Credentials>> retrieve(const Context& ctx) override;

 private:
  Credentials creds_;
};

// AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY / AWS_SESSION_TOKEN as they stand.
class EnvProvider final : public CredentialsProvider {
 public:
  explicit EnvProvider(text::EnvLookup env) : env_(std::move(env)) {}
  boost::asio::awaitable<Result<Credentials>> retrieve(const Context& ctx) override;

 private:
  text::EnvLookup env_;
};

// Tries each source in order; the first that yields credentials wins. When
// none does, the error names every source tried with its reason.
class ChainProvider final : public CredentialsProvider {
 public:
  struct Source {
    std::string name;
    std::shared_ptr<CredentialsProvider> provider;
  };
  explicit ChainProvider(std::vector<Source> sources) : sources_(std::move(sources)) {}
  boost::asio::awaitable<Result<Credentials>> retrieve(const Context& ctx) override;

 private:
  std::vector<Source> sources_;
};

// Keeps the last good credentials and refreshes them `window` before they
// expire, once however many tasks (on any thread) ask at the same moment. The
// refresh runs detached from the asking request, so one request going away
// does not fail the others; waiters sleep on their own thread's timer.
// Create it with std::make_shared.
class CachingProvider final : public CredentialsProvider,
                              public std::enable_shared_from_this<CachingProvider> {
 public:
  explicit CachingProvider(std::shared_ptr<CredentialsProvider> inner,
                           std::chrono::seconds window = std::chrono::minutes(5))
      : inner_(std::move(inner)), window_(window) {}
  boost::asio::awaitable<Result<Credentials>> retrieve(const Context& ctx) override;

 private:
  struct Flight;
  std::shared_ptr<CredentialsProvider> inner_;
  std::chrono::seconds window_;
  std::mutex mu_;
  std::optional<Credentials> cached_;
  std::shared_ptr<Flight> flight_;
};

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
