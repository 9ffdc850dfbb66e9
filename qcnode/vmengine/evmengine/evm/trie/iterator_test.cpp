/*
 * Checks the walk against plain key/value models. Most tests build a model, commit it as a trie
 * into an in-memory reader, reopen it from its root and compare what the iterator yields with an
 * order or a count computed from the model alone. Others remove or move stored nodes to exercise
 * load failures, resuming and the resolver. The random generators have fixed seeds, so each run
 * sees the same tries.
 */
#include "vmengine/evmengine/evm/trie/iterator.h"
#include "vmengine/evmengine/evm/trie/textbytes_test.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"
#include "vmengine/evmengine/evm/trie/memreader_test.h"
#include "vmengine/evmengine/evm/trie/proof.h"

namespace qc::vmengine::evmengine::evm::trie {
namespace {


using Model = std::map<Bytes, Bytes>;

// A trie of the model's pairs committed into db and reopened from its root,
// so that every stored node has to be loaded.
std::unique_ptr<Trie> committed(const Model& m, memReader& db) {
  auto t = Trie::New(ID{}, &db).value();
  for (const auto& [k, v] : m) EXPECT_FALSE(t->Update(k, v));
  auto c = t->Commit(false);
  EXPECT_TRUE(c.ok());
  if (c->nodes) db.add(*c->nodes);
  // The reopened trie goes on reading from db, so tests can change what it finds by editing
  // db.blobs.
  return Trie::New(TrieID(c->root), &db).value();
}

// The result can hold fewer than n pairs, because a repeated key overwrites the earlier value;
// tests therefore count against m.size().
Model randomModel(std::mt19937& rng, int n, bool hashed) {
  Model m;
  for (int i = 0; i < n; ++i) {
    Bytes k;
    if (hashed) {
      k = crypto::Keccak256(b(std::to_string(rng())));
    } else {
      // Short keys over a small alphabet: many shared prefixes, prefix keys.
      const size_t len = 1 + rng() % 4;
      // Each byte is 0x00, 0x11 or 0x22, so lengths 1 to 4 allow 3 + 9 + 27 + 81 = 120 keys, and n
      // = 300 must repeat some.
      for (size_t j = 0; j < len; ++j) k.push_back(static_cast<uint8_t>(rng() % 3 * 0x11));
    }
    // The padding of 0 to 39 bytes puts leaves with short keys on both sides of the 32-byte limit
    // for embedding.
    m[k] = b("v" + std::to_string(i) + std::string(rng() % 40, 'x'));
  }
  return m;
}

// The leaves in the order of the hex paths (terminator after every nibble).
std::vector<Bytes> hexOrder(const Model& m) {
  std::map<Bytes, Bytes> byHex;
  // The terminator 16 sorts above the nibbles 0 to 15, so [6,1,6,2,16] comes before [6,1,16], as
  // in the walk.
  for (const auto& [k, v] : m) byHex[keybytesToHex(k)] = k;
  std::vector<Bytes> out;
  for (const auto& [h, k] : byHex) out.push_back(k);
  return out;
}

TEST(NodeIterator, EmptyTrieIsFinishedAtOnce) {
  memReader db;
  auto t = Trie::New(ID{}, &db).value();
  auto it = t->NodeIterator({});
  // The end of the walk is not reported as an error, and with nothing pushed the hash stays zero.
  EXPECT_FALSE(it->Next(true));
  EXPECT_FALSE(it->Error());
  EXPECT_EQ(it->Hash(), Hash{});
}

TEST(NodeIterator, AscendingLeavesFromAnyStartKey) {
  std::mt19937 rng(11);
  for (bool hashed : {true, false}) {
    for (int n : {1, 2, 30, 300}) {
      Model m = randomModel(rng, n, hashed);
      memReader db;
      auto t = committed(m, db);
      const std::vector<Bytes> order = hexOrder(m);
      // The empty key asks for the whole trie. Forty 0xFF bytes lie above the keys of the model,
      // so that walk must end without a leaf.
      std::vector<Bytes> starts = {{}, Bytes(40, 0xFF)};
      for (int i = 0; i < 12; ++i) {
        Bytes s = hashed ? crypto::Keccak256(b("start" + std::to_string(rng()))) : Bytes{static_cast<uint8_t>(rng() % 3 * 0x11)};
        starts.push_back(s);
      }
      for (const auto& [k, v] : m) {
        // Starting at a stored key checks that the key itself is included.
        if (rng() % 4 == 0) starts.push_back(k);
      }
      for (const Bytes& start : starts) {
        // The terminator is dropped to match seek: from [6,1] the longer key [6,1,6,2,16] is
        // wanted, while against [6,1,16] it would compare below.
        const Bytes startHex = [&] { Bytes h = keybytesToHex(start); h.pop_back(); return h; }();
        std::vector<Bytes> want;
        for (const Bytes& k : order)
          if (keybytesToHex(k) >= startHex) want.push_back(k);
        Iterator it(t->NodeIterator(start));
        std::vector<Bytes> got;
        while (it.Next()) {
          got.push_back(it.Key);
          EXPECT_EQ(Bytes(it.Value.begin(), it.Value.end()), m.at(it.Key));
        }
        EXPECT_FALSE(it.Err) << it.Err.text();
        EXPECT_TRUE(it.Key.empty());
        EXPECT_EQ(got, want) << "n=" << n << " hashed=" << hashed;
      }
    }
  }
}

TEST(NodeIterator, PrefixKeyComesAfterItsExtensions) {
  memReader db;
  Model m = {{b("ab"), b("1")}, {b("abc"), b("2")}, {b("abd"), b("3")}, {b("b"), b("4")}};
  auto t = committed(m, db);
  Iterator it(t->NodeIterator({}));
  std::vector<Bytes> got;
  while (it.Next()) got.push_back(it.Key);
  // All but "b" share the nibbles 6,1,6,2. The branch there leads to "abc" and "abd" through slot
  // 6 and holds the value of "ab" in slot 16, which is visited last.
  EXPECT_EQ(got, (std::vector<Bytes>{b("abc"), b("abd"), b("ab"), b("b")}));
}

TEST(NodeIterator, RootFirstHashesParentsAndBlobs) {
  std::mt19937 rng(5);
  Model m = randomModel(rng, 100, true);
  memReader db;
  auto t = committed(m, db);
  const Hash root = t->HashRoot();
  auto it = t->NodeIterator({});
  ASSERT_TRUE(it->Next(true));
  EXPECT_EQ(it->Hash(), root);
  EXPECT_EQ(it->Parent(), Hash{});
  EXPECT_TRUE(it->Path().empty());
  int nodes = 0, leaves = 0;
  // The root was already fetched above, so the body runs before the next step.
  do {
    ++nodes;
    Bytes blob = it->NodeBlob();
    if (it->Hash() == Hash{}) {
      EXPECT_TRUE(blob.empty());
    } else {
      EXPECT_EQ(crypto::Keccak256Hash(blob), it->Hash());
      EXPECT_TRUE(db.blobs.count(it->Hash()));
    }
    if (nodes > 1) {
      EXPECT_TRUE(db.blobs.count(it->Parent())) << nodes;
    }
    if (it->Leaf()) {
      ++leaves;
      // The leaf's proof passes the single-key proof walk.
      ethdb::memorydb::Database proof;
      // Nodes are stored under their own hash, which is how the proof walk looks them up from the
      // root.
      for (const Bytes& enc : it->LeafProof()) ASSERT_FALSE(proof.Put(crypto::Keccak256(enc), enc));
      auto r = proofToPath(root, nullptr, it->LeafKey(), &proof, false);
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->value, Bytes(it->LeafBlob().begin(), it->LeafBlob().end()));
    }
  } while (it->Next(true));
  EXPECT_FALSE(it->Error());
  EXPECT_EQ(leaves, static_cast<int>(m.size()));
  // Hashed keys have equal length, so no value sits in a branch: each leaf gives a short node and
  // a value node, and the inner nodes make the total larger.
  EXPECT_GT(nodes, 2 * leaves);
}

TEST(NodeIterator, EmbeddedNodesAndSingleLeafProof) {
  memReader db;
  // Tiny values keep the leaves under 32 bytes: they are embedded.
  Model m = {{b("a1"), b("x")}, {b("a2"), b("y")}, {b("a3"), b("z")}};
  auto t = committed(m, db);
  const Hash root = t->HashRoot();
  auto it = t->NodeIterator({});
  bool sawEmbedded = false;
  while (it->Next(true)) {
    if (it->Path().size() > 0 && it->Hash() == Hash{}) {
      sawEmbedded = true;
      EXPECT_TRUE(it->NodeBlob().empty());
      EXPECT_EQ(it->Parent(), root);
    }
    if (it->Leaf()) {
      EXPECT_EQ(it->LeafProof().size(), 1u);  // only the root: the rest is embedded
    }
  }
  EXPECT_TRUE(sawEmbedded);

  memReader db1;
  auto one = committed({{b("only"), b("value")}}, db1);
  auto it1 = one->NodeIterator({});
  ASSERT_TRUE(it1->Next(true));
  // The root is the leaf's short node, so the second step already reaches the value.
  ASSERT_TRUE(it1->Next(true));
  ASSERT_TRUE(it1->Leaf());
  auto p = it1->LeafProof();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(crypto::Keccak256Hash(p[0]), one->HashRoot());
}

TEST(NodeIterator, SkippingChildren) {
  std::mt19937 rng(8);
  Model m = randomModel(rng, 200, true);
  memReader db;
  auto t = committed(m, db);
  auto it = t->NodeIterator({});
  ASSERT_TRUE(it->Next(true));   // root branch
  ASSERT_TRUE(it->Next(true));   // its first child
  ASSERT_EQ(it->Path().size(), 1u);
  const uint8_t first = it->Path()[0];
  // With descend false the current child is popped and the search goes on in the root's later
  // slots.
  ASSERT_TRUE(it->Next(false));  // the next sibling, the first subtree skipped
  ASSERT_EQ(it->Path().size(), 1u);
  EXPECT_GT(it->Path()[0], first);
}

TEST(NodeIterator, StartKeyStopsAtTheFirstNodeAtOrAfterIt) {
  std::mt19937 rng(2);
  Model m = randomModel(rng, 50, true);
  memReader db;
  auto t = committed(m, db);
  const Bytes key = m.begin()->first;
  Bytes keyHex = keybytesToHex(key);
  keyHex.pop_back();
  auto it = t->NodeIterator(key);
  ASSERT_TRUE(it->Next(true));
  Bytes path(it->Path().begin(), it->Path().end());
  // Inner nodes above the key have paths that are proper prefixes of it and compare before it, so
  // the seek has already passed them.
  EXPECT_GE(path, keyHex);
}

TEST(NodeIterator, MissingNodeFailsAndTheWalkResumes) {
  std::mt19937 rng(4);
  Model m = randomModel(rng, 120, true);
  memReader db;
  auto t = committed(m, db);
  const Hash root = t->HashRoot();
  // Take one stored node below the root away.
  Hash victim{};
  Bytes blob;
  for (const auto& [h, bl] : db.blobs)
    if (h != root) {
      victim = h;
      blob = bl;
      break;
    }
  // The blob was saved first so that the same node can be put back later.
  db.blobs.erase(victim);
  Iterator it(t->NodeIterator({}));
  int seen = 0;
  while (it.Next()) ++seen;
  ASSERT_TRUE(it.Err);
  EXPECT_TRUE(IsMissingNodeError(it.Err)) << it.Err.text();
  EXPECT_NE(it.Err.text().find(hexOf(victim)), std::string::npos) << it.Err.text();
  db.blobs[victim] = blob;
  while (it.Next()) ++seen;
  EXPECT_FALSE(it.Err) << it.Err.text();
  // The total over both loops shows that the failure neither lost a leaf nor gave one twice.
  EXPECT_EQ(seen, static_cast<int>(m.size()));
}

TEST(NodeIterator, ResolverIsAskedFirst) {
  std::mt19937 rng(6);
  Model m = randomModel(rng, 60, true);
  memReader db;
  auto t = committed(m, db);
  ethdb::memorydb::Database resolver;
  for (const auto& [h, bl] : db.blobs) ASSERT_FALSE(resolver.Put(h, bl));
  db.blobs.clear();  // only the resolver has the nodes now
  auto nit = t->NodeIterator({});
  // The iterator has already done its first seek by now; had that failed for lack of a node, the
  // first Next would repeat it with this resolver.
  nit->AddResolver(&resolver);
  Iterator it(std::move(nit));
  int seen = 0;
  while (it.Next()) ++seen;
  EXPECT_FALSE(it.Err) << it.Err.text();
  EXPECT_EQ(seen, static_cast<int>(m.size()));
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::trie
