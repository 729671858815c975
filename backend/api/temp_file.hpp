// Where upload parts that do not fit in memory go.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "text/error.hpp"

namespace bucketdesk::api {

// The request's temporary file, mode 0600. It never has a name that outlives its
// creation: O_TMPFILE where the file system offers it, otherwise a fresh
// "multipart-" name created O_EXCL and unlinked at once. So nothing is left
// behind whatever ends the process; the destructor only closes it.
class TempFile {
 public:
  // anonymous == false takes the create-then-unlink way (file systems without O_TMPFILE).
  static Result<std::shared_ptr<TempFile>> create(const std::string& dir, bool anonymous = true);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const noexcept { return fd_; }
  // For error texts: the directory and the name it had or would have had.
  const std::string& path() const noexcept { return path_; }
  int64_t size() const noexcept { return size_; }
  // Appends all of `data` at the end of the file.
  Error append(std::string_view data);
  // Reads exactly n bytes at `offset`; fewer bytes in the file is "unexpected EOF".
  Error readExact(char* dst, size_t n, int64_t offset) const;

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  int64_t size_ = 0;
};

}  // namespace bucketdesk::api
