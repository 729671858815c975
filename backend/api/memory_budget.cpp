/*
 * Counts bytes against limits with relaxed atomics. A plain budget checks and charges in one
 * exchange; a class charges its whole first, where the limit is enforced, then its own counter.
 * MemoryGrant keeps one budget pointer and a total, so it must grow from a single budget.
 */
#include "api/memory_budget.hpp"

#include <malloc.h>

#include <algorithm>

namespace bucketdesk::api {

int64_t MemoryBudget::limit() const noexcept {
  if (!whole_) return limit_.load(std::memory_order_relaxed);
  return std::max<int64_t>(whole_->limit() - reserve_.load(std::memory_order_relaxed), 0);
}

bool MemoryBudget::takeLeaving(int64_t n, int64_t keep) noexcept {
  const int64_t ceiling = limit_.load(std::memory_order_relaxed) - keep;
  int64_t cur = used_.load(std::memory_order_relaxed);
  do {
    // Subtracting keeps a very large n from overflowing cur + n. With limit 100, keep 25 and 60
    // used, 15 more fit and 16 do not. A failed exchange reloads cur, so this runs again.
    if (n > ceiling - cur) return false;
  } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}

bool MemoryBudget::take(int64_t n) noexcept {
  if (!whole_) return takeLeaving(n, 0);
  if (!whole_->takeLeaving(n, reserve_.load(std::memory_order_relaxed))) return false;
  used_.fetch_add(n, std::memory_order_relaxed);
  return true;
}

void MemoryBudget::give(int64_t n) noexcept {
  used_.fetch_sub(n, std::memory_order_relaxed);
  if (whole_) whole_->give(n);
}

MemoryBudget& formMemoryBudget() {
  static MemoryBudget budget(kDefaultFormMemory);
  return budget;
}

MemoryBudget& spillBudget(SpillClass c) {
  static MemoryBudget whole(kDefaultSpillLimit);
  static MemoryBudget uploads(whole, kDefaultSpillLimit / 4);
  return c == SpillClass::upload ? uploads : whole;
}

void keepLargeBlocksMapped() noexcept {
#if defined(__GLIBC__)
  // Setting it also stops the trim threshold from following it up: the top of
  // a heap is given back past glibc's default of 128 KiB.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

MemoryGrant& MemoryGrant::operator=(MemoryGrant&& o) noexcept {
  if (this != &o) {
    // Bytes already held go back before the pointer to their budget is overwritten.
    release();
    b_ = o.b_, n_ = o.n_;
    o.n_ = 0;
  }
  return *this;
}

bool MemoryGrant::grow(MemoryBudget& b, int64_t n) noexcept {
  if (!b.take(n)) return false;
  b_ = &b;
  n_ += n;
  return true;
}

void MemoryGrant::shrink(int64_t n) noexcept {
  // Clamped to what is held; a negative n changes nothing.
  n = n < n_ ? n : n_;
  if (n > 0 && b_) b_->give(n);
  n_ -= n > 0 ? n : 0;
}

void MemoryGrant::release() noexcept {
  if (n_ && b_) b_->give(n_);
  n_ = 0;
}

}  // namespace bucketdesk::api
