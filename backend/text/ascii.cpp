/*
 * Locale-free byte rules for protocol text. The two named trims are trimChars with a fixed set,
 * and all three return views into the caller's buffer, so that buffer must outlive the result.
 */
#include "text/ascii.hpp"

namespace bucketdesk::text {

char toLowerASCII(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLowerASCII(c);
  return out;
}

bool iequalsASCII(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (toLowerASCII(a[i]) != toLowerASCII(b[i])) return false;
  return true;
}

std::string_view trimChars(std::string_view s, std::string_view chars) noexcept {
  const size_t first = s.find_first_not_of(chars);
  // Nothing is left to keep, so the result is an empty view placed at the end of s, still inside
  // the caller's buffer.
  if (first == std::string_view::npos) return s.substr(s.size());
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

std::string_view trimBlanks(std::string_view s) noexcept { return trimChars(s, " \t"); }

std::string_view trimHeaderLine(std::string_view s) noexcept { return trimChars(s, " \t\r\n"); }

int hexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace bucketdesk::text
