// The cache in front of every source: the one place all credentials pass.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "storage/awaitable.hpp"
#include "storage/credentials.hpp"

namespace bucketdesk::storage {

// Keeps the last good credentials and refreshes them `window` before they
// expire, once however many tasks (on any thread) ask at the same moment. The
// refresh runs detached from the asking request, so one request going away
// does not fail the others; waiters sleep on their own thread's timer. Every
// set passes checkCredentials here, before anything is signed with it.
// Create it with std::make_shared.
class CachingProvider final : public CredentialsProvider,
                              public std::enable_shared_from_this<CachingProvider> {
 public:
  explicit CachingProvider(std::shared_ptr<CredentialsProvider> inner,
                           std::chrono::seconds window = std::chrono::minutes(5))
      : inner_(std::move(inner)), window_(window) {}
  awaitable<Result<Credentials>> retrieve(const Context& ctx) override;

 private:
  struct Flight;
  std::shared_ptr<CredentialsProvider> inner_;
  std::chrono::seconds window_;
  std::mutex mu_;
  std::optional<Credentials> cached_;
  std::shared_ptr<Flight> flight_;
};

}  // namespace bucketdesk::storage
