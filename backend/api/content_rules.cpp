/*
 * Turns client and store header text into checked values, and values back into header text,
 * without input or output and without state kept between calls. handleContent parses the Range
 * header into a ByteRange and sends the store the text that header() rebuilds from it, so the
 * client's own spelling goes no further. One strict digit parser serves both range directions, and
 * one date parser serves the conditional headers and the zip timestamps. Malformed input comes
 * back as nullopt, false or a default, so callers need no exception handling for it.
 */
#include "api/content_rules.hpp"

#include <charconv>
#include <ctime>

#include "api/media_type.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"
#include "text/encoding.hpp"

namespace bucketdesk::api {

namespace {

// Digits only, no sign, no overflow.
std::optional<int64_t> parseCount(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts a leading minus for a signed type, so "-5" has to be refused here; the end
  // check refuses "12x", and ec reports overflow.
  if (ec != std::errc() || p != s.data() + s.size() || s[0] == '-' || s[0] == '+') return std::nullopt;
  return v;
}

void appendNumber(std::string& out, int64_t v) {
  // The longest int64_t is 20 characters with its sign, so to_chars cannot run out of room and ec
  // needs no check.
  char num[24];
  auto [end, ec] = std::to_chars(num, num + sizeof num, v);
  out.append(num, end);
}

// RFC 5987 attr-char.
bool isAttrChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // The characters * ' and % stay out because they are syntax in an extended parameter value.
  switch (c) {
    case '!': case '#': case '$': case '&': case '+': case '-': case '.': case '^': case '_': case '`':
    case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string ByteRange::header() const {
  std::string out = "bytes=";
  if (suffix) {
    out.push_back('-');
    appendNumber(out, *suffix);
    return out;
  }
  appendNumber(out, first.value_or(0));
  out.push_back('-');
  if (last) appendNumber(out, *last);
  return out;
}

std::optional<ByteRange> parseRangeHeader(std::string_view value) {
  std::string_view v = text::trimBlanks(value);
  size_t eq = v.find('=');
  if (eq == std::string_view::npos || !text::iequalsASCII(text::trimBlanks(v.substr(0, eq)), "bytes"))
    return std::nullopt;
  std::string_view spec = text::trimBlanks(v.substr(eq + 1));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;  // several ranges
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  ByteRange r;
  // "-500" sets suffix to 500 and a lone "-" fails on the empty count. "-0" parses, and
  // handleContent answers it as unsatisfiable.
  if (a.empty()) {
    r.suffix = parseCount(b);
    if (!r.suffix) return std::nullopt;
    return r;
  }
  r.first = parseCount(a);
  if (!r.first) return std::nullopt;
  if (!b.empty()) {
    r.last = parseCount(b);
    // "5-2" is refused while "0-0" is one byte; the object's length is unknown here, so last may
    // lie past its end.
    if (!r.last || *r.last < *r.first) return std::nullopt;
  }
  return r;
}

std::optional<int64_t> totalOfContentRange(std::string_view value) {
  size_t slash = value.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return parseCount(text::trimBlanks(value.substr(slash + 1)));
}

std::optional<int64_t> parseHTTPDate(std::string_view value) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": exactly 29 bytes.
  std::string_view v = text::trimBlanks(value);
  // The length test comes first: the fixed offsets used below rely on exactly 29 bytes.
  if (v.size() != 29 || v.substr(3, 2) != ", " || v.substr(25) != " GMT") return std::nullopt;
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  auto two = [&](size_t at) -> int {
    char a = v[at], b = v[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    return (a - '0') * 10 + (b - '0');
  };
  int day = two(5);
  size_t mon = kMonths.find(v.substr(8, 3));
  int y1 = two(12), y2 = two(14), h = two(17), mi = two(20), s = two(23);
  if (v[7] != ' ' || v[11] != ' ' || v[16] != ' ' || v[19] != ':' || v[22] != ':') return std::nullopt;
  // A month must start at a multiple of 3: "Nov" is found at 30 and gives tm_mon 10, while "anF"
  // is found at 1 and fails. Non-digits arrive as -1 and fail the lower bounds; second 60 admits a
  // leap second.
  if (day < 1 || day > 31 || mon == std::string_view::npos || mon % 3 != 0 || y1 < 0 || y2 < 0 || h < 0 || h > 23 ||
      mi < 0 || mi > 59 || s < 0 || s > 60)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = y1 * 100 + y2 - 1900;
  tm.tm_mon = static_cast<int>(mon / 3);
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, where mktime would apply the server's time zone.
  return static_cast<int64_t>(timegm(&tm));
}

DosTime dosTimeOf(std::optional<std::string_view> httpDate) {
  DosTime d;
  if (!httpDate) return d;
  auto secs = parseHTTPDate(*httpDate);
  if (!secs) return d;
  std::time_t t = static_cast<std::time_t>(*secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  int year = tm.tm_year + 1900;
  // The year has seven bits, counted from 1980, so 2107 is the last that fits.
  if (year < 1980 || year > 2107) return d;
  // 6 Nov 1994 packs as 14, 11 and 6, giving 7526. Seconds are stored halved, so 37 becomes 18 and
  // reads back as 36.
  d.date = static_cast<uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  d.time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return d;
}

bool isBidiControl(char32_t cp) noexcept {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F ||
         cp == 0x061C;
}

std::string contentDisposition(std::string_view disposition, std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  for (std::string_view rest = name; !rest.empty();) {
    text::CodePoint r = text::decodeCodePoint(rest);
    // Bytes that do not decode are copied unchanged; only a valid bidirectional control is
    // replaced.
    if (r.valid && isBidiControl(r.cp))
      shown.push_back('_');
    else
      shown.append(rest.substr(0, r.len));
    rest.remove_prefix(r.len);
  }
  std::string out(disposition);
  out.append("; filename=");
  text::appendQuoted(out, shown);
  out.append("; filename*=UTF-8''");
  // Encodes the original name, not shown, so the exact name survives here even where the quoted
  // form has "_".
  text::appendPercentEncoded(out, name, isAttrChar);
  return out;
}

bool isInlineSafe(std::string_view contentType) {
  // One well-formed type only: a list ("image/png, text/html") is read by some
  // browsers as its last type. A comma, even quoted, has no place in a safe one.
  if (contentType.find(',') != std::string_view::npos) return false;
  auto parsed = parseHTTPMediaType(contentType);
  if (!parsed) return false;
  const std::string& type = *parsed;
  // SVG can carry script, so it must be refused before the image/ prefix accepts it.
  if (type == "image/svg+xml") return false;
  auto startsWith = [&](std::string_view p) { return type.size() > p.size() && type.compare(0, p.size(), p) == 0; };
  return startsWith("image/") || startsWith("audio/") || startsWith("video/") || type == "application/pdf" ||
         type == "text/plain";
}

}  // namespace bucketdesk::api
