// credential_process: an external command that prints the credentials.
#pragma once
#include <chrono>
#include <string>

#include "storage/awaitable.hpp"
#include "storage/credentials.hpp"

namespace bucketdesk::storage {

// Runs the command through /bin/sh and reads its standard output (a JSON
// document with Version 1), bounded in time and size.
class ProcessProvider final : public CredentialsProvider {
 public:
  explicit ProcessProvider(std::string command, std::chrono::milliseconds timeout = std::chrono::minutes(1))
      : command_(std::move(command)), timeout_(timeout) {}
  awaitable<Result<Credentials>> retrieve(const Context& ctx) override;

 private:
  std::string command_;
  std::chrono::milliseconds timeout_;
};

}  // namespace bucketdesk::storage
