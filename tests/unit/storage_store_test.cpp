// The store's own rules against the fake S3 client: keys mapped both ways at
// the prefix's edge, the listing pages and when another page is asked for, the
// part size, the copy's requests and the batch delete's failures.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/parts.hpp"
#include "storage/store.hpp"
#include "support/fake_s3.hpp"
#include "support/run.hpp"

namespace bucketdesk::storage {
namespace {

namespace net = boost::asio;
using testing::FakeS3Client;
using testing::runTest;

// Exercises S3Store's rules without a network. A storage test sets reply callbacks on the fake
// client, lets the store's coroutine run on the fixture's io_context through runTest, then checks
// two things: the result handed back and the requests the fake recorded. The store and the test
// share one client object, which is how the test sees what was sent. Callbacks go in before the
// store is called. Key mapping and part sizes need no client, so those tests call the functions
// directly with a table of cases.
struct StoreFixture {
  net::io_context io;
  std::shared_ptr<FakeS3Client> client = std::make_shared<FakeS3Client>();
  // Takes io's executor, so io must stay declared above it: members are initialised in the order
  // of declaration.
  Context ctx = Context::child(Context(), io.get_executor());

  // Passes on the fixture's own client, so callbacks set on `client` answer this store's requests
  // and its recorded calls can be read afterwards.
  S3Store store(std::string prefix) { return S3Store(client, "bkt", std::move(prefix)); }

  // Every page of `l`, or the first error.
  Result<std::vector<ListPage>> drain(Listing& l) {
    Result<std::vector<ListPage>> out;
    // The coroutine writes to locals of drain by reference, and `out` is read right after runTest,
    // so this relies on the coroutine having finished when runTest returns.
    runTest(io, [&]() -> awaitable<void> {
      while (l.more()) {
        auto p = co_await l.next(ctx);
        // A failed page stops the reading. Pages read before it stay in out.value beside the
        // error, so a filled value alone doesn't mean the listing was complete.
        if (p.err) {
          out.err = p.err;
          co_return;
        }
        out.value.push_back(std::move(p.value));
      }
    });
    return out;
  }
};

// Builds one listing reply. With the defaults it has neither a truncation flag nor a token, which
// makes it a last page; tests that want a second page have to pass both.
ListObjectsV2Output pageOf(std::vector<std::string> keys, std::optional<bool> truncated = std::nullopt,
                           std::optional<std::string> token = std::nullopt, std::vector<std::string> prefixes = {}) {
  ListObjectsV2Output p;
  for (auto& k : keys) p.contents.push_back(ObjectInfo{std::move(k), 1, std::nullopt});
  p.isTruncated = truncated;
  p.nextContinuationToken = std::move(token);
  p.commonPrefixes = std::move(prefixes);
  return p;
}

TEST(StoreKeys, BothWaysAtThePrefixEdge) {
  // `rel` is the key as seen inside the store, `stored` the key in the bucket. A non-empty prefix
  // is joined with one "/", so "p" and "a/" give "p/a/"; an empty prefix adds nothing, not even
  // the slash, so "a" stays "a".
  struct Case {
    std::string prefix, rel, stored;
  } cases[] = {
      {"p", "", "p/"},  // the top of the store is the prefix's own folder
      {"p", "a", "p/a"},
      {"p", "a/", "p/a/"},  // a folder keeps its "/"
      {"p", "a/b/", "p/a/b/"},
      {"team/files", "x y/z", "team/files/x y/z"},
      {"", "", ""},
      {"", "a/", "a/"},
      {"", "a", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " | " + c.rel);
    // Mapping keys sends no request, so a null client is enough.
    S3Store st(nullptr, "b", c.prefix);
    const StoredKey k = st.storedKey(c.rel);
    EXPECT_EQ(k, c.stored);
    // Back again: a folder marker keeps its "/", the prefix's own marker is "".
    EXPECT_EQ(st.relativeOf(k), c.rel);
  }
  // What follows a folder's key in a listing is carried over as it is, uncleaned.
  S3Store st(nullptr, "b", "p");
  EXPECT_EQ(st.within(st.storedKey("to/"), " x//y"), "p/to/ x//y");
}

TEST(StoreListing, PrefixParameterAndEntriesAtTheEdge) {
  for (const std::string prefix : {"", "p"}) {
    SCOPED_TRACE(prefix);
    StoreFixture f;
    // The stored key of the store's top: "p/" for the prefix "p", empty for none. It is both the
    // prefix the request must carry and the start of each key in the fake's reply.
    const std::string top = prefix.empty() ? "" : prefix + "/";
    f.client->onList = [&](const ListObjectsV2Input&, int) -> Result<ListObjectsV2Output> {
      return {pageOf({top, top + "d/", top + "d/e.txt", top + "a"}), {}};
    };
    S3Store st = f.store(prefix);
    Listing whole = st.list("");
    auto pages = f.drain(whole);
    ASSERT_TRUE(pages.ok()) << pages.err.text();
    ASSERT_EQ(f.client->listCalls.size(), 1u);
    // The whole of a store without a prefix is asked for with no prefix parameter at all.
    EXPECT_EQ(f.client->listCalls[0].prefix, prefix.empty() ? std::nullopt : std::optional(top));
    EXPECT_EQ(f.client->listCalls[0].bucket, "bkt");
    // Without byFolder no delimiter is sent, so S3 rolls nothing up and the deeper "d/e.txt"
    // arrives as an object of its own.
    EXPECT_EQ(f.client->listCalls[0].delimiter, std::nullopt);
    ASSERT_EQ(pages.value.size(), 1u);
    const auto& objs = pages.value[0].objects;
    ASSERT_EQ(objs.size(), 4u);
    const std::string rels[] = {"", "d/", "d/e.txt", "a"};
    // The listing starts at the store's top, so `rest` (what follows the listed folder) equals
    // `rel` (what follows the prefix). With "p", the key "p/d/e.txt" gives "d/e.txt" for both.
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(objs[i].rel, rels[i]);
      EXPECT_TRUE(objs[i].under);
      EXPECT_EQ(objs[i].rest, rels[i]);
      EXPECT_EQ(objs[i].key, top + rels[i]);
    }
  }
}

TEST(StoreListing, ByFolderGivesSubFolderNamesAndSkipsStrayPrefixes) {
  StoreFixture f;
  // The reply deliberately holds keys and prefixes that don't belong under "p/docs/", to show that
  // the store filters what it gets rather than relying on the request's prefix.
  f.client->onList = [](const ListObjectsV2Input&, int) -> Result<ListObjectsV2Output> {
    ListObjectsV2Output p = pageOf({"p/docs/", "p/docs/a.txt", "other/x"}, false, std::nullopt,
                                   {"p/docs/2024/", "p/docs//", "p/docs/", "elsewhere/", "p/docs/x/"});
    p.contents.push_back(ObjectInfo{std::nullopt, 0, std::nullopt});  // a keyless entry
    return {std::move(p), {}};
  };
  S3Store st = f.store("p");
  ListOptions o;
  o.byFolder = true;
  o.pageSize = 7;
  // A listing can resume from a token kept from earlier: it goes out as the continuation token of
  // the very first request.
  o.startToken = "from-cursor";
  Listing l = st.list("docs/", o);
  auto pages = f.drain(l);
  ASSERT_TRUE(pages.ok());
  ASSERT_EQ(f.client->listCalls.size(), 1u);
  const auto& in = f.client->listCalls[0];
  EXPECT_EQ(in.prefix, std::optional<std::string>("p/docs/"));
  EXPECT_EQ(in.delimiter, std::optional<std::string>("/"));
  EXPECT_EQ(in.maxKeys, std::optional<int32_t>(7));
  EXPECT_EQ(in.continuationToken, std::optional<std::string>("from-cursor"));
  const ListPage& p = pages.value[0];
  // An empty name ("p/docs//") and prefixes not below the folder are no sub-folders.
  EXPECT_EQ(p.folders, (std::vector<std::string>{"2024", "x"}));
  // `listed` counts the entries of the reply, three with keys and one without, while the keyless
  // one yields no object. The two numbers may therefore differ.
  EXPECT_EQ(p.listed, 4u);
  ASSERT_EQ(p.objects.size(), 3u);
  EXPECT_TRUE(p.objects[0].under);
  EXPECT_EQ(p.objects[0].rest, "");  // the folder's own marker
  EXPECT_EQ(p.objects[1].rest, "a.txt");
  EXPECT_FALSE(p.objects[2].under);  // not below the folder: no rest
  EXPECT_EQ(p.objects[2].rest, "");
}

// Only a page marked truncated that names a non-empty token leads to another.
TEST(StoreListing, NextPageRule) {
  struct Case {
    const char* name;
    std::optional<bool> truncated;
    std::optional<std::string> token;
    bool leadsOn;
  } cases[] = {
      {"truncated with a token", true, "t2", true},
      {"truncated without a token", true, std::nullopt, false},
      {"truncated with an empty token", true, "", false},
      {"not truncated, a token anyway", false, "t2", false},
      {"no truncation flag, a token", std::nullopt, "t2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    // Calls are numbered from 1. The first reply carries the case's flag and token; a later one
    // carries neither, so a listing that leads on ends after two requests.
    f.client->onList = [&](const ListObjectsV2Input&, int call) -> Result<ListObjectsV2Output> {
      if (call == 1) return {pageOf({"a"}, c.truncated, c.token), {}};
      return {pageOf({"b"}), {}};
    };
    S3Store st = f.store("");
    Listing l = st.list("");
    EXPECT_TRUE(l.more());  // nothing read yet
    auto pages = f.drain(l);
    ASSERT_TRUE(pages.ok());
    ASSERT_EQ(f.client->listCalls.size(), c.leadsOn ? 2u : 1u);
    EXPECT_EQ(f.client->listCalls[0].continuationToken, std::nullopt);
    if (c.leadsOn) {
      EXPECT_EQ(f.client->listCalls[1].continuationToken, std::optional<std::string>("t2"));
    }
    EXPECT_FALSE(l.more());
    // A token that came with a page not marked truncated must not show up here either, or a caller
    // would offer a further page that more() denies.
    EXPECT_EQ(l.nextToken(), std::nullopt);
  }
}

TEST(StoreListing, FailedPageEndsWithItsError) {
  StoreFixture f;
  f.client->onList = [](const ListObjectsV2Input&, int call) -> Result<ListObjectsV2Output> {
    // The first page has to be truncated and name a token, otherwise the listing would end before
    // the failing second request.
    if (call == 1) return {pageOf({"a"}, true, "t2"), {}};
    return {{}, Error::make("boom")};
  };
  S3Store st = f.store("");
  Listing l = st.list("");
  auto pages = f.drain(l);
  EXPECT_EQ(pages.err.text(), "boom");
  // Two requests in all: the failed page is not asked for again, neither by the listing nor by
  // drain.
  EXPECT_EQ(f.client->listCalls.size(), 2u);
}

TEST(StoreListing, AnythingUnderCountsMarkersAndRolledUpFolders) {
  // The folder's own marker is enough for a yes, and so is a reply with no objects but one common
  // prefix. Looking at the objects alone would call the third case empty.
  struct Case {
    ListObjectsV2Output page;
    bool want;
  } cases[] = {
      {pageOf({}), false},
      {pageOf({"p/d/"}), true},
      {pageOf({}, false, std::nullopt, {"p/d/e/"}), true},
  };
  for (const auto& c : cases) {
    StoreFixture f;
    f.client->onList = [&](const ListObjectsV2Input&, int) -> Result<ListObjectsV2Output> { return {c.page, {}}; };
    S3Store st = f.store("p");
    Result<bool> got;
    runTest(f.io, [&]() -> awaitable<void> { got = co_await st.anythingUnder(f.ctx, "d/"); });
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value, c.want);
    ASSERT_EQ(f.client->listCalls.size(), 1u);
    EXPECT_EQ(f.client->listCalls[0].prefix, std::optional<std::string>("p/d/"));
    // One key settles the question, so no larger page is requested.
    EXPECT_EQ(f.client->listCalls[0].maxKeys, std::optional<int32_t>(1));
  }
}

TEST(PartSize, OneRuleTwoFits) {
  constexpr int64_t MiB = 1 << 20;
  constexpr int64_t base = 8 * MiB, N = kMaxParts;
  struct Case {
    int64_t size;
    // `exact` is the smallest part size, not below the base, that covers the size in N parts.
    // `spare` must also leave room for one more byte, so N * spare has to exceed the size. At N *
    // base the first stays at the base and the second moves to base + 1. In the last case this is
    // a division rounded up against one rounded down plus 1, which differ only when N divides the
    // size.
    int64_t exact, spare;
  } cases[] = {
      {0, base, base},
      {1, base, base},
      {N * base - 1, base, base},
      {N * base, base, base + 1},  // exactly N full parts: only the exact fit takes the base
      {N * base + 1, base + 1, base + 1},
      {N * (base + 1), base + 1, base + 2},
      {int64_t(5) << 40, ((int64_t(5) << 40) + N - 1) / N, (int64_t(5) << 40) / N + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const int64_t exact = partSizeFor(c.size, base, PartFit::exact);
    const int64_t spare = partSizeFor(c.size, base, PartFit::spare);
    EXPECT_EQ(exact, c.exact);
    EXPECT_EQ(spare, c.spare);
    // Division rounded up gives the number of parts: a size of 1 needs 1 part, a size of 0 gives
    // 0.
    EXPECT_LE((c.size + exact - 1) / exact, N);  // the parts fit
    EXPECT_LT(c.size, N * spare);                // with a byte to spare
  }
}

TEST(StoreCopy, PastTheSwitchPointInPartsOfTheSourceAsItWas) {
  StoreFixture f;
  f.client->onHead = [](const ObjectInput&) -> Result<HeadObjectOutput> {
    HeadObjectOutput h;
    h.contentLength = 25;
    // The double quotes belong to the ETag's value and must reach the copy requests unchanged.
    h.etag = "\"src-1\"";
    h.contentType = "text/plain";
    h.metadataHeaders = {{"x-amz-meta-a", "1"}};
    return {h, {}};
  };
  S3Store st = f.store("p");
  // The size isn't given here, so the store has to ask HeadObject for it first. The 25 bytes it
  // learns lie past the switch point of 10, hence a multipart copy; the part size of 100 is larger
  // than that and doesn't come into play.
  CopyInput in{st.objectKey("a"), st.objectKey("b"), std::nullopt, false, 10, 100, nullptr};
  CopyOutcome out;
  runTest(f.io, [&]() -> awaitable<void> { out = co_await st.copy(f.ctx, in); });
  ASSERT_EQ(out.what, Copied::yes) << out.err.text();
  EXPECT_EQ(f.client->calls, (std::vector<std::string>{"HeadObject", "CreateMultipartUpload", "UploadPartCopy",
                                                       "UploadPartCopy", "UploadPartCopy", "CompleteMultipartUpload"}));
  ASSERT_TRUE(f.client->created);
  EXPECT_EQ(f.client->created->key, "p/b");
  // A multipart upload takes over no headers from the source, so the type learnt from HeadObject
  // has to be sent when the upload is created.
  EXPECT_EQ(f.client->created->contentType, std::optional<std::string>("text/plain"));
  EXPECT_FALSE(f.client->created->checksumCRC32);
  // Parts of the switch point's size (the smaller of it and the part size), each tied to the source's ETag.
  ASSERT_EQ(f.client->partCopyCalls.size(), 3u);
  // Both ends are inclusive, as in an HTTP range: 25 bytes in steps of 10 give 0-9, 10-19 and a
  // short last part, 20-24.
  const int64_t ranges[3][2] = {{0, 9}, {10, 19}, {20, 24}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f.client->partCopyCalls[i].sourceKey, "p/a");
    EXPECT_EQ(f.client->partCopyCalls[i].first, ranges[i][0]);
    EXPECT_EQ(f.client->partCopyCalls[i].last, ranges[i][1]);
    // If the source is overwritten between two parts, the condition makes the request fail instead
    // of joining pieces of two different objects.
    EXPECT_EQ(f.client->partCopyCalls[i].sourceIfMatch, std::optional<std::string>("\"src-1\""));
  }
  ASSERT_TRUE(f.client->completed);
  // Without leave to replace, the target must not exist yet. The condition belongs on the
  // completing request, because the object only appears at that point.
  EXPECT_EQ(f.client->completed->ifNoneMatch, std::optional<std::string>("*"));
  EXPECT_EQ(f.client->completed->parts.size(), 3u);
}

TEST(StoreCopy, SmallCopyChecksTheTargetsETag) {
  for (const char* targetETag : {"copied", "other"}) {
    SCOPED_TRACE(targetETag);
    StoreFixture f;
    f.client->onHead = [&](const ObjectInput&) -> Result<HeadObjectOutput> {
      HeadObjectOutput h;
      // The test leaves the fake's own CopyObject reply in place. The ETag "copied" agrees with
      // it, while "other" plays a target that holds something else than this copy.
      h.etag = std::string("\"") + targetETag + "\"";
      return {h, {}};
    };
    S3Store st = f.store("");
    // The size of 5 is known and below the switch point of 10, so one CopyObject does it and no
    // HeadObject is needed beforehand; the one recorded comes after the copy.
    CopyInput in{st.objectKey("a"), st.objectKey("b"), 5, true, 10, 100, nullptr};
    CopyOutcome out;
    runTest(f.io, [&]() -> awaitable<void> { out = co_await st.copy(f.ctx, in); });
    EXPECT_EQ(f.client->calls, (std::vector<std::string>{"CopyObject", "HeadObject"}));
    ASSERT_EQ(f.client->copyCalls.size(), 1u);
    EXPECT_EQ(f.client->copyCalls[0].ifNoneMatch, std::nullopt);  // replace: no condition
    // A CopyObject that succeeded is not enough: when the target's ETag differs afterwards, the
    // outcome is a failure.
    EXPECT_EQ(out.what, std::string(targetETag) == "copied" ? Copied::yes : Copied::failed);
  }
}

TEST(StoreDelete, BatchFailuresComeBackByRelativeKey) {
  StoreFixture f;
  f.client->onDeleteBatch = [](const DeleteObjectsInput&) -> Result<DeleteObjectsOutput> {
    // S3 names the failed object by its full key in the bucket, prefix included.
    return {DeleteObjectsOutput{{{"p/d/x", "AccessDenied", "no"}}}, {}};
  };
  S3Store st = f.store("p");
  const std::vector<StoredKey> keys{st.storedKey("d/"), st.objectKey("d/x")};
  Result<std::vector<DeleteFailure>> res;
  runTest(f.io, [&]() -> awaitable<void> { res = co_await st.deleteObjects(f.ctx, keys); });
  // A key that couldn't be deleted is no error of the call: the result is ok and the failures are
  // listed in its value. Callers have to look at both.
  ASSERT_TRUE(res.ok());
  ASSERT_EQ(f.client->deleteBatches.size(), 1u);
  EXPECT_EQ(f.client->deleteBatches[0].keys, (std::vector<std::string>{"p/d/", "p/d/x"}));
  ASSERT_EQ(res.value.size(), 1u);
  EXPECT_EQ(res.value[0].rel, "d/x");
  // The failure also carries the stored key as it was passed in, so it can be matched with the
  // request without mapping `rel` again.
  EXPECT_EQ(res.value[0].key, keys[1]);
  EXPECT_EQ(res.value[0].code, "AccessDenied");
}

}  // namespace
}  // namespace bucketdesk::storage
