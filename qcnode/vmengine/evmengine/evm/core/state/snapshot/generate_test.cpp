/*
 * Runs generation over small states in memory and checks the layer's marker, the stored progress
 * record and the number of flat entries left. The fixture commits eight accounts, four of them
 * with five slots, to a trie database; a test then prepares flat entries or failures, starts a run
 * through a Tree, and waits or stops before it looks at the result. A settled task has done its
 * work but still waits for a stop request, which several tests depend on. The last test checks
 * increaseKey alone.
 */
#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/core/rawdb/accessors.h"
#include "vmengine/evmengine/evm/core/rawdb/schema.h"
#include "vmengine/evmengine/evm/core/state/snapshot/flakystore_test.h"
#include "vmengine/evmengine/evm/core/state/snapshot/generate.h"
#include "vmengine/evmengine/evm/core/state/snapshot/tree.h"
#include "vmengine/evmengine/evm/rlp/rlp.h"
#include "vmengine/evmengine/evm/trie/database.h"
#include "vmengine/evmengine/evm/trie/trie.h"

namespace qc::vmengine::evmengine::evm::core::state::snapshot {
namespace {

// Mirror of the stored progress record, for decoding it here. An RLP list carries no field names,
// so the fields must be listed in the order in which they are written.
struct progress {
  bool Wiping = false;
  bool Done = false;
  Bytes Marker;
  uint64_t Accounts = 0, Slots = 0, Storage = 0;
  static constexpr const char* kRlpName = "progress";
  static auto RlpFields() {
    return std::make_tuple(rlp::F("Wiping", &progress::Wiping), rlp::F("Done", &progress::Done),
                           rlp::F("Marker", &progress::Marker), rlp::F("Accounts", &progress::Accounts),
                           rlp::F("Slots", &progress::Slots), rlp::F("Storage", &progress::Storage));
  }
};

// Encodes account number and slot number as a two-byte string, so each slot has its own value: (2,
// 3) gives 0x82 0x02 0x03.
Bytes slotValue(uint8_t i, uint8_t s) { return *rlp::EncodeToBytes(Bytes{i, s}); }

// A state committed to the trie node database: accounts 0x10, 0x20, ...,
// every other one with storage. The flat entries are left to each test.
class GenerateTest : public ::testing::Test {
 public:
  void SetUp() override {
    triedb = trie::NewDatabase(store);
    auto merged = trie::NewMergedNodeSet();
    trie::Trie accounts;
    for (uint8_t i = 1; i <= kAccounts; i++) {
      const Hash acc = hh(i * 0x10);
      Hash sroot = emptyRoot();
      // Accounts 0x20, 0x40, 0x60 and 0x80 get storage; the others keep the empty root.
      if (i % 2 == 0) {
        trie::Trie st;
        // The account number is the last byte of the slot hash, so no two accounts share a slot
        // hash.
        for (uint8_t s = 1; s <= 5; s++) ASSERT_FALSE(st.Update(ByteView(hh(s, i).data(), 32), slotValue(i, s)));
        auto c = st.Commit(false);
        ASSERT_TRUE(c.ok());
        sroot = c->root;
        // Ties the storage nodes to their account before merging; generation later opens the
        // storage trie by account hash and root.
        c->nodes->owner = acc;
        ASSERT_FALSE(merged->Merge(c->nodes));
      }
      // The slim form is kept for the flat entries, while the trie gets the full form of the same
      // account.
      slims[acc] = SlimAccountRLP(i, BigInt(uint64_t{i} * 7), sroot, emptyCode().Bytes());
      ASSERT_FALSE(accounts.Update(ByteView(acc.data(), 32), *FullAccountRLP(slims[acc])));
    }
    auto c = accounts.Commit(false);
    ASSERT_TRUE(c.ok());
    root = c->root;
    ASSERT_FALSE(merged->Merge(c->nodes));
    ASSERT_FALSE(triedb->Update(*merged));
    ASSERT_FALSE(triedb->Commit(root, false));
  }
  void writeCorrectFlatState() {
    for (const auto& [acc, slim] : slims) {
      ASSERT_FALSE(rawdb::WriteAccountSnapshot(*store, acc, slim));
      // Recovers the account number from its hash: 0x40 / 0x10 = 4, which is even and so has
      // slots.
      const uint8_t i = acc[0] / 0x10;
      if (i % 2 == 0) {
        for (uint8_t s = 1; s <= 5; s++) ASSERT_FALSE(rawdb::WriteStorageSnapshot(*store, acc, hh(s, i), slotValue(i, s)));
      }
    }
  }
  // Runs generation through the tree and waits until it settles.
  std::shared_ptr<diskLayer> generateAll(Tree& tree) {
    EXPECT_FALSE(tree.Rebuild(root));
    auto dl = std::dynamic_pointer_cast<diskLayer>(tree.Snapshot(root));
    EXPECT_TRUE(dl);
    // Rebuild returns while the task is still running; marker and record are final only after this
    // wait.
    dl->genAbort()->Wait();
    return dl;
  }
  progress record() {
    progress p;
    // The length 17 leaves out the terminating zero. If the record is missing, the test fails and
    // the default values are returned, with Done false.
    auto blob = store->Get(ByteView(reinterpret_cast<const uint8_t*>("SnapshotGenerator"), 17));
    EXPECT_TRUE(blob.ok());
    if (blob.ok()) { EXPECT_FALSE(rlp::DecodeBytes(*blob, &p)); }
    return p;
  }
  size_t countPrefix(char prefix) {
    // Reads the inner store directly, so the failure switches have no effect. It counts every key
    // that begins with this byte, whatever its length.
    auto it = store->inner->NewIterator(Bytes{static_cast<uint8_t>(prefix)}, {});
    size_t n = 0;
    while (it->Next()) n++;
    it->Release();
    return n;
  }

  static constexpr uint8_t kAccounts = 8;
  std::shared_ptr<flakyStore> store = std::make_shared<flakyStore>();
  std::shared_ptr<trie::Database> triedb;
  std::map<Hash, Bytes> slims;
  Hash root{};
};

TEST_F(GenerateTest, EmptyCorrectAndCorruptedStoresEndDoneAndVerify) {
  struct Case {
    const char* name;
    std::function<void(GenerateTest&)> prepare;
  };
  std::vector<Case> cases{
      {"empty store", [](GenerateTest&) {}},
      {"correct store", [](GenerateTest& t) { t.writeCorrectFlatState(); }},
      {"corrupted store",
       [](GenerateTest& t) {
         t.writeCorrectFlatState();
         auto& s = *t.store;
         // A changed account, an undecodable one, an account not in the trie
         // with storage, dangling storage past the last account, a lost slot
         // and a changed one, and storage under an account without any.
         ASSERT_FALSE(rawdb::WriteAccountSnapshot(s, hh(0x20), SlimAccountRLP(99, BigInt(1), emptyRoot(), emptyCode().Bytes())));
         // The list header announces two bytes but one follows, so decoding fails; the entry has
         // to be replaced from the trie.
         ASSERT_FALSE(rawdb::WriteAccountSnapshot(s, hh(0x30), Bytes{0xc2, 0x01}));
         ASSERT_FALSE(rawdb::WriteAccountSnapshot(s, hh(0x15), SlimAccountRLP(5, BigInt(5), emptyRoot(), emptyCode().Bytes())));
         ASSERT_FALSE(rawdb::WriteStorageSnapshot(s, hh(0x15), hh(1), Bytes{0x01}));
         // No account follows this hash, so the final sweep after the account walk has to remove
         // it.
         ASSERT_FALSE(rawdb::WriteStorageSnapshot(s, hh(0xf0), hh(1), Bytes{0x01}));
         // This is slot 3 of account 4, which the storage walk has to create again.
         ASSERT_FALSE(rawdb::DeleteStorageSnapshot(s, hh(0x40), hh(3, 4)));
         ASSERT_FALSE(rawdb::WriteStorageSnapshot(s, hh(0x60), hh(2, 6), Bytes{0x09}));
         // Account 0x10 has the empty storage root, so no storage walk takes place and the slot is
         // removed directly.
         ASSERT_FALSE(rawdb::WriteStorageSnapshot(s, hh(0x10), hh(7), Bytes{0x01}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Commits the state again to the current store. The end of each round installs a new store, so
    // no flat entries pass from one case to the next.
    SetUp();
    c.prepare(*this);
    Tree tree(Config{}, store, triedb, hh(0xaa));
    auto dl = generateAll(tree);
    EXPECT_FALSE(dl->genMarker().has_value());
    auto p = record();
    EXPECT_TRUE(p.Done);
    EXPECT_TRUE(p.Marker.empty());
    EXPECT_EQ(p.Accounts, kAccounts);
    // Four accounts with five slots make 20. The same number of storage keys must remain below, so
    // extra slots would show as well as lost ones.
    EXPECT_EQ(p.Slots, 5u * (kAccounts / 2));
    EXPECT_EQ(countPrefix('a'), kAccounts);
    EXPECT_EQ(countPrefix('o'), 5u * (kAccounts / 2));
    Error err = tree.Verify(root);
    EXPECT_FALSE(err) << err.text();
    store = std::make_shared<flakyStore>();
  }
}

TEST_F(GenerateTest, StopAfterJournalReturnsAtOnce) {
  Tree tree(Config{}, store, triedb, hh(0xaa));
  auto dl = generateAll(tree);
  auto gen = dl->genAbort();
  // Generation has settled, but the task has not answered yet and so still counts as live.
  ASSERT_TRUE(gen->live());
  // Journalling stops the finished task; every later stop finds no task.
  ASSERT_TRUE(tree.Journal(root).ok());
  EXPECT_FALSE(gen->live());
  EXPECT_EQ(gen->Stop(), nullptr);
  EXPECT_FALSE(tree.Disable());
}

TEST_F(GenerateTest, StoppedRunHandsBackStatisticsAndResumes) {
  Tree tree(Config{}, store, triedb, hh(0xaa));
  ASSERT_FALSE(tree.Rebuild(root));
  auto dl = std::dynamic_pointer_cast<diskLayer>(tree.Snapshot(root));
  auto stats = dl->genAbort()->Stop();  // wherever the task is, it answers
  auto marker = dl->genMarker();
  // The task may have completed before the request came; then there is no marker and nothing to
  // resume.
  if (marker) {
    // An unfinished run must hand back its statistics, which the second run continues.
    ASSERT_TRUE(stats);
    // Resume from the recorded position on a fresh layer of the same store.
    auto next = std::make_shared<diskLayer>(store, triedb, std::make_shared<cleanCache>(1 << 20), root, marker);
    startGeneration(next, stats);
    next->genAbort()->Wait();
    EXPECT_FALSE(next->genMarker().has_value());
    // A null answer is the sign of a completed run.
    EXPECT_EQ(next->genAbort()->Stop(), nullptr);
  }
  // Holds whichever side won the race: either the run finished and recorded it, or it left a
  // marker.
  EXPECT_TRUE(record().Done || marker.has_value());
}

TEST_F(GenerateTest, FailedIntermediateWriteStopsTheRun) {
  writeCorrectFlatState();
  // Dangling storage of an account that exists nowhere: enough deletions to
  // write the batch early, and that first write is refused.
  for (int s = 0; s < 1700; s++) {
    // Spreads the counter over first and last byte, which gives 1700 distinct slots: s = 1699 is
    // 0x06a3 and becomes hh(0x06, 0xa3). Their 65-byte keys come to 110,500 bytes of deletions.
    Hash slot = hh(static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s));
    ASSERT_FALSE(rawdb::WriteStorageSnapshot(*store, hh(0x15), slot, Bytes{0x01}));
  }
  // Batch writes made during setup must not count towards the one that is to fail.
  store->writes = 0;
  // The store compares for equality, so just this one write is refused and the later run succeeds
  // without resetting the switch.
  store->failWriteAt = 2;  // the first is the initial progress record
  Tree tree(Config{}, store, triedb, hh(0xaa));
  ASSERT_FALSE(tree.Rebuild(root));
  auto dl = std::dynamic_pointer_cast<diskLayer>(tree.Snapshot(root));
  dl->genAbort()->Wait();
  // The run stopped where its last flush left it; nothing claims completion.
  EXPECT_EQ(dl->genMarker(), Bytes{});
  EXPECT_FALSE(record().Done);
  // Statistics come back because the run did not complete.
  EXPECT_TRUE(dl->genAbort()->Stop());
  // A new run deletes them all and completes.
  dl = generateAll(tree);
  EXPECT_FALSE(dl->genMarker().has_value());
  EXPECT_TRUE(record().Done);
  EXPECT_EQ(record().Slots, 5u * (kAccounts / 2));
  // The 1700 dangling slots are gone and the 20 real ones remain.
  EXPECT_EQ(countPrefix('o'), 5u * (kAccounts / 2));
}

TEST_F(GenerateTest, MissingTriePausesWithAnError) {
  Tree tree(Config{}, store, triedb, hh(0xaa));
  // No trie has this root. Rebuild still succeeds, since the trie is opened later by the task:
  // with no flat entries the root comparison fails first, and then the trie cannot be opened.
  ASSERT_FALSE(tree.Rebuild(hh(0x77, 0x77)));
  auto dl = std::dynamic_pointer_cast<diskLayer>(tree.Snapshot(hh(0x77, 0x77)));
  dl->genAbort()->Wait();
  EXPECT_EQ(dl->genMarker(), Bytes{});
  EXPECT_TRUE(dl->genAbort()->Stop());
  // Accepts any error from Verify, whether it says that the snapshot is still under construction
  // or something else.
  EXPECT_TRUE(Error::Same(tree.Verify(hh(0x77, 0x77)), ErrNotConstructed()) || tree.Verify(hh(0x77, 0x77)));
}

TEST_F(GenerateTest, FlushDuringGenerationKeepsMarkerAndRestartsTheTask) {
  Tree tree(Config{}, store, triedb, hh(0xaa));
  const Hash base = hh(0x77, 0x77);  // no trie: generation stays at the empty marker
  ASSERT_FALSE(tree.Rebuild(base));
  std::dynamic_pointer_cast<diskLayer>(tree.Snapshot(base))->genAbort()->Wait();
  // Puts a layer with one changed account on top of the unfinished disk layer; the Cap below then
  // flattens it into the disk layer.
  ASSERT_FALSE(tree.Update(hh(0x78, 0x78), base, {}, {{hh(0x10), slims[hh(0x10)]}}, {}));
  ASSERT_FALSE(tree.Cap(hh(0x78, 0x78), 0));
  auto dl = std::dynamic_pointer_cast<diskLayer>(tree.Snapshot(hh(0x78, 0x78)));
  ASSERT_TRUE(dl);
  EXPECT_EQ(dl->genMarker(), Bytes{});
  ASSERT_TRUE(dl->genAbort());
  // The new disk layer has a task of its own, which has not been stopped.
  EXPECT_TRUE(dl->genAbort()->live());
  // The account lies above the empty marker, so flattening must leave it to generation. A failed
  // read counts as present and fails the test.
  EXPECT_FALSE(store->inner->Has(rawdb::accountSnapshotKey(hh(0x10))).value_or(true));
  auto sroot = store->inner->Get(ByteView(reinterpret_cast<const uint8_t*>("SnapshotRoot"), 12));
  ASSERT_TRUE(sroot.ok());
  // The stored root has to follow the flattened layer, or a restart would pair the progress record
  // with the old root.
  EXPECT_EQ(common::BytesToHash(*sroot), hh(0x78, 0x78));
}

TEST(IncreaseKey, CarriesAndOverflows) {
  Bytes a{0x00, 0xff};
  EXPECT_TRUE(increaseKey(a));
  EXPECT_EQ(a, (Bytes{0x01, 0x00}));
  Bytes b{0xff, 0xff};
  // Every byte wraps and the carry leaves the key.
  EXPECT_FALSE(increaseKey(b));
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::core::state::snapshot
