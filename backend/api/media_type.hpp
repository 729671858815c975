// Media types with parameters, as in Content-Type and Content-Disposition
// (RFC 2045, 2183 and 2231). Used by the form reader and the content-type table.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace bucketdesk::api {

// RFC 2045 tspecials.
constexpr bool isTSpecial(unsigned char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
      return true;
    default:
      return false;
  }
}
// A byte of an RFC 2045 token.
constexpr bool isMIMETokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !isTSpecial(c); }

// A media type with parameters ("multipart/form-data; boundary=x"): the type in
// lower case and the parameters with lower-case names; RFC 2231 extended and
// continued parameters are decoded. ok == false when it does not parse.
struct MediaType {
  bool ok = false;
  std::string type;
  std::map<std::string, std::string> params;
};
MediaType parseMediaType(std::string_view v);

// A media type as HTTP writes it (RFC 9110, 8.3.1), read strictly: one
// token "/" token, then *( OWS ";" OWS [ token "=" ( token / quoted-string ) ] ),
// blanks around the whole allowed. Gives "type/subtype" in lower case, nullopt
// for anything else (a list of types, a missing subtype, stray bytes).
std::optional<std::string> parseHTTPMediaType(std::string_view v);

}  // namespace bucketdesk::api
