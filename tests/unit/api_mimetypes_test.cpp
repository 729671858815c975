// Content types by extension: the extension rule, the built-in entries, and how
// the shared MIME database or the mime.types files are merged in (fixtures in
// tests/unit/data/mime).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "api/mimetypes.hpp"

namespace bucketdesk::api {
namespace {

std::string dataFile(const std::string& name) {
  const char* env = std::getenv("BUCKETDESK_TEST_DATA");
  std::string dir = env && *env ? env : std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) + "/data";
  return dir + "/mime/" + name;
}

const std::string kMissing = "/nonexistent/bucketdesk/globs2";

struct Lookup {
  const char* ext;
  const char* type;
};

void expectLookups(const MimeTable& t, std::initializer_list<Lookup> cases) {
  for (const auto& c : cases) EXPECT_EQ(t.lookup(c.ext), c.type) << c.ext;
}

TEST(MimeTypes, ExtensionOfKey) {
  struct Case {
    const char* key;
    const char* ext;
  } cases[] = {
      {"archive.tar.gz", ".gz"},     {"notes.", "."},   {"backup.old/README", ""}, {"photos/IMG_0001.JPG", ".JPG"},
      {"a/.hidden", ".hidden"},      {"", ""},          {"noext", ""},             {"dir.d/sub.x/file", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extensionOf(c.key), c.ext) << c.key;
}

TEST(MimeTypes, BuiltInEntriesAndCaseFolding) {
  MimeTable t = MimeTable::build(MimeFiles{{kMissing}, {}});
  expectLookups(t, {
                       {".gz", "application/gzip"},
                       {".JPG", "image/jpeg"},
                       {".Jpeg", "image/jpeg"},
                       {".pjp", "image/jpeg"},
                       {".txt", "text/plain; charset=utf-8"},
                       {".mjs", "text/javascript; charset=utf-8"},
                       {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
                       {".exe", "application/octet-stream"},
                       {".qqq", ""},
                       {".", ""},
                       {"", ""},
                       {"gz", ""},
                   });
}

TEST(MimeTypes, SharedDatabaseMerge) {
  MimeTable t = MimeTable::build(MimeFiles{{kMissing, dataFile("globs2"), dataFile("globs2-other")},
                                           {dataFile("mime.types")}});
  expectLookups(t, {
                       {".foo", "text/x-foo; charset=utf-8"},  // first line wins; text gets a charset
                       {".png", "image/png"},                  // built-in entries win
                       {".[ab]c", ""},                         // real globs are skipped
                       {".a*", ""},
                       {".bad", ""},                           // type does not parse
                       {".UP", "text/x-upper; charset=utf-8"},
                       {".up", "text/x-upper; charset=utf-8"},  // filed under its lower-case form too
                       {".C", "text/x-C; charset=utf-8"},       // exact entry first
                       {".c", "text/x-c; charset=utf-8"},
                       {".lat", "text/x-latin; charset=latin1"},
                       {".flg", "application/x-flags"},
                       {".\xC3\xA4" "b", "application/x-umlaut"},
                       {".\xC3\x84" "B", "application/x-umlaut"},  // lowered by Unicode rules
                       {".nw", ""},
                       {".second", ""},  // only the first database that opens is read
                       {".a1", ""},      // the type files are not read at all
                   });
}

TEST(MimeTypes, TypeFilesOnlyWithoutADatabase) {
  MimeTable t = MimeTable::build(
      MimeFiles{{kMissing, kMissing + "2"}, {dataFile("mime.types"), "/nonexistent/mime.types", dataFile("mime-later.types")}});
  expectLookups(t, {
                       {".a1", "image/x-a2"},  // a later entry replaces an earlier one
                       {".A2", "text/x-a; charset=utf-8"},
                       {".a2", "text/x-a; charset=utf-8"},
                       {".the", ""},  // after "#" the line is a comment
                       {".b", "image/x-b"},
                       {".png", "image/x-png"},  // built-in entries too
                       {".zz", ""},
                       {".gz", "application/gzip"},
                   });
}

TEST(MimeTypes, LowerExtension) {
  EXPECT_EQ(lowerExtension(".TaR"), ".tar");
  EXPECT_EQ(lowerExtension(".\xC3\x84\xC3\x96X"), ".\xC3\xA4\xC3\xB6x");
  EXPECT_EQ(lowerExtension(".\xC4\xB0"), ".i");            // U+0130: simple mapping
  EXPECT_EQ(lowerExtension(".A\xFF"), ".a\xEF\xBF\xBD");  // an invalid byte becomes U+FFFD
}

TEST(MimeTypes, ProcessWideTableBuiltOnceForConcurrentLookups) {
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = std::string(typeByExtension(i % 2 ? ".GZ" : ".gz")); });
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g, "application/gzip");
  EXPECT_EQ(typeByExtension(".qqq-not-a-type"), "");
}

}  // namespace
}  // namespace bucketdesk::api
