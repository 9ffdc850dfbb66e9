// Kill-and-reopen of the staged account-sync apply: a requester on LevelDB
// folders, holding one of the accounts that differ, applies the answer of a
// responder in memory and is killed before each of its store writes. The
// reopened ledger loads, its accounts are those from before the apply or
// those of the goal, never a mix, the held chain is in step with them, and
// a new sync from there reaches the goal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ledger/crashledger_test.h"
#include "ledger/store/testsupport_test.h"
#include "ledger/sync/syncdata_test.h"

namespace qc::ledger::testing {

using account::AccountMPTSnapshot;
using account::AccountPtr;
using sync::AccountsHistogram;
using sync::AccountsHistogramDiff;
using sync::AccountSync;
using sync::StagedApplyResult;

namespace {

// The requester of the sync pair (A with its own transfer at 9, B, D) on a
// ledger whose held chain holds A.
void stgcPrepare(const std::string& folder) {
  SyncPair p;
  CrashLedger c(folder, Ldb(), true);
  ASSERT_TRUE(c.ok);
  c.hold.SetLocalShard(0);
  SyncPutOn(c.l.accounts, c.l.getAccountsStorage(), p.Amine, 2, p.Amine.txs.size());
  SyncPutOn(c.l.accounts, c.l.getAccountsStorage(), p.B, 3, p.B.txs.size());
  SyncPutOn(c.l.accounts, c.l.getAccountsStorage(), p.D, 6, p.D.txs.size());
  ASSERT_FALSE(c.hold.AddAccount(p.A.addr, 2));
  for (const TxPtr& t : p.Amine.txs) ASSERT_FALSE(c.hold.InsertAccountTx(p.A.addr, t));
  ASSERT_TRUE(c.l.GetAccountsSnapshot(kSyncGoal));
}

Digest stgcRoot(Ledger& l) {
  std::shared_ptr<AccountMPTSnapshot> s = l.GetAccountsSnapshot(kSyncGoal);
  return s && s->extmpt ? s->GetRootHash() : Digest{};
}

// One accounts sync of the opened requester against the pair's responder,
// kept only at the goal's hash.
StagedApplyResult stgcSync(CrashLedger& c, SyncPair& p) {
  SyncFakeCore core(c.l.getAccountsStorage());
  core.validated[kSyncGoal] = {kSyncGoal, p.resp.RootAt(kSyncGoal)};
  SyncFakeRecv recv;
  AccountSync sync(c.l.accounts, core, recv, c.hold);
  auto [histo, herr] =
      sync.GenerateCurrentAccountHistogram(true, false, 5, kSyncGoal, {p.A.addr, p.B.addr, p.D.addr}, {p.C.addr}, {});
  StagedApplyResult out;
  if (herr) {
    out.err = herr;
    return out;
  }
  AccountsHistogram sent = SyncWire(histo);
  auto [diff, derr] = p.resp.sync.GenerateAccountsHistogramDiff(false, false, false, &sent, kSyncGoal);
  if (derr || !diff) {
    out.err = derr ? derr : Error::Text("no diff");
    return out;
  }
  AccountsHistogramDiff got = SyncWire(*diff);
  return sync.ApplyAccountsHistogramDiffStaged(
      c.l.storage.journal, [&] { return sync.InspectSyncedAccounts(kSyncGoal); }, false, kSyncGoal, 5, true, false,
      histo, got, nullptr, nullptr);
}

// Whether the held chain of A is the ledger's chain, transaction by
// transaction.
bool stgcHeldInStep(CrashLedger& c, const Address& a) {
  AccountPtr acc = c.l.accounts.getRawAccount(a).first;
  if (!acc || !c.hold.Holds(a)) return false;
  const TxHeight top = acc->getTxChainHeight();
  if (c.hold.GetAccountTxChainHeight(a) != top) return false;
  for (TxHeight h = 0; h < top; ++h) {
    Result<TxPtr> mine = acc->getTx(h, c.l.getAccountsStorage());
    Result<TxPtr> held = c.hold.GetAccountTx(a, h);
    if (!mine.ok() || !held.ok() || TxBytes(**mine) != TxBytes(**held)) return false;
  }
  return true;
}

const bool regStagedSync =
    RegisterCrashWriter("staged-sync", [](const std::string& folder, const util::storage::StorageFactory& f) {
      SyncPair p;
      CrashLedger c(folder, f, true);
      if (!c.ok) std::_Exit(4);
      StagedApplyResult r = stgcSync(c, p);
      if (!r.kept || r.err) std::_Exit(5);
      c.l.storage.DeleteTxDelayed();
    });

TEST(SyncStagedCrash, AKilledApplyLeavesTheAccountsBeforeOrAtTheGoalAndANewSyncConverges) {
  SyncPair p;
  const Digest goal = p.resp.RootAt(kSyncGoal);
  TempDir dir;
  Digest before{};
  {
    stgcPrepare(dir.Sub("base"));
    CrashLedger c(dir.Sub("base"), Ldb(), true);
    ASSERT_TRUE(c.ok);
    before = stgcRoot(c.l);
  }
  ASSERT_NE(before, goal);
  int resynced = 0;
  KillPointReport r = ForEachKillPoint("staged-sync", stgcPrepare, [&](const std::string& folder) {
    CrashState s = CrashState::Mixed;
    {
      CrashLedger c(folder, Ldb(), true);
      if (!c.ok) return CrashState::Mixed;
      const Digest root = stgcRoot(c.l);
      s = root == before ? CrashState::Before : root == goal ? CrashState::After : CrashState::Mixed;
      if (!stgcHeldInStep(c, p.A.addr)) return CrashState::Mixed;
      // A new sync from the reopened ledger reaches the goal.
      StagedApplyResult again = stgcSync(c, p);
      if (!again.kept || again.err || stgcRoot(c.l) != goal || !stgcHeldInStep(c, p.A.addr)) return CrashState::Mixed;
      ++resynced;
    }
    return s;
  });
  RecordProperty("store_writes", static_cast<int>(r.writes));
  RecordProperty("reopened_before", static_cast<int>(r.before));
  RecordProperty("reopened_after", static_cast<int>(r.after));
  EXPECT_GT(r.writes, 0);
  EXPECT_EQ(r.killed, r.writes);
  EXPECT_GT(r.before, 0);
  EXPECT_GT(r.after, 0);
  EXPECT_EQ(resynced, r.writes + 2) << "the clean run and every kill point";
}

}  // namespace
}  // namespace qc::ledger::testing
