// The pure rules of the content and archive routes: the Range header, HTTP
// dates, Content-Disposition with the exact file name, and which types a
// browser may show inline.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bucketdesk::api {

// One byte range: "first-last", "first-" or the suffix "-n".
struct ByteRange {
  std::optional<int64_t> first, last;  // first set: from first to last (or the end)
  std::optional<int64_t> suffix;       // set instead of first: the last n bytes
  // The range as a Range header value ("bytes=0-9", "bytes=5-", "bytes=-3").
  std::string header() const;
};

// A Range header holding exactly one range of the "bytes" unit. nullopt for
// anything else (several ranges, another unit, a malformed or reversed range),
// which the caller answers with the whole object.
std::optional<ByteRange> parseRangeHeader(std::string_view value);

// The total length of a "bytes first-last/total" Content-Range; nullopt when
// it has none ("*") or does not parse.
std::optional<int64_t> totalOfContentRange(std::string_view value);

// Seconds since the epoch of an HTTP date in its preferred form
// ("Sun, 06 Nov 1994 08:49:37 GMT"); nullopt for any other text.
std::optional<int64_t> parseHTTPDate(std::string_view value);

// The DOS time and date of an HTTP date (zip entries), 1980-01-01 00:00 when
// it is absent, does not parse or lies outside 1980..2107.
struct DosTime {
  uint16_t time = 0;
  uint16_t date = (1 << 5) | 1;
};
DosTime dosTimeOf(std::optional<std::string_view> httpDate);

// Bidirectional controls (U+202A..U+202E, U+2066..U+2069) and marks (U+200E,
// U+200F, U+061C), which can make a name read as something else.
bool isBidiControl(char32_t cp) noexcept;

// `disposition` ("attachment" or "inline"), the quoted filename with each
// bidirectional control as "_", and filename*=UTF-8'' with every byte outside
// the RFC 5987 attr-chars percent-encoded.
std::string contentDisposition(std::string_view disposition, std::string_view name);

// Types a browser shows without running anything of the file: images other
// than SVG, audio, video, PDF and plain text, named as one well-formed media
// type (parameters allowed); anything else is false.
bool isInlineSafe(std::string_view contentType);

}  // namespace bucketdesk::api
