// Small text rules shared by every layer: the white-space trim, UTF-8 walking,
// the quoted form of log lines and failure texts, JSON string escaping, the last
// "/"-element of a path and the elapsed-time text of the request log. The ASCII
// rules (letter case, blanks, hex digit values) are in text/ascii.hpp; hex
// digits written out, percent escapes and base64 in text/encoding.hpp.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text/ascii.hpp"

namespace bucketdesk::text {

// Decodes one UTF-8 character at the start of `s`. An invalid or truncated
// sequence, an overlong form, an encoded surrogate or a value above U+10FFFF
// gives {0xFFFD, 1}, so the caller moves on by one byte. `s` must not be empty.
struct CodePoint {
  char32_t cp;
  unsigned len;
  bool valid;
};
CodePoint decodeCodePoint(std::string_view s) noexcept;
// Same, for the last character of `s` (walking backwards).
CodePoint decodeLastCodePoint(std::string_view s) noexcept;

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isSpace(char32_t cp) noexcept;

// Removes white space from both ends, decoding UTF-8 from each end; a byte that
// does not begin a valid sequence ends the trim.
std::string_view trimSpace(std::string_view s) noexcept;
// The same, at one end only.
std::string_view trimLeftSpace(std::string_view s) noexcept;
std::string_view trimRightSpace(std::string_view s) noexcept;

// The quoted form: double quotes around the text, with \" \\ \a \b \t \n
// \v \f \r, \xhh, \uhhhh and \Uhhhhhhhh escapes; Unicode 15.0 printable
// characters (L, M, N, P, S and U+0020) stay as they are.
std::string quote(std::string_view s);
void appendQuoted(std::string& out, std::string_view s);

// Appends `s` as a JSON string (quotes included) with the escapes of the JSON
// reply: \" \\ \b \f \n \r \t, \u00hh for other controls, \u003c \u003e \u0026,
// \u2028 \u2029, and \ufffd for each byte that is not part of valid UTF-8.
void appendJSONString(std::string& out, std::string_view s);

// What follows the last "/" ("c" of "a/b/c", "" of "a/"), or all of `s`
// when it has none.
std::string_view baseName(std::string_view s) noexcept;

// Rounds a duration in nanoseconds to whole milliseconds (half rounds up).
int64_t roundToMillis(int64_t nanos) noexcept;
// The elapsed-time text for a whole number of milliseconds: 0s, 7ms, 1.25s, 1m5s, 1h2m3.004s.
std::string durationText(int64_t millis);

}  // namespace bucketdesk::text
