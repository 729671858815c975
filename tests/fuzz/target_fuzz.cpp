// Request targets and percent decoding: whatever parses yields a decoded path
// that the encoded path decodes to, and decoding never fails on what the
// encoder of the raw path produced.
#include "fuzz_util.hpp"
#include "http/server_target.hpp"
#include "text/text.hpp"
#include "text/encoding.hpp"

using namespace bucketdesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Fields f(data, size);
  std::string_view method = f.next();
  std::string_view target = f.rest();

  auto parts = http::parseRequestTarget(method, target);
  if (parts) {
    FUZZ_CHECK(parts->rawPath.find('?') == std::string::npos);
    auto again = text::percentDecode(parts->rawPath);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == parts->path);
  }

  auto once = text::percentDecode(target);
  if (once) {
    FUZZ_CHECK(once->size() <= target.size());
    if (target.find('%') == std::string_view::npos) FUZZ_CHECK(*once == target);
  }
  return 0;
}
