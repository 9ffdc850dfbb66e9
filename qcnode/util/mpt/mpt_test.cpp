/*
 * Checks MerklePatriciaTrie with hashing simple enough that expected roots can be worked out
 * independently. Small fixed tests pin edge cases such as empty tries, single keys, full pools and
 * errors raised by callbacks; the random tests apply the same changes to a trie and to a std::map.
 * The map then supplies the expected keys, and a fresh trie built from it supplies the expected
 * root, so these checks rest on the root depending on the stored pairs and not on their history.
 * Proofs are checked by folding a key's data with the collected siblings back to the root.
 */
#include "util/mpt/mpt.h"

#include <blake2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <random>
#include <set>

namespace qc::util::mpt {
namespace {

using Digest = std::array<uint8_t, 32>;

// Leaf hash: the data digest itself. Branch: a blank side gives the other
// side, else BLAKE2b-256 of h0 followed by h1. Every call counts `arg` up
// when it points at a counter.
struct DigestHashing {
  // `arg` is the pointer a test hands to GetRootHash or a similar call. HashCombine receives no
  // such pointer, so a counter sees leaf hashing only and not the joining of branches.
  static Digest GetNodeDataHash(const Digest& d, void* arg) {
    if (arg) ++*static_cast<int*>(arg);
    return d;
  }
  static Digest HashCombine(const Digest& h0, const Digest& h1) {
    // An all-zero digest stands for "no hash here", so a lone child passes through unchanged. Leaf
    // data must therefore never be all zero, which dataOf ensures.
    if (h0 == Digest{}) return h1;
    if (h1 == Digest{}) return h0;
    uint8_t both[64];
    std::copy(h0.begin(), h0.end(), both);
    std::copy(h1.begin(), h1.end(), both + 32);
    Digest d{};
    // No key is used, hence the null pointer and the final 0. The 32-byte output length goes into
    // BLAKE2b's parameters, so the result is not a 64-byte BLAKE2b cut short.
    blake2b(d.data(), both, nullptr, d.size(), sizeof both, 0);
    return d;
  }
  static bool HashEqual(const Digest& a, const Digest& b) { return a == b; }
};

struct U32Traits : patricia::UIntKeyTraits<uint32_t>, DigestHashing {};
using Trie = MerklePatriciaTrie<uint32_t, Digest, Digest, U32Traits>;

using Key24 = std::array<uint8_t, 24>;
// Bits count from the top bit of byte 0, so bit order agrees with the order std::map gives these
// arrays. The enumeration checks depend on that. Example: i = 9 reads byte 1 shifted right by 6,
// the bit with value 0x40.
struct Key24Traits : DigestHashing {
  static int KeyBitAt(const Key24& k, int64_t i) {
    // Positions outside the key read as 0 instead of indexing past the array.
    if (i < 0 || i >= 192) return 0;
    return (k[static_cast<size_t>(i / 8)] >> (7 - i % 8)) & 1;
  }
  static int64_t KeyBitLimit(const Key24&) { return 192; }
  static std::pair<int64_t, int> KeyDiffPos(const Key24& a, const Key24& b, int64_t s, int64_t l) {
    return GetDiffPos(KeyBitAt, a, b, s, l);
  }
  static bool KeyEqual(const Key24& a, const Key24& b) { return a == b; }
};
using Trie24 = MerklePatriciaTrie<Key24, Digest, Digest, Key24Traits>;

// Writes v into the first eight bytes, lowest byte first, so different values give different
// digests: 300 starts 0x2c, 0x01. The marker in byte 31 keeps dataOf(0) distinct from the blank
// digest that HashCombine skips.
Digest dataOf(uint64_t v) {
  Digest d{};
  for (int i = 0; i < 8; ++i) d[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  d[31] = 0x5a;
  return d;
}

// One callback of a proof. `side` is the side of the hash proved so far: 0 puts it left of the
// sibling, 1 puts it right. Equality lets tests compare whole proofs.
struct ProofStep {
  int count, index, side;
  Digest sibling;
  bool operator==(const ProofStep&) const = default;
};

// Returns the error beside the steps instead of asserting, so failing proofs can be tested too.
// Steps delivered before an error stay in the result.
template <class T, class K>
std::pair<std::vector<ProofStep>, Error> proofOf(T& t, const K& key) {
  std::vector<ProofStep> steps;
  Error err = t.BuildMerkleProof(nullptr, key, [&](int c, int i, int s, const Digest& h) {
    steps.push_back({c, i, s, h});
    return Error();
  });
  return {steps, err};
}

// Steps run from the leaf upwards, so each result is the input of the next. Order of operands
// matters because HashCombine hashes h0 first. With no steps the data digest itself comes back,
// which is the root of a one-key trie.
Digest fold(Digest h, const std::vector<ProofStep>& steps) {
  for (const auto& s : steps) h = s.side == 0 ? DigestHashing::HashCombine(h, s.sibling) : DigestHashing::HashCombine(s.sibling, h);
  return h;
}

// Inserts in ascending key order, while callers usually filled their own trie in another order or
// with removals. Equal roots thus also show that insertion order leaves no trace.
Digest rootOf(const std::map<uint32_t, Digest>& m) {
  Trie t;
  for (const auto& [k, v] : m) t.Add(k, v);
  return t.GetRootHash(nullptr);
}

TEST(MerklePatriciaTrie, EmptyTrie) {
  Trie t;
  EXPECT_EQ(t.GetRootHash(nullptr), Digest{});
  auto [h, d] = t.LookupHash(7, nullptr);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(d, nullptr);
  // An empty trie fails with a different text from a filled trie that lacks the key, which OneKey
  // pins as "invalid key".
  EXPECT_EQ(proofOf(t, 7u).second.text(), "invalid shapshot");
  Trie other;
  other.Add(1, dataOf(1));
  // With an empty trie on either side Compare reports nothing, although `other` holds key 1. Three
  // empty lists therefore do not prove that two tries are equal.
  auto c1 = t.Compare(nullptr, nullptr, &other);
  auto c2 = other.Compare(nullptr, nullptr, &t);
  EXPECT_TRUE(c1.more.empty() && c1.less.empty() && c1.diff.empty());
  EXPECT_TRUE(c2.more.empty() && c2.less.empty() && c2.diff.empty());
  // An absent key is reported through the false flag, not through an error.
  auto [done, err] = t.UpdateHashFromNode(7);
  EXPECT_FALSE(done);
  EXPECT_FALSE(err);
  EXPECT_FALSE(t.Remove(7));
  auto it = t.Begin(nullptr);
  EXPECT_FALSE(it.Next());
  int calls = 0;
  EXPECT_FALSE(t.Enum([&](const uint32_t&, Digest&) { ++calls; return Error(); }));
  EXPECT_EQ(calls, 0);
}

TEST(MerklePatriciaTrie, OneKey) {
  Trie t;
  ASSERT_NE(t.Add(42, dataOf(42)), nullptr);
  EXPECT_EQ(t.GetRootHash(nullptr), dataOf(42));
  auto [steps, err] = proofOf(t, 42u);
  EXPECT_FALSE(err);
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(proofOf(t, 43u).second.text(), "invalid key");
  auto [h, d] = t.LookupHash(42, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(*h, dataOf(42));
  // FindClosest does not require a match: with a single key stored, any query ends at that key.
  EXPECT_EQ(t.FindClosest(0xFFFFFFFF).first, t.FindClosest(0).first);
}

TEST(MerklePatriciaTrie, TwoKeysDifferingAtOneBit) {
  // Bit positions count from the most significant bit of the key.
  for (int p : {0, 5, 31}) {
    // `a` has bit p cleared and `b` has it set, so `a` belongs on the left. For p = 5 the mask is
    // 0x04000000, giving a = 0x12345678 and b = 0x16345678.
    const uint32_t a = 0x12345678u & ~(1u << (31 - p)), b = a | (1u << (31 - p));
    Trie t;
    // The larger key goes in first, which shows that the sides follow the differing bit and not
    // the order of insertion.
    t.Add(b, dataOf(b));
    t.Add(a, dataOf(a));
    EXPECT_EQ(t.GetRootHash(nullptr), DigestHashing::HashCombine(dataOf(a), dataOf(b))) << p;
    auto pa = proofOf(t, a).first;
    auto pb = proofOf(t, b).first;
    EXPECT_EQ(pa, (std::vector<ProofStep>{{1, 0, 0, dataOf(b)}})) << p;
    EXPECT_EQ(pb, (std::vector<ProofStep>{{1, 0, 1, dataOf(a)}})) << p;
  }
}

// The path of key 3 has three siblings: key 2, then key 1, then key 4. A single call therefore
// shows that the callback's error ended the walk early, and that same error is what the caller
// gets.
TEST(MerklePatriciaTrie, ProofCallbackErrorStopsTheProof) {
  Trie t;
  for (uint32_t k : {1u, 2u, 3u, 4u}) t.Add(k, dataOf(k));
  int calls = 0;
  Error err = t.BuildMerkleProof(nullptr, 3u, [&](int, int, int, const Digest&) {
    ++calls;
    return Error::Text("stop here");
  });
  EXPECT_EQ(err.text(), "stop here");
  EXPECT_EQ(calls, 1);
}

TEST(MerklePatriciaTrie, ReplacedAndInPlaceChangedDataChangeTheRoot) {
  Trie t;
  std::map<uint32_t, Digest> m;
  for (uint32_t k = 0; k < 40; ++k) {
    t.Add(k * 7919u, dataOf(k));
    m[k * 7919u] = dataOf(k);
  }
  EXPECT_EQ(t.GetRootHash(nullptr), rootOf(m));
  const uint32_t key = 13 * 7919u;
  // Adding an existing key overwrites its data in place: the count stays at 40 and the node is
  // kept. Add also drops the cached hashes that the earlier GetRootHash left behind, so the next
  // root is right without further calls.
  Digest* stored = t.Add(key, dataOf(1000));
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored, t.Lookup(key));  // same node
  EXPECT_EQ(t.GetCount(), 40u);
  m[key] = dataOf(1000);
  EXPECT_EQ(t.GetRootHash(nullptr), rootOf(m));

  *t.Lookup(key) = dataOf(2000);
  // Writing through the pointer from Lookup goes past the trie, so the cached root still describes
  // dataOf(1000). After such a write UpdateHashFromNode must be called for the key before the root
  // is read.
  EXPECT_NE(t.GetRootHash(nullptr), [&] { auto c = m; c[key] = dataOf(2000); return rootOf(c); }());  // still cached
  auto [done, err] = t.UpdateHashFromNode(key);
  EXPECT_TRUE(done);
  EXPECT_FALSE(err);
  m[key] = dataOf(2000);
  EXPECT_EQ(t.GetRootHash(nullptr), rootOf(m));
}

// The first root hashes 64 leaves, the second none, and after one replacement only that leaf
// again, hence 64, 64 and 65.
TEST(MerklePatriciaTrie, HashesAreComputedOncePerChange) {
  Trie t;
  for (uint32_t k = 0; k < 64; ++k) t.Add(k * 0x01010101u, dataOf(k));
  int calls = 0;
  t.GetRootHash(&calls);
  EXPECT_EQ(calls, 64);
  t.GetRootHash(&calls);
  EXPECT_EQ(calls, 64);
  t.Add(5 * 0x01010101u, dataOf(99));
  t.GetRootHash(&calls);
  EXPECT_EQ(calls, 65);
}

// Random insertions, replacements and removals over keys sharing long
// prefixes, checked against a map after every few steps.
template <bool Static>
void runModel(uint32_t seed) {
  std::mt19937 rng(seed);
  Trie t;
  if (Static) t.InitStaticTrie(64);
  std::map<uint32_t, Digest> m;
  // Takes a number below 48, shifts it by 0, 8 or 16 bits and may set bit 28; 5 shifted by 8 with
  // that bit gives 0x10000500. This yields 284 possible keys, enough to repeat often and still
  // overfill a pool of 64.
  auto randKey = [&] { return (rng() % 48) << (rng() % 3 * 8) | 0x10000000u * (rng() % 2); };
  for (int step = 0; step < 600; ++step) {
    const uint32_t k = randKey();
    if (rng() % 3 == 0) {
      EXPECT_EQ(t.Remove(k), m.erase(k) == 1);
    } else {
      const Digest d = dataOf(rng());
      Digest* p = t.Add(k, d);
      // A null result is accepted only when the static pool already holds 64 keys and this key is
      // new. The map stays untouched then, since nothing was stored.
      if (Static && !p) {
        ASSERT_EQ(m.size(), 64u);
        ASSERT_FALSE(m.count(k));
        continue;
      }
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(*p, d);
      m[k] = d;
    }
    ASSERT_EQ(t.GetCount(), m.size());
    // Reading the root only every seventh step lets several changes pile up on hashes cached by
    // the previous read.
    if (step % 7 != 0) continue;
    const Digest root = t.GetRootHash(nullptr);
    ASSERT_EQ(root, rootOf(m)) << "step " << step;
    for (const auto& [key, data] : m) {
      ASSERT_NE(t.Lookup(key), nullptr);
      EXPECT_EQ(*t.Lookup(key), data);
      auto [steps, err] = proofOf(t, key);
      ASSERT_FALSE(err);
      EXPECT_EQ(fold(data, steps), root);
      for (size_t i = 0; i < steps.size(); ++i) {
        // Each step carries the total number of steps, and the index starts at 0 next to the leaf.
        EXPECT_EQ(steps[i].count, static_cast<int>(steps.size()));
        EXPECT_EQ(steps[i].index, static_cast<int>(i));
      }
    }
    std::vector<uint32_t> enumerated, iterated;
    EXPECT_FALSE(t.Enum([&](const uint32_t& key, Digest& d) {
      EXPECT_EQ(d, m[key]);
      enumerated.push_back(key);
      return Error();
    }));
    // The iterator starts before the first key, so Next must succeed before GetKey, GetHash or
    // GetData is used.
    auto it = t.Begin(nullptr);
    while (it.Next()) {
      iterated.push_back(it.GetKey());
      EXPECT_EQ(it.GetHash(), m[it.GetKey()]);
      // The std::any must hold exactly a Digest*; any_cast to another type would throw.
      EXPECT_EQ(*std::any_cast<Digest*>(it.GetData()), m[it.GetKey()]);
    }
    std::vector<uint32_t> want;
    for (const auto& kv : m) want.push_back(kv.first);
    EXPECT_EQ(enumerated, want);
    EXPECT_EQ(iterated, want);
  }
}

// The checks draw nothing from the generator, so a seed gives the same sequence of operations here
// and in the static pool test. A failure in only one of them points to the pool.
TEST(MerklePatriciaTrie, RandomModelHeapPool) {
  for (uint32_t seed = 1; seed <= 6; ++seed) runModel<false>(seed);
}
TEST(MerklePatriciaTrie, RandomModelStaticPool) {
  for (uint32_t seed = 1; seed <= 6; ++seed) runModel<true>(seed);
}

TEST(MerklePatriciaTrie, RemovalGivesTheRootOfTheRemainingKeys) {
  Trie24 t;
  std::vector<Key24> keys;
  std::mt19937 rng(9);
  for (int i = 0; i < 50; ++i) {
    Key24 k{};
    // Only the two lowest bits of each byte vary, so keys part at scattered positions deep inside
    // the bytes.
    for (auto& b : k) b = static_cast<uint8_t>(rng() % 4);
    keys.push_back(k);
    t.Add(k, dataOf(static_cast<uint64_t>(i)));
  }
  // Fills the hash cache before the first removal. Without it the first removal would not be
  // tested against stale branch hashes.
  t.GetRootHash(nullptr);
  std::map<Key24, Digest> rest;
  for (size_t i = 0; i < keys.size(); ++i) rest[keys[i]] = dataOf(i);
  for (size_t i = 0; i < keys.size(); i += 2) {
    EXPECT_TRUE(t.Remove(keys[i]));
    rest.erase(keys[i]);
    Trie24 fresh;
    for (const auto& [k, v] : rest) fresh.Add(k, v);
    ASSERT_EQ(t.GetRootHash(nullptr), fresh.GetRootHash(nullptr)) << i;
  }
}

TEST(MerklePatriciaTrie, StaticPoolBoundsTheKeys) {
  Trie t;
  t.InitStaticTrie(3);
  EXPECT_NE(t.Add(1, dataOf(1)), nullptr);
  EXPECT_NE(t.Add(2, dataOf(2)), nullptr);
  EXPECT_NE(t.Add(3, dataOf(3)), nullptr);
  const Digest before = t.GetRootHash(nullptr);
  // A refused Add must leave no trace: count and root stay as they were.
  EXPECT_EQ(t.Add(4, dataOf(4)), nullptr);
  EXPECT_EQ(t.GetCount(), 3u);
  EXPECT_EQ(t.GetRootHash(nullptr), before);
  EXPECT_NE(t.Add(2, dataOf(22)), nullptr);  // replacing needs no node
  EXPECT_TRUE(t.Remove(1));
  ASSERT_NE(t.Add(4, dataOf(4)), nullptr);  // the freed node is reused
  EXPECT_EQ(t.GetRootHash(nullptr), rootOf({{2, dataOf(22)}, {3, dataOf(3)}, {4, dataOf(4)}}));
}

// Compares lists without regard to order, while a digest reported twice still counts twice.
template <class V>
std::multiset<Digest> asSet(const V& v) {
  return std::multiset<Digest>(v.begin(), v.end());
}

TEST(MerklePatriciaTrie, CompareTable) {
  // The maps hold the numbers given to dataOf, not digests. In "leaf against branch" the shared
  // key yields the diff pair (1, 2), the remote keys 0x101 and 0x8000 yield `less` with 3 and 4,
  // and `more` stays empty.
  struct Case {
    const char* name;
    std::map<uint32_t, uint64_t> local, remote;
  };
  const std::vector<Case> cases = {
      {"same", {{1, 1}, {2, 2}, {9, 9}}, {{1, 1}, {2, 2}, {9, 9}}},
      {"one data differs", {{1, 1}, {2, 2}, {9, 9}}, {{1, 1}, {2, 7}, {9, 9}}},
      {"extra local", {{1, 1}, {2, 2}, {9, 9}, {0x80000000u, 5}}, {{1, 1}, {2, 2}, {9, 9}}},
      {"extra remote", {{1, 1}}, {{1, 1}, {0xFFFF, 3}, {0x70000000u, 4}}},
      {"disjoint", {{1, 1}, {3, 3}}, {{0x40000000u, 6}, {0x40000001u, 7}}},
      {"one key each, same", {{5, 5}}, {{5, 5}}},
      {"one key each, differ", {{5, 5}}, {{5, 6}}},
      {"leaf against branch", {{0x100, 1}}, {{0x100, 2}, {0x101, 3}, {0x8000, 4}}},
  };
  for (const auto& c : cases) {
    Trie a, b;
    for (const auto& [k, v] : c.local) a.Add(k, dataOf(v));
    for (const auto& [k, v] : c.remote) b.Add(k, dataOf(v));
    auto r = a.Compare(nullptr, nullptr, &b);
    std::vector<Digest> more, less;
    std::vector<NodeDataPair<Digest>> diff;
    for (const auto& [k, v] : c.local) {
      auto it = c.remote.find(k);
      if (it == c.remote.end()) more.push_back(dataOf(v));
      else if (it->second != v) diff.push_back({dataOf(v), dataOf(it->second)});
    }
    for (const auto& [k, v] : c.remote)
      if (!c.local.count(k)) less.push_back(dataOf(v));
    EXPECT_EQ(asSet(r.more), asSet(more)) << c.name;
    EXPECT_EQ(asSet(r.less), asSet(less)) << c.name;
    // `diff` can be compared in order because no case has more than one differing key. Each pair
    // holds the local data first, then the remote data.
    EXPECT_EQ(r.diff, diff) << c.name;
  }
}

TEST(MerklePatriciaTrie, CompareRandomTries) {
  std::mt19937 rng(3);
  for (int round = 0; round < 40; ++round) {
    std::map<uint32_t, uint64_t> la, lb;
    for (int i = 0; i < 30; ++i) {
      const uint32_t k = rng() % 64 * 0x00810000u;
      const uint64_t v = rng() % 4;
      // A quarter of the draws touch only the local map and a quarter only the remote one. The
      // rest write both, and a third of those add 10 to the remote value, which cannot collide
      // with the plain values 0 to 3.
      switch (rng() % 4) {
        case 0: la[k] = v; break;
        case 1: lb[k] = v; break;
        default: la[k] = v; lb[k] = (rng() % 3 == 0) ? v + 10 : v;
      }
    }
    Trie a, b;
    // Mixing the key into the data exposes entries reported for the wrong key. k * 100 wraps at 32
    // bits, but stays distinct for the 64 possible keys and leaves the low 16 bits free for v.
    for (const auto& [k, v] : la) a.Add(k, dataOf(k * 100 + v));
    for (const auto& [k, v] : lb) b.Add(k, dataOf(k * 100 + v));
    auto r = a.Compare(nullptr, nullptr, &b);
    std::multiset<Digest> more, less, diff0, diff1;
    for (const auto& [k, v] : la) {
      auto it = lb.find(k);
      if (it == lb.end()) more.insert(dataOf(k * 100 + v));
      else if (it->second != v) {
        diff0.insert(dataOf(k * 100 + v));
        diff1.insert(dataOf(k * 100 + it->second));
      }
    }
    for (const auto& [k, v] : lb)
      if (!la.count(k)) less.insert(dataOf(k * 100 + v));
    EXPECT_EQ(asSet(r.more), more) << round;
    EXPECT_EQ(asSet(r.less), less) << round;
    // The two halves of the pairs are collected apart, since the order of `diff` is not fixed
    // here. This checks which data appear on each side, not how they are paired.
    std::multiset<Digest> got0, got1;
    for (const auto& p : r.diff) {
      got0.insert(p[0]);
      got1.insert(p[1]);
    }
    EXPECT_EQ(got0, diff0) << round;
    EXPECT_EQ(got1, diff1) << round;
  }
}

TEST(MerklePatriciaTrie, EnumStopsAtTheFirstError) {
  Trie t;
  for (uint32_t k = 0; k < 10; ++k) t.Add(k, dataOf(k));
  int calls = 0;
  Error err = t.Enum([&](const uint32_t&, Digest&) { return ++calls == 3 ? Error::Text("enough") : Error(); });
  EXPECT_EQ(err.text(), "enough");
  EXPECT_EQ(calls, 3);
}

// Removing the header's key while others remain must leave those keys reachable and the root
// correct. Removing the rest then has to bring back the blank root of an empty trie.
TEST(MerklePatriciaTrie, RemovingTheHeaderKey) {
  Trie t;
  for (uint32_t k : {50u, 10u, 90u, 30u}) t.Add(k, dataOf(k));
  EXPECT_TRUE(t.Remove(50));  // the first key stored sits in the header
  EXPECT_EQ(t.GetRootHash(nullptr), rootOf({{10, dataOf(10)}, {30, dataOf(30)}, {90, dataOf(90)}}));
  for (uint32_t k : {10u, 30u, 90u}) EXPECT_TRUE(t.Remove(k));
  EXPECT_EQ(t.GetCount(), 0u);
  EXPECT_EQ(t.GetRootHash(nullptr), Digest{});
}

// Does the same as rootOf for any trie type. T cannot be deduced from the arguments, so callers
// name it, as in freshRootOf<Trie24>(m).
template <class T, class M>
Digest freshRootOf(const M& m) {
  T t;
  for (const auto& [k, v] : m) t.Add(k, v);
  return t.GetRootHash(nullptr);
}

// 24-byte keys with at most three bits set, out of eleven positions: keys that
// share all but their last bit, long shared prefixes, and the zero key.
std::vector<Key24> clusteredKeys() {
  // The positions sit on both sides of byte edges (7 and 8, 63 and 64) and at the very end of the
  // key (189 to 191).
  const int pos[] = {0, 1, 7, 8, 63, 64, 100, 150, 189, 190, 191};
  std::vector<Key24> keys;
  // Each mask selects a subset of the positions. Mask 5 picks positions 0 and 7, so byte 0 becomes
  // 0x81. Subsets of up to three give 1 + 11 + 55 + 165 = 232 keys.
  for (int mask = 0; mask < (1 << 11); ++mask) {
    if (std::popcount(static_cast<unsigned>(mask)) > 3) continue;
    Key24 k{};
    for (int i = 0; i < 11; ++i)
      if (mask & (1 << i)) k[static_cast<size_t>(pos[i] / 8)] |= static_cast<uint8_t>(0x80 >> (pos[i] % 8));
    keys.push_back(k);
  }
  return keys;
}

// Random additions, replacements, removals and in-place changes against a map,
// with the root hash read after every step (so changes land on cached hashes),
// a static pool that fills up and phases that empty the trie. Every ten steps
// the root must equal a fresh trie's; every fifty, lookups, proofs, Enum,
// Begin and comparisons are checked against the map.
TEST(MerklePatriciaTrie, DifferentialAgainstAMap) {
  const auto keys = clusteredKeys();
  for (size_t capacity : {size_t{0}, size_t{40}}) {
    std::mt19937 rng(capacity == 0 ? 31u : 32u);
    Trie24 t;
    if (capacity) t.InitStaticTrie(capacity);
    std::map<Key24, Digest> m;
    bool poolWasFull = false;
    for (int step = 0; step < 3000; ++step) {
      // Steps 800 to 999 of each thousand remove stored keys: the trie runs empty.
      const bool draining = step % 1000 >= 800;
      Key24 k = keys[rng() % keys.size()];
      // Picking a stored key makes each draining step remove something. Once the map is empty the
      // random key stays, and Remove must then return false.
      if (draining && !m.empty()) k = std::next(m.begin(), static_cast<long>(rng() % m.size()))->first;
      // Outside draining, 0 to 2 remove, 3 changes data in place and 4 to 9 add. Adding twice as
      // often as removing pushes the trie well past 40 keys, so the static pool fills.
      const unsigned op = draining ? 0 : rng() % 10;
      if (op < 3) {
        ASSERT_EQ(t.Remove(k), m.erase(k) == 1) << step;
      } else if (op < 4) {
        // The root was read at the end of the previous step, so the write lands under cached
        // hashes and UpdateHashFromNode has to refresh them.
        Digest* d = t.Lookup(k);
        ASSERT_EQ(d != nullptr, m.count(k) == 1) << step;
        if (d) {
          *d = dataOf(rng());
          m[k] = *d;
          ASSERT_TRUE(t.UpdateHashFromNode(k).first);
        }
      } else {
        const Digest d = dataOf(rng());
        const Digest before = t.GetRootHash(nullptr);
        Digest* p = t.Add(k, d);
        // Only a new key is refused by a full pool; replacing the data of a stored key needs no
        // node and must still succeed.
        if (capacity && m.size() == capacity && !m.count(k)) {
          ASSERT_EQ(p, nullptr) << step;  // the pool is full
          ASSERT_EQ(t.GetRootHash(nullptr), before);
          poolWasFull = true;
        } else {
          ASSERT_NE(p, nullptr) << step;
          m[k] = d;
        }
      }
      ASSERT_EQ(t.GetCount(), m.size());
      const Digest root = t.GetRootHash(nullptr);
      // The two filters nest: step 49 passes both, step 59 only this one. The root above is still
      // read at every step to keep the cache filled.
      if (step % 10 != 9) continue;
      ASSERT_EQ(root, freshRootOf<Trie24>(m)) << step;
      if (step % 50 != 49) continue;
      // Goes through all 232 keys, so absent ones are checked as well as stored ones.
      for (const auto& q : keys) {
        auto [h, d] = t.LookupHash(q, nullptr);
        auto it = m.find(q);
        ASSERT_EQ(d != nullptr, it != m.end()) << step;
        if (d) {
          ASSERT_EQ(*h, it->second);
        }
      }
      for (int i = 0; i < 5 && !m.empty(); ++i) {
        const auto& [key, data] = *std::next(m.begin(), static_cast<long>(rng() % m.size()));
        auto [steps, err] = proofOf(t, key);
        ASSERT_FALSE(err);
        EXPECT_EQ(fold(data, steps), root);
      }
      std::vector<Key24> want, enumerated, iterated;
      for (const auto& kv : m) want.push_back(kv.first);
      EXPECT_FALSE(t.Enum([&](const Key24& key, Digest& d) {
        EXPECT_EQ(d, m[key]);
        enumerated.push_back(key);
        return Error();
      }));
      for (auto it = t.Begin(nullptr); it.Next();) {
        iterated.push_back(it.GetKey());
        EXPECT_EQ(it.GetHash(), m[it.GetKey()]);
      }
      ASSERT_EQ(enumerated, want) << step;
      ASSERT_EQ(iterated, want) << step;
      // The comparison below changes the first key and drops the second, so it needs two.
      if (m.size() < 2) continue;
      // Against the same keys: nothing differs. Against a copy with one key
      // changed, one dropped and one added: exactly those.
      Trie24 same;
      for (const auto& [key, data] : m) same.Add(key, data);
      auto r0 = t.Compare(nullptr, nullptr, &same);
      EXPECT_TRUE(r0.more.empty() && r0.less.empty() && r0.diff.empty()) << step;
      auto other = m;
      auto changed = other.begin();
      auto dropped = std::next(other.begin());
      // Both digests are copied before the map changes, because erase invalidates `dropped`.
      // `changed` remains valid through the erase and the insertion and is read again at the end.
      const Digest oldData = changed->second, droppedData = dropped->second;
      changed->second = dataOf(rng());
      other.erase(dropped);
      // Searches for a key missing from `m`, not from `other`. Otherwise the dropped key could be
      // picked and added back, turning a missing key into a changed one.
      auto absent = std::find_if(keys.begin(), keys.end(), [&](const Key24& q) { return !m.count(q); });
      ASSERT_NE(absent, keys.end());
      const Key24 added = *absent;
      const Digest addedData = dataOf(rng());
      other[added] = addedData;
      Trie24 o;
      for (const auto& [key, data] : other) o.Add(key, data);
      auto r = t.Compare(nullptr, nullptr, &o);
      EXPECT_EQ(r.more, std::vector<Digest>{droppedData}) << step;
      EXPECT_EQ(r.less, std::vector<Digest>{addedData}) << step;
      EXPECT_EQ(r.diff, (std::vector<NodeDataPair<Digest>>{{oldData, changed->second}})) << step;
    }
    // Guards the test itself: the 40-key run must have met a full pool at least once, and the heap
    // run never.
    EXPECT_EQ(poolWasFull, capacity != 0);
  }
}

// The zero key and the 60 keys of one set bit each: a chain of 60 branch
// nodes. Iteration, Enum and proofs reach the deepest keys.
TEST(MerklePatriciaTrie, DeepTrie) {
  Trie24 t;
  std::map<Key24, Digest> m;
  for (int bit = -1; bit < 60; ++bit) {
    Key24 k{};
    // Bit 9, for instance, gives byte 1 the value 0x40, and its data is dataOf(11). The zero key,
    // made for bit -1, gets dataOf(1).
    if (bit >= 0) k[static_cast<size_t>(bit / 8)] = static_cast<uint8_t>(0x80 >> (bit % 8));
    m[k] = dataOf(static_cast<uint64_t>(bit + 2));
    t.Add(k, m[k]);
  }
  std::vector<Key24> want, iterated, enumerated;
  for (const auto& kv : m) want.push_back(kv.first);
  for (auto it = t.Begin(nullptr); it.Next();) iterated.push_back(it.GetKey());
  EXPECT_EQ(iterated, want);
  EXPECT_FALSE(t.Enum([&](const Key24& key, Digest&) {
    enumerated.push_back(key);
    return Error();
  }));
  EXPECT_EQ(enumerated, want);
  const Digest root = t.GetRootHash(nullptr);
  auto [steps, err] = proofOf(t, want.front());
  ASSERT_FALSE(err);
  // The zero key sorts first and parts from each of the other 60 keys at a different bit, so its
  // proof has one sibling for each of them.
  EXPECT_EQ(steps.size(), 60u);
  EXPECT_EQ(fold(m.begin()->second, steps), root);
}

// A key shorter than the bit a node tests reads 0 beyond its end: the search
// follows 0 sides down to a leaf link.
TEST(MerklePatriciaTrie, ShortKeySearchFollowsZeroBits) {
  struct SliceTraits : patricia::SliceKeyTraits, DigestHashing {};
  using SliceTrie = MerklePatriciaTrie<std::vector<uint8_t>, Digest, Digest, SliceTraits>;
  const std::vector<uint8_t> a{0xC0, 0x81, 0x00}, b{0xC0, 0x01, 0x02}, c{0xC0, 0x01, 0x82};
  SliceTrie t;
  t.Add(a, dataOf(1));
  t.Add(b, dataOf(2));  // branches at bit 8 (against a)
  t.Add(c, dataOf(3));  // branches at bit 16 (against b), below b's node
  auto [k, v] = t.FindClosest(std::vector<uint8_t>{0xC0});
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(*k, b);  // 0 at bit 16 too
  // FindClosest returns the leaf it reaches without comparing the whole key. Lookup does require
  // equality, so the one-byte key is not found.
  EXPECT_EQ(t.Lookup(std::vector<uint8_t>{0xC0}), nullptr);
}

}  // namespace
}  // namespace qc::util::mpt
