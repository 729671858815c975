// Single sign-on: the access token from the token cache file, then
// GetRoleCredentials at the portal.
#pragma once
#include <string>
#include <string_view>

#include "storage/creds/fetch.hpp"
#include "storage/credentials.hpp"

namespace bucketdesk::storage {

struct SSOSettings {
  std::string cacheFile;  // ~/.aws/sso/cache/<sha1 hex>.json
  std::string accountId;
  std::string roleName;
  std::string portalEndpoint;  // full URL, e.g. https://portal.sso.eu-west-1.amazonaws.com
};
class SSOProvider final : public HTTPSource<SSOSettings> {
 public:
  using HTTPSource::HTTPSource;
  awaitable<Result<Credentials>> retrieve(const Context& ctx) override;
};
// The cache file name for a session name or a start URL: lower-case hex SHA-1 + ".json".
std::string ssoCacheFileName(std::string_view sessionNameOrStartURL);

}  // namespace bucketdesk::storage
