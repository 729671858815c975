// Byte encodings shared by every layer: percent escapes and base64.
#pragma once
#include <cstddef>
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

// Standard base64 (RFC 4648, "+/" alphabet) with "=" padding and no line breaks.
std::string base64Encode(std::string_view bytes);
// Base64 decoding: the standard alphabet with "=" padding optional, or (url) the
// "-_" alphabet without padding. nullopt on any other byte, on a bad length or on
// stray bits in the last character.
std::optional<std::string> base64Decode(std::string_view s, bool url = false);
// The "-_" alphabet without padding: fits a URL path segment as it stands.
std::string base64URLEncode(std::string_view bytes);

}  // namespace bucketdesk::text
