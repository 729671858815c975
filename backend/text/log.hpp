// The process-wide logger: one line per call on standard error, prefixed with the
// local date and time ("2026/03/03 14:05:09 "), handed to the kernel in one write
// under a lock so that lines of concurrent tasks never interleave.
#pragma once
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace bucketdesk {

// Writes one log line; a line feed is added unless `msg` already ends with one.
void logLine(std::string_view msg);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Logs `msg` and ends the process with exit status 1, running nothing else.
[[noreturn]] void fatal(std::string_view msg);

// The storage client's own warning line: "SDK 2026/03/03 14:05:09 WARN " + msg.
void sdkWarn(std::string_view msg);

// "2026/03/03 14:05:09" in local time; exposed for tests.
std::string localTimestamp();

// Redirects log output (tests only); an empty sink (nullptr) restores standard error.
//
// The logger calls the sink with one whole line at a time, never two at once,
// under its write lock; setLogSink takes only a lock that is never held across a
// call out, so it never waits for a sink. Hence a sink:
//  - may take locks of its own, including one its owner holds while it calls
//    setLogSink;
//  - must not log (the write lock is not recursive), and no thread may log while
//    holding a lock the sink takes (that lock would then be taken both before and
//    after the write lock);
//  - may still be running, for a line already handed to it, when setLogSink has
//    replaced it and returned; no line reaches it after that return. The logger
//    keeps its copy of the sink alive until that last call ends, so state the sink
//    owns (captured by value or shared_ptr) is safe; state it only points at must
//    outlive any line still in flight.
using LogSink = std::function<void(std::string_view line)>;
void setLogSink(LogSink sink);

}  // namespace bucketdesk
