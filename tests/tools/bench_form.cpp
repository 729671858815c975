// Throughput of the multipart/form-data reader on an in-memory body.
//   bench_form [MiB per body = 60] [rounds = 10] [spill MiB = 0]
// The body holds one file part of pseudo-random bytes (so "\r", "\n" and "-"
// occur as in real files); it is handed to the reader in 256 KiB reads, as a
// socket would. The first figure keeps the file in memory; with a spill size,
// a second run sends that many MiB through the temporary file ($TMPDIR).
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

class MemRequest : public http::Request {
 public:
  explicit MemRequest(const std::string& b) : body(b) {
    method = "POST";
    header.set("Content-Type", "multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW");
  }
  const std::string& body;
  size_t pos = 0;
  net::awaitable<std::pair<size_t, Error>> readBody(net::mutable_buffer buf) override {
    size_t n = std::min({buf.size(), size_t(256 * 1024), body.size() - pos});
    std::memcpy(buf.data(), body.data() + pos, n);
    pos += n;
    co_return std::pair<size_t, Error>{n, Error()};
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

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 60;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  size_t spillMiB = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0;

  api::FormLimits lim;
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
