// The HTTP/1.x server. One io_context per thread; one acceptor on the first
// thread hands accepted sockets round-robin to the threads, and each connection
// runs as one coroutine on its thread from then on, so nothing per connection
// needs a lock.
#include "http/server.hpp"

#include <execinfo.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>

#include "http/server_target.hpp"
#include "text/log.hpp"

namespace bucketdesk::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

// ---------------------------------------------------------------------------
// HeaderMap

namespace {

bool isTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated list `v` holds `token` (letter case ignored).
bool hasToken(std::string_view v, std::string_view token) {
  while (!v.empty()) {
    size_t comma = v.find(',');
    if (equalFold(trimBlanks(v.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

// System error texts in lower case ("address already in use"), as network
// errors are usually shown.
std::string causeText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && (m.size() < 2 || !(m[1] >= 'A' && m[1] <= 'Z'))) m[0] = lowerASCII(m[0]);
  return m;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return fmt::format("{}:{}", net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string(), ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

}  // namespace

std::string HeaderMap::canonicalName(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name)
    if (!isTokenChar(c)) return out;  // not a valid name: left as it is
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = char(c + 32);
    upper = c == '-';
  }
  return out;
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  for (auto& f : fields_)
    if (equalFold(f.name, name)) {
      f.values.assign(1, std::string(value));
      return;
    }
  fields_.push_back(Field{canonicalName(name), {std::string(value)}});
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  for (auto& f : fields_)
    if (equalFold(f.name, name)) {
      f.values.emplace_back(value);
      return;
    }
  fields_.push_back(Field{canonicalName(name), {std::string(value)}});
}

void HeaderMap::del(std::string_view name) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it)
    if (equalFold(it->name, name)) {
      fields_.erase(it);
      return;
    }
}

std::string_view HeaderMap::get(std::string_view name) const {
  auto* v = values(name);
  return v && !v->empty() ? std::string_view((*v)[0]) : std::string_view();
}

const std::vector<std::string>* HeaderMap::values(std::string_view name) const {
  for (auto& f : fields_)
    if (equalFold(f.name, name)) return &f.values;
  return nullptr;
}

HeaderMap HeaderMap::fromList(std::vector<std::pair<std::string, std::string>>&& list) {
  HeaderMap h;
  if (list.size() <= 8) {
    for (auto& [n, v] : list) h.add(n, v);
    return h;
  }
  std::unordered_map<std::string, size_t> index;
  for (auto& [n, v] : list) {
    std::string c = canonicalName(n);
    auto [it, fresh] = index.try_emplace(c, h.fields_.size());
    if (fresh) h.fields_.push_back(Field{std::move(c), {}});
    h.fields_[it->second].values.push_back(std::move(v));
  }
  return h;
}

// ---------------------------------------------------------------------------
// The connection

namespace {

constexpr size_t kReplyBuffer = 2048;
constexpr int kInlineSends = 16;  // in-place sends in a row before one goes through the event loop
constexpr uint64_t kDrainLimit = 256 * 1024;
constexpr size_t kReadSize = 65536;       // the most one read from the socket asks for
constexpr size_t kChunkLineLimit = 4096;  // a chunk-size line with its extensions and CRLF
// Each thread keeps up to kSpareWorks sets of a served connection's buffers for
// the next one, each no larger than these.
constexpr size_t kSpareWorks = 16;
constexpr size_t kSpareBuffer = 16384;
constexpr size_t kSpareText = 4096;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

struct Shared {
  Handler handler;
  size_t headerLimit;
  // A connection's read buffer never holds more: a header block (or a trailer
  // block) at the limit plus one read.
  size_t bufferMax() const { return headerLimit + kReadSize; }
};

// Chunked framing that Beast parses without counting it.
enum class FramingError { chunkLineTooLong = 1, trailersTooLarge };

class FramingCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "bucketdesk.http.framing"; }
  std::string message(int ev) const override {
    return ev == int(FramingError::chunkLineTooLong) ? "chunk-size line too long" : "trailer section too large";
  }
};

const FramingCategory& framingCategory() {
  static const FramingCategory cat;
  return cat;
}

error_code make_error_code(FramingError e) { return {int(e), framingCategory()}; }

// CRLF that ends a chunk's data; Beast parses it with the next chunk-size line.
size_t chunkEnd(std::string_view pending) { return pending.starts_with("\r\n") ? 2 : 0; }

bool bodyAllowedForStatus(int s) { return !(s >= 100 && s < 200) && s != 204 && s != 304; }

bool quietError(const error_code& ec) {
  return ec == net::error::eof || ec == net::error::connection_reset || ec == net::error::operation_aborted ||
         ec == net::error::broken_pipe || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == net::error::not_connected || ec == net::error::bad_descriptor || ec == net::error::timed_out;
}

// "Mon, 02 Jan 2006 15:04:05 GMT", rebuilt once a second per thread.
std::string_view httpDate() {
  thread_local std::time_t last = 0;
  thread_local char buf[40];
  thread_local size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  return {buf, len};
}

std::string stackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  char** syms = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += "\n\t";
    out += syms ? syms[i] : "?";
  }
  std::free(syms);
  return out;
}

// Bytes that a handler reads or discards once drained; shared by every
// connection of a thread, as nothing reads them back.
char* scratch() {
  thread_local std::array<char, 16384> buf;
  return buf.data();
}

class Conn;

class ConnRequest final : public Request {
 public:
  explicit ConnRequest(Conn& c) : c_(c) {}
  net::awaitable<std::pair<size_t, Error>> readBody(net::mutable_buffer buf) override;

 private:
  Conn& c_;
};

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Conn& c, Request& r);
  HeaderMap& header() override { return header_; }
  void writeHeader(int status) override;
  net::awaitable<Error> write(net::const_buffer data) override;
  bool wroteHeader() const override { return status_ != 0; }
  // Once the status is out, closing also marks the reply as cut short, so the
  // client can tell the body is incomplete (see finish()).
  void closeAfterReply() override {
    closeAfter_ = true;
    if (status_ != 0) cutShort_ = true;
  }

  // Sends whatever the handler left buffered and ends the reply.
  net::awaitable<void> finish();
  bool closeAfter() const { return closeAfter_; }
  bool flushed() const { return flushed_; }

 private:
  void buildHead(bool handlerDone);
  using Bufs = std::array<net::const_buffer, 6>;
  net::awaitable<Error> send(Bufs bufs);

  Conn& c_;
  Request& r_;
  HeaderMap header_;
  int status_ = 0;
  bool isHead_;
  bool flushed_ = false;   // status line and headers went out
  bool chunking_ = false;
  bool closeAfter_ = false;
  bool cutShort_ = false;  // the handler ended the body early: no final chunk, no made-up length
  int64_t declared_ = -1;  // Content-Length the handler set
  int64_t written_ = 0;
  int inlineLeft_ = kInlineSends;
  Error err_;
};

// A connection. Between requests it holds no coroutine, no read buffer and no
// parser: the socket waits for readability with only this object behind it
// (see waitForRequest), so an idle keep-alive connection costs a few hundred
// bytes. Bytes that arrive start one coroutine that serves requests while
// their bytes are at hand.
class Conn {
 public:
  Conn(tcp::socket sock, std::shared_ptr<const Shared> sh) : sock_(std::move(sock)), sh_(std::move(sh)) {
    error_code ec;
    auto rep = sock_.remote_endpoint(ec);
    remoteAddr_ = ec ? std::string("unknown") : endpointText(rep);
    sock_.set_option(tcp::no_delay(true), ec);
  }

  static void start(tcp::socket sock, std::shared_ptr<const Shared> sh) {
    waitForRequest(std::make_unique<Conn>(std::move(sock), std::move(sh)));
  }
  // Frees this thread's spares; their timers must go before the thread's
  // io_context does.
  static void dropSpares() { spareWork().clear(); }
  static SpareStats spareStats() {
    SpareStats st;
    for (auto& w : spareWork()) {
      ++st.count;
      st.bytes += w->buf.capacity() + w->head.capacity() + w->reply.capacity();
    }
    return st;
  }

 private:
  friend class ConnRequest;
  friend class ConnWriter;
  // Keeps what it parses in plain strings: Beast's own field container caps a
  // field at 64 KiB, and the header block may be a megabyte.
  class Parser final : public bhttp::basic_parser<true> {
   public:
    // Declared, so that clang counts this nested class as default-constructible
    // inside Conn (std::optional<Parser>::emplace) despite its member initializers.
    Parser() {}
    std::string method, target;
    unsigned version = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<std::string> transferEncodings;
    bool hasContentLength = false;
    // Where body bytes go; the read ends with need_buffer when it is full.
    char* out = nullptr;
    // The bytes handed to the current put(). The parser is not eager, so each
    // chunk-size line starts a put() of its own (after the CRLF of the chunk
    // before); the line's length is measured from here.
    std::string_view putting;
    size_t outSize = 0;

   private:
    bool headerDone_ = false;
    void on_request_impl(bhttp::verb, beast::string_view m, beast::string_view t, int v, error_code&) override {
      method.assign(m.data(), m.size());
      target.assign(t.data(), t.size());
      version = unsigned(v);
    }
    void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = bhttp::error::bad_version; }
    void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value, error_code&) override {
      if (headerDone_) return;  // trailers are not kept
      if (f == bhttp::field::transfer_encoding) transferEncodings.emplace_back(value.data(), value.size());
      if (f == bhttp::field::content_length) hasContentLength = true;
      fields.emplace_back(std::string(name.data(), name.size()),
                          std::string(trimBlanks(std::string_view(value.data(), value.size()))));
    }
    void on_header_impl(error_code&) override { headerDone_ = true; }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    size_t take(beast::string_view body, error_code& ec) {
      size_t n = std::min(body.size(), outSize);
      if (n) std::memcpy(out, body.data(), n);
      out += n;
      outSize -= n;
      if (n < body.size()) ec = bhttp::error::need_buffer;
      return n;
    }
    size_t on_body_impl(beast::string_view body, error_code& ec) override { return take(body, ec); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view ext, error_code& ec) override {
      const char* line = putting.data() + chunkEnd(putting);
      if (size_t(ext.data() + ext.size() + 2 - line) > kChunkLineLimit) ec = make_error_code(FramingError::chunkLineTooLong);
    }
    size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override { return take(body, ec); }
    void on_finish_impl(error_code&) override {}
  };

  // What a connection needs only while it serves. A connection that goes idle
  // or closes hands it to its thread's spares, so that the next one to wake up
  // reuses the allocations instead of making them again.
  struct Work {
    beast::flat_buffer buf;         // capped at Shared::bufferMax()
    std::optional<Parser> parser;   // the current request's
    std::string head;   // serialized status line and headers of the current reply
    std::string reply;  // the reply buffer (kReplyBuffer bytes)
    std::optional<net::steady_timer> bgWait;  // wakes stopBackgroundRead
  };
  static std::vector<std::unique_ptr<Work>>& spareWork() {
    thread_local std::vector<std::unique_ptr<Work>> spares;
    return spares;
  }
  void takeWork();
  void releaseWork();

  static void waitForRequest(std::unique_ptr<Conn> self);
  static net::awaitable<void> serve(std::unique_ptr<Conn> self);
  net::awaitable<bool> serveOne();
  struct Parsed {
    error_code ec;
    size_t used = 0;  // bytes the parser consumed
  };
  net::awaitable<Parsed> parseSome(Parsed out, bool fed);
  net::awaitable<Parsed> parseSome() { return parseSome(Parsed(), false); }
  bool feed(Parsed& out);
  bool parseInPlace(Parsed& out);
  net::mutable_buffer readSpace();
  void endOfStream(Parsed& out);
  error_code framingOverLimit() const;
  net::awaitable<void> replyError(int status, std::string_view text);
  net::awaitable<void> lingeringClose();
  net::awaitable<std::pair<size_t, Error>> readBody(net::mutable_buffer buf);
  net::awaitable<bool> drainBody();
  void bodyDone();
  void startBackgroundRead();
  net::awaitable<void> stopBackgroundRead();
  void cancelRequest() {
    if (curCtx_) curCtx_->cancel();
  }
  Error writeError(const error_code& ec) {
    error_code lec;
    auto lep = sock_.local_endpoint(lec);
    return Error::make(fmt::format("write tcp {}->{}: {}", lec ? std::string("unknown") : endpointText(lep),
                                   remoteAddr_, causeText(ec)));
  }

  tcp::socket sock_;
  std::shared_ptr<const Shared> sh_;
  std::string remoteAddr_;
  std::unique_ptr<Work> work_;  // while serving
  const Context* curCtx_ = nullptr;

  bool expectContinue_ = false;
  bool sentContinue_ = false;
  bool bodyRead_ = false;    // the handler has read the whole body
  bool peerGone_ = false;    // the background read saw the end of the stream
  bool readFailed_ = false;  // a read saw the end of the stream or an error: read no more
  bool overLimit_ = false;   // a chunk-size line or the trailers went past their limit
  bool readable_ = false;    // the socket was just reported readable: try one read in place
  bool bgPending_ = false;
  bool bgStop_ = false;
};

// --- request body

net::awaitable<std::pair<size_t, Error>> ConnRequest::readBody(net::mutable_buffer buf) {
  return c_.readBody(buf);
}

net::awaitable<std::pair<size_t, Error>> Conn::readBody(net::mutable_buffer buf) {
  if (bodyRead_ || work_->parser->is_done()) {
    bodyDone();
    co_return std::pair<size_t, Error>{0, Error()};
  }
  if (readFailed_) co_return std::pair<size_t, Error>{0, Error::make("unexpected EOF", ErrorKind::unexpectedEOF)};
  if (buf.size() == 0) co_return std::pair<size_t, Error>{0, Error()};
  if (expectContinue_ && !sentContinue_) {
    sentContinue_ = true;
    static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await net::async_write(sock_, net::buffer(cont), kTuple);
    if (ec) co_return std::pair<size_t, Error>{0, writeError(ec)};
  }
  for (;;) {
    work_->parser->out = static_cast<char*>(buf.data());
    work_->parser->outSize = buf.size();
    auto [ec, used] = co_await parseSome();
    size_t got = buf.size() - work_->parser->outSize;
    work_->parser->out = nullptr;
    work_->parser->outSize = 0;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) readFailed_ = true;
    if (ec) {
      if (got > 0) co_return std::pair<size_t, Error>{got, Error()};  // the error shows on the next call
      if (quietError(ec)) co_return std::pair<size_t, Error>{0, Error::make("unexpected EOF", ErrorKind::unexpectedEOF)};
      co_return std::pair<size_t, Error>{0, Error::make(fmt::format("http: invalid request body: {}", ec.message()))};
    }
    if (work_->parser->is_done()) bodyDone();
    if (got > 0) co_return std::pair<size_t, Error>{got, Error()};
    if (work_->parser->is_done()) co_return std::pair<size_t, Error>{0, Error()};
  }
}

void Conn::bodyDone() {
  if (bodyRead_) return;
  bodyRead_ = true;
  startBackgroundRead();
}

// While the handler runs after the body, one read stays pending so that a
// client that goes away cancels the request's context. Bytes that arrive are
// kept for the next request.
void Conn::startBackgroundRead() {
  if (bgPending_ || peerGone_ || bgStop_ || work_->buf.size() > sh_->headerLimit) return;
  bgPending_ = true;
  size_t want = std::max<size_t>(512, std::min<size_t>(work_->buf.capacity() - work_->buf.size(), kReadSize));
  want = std::min(want, work_->buf.max_size() - work_->buf.size());
  sock_.async_read_some(work_->buf.prepare(want), [this](error_code ec, size_t n) {
    bgPending_ = false;
    if (!ec) {
      work_->buf.commit(n);
      if (!bgStop_) {
        startBackgroundRead();
        return;
      }
    } else if (ec != net::error::operation_aborted) {
      peerGone_ = true;
      cancelRequest();
    }
    if (work_->bgWait) work_->bgWait->cancel();
  });
}

net::awaitable<void> Conn::stopBackgroundRead() {
  if (!bgPending_) co_return;
  bgStop_ = true;
  auto& wake = work_->bgWait;
  if (!wake) wake.emplace(sock_.get_executor());
  error_code ignored;
  sock_.cancel(ignored);
  while (bgPending_) {
    wake->expires_at(net::steady_timer::time_point::max());
    co_await wake->async_wait(kTuple);
  }
  bgStop_ = false;
}

// Reads and drops what the handler left of the body, up to kDrainLimit. False
// when the connection cannot be reused.
net::awaitable<bool> Conn::drainBody() {
  if (bodyRead_ || work_->parser->is_done()) co_return true;
  if (readFailed_) co_return false;
  if (expectContinue_ && !sentContinue_) co_return false;  // the client may never send it
  uint64_t dropped = 0;
  while (!work_->parser->is_done()) {
    if (dropped > kDrainLimit) co_return false;
    work_->parser->out = scratch();
    work_->parser->outSize = 16384;
    auto [ec, used] = co_await parseSome();
    dropped += 16384 - work_->parser->outSize;
    work_->parser->out = nullptr;
    work_->parser->outSize = 0;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      readFailed_ = true;
      co_return false;
    }
  }
  bodyRead_ = true;
  co_return true;
}

// --- response writer

ConnWriter::ConnWriter(Conn& c, Request& r) : c_(c), r_(r), isHead_(r.method == "HEAD") {}

void ConnWriter::writeHeader(int status) {
  if (status_ != 0) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  if (auto* cl = header_.values("Content-Length"); cl && !cl->empty()) {
    std::string_view v = trimBlanks((*cl)[0]);
    int64_t n = -1;
    auto [p, e] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (e == std::errc() && p == v.data() + v.size() && n >= 0 && !v.empty()) declared_ = n;
    else header_.del("Content-Length");  // not a length: leave the framing to the server
  }
  if (auto* c = header_.values("Connection"))
    for (auto& v : *c)
      if (hasToken(v, "close")) closeAfter_ = true;
}

net::awaitable<Error> ConnWriter::send(Bufs bufs) {
  if (err_) co_return err_;
  Bufs arr;
  size_t k = 0;
  for (auto& b : bufs)
    if (b.size() > 0) arr[k++] = b;
  if (k == 0) co_return Error();
  // Try the send in place first: a socket with room takes it without a trip
  // through the event loop. Every kInlineSends-th send goes through the loop
  // regardless, so a long reply does not hold up the thread's other
  // connections. Whatever is left, or an error, is for async_write.
  if (inlineLeft_ > 0) {
    std::array<iovec, std::tuple_size_v<Bufs>> iov;
    for (size_t i = 0; i < k; ++i) iov[i] = {const_cast<void*>(arr[i].data()), arr[i].size()};
    msghdr m{};
    m.msg_iov = iov.data();
    m.msg_iovlen = k;
    ssize_t sent = ::sendmsg(c_.sock_.native_handle(), &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      --inlineLeft_;
      size_t skip = size_t(sent), first = 0;
      while (first < k && skip >= arr[first].size()) skip -= arr[first++].size();
      if (first == k) co_return Error();
      arr[first] += skip;
      std::move(arr.begin() + first, arr.begin() + k, arr.begin());
      k -= first;
    }
  } else {
    inlineLeft_ = kInlineSends;
  }
  auto [ec, n] = co_await net::async_write(c_.sock_, std::span(arr.data(), k), kTuple);
  if (ec) {
    err_ = c_.writeError(ec);
    c_.cancelRequest();
  }
  co_return err_;
}

void ConnWriter::buildHead(bool handlerDone) {
  auto& h = header_;
  const bool bodyAllowed = bodyAllowedForStatus(status_);
  const size_t buffered = c_.work_->reply.size();
  if (handlerDone && bodyAllowed && !cutShort_ && !h.has("Content-Length") && !h.has("Transfer-Encoding") &&
      (!isHead_ || buffered > 0)) {
    h.set("Content-Length", std::to_string(buffered));
    declared_ = int64_t(buffered);
  }
  if (!bodyAllowed) {
    h.del("Content-Length");
    h.del("Transfer-Encoding");
    if (status_ == 304) h.del("Content-Type");
    declared_ = -1;
  } else if (isHead_ || h.has("Content-Length")) {
    h.del("Transfer-Encoding");
  } else if (r_.version >= 11) {
    chunking_ = true;
    h.set("Transfer-Encoding", "chunked");
  } else {
    closeAfter_ = true;  // no framing on HTTP/1.0: the end of the stream ends the body
    h.del("Transfer-Encoding");
  }
  if (c_.peerGone_) closeAfter_ = true;

  auto& out = c_.work_->head;
  out.clear();
  out += r_.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status_));
  if (reason == "<unknown-status>") fmt::format_to(std::back_inserter(out), "{:03d} status code {}\r\n", status_, status_);
  else fmt::format_to(std::back_inserter(out), "{} {}\r\n", status_, reason);
  bool hasConnection = false;
  for (auto& f : h.fields()) {
    bool valid = !f.name.empty();
    for (unsigned char ch : f.name) valid = valid && isTokenChar(ch);
    if (!valid) continue;
    if (equalFold(f.name, "Connection")) {
      hasConnection = true;
      if (closeAfter_ && r_.version >= 11) continue;  // replaced by "close" below
    }
    for (auto& v : f.values) {
      out += f.name;
      out += ": ";
      size_t start = out.size();
      out += trimBlanks(v);
      for (size_t i = start; i < out.size(); ++i)  // no header splitting
        if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
      out += "\r\n";
    }
  }
  if (!h.has("Date")) {
    out += "Date: ";
    out += httpDate();
    out += "\r\n";
  }
  if (closeAfter_ && r_.version >= 11) out += "Connection: close\r\n";
  else if (!closeAfter_ && r_.version < 11 && !hasConnection) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  flushed_ = true;
}

net::awaitable<Error> ConnWriter::write(net::const_buffer data) {
  if (status_ == 0) writeHeader(200);
  if (err_) co_return err_;
  if (!bodyAllowedForStatus(status_))
    co_return Error::make("http: request method or response status code does not allow body");
  const size_t n = data.size();
  if (n == 0) co_return Error();
  if (declared_ >= 0 && written_ + int64_t(n) > declared_)
    co_return Error::make("http: wrote more than the declared Content-Length");
  written_ += int64_t(n);
  if (isHead_) {
    // Counted for the automatic Content-Length, never sent.
    if (!flushed_) {
      if (c_.work_->reply.size() + n <= kReplyBuffer) {
        c_.work_->reply.append(n, '\0');
        co_return Error();
      }
      buildHead(false);
      c_.work_->reply.clear();
      Bufs b0{net::buffer(c_.work_->head)};
      co_return co_await send(b0);
    }
    co_return Error();
  }
  auto& rb = c_.work_->reply;
  if (rb.size() + n <= kReplyBuffer) {
    rb.append(static_cast<const char*>(data.data()), n);
    co_return Error();
  }
  // The buffer overflows: everything buffered and this write go out in one
  // gather write, without copying `data`.
  if (!flushed_) buildHead(false);
  std::string_view head = c_.work_->head;
  if (chunking_) {
    std::array<char, 24> line;
    auto r = std::to_chars(line.data(), line.data() + 20, rb.size() + n, 16);
    *r.ptr++ = '\r';
    *r.ptr++ = '\n';
    Bufs b1{net::buffer(head), net::buffer(line.data(), size_t(r.ptr - line.data())), net::buffer(rb), data,
                             net::buffer("\r\n", 2)};
    Error e = co_await send(b1);
    c_.work_->head.clear();
    rb.clear();
    co_return e;
  }
  Bufs b2{net::buffer(head), net::buffer(rb), data};
  Error e = co_await send(b2);
  c_.work_->head.clear();
  rb.clear();
  co_return e;
}

net::awaitable<void> ConnWriter::finish() {
  if (status_ == 0) writeHeader(200);
  auto& rb = c_.work_->reply;
  if (!flushed_) {
    // The whole reply is known: drop an unread body first so the client is
    // not cut off by a reset, and tell it when the connection will not stay.
    if (!co_await c_.drainBody()) closeAfter_ = true;
    if (c_.overLimit_) {
      // The request turned out malformed before anything of the reply went
      // out: the server answers it instead of the handler.
      rb.clear();
      c_.work_->head.clear();
      flushed_ = true;
      closeAfter_ = true;
      co_await c_.replyError(400, "Bad Request");
      co_return;
    }
    buildHead(true);
    if (isHead_ || !bodyAllowedForStatus(status_)) rb.clear();
    if (chunking_) {
      // Only a cut-short reply without a length of its own gets here: what was
      // buffered goes out as one chunk, and no final chunk follows.
      std::array<char, 24> line;
      auto r = std::to_chars(line.data(), line.data() + 20, rb.size(), 16);
      *r.ptr++ = '\r';
      *r.ptr++ = '\n';
      Bufs b7{net::buffer(c_.work_->head), net::buffer(line.data(), rb.empty() ? 0 : size_t(r.ptr - line.data())),
              net::buffer(rb), net::buffer("\r\n", rb.empty() ? 0 : 2)};
      co_await send(b7);
    } else {
      Bufs b3{net::buffer(c_.work_->head), net::buffer(rb)};
      co_await send(b3);
    }
  } else if (chunking_ && cutShort_) {
    if (!rb.empty()) {
      std::array<char, 24> line;
      auto r = std::to_chars(line.data(), line.data() + 20, rb.size(), 16);
      *r.ptr++ = '\r';
      *r.ptr++ = '\n';
      Bufs b8{net::buffer(line.data(), size_t(r.ptr - line.data())), net::buffer(rb), net::buffer("\r\n", 2)};
      co_await send(b8);
    }
  } else if (chunking_) {
    if (rb.empty()) {
      Bufs b4{net::buffer("0\r\n\r\n", 5)};
      co_await send(b4);
    } else {
      std::array<char, 24> line;
      auto r = std::to_chars(line.data(), line.data() + 20, rb.size(), 16);
      *r.ptr++ = '\r';
      *r.ptr++ = '\n';
      Bufs b5{net::buffer(line.data(), size_t(r.ptr - line.data())), net::buffer(rb), net::buffer("\r\n0\r\n\r\n", 7)};
      co_await send(b5);
    }
  } else if (!isHead_) {
    Bufs b6{net::buffer(rb)};
    co_await send(b6);
  }
  rb.clear();
  c_.work_->head.clear();
  if (declared_ >= 0 && written_ != declared_ && !isHead_ && bodyAllowedForStatus(status_)) closeAfter_ = true;
  if (err_) closeAfter_ = true;
}

// --- connection loop

net::awaitable<void> Conn::replyError(int status, std::string_view text) {
  std::string msg = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, text, text.size() + 4, fmt::format("{} {}", status, text));
  co_await net::async_write(sock_, net::buffer(msg), kTuple);
}

// Closes after a reply that may have left unread bytes behind: the sending side
// shuts first and what the client still sends is read away for half a second
// (bounded by time, not bytes: a client that floods would otherwise get the reset
// at once), so its kernel does not answer our close with a reset that destroys
// the reply before the client has read it.
net::awaitable<void> Conn::lingeringClose() {
  if ((readFailed_ && !overLimit_) || peerGone_) co_return;
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  net::steady_timer t(sock_.get_executor(), until);
  // The timer ends a read that waits; the clock ends a flood whose reads never
  // wait. The timer's handler may run after this frame is gone; it touches the
  // socket only while `alive` says the frame is still here.
  auto alive = std::make_shared<bool>(true);
  t.async_wait([this, alive](error_code e) {
    if (!e && *alive) {
      error_code ig;
      sock_.cancel(ig);
    }
  });
  while (std::chrono::steady_clock::now() < until) {
    auto [e, n] = co_await sock_.async_read_some(net::buffer(scratch(), 16384), kTuple);
    if (e) break;
  }
  *alive = false;
  t.cancel();
}

void Conn::takeWork() {
  auto& spares = spareWork();
  if (spares.empty()) {
    work_ = std::make_unique<Work>();
  } else {
    work_ = std::move(spares.back());
    spares.pop_back();
  }
  work_->buf.max_size(sh_->bufferMax());
}

void Conn::releaseWork() {
  if (!work_) return;
  auto& w = *work_;
  w.parser.reset();
  w.buf.clear();
  // Spares stay small: whatever grew for a large header, body or reply is freed.
  if (w.buf.capacity() > kSpareBuffer) w.buf.shrink_to_fit();
  if (w.head.capacity() > kSpareText) std::string().swap(w.head);
  if (w.reply.capacity() > kSpareText) std::string().swap(w.reply);
  w.head.clear();
  w.reply.clear();
  auto& spares = spareWork();
  if (spares.size() < kSpareWorks) spares.push_back(std::move(work_));
  work_.reset();
}

// Leaves the connection waiting for its next request with nothing but this
// object and one wait on the socket; its buffers go back to the thread.
void Conn::waitForRequest(std::unique_ptr<Conn> self) {
  Conn& c = *self;
  c.releaseWork();
  c.sock_.async_wait(tcp::socket::wait_read, [self = std::move(self)](error_code ec) mutable {
    if (ec) return;  // dropping `self` closes the socket
    self->readable_ = true;
    auto ex = self->sock_.get_executor();
    try {
      net::co_spawn(ex, serve(std::move(self)), net::detached);
    } catch (const std::exception&) {
      // Out of memory: this connection is dropped, the service goes on.
    }
  });
}

// Serves requests while their bytes are at hand, then goes back to waiting.
net::awaitable<void> Conn::serve(std::unique_ptr<Conn> self) {
  Conn& c = *self;
  bool keep = false, failed = false;
  try {
    c.takeWork();
    do {
      auto& parser = c.work_->parser.emplace();
      parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(c.sh_->headerLimit, UINT32_MAX)));
      parser.body_limit(boost::none);
      Parsed head;
      const bool inPlace = c.readable_;
      if (!(inPlace && c.parseInPlace(head))) head = co_await c.parseSome(head, inPlace);
      auto [ec, n] = head;
      if (!ec && !parser.is_header_done()) ec = bhttp::error::partial_message;
      // The parser's own limit check is approximate (it may let a block a
      // little over the limit through); `n` is the exact size of the header
      // block. A full buffer can only mean a header block over the limit too.
      if (ec == bhttp::error::buffer_overflow || (!ec && n > c.sh_->headerLimit)) ec = bhttp::error::header_limit;
      if (!ec) {
        keep = co_await c.serveOne();
      } else {
        keep = false;
        if (ec == bhttp::error::header_limit) {
          co_await c.replyError(431, "Request Header Fields Too Large");
          co_await c.lingeringClose();
        } else if (!quietError(ec)) {
          co_await c.replyError(400, "Bad Request");
          co_await c.lingeringClose();
        }
      }
    } while (keep && c.work_->buf.size() > 0);
  } catch (const std::exception&) {
    // Only allocation failures get here; the connection is dropped, the
    // service goes on.
    keep = false;
    failed = true;
  }
  if (keep) {
    try {
      waitForRequest(std::move(self));
    } catch (const std::exception&) {
    }
    co_return;
  }
  if (failed) {
    // A background read may still be writing into the buffer: end it, and
    // let the buffers go with the connection rather than to the spares.
    try {
      co_await c.stopBackgroundRead();
    } catch (const std::exception&) {
    }
    c.work_.reset();
  }
  c.releaseWork();
  error_code ignored;
  c.sock_.shutdown(tcp::socket::shutdown_both, ignored);
  c.sock_.close(ignored);
}

// Feeds the buffered bytes to the parser. True when that settled the step:
// progress (the header, a chunk header, body bytes), the end of the message,
// no room left for body bytes (need_buffer) or an error, all in out.ec; false
// when the parser needs more bytes. Beast counts neither chunk-size lines (with
// their extensions) nor trailers against any limit, so they are counted here,
// before the buffer grows past them.
bool Conn::feed(Parsed& out) {
  auto& b = work_->buf;
  auto& p = *work_->parser;
  p.putting = {static_cast<const char*>(b.data().data()), b.size()};
  size_t used = p.put(b.data(), out.ec);
  // A put() that ends a chunked body took the last chunk and its trailers whole.
  if (!out.ec && p.is_done() && p.chunked() && used - chunkEnd(p.putting) > sh_->headerLimit)
    out.ec = make_error_code(FramingError::trailersTooLarge);
  b.consume(used);
  out.used += used;
  if (out.ec == bhttp::error::need_more) out.ec = framingOverLimit();
  else if (!out.ec) return true;
  if (out.ec.category() == framingCategory()) overLimit_ = true;
  return bool(out.ec);
}

// Where the next read goes. A header is read into a buffer that grows only as
// far as the header needs; body bytes are read kReadSize at a time, so that a
// streamed body takes few reads. Empty when the buffer is full.
net::mutable_buffer Conn::readSpace() {
  auto& b = work_->buf;
  const size_t room = b.max_size() - b.size();
  if (room == 0) return {};
  const size_t want = work_->parser->is_header_done() ? kReadSize : std::max<size_t>(512, b.capacity() - b.size());
  return b.prepare(std::min({want, kReadSize, room}));
}

void Conn::endOfStream(Parsed& out) {
  if (!work_->parser->got_some()) out.ec = bhttp::error::end_of_stream;
  else work_->parser->put_eof(out.ec);  // the end of a body without framing, or partial_message
}

// Right after the socket was reported readable the bytes are there: one read
// in place and one feed, without a turn of the event loop. True when that
// settled the step; otherwise parseSome goes on from here.
bool Conn::parseInPlace(Parsed& out) {
  readable_ = false;
  auto into = readSpace();
  if (into.size() == 0) return false;
  ssize_t r = ::recv(sock_.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
  if (r > 0) {
    work_->buf.commit(size_t(r));
    return feed(out);
  }
  if (r == 0) {
    endOfStream(out);
    return true;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
  out.ec = error_code(errno, boost::system::system_category());
  return true;
}

// Feeds the buffered bytes to the parser (unless `fed` says that was done),
// reading from the socket whenever it needs more, until the step is settled
// (see feed).
net::awaitable<Conn::Parsed> Conn::parseSome(Parsed out, bool fed) {
  bool haveData = !fed && work_->buf.size() > 0;
  for (;;) {
    if (haveData && feed(out)) co_return out;
    auto into = readSpace();
    if (into.size() == 0) {
      out.ec = bhttp::error::buffer_overflow;
      co_return out;
    }
    auto [ec, n] = co_await sock_.async_read_some(into, kTuple);
    work_->buf.commit(n);
    if (ec == net::error::eof) {
      endOfStream(out);
      co_return out;
    }
    if (ec) {
      out.ec = ec;
      co_return out;
    }
    haveData = true;
  }
}

// Called when the parser needs more bytes in a chunked body: what it has not
// consumed is one incomplete chunk-size line (after the CRLF that ended the
// chunk before), or the last chunk with its trailers, which Beast keeps whole
// until their final CRLF.
error_code Conn::framingOverLimit() const {
  if (!work_->parser->is_header_done() || !work_->parser->chunked()) return {};
  std::string_view pending(static_cast<const char*>(work_->buf.data().data()), work_->buf.size());
  pending.remove_prefix(chunkEnd(pending));
  if (pending.size() >= kChunkLineLimit && pending.substr(0, kChunkLineLimit).find("\r\n") == std::string_view::npos)
    return make_error_code(FramingError::chunkLineTooLong);
  if (pending.size() >= sh_->headerLimit) return make_error_code(FramingError::trailersTooLarge);
  return {};
}

// Serves one request whose header is parsed. False when the connection ends.
net::awaitable<bool> Conn::serveOne() {
  auto& ps = *work_->parser;
  const unsigned version = ps.version;

  // Framings that the parser lets through but that could split one request
  // into two on the way here are refused outright.
  int reject = 0;
  const bool hasTE = !ps.transferEncodings.empty();
  if (version != 10 && version != 11) reject = 400;
  else if (hasTE) {
    std::vector<std::string_view> codings;
    for (std::string_view v : ps.transferEncodings) {
      while (true) {
        size_t comma = v.find(',');
        auto c = trimBlanks(v.substr(0, comma));
        if (!c.empty()) codings.push_back(c);
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
    }
    if (ps.hasContentLength || version == 10 || codings.empty() || !equalFold(codings.back(), "chunked")) reject = 400;
    else if (codings.size() > 1) {
      reject = 501;  // a coding under the chunks that this server cannot undo
      for (size_t i = 0; i + 1 < codings.size(); ++i)
        if (equalFold(codings[i], "chunked")) reject = 400;
    }
  }

  ConnRequest req(*this);
  std::optional<TargetParts> tp;
  if (!reject) {
    tp = parseRequestTarget(ps.method, ps.target);
    if (!tp) reject = 400;
  }
  if (reject) {
    if (reject == 501) co_await replyError(501, "Not Implemented");
    else co_await replyError(400, "Bad Request");
    co_await lingeringClose();
    co_return false;
  }

  req.method = std::move(ps.method);
  req.target = std::move(ps.target);
  req.version = version;
  req.path = std::move(tp->path);
  req.rawPath = std::move(tp->rawPath);
  req.rawQuery = std::move(tp->rawQuery);
  req.header = HeaderMap::fromList(std::move(ps.fields));
  req.remoteAddr = remoteAddr_;
  req.contentLength = ps.chunked() ? -1 : int64_t(ps.content_length().value_or(0));

  bool askedClose = false, askedKeep = false;
  if (auto* v = req.header.values("Connection"))
    for (auto& s : *v) {
      askedClose = askedClose || hasToken(s, "close");
      askedKeep = askedKeep || hasToken(s, "keep-alive");
    }
  // HTTP/1.1 keeps the connection unless asked not to; HTTP/1.0 only when asked to.
  const bool keepAlive = !askedClose && (version == 11 || askedKeep);

  // OPTIONS * is answered here, never by the handler chain.
  if (req.target == "*" && req.method == "OPTIONS") {
    const bool keep = keepAlive;
    bodyRead_ = false;
    expectContinue_ = false;
    bool drained = co_await drainBody();
    if (overLimit_) {
      co_await replyError(400, "Bad Request");
      co_await lingeringClose();
      co_return false;
    }
    std::string out = fmt::format("HTTP/1.{} 200 OK\r\nContent-Length: 0\r\nDate: {}\r\n{}\r\n", version == 11 ? 1 : 0,
                                  httpDate(), !(keep && drained) && version == 11 ? "Connection: close\r\n"
                                              : keep && drained && version == 10 ? "Connection: keep-alive\r\n"
                                                                                 : "");
    auto [ec, n] = co_await net::async_write(sock_, net::buffer(out), kTuple);
    bodyRead_ = false;
    co_return !ec && keep && drained;
  }

  expectContinue_ = version == 11 && equalFold(trimBlanks(req.header.get("Expect")), "100-continue");
  sentContinue_ = false;
  bodyRead_ = false;
  peerGone_ = false;

  req.ctx = Context::withCancel(Context(), sock_.get_executor());
  curCtx_ = &req.ctx;
  ConnWriter w(*this, req);
  if (!keepAlive) w.closeAfterReply();
  if (work_->parser->is_done()) bodyDone();

  bool panicked = false;
  std::string what;
  try {
    co_await sh_->handler(w, req);
  } catch (const std::exception& e) {
    panicked = true;
    what = e.what();
  } catch (...) {
    panicked = true;
    what = "unknown exception";
  }
  if (panicked) {
    logLine(fmt::format("http: panic serving {}: {}{}", remoteAddr_, what, stackTrace()));
    req.ctx.cancel();
    curCtx_ = nullptr;
    co_await stopBackgroundRead();
    co_return false;
  }

  co_await w.finish();
  req.ctx.cancel();
  curCtx_ = nullptr;
  co_await stopBackgroundRead();
  bool keep = !w.closeAfter() && !peerGone_;
  if (keep && !co_await drainBody()) keep = false;
  if (!keep && !peerGone_ && (!work_->parser->is_done() || overLimit_)) co_await lingeringClose();
  co_return keep;
}

// ---------------------------------------------------------------------------
// The listener

struct Listener {
  std::vector<std::unique_ptr<net::io_context>> ctxs;
  std::optional<tcp::acceptor> acceptor;
  std::string addrText;  // the bound address for accept errors: "[::]:8080"
  std::atomic<bool> stopping{false};
  Error result;
};

std::string retryText(std::chrono::milliseconds d) {
  return d.count() >= 1000 ? fmt::format("{}s", d.count() / 1000) : fmt::format("{}ms", d.count());
}

bool temporaryAcceptError(const error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::connection_aborted || ec == net::error::try_again || ec == net::error::interrupted ||
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

net::awaitable<void> acceptLoop(Listener& l, std::shared_ptr<const Shared> sh) {
  size_t next = 0;
  std::chrono::milliseconds delay{0};
  net::steady_timer backoff(l.acceptor->get_executor());
  for (;;) {
    auto [ec, sock] = co_await l.acceptor->async_accept(kTuple);
    if (ec) {
      if (l.stopping) {
        l.result = Error::make("http: Server closed");
        co_return;
      }
      if (temporaryAcceptError(ec)) {
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
        logLine(fmt::format("http: Accept error: accept tcp {}: accept4: {}; retrying in {}", l.addrText,
                            causeText(ec), retryText(delay)));
        backoff.expires_after(delay);
        co_await backoff.async_wait(kTuple);
        continue;
      }
      l.result = Error::make(fmt::format("accept tcp {}: accept4: {}", l.addrText, causeText(ec)));
      co_return;
    }
    delay = std::chrono::milliseconds(0);
    // The socket is registered again on its own thread's context.
    auto& ctx = *l.ctxs[next];
    next = (next + 1) % l.ctxs.size();
    if (&ctx == l.ctxs[0].get()) {
      Conn::start(std::move(sock), sh);
    } else {
      error_code rec;
      auto proto = sock.local_endpoint(rec).protocol();
      int fd = sock.release(rec);
      if (rec) continue;
      net::post(ctx, [&ctx, fd, proto, sh] {
        error_code aec;
        tcp::socket s(ctx);
        s.assign(proto, fd, aec);
        if (aec) {
          ::close(fd);
          return;
        }
        Conn::start(std::move(s), sh);
      });
    }
  }
}

// Splits "host:port", "[v6]:port" and ":port" the usual way.
std::optional<std::string> splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return "missing ']' in address";
    if (end + 1 >= addr.size() || addr[end + 1] != ':') return "missing port in address";
    host = addr.substr(1, end - 1);
    port = addr.substr(end + 2);
    if (port.find(':') != std::string::npos) return "too many colons in address";
    return std::nullopt;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return "missing port in address";
  host = addr.substr(0, colon);
  if (host.find(':') != std::string::npos) return "too many colons in address";
  port = addr.substr(colon + 1);
  return std::nullopt;
}

Error listen(Listener& l, const std::string& addr, net::io_context& ctx) {
  auto fail = [&](std::string_view cause) { return Error::make(fmt::format("listen tcp {}: {}", addr, cause)); };
  std::string host, portText;
  if (auto e = splitHostPort(addr, host, portText)) return fail(fmt::format("address {}: {}", addr, *e));
  unsigned long port = 0;
  if (portText.empty()) port = 0;
  else {
    auto [p, e] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (e != std::errc() || p != portText.data() + portText.size()) {
      error_code rec;
      tcp::resolver r(ctx);
      auto res = r.resolve(tcp::v4(), "", portText, tcp::resolver::passive, rec);
      if (rec || res.empty()) return fail(fmt::format("lookup tcp/{}: unknown port", portText));
      port = res.begin()->endpoint().port();
    } else if (port > 65535) {
      return fail(fmt::format("address {}: invalid port", portText));
    }
  }

  std::vector<tcp::endpoint> candidates;
  error_code ec;
  if (host.empty()) {
    candidates.emplace_back(net::ip::address_v6::any(), port);  // dual stack
    candidates.emplace_back(net::ip::address_v4::any(), port);
  } else if (auto a = net::ip::make_address(host, ec); !ec) {
    candidates.emplace_back(a, port);
  } else {
    tcp::resolver r(ctx);
    auto res = r.resolve(host, "", ec);
    if (ec || res.empty()) return fail(fmt::format("lookup {}: no such host", host));
    for (auto& e : res)
      if (e.endpoint().address().is_v4()) {
        candidates.emplace_back(e.endpoint().address(), port);
        break;
      }
    if (candidates.empty()) candidates.emplace_back(res.begin()->endpoint().address(), port);
  }

  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    const bool last = i + 1 == candidates.size();
    tcp::acceptor acc(ctx);
    acc.open(ep.protocol(), ec);
    if (ec) {
      if (!last) continue;  // no IPv6 here: all IPv4 addresses instead
      return fail(fmt::format("socket: {}", causeText(ec)));
    }
    if (ep.address().is_v6() && host.empty()) acc.set_option(net::ip::v6_only(false), ec);
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    acc.bind(ep, ec);
    if (ec) {
      if (!last && ec == net::error::address_family_not_supported) continue;
      return fail(fmt::format("bind: {}", causeText(ec)));
    }
    acc.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail(fmt::format("listen: {}", causeText(ec)));
    l.addrText = endpointText(acc.local_endpoint(ec));
    l.acceptor.emplace(std::move(acc));
    return Error();
  }
  return fail("no address to listen on");
}

}  // namespace

SpareStats spareStatsOfThisThread() { return Conn::spareStats(); }

Error listenAndServe(const ServerOptions& opts, Handler handler) {
  unsigned threads = opts.threads ? opts.threads : std::max(1u, std::thread::hardware_concurrency());
  Listener l;
  for (unsigned i = 0; i < threads; ++i) l.ctxs.push_back(std::make_unique<net::io_context>(1));
  if (Error e = listen(l, opts.addr, *l.ctxs[0])) return e;

  auto sh = std::make_shared<Shared>(Shared{std::move(handler), opts.headerLimit});
  net::co_spawn(*l.ctxs[0], acceptLoop(l, sh), [&l](std::exception_ptr) {
    for (auto& c : l.ctxs) c->stop();
  });

  if (opts.onListening) {
    error_code ec;
    unsigned short port = l.acceptor->local_endpoint(ec).port();
    opts.onListening(port, [&l] {
      if (l.stopping.exchange(true)) return;
      net::post(*l.ctxs[0], [&l] {
        error_code ig;
        l.acceptor->close(ig);
      });
    });
  }

  std::vector<std::thread> pool;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (unsigned i = 1; i < threads; ++i) {
    guards.push_back(net::make_work_guard(*l.ctxs[i]));
    pool.emplace_back([&ctx = *l.ctxs[i]] {
      ctx.run();
      Conn::dropSpares();
    });
  }
  l.ctxs[0]->run();
  for (auto& c : l.ctxs) c->stop();
  for (auto& t : pool) t.join();
  Conn::dropSpares();
  guards.clear();
  Error result = l.result ? l.result : Error::make("http: Server closed");
  // Connections still open are dropped with their contexts, on this thread.
  l.acceptor.reset();
  for (auto& c : l.ctxs) c.reset();
  return result;
}

}  // namespace bucketdesk::http
