// The sources that ask STS: AssumeRoleWithWebIdentity with a token read from a
// file, and AssumeRole signed with the credentials of another source.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "storage/creds/fetch.hpp"
#include "storage/credentials.hpp"

namespace bucketdesk::storage {

// AssumeRoleWithWebIdentity at STS with the token read from a file on each call.
struct WebIdentitySettings {
  std::string tokenFile;
  std::string roleArn;
  std::string sessionName;  // empty: a generated one
  std::string stsEndpoint;  // full URL
  std::optional<int> durationSeconds;
};
class WebIdentityProvider final : public HTTPSource<WebIdentitySettings> {
 public:
  using HTTPSource::HTTPSource;
  awaitable<Result<Credentials>> retrieve(const Context& ctx) override;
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
  awaitable<Result<Credentials>> retrieve(const Context& ctx) override;

 private:
  AssumeRoleSettings s_;
  std::shared_ptr<CredentialsProvider> source_;
  CredsHTTP http_;
};

}  // namespace bucketdesk::storage
