// The shared settings files: any text gives sections whose names and keys are
// trimmed and never hold a line break.
#include "fuzz_util.hpp"
#include "storage/shared_files.hpp"

using namespace bucketdesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool configStyle = data[0] & 1;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto sections = storage::parseSharedFile(text, configStyle);
  for (const auto& [name, values] : sections) {
    FUZZ_CHECK(name.find('\n') == std::string::npos);
    for (const auto& [k, v] : values) {
      FUZZ_CHECK(k.find('\n') == std::string::npos);
      FUZZ_CHECK(k.size() + v.size() <= text.size());
    }
  }
  return 0;
}
