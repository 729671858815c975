// Media types and URL queries: no crash, bounded output, parameter names in
// lower case, and the query's value count never beyond its allowance.
#include <map>
#include <string>
#include <vector>

#include "api/form.hpp"
#include "api/media_type.hpp"
#include "api/query.hpp"
#include "fuzz_util.hpp"

using namespace bucketdesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  api::MediaType mt = api::parseMediaType(in);
  if (mt.ok) {
    FUZZ_CHECK(!mt.type.empty() && mt.type.size() <= in.size());
    for (char c : mt.type) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    for (const auto& [name, value] : mt.params) {
      for (char c : name) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
      FUZZ_CHECK(value.size() <= in.size());
    }
  }

  // The strict reading gives one "type/subtype" in lower case, taken from the input.
  if (auto essence = api::parseHTTPMediaType(in)) {
    FUZZ_CHECK(essence->size() <= in.size() && essence->find('/') != std::string::npos);
    FUZZ_CHECK(essence->find_first_of(",; \t\"ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos);
  }

  std::map<std::string, std::vector<std::string>> values;
  constexpr int64_t kMax = 16;
  (void)api::parseQuery(in, values, kMax);
  size_t count = 0;
  for (const auto& [k, v] : values) count += v.size();
  FUZZ_CHECK(count <= static_cast<size_t>(kMax));

  // The last element never holds a "/" unless it is the root itself.
  std::string base = api::lastPathElement(in);
  FUZZ_CHECK(base == "/" || (base.find('/') == std::string::npos && base.size() <= in.size()));
  return 0;
}
