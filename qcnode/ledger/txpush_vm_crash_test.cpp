// Kill-and-reopen of a stake lock on LevelDB folders: a forked child applies
// the lock and is killed before each of its store writes; the reopened
// ledger holds the lock wholly or not at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "ledger/crashledger_test.h"
#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/testsupport_test.h"
#include "ledger/txpush.h"
#include "types/txbody.h"

namespace qc::ledger::testing {
namespace {

const Address kVmCrashAccount = Addr(2, types::AccountClass_Synthetic);
const Address kVmCrashEngine = Addr(9, types::AccountClass_VmEngine);

// The stake lock applied by the writer (the same in every process).
TxPtr vmcrashLock(Ledger& l, RoundNum round) {
  AccountPtr a = l.accounts.getRawAccount(kVmCrashAccount).first;
  auto tx = std::make_shared<types::TxLockStakeForVme>();
  tx->Type = types::TX_LOCK_STAKE_FOR_VME;
  tx->Height = a->getTxChainHeight();
  tx->PrevLink = l.GetAccountLatestTxLink(kVmCrashAccount).first;
  tx->SetTimeStamp(round, 0);
  tx->VmeId = kVmCrashEngine;
  tx->LockAmount = types::CurrencyFromI64(7);
  tx->LockBalance = a->getLatestLockBalance(&kVmCrashEngine, l.getAccountsStorage()).Add(tx->LockAmount);
  Result<types::Currency> fee = txpushFeeOf(l, *tx);
  tx->Balance = a->getLatestBalance(l.getAccountsStorage()).Sub(tx->LockAmount).Sub(fee.ok() ? *fee : types::Currency());
  tx->ClearHashCache();
  return tx;
}

void vmcrashPrepare(const std::string& folder) {
  CrashLedger c(folder, Ldb());
  ASSERT_TRUE(c.ok);
  OpenTestAccount(c.l, kVmCrashAccount, 5);
  for (int i = 0; i < 3; ++i)
    AppendTestTx(c.l, kVmCrashAccount, NextTransfer(c.l, kVmCrashAccount, 10 + i, 10 + i));
  c.l.storage.DeleteTxDelayed();
}

const bool regVmCrashLock =
    RegisterCrashWriter("ledger-stake-lock", [](const std::string& folder, const util::storage::StorageFactory& f) {
      CrashLedger c(folder, f);
      if (!c.ok) std::_Exit(4);
      auto [added, err] = c.l.PushAccountTx(kVmCrashAccount, vmcrashLock(c.l, 50));
      if (err || !added) std::_Exit(5);
      (void)c.l.GetAccountsSnapshot(c.world.GetRound());
      c.l.storage.DeleteTxDelayed();
    });

TEST(TxPushVmCrash, StakeLockIsWhollyThereOrAbsent) {
  KillPointReport r = ForEachKillPoint(
      "ledger-stake-lock", [](const std::string& folder) { vmcrashPrepare(folder); },
      [](const std::string& folder) {
        CrashLedger c(folder, Ldb());
        if (!c.ok) return CrashState::Mixed;
        AccountPtr a = c.l.accounts.getRawAccount(kVmCrashAccount).first;
        if (!a) return CrashState::Mixed;
        const TxHeight top = a->getTxChainHeight();
        if (top == 3) return CrashState::Before;
        if (top != 4) return CrashState::Mixed;
        TxPtr last = a->getLatestTx(c.l.getAccountsStorage());
        const auto* lock = dynamic_cast<const types::TxLockStakeForVme*>(last.get());
        // The balance the account reports is the one the lock states.
        if (!lock || a->getLatestBalance(c.l.getAccountsStorage()).Cmp(lock->Balance) != 0) return CrashState::Mixed;
        return CrashState::After;
      });
  EXPECT_GT(r.writes, 0);
  EXPECT_EQ(r.killed, r.writes);
}

}  // namespace
}  // namespace qc::ledger::testing
