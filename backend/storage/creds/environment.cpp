#include "storage/creds/environment.hpp"

#include <fmt/format.h>

#include "storage/aws_variables.hpp"
#include "text/env_trimmed.hpp"

namespace bucketdesk::storage {

awaitable<Result<Credentials>> EnvProvider::retrieve(const Context&) {
  Credentials c;
  c.accessKeyId = text::envTrimmed(env_, awsenv::kAccessKeyId);
  c.secretAccessKey = text::envTrimmed(env_, awsenv::kSecretAccessKey);
  if (c.accessKeyId.empty() || c.secretAccessKey.empty())
    co_return Result<Credentials>{
        {}, Error::make(fmt::format("{} or {} not set", awsenv::kAccessKeyId, awsenv::kSecretAccessKey))};
  c.sessionToken = text::envTrimmed(env_, awsenv::kSessionToken);
  c.source = "EnvConfigCredentials";
  co_return Result<Credentials>{std::move(c), Error()};
}

}  // namespace bucketdesk::storage
