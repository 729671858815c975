// Small buffers live on the heap. From 2 MiB on a buffer is its own mapping,
// marked for huge pages and grown with mremap: a 64 MiB part then costs a few
// dozen page faults instead of sixteen thousand, and growing it moves no bytes.
#include "api/byte_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace bucketdesk::api {

namespace {
constexpr size_t kMapFrom = 2u << 20;
// ThreadSanitizer does not see mremap: a mapping it moves leaves the old
// range's history behind, and another thread's buffer mapped there later
// looks like a race. Under it a growth maps anew and copies.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
size_t roundUpToMap(size_t n) { return (n + kMapFrom - 1) & ~(kMapFrom - 1); }
}  // namespace

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& o) noexcept {
  if (this != &o) {
    clear();
    p_ = o.p_, n_ = o.n_, cap_ = o.cap_;
    o.p_ = nullptr, o.n_ = o.cap_ = 0;
  }
  return *this;
}
ByteBuffer::~ByteBuffer() { clear(); }
size_t ByteBuffer::capacityFor(size_t len) const noexcept {
  if (cap_ - n_ >= len) return cap_;
  size_t want = std::max(n_ + len, std::max<size_t>(cap_ * 2, 4096));
  return want < kMapFrom ? want : roundUpToMap(want);
}
size_t ByteBuffer::footprintAfter(size_t len) const noexcept {
  size_t cap = capacityFor(len);
  return cap < kMapFrom ? cap : roundUpToMap(n_ + len);
}
void ByteBuffer::clear() noexcept {
  if (cap_ >= kMapFrom)
    ::munmap(p_, cap_);
  else
    std::free(p_);
  p_ = nullptr, n_ = cap_ = 0;
}
void ByteBuffer::append(const char* data, size_t len) {
  if (len == 0) return;
  if (cap_ - n_ < len) {
    size_t want = capacityFor(len);
    if (want < kMapFrom) {
      void* p = std::realloc(p_, want);
      if (!p) throw std::bad_alloc();
      p_ = static_cast<char*>(p);
    } else {
      void* p;
      if (cap_ >= kMapFrom && !kThreadSanitizer) {
        p = ::mremap(p_, cap_, want, MREMAP_MAYMOVE);
      } else if (cap_ >= kMapFrom) {
        p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) std::memcpy(p, p_, n_), ::munmap(p_, cap_);
      } else {
        p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED && n_) std::memcpy(p, p_, n_);
        if (p != MAP_FAILED) std::free(p_);
      }
      if (p == MAP_FAILED) throw std::bad_alloc();
      ::madvise(p, want, MADV_HUGEPAGE);
      p_ = static_cast<char*>(p);
    }
    cap_ = want;
  }
  std::memcpy(p_ + n_, data, len);
  n_ += len;
}

}  // namespace bucketdesk::api
