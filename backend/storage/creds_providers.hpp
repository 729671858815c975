// The credential sources that need more than a lookup: web identity and role
// assumption at STS, single sign-on through the token cache, an external
// credential process, the container endpoint and the instance metadata
// service. Each is one CredentialsProvider; the chain that orders them is
// built in creds_chain.hpp.
//
// Every network call is bounded by its own time-out, whatever the caller's
// context, so that a source that is absent (no metadata service on a laptop)
// costs about a second, not a minute. No error text carries a secret: tokens,
// keys and reply bodies that may hold them never reach an Error.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "http/proxy.hpp"
#include "storage/credentials.hpp"
#include "text/error.hpp"

namespace bucketdesk::storage {

// The HTTP clients the credential sources call through.
struct CredsHTTP {
  // STS, the single sign-on portal and an https container endpoint: the CA
  // bundle and proxy settings of the storage client apply.
  std::shared_ptr<http::Client> web;
  // The metadata service and link-local or loopback container endpoints:
  // never through a proxy, with a short connect time-out.
  std::shared_ptr<http::Client> local;
  std::chrono::milliseconds webTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds localTimeout{std::chrono::seconds(2)};
};

// Builds the two clients for a CA bundle (empty: the system store) and the
// proxy settings (null: none), which apply to `web` only.
CredsHTTP makeCredsHTTP(const std::string& caBundle, std::shared_ptr<const http::ProxySettings> proxy = nullptr);

// A URL split for http::OutgoingRequest.
struct ParsedURL {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets for IPv6
  uint16_t port = 0;
  std::string path;    // encoded path, "/" when empty
  std::string hostHeader;
};
Result<ParsedURL> parseHTTPURL(std::string_view url);

// Credentials from a JSON document: AccessKeyId, SecretAccessKey, Token or
// SessionToken, Expiration (RFC 3339). `what` names the source in errors.
Result<Credentials> credentialsFromJSON(std::string_view json, std::string_view what);
// RFC 3339 text to a point in time.
std::optional<std::chrono::system_clock::time_point> parseExpiration(std::string_view s);

// A source that always fails with one reason (a profile that cannot be used).
class FailingProvider final : public CredentialsProvider {
 public:
  explicit FailingProvider(Error e) : err_(std::move(e)) {}
  boost::asio::awaitable<Result<Credentials>> retrieve(const Context& ctx) override;

 private:
  Error err_;
};

// AssumeRoleWithWebIdentity at STS with the token read from a file on each call.
struct WebIdentitySettings {
  std::string tokenFile;
  std::string roleArn;
  std::string sessionName;  // empty: a generated one
  std::string stsEndpoint;  // full URL
  std::optional<int> durationSeconds;
};
class WebIdentityProvider final : public CredentialsProvider {
 public:
  WebIdentityProvider(WebIdentitySettings s, CredsHTTP h) : s_(std::move(s)), http_(std::move(h)) {}
  boost::asio::awaitable<Result<Credentials>> retrieve(const Context& ctx) override;

 private:
  WebIdentitySettings s_;
  CredsHTTP http_;
};

// AssumeRole at STS, signed with the credentials of `source`.
struct AssumeRoleSettings {
  std::string roleArn;
  std::string sessionName;  // empty: a generated one
  std::string externalId;
  std::optional<int> durationSeconds;
  std::string stsEndpoint;  // full URL
  std::string region;       // signing region of STS
};
class AssumeRoleProvider final : public CredentialsProvider {
 public:
  AssumeRoleProvider(AssumeRoleSettings s, std::shared_ptr<CredentialsProvider> source, CredsHTTP h)
      : s_(std::move(s)), source_(std::move(source)), http_(std::move(h)) {}
  boost::asio::awaitable<Result<Credentials>> retrieve(const Context& ctx) override;

 private:
  AssumeRoleSettings s_;
  std::shared_ptr<CredentialsProvider> source_;
  CredsHTTP http_;
};

// Single sign-on: the access token from the token cache file, then
// GetRoleCredentials at the portal.
struct SSOSettings {
  std::string cacheFile;  // ~/.aws/sso/cache/<sha1 hex>.json
  std::string accountId;
  std::string roleName;
  std::string portalEndpoint;  // full URL, e.g. https://portal.sso.eu-west-1.amazonaws.com
};
class SSOProvider final : public CredentialsProvider {
 public:
  SSOProvider(SSOSettings s, CredsHTTP h) : s_(std::move(s)), http_(std::move(h)) {}
  boost::asio::awaitable<Result<Credentials>> retrieve(const Context& ctx) override;

 private:
  SSOSettings s_;
  CredsHTTP http_;
};
// The cache file name for a session name or a start URL: lower-case hex SHA-1 + ".json".
std::string ssoCacheFileName(std::string_view sessionNameOrStartURL);

// credential_process: runs the command through /bin/sh, reads its standard
// output (a JSON document with Version 1), bounded in time and size.
class ProcessProvider final : public CredentialsProvider {
 public:
  explicit ProcessProvider(std::string command, std::chrono::milliseconds timeout = std::chrono::minutes(1))
      : command_(std::move(command)), timeout_(timeout) {}
  boost::asio::awaitable<Result<Credentials>> retrieve(const Context& ctx) override;

 private:
  std::string command_;
  std::chrono::milliseconds timeout_;
};

// Container credentials: a relative URI on 169.254.170.2 or a full URI, with
// an optional authorization token (the token file wins, read on each call).
struct ContainerSettings {
  std::string relativeURI;
  std::string fullURI;
  std::string authToken;
  std::string authTokenFile;
};
class ContainerProvider final : public CredentialsProvider {
 public:
  ContainerProvider(ContainerSettings s, CredsHTTP h) : s_(std::move(s)), http_(std::move(h)) {}
  boost::asio::awaitable<Result<Credentials>> retrieve(const Context& ctx) override;
  // Whether a full URI may be used: https to any host; plain http only to a
  // loopback address, 169.254.170.2, 169.254.170.23 or fd00:ec2::23.
  static Error checkFullURI(const ParsedURL& u);

 private:
  ContainerSettings s_;
  CredsHTTP http_;
};

// The instance metadata service, IMDSv2 with a fall-back to v1 when the token
// call answers 403, 404 or 405.
struct IMDSSettings {
  bool disabled = false;
  std::string endpoint;  // full URL, e.g. http://169.254.169.254
};
class IMDSProvider final : public CredentialsProvider {
 public:
  IMDSProvider(IMDSSettings s, CredsHTTP h) : s_(std::move(s)), http_(std::move(h)) {}
  boost::asio::awaitable<Result<Credentials>> retrieve(const Context& ctx) override;

 private:
  IMDSSettings s_;
  CredsHTTP http_;
};

}  // namespace bucketdesk::storage
