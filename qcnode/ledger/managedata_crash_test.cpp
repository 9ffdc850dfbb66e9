// Kill-and-reopen of a ledger's prune and of a confirmed immigration on
// LevelDB folders: a forked child loads the ledger as the node does, runs
// the step and is killed before each of its store writes; the reopened
// ledger loads and holds the step wholly or not at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ledger/ledgerload_test.h"

namespace qc::ledger::testing {
namespace {

// A world in memory and the shard ledger of the folder, loaded as the node
// loads it and then made writable.
struct MdCrashLedger {
  MdCrashLedger(const std::string& folder, const util::storage::StorageFactory& f) {
    EnableStorage(true);
    world.Tag = std::make_shared<const int64_t>(5);
    world.Init();
    if (world.SetStorage(space->Factory(), "/w", false)) return;
    world.SetStorageWritable(true);
    if (world.InitShards(1, 1, nullptr)) return;
    world.SetRound(17);
    l.Tag = std::make_shared<const int64_t>(5);
    if (l.SetStorage(f, folder, false)) return;
    l.Init(&world, &hold);
    // Shard 0 is the ledger's own until the load reads "ShardNum"; no
    // SetShard before the load, whose write the read-only set would drop.
    loadErr = l.ReadLedgerData();
    if (loadErr) l.ClearLoadedData();
    l.SetStorageWritable(true);
    ok = true;
  }
  ~MdCrashLedger() { l.CloseStorage(); }
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  WorldInfo world;
  MemHeldChain hold;
  Ledger l;
  Error loadErr;
  bool ok = false;
};

// Addr(1): one transfer per round 1..14; Addr(2): rounds 2..4; round states
// of rounds 1..16 that carry the prune round 11.
void mdPreparePrune(const std::string& folder) {
  MdCrashLedger c(folder, Ldb());
  ASSERT_TRUE(c.ok);
  ASSERT_FALSE(c.loadErr) << c.loadErr.text();
  Ledger& l = c.l;
  const LoadVoter voter = AddLoadVoter(l);
  AccountPtr a1 = l.accounts.createAccount(Addr(1)).first;
  AccountPtr a2 = l.accounts.createAccount(Addr(2)).first;
  a1->aliveFlags.SetAtPos(AF_on, 1, false);
  a2->aliveFlags.SetAtPos(AF_on, 2, false);
  ChainBuilder b1{*a1, l.storage.accountsStorage}, b2{*a2, l.storage.accountsStorage};
  for (RoundNum r = 1; r <= 16; ++r) {
    if (r <= 14) {
      b1.Transfer(r, 1000 - r);
      ASSERT_FALSE(l.accounts.updateAccount(a1, r));
    }
    if (r >= 2 && r <= 4) {
      b2.Transfer(r, 500 - r);
      ASSERT_FALSE(l.accounts.updateAccount(a2, r));
    }
    (void)l.accounts.GetAccountsSnapshot(r);
  }
  std::vector<RoundNum> rounds;
  for (RoundNum r = 1; r <= 16; ++r) rounds.push_back(r);
  (void)WriteLinkedRoundStates(l, voter, rounds, 11);
  l.storage.DeleteTxDelayed();
}

const bool regMdPrune =
    RegisterCrashWriter("ledger-prune", [](const std::string& folder, const util::storage::StorageFactory& f) {
      Ledger::EnableReducingMem(true);
      Ledger::EnableReducingStorage(true);
      MdCrashLedger c(folder, f);
      if (!c.ok || c.loadErr) std::_Exit(4);
      if (c.l.PruneLedger(16, nullptr)) std::_Exit(5);
      c.l.storage.DeleteTxDelayed();
      Ledger::EnableReducingMem(false);
      Ledger::EnableReducingStorage(false);
    });

// Before: nothing pruned; after: Addr(1) folded below height 10, Addr(2)
// below 3, the pruned round recorded; any other mixture, or a load that
// fails, is neither.
CrashState mdPruneState(const std::string& folder) {
  MdCrashLedger c(folder, Ldb());
  if (!c.ok || c.loadErr) return CrashState::Mixed;
  Ledger& l = c.l;
  auto [a1, ok1] = l.accounts.getRawAccount(Addr(1));
  auto [a2, ok2] = l.accounts.getRawAccount(Addr(2));
  if (!ok1 || !ok2 || a1->getTxChainHeight() != 14 || a2->getTxChainHeight() != 3) return CrashState::Mixed;
  // Every kept transaction reads back, linked to the one below or to the
  // summary.
  for (const AccountPtr& a : {a1, a2}) {
    const TxHeight from = a->summary ? a->summary->Height : 0;
    Digest prev = a->summary ? a->summary->TxLink : Digest{};
    for (TxHeight h = from; h < a->getTxChainHeight(); ++h) {
      Result<TxPtr> tx = a->getTx(h, l.getAccountsStorage());
      if (!tx.ok() || (h > 0 && (*tx)->PrevLink != prev)) return CrashState::Mixed;
      prev = LinkHash(**tx);
    }
  }
  auto snap = l.accounts.GetAccountsSnapshot(16);
  if (!snap || !snap->extmpt || !snap->GetAccountHash(Addr(1))) return CrashState::Mixed;
  const bool before = l.GetPrunedRound() == 0 && !a1->summary && !a2->summary && l.GetAccountTx(Addr(1), 0).ok();
  const bool after = l.GetPrunedRound() == 11 && l.GetSetRound() == 16 && a1->summary &&
                     a1->summary->Height == 10 && a2->summary && a2->summary->Height == 3 &&
                     !l.GetAccountTx(Addr(1), 9).ok() && l.GetAccountTx(Addr(1), 10).ok();
  if (before) return CrashState::Before;
  if (after) return CrashState::After;
  return CrashState::Mixed;
}

// A prune followed at once by a stop: the reopened ledger holds the whole
// prune, its trie included.
TEST(LedgerCrash, APruneThatStopsRightAfterItReopensWhole) {
  TempDir dir;
  const std::string folder = dir.Sub("l");
  mdPreparePrune(folder);
  ASSERT_EQ(mdPruneState(folder), CrashState::Before);
  auto writer = [&] {
    Ledger::EnableReducingMem(true);
    Ledger::EnableReducingStorage(true);
    MdCrashLedger c(folder, Ldb());
    ASSERT_TRUE(c.ok && !c.loadErr);
    ASSERT_FALSE(c.l.PruneLedger(16, nullptr));
    c.l.storage.DeleteTxDelayed();
    Ledger::EnableReducingMem(false);
    Ledger::EnableReducingStorage(false);
  };
  writer();
  EXPECT_EQ(mdPruneState(folder), CrashState::After);
}

// A prune killed before any of its store writes reopens wholly before or
// wholly after it.
TEST(LedgerCrash, PruneIsWhollyThereOrAbsent) {
  KillPointReport r = ForEachKillPoint("ledger-prune", mdPreparePrune, mdPruneState);
  EXPECT_GT(r.writes, 0);
  EXPECT_EQ(r.killed, r.writes);
}

}  // namespace
}  // namespace qc::ledger::testing
