/*
 * Parses the timestamp text in one pass over fixed positions, then reads an optional fraction and
 * zone. Anything malformed, out of range or left over at the end gives nullopt. The offset is
 * stored beside the civil fields and not applied to them.
 */
#include "storage/timestamp.hpp"

#include <optional>
#include <string_view>

namespace bucketdesk::storage {

namespace {

// Reads exactly `n` digits at s[pos].
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // On failure out is left untouched, so callers read it only after a true result.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

// YYYY-MM-DDTHH:MM:SS[.fraction][Z|z|+hh:mm|-hh:mm]; no zone means UTC.
std::optional<Timestamp> parseTimestamp(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test precedes the first separator check, so each fixed index up to 18 is in range.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
  // The month is checked before daysIn() uses it as an array index.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;

  size_t pos = 19;
  uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    // Weight of the first fraction digit in nanoseconds: ".12" gives 100,000,000 + 20,000,000. A
    // tenth digit is refused.
    uint32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (++n > 9) return std::nullopt;
      nanos += uint32_t(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (n == 0) return std::nullopt;
  }

  int offset = 0;
  if (pos == s.size()) {
    // no zone: UTC
  } else if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    // UTC
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // The exact length is checked first, which makes the later indexes valid and rules out
    // trailing text.
    if (s.size() != pos + 6 || !digits(s, pos + 1, 2, oh) || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 24 || om > 59)
      return std::nullopt;
    // "-05:30" gives 330 minutes, or 19800 seconds, then negated.
    offset = (oh * 60 + om) * 60;
    if (s[pos] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }

  Timestamp t;
  t.year = year;
  t.month = uint8_t(month);
  t.day = uint8_t(day);
  t.hour = uint8_t(hour);
  t.minute = uint8_t(minute);
  t.second = uint8_t(second);
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

}  // namespace bucketdesk::storage
