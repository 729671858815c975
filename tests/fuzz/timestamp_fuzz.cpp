// Timestamps: what parses and can be written as RFC 3339 parses back to the
// same instant in the same offset, and writes the same text again.
#include <string>

#include "api/list.hpp"
#include "fuzz_util.hpp"
#include "storage/timestamp.hpp"

using namespace bucketdesk;

namespace {
bool same(const storage::Timestamp& a, const storage::Timestamp& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
         a.second == b.second && a.nanos == b.nanos && a.offsetSeconds / 60 == b.offsetSeconds / 60;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto t = storage::parseTimestamp(in);
  if (!t) return 0;
  FUZZ_CHECK(t->month >= 1 && t->month <= 12 && t->day >= 1 && t->day <= 31);
  FUZZ_CHECK(t->hour <= 23 && t->minute <= 59 && t->second <= 60 && t->nanos < 1000000000u);

  std::string text;
  if (api::appendRFC3339(text, *t)) return 0;  // out of the writer's range
  auto back = storage::parseTimestamp(text);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(same(*t, *back));
  std::string again;
  FUZZ_CHECK(!api::appendRFC3339(again, *back));
  FUZZ_CHECK(again == text);
  return 0;
}
