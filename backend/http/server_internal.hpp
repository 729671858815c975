// What the server's files share (internal to the server): the limits, the
// connection and the two faces a handler sees of it, a ConnRequest and a
// ConnWriter. One connection lives on one thread from accept to close, so
// nothing here takes a lock.
//
//   server_request_parser  the request parser on Beast's basic_parser
//   server_body_reader     request bodies and the framing limits Beast leaves out
//   server_response_writer reply framing: the buffered start, Content-Length or chunks
//   server_connection      the connection loop: one request after another, idle waits
//   server_listener        the listener, address parsing and serve
#pragma once
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/server.hpp"
#include "http/server_request_parser.hpp"
#include "http/server_target.hpp"

namespace bucketdesk::http::internal {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

inline constexpr size_t kReplyBuffer = 2048;
inline constexpr int kInlineSends = 16;  // in-place sends in a row before one goes through the event loop
inline constexpr uint64_t kDrainLimit = 256 * 1024;
inline constexpr size_t kReadSize = 65536;  // the most one read from the socket asks for
inline constexpr size_t kScratchSize = 16384;
// Each thread keeps up to kSpareWorks sets of a served connection's buffers for
// the next one, each no larger than these.
inline constexpr size_t kSpareWorks = 16;
inline constexpr size_t kSpareBuffer = 16384;
inline constexpr size_t kSpareText = 4096;
inline constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// Empty lines (CRLF or LF) taken before a request line; one more is a 400.
inline constexpr int kLeadingEmptyLines = 16;
// What a connection's read buffer may hold during a header before it is
// charged to the process's header budget (the size a spare buffer keeps).
inline constexpr size_t kHeaderFree = kSpareBuffer;
// How long a handler may run after its client half-closed before the server
// asks, with an interim reply, whether the client is still there.
inline constexpr auto kHalfCloseProbeDelay = std::chrono::milliseconds(100);

class Conn;

// The connections of one server thread, so that a drain can reach them. Only
// that thread touches it (and the thread that tears the server down, after the
// others have ended).
struct ThreadConns {
  std::list<Conn*> conns;
  bool draining = false;  // no connection of this thread is kept after its reply
};

struct Shared {
  Handler handler;
  size_t headerLimit;
  size_t headerMemory;
  // One per server thread; the vector never changes size once serving.
  mutable std::vector<ThreadConns> threads;
  // Connections alive on all threads: a drain ends when it reaches 0.
  mutable std::atomic<size_t> openConns{0};
  // A connection's read buffer never holds more: a header block (or a trailer
  // block) at the limit plus one read.
  size_t bufferMax() const { return headerLimit + kReadSize; }
};

// System error texts in lower case ("address already in use"), as network
// errors are usually shown.
std::string causeText(const error_code& ec);
// "127.0.0.1:5555", "[::1]:5555"; an IPv4-mapped address shows as IPv4.
std::string endpointText(const tcp::endpoint& ep);
// The end of a connection rather than a malformed request: nothing to answer or log.
bool quietError(const error_code& ec);
// Bytes that a handler reads or discards once drained; shared by every
// connection of a thread, as nothing reads them back. kScratchSize bytes.
char* scratch();
bool bodyAllowedForStatus(int status);
// "Mon, 02 Jan 2006 15:04:05 GMT", rebuilt once a second per thread.
std::string_view httpDate();


// Connection read buffers: a buffer of kMappedBuffer bytes or more is a mapping
// of its own, unmapped when it is freed, so that what slow or large headers
// made the buffers grow to goes back to the system with them instead of
// staying in the heap (glibc raises its own mapping threshold as large blocks
// are freed, after which they come from the heap and are rarely trimmed).
inline constexpr size_t kMappedBuffer = 128 * 1024;
struct BufferAllocator {
  using value_type = char;
  template <class U>
  struct rebind {
    static_assert(std::is_same_v<U, char>);
    using other = BufferAllocator;
  };
  char* allocate(size_t n);
  void deallocate(char* p, size_t n) noexcept;
  bool operator==(const BufferAllocator&) const { return true; }
};
using ReadBuffer = beast::basic_flat_buffer<BufferAllocator>;

// The process's budget for connection read buffers past kHeaderFree while
// their request's header is incomplete (server_header_budget.cpp). A
// connection whose growth does not fit makes room by closing the connection
// whose header began first (it may be itself): that one is answered 408.
struct HeaderSlot {
  net::any_io_executor ex;  // the connection's thread
  uint64_t seq = 0;         // when its header began: lower is older
  size_t charged = 0;       // guarded by the budget's lock
  std::atomic<bool> evicted{false};
  Conn* conn = nullptr;     // read and cleared on the connection's thread only
};
void setHeaderBudget(size_t bytes);
size_t headerBudgetUsed();
uint64_t nextHeaderSeq();
// Charges `bytes` more to `slot`; false when the slot was chosen to close.
bool chargeHeader(const std::shared_ptr<HeaderSlot>& slot, size_t bytes);
void releaseHeader(HeaderSlot& slot);

// The Request a handler sees; its body is read from the connection as the
// handler asks for it (server_body_reader.cpp).
class ConnRequest final : public Request {
 public:
  explicit ConnRequest(Conn& c) : c_(c) {}
  net::awaitable<Result<size_t>> readBody(net::mutable_buffer buf) override;

 private:
  Conn& c_;
};

// The ResponseWriter a handler sees (server_response_writer.cpp).
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Conn& c, Request& r);
  HeaderMap& header() override { return header_; }
  void sendHeader(int status) override;
  net::awaitable<Error> write(net::const_buffer data) override;
  bool headerSent() const override { return status_ != 0; }
  net::awaitable<Error> flush() override;
  // Once the status is out, closing also marks the reply as cut short, so the
  // client can tell the body is incomplete (see finish()).
  void closeAfterReply() override {
    closeAfter_ = true;
    if (status_ != 0) cutShort_ = true;
  }

  // Closes the connection after this reply without marking the reply short.
  void endConnectionAfter() { closeAfter_ = true; }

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
  Conn(tcp::socket sock, std::shared_ptr<const Shared> sh, ThreadConns& home)
      : sock_(std::move(sock)), sh_(std::move(sh)), home_(home) {
    home_.conns.push_front(this);
    at_ = home_.conns.begin();
    sh_->openConns.fetch_add(1, std::memory_order_relaxed);
    error_code ec;
    auto rep = sock_.remote_endpoint(ec);
    remoteAddr_ = ec ? std::string("unknown") : endpointText(rep);
    sock_.set_option(tcp::no_delay(true), ec);
  }

  ~Conn() {
    endHeader();
    home_.conns.erase(at_);
    sh_->openConns.fetch_sub(1, std::memory_order_release);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  static void start(tcp::socket sock, std::shared_ptr<const Shared> sh, ThreadConns& home) {
    waitForRequest(std::make_unique<Conn>(std::move(sock), std::move(sh), home));
  }
  // A drain reaches this connection (on its thread): one waiting between
  // requests is closed (one that never had a request only when `idleToo`,
  // since its first request may be on the way), one serving is closed after
  // its reply.
  void drain(bool idleToo);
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
  // What a connection needs only while it serves. A connection that goes idle
  // or closes hands it to its thread's spares, so that the next one to wake up
  // reuses the allocations instead of making them again.
  struct Work {
    ReadBuffer buf;                 // capped at Shared::bufferMax()
    std::optional<RequestParser> parser;  // the current request's
    std::string head;   // serialized status line and headers of the current reply
    std::string reply;  // the reply buffer (kReplyBuffer bytes)
    std::optional<net::steady_timer> bgWait;  // wakes stopBackgroundRead
    std::optional<net::steady_timer> probe;   // delays the half-close probe
  };
  static std::vector<std::unique_ptr<Work>>& spareWork() {
    thread_local std::vector<std::unique_ptr<Work>> spares;
    return spares;
  }
  // The connection loop (server_connection.cpp).
  friend void evictHeader(const std::shared_ptr<HeaderSlot>& slot);
  void takeWork();
  void releaseWork();
  static void waitForRequest(std::unique_ptr<Conn> self);
  static net::awaitable<void> serve(std::unique_ptr<Conn> self);
  net::awaitable<bool> serveOne();
  // The steps of serveOne.
  static int framingRefusal(const RequestParser& ps);
  void fillRequest(ConnRequest& req, TargetParts tp);
  net::awaitable<bool> answerOptionsStar(unsigned version, bool keepAlive);
  net::awaitable<bool> runHandler(ConnWriter& w, ConnRequest& req);
  net::awaitable<bool> endExchange(ConnWriter& w, ConnRequest& req);
  void stopReading() {
    if (input_ == Input::open) input_ = Input::ended;
  }
  net::awaitable<void> replyError(int status, std::string_view text);
  net::awaitable<void> lingeringClose();

  // Feeding the parser and reading bodies (server_body_reader.cpp).
  struct Parsed {
    error_code ec;
    size_t used = 0;  // bytes the parser consumed
  };
  net::awaitable<Parsed> parseSome(Parsed out, bool fed);
  net::awaitable<Parsed> parseSome() { return parseSome(Parsed(), false); }
  bool feed(Parsed& out);
  bool parseInPlace(Parsed& out);
  size_t readWant() const;
  net::mutable_buffer readSpace();
  void endOfStream(Parsed& out);
  error_code framingOverLimit() const;
  net::awaitable<Result<size_t>> readBody(net::mutable_buffer buf);
  net::awaitable<bool> drainBody();
  void bodyDone();
  void startBackgroundRead();
  void watchHalfClosed();
  void watchForReset();
  bool sendProbe();
  net::awaitable<void> stopBackgroundRead();
  // The header budget: charging a read's growth, and letting go at the end of
  // the header.
  void startHeader();
  bool chargeRead();
  void endHeader();
  bool headerEvicted() const { return hb_ && hb_->evicted.load(std::memory_order_relaxed); }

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
  ThreadConns& home_;
  std::list<Conn*>::iterator at_;  // in home_.conns
  std::shared_ptr<HeaderSlot> hb_;  // while a header is read with a charge
  std::string remoteAddr_;
  std::unique_ptr<Work> work_;  // while serving
  const Context* curCtx_ = nullptr;
  ConnWriter* curWriter_ = nullptr;
  unsigned curVersion_ = 11;
  uint64_t headerSeq_ = 0;
  int emptyLines_ = 0;  // skipped before the current request line

  // The current request's "Expect: 100-continue": not asked, owed until the
  // handler first reads the body, or sent.
  enum class Continue : unsigned char { notAsked, owed, sent };
  // What the client has shown of itself.
  enum class Peer : unsigned char {
    present,
    doneSending,  // it half-closed: it sends nothing more, but may still read
    gone,         // a read error, a failed write, or a reset answering the probe
  };
  // Whether the socket may still be read.
  enum class Input : unsigned char {
    open,
    ended,      // a read saw the end of the stream or an error: read no more
    overLimit,  // a chunk-size line or the trailers went past their limit: read no more
  };
  // The read (or probe) kept pending while a handler runs after its body.
  struct Background {
    bool pending = false;
    bool stopping = false;  // stopBackgroundRead is waiting for it to end
  };

  Continue continue_ = Continue::notAsked;
  Peer peer_ = Peer::present;
  Input input_ = Input::open;
  Background bg_;
  bool bodyRead_ = false;  // the handler has read the whole body
  bool readable_ = false;  // the socket was just reported readable: try one read in place
  bool waiting_ = false;   // between requests: only the wait for readability holds it
  bool served_ = false;    // it has had a request
};

}  // namespace bucketdesk::http::internal
