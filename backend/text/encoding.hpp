// Byte encodings shared by every layer: hex digits (the one table of them),
// percent escapes and base64.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bucketdesk::text {

// What "+" means in percent-encoded text: itself (a path), or a space (a query
// or a form field).
enum class PlusSign { literal, space };

// Decodes "%hh" escapes into that byte (any byte); other bytes stay. nullopt when
// a "%" is not followed by two hex digits; `badAt`, when given, then receives the
// position of that "%".
std::optional<std::string> percentDecode(std::string_view s, PlusSign plus = PlusSign::literal,
                                         size_t* badAt = nullptr);

// Hex digits, lower case then upper case: the one table of them.
inline constexpr char kHexDigits[2][17] = {"0123456789abcdef", "0123456789ABCDEF"};
enum class HexCase { lower, upper };

// Appends the low `digits` hex digits of `v` ("00e9" for 0xE9 and 4).
inline void appendHex(std::string& out, uint32_t v, int digits, HexCase hc = HexCase::lower) {
  const char* d = kHexDigits[hc == HexCase::upper];
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(d[(v >> shift) & 0xF]);
}
// Appends "%XX": the byte in upper-case hex, the form RFC 3986 recommends.
inline void appendPercentEscape(std::string& out, unsigned char b) {
  out.push_back('%');
  out.push_back(kHexDigits[1][b >> 4]);
  out.push_back(kHexDigits[1][b & 0xF]);
}
// Appends `s` with every byte for which `keep` is false as "%XX".
template <class Keep>
void appendPercentEncoded(std::string& out, std::string_view s, Keep keep) {
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (keep(b))
      out.push_back(c);
    else
      appendPercentEscape(out, b);
  }
}
// Lower-case hex of each byte (a digest's usual form).
std::string hexEncode(std::string_view bytes);

// Standard base64 (RFC 4648, "+/" alphabet) with "=" padding and no line breaks.
std::string base64Encode(std::string_view bytes);
// Base64 decoding: the standard alphabet with "=" padding optional, or (url) the
// "-_" alphabet without padding. nullopt on any other byte, on a bad length or on
// stray bits in the last character.
std::optional<std::string> base64Decode(std::string_view s, bool url = false);
// The "-_" alphabet without padding: fits a URL path segment as it stands.
std::string base64URLEncode(std::string_view bytes);

}  // namespace bucketdesk::text
