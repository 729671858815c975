/*
 * Parses JSON text by recursive descent into a tree of JSONValue. A Parser serves one run: its
 * methods read at the shared position pos_, move it past what they accept, and return false once
 * fail() has stored a reason, which run() turns into the error. value() picks a method by the
 * first byte, and object() and array() call value() again for their contents, which is where depth
 * and count are checked.
 */
#include "text/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "text/text.hpp"

namespace bucketdesk::text {

// There is no early exit, so a later duplicate wins: {"a":1,"a":2} gives 2. The pointer leads into
// `members` and holds only while that vector is unchanged.
const JSONValue* JSONValue::member(std::string_view name) const {
  const JSONValue* found = nullptr;
  for (const auto& [k, v] : members)
    if (k == name) found = &v;
  return found;
}

namespace {

class Parser {
 public:
  Parser(std::string_view s, const JSONLimits& l) : s_(s), limits_(l) {}

  Result<JSONValue> run() {
    Result<JSONValue> res;
    skipSpace();
    // On failure res.value keeps the part of the tree built so far, so callers must look at err
    // first.
    if (!value(res.value, 0)) {
      res.err = Error::make(fmt::format("invalid JSON at byte {}: {}", pos_, why_),
                            tooMany_ ? std::error_code(errc::limitExceeded) : std::error_code());
      return res;
    }
    skipSpace();
    if (pos_ != s_.size()) res.err = Error::make(fmt::format("invalid JSON at byte {}: data after the value", pos_));
    return res;
  }

 private:
  // Returns false so that callers can leave with one statement. The offset in the message is
  // wherever pos_ stands when parsing stops.
  bool fail(const char* why) {
    why_ = why;
    return false;
  }
  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // Near the end of the text substr is just shorter and the comparison fails. In "truex" the word
  // matches, and the "x" is left for the caller to refuse.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return fail("unexpected character");
    pos_ += word.size();
    return true;
  }

  bool value(JSONValue& v, size_t depth) {
    // Counts before reading, across the whole text and not per container. With maxValues 3, [1,2]
    // just fits and [1,2,3] fails at the 3. Member names are not counted.
    if (++count_ > limits_.maxValues) {
      tooMany_ = true;
      return fail("too many values");
    }
    if (pos_ >= s_.size()) return fail("unexpected end");
    switch (s_[pos_]) {
      // run() starts at depth 0, so the outermost container has depth 1; with maxDepth 16, a
      // seventeenth nested one is refused.
      case '{': return object(v, depth + 1);
      case '[': return array(v, depth + 1);
      case '"': v.type = JSONValue::Type::string; return string(v.string);
      case 't': v.type = JSONValue::Type::boolean; v.boolean = true; return literal("true");
      // v arrives with its defaults, so false needs no store, and null below needs no type.
      case 'f': v.type = JSONValue::Type::boolean; return literal("false");
      case 'n': return literal("null");
      default: return number(v);
    }
  }

  bool object(JSONValue& v, size_t depth) {
    if (depth > limits_.maxDepth) return fail("nested too deeply");
    v.type = JSONValue::Type::object;
    ++pos_;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    // After a comma the loop demands another name, so {"a":1,} is an error; the empty object had
    // to be accepted before it.
    for (;;) {
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a member name");
      // The reference stays valid through the recursion, because value() grows only the vectors
      // inside m.value, not v.members.
      auto& m = v.members.emplace_back();
      if (!string(m.name)) return false;
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected ':'");
      ++pos_;
      skipSpace();
      if (!value(m.value, depth)) return false;
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return fail("expected ',' or '}'");
    }
  }

  bool array(JSONValue& v, size_t depth) {
    if (depth > limits_.maxDepth) return fail("nested too deeply");
    v.type = JSONValue::Type::array;
    ++pos_;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skipSpace();
      // After a comma a value must follow: in [1,] value() meets the bracket, hands it to
      // number(), and that finds no digit.
      if (!value(v.items.emplace_back(), depth)) return false;
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return fail("expected ',' or ']'");
    }
  }

  // Splits cp into 6-bit groups behind a lead byte that tells the length: U+00E9 becomes C3 A9.
  // string() has already refused lone surrogates, so none are written here.
  static void appendUTF8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  bool hex4(char32_t& out) {
    // Checked once for all four digits, so the loop can index without a test of its own.
    if (pos_ + 4 > s_.size()) return fail("bad \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int d = hexDigitValue(s_[pos_++]);
      if (d < 0) return fail("bad \\u escape");
      out = out * 16 + char32_t(d);
    }
    return true;
  }

  bool string(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
      if (pos_ >= s_.size()) return fail("unterminated string");
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("control character in a string");
      if (c == '\\') {
        if (++pos_ >= s_.size()) return fail("unterminated string");
        const char e = s_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            char32_t cp = 0;
            if (!hex4(cp)) return false;
            if (cp >= 0xD800 && cp < 0xDC00) {
              char32_t lo = 0;
              if (s_.substr(pos_, 2) != "\\u") return fail("lone surrogate");
              pos_ += 2;
              if (!hex4(lo)) return false;
              if (lo < 0xDC00 || lo >= 0xE000) return fail("lone surrogate");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              return fail("lone surrogate");
            }
            appendUTF8(out, cp);
            break;
          }
          default: return fail("bad escape");
        }
        continue;
      }
      if (c < 0x80) {
        out += char(c);
        ++pos_;
        continue;
      }
      // Bytes above ASCII are copied unchanged, but only as whole valid sequences; this keeps the
      // stored string valid UTF-8.
      const CodePoint r = decodeCodePoint(s_.substr(pos_));
      if (!r.valid) return fail("invalid UTF-8");
      out.append(s_.substr(pos_, r.len));
      pos_ += r.len;
    }
  }

  bool number(JSONValue& v) {
    // The grammar is checked by hand first, since from_chars alone would also take forms JSON
    // forbids, such as "inf" or "01".
    const size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    auto digits = [&] {
      size_t n = 0;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_, ++n;
      return n;
    };
    const size_t intStart = pos_;
    if (digits() == 0) return fail("unexpected character");
    // 0, -0 and 0.5 pass; 01 and -01 do not.
    if (s_[intStart] == '0' && pos_ - intStart > 1) return fail("leading zero");
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return fail("bad number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) return fail("bad number");
    }
    v.type = JSONValue::Type::number;
    auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + pos_, v.number);
    // A value too large for a double, such as 1e999, is an error and not infinity.
    if (ec != std::errc() || end != s_.data() + pos_ || !std::isfinite(v.number)) return fail("number out of range");
    return true;
  }

  // Neither the text nor the limits are copied, so both must outlive the parser; parseJSON builds
  // and runs it in one expression.
  std::string_view s_;
  const JSONLimits& limits_;
  bool tooMany_ = false;
  size_t pos_ = 0;
  size_t count_ = 0;
  const char* why_ = "";
};

}  // namespace

Result<JSONValue> parseJSON(std::string_view text, const JSONLimits& limits) { return Parser(text, limits).run(); }

}  // namespace bucketdesk::text
