// ASCII-only rules (no locale): letter case, blank trimming and hex digits, for
// protocol text such as header names, schemes and tokens.
#pragma once
#include <string>
#include <string_view>

namespace bucketdesk::text {

char toLowerASCII(char c) noexcept;
std::string toLowerASCII(std::string_view s);
// Equal when letter case is ignored ("Content-Length" and "content-length").
bool iequalsASCII(std::string_view a, std::string_view b) noexcept;

// Removes every byte found in `chars` from both ends.
std::string_view trimChars(std::string_view s, std::string_view chars) noexcept;
// Removes spaces and tabs from both ends (the optional white space of HTTP).
std::string_view trimBlanks(std::string_view s) noexcept;
// Removes spaces, tabs, CR and LF from both ends: a header line read with its
// line end (a folded MIME header's continuation).
std::string_view trimHeaderLine(std::string_view s) noexcept;

// The value of a hex digit (either case), or -1 for any other byte.
int hexDigitValue(char c) noexcept;

}  // namespace bucketdesk::text
