/*
 * Checks VerifyRangeProof against tries whose whole content is known, then calls hasRightElement
 * and unsetInternal directly on hand-made nodes. The usual path is makeTrie for sorted pairs and a
 * root, edgeBlobs for the proof nodes of two edge keys, storeOf to file them by hash, and slice
 * for the claimed pairs. Honest ranges must pass with the right flag for further keys; changed,
 * missing or extra pairs and damaged nodes must be refused, in many cases with a fixed error text.
 * Random choices come from seeded generators.
 */
#include <gtest/gtest.h>
#include "vmengine/evmengine/evm/trie/textbytes_test.h"

#include <map>
#include <random>
#include <string>

#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"
#include "vmengine/evmengine/evm/trie/proof.h"
#include "vmengine/evmengine/evm/trie/trie.h"

namespace qc::vmengine::evmengine::evm::trie {
namespace {


// keys is in ascending order and values[i] belongs to keys[i], so neighbouring indexes are
// neighbouring keys in the trie. Tests depend on this when they cut ranges by index and derive the
// expected flag from it.
struct Fixture {
  std::unique_ptr<Trie> t = std::make_unique<Trie>();
  std::vector<Bytes> keys, values;
  Hash root{};
};

// n pairs under 32-byte keys; the values vary in size so that some nodes are
// embedded and others stored by hash.
Fixture makeTrie(int n, uint32_t seed, size_t keyLen = 32) {
  std::mt19937 rng(seed);
  std::map<Bytes, Bytes> m;
  // A repeated key overwrites its value and does not count, so the loop ends with n distinct keys.
  // n must therefore not exceed the number of keys that keyLen bytes can form.
  while (static_cast<int>(m.size()) < n) {
    Bytes k = crypto::Keccak256(b(std::to_string(rng())));
    k.resize(keyLen);
    // Values are 1 to 50 bytes long: the "v" plus 0 to 49 letters. The fixed "v" keeps them from
    // being empty, which the verifier would refuse as a deletion.
    m[k] = b("v" + std::string(rng() % 50, 'a' + static_cast<char>(rng() % 26)));
  }
  Fixture f;
  for (const auto& [k, v] : m) {
    EXPECT_FALSE(f.t->Update(k, v));
    f.keys.push_back(k);
    f.values.push_back(v);
  }
  f.root = f.t->HashRoot();
  return f;
}

// The proof blobs of the edges, filed under the Keccak-256 of their bytes as
// a receiver does with the blobs it got.
std::vector<Bytes> edgeBlobs(Trie& t, ByteView first, ByteView last) {
  // Both paths go into one store, so nodes they share, such as the root, are filed under the same
  // hash and come out once.
  ethdb::memorydb::Database db;
  EXPECT_FALSE(t.Prove(first, 0, db));
  EXPECT_FALSE(t.Prove(last, 0, db));
  std::vector<Bytes> out;
  auto it = db.NewIterator({}, {});
  while (it->Next()) out.emplace_back(it->Value().begin(), it->Value().end());
  return out;
}
// Hashing happens here and not in edgeBlobs, so a blob altered in between is filed under its new
// hash and the hash its parent refers to is no longer found.
std::unique_ptr<ethdb::memorydb::Database> storeOf(const std::vector<Bytes>& blobs) {
  auto db = std::make_unique<ethdb::memorydb::Database>();
  for (const Bytes& bl : blobs) EXPECT_FALSE(db->Put(crypto::Keccak256(bl), bl));
  return db;
}

// Both ends are included: slice(v, 40, 90) gives 51 elements. to must be a valid index, so an
// empty range cannot be made with it.
std::vector<Bytes> slice(const std::vector<Bytes>& v, size_t from, size_t to) {
  return std::vector<Bytes>(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(to) + 1);
}

// Subtracts one from the key read as a big-endian number. A zero byte turns into FF and the borrow
// moves left, so 01 00 becomes 00 FF; an all-zero key wraps to all FF.
Bytes decrement(Bytes k) {
  for (size_t i = k.size(); i-- > 0;) {
    if (k[i]-- != 0) break;
  }
  return k;
}
// Adds one in the same way, carrying left while a byte rolls over to zero: 00 FF becomes 01 00,
// and an all-FF key wraps to all zeros.
Bytes increment(Bytes k) {
  for (size_t i = k.size(); i-- > 0;) {
    if (++k[i] != 0) break;
  }
  return k;
}

TEST(RangeProof, ValidRangesPassWithTheRightMoreFlag) {
  for (int n : {2, 5, 60, 400}) {
    Fixture f = makeTrie(n, static_cast<uint32_t>(n));
    std::mt19937 rng(static_cast<uint32_t>(n) + 1);
    for (int round = 0; round < 25; ++round) {
      size_t i = rng() % f.keys.size(), j = rng() % f.keys.size();
      if (i > j) std::swap(i, j);
      // Ranges here hold at least two pairs; single pairs have their own test.
      if (i == j) continue;
      // Edge keys on the range's keys, or just outside them (absent keys).
      Bytes first = f.keys[i], last = f.keys[j];
      // Odd rounds move each edge one step outward, so the edge proofs show absent keys while the
      // pairs between them stay the same.
      if (round % 2) {
        first = decrement(first);
        last = increment(last);
      }
      auto store = storeOf(edgeBlobs(*f.t, first, last));
      auto r = VerifyRangeProof(f.root, first, last, slice(f.keys, i, j), slice(f.values, i, j), store.get());
      ASSERT_TRUE(r.ok()) << r.error().text() << " n=" << n << " i=" << i << " j=" << j;
      // More keys follow unless j is the last index: with n=5, j=3 expects true and j=4 expects
      // false.
      EXPECT_EQ(*r, j + 1 < f.keys.size()) << n << " " << i << " " << j;
    }
    // The whole trie between edges before and after every key.
    Bytes before(32, 0), after(32, 0xFF);
    auto store = storeOf(edgeBlobs(*f.t, before, after));
    auto r = VerifyRangeProof(f.root, before, after, f.keys, f.values, store.get());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(*r);
    // A store with extra unrelated nodes still passes.
    Fixture other = makeTrie(20, 99);
    auto blobs = edgeBlobs(*f.t, f.keys[0], f.keys[1]);
    auto extra = edgeBlobs(*other.t, other.keys[3], other.keys[9]);
    blobs.insert(blobs.end(), extra.begin(), extra.end());
    auto s2 = storeOf(blobs);
    EXPECT_TRUE(VerifyRangeProof(f.root, f.keys[0], f.keys[1], slice(f.keys, 0, 1), slice(f.values, 0, 1), s2.get()).ok());
  }
}

// Starts from a proof that is first shown to pass, so each later refusal is due to the one change
// made and not to a bad setup.
TEST(RangeProof, AnySingleMutationIsRefused) {
  Fixture f = makeTrie(200, 7);
  const size_t i = 40, j = 90;
  const Bytes first = f.keys[i], last = f.keys[j];
  const auto keys = slice(f.keys, i, j), values = slice(f.values, i, j);
  const auto blobs = edgeBlobs(*f.t, first, last);
  {
    auto store = storeOf(blobs);
    ASSERT_TRUE(VerifyRangeProof(f.root, first, last, keys, values, store.get()).ok());
  }
  std::mt19937 rng(3);
  for (size_t k = 0; k < keys.size(); ++k) {
    auto ks = keys;
    // The XOR mask is 1 to 255, never 0, so the byte is certain to change. The new key may break
    // the order or merely give another root; either way the result must be an error.
    ks[k][rng() % 32] ^= static_cast<uint8_t>(1 + rng() % 255);
    auto store = storeOf(blobs);
    EXPECT_FALSE(VerifyRangeProof(f.root, first, last, ks, values, store.get()).ok()) << "key " << k;
    auto vs = values;
    vs[k][rng() % vs[k].size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    EXPECT_FALSE(VerifyRangeProof(f.root, first, last, keys, vs, store.get()).ok()) << "value " << k;
  }
  for (size_t p = 0; p < blobs.size(); ++p) {
    for (int trial = 0; trial < 8; ++trial) {
      auto bs = blobs;
      // The altered blob gets a new hash in storeOf, so the walk misses the node it asks for even
      // if the bytes still decode.
      bs[p][rng() % bs[p].size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      auto store = storeOf(bs);
      EXPECT_FALSE(VerifyRangeProof(f.root, first, last, keys, values, store.get()).ok()) << "node " << p;
    }
    auto bs = blobs;
    bs.erase(bs.begin() + static_cast<long>(p));
    auto store = storeOf(bs);
    auto r = VerifyRangeProof(f.root, first, last, keys, values, store.get());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("proof node (hash "), std::string::npos) << r.error().text();
  }
  // A pair left out, a pair too many (before the first edge, in a part the
  // proof only references by hash).
  auto store = storeOf(blobs);
  // The first and last pairs stay, so the edges still match and only the interior is short. With
  // 51 keys, k takes 1, 8, 15 and so on up to 43.
  for (size_t k = 1; k + 1 < keys.size(); k += 7) {
    auto ks = keys, vs = values;
    ks.erase(ks.begin() + static_cast<long>(k));
    vs.erase(vs.begin() + static_cast<long>(k));
    EXPECT_FALSE(VerifyRangeProof(f.root, first, last, ks, vs, store.get()).ok());
  }
  auto ks = keys, vs = values;
  // keys[3] sorts before keys[40], so the list stays ascending and the order check cannot be what
  // refuses it.
  ks.insert(ks.begin(), f.keys[3]);
  vs.insert(vs.begin(), f.values[3]);
  EXPECT_FALSE(VerifyRangeProof(f.root, first, last, ks, vs, store.get()).ok());
}

TEST(RangeProof, InputIsJudgedBeforeAnyProofNode) {
  Fixture f = makeTrie(30, 1);
  ethdb::memorydb::Database none;  // an empty store: no node can be read
  struct Case {
    const char* name;
    std::vector<Bytes> keys, values;
    Bytes first, last;
    const char* want;
  };
  // Each row breaks one rule, and getting its text rather than a missing-node error shows that the
  // check ran before any lookup. In "edge lengths" the first edge is a 5-byte prefix of keys[1],
  // which still sorts below keys[2], so only the length is wrong.
  const std::vector<Case> cases = {
      {"counts", {f.keys[1], f.keys[2]}, {f.values[1]}, f.keys[1], f.keys[2], "inconsistent proof data, keys: 2, values: 1"},
      {"order", {f.keys[2], f.keys[1]}, {f.values[2], f.values[1]}, f.keys[1], f.keys[2], "range is not monotonically increasing"},
      {"repeat", {f.keys[2], f.keys[2]}, {f.values[2], f.values[2]}, f.keys[1], f.keys[2], "range is not monotonically increasing"},
      {"deletion", {f.keys[1], f.keys[2]}, {f.values[1], {}}, f.keys[1], f.keys[2], "range contains deletion"},
      {"edges", {f.keys[1], f.keys[2]}, {f.values[1], f.values[2]}, f.keys[2], f.keys[1], "invalid edge keys"},
      {"edge lengths", {f.keys[1], f.keys[2]}, {f.values[1], f.values[2]}, Bytes(f.keys[1].begin(), f.keys[1].begin() + 5), f.keys[2],
       "inconsistent edge keys"},
  };
  for (const auto& c : cases) {
    auto r = VerifyRangeProof(f.root, c.first, c.last, c.keys, c.values, &none);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
}

TEST(RangeProof, WholeTrieWithoutProof) {
  Fixture f = makeTrie(50, 4);
  auto r = VerifyRangeProof(f.root, {}, {}, f.keys, f.values, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Without a proof store the pairs are the whole trie, so no key can follow them.
  EXPECT_FALSE(*r);
  auto ks = f.keys, vs = f.values;
  ks.erase(ks.begin() + 10);
  vs.erase(vs.begin() + 10);
  r = VerifyRangeProof(f.root, {}, {}, ks, vs, nullptr);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests for a prefix; the computed hash after "got" is left open.
  EXPECT_EQ(r.error().text().rfind("invalid proof, want hash " + hexOf(f.root) + ", got ", 0), 0u) << r.error().text();
  // No pairs: only the empty trie.
  EXPECT_TRUE(VerifyRangeProof(emptyRoot(), {}, {}, {}, {}, nullptr).ok());
  EXPECT_FALSE(VerifyRangeProof(f.root, {}, {}, {}, {}, nullptr).ok());
}

TEST(RangeProof, MixedLengthAndPrefixKeysFromPeersAreRefused) {
  // A trie that really holds a key and an extension of it.
  Trie t;
  ASSERT_FALSE(t.Update(b("ab"), b("one")));
  ASSERT_FALSE(t.Update(b("abc"), b("two")));
  ASSERT_FALSE(t.Update(b("b"), b("three")));
  const Hash root = t.HashRoot();
  // The first set is exactly the key set of the trie above, so even keys a trie really holds are
  // refused when their lengths differ.
  const std::vector<std::vector<Bytes>> keySets = {
      {b("ab"), b("abc"), b("b")},           // prefix key followed by its extension
      {b("a"), b("bcd")},                    // mixed lengths
      {b(""), b("x")},                       // the empty key and another
  };
  for (const auto& ks : keySets) {
    std::vector<Bytes> vs(ks.size(), b("v"));
    auto r = VerifyRangeProof(root, {}, {}, ks, vs, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "range keys of mixed length");
  }
  // With edge proofs, range keys of another length than the edges get a
  // clear error or a wrong root, never a fault.
  Fixture f = makeTrie(40, 12);
  auto store = storeOf(edgeBlobs(*f.t, f.keys[5], f.keys[20]));
  // Entry 3 of the slice is f.keys[8]. Cuts of 1, 16 and 31 shorten it, while 0 stands for a
  // 33-byte key made from its predecessor.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{16}, size_t{31}}) {
    auto ks = slice(f.keys, 5, 20), vs = slice(f.values, 5, 20);
    ks[3].resize(cut);
    if (cut == 0) ks[3] = ks[2], ks[3].push_back(0);  // an extension of the key before it
    // A shortened key may sort ahead of its old place. Sorting again, and skipping a list with
    // duplicates, keeps the ascending-order check from hiding the length case.
    std::sort(ks.begin(), ks.end());
    if (std::adjacent_find(ks.begin(), ks.end()) != ks.end()) continue;
    auto r = VerifyRangeProof(f.root, f.keys[5], f.keys[20], ks, vs, store.get());
    EXPECT_FALSE(r.ok()) << cut;
  }
}

TEST(RangeProof, ZeroPairsAndSinglePairs) {
  Fixture f = makeTrie(30, 21);
  const Bytes after = increment(f.keys.back());
  const Bytes between = increment(f.keys[10]);
  // The step up from keys[10] must not land on keys[11]; between is then known to be absent, with
  // larger keys after it.
  ASSERT_LT(between, f.keys[11]);
  {
    // Zero pairs claim that the trie holds nothing from the edge key onward, which is true one
    // step past the last key.
    auto store = storeOf(edgeBlobs(*f.t, after, after));
    auto r = VerifyRangeProof(f.root, after, after, {}, {}, store.get());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(*r);
  }
  // The claim of emptiness fails for both: between has keys[11] to its right, and keys[10] is
  // itself in the trie.
  for (const Bytes& k : {between, f.keys[10]}) {
    auto store = storeOf(edgeBlobs(*f.t, k, k));
    auto r = VerifyRangeProof(f.root, k, k, {}, {}, store.get());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "more entries available");
  }
  const Bytes key = f.keys[12];
  auto store = storeOf(edgeBlobs(*f.t, key, key));
  auto r = VerifyRangeProof(f.root, key, key, {key}, {f.values[12]}, store.get());
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Index 12 of 30 has keys after it, so the flag is true; the last key below gives false.
  EXPECT_TRUE(*r);
  auto lastStore = storeOf(edgeBlobs(*f.t, f.keys.back(), f.keys.back()));
  r = VerifyRangeProof(f.root, f.keys.back(), f.keys.back(), {f.keys.back()}, {f.values.back()}, lastStore.get());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(*r);
  // The proof for key is valid in this call and the next, so the two texts tell a wrong key from a
  // wrong value.
  r = VerifyRangeProof(f.root, key, key, {f.keys[13]}, {f.values[12]}, store.get());
  EXPECT_EQ(r.error().text(), "correct proof but invalid key");
  r = VerifyRangeProof(f.root, key, key, {key}, {b("other")}, store.get());
  EXPECT_EQ(r.error().text(), "correct proof but invalid data");
  // A proof of absence is valid for its key but cannot support a claimed pair.
  auto absentStore = storeOf(edgeBlobs(*f.t, between, between));
  r = VerifyRangeProof(f.root, between, between, {between}, {b("x")}, absentStore.get());
  EXPECT_EQ(r.error().text(), "the node is not contained in trie");
}

TEST(RangeProof, SmallTriesWithEmbeddedNodes) {
  // One-byte keys and tiny values: most nodes are embedded, the root may be
  // under 32 bytes.
  for (int n : {2, 3, 6, 17}) {
    Trie t;
    std::vector<Bytes> keys, values;
    for (int i = 0; i < n; ++i) {
      // Keys run 1, 14, 27 and so on, up to 209 for n=17, so they ascend and fit one byte as
      // VerifyRangeProof needs. From i=20 on the product would wrap.
      keys.push_back(Bytes{static_cast<uint8_t>(i * 13 + 1)});
      values.push_back(Bytes{static_cast<uint8_t>(i + 1)});
      ASSERT_FALSE(t.Update(keys.back(), values.back()));
    }
    const Hash root = t.HashRoot();
    for (size_t i = 0; i + 1 < keys.size(); ++i) {
      for (size_t j = i + 1; j < keys.size(); ++j) {
        auto store = storeOf(edgeBlobs(t, keys[i], keys[j]));
        auto r = VerifyRangeProof(root, keys[i], keys[j], slice(keys, i, j), slice(values, i, j), store.get());
        ASSERT_TRUE(r.ok()) << r.error().text() << " n=" << n << " " << i << ".." << j;
        EXPECT_EQ(*r, j + 1 < keys.size());
        auto vs = slice(values, i, j);
        // Values are 1 to 17, so flipping 0x40 gives 65 to 81: still one non-empty byte. The shape
        // of the trie stays the same and only the content can cause the refusal.
        vs.back()[0] ^= 0x40;
        EXPECT_FALSE(VerifyRangeProof(root, keys[i], keys[j], slice(keys, i, j), vs, store.get()).ok());
      }
    }
  }
}

TEST(RangeProof, HasRightElementAndUnsetOnForeignShapes) {
  // A value node or a hash reference where a resolved path is expected is
  // an error, not a stop.
  auto ref = std::make_shared<hashNode>(Bytes(32, 1));
  auto r = hasRightElement(ref, b("k"));
  EXPECT_FALSE(r.ok());
  auto sn = std::make_shared<shortNode>(keybytesToHex(b("k")), std::make_shared<valueNode>(b("v")), nodeFlag{});
  // "k" is 0x6b, between "a" (0x61) and "z" (0x7a). With nothing left after the removal, the
  // result is true, telling the caller to empty the trie.
  auto u = unsetInternal(sn, b("a"), b("z"));
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(*u);  // the single leaf lies inside the range
  // "x" (0x78) and "z" both lie to the right of the leaf, so no part of the graph falls between
  // the edges and the call reports an error instead of false.
  auto u2 = unsetInternal(sn, b("x"), b("z"));
  ASSERT_FALSE(u2.ok());
  EXPECT_EQ(u2.error().text(), "empty range");
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::trie
