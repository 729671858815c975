// Sources with a fixed answer: a set of credentials given once, and a reason
// why none can be given.
#pragma once
#include "storage/awaitable.hpp"
#include "storage/credentials.hpp"

namespace bucketdesk::storage {

// Fixed credentials (the AWS_* keys read at start-up, a profile's keys, a test's).
class StaticProvider final : public CredentialsProvider {
 public:
  explicit StaticProvider(Credentials c) : creds_(std::move(c)) {}
  awaitable<Result<Credentials>> retrieve(const Context& ctx) override;

 private:
  Credentials creds_;
};

// A source that always fails with one reason (a profile that cannot be used).
class FailingProvider final : public CredentialsProvider {
 public:
  explicit FailingProvider(Error e) : err_(std::move(e)) {}
  awaitable<Result<Credentials>> retrieve(const Context& ctx) override;

 private:
  Error err_;
};

}  // namespace bucketdesk::storage
