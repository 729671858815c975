/*
 * Turns each typed S3 operation into a Call (method, bucket, key, query, headers, body), sends it
 * through one CallRunner and converts the reply into the operation's result. Operations with an
 * XML reply end in parsedReply, copies in copyCall, and those whose reply is of no use to the
 * caller in simple. A GetObject body is not read here: the reply is handed to a streaming wrapper
 * that compares the checksum once the last byte has passed. Writes and reads share what the first
 * checksummed write taught about the store, which decides whether later writes add Content-MD5 and
 * how often reads warn.
 */
#include "storage/client.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <atomic>
#include <charconv>

#include "storage/call.hpp"
#include "storage/checksum.hpp"
#include "storage/s3errors.hpp"
#include "storage/s3xml.hpp"
#include "storage/sigv4.hpp"
#include "text/encoding.hpp"
#include "text/log.hpp"

namespace bucketdesk::storage {

namespace net = boost::asio;

namespace {

// A GetObject reply's body, checked against the whole-object checksum at its end.
class GetObjectBody final : public ObjectBody {
 public:
  GetObjectBody(std::unique_ptr<http::Response> r, std::optional<ResponseChecksum> sum)
      : resp_(std::move(r)), sum_(std::move(sum)) {
    // Uses the member, as the parameter has been moved from by now. Without a checksum ck_ stays
    // null and the body passes through unchecked.
    if (sum_) ck_ = makeChecksummer(sum_->algorithm);
  }
  // A caller that drops the body half-read still gets its reply closed.
  ~GetObjectBody() override { close(); }

  // Gives n > 0 with data, then 0 without an error at a good end, or 0 with the error. Data is
  // handed out before the checksum is known, so a caller may rely on the object only after the
  // final read has returned 0 and no error.
  awaitable<Result<size_t>> read(net::mutable_buffer buf) override {
    if (!resp_) co_return Result<size_t>{0, Error::make("read on closed body")};
    // The outcome sticks: reads after the end or after a failure repeat it without touching the
    // reply or the digest again.
    if (finished_) co_return Result<size_t>{0, finalErr_};
    auto [n, err] = co_await resp_->read(buf);
    if (err) {
      finished_ = true;
      finalErr_ = err;
      co_return Result<size_t>{0, err};
    }
    if (n > 0) {
      // Just the n bytes received are hashed; the rest of the buffer is not part of the body.
      if (ck_) ck_->update(buf.data(), n);
      co_return Result<size_t>{n, Error()};
    }
    // Zero bytes without an error mean the end of the body, so the digest now covers all of it and
    // can be compared.
    finished_ = true;
    if (ck_) {
      std::string actual = ck_->base64();
      if (actual != sum_->expected) finalErr_ = checksumMismatchError(sum_->algorithm, sum_->expected, actual);
    }
    co_return Result<size_t>{0, finalErr_};
  }

  // Runs again from the destructor after an explicit call, so closing the reply twice has to be
  // harmless.
  void close() override {
    if (resp_) resp_->close();
  }

 private:
  std::unique_ptr<http::Response> resp_;
  std::optional<ResponseChecksum> sum_;
  // Created only when sum_ holds a value, which is why read uses sum_ after testing ck_ alone.
  std::unique_ptr<Checksummer> ck_;
  bool finished_ = false;
  Error finalErr_;
};

class S3ClientImpl final : public S3Client {
 public:
  explicit S3ClientImpl(S3ClientOptions o) : runner_(std::move(o)) {}

  awaitable<Result<ListObjectsV2Output>> listObjectsV2(const Context& ctx, const ListObjectsV2Input& in) override {
    Call c{"ListObjectsV2", "GET", in.bucket, ""};
    c.query.emplace_back("list-type", "2");
    // A set but empty optional still adds its parameter; only an unset one leaves it out.
    if (in.prefix) c.query.emplace_back("prefix", *in.prefix);
    if (in.continuationToken) c.query.emplace_back("continuation-token", *in.continuationToken);
    if (in.delimiter) c.query.emplace_back("delimiter", *in.delimiter);
    if (in.maxKeys) c.query.emplace_back("max-keys", std::to_string(*in.maxKeys));
    co_return co_await parsedReply(ctx, c, kListBodyLimit, parseListObjectsV2);
  }

  awaitable<Error> putObject(const Context& ctx, const PutObjectInput& in) override {
    Call c{"PutObject", "PUT", in.bucket, in.key};
    if (in.contentType) c.headers.emplace_back("content-type", *in.contentType);
    c.range = in.body;
    c.hasRange = true;
    const bool crc = runner_.options().requestChecksumWhenSupported;
    // The range is read here for its sums before the request is sent from the same range, so the
    // source must give the same bytes each time. An error at this point means nothing was sent.
    if (Error e = addBodySums(c, crc)) co_return operationError(c.op, e);
    auto a = co_await runner_.invoke(ctx, c);
    if (a.err) co_return a.err;
    // Only a write that carried a CRC32 says anything about the store: without one, a missing echo
    // would be no evidence.
    if (crc) learnChecksumEcho(*a.resp);
    // Nothing in the body is used, but a failure while reading it still fails the put.
    auto body = co_await a.resp->readAll(kSmallBodyLimit);
    if (!body.ok()) co_return bodyError(ctx, c.op, body.err);
    co_return Error();
  }

  awaitable<Result<std::string>> createMultipartUpload(const Context& ctx,
                                                       const CreateMultipartUploadInput& in) override {
    Call c{"CreateMultipartUpload", "POST", in.bucket, in.key};
    c.query.emplace_back("uploads", "");
    if (in.contentType) c.headers.emplace_back("content-type", *in.contentType);
    for (const auto& h : in.headers) c.headers.push_back(h);
    // Announces the algorithm of the checksums that uploadPart puts on each part.
    if (in.checksumCRC32) c.headers.emplace_back("x-amz-checksum-algorithm", "CRC32");
    co_return co_await parsedReply(ctx, c, kSmallBodyLimit, parseInitiateMultipartUpload);
  }

  awaitable<Result<CompletedPart>> uploadPart(const Context& ctx, const UploadPartInput& in) override {
    using R = Result<CompletedPart>;
    Call c{"UploadPart", "PUT", in.bucket, in.key};
    c.query.emplace_back("partNumber", std::to_string(in.partNumber));
    c.query.emplace_back("uploadId", in.uploadId);
    c.range = in.body;
    c.hasRange = true;
    if (Error e = addBodySums(c, true)) co_return R{{}, operationError(c.op, e)};
    auto a = co_await runner_.invoke(ctx, c);
    if (a.err) co_return R{{}, a.err};
    learnChecksumEcho(*a.resp);
    CompletedPart p;
    p.partNumber = in.partNumber;
    // A missing ETag or checksum becomes an empty string here, not an error.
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
    if (in.ifNoneMatch) c.headers.emplace_back("if-none-match", *in.ifNoneMatch);
    c.conditional = in.ifNoneMatch.has_value();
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
    if (runner_.options().responseChecksumWhenSupported) c.headers.emplace_back("x-amz-checksum-mode", "ENABLED");
    if (in.range) c.headers.emplace_back("range", *in.range);
    if (in.ifMatch) c.headers.emplace_back("if-match", *in.ifMatch);
    if (in.ifNoneMatch) c.headers.emplace_back("if-none-match", *in.ifNoneMatch);
    if (in.ifModifiedSince) c.headers.emplace_back("if-modified-since", *in.ifModifiedSince);
    // If-Match is left out because its failure is a 412; only the other two conditions can be
    // answered with 304.
    c.acceptNotModified = in.ifNoneMatch || in.ifModifiedSince;
    auto a = co_await runner_.invoke(ctx, c);
    if (a.err) co_return R{{}, a.err};
    GetObjectOutput out;
    out.etag = a.resp->header("etag");
    out.lastModified = a.resp->header("last-modified");
    // A 304 has no body, so the reply is closed here and out.body stays unset. Callers must test
    // notModified before they use the body.
    if (a.resp->status == 304) {
      out.notModified = true;
      a.resp->close();
      co_return R{std::move(out), Error()};
    }
    out.contentType = a.resp->header("content-type");
    out.contentLength = a.resp->contentLength();
    // Taken from the status and not from in.range: a server may ignore the range and answer 200
    // with the whole object, which can then be checked.
    out.partial = a.resp->status == 206;
    if (out.partial) out.contentRange = a.resp->header("content-range");
    std::optional<ResponseChecksum> sum;
    // A range cannot be checked against the whole object's checksum.
    if (runner_.options().responseChecksumWhenSupported && !out.partial) {
      std::string warning;
      // The headers must be looked up before a.resp is moved into the body below.
      http::Response* r = a.resp.get();
      sum = selectResponseChecksum([r](std::string_view h) { return r->header(h); }, &warning);
      if (!sum && !warning.empty()) warnUnchecked(warning);
    }
    // The body now owns the reply, which lives on after this coroutine has returned, until the
    // caller drops the body.
    out.body = std::make_unique<GetObjectBody>(std::move(a.resp), std::move(sum));
    co_return R{std::move(out), Error()};
  }

  awaitable<Error> deleteObject(const Context& ctx, const ObjectInput& in) override {
    Call c{"DeleteObject", "DELETE", in.bucket, in.key};
    co_return co_await simple(ctx, c);
  }

  awaitable<Result<ListPartsOutput>> listParts(const Context& ctx, const ListPartsInput& in) override {
    Call c{"ListParts", "GET", in.bucket, in.key};
    if (in.partNumberMarker) c.query.emplace_back("part-number-marker", std::to_string(*in.partNumberMarker));
    c.query.emplace_back("uploadId", in.uploadId);
    co_return co_await parsedReply(ctx, c, kListBodyLimit, parseListParts);
  }

  awaitable<Result<DeleteObjectsOutput>> deleteObjects(const Context& ctx, const DeleteObjectsInput& in) override {
    Call c{"DeleteObjects", "POST", in.bucket, ""};
    c.query.emplace_back("delete", "");
    // The body must be final before its MD5 is taken below.
    c.bytes = deleteObjectsBody(in.keys);
    c.headers.emplace_back("content-type", "application/xml");
    // The service insists on an integrity check of this body; Content-MD5 is
    // the one every S3-compatible store knows.
    c.headers.emplace_back("content-md5", md5Base64(c.bytes));
    co_return co_await parsedReply(ctx, c, kListBodyLimit, parseDeleteObjectsResult);
  }

  awaitable<Result<std::string>> copyObject(const Context& ctx, const CopyObjectInput& in) override {
    Call c{"CopyObject", "PUT", in.bucket, in.key};
    // Source and target are both in in.bucket, so a copy never leaves its bucket.
    c.headers.emplace_back("x-amz-copy-source", copySource(in.bucket, in.sourceKey));
    c.headers.emplace_back("x-amz-metadata-directive", "COPY");
    if (in.ifNoneMatch) c.headers.emplace_back("if-none-match", *in.ifNoneMatch);
    c.conditional = in.ifNoneMatch.has_value();
    co_return co_await copyCall(ctx, c);
  }

  awaitable<Result<CompletedPart>> uploadPartCopy(const Context& ctx, const UploadPartCopyInput& in) override {
    using R = Result<CompletedPart>;
    Call c{"UploadPartCopy", "PUT", in.bucket, in.key};
    c.query.emplace_back("partNumber", std::to_string(in.partNumber));
    c.query.emplace_back("uploadId", in.uploadId);
    c.headers.emplace_back("x-amz-copy-source", copySource(in.bucket, in.sourceKey));
    // Both ends are inclusive: a first part of 8388608 bytes is sent as bytes=0-8388607.
    c.headers.emplace_back("x-amz-copy-source-range", fmt::format("bytes={}-{}", in.first, in.last));
    if (in.sourceIfMatch) c.headers.emplace_back("x-amz-copy-source-if-match", *in.sourceIfMatch);
    c.conditional = in.sourceIfMatch.has_value();
    auto r = co_await copyCall(ctx, c);
    if (r.err) co_return R{{}, r.err};
    // The copy's reply yields just an ETag, so the part's CRC32 stays empty.
    co_return R{CompletedPart{in.partNumber, std::move(r.value), ""}, Error()};
  }

  awaitable<Result<HeadObjectOutput>> headObject(const Context& ctx, const ObjectInput& in) override {
    using R = Result<HeadObjectOutput>;
    Call c{"HeadObject", "HEAD", in.bucket, in.key};
    auto a = co_await runner_.invoke(ctx, c);
    if (a.err) co_return R{{}, a.err};
    HeadObjectOutput out;
    if (auto v = a.resp->header("content-length")) {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      // The whole value must be a non-negative number: "123" gives 123, while "12x" stops before
      // the end and leaves contentLength unset.
      if (ec == std::errc() && end == v->data() + v->size() && n >= 0) out.contentLength = n;
    }
    out.contentType = a.resp->header("content-type");
    out.etag = a.resp->header("etag");
    // copyInParts passes these headers and the x-amz-meta- ones to the new multipart upload, so
    // one missing from this list would be lost on a large copy.
    for (const char* name : {"cache-control", "content-disposition", "content-encoding", "content-language", "expires"})
      if (auto v = a.resp->header(name)) out.metadataHeaders.emplace_back(name, std::move(*v));
    for (auto& h : a.resp->headersWithPrefix("x-amz-meta-")) out.metadataHeaders.push_back(std::move(h));
    a.resp->close();
    co_return R{std::move(out), Error()};
  }

 private:
  // What the store does with the flexible checksum of a write, learnt from the first reply
  // to one that carried it: a store that checked it echoes it back.
  enum ChecksumEcho : int { echoUnknown, echoSeen, echoMissing };

  // The body's CRC32 (with `crc`) and, on a store known to ignore flexible checksums,
  // its Content-MD5, which such stores still check.
  Error addBodySums(Call& c, bool crc) {
    // Until a reply has settled the question this is false, so early writes carry the CRC32 alone.
    const bool md5 = checksumEcho_.load(std::memory_order_relaxed) == echoMissing;
    if (!crc && !md5) return Error();
    // A null source is acceptable for an empty body, whose sums are computed below without reading
    // anything.
    if (!c.range.source && c.range.length > 0) return Error::make("request body has no source");
    BodySums sums;
    if (c.range.length == 0) {
      sums.crc32 = crc32Base64(std::span<const char>());
      if (md5) sums.md5 = md5Base64("");
    } else {
      auto got = bodySums(*c.range.source, c.range.offset, c.range.length, md5);
      if (!got.ok()) return Error::wrap(fmt::format("compute checksum: {}", got.err.text()), got.err);
      sums = std::move(got.value);
    }
    // bodySums yields a CRC32 in any case; when only the MD5 is wanted it is dropped here.
    if (crc) {
      c.headers.emplace_back("x-amz-checksum-crc32", std::move(sums.crc32));
      c.headers.emplace_back("x-amz-sdk-checksum-algorithm", "CRC32");
    }
    if (sums.md5) c.headers.emplace_back("content-md5", std::move(*sums.md5));
    return Error();
  }

  void learnChecksumEcho(const http::Response& r) {
    int unknown = echoUnknown;
    // Only echoUnknown is replaced, so the first reply decides: once the state is echoSeen, a
    // later reply without the header changes nothing. Relaxed order is enough because the value
    // guards no other data.
    checksumEcho_.compare_exchange_strong(unknown, r.header("x-amz-checksum-crc32") ? echoSeen : echoMissing,
                                          std::memory_order_relaxed);
  }

  // On a store that ignores flexible checksums no read carries one, so the warning would
  // be on every read: it is written once.
  void warnUnchecked(std::string_view warning) {
    // The exchange stands last so that the flag is set only when both other tests hold. The first
    // such caller gets false back and logs; later ones get true and return. Multipart warnings,
    // and those given before the store is known to send no echo, are always written.
    if (warning == kWarnNoChecksum && checksumEcho_.load(std::memory_order_relaxed) == echoMissing &&
        warnedNoChecksum_.exchange(true, std::memory_order_relaxed))
      return;
    sdkWarn(warning);
  }

  static std::string md5Base64(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr);
    // Only the first len bytes of the buffer are the digest: 16 for MD5, which become 24 base64
    // characters.
    return text::base64Encode({reinterpret_cast<const char*>(md), len});
  }

  // "bucket/key", the key percent-encoded with its slashes kept.
  static std::string copySource(std::string_view bucket, std::string_view key) {
    // Bucket "data" and key "a b/c.txt" give "data/a%20b/c.txt".
    return sigv4::uriEncode(bucket, true) + "/" + sigv4::uriEncode(key, false);
  }

  // A copy's reply: 200 with a result naming the ETag, or with an error document.
  awaitable<Result<std::string>> copyCall(const Context& ctx, const Call& c) {
    using R = Result<std::string>;
    auto a = co_await runner_.invoke(ctx, c);
    if (a.err) co_return R{{}, a.err};
    auto body = co_await a.resp->readAll(kSmallBodyLimit);
    if (!body.ok()) co_return R{{}, bodyError(ctx, c.op, body.err)};
    auto reply = parseCopyReply(body.value);
    if (!reply.ok()) co_return R{{}, operationError(c.op, reply.err)};
    // invoke was not told that the body may hold an error, so a 200 has passed as success until
    // here. This test turns the error document into a service error with its own code, message and
    // ids.
    if (reply.value.error) {
      const ErrorDocument& doc = *reply.value.error;
      co_return R{{}, operationError(c.op, serviceError(c.op, a.resp->status, doc.requestId.value_or(""),
                                                        doc.hostId.value_or(""), doc.code, doc.message))};
    }
    co_return R{std::move(reply.value.etag), Error()};
  }

  // Operations whose reply body is read whole (at most `limit` bytes) and parsed.
  template <class T>
  awaitable<Result<T>> parsedReply(const Context& ctx, const Call& c, size_t limit,
                                   Result<T> (*parse)(std::string_view)) {
    // T follows from the parser: parseListParts makes this a Result<ListPartsOutput>. The Call is
    // held by reference, so callers must await this directly and keep theirs alive meanwhile.
    auto a = co_await runner_.invoke(ctx, c);
    if (a.err) co_return Result<T>{{}, a.err};
    auto body = co_await a.resp->readAll(limit);
    if (!body.ok()) co_return Result<T>{{}, bodyError(ctx, c.op, body.err)};
    auto out = parse(body.value);
    if (!out.ok()) co_return Result<T>{{}, operationError(c.op, out.err)};
    co_return out;
  }

  // Operations whose reply carries nothing the caller needs.
  awaitable<Error> simple(const Context& ctx, const Call& c, bool bodyMayHoldError = false) {
    auto a = co_await runner_.invoke(ctx, c, bodyMayHoldError);
    if (a.err) co_return a.err;
    // Allows for a success that brings no reply to read.
    if (a.resp) {
      auto body = co_await a.resp->readAll(kSmallBodyLimit);
      if (!body.ok()) co_return bodyError(ctx, c.op, body.err);
    }
    co_return Error();
  }

  CallRunner runner_;
  // Kept per client, as it describes the store behind that client's endpoint. It leaves
  // echoUnknown once and then stays.
  std::atomic<int> checksumEcho_{echoUnknown};
  std::atomic<bool> warnedNoChecksum_{false};
};

}  // namespace

// The default for clients that do not override it: they report an error instead of an empty list,
// which could pass for an upload without parts.
awaitable<Result<ListPartsOutput>> S3Client::listParts(const Context&, const ListPartsInput&) {
  co_return Result<ListPartsOutput>{{}, operationError("ListParts", Error::make("not supported by this client"))};
}

// The options are copied, so the caller may change or reuse its own; the credentials provider and
// transport they point to remain shared.
std::shared_ptr<S3Client> makeS3Client(const S3ClientOptions& opts) { return std::make_shared<S3ClientImpl>(opts); }

}  // namespace bucketdesk::storage
