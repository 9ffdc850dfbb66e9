// Kill-and-reopen of a ledger and the node's held-account chain on LevelDB
// folders: a forked child pushes a transaction of a held account, or
// rewinds its chain, and is killed before each of its store writes; the
// reopened held chain, brought in step with the reopened ledger, holds the
// same chain as the ledger, each transaction wholly there or wholly absent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "ledger/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/testsupport_test.h"

namespace qc::ledger::testing {
namespace {

const Address kHeldCrashAccount = Addr(2, types::AccountClass_Synthetic);

// A ledger of shard 0 and the held-account chain on the folder, writable,
// beside a world in memory; the held chain is read back from its tables and
// brought in step with the ledger as at a start.
struct HeldCrashNode {
  HeldCrashNode(const std::string& folder, const util::storage::StorageFactory& f) : ok(false) {
    EnableStorage(true);
    world.Tag = std::make_shared<const int64_t>(4);
    world.Init();
    if (world.SetStorage(space->Factory(), "/w", false)) return;
    world.SetStorageWritable(true);
    if (world.InitShards(1, 1, nullptr)) return;
    world.SetRound(100);
    hold.Init(&events);
    if (hold.SetStorage(f, folder + "/hold", false)) return;
    hold.SetStorageWritable(true);
    if (hold.LoadStorage()) return;
    l.Tag = std::make_shared<const int64_t>(4);
    if (l.SetStorage(f, folder + "/l", false)) return;
    l.Init(&world, &hold);
    l.SetStorageWritable(true);
    l.SetShard(0);
    hold.ReconcileWithLedger(l);
    ok = true;
  }
  ~HeldCrashNode() {
    l.CloseStorage();
    hold.CloseStorage();
  }
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  WorldInfo world;
  LedgerEventLog events;
  HoldTxChain hold;
  Ledger l;
  bool ok;
};

TxPtr heldCrashNextTx(Ledger& l, RoundNum round) { return NextTransfer(l, kHeldCrashAccount, round, round); }

// The held account with n transactions of rounds 10, 11, ... in the
// ledger and the held chain.
void heldCrashPrepare(const std::string& folder, int n) {
  HeldCrashNode c(folder, Ldb());
  ASSERT_TRUE(c.ok);
  c.hold.SetLocalShard(0);
  OpenTestAccount(c.l, kHeldCrashAccount, 5);
  ASSERT_FALSE(c.hold.AddAccount(kHeldCrashAccount, 5));
  for (int i = 0; i < n; ++i) {
    TxPtr tx = heldCrashNextTx(c.l, 10 + static_cast<RoundNum>(i));
    AppendTestTx(c.l, kHeldCrashAccount, tx);
    ASSERT_FALSE(c.hold.InsertAccountTx(kHeldCrashAccount, tx));
  }
  c.l.storage.DeleteTxDelayed();
}

// The chain height the reopened ledger and held chain agree on, each held
// height read back and linked to the one below; -1 when they differ.
TxHeight heldCrashReadBack(const std::string& folder) {
  HeldCrashNode c(folder, Ldb());
  if (!c.ok || !c.hold.Holds(kHeldCrashAccount)) return -1;
  AccountPtr a = c.l.accounts.getRawAccount(kHeldCrashAccount).first;
  if (!a) return -1;
  const TxHeight top = a->getTxChainHeight();
  if (c.hold.GetAccountTxChainHeight(kHeldCrashAccount) != top) return -1;
  Digest prev{};
  for (TxHeight h = 0; h < top; ++h) {
    Result<TxPtr> mine = a->getTx(h, c.l.getAccountsStorage());
    Result<TxPtr> held = c.hold.GetAccountTx(kHeldCrashAccount, h);
    if (!mine.ok() || !held.ok() || (*held)->PrevLink != prev) return -1;
    if (TxBytes(**mine) != TxBytes(**held)) return -1;
    prev = LinkHash(**held);
  }
  return top;
}

const bool regHeldPush =
    RegisterCrashWriter("held-push", [](const std::string& folder, const util::storage::StorageFactory& f) {
      HeldCrashNode c(folder, f);
      if (!c.ok) std::_Exit(4);
      auto [added, err] = c.l.PushAccountTx(kHeldCrashAccount, heldCrashNextTx(c.l, 50));
      if (err || !added) std::_Exit(5);
      if (c.hold.GetAccountTxChainHeight(kHeldCrashAccount) != 4) std::_Exit(6);
      (void)c.l.GetAccountsSnapshot(c.world.GetRound());
      c.l.storage.DeleteTxDelayed();
    });

const bool regHeldRewind =
    RegisterCrashWriter("held-rewind", [](const std::string& folder, const util::storage::StorageFactory& f) {
      HeldCrashNode c(folder, f);
      if (!c.ok) std::_Exit(4);
      if (c.l.RewindAccountChain(kHeldCrashAccount, 2, nullptr)) std::_Exit(5);
      if (c.hold.GetAccountTxChainHeight(kHeldCrashAccount) != 2) std::_Exit(6);
      (void)c.l.GetAccountsSnapshot(c.world.GetRound());
      c.l.storage.DeleteTxDelayed();
    });

TEST(HoldTxChainCrash, PushIsWhollyThereOrAbsentInBoth) {
  KillPointReport r = ForEachKillPoint(
      "held-push", [](const std::string& folder) { heldCrashPrepare(folder, 3); },
      [](const std::string& folder) {
        const TxHeight h = heldCrashReadBack(folder);
        return h == 3 ? CrashState::Before : h == 4 ? CrashState::After : CrashState::Mixed;
      });
  EXPECT_GT(r.writes, 0);
  EXPECT_EQ(r.killed, r.writes);
}

TEST(HoldTxChainCrash, RewindIsWhollyThereOrAbsentInBoth) {
  KillPointReport r = ForEachKillPoint(
      "held-rewind", [](const std::string& folder) { heldCrashPrepare(folder, 4); },
      [](const std::string& folder) {
        const TxHeight h = heldCrashReadBack(folder);
        return h == 4 ? CrashState::Before : h == 2 ? CrashState::After : CrashState::Mixed;
      });
  EXPECT_GT(r.writes, 0);
  EXPECT_EQ(r.killed, r.writes);
}

}  // namespace
}  // namespace qc::ledger::testing
