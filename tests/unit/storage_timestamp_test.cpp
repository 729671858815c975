/*
 * Runs parseTimestamp over two tables of texts, one that must parse and one that must not. The
 * first test compares each field of the result with its row, the second only asks for an empty
 * optional. Together they fix the limits: a text at the edge in one table often has a neighbour
 * just past it in the other.
 */
#include <gtest/gtest.h>

#include "storage/timestamp.hpp"

namespace bucketdesk::storage {
namespace {

TEST(Timestamp, ParsesServiceTexts) {
  struct Case {
    const char* text;
    // The clock fields are expected as written, not shifted to UTC: "12:34:56+02:00" keeps hour 12
    // and carries 7200 in the offset.
    int year, month, day, hour, minute, second;
    // The fraction counts from the left, so ".5" is 500'000'000 and ".000000001" is 1.
    uint32_t nanos;
    int32_t offset;
  } cases[] = {
      {"2024-05-01T12:34:56.000Z", 2024, 5, 1, 12, 34, 56, 0, 0},
      {"2024-05-01T12:34:56.120Z", 2024, 5, 1, 12, 34, 56, 120'000'000, 0},
      {"2024-05-01T12:34:56.5Z", 2024, 5, 1, 12, 34, 56, 500'000'000, 0},
      {"2024-05-01T12:34:56Z", 2024, 5, 1, 12, 34, 56, 0, 0},
      {"2024-05-01T12:34:56z", 2024, 5, 1, 12, 34, 56, 0, 0},
      {"2024-05-01T12:34:56", 2024, 5, 1, 12, 34, 56, 0, 0},
      {"2024-05-01T12:34:56.123456789Z", 2024, 5, 1, 12, 34, 56, 123'456'789, 0},
      {"2024-05-01T12:34:56.000000001", 2024, 5, 1, 12, 34, 56, 1, 0},
      {"2024-05-01T12:34:56+02:00", 2024, 5, 1, 12, 34, 56, 0, 7200},
      {"2024-05-01T12:34:56.25-05:30", 2024, 5, 1, 12, 34, 56, 250'000'000, -(5 * 3600 + 30 * 60)},
      {"2024-05-01T12:34:56+00:00", 2024, 5, 1, 12, 34, 56, 0, 0},
      {"2024-02-29T00:00:00Z", 2024, 2, 29, 0, 0, 0, 0, 0},
      {"2000-02-29T23:59:59Z", 2000, 2, 29, 23, 59, 59, 0, 0},
      {"0001-01-01T00:00:00Z", 1, 1, 1, 0, 0, 0, 0, 0},
      {"9999-12-31T23:59:59.999Z", 9999, 12, 31, 23, 59, 59, 999'000'000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Timestamp> t = parseTimestamp(c.text);
    // Stops the test at the first text that does not parse, since the lines below dereference the
    // optional.
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->year, c.year);
    EXPECT_EQ(t->month, c.month);
    EXPECT_EQ(t->day, c.day);
    EXPECT_EQ(t->hour, c.hour);
    EXPECT_EQ(t->minute, c.minute);
    EXPECT_EQ(t->second, c.second);
    EXPECT_EQ(t->nanos, c.nanos);
    EXPECT_EQ(t->offsetSeconds, c.offset);
  }
}

TEST(Timestamp, RejectsMalformedTexts) {
  // 1900 is divisible by 100 but not by 400, so it has no 29 February, while 2000 above has one.
  // Nine fraction digits pass above and ten fail here.
  for (const char* text : {"", "2024-05-01", "2024-05-01 12:34:56Z", "2024-5-01T12:34:56Z", "2024-05-01T12:34Z",
                           "2024-13-01T00:00:00Z", "2024-00-01T00:00:00Z", "2023-02-29T00:00:00Z",
                           "1900-02-29T00:00:00Z", "2024-04-31T00:00:00Z", "2024-05-01T24:00:00Z",
                           "2024-05-01T12:60:00Z", "2024-05-01T12:34:60Z", "2024-05-01T12:34:56.Z",
                           "2024-05-01T12:34:56.1234567890Z", "2024-05-01T12:34:56+0200", "2024-05-01T12:34:56+02",
                           "2024-05-01T12:34:56+02:60", "2024-05-01T12:34:56ZZ", "2024-05-01T12:34:56 ",
                           "2024-05-01T12:34:56Q", "+2024-05-01T12:34:56Z", "2024-05-01T12:34:56.12a"}) {
    EXPECT_FALSE(parseTimestamp(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace bucketdesk::storage
