/*
 * Tests StateDB commits end to end on an in-memory store, with roots compared to ones built
 * separately from a plain map. The fixture fills that map, writeModel replays it into the state,
 * and modelRoot hashes it with bare tries, so both sides must agree on key hashing and value
 * encoding. Later changes have to be made to the state and to the map alike, or the roots part.
 * Further tests cover proofs, the snapshot tree, copies and the code caches.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/core/state/maptrie_test.h"
#include "vmengine/evmengine/evm/core/state/snapshot/tree.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"
#include "vmengine/evmengine/evm/ethdb/memorydb/memorydb.h"
#include "vmengine/evmengine/evm/trie/database.h"
#include "vmengine/evmengine/evm/trie/proof.h"
#include "vmengine/evmengine/evm/trie/trie.h"

namespace qc::vmengine::evmengine::evm::core::state {
namespace {

using ::testing::HasSubstr;
using testing::addr;
using testing::h;

// Gives a distinct value per account and slot: slotValue(4, 2) ends in the bytes 04 03. The + 1
// keeps the last byte from being zero for slot 0; an all-zero value would mean a cleared slot.
Hash slotValue(uint8_t a, uint8_t s) {
  Hash v{};
  v[30] = a;
  v[31] = static_cast<uint8_t>(s + 1);
  return v;
}

// Expected contents of one account; std::map keeps the slots unique, and their order does not
// affect the trie root.
struct ModelAccount {
  uint64_t nonce;
  BigInt balance;
  Bytes code;
  std::map<Hash, Hash> slots;
};

// The root of the same contents built directly with the plain trie.
Hash modelRoot(const std::map<Address, ModelAccount>& accounts) {
  auto top = trie::Trie::NewEmptyOverNothing();
  for (const auto& [a, acc] : accounts) {
    auto st = trie::Trie::NewEmptyOverNothing();
    for (const auto& [k, v] : acc.slots) {
      // Storage holds the value without leading zeroes, RLP encoded: slotValue(4, 2) is trimmed to
      // 04 03 and stored as 82 04 03. Encoding all 32 bytes would give another root.
      auto trimmed = common::TrimLeftZeroes(std::span<const uint8_t>(v.data(), v.size()));
      auto enc = rlp::EncodeToBytes(Bytes(trimmed.begin(), trimmed.end()));
      // The plain trie does not hash its keys, so the model does it here and again for the address
      // below.
      EXPECT_FALSE(st->TryUpdate(crypto::Keccak256(k), *enc));
    }
    StateAccount sa;
    sa.Nonce = acc.nonce;
    sa.Balance = acc.balance;
    // The storage root is part of the account record, so the slots must all be in before the
    // account is encoded.
    sa.Root = st->HashRoot();
    sa.CodeHash = crypto::Keccak256(acc.code);
    auto enc = rlp::EncodeToBytes(sa);
    EXPECT_FALSE(top->TryUpdate(crypto::Keccak256(a), *enc));
  }
  return top->HashRoot();
}

// Checks a proof (node encodings, root first) against root through the trie's proof walker.
Bytes proven(const Hash& root, const std::vector<Bytes>& proof, const Hash& path) {
  auto db = ethdb::memorydb::New();
  // Nodes go in under their own hash, so the walk from root finds only nodes that really hash to
  // what their parent names.
  for (const auto& n : proof) EXPECT_FALSE(db->Put(crypto::Keccak256(n), n));
  // The final true allows a proof of absence: the walk then succeeds with an empty value instead
  // of an error.
  auto r = trie::proofToPath(root, trie::Node(), std::span<const uint8_t>(path.data(), path.size()), db.get(), true);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? r->value : Bytes{};
}

class CommitTest : public ::testing::Test {
 protected:
  // Builds accounts 1 to 6. Account 4, for example, has nonce 4, balance 4000, code 60 04 00 and
  // the four slots h(0) to h(3); odd accounts have no code, which covers both cases.
  void SetUp() override {
    disk = rawdb::NewMemoryDatabase();
    sdb = NewDatabase(disk);
    auto s = StateDB::New(Hash{}, sdb, nullptr);
    ASSERT_TRUE(s.ok());
    state = std::move(*s);
    for (uint8_t i = 1; i <= 6; i++) {
      ModelAccount m{i, BigInt(1000 * i), {}, {}};
      if (i % 2 == 0) m.code = Bytes{0x60, i, 0x00};
      for (uint8_t k = 0; k < i; k++) m.slots[h(k)] = slotValue(i, k);
      model[addr(i)] = m;
    }
  }
  // Replays the model into the state without committing; tests add their own changes before or
  // after.
  void writeModel() {
    for (const auto& [a, m] : model) {
      state->SetNonce(a, m.nonce);
      state->SetBalance(a, m.balance);
      if (!m.code.empty()) state->SetCode(a, m.code);
      for (const auto& [k, v] : m.slots) state->SetState(a, k, v);
    }
  }
  std::shared_ptr<ethdb::Database> disk;
  std::shared_ptr<Database> sdb;
  std::unique_ptr<StateDB> state;
  std::map<Address, ModelAccount> model;
};

TEST_F(CommitTest, RootMatchesIndependentModelAndSecondCommitWritesNothing) {
  writeModel();
  // A slot written and then cleared in the same block does not reach the trie.
  state->SetState(addr(1), h(9), h(9));
  // The model is left without this slot, so the root comparison fails if any trace of it gets into
  // the trie.
  state->SetState(addr(1), h(9), Hash{});
  auto root = state->Commit(true);
  ASSERT_TRUE(root.ok()) << root.error().text();
  EXPECT_EQ(*root, modelRoot(model));
  EXPECT_EQ(state->originalRoot, *root);
  for (const auto& [a, m] : model) {
    if (!m.code.empty()) { EXPECT_EQ(rawdb::ReadCode(*disk, crypto::Keccak256Hash(m.code)), m.code); }
  }

  // The node count is taken after the first commit; an equal count after the second shows that an
  // unchanged state adds no nodes.
  const size_t dirtyNodes = sdb->TrieDB()->Nodes().size();
  auto again = state->Commit(true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *root);
  EXPECT_EQ(sdb->TrieDB()->Nodes().size(), dirtyNodes);

  // A fresh state over the node database reads everything back.
  auto reopened = StateDB::New(*root, sdb, nullptr);
  ASSERT_TRUE(reopened.ok());
  for (const auto& [a, m] : model) {
    EXPECT_EQ((*reopened)->GetNonce(a), m.nonce);
    EXPECT_EQ((*reopened)->GetBalance(a), m.balance);
    EXPECT_EQ((*reopened)->GetCode(a), m.code);
    for (const auto& [k, v] : m.slots) EXPECT_EQ((*reopened)->GetState(a, k), v);
  }
  EXPECT_FALSE((*reopened)->Error());

  // Later changes: delete a slot, self-destruct an account, empty one away.
  (*reopened)->SetState(addr(3), h(0), Hash{});
  // From here the model is edited by hand next to each state change. Account 40 is not added to
  // it, so matching roots also prove that the empty account was dropped.
  model[addr(3)].slots.erase(h(0));
  EXPECT_TRUE((*reopened)->Suicide(addr(5)));
  model.erase(addr(5));
  (*reopened)->CreateAccount(addr(40));  // empty: removed by deleteEmptyObjects
  auto root2 = (*reopened)->Commit(true);
  ASSERT_TRUE(root2.ok()) << root2.error().text();
  EXPECT_EQ(*root2, modelRoot(model));
  EXPECT_FALSE((*reopened)->Exist(addr(5)));
}

TEST_F(CommitTest, EmptyStateCommitsToTheEmptyRoot) {
  auto root = state->Commit(true);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(*root, emptyRoot());
  EXPECT_TRUE(sdb->TrieDB()->Nodes().size() <= 1);
}

// The copy is taken after Finalise, between transactions. Both states then commit over the same
// database, and the earlier commit of one must not alter the root of the other.
TEST_F(CommitTest, CopyBetweenTransactionsCommitsToTheSameRoot) {
  writeModel();
  state->Finalise(true);
  auto copy = state->Copy();
  auto a = state->Commit(true);
  auto b = copy->Commit(true);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
}

TEST_F(CommitTest, ProofsVerifyAgainstTheRoot) {
  writeModel();
  auto root = state->Commit(true);
  ASSERT_TRUE(root.ok());

  const Address a = addr(4);
  auto proof = state->GetProof(a);
  ASSERT_TRUE(proof.ok());
  ASSERT_FALSE(proof->empty());
  // The proof walker takes the hashed path, while GetProof takes the plain address.
  Bytes leaf = proven(*root, *proof, crypto::Keccak256Hash(a));
  StateAccount acc;
  // DecodeBytes returns an error value, so false means success. The decoded storage root is what
  // the slot proof is checked against further down, which links the slot to the state root.
  ASSERT_FALSE(rlp::DecodeBytes(leaf, &acc));
  EXPECT_EQ(acc.Nonce, 4u);

  auto absent = state->GetProof(addr(77));
  ASSERT_TRUE(absent.ok());
  // Absence still needs nodes: they show where the path to the missing account ends.
  EXPECT_FALSE(absent->empty());
  EXPECT_TRUE(proven(*root, *absent, crypto::Keccak256Hash(addr(77))).empty());

  auto sp = state->GetStorageProof(a, h(2));
  ASSERT_TRUE(sp.ok());
  Bytes slot = proven(acc.Root, *sp, crypto::Keccak256Hash(h(2)));
  auto split = rlp::Split(slot);
  EXPECT_EQ(common::BytesToHash(split.content), slotValue(4, 2));

  auto none = state->GetStorageProof(addr(77), h(1));
  // With no account there is no storage root to prove against, so this is an error and not an
  // empty proof.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "storage trie for requested address does not exist");
}

TEST_F(CommitTest, SnapshotTreeFollowsCommitsAndServesReads) {
  auto tree = std::make_shared<snapshot::Tree>(snapshot::Config{}, disk, nullptr, emptyRoot());
  auto s = StateDB::New(emptyRoot(), sdb, tree);
  ASSERT_TRUE(s.ok());
  state = std::move(*s);
  ASSERT_TRUE(state->snap);
  writeModel();
  auto root = state->Commit(true);
  ASSERT_TRUE(root.ok()) << root.error().text();
  EXPECT_EQ(*root, modelRoot(model));
  // The commit lets go of the layer of the old root, so snapshot reads on the new root need a
  // newly opened state.
  EXPECT_FALSE(state->snap);
  auto layer = tree->Snapshot(*root);
  ASSERT_TRUE(layer);
  const Address a = addr(4);
  // Snapshot layers are keyed by hashed address and hashed slot, unlike StateDB, which takes plain
  // ones.
  const Hash ah = crypto::Keccak256Hash(a);
  auto acc = layer->Account(ah);
  ASSERT_TRUE(acc.ok());
  ASSERT_TRUE(acc->has_value());
  EXPECT_EQ((*acc)->Nonce, 4u);
  auto slot = layer->Storage(ah, crypto::Keccak256Hash(h(1)));
  ASSERT_TRUE(slot.ok());
  // The layer keeps slots in their RLP form, so the header is split off before comparing.
  EXPECT_EQ(common::BytesToHash(rlp::Split(*slot).content), slotValue(4, 1));

  // A state opened on the new root reads through the snapshot layer.
  auto next = StateDB::New(*root, sdb, tree);
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE((*next)->snap);
  EXPECT_EQ((*next)->GetNonce(a), 4u);
  EXPECT_EQ((*next)->GetState(a, h(1)), slotValue(4, 1));
  (*next)->Suicide(a);
  model.erase(a);
  auto root2 = (*next)->Commit(true);
  ASSERT_TRUE(root2.ok());
  EXPECT_EQ(*root2, modelRoot(model));
  auto gone = tree->Snapshot(*root2)->Account(ah);
  ASSERT_TRUE(gone.ok());
  // A destroyed account reads as a successful lookup with no value, not as an error.
  EXPECT_FALSE(gone->has_value());
}

TEST(CodeCaches, LookupsAndSizes) {
  auto disk = rawdb::NewMemoryDatabase();
  auto sdb = NewDatabase(disk);
  const Bytes code{1, 2, 3, 4};
  const Hash ch = crypto::Keccak256Hash(code);
  // Only under the bare hash: found by ContractCode, not with the prefix.
  ASSERT_FALSE(disk->Put(ch.Bytes(), code));
  // The prefixed lookup has to come first: ContractCode fills the cache that both lookups share.
  EXPECT_FALSE(ContractCodeWithPrefix(*sdb, Hash{}, ch).ok());
  auto c = sdb->ContractCode(Hash{}, ch);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, code);
  // With the record gone from the store, the size 4 can only come from the cache.
  ASSERT_FALSE(disk->Delete(ch.Bytes()));
  EXPECT_EQ(*sdb->ContractCodeSize(Hash{}, ch), 4);  // from the size cache

  const Hash missing = h(5);
  auto n = sdb->ContractCodeSize(Hash{}, missing);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "not found");
  // An empty record counts as not found, the same as a missing one.
  ASSERT_FALSE(disk->Put(rawdb::codeKey(h(6)), Bytes{}));
  EXPECT_FALSE(sdb->ContractCode(Hash{}, h(6)).ok());

  auto t = sdb->OpenTrie(emptyRoot());
  ASSERT_TRUE(t.ok());
  ASSERT_FALSE((*t)->TryUpdate(h(1), Bytes{1}));
  auto cp = sdb->CopyTrie(**t);
  ASSERT_FALSE(cp->TryUpdate(h(2), Bytes{2}));
  // The copy holds both keys and the source only the first; equal hashes would mean that the two
  // share their updates.
  EXPECT_NE(cp->Hash(), (*t)->Hash());
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::core::state
