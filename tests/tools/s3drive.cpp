// A test-only command line that drives the storage client directly, configured
// from the same environment as the service (AWS_REGION, S3_BUCKET,
// AWS_ENDPOINT_URL, AWS_USE_PATH_STYLE, credentials, ...).
//
//   s3drive [--timeout MS] list [PREFIX]
//   s3drive [--timeout MS] put KEY FILE [CONTENT-TYPE]
//   s3drive [--timeout MS] get KEY [OUTFILE]        (no OUTFILE: the body is only counted)
//   s3drive [--timeout MS] delete KEY
//   s3drive [--timeout MS] mpu KEY FILE [PART-SIZE]  (parts one after the other)
//
// Success: exit 0 and an "OK ..." line on stdout. Failure: exit 1, then on
// stdout "ERROR <text>" and "KIND <nosuchkey|canceled|deadline|checksum|other>".
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "main/config.hpp"
#include "storage/checksum.hpp"
#include "storage/client.hpp"
#include "storage/store.hpp"
#include "storage/uploader.hpp"

using namespace bucketdesk;
using namespace bucketdesk::storage;
namespace net = boost::asio;

namespace {

// Runs one storage command from the command line and turns its outcome into printed lines and an
// exit code. main strips the timeout option, builds the client from the environment and starts run
// as a coroutine on a single io_context; run picks the command by its first argument. Uploads read
// their file through a source that owns its descriptor and must outlive the requests pointing at
// it. Failures of the commands go through fail, which prints the error and its kind and gives the
// exit code to return.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd, int64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { ::close(fd_); }
  int64_t size() const override { return size_; }
  Result<std::span<const char>> readAt(int64_t off, std::span<char> scratch) const override {
    // Cuts the read at the end of the file. off must not lie beyond size_, since a negative
    // difference would become a huge size_t.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(scratch.size()), size_ - off));
    size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd_, scratch.data() + got, want - got, off + static_cast<int64_t>(got));
      // A signal arrived before any byte was read, so the same read is tried again.
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes before want is reached means the file became shorter than the size taken when
      // it was opened. That is an error, so a span that is returned always has the full length
      // asked for.
      if (n <= 0) return {{}, Error::make(fmt::format("read file: {}", n == 0 ? "unexpected EOF" : std::strerror(errno)))};
      got += static_cast<size_t>(n);
    }
    return {std::span<const char>(scratch.data(), want), Error()};
  }

 private:
  int fd_;
  int64_t size_;
};

// On success the returned source owns the descriptor and closes it. On failure the result is null
// and err is set; the message is built before close, which could change errno.
std::unique_ptr<FileSource> openSource(const std::string& path, Error& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    err = Error::make(fmt::format("open {}: {}", path, std::strerror(errno)));
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  return std::make_unique<FileSource>(fd, st.st_size);
}

// Returns 1 so that callers can report and leave in one statement. An error matching none of the
// four tests is printed as "other".
int fail(const Error& e) {
  const char* kind = e.is(storage::errc::notFound)                 ? "nosuchkey"
                     : e.is(bucketdesk::errc::deadlineExceeded)     ? "deadline"
                     : e.is(bucketdesk::errc::canceled)             ? "canceled"
                     : e.is(storage::errc::checksumMismatch)        ? "checksum"
                                                                    : "other";
  std::printf("ERROR %s\nKIND %s\n", e.text().c_str(), kind);
  std::fflush(stdout);
  return 1;
}

// The raw client and the bucket: this tool drives S3 itself, under the store layer.
struct RawStore {
  std::shared_ptr<S3Client> client;
  std::string bucket;
};

net::awaitable<int> run(const RawStore& store, Context ctx, std::vector<std::string> args) {
  const std::string& cmd = args[0];
  // A missing argument reads as an empty string, so a put without a file fails in openSource
  // instead of reading past the vector.
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
  if (cmd == "list") {
    ListObjectsV2Input in{store.bucket, std::nullopt, std::nullopt};
    if (args.size() > 1) in.prefix = args[1];
    size_t count = 0, pages = 0;
    for (int guard = 0; guard < 100000; ++guard) {
      auto r = co_await store.client->listObjectsV2(ctx, in);
      if (!r.ok()) co_return fail(r.err);
      ++pages;
      for (auto& o : r.value.contents) {
        ++count;
        std::printf("KEY %s %lld\n", o.key.value_or("").c_str(), static_cast<long long>(o.size.value_or(-1)));
      }
      // Goes on only if the page is truncated and also names a next token. Without the token
      // check, a truncated page lacking one would send a request with no token and list from the
      // start again.
      if (!r.value.isTruncated.value_or(false) || r.value.nextContinuationToken.value_or("").empty()) break;
      in.continuationToken = r.value.nextContinuationToken;
    }
    std::printf("OK keys=%zu pages=%zu\n", count, pages);
    co_return 0;
  }
  if (cmd == "put" || cmd == "mpu") {
    Error err;
    auto src = openSource(arg(2), err);
    if (!src) co_return fail(err);
    if (cmd == "put") {
      // The range holds a plain pointer to src, which stays alive in this coroutine until the
      // upload has been awaited.
      PutObjectInput in{store.bucket, arg(1), std::nullopt, BodyRange{src.get(), 0, src->size()}};
      if (args.size() > 3) in.contentType = args[3];
      if (Error e = co_await store.client->putObject(ctx, in)) co_return fail(e);
      std::printf("OK bytes=%lld\n", static_cast<long long>(src->size()));
      co_return 0;
    }
    int64_t partSize = args.size() > 3 ? std::stoll(args[3]) : Uploader::kPartSize;
    // Inputs are named variables (see "Coroutines" in docs/architecture.md).
    CreateMultipartUploadInput cin{store.bucket, arg(1), std::nullopt};
    auto id = co_await store.client->createMultipartUpload(ctx, cin);
    if (!id.ok()) co_return fail(id.err);
    std::vector<CompletedPart> parts;
    // The n == 1 test lets an empty file through once, as a single part of length 0, after which
    // the len check below ends the loop. A file of 12 MiB with a part size of 5242880 gives parts
    // 1 to 3 of 5, 5 and 2 MiB.
    for (int64_t off = 0, n = 1; off < src->size() || n == 1; off += partSize, ++n) {
      int64_t len = std::min(partSize, src->size() - off);
      UploadPartInput pin{store.bucket, arg(1), id.value, static_cast<int32_t>(n), BodyRange{src.get(), off, len}};
      auto p = co_await store.client->uploadPart(ctx, pin);
      if (!p.ok()) {
        AbortMultipartUploadInput ain{store.bucket, arg(1), id.value};
        // Uses a fresh Context because ctx may be the reason the part failed: past its deadline,
        // it would stop the abort as well. A failed abort is only printed; the part's error stays
        // the one reported.
        Error ab = co_await store.client->abortMultipartUpload(Context(), ain);
        if (ab) std::printf("ABORT-FAILED %s\n", ab.text().c_str());
        co_return fail(p.err);
      }
      // Parts are sent one by one, so the list is already in the ascending part order that S3
      // requires on completion.
      parts.push_back(p.value);
      if (len <= 0) break;
    }
    CompleteMultipartUploadInput done{store.bucket, arg(1), id.value, parts};
    if (Error e = co_await store.client->completeMultipartUpload(ctx, done))
      co_return fail(e);
    std::printf("OK bytes=%lld parts=%zu\n", static_cast<long long>(src->size()), parts.size());
    co_return 0;
  }
  if (cmd == "get") {
    // Started before the request, so the seconds and the rate include the wait for the response,
    // not just the body.
    auto start = std::chrono::steady_clock::now();
    ObjectInput gin{store.bucket, arg(1)};
    auto r = co_await store.client->getObject(ctx, gin);
    if (!r.ok()) co_return fail(r.err);
    int out = -1;
    if (args.size() > 2) {
      // Opened only after the request succeeded, so a failed get does not truncate an existing
      // output file.
      out = ::open(args[2].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out < 0) co_return fail(Error::make(fmt::format("open {}: {}", args[2], std::strerror(errno))));
    }
    std::vector<char> buf(32 * 1024);
    int64_t total = 0;
    Error err;
    for (;;) {
      auto [n, e] = co_await r.value.body->read(net::buffer(buf));
      if (e) {
        err = e;
        break;
      }
      // Zero bytes without an error marks the end of the body.
      if (n == 0) break;
      total += static_cast<int64_t>(n);
      if (out >= 0) {
        // A short write counts as a failure too, so OK is never printed for an incomplete output
        // file.
        if (::write(out, buf.data(), n) != static_cast<ssize_t>(n)) {
          err = Error::make("write output failed");
          break;
        }
      }
    }
    r.value.body->close();
    if (out >= 0) ::close(out);
    if (err) {
      // Shows how many bytes arrived before the failure, ahead of the ERROR and KIND lines.
      std::printf("READ %lld\n", static_cast<long long>(total));
      co_return fail(err);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("OK bytes=%lld contentType=%s contentLength=%lld seconds=%.3f MBps=%.1f\n",
                static_cast<long long>(total), r.value.contentType.value_or("<none>").c_str(),
                static_cast<long long>(r.value.contentLength.value_or(-1)), secs, total / secs / 1e6);
    co_return 0;
  }
  if (cmd == "delete") {
    ObjectInput din{store.bucket, arg(1)};
    if (Error e = co_await store.client->deleteObject(ctx, din)) co_return fail(e);
    std::printf("OK\n");
    co_return 0;
  }
  std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
  // Exit code 2 marks wrong usage, as in main, apart from the 1 of a failed command.
  co_return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  long timeoutMs = 0;
  // Recognised only in first place. Both words are removed so that args[0] is the command when run
  // starts.
  if (args.size() >= 2 && args[0] == "--timeout") {
    timeoutMs = std::stol(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) {
    std::fprintf(stderr, "usage: s3drive [--timeout MS] list|put|get|delete|mpu ...\n");
    return 2;
  }
  auto cfg = loadConfig(processEnv());
  if (!cfg.ok()) return fail(cfg.err);
  auto client = newS3Client(cfg.value.storage);
  if (!client.ok()) return fail(client.err);
  const RawStore store{client.value, cfg.value.storage.bucket};

  net::io_context io(1);
  // Stays 1 unless run returns: detached drops an exception, such as the one std::stoll throws for
  // a part size that is not a number.
  int rc = 1;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        auto ex = co_await net::this_coro::executor;
        Context ctx = timeoutMs > 0 ? Context::child(Context(), ex, std::chrono::milliseconds(timeoutMs))
                                    : Context::child(Context(), ex);
        // Capturing by reference works because io.run() finishes below while store, args and rc
        // are still in scope.
        rc = co_await run(store, ctx, args);
      },
      net::detached);
  io.run();
  return rc;
}
