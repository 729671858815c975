/*
 * Serves a fixed-length piece of content through one read interface, from memory or from a range
 * of a temporary file. Both sources reject an offset outside 0 to size and shorten a read that
 * would run past the end, so a read at exactly the size gives an empty span. Callers must use the
 * returned span, not their scratch buffer, because only the file source writes into scratch.
 */
#include "api/byte_sources.hpp"

#include <algorithm>

namespace bucketdesk::api {

namespace {

class MemorySource final : public storage::ByteSource {
 public:
  MemorySource(const char* p, int64_t n) : p_(p), n_(n) {}
  int64_t size() const override { return n_; }
  Result<std::span<const char>> readAt(int64_t off, std::span<char> scratch) const override {
    if (off < 0 || off > n_) return {{}, Error::make("read at an offset outside the content")};
    // Scratch only limits the length here. With n_ = 10, off = 8 and 4 bytes of scratch, the view
    // is 2 bytes long.
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(scratch.size()), n_ - off));
    return {std::span<const char>(p_ + off, n), {}};
  }

 private:
  const char* p_;
  int64_t n_;
};

class FileRangeSource final : public storage::ByteSource {
 public:
  FileRangeSource(std::shared_ptr<TempFile> f, int64_t off, int64_t n) : f_(std::move(f)), off_(off), n_(n) {}
  int64_t size() const override { return n_; }
  Result<std::span<const char>> readAt(int64_t off, std::span<char> scratch) const override {
    if (off < 0 || off > n_) return {{}, Error::make("read at an offset outside the content")};
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(scratch.size()), n_ - off));
    // off counts from the start of the range, so with off_ = 100 and off = 8 the read starts at
    // file position 108.
    if (Error err = f_->readExact(scratch.data(), want, off_ + off)) return {{}, err};
    return {std::span<const char>(scratch.data(), want), {}};
  }

 private:
  std::shared_ptr<TempFile> f_;
  int64_t off_, n_;
};

}  // namespace

std::unique_ptr<storage::ByteSource> memorySource(const char* p, int64_t n) {
  return std::make_unique<MemorySource>(p, n);
}

std::unique_ptr<storage::ByteSource> fileRangeSource(std::shared_ptr<TempFile> file, int64_t offset, int64_t n) {
  return std::make_unique<FileRangeSource>(std::move(file), offset, n);
}

}  // namespace bucketdesk::api
