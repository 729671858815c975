/*
 * Decodes UTF-8 from either end of a string and, on top of that, trims Unicode white space and
 * writes two escaped, quoted forms; it also cuts path names and formats durations. The trims and
 * the quoting loops advance by the length the decoders return. An invalid byte counts as length 1,
 * so the quoting loops step past it, while the trims stop there.
 */
#include "text/text.hpp"

#include <unicode/uchar.h>

#include "text/encoding.hpp"

namespace bucketdesk::text {

namespace {

// Also the answer for empty input, despite its length of 1. Callers must test `valid` and not the
// code point: a real U+FFFD in the text decodes as valid with length 3.
constexpr CodePoint kInvalid{0xFFFD, 1, false};

inline bool isCont(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }


// Printable for the quoted form: Unicode general categories L, M, N, P and S,
// plus the ASCII space (no other space separator).
bool isPrint(char32_t cp) noexcept {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  // ICU gives each code point one general category as a single bit, so one AND tests all five
  // groups.
  constexpr uint32_t mask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & mask) != 0;
}

}  // namespace

// The lead byte fixes the length and the top bits, and each further byte adds six: C3 A9 gives 3
// << 6 | 0x29 = 0xE9.
CodePoint decodeCodePoint(std::string_view s) noexcept {
  if (s.empty()) return kInvalid;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  // Allowed range of the second byte, which rules out overlong forms,
  // surrogates and values above U+10FFFF.
  unsigned len;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  // C0 and C1 are left out, as they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    // E0 followed by 80 to 9F would spell values below U+0800, and ED followed by A0 to BF the
    // surrogates.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  // A sequence cut off by the end of s is invalid, and the length reported is 1, not the bytes
  // that were there.
  if (s.size() < len) return kInvalid;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return kInvalid;
  cp = (cp << 6) | (b1 & 0x3F);
  for (unsigned i = 2; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!isCont(b)) return kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, len, true};
}

CodePoint decodeLastCodePoint(std::string_view s) noexcept {
  if (s.empty()) return kInvalid;
  const size_t end = s.size();
  const auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return {last, 1, true};
  // Walk back to the byte that could start the last sequence (at most 4 bytes).
  size_t start = end - 1;
  const size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && isCont(static_cast<unsigned char>(s[start]))) --start;
  CodePoint r = decodeCodePoint(s.substr(start));
  // The sequence must end exactly at the end of s. In C3 A9 80 the walk stops at C3, which decodes
  // with length 2 of 3, so the last byte is a stray.
  if (!r.valid || start + r.len != end) return kInvalid;
  return r;
}

bool isSpace(char32_t cp) noexcept {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Works on code points, not bytes: C2 A0 is removed as a no-break space, but a lone A0 is invalid
// and ends the trim.
std::string_view trimLeftSpace(std::string_view s) noexcept {
  while (!s.empty()) {
    CodePoint r = decodeCodePoint(s);
    if (!r.valid || !isSpace(r.cp)) break;
    s.remove_prefix(r.len);
  }
  return s;
}

std::string_view trimRightSpace(std::string_view s) noexcept {
  while (!s.empty()) {
    CodePoint r = decodeLastCodePoint(s);
    if (!r.valid || !isSpace(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

std::string_view trimSpace(std::string_view s) noexcept { return trimRightSpace(trimLeftSpace(s)); }

void appendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The quote and the backslash are kept off this short path and get their escape after
    // decoding.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {  // plain ASCII
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    CodePoint r = decodeCodePoint(s.substr(i));
    if (!r.valid) {
      // Keeps the value of the bad byte visible: FF becomes \xff.
      out += "\\x";
      appendHex(out, b, 2);
      ++i;
      continue;
    }
    const char32_t cp = r.cp;
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (isPrint(cp)) {
      out.append(s.substr(i, r.len));
    } else {
      switch (cp) {
        case 0x07: out += "\\a"; break;
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0B: out += "\\v"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            appendHex(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            appendHex(out, cp, 4);
          } else {
            out += "\\U";
            appendHex(out, cp, 8);
          }
      }
    }
    i += r.len;
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

void appendJSONString(std::string& out, std::string_view s) {
  // Room for the text and two quotes only; escapes make the string grow further.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Kept out of the text so a reply can never be read as HTML.
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            appendHex(out, b, 2);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    CodePoint r = decodeCodePoint(s.substr(i));
    if (!r.valid) {
      // Each bad byte gets its own replacement character, so the output is valid UTF-8, but unlike
      // in appendQuoted the byte's value is lost.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Valid JSON, but not valid inside a JavaScript string literal.
    if (r.cp == 0x2028 || r.cp == 0x2029) {
      out += "\\u";
      appendHex(out, r.cp, 4);
    } else {
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  out.push_back('"');
}

// A trailing slash leaves an empty name: "a/b/" gives "".
std::string_view baseName(std::string_view s) noexcept {
  size_t slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

// Division truncates toward zero, so r has the sign of nanos: 1,500,000 gives 1 and r 500,000,
// hence 2; -1,500,000 gives -2; 1,499,999 stays 1.
int64_t roundToMillis(int64_t nanos) noexcept {
  constexpr int64_t ms = 1'000'000;
  int64_t q = nanos / ms, r = nanos % ms;
  // Half rounds away from zero; computed on quotient and remainder so that
  // values near the ends of the range cannot overflow.
  if (r >= ms / 2) ++q;
  else if (r <= -ms / 2) --q;
  return q;
}

// Once a larger unit is written the smaller ones follow even when zero: 3,723,450 gives
// "1h2m3.45s" and 3,600,000 gives "1h0m0s". Below one second the text is whole milliseconds, as in
// "450ms".
std::string durationText(int64_t millis) {
  if (millis == 0) return "0s";
  std::string out;
  uint64_t t = static_cast<uint64_t>(millis);
  if (millis < 0) {
    out.push_back('-');
    // Negated as unsigned, because the smallest int64_t has no positive counterpart in the signed
    // type.
    t = 0 - t;
  }
  if (t < 1000) {
    out += std::to_string(t);
    out += "ms";
    return out;
  }
  const uint64_t secs = t / 1000;
  uint64_t frac = t % 1000;
  if (secs >= 3600) {
    out += std::to_string(secs / 3600);
    out.push_back('h');
  }
  if (secs >= 60) {
    out += std::to_string(secs / 60 % 60);
    out.push_back('m');
  }
  out += std::to_string(secs % 60);
  if (frac > 0) {
    // Three digits with leading zeros, then trailing zeros dropped: 450 gives "45", 5 gives "005".
    // As frac is not 0, some digit stops the loop.
    char digits[4] = {char('0' + frac / 100), char('0' + frac / 10 % 10), char('0' + frac % 10), 0};
    int n = 3;
    while (digits[n - 1] == '0') --n;
    out.push_back('.');
    out.append(digits, static_cast<size_t>(n));
  }
  out.push_back('s');
  return out;
}

}  // namespace bucketdesk::text
