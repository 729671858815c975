#include "storage/client.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <openssl/evp.h>
#include <random>

#include "storage/checksum.hpp"
#include "storage/endpoint.hpp"
#include "storage/s3errors.hpp"
#include "storage/s3xml.hpp"
#include "storage/sigv4.hpp"
#include "text/encoding.hpp"
#include "text/log.hpp"

namespace bucketdesk::storage {

namespace net = boost::asio;

namespace {

constexpr std::string_view kEmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr size_t kSmallBodyLimit = 1 << 20;   // error documents and small replies
constexpr size_t kListBodyLimit = 64 << 20;   // a ListObjectsV2 page
constexpr const char* kUserAgent = "bucketdesk";

class HTTPTransport final : public Transport {
 public:
  explicit HTTPTransport(http::ClientOptions o) : client_(std::move(o)) {}
  awaitable<Result<std::unique_ptr<http::Response>>> send(const Context& ctx, const http::OutgoingRequest& req) override {
    return client_.send(ctx, req);
  }

 private:
  http::Client client_;
};

// One operation's request, before addressing and signing.
struct Call {
  std::string_view op;
  std::string method;
  std::string bucket, key;
  std::vector<std::pair<std::string, std::string>> query;  // decoded
  std::vector<std::pair<std::string, std::string>> headers;
  // Body: either bytes held here, or a range of a ByteSource.
  std::string bytes;
  BodyRange range;
  bool hasRange = false;
  bool acceptNotModified = false;  // a 304 is a reply, not a failure
};

// The outcome of one attempt.
struct Attempt {
  std::unique_ptr<http::Response> resp;  // a 2xx reply, body unread
  Error err;
  bool retryable = false;
  bool canceled = false;  // err is the context's "canceled, ..." form
};

class GetObjectBody final : public ObjectBody {
 public:
  GetObjectBody(std::unique_ptr<http::Response> r, std::optional<ResponseChecksum> sum)
      : resp_(std::move(r)), sum_(std::move(sum)) {
    if (sum_) ck_ = makeChecksummer(sum_->algorithm);
  }
  ~GetObjectBody() override { close(); }

  awaitable<std::pair<size_t, Error>> read(net::mutable_buffer buf) override {
    if (!resp_) co_return std::pair<size_t, Error>{0, Error::make("read on closed body")};
    if (finished_) co_return std::pair<size_t, Error>{0, finalErr_};
    auto [n, err] = co_await resp_->read(buf);
    if (err) {
      finished_ = true;
      finalErr_ = err;
      co_return std::pair<size_t, Error>{0, err};
    }
    if (n > 0) {
      if (ck_) ck_->update(buf.data(), n);
      co_return std::pair<size_t, Error>{n, Error()};
    }
    finished_ = true;
    if (ck_) {
      std::string actual = ck_->base64();
      if (actual != sum_->expected) finalErr_ = checksumMismatchError(sum_->algorithm, sum_->expected, actual);
    }
    co_return std::pair<size_t, Error>{0, finalErr_};
  }

  void close() override {
    if (resp_) resp_->close();
  }

 private:
  std::unique_ptr<http::Response> resp_;
  std::optional<ResponseChecksum> sum_;
  std::unique_ptr<Checksummer> ck_;
  bool finished_ = false;
  Error finalErr_;
};

class S3ClientImpl final : public S3Client {
 public:
  explicit S3ClientImpl(S3ClientOptions o) : opts_(std::move(o)) {
    std::string url = opts_.endpoint.empty() ? defaultEndpointURL(opts_.region) : opts_.endpoint;
    auto ep = parseEndpoint(url);
    if (ep.ok())
      endpoint_ = std::move(ep.value);
    else
      endpointErr_ = Error::wrap(fmt::format("failed to resolve service endpoint, {}", ep.err.text()), ep.err);
    if (!opts_.transport) {
      http::ClientOptions ho;
      ho.caBundle = opts_.caBundle;
      ho.proxy = opts_.proxy;
      opts_.transport = std::make_shared<HTTPTransport>(std::move(ho));
    }
    if (opts_.maxAttempts < 1) opts_.maxAttempts = 1;
  }

  awaitable<Result<ListObjectsV2Output>> listObjectsV2(const Context& ctx, const ListObjectsV2Input& in) override {
    using R = Result<ListObjectsV2Output>;
    Call c{"ListObjectsV2", "GET", in.bucket, ""};
    c.query.emplace_back("list-type", "2");
    if (in.prefix) c.query.emplace_back("prefix", *in.prefix);
    if (in.continuationToken) c.query.emplace_back("continuation-token", *in.continuationToken);
    if (in.delimiter) c.query.emplace_back("delimiter", *in.delimiter);
    if (in.maxKeys) c.query.emplace_back("max-keys", std::to_string(*in.maxKeys));
    auto a = co_await invoke(ctx, c);
    if (a.err) co_return R{{}, a.err};
    auto body = co_await a.resp->readAll(kListBodyLimit);
    if (!body.ok()) co_return R{{}, bodyError(ctx, c.op, body.err)};
    auto out = parseListObjectsV2(body.value);
    if (!out.ok()) co_return R{{}, operationError(c.op, out.err)};
    co_return out;
  }

  awaitable<Error> putObject(const Context& ctx, const PutObjectInput& in) override {
    Call c{"PutObject", "PUT", in.bucket, in.key};
    if (in.contentType) c.headers.emplace_back("content-type", *in.contentType);
    c.range = in.body;
    c.hasRange = true;
    if (opts_.requestChecksumWhenSupported)
      if (Error e = addCRC32(c)) co_return operationError(c.op, e);
    co_return co_await simple(ctx, c);
  }

  awaitable<Result<std::string>> createMultipartUpload(const Context& ctx,
                                                       const CreateMultipartUploadInput& in) override {
    using R = Result<std::string>;
    Call c{"CreateMultipartUpload", "POST", in.bucket, in.key};
    c.query.emplace_back("uploads", "");
    if (in.contentType) c.headers.emplace_back("content-type", *in.contentType);
    for (const auto& h : in.headers) c.headers.push_back(h);
    if (in.checksumCRC32) c.headers.emplace_back("x-amz-checksum-algorithm", "CRC32");
    auto a = co_await invoke(ctx, c);
    if (a.err) co_return R{{}, a.err};
    auto body = co_await a.resp->readAll(kSmallBodyLimit);
    if (!body.ok()) co_return R{{}, bodyError(ctx, c.op, body.err)};
    auto id = parseInitiateMultipartUpload(body.value);
    if (!id.ok()) co_return R{{}, operationError(c.op, id.err)};
    co_return id;
  }

  awaitable<Result<CompletedPart>> uploadPart(const Context& ctx, const UploadPartInput& in) override {
    using R = Result<CompletedPart>;
    Call c{"UploadPart", "PUT", in.bucket, in.key};
    c.query.emplace_back("partNumber", std::to_string(in.partNumber));
    c.query.emplace_back("uploadId", in.uploadId);
    c.range = in.body;
    c.hasRange = true;
    if (Error e = addCRC32(c)) co_return R{{}, operationError(c.op, e)};
    auto a = co_await invoke(ctx, c);
    if (a.err) co_return R{{}, a.err};
    CompletedPart p;
    p.partNumber = in.partNumber;
    p.etag = a.resp->header("etag").value_or("");
    p.checksumCRC32 = a.resp->header("x-amz-checksum-crc32").value_or("");
    auto body = co_await a.resp->readAll(kSmallBodyLimit);
    if (!body.ok()) co_return R{{}, bodyError(ctx, c.op, body.err)};
    co_return R{std::move(p), Error()};
  }

  awaitable<Error> completeMultipartUpload(const Context& ctx, const CompleteMultipartUploadInput& in) override {
    Call c{"CompleteMultipartUpload", "POST", in.bucket, in.key};
    c.query.emplace_back("uploadId", in.uploadId);
    c.headers.emplace_back("content-type", "application/xml");
    c.bytes = completeMultipartUploadBody(in.parts);
    // The reply is 200 as soon as the service starts the work; an error may
    // still come in its body, and is then handled like any service error.
    co_return co_await simple(ctx, c, true);
  }

  awaitable<Error> abortMultipartUpload(const Context& ctx, const AbortMultipartUploadInput& in) override {
    Call c{"AbortMultipartUpload", "DELETE", in.bucket, in.key};
    c.query.emplace_back("uploadId", in.uploadId);
    co_return co_await simple(ctx, c);
  }

  awaitable<Result<GetObjectOutput>> getObject(const Context& ctx, const ObjectInput& in) override {
    GetObjectInput g;
    g.bucket = in.bucket;
    g.key = in.key;
    co_return co_await getObjectWith(ctx, g);
  }

  awaitable<Result<GetObjectOutput>> getObjectWith(const Context& ctx, const GetObjectInput& in) override {
    using R = Result<GetObjectOutput>;
    Call c{"GetObject", "GET", in.bucket, in.key};
    if (opts_.responseChecksumWhenSupported) c.headers.emplace_back("x-amz-checksum-mode", "ENABLED");
    if (in.range) c.headers.emplace_back("range", *in.range);
    if (in.ifMatch) c.headers.emplace_back("if-match", *in.ifMatch);
    if (in.ifNoneMatch) c.headers.emplace_back("if-none-match", *in.ifNoneMatch);
    if (in.ifModifiedSince) c.headers.emplace_back("if-modified-since", *in.ifModifiedSince);
    c.acceptNotModified = in.ifNoneMatch || in.ifModifiedSince;
    auto a = co_await invoke(ctx, c);
    if (a.err) co_return R{{}, a.err};
    GetObjectOutput out;
    out.etag = a.resp->header("etag");
    out.lastModified = a.resp->header("last-modified");
    if (a.resp->status == 304) {
      out.notModified = true;
      a.resp->close();
      co_return R{std::move(out), Error()};
    }
    out.contentType = a.resp->header("content-type");
    out.contentLength = a.resp->contentLength();
    out.partial = a.resp->status == 206;
    if (out.partial) out.contentRange = a.resp->header("content-range");
    std::optional<ResponseChecksum> sum;
    // A range cannot be checked against the whole object's checksum.
    if (opts_.responseChecksumWhenSupported && !out.partial) {
      std::string warning;
      http::Response* r = a.resp.get();
      sum = selectResponseChecksum([r](std::string_view h) { return r->header(h); }, &warning);
      if (!sum && !warning.empty()) sdkWarn(warning);
    }
    out.body = std::make_unique<GetObjectBody>(std::move(a.resp), std::move(sum));
    co_return R{std::move(out), Error()};
  }

  awaitable<Error> deleteObject(const Context& ctx, const ObjectInput& in) override {
    Call c{"DeleteObject", "DELETE", in.bucket, in.key};
    co_return co_await simple(ctx, c);
  }

  awaitable<Result<ListPartsOutput>> listParts(const Context& ctx, const ListPartsInput& in) override {
    using R = Result<ListPartsOutput>;
    Call c{"ListParts", "GET", in.bucket, in.key};
    if (in.partNumberMarker) c.query.emplace_back("part-number-marker", std::to_string(*in.partNumberMarker));
    c.query.emplace_back("uploadId", in.uploadId);
    auto a = co_await invoke(ctx, c);
    if (a.err) co_return R{{}, a.err};
    auto body = co_await a.resp->readAll(kListBodyLimit);
    if (!body.ok()) co_return R{{}, bodyError(ctx, c.op, body.err)};
    auto out = parseListParts(body.value);
    if (!out.ok()) co_return R{{}, operationError(c.op, out.err)};
    co_return out;
  }

  awaitable<Result<DeleteObjectsOutput>> deleteObjects(const Context& ctx, const DeleteObjectsInput& in) override {
    using R = Result<DeleteObjectsOutput>;
    Call c{"DeleteObjects", "POST", in.bucket, ""};
    c.query.emplace_back("delete", "");
    c.bytes = deleteObjectsBody(in.keys);
    c.headers.emplace_back("content-type", "application/xml");
    // The service insists on an integrity check of this body; Content-MD5 is
    // the one every S3-compatible store knows.
    c.headers.emplace_back("content-md5", md5Base64(c.bytes));
    auto a = co_await invoke(ctx, c);
    if (a.err) co_return R{{}, a.err};
    auto body = co_await a.resp->readAll(kListBodyLimit);
    if (!body.ok()) co_return R{{}, bodyError(ctx, c.op, body.err)};
    auto out = parseDeleteObjectsResult(body.value);
    if (!out.ok()) co_return R{{}, operationError(c.op, out.err)};
    co_return out;
  }

  awaitable<Error> copyObject(const Context& ctx, const CopyObjectInput& in) override {
    Call c{"CopyObject", "PUT", in.bucket, in.key};
    c.headers.emplace_back("x-amz-copy-source", copySource(in.bucket, in.sourceKey));
    c.headers.emplace_back("x-amz-metadata-directive", "COPY");
    auto r = co_await copyCall(ctx, c);
    co_return r.err;
  }

  awaitable<Result<CompletedPart>> uploadPartCopy(const Context& ctx, const UploadPartCopyInput& in) override {
    using R = Result<CompletedPart>;
    Call c{"UploadPartCopy", "PUT", in.bucket, in.key};
    c.query.emplace_back("partNumber", std::to_string(in.partNumber));
    c.query.emplace_back("uploadId", in.uploadId);
    c.headers.emplace_back("x-amz-copy-source", copySource(in.bucket, in.sourceKey));
    c.headers.emplace_back("x-amz-copy-source-range", fmt::format("bytes={}-{}", in.first, in.last));
    auto r = co_await copyCall(ctx, c);
    if (r.err) co_return R{{}, r.err};
    co_return R{CompletedPart{in.partNumber, std::move(r.value), ""}, Error()};
  }

  awaitable<Result<HeadObjectOutput>> headObject(const Context& ctx, const ObjectInput& in) override {
    using R = Result<HeadObjectOutput>;
    Call c{"HeadObject", "HEAD", in.bucket, in.key};
    auto a = co_await invoke(ctx, c);
    if (a.err) co_return R{{}, a.err};
    HeadObjectOutput out;
    if (auto v = a.resp->header("content-length")) {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      if (ec == std::errc() && end == v->data() + v->size() && n >= 0) out.contentLength = n;
    }
    out.contentType = a.resp->header("content-type");
    for (const char* name : {"cache-control", "content-disposition", "content-encoding", "content-language", "expires"})
      if (auto v = a.resp->header(name)) out.metadataHeaders.emplace_back(name, std::move(*v));
    for (auto& h : a.resp->headersWithPrefix("x-amz-meta-")) out.metadataHeaders.push_back(std::move(h));
    a.resp->close();
    co_return R{std::move(out), Error()};
  }

 private:
  Error addCRC32(Call& c) {
    if (!c.range.source && c.range.length > 0) return Error::make("request body has no source");
    if (c.range.length == 0) {
      c.headers.emplace_back("x-amz-checksum-crc32", crc32Base64(std::span<const char>()));
    } else {
      auto sum = crc32Base64(*c.range.source, c.range.offset, c.range.length);
      if (!sum.ok()) return Error::wrap(fmt::format("compute checksum: {}", sum.err.text()), sum.err);
      c.headers.emplace_back("x-amz-checksum-crc32", std::move(sum.value));
    }
    c.headers.emplace_back("x-amz-sdk-checksum-algorithm", "CRC32");
    return Error();
  }

  static std::string md5Base64(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr);
    return text::base64Encode({reinterpret_cast<const char*>(md), len});
  }

  // "bucket/key", the key percent-encoded with its slashes kept.
  static std::string copySource(std::string_view bucket, std::string_view key) {
    return sigv4::uriEncode(bucket, true) + "/" + sigv4::uriEncode(key, false);
  }

  // A copy's reply: 200 with a result naming the ETag, or with an error document.
  awaitable<Result<std::string>> copyCall(const Context& ctx, const Call& c) {
    using R = Result<std::string>;
    auto a = co_await invoke(ctx, c);
    if (a.err) co_return R{{}, a.err};
    auto body = co_await a.resp->readAll(kSmallBodyLimit);
    if (!body.ok()) co_return R{{}, bodyError(ctx, c.op, body.err)};
    auto reply = parseCopyReply(body.value);
    if (!reply.ok()) co_return R{{}, operationError(c.op, reply.err)};
    if (reply.value.error) {
      const ErrorDocument& doc = *reply.value.error;
      co_return R{{}, operationError(c.op, serviceError(c.op, a.resp->status, doc.requestId.value_or(""),
                                                        doc.hostId.value_or(""), doc.code, doc.message))};
    }
    co_return R{std::move(reply.value.etag), Error()};
  }

  // A reply body that could not be read to its end.
  static Error bodyError(const Context& ctx, std::string_view op, const Error& e) {
    if (ctx.done()) return operationError(op, canceledError(ctx.err()));
    return operationError(op, Error::wrap(fmt::format("failed to read response body, {}", e.text()), e));
  }

  // Operations whose reply carries nothing the caller needs.
  awaitable<Error> simple(const Context& ctx, const Call& c, bool bodyMayHoldError = false) {
    auto a = co_await invoke(ctx, c, bodyMayHoldError);
    if (a.err) co_return a.err;
    if (a.resp) {
      auto body = co_await a.resp->readAll(kSmallBodyLimit);
      if (!body.ok()) co_return bodyError(ctx, c.op, body.err);
    }
    co_return Error();
  }

  std::chrono::nanoseconds backoff(int failed) {
    if (opts_.backoff) return opts_.backoff(failed);
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return retryDelay(failed, rng);
  }

  http::OutgoingRequest build(const Call& c, const Credentials& creds) {
    Target t = resolveTarget(endpoint_, c.bucket, c.key, opts_.usePathStyle);
    sigv4::Request sr;
    sr.method = c.method;
    sr.canonicalURI = t.canonicalURI;
    sr.query = c.query;
    sr.headers.emplace_back("host", t.hostHeader);
    sr.headers.emplace_back("user-agent", kUserAgent);
    for (auto& h : c.headers) sr.headers.push_back(h);
    // Large bodies are not hashed a second time: their CRC32 rides along.
    sr.payloadHash = c.hasRange ? "UNSIGNED-PAYLOAD"
                     : c.bytes.empty() ? std::string(kEmptySHA256)
                                       : sigv4::hexSHA256(c.bytes);
    sigv4::sign(sr, creds, opts_.region, "s3", opts_.clock ? opts_.clock() : std::chrono::system_clock::now());

    http::OutgoingRequest out;
    out.method = c.method;
    out.scheme = t.scheme;
    out.host = t.connectHost;
    out.port = t.port;
    out.target = t.canonicalURI;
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
      BodyRange r = c.range;
      out.body = [r](int64_t off, std::span<char> scratch) -> Result<std::span<const char>> {
        int64_t left = r.length - off;
        if (left <= 0) return {{}, Error()};
        if (static_cast<int64_t>(scratch.size()) > left) scratch = scratch.first(static_cast<size_t>(left));
        return r.source->readAt(r.offset + off, scratch);
      };
    } else if (!c.bytes.empty()) {
      out.bodyLength = static_cast<int64_t>(c.bytes.size());
      const std::string* b = &c.bytes;
      out.body = [b](int64_t off, std::span<char> scratch) -> Result<std::span<const char>> {
        size_t o = static_cast<size_t>(off);
        return {std::span<const char>(b->data() + o, std::min(scratch.size(), b->size() - o)), Error()};
      };
    }
    return out;
  }

  // One attempt: sign, send, and sort the reply into success or a failure.
  awaitable<Attempt> attempt(const Context& ctx, const Call& c, bool bodyMayHoldError) {
    Attempt a;
    auto creds = co_await opts_.credentials->retrieve(ctx);
    if (ctx.done()) {
      a.err = canceledError(ctx.err());
      a.canceled = true;
      co_return a;
    }
    if (!creds.ok()) {
      a.err = Error::wrap(fmt::format("failed to retrieve credentials, {}", creds.err.text()), creds.err);
      co_return a;
    }
    http::OutgoingRequest req = build(c, creds.value);
    auto r = co_await opts_.transport->send(ctx, req);
    if (ctx.done()) {
      a.err = canceledError(ctx.err());
      a.canceled = true;
      co_return a;
    }
    if (!r.ok()) {
      a.err = sendFailedError(r.err);
      a.retryable = true;
      co_return a;
    }
    auto& resp = r.value;
    int status = resp->status;
    if ((status >= 200 && status < 300 && !bodyMayHoldError) || (status == 304 && c.acceptNotModified)) {
      a.resp = std::move(resp);
      co_return a;
    }
    auto body = co_await resp->readAll(kSmallBodyLimit);
    if (ctx.done()) {
      a.err = canceledError(ctx.err());
      a.canceled = true;
      co_return a;
    }
    if (!body.ok()) {
      a.err = Error::wrap(fmt::format("failed to read response body, {}", body.err.text()), body.err);
      a.retryable = true;
      co_return a;
    }
    ErrorDocument doc;
    if (status >= 200 && status < 300) {
      auto reply = parseCompleteMultipartUploadReply(body.value);
      if (!reply.ok()) {
        a.err = reply.err;
        co_return a;
      }
      if (!reply.value.error) co_return a;  // success; nothing more to read
      doc = *reply.value.error;
    } else {
      doc = parseErrorDocument(body.value);
      // A HEAD reply has no body to name the failure.
      if (!doc.code && c.method == "HEAD" && status == 404) doc.code = "NotFound";
    }
    std::string reqId = resp->header("x-amz-request-id").value_or(doc.requestId.value_or(""));
    std::string hostId = resp->header("x-amz-id-2").value_or(doc.hostId.value_or(""));
    a.err = serviceError(c.op, status, reqId, hostId, doc.code, doc.message);
    a.retryable = isRetryableStatus(status) || (doc.code && isRetryableCode(*doc.code));
    co_return a;
  }

  awaitable<Attempt> invoke(const Context& ctx, const Call& c, bool bodyMayHoldError = false) {
    Attempt a;
    if (endpointErr_) {
      a.err = operationError(c.op, endpointErr_);
      co_return a;
    }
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
      if (Error e = co_await ctx.sleep(backoff(n))) {
        a.err = operationError(c.op, requestCanceledError(e));
        co_return a;
      }
    }
  }

  S3ClientOptions opts_;
  S3Endpoint endpoint_;
  Error endpointErr_;
};

}  // namespace

awaitable<Result<ListPartsOutput>> S3Client::listParts(const Context&, const ListPartsInput&) {
  co_return Result<ListPartsOutput>{{}, operationError("ListParts", Error::make("not supported by this client"))};
}

std::shared_ptr<S3Client> makeS3Client(const S3ClientOptions& opts) { return std::make_shared<S3ClientImpl>(opts); }

}  // namespace bucketdesk::storage
