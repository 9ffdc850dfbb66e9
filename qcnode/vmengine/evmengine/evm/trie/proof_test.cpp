/*
 * Builds small in-memory tries, proves keys out of them and follows those keys back through the
 * proof stores. Prove fills a memorydb with the nodes on a key's path, and proofToPath reads that
 * store again from the root HashRoot gave. Present keys, an absent key, damaged or null stores and
 * a committed trie are covered. Each test makes its own tries and stores, so order between tests
 * does not matter.
 */
#include "vmengine/evmengine/evm/trie/proof.h"

#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"
#include "vmengine/evmengine/evm/trie/trie.h"

namespace qc::vmengine::evmengine::evm::trie {
namespace {

Bytes b(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Keys are hashes of the decimal strings "0" to n-1, so a test can recompute any pair from its
// number; the same n always gives the same root.
std::unique_ptr<Trie> sample(int n) {
  auto t = std::make_unique<Trie>();
  for (int i = 0; i < n; ++i) (void)t->Update(crypto::Keccak256Hash(b(std::to_string(i))), b("value-" + std::to_string(i)));
  return t;
}

TEST(Proof, ProveAndFollowEveryKey) {
  for (int n : {1, 3, 200}) {
    auto t = sample(n);
    Hash root = t->HashRoot();
    for (int i = 0; i < n; ++i) {
      Hash key = crypto::Keccak256Hash(b(std::to_string(i)));
      ethdb::memorydb::Database proof;
      // Prove's result tests true on failure, so ASSERT_FALSE is the success check.
      ASSERT_FALSE(t->Prove(key, 0, proof));
      // Every entry is filed under the hash of its bytes.
      auto it = proof.NewIterator({}, {});
      while (it->Next()) {
        EXPECT_EQ(crypto::Keccak256(it->Value()), Bytes(it->Key().begin(), it->Key().end()));
      }
      auto r = proofToPath(root, nullptr, key, &proof, false);
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->value, b("value-" + std::to_string(i)));
    }
  }
}

TEST(Proof, AbsentKeysAndDamagedProofs) {
  auto t = sample(50);
  Hash root = t->HashRoot();
  Hash absent = crypto::Keccak256Hash(b("absent"));
  ethdb::memorydb::Database proof;
  ASSERT_FALSE(t->Prove(absent, 0, proof));
  auto none = proofToPath(root, nullptr, absent, &proof, true);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->value.empty());
  EXPECT_EQ(proofToPath(root, nullptr, absent, &proof, false).error().text(), "the node is not contained in trie");

  Hash key = crypto::Keccak256Hash(b("7"));
  ethdb::memorydb::Database good;
  ASSERT_FALSE(t->Prove(key, 0, good));
  // Dropping any node is refused.
  std::vector<std::pair<Bytes, Bytes>> entries;
  auto it = good.NewIterator({}, {});
  while (it->Next()) entries.push_back({Bytes(it->Key().begin(), it->Key().end()), Bytes(it->Value().begin(), it->Value().end())});
  // Two entries or more make the loop drop a node below the root as well as the root itself.
  ASSERT_GE(entries.size(), 2u);
  for (size_t drop = 0; drop < entries.size(); ++drop) {
    ethdb::memorydb::Database cut;
    for (size_t j = 0; j < entries.size(); ++j) {
      if (j != drop) {
        ASSERT_FALSE(cut.Put(entries[j].first, entries[j].second));
      }
    }
    auto r = proofToPath(root, nullptr, key, &cut, false);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("proof node (hash "), std::string::npos);
  }
  EXPECT_NE(proofToPath(root, nullptr, key, nullptr, false).error().text().find("missing"), std::string::npos);
}

TEST(Proof, LeavesOutLeadingLevelsAndFailsOnMissingNodes) {
  auto t = sample(200);
  auto c = t->Commit(false);
  ASSERT_TRUE(c.ok());
  Hash key = crypto::Keccak256Hash(b("3"));
  // The committed trie's root is now a reference and no database backs it.
  ethdb::memorydb::Database proof;
  EXPECT_TRUE(IsMissingNodeError(t->Prove(key, 0, proof)));
  EXPECT_EQ(proof.Len(), 0);
  // An equal trie is built because t can no longer be walked. Its root hash equals c->root, which
  // the last check relies on.
  auto fresh = sample(200);
  ethdb::memorydb::Database all, skipped;
  ASSERT_FALSE(fresh->Prove(key, 0, all));
  ASSERT_FALSE(fresh->Prove(key, 1, skipped));
  EXPECT_EQ(skipped.Len() + 1, all.Len());
  EXPECT_FALSE(*skipped.Has(c->root));
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::trie
