/*
 * Converts bytes to and from percent escapes, base64 and hex. The decoders are strict: they build
 * their output as they go and give up with nullopt at the first bad input, so a caller never sees
 * a partial result. The URL form of base64 is made from the standard one by dropping the padding
 * and swapping two characters.
 */
#include "text/encoding.hpp"

#include <cstdint>

#include "text/ascii.hpp"

namespace bucketdesk::text {

std::optional<std::string> percentDecode(std::string_view s, PlusSign plus, size_t* badAt) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plus == PlusSign::space) {
      out.push_back(' ');
      continue;
    }
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Both digits must lie inside s: "%4" has size 2, so 0 + 2 < 2 fails and counts as a bad
    // escape, while "%41" gives 4 * 16 + 1 = 65, "A".
    const int hi = i + 2 < s.size() ? hexDigitValue(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? hexDigitValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      if (badAt) *badAt = i;
      return std::nullopt;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string base64Encode(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over fills two characters, the second padded with four zero bits: "M" (77) gives
  // indexes 19 and 16, so "TQ==".
  if (n - i == 1) {
    const uint32_t v = uint32_t(p[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64URLEncode(std::string_view bytes) {
  std::string out = base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::optional<std::string> base64Decode(std::string_view s, bool url) {
  if (!url) {
    if (s.size() % 4 != 0 && s.find('=') != std::string_view::npos) return std::nullopt;
    // At most two "=" come off; a third stays in s and fails in value().
    size_t pad = 0;
    while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
    if (pad > 0 && s.size() % 4 != 0) return std::nullopt;
    s.remove_suffix(pad);
  }
  // One character over a multiple of four carries only 6 bits, too few for a byte.
  if (s.size() % 4 == 1) return std::nullopt;
  auto value = [url](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
  };
  std::string out;
  out.reserve(s.size() / 4 * 3 + 2);
  // Only the low `bits` bits of acc still matter; older ones may fall off the top of the unsigned
  // value.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, so that two spellings cannot decode alike: "TQ" leaves 0000 and
  // passes, "TR" leaves 0001 and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) appendHex(out, static_cast<unsigned char>(c), 2);
  return out;
}

}  // namespace bucketdesk::text
