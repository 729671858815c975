// The XML bodies of the S3 operations the client uses.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/operations.hpp"
#include "text/error.hpp"

namespace bucketdesk::storage {

// A ListObjectsV2 reply. Every field is optional; keys are kept byte-exact.
Result<ListObjectsV2Output> parseListObjectsV2(std::string_view xml);

// An <Error> document (also the form wrapped in <ErrorResponse>).
struct ErrorDocument {
  std::optional<std::string> code, message, requestId, hostId;
};
// Fields that are absent, or a body that is not XML, stay nullopt.
ErrorDocument parseErrorDocument(std::string_view xml);

// The upload id of an InitiateMultipartUploadResult.
Result<std::string> parseInitiateMultipartUpload(std::string_view xml);

// A ListPartsResult page. Fails on a part whose number or size is missing or
// out of range, so a caller can sum the sizes.
Result<ListPartsOutput> parseListParts(std::string_view xml);

// A CompleteMultipartUpload reply. A 200 reply may still carry an <Error>
// document; then `error` is set and the caller reports it as a service error.
struct CompleteMultipartUploadReply {
  std::optional<ErrorDocument> error;
};
Result<CompleteMultipartUploadReply> parseCompleteMultipartUploadReply(std::string_view xml);

// The request body of CompleteMultipartUpload: PartNumber, ETag and, when
// non-empty, ChecksumCRC32 of each part, in the given order.
std::string completeMultipartUploadBody(const std::vector<CompletedPart>& parts);

// The request body of DeleteObjects in quiet mode, and its reply: the keys
// that failed (a <Deleted> entry, sent only when not quiet, is ignored).
std::string deleteObjectsBody(const std::vector<std::string>& keys);
Result<DeleteObjectsOutput> parseDeleteObjectsResult(std::string_view xml);

// A CopyObjectResult or CopyPartResult; like CompleteMultipartUpload, a 200
// reply may carry an <Error> document instead.
struct CopyReply {
  std::optional<ErrorDocument> error;
  std::string etag;
};
Result<CopyReply> parseCopyReply(std::string_view xml);

}  // namespace bucketdesk::storage
