// The file listing: timestamp form, byte-wise order, encoding, and the handler's
// paging against a scripted client.
#include "api/list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <limits>
#include <random>
#include <thread>

#include "api/endpoints.hpp"
#include "api/memory_budget.hpp"
#include "api/slots.hpp"
#include "support/files_harness.hpp"
#include "support/temp_dir.hpp"

namespace bucketdesk::api {
namespace {

namespace net = boost::asio;

using storage::ListObjectsV2Output;
using storage::ObjectInfo;
using storage::Timestamp;
using testing::FakeS3Client;
using testing::Harness;
using fakehttp::LogCapture;

// Builds a Timestamp without checking anything: year and offset pass through as given, so tests
// can make times the encoder must refuse. Month to second are cut to eight bits, so callers keep
// those in range. Leaving out the last two arguments gives whole seconds in UTC.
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

// The leading "<" proves that appendRFC3339 appends. If it overwrote the string instead, substr(1)
// would cut off the first digit of the year and the caller's comparison would fail.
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
    // ASSERT leaves the test here, because the next line dereferences the optional and an empty
    // one must not get that far.
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(rfc3339(*t), c.want);
  }
}

// Covers values set directly in the fields. Nanoseconds are padded to nine digits before trailing
// zeros are cut: 1 gives .000000001 and 10000000 gives .01. An offset of 3659 seconds prints as
// +01:00, and 45 minutes as +00:45.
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

// Takes the first values past each limit: years -1 and 10000 around the range 0 to 9999, and
// offsets of exactly 24 hours either way. An offset of 23:59 still passes in the test above.
TEST(ListTimestamp, OutOfRangeFails) {
  const Timestamp bad[] = {
      ts(-1, 1, 1, 0, 0, 0),
      ts(10000, 1, 1, 0, 0, 0),
      ts(2024, 1, 1, 0, 0, 0, 0, 24 * 3600),
      ts(2024, 1, 1, 0, 0, 0, 0, -24 * 3600),
      ts(2024, 1, 1, 0, 0, 0, 0, 100 * 3600),
  };
  for (const auto& t : bad) {
    // Folds year and offset into one number that differs for each case, for example 2024 with
    // 86400 gives 202486400. The largest, 1000000000 for year 10000, still fits in 32 bits.
    SCOPED_TRACE(t.year * 100000 + t.offsetSeconds);
    std::string out = "x";
    EXPECT_TRUE(appendRFC3339(out, t));
    // A refused time must leave the output as it was, with no half-written timestamp behind the
    // text already there.
    EXPECT_EQ(out, "x");
  }
}

TEST(ListSort, ByteWise) {
  std::vector<FileEntry> entries;
  for (const char* k : {"a0", "\xff", "a/b", "\xc3\xa9", "B.txt", "a", "a.txt", "\x7f", "A"})
    entries.push_back(FileEntry{k, 0, {}});
  // Where char is signed, a plain char comparison would see \xff as -1 and put it ahead of "A",
  // which is 65.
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

// The good entry comes first, so the failure arises after one entry could already have been
// encoded. The caller must still get an error for the whole list.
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
  // Leaving an argument out gives size 1 and midnight on 1 May 2024. Passing std::nullopt
  // explicitly gives an object that lacks the field, as a store reply may.
  return ObjectInfo{std::move(key), size, t};
}

// A truncated value of std::nullopt stands for a reply without the flag, which is a different case
// from false.
ListObjectsV2Output page(std::vector<ObjectInfo> objs, std::optional<bool> truncated = std::nullopt,
                         std::optional<std::string> token = std::nullopt) {
  return ListObjectsV2Output{std::move(objs), truncated, std::move(token)};
}

// A default Error tests as false, so this is the success form of a store reply; failures are
// written out as an empty output plus Error::make.
Result<ListObjectsV2Output> ok(ListObjectsV2Output p) { return {std::move(p), Error()}; }

TEST(HandleListFiles, PagesSkipsDefaultsAndSorts) {
  Harness h("p");
  h.client->onList = [](const storage::ListObjectsV2Input&, int call) -> Result<ListObjectsV2Output> {
    switch (call) {
      case 1:
        return ok(page({obj("p/"), obj("p/b.txt", 5), obj("p/dir/")}, true, "t1"));
        // A repeated token does not stop the paging.
      case 2:
        // The object without a key is dropped, while the one without size and time stays, with
        // size 0 and the zero time.
        return ok(page({obj(std::nullopt), obj("p/a.txt", std::nullopt, std::nullopt)}, true, "t1"));
      default:
        return ok(page({obj("p/dir/c.txt", 7, ts(2024, 5, 1, 0, 0, 0, 120000000))}, false));
    }
  };
  h.run(&handleListFiles, "GET", "/api/files");

  ASSERT_EQ(h.client->listCalls.size(), 3u);
  // The first request carries no token; each later one carries the token of the page before it.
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

// Another page is fetched only when the store says truncated and also gives a non-empty token.
// Each case lacks one of the two.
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
      // A second request would also turn the 200 into an error reply, so paging too far shows in
      // the status and body as well as in the call count.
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
    // Both keys end in a slash and are skipped, so the store returns objects and the listing is
    // still empty.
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
    // Calls 1 and 2 deliver p/page1 and p/page2, so entries have been gathered by the time call 3
    // fails.
    if (call < 3) return ok(page({obj("p/page" + std::to_string(call))}, true, "t" + std::to_string(call)));
    return {{}, Error::make("operation error S3: ListObjectsV2, https response error StatusCode: 500, api error InternalError: boom")};
  };
  h.run(&handleListFiles, "GET", "/api/files");
  EXPECT_EQ(h.client->listCalls.size(), 3u);
  EXPECT_EQ(h.w.status, 502);
  EXPECT_EQ(h.w.body,
            R"({"error":"list files: operation error S3: ListObjectsV2, https response error StatusCode: 500, api error InternalError: boom"})"
            "\n");
  // No key from the first two pages may show in the error reply. The search works because the
  // error text does not contain "page".
  EXPECT_EQ(h.w.body.find("page"), std::string::npos);
}

TEST(HandleListFiles, EncodeFailureSendsStatusWithEmptyBody) {
  LogCapture log;
  Harness h;
  h.client->onList = [](const storage::ListObjectsV2Input&, int) -> Result<ListObjectsV2Output> {
    // The offset of 30 hours on "b" cannot be encoded. The store calls all succeed, so the failure
    // appears only while the reply is made: the status stays 200, the body is empty and the cause
    // goes to the log.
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
    // Must be read inside the call. Once the handler returns, the context is done in any case, and
    // a check made then could not tell the client's cancel from the normal release.
    clientCtxLinked = h.client->contexts.back().done();
    return ok(page({}));
  };
  h.run(&handleListFiles, "GET", "/api/files");
  ASSERT_EQ(h.client->deadlineLeft.size(), 1u);
  ASSERT_TRUE(h.client->deadlineLeft[0].has_value());
  // The handler uses up a little time before it reaches the store, so what is left is checked as a
  // range: more than 29 and at most 30 seconds.
  EXPECT_GT(*h.client->deadlineLeft[0], std::chrono::seconds(29));
  EXPECT_LE(*h.client->deadlineLeft[0], std::chrono::seconds(30));
  EXPECT_TRUE(clientCtxLinked);
}

// Checks both ways out of the handler, since a failed store call must end the listing's context
// just as a good one does.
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
    // Ending the listing's context must not spread upwards to the client's own.
    EXPECT_FALSE(h.clientCtx.done());
  }
}

// --- large listings: order, spill, places, slow clients ---

// n objects below "p/" with keys whose byte order differs from most other orders
// ("a-b" < "a.x" < "a/x" < "a0"), escapes, and times of every form.
std::vector<ObjectInfo> manyObjects(int n) {
  // The index modulo 7 picks both the folder and the tail, and the number at the end makes each
  // key unique. Index 8 gives p/d001/a.x-00008.
  static const char* tails[] = {"a-b", "a.x", "a/x", "a0", "B.txt", "\xc3\xa9<&>", "\xff"};
  std::vector<ObjectInfo> objs;
  for (int i = 0; i < n; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "p/d%03d/%s-%05d", i % 7, tails[i % 7], i);
    // Fractions run through none, .12 and .24, and offsets from -01:00 to +01:00 in half hours.
    // Index 8 gives 12:34:08.24+00:30 and size 8.
    objs.push_back(obj(std::string(name), i, ts(2024, 5, 1, 12, 34, i % 60, (i % 3) * 120000000, (i % 5 - 2) * 1800)));
  }
  // std::string compares its bytes as unsigned, so this is the order the listing must have. Tests
  // that need another store order disturb it afterwards.
  std::sort(objs.begin(), objs.end(), [](const ObjectInfo& a, const ObjectInfo& b) { return *a.key < *b.key; });
  return objs;
}

// The reply the listing of `objs` must give, built the plain way: all in memory, sorted, encoded.
std::string expectedReply(const std::vector<ObjectInfo>& objs) {
  std::vector<FileEntry> entries;
  // substr(2) takes off "p/". Key, size and time are dereferenced unchecked, so the objects must
  // have all three, as those from manyObjects do.
  for (const auto& o : objs) entries.push_back(FileEntry{o.key->substr(2), *o.size, *o.lastModified});
  sortEntries(entries);
  auto enc = encodeFileList(entries);
  EXPECT_FALSE(enc.err);
  return enc.value + "\n";
}

// Serves `objs` in pages of `per` as they stand.
FakeS3Client::ListFn pagesOf(const std::vector<ObjectInfo>& objs, size_t per) {
  // Holds objs by reference, so the vector must outlive the run, and changes made to it before the
  // run are served. Pages are picked by call number, not by token.
  return [&objs, per](const storage::ListObjectsV2Input&, int call) -> Result<ListObjectsV2Output> {
    // With 6000 objects and pages of 2000, call 2 serves 2000 up to 4000 and reports more to come;
    // call 3 ends at 6000 and does not. The handler must stop there, as a much later call would
    // start past the end.
    size_t from = static_cast<size_t>(call - 1) * per, to = std::min(objs.size(), from + per);
    std::vector<ObjectInfo> part(objs.begin() + static_cast<ptrdiff_t>(from), objs.begin() + static_cast<ptrdiff_t>(to));
    return ok(page(std::move(part), to < objs.size(), "t" + std::to_string(call)));
  };
}

TEST(HandleListFiles, ByteExactWhateverTheStoreOrderInMemoryOrSpilled) {
  testing::TempDir tmp;
  // The budget is shared by the whole process, so its limit is kept here and put back after each
  // run.
  const int64_t formLimit = formMemoryBudget().limit();
  // The fixed seed gives the same shuffle on each run, so a failure can be repeated.
  auto shuffle = [](auto& v) { std::shuffle(v.begin(), v.end(), std::mt19937(7)); };
  auto reverse = [](auto& v) { std::reverse(v.begin(), v.end()); };
  struct Case {
    const char* name;
    int count;
    std::function<void(std::vector<ObjectInfo>&)> reorder;
    // Whether spill space is in use while the reply goes out. The cases with 40 entries stay in
    // memory; those with 5000 or more do not.
    bool spills;
    // Out of order past 64 KiB: the sort's memory is charged to the form budget,
    // at most 4 MiB a piece, past which it goes on in pieces.
    bool sortCharged = false;
    int64_t formMemory = -1;  // -1: the budget left as it is
  } cases[] = {
      {"in order, small", 40, [](auto&) {}, false},
      {"in order, spilled", 5000, [](auto&) {}, true},
      {"reversed, spilled", 5000, reverse, true, true},
      {"shuffled, spilled", 5000, shuffle, true, true},
      {"one key out of order at the very end", 5000, [](auto& v) { std::rotate(v.begin(), v.begin() + 1, v.end()); }, true},
      {"one key out of order, small", 40, [](auto& v) { std::swap(v[10], v[11]); }, false},
      {"shuffled, in pieces of 4 MiB", 80000, shuffle, true, true},
      {"in order, then out of order, in pieces", 80000, [](auto& v) { std::reverse(v.begin() + 30000, v.end()); }, true, true},
      // Nothing to charge: pieces of 64 KiB, merged two at a time, level by level.
      {"reversed, no memory budget", 20000, reverse, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h("p");
    h.options.tempDir = tmp.path.string();
    if (c.formMemory >= 0) formMemoryBudget().setLimit(c.formMemory);
    std::vector<ObjectInfo> objs = manyObjects(c.count);
    const std::string want = expectedReply(objs);
    c.reorder(objs);
    int64_t spilled = 0;  // as the reply goes out
    int64_t sortMemory = 0;  // as the pages arrive
    // Keeps the highest value seen during the writes, because the spill space must be back to zero
    // once the handler has returned.
    h.w.onWrite = [&] { spilled = std::max(spilled, spillBudget().used()); };
    const size_t per = 1000;
    // Rounds up, so 40 objects make one page and 80000 make 80.
    const int pages = static_cast<int>((objs.size() + per - 1) / per);
    auto serve = pagesOf(objs, per);
    h.client->onList = [&](const storage::ListObjectsV2Input& in, int call) {
      // Sampled before a page is handed over, so it shows what earlier pages caused. With one key
      // out of order at the very end, the disorder arrives with the last page and no later sample
      // sees it, hence sortCharged is false there.
      sortMemory = std::max(sortMemory, formMemoryBudget().used());
      return serve(in, call);
    };
    h.run(&handleListFiles, "GET", "/api/files");
    // Comes before the checks, because a failing ASSERT leaves the test and would carry a limit of
    // 0 into later ones.
    formMemoryBudget().setLimit(formLimit);
    EXPECT_EQ(h.w.status, 200);
    EXPECT_EQ(h.w.sent.get("Content-Type"), "application/json");
    ASSERT_EQ(h.w.body.size(), want.size());
    // Compared as a bool, so that a mismatch does not print two bodies that run to megabytes with
    // 80000 entries.
    EXPECT_TRUE(h.w.body == want);
    EXPECT_EQ(h.client->listCalls.size(), static_cast<size_t>(pages));  // the store is read once
    EXPECT_EQ(spilled > 0, c.spills) << spilled;
    EXPECT_EQ(spillBudget().used(), 0);
    EXPECT_EQ(formMemoryBudget().used(), 0);
    EXPECT_EQ(sortMemory > 0, c.sortCharged) << sortMemory;
    EXPECT_LE(sortMemory, int64_t(4) << 20);
    EXPECT_FALSE(h.w.closeAfter);
  }
}

TEST(HandleListFiles, FailedLaterPageAfterSpillGives502AndLetsTheFileGo) {
  testing::TempDir tmp;
  Harness h("p");
  h.options.tempDir = tmp.path.string();
  std::vector<ObjectInfo> objs = manyObjects(6000);
  int64_t spilled = 0;
  h.client->onList = [&](const storage::ListObjectsV2Input& in, int call) -> Result<ListObjectsV2Output> {
    if (call < 3) return pagesOf(objs, 2000)(in, call);
    // Read while the third page is being asked for, which shows that the first 4000 entries had
    // begun to spill before the listing was complete.
    spilled = spillBudget().used();
    return {{}, Error::make("operation error S3: ListObjectsV2, https response error StatusCode: 500, api error InternalError: boom")};
  };
  h.run(&handleListFiles, "GET", "/api/files");
  EXPECT_GT(spilled, 0);
  EXPECT_EQ(h.w.status, 502);
  EXPECT_EQ(h.w.body,
            R"({"error":"list files: operation error S3: ListObjectsV2, https response error StatusCode: 500, api error InternalError: boom"})"
            "\n");
  // The failure must give back the spill space taken for the pages already read.
  EXPECT_EQ(spillBudget().used(), 0);
}

TEST(HandleListFiles, NoRoomForTheSpillGives507WithoutThePath) {
  testing::TempDir tmp;
  const int64_t limit = spillBudget().limit();
  // Two ways to fail: a budget of 100 KiB, too small for 8000 entries, and a folder that does not
  // exist with the usual budget. Both give the same reply, and the cause goes to the log.
  struct Case {
    const char* name;
    std::string tempDir;
    int64_t spillLimit;
  } cases[] = {
      {"spill budget spent", tmp.path.string(), 100 * 1024},
      {"no such folder", (tmp.path / "missing").string(), limit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Harness h("p");
    h.options.tempDir = c.tempDir;
    spillBudget().setLimit(c.spillLimit);
    std::vector<ObjectInfo> objs = manyObjects(8000);
    h.client->onList = pagesOf(objs, 1000);
    h.run(&handleListFiles, "GET", "/api/files");
    spillBudget().setLimit(limit);
    EXPECT_EQ(h.w.status, 507);
    EXPECT_EQ(h.w.body, R"({"error":"list files: no room for the listing in temporary files"})" "\n");
    EXPECT_EQ(spillBudget().used(), 0);
    EXPECT_TRUE(log.contains("list files: ")) << (log.lines().empty() ? "" : log.lines().front());
  }
}

// Uploads may not take the last `reserve` bytes of the spill budget; listings
// may take all of it. Both count in the one total, from any thread.
TEST(SpillBudget, UploadsLeaveTheListingShare) {
  MemoryBudget whole(100);
  MemoryBudget uploads(whole, 25);
  // The limit is the whole less the reserve: 100 - 25 = 75.
  EXPECT_EQ(uploads.limit(), 75);
  EXPECT_TRUE(uploads.take(70));
  // 70 + 6 would be 76, one past the uploads' limit, although the whole budget still has 30 free.
  EXPECT_FALSE(uploads.take(6));
  EXPECT_TRUE(whole.take(30));  // a listing: into the share
  EXPECT_FALSE(whole.take(1));
  EXPECT_EQ(whole.used(), 100);
  EXPECT_EQ(uploads.used(), 70);
  uploads.give(70);
  // The uploads hold nothing now, but the total does: 30 + 46 = 76 is refused, and 30 + 45 = 75
  // just fits.
  EXPECT_FALSE(uploads.take(46));  // the listing's 30 count too
  EXPECT_TRUE(uploads.take(45));
  uploads.give(45);
  whole.give(30);
  EXPECT_EQ(whole.used(), 0);

  // Threads taking and giving both ways never see more than the limits allow.
  constexpr int kThreads = 6, kRounds = 20000;
  MemoryBudget total(1000);
  MemoryBudget up(total, 250);
  std::atomic<bool> over{false};
  // Hides the timestamp helper of the same name for the rest of this test.
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      // Odd threads take through the uploads' view and even ones from the total, three of each, so
      // both paths change the shared count at once.
      MemoryBudget& b = t % 2 ? up : total;
      for (int i = 0; i < kRounds; ++i) {
        const int64_t n = 1 + (i * 7 + t) % 90;
        // A refused take changed nothing, so it must not reach the give below, or the count would
        // sink too low.
        if (!b.take(n)) continue;
        if (total.used() > 1000 || up.used() > 750) over = true;
        b.give(n);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(over);
  // Each successful take was given back, so anything but zero here means an update was lost
  // between threads.
  EXPECT_EQ(total.used(), 0);
  EXPECT_EQ(up.used(), 0);
}

TEST(HandleListFiles, WaitsForAPlaceWithinTheListingDeadline) {
  const int limit = listingSlots().limit();
  listingSlots().setLimit(1);
  Harness h;
  h.client->onList = [](const storage::ListObjectsV2Input&, int) -> Result<ListObjectsV2Output> {
    return ok(page({obj("a")}));
  };
  Slots::Lease held;
  // The lease is moved out of the coroutine into held, so the only place stays taken after the
  // coroutine has ended.
  testing::runTest(h.io, [&]() -> awaitable<void> { held = co_await listingSlots().acquire(Context()); });
  ASSERT_TRUE(held);

  // No place within the deadline: 503, and the store is not asked.
  h.options.listDeadline = std::chrono::milliseconds(100);
  auto t0 = std::chrono::steady_clock::now();
  h.run(&handleListFiles, "GET", "/api/files");
  // Shows that the handler waited for a place for the full deadline and did not refuse at once.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_EQ(h.w.status, 503);
  EXPECT_EQ(h.w.body, R"({"error":"list files: too many listings in progress, try again later"})" "\n");
  EXPECT_TRUE(h.client->listCalls.empty());
  // The listing that gave up must also have left the queue.
  EXPECT_EQ(listingSlots().waiting(), 0);

  // A place given back while it waits: the listing goes on.
  h.options.listDeadline = std::chrono::seconds(5);
  // The first run left its 503 in the old writer. The client is kept, and as that run made no
  // store call, the count of 1 below belongs to the second run alone.
  h.w = fakehttp::FakeResponseWriter();
  boost::asio::steady_timer later(h.io, std::chrono::milliseconds(50));
  // The handler waits on the same io_context as this timer, so it must suspend and not block, or
  // the place would never be released.
  later.async_wait([&](boost::system::error_code) { held.release(); });
  h.run(&handleListFiles, "GET", "/api/files");
  EXPECT_EQ(h.w.status, 200);
  EXPECT_EQ(h.client->listCalls.size(), 1u);
  EXPECT_EQ(listingSlots().inUse(), 0);
  listingSlots().setLimit(limit);
}

TEST(ListingSlots, NoMoreThanTheLimitAcrossThreadsAndEveryoneServed) {
  Slots slots(3);
  std::atomic<int> inside{0}, most{0}, served{0};
  // The argument must equal the 4 coroutines started below. With more, the closing loop would
  // never end; with fewer, the worker could leave while coroutines still use its variables.
  auto worker = [&](int rounds) {
    net::io_context io;
    testing::runTest(io, [&]() -> awaitable<void> {
      auto ex = co_await net::this_coro::executor;
      int left = rounds;
      // Several coroutines on this thread compete with the other thread's.
      for (int k = 0; k < 4; ++k) {
        // co_spawn gets the lambda itself and keeps it for as long as the coroutine runs, so its
        // captures stay usable across each co_await.
        net::co_spawn(ex, [&]() -> awaitable<void> {
          for (int i = 0; i < 25; ++i) {
            Slots::Lease lease = co_await slots.acquire(Context());
            EXPECT_TRUE(lease);
            int now = ++inside;
            int seen = most.load();
            // Raises the maximum without a lock. When another thread gets in first, the exchange
            // reloads seen, and the loop stops once the stored value is at least now.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {}
            net::steady_timer t(co_await net::this_coro::executor, std::chrono::microseconds(200));
            // Holds the place across a suspension, so that other coroutines on this thread get to
            // run and compete for it.
            co_await t.async_wait(net::use_awaitable);
            // Must come before the lease ends with this pass of the loop. Otherwise the next
            // holder could enter first and be counted as a fourth.
            --inside;
            ++served;
          }
          // A plain int is enough, as the coroutines that share it all run on this worker's
          // thread.
          --left;
        }, net::detached);
      }
      while (left > 0) {
        net::steady_timer t(ex, std::chrono::milliseconds(5));
        co_await t.async_wait(net::use_awaitable);
      }
    });
  };
  std::thread a(worker, 4), b(worker, 4);
  a.join();
  b.join();
  // Two threads with 4 coroutines of 25 rounds each make 200; a waiter never woken would hang the
  // test instead.
  EXPECT_EQ(served.load(), 200);
  // Exactly 3, so the limit was reached as well as kept.
  EXPECT_EQ(most.load(), 3);
  EXPECT_EQ(slots.inUse(), 0);
  EXPECT_EQ(slots.waiting(), 0);
}

TEST(HandleListFiles, ClientThatDoesNotTakeTheReplyIsCutOff) {
  testing::TempDir tmp;
  struct Case {
    const char* name;
    // stall bounds the wait for a single write and whole bounds the sending altogether. A write of
    // 30 seconds breaks the 100 ms stall; writes of 40 ms each pass a 5 second stall but use up
    // 200 ms after about five pieces.
    std::chrono::milliseconds writeDelay, stall, whole;
  } cases[] = {
      {"takes nothing", std::chrono::seconds(30), std::chrono::milliseconds(100), std::chrono::minutes(5)},
      {"takes each piece slowly", std::chrono::milliseconds(40), std::chrono::seconds(5), std::chrono::milliseconds(200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Harness h("p");
    h.options.tempDir = tmp.path.string();
    h.options.listSendStall = c.stall;
    h.options.listSendDeadline = c.whole;
    h.w.writeDelay = c.writeDelay;
    std::vector<ObjectInfo> objs = manyObjects(20000);
    h.client->onList = pagesOf(objs, 1000);
    auto t0 = std::chrono::steady_clock::now();
    h.run(&handleListFiles, "GET", "/api/files");
    // Well below both the 30 second write and the 5 second stall, so the handler must have given
    // up at the limit that the case sets short.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(h.w.status, 200);
    EXPECT_TRUE(h.w.cutShort);  // the reply ends visibly short and the connection closes
    EXPECT_LT(h.w.body.size(), expectedReply(objs).size());
    EXPECT_TRUE(log.contains("write json: ")) << (log.lines().empty() ? "" : log.lines().back());
    // A reply that was cut off must still give back its spill space and its listing place.
    EXPECT_EQ(spillBudget().used(), 0);
    EXPECT_EQ(listingSlots().inUse(), 0);
  }
}

}  // namespace
}  // namespace bucketdesk::api
