#include <gtest/gtest.h>

#include <map>

#include "vmengine/evmengine/evm/core/state/maptrie_test.h"
#include "vmengine/evmengine/evm/core/state/statedb.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/trie/database.h"
#include "vmengine/evmengine/evm/trie/iterator.h"

namespace qc::vmengine::evmengine::evm::core::state {
namespace {

using testing::addr;
using testing::h;

std::shared_ptr<Database> nodeDatabase(bool preimages) {
  trie::Config cfg;
  cfg.Preimages = preimages;
  return state::NewDatabaseWithConfig(rawdb::NewMemoryDatabase(), &cfg);
}

std::map<Hash, Hash> collect(StateDB& s, const Address& a, qc::Error* err = nullptr) {
  std::map<Hash, Hash> out;
  qc::Error e = s.ForEachStorage(a, [&](const Hash& k, const Hash& v) {
    out[k] = v;
    return true;
  });
  if (err) *err = e;
  else EXPECT_FALSE(e) << e.text();
  return out;
}

// Three slots of one contract committed, then read back from a world state
// opened at the committed root, so every node comes from the node database.
struct Committed {
  std::shared_ptr<Database> db;
  Hash root{};
  std::map<Hash, Hash> slots{{h(1), h(0x11)}, {h(2), h(0x22)}, {h(3), h(0x33)}};
};

Committed commitSlots(bool preimages) {
  Committed c;
  c.db = nodeDatabase(preimages);
  auto s = StateDB::New(types::EmptyRootHash, c.db, nullptr).value();
  for (const auto& [k, v] : c.slots) s->SetState(addr(1), k, v);
  s->SetNonce(addr(1), 1);
  auto root = s->Commit(true);
  EXPECT_TRUE(root.ok()) << root.error().text();
  c.root = *root;
  return c;
}

TEST(ForEachStorage, WalksCommittedStorageWithPreimages) {
  Committed c = commitSlots(true);
  auto s = StateDB::New(c.root, c.db, nullptr).value();
  EXPECT_EQ(collect(*s, addr(1)), c.slots);
}

TEST(ForEachStorage, CommittedToDiskAndReopened) {
  Committed c = commitSlots(true);
  ASSERT_FALSE(c.db->TrieDB()->Commit(c.root, false));
  auto s = StateDB::New(c.root, c.db, nullptr).value();
  EXPECT_EQ(collect(*s, addr(1)), c.slots);
}

TEST(ForEachStorage, WithoutPreimagesKeysAreZero) {
  Committed c = commitSlots(false);
  auto s = StateDB::New(c.root, c.db, nullptr).value();
  std::vector<Hash> values;
  ASSERT_FALSE(s->ForEachStorage(addr(1), [&](const Hash& k, const Hash& v) {
    EXPECT_EQ(k, Hash{});
    values.push_back(v);
    return true;
  }));
  EXPECT_EQ(values.size(), 3u);
}

TEST(ForEachStorage, SameStateAfterCommit) {
  auto db = nodeDatabase(true);
  auto s = StateDB::New(types::EmptyRootHash, db, nullptr).value();
  s->SetState(addr(1), h(1), h(0x11));
  s->SetState(addr(1), h(2), h(0x22));
  s->SetNonce(addr(1), 1);
  ASSERT_TRUE(s->Commit(true).ok());
  EXPECT_EQ(collect(*s, addr(1)), (std::map<Hash, Hash>{{h(1), h(0x11)}, {h(2), h(0x22)}}));
}

// An account with storage but no nonce, balance or code is empty: a commit
// that deletes empty objects drops it, storage and all, so nothing is left to
// walk and no error is due. This is what a walk "finding no leaves" after a
// commit meets when the contract was set up with slots only.
TEST(ForEachStorage, EmptyAccountIsGoneAfterCommitDeletingEmpties) {
  auto db = nodeDatabase(true);
  auto s = StateDB::New(types::EmptyRootHash, db, nullptr).value();
  s->SetState(addr(1), h(1), h(0x11));
  auto root = s->Commit(true);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(*root, types::EmptyRootHash);
  EXPECT_TRUE(collect(*s, addr(1)).empty());

  auto kept = StateDB::New(types::EmptyRootHash, db, nullptr).value();
  kept->SetState(addr(1), h(1), h(0x11));
  auto keptRoot = kept->Commit(false);
  ASSERT_TRUE(keptRoot.ok());
  auto reopened = StateDB::New(*keptRoot, db, nullptr).value();
  EXPECT_EQ(collect(*reopened, addr(1)), (std::map<Hash, Hash>{{h(1), h(0x11)}}));
}

TEST(ForEachStorage, DirtyValuesWinAndOnlyTrieSlotsAreVisited) {
  Committed c = commitSlots(true);
  auto s = StateDB::New(c.root, c.db, nullptr).value();
  s->SetState(addr(1), h(2), h(0x99));
  s->SetState(addr(1), h(7), h(0x77));  // not in the trie yet: not visited
  auto got = collect(*s, addr(1));
  auto want = c.slots;
  want[h(2)] = h(0x99);
  EXPECT_EQ(got, want);
}

TEST(ForEachStorage, StopsWhenCallbackSaysSo) {
  Committed c = commitSlots(true);
  auto s = StateDB::New(c.root, c.db, nullptr).value();
  int calls = 0;
  EXPECT_FALSE(s->ForEachStorage(addr(1), [&](const Hash&, const Hash&) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

TEST(ForEachStorage, AbsentAccountIsNoError) {
  Committed c = commitSlots(true);
  auto s = StateDB::New(c.root, c.db, nullptr).value();
  int calls = 0;
  EXPECT_FALSE(s->ForEachStorage(addr(9), [&](const Hash&, const Hash&) { return ++calls, true; }));
  EXPECT_EQ(calls, 0);
}

TEST(ForEachStorage, MissingNodeIsAnError) {
  Committed c = commitSlots(true);
  ASSERT_FALSE(c.db->TrieDB()->Commit(c.root, false));
  // Remove the stored nodes below the storage root: the walk must fail
  // instead of ending as if the trie were complete.
  auto s0 = StateDB::New(c.root, c.db, nullptr).value();
  auto st = s0->StorageTrie(addr(1)).value();
  const Hash storageRoot = st->Hash();
  std::vector<Hash> below;
  for (auto it = st->NodeIterator({}); it->Next(true);) {
    if (it->Hash() != Hash{} && it->Hash() != storageRoot) below.push_back(it->Hash());
  }
  ASSERT_FALSE(below.empty());
  for (const Hash& n : below) ASSERT_FALSE(c.db->DiskDB()->Delete(n));
  auto s = StateDB::New(c.root, c.db, nullptr).value();
  qc::Error err;
  collect(*s, addr(1), &err);
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::core::state
