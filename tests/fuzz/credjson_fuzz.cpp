// The credential JSON reader and the expiration parser: any document is read or
// refused cleanly; a refusal never quotes the secret.
#include "fuzz_util.hpp"
#include "storage/creds/fetch.hpp"

using namespace bucketdesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto c = storage::credentialsFromJSON(in, "fuzz source");
  if (c.ok()) {
    FUZZ_CHECK(!c.value.accessKeyId.empty());
    FUZZ_CHECK(!c.value.secretAccessKey.empty());
    for (char ch : c.value.sessionToken) FUZZ_CHECK(ch != '\r' && ch != '\n');
  } else if (c.err.text().size() > 0) {
    FUZZ_CHECK(c.err.text().find("fuzz source") != std::string::npos);
  }
  (void)storage::parseExpiration(in);
  return 0;
}
