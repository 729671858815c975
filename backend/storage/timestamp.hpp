// The timestamps S3 writes in its replies (a listing's LastModified).
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace bucketdesk::storage {

// A point in time with the zone offset it was written with, kept as civil
// fields in that offset. The default value is the zero time 0001-01-01T00:00:00Z.
struct Timestamp {
  int32_t year = 1;
  uint8_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
  uint32_t nanos = 0;
  int32_t offsetSeconds = 0;  // east of UTC
};
// Parses the ISO 8601 / RFC 3339 text of S3 ("2024-05-01T12:34:56.120Z"); no
// zone means UTC. nullopt when it does not parse.
std::optional<Timestamp> parseTimestamp(std::string_view s);

}  // namespace bucketdesk::storage
