/*
 * Keeps scratch data in a file that has no directory entry once create returns, so the system
 * frees its space when the destructor closes the descriptor or the process dies. append writes at
 * size_ and moves it forward, while readExact takes its own offset and leaves size_ alone. Errors
 * quote path_, which for an anonymous file is a name that never existed on disk.
 */
#include "api/temp_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "api/errors.hpp"

namespace bucketdesk::api {

namespace {

// The system's text for an errno value, starting in lower case.
std::string sysText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

// Out of room on the device or the user's quota: a kind of its own, so that
// callers can answer it without showing the path.
std::error_code errnoCode(int err) { return err == ENOSPC || err == EDQUOT ? std::error_code(errc::noSpace) : std::error_code(); }

// Only proposes a name of at most ten digits; whether it is free is settled by O_EXCL in create.
// `attempt` counts only when getrandom fails.
std::string freshTempName(const std::string& dir, int attempt) {
  uint64_t rnd = 0;
  if (::getrandom(&rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd))
    rnd = static_cast<uint64_t>(::random()) << 32 ^ static_cast<uint64_t>(::getpid()) << 16 ^ attempt;
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  return path + "multipart-" + std::to_string(rnd % 10000000000ULL);
}

}  // namespace

Result<std::shared_ptr<TempFile>> TempFile::create(const std::string& dir, bool anonymous) {
  std::string path = freshTempName(dir, 0);
  if (anonymous) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return {std::shared_ptr<TempFile>(new TempFile(fd, path)), {}};
    // File systems without O_TMPFILE say EOPNOTSUPP; kernels without it EISDIR.
    if (const int err = errno; err != EOPNOTSUPP && err != EISDIR && err != EINVAL)
      return {nullptr, Error::make("open " + path + ": " + sysText(err), errnoCode(err))};
  }
  // Only a name already taken leads to another try; any other failure returns at once.
  for (int attempt = 1; attempt <= 100; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (::unlink(path.c_str()) != 0) {
        // Saved before close, which may overwrite errno; no TempFile owns fd yet, so it is closed
        // here.
        int err = errno;
        ::close(fd);
        return {nullptr, Error::make("remove " + path + ": " + sysText(err))};
      }
      return {std::shared_ptr<TempFile>(new TempFile(fd, path)), {}};
    }
    if (const int err = errno; err != EEXIST)
      return {nullptr, Error::make("open " + path + ": " + sysText(err), errnoCode(err))};
    path = freshTempName(dir, attempt);
  }
  return {nullptr, Error::make("open " + path + ": " + sysText(EEXIST))};
}

TempFile::~TempFile() { ::close(fd_); }

Error TempFile::append(std::string_view data) {
  while (!data.empty()) {
    // A write may be partial: if 4 of 10 bytes go in, size_ grows by 4 and the other 6 follow
    // there. After an error size_ still counts what was written.
    ssize_t n = ::pwrite(fd_, data.data(), data.size(), size_);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return Error::make("write " + path_ + ": " + sysText(err), errnoCode(err));
    }
    data.remove_prefix(static_cast<size_t>(n));
    size_ += n;
  }
  return {};
}

Error TempFile::readExact(char* dst, size_t n, int64_t offset) const {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_, dst + got, n - got, offset + static_cast<int64_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::make("read " + path_ + ": " + sysText(errno));
    }
    // The file ended early: 10 bytes asked at offset 95 of 100 put 5 in dst, then fail here.
    if (r == 0) return Error::make("unexpected EOF", bucketdesk::errc::unexpectedEOF);
    got += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace bucketdesk::api
