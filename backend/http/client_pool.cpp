// The idle connections of one io_context, kept per destination (scheme, host,
// port and proxy) and per Client.
#include "http/client_internal.hpp"

namespace bucketdesk::http::internal {

void PoolService::shutdown() {
  for (auto& [k, q] : idle_)
    for (auto& c : q) c->close();
  idle_.clear();
}

std::unique_ptr<ClientConn> PoolService::take(const std::string& key, std::chrono::steady_clock::duration maxIdle) {
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& q = it->second;
  auto now = std::chrono::steady_clock::now();
  while (!q.empty()) {
    auto c = std::move(q.back());  // the most recently used is the likeliest alive
    q.pop_back();
    if (now - c->idleSince < maxIdle && c->looksAlive()) return c;
  }
  return nullptr;
}

void PoolService::put(const std::string& key, std::unique_ptr<ClientConn> c, size_t maxIdle) {
  auto& q = idle_[key];
  c->idleSince = std::chrono::steady_clock::now();
  q.push_back(std::move(c));
  while (q.size() > maxIdle) q.pop_front();
}

// Looked up per request (a short lock inside Asio): caching it by the
// context's address would go stale when a context is destroyed and another
// one takes its place.
PoolService& poolFor(const net::any_io_executor& ex) {
  return net::use_service<PoolService>(net::query(ex, net::execution::context));
}

}  // namespace bucketdesk::http::internal
