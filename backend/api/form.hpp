// The streamed multipart/form-data reader of the upload endpoint. It consumes the
// request body as it arrives, keeps small file parts in memory and spills larger
// ones into one temporary file per request, which has no name in the file system
// and goes when the Form (or a failed read) goes away, or the process ends.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/server.hpp"
#include "storage/byte_source.hpp"
#include "text/error.hpp"

namespace bucketdesk::api {

// Memory for file content kept in memory, shared by every form in progress in
// the process (all threads). A part that cannot get its next bytes from it goes
// to the temporary file instead.
class MemoryBudget {
 public:
  explicit MemoryBudget(int64_t limit) : limit_(limit) {}
  void setLimit(int64_t limit) noexcept { limit_.store(limit, std::memory_order_relaxed); }
  int64_t limit() const noexcept { return limit_.load(std::memory_order_relaxed); }
  int64_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
  // Takes n bytes if they fit under the limit.
  bool take(int64_t n) noexcept;
  void give(int64_t n) noexcept { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> limit_;
  std::atomic<int64_t> used_{0};
};

constexpr int64_t kDefaultFormMemory = int64_t(512) << 20;
// The process's budget (kDefaultFormMemory until main sets the configured one).
MemoryBudget& formMemoryBudget();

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
  int64_t size() const noexcept { return n_; }

 private:
  MemoryBudget* b_ = nullptr;
  int64_t n_ = 0;
};

// The budgets of one read. The defaults are the service's; tests inject small ones.
struct FormLimits {
  int64_t maxMemory = 67108864;                 // file content kept in memory
  int64_t maxTotalMemory = 67108864 + 10485760;  // everything kept in memory
  int maxParts = 1000;
  int64_t maxFileHeaderLines = 10000;  // header lines of all file parts together
  int64_t maxQueryParams = 10000;
  std::string tempDir;     // empty: /tmp
  size_t bufferSize = 256 * 1024;  // read buffer; large blocks go to the temp file
  MemoryBudget* sharedMemory = &formMemoryBudget();  // file content in memory, process-wide
};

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

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  int64_t size_ = 0;
};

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

// A part's own header: names in canonical form, looked up in constant time
// without regard to letter case.
class PartHeader {
 public:
  struct Field {
    std::string name;
    std::vector<std::string> values;
  };
  PartHeader() = default;
  PartHeader(PartHeader&&) = default;  // moves keep the fields where they are
  PartHeader& operator=(PartHeader&&) = default;
  PartHeader(const PartHeader&) = delete;
  PartHeader& operator=(const PartHeader&) = delete;

  void add(std::string_view name, std::string value);
  // The first value, or empty when absent.
  std::string_view get(std::string_view name) const;
  const std::vector<std::string>* values(std::string_view name) const;
  bool has(std::string_view name) const { return values(name) != nullptr; }
  const std::deque<Field>& fields() const noexcept { return fields_; }

 private:
  // In order of first appearance. A deque, so that the index's keys (views of the
  // names, which are held once) stay valid as fields are added.
  std::deque<Field> fields_;
  std::unordered_map<std::string_view, Field*> index_;  // canonical name -> field
};

struct FilePart {
  std::string filename;  // last "/"-element of the sent name; never empty
  PartHeader header;
  int64_t size = 0;
  // Content: in memory, or [offset, offset + size) of the temporary file.
  MemoryGrant grant;  // what `memory` holds of the process-wide budget (released after it)
  ByteBuffer memory;
  std::shared_ptr<TempFile> file;
  int64_t offset = 0;

  bool inFile() const noexcept { return file != nullptr; }
  // Random access to the content, for the upload (no copy of memory content;
  // file content is read with pread at the caller's offsets).
  std::unique_ptr<storage::ByteSource> open() const;
};

struct Form {
  std::map<std::string, std::vector<std::string>> values;  // query values first, then body values
  std::map<std::string, std::vector<FilePart>> files;
  std::shared_ptr<TempFile> tempFile;  // removed when the last owner goes

  // The first value of `name`, or empty.
  std::string_view firstValue(std::string_view name) const;
  // The first file part of `name`, or nullptr.
  const FilePart* firstFile(std::string_view name) const;
};

// Reads the URL query and the whole multipart body of `r`. Faults of the query
// are reported only after the body was read without fault. The limits are taken
// by value: a temporary in the caller's co_await expression must not be relied on.
boost::asio::awaitable<Result<Form>> readForm(http::Request& r, FormLimits limits);

// --- pieces exposed for tests and tools ---

// Parses the URL query into `values`; returns the first fault to report (see readForm).
Error parseQuery(std::string_view query, std::map<std::string, std::vector<std::string>>& values,
                 int64_t maxParams = 10000);

// A media type with parameters ("multipart/form-data; boundary=x"): the type in
// lower case and the parameters with lower-case names; RFC 2231 extended and
// continued parameters are decoded. ok == false when it does not parse.
struct MediaType {
  bool ok = false;
  std::string type;
  std::map<std::string, std::string> params;
};
MediaType parseMediaType(std::string_view v);

// The last "/"-element of a sent file name (trailing "/" dropped; "/" stays "/").
std::string lastPathElement(std::string_view name);

}  // namespace bucketdesk::api
