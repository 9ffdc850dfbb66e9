#include "vmengine/evmengine/evm/trie/secure_trie.h"

#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"

namespace qc::vmengine::evmengine::evm::trie {
namespace {

Bytes b(const std::string& s) { return Bytes(s.begin(), s.end()); }
Hash hashOfKey(const Bytes& k) { return crypto::Keccak256Hash(k); }

struct fixture {
  explicit fixture(bool preimages) {
    Config cfg{0, "", preimages};
    db = NewDatabaseWithConfig(disk, &cfg);
    st = StateTrie::NewStateTrie(ID{}, db.get()).value();
  }
  std::shared_ptr<ethdb::memorydb::Database> disk = ethdb::memorydb::New();
  std::shared_ptr<Database> db;
  std::unique_ptr<StateTrie> st;
};

TEST(StateTrie, KeysAreHashedAndRemembered) {
  fixture f(true);
  ASSERT_FALSE(f.st->TryUpdate(b("foo"), b("bar")));
  EXPECT_EQ(f.st->TryGet(b("foo")).value(), b("bar"));
  // The underlying trie holds the hash of the key.
  EXPECT_EQ(f.st->trie().TryGet(hashOfKey(b("foo"))).value(), b("bar"));
  EXPECT_EQ(f.st->GetKey(hashOfKey(b("foo"))), b("foo"));

  auto c = f.st->Commit(false).value();
  // After the commit the key comes from the preimage store, then from disk.
  EXPECT_EQ(f.st->GetKey(hashOfKey(b("foo"))), b("foo"));
  ASSERT_FALSE(f.db->Update(*NewWithNodeSet(c.nodes)));
  ASSERT_FALSE(f.db->Commit(c.root, false));
  auto again = StateTrie::NewStateTrie(TrieID(c.root), NewDatabaseWithConfig(f.disk, nullptr).get());
  ASSERT_TRUE(again.ok());
  Config cfg{0, "", true};
  auto withPreimages = NewDatabaseWithConfig(f.disk, &cfg);
  auto st2 = StateTrie::NewStateTrie(TrieID(c.root), withPreimages.get()).value();
  EXPECT_EQ(st2->Get(b("foo")), b("bar"));
  EXPECT_EQ(st2->GetKey(hashOfKey(b("foo"))), b("foo"));
}

TEST(StateTrie, WithoutPreimageStoreKeysAreForgottenAtCommit) {
  fixture f(false);
  ASSERT_FALSE(f.st->TryUpdate(b("foo"), b("bar")));
  EXPECT_EQ(f.st->GetKey(hashOfKey(b("foo"))), b("foo"));
  ASSERT_TRUE(f.st->Commit(false).ok());
  EXPECT_TRUE(f.st->GetKey(hashOfKey(b("foo"))).empty());
}

TEST(StateTrie, EmptyValueDeletesAndStillRemembers) {
  fixture f(true);
  ASSERT_FALSE(f.st->TryUpdate(b("k"), b("v")));
  ASSERT_FALSE(f.st->TryUpdate(b("k"), Bytes{}));
  EXPECT_TRUE(f.st->TryGet(b("k")).value().empty());
  EXPECT_EQ(f.st->HashRoot(), emptyRoot());
  ASSERT_TRUE(f.st->Commit(false).ok());
  EXPECT_EQ(f.db->preimages()->preimage(hashOfKey(b("k"))), b("k"));
  // Delete forgets the key.
  ASSERT_FALSE(f.st->TryUpdate(b("gone"), b("v")));
  ASSERT_FALSE(f.st->TryDelete(b("gone")));
  EXPECT_TRUE(f.st->GetKey(hashOfKey(b("gone"))).empty());
}

TEST(StateTrie, Accounts) {
  fixture f(true);
  common::Address addr{};
  for (size_t i = 0; i < addr.size(); ++i) addr[i] = uint8_t(i + 1);
  auto none = f.st->TryGetAccount(addr);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  StateAccount acc;
  acc.Nonce = 7;
  acc.Balance = common::BigInt(1000);
  acc.Root = emptyRoot();
  acc.CodeHash = crypto::Keccak256Hash(Bytes{}).Bytes();
  ASSERT_FALSE(f.st->TryUpdateAccount(addr, acc));
  auto got = f.st->TryGetAccount(addr).value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Nonce, 7u);
  EXPECT_EQ(got->Root, emptyRoot());
  Hash ah = crypto::Keccak256Hash(addr);
  EXPECT_EQ(f.st->TryGetAccountByHash(ah).value()->Nonce, 7u);
  EXPECT_EQ(f.st->GetKey(ah), addr.Bytes());
  // A value that is not an account fails to decode.
  ASSERT_FALSE(f.st->trie().TryUpdate(ah, Bytes{0x01, 0x02}));
  EXPECT_FALSE(f.st->TryGetAccount(addr).ok());
  ASSERT_FALSE(f.st->TryDeleteAccount(addr));
  EXPECT_FALSE(f.st->TryGetAccount(addr).value().has_value());
}

TEST(StateTrie, CopyHasItsOwnKeyMemory) {
  fixture f(true);
  ASSERT_FALSE(f.st->TryUpdate(b("before"), b("1")));
  auto cp = f.st->Copy();
  EXPECT_EQ(cp->TryGet(b("before")).value(), b("1"));
  EXPECT_TRUE(cp->GetKey(hashOfKey(b("before"))).empty());
  ASSERT_FALSE(cp->TryUpdate(b("after"), b("2")));
  ASSERT_TRUE(cp->Commit(false).ok());
  // The copy's commit did not write the source's keys.
  EXPECT_TRUE(f.db->preimages()->preimage(hashOfKey(b("before"))).empty());
  EXPECT_EQ(f.db->preimages()->preimage(hashOfKey(b("after"))), b("after"));
  // The source still has its own.
  EXPECT_EQ(f.st->GetKey(hashOfKey(b("before"))), b("before"));
  EXPECT_TRUE(f.st->TryGet(b("after")).value().empty());
}

TEST(StateTrie, NeedsADatabase) {
  auto r = StateTrie::NewStateTrie(ID{}, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "trie.NewStateTrie called without a database");
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::trie
