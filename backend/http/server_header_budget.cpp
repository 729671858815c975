// The process's budget for request headers still being received, shared by every
// server thread, and the allocator that gives large read buffers back to the
// system when they are freed.
#include <sys/mman.h>

#include <boost/asio/post.hpp>
#include <map>
#include <mutex>
#include <new>

#include "http/server_internal.hpp"

namespace bucketdesk::http::internal {

char* BufferAllocator::allocate(size_t n) {
  if (n < kMappedBuffer) return static_cast<char*>(::operator new(n));
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(p);
}

void BufferAllocator::deallocate(char* p, size_t n) noexcept {
  if (n < kMappedBuffer) ::operator delete(p);
  else ::munmap(p, n);
}

namespace {

struct Budget {
  std::mutex mu;
  size_t limit = size_t(64) << 20;
  size_t used = 0;
  std::map<uint64_t, std::shared_ptr<HeaderSlot>> holders;  // oldest header first
};

Budget& budget() {
  static Budget b;
  return b;
}

std::atomic<uint64_t> headerSeq{0};

}  // namespace

// Runs on the slot's thread: wakes the connection's read, which then sees the
// flag. A connection that has moved on (or gone) meanwhile has cleared `conn`.
void evictHeader(const std::shared_ptr<HeaderSlot>& slot) {
  net::post(slot->ex, [slot] {
    if (!slot->conn) return;
    error_code ignored;
    slot->conn->sock_.cancel(ignored);
  });
}

void setHeaderBudget(size_t bytes) {
  auto& b = budget();
  std::lock_guard l(b.mu);
  b.limit = bytes;
}

size_t headerBudgetUsed() {
  auto& b = budget();
  std::lock_guard l(b.mu);
  return b.used;
}

uint64_t nextHeaderSeq() { return headerSeq.fetch_add(1, std::memory_order_relaxed) + 1; }

bool chargeHeader(const std::shared_ptr<HeaderSlot>& slot, size_t bytes) {
  auto& b = budget();
  std::vector<std::shared_ptr<HeaderSlot>> victims;
  bool self = false;
  {
    std::lock_guard l(b.mu);
    b.holders.emplace(slot->seq, slot);
    // Whatever connections already chosen still hold is as good as free.
    size_t freeing = 0;
    for (auto& [seq, s] : b.holders)
      if (s->evicted.load(std::memory_order_relaxed)) freeing += s->charged;
    for (auto it = b.holders.begin(); b.used + bytes > b.limit + freeing && it != b.holders.end(); ++it) {
      auto& s = it->second;
      if (s->evicted.load(std::memory_order_relaxed)) continue;
      s->evicted.store(true, std::memory_order_relaxed);
      if (s == slot) {
        self = true;
        break;
      }
      freeing += s->charged;
      victims.push_back(s);
    }
    if (!self) {
      b.used += bytes;
      slot->charged += bytes;
    }
  }
  for (auto& v : victims) evictHeader(v);
  return !self;
}

void releaseHeader(HeaderSlot& slot) {
  auto& b = budget();
  std::lock_guard l(b.mu);
  b.used -= slot.charged;
  slot.charged = 0;
  b.holders.erase(slot.seq);
}

}  // namespace bucketdesk::http::internal
