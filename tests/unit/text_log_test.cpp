// The log line: "YYYY/MM/DD HH:MM:SS message\n" in local time, one line feed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "text/log.hpp"

using namespace bucketdesk;

namespace {

std::vector<std::string> gLines;
void capture(std::string_view line) { gLines.emplace_back(line); }

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gLines.clear();
    setLogSink(&capture);
  }
  void TearDown() override { setLogSink(nullptr); }
};

const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})");

// Splits a captured line into its stamp and the rest after one blank.
std::pair<std::string, std::string> split(const std::string& line) {
  if (line.size() < 20 || line[19] != ' ') return {line, {}};
  return {line.substr(0, 19), line.substr(20)};
}

}  // namespace

TEST_F(LogTest, LineFormAndSingleLineFeed) {
  struct C {
    std::string msg, tail;
  };
  const C cases[] = {
      {"listening on :8080", "listening on :8080\n"},
      {"ends with newline\n", "ends with newline\n"},  // not doubled
      {"two\nlines", "two\nlines\n"},                   // inner line feeds stay
      {"", "\n"},
      {"trailing blank lines\n\n", "trailing blank lines\n\n"},
  };
  for (const auto& c : cases) {
    gLines.clear();
    logLine(c.msg);
    ASSERT_EQ(gLines.size(), 1u) << "one write per line";
    auto [stamp, tail] = split(gLines[0]);
    EXPECT_TRUE(std::regex_match(stamp, kStamp)) << gLines[0];
    EXPECT_EQ(tail, c.tail);
  }
}

TEST_F(LogTest, FormattedLineAndSDKWarning) {
  logf("GET {} {}", "/api/files", "12ms");
  sdkWarn("Response has no supported checksum.");
  ASSERT_EQ(gLines.size(), 2u);
  EXPECT_EQ(split(gLines[0]).second, "GET /api/files 12ms\n");
  const std::string& w = gLines[1];
  ASSERT_GT(w.size(), 4u + 19u + 6u);
  EXPECT_EQ(w.substr(0, 4), "SDK ");
  EXPECT_TRUE(std::regex_match(w.substr(4, 19), kStamp)) << w;
  EXPECT_EQ(w.substr(23), " WARN Response has no supported checksum.\n");
}

TEST(LogTimestamp, UsesLocalTimeNotUTC) {
  // A zone far from UTC makes the local and UTC clocks differ by 14 hours; the
  // stamp must be the local one. Compare hour fields with a margin for a minute
  // boundary between the two reads.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Etc/GMT-14", 1);  // POSIX sign: UTC+14
  tzset();
  std::time_t now = std::time(nullptr);
  std::tm local{}, utc{};
  localtime_r(&now, &local);
  gmtime_r(&now, &utc);
  std::string stamp = localTimestamp();
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  ASSERT_TRUE(std::regex_match(stamp, kStamp)) << stamp;
  int hour = std::stoi(stamp.substr(11, 2));
  EXPECT_EQ(hour, local.tm_hour) << stamp;
  EXPECT_NE(hour, utc.tm_hour) << stamp;
  char date[48];
  std::snprintf(date, sizeof date, "%04d/%02d/%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  EXPECT_EQ(stamp.substr(0, 10), date);
}

TEST(LogStderr, OneWriteToStandardError) {
  // Redirect fd 2 into a pipe and check the bytes that arrive there.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int saved = dup(2);
  dup2(fds[1], 2);
  logLine("to stderr");
  dup2(saved, 2);
  close(saved);
  close(fds[1]);
  char buf[256];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  ASSERT_GT(n, 0);
  std::string got(buf, static_cast<size_t>(n));
  EXPECT_EQ(split(got).second, "to stderr\n") << got;
}

TEST(LogFatal, LogsAndExitsWithStatusOne) {
  // No clean-up may run after the line: an exit handler would print after it.
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("clean-up ran\n", stderr); });
        fatal("AWS_REGION is required");
      },
      ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} AWS_REGION is required\n$");
}
