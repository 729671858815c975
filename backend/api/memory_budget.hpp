// The byte budgets of the whole process (form memory, temporary files), and the
// share of one that a part or a form holds.
#pragma once
#include <atomic>
#include <cstdint>

namespace bucketdesk::api {

// A byte budget shared by the whole process (all threads). For forms: everything
// they keep in memory; a file part that cannot get its next bytes from it goes to
// the temporary file instead, a name, value or header block fails the request.
class MemoryBudget {
 public:
  explicit MemoryBudget(int64_t limit) : limit_(limit) {}
  void setLimit(int64_t limit) noexcept { limit_.store(limit, std::memory_order_relaxed); }
  int64_t limit() const noexcept { return limit_.load(std::memory_order_relaxed); }
  int64_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
  // Takes n bytes if they fit under the limit.
  bool take(int64_t n) noexcept;
  void give(int64_t n) noexcept { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> limit_;
  std::atomic<int64_t> used_{0};
};

constexpr int64_t kDefaultFormMemory = int64_t(512) << 20;
// The process's budget: kDefaultFormMemory until newServer applies APIOptions::formMemory.
MemoryBudget& formMemoryBudget();

constexpr int64_t kDefaultSpillLimit = int64_t(10) << 30;
// Bytes that the process may keep on disk in temporary files (spilled uploads,
// replies too large to hold in memory): kDefaultSpillLimit until newServer
// applies APIOptions::spillLimit.
MemoryBudget& spillBudget();

// Makes the process's memory follow what the budgets count: glibc maps a block of
// 128 KiB or more on its own and unmaps it when it is freed, but each such free
// raises that threshold (up to 32 MiB), after which the strings that forms grow
// come from the heap, and what they left behind while growing stays resident,
// charged to nothing. Fixing the threshold keeps the first behaviour. newServer
// calls it; idempotent.
void keepLargeBlocksMapped() noexcept;

// What one part holds of a MemoryBudget; given back when released or destroyed.
class MemoryGrant {
 public:
  MemoryGrant() = default;
  MemoryGrant(MemoryGrant&& o) noexcept : b_(o.b_), n_(o.n_) { o.n_ = 0; }
  MemoryGrant& operator=(MemoryGrant&& o) noexcept;
  ~MemoryGrant() { release(); }
  // Takes n more bytes from `b` (the same budget every time); false when they do not fit.
  bool grow(MemoryBudget& b, int64_t n) noexcept;
  void release() noexcept;
  // Gives back n of the bytes held (at most what is held).
  void shrink(int64_t n) noexcept;
  int64_t size() const noexcept { return n_; }

 private:
  MemoryBudget* b_ = nullptr;
  int64_t n_ = 0;
};

}  // namespace bucketdesk::api
