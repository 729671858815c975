/*
 * Turns the target of a request line into a decoded path, an encoded path and a query. It first
 * reduces the accepted forms to the part from the path on, then cuts that at the first "?" and
 * walks the path once, building both spellings together. The query is copied without decoding or
 * checking.
 */
#include "http/server_target.hpp"

#include "text/ascii.hpp"
#include "text/encoding.hpp"

namespace bucketdesk::http {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes that may stand unescaped in a path: unreserved, sub-delims, ":", "@", "/".
bool pathByte(unsigned char c) {
  if (isAlpha(char(c)) || isDigit(char(c))) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

// Length of "scheme://" at the start of `t`, or 0.
size_t schemeLength(std::string_view t) {
  // A scheme starts with a letter. Without "://" after it, as in "host:443", the result is 0 and
  // the caller goes on to try the authority form.
  if (t.empty() || !isAlpha(t[0])) return 0;
  size_t i = 1;
  while (i < t.size() && (isAlpha(t[i]) || isDigit(t[i]) || t[i] == '+' || t[i] == '-' || t[i] == '.')) ++i;
  if (t.substr(i, 3) != "://") return 0;
  return i + 3;
}

}  // namespace

std::optional<TargetParts> parseRequestTarget(std::string_view method, std::string_view target) {
  TargetParts out;
  if (target == "*") {
    out.path = out.rawPath = "*";
    return out;
  }
  std::string_view rest;
  if (!target.empty() && target[0] == '/') {
    rest = target;
  } else if (size_t n = schemeLength(target)) {
    rest = target.substr(n);
    size_t end = rest.find_first_of("/?");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  } else if (method == "CONNECT" && !target.empty()) {
    return out;  // authority form: no path
  } else {
    return std::nullopt;
  }

  size_t q = rest.find('?');
  std::string_view p = rest.substr(0, q);
  if (q != std::string_view::npos) out.rawQuery = rest.substr(q + 1);

  out.path.reserve(p.size());
  out.rawPath.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '%') {
      // Both digits must lie inside the path: in "/%4" i is 1 and the size 3, so 3 >= 3 refuses
      // it.
      if (i + 2 >= p.size()) return std::nullopt;
      int hi = text::hexDigitValue(p[i + 1]), lo = text::hexDigitValue(p[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "/a%2Fb" decodes to "/a/b" while rawPath keeps "%2F", so only rawPath still tells an
      // escaped slash from a separator.
      out.path += char(hi * 16 + lo);
      out.rawPath.append(p.substr(i, 3));
      i += 2;
    } else {
      out.path += char(c);
      if (pathByte(c)) {
        out.rawPath += char(c);
      } else {
        text::appendPercentEscape(out.rawPath, c);
      }
    }
  }
  return out;
}

}  // namespace bucketdesk::http
