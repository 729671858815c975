// The JSON body of the folder routes against the process's memory budget.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <vector>

#include "api/bulk.hpp"
#include "api/errors.hpp"
#include "api/memory_budget.hpp"
#include "support/fake_http.hpp"
#include "support/run.hpp"

namespace bucketdesk::api {
namespace {

constexpr int64_t kMiB = 1 << 20;

// Notes what the budget holds each time the reader asks for more bytes.
struct WatchedRequest : fakehttp::FakeRequest {
  std::vector<std::pair<size_t, int64_t>> seen;  // bytes handed over so far, budget used then
  boost::asio::awaitable<Result<size_t>> readBody(boost::asio::mutable_buffer buf) override {
    seen.emplace_back(bodyOffset, formMemoryBudget().used());
    return FakeRequest::readBody(buf);
  }
};

// A form budget of `limit` for one test, put back after.
struct BudgetOf {
  int64_t was = formMemoryBudget().limit();
  explicit BudgetOf(int64_t limit) { formMemoryBudget().setLimit(limit); }
  ~BudgetOf() { formMemoryBudget().setLimit(was); }
};

JSONBody read(WatchedRequest& r, int64_t limit = 8 * kMiB) {
  boost::asio::io_context io;
  return testing::runOn<JSONBody>(io, [&]() { return readJSONBody(r, limit, 100000); });
}

// {"keys":["k0000…",…]}: n keys of about `len` bytes.
std::string keysBody(int n, size_t len) {
  std::string s = R"({"keys":[)";
  for (int i = 0; i < n; ++i) {
    if (i) s.push_back(',');
    s += '"' + std::to_string(i) + std::string(len, 'k') + '"';
  }
  return s + "]}";
}

TEST(ReadJSONBody, ChargedAsTheBytesArriveAndGivenBackWhenRefused) {
  BudgetOf budget(64 * kMiB);
  WatchedRequest r;
  r.body = keysBody(30000, 100);
  r.contentLength = static_cast<int64_t>(r.body.size());
  r.chunk = 16384;
  {
    JSONBody got = read(r);
    ASSERT_FALSE(got.err) << got.err.text();
    // Each read finds what came before charged, to the page, less the first 16 KiB.
    ASSERT_GT(r.seen.size(), 100u);
    for (const auto& [bytes, used] : r.seen) {
      EXPECT_LE(used, static_cast<int64_t>(bytes) + 4096) << bytes;
      EXPECT_GE(used, static_cast<int64_t>(bytes) - (16 << 10)) << bytes;
    }
    // The parsed value stays charged while it is kept: its strings alone are 3 MB.
    EXPECT_GT(formMemoryBudget().used(), 3 * kMiB);
  }
  EXPECT_EQ(formMemoryBudget().used(), 0);

  // A budget smaller than the body refuses it at the point where it runs out,
  // long before the body (which here never ends) would.
  struct Case {
    const char* name;
    int64_t budget;
    int64_t refusedBy;  // bytes read by then, at most
  } cases[] = {{"1 MiB", kMiB, kMiB + (64 << 10)}, {"nothing", 0, 32 << 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BudgetOf small(c.budget);
    WatchedRequest cut;
    cut.body = r.body.substr(0, 3 * kMiB);
    cut.bodyEnd = Error::make("unexpected EOF", bucketdesk::errc::unexpectedEOF);
    cut.contentLength = 8 * kMiB - 1;
    JSONBody got = read(cut);
    EXPECT_EQ(statusOf(got.err), 413);
    EXPECT_EQ(got.err.text(), "the service has no memory left for this request; try again later");
    EXPECT_LE(static_cast<int64_t>(cut.bodyOffset), c.refusedBy);
    EXPECT_EQ(formMemoryBudget().used(), 0);
  }
}

TEST(ReadJSONBody, SmallBodiesPassWithoutBudget) {
  BudgetOf none(0);
  struct Case {
    const char* name;
    std::string body;
    int64_t contentLength;  // -1: chunked
    int status;
  } cases[] = {
      {"small, declared", R"({"keys":["a","b/"]})", 19, 0},
      {"small, chunked", R"({"folders":["x"]})", -1, 0},
      {"not an object", "[1]", 3, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedRequest r;
    r.body = c.body;
    r.contentLength = c.contentLength;
    JSONBody got = read(r, 64 << 10);
    EXPECT_EQ(got.err ? statusOf(got.err) : 0, c.status) << got.err.text();
    EXPECT_EQ(formMemoryBudget().used(), 0);
  }
}

}  // namespace
}  // namespace bucketdesk::api
