/*
 * Connects the store's key mapping to the S3 client. Start-up turns the storage options into one
 * client, and S3Store shares it with its Uploader and with each MultipartUpload it hands out.
 * Calls take StoredKey values, pack them with the bucket into a request input and await the
 * client; replies that carry keys, such as listings and delete failures, are mapped back to
 * relative keys. A Listing is stateful and is read page by page through next(), while a
 * MultipartUpload is a handle of client, bucket, key and upload id whose methods change none of
 * these.
 */
#include "storage/store.hpp"

#include "storage/aws_variables.hpp"
#include "storage/awsconfig.hpp"
#include "storage/client.hpp"
#include "storage/endpoint.hpp"
#include "storage/parts.hpp"
#include "storage/s3_client.hpp"
#include "storage/s3errors.hpp"
#include "storage/uploader.hpp"
#include "text/env_trimmed.hpp"

namespace bucketdesk::storage {

// Static credentials are settled first, then loadAWSConfig resolves the rest, and its result is
// copied field by field into the client's options. Either failure returns an empty pointer with an
// error that starts with "load aws config: ".
Result<std::shared_ptr<S3Client>> newS3Client(const StorageOptions& opts) {
  using R = Result<std::shared_ptr<S3Client>>;
  const text::EnvLookup& env = opts.env;
  LoadOptions lo;
  lo.region = opts.region;
  lo.endpointURL = opts.endpointURL;
  std::string id = text::envTrimmed(env, awsenv::kAccessKeyId);
  std::string secret = text::envTrimmed(env, awsenv::kSecretAccessKey);
  // Both halves must be non-blank. With an id but no secret, staticCredentials stays unset and the
  // choice of credentials is left to loadAWSConfig.
  if (!id.empty() && !secret.empty()) {
    Credentials c;
    c.accessKeyId = std::move(id);
    c.secretAccessKey = std::move(secret);
    // May be empty, as long-lived keys have no session token; signing then leaves out
    // x-amz-security-token.
    c.sessionToken = text::envTrimmed(env, awsenv::kSessionToken);
    c.source = "StaticCredentials";
    lo.staticCredentials = std::move(c);
  }
  auto loaded = loadAWSConfig(lo, env);
  if (!loaded.ok()) return R{{}, Error::wrap("load aws config: " + loaded.err.text(), loaded.err)};
  AWSConfig& aws = loaded.value;

  S3ClientOptions co;
  co.region = aws.region;
  // The configured endpoint is applied last, so it wins over any other setting.
  co.endpoint = opts.endpointURL.empty() ? aws.s3EndpointURL : opts.endpointURL;
  co.usePathStyle = opts.usePathStyle;
  // A password in the endpoint would be quoted in every failure text that names
  // the URL (replies and logs): refused now, shown redacted.
  if (Error e = checkNoUserInfo(co.endpoint)) return R{{}, Error::wrap("load aws config: " + e.text(), e)};
  co.credentials = aws.credentials;
  // kMaxAttempts applies only when the loaded configuration gives no number of its own.
  co.maxAttempts = aws.maxAttempts.value_or(kMaxAttempts);
  co.caBundle = aws.caBundle;
  co.proxy = aws.proxy;
  co.requestChecksumWhenSupported = aws.requestChecksum == ChecksumWhen::supported;
  co.responseChecksumWhenSupported = aws.responseChecksum == ChecksumWhen::supported;

  return R{makeS3Client(co), Error()};
}

Result<S3Store> newS3Store(const StorageOptions& opts) {
  auto client = newS3Client(opts);
  if (!client.ok()) return {{}, client.err};
  return {S3Store(std::move(client.value), opts.bucket, opts.prefix), Error()};
}

// The uploader is built from the member client_, not from the parameter, which has been moved from
// by then. This relies on client_ being declared before uploader_ in the class.
S3Store::S3Store(std::shared_ptr<S3Client> client, std::string bucket, std::string prefix, Scope scope)
    : client_(std::move(client)),
      uploader_(std::make_shared<Uploader>(client_)),
      bucket_(std::move(bucket)),
      prefix_(std::move(prefix)),
      scope_(scope) {}

// The Listing keeps a pointer to this store, so the store must outlive it and stay in place while
// pages are read.
Listing S3Store::list(std::string_view relFolder, ListOptions o) const {
  return Listing(*this, storedKey(relFolder).s_, std::move(o));
}

Listing::Listing(const S3Store& store, std::string folder, ListOptions o)
    : store_(&store), folder_(std::move(folder)), opts_(std::move(o)) {}

// Each call sends one ListObjectsV2 request and updates read_ and token_, from which more() is
// answered. After a failed request token_ is empty and read_ is set, so more() is false and a loop
// over it ends.
awaitable<Result<ListPage>> Listing::next(const Context& ctx) {
  ListObjectsV2Input in;
  in.bucket = store_->bucket_;
  if (!folder_.empty()) in.prefix = folder_;  // the whole bucket: no prefix parameter at all
  if (opts_.byFolder) in.delimiter = "/";
  in.maxKeys = opts_.pageSize;
  in.continuationToken = read_ ? std::move(token_) : std::move(opts_.startToken);
  // A moved-from optional still holds a value, so without this reset more() would stay true after
  // the last page.
  token_.reset();
  read_ = true;
  auto page = co_await store_->client_->listObjectsV2(ctx, in);
  if (page.err) co_return Result<ListPage>{{}, page.err};
  ListObjectsV2Output& out = page.value;
  // Only a page marked truncated that names a non-empty token leads on.
  if (out.isTruncated.value_or(false) && out.nextContinuationToken && !out.nextContinuationToken->empty())
    token_ = std::move(out.nextContinuationToken);

  Result<ListPage> res;
  ListPage& p = res.value;
  // Counted before keyless entries are skipped, so it can exceed objects.size().
  p.listed = out.contents.size();
  p.objects.reserve(out.contents.size());
  for (ObjectInfo& o : out.contents) {
    if (!o.key) continue;
    ListedObject lo;
    lo.rel = store_->relativeOf(*o.key);
    lo.under = o.key->starts_with(folder_);
    if (lo.under) lo.rest = o.key->substr(folder_.size());
    // The key is moved out last, because rel, under and rest are all read from it above.
    lo.key = StoredKey(std::move(*o.key));
    lo.size = o.size;
    lo.lastModified = o.lastModified;
    p.objects.push_back(std::move(lo));
  }
  for (const std::string& cp : out.commonPrefixes) {
    // Cuts a common prefix down to the bare folder name. With folder_ "docs/" (5 characters),
    // "docs/img/" (9) gives substr(5, 3), "img". "docs//" has 6 characters, not more than 5 + 1,
    // so its empty name is skipped.
    if (!cp.starts_with(folder_) || cp.size() <= folder_.size() + 1) continue;
    p.folders.push_back(cp.substr(folder_.size(), cp.size() - folder_.size() - 1));
  }
  co_return res;
}

// One key is enough for the answer, hence maxKeys 1. storedKey keeps the trailing "/", so a probe
// for "a/b/" is not satisfied by "a/bc", while the folder's own marker does count.
awaitable<Result<bool>> S3Store::anythingUnder(const Context& ctx, std::string_view relFolder) const {
  ListObjectsV2Input probe;
  probe.bucket = bucket_;
  probe.prefix = storedKey(relFolder).s_;
  probe.maxKeys = 1;
  auto found = co_await client_->listObjectsV2(ctx, probe);
  if (found.err) co_return Result<bool>{false, found.err};
  co_return Result<bool>{!found.value.contents.empty() || !found.value.commonPrefixes.empty(), {}};
}

awaitable<Result<GetObjectOutput>> S3Store::getObject(const Context& ctx, const StoredKey& key) const {
  ObjectInput in{bucket_, key.s_};
  co_return co_await client_->getObject(ctx, in);
}

awaitable<Result<GetObjectOutput>> S3Store::getObject(const Context& ctx, const StoredKey& key,
                                                      const ReadConditions& c) const {
  GetObjectInput in{bucket_, key.s_, c.range, c.ifMatch, c.ifNoneMatch, c.ifModifiedSince};
  co_return co_await client_->getObjectWith(ctx, in);
}

awaitable<Result<HeadObjectOutput>> S3Store::headObject(const Context& ctx, const StoredKey& key) const {
  ObjectInput in{bucket_, key.s_};
  co_return co_await client_->headObject(ctx, in);
}

awaitable<Error> S3Store::putObject(const Context& ctx, const StoredKey& key, std::optional<std::string> contentType,
                                    BodyRange body) const {
  PutObjectInput put{bucket_, key.s_, std::move(contentType), body};
  co_return co_await client_->putObject(ctx, put);
}

// `body` is borrowed and must stay valid until the upload has finished. A null body comes back as
// an error from the uploader, and an empty contentType is sent as none.
awaitable<Error> S3Store::upload(const Context& ctx, const StoredKey& key, std::string contentType,
                                 const ByteSource* body) const {
  UploadInput in{bucket_, key.s_, std::move(contentType), body};
  co_return co_await uploader_->upload(ctx, in);
}

awaitable<Error> S3Store::deleteObject(const Context& ctx, const StoredKey& key) const {
  ObjectInput in{bucket_, key.s_};
  co_return co_await client_->deleteObject(ctx, in);
}

// Two kinds of failure are kept apart: a failed request sets err and returns no list, while keys
// refused one by one are returned as values with err unset.
awaitable<Result<std::vector<DeleteFailure>>> S3Store::deleteObjects(const Context& ctx,
                                                                     const std::vector<StoredKey>& keys) const {
  DeleteObjectsInput in{bucket_, {}};
  in.keys.reserve(keys.size());
  for (const StoredKey& k : keys) in.keys.push_back(k.s_);
  auto res = co_await client_->deleteObjects(ctx, in);
  Result<std::vector<DeleteFailure>> out;
  if (res.err) {
    out.err = res.err;
    co_return out;
  }
  for (DeleteObjectsFailure& e : res.value.errors) {
    // Worked out before e.key is moved into the StoredKey on the next line.
    std::string rel = relativeOf(e.key);
    out.value.push_back(DeleteFailure{StoredKey(std::move(e.key)), std::move(rel), std::move(e.code), std::move(e.message)});
  }
  co_return out;
}

awaitable<Result<MultipartUpload>> S3Store::createMultipart(const Context& ctx, const StoredKey& key,
                                                            std::optional<std::string> contentType) const {
  MultipartOptions o;
  o.contentType = std::move(contentType);
  co_return co_await MultipartUpload::create(ctx, client_, bucket_, key.s_, std::move(o));
}

// Sends nothing and does not check the id; an upload that has ended shows only when a later call
// fails.
MultipartUpload S3Store::multipart(const StoredKey& key, std::string uploadId) const {
  return MultipartUpload(client_, bucket_, key.s_, std::move(uploadId));
}

awaitable<Result<MultipartUpload>> MultipartUpload::create(const Context& ctx, std::shared_ptr<S3Client> client,
                                                           std::string bucket, std::string key, MultipartOptions o) {
  // Bucket and key are copied here, not moved, since the handle returned below still needs them.
  CreateMultipartUploadInput in{bucket, key, std::move(o.contentType), std::move(o.headers), o.checksumCRC32};
  auto created = co_await client->createMultipartUpload(ctx, in);
  if (created.err) co_return Result<MultipartUpload>{{}, created.err};
  co_return Result<MultipartUpload>{
      MultipartUpload(std::move(client), std::move(bucket), std::move(key), std::move(created.value)), {}};
}

awaitable<Result<CompletedPart>> MultipartUpload::uploadPartCopy(const Context& ctx, int32_t partNumber,
                                                                 const StoredKey& source, int64_t first, int64_t last,
                                                                 std::optional<std::string> sourceIfMatch) const {
  // Both offsets are inclusive: a first part of 5,242,880 bytes is 0 to 5242879.
  UploadPartCopyInput in{bucket_, key_.text(), id_, partNumber, source.text(), first, last, std::move(sourceIfMatch)};
  co_return co_await client_->uploadPartCopy(ctx, in);
}

awaitable<Result<CompletedPart>> MultipartUpload::uploadPart(const Context& ctx, int32_t partNumber,
                                                              BodyRange body) const {
  UploadPartInput in{bucket_, key_.text(), id_, partNumber, body};
  co_return co_await client_->uploadPart(ctx, in);
}

awaitable<Result<ListPartsOutput>> MultipartUpload::listPartsPage(const Context& ctx,
                                                                  std::optional<int32_t> marker) const {
  ListPartsInput in{bucket_, key_.text(), id_, marker};
  co_return co_await client_->listParts(ctx, in);
}

awaitable<Result<std::vector<PartInfo>>> MultipartUpload::listParts(
    const Context& ctx, const std::function<void(const Error&)>& onReply) const {
  using R = Result<std::vector<PartInfo>>;
  // Bounds the loop at one page per 1,000 parts plus one; a kMaxParts of 10,000 would give 11.
  constexpr int kMaxPages = kMaxParts / 1000 + 1;
  R out;
  ListPartsInput in{bucket_, key_.text(), id_, std::nullopt};
  for (int page = 0; page < kMaxPages; ++page) {
    auto res = co_await client_->listParts(ctx, in);
    // Called before the error check, so the callback hears of failed replies too. A failure on a
    // later page also drops the parts gathered so far.
    if (onReply) onReply(res.err);
    if (res.err) co_return R{{}, res.err};
    // Only part numbers above the last one kept are added, so overlapping pages yield no
    // duplicates and the result stays ascending: after 1, 2, 3, a page with 3, 4 adds just 4.
    for (auto& p : res.value.parts)
      if (out.value.empty() || p.partNumber > out.value.back().partNumber) out.value.push_back(std::move(p));
    // A marker that does not move on ends the listing, as does the last page.
    if (!res.value.isTruncated || !res.value.nextPartNumberMarker ||
        *res.value.nextPartNumberMarker <= in.partNumberMarker.value_or(0))
      co_return out;
    in.partNumberMarker = res.value.nextPartNumberMarker;
  }
  co_return out;
}

// Parts are passed on in the order given. S3 requires ascending part numbers, so the caller sorts
// first, as Uploader::upload does because its workers finish in any order.
awaitable<Error> MultipartUpload::complete(const Context& ctx, std::vector<CompletedPart> parts,
                                           const std::optional<std::string>& ifNoneMatch) const {
  CompleteMultipartUploadInput in{bucket_, key_.text(), id_, std::move(parts), ifNoneMatch};
  co_return co_await client_->completeMultipartUpload(ctx, in);
}

// Needs a context that is still live: Uploader::upload passes a fresh one, as the request's own
// may already have ended.
awaitable<Error> MultipartUpload::abort(const Context& ctx) const {
  AbortMultipartUploadInput in{bucket_, key_.text(), id_};
  co_return co_await client_->abortMultipartUpload(ctx, in);
}

}  // namespace bucketdesk::storage
