// The S3 operations the service uses, as an interface: client.hpp builds the
// one that talks to the store, tests put fakes in. Every operation takes the
// caller's context, which bounds it (there is no time limit of the client's
// own). A client is safe to use from every connection at once.
#pragma once
#include <string>

#include "http/context.hpp"
#include "storage/awaitable.hpp"
#include "storage/operations.hpp"
#include "text/error.hpp"

namespace bucketdesk::storage {

class S3Client {
 public:
  virtual ~S3Client() = default;
  virtual awaitable<Result<ListObjectsV2Output>> listObjectsV2(const Context& ctx, const ListObjectsV2Input& in) = 0;
  virtual awaitable<Error> putObject(const Context& ctx, const PutObjectInput& in) = 0;
  // Returns the upload id. Asks for CRC32 checksums.
  virtual awaitable<Result<std::string>> createMultipartUpload(const Context& ctx, const CreateMultipartUploadInput& in) = 0;
  virtual awaitable<Result<CompletedPart>> uploadPart(const Context& ctx, const UploadPartInput& in) = 0;
  virtual awaitable<Error> completeMultipartUpload(const Context& ctx, const CompleteMultipartUploadInput& in) = 0;
  virtual awaitable<Error> abortMultipartUpload(const Context& ctx, const AbortMultipartUploadInput& in) = 0;
  virtual awaitable<Result<GetObjectOutput>> getObject(const Context& ctx, const ObjectInput& in) = 0;
  // GetObject with a range and conditions: a failed If-Match is the error code
  // PreconditionFailed, an unsatisfiable range InvalidRange, a matching
  // If-None-Match / If-Modified-Since a success with notModified set.
  virtual awaitable<Result<GetObjectOutput>> getObjectWith(const Context& ctx, const GetObjectInput& in) = 0;
  virtual awaitable<Error> deleteObject(const Context& ctx, const ObjectInput& in) = 0;
  // One page of the parts of a multipart upload. NoSuchUpload (hasCode) once it
  // was completed or aborted. Clients that never list parts need not serve it.
  virtual awaitable<Result<ListPartsOutput>> listParts(const Context& ctx, const ListPartsInput& in);
  // Keys the service could not delete come back in the output, not as an error.
  virtual awaitable<Result<DeleteObjectsOutput>> deleteObjects(const Context& ctx, const DeleteObjectsInput& in) = 0;
  // The target's new ETag. A condition that does not hold is PreconditionFailed.
  virtual awaitable<Result<std::string>> copyObject(const Context& ctx, const CopyObjectInput& in) = 0;
  // The part's ETag (no checksum).
  virtual awaitable<Result<CompletedPart>> uploadPartCopy(const Context& ctx, const UploadPartCopyInput& in) = 0;
  // A missing object fails with the code NotFound.
  virtual awaitable<Result<HeadObjectOutput>> headObject(const Context& ctx, const ObjectInput& in) = 0;
};

}  // namespace bucketdesk::storage
