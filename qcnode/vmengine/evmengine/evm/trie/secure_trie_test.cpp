/*
 * Runs the state trie against an in-memory disk, with and without a preimage store. The tests
 * write through the state trie, commit it, pass the node set to the node database and commit that
 * to disk, then reopen the root through a second database to show what was really stored. They
 * cover key memory, accounts, copies, iteration by hashed key, and errors when stored nodes are
 * gone.
 */
#include "vmengine/evmengine/evm/trie/secure_trie.h"
#include "vmengine/evmengine/evm/trie/textbytes_test.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <string>

#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"

namespace qc::vmengine::evmengine::evm::trie {
namespace {

Hash hashOfKey(const Bytes& k) { return crypto::Keccak256Hash(k); }

// Opens an empty state trie over a new memory disk; the flag decides whether the node database
// keeps preimages.
struct fixture {
  explicit fixture(bool preimages) {
    Config cfg{0, "", preimages};
    db = NewDatabaseWithConfig(disk, &cfg);
    st = StateTrie::NewStateTrie(ID{}, db.get()).value();
  }
  // The constructor body uses disk, which is ready by then because member initialisers run first.
  // Members are destroyed in reverse order, so the trie goes before the database it was opened
  // over.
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

  // Commit empties the trie's own key map, so the next GetKey can only be answered by the preimage
  // store.
  auto c = f.st->Commit(false).value();
  // After the commit the key comes from the preimage store, then from disk.
  EXPECT_EQ(f.st->GetKey(hashOfKey(b("foo"))), b("foo"));
  // Update gives the new nodes to the node database and Commit writes them to disk. Both are
  // needed before another database over the same disk can open this root.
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
  // Removing the only key brings the trie back to the root of an empty trie.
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
  // The hash of the raw address bytes is the key under which the account lies, so the lookup by
  // hash must find the same account.
  Hash ah = crypto::Keccak256Hash(addr);
  EXPECT_EQ(f.st->TryGetAccountByHash(ah).value()->Nonce, 7u);
  EXPECT_EQ(f.st->GetKey(ah), addr.Bytes());
  // A value that is not an account fails to decode.
  ASSERT_FALSE(f.st->trie().TryUpdate(ah, Bytes{0x01, 0x02}));
  // The two bytes were put in through the inner trie, past the account encoder. In RLP 0x01 is a
  // one-byte string, whereas an account is a list, so decoding stops with an error.
  EXPECT_FALSE(f.st->TryGetAccount(addr).ok());
  ASSERT_FALSE(f.st->TryDeleteAccount(addr));
  EXPECT_FALSE(f.st->TryGetAccount(addr).value().has_value());
}

TEST(StateTrie, CopyHasItsOwnKeyMemory) {
  fixture f(true);
  ASSERT_FALSE(f.st->TryUpdate(b("before"), b("1")));
  auto cp = f.st->Copy();
  EXPECT_EQ(cp->TryGet(b("before")).value(), b("1"));
  // The value was copied but the key memory was not, so the copy cannot name the key.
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

TEST(StateTrie, NodeIteratorWalksHashedKeysFromAStart) {
  fixture f(true);
  std::map<Bytes, Bytes> want;  // hashed key -> value, ascending
  for (int i = 0; i < 40; ++i) {
    Bytes k = b("key" + std::to_string(i));
    Bytes v = b("value" + std::to_string(i));
    ASSERT_FALSE(f.st->TryUpdate(k, v));
    want[hashOfKey(k).Bytes()] = v;
  }
  auto c = f.st->Commit(false).value();
  ASSERT_FALSE(f.db->Update(*NewWithNodeSet(c.nodes)));
  ASSERT_FALSE(f.db->Commit(c.root, false));
  Config cfg{0, "", true};
  auto reopened = NewDatabaseWithConfig(f.disk, &cfg);
  auto st = StateTrie::NewStateTrie(TrieID(c.root), reopened.get()).value();

  // From the beginning, from a stored key and from a key between two stored
  // keys: every leaf at or after the start, ascending, with its preimage.
  auto second = std::next(want.begin());
  // The first key plus one: after the first key, at or before the second.
  Bytes between = want.begin()->first;
  // Adds one to the hash as a big-endian number. A byte that wraps to zero carries into the one
  // before it, so an ending of 12 ff becomes 13 00, and the loop stops at the first byte that does
  // not wrap.
  for (size_t i = between.size(); i-- > 0;) {
    if (++between[i] != 0) break;
  }
  for (const Bytes& start : {Bytes{}, second->first, between}) {
    auto it = NewIterator(st->NodeIterator(start));
    // The ordered map gives the expected first leaf. The empty start yields all 40 leaves; the
    // other two starts both land on the second key and yield 39.
    auto expect = want.lower_bound(start);
    size_t n = 0;
    while (it->Next()) {
      ASSERT_NE(expect, want.end());
      EXPECT_EQ(it->Key, expect->first);
      EXPECT_EQ(Bytes(it->Value.begin(), it->Value.end()), expect->second);
      // Skipping the five letters of "value" leaves the number, so "value17" must belong to the
      // preimage "key17".
      EXPECT_EQ(st->GetKey(it->Key), b("key" + std::string(expect->second.begin() + 5, expect->second.end())));
      ++expect;
      ++n;
    }
    EXPECT_FALSE(it->Err);
    EXPECT_EQ(expect, want.end());
    EXPECT_EQ(n, size_t(std::distance(want.lower_bound(start), want.end())));
  }
  // An empty state trie yields nothing and no error.
  fixture empty(false);
  auto it = NewIterator(empty.st->NodeIterator({}));
  EXPECT_FALSE(it->Next());
  EXPECT_FALSE(it->Err);
}

// Update and Delete report a failed change to their caller, besides the log.
TEST(StateTrie, FailedUpdateAndDeleteAreReturned) {
  fixture f(false);
  // The 40-byte values make every leaf encoding longer than 31 bytes. Each leaf is thus stored
  // under its own hash and not embedded in its parent, which lets the test remove it.
  for (int i = 0; i < 40; ++i) ASSERT_FALSE(f.st->TryUpdate(b("key" + std::to_string(i)), b(std::string(40, 'v'))));
  auto c = f.st->Commit(false).value();
  ASSERT_FALSE(f.db->Update(*NewWithNodeSet(c.nodes)));
  ASSERT_FALSE(f.db->Commit(c.root, false));
  // Drop every stored node but the root.
  std::vector<Bytes> drop;
  for (auto it = f.disk->NewIterator({}, {}); it->Next();) {
    Bytes k(it->Key().begin(), it->Key().end());
    // Nodes lie under their 32-byte hashes. The root is spared so that the trie can still be
    // opened and fails only when it walks further down.
    if (k.size() == 32 && k != c.root.Bytes()) drop.push_back(k);
  }
  ASSERT_FALSE(drop.empty());
  for (const auto& k : drop) ASSERT_FALSE(f.disk->Delete(k));
  // A new database is needed because the old one may still hold the dropped nodes in memory.
  auto fresh = NewDatabaseWithConfig(f.disk, nullptr);
  auto st = StateTrie::NewStateTrie(TrieID(c.root), fresh.get()).value();
  Error upd = st->Update(b("key7"), b("new"));
  ASSERT_TRUE(upd);
  EXPECT_TRUE(IsMissingNodeError(upd));
  Error del = st->Delete(b("key8"));
  ASSERT_TRUE(del);
  EXPECT_TRUE(IsMissingNodeError(del));
  // The failed calls must leave the trie unchanged, so its root is still the committed one.
  EXPECT_EQ(st->HashRoot(), c.root);
}

TEST(StateTrie, NeedsADatabase) {
  auto r = StateTrie::NewStateTrie(ID{}, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "trie.NewStateTrie called without a database");
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::trie
