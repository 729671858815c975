// The shared text rules: white-space trim, UTF-8 walking, the quoted form,
// JSON string escaping, path-segment decoding, the elapsed-time text, the ASCII
// rules (letter case, blanks, hex digits), percent decoding and base64.
#include <gtest/gtest.h>

#include <string>

#include "text/encoding.hpp"
#include "text/text.hpp"

using namespace bucketdesk::text;
using namespace std::string_literals;

namespace {

// Checks the text helpers with tables of input and expected output, one loop per table and no
// state shared between tests. Most failure messages print the input through quote(), because
// blanks, control characters and broken UTF-8 would be unreadable otherwise; quote() has its own
// table further down. Inputs are std::string, and those with a NUL byte need the `s` suffix, since
// a plain literal would be cut at the first NUL. Many cases sit just beside a limit, such as the
// neighbours of a letter range or a sequence one byte short.
struct Case {
  std::string in;
  std::string want;
};

// appendJSONString adds to what the string holds, so starting from an empty one gives just the
// JSON text, with its surrounding quotes.
std::string jsonOf(std::string_view s) {
  std::string out;
  appendJSONString(out, s);
  return out;
}

}  // namespace

// Trimming works on whole code points, not on bytes: U+00A0 is the two bytes C2 A0 in UTF-8 and
// has to go or stay as a pair.
TEST(TrimSpace, RemovesUnicodeWhiteSpaceFromBothEnds) {
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a \r\n", "a"},
      {"   ", ""},
      {"\u0085x\u0085", "x"},                 // NEL
      {"\u00a0x\u00a0", "x"},                 // no-break space
      {"\u2028x\u2029", "x"},                 // line / paragraph separator
      {"\u1680\u2000\u200ax\u202f\u205f\u3000", "x"},
      {"\u00a0\u3000", ""},
      {"a\u00a0\u00a0b", "a\u00a0\u00a0b"},   // inner white space stays
      {"\u200bx\u200b", "\u200bx\u200b"},     // zero-width space is not white space
      {"\ufeffx\ufeff", "\ufeffx\ufeff"},     // BOM is not white space
      {" \u200b ", "\u200b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << quote(c.in);
}

// A byte that isn't part of valid UTF-8 counts as content and stops the trim at its end of the
// text, while the other end is still trimmed. In " \xa0 x" the first blank goes, the lone A0 stops
// the walk, and the blank behind it stays.
TEST(TrimSpace, InvalidByteEndsTheTrim) {
  const Case cases[] = {
      {"\xff  a  ", "\xff  a"},
      {"  a  \xff", "a  \xff"},
      {" \xa0 x", "\xa0 x"},      // lone continuation byte of a no-break space
      {"x \xa0", "x \xa0"},
      {" x \xc2", "x \xc2"},      // truncated no-break space at the end
      {"\xc2 x ", "\xc2 x"},      // truncated lead byte at the start
      {" \xe2\x80 ", "\xe2\x80"},  // truncated three-byte sequence
      {"\xc0\xa0x", "\xc0\xa0x"},  // overlong form of a space is no space
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << quote(c.in);
}

TEST(DecodeRune, ValidAndInvalidSequences) {
  struct R {
    std::string in;
    char32_t cp;
    // Number of bytes taken from the input. For a bad sequence it is 1 however many bytes look
    // related, so "\xe2\x82" is walked as two separate errors.
    unsigned len;
    // Needed because U+FFFD can also be a real character in the text; the code point alone can't
    // tell that from a decoding error.
    bool valid;
  };
  // Overlong forms are refused although their bits give a number: E0 9F BF would be 0x7FF, which
  // fits in two bytes. By contrast C3 A9 gives 3 * 64 + 0x29 = 0xE9, the shortest form, and is
  // accepted.
  const R cases[] = {
      {"a", 'a', 1, true},
      {"\xc3\xa9x", 0xE9, 2, true},
      {"\xe2\x80\xa8", 0x2028, 3, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\x80", 0xFFFD, 1, false},              // stray continuation
      {"\xc1\xbf", 0xFFFD, 1, false},          // overlong two-byte
      {"\xe0\x9f\xbf", 0xFFFD, 1, false},      // overlong three-byte
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1, false},  // overlong four-byte
      {"\xed\xa0\x80", 0xFFFD, 1, false},      // surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
      {"\xe2\x82", 0xFFFD, 1, false},          // truncated
      {"\xe2\x82x", 0xFFFD, 1, false},
      {"\xf5\x80\x80\x80", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    CodePoint r = decodeCodePoint(c.in);
    EXPECT_EQ(r.cp, c.cp) << quote(c.in);
    EXPECT_EQ(r.len, c.len) << quote(c.in);
    EXPECT_EQ(r.valid, c.valid) << quote(c.in);
  }
}

TEST(DecodeLastRune, WalksBackwards) {
  struct R {
    std::string in;
    char32_t cp;
    unsigned len;
    bool valid;
  };
  // A sequence must end exactly at the end of the text to count. In "\xc3\xa9\xa9" the valid pair
  // ends one byte early, so the last byte is a stray and is reported alone, with length 1.
  // Stepping back by `len` then reaches the valid pair.
  const R cases[] = {
      {"xa", 'a', 1, true},
      {"x\xc3\xa9", 0xE9, 2, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"a\x80", 0xFFFD, 1, false},
      {"\xc3\xa9\xa9", 0xFFFD, 1, false},      // one continuation too many
      {"\x80\x80\x80\x80\x80", 0xFFFD, 1, false},
      {"\xf0\x9f\x98", 0xFFFD, 1, false},      // truncated at the end
      {"\xed\xa0\x80", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    CodePoint r = decodeLastCodePoint(c.in);
    EXPECT_EQ(r.cp, c.cp) << quote(c.in);
    EXPECT_EQ(r.len, c.len) << quote(c.in);
    EXPECT_EQ(r.valid, c.valid) << quote(c.in);
  }
}

TEST(Quote, EscapesAsTheLogAndContentDispositionExpect) {
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
      {"\x01\x1f"s, R"("\x01\x1f")"},
      {"\0"s, R"("\x00")"},
      {"\x7f", R"("\x7f")"},
      {"caf\u00e9", "\"caf\u00e9\""},             // printable non-ASCII stays
      {"e\u0301", "\"e\u0301\""},                  // combining mark
      {"\u20ac \u00bd", "\"\u20ac \u00bd\""},      // symbol, number
      {"\u00a0", R"("\u00a0")"},                   // a space, but not U+0020
      {"\u3000", R"("\u3000")"},
      {"\u2028", R"("\u2028")"},
      {"\u0085", R"("\u0085")"},
      {"\u200b", R"("\u200b")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},                   // private use
      {"\U0001F600", "\"\U0001F600\""},            // printable astral character
      {"\U0001FAE8", "\"\U0001FAE8\""},            // new in Unicode 15.0: printable
      {"\u2ffc", R"("\u2ffc")"},                   // only assigned after 15.0
      {"\U000E0001", R"("\U000e0001")"},           // format character above U+FFFF
      {"\U0001D173", R"("\U0001d173")"},           // musical format control
      {"\U0010FFFF", R"("\U0010ffff")"},
      {"\xff", R"("\xff")"},
      {"a\x80z", R"("a\x80z")"},                   // stray continuation
      {"\xc0\x80", R"("\xc0\x80")"},               // overlong NUL
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},       // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},       // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xe2\x82", R"("\xe2\x82")"},               // truncated at the end
      {"\xe2\x82x\u00e9", "\"\\xe2\\x82x\u00e9\""},  // reading goes on after the bad bytes
  };
  // The message is the expected text rather than quote(c.in), since quote() is the function being
  // tested.
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(Quote, AppendKeepsWhatIsThere) {
  std::string out = "bucket=";
  appendQuoted(out, "a\tb");
  EXPECT_EQ(out, R"(bucket="a\tb")");
}

TEST(JSONString, EscapesOfTheJSONReply) {
  const Case cases[] = {
      {"", R"("")"},
      {"ok", R"("ok")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\0\x01\x0b\x1f"s, R"("\u0000\u0001\u000b\u001f")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\x7f", "\"\x7f\""},                           // DEL is written as itself
      {"\u00e9\u00a0\U0001F600", "\"\u00e9\u00a0\U0001F600\""},
      {"\xff", R"("\ufffd")"},
      {"a\xe2\x82z", R"("a\ufffd\ufffdz")"},          // one escape per bad byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonOf(c.in), c.want) << quote(c.in);
}

// The default form for paths: "+" is an ordinary character there and stays. Decoding can produce
// "/" and "..", so code that cares about path separators or dot segments must look at the decoded
// text.
TEST(UnescapePathSegment, DecodesEveryEscape) {
  struct U {
    std::string in;
    // Empty means the whole input is refused. "ok%4" gives nothing back, not even the good "ok"
    // before the broken escape.
    std::optional<std::string> want;
  };
  const U cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"a%20b", "a b"},
      {"a%2Fb", "a/b"},
      {"a%2fb", "a/b"},
      {"fil%65s", "files"},
      {"%2E%2E", ".."},
      {"a+b", "a+b"},
      {"%00", "\0"s},
      {"%ff%FE", "\xff\xfe"},
      {"%", std::nullopt},
      {"a%", std::nullopt},
      {"%2", std::nullopt},
      {"%zz", std::nullopt},
      {"%%41", std::nullopt},
      {"ok%4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(percentDecode(c.in), c.want) << quote(c.in);
}

TEST(Duration, RoundingAndText) {
  struct D {
    int64_t nanos;
    int64_t millis;
    std::string text;
  };
  constexpr int64_t ms = 1'000'000;
  // Half a millisecond rounds up: 499'999 ns gives 0, 500'000 ns gives 1. Rounding comes before
  // the text, so 999'500'000 ns reads "1s" and not "1000ms". Fractions drop their trailing zeros,
  // and once minutes appear the seconds are written even when they are 0. Hours are not split into
  // days: 90'061'100 ms is 25 h (90'000'000), 1 min (60'000) and 1'100 ms, hence "25h1m1.1s".
  const D cases[] = {
      {0, 0, "0s"},
      {400'000, 0, "0s"},
      {499'999, 0, "0s"},
      {500'000, 1, "1ms"},
      {7 * ms, 7, "7ms"},
      {12'400'000, 12, "12ms"},
      {999'499'999, 999, "999ms"},
      {999'500'000, 1000, "1s"},
      {1250 * ms, 1250, "1.25s"},
      {1500 * ms, 1500, "1.5s"},
      {1005 * ms, 1005, "1.005s"},
      {1010 * ms, 1010, "1.01s"},
      {59'999 * ms, 59'999, "59.999s"},
      {60'000 * ms, 60'000, "1m0s"},
      {65'000 * ms, 65'000, "1m5s"},
      {3'599'999 * ms, 3'599'999, "59m59.999s"},
      {3'600'000 * ms, 3'600'000, "1h0m0s"},
      {3'723'004 * ms, 3'723'004, "1h2m3.004s"},
      {7'200'000 * ms, 7'200'000, "2h0m0s"},
      {90'061'100 * ms, 90'061'100, "25h1m1.1s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roundToMillis(c.nanos), c.millis) << c.nanos;
    EXPECT_EQ(durationText(c.millis), c.text) << c.millis;
  }
}

TEST(Duration, ExtremeValuesDoNotOverflow) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  // Adding half a millisecond before dividing would overflow at this value, so the rounding has to
  // work from the remainder.
  EXPECT_EQ(roundToMillis(max), max / 1'000'000 + 1);  // remainder 854775807 rounds up
  // The same number is now taken as milliseconds, the largest input the function can get.
  EXPECT_EQ(durationText(max), "2562047788015h12m55.807s");
}

TEST(ASCIIHelpers, FoldOnlyASCIILetters) {
  EXPECT_TRUE(iequalsASCII("TrUe", "true"));
  EXPECT_FALSE(iequalsASCII("true ", "true"));
  EXPECT_FALSE(iequalsASCII("tru", "true"));
  // In UTF-8 these are C3 89 and C3 A9, whose last bytes differ only in the 0x20 bit. A comparison
  // that ignored that bit for bytes outside A-Z would call them equal.
  EXPECT_FALSE(iequalsASCII("\u00c9", "\u00e9"));
  EXPECT_FALSE(iequalsASCII("[", "{"));  // 0x5B and 0x7B differ by the case bit only
  EXPECT_EQ(toLowerASCII("JPG.Tar.GZ \u00c9"), "jpg.tar.gz \u00c9");
}

TEST(ASCIIHelpers, LowerCase) {
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"ABC", "abc"},
      {"Content-Type", "content-type"},
      {"X-Amz-Date: 20260303T000000Z", "x-amz-date: 20260303t000000z"},
      {"@[`{", "@[`{"},                    // the neighbours of the letters stay
      {"\u00c9\u00c0", "\u00c9\u00c0"},  // only ASCII letters change
      {"A\0B"s, "a\0b"s},
  };
  for (const auto& c : cases) EXPECT_EQ(toLowerASCII(c.in), c.want) << quote(c.in);
  // The overload for a single character must agree with the one for strings. Lowering ASCII
  // letters keeps the length, so the same index is valid in both texts.
  for (const auto& c : cases)
    for (size_t i = 0; i < c.in.size(); ++i) EXPECT_EQ(toLowerASCII(c.in[i]), c.want[i]) << quote(c.in);
}

TEST(ASCIIHelpers, EqualFold) {
  struct F {
    std::string a, b;
    bool want;
  };
  const F cases[] = {
      {"", "", true},
      {"chunked", "Chunked", true},
      {"CLOSE", "close", true},
      {"100-Continue", "100-continue", true},
      {"NoSuchKey", "nosuchkey", true},
      {"keep-alive", "keep-alive ", false},
      {"abc", "abd", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit only
      {"\u00c9", "\u00e9", false},
  };
  // Each pair is compared in both orders, so a length check or folding applied to one side only
  // would show.
  for (const auto& c : cases) {
    EXPECT_EQ(iequalsASCII(c.a, c.b), c.want) << quote(c.a) << " " << quote(c.b);
    EXPECT_EQ(iequalsASCII(c.b, c.a), c.want) << quote(c.b) << " " << quote(c.a);
  }
}

TEST(ASCIIHelpers, TrimBlanksAndChars) {
  // Narrower than trimSpace: line ends and Unicode white space stay, only the space and the tab
  // go.
  const Case blanks[] = {
      {"", ""},
      {"a", "a"},
      {" \t a b \t ", "a b"},
      {" \t ", ""},
      {"\r\na\r\n", "\r\na\r\n"},        // only spaces and tabs
      {"\u00a0a\u00a0", "\u00a0a\u00a0"},  // no Unicode white space
  };
  for (const auto& c : blanks) EXPECT_EQ(trimBlanks(c.in), c.want) << quote(c.in);
  // The header form drops the line end as well as the blanks, including blanks in front of the
  // line end. A line feed inside the text stays.
  const Case lines[] = {
      {" \t value \t\r\n", "value"}, {"\r\n", ""}, {"a\r\nb\n", "a\r\nb"}, {"\u00a0a\n", "\u00a0a"},
  };
  for (const auto& c : lines) EXPECT_EQ(trimHeaderLine(c.in), c.want) << quote(c.in);

  struct T {
    std::string in, chars, want;
  };
  // `chars` is a set, not a word to match: trimming stops at the first character outside it. With
  // " \t" the text "\r\n x \r\n" is unchanged, because CR isn't in the set and shields the blanks
  // behind it. An empty set trims nothing.
  const T cases[] = {
      {"", " \t\r", ""},
      {" \tkey = v\r", " \t\r", "key = v"},
      {"\r\n x \r\n", " \t\r\n", "x"},
      {"\r\n x \r\n", " \t", "\r\n x \r\n"},
      {"xx", "x", ""},
      {"abc", "", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimChars(c.in, c.chars), c.want) << quote(c.in) << " " << quote(c.chars);
}

TEST(ASCIIHelpers, HexDigitValue) {
  struct H {
    char c;
    int want;
  };
  // Failure is -1 because 0 is a real value. The refused characters include the direct neighbours
  // of the three ranges, and '\xff', which is negative where char is signed and so can't serve as
  // an array index unconverted.
  const H cases[] = {
      {'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
      {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}, {'\xff', -1},
  };
  for (const auto& c : cases) EXPECT_EQ(hexDigitValue(c.c), c.want) << int(c.c);
}

TEST(TrimSpace, OneEndOnly) {
  struct T {
    // The results of trimming the left end only and the right end only; the blanks at the opposite
    // end must still be there.
    std::string in, left, right;
  };
  const T cases[] = {
      {"", "", ""},
      {" a ", "a ", " a"},
      {"\u00a0\tx\u3000", "x\u3000", "\u00a0\tx"},
      {"\xff x \xff", "\xff x \xff", "\xff x \xff"},  // an invalid byte ends the trim
      {"   ", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimLeftSpace(c.in), c.left) << quote(c.in);
    EXPECT_EQ(trimRightSpace(c.in), c.right) << quote(c.in);
  }
}

TEST(PercentDecode, PlusAndBadEscapes) {
  struct P {
    std::string in;
    PlusSign plus;
    std::optional<std::string> want;
    // Index in the input of the "%" that starts the bad escape, not of the wrong digit. In
    // "%41%g1" that is 3, although only one character has been decoded by then. It matters only in
    // cases where `want` is empty.
    size_t badAt = 0;
  };
  const P cases[] = {
      {"", PlusSign::literal, ""},
      {"a+b%20c", PlusSign::literal, "a+b c"},
      {"a+b%20c", PlusSign::space, "a b c"},
      {"%2B+", PlusSign::space, "+ "},
      {"%e2%82%ac", PlusSign::literal, "\u20ac"},
      {"%00%ff", PlusSign::space, "\0\xff"s},
      {"%", PlusSign::literal, std::nullopt, 0},
      {"ab%4", PlusSign::literal, std::nullopt, 2},
      {"a+%zz", PlusSign::space, std::nullopt, 2},
      {"%41%g1", PlusSign::literal, std::nullopt, 3},
      {"%%41", PlusSign::literal, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // A marker no case expects as a position: if it is still 99 afterwards, a successful decoding
    // left the output parameter alone.
    size_t badAt = 99;
    EXPECT_EQ(percentDecode(c.in, c.plus, &badAt), c.want) << quote(c.in);
    EXPECT_EQ(badAt, c.want ? 99 : c.badAt) << quote(c.in);
    // Once more without the position, which callers may leave out; the result must be the same.
    EXPECT_EQ(percentDecode(c.in, c.plus), c.want) << quote(c.in);
  }
}

TEST(Base64, StandardAlphabetWithPadding) {
  // Three bytes become four characters and "=" fills up a short last group: "f" is 66 hex, whose
  // bits 011001 10 give 25 (Z) and, padded with zeros, 32 (g), then "==". FB FF gives "+/8=",
  // which pins the standard alphabet against the URL form with "-" and "_". The 57 bytes of the
  // last case make 76 characters, a full MIME line.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
      {"\xfb\xff", "+/8="},
      {"\0\0\0"s, "AAAA"},
      {"user:p@ss", "dXNlcjpwQHNz"},
      // No line breaks, however long.
      {std::string(57, 'x'), "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Encode(c.in), c.want) << quote(c.in);
}
