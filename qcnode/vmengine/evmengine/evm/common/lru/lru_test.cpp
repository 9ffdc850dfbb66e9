/*
 * Exercises the three caches through small fixed sequences of adds, reads and removals, then reads
 * back key order, length or counted size. Keys are listed from least to most recently used, so the
 * first one is the next to be evicted. The expected results depend on the order of the calls,
 * since even a read through Get changes which entry leaves next.
 */
#include "vmengine/evmengine/evm/common/lru/lru.h"

#include <gtest/gtest.h>

#include <string>

namespace qc::vmengine::evmengine::evm::common::lru {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(BasicLRU, GetRefreshesRecencyPeekDoesNot) {
  {
    BasicLRU<std::string, int> c(2);
    c.Add("x", 1);
    c.Add("y", 2);
    // Get moves "x" to the front, which leaves "y" as the entry that adding "z" evicts.
    EXPECT_EQ(c.Get("x"), std::make_pair(1, true));
    EXPECT_TRUE(c.Add("z", 3));
    EXPECT_FALSE(c.Contains("y"));
    EXPECT_EQ(c.Keys(), (std::vector<std::string>{"x", "z"}));
  }
  {
    BasicLRU<std::string, int> c(2);
    c.Add("x", 1);
    c.Add("y", 2);
    // Peek leaves the order alone, so "x" is still the oldest and is the one to go.
    EXPECT_EQ(c.Peek("x"), std::make_pair(1, true));
    EXPECT_TRUE(c.Add("z", 3));
    EXPECT_FALSE(c.Contains("x"));
    EXPECT_EQ(c.Keys(), (std::vector<std::string>{"y", "z"}));
  }
}

TEST(BasicLRU, ReplaceOnFullCacheEvictsNothing) {
  BasicLRU<std::string, int> c(2);
  c.Add("x", 1);
  c.Add("y", 2);
  // Replacing needs no new slot, so nothing is evicted even at capacity; the key does become the
  // most recent.
  EXPECT_FALSE(c.Add("x", 7));
  EXPECT_EQ(c.Len(), 2);
  EXPECT_EQ(c.Peek("x").first, 7);
  EXPECT_EQ(c.Keys(), (std::vector<std::string>{"y", "x"}));
}

TEST(BasicLRU, EmptyCacheOperations) {
  BasicLRU<std::string, int> c(3);
  auto o = c.GetOldest();
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.key, "");
  EXPECT_EQ(o.value, 0);
  auto r = c.RemoveOldest();
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(c.Keys().empty());
  EXPECT_FALSE(c.Remove("nope"));
  EXPECT_EQ(c.Get("nope"), std::make_pair(0, false));
}

TEST(BasicLRU, OldestRemoveAndPurge) {
  BasicLRU<int, int> c(3);
  c.Add(1, 10);
  c.Add(2, 20);
  c.Add(3, 30);
  auto o = c.GetOldest();
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.key, 1);
  EXPECT_EQ(c.Len(), 3);
  auto r = c.RemoveOldest();
  EXPECT_EQ(r.key, 1);
  EXPECT_EQ(r.value, 10);
  EXPECT_TRUE(c.Remove(3));
  EXPECT_EQ(c.Keys(), std::vector<int>{2});
  c.Purge();
  EXPECT_EQ(c.Len(), 0);
  // Capacity survives a purge: 4, 5 and 6 fit again, and 7 evicts 4.
  EXPECT_FALSE(c.Add(4, 1));
  EXPECT_FALSE(c.Add(5, 1));
  EXPECT_FALSE(c.Add(6, 1));
  EXPECT_TRUE(c.Add(7, 1));
  EXPECT_EQ(c.Keys(), (std::vector<int>{5, 6, 7}));
}

TEST(Cache, LockedOperations) {
  Cache<int, std::string> c(2);
  EXPECT_FALSE(c.Add(1, "a"));
  EXPECT_FALSE(c.Add(2, "b"));
  EXPECT_EQ(c.Get(1).first, "a");
  EXPECT_TRUE(c.Add(3, "c"));
  EXPECT_FALSE(c.Contains(2));
  EXPECT_EQ(c.Peek(3), std::make_pair(std::string("c"), true));
  EXPECT_EQ(c.Keys(), (std::vector<int>{1, 3}));
  EXPECT_TRUE(c.Remove(1));
  EXPECT_EQ(c.Len(), 1);
  c.Purge();
  EXPECT_EQ(c.Len(), 0);
}

TEST(SizeConstrainedCache, SizeSequence) {
  SizeConstrainedCache<std::string, Bytes> c(10);
  EXPECT_FALSE(c.Add("A", Bytes(6, 1)));
  // 6 + 6 = 12 exceeds 10, so "A" is dropped and the count falls back to 6.
  EXPECT_TRUE(c.Add("B", Bytes(6, 2)));
  EXPECT_FALSE(c.Get("A").second);
  EXPECT_EQ(c.Size(), 6u);
  // Dropping "B" brings 26 down to 20, still too much; the cache is then empty, the loop ends, and
  // the value is stored above the bound.
  EXPECT_TRUE(c.Add("C", Bytes(20, 3)));
  EXPECT_FALSE(c.Get("B").second);
  EXPECT_TRUE(c.Get("C").second);
  EXPECT_EQ(c.Size(), 20u);
  // 20 + 1 = 21 forces "C" out, leaving 1.
  EXPECT_TRUE(c.Add("D", Bytes(1, 4)));
  EXPECT_FALSE(c.Get("C").second);
  EXPECT_EQ(c.Size(), 1u);
}

TEST(SizeConstrainedCache, OversizeOnEmptyAndZeroLength) {
  SizeConstrainedCache<std::string, Bytes> c(10);
  // True here means that the bound was exceeded, although there was no entry to evict.
  EXPECT_TRUE(c.Add("big", Bytes(20, 1)));
  EXPECT_EQ(c.Size(), 20u);
  EXPECT_TRUE(c.Get("big").second);

  SizeConstrainedCache<std::string, Bytes> z(10);
  EXPECT_FALSE(z.Add("a", Bytes(4, 1)));
  EXPECT_FALSE(z.Add("empty", Bytes{}));
  EXPECT_EQ(z.Size(), 4u);
  auto got = z.Get("empty");
  EXPECT_TRUE(got.second);
  EXPECT_TRUE(got.first.empty());
  // Re-adding a present key keeps the counted size.
  EXPECT_FALSE(z.Add("a", Bytes(9, 1)));
  EXPECT_EQ(z.Size(), 4u);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::common::lru
