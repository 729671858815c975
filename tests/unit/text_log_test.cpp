// The log line: "YYYY/MM/DD HH:MM:SS message\n" in local time, one line feed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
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

// --- sinks and locks -------------------------------------------------------

namespace {

// The sink of the test below: it waits (bounded) for a lock that the test holds
// while it installs the next sink. (Polled with try_lock: ThreadSanitizer does not
// see std::timed_mutex's timed lock.)
std::mutex gOwnerLock;
std::promise<void>* gEntered = nullptr;
std::atomic<bool> gSinkGotLock{false};

void lockingSink(std::string_view) {
  gEntered->set_value();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!gOwnerLock.try_lock()) {
    if (std::chrono::steady_clock::now() > deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  gSinkGotLock = true;
  gOwnerLock.unlock();
}

}  // namespace

TEST(LogSink, OwnerMayHoldTheSinksLockWhileReplacingIt) {
  // A line is inside the sink, waiting for the owner's lock, while the owner holds
  // that lock and replaces the sink. Waiting for the line there would be a deadlock
  // (here cut short by the sink giving up after 3 s).
  std::promise<void> entered;
  gEntered = &entered;
  gSinkGotLock = false;
  setLogSink(lockingSink);
  std::unique_lock held(gOwnerLock);
  std::thread line([] { logLine("in flight"); });
  entered.get_future().wait();
  auto start = std::chrono::steady_clock::now();
  setLogSink(nullptr);
  auto waited = std::chrono::steady_clock::now() - start;
  held.unlock();
  line.join();
  EXPECT_LT(waited, std::chrono::seconds(1)) << "setLogSink waited for the line in the sink";
  EXPECT_TRUE(gSinkGotLock) << "the sink never got its owner's lock";
}

TEST(LogSink, ReplacedSinkKeepsItsStateUntilItsLastLineEnds) {
  // The sink owns its state; the logger's copy is the only owner. Replaced while a
  // line is in it, the state must stay until that line ends, then go, and the next
  // line must reach the new sink.
  struct State {
    std::vector<std::string> lines;
  };
  auto state = std::make_shared<State>();
  std::weak_ptr<State> watch = state;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  setLogSink([state, &entered, released](std::string_view line) {
    state->lines.emplace_back(line);
    entered.set_value();
    released.wait();
  });
  state.reset();
  std::thread first([] { logLine("first"); });
  entered.get_future().wait();
  std::vector<std::string> next;
  setLogSink([&next](std::string_view line) { next.emplace_back(line); });
  EXPECT_FALSE(watch.expired()) << "the replaced sink's state went while a line was in it";
  std::thread second([] { logLine("second"); });
  release.set_value();
  first.join();
  second.join();
  EXPECT_TRUE(watch.expired()) << "the replaced sink was kept after its last line";
  setLogSink(nullptr);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(split(next[0]).second, "second\n");
}

TEST(LogSink, LinesOfConcurrentThreadsReachTheSinkOneAtATime) {
  // The sink has no lock of its own: overlapping calls would show in `inside`
  // (and as a data race under ThreadSanitizer).
  static std::atomic<int> inside{0}, overlaps{0};
  static std::vector<std::string> got;
  inside = 0;
  overlaps = 0;
  got.clear();
  setLogSink([](std::string_view line) {
    if (inside.fetch_add(1) != 0) overlaps++;
    got.emplace_back(line);
    std::this_thread::yield();
    inside.fetch_sub(1);
  });
  constexpr int kThreads = 4, kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) logf("thread {} line {}", t, i);
    });
  for (auto& th : threads) th.join();
  setLogSink(nullptr);
  EXPECT_EQ(overlaps.load(), 0);
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
  const std::regex whole(R"(thread \d line \d+\n)");
  for (const auto& l : got) EXPECT_TRUE(std::regex_match(split(l).second, whole)) << l;
}
