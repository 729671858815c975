// The environment keys as a source of the chain.
#pragma once
#include "storage/awaitable.hpp"
#include "storage/credentials.hpp"
#include "text/env.hpp"

namespace bucketdesk::storage {

// AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY / AWS_SESSION_TOKEN, trimmed like
// every other setting; read on each call.
class EnvProvider final : public CredentialsProvider {
 public:
  explicit EnvProvider(text::EnvLookup env) : env_(std::move(env)) {}
  awaitable<Result<Credentials>> retrieve(const Context& ctx) override;

 private:
  text::EnvLookup env_;
};

}  // namespace bucketdesk::storage
