/*
 * Keeps bytes in a private anonymous mapping whose capacity is fixed at construction. A refused or
 * zero-sized mapping leaves the object empty with capacity 0, so appending to it takes nothing.
 */
#include "api/mapped_bytes.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace bucketdesk::api {

namespace {
size_t pageSize() noexcept {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}
}  // namespace

MappedBytes::MappedBytes(size_t capacity) noexcept {
  if (capacity == 0) return;
  void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;
  // Charged page by page: a huge page would make one byte cost 2 MiB.
  ::madvise(p, capacity, MADV_NOHUGEPAGE);
  p_ = static_cast<char*>(p);
  cap_ = capacity;
}

MappedBytes& MappedBytes::operator=(MappedBytes&& o) noexcept {
  if (this != &o) {
    if (p_) ::munmap(p_, cap_);
    p_ = o.p_, n_ = o.n_, cap_ = o.cap_;
    o.p_ = nullptr, o.n_ = o.cap_ = 0;
  }
  return *this;
}

MappedBytes::~MappedBytes() {
  if (p_) ::munmap(p_, cap_);
}

size_t MappedBytes::append(std::string_view bytes) noexcept {
  // The subtraction cannot wrap, as n_ stays at or below cap_.
  size_t n = bytes.size() < cap_ - n_ ? bytes.size() : cap_ - n_;
  if (n) std::memcpy(p_ + n_, bytes.data(), n);
  n_ += n;
  return n;
}

size_t MappedBytes::footprint(size_t bytes) noexcept {
  // Rounds up to whole pages: with 4096-byte pages, 1 gives 4096 and 4097 gives 8192.
  const size_t page = pageSize();
  return (bytes + page - 1) / page * page;
}

}  // namespace bucketdesk::api
