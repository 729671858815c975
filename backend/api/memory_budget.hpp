// The byte budgets of the whole process (form memory, temporary files), and the
// share of one that a part or a form holds.
#pragma once
#include <atomic>
#include <cstdint>

namespace bucketdesk::api {

// A byte budget shared by the whole process (all threads). For forms: everything
// they keep in memory; a file part that cannot get its next bytes from it goes to
// the temporary file instead, a name, value or header block fails the request.
//
// A budget may instead be a class of the users of another one (the whole): what
// it takes counts against the whole's limit, and it may not take the whole's
// last `reserve` bytes, which stay for the whole's other users.
class MemoryBudget {
 public:
  explicit MemoryBudget(int64_t limit) : limit_(limit) {}
  MemoryBudget(MemoryBudget& whole, int64_t reserve) : limit_(0), reserve_(reserve), whole_(&whole) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;
  void setLimit(int64_t limit) noexcept { limit_.store(limit, std::memory_order_relaxed); }
  void setReserve(int64_t reserve) noexcept { reserve_.store(reserve, std::memory_order_relaxed); }
  // For a class: what it may hold at most, the whole's limit less the reserve.
  int64_t limit() const noexcept;
  // For a class: what it holds itself.
  int64_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
  // Takes n bytes if they fit under the limit.
  bool take(int64_t n) noexcept;
  void give(int64_t n) noexcept;

 private:
  // Takes n bytes if `keep` bytes of the limit stay free after.
  bool takeLeaving(int64_t n, int64_t keep) noexcept;
  std::atomic<int64_t> limit_;
  std::atomic<int64_t> reserve_{0};  // of a class
  std::atomic<int64_t> used_{0};
  MemoryBudget* whole_ = nullptr;
};

constexpr int64_t kDefaultFormMemory = int64_t(512) << 20;
// The process's budget: kDefaultFormMemory until newServer applies APIOptions::formMemory.
MemoryBudget& formMemoryBudget();

constexpr int64_t kDefaultSpillLimit = int64_t(10) << 30;
// Who spills: listings and archives (whose replies need the room to go out at
// all) may use the whole spill budget; uploads may not take its last
// APIOptions::spillListingShare bytes, so that stalled uploads cannot starve
// listings.
enum class SpillClass { listing, upload };
// Bytes that the process may keep on disk in temporary files (spilled uploads,
// replies too large to hold in memory): kDefaultSpillLimit until newServer
// applies APIOptions::spillLimit. spillBudget() is the listing class, the whole
// budget; spillBudget(SpillClass::upload) charges the same bytes, leaving the
// share (kDefaultSpillLimit / 4 until newServer applies APIOptions::spillListingShare).
MemoryBudget& spillBudget(SpillClass c = SpillClass::listing);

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
