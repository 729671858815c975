// A growable byte buffer for file content kept in memory: small buffers on the
// heap, large ones in mappings of their own that grow without copying.
#pragma once
#include <cstddef>
#include <string_view>

namespace bucketdesk::api {

// A growable byte buffer on malloc/realloc: large buffers grow by remapping
// pages, so a 64 MiB part is never held twice while it grows.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& o) noexcept : p_(o.p_), n_(o.n_), cap_(o.cap_) { o.p_ = nullptr, o.n_ = o.cap_ = 0; }
  ByteBuffer& operator=(ByteBuffer&& o) noexcept;
  ~ByteBuffer();
  void append(const char* data, size_t len);
  void clear() noexcept;  // frees the memory
  const char* data() const noexcept { return p_; }
  size_t size() const noexcept { return n_; }
  // The memory it would keep resident once `len` more bytes are appended: a heap
  // buffer its capacity, a mapped one what is touched, in huge pages.
  size_t footprintAfter(size_t len) const noexcept;
  std::string_view view() const noexcept { return {p_ ? p_ : "", n_}; }

 private:
  size_t capacityFor(size_t len) const noexcept;  // after appending len bytes
  char* p_ = nullptr;
  size_t n_ = 0, cap_ = 0;
};

}  // namespace bucketdesk::api
