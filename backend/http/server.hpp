// The HTTP/1.x server: one io_context per thread, one coroutine per connection,
// the requests of a connection served one after the other. The handler chain sees
// a Request and a ResponseWriter; everything about framing (limits, chunking,
// keep-alive, HEAD, the automatic Content-Length) stays in here.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/context.hpp"
#include "http/header_map.hpp"
#include "text/error.hpp"

namespace bucketdesk::http {

class Request {
 public:
  virtual ~Request() = default;

  std::string method;    // exactly as received
  std::string target;    // the request target as received
  std::string path;      // percent-decoded path, no query
  std::string rawPath;   // percent-encoded path as the client sent it (bytes that
                         // must be escaped are escaped)
  std::string rawQuery;  // after "?", without it
  unsigned version = 11; // 10 or 11
  HeaderMap header;
  std::string remoteAddr;  // "127.0.0.1:5555"
  // Ends when the client goes away (once the body has been read) or the
  // connection fails.
  Context ctx;

  // Body length from Content-Length; -1 when chunked.
  int64_t contentLength = 0;
  // Reads body bytes into `buf`. Answers "100 Continue" first when the client
  // asked for it. Gives n > 0 for data, 0 at the end of the body, and an
  // error (kind unexpectedEOF: "unexpected EOF") when the connection ends
  // inside the body.
  virtual boost::asio::awaitable<Result<size_t>> readBody(boost::asio::mutable_buffer buf) = 0;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The reply's header set; changes after the status is sent have no effect.
  virtual HeaderMap& header() = 0;
  // Sends the status (the first call counts; later calls are ignored).
  virtual void sendHeader(int status) = 0;
  // Writes body bytes (sending status 200 first if none was sent). The first
  // 2048 bytes are buffered; an error means the bytes cannot be delivered
  // (client gone, or more than the declared Content-Length).
  virtual boost::asio::awaitable<Error> write(boost::asio::const_buffer data) = 0;
  // True once status and headers are fixed.
  virtual bool headerSent() const = 0;
  // Sends the status, the headers and what is buffered now, for a reply that
  // streams in pieces the client should see as they come (a body without a
  // Content-Length then goes out chunked).
  virtual boost::asio::awaitable<Error> flush() { co_return Error(); }
  // Makes the server close the connection after this reply (used when a reply
  // must visibly end short). Called after the status was sent, it also keeps the
  // reply visibly short: a chunked body gets no final chunk, and a body without a
  // declared Content-Length is sent chunked rather than given an exact length.
  virtual void closeAfterReply() = 0;
};

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

struct ServerOptions {
  std::string addr = ":8080";  // host:port; an empty host means all local addresses
  unsigned threads = 0;        // 0: one per core
  size_t headerLimit = 1048576 + 4096;
  // Bytes that connections still receiving a request header may hold together
  // past their first 16 KiB, process-wide. Past it, the connection whose header
  // began first is answered 408 and closed.
  size_t headerMemory = size_t(64) << 20;
  // Called once the listener is bound, with the bound port and a function that
  // stops the server from any thread (serve then returns
  // "http: Server closed"). Lets tests listen on port 0 and shut down cleanly.
  std::function<void(unsigned short port, std::function<void()> stop)> onListening;
  // Set: SIGTERM drains the server instead of ending the process. The listener
  // closes, connections waiting between requests are closed, requests in
  // flight may finish for up to this long (each connection closes after its
  // reply), then onDrained is called on the first thread with the number of
  // connections still open (0 when all finished; those left are cut), and
  // serve returns "http: Server closed" unless onDrained ended the process.
  // Unset: no signal is caught.
  std::optional<std::chrono::seconds> drain;
  std::function<void(size_t stillOpen)> onDrained;
};

// What the calling server thread keeps of served connections' buffers for the
// next connections to wake up (a diagnostic for tests: call it from a handler).
struct SpareStats {
  size_t count = 0;  // sets of buffers
  size_t bytes = 0;  // their capacity
};
SpareStats spareStatsOfThisThread();

// Binds, listens and serves until the listener fails (or a drain ends). Returns
// the listener's error ("listen tcp :8080: bind: address already in use");
// never returns without an error.
Error serve(const ServerOptions& opts, Handler handler);

}  // namespace bucketdesk::http
