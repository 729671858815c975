// The process-wide logger: one line per call on standard error, prefixed with the
// local date and time ("2026/03/03 14:05:09 "), handed to the kernel in one write
// under a lock so that lines of concurrent tasks never interleave.
#pragma once
#include <fmt/format.h>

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

// Redirects log output (tests only); nullptr restores standard error.
using LogSink = void (*)(std::string_view line);
void setLogSink(LogSink sink);

}  // namespace bucketdesk
