// The store the handlers share: the bucket, the key prefix and every
// conversation with S3 that a route has, built once at start-up from the
// storage options. Handlers name objects by relative keys (what the API
// shows); the store maps them to stored keys and back, so a handler cannot
// name a stored key of its own making. The raw client (s3_client.hpp) stays
// inside storage.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/context.hpp"
#include "storage/awaitable.hpp"
#include "storage/byte_source.hpp"
#include "storage/operations.hpp"
#include "storage/options.hpp"
#include "text/error.hpp"

namespace bucketdesk::storage {

class S3Client;
class S3Store;
class Uploader;

// Whose requests the store serves. Empty for now: the place where the caller's
// root folder and role go, checked where the store maps a relative key.
struct Scope {};

// A key as stored in the bucket. Only the store makes one (from a relative key,
// a listing or a sealed upload id), so a handler may carry and read it but
// never point it elsewhere.
class StoredKey {
 public:
  StoredKey() = default;
  const std::string& text() const noexcept { return s_; }
  size_t size() const noexcept { return s_.size(); }
  friend bool operator==(const StoredKey& a, const StoredKey& b) { return a.s_ == b.s_; }
  friend bool operator==(const StoredKey& a, std::string_view b) { return a.s_ == b; }
  friend std::ostream& operator<<(std::ostream& o, const StoredKey& k) { return o << k.s_; }

 private:
  friend class S3Store;
  friend class Listing;
  friend class MultipartUpload;
  explicit StoredKey(std::string s) : s_(std::move(s)) {}
  std::string s_;
};

// One object of a listing page.
struct ListedObject {
  StoredKey key;
  std::string rel;   // the relative key (a folder marker keeps its "/")
  bool under = false;  // the key lies under the listed folder
  std::string rest;  // the key below the listed folder (empty for its own marker)
  std::optional<int64_t> size;
  std::optional<Timestamp> lastModified;
};

struct ListPage {
  std::vector<ListedObject> objects;  // those with a key
  size_t listed = 0;                  // what the store listed, keyless entries too
  // By folder: the sub-folders one level down, each by its name alone.
  std::vector<std::string> folders;
};

struct ListOptions {
  bool byFolder = false;                 // one level (the "/" delimiter), else every key below
  std::optional<int32_t> pageSize;       // absent: the store's own
  std::optional<std::string> startToken;  // a page token the listing gave before
};

// The pages of one listing, read one at a time.
class Listing {
 public:
  // The next page; call while more().
  awaitable<Result<ListPage>> next(const Context& ctx);
  // Another page is to be read: none read yet, or the last one leads on.
  bool more() const noexcept { return !read_ || token_.has_value(); }
  // The token of the page after the last one read, if it leads on.
  const std::optional<std::string>& nextToken() const noexcept { return token_; }

 private:
  friend class S3Store;
  Listing(const S3Store& store, std::string folder, ListOptions o);
  const S3Store* store_;
  std::string folder_;  // the stored folder, with its "/" ("" for the whole bucket)
  ListOptions opts_;
  std::optional<std::string> token_;
  bool read_ = false;
};

// GetObject's conditions, each sent only when set.
struct ReadConditions {
  std::optional<std::string> range;            // "bytes=0-9", "bytes=5-", "bytes=-3"
  std::optional<std::string> ifMatch;          // an ETag; PreconditionFailed otherwise
  std::optional<std::string> ifNoneMatch;      // an ETag list; notModified when one matches
  std::optional<std::string> ifModifiedSince;  // an HTTP date; notModified when not modified since
};

struct DeleteFailure {
  StoredKey key;
  std::string rel, code, message;
};

// How a multipart upload begins.
struct MultipartOptions {
  std::optional<std::string> contentType;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as they are (a copy's metadata)
  bool checksumCRC32 = true;                                  // false for parts that are copies
};

// One multipart upload of one stored key: the one session the upload manager,
// the copies and the resumable uploads share.
class MultipartUpload {
 public:
  MultipartUpload() = default;
  const StoredKey& key() const noexcept { return key_; }
  const std::string& id() const noexcept { return id_; }
  // The part's ETag and checksum.
  awaitable<Result<CompletedPart>> uploadPart(const Context& ctx, int32_t partNumber, BodyRange body) const;
  // Every part stored so far, in part number order (ListParts page by page, at
  // most the pages kMaxParts parts take); NoSuchUpload once it ended.
  // `onReply` hears of each page's reply (no error: it succeeded).
  awaitable<Result<std::vector<PartInfo>>> listParts(const Context& ctx,
                                                     const std::function<void(const Error&)>& onReply) const;
  // One page of ListParts, after `marker`.
  awaitable<Result<ListPartsOutput>> listPartsPage(const Context& ctx, std::optional<int32_t> marker) const;
  // `ifNoneMatch` "*": only while the key is free (PreconditionFailed otherwise).
  awaitable<Error> complete(const Context& ctx, std::vector<CompletedPart> parts,
                            const std::optional<std::string>& ifNoneMatch) const;
  awaitable<Error> abort(const Context& ctx) const;

 private:
  friend class S3Store;
  friend class Uploader;
  MultipartUpload(std::shared_ptr<S3Client> client, std::string bucket, std::string key, std::string id)
      : client_(std::move(client)), bucket_(std::move(bucket)), key_(std::move(key)), id_(std::move(id)) {}
  // CreateMultipartUpload.
  static awaitable<Result<MultipartUpload>> create(const Context& ctx, std::shared_ptr<S3Client> client,
                                                   std::string bucket, std::string key, MultipartOptions o);
  // The bytes first..last (inclusive) of `source` as part `partNumber`; with
  // `sourceIfMatch`, PreconditionFailed once the source is no longer that ETag.
  awaitable<Result<CompletedPart>> uploadPartCopy(const Context& ctx, int32_t partNumber, const StoredKey& source,
                                                  int64_t first, int64_t last,
                                                  std::optional<std::string> sourceIfMatch) const;

  std::shared_ptr<S3Client> client_;
  std::string bucket_;
  StoredKey key_;
  std::string id_;
};

// A copy inside the bucket: CopyObject up to `switchPoint` bytes, beyond it a
// multipart upload of UploadPartCopy parts of the source as it was at the look-up.
struct CopyInput {
  StoredKey from, to;
  std::optional<int64_t> size;  // unknown: the source is looked up
  bool replace = false;         // without it the target must be free (If-None-Match: *)
  int64_t switchPoint = 0, partSize = 0;
  std::function<bool()> stopped;  // asked before each part; true ends the copy as failed
};
enum class Copied { yes, targetTaken, failed };
struct CopyOutcome {
  Copied what = Copied::yes;
  Error err;
};

class S3Store {
 public:
  // No client: the key rules alone (and a chain that never reaches the store).
  S3Store() = default;
  S3Store(std::shared_ptr<S3Client> client, std::string bucket, std::string prefix, Scope scope = {});

  const std::string& bucket() const noexcept { return bucket_; }
  const std::string& prefix() const noexcept { return prefix_; }
  const Scope& scope() const noexcept { return scope_; }
  // It has a client and an upload manager (a store built without a client has neither).
  bool connected() const noexcept { return client_ && uploader_; }

  // The stored key of a relative key (cleaned first: a trailing "/" goes).
  StoredKey objectKey(std::string_view key) const;
  // The same, but a folder ("a/b/") keeps its "/": its marker, or its listing filter.
  StoredKey storedKey(std::string_view rel) const;
  // The relative key of a stored key from a listing, or nullopt to skip it (no
  // key, the prefix's own marker, a folder marker).
  std::optional<std::string> relativeKey(const std::optional<std::string>& storedKey) const;
  std::optional<std::string> relativeKey(const StoredKey& key) const { return relativeKey(std::optional(key.text())); }
  // The relative key of a stored key (a folder marker keeps its "/").
  std::string relativeOf(const StoredKey& key) const { return relativeOf(key.text()); }
  // The key `rest` below a stored folder, as it is (the rest of a listed key
  // carried over to another folder is not cleaned).
  StoredKey within(const StoredKey& folder, std::string_view rest) const { return StoredKey(folder.s_ + std::string(rest)); }
  // A stored key the service sealed itself (a verified upload id).
  StoredKey sealedKey(std::string stored) const { return StoredKey(std::move(stored)); }

  // The listing of a relative folder ("" or "a/b/").
  Listing list(std::string_view relFolder, ListOptions o = {}) const;
  // Whether anything at all lies under a relative folder, its marker included.
  awaitable<Result<bool>> anythingUnder(const Context& ctx, std::string_view relFolder) const;

  awaitable<Result<GetObjectOutput>> getObject(const Context& ctx, const StoredKey& key) const;
  awaitable<Result<GetObjectOutput>> getObject(const Context& ctx, const StoredKey& key, const ReadConditions& c) const;
  // A missing object fails with the code NotFound.
  awaitable<Result<HeadObjectOutput>> headObject(const Context& ctx, const StoredKey& key) const;
  awaitable<Error> putObject(const Context& ctx, const StoredKey& key, std::optional<std::string> contentType,
                             BodyRange body) const;
  // Through the upload manager: one PutObject, or a multipart upload.
  awaitable<Error> upload(const Context& ctx, const StoredKey& key, std::string contentType,
                          const ByteSource* body) const;
  awaitable<Error> deleteObject(const Context& ctx, const StoredKey& key) const;
  // At most 1,000 keys; what the store could not delete comes back, not as an error.
  awaitable<Result<std::vector<DeleteFailure>>> deleteObjects(const Context& ctx, const std::vector<StoredKey>& keys) const;
  awaitable<CopyOutcome> copy(const Context& ctx, const CopyInput& in) const;

  awaitable<Result<MultipartUpload>> createMultipart(const Context& ctx, const StoredKey& key,
                                                     std::optional<std::string> contentType) const;
  // The upload `uploadId` of `key`, begun before.
  MultipartUpload multipart(const StoredKey& key, std::string uploadId) const;

 private:
  friend class Listing;
  std::string relativeOf(std::string_view stored) const;
  awaitable<CopyOutcome> copyInParts(const Context& ctx, const CopyInput& in, const HeadObjectOutput& head) const;

  std::shared_ptr<S3Client> client_;
  std::shared_ptr<Uploader> uploader_;
  std::string bucket_;
  std::string prefix_;
  Scope scope_;
};

// Builds the client from the options and the standard AWS settings that their
// lookup gives. Sends nothing. Fails with "load aws config: " and the loader's text.
Result<S3Store> newS3Store(const StorageOptions& opts);

}  // namespace bucketdesk::storage
