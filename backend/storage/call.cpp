/*
 * Carries a Call from addressing to a sorted result. invoke loops over attempt, which retrieves
 * credentials, has build address and sign the request, sends it and classifies the reply. The
 * Attempt that comes back has an empty err on success; otherwise its retryable flag decides
 * whether the loop may go on. Signing sits inside the loop, so each try asks the provider for
 * credentials again and is signed with the current time. invoke wraps every failure it returns in
 * the operation's form.
 */
#include "storage/call.hpp"

#include <fmt/format.h>

#include <random>

#include "storage/s3errors.hpp"
#include "storage/s3xml.hpp"
#include "storage/sigv4.hpp"

namespace bucketdesk::storage {

namespace net = boost::asio;

namespace {

constexpr std::string_view kEmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kUserAgent = "bucketdesk";

// The attempt once the context has ended: it fails with the context's error.
Attempt canceledAttempt(const Context& ctx) {
  Attempt a;
  a.err = canceledError(ctx.err());
  a.canceled = true;
  return a;
}

class HTTPTransport final : public Transport {
 public:
  explicit HTTPTransport(http::ClientOptions o) : client_(std::move(o)) {}
  awaitable<Result<std::unique_ptr<http::Response>>> send(const Context& ctx, const http::OutgoingRequest& req) override {
    return client_.send(ctx, req);
  }

 private:
  http::Client client_;
};

}  // namespace

CallRunner::CallRunner(S3ClientOptions o) : opts_(std::move(o)) {
  std::string url = opts_.endpoint.empty() ? defaultEndpointURL(opts_.region) : opts_.endpoint;
  auto ep = parseEndpoint(url);
  if (ep.ok())
    endpoint_ = std::move(ep.value);
  else
    endpointErr_ = Error::wrap(fmt::format("failed to resolve service endpoint, {}", ep.err.text()), ep.err);
  // The CA bundle and proxy are applied only to the client made here; a transport given in the
  // options is used as it is.
  if (!opts_.transport) {
    http::ClientOptions ho;
    ho.caBundle = opts_.caBundle;
    ho.proxy = opts_.proxy;
    opts_.transport = std::make_shared<HTTPTransport>(std::move(ho));
  }
  // options() hands out the adjusted value, so a 0 or negative setting reads as 1 there too.
  if (opts_.maxAttempts < 1) opts_.maxAttempts = 1;
}

Error bodyError(const Context& ctx, std::string_view op, const Error& e) {
  // Once the context has ended, the read error is dropped and the cancellation is reported in its
  // place.
  if (ctx.done()) return operationError(op, canceledError(ctx.err()));
  return operationError(op, Error::wrap(fmt::format("failed to read response body, {}", e.text()), e));
}

std::chrono::nanoseconds CallRunner::backoff(int failed) {
  if (opts_.backoff) return opts_.backoff(failed);
  // One generator per thread, seeded on first use, so concurrent calls need no lock around it.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return retryDelay(failed, rng);
}

http::OutgoingRequest CallRunner::build(const Call& c, const Credentials& creds) {
  Target t = resolveTarget(endpoint_, c.bucket, c.key, opts_.usePathStyle);
  sigv4::Request sr;
  sr.method = c.method;
  // The request target below reuses this same string: the path sent must match the path signed, or
  // the service refuses the signature.
  sr.canonicalURI = t.canonicalURI;
  sr.query = c.query;
  sr.headers.emplace_back("host", t.hostHeader);
  sr.headers.emplace_back("user-agent", kUserAgent);
  for (auto& h : c.headers) sr.headers.push_back(h);
  // Large bodies are not hashed a second time: their CRC32 rides along.
  sr.payloadHash = c.hasRange ? "UNSIGNED-PAYLOAD"
                   : c.bytes.empty() ? std::string(kEmptySHA256)
                                     : sigv4::hexSHA256(c.bytes);
  // Method, query, headers and payload hash must all be in place before this call, and the headers
  // are moved out of sr only after it.
  sigv4::sign(sr, creds, opts_.region, "s3", opts_.clock ? opts_.clock() : std::chrono::system_clock::now());

  http::OutgoingRequest out;
  out.method = c.method;
  out.scheme = t.scheme;
  out.host = t.connectHost;
  out.port = t.port;
  out.target = t.canonicalURI;
  // The query is held decoded and is encoded here. For example, prefix="" with max-keys="5"
  // becomes "?prefix=&max-keys=5", while an empty uploads gives just "?uploads".
  if (!c.query.empty()) {
    out.target += '?';
    bool first = true;
    for (auto& [k, v] : c.query) {
      if (!first) out.target += '&';
      first = false;
      out.target += sigv4::uriEncode(k, true);
      // "?uploads" is a bare sub-resource; every other parameter keeps its "=".
      if (!((k == "uploads" || k == "delete") && v.empty())) out.target += '=' + sigv4::uriEncode(v, true);
    }
  }
  out.headers = std::move(sr.headers);
  if (c.hasRange) {
    out.bodyLength = c.range.length;
    // Copied so that the closure does not refer to the Call. The source pointer inside is still
    // borrowed, so the ByteSource must outlive the send.
    BodyRange r = c.range;
    out.body = [r](int64_t off, std::span<char> scratch) -> Result<std::span<const char>> {
      // `off` counts from the start of the range, not of the source. With offset 100 and length
      // 10, off 8 and a 4-byte scratch leave 2 bytes, read at 108; off 10 returns an empty span,
      // the end of the body.
      int64_t left = r.length - off;
      if (left <= 0) return {{}, Error()};
      if (static_cast<int64_t>(scratch.size()) > left) scratch = scratch.first(static_cast<size_t>(left));
      return r.source->readAt(r.offset + off, scratch);
    };
  } else if (!c.bytes.empty()) {
    out.bodyLength = static_cast<int64_t>(c.bytes.size());
    out.body = http::stringBody(c.bytes);
  }
  return out;
}

// One attempt: sign, send, and sort the reply into success or a failure.
awaitable<Attempt> CallRunner::attempt(const Context& ctx, const Call& c, bool bodyMayHoldError) {
  Attempt a;
  auto creds = co_await opts_.credentials->retrieve(ctx);
  // The context is checked after each wait and before the result is looked at, so a failure caused
  // by cancellation comes back as canceled and is not retried.
  if (ctx.done()) co_return canceledAttempt(ctx);
  // retryable stays false here, so a credentials failure ends the call on this try.
  if (!creds.ok()) {
    a.err = Error::wrap(fmt::format("failed to retrieve credentials, {}", creds.err.text()), creds.err);
    co_return a;
  }
  http::OutgoingRequest req = build(c, creds.value);
  auto r = co_await opts_.transport->send(ctx, req);
  if (ctx.done()) co_return canceledAttempt(ctx);
  if (!r.ok()) {
    a.err = sendFailedError(r.err);
    a.retryable = true;
    co_return a;
  }
  auto& resp = r.value;
  int status = resp->status;
  // On this path the body is left unread for the caller. A 304 that the call does not accept goes
  // on below as a failure.
  if ((status >= 200 && status < 300 && !bodyMayHoldError) || (status == 304 && c.acceptNotModified)) {
    a.resp = std::move(resp);
    co_return a;
  }
  auto body = co_await resp->readAll(kSmallBodyLimit);
  if (ctx.done()) co_return canceledAttempt(ctx);
  if (!body.ok()) {
    a.err = Error::wrap(fmt::format("failed to read response body, {}", body.err.text()), body.err);
    a.retryable = true;
    co_return a;
  }
  ErrorDocument doc;
  // A 2xx status gets this far only with bodyMayHoldError set.
  if (status >= 200 && status < 300) {
    auto reply = parseCompleteMultipartUploadReply(body.value);
    // A reply that cannot be parsed is final, unlike one that could not be read to its end.
    if (!reply.ok()) {
      a.err = reply.err;
      co_return a;
    }
    // resp stays null on this success, as its body has already been consumed.
    if (!reply.value.error) co_return a;  // success; nothing more to read
    doc = *reply.value.error;
  } else {
    doc = parseErrorDocument(body.value);
    // A HEAD reply has no body to name the failure.
    if (!doc.code && c.method == "HEAD" && status == 404) doc.code = "NotFound";
    // Nor may a refused condition or an unknown condition header, which a conditional
    // call acts on.
    if (!doc.code && c.conditional && status == 412) doc.code = "PreconditionFailed";
    if (!doc.code && c.conditional && status == 501) doc.code = "NotImplemented";
  }
  // The response headers take precedence; the ids in the error document are the fallback, then "".
  std::string reqId = resp->header("x-amz-request-id").value_or(doc.requestId.value_or(""));
  std::string hostId = resp->header("x-amz-id-2").value_or(doc.hostId.value_or(""));
  a.err = serviceError(c.op, status, reqId, hostId, doc.code, doc.message);
  // Either the status or the error code is enough, so an error named inside a 2xx reply can still
  // be retried.
  a.retryable = isRetryableStatus(status) || (doc.code && isRetryableCode(*doc.code));
  co_return a;
}

awaitable<Attempt> CallRunner::invoke(const Context& ctx, const Call& c, bool bodyMayHoldError) {
  Attempt a;
  if (endpointErr_) {
    a.err = operationError(c.op, endpointErr_);
    co_return a;
  }
  // n is the number of the current try. With maxAttempts 3, failures 1 and 2 are followed by
  // backoff(1) and backoff(2), and failure 3 returns at once without sleeping.
  for (int n = 1;; ++n) {
    if (ctx.done()) {
      a.err = operationError(c.op, canceledError(ctx.err()));
      co_return a;
    }
    a = co_await attempt(ctx, c, bodyMayHoldError);
    if (!a.err) co_return a;
    if (!a.retryable) {
      a.err = operationError(c.op, a.err);
      co_return a;
    }
    if (n >= opts_.maxAttempts) {
      a.err = operationError(c.op, maxAttemptsError(n, a.err));
      co_return a;
    }
    // An error from the sleep means the wait was cut short; it replaces the failure of the last
    // attempt.
    if (Error e = co_await ctx.sleep(backoff(n))) {
      a.err = operationError(c.op, requestCanceledError(e));
      co_return a;
    }
  }
}

}  // namespace bucketdesk::storage
