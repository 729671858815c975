// The delete endpoint against a scripted client.
#include <gtest/gtest.h>

#include "api/endpoints.hpp"
#include "support/files_harness.hpp"

namespace bucketdesk::api {
namespace {

using testing::Harness;

// Calls the delete handler through a harness whose client records each call, then checks both what
// the store was asked and what the HTTP reply says. The cases cover the mapping from path to
// stored key, paths that leave no key, a failing store, and the deadline on the store call. Each
// case builds a fresh harness, so recorded calls do not carry over.
TEST(HandleDeleteFile, DeletesStoredKeyAndReportsCleanRelativeKey) {
  struct Case {
    const char* prefix;
    const char* path;
    const char* wantStored;
    const char* wantBody;
  } cases[] = {
      {"", "/api/files/notes.txt", "notes.txt", "{\"deleted\":\"notes.txt\"}\n"},
      {"team", "/api/files/notes.txt", "team/notes.txt", "{\"deleted\":\"notes.txt\"}\n"},
      {"team", "/api/files/ a//./b/../c.txt ", "team/a/b/c.txt", "{\"deleted\":\"a/b/c.txt\"}\n"},
      {"", "/api/files/x%2Fy<z>", "x/y<z>", "{\"deleted\":\"x/y\\u003cz\\u003e\"}\n"},
  };
  // Dot-dot segments are dropped, not resolved: "a//./b/../c.txt" becomes "a/b/c.txt", with b
  // kept. The prefix appears only in the stored key, never in the reply.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Harness h(c.prefix, "bkt");
    h.run(&handleDeleteFile, "DELETE", c.path);
    ASSERT_EQ(h.client->deleteCalls.size(), 1u);
    EXPECT_EQ(h.client->deleteCalls[0].bucket, "bkt");
    EXPECT_EQ(h.client->deleteCalls[0].key, c.wantStored);
    EXPECT_EQ(h.w.status, 200);
    EXPECT_EQ(h.w.sent.get("Content-Type"), "application/json");
    EXPECT_EQ(h.w.body, c.wantBody);
  }
}

TEST(HandleDeleteFile, MissingKeyIs400AndStoreUntouched) {
  for (const char* path : {"/api/files/", "/api/files/../.", "/api/files/%2", "/api/files/ / "}) {
    SCOPED_TRACE(path);
    Harness h;
    h.run(&handleDeleteFile, "DELETE", path);
    EXPECT_TRUE(h.client->deleteCalls.empty());
    EXPECT_EQ(h.w.status, 400);
    EXPECT_EQ(h.w.body, "{\"error\":\"read delete key: file key is required\"}\n");
  }
}

TEST(HandleDeleteFile, StoreFailureIs502WithItsText) {
  Harness h("p");
  // The reply must carry the outer, longer text, and its status is 502 even though the store
  // answered 403.
  h.client->deleteErr = Error::wrap(
      "operation error S3: DeleteObject, https response error StatusCode: 403, api error AccessDenied: no",
      Error::service("api error AccessDenied: no", storage::errc::refused, "AccessDenied", 403));
  h.run(&handleDeleteFile, "DELETE", "/api/files/a.txt");
  EXPECT_EQ(h.w.status, 502);
  EXPECT_EQ(h.w.body,
            "{\"error\":\"delete file: operation error S3: DeleteObject, https response error StatusCode: 403, api "
            "error AccessDenied: no\"}\n");
}

TEST(HandleDeleteFile, DeadlineOf30sReleasedAfterReply) {
  // Runs with success and with failure, since the deadline must be released on both paths.
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    Harness h;
    if (fail) h.client->deleteErr = Error::make("boom");
    h.run(&handleDeleteFile, "DELETE", "/api/files/a.txt");
    ASSERT_EQ(h.client->contexts.size(), 1u);
    ASSERT_TRUE(h.client->deadlineLeft[0].has_value());
    // A little time passes before the client notes what is left, hence a range and not exactly 30
    // seconds.
    EXPECT_GT(*h.client->deadlineLeft[0], std::chrono::seconds(29));
    EXPECT_LE(*h.client->deadlineLeft[0], std::chrono::seconds(30));
    // The context given to the store has ended, while the request's own context is still live.
    EXPECT_TRUE(h.client->contexts[0].done());
    EXPECT_FALSE(h.clientCtx.done());
  }
}

}  // namespace
}  // namespace bucketdesk::api
