// Kill-and-reopen of the shard ledger on LevelDB folders: a forked child
// pushes a transaction, or rewinds a chain, and is killed before each of its
// store writes; the reopened ledger holds the change wholly or not at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "ledger/crashledger_test.h"
#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/store/testsupport_test.h"

namespace qc::ledger::testing {

using account::AccountPtr;
using testing::Addr;

namespace {

const Address kCrashAccount = Addr(1, types::AccountClass_Synthetic);

// The transfer pushed by the push writer (the same in every process).
TxPtr crashNextTx(Ledger& l, RoundNum round) { return NextTransfer(l, kCrashAccount, round, round); }

// Builds the account with `n` transactions of rounds 10, 11, ...
void crashPrepare(const std::string& folder, int n) {
  CrashLedger c(folder, Ldb());
  ASSERT_TRUE(c.ok);
  OpenTestAccount(c.l, kCrashAccount, 5);
  for (int i = 0; i < n; ++i) AppendTestTx(c.l, kCrashAccount, crashNextTx(c.l, 10 + static_cast<RoundNum>(i)));
  c.l.storage.DeleteTxDelayed();
}

// The chain height of the reopened account when every held height reads
// back as a transaction linked to the one below; -1 otherwise.
TxHeight crashReadBack(const std::string& folder) {
  CrashLedger c(folder, Ldb());
  if (!c.ok) return -1;
  AccountPtr a = c.l.accounts.getRawAccount(kCrashAccount).first;
  if (!a) return -1;
  const TxHeight top = a->getTxChainHeight();
  Digest prev{};
  for (TxHeight h = 0; h < top; ++h) {
    Result<TxPtr> tx = a->getTx(h, c.l.getAccountsStorage());
    if (!tx.ok() || !*tx || (*tx)->PrevLink != prev) return -1;
    prev = LinkHash(**tx);
  }
  return top;
}

const bool regLedgerPush =
    RegisterCrashWriter("ledger-push", [](const std::string& folder, const util::storage::StorageFactory& f) {
      CrashLedger c(folder, f);
      if (!c.ok) std::_Exit(4);
      auto [added, err] = c.l.PushAccountTx(kCrashAccount, crashNextTx(c.l, 50));
      if (err || !added) std::_Exit(5);
      (void)c.l.GetAccountsSnapshot(c.world.GetRound());  // the round's trie commit
      c.l.storage.DeleteTxDelayed();
    });

const bool regLedgerRewind =
    RegisterCrashWriter("ledger-rewind", [](const std::string& folder, const util::storage::StorageFactory& f) {
      CrashLedger c(folder, f);
      if (!c.ok) std::_Exit(4);
      if (c.l.RewindAccountChain(kCrashAccount, 2, nullptr)) std::_Exit(5);
      (void)c.l.GetAccountsSnapshot(c.world.GetRound());
      c.l.storage.DeleteTxDelayed();
    });

TEST(LedgerCrash, PushIsWhollyThereOrAbsent) {
  KillPointReport r = ForEachKillPoint(
      "ledger-push", [](const std::string& folder) { crashPrepare(folder, 3); },
      [](const std::string& folder) {
        const TxHeight h = crashReadBack(folder);
        return h == 3 ? CrashState::Before : h == 4 ? CrashState::After : CrashState::Mixed;
      });
  EXPECT_GT(r.writes, 0);
  EXPECT_EQ(r.killed, r.writes);
}

TEST(LedgerCrash, RewindIsWhollyThereOrAbsent) {
  KillPointReport r = ForEachKillPoint(
      "ledger-rewind", [](const std::string& folder) { crashPrepare(folder, 4); },
      [](const std::string& folder) {
        const TxHeight h = crashReadBack(folder);
        return h == 4 ? CrashState::Before : h == 2 ? CrashState::After : CrashState::Mixed;
      });
  EXPECT_GT(r.writes, 0);
  EXPECT_EQ(r.killed, r.writes);
}

}  // namespace
}  // namespace qc::ledger::testing
