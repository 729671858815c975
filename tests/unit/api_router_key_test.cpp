// The key an item route hands its endpoint: the path below the route's pattern,
// decoded a second time and cleaned.
#include <gtest/gtest.h>

#include <string>

#include "api/router.hpp"

namespace bucketdesk::api {
namespace {

using namespace std::string_literals;

struct KeyCase {
  std::string in;
  std::string want;
};

// The path as the server hands it over, already decoded once.
TEST(KeyBelow, SecondDecodingAndCleaning) {
  const KeyCase cases[] = {
      {"/api/files/docs/a b.txt", "docs/a b.txt"},
      {"/api/files/a%2Fb", "a/b"},      // client sent %252F
      {"/api/files/a%2fb", "a/b"},
      {"/api/files/a+b", "a+b"},        // "+" is not a space
      {"/api/files/100%25", "100%"},    // client sent 100%2525
      {"/api/files/%2541", "%41"},      // decoded once here, not again
      {"/api/files/%00x", "\0x"s},
      {"/api/files/%C3%A9t%c3%a9", "\xc3\xa9t\xc3\xa9"},
      {"/api/files/%FF", "\xff"},
      {"/api/files/%20a%20/%09b", "a/b"},  // cleaning runs after decoding
      {"/api/files/x/../y", "x/y"},
      {"/api/files//x//", "x"},
      {"/other/x", "other/x"},          // no "/api/files/" in front: the whole path
      {"/api/filesx/y", "api/filesx/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(keyBelow(c.in, "/api/files/"), c.want);
  }
}

TEST(KeyBelow, NoKeyOrBadEscapeGivesEmpty) {
  for (const std::string in : {
           "/api/files/",
           "/api/files/100%",  // bad escape at the end
           "/api/files/a%2",   // one place before the end
           "/api/files/%zz",
           "/api/files/a%g1b",
           "/api/files/ok/%2/x",
           "/api/files/..",
           "/api/files/%2E%2E",  // decodes to ".."
           "/api/files/./%20/",
       }) {
    SCOPED_TRACE(in);
    EXPECT_EQ(keyBelow(in, "/api/files/"), "");
  }
}

}  // namespace
}  // namespace bucketdesk::api
