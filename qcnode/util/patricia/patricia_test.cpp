#include "util/patricia/patricia.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Byte-string keys of one to four bytes from a small alphabet, none a prefix
// of another: long shared prefixes, keys of mixed lengths, and the proper
// prefixes of keys as absent probes.
std::vector<std::vector<uint8_t>> prefixFreeKeys(std::mt19937& rng, size_t n) {
  static const uint8_t kAlphabet[] = {0x00, 0x01, 0x80, 0xFF};
  std::vector<std::vector<uint8_t>> keys;
  auto isPrefix = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
  };
  for (int tries = 0; keys.size() < n && tries < 10000; ++tries) {
    std::vector<uint8_t> k(rng() % 8 == 0 ? 1 : 2 + rng() % 3);
    for (auto& b : k) b = kAlphabet[rng() % 4];
    bool clash = false;
    for (const auto& o : keys) clash = clash || isPrefix(k, o) || isPrefix(o, k);
    if (!clash) keys.push_back(k);
  }
  return keys;
}

// The trace paths of the stored keys are the leaves of one full binary tree:
// distinct, and their Kraft sum is exactly 1.
void expectCompletePathCode(SliceTrie& t, const std::map<std::vector<uint8_t>, int>& model) {
  if (model.size() < 2) return;
  constexpr int kDepth = 40;
  uint64_t sum = 0;
  for (const auto& [k, v] : model) {
    auto path = t.GetTracePath(k);
    ASSERT_TRUE(path);
    ASSERT_GE(path->Size(), 1);
    ASSERT_LE(path->Size(), kDepth);
    sum += uint64_t{1} << (kDepth - path->Size());
  }
  EXPECT_EQ(sum, uint64_t{1} << kDepth);
}

// Random additions, replacements and removals against a map, with a static
// pool that fills up and phases that empty the trie; every batch checks
// every key, the absent probes, the order of Enum and Begin, and the shape.
TEST(Patricia, DifferentialAgainstAMap) {
  for (size_t capacity : {size_t{0}, size_t{24}}) {
    std::mt19937 rng(capacity == 0 ? 21u : 22u);
    const auto keys = prefixFreeKeys(rng, 60);
    ASSERT_GE(keys.size(), 40u);
    std::vector<std::vector<uint8_t>> probes;  // proper prefixes: never stored
    for (const auto& k : keys)
      for (size_t len = 1; len < k.size(); ++len) probes.emplace_back(k.begin(), k.begin() + static_cast<long>(len));
    SliceTrie t;
    if (capacity) t.InitStaticTrie(capacity);
    std::map<std::vector<uint8_t>, int> model;
    bool poolWasFull = false;
    for (int step = 0; step < 3000; ++step) {
      // Steps 800 to 999 of each thousand remove stored keys: the trie runs empty.
      const bool draining = step % 1000 >= 800;
      auto k = keys[rng() % keys.size()];
      if (draining && !model.empty()) k = std::next(model.begin(), static_cast<long>(rng() % model.size()))->first;
      if (draining || rng() % 3 == 0) {
        ASSERT_EQ(t.Remove(k), model.erase(k) == 1) << step;
      } else {
        int* v = t.Add(k, step);
        if (capacity && model.size() == capacity && !model.count(k)) {
          ASSERT_EQ(v, nullptr) << step;  // the pool is full
          poolWasFull = true;
        } else {
          ASSERT_NE(v, nullptr) << step;
          ASSERT_EQ(*v, step);
          model[k] = step;
        }
      }
      ASSERT_EQ(t.GetCount(), model.size());
      if (step % 50 != 49) continue;
      for (const auto& q : keys) {
        int* got = t.Lookup(q);
        auto it = model.find(q);
        ASSERT_EQ(got != nullptr, it != model.end()) << step;
        if (got) {
          ASSERT_EQ(*got, it->second);
        }
      }
      for (const auto& q : probes) {
        ASSERT_EQ(t.Lookup(q), nullptr);
        ASSERT_FALSE(t.Remove(q));
        auto [ck, cv] = t.FindClosest(q);
        ASSERT_EQ(ck != nullptr, !model.empty());
        if (ck) {
          ASSERT_TRUE(model.count(*ck));
        }
      }
      std::vector<std::vector<uint8_t>> want, seen, seenIt;
      for (const auto& kv : model) want.push_back(kv.first);
      ASSERT_FALSE(t.Enum([&](const std::vector<uint8_t>& key, int& val) {
        EXPECT_EQ(model[key], val);
        seen.push_back(key);
        return Error();
      }));
      for (auto it = t.Begin(); it.Next();) seenIt.push_back(it.GetKey());
      ASSERT_EQ(seen, want) << step;
      ASSERT_EQ(seenIt, want) << step;
      expectCompletePathCode(t, model);
    }
    EXPECT_EQ(poolWasFull, capacity != 0);
  }
}

// A search for a key that ends before the bit a node tests stops there and
// takes that node's 0 side, without following 0 bits further down.
TEST(Patricia, ShortKeySearchStopsAtTheKeyEnd) {
  const std::vector<uint8_t> a{0xC0, 0x81, 0x00}, b{0xC0, 0x01, 0x02}, c{0xC0, 0x01, 0x82};
  SliceTrie t;
  t.Add(a, 1);
  t.Add(b, 2);  // branches at bit 8 (against a)
  t.Add(c, 3);  // branches at bit 16 (against b), below b's node
  auto [k, v] = t.FindClosest(std::vector<uint8_t>{0xC0});
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(*k, c);  // the node testing bit 16 holds c
  EXPECT_EQ(t.Lookup(std::vector<uint8_t>{0xC0}), nullptr);
  EXPECT_EQ(*t.FindClosest(b).first, b);
}

}  // namespace
}  // namespace qc::util::patricia
