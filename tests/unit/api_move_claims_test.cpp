// The process-wide claims on move targets: one holder per key across threads,
// given back when the lease ends.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api/key_claims.hpp"

using bucketdesk::api::KeyClaims;

TEST(MoveKeyClaims, OneHolderPerKeyAcrossThreads) {
  KeyClaims claims;
  constexpr int kThreads = 8, kRounds = 20000;
  std::atomic<int> holders[2]{0, 0};
  std::atomic<int> overlaps{0}, won{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const int k = (i + t) % 2;
        KeyClaims::Lease lease = claims.claim(k ? "team/z/a.txt" : "team/z/b.txt");
        if (!lease) continue;
        ++won;
        if (holders[k].fetch_add(1) != 0) ++overlaps;
        holders[k].fetch_sub(1);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(won.load(), 0);
  EXPECT_EQ(claims.held(), 0u);

  // Held: a second claim is turned away, another key is not; released: it can be had again.
  auto a = claims.claim("a");
  ASSERT_TRUE(a);
  EXPECT_FALSE(claims.claim("a"));
  EXPECT_TRUE(claims.claim("b"));
  KeyClaims::Lease moved = std::move(a);
  EXPECT_FALSE(claims.claim("a"));
  moved.release();
  EXPECT_TRUE(claims.claim("a"));
  EXPECT_EQ(claims.held(), 0u);
}
