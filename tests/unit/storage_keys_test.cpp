// Key rules: relative keys from the API, stored keys in the bucket, and back.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "storage/keys.hpp"
#include "storage/store.hpp"

namespace bucketdesk::storage {
namespace {

using namespace std::string_literals;

struct KeyCase {
  std::string in;
  std::string want;
};

std::string show(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

TEST(SanitizeKey, CleanForm) {
  const KeyCase cases[] = {
      {"  docs//2024/./report.pdf ", "docs/2024/report.pdf"},
      // ".." is dropped, never resolved against the part before it.
      {"../../etc/passwd", "etc/passwd"},
      {"a/b/../c", "a/b/c"},
      {"a/../b", "a/b"},
      {"a/ b /c", "a/b/c"},
      {"a\tb/c d", "a\tb/c d"},  // white space inside a segment stays
      {"a\\b", "a\\b"},
      {".../.a/. ./x", ".../.a/. ./x"},  // only exact "." and ".." go
      {"a\x01" "b/c\0d"s, "a\x01" "b/c\0d"s},
      {"\xff/a\xfe", "\xff/a\xfe"},  // bytes pass through unchecked
      {"KEY/Key", "KEY/Key"},
      // Unicode White_Space is trimmed; U+200B and U+FEFF are not white space.
      {"\u00a0a/b\u3000", "a/b"},
      {"x/\u00a0y\u2029/z", "x/y/z"},
      {"\u200ba/b", "\u200ba/b"},
      {"x/\ufeffy/z", "x/\ufeffy/z"},
      {"\x85\xc2\x85x", "\x85\xc2\x85x"},  // a stray continuation byte ends the trim
      {"x\n\r\v\f", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(show(c.in));
    EXPECT_EQ(show(sanitizeKey(c.in)), show(c.want));
    // Clean form is a fixed point.
    EXPECT_EQ(show(sanitizeKey(c.want)), show(c.want));
  }
}

TEST(SanitizeKey, NothingLeftGivesEmpty) {
  for (const std::string in : {"", "/", ".", "..", "./..", "  / /  //  ", "\t", "/./../ . /", "\u00a0/\u3000"}) {
    SCOPED_TRACE(show(in));
    EXPECT_EQ(sanitizeKey(in), "");
  }
}

TEST(ObjectKey, PrefixAndCleaning) {
  struct Case {
    std::string prefix, key, want;
  } cases[] = {
      {"team/files", "a/b.txt", "team/files/a/b.txt"},
      {"team/files", " /a//b.txt/", "team/files/a/b.txt"},
      {"", "a/b.txt", "a/b.txt"},
      {"", " /a//b.txt/", "a/b.txt"},
      {"a//b c", "x", "a//b c/x"},  // the prefix is used as configured
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " | " + c.key);
    S3Store store(nullptr, "", c.prefix);
    EXPECT_EQ(store.objectKey(c.key), c.want);
  }
}

TEST(PrefixValue, FilterOrNone) {
  EXPECT_EQ(prefixValue("team/files"), std::optional<std::string>("team/files/"));
  EXPECT_EQ(prefixValue("a//b "), std::optional<std::string>("a//b /"));
  EXPECT_EQ(prefixValue(""), std::nullopt);
}

TEST(RelativeKey, PrefixMatchingAndSkips) {
  struct Case {
    std::string prefix;
    std::optional<std::string> stored;
    std::optional<std::string> want;  // nullopt: skipped
  } cases[] = {
      {"p", "p/a.txt", "a.txt"},
      {"p", "p/d/e.txt", "d/e.txt"},
      {"p", "p//a.txt", "/a.txt"},  // only one "/" is removed
      {"p", "p/", std::nullopt},    // the prefix's own marker
      {"p", "p/dir/", std::nullopt},
      {"p", "p", std::nullopt},
      {"P", "p/a", "p/a"},          // byte-wise: no case folding
      {"", "a.txt", "a.txt"},
      {"", "/a.txt", "a.txt"},
      {"", "dir/", std::nullopt},
      {"", "a//b", "a//b"},         // listed keys are not cleaned
      {"", " a ", " a "},
      {"", std::nullopt, std::nullopt},
      {"p", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " | " + c.stored.value_or("<none>"));
    S3Store store(nullptr, "", c.prefix);
    EXPECT_EQ(store.relativeKey(c.stored), c.want);
  }
}

// A key that a listing shows under the prefix maps back to the same stored key.
TEST(RelativeKey, RoundTripsWithObjectKey) {
  for (const std::string prefix : {"", "p", "team/files"}) {
    S3Store store(nullptr, "", prefix);
    for (const std::string rel : {"a.txt", "d/e f.txt", "\xff\u00e9/x"}) {
      SCOPED_TRACE(prefix + " | " + rel);
      auto back = store.relativeKey(store.objectKey(rel));
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, rel);
    }
  }
}

}  // namespace
}  // namespace bucketdesk::storage
