// loadConfig: the seven variables, trimming, the prefix strip and the checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "main/config.hpp"
#include "text/text.hpp"

using namespace bucketdesk;

namespace {

const char* const kVars[] = {"SERVER_ADDR",     "AWS_REGION",       "S3_BUCKET",         "S3_PREFIX",
                             "FRONTEND_ORIGIN", "AWS_ENDPOINT_URL", "AWS_USE_PATH_STYLE", "BUCKETDESK_FORM_MEMORY"};

// Sets exactly the given variables (others unset) for one case.
void setEnv(const std::map<std::string, std::string>& env) {
  for (const char* v : kVars) unsetenv(v);
  for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
}

class ConfigTest : public ::testing::Test {
 protected:
  void TearDown() override { setEnv({}); }
};

const std::map<std::string, std::string> kBase = {{"AWS_REGION", "eu-west-1"}, {"S3_BUCKET", "files"}};

std::map<std::string, std::string> with(std::string k, std::string v) {
  auto m = kBase;
  m[std::move(k)] = std::move(v);
  return m;
}

}  // namespace

TEST_F(ConfigTest, AllFieldsTrimmed) {
  setEnv({{"SERVER_ADDR", " 127.0.0.1:9000\t"},
          {"AWS_REGION", "\u00a0us-east-1 "},
          {"S3_BUCKET", " my bucket \n"},
          {"S3_PREFIX", " /photos/2024/ "},
          {"FRONTEND_ORIGIN", " http://localhost:5173 "},
          {"AWS_ENDPOINT_URL", "\u3000http://127.0.0.1:9000\u2028"},
          {"AWS_USE_PATH_STYLE", " TRUE "}});
  auto r = loadConfig();
  ASSERT_FALSE(r.err) << r.err.text();
  const appConfig& c = r.value;
  EXPECT_EQ(c.Addr, "127.0.0.1:9000");
  EXPECT_EQ(c.Region, "us-east-1");
  EXPECT_EQ(c.Bucket, "my bucket");
  EXPECT_EQ(c.Prefix, "photos/2024");
  EXPECT_EQ(c.FrontendOrigin, "http://localhost:5173");
  EXPECT_EQ(c.EndpointURL, "http://127.0.0.1:9000");
  EXPECT_TRUE(c.UsePathStyle);
}

TEST_F(ConfigTest, DefaultsWhenUnsetEmptyOrBlank) {
  for (const char* blank : {"", " \t\r\n", "\u00a0\u2003"}) {
    auto env = kBase;
    for (const char* v : {"SERVER_ADDR", "S3_PREFIX", "FRONTEND_ORIGIN", "AWS_ENDPOINT_URL", "AWS_USE_PATH_STYLE"})
      env[v] = blank;
    for (bool unset : {false, true}) {
      setEnv(unset ? kBase : env);
      auto r = loadConfig();
      ASSERT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.value.Addr, ":8080");
      EXPECT_EQ(r.value.Prefix, "");
      EXPECT_EQ(r.value.FrontendOrigin, "");
      EXPECT_EQ(r.value.EndpointURL, "");
      EXPECT_FALSE(r.value.UsePathStyle);
    }
  }
}

TEST_F(ConfigTest, Prefix) {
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
    setEnv(with("S3_PREFIX", in));
    auto r = loadConfig();
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value.Prefix, want) << "S3_PREFIX=[" << in << "]";
  }
}

TEST_F(ConfigTest, PathStyleOnlyForTrue) {
  const std::pair<std::string, bool> cases[] = {
      {"true", true}, {"TRUE", true}, {"tRuE", true}, {" true\n", true},
      {"1", false},   {"yes", false}, {"on", false},  {"t", false},
      {"truee", false}, {"true true", false}, {"false", false},
  };
  for (const auto& [in, want] : cases) {
    setEnv(with("AWS_USE_PATH_STYLE", in));
    auto r = loadConfig();
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value.UsePathStyle, want) << "AWS_USE_PATH_STYLE=[" << in << "]";
  }
}

TEST_F(ConfigTest, RequiredSettingsCheckedInOrderAfterReadingAll) {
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
    setEnv(env);
    auto r = loadConfig();
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.text(), c.err);
    // The record as read comes back with the error.
    EXPECT_EQ(r.value.Addr, ":9999");
    EXPECT_EQ(r.value.Prefix, "p");
  }
}

TEST_F(ConfigTest, FormMemory) {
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
    setEnv(with("BUCKETDESK_FORM_MEMORY", in));
    auto r = loadConfig();
    ASSERT_FALSE(r.err) << in << ": " << r.err.text();
    EXPECT_EQ(r.value.FormMemory, want) << "BUCKETDESK_FORM_MEMORY=[" << in << "]";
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
    setEnv(with("BUCKETDESK_FORM_MEMORY", in));
    auto r = loadConfig();
    ASSERT_TRUE(r.err) << in;
    EXPECT_EQ(r.err.text(), "BUCKETDESK_FORM_MEMORY " + text::quote(in) + ": " + why +
                                " (give bytes, such as 536870912 or 512MiB)");
  }
  // The required settings are reported first.
  setEnv({{"BUCKETDESK_FORM_MEMORY", "abc"}, {"AWS_REGION", "r"}});
  EXPECT_EQ(loadConfig().err.text(), "S3_BUCKET is required");
}

TEST_F(ConfigTest, EnvHelpers) {
  setEnv({{"SERVER_ADDR", "  :1234  "}});
  EXPECT_EQ(envTrimmed("SERVER_ADDR"), ":1234");
  EXPECT_EQ(envOrDefault("SERVER_ADDR", ":8080"), ":1234");
  EXPECT_EQ(envTrimmed("AWS_REGION"), "");
  EXPECT_EQ(envOrDefault("AWS_REGION", "fallback"), "fallback");
  setEnv({{"SERVER_ADDR", "\u2028"}});
  EXPECT_EQ(envOrDefault("SERVER_ADDR", ":8080"), ":8080");
}
