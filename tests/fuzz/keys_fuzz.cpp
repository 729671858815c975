// Key rules: the clean form is a fixed point, carries no empty, "." or ".."
// segment and no white space around a segment, and the stored key always lies
// under the prefix.
#include "api/router.hpp"
#include "fuzz_util.hpp"
#include "storage/keys.hpp"
#include "storage/store.hpp"
#include "text/text.hpp"

using namespace bucketdesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Fields f(data, size);
  std::string_view prefix = f.next();
  std::string_view key = f.rest();

  std::string clean = storage::sanitizeKey(key);
  FUZZ_CHECK(storage::sanitizeKey(clean) == clean);
  std::string_view rest = clean;
  while (!clean.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    FUZZ_CHECK(!seg.empty() && seg != "." && seg != "..");
    FUZZ_CHECK(text::trimSpace(seg) == seg);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }

  // The prefix as configuration leaves it: trimmed of "/" at both ends.
  std::string_view p = prefix;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  storage::S3Store store(nullptr, "", std::string(p));
  std::string stored = store.objectKey(key).text();
  FUZZ_CHECK(std::string_view(stored).starts_with(store.prefix()));
  if (!store.prefix().empty()) FUZZ_CHECK(stored.size() > store.prefix().size() && stored[store.prefix().size()] == '/');
  // A non-empty clean key comes back unchanged from the listing side.
  if (!clean.empty()) {
    auto rel = store.relativeKey(stored);
    FUZZ_CHECK(rel && *rel == clean);
  }

  // The item route: the path is decoded once by the server, once more here.
  std::string fromPath = api::keyBelow(key, "/api/files/");
  FUZZ_CHECK(storage::sanitizeKey(fromPath) == fromPath);
  return 0;
}
