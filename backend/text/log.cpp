#include "text/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace bucketdesk {

namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

std::atomic<LogSink> gSink{nullptr};

// Hands one whole line to the sink or to standard error, under the lock so that
// lines of concurrent tasks never interleave. Failures are ignored: there is
// nowhere left to report them.
void emit(const std::string& line) {
  std::lock_guard lock(logMutex());
  if (LogSink sink = gSink.load(std::memory_order_acquire)) {
    sink(line);
    return;
  }
  const char* p = line.data();
  size_t left = line.size();
  // A pipe may take a long line in pieces; bounded so a broken fd cannot spin.
  for (int tries = 0; left > 0 && tries < 64; ++tries) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string withNewline(std::string line) {
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace

std::string localTimestamp() {
  // localtime_r need not read TZ itself; do it once.
  static const bool tzReady = [] {
    ::tzset();
    return true;
  }();
  (void)tzReady;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (n < 0) return {};
  return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

void logLine(std::string_view msg) {
  std::string line = localTimestamp();
  line.reserve(line.size() + msg.size() + 2);
  line.push_back(' ');
  line.append(msg);
  emit(withNewline(std::move(line)));
}

void fatal(std::string_view msg) {
  logLine(msg);
  // Nothing else may run: no destructors, no atexit handlers, no flushing.
  std::_Exit(1);
}

void sdkWarn(std::string_view msg) {
  std::string line = "SDK ";
  line += localTimestamp();
  line += " WARN ";
  line.append(msg);
  emit(withNewline(std::move(line)));
}

void setLogSink(LogSink sink) {
  std::lock_guard lock(logMutex());
  gSink.store(sink, std::memory_order_release);
}

}  // namespace bucketdesk
