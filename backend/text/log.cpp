#include "text/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

namespace bucketdesk {

namespace {

// Two locks, so that installing a sink never waits for one: `write` orders whole
// lines and is held across the call out; `slot` guards the installed sink only and
// is never held while anything else is taken or called. A sink's owner may hold
// its own lock across setLogSink while a line holds `write` and waits for that
// lock in the sink: no cycle.
struct Logger {
  std::mutex write;
  std::mutex slot;
  std::shared_ptr<const LogSink> sink;
};

// Never destroyed: a thread may still log while static destructors run.
Logger& logger() {
  static Logger* l = new Logger;
  return *l;
}

// Hands one whole line to the sink or to standard error, under the write lock so
// that lines of concurrent tasks never interleave. Failures are ignored: there is
// nowhere left to report them.
void emit(const std::string& line) {
  Logger& lg = logger();
  // Declared before the lock: if the sink was replaced meanwhile, its last copy
  // goes after the write lock is released, never under it.
  std::shared_ptr<const LogSink> sink;
  std::lock_guard lock(lg.write);
  {
    std::lock_guard slot(lg.slot);
    sink = lg.sink;
  }
  if (sink) {
    (*sink)(line);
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
  std::shared_ptr<const LogSink> next;
  if (sink) next = std::make_shared<const LogSink>(std::move(sink));
  Logger& lg = logger();
  {
    std::lock_guard slot(lg.slot);
    lg.sink.swap(next);
  }
  // `next` now holds the previous sink; it goes here, outside the lock, unless a
  // line in flight still holds a copy.
}

}  // namespace bucketdesk
