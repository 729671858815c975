// In-memory fakes of the HTTP layer, for unit tests of handlers and of the chain.
//
//   FakeRequest      a Request whose fields a test sets directly: method, target,
//                    path, rawPath, rawQuery, version, header, remoteAddr, ctx.
//                    FakeRequest::make("GET", "/api//files?x=1") fills target,
//                    rawPath, rawQuery and the decoded path from one target.
//                    The body is served from `body`, at most `chunk` bytes per
//                    readBody call; then `bodyEnd` (no error = clean end).
//   FakeResponseWriter
//                    records what a client would see: `status` (0 until sent),
//                    `sent` (the header set as it stood when the status went
//                    out; later changes are ignored, as on the wire), `body`,
//                    `writes`, `closeAfter`, `cutShort` (closeAfterReply came
//                    after the status went out: the server keeps such a reply
//                    visibly short). With `failWrites` set, every write returns
//                    that error and keeps nothing; with `failAfter` as well, only
//                    a write that would grow the body past that many bytes fails,
//                    after keeping the bytes up to it (a short write).
//                    `failedWrites` counts the failures. With `writeDelay`, each
//                    write first waits that long (a slow or stalled client); a
//                    write canceled while it waits keeps nothing. `onWrite`, when
//                    set, is called as each write begins. It does not
//                    drop the body of a HEAD reply: the real server does that.
//   run(handler, w, r)  runs one handler to its end on a private io_context (bounded) and
//                    then, like the server, sends 200 if nothing was sent.
//   LogCapture       while alive, collects every log line; messages() gives them
//                    without the date prefix and the final line feed;
//                    contains(text) looks for text in any line.
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/server.hpp"
#include "support/run.hpp"
#include "text/log.hpp"
#include "text/text.hpp"
#include "text/encoding.hpp"

namespace bucketdesk::fakehttp {

class FakeRequest : public http::Request {
 public:
  FakeRequest() { remoteAddr = "127.0.0.1:40000"; }

  static FakeRequest make(std::string method, std::string target) {
    FakeRequest r;
    r.method = std::move(method);
    r.target = target;
    const size_t q = target.find('?');
    r.rawPath = target.substr(0, q);
    r.rawQuery = q == std::string::npos ? std::string() : target.substr(q + 1);
    r.path = decodePath(r.rawPath);
    return r;
  }

  std::string body;
  size_t chunk = 65536;
  Error bodyEnd;  // returned once the body is used up; none = clean end
  size_t bodyOffset = 0;

  boost::asio::awaitable<Result<size_t>> readBody(boost::asio::mutable_buffer buf) override {
    if (bodyOffset < body.size()) {
      const size_t n = std::min({buf.size(), chunk, body.size() - bodyOffset});
      std::memcpy(buf.data(), body.data() + bodyOffset, n);
      bodyOffset += n;
      co_return Result<size_t>{n, Error()};
    }
    co_return Result<size_t>{0, bodyEnd};
  }

 private:
  // Whole-path decoding as the server does it ("%2F" becomes "/").
  static std::string decodePath(const std::string& raw) {
    auto d = text::percentDecode(raw);
    return d ? *d : raw;
  }
};

class FakeResponseWriter : public http::ResponseWriter {
 public:
  http::HeaderMap& header() override { return live_; }
  void sendHeader(int s) override {
    if (status != 0) return;
    status = s;
    sent = live_;
  }
  boost::asio::awaitable<Error> write(boost::asio::const_buffer data) override {
    if (status == 0) sendHeader(200);
    if (onWrite) onWrite();
    if (writeDelay) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, *writeDelay);
      auto [ec] = co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return Error::make("fake writer: write canceled");
    }
    const char* p = static_cast<const char*>(data.data());
    if (failWrites && (!failAfter || body.size() + data.size() > *failAfter)) {
      if (failAfter && *failAfter > body.size()) body.append(p, *failAfter - body.size());
      ++failedWrites;
      co_return failWrites;
    }
    body.append(p, data.size());
    ++writes;
    co_return Error();
  }
  bool headerSent() const override { return status != 0; }
  void closeAfterReply() override {
    closeAfter = true;
    cutShort = status != 0;
  }

  int status = 0;
  http::HeaderMap sent;
  std::string body;
  int writes = 0, failedWrites = 0;
  bool closeAfter = false, cutShort = false;
  Error failWrites;
  std::optional<size_t> failAfter;
  std::optional<std::chrono::milliseconds> writeDelay;
  std::function<void()> onWrite;

 private:
  http::HeaderMap live_;
};

inline void run(const http::Handler& h, http::ResponseWriter& w, http::Request& r) {
  boost::asio::io_context io;
  bucketdesk::testing::runTest(io, [&]() { return h(w, r); });
  if (!w.headerSent()) w.sendHeader(200);
}

class LogCapture {
 public:
  LogCapture() {
    std::lock_guard lock(mu());
    store().clear();
    setLogSink(&sink);
  }
  ~LogCapture() { setLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Raw lines, date prefix and line feed included.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu());
    return store();
  }
  // Lines without "YYYY/MM/DD HH:MM:SS " and without the final line feed.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (std::string l : lines()) {
      if (l.size() >= 20 && l[4] == '/' && l[19] == ' ') l.erase(0, 20);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      out.push_back(std::move(l));
    }
    return out;
  }
  bool contains(std::string_view text) const {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  void clear() {
    std::lock_guard lock(mu());
    store().clear();
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& store() {
    static std::vector<std::string> v;
    return v;
  }
  static void sink(std::string_view line) {
    std::lock_guard lock(mu());
    store().emplace_back(line);
  }
};

}  // namespace bucketdesk::fakehttp
