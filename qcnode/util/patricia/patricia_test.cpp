#include "util/patricia/patricia.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace qc::util::patricia {
namespace {

using U32Trie = PatriciaTrie<uint32_t, int, UIntKeyTraits<uint32_t>>;
using SliceTrie = PatriciaTrie<std::vector<uint8_t>, int, SliceKeyTraits>;

Bitset P(const std::string& bits) {
  Bitset b;
  b.Init(static_cast<int>(bits.size()));
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i] == '1') b.SetAt(static_cast<int>(i));
  return b;
}

std::vector<uint32_t> keysOf(const std::optional<std::vector<KeyValuePair<uint32_t, int>>>& v) {
  std::vector<uint32_t> out;
  for (const auto& p : *v) out.push_back(*p.Key);
  return out;
}

TEST(Patricia, EmptyAndSingle) {
  U32Trie t;
  EXPECT_EQ(t.Lookup(1), nullptr);
  EXPECT_EQ(t.FindClosest(1).first, nullptr);
  EXPECT_FALSE(t.Remove(1));
  int calls = 0;
  EXPECT_FALSE(t.Enum([&](const uint32_t&, int&) { ++calls; return Error(); }));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(t.Begin().Next());
  EXPECT_FALSE(t.GetTracePath(1));
  EXPECT_FALSE(t.GetHyperCubeNeighbors(1));

  ASSERT_NE(t.Add(7, 70), nullptr);
  EXPECT_EQ(*t.FindClosest(12345).first, 7u);
  EXPECT_FALSE(t.GetTracePath(7));
  auto it = t.Begin();
  EXPECT_TRUE(it.Next());
  EXPECT_EQ(it.GetKey(), 7u);
  EXPECT_FALSE(it.Next());
  int* v = t.Add(7, 71);
  EXPECT_EQ(*v, 71);
  EXPECT_EQ(v, t.Lookup(7));
  EXPECT_EQ(t.GetCount(), 1u);
}

TEST(Patricia, RandomModelAgainstMap) {
  for (bool useStatic : {false, true}) {
    U32Trie t;
    if (useStatic) t.InitStaticTrie(300);
    std::map<uint32_t, int> model;
    std::mt19937 rng(useStatic ? 7 : 11);
    for (int step = 0; step < 4000; ++step) {
      uint32_t k = rng() % 600;
      if (useStatic && model.size() >= 300 && !model.count(k)) continue;
      if (rng() % 3 == 0) {
        EXPECT_EQ(t.Remove(k), model.erase(k) == 1);
      } else {
        ASSERT_NE(t.Add(k, step), nullptr);
        model[k] = step;
      }
      ASSERT_EQ(t.GetCount(), model.size());
      if (step % 97 == 0) {
        std::vector<uint32_t> seen, seenIt;
        ASSERT_FALSE(t.Enum([&](const uint32_t& key, int& val) {
          EXPECT_EQ(model[key], val);
          seen.push_back(key);
          return Error();
        }));
        for (auto it = t.Begin(); it.Next();) seenIt.push_back(it.GetKey());
        std::vector<uint32_t> want;
        for (auto& [key, val] : model) want.push_back(key);
        ASSERT_EQ(seen, want);
        ASSERT_EQ(seenIt, want);
        for (uint32_t q = 0; q < 600; q += 7) {
          int* got = t.Lookup(q);
          ASSERT_EQ(got != nullptr, model.count(q) == 1);
        }
      }
    }
  }
}

TEST(Patricia, RemoveHeaderKeyKeepsOthers) {
  U32Trie t;
  for (uint32_t k : {0x80000000u, 0x1u, 0x40000000u, 0xC0000000u}) t.Add(k, static_cast<int>(k & 0xFF));
  EXPECT_TRUE(t.Remove(0x80000000u));  // the first key lives in the header
  for (uint32_t k : {0x1u, 0x40000000u, 0xC0000000u}) EXPECT_NE(t.Lookup(k), nullptr);
  EXPECT_EQ(t.Lookup(0x80000000u), nullptr);
  EXPECT_EQ(t.GetCount(), 3u);
}

// Keys A = 00.., B = 01.., C = 1...: trace paths 00, 01, 1.
TEST(Patricia, TracePathsAndNeighbours) {
  const uint32_t A = 0x00000000, B = 0x40000000, C = 0x80000000;
  U32Trie t;
  t.Add(A, 1);
  t.Add(B, 2);
  t.Add(C, 3);
  EXPECT_EQ(t.GetTracePath(A)->String(), P("00").String());
  EXPECT_TRUE(t.GetTracePath(B)->IsEqual(P("01")));
  EXPECT_TRUE(t.GetTracePath(C)->IsEqual(P("1")));
  EXPECT_EQ(keysOf(t.GetHyperCubeNeighbors(A)), (std::vector<uint32_t>{B, C}));
  EXPECT_EQ(keysOf(t.GetHyperCubeNeighbors(C)), (std::vector<uint32_t>{A, B}));
  EXPECT_EQ(keysOf(t.GetHyperCubeNeighborsWithInverse(A)), (std::vector<uint32_t>{B, C, C}));
  EXPECT_EQ(keysOf(t.GetMirroredBranchNeighbors(A)), (std::vector<uint32_t>{B, C}));
}

TEST(Patricia, PathRangeBehindLeaf) {
  // Top node branches at bit 0; its 1 side is the leaf C.
  const uint32_t A = 0x00000000, B = 0x40000000, C = 0x80000000;
  U32Trie t;
  t.Add(A, 1);
  t.Add(B, 2);
  t.Add(C, 3);
  // The mirrored neighbours of B (path 01) go through paths 00 and 10.
  EXPECT_EQ(keysOf(t.GetMirroredBranchNeighbors(B)), (std::vector<uint32_t>{A, C}));
  // A four-key trie: neighbours of a path through C with unequal tail bits are empty.
  const uint32_t D = 0x20000000;
  t.Add(D, 4);  // paths: A=000, D=001, B=01, C=1
  EXPECT_TRUE(t.GetTracePath(D)->IsEqual(P("001")));
  // flips of D: 000 -> A, 011 -> B (remaining bit after leaf), 101 -> empty (C with 01 tail)
  EXPECT_EQ(keysOf(t.GetHyperCubeNeighbors(D)), (std::vector<uint32_t>{A, B}));
}

TEST(Patricia, Distances) {
  struct Case {
    std::string a, b;
    int d, di;
  } cases[] = {{"0110", "0100", 1, 1}, {"01", "0111", 0, 0}, {"0000", "1111", 4, 1}, {"1", "0", 1, 1}};
  for (const auto& c : cases) {
    Bitset a = P(c.a), b = P(c.b);
    auto [d, err] = CalculateHyperCubeNetworkDistance(&a, &b);
    EXPECT_FALSE(err);
    EXPECT_EQ(d, c.d) << c.a << " " << c.b;
    auto [di, err2] = CalculateHyperCubeWithInverseNetworkDistance(&a, &b);
    EXPECT_FALSE(err2);
    EXPECT_EQ(di, c.di) << c.a << " " << c.b;
  }
  Bitset a = P("01");
  EXPECT_EQ(CalculateHyperCubeNetworkDistance(&a, nullptr).second.text(), "invalid argument");
}

TEST(Patricia, ByteStringKeysAndDiffPos) {
  SliceTrie t;
  std::vector<std::vector<uint8_t>> keys = {{0x10, 0x01}, {0x00, 0x01}, {0xF0, 0x00}, {0x01, 0xFF}};
  for (size_t i = 0; i < keys.size(); ++i) t.Add(keys[i], static_cast<int>(i));
  std::vector<std::vector<uint8_t>> order;
  t.Enum([&](const std::vector<uint8_t>& k, int&) { order.push_back(k); return Error(); });
  EXPECT_EQ(order, (std::vector<std::vector<uint8_t>>{{0x00, 0x01}, {0x01, 0xFF}, {0x10, 0x01}, {0xF0, 0x00}}));
  auto bit = [](const uint32_t& k, int64_t i) { return UIntKeyTraits<uint32_t>::KeyBitAt(k, i); };
  EXPECT_EQ(GetDiffPos(bit, 0x0u, 0x1u, 0, 32), (std::pair<int64_t, int>{31, 0}));
  EXPECT_EQ(GetDiffPos(bit, 0x1u, 0x1u, 0, 32), (std::pair<int64_t, int>{32, 1}));
  EXPECT_EQ(GetDiffPos(bit, 0x1u, 0x1u, 5, 5), (std::pair<int64_t, int>{5, 0}));
  EXPECT_EQ(GetDiffPos(bit, 0x1u, 0x0u, 9, 3), (std::pair<int64_t, int>{9, 0}));
}

}  // namespace
}  // namespace qc::util::patricia
