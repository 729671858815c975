// loadConfig: the variables, trimming, the prefix strip and the checks.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "main/config.hpp"
#include "support/env.hpp"
#include "text/env_trimmed.hpp"
#include "text/text.hpp"

using namespace bucketdesk;
using bucketdesk::testing::envOf;

namespace {

// The configuration read from exactly the given variables (others unset).
Result<AppConfig> loadFrom(const std::map<std::string, std::string>& env) { return loadConfig(envOf(env)); }

const std::map<std::string, std::string> kBase = {{"AWS_REGION", "eu-west-1"}, {"S3_BUCKET", "files"}};

std::map<std::string, std::string> with(std::string k, std::string v) {
  auto m = kBase;
  m[std::move(k)] = std::move(v);
  return m;
}

}  // namespace

TEST(ConfigTest, AllFieldsTrimmed) {
  auto r = loadFrom({{"SERVER_ADDR", " 127.0.0.1:9000\t"},
                     {"AWS_REGION", "\u00a0us-east-1 "},
                     {"S3_BUCKET", " my bucket \n"},
                     {"S3_PREFIX", " /photos/2024/ "},
                     {"FRONTEND_ORIGIN", " http://localhost:5173 "},
                     {"AWS_ENDPOINT_URL", "\u3000http://127.0.0.1:9000\u2028"},
                     {"AWS_USE_PATH_STYLE", " TRUE "}});
  ASSERT_FALSE(r.err) << r.err.text();
  const AppConfig& c = r.value;
  EXPECT_EQ(c.server.addr, "127.0.0.1:9000");
  EXPECT_EQ(c.storage.region, "us-east-1");
  EXPECT_EQ(c.storage.bucket, "my bucket");
  EXPECT_EQ(c.storage.prefix, "photos/2024");
  EXPECT_EQ(c.api.frontendOrigin, "http://localhost:5173");
  EXPECT_EQ(c.storage.endpointURL, "http://127.0.0.1:9000");
  EXPECT_TRUE(c.storage.usePathStyle);
}

TEST(ConfigTest, DefaultsWhenUnsetEmptyOrBlank) {
  for (const char* blank : {"", " \t\r\n", "\u00a0\u2003"}) {
    auto env = kBase;
    for (const char* v : {"SERVER_ADDR", "S3_PREFIX", "FRONTEND_ORIGIN", "AWS_ENDPOINT_URL", "AWS_USE_PATH_STYLE"})
      env[v] = blank;
    for (bool unset : {false, true}) {
      auto r = loadFrom(unset ? kBase : env);
      ASSERT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.value.server.addr, ":8080");
      EXPECT_EQ(r.value.storage.prefix, "");
      EXPECT_EQ(r.value.api.frontendOrigin, "");
      EXPECT_EQ(r.value.storage.endpointURL, "");
      EXPECT_FALSE(r.value.storage.usePathStyle);
    }
  }
}

TEST(ConfigTest, Prefix) {
  const std::pair<std::string, std::string> cases[] = {
      {"/photos/2024/", "photos/2024"},
      {"photos", "photos"},
      {"///", ""},
      {"/", ""},
      {"//a//b//", "a//b"},          // inner slashes stay
      {"/ docs /", " docs "},         // blanks laid bare by the slash strip stay
      {" / docs / ", " docs "},
      {"\t/x/\t", "x"},
  };
  for (const auto& [in, want] : cases) {
    auto r = loadFrom(with("S3_PREFIX", in));
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value.storage.prefix, want) << "S3_PREFIX=[" << in << "]";
  }
}

TEST(ConfigTest, PathStyleOnlyForTrue) {
  const std::pair<std::string, bool> cases[] = {
      {"true", true}, {"TRUE", true}, {"tRuE", true}, {" true\n", true},
      {"1", false},   {"yes", false}, {"on", false},  {"t", false},
      {"truee", false}, {"true true", false}, {"false", false},
  };
  for (const auto& [in, want] : cases) {
    auto r = loadFrom(with("AWS_USE_PATH_STYLE", in));
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value.storage.usePathStyle, want) << "AWS_USE_PATH_STYLE=[" << in << "]";
  }
}

TEST(ConfigTest, RequiredSettingsCheckedInOrderAfterReadingAll) {
  struct C {
    std::map<std::string, std::string> env;
    const char* err;
  };
  const C cases[] = {
      {{}, "AWS_REGION is required"},  // both missing: region first
      {{{"S3_BUCKET", "b"}}, "AWS_REGION is required"},
      {{{"AWS_REGION", " \t "}, {"S3_BUCKET", "b"}}, "AWS_REGION is required"},
      {{{"AWS_REGION", "r"}}, "S3_BUCKET is required"},
      {{{"AWS_REGION", "r"}, {"S3_BUCKET", "\u00a0"}}, "S3_BUCKET is required"},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    env["SERVER_ADDR"] = " :9999 ";
    env["S3_PREFIX"] = "/p/";
    auto r = loadFrom(env);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), c.err);
    // The record as read comes back with the error.
    EXPECT_EQ(r.value.server.addr, ":9999");
    EXPECT_EQ(r.value.storage.prefix, "p");
  }
}

TEST(ConfigTest, FormMemory) {
  const std::pair<std::string, int64_t> good[] = {
      {"", int64_t(512) << 20},         // unset or blank: the default
      {" \t", int64_t(512) << 20},
      {"0", 0},                         // every file part goes to the temporary file
      {"536870912", int64_t(512) << 20},
      {" 1048576 ", 1 << 20},
      {"64K", 64 << 10},
      {"64KiB", 64 << 10},
      {"256M", int64_t(256) << 20},
      {"256MiB", int64_t(256) << 20},
      {"2G", int64_t(2) << 30},
      {"2GiB", int64_t(2) << 30},
      {"9223372036854775807", INT64_MAX},
      {"8589934591G", int64_t(8589934591) << 30},
  };
  for (const auto& [in, want] : good) {
    auto r = loadFrom(with("BUCKETDESK_FORM_MEMORY", in));
    ASSERT_FALSE(r.err) << in << ": " << r.err.text();
    EXPECT_EQ(r.value.api.formMemory, want) << "BUCKETDESK_FORM_MEMORY=[" << in << "]";
  }
  const std::pair<std::string, const char*> bad[] = {
      {"-1", "not a byte count"},
      {"abc", "not a byte count"},
      {"1.5G", "not a byte count"},
      {"64 MiB", "not a byte count"},
      {"64mb", "not a byte count"},
      {"0x10", "not a byte count"},
      {"9223372036854775808", "out of range"},
      {"99999999999999999999999", "out of range"},
      {"8589934592G", "out of range"},
  };
  for (const auto& [in, why] : bad) {
    auto r = loadFrom(with("BUCKETDESK_FORM_MEMORY", in));
    ASSERT_TRUE(r.err) << in;
    EXPECT_EQ(r.err.text(), "BUCKETDESK_FORM_MEMORY " + text::quote(in) + ": " + why +
                                " (give bytes, such as 536870912 or 512MiB)");
  }
  // The required settings are reported first.
  EXPECT_EQ(loadFrom({{"BUCKETDESK_FORM_MEMORY", "abc"}, {"AWS_REGION", "r"}}).err.text(), "S3_BUCKET is required");
}

// The same byte counts as BUCKETDESK_FORM_MEMORY; unset, half of what is free
// in TMPDIR's file system at start-up, at most 10 GiB.
TEST(ConfigTest, SpillLimit) {
  const std::pair<std::string, int64_t> good[] = {
      {"0", 0}, {" 1048576 ", 1 << 20}, {"512MiB", int64_t(512) << 20}, {"20G", int64_t(20) << 30}};
  for (const auto& [in, want] : good) {
    auto r = loadFrom(with("BUCKETDESK_SPILL_LIMIT", in));
    ASSERT_FALSE(r.err) << in << ": " << r.err.text();
    EXPECT_EQ(r.value.api.spillLimit, want) << "BUCKETDESK_SPILL_LIMIT=[" << in << "]";
  }
  for (const char* in : {"-1", "10 GiB", "1.5G"}) {
    auto r = loadFrom(with("BUCKETDESK_SPILL_LIMIT", in));
    EXPECT_EQ(r.err.text(), "BUCKETDESK_SPILL_LIMIT " + text::quote(in) +
                                ": not a byte count (give bytes, such as 10737418240 or 10GiB)");
  }
  EXPECT_EQ(loadFrom(with("BUCKETDESK_SPILL_LIMIT", "99999999999999999999")).err.text(),
            "BUCKETDESK_SPILL_LIMIT \"99999999999999999999\": out of range (give bytes, such as 10737418240 or 10GiB)");

  // The default follows the file system of TMPDIR (/tmp when unset). Other
  // processes write meanwhile: compare within a margin.
  auto halfFree = [](const char* dir) {
    struct statvfs fs {};
    EXPECT_EQ(::statvfs(dir, &fs), 0) << dir;
    return std::min<int64_t>(int64_t(10) << 30, int64_t(fs.f_bavail / 2) * int64_t(fs.f_frsize));
  };
  for (const char* dir : {"/tmp", "/dev/shm"}) {
    auto env = with("TMPDIR", dir);
    for (const char* blank : {"", " "}) {
      env["BUCKETDESK_SPILL_LIMIT"] = blank;
      auto r = loadFrom(env);
      ASSERT_FALSE(r.err) << r.err.text();
      EXPECT_NEAR(double(r.value.api.spillLimit), double(halfFree(dir)), double(64 << 20)) << dir;
    }
  }
  EXPECT_NEAR(double(loadFrom(kBase).value.api.spillLimit), double(halfFree("/tmp")), double(64 << 20));
  EXPECT_EQ(loadFrom(with("TMPDIR", "/nonexistent/dir")).value.api.spillLimit, int64_t(10) << 30);
  EXPECT_EQ(defaultSpillLimit("/nonexistent/dir"), int64_t(10) << 30);
}

// Unset, a quarter of the spill limit (whatever gave the limit); set, bytes as
// for the limit.
TEST(ConfigTest, SpillListingShare) {
  auto limitOnly = with("BUCKETDESK_SPILL_LIMIT", "400MiB");
  EXPECT_EQ(loadFrom(limitOnly).value.api.spillListingShare, int64_t(100) << 20);
  auto r = loadFrom(kBase);
  EXPECT_EQ(r.value.api.spillListingShare, r.value.api.spillLimit / 4);
  for (const auto& [in, want] : {std::pair<std::string, int64_t>{"0", 0}, {" 1GiB ", int64_t(1) << 30}}) {
    auto env = limitOnly;
    env["BUCKETDESK_SPILL_LISTING_SHARE"] = in;
    auto got = loadFrom(env);
    ASSERT_FALSE(got.err) << got.err.text();
    EXPECT_EQ(got.value.api.spillListingShare, want) << in;
  }
  EXPECT_EQ(loadFrom(with("BUCKETDESK_SPILL_LISTING_SHARE", "a lot")).err.text(),
            "BUCKETDESK_SPILL_LISTING_SHARE \"a lot\": not a byte count (give bytes, such as 1073741824 or 1GiB)");
}

// The same byte counts as the form budget, read into the server's options.
TEST(ConfigTest, HeaderMemory) {
  const std::pair<std::string, size_t> good[] = {
      {"", size_t(64) << 20},
      {"1048576", size_t(1) << 20},
      {" 8MiB ", size_t(8) << 20},
      {"0", 0},
  };
  for (const auto& [in, want] : good) {
    auto r = loadFrom(with("BUCKETDESK_HEADER_MEMORY", in));
    ASSERT_FALSE(r.err) << in << ": " << r.err.text();
    EXPECT_EQ(r.value.server.headerMemory, want) << "BUCKETDESK_HEADER_MEMORY=[" << in << "]";
  }
  for (std::string in : {"-1", "64mb", "9223372036854775808"}) {
    auto r = loadFrom(with("BUCKETDESK_HEADER_MEMORY", in));
    ASSERT_TRUE(r.err) << in;
    EXPECT_TRUE(r.err.text().starts_with("BUCKETDESK_HEADER_MEMORY " + text::quote(in) + ": ")) << r.err.text();
    EXPECT_TRUE(r.err.text().ends_with(" (give bytes, such as 67108864 or 64MiB)")) << r.err.text();
  }
}

// The key that seals resumable upload ids: taken trimmed, at least 16 bytes;
// unset, empty or blank, 32 random bytes, new for every start.
TEST(ConfigTest, UploadSecret) {
  EXPECT_EQ(loadFrom(with("BUCKETDESK_UPLOAD_SECRET", " 0123456789abcdef ")).value.api.uploadSecret, "0123456789abcdef");
  for (std::string in : {"", " \t "}) {
    auto a = loadFrom(with("BUCKETDESK_UPLOAD_SECRET", in));
    auto b = loadFrom(with("BUCKETDESK_UPLOAD_SECRET", in));
    ASSERT_FALSE(a.err) << a.err.text();
    EXPECT_EQ(a.value.api.uploadSecret.size(), 32u);
    EXPECT_NE(a.value.api.uploadSecret, b.value.api.uploadSecret);
  }
  EXPECT_EQ(loadFrom(kBase).value.api.uploadSecret.size(), 32u);
  auto shortOne = loadFrom(with("BUCKETDESK_UPLOAD_SECRET", " 0123456789abcde "));
  ASSERT_TRUE(shortOne.err);
  EXPECT_EQ(shortOne.err.text(), "BUCKETDESK_UPLOAD_SECRET is too short: give at least 16 bytes");
  // Checked after the required settings.
  auto both = loadFrom({{"BUCKETDESK_UPLOAD_SECRET", "short"}});
  EXPECT_EQ(both.err.text(), "AWS_REGION is required");
}

TEST(ConfigTest, EnvHelpers) {
  auto env = envOf({{"SERVER_ADDR", "  :1234  "}});
  EXPECT_EQ(text::envTrimmed(env, "SERVER_ADDR"), ":1234");
  EXPECT_EQ(envOrDefault(env, "SERVER_ADDR", ":8080"), ":1234");
  EXPECT_EQ(text::envTrimmed(env, "AWS_REGION"), "");
  EXPECT_EQ(envOrDefault(env, "AWS_REGION", "fallback"), "fallback");
  EXPECT_EQ(envOrDefault(envOf({{"SERVER_ADDR", "\u2028"}}), "SERVER_ADDR", ":8080"), ":8080");
}

// The storage layer reads its AWS_* settings through the lookup it is handed,
// which is the one main read the service's own settings through.
TEST(ConfigTest, StorageGetsTheLookup) {
  auto r = loadFrom(with("AWS_PROFILE", "dev"));
  ASSERT_FALSE(r.err) << r.err.text();
  ASSERT_TRUE(r.value.storage.env);
  EXPECT_EQ(r.value.storage.env("AWS_PROFILE"), "dev");
  EXPECT_EQ(r.value.storage.env("AWS_ROLE_ARN"), std::nullopt);
}

TEST(ConfigTest, TempDirTakenAsItStands) {
  EXPECT_EQ(loadFrom(kBase).value.api.tempDir, "/tmp");
  EXPECT_EQ(loadFrom(with("TMPDIR", "")).value.api.tempDir, "/tmp");
  EXPECT_EQ(loadFrom(with("TMPDIR", "/var/tmp")).value.api.tempDir, "/var/tmp");
  EXPECT_EQ(loadFrom(with("TMPDIR", " /scratch ")).value.api.tempDir, " /scratch ");
}

// BUCKETDESK_ALLOWED_HOSTS: comma-separated names, each trimmed, empty entries
// dropped; the API also gets the listening address for its host allow-list.
TEST(ConfigTest, AllowedHostsAndListenAddress) {
  using V = std::vector<std::string>;
  const std::pair<const char*, V> cases[] = {
      {"", V{}},
      {" , ,", V{}},
      {"files.example.com", V{"files.example.com"}},
      {" a.example ,B.example:8443,, [::1] ", V{"a.example", "B.example:8443", "[::1]"}},
  };
  for (const auto& [in, want] : cases) {
    auto r = loadFrom(with("BUCKETDESK_ALLOWED_HOSTS", in));
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.api.allowedHosts, want) << "BUCKETDESK_ALLOWED_HOSTS=[" << in << "]";
  }
  EXPECT_TRUE(loadFrom(kBase).value.api.allowedHosts.empty());
  EXPECT_EQ(loadFrom(kBase).value.api.listenAddr, ":8080");
  EXPECT_EQ(loadFrom(with("SERVER_ADDR", " 127.0.0.1:9000 ")).value.api.listenAddr, "127.0.0.1:9000");
}

// A test aid: only a whole number of milliseconds below five minutes shortens
// the upload deadline; anything else leaves it at five minutes.
TEST(ConfigTest, UploadDeadlineForTests) {
  using std::chrono::milliseconds;
  const milliseconds fiveMinutes = std::chrono::minutes(5);
  EXPECT_EQ(loadFrom(kBase).value.api.uploadDeadline, fiveMinutes);
  const std::pair<std::string, milliseconds> cases[] = {
      {"1500", milliseconds(1500)},
      {"1", milliseconds(1)},
      {"299999", milliseconds(299999)},
      {" 200", milliseconds(200)},  // leading blanks pass, as strtoll reads them
      {"+200", milliseconds(200)},
      {"300000", fiveMinutes},
      {"999999999999999999999", fiveMinutes},
      {"0", fiveMinutes},
      {"-5", fiveMinutes},
      {"", fiveMinutes},
      {"200 ", fiveMinutes},
      {"200ms", fiveMinutes},
      {"1e3", fiveMinutes},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(loadFrom(with("BUCKETDESK_TEST_UPLOAD_DEADLINE_MS", in)).value.api.uploadDeadline, want)
        << "BUCKETDESK_TEST_UPLOAD_DEADLINE_MS=[" << in << "]";
}

TEST(ConfigTest, ConcurrencyCountsAndTheirTestAids) {
  struct Count {
    const char* name;
    int api::APIOptions::*field;
    int fallback;
    const char* hint;
  };
  const Count counts[] = {
      {"BUCKETDESK_LIST_CONCURRENCY", &api::APIOptions::listConcurrency, 8, "how many listings may run at once, such as 8"},
      {"BUCKETDESK_ARCHIVE_CONCURRENCY", &api::APIOptions::archiveConcurrency, 16,
       "how many archives may be written at once, such as 16"},
  };
  for (const Count& c : counts) {
    const std::pair<std::string, int> good[] = {{"", c.fallback}, {" ", c.fallback}, {"1", 1}, {" 32 ", 32}, {"100000", 100000}};
    for (const auto& [in, want] : good) {
      auto r = loadFrom(with(c.name, in));
      ASSERT_FALSE(r.err) << in << ": " << r.err.text();
      EXPECT_EQ(r.value.api.*c.field, want) << c.name << "=[" << in << "]";
    }
    const std::pair<std::string, const char*> bad[] = {
        {"0", "out of range [1,100000]"}, {"100001", "out of range [1,100000]"},
        {"99999999999999999999", "out of range [1,100000]"}, {"-1", "not a whole number"},
        {"4x", "not a whole number"}, {"1 2", "not a whole number"},
    };
    for (const auto& [in, why] : bad) {
      auto r = loadFrom(with(c.name, in));
      ASSERT_TRUE(r.err) << in;
      EXPECT_EQ(r.err.text(), std::string(c.name) + " " + text::quote(in) + ": " + why + " (give " + c.hint + ")");
    }
  }
  // The test aids read as the upload deadline's does.
  using std::chrono::milliseconds;
  EXPECT_EQ(loadFrom(kBase).value.api.listSendStall, std::chrono::seconds(30));
  EXPECT_EQ(loadFrom(with("BUCKETDESK_TEST_LIST_SEND_STALL_MS", "1500")).value.api.listSendStall, milliseconds(1500));
  EXPECT_EQ(loadFrom(with("BUCKETDESK_TEST_LIST_SEND_STALL_MS", "30000")).value.api.listSendStall, std::chrono::seconds(30));
  EXPECT_EQ(loadFrom(kBase).value.api.archiveWait, std::chrono::seconds(30));
  EXPECT_EQ(loadFrom(with("BUCKETDESK_TEST_ARCHIVE_WAIT_MS", "700")).value.api.archiveWait, milliseconds(700));
  EXPECT_EQ(loadFrom(with("BUCKETDESK_TEST_ARCHIVE_WAIT_MS", "x")).value.api.archiveWait, std::chrono::seconds(30));
  EXPECT_EQ(loadFrom(kBase).value.api.archiveSendStall, std::chrono::seconds(30));
  EXPECT_EQ(loadFrom(with("BUCKETDESK_TEST_ARCHIVE_SEND_STALL_MS", "900")).value.api.archiveSendStall, milliseconds(900));
}

TEST(ConfigTest, DrainSeconds) {
  // Unset, empty or blank: no drain (SIGTERM ends the process as it always did).
  for (const char* in : {"", " "}) EXPECT_FALSE(loadFrom(with("BUCKETDESK_DRAIN_SECONDS", in)).value.server.drain) << in;
  EXPECT_FALSE(loadFrom(kBase).value.server.drain);
  const std::pair<std::string, int> good[] = {{"0", 0}, {"30", 30}, {" 5 ", 5}, {"86400", 86400}};
  for (const auto& [in, want] : good) {
    auto r = loadFrom(with("BUCKETDESK_DRAIN_SECONDS", in));
    ASSERT_FALSE(r.err) << in << ": " << r.err.text();
    ASSERT_TRUE(r.value.server.drain) << in;
    EXPECT_EQ(*r.value.server.drain, std::chrono::seconds(want)) << "BUCKETDESK_DRAIN_SECONDS=[" << in << "]";
  }
  const std::pair<std::string, const char*> bad[] = {
      {"86401", "out of range [0,86400]"}, {"99999999999999999999", "out of range [0,86400]"},
      {"-1", "not a whole number"}, {"1.5", "not a whole number"},
      {"30s", "not a whole number"}, {"1 2", "not a whole number"},
  };
  for (const auto& [in, why] : bad) {
    auto r = loadFrom(with("BUCKETDESK_DRAIN_SECONDS", in));
    ASSERT_TRUE(r.err) << in;
    EXPECT_EQ(r.err.text(), "BUCKETDESK_DRAIN_SECONDS " + text::quote(in) + ": " + why +
                                " (give how long requests in flight may take to finish after SIGTERM, such as 30)");
  }
  // The required settings are still checked first.
  auto r = loadFrom({{"S3_BUCKET", "files"}, {"BUCKETDESK_DRAIN_SECONDS", "x"}});
  EXPECT_EQ(r.err.text(), "AWS_REGION is required");
}
