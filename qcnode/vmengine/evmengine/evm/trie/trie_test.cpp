#include "vmengine/evmengine/evm/trie/trie.h"
#include "vmengine/evmengine/evm/trie/textbytes_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/trie/memreader_test.h"
#include "vmengine/evmengine/evm/trie/stacktrie.h"

namespace qc::vmengine::evmengine::evm::trie {
namespace {


std::unique_ptr<Trie> emptyTrie(memReader& db) { return Trie::New(ID{}, &db).value(); }

TEST(Trie, EmptyTrie) {
  memReader db;
  auto t = emptyTrie(db);
  EXPECT_EQ(t->HashRoot(), emptyRoot());
  EXPECT_EQ(hexOf(crypto::Keccak256Hash(Bytes{0x80})), hexOf(emptyRoot()));
  auto got = t->TryGet(b("x"));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
  EXPECT_FALSE(t->TryDelete(b("x")));
  auto c = t->Commit(false);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->root, emptyRoot());
  ASSERT_TRUE(c->nodes);
  EXPECT_EQ(c->nodes->Size(), std::make_pair(0, 0));
  auto t2 = Trie::New(ID{emptyRoot(), Hash{}, emptyRoot()}, &db);
  ASSERT_TRUE(t2.ok());
  EXPECT_FALSE((*t2)->root());
}

TEST(Trie, KnownRoots) {
  memReader db;
  auto t = emptyTrie(db);
  ASSERT_FALSE(t->Update(b("doe"), b("reindeer")));
  ASSERT_FALSE(t->Update(b("dog"), b("puppy")));
  ASSERT_FALSE(t->Update(b("dogglesworth"), b("cat")));
  EXPECT_EQ(hexOf(t->HashRoot()), "8aad789dff2f538bca5d8ea56e8abe10f4c7ba3a5dea95fea4cd6e7c3a1168d3");
  auto t2 = emptyTrie(db);
  ASSERT_FALSE(t2->Update(b("A"), b(std::string(50, 'a'))));
  EXPECT_EQ(hexOf(t2->HashRoot()), "d23786fb4a010da3ce639d66d5e904a11dbc02746d1ce25029e53290cabf28ab");
  // The same root through the stack trie.
  StackTrie st;
  ASSERT_FALSE(st.TryUpdate(b("A"), b(std::string(50, 'a'))));
  EXPECT_EQ(st.HashRoot(), t2->HashRoot());
}

TEST(Trie, CommitReopenAndReadBack) {
  memReader db;
  auto t = emptyTrie(db);
  std::mt19937 rng(7);
  std::map<Bytes, Bytes> want;
  for (int i = 0; i < 500; ++i) {
    Bytes k(1 + rng() % 8), v(1 + rng() % 40);
    for (auto& x : k) x = uint8_t(rng() % 4);  // many shared prefixes, keys of many lengths
    for (auto& x : v) x = uint8_t(rng());
    want[k] = v;
    ASSERT_FALSE(t->Update(k, v));
  }
  auto c = t->Commit(true);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->nodes);
  // Children come before parents; the root is last.
  EXPECT_TRUE(c->nodes->updates.order.back().empty());
  EXPECT_EQ(c->nodes->updates.nodes.at("").node.hash, c->root);
  db.add(*c->nodes);
  // A second commit without change: the same root and an empty, present set.
  auto again = t->Commit(false);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->root, c->root);
  ASSERT_TRUE(again->nodes);
  EXPECT_EQ(again->nodes->Size().first, 0);
  auto re = Trie::New(StateTrieID(c->root), &db);
  ASSERT_TRUE(re.ok()) << re.error().text();
  for (const auto& [k, v] : want) EXPECT_EQ((*re)->Get(k), v);
  EXPECT_EQ((*re)->HashRoot(), c->root);
  // The committed trie itself stays usable through the reader.
  for (const auto& [k, v] : want) EXPECT_EQ(t->Get(k), v);
  // A clean reopened trie commits to no node set; a second commit gives an empty set.
  auto clean = (*re)->Commit(false);
  ASSERT_TRUE(clean.ok());
  EXPECT_FALSE(clean->nodes);
  // Updating with equal bytes is not a change.
  ASSERT_FALSE((*re)->Update(want.begin()->first, want.begin()->second));
  EXPECT_FALSE((*re)->Commit(false)->nodes);
  // Deleting every key brings the empty root back, whatever the loaded state.
  for (const auto& [k, v] : want) ASSERT_FALSE(t->Delete(k));
  EXPECT_EQ(t->HashRoot(), emptyRoot());
}

TEST(Trie, DeletionCollapsesToTheSameTrie) {
  std::mt19937 rng(11);
  memReader db;
  for (int round = 0; round < 50; ++round) {
    auto full = emptyTrie(db), kept = emptyTrie(db);
    std::vector<Bytes> keys;
    for (int i = 0; i < 20; ++i) {
      Bytes k(1 + rng() % 3);
      for (auto& x : k) x = uint8_t(rng() % 3 * 17);
      keys.push_back(k);
    }
    for (size_t i = 0; i < keys.size(); ++i) ASSERT_FALSE(full->Update(keys[i], b("v" + std::to_string(i))));
    std::map<Bytes, Bytes> final;
    for (size_t i = 0; i < keys.size(); ++i) final[keys[i]] = b("v" + std::to_string(i));
    for (size_t i = 0; i < keys.size(); i += 2) {
      ASSERT_FALSE(full->Update(keys[i], {}));  // an empty value deletes
      final.erase(keys[i]);
    }
    for (const auto& [k, v] : final) ASSERT_FALSE(kept->Update(k, v));
    ASSERT_EQ(full->HashRoot(), kept->HashRoot()) << round;
  }
}

TEST(Trie, PrefixKeyLivesInBranchValueSlot) {
  memReader db;
  auto t = emptyTrie(db);
  ASSERT_FALSE(t->Update(Bytes{0x12}, b("short")));
  ASSERT_FALSE(t->Update(Bytes{0x12, 0x34}, b("long")));
  ASSERT_EQ(t->root()->kind, NodeKind::Short);
  const Node& br = as<shortNode>(t->root()).Val;
  ASSERT_EQ(br->kind, NodeKind::Full);
  ASSERT_TRUE(as<fullNode>(br).Children[16]);
  EXPECT_EQ(as<valueNode>(as<fullNode>(br).Children[16]).data, b("short"));
  // A value in slot 16 is never a collected leaf, nor passed to the walk callback.
  auto c = t->Commit(true);
  ASSERT_TRUE(c.ok());
  for (const auto& l : c->nodes->leaves) EXPECT_NE(l->blob, b("short"));
  db.add(*c->nodes);
  auto re = Trie::New(StateTrieID(c->root), &db).value();
  int calls = 0;
  ASSERT_FALSE(re->TryFull([&](ByteView, ByteView v) {
    ++calls;
    EXPECT_EQ(Bytes(v.begin(), v.end()), b("long"));
  }));
  EXPECT_EQ(calls, 1);
}

TEST(Trie, ParallelAndSerialHashingAgree) {
  memReader db;
  for (int n : {99, 100, 400}) {
    auto par = emptyTrie(db), ser = emptyTrie(db);
    for (int i = 0; i < n; ++i) {
      Hash k = crypto::Keccak256Hash(b(std::to_string(i)));
      ASSERT_FALSE(par->Update(k, b("value" + std::to_string(i))));
      ASSERT_FALSE(ser->Update(k, b("value" + std::to_string(i))));
      if (i % 50 == 49) ser->HashRoot();  // keeps the serial trie below the fan-out mark
    }
    EXPECT_EQ(par->HashRoot(), ser->HashRoot()) << n;
  }
}

// Fan-outs of several threads at once share the hashing helpers: every trie
// still gets the root its sorted entries give.
TEST(Trie, ConcurrentParallelHashingGivesEachTrieItsRoot) {
  constexpr int kThreads = 6, kRounds = 4, kKeys = 300;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      memReader db;
      for (int r = 0; r < kRounds && failures[t].empty(); ++r) {
        std::map<Hash, Bytes> entries;
        for (int i = 0; i < kKeys; ++i) {
          const std::string id = std::to_string(t) + "/" + std::to_string(r) + "/" + std::to_string(i);
          entries[crypto::Keccak256Hash(b(id))] = b("v" + id);
        }
        auto par = emptyTrie(db);
        StackTrie st;
        for (const auto& [k, v] : entries) {
          if (par->Update(k, v) || st.TryUpdate(k, v)) failures[t] = "update failed";
        }
        if (par->HashRoot() != st.HashRoot()) failures[t] = "round " + std::to_string(r) + ": roots differ";
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

TEST(Trie, TracerReplacedNodesAndMissingNodes) {
  memReader db;
  auto t = emptyTrie(db);
  for (int i = 0; i < 64; ++i) ASSERT_FALSE(t->Update(crypto::Keccak256Hash(b(std::to_string(i))), b(std::string(40, 'x'))));
  auto c = t->Commit(false);
  ASSERT_TRUE(c.ok());
  db.add(*c->nodes);
  Hash key0 = crypto::Keccak256Hash(b("0"));

  auto re = Trie::New(StateTrieID(c->root), &db).value();
  std::vector<Bytes> traced;
  re->SetNodeTracer(&traced);
  ASSERT_EQ(re->Get(key0), b(std::string(40, 'x')));
  re->SetNodeTracer(nullptr);
  ASSERT_GE(traced.size(), 2u);
  EXPECT_EQ(traced[0], c->root.Bytes());  // root first, every entry stored under its hash
  for (const auto& h : traced) EXPECT_TRUE(db.blobs.count(common::BytesToHash(h)));

  std::vector<Bytes> replaced;
  re->SetReplacedNodes(&replaced);
  ASSERT_FALSE(re->Update(key0, b(std::string(40, 'x'))));  // unchanged: nothing recorded
  EXPECT_TRUE(replaced.empty());
  ASSERT_FALSE(re->Update(key0, b("new")));
  re->SetReplacedNodes(nullptr);
  EXPECT_FALSE(replaced.empty());
  for (const auto& h : replaced) EXPECT_TRUE(db.blobs.count(common::BytesToHash(h)));

  // A node below the root goes missing: the error names it and the position.
  auto victim = Trie::New(StateTrieID(c->root), &db).value();
  Hash gone = common::BytesToHash(traced[1]);
  Bytes saved = db.blobs[gone];
  db.blobs.erase(gone);
  auto miss = victim->TryGet(key0);
  ASSERT_FALSE(miss.ok());
  EXPECT_TRUE(IsMissingNodeError(miss.error()));
  EXPECT_NE(miss.error().text().find("missing trie node " + hexOf(gone)), std::string::npos);
  auto [mk, mpos] = victim->GetMissingNodeKey();
  ASSERT_TRUE(mk);
  EXPECT_EQ(*mk, gone);
  EXPECT_EQ(mpos, 1);
  Error upd = victim->TryUpdate(key0, b("y"));
  EXPECT_TRUE(IsMissingNodeError(upd));  // the failed change is reported, not lost
  db.blobs[gone] = saved;
  EXPECT_EQ(victim->Get(key0), b(std::string(40, 'x')));
  // Missing root on open.
  auto none = Trie::New(StateTrieID(crypto::Keccak256Hash(b("nope"))), &db);
  EXPECT_TRUE(IsMissingNodeError(none.error()));
}

TEST(Trie, CollectMapAndNodeByPath) {
  memReader db;
  auto t = emptyTrie(db);
  for (int i = 0; i < 30; ++i) ASSERT_FALSE(t->Update(crypto::Keccak256Hash(b(std::to_string(i))), b("v" + std::to_string(i))));
  auto c = t->Commit(false);
  db.add(*c->nodes);
  NodeMap collected;
  auto re = Trie::NewCollect(StateTrieID(c->root), &db, &collected).value();
  ASSERT_FALSE(re->TryFull(nullptr));
  EXPECT_EQ(collected, NodeMap(db.blobs.begin(), db.blobs.end()));
  EXPECT_FALSE(re->Copy()->Copy() == nullptr);
  // The map-backed walk and lookup work without the database.
  memReader emptyDb;
  auto mapTrie = Trie::New(ID{}, &emptyDb).value();
  Node rootRef = std::make_shared<hashNode>(c->root.Bytes());
  ASSERT_FALSE(mapTrie->TryFullMap(rootRef, collected));
  auto v = mapTrie->TryGetMap(rootRef, crypto::Keccak256Hash(b("3")), collected);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, b("v3"));
  NodeMap partial;
  EXPECT_TRUE(IsMissingNodeError(mapTrie->ResolveMap(rootRef, partial).error()));
  // The root by its empty path.
  auto rn = re->TryGetNode(Bytes{});
  ASSERT_TRUE(rn.ok());
  EXPECT_EQ(rn->blob, db.blobs[c->root]);
  // Fresh, unhashed nodes have no stored form.
  auto fresh = emptyTrie(db);
  ASSERT_FALSE(fresh->Update(b("k"), b("v")));
  EXPECT_EQ(fresh->TryGetNode(Bytes{}).error().text(), "non-consensus node");
}

// A trie changes and hashes in place only the nodes it alone holds: a copy
// of it, and a node graph someone else holds, keep their contents and roots
// through the other's updates and hashing (serial and fanned-out hashing).
TEST(Trie, ChangesLeaveSharedNodesAlone) {
  memReader db;
  for (int n : {6, 400}) {
    auto key = [](int i) { return crypto::Keccak256Hash(b("k" + std::to_string(i))); };
    auto rootOf = [&](const std::map<Hash, std::string>& kv) {
      auto t = emptyTrie(db);
      for (const auto& [k, v] : kv) EXPECT_FALSE(t->Update(k, b(v)));
      return t->HashRoot();
    };
    std::map<Hash, std::string> first, second, third;
    auto a = emptyTrie(db);
    for (int i = 0; i < n; ++i) {
      first[key(i)] = "v" + std::to_string(i);
      ASSERT_FALSE(a->Update(key(i), b(first[key(i)])));
      if (i == n / 2) a->HashRoot();  // later updates land on hashed nodes
    }
    const Hash r1 = a->HashRoot();
    EXPECT_EQ(r1, rootOf(first)) << n;
    const Node held = a->root();
    const Bytes heldEnc = nodeToBytes(held);
    auto c = a->Copy();
    // a: half the keys get new values and as many keys come in.
    second = first;
    for (int i = 0; i < n; i += 2) {
      second[key(i)] = "w" + std::to_string(i);
      second[key(n + i)] = "x" + std::to_string(i);
      ASSERT_FALSE(a->Update(key(i), b(second[key(i)])));
      ASSERT_FALSE(a->Update(key(n + i), b(second[key(n + i)])));
    }
    const Hash r2 = a->HashRoot();
    EXPECT_EQ(r2, rootOf(second)) << n;
    EXPECT_NE(r2, r1);
    EXPECT_EQ(hexOf(nodeToBytes(held)), hexOf(heldEnc)) << n;
    EXPECT_EQ(c->HashRoot(), r1) << n;
    for (const auto& [k, v] : first) EXPECT_EQ(hexOf(c->Get(k)), hexOf(b(v))) << n;
    EXPECT_TRUE(c->Get(key(n)).empty());
    // The copy's own changes leave a alone.
    third = first;
    for (int i = 1; i < n; i += 3) {
      third[key(i)] = "y" + std::to_string(i);
      ASSERT_FALSE(c->Update(key(i), b(third[key(i)])));
    }
    EXPECT_EQ(c->HashRoot(), rootOf(third)) << n;
    EXPECT_EQ(a->HashRoot(), r2) << n;
    for (const auto& [k, v] : second) EXPECT_EQ(hexOf(a->Get(k)), hexOf(b(v))) << n;
    EXPECT_EQ(hexOf(nodeToBytes(held)), hexOf(heldEnc)) << n;
    // Committing one (whose nodes give their hashes to its hash nodes) leaves
    // the nodes it shares with the other hashed: each stored node is its
    // hash's preimage, none is embedded in its parent by mistake.
    auto ca = a->Commit(false);
    ASSERT_TRUE(ca.ok());
    EXPECT_EQ(ca->root, r2);
    auto cc = c->Commit(false);
    ASSERT_TRUE(cc.ok());
    EXPECT_EQ(cc->root, rootOf(third));
    for (const auto* set : {ca->nodes.get(), cc->nodes.get()}) {
      ASSERT_NE(set, nullptr);
      for (const auto& [path, nw] : set->updates.nodes) {
        EXPECT_EQ(crypto::Keccak256Hash(nodeToBytes(nw.node.node)), nw.node.hash) << n << " " << hexOf(b(path));
      }
    }
  }
}

// A commit that meets a node it cannot store fails before it changes any
// node: the committed nodes a trie alone holds give their storage to the
// stored forms, so a walk failing halfway would leave them broken.
TEST(Trie, CommitRefusesBadNodeBeforeChangingAny) {
  const Bytes key(32, 0x11);  // nibbles 1, 1, ...: the leaf sits in slot 1
  const Bytes value(40, 7);   // long enough for the leaf to be stored on its own
  Bytes leafKey(63, 1);
  leafKey.push_back(16);
  auto branch = std::make_shared<fullNode>();
  branch->flags.dirty = true;
  branch->Children[1] = std::make_shared<shortNode>(leafKey, std::make_shared<valueNode>(value), nodeFlag{{}, true});
  branch->Children[2] = std::make_shared<valueNode>(Bytes{1, 2, 3});  // no value belongs in a nibble slot
  auto t = Trie::NewProofTrie(std::move(branch));
  auto c = t->Commit(false);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().text().find("trie.node: invalid node"), std::string::npos) << c.error().text();
  EXPECT_EQ(hexOf(t->Get(key)), hexOf(value));
  EXPECT_EQ(as<shortNode>(as<fullNode>(t->root()).Children[1]).Key, leafKey);
}

TEST(Trie, RandomSetsMatchStackTrie) {
  std::mt19937 rng(42);
  memReader db;
  for (int set = 0; set < 1000; ++set) {
    size_t keyLen = 1 + rng() % 33;
    size_t count = 1 + rng() % 24;
    std::map<Bytes, Bytes> kv;
    // Odd sets use random bytes, even ones few byte values for long shared prefixes.
    for (size_t tries = 0; kv.size() < count && tries < 200; ++tries) {
      Bytes k(keyLen), v(1 + rng() % 48);
      for (auto& x : k) x = set % 2 ? uint8_t(rng()) : uint8_t(rng() % 3 * 0x11);
      for (auto& x : v) x = uint8_t(rng());
      kv[k] = v;
    }
    std::vector<std::pair<Bytes, Bytes>> shuffled(kv.begin(), kv.end());
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    auto t = emptyTrie(db);
    for (const auto& [k, v] : shuffled) ASSERT_FALSE(t->Update(k, v));
    StackTrie st;
    for (const auto& [k, v] : kv) ASSERT_FALSE(st.TryUpdate(k, v));
    ASSERT_EQ(st.HashRoot(), t->HashRoot()) << "set " << set;
  }
}

// Every stored node of a commit, from the trie and from the stack trie over
// the same pairs, is the node's plain encoding and hashes to its key, for
// values and keys whose encodings cross the one-byte, short and long RLP
// headers (a value of 0x00..0x7F alone, 55/56 and 255/256 bytes).
TEST(Trie, StoredNodesAreTheirEncodingsAndHashToTheirKeys) {
  std::mt19937 rng(7);
  memReader db;
  const size_t valueLens[] = {1, 2, 20, 30, 54, 55, 56, 57, 200, 255, 256, 300};
  for (int set = 0; set < 200; ++set) {
    const size_t keyLen = 1 + rng() % 40;
    const size_t count = 1 + rng() % 40;
    std::map<Bytes, Bytes> kv;
    for (size_t tries = 0; kv.size() < count && tries < 400; ++tries) {
      Bytes k(keyLen), v(valueLens[rng() % std::size(valueLens)]);
      for (auto& x : k) x = set % 2 ? uint8_t(rng()) : uint8_t(rng() % 3 * 0x11);
      for (auto& x : v) x = uint8_t(rng() % (set % 3 ? 256 : 0x80));
      kv[k] = v;
    }
    auto t = emptyTrie(db);
    for (const auto& [k, v] : kv) ASSERT_FALSE(t->Update(k, v));
    const Hash root = t->HashRoot();
    auto c = t->Commit(false);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->root, root);
    std::map<std::string, Bytes> trieBlobs;
    for (const auto& [path, n] : c->nodes->updates.nodes) {
      Bytes enc = nodeToBytes(n.node.node);
      EXPECT_EQ(crypto::Keccak256Hash(enc), n.node.hash) << "set " << set;
      trieBlobs[path] = std::move(enc);
    }
    ASSERT_TRUE(trieBlobs.count("")) << "set " << set;
    EXPECT_EQ(crypto::Keccak256Hash(trieBlobs[""]), root);
    std::map<std::string, Bytes> stackBlobs;
    StackTrie st([&](const Hash&, ByteView path, const Hash& h, ByteView blob) {
      EXPECT_EQ(crypto::Keccak256Hash(blob), h);
      stackBlobs[std::string(path.begin(), path.end())] = Bytes(blob.begin(), blob.end());
    });
    for (const auto& [k, v] : kv) ASSERT_FALSE(st.TryUpdate(k, v));
    auto sr = st.Commit();
    ASSERT_TRUE(sr.ok());
    EXPECT_EQ(*sr, root) << "set " << set;
    EXPECT_EQ(stackBlobs, trieBlobs) << "set " << set;
  }
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::trie
