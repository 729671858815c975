// The outgoing HTTP/1.1 client the storage client uses: plain TCP or TLS
// (verified against the system CA store or a bundle file), keep-alive
// connections pooled per io_context so that no lock sits on the hot path, and
// request and response bodies streamed in pieces. There is no time limit per
// request beyond the connect time-out: the caller's Context bounds every step.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/context.hpp"
#include "http/proxy.hpp"
#include "text/error.hpp"

namespace bucketdesk::http {

struct ClientOptions {
  std::string caBundle;  // PEM file of trusted CAs; empty: the system store
  std::chrono::steady_clock::duration connectTimeout = std::chrono::seconds(10);
  size_t maxIdlePerHost = 32;
  // A pooled connection idle longer than this is closed instead of reused.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(50);
  // HTTP_PROXY / HTTPS_PROXY / NO_PROXY; null: every request goes direct.
  std::shared_ptr<const ProxySettings> proxy;
};

// Bytes [off, off + scratch.size()) of a request body, clipped to its length:
// a view of the body itself or of `scratch` after a read. It may be called
// again from the start when the request is re-sent on a fresh connection.
using BodyReader = std::function<Result<std::span<const char>>(int64_t off, std::span<char> scratch)>;

// The body reader of a body held whole in `s`, which must outlive the request.
BodyReader stringBody(const std::string& s);

struct OutgoingRequest {
  std::string method;
  std::string scheme;  // "http" or "https"
  std::string host;    // to resolve and connect to; also the TLS server name
  uint16_t port = 0;
  std::string target;  // encoded path and query
  // Sent as given, in order; must include "host". Content-Length is added
  // from bodyLength.
  std::vector<std::pair<std::string, std::string>> headers;
  int64_t bodyLength = 0;
  BodyReader body;  // may be empty when bodyLength is 0
};

// A response whose header has been read. The body is read in pieces; the
// connection goes back to the pool only once the body was read to its end and
// the peer allows keep-alive. Reads are bounded by the context of send().
class Response {
 public:
  virtual ~Response() = default;
  int status = 0;
  // Header value by name (any letter case); nullopt when absent.
  virtual std::optional<std::string> header(std::string_view name) const = 0;
  // Every header whose lower-cased name begins with `prefix` (lower case), as
  // {lower-cased name, value}, in the order received.
  virtual std::vector<std::pair<std::string, std::string>> headersWithPrefix(std::string_view prefix) const {
    (void)prefix;
    return {};
  }
  // Content-Length of the body, when the reply framed it so.
  virtual std::optional<int64_t> contentLength() const = 0;
  // n > 0: data; 0: end of body; otherwise the error (the context's error
  // when it ended, "unexpected EOF" for a cut body).
  virtual boost::asio::awaitable<Result<size_t>> read(boost::asio::mutable_buffer buf) = 0;
  // Reads the rest of the body into a string, failing beyond `limit` bytes.
  boost::asio::awaitable<Result<std::string>> readAll(size_t limit);
  // Gives the connection back (or closes it when the body was not read to its end).
  virtual void close() = 0;
};

class Client {
 public:
  explicit Client(ClientOptions opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the response header. A pooled connection that
  // fails before any byte of a reply arrives is retried once on a new one.
  // Errors are the context's own error once it ended, or a transport error
  // ("dial tcp 127.0.0.1:1: connect: Connection refused", ...).
  // Must run on the thread of the io_context the calling coroutine uses.
  boost::asio::awaitable<Result<std::unique_ptr<Response>>> send(const Context& ctx, const OutgoingRequest& req);

  // Whether the TLS set-up (CA bundle) worked; requests over https fail with
  // this error otherwise.
  const Error& tlsError() const { return tlsErr_; }

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  Error tlsErr_;
};

}  // namespace bucketdesk::http
