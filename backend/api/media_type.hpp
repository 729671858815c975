// Media types with parameters, as in Content-Type and Content-Disposition
// (RFC 2045, 2183 and 2231). Used by the form reader and the content-type table.
#pragma once
#include <map>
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

}  // namespace bucketdesk::api
