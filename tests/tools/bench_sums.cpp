// Benchmark: the checksums a write computes before it is sent, for a file cut into parts
// as the upload manager cuts it: CRC32 alone, and CRC32 with Content-MD5 (what a store that
// ignores flexible checksums gets).
//   bench_sums FILE [PART-MIB] [ROUNDS]
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "storage/checksum.hpp"

using namespace bucketdesk;
using namespace bucketdesk::storage;

namespace {

// Reads a file part by part through pread and times bodySums over it, once per part, with and
// without MD5. The source borrows the descriptor that main opens and closes, and reads into the
// scratch space its caller passes, so a returned span is valid only as long as that space. Any
// checksum error ends the run.
class FileSource final : public ByteSource {
 public:
  FileSource(int fd, int64_t size) : fd_(fd), size_(size) {}
  int64_t size() const override { return size_; }
  Result<std::span<const char>> readAt(int64_t off, std::span<char> scratch) const override {
    size_t want = size_t(std::min<int64_t>(int64_t(scratch.size()), size_ - off));
    ssize_t n = ::pread(fd_, scratch.data(), want, off);
    if (n < 0) return {{}, Error::make(std::strerror(errno))};
    return {std::span<const char>(scratch.data(), size_t(n)), Error()};
  }

 private:
  int fd_;
  int64_t size_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: bench_sums FILE [PART-MIB] [ROUNDS]\n");
    return 2;
  }
  // The argument is in MiB: the default 5 becomes 5242880 bytes.
  int64_t part = (argc > 2 ? std::stoll(argv[2]) : 5) << 20;
  int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
  int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    fmt::print(stderr, "open {}: {}\n", argv[1], std::strerror(errno));
    return 1;
  }
  FileSource src(fd, st.st_size);
  // Each mode gets two rows, so a first row slowed by reading the file from disk can be told apart
  // from the later ones.
  for (bool md5 : {false, true, false, true}) {
    double best = 1e9;
    for (int r = 0; r < rounds; r++) {
      auto t0 = std::chrono::steady_clock::now();
      for (int64_t off = 0; off < src.size(); off += part) {
        // The last part is cut to what remains: 12 MiB in 5 MiB parts gives 5, 5 and 2.
        auto s = bodySums(src, off, std::min(part, src.size() - off), md5);
        if (!s.ok()) {
          fmt::print(stderr, "{}\n", s.err.text());
          return 1;
        }
      }
      // The fastest round is kept, as the one least disturbed by other load.
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    double mib = double(src.size()) / (1 << 20);
    fmt::print("{:<14} {:8.0f} MiB in {:6.3f} s (best of {}), {:6.0f} MiB/s\n", md5 ? "CRC32+MD5" : "CRC32", mib,
               best, rounds, mib / best);
  }
  ::close(fd);
  return 0;
}
