/*
 * Tests state images from the hash checks up to rebuilding a state from an image alone. The
 * twoAccounts fixture commits a small state to a memory database, and the tests that use it read
 * that state back by its root. Functions that return an Error are tested with EXPECT_FALSE or
 * ASSERT_FALSE, since a set error converts to true.
 */
#include "vmengine/evmengine/vmchain/image.h"

#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/core/types/hashing.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/evm/trie/trie.h"
#include "vmengine/evmengine/vmchain/vmchain_test.h"

namespace qc::vmengine::evmengine::vmchain {
namespace {

using namespace testing;

Bytes bytesOf(std::initializer_list<uint8_t> v) { return Bytes(v); }

TEST(StateImage, SoundnessAndFingerprint) {
  const Bytes a = bytesOf({1, 2, 3}), b = bytesOf({4, 5});
  StateImage good{{GetHash(a), a}, {GetHash(b), b}};
  EXPECT_TRUE(CheckImageHash(good));
  EXPECT_TRUE(CheckImageHash({}));
  StateImage bad = good;
  Hash wrong = GetHash(a);
  // One flipped bit is enough: the bytes are intact, but they no longer hash to the key they are
  // stored under.
  wrong[0] ^= 1;
  bad[wrong] = a;
  EXPECT_FALSE(CheckImageHash(bad));
  bad.erase(wrong);
  // Writes the same bytes to a key that is already there, so the image equals good again.
  bad[GetHash(a)] = a;
  EXPECT_TRUE(CheckImageHash(bad));

  // The fingerprint covers the keys only, in ascending order.
  StateImage sameKeys{{GetHash(a), b}, {GetHash(b), a}};
  // The swapped values make sameKeys unsound, yet its fingerprint matches.
  EXPECT_EQ(GetImageKeyHash(good), GetImageKeyHash(sameKeys));
  // Which of the two hashes is smaller is not known beforehand, so they are sorted to match the
  // map's order.
  Hash lo = std::min(GetHash(a), GetHash(b)), hi = std::max(GetHash(a), GetHash(b));
  EXPECT_EQ(GetImageKeyHash(good), evm::crypto::Keccak256Hash(lo, hi));
  EXPECT_NE(GetImageKeyHash(good), GetImageKeyHash({{GetHash(a), a}}));
  EXPECT_EQ(GetImageKeyHash({}), evm::core::types::EmptyCodeHash);  // Keccak-256 of no input
}

TEST(StateImage, PutDB) {
  auto db = evm::rawdb::NewMemoryDatabase();
  EXPECT_FALSE(PutDB(*db, {}));
  const Bytes a = bytesOf({9, 9});
  ASSERT_FALSE(PutDB(*db, {{GetHash(a), a}}));
  auto v = db->Get(GetHash(a));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, a);
}

// A state with a plain account and a contract with storage and code.
struct twoAccounts {
  std::shared_ptr<evm::ethdb::Database> db = evm::rawdb::NewMemoryDatabase();
  Address plain = EvmAddr(0xa1);
  Address contract = EvmAddr(0xc1);
  Bytes code = bytesOf({0x60, 0x01, 0x00});
  Hash root;

  // Uses EXPECT checks because the fatal ASSERT ones return from the function, which a constructor
  // does not allow.
  twoAccounts() {
    auto cache = evm::core::state::NewDatabaseWithNodeDB(db, newNodeDatabase(db));
    auto st = evm::core::state::StateDB::New(Hash{}, cache, nullptr).value();
    st->AddBalance(plain, BigInt(5));
    st->SetCode(contract, code);
    // Starts at 1 because a slot set to zero is not stored. Twenty slots need branch nodes, so the
    // storage trie has more than its root. The number goes in the last byte of the key but the
    // first byte of the value.
    for (uint8_t i = 1; i <= 20; ++i) {
      Hash k{}, v{};
      k[31] = i;
      v[0] = i;
      st->SetState(contract, k, v);
    }
    root = st->Commit(true).value();
    // StateDB's Commit leaves the new nodes in the trie database's memory; this second commit
    // writes them to db, where the tests read them.
    EXPECT_FALSE(cache->TrieDB()->Commit(root, false));
    // The code also under its bare hash, where the image reads it.
    EXPECT_FALSE(db->Put(GetHash(code), code));
  }
};

TEST(StateImage, AccountsTrie) {
  twoAccounts s;
  StateImage image;
  auto roots = GetAccountsTrie(s.db, s.root, &image);
  ASSERT_TRUE(roots.ok()) << roots.error().text();
  ASSERT_EQ(roots->size(), 2u);
  // The map is keyed by the hash of the address, so the lookup hashes it first. An account without
  // storage is listed too, with the empty trie's root.
  EXPECT_EQ(roots->at(GetHash(s.plain)), evm::trie::emptyRoot());
  const Hash storageRoot = roots->at(GetHash(s.contract));
  EXPECT_NE(storageRoot, evm::trie::emptyRoot());
  // The storage root node and the code; nothing for the empty storage.
  EXPECT_EQ(image.size(), 2u);
  EXPECT_TRUE(image.count(storageRoot));
  EXPECT_EQ(image.at(GetHash(s.code)), s.code);
  EXPECT_TRUE(CheckImageHash(image));

  // Without an image only the root map is built.
  EXPECT_TRUE(GetAccountsTrie(s.db, s.root, nullptr).ok());
  Hash unknown{};
  unknown[0] = 0x5a;
  // The root node itself is absent, so opening the trie fails before any walk begins.
  EXPECT_FALSE(GetAccountsTrie(s.db, unknown, nullptr).ok());
}

TEST(StateImage, FullImageRebuildsTheState) {
  twoAccounts s;
  auto image = CollectTrieFull(s.db, s.root);
  ASSERT_TRUE(image.ok()) << image.error().text();
  EXPECT_TRUE(CheckImageHash(*image));

  // The image alone holds the whole state: a fresh database opens it.
  auto fresh = evm::rawdb::NewMemoryDatabase();
  // Nothing else is written to fresh, so whatever is read below came from the image.
  ASSERT_FALSE(PutDB(*fresh, *image));
  auto cache = evm::core::state::NewDatabaseWithNodeDB(fresh, newNodeDatabase(fresh));
  auto st = evm::core::state::StateDB::New(s.root, cache, nullptr);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ((*st)->GetBalance(s.plain), BigInt(5));
  EXPECT_EQ((*st)->GetCode(s.contract), s.code);
  for (uint8_t i = 1; i <= 20; ++i) {
    Hash k{};
    k[31] = i;
    EXPECT_EQ((*st)->GetState(s.contract, k)[0], i);
  }
  // The getters return a plain value even when a node cannot be loaded and keep the failure in the
  // state, so it is asked for after the reads.
  EXPECT_FALSE((*st)->Error()) << (*st)->Error().text();
}

TEST(StateImage, OneLeafAccountTrie) {
  auto db = evm::rawdb::NewMemoryDatabase();
  auto cache = evm::core::state::NewDatabaseWithNodeDB(db, newNodeDatabase(db));
  auto st = evm::core::state::StateDB::New(Hash{}, cache, nullptr).value();
  // The balance keeps the account from being empty; Commit(true) would otherwise delete it and
  // leave no leaf.
  st->AddBalance(EvmAddr(1), BigInt(1));
  const Hash root = st->Commit(true).value();
  ASSERT_FALSE(cache->TrieDB()->Commit(root, false));
  auto image = CollectTrieFull(db, root);
  ASSERT_TRUE(image.ok());
  // A single account makes the root itself the leaf. With no storage and no code, the image gains
  // nothing more.
  ASSERT_EQ(image->size(), 1u);
  EXPECT_TRUE(image->count(root));
  EXPECT_TRUE(CheckImageHash(*image));
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmchain
