// The file listing: timestamp form, byte-wise order, encoding, and the handler's
// paging against a scripted client.
#include "api/list.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "api/endpoints.hpp"
#include "support/files_harness.hpp"

namespace bucketdesk::api {
namespace {

using storage::ListObjectsV2Output;
using storage::ObjectInfo;
using storage::Timestamp;
using testing::Harness;
using fakehttp::LogCapture;

Timestamp ts(int32_t y, int mo, int d, int h, int mi, int s, uint32_t nanos = 0, int32_t off = 0) {
  Timestamp t;
  t.year = y;
  t.month = static_cast<uint8_t>(mo);
  t.day = static_cast<uint8_t>(d);
  t.hour = static_cast<uint8_t>(h);
  t.minute = static_cast<uint8_t>(mi);
  t.second = static_cast<uint8_t>(s);
  t.nanos = nanos;
  t.offsetSeconds = off;
  return t;
}

std::string rfc3339(const Timestamp& t) {
  std::string out = "<";
  Error err = appendRFC3339(out, t);
  EXPECT_FALSE(err) << err.text();
  return out.substr(1);
}

TEST(ListTimestamp, FromStoreTexts) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"2024-05-01T12:34:56.000Z", "2024-05-01T12:34:56Z"},
      {"2024-05-01T12:34:56.120Z", "2024-05-01T12:34:56.12Z"},
      {"2024-05-01T12:34:56.5Z", "2024-05-01T12:34:56.5Z"},
      {"2024-05-01T12:34:56Z", "2024-05-01T12:34:56Z"},
      {"2024-05-01T12:34:56", "2024-05-01T12:34:56Z"},  // no zone: UTC
      {"2024-05-01T12:34:56+00:00", "2024-05-01T12:34:56Z"},
      {"2024-05-01T12:34:56.100+05:30", "2024-05-01T12:34:56.1+05:30"},
      {"2024-05-01T12:34:56-08:00", "2024-05-01T12:34:56-08:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = storage::parseTimestamp(c.in);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(rfc3339(*t), c.want);
  }
}

TEST(ListTimestamp, Fields) {
  struct Case {
    Timestamp t;
    const char* want;
  } cases[] = {
      {Timestamp{}, "0001-01-01T00:00:00Z"},  // the zero time
      {ts(2024, 5, 1, 12, 34, 56, 1), "2024-05-01T12:34:56.000000001Z"},
      {ts(2024, 5, 1, 12, 34, 56, 123456789), "2024-05-01T12:34:56.123456789Z"},
      {ts(2024, 5, 1, 12, 34, 56, 10000000), "2024-05-01T12:34:56.01Z"},
      {ts(0, 1, 2, 3, 4, 5), "0000-01-02T03:04:05Z"},
      {ts(9999, 12, 31, 23, 59, 59, 999999999), "9999-12-31T23:59:59.999999999Z"},
      {ts(2024, 5, 1, 0, 0, 0, 0, 3600 + 59), "2024-05-01T00:00:00+01:00"},  // offset seconds dropped
      {ts(2024, 5, 1, 0, 0, 0, 0, -(23 * 3600 + 59 * 60)), "2024-05-01T00:00:00-23:59"},
      {ts(2024, 5, 1, 0, 0, 0, 0, 45 * 60), "2024-05-01T00:00:00+00:45"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(rfc3339(c.t), c.want);
  }
}

TEST(ListTimestamp, OutOfRangeFails) {
  const Timestamp bad[] = {
      ts(-1, 1, 1, 0, 0, 0),
      ts(10000, 1, 1, 0, 0, 0),
      ts(2024, 1, 1, 0, 0, 0, 0, 24 * 3600),
      ts(2024, 1, 1, 0, 0, 0, 0, -24 * 3600),
      ts(2024, 1, 1, 0, 0, 0, 0, 100 * 3600),
  };
  for (const auto& t : bad) {
    SCOPED_TRACE(t.year * 100000 + t.offsetSeconds);
    std::string out = "x";
    EXPECT_TRUE(appendRFC3339(out, t));
    EXPECT_EQ(out, "x");
  }
}

TEST(ListSort, ByteWise) {
  std::vector<FileEntry> entries;
  for (const char* k : {"a0", "\xff", "a/b", "\xc3\xa9", "B.txt", "a", "a.txt", "\x7f", "A"})
    entries.push_back(FileEntry{k, 0, {}});
  sortEntries(entries);
  std::vector<std::string> got;
  for (const auto& e : entries) got.push_back(e.key);
  // Unsigned bytes: upper case before lower, a prefix first, "." < "/" < "0", high bytes last.
  EXPECT_EQ(got, (std::vector<std::string>{"A", "B.txt", "a", "a.txt", "a/b", "a0", "\x7f", "\xc3\xa9", "\xff"}));
}

TEST(ListEncode, NullWhenEmptyArrayOtherwise) {
  auto empty = encodeFileList({});
  ASSERT_FALSE(empty.err);
  EXPECT_EQ(empty.value, R"({"files":null})");

  std::vector<FileEntry> entries{
      {"docs/a.txt", 12, ts(2024, 5, 1, 12, 34, 56)},
      {"x<y>&\"q\"\t\x01\xff", 0, Timestamp{}},
      {"big", std::numeric_limits<int64_t>::max(), ts(2024, 5, 1, 12, 34, 56, 120000000, 19800)},
  };
  auto res = encodeFileList(entries);
  ASSERT_FALSE(res.err) << res.err.text();
  EXPECT_EQ(res.value,
            R"({"files":[)"
            R"({"key":"docs/a.txt","size":12,"lastModified":"2024-05-01T12:34:56Z"},)"
            R"({"key":"x\u003cy\u003e\u0026\"q\"\t\u0001\ufffd","size":0,"lastModified":"0001-01-01T00:00:00Z"},)"
            R"({"key":"big","size":9223372036854775807,"lastModified":"2024-05-01T12:34:56.12+05:30"}]})");
}

TEST(ListEncode, BadTimeFailsWholeReply) {
  std::vector<FileEntry> entries{
      {"a", 1, ts(2024, 5, 1, 0, 0, 0)},
      {"b", 1, ts(12000, 5, 1, 0, 0, 0)},
  };
  auto res = encodeFileList(entries);
  ASSERT_TRUE(res.err);
  EXPECT_NE(res.err.text().find("year outside of range [0,9999]"), std::string::npos) << res.err.text();
}

// --- handler ---

ObjectInfo obj(std::optional<std::string> key, std::optional<int64_t> size = 1,
               std::optional<Timestamp> t = ts(2024, 5, 1, 0, 0, 0)) {
  return ObjectInfo{std::move(key), size, t};
}

ListObjectsV2Output page(std::vector<ObjectInfo> objs, std::optional<bool> truncated = std::nullopt,
                         std::optional<std::string> token = std::nullopt) {
  return ListObjectsV2Output{std::move(objs), truncated, std::move(token)};
}

Result<ListObjectsV2Output> ok(ListObjectsV2Output p) { return {std::move(p), Error()}; }

TEST(HandleListFiles, PagesSkipsDefaultsAndSorts) {
  Harness h("p");
  h.client->onList = [](const storage::ListObjectsV2Input&, int call) -> Result<ListObjectsV2Output> {
    switch (call) {
      case 1:
        return ok(page({obj("p/"), obj("p/b.txt", 5), obj("p/dir/")}, true, "t1"));
        // A repeated token does not stop the paging.
      case 2:
        return ok(page({obj(std::nullopt), obj("p/a.txt", std::nullopt, std::nullopt)}, true, "t1"));
      default:
        return ok(page({obj("p/dir/c.txt", 7, ts(2024, 5, 1, 0, 0, 0, 120000000))}, false));
    }
  };
  h.run(&handleListFiles, "GET", "/api/files");

  ASSERT_EQ(h.client->listCalls.size(), 3u);
  std::vector<std::optional<std::string>> tokens;
  for (const auto& c : h.client->listCalls) {
    EXPECT_EQ(c.bucket, "bucket");
    EXPECT_EQ(c.prefix, std::optional<std::string>("p/"));
    tokens.push_back(c.continuationToken);
  }
  EXPECT_EQ(tokens, (std::vector<std::optional<std::string>>{std::nullopt, "t1", "t1"}));

  EXPECT_EQ(h.w.status, 200);
  EXPECT_EQ(h.w.body,
            R"({"files":[)"
            R"({"key":"a.txt","size":0,"lastModified":"0001-01-01T00:00:00Z"},)"
            R"({"key":"b.txt","size":5,"lastModified":"2024-05-01T00:00:00Z"},)"
            R"({"key":"dir/c.txt","size":7,"lastModified":"2024-05-01T00:00:00.12Z"}]})"
            "\n");
}

TEST(HandleListFiles, PagingEndsWithoutUsableToken) {
  struct Case {
    const char* name;
    std::optional<bool> truncated;
    std::optional<std::string> token;
  } cases[] = {
      {"truncated, no token", true, std::nullopt},
      {"truncated, empty token", true, ""},
      {"not truncated, token", false, "t"},
      {"no flag, token", std::nullopt, "t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.client->onList = [&](const storage::ListObjectsV2Input&, int call) -> Result<ListObjectsV2Output> {
      if (call > 1) return {{}, Error::make("asked for a second page")};
      return ok(page({obj("k")}, c.truncated, c.token));
    };
    h.run(&handleListFiles, "GET", "/api/files");
    EXPECT_EQ(h.client->listCalls.size(), 1u);
    EXPECT_EQ(h.w.status, 200);
    EXPECT_EQ(h.w.body, R"({"files":[{"key":"k","size":1,"lastModified":"2024-05-01T00:00:00Z"}]})" "\n");
  }
}

TEST(HandleListFiles, EmptyPrefixSendsNoFilterAndEmptyListingIsNull) {
  Harness h("");
  h.client->onList = [](const storage::ListObjectsV2Input&, int) -> Result<ListObjectsV2Output> {
    return ok(page({obj("dir/"), obj("/")}));
  };
  h.run(&handleListFiles, "GET", "/api/files");
  ASSERT_EQ(h.client->listCalls.size(), 1u);
  EXPECT_EQ(h.client->listCalls[0].prefix, std::nullopt);
  EXPECT_EQ(h.w.status, 200);
  EXPECT_EQ(h.w.sent.get("Content-Type"), "application/json");
  EXPECT_EQ(h.w.body, "{\"files\":null}\n");
}

TEST(HandleListFiles, FailedLaterPageGives502AndNothingElse) {
  Harness h("p");
  h.client->onList = [](const storage::ListObjectsV2Input&, int call) -> Result<ListObjectsV2Output> {
    if (call < 3) return ok(page({obj("p/page" + std::to_string(call))}, true, "t" + std::to_string(call)));
    return {{}, Error::make("operation error S3: ListObjectsV2, https response error StatusCode: 500, api error InternalError: boom")};
  };
  h.run(&handleListFiles, "GET", "/api/files");
  EXPECT_EQ(h.client->listCalls.size(), 3u);
  EXPECT_EQ(h.w.status, 502);
  EXPECT_EQ(h.w.body,
            R"({"error":"list files: operation error S3: ListObjectsV2, https response error StatusCode: 500, api error InternalError: boom"})"
            "\n");
  EXPECT_EQ(h.w.body.find("page"), std::string::npos);
}

TEST(HandleListFiles, EncodeFailureSendsStatusWithEmptyBody) {
  LogCapture log;
  Harness h;
  h.client->onList = [](const storage::ListObjectsV2Input&, int) -> Result<ListObjectsV2Output> {
    return ok(page({obj("a"), obj("b", 1, ts(2024, 1, 1, 0, 0, 0, 0, 30 * 3600))}));
  };
  h.run(&handleListFiles, "GET", "/api/files");
  EXPECT_EQ(h.w.status, 200);
  EXPECT_EQ(h.w.body, "");
  EXPECT_TRUE(log.contains("write json: ")) << (log.lines().empty() ? "" : log.lines().back());
}

TEST(HandleListFiles, DeadlineOf30sDerivedFromRequestAndReleased) {
  Harness h;
  bool clientCtxLinked = false;
  h.client->onList = [&](const storage::ListObjectsV2Input&, int) -> Result<ListObjectsV2Output> {
    // The client going away must end the listing's context.
    h.clientCtx.cancel();
    clientCtxLinked = h.client->contexts.back().done();
    return ok(page({}));
  };
  h.run(&handleListFiles, "GET", "/api/files");
  ASSERT_EQ(h.client->deadlineLeft.size(), 1u);
  ASSERT_TRUE(h.client->deadlineLeft[0].has_value());
  EXPECT_GT(*h.client->deadlineLeft[0], std::chrono::seconds(29));
  EXPECT_LE(*h.client->deadlineLeft[0], std::chrono::seconds(30));
  EXPECT_TRUE(clientCtxLinked);
}

TEST(HandleListFiles, DeadlineReleasedOnReturn) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    Harness h;
    h.client->onList = [&](const storage::ListObjectsV2Input&, int) -> Result<ListObjectsV2Output> {
      if (fail) return {{}, Error::make("boom")};
      return ok(page({obj("a")}));
    };
    h.run(&handleListFiles, "GET", "/api/files");
    ASSERT_EQ(h.client->contexts.size(), 1u);
    EXPECT_TRUE(h.client->contexts[0].done());
    EXPECT_FALSE(h.clientCtx.done());
  }
}

}  // namespace
}  // namespace bucketdesk::api
