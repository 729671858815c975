// Throughput of the multipart/form-data reader on an in-memory body.
//   bench_form [MiB per body = 60] [rounds = 10] [spill MiB = 0]
// The body holds one file part of pseudo-random bytes (so "\r", "\n" and "-"
// occur as in real files); it is handed to the reader in 256 KiB reads, as a
// socket would. The first figure keeps the file in memory; with a spill size,
// a second run sends that many MiB through the temporary file ($TMPDIR).
//   bench_form headers [rounds = 5]
// Part headers at the service's budgets: (a) ten file parts whose header blocks
// together hold the whole allowance of 10,000 lines and as many bytes as the
// 74 MiB budget leaves, each line a distinct name; (b) 999 value parts and a
// file part, each with a block of 10,000 lines of distinct short names (value
// parts' lines do not use up the file parts' allowance), the most lines the
// rules let a form carry.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/form.hpp"

using namespace bucketdesk;
namespace net = boost::asio;

namespace {

const char* const kBoundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";

class MemRequest : public http::Request {
 public:
  explicit MemRequest(const std::string& b) : body(b) {
    method = "POST";
    header.set("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
  }
  const std::string& body;
  size_t pos = 0;
  net::awaitable<Result<size_t>> readBody(net::mutable_buffer buf) override {
    size_t n = std::min({buf.size(), size_t(256 * 1024), body.size() - pos});
    std::memcpy(buf.data(), body.data() + pos, n);
    pos += n;
    co_return Result<size_t>{n, Error()};
  }
};

std::string makeBody(size_t fileBytes) {
  const std::string b = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
  std::string head = "--" + b + "\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\ndocs/x.bin\r\n--" + b +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n";
  std::string tail = "\r\n--" + b + "--\r\n";
  std::string body;
  body.reserve(head.size() + fileBytes + tail.size());
  body += head;
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  body.resize(head.size() + fileBytes);
  for (size_t i = head.size(); i + 8 <= head.size() + fileBytes; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&body[i], &x, 8);
  }
  body += tail;
  return body;
}

double cpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Wall seconds; adds the CPU seconds of this thread to `cpu` (the machine may be shared).
double run(const std::string& body, const api::FormLimits& lim, int64_t& fileSize, bool& spilled, double& cpu) {
  MemRequest r(body);
  net::io_context io;
  Result<api::Form> res;
  double c0 = cpuNow();
  auto t0 = std::chrono::steady_clock::now();
  net::co_spawn(io, [&]() -> net::awaitable<void> { res = co_await api::readForm(r, lim); }, net::detached);
  io.run();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  cpu += cpuNow() - c0;
  if (res.err) {
    std::fprintf(stderr, "read failed: %s\n", res.err.text().c_str());
    std::exit(1);
  }
  const api::FilePart* fp = res.value.firstFile("file");
  fileSize = fp ? fp->size : -1;
  spilled = fp && fp->inFile();
  return secs;
}


// (a): file parts whose header blocks fill both the line allowance and the overall budget.
std::string bigHeaderBody(int& lines) {
  const std::string b = kBoundary;
  constexpr int kParts = 10, kLinesPerPart = 1000;  // the disposition line is one of them
  constexpr int64_t kTotal = 67108864 + 10485760;
  // What the reader charges: per block 400, per line kept 100 + name + value, per
  // file part its name and record (200 + 100 + 4) and its content (1 byte).
  const int64_t fixed = kParts * (400 + 304 + 1) + int64_t(kParts) * kLinesPerPart * 100 + 4096;
  const std::string disposition = "form-data; name=\"file\"; filename=\"x.bin\"";
  const int64_t perLine = (kTotal - fixed - kParts * int64_t(19 + disposition.size())) / (kParts * (kLinesPerPart - 1));
  const size_t valueLen = size_t(perLine - 12);  // names are "X-H-" + 8 digits
  std::string value(valueLen, 'v');
  for (size_t i = 0; i < valueLen; i += 7) value[i] = char('a' + i % 26);
  std::string body;
  body.reserve(size_t(kTotal) + 2 * 1024 * 1024);
  lines = 0;
  for (int p = 0; p < kParts; ++p) {
    body += "--" + b + "\r\nContent-Disposition: " + disposition + "\r\n";
    ++lines;
    for (int i = 1; i < kLinesPerPart; ++i, ++lines) {
      char name[16];
      std::snprintf(name, sizeof name, "X-H-%08d", p * kLinesPerPart + i);
      body += name;
      body += ": ";
      body += value;
      body += "\r\n";
    }
    body += "\r\nx\r\n";
  }
  body += "--" + b + "--\r\n";
  return body;
}

// (b): the most header lines a form may carry, each a distinct short name.
std::string manyLinesBody(int& lines) {
  const std::string b = kBoundary;
  std::string names;
  for (int i = 1; i < 10000; ++i) names += "X-N-" + std::to_string(100000 + i) + ": v\r\n";
  std::string body;
  lines = 0;
  for (int p = 0; p < 1000; ++p) {
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + (p < 999 ? "v\"" : "file\"; filename=\"x.bin\"") +
            "\r\n" + names + "\r\nx\r\n";
    lines += 10000;
  }
  body += "--" + b + "--\r\n";
  return body;
}

int benchHeaders(int rounds) {
  api::FormLimits lim;
  int failed = 0;
  for (int which = 0; which < 2; ++which) {
    int lines = 0;
    std::string body = which == 0 ? bigHeaderBody(lines) : manyLinesBody(lines);
    double wall = 0, cpu = 0;
    int64_t size = 0;
    bool spilled = false;
    for (int i = 0; i < rounds; ++i) wall += run(body, lim, size, spilled, cpu);
    const double perCPU = double(body.size()) * rounds / cpu / 1e6;
    std::printf("headers (%c): %s, %d header lines, %.1f MB body: %.0f MB/s wall, %.0f MB/s per CPU second "
                "(target >= 200)\n",
                'a' + which, which == 0 ? "10 file parts filling the budgets" : "999 value parts + 1 file part",
                lines, double(body.size()) / 1e6, double(body.size()) * rounds / wall / 1e6, perCPU);
    failed += perCPU < 200;
  }
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "headers") == 0) return benchHeaders(argc > 2 ? std::atoi(argv[2]) : 5);
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 60;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  size_t spillMiB = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0;

  api::FormLimits lim;
  if (const char* tmp = std::getenv("TMPDIR")) lim.tempDir = tmp;  // the service takes it from there too
  std::string body = makeBody(mib << 20);
  double total = 0, cpu = 0;
  int64_t size = 0;
  bool spilled = false;
  for (int i = 0; i < rounds; ++i) total += run(body, lim, size, spilled, cpu);
  std::printf("in memory: %d x %zu MiB body, file part %lld bytes%s: %.2f GB/s wall, %.2f GB/s per CPU second\n",
              rounds, mib, static_cast<long long>(size), spilled ? " (spilled)" : "",
              double(body.size()) * rounds / total / 1e9, double(body.size()) * rounds / cpu / 1e9);

  if (spillMiB) {
    body = makeBody(spillMiB << 20);
    cpu = 0;
    double secs = run(body, lim, size, spilled, cpu);
    std::printf("spilled:   1 x %zu MiB body, file part %lld bytes%s: %.2f GB/s wall, %.2f GB/s per CPU second\n",
                spillMiB, static_cast<long long>(size), spilled ? " (in the temporary file)" : "",
                double(body.size()) / secs / 1e9, double(body.size()) / cpu / 1e9);
  }
}
