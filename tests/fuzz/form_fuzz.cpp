// The multipart form reader fed a boundary, a list of read sizes and a body:
// whatever the split, the result is the same as reading the body whole, and
// what the form keeps in memory stays within its budgets.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api/form.hpp"
#include "fuzz_util.hpp"

using namespace bucketdesk;
namespace net = boost::asio;

namespace {

// Feeds one body through the form reader twice, once in reads as large as the buffer allows and
// once in fuzzer-chosen pieces, and compares the two outcomes. This request stands in for a
// connection: it hands out the body from memory, and each pass needs a fresh one because the read
// position only moves forward. Both passes share one set of small limits, so short inputs can
// reach them.
class SplitRequest : public http::Request {
 public:
  SplitRequest(std::string_view boundary, std::string_view body, std::vector<size_t> sizes)
      : body_(body), sizes_(std::move(sizes)) {
    method = "POST";
    path = "/api/files";
    header.set("Content-Type", "multipart/form-data; boundary=\"" + std::string(boundary) + "\"");
  }
  // Zero bytes without an error mark the end of the body. The sizes are used in turn and start
  // over: sizes {3, 5} and a 10-byte body give 3, 5, 2, then 0, if the buffer has room.
  net::awaitable<Result<size_t>> readBody(net::mutable_buffer buf) override {
    if (pos_ >= body_.size()) co_return Result<size_t>{0, Error()};
    size_t want = sizes_.empty() ? body_.size() : sizes_[next_++ % sizes_.size()];
    size_t n = std::min({want, buf.size(), body_.size() - pos_});
    std::memcpy(buf.data(), body_.data() + pos_, n);
    pos_ += n;
    co_return Result<size_t>{n, Error()};
  }

 private:
  std::string_view body_;
  std::vector<size_t> sizes_;
  size_t pos_ = 0, next_ = 0;
};

const api::FormLimits& limits() {
  static const api::FormLimits lim = [] {
    api::FormLimits l;
    l.maxMemory = 2048;
    l.maxTotalMemory = 4096;
    l.maxParts = 16;
    l.maxFileHeaderLines = 24;
    l.maxQueryParams = 8;
    l.bufferSize = 512;
    l.tempDir = std::filesystem::temp_directory_path().string();
    // Static because the limits keep a pointer to it after this lambda returns.
    static api::MemoryBudget shared(1 << 20);
    l.sharedMemory = &shared;
    return l;
  }();
  return lim;
}

Result<api::Form> read(SplitRequest& r) {
  net::io_context io;
  Result<api::Form> out;
  // Stays in place if the io_context runs out of work before the reader completes, so a stuck read
  // is not taken for an empty form.
  out.err = Error::make("reader never finished");
  net::co_spawn(io, [&]() -> net::awaitable<void> { out = co_await api::readForm(r, limits()); }, net::detached);
  io.run();
  return out;
}

std::string content(const api::FilePart& p) {
  if (!p.inFile()) return std::string(p.memory.view());
  std::string s(static_cast<size_t>(p.size), '\0');
  // Reads at the part's own offset without moving the file position; a short read fails the check.
  FUZZ_CHECK(::pread(p.file->fd(), s.data(), s.size(), p.offset) == static_cast<ssize_t>(s.size()));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Fields f(data, size);
  std::string_view boundary = f.next();
  std::string_view sizeBytes = f.next();
  std::string_view body = f.rest();
  // A quote would end the quoted boundary parameter early in the Content-Type header.
  if (boundary.empty() || boundary.size() > 70 || boundary.find('"') != std::string_view::npos) return 0;

  std::vector<size_t> sizes;
  // Gives 1 to 97, never 0, which would read as the end of the body: byte 200 gives 7.
  for (unsigned char c : sizeBytes) sizes.push_back(1 + c % 97);
  if (sizes.empty()) sizes.push_back(1);

  SplitRequest whole(boundary, body, {});
  SplitRequest split(boundary, body, sizes);
  auto a = read(whole);
  auto b = read(split);

  if (a.ok() != b.ok() || (!a.ok() && a.err.text() != b.err.text()))
    std::fprintf(stderr, "whole: %s\nsplit: %s\n", a.ok() ? "ok" : a.err.text().c_str(),
                 b.ok() ? "ok" : b.err.text().c_str());
  FUZZ_CHECK(a.ok() == b.ok());
  if (!a.ok()) {
    FUZZ_CHECK(a.err.text() == b.err.text());
    return 0;
  }
  FUZZ_CHECK(a.value.values == b.value.values);
  FUZZ_CHECK(a.value.files.size() == b.value.files.size());
  int64_t inMemory = 0;
  // The name counts once per value: "ab" with "x" and "yz" adds 3 + 4 = 7.
  for (const auto& [name, parts] : a.value.values)
    for (const auto& v : parts) inMemory += static_cast<int64_t>(name.size() + v.size());
  // The equal counts checked above keep ib in range, as the loop tests only ia.
  for (auto ia = a.value.files.begin(), ib = b.value.files.begin(); ia != a.value.files.end(); ++ia, ++ib) {
    FUZZ_CHECK(ia->first == ib->first);
    FUZZ_CHECK(ia->second.size() == ib->second.size());
    for (size_t i = 0; i < ia->second.size(); ++i) {
      const auto& pa = ia->second[i];
      const auto& pb = ib->second[i];
      FUZZ_CHECK(pa.filename == pb.filename && !pa.filename.empty());
      FUZZ_CHECK(pa.size == pb.size);
      FUZZ_CHECK(content(pa) == content(pb));
      FUZZ_CHECK(pa.header.fields().size() == pb.header.fields().size());
      if (!pa.inFile()) inMemory += pa.size;
    }
  }
  // Values and in-memory file content never exceed the overall budget.
  FUZZ_CHECK(inMemory <= limits().maxTotalMemory);
  return 0;
}
