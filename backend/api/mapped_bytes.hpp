// Bytes in a mapping of their own, for buffers that many requests hold at once
// for a while (an archive's central directory, objects read ahead).
#pragma once
#include <cstddef>
#include <string_view>

namespace bucketdesk::api {

// A buffer of fixed capacity in an anonymous mapping, unmapped when it goes:
// a heap block would stay with the allocator after it is freed (glibc raises
// its mapping threshold each time a mapped block is freed, and later blocks of
// that size come from the heap and stay there). Only pages written to are
// resident; footprint() is what the buffer keeps, in whole pages.
class MappedBytes {
 public:
  MappedBytes() = default;
  // Maps `capacity` bytes; capacity() is 0 when the system refused (or for 0).
  explicit MappedBytes(size_t capacity) noexcept;
  MappedBytes(MappedBytes&& o) noexcept : p_(o.p_), n_(o.n_), cap_(o.cap_) { o.p_ = nullptr, o.n_ = o.cap_ = 0; }
  MappedBytes& operator=(MappedBytes&& o) noexcept;
  ~MappedBytes();

  char* data() noexcept { return p_; }
  const char* data() const noexcept { return p_; }
  size_t size() const noexcept { return n_; }
  size_t capacity() const noexcept { return cap_; }
  std::string_view view() const noexcept { return {p_ ? p_ : "", n_}; }
  // Appends what fits: at most capacity() - size() bytes; returns how many.
  size_t append(std::string_view bytes) noexcept;
  // Sets the size (at most the capacity), as after reading into data().
  void setSize(size_t n) noexcept { n_ = n < cap_ ? n : cap_; }
  // Pages that `bytes` bytes of such a buffer keep resident.
  static size_t footprint(size_t bytes) noexcept;

 private:
  char* p_ = nullptr;
  size_t n_ = 0, cap_ = 0;
};

}  // namespace bucketdesk::api
