/*
 * Parses media types in two ways. One reads a type or a disposition together with its parameters,
 * tolerates bare backslashes and a trailing semicolon, and joins parameters that arrive encoded or
 * in numbered pieces. The other follows the stricter HTTP grammar, checks the parameters without
 * keeping them and returns just the lower-case type and subtype. Both advance through helpers that
 * split off the part taken and hand back the rest of the same text.
 */
#include "api/media_type.hpp"

#include <utility>

#include "http/header_map.hpp"
#include "text/ascii.hpp"
#include "text/encoding.hpp"
#include "text/text.hpp"

namespace bucketdesk::api {

namespace {

// {token, rest}
std::pair<std::string_view, std::string_view> consumeToken(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && isMIMETokenChar(static_cast<unsigned char>(v[i]))) ++i;
  return {v.substr(0, i), v.substr(i)};
}

// A token or a quoted string. On failure the value is empty and rest == v. Inside
// quotes a backslash escapes only a special character: browsers send Windows
// paths (C:\dir\f.txt) with bare backslashes, which must stay.
std::pair<std::string, std::string_view> consumeValue(std::string_view v) {
  if (v.empty()) return {"", v};
  if (v[0] != '"') {
    auto [t, rest] = consumeToken(v);
    return {std::string(t), rest};
  }
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') return {std::move(out), v.substr(i + 1)};
    // In "C:\dir" the d is not special, so the backslash falls through and is kept; before a quote
    // it is dropped and the quote is taken as text.
    if (c == '\\' && i + 1 < v.size() && isTSpecial(static_cast<unsigned char>(v[i + 1]))) {
      out.push_back(v[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return {"", v};
    out.push_back(c);
  }
  return {"", v};  // no closing quote
}

struct Param {
  std::string name, value;
  std::string_view rest;
};
// "; name=value" at the start of v; name empty when there is none.
Param consumeMediaParam(std::string_view v) {
  std::string_view rest = text::trimLeftSpace(v);
  if (rest.empty() || rest[0] != ';') return {"", "", v};
  rest = text::trimLeftSpace(rest.substr(1));
  auto [tok, r1] = consumeToken(rest);
  if (tok.empty()) return {"", "", v};
  std::string name = text::toLowerASCII(tok);
  rest = text::trimLeftSpace(r1);
  if (rest.empty() || rest[0] != '=') return {"", "", v};
  rest = text::trimLeftSpace(rest.substr(1));
  auto [value, r2] = consumeValue(rest);
  // A quoted empty value is legal and moves the rest on by two characters; an empty value with the
  // rest unmoved means nothing could be read.
  if (value.empty() && r2.data() == rest.data()) return {"", "", v};
  return {std::move(name), std::move(value), r2};
}

// "%hh" to the byte; false when a "%" is not followed by two hex digits.
bool percentDecode(std::string_view s, std::string& out) {
  auto decoded = text::percentDecode(s);
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

// charset'language'percent-encoded; only UTF-8 and US-ASCII are taken.
bool decode2231(std::string_view v, std::string& out) {
  // For utf-8'en'%41%42 the quotes sit at 5 and 8: the charset is checked, the language en is
  // skipped and the result is AB.
  size_t a = v.find('\'');
  if (a == std::string_view::npos) return false;
  size_t b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return false;
  std::string charset = text::toLowerASCII(v.substr(0, a));
  if (charset != "us-ascii" && charset != "utf-8") return false;
  return percentDecode(v.substr(b + 1), out);
}

bool checkMediaType(std::string_view s) {
  auto [typ, rest] = consumeToken(s);
  if (typ.empty()) return false;
  if (rest.empty()) return true;  // a disposition type has no subtype
  if (rest[0] != '/') return false;
  auto [sub, rest2] = consumeToken(rest.substr(1));
  // Anything left after the subtype fails, as in "text/plain x".
  return !sub.empty() && rest2.empty();
}

// RFC 9110 token: {token, rest}.
std::pair<std::string_view, std::string_view> consumeHTTPToken(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && http::isTokenChar(static_cast<unsigned char>(v[i]))) ++i;
  return {v.substr(0, i), v.substr(i)};
}

std::string_view skipOWS(std::string_view v) {
  while (!v.empty() && (v[0] == ' ' || v[0] == '\t')) v.remove_prefix(1);
  return v;
}

// RFC 9110 quoted-string at the start of v: what follows it, or nullopt.
std::optional<std::string_view> skipQuotedString(std::string_view v) {
  // Bytes from 0x80 up pass; control characters other than tab do not.
  auto text = [](unsigned char c) { return c == '\t' || c == ' ' || (c >= 0x21 && c != 0x7f); };
  if (v.empty() || v[0] != '"') return std::nullopt;
  for (size_t i = 1; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c == '"') return v.substr(i + 1);
    if (c == '\\') {
      if (++i == v.size() || !text(static_cast<unsigned char>(v[i]))) return std::nullopt;
    } else if (!text(c)) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

// One malformed parameter refuses the whole value, even though parameters are not returned:
// "Text/HTML; charset=utf-8" gives "text/html", but "text/html; charset" gives nothing.
std::optional<std::string> parseHTTPMediaType(std::string_view v) {
  v = text::trimBlanks(v);
  auto [type, r1] = consumeHTTPToken(v);
  if (type.empty() || r1.empty() || r1[0] != '/') return std::nullopt;
  auto [sub, rest] = consumeHTTPToken(r1.substr(1));
  if (sub.empty()) return std::nullopt;
  std::string essence = text::toLowerASCII(v.substr(0, type.size() + 1 + sub.size()));
  for (rest = skipOWS(rest); !rest.empty(); rest = skipOWS(rest)) {
    if (rest[0] != ';') return std::nullopt;
    rest = skipOWS(rest.substr(1));
    // Continuing runs the loop's own step, which leaves rest empty or at the next semicolon.
    if (rest.empty() || rest[0] == ';') continue;  // an empty parameter
    auto [name, r2] = consumeHTTPToken(rest);
    if (name.empty() || r2.empty() || r2[0] != '=') return std::nullopt;
    r2.remove_prefix(1);
    if (!r2.empty() && r2[0] == '"') {
      auto after = skipQuotedString(r2);
      if (!after) return std::nullopt;
      rest = *after;
    } else {
      auto [value, r3] = consumeHTTPToken(r2);
      // An unquoted value needs at least one character, while a quoted one may be empty.
      if (value.empty()) return std::nullopt;
      rest = r3;
    }
  }
  return essence;
}

// Every fault returns a default MediaType, dropping what was already parsed; ok is set only at the
// end.
MediaType parseMediaType(std::string_view v) {
  MediaType mt;
  std::string_view base = v.substr(0, v.find(';'));
  mt.type = std::string(text::trimSpace(text::toLowerASCII(base)));
  if (!checkMediaType(mt.type)) return {};

  // Extended ("name*") and continued ("name*0", "name*1*") parameters, by base name.
  std::map<std::string, std::map<std::string, std::string>> continued;
  v.remove_prefix(base.size());
  while (!v.empty()) {
    v = text::trimLeftSpace(v);
    if (v.empty()) break;
    Param p = consumeMediaParam(v);
    if (p.name.empty()) {
      if (text::trimSpace(p.rest) == ";") break;  // a trailing semicolon is no fault
      return {};
    }
    auto* pm = &mt.params;
    // A name such as filename*1* is kept under the base name filename with its full name as key,
    // so the number and stars are still there for the joining below.
    if (size_t star = p.name.find('*'); star != std::string::npos) pm = &continued[p.name.substr(0, star)];
    if (auto it = pm->find(p.name); it != pm->end() && it->second != p.value) return {};  // conflicting duplicate
    (*pm)[p.name] = std::move(p.value);
    v = p.rest;
  }

  std::string dec;
  for (auto& [key, pieces] : continued) {
    // The single name* form wins over numbered pieces. When it cannot be decoded, a plain
    // parameter of that name keeps its value.
    if (auto it = pieces.find(key + "*"); it != pieces.end()) {
      if (decode2231(it->second, dec)) mt.params[key] = dec;
      continue;
    }
    std::string joined;
    bool valid = false;
    // Pieces join in number order and stop at the first gap: *0 and *2 without *1 give just *0.
    for (size_t n = 0; n <= pieces.size(); ++n) {
      std::string simple = key + "*" + std::to_string(n);
      if (auto s = pieces.find(simple); s != pieces.end()) {
        valid = true;
        joined += s->second;
        continue;
      }
      auto e = pieces.find(simple + "*");
      if (e == pieces.end()) break;
      valid = true;
      // Only piece 0 carries the charset and language; later ones are bare percent-encoded text.
      if (n == 0 ? decode2231(e->second, dec) : percentDecode(e->second, dec)) joined += dec;
    }
    if (valid) mt.params[key] = std::move(joined);
  }
  mt.ok = true;
  return mt;
}

}  // namespace bucketdesk::api
