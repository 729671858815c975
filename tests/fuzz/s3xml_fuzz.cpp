// The XML replies of S3: any body parses or fails cleanly; what parses stays
// within the body's size.
#include "fuzz_util.hpp"
#include "storage/s3xml.hpp"

using namespace bucketdesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view xml(reinterpret_cast<const char*>(data), size);

  auto list = storage::parseListObjectsV2(xml);
  if (list.ok()) {
    FUZZ_CHECK(list.value.contents.size() <= size);
    for (const auto& obj : list.value.contents)
      if (obj.key) FUZZ_CHECK(obj.key->size() <= size);
  }
  storage::ErrorDocument doc = storage::parseErrorDocument(xml);
  if (doc.code) FUZZ_CHECK(doc.code->size() <= size);
  auto up = storage::parseInitiateMultipartUpload(xml);
  if (up.ok()) FUZZ_CHECK(up.value.size() <= size);
  (void)storage::parseCompleteMultipartUploadReply(xml);
  return 0;
}
