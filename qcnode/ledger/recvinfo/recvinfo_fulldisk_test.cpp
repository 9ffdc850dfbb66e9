// The lists on a full disk: every change of a list whose table write the
// disk refuses stays in the lists held, and once space is back the row is
// stored (before the holder's next table write, or at the next confirmation
// pass), so that a reload, and a restart or a kill after, give the lists the
// node holds: nothing it took is lost.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ledger/recvinfo/recvinfo_test.h"
#include "ledger/recvinfo/recvinfodef_test.h"
#include "ledger/store/failedwrites.h"
#include "ledger/store/testsupport_test.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"

namespace qc::ledger::recvinfo {
namespace {

using namespace recvtest;
using namespace ::qc::ledger::testing;
using store::LedgerStorage;

const Address kFdS = RAddr(11), kFdS2 = RAddr(12), kFdR = RAddr(13), kFdR2 = RAddr(14), kFdLate = RAddr(15);
const Address kFdContract = RAddr(16, types::AccountClass_Contract), kFdVme = RAddr(16, types::AccountClass_VmEngine);

// Every receiver's written lists (receive, timeout and incentive lists).
types::Bytes fdLists(RecvInfoHolder& h) {
  types::Buffer b;
  for (const auto& [addr, rec] : h.accountInfos) {
    if (rec->isEmpty()) continue;
    (void)types::BinaryWrites(b, addr);
    EXPECT_FALSE(rec->write(b));
  }
  return b.Take();
}

// The lists as the tables give them to a holder that loads them.
types::Bytes fdStored(LedgerStorage& ls) {
  FakeRecvLedger fresh;
  RecvInfoHolder h;
  h.Reset(&ls.recvInfoStorage, &fresh);
  EXPECT_FALSE(h.readTxRecvListInStorage(RI_RECEIVE, 0));
  EXPECT_FALSE(h.readTxRecvListInStorage(RI_TIMEOUT, 0));
  EXPECT_FALSE(h.readIncentiveRecvListInStorage(0));
  return fdLists(h);
}

struct fdNode {
  FakeRecvLedger l;
  RecvInfoHolder h;
  TxPtr a = Transfer(kFdR, 0, 5, 7, 1);   // kFdS's lead to kFdR, in the lists at the start
  TxPtr b = Transfer(kFdR2, 0, 6, 3, 2);  // kFdS2's lead, not yet
  TxPtr call;                              // kFdS's call of the contract, in the lists at the start
  fdNode() {
    l.current = 20;
    l.validated = {10};
    l.Push(kFdS, a);
    call = CallContract(kFdContract, 1, 4);
    l.Push(kFdS, call);
  }
  // The lists at the start, all stored: a lead to kFdR, a call of the
  // contract with the return of its result to the caller (one key, two
  // receivers) and an incentive list of kFdR.
  void prepare() {
    EXPECT_TRUE(h.InsertTx(kFdS, a));
    EXPECT_TRUE(h.InsertTx(kFdS, call));
    EXPECT_TRUE(h.AddVtxLead(kFdS, kFdContract, *ReturnOfCall(kFdS, call, 3), kFdVme, 10).second);
    const IncentiveRecvInfos inc = {TestIncentiveInfo(0, 20, 21)};
    h.appendIncentiveRecvLists(kFdR, &inc);
  }
};

// How the kept rows are stored once space is back. A push writes in a step
// of the set's journal, and one that the disk refuses drops its step with
// nothing of it stored: the kept rows it wrote again stay kept (before, the
// confirmations of a round state whose rows the disk had refused were lost
// at the next kill, and the lists answered fewer transfers than before it).
// A push that is stored stores them with it, and they are no longer kept
// (before, they stayed kept until a write outside a step, and every write
// of every push wrote each of them again).
enum class fdRetry { NextWrite, ConfirmationPass, NextWriteAfterARefusedPush, StoredPush, StoredPushAfterARefusedPush };

struct fdCase {
  const char* name;
  std::function<void(fdNode&)> change;  // runs while the disk refuses its writes
  fdRetry retry;
  std::function<void(fdNode&)> first = nullptr;  // runs before, with space
  int64_t refusedFrom = 1;                        // the change's first write the disk refuses
};

TEST(RecvListsOnAFullDisk, AChangeTheDiskRefusedIsStoredOnceSpaceIsBackAndAfterARestart) {
  // A sync's rewrite of every list (an incentive list it brought), from its
  // journal's record on. A push's step that carries it again and is dropped
  // leaves it to be done again (before, the dropped step took it and the
  // node forgot it: the disk kept the lists before the sync, or their
  // record, which took a later row back out at the next start).
  const auto syncRewrite = [](fdNode& n) {
    const IncentiveRecvInfos more = {TestIncentiveInfo(1, 40, 41)};
    n.h.prepareAccountInfo(kFdR2)->incentiveRecvInfos = more;
    n.h.commitListsToTables();
  };
  const std::vector<fdCase> cases = {
      {"a new lead", [](fdNode& n) {
         n.l.Push(kFdS2, n.b);
         EXPECT_TRUE(n.h.InsertTx(kFdS2, n.b));
       }, fdRetry::NextWrite},
      // A pass that confirms nothing (the lead's round is not validated).
      {"a new lead, stored at a confirmation pass that changes nothing", [](fdNode& n) {
         TxPtr unconfirmed = Transfer(kFdR2, 0, 15, 3, 4);
         n.l.Push(kFdS2, unconfirmed);
         EXPECT_TRUE(n.h.InsertTx(kFdS2, unconfirmed));
       }, fdRetry::ConfirmationPass,
       [](fdNode& n) { n.h.MarkConfirmationByLedger(&n.l, nullptr); }},
      {"the follow of a lead", [](fdNode& n) {
         TxPtr f = ActivateLead(0, 11, kFdS, n.a);
         n.l.Push(kFdR, f);
         EXPECT_TRUE(n.h.InsertTx(kFdR, f));
       }, fdRetry::ConfirmationPass,
       [](fdNode& n) { n.h.MarkConfirmationByLedger(&n.l, nullptr); }},
      {"a confirmation", [](fdNode& n) { n.h.MarkConfirmationByLedger(&n.l, nullptr); }, fdRetry::NextWrite},
      {"a confirmation, after a refused push", [](fdNode& n) { n.h.MarkConfirmationByLedger(&n.l, nullptr); },
       fdRetry::NextWriteAfterARefusedPush},
      {"a confirmation, stored by a push", [](fdNode& n) { n.h.MarkConfirmationByLedger(&n.l, nullptr); },
       fdRetry::StoredPush},
      {"a confirmation, stored by a push after a refused push",
       [](fdNode& n) { n.h.MarkConfirmationByLedger(&n.l, nullptr); }, fdRetry::StoredPushAfterARefusedPush},
      {"a timeout entry", [](fdNode& n) {
         EXPECT_TRUE(n.h.InsertTxTimeout(kFdS2, ProvideScript(kFdR2, kFdS, 3, 7, 3), 9));
       }, fdRetry::ConfirmationPass},
      {"an entry removed whose key another receiver's entry shares", [](fdNode& n) {
         n.h.deleteTxRecvList(RI_RECEIVE, kFdContract, true, true);
       }, fdRetry::NextWrite},
      {"an entry removed whose key another receiver's entry shares, stored by a push after a refused push",
       [](fdNode& n) { n.h.deleteTxRecvList(RI_RECEIVE, kFdContract, true, true); },
       fdRetry::StoredPushAfterARefusedPush},
      {"an incentive entry added", [](fdNode& n) {
         const IncentiveRecvInfos more = {TestIncentiveInfo(0, 30, 31)};
         n.h.appendIncentiveRecvLists(kFdR, &more);
       }, fdRetry::ConfirmationPass},
      {"an incentive list removed", [](fdNode& n) { n.h.deleteIncentiveRecvList(kFdR, true, true); },
       fdRetry::NextWrite},
      {"an incentive list removed, stored by a push", [](fdNode& n) { n.h.deleteIncentiveRecvList(kFdR, true, true); },
       fdRetry::StoredPush},
      {"the rewrite of every list after a sync", syncRewrite, fdRetry::ConfirmationPass},
      {"the rewrite of every list after a sync, after a refused push", syncRewrite,
       fdRetry::NextWriteAfterARefusedPush},
      {"the rewrite of every list after a sync, stored by a push after a refused push", syncRewrite,
       fdRetry::StoredPushAfterARefusedPush},
      {"a confirmation and the rewrite of every list after a sync, stored by a push after a refused push",
       [&syncRewrite](fdNode& n) {
         n.h.MarkConfirmationByLedger(&n.l, nullptr);
         syncRewrite(n);
       }, fdRetry::StoredPushAfterARefusedPush},
      {"the rewrite of every list after a sync, its record stored, after a refused push", syncRewrite,
       fdRetry::NextWriteAfterARefusedPush, nullptr, 2},
      {"the rewrite of every list after a sync, its record stored, stored by a push after a refused push",
       syncRewrite, fdRetry::StoredPushAfterARefusedPush, nullptr, 2},
  };
  store::EnableStorage(true);
  for (const fdCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = dir.Sub("db");
    types::Bytes held;
    {
      LedgerStorage ls;
      ASSERT_FALSE(ls.SetStorage(CountingFactory(Ldb()), folder, true));
      ls.SetStorageWritable(true);
      fdNode n;
      n.h.Reset(&ls.recvInfoStorage, &n.l);
      n.prepare();
      if (c.first) c.first(n);
      const types::Bytes before = fdLists(n.h);
      ASSERT_EQ(fdStored(ls), before);

      const int64_t failedBefore = FailedStoreWrites(), notedBefore = store::FailedWritesTotal();
      ResetStoreWrites();
      ArmWriteFailure(c.refusedFrom, -1);
      c.change(n);
      ls.DeleteTxDelayed();
      DisarmWriteFailure();
      ASSERT_GT(FailedStoreWrites(), failedBefore) << "the change wrote nothing";
      EXPECT_GT(store::FailedWritesTotal(), notedBefore) << "a refused write not counted";
      held = fdLists(n.h);
      ASSERT_NE(held, before) << "the change changed no list";
      // (A holder that loads the tables while the rewrite's record is
      // stored completes the rewrite from it: not read here.)
      if (c.refusedFrom == 1) {
        EXPECT_NE(fdStored(ls), held) << "the refused change is stored";
      }
      // The rows kept, and the rewrite of every list when it is still to do.
      auto kept = [&n] { return n.h.UnstoredRowCount() + (n.h.ListsRewritePending() ? 1 : 0); };
      EXPECT_GT(kept(), 0u) << "nothing kept to store again";

      if (c.retry == fdRetry::NextWriteAfterARefusedPush || c.retry == fdRetry::StoredPushAfterARefusedPush) {
        // The refused push: its lead comes in and goes out again in its
        // step, which is dropped.
        const size_t keptBefore = kept();
        TxPtr refused = Transfer(kFdR2, 0, 9, 2, 4);
        ls.journal.Begin();
        EXPECT_TRUE(n.h.InsertTx(kFdLate, refused));
        EXPECT_TRUE(n.h.RemoveTx(kFdLate, refused, 0));
        ls.journal.Drop();
        ls.DeleteTxDelayed();
        EXPECT_EQ(fdLists(n.h), held);
        EXPECT_EQ(kept(), keptBefore) << "rows written again only into a dropped step";
      }
      // Space is back.
      const bool pushed = c.retry == fdRetry::StoredPush || c.retry == fdRetry::StoredPushAfterARefusedPush;
      if (c.retry != fdRetry::ConfirmationPass) {
        TxPtr late = Transfer(kFdR2, 0, 8, 2, 3);
        n.l.Push(kFdLate, late);
        if (pushed) ls.journal.Begin();
        EXPECT_TRUE(n.h.InsertTx(kFdLate, late));
        if (pushed) {
          EXPECT_GT(kept(), 0u) << "rows written again into a step that may still be dropped";
          ASSERT_FALSE(ls.journal.Commit());
        }
      } else {
        n.h.MarkConfirmationByLedger(&n.l, nullptr);
      }
      ls.DeleteTxDelayed();
      held = fdLists(n.h);
      EXPECT_EQ(n.h.UnstoredRowCount(), 0u);
      EXPECT_FALSE(n.h.ListsRewritePending());
      EXPECT_EQ(fdStored(ls), held) << "the lists held once space is back";
      ls.CloseStorage();
    }
    LedgerStorage again;
    ASSERT_FALSE(again.SetStorage(Ldb(), folder, false));
    EXPECT_EQ(fdStored(again), held) << "the lists after a restart";
    again.CloseStorage();
  }
}

// What the kill points below cut, on fdNode's lists as stored (read back as
// at a start): a confirmation pass and an incentive entry whose every write
// the disk refuses, a push it refuses (its step dropped), then a push once
// space is back, in whose step the kept rows of both tables are written
// again, once.
void fdKilledRun(LedgerStorage& ls, fdNode& n) {
  n.h.Reset(&ls.recvInfoStorage, &n.l);
  EXPECT_FALSE(n.h.readTxRecvListInStorage(RI_RECEIVE, 0));
  EXPECT_FALSE(n.h.readTxRecvListInStorage(RI_TIMEOUT, 0));
  EXPECT_FALSE(n.h.readIncentiveRecvListInStorage(0));
  ArmWriteFailure(StoreWriteCount() + 1, -1);
  n.h.MarkConfirmationByLedger(&n.l, nullptr);
  const IncentiveRecvInfos more = {TestIncentiveInfo(0, 30, 31)};
  n.h.appendIncentiveRecvLists(kFdR, &more);
  DisarmWriteFailure();
  TxPtr refused = Transfer(kFdR2, 0, 9, 2, 4);
  ls.journal.Begin();
  (void)n.h.InsertTx(kFdLate, refused);
  (void)n.h.RemoveTx(kFdLate, refused, 0);
  ls.journal.Drop();
  TxPtr late = Transfer(kFdR2, 0, 8, 2, 3);
  n.l.Push(kFdLate, late);
  ls.journal.Begin();
  (void)n.h.InsertTx(kFdLate, late);
  (void)ls.journal.Commit();
  ls.DeleteTxDelayed();
}

[[maybe_unused]] const bool regFdKilled =
    RegisterCrashWriter("recvfulldisk", [](const std::string& folder, const util::storage::StorageFactory& f) {
      LedgerStorage ls;
      if (ls.SetStorage(f, folder, false)) std::_Exit(4);
      ls.SetStorageWritable(true);
      fdNode n;
      fdKilledRun(ls, n);
      ls.CloseStorage();
    });

// A kill at any write of that run reopens the lists as stored before it or
// as held at its end, the refused confirmations and the push's lead
// together: the push's step carries the kept rows whole.
TEST(RecvListsOnAFullDisk, KilledAtEachWriteOnceSpaceIsBackReopensBeforeOrAfter) {
  store::EnableStorage(true);
  auto prepare = [](const std::string& folder) {
    LedgerStorage ls;
    ASSERT_FALSE(ls.SetStorage(Ldb(), folder, true));
    ls.SetStorageWritable(true);
    fdNode n;
    n.h.Reset(&ls.recvInfoStorage, &n.l);
    n.prepare();
    ls.CloseStorage();
  };
  types::Bytes before, after;
  {
    TempDir dir;
    prepare(dir.Sub("db"));
    LedgerStorage ls;
    ASSERT_FALSE(ls.SetStorage(CountingFactory(Ldb()), dir.Sub("db"), false));
    ls.SetStorageWritable(true);
    before = fdStored(ls);
    fdNode n;
    fdKilledRun(ls, n);
    after = fdLists(n.h);
    EXPECT_EQ(n.h.UnstoredRowCount(), 0u);
    EXPECT_EQ(fdStored(ls), after);
    ls.CloseStorage();
  }
  ASSERT_NE(before, after);
  auto check = [&](const std::string& folder) {
    LedgerStorage ls;
    EXPECT_FALSE(ls.SetStorage(Ldb(), folder, false));
    const types::Bytes got = fdStored(ls);
    ls.CloseStorage();
    if (got == before) return CrashState::Before;
    if (got == after) return CrashState::After;
    return CrashState::Mixed;
  };
  const KillPointReport r = ForEachKillPoint("recvfulldisk", prepare, check);
  EXPECT_EQ(r.killed, r.writes);
  EXPECT_GT(r.after, 1) << "no kill point after the record of the push's step was stored";
}

// Tables that take no writes for a while (the set made read-only) would drop
// the rows stored again: the rows wait until the tables take writes.
TEST(RecvListsOnAFullDisk, RowsWaitWhileTheTablesTakeNoWrites) {
  store::EnableStorage(true);
  TempDir dir;
  LedgerStorage ls;
  ASSERT_FALSE(ls.SetStorage(CountingFactory(Ldb()), dir.Sub("db"), true));
  ls.SetStorageWritable(true);
  fdNode n;
  n.h.Reset(&ls.recvInfoStorage, &n.l);
  n.prepare();
  n.h.MarkConfirmationByLedger(&n.l, nullptr);  // the passes below confirm nothing more
  ResetStoreWrites();
  ArmWriteFailure(1, -1);
  TxPtr unconfirmed = Transfer(kFdR2, 0, 15, 3, 4);
  n.l.Push(kFdS2, unconfirmed);
  EXPECT_TRUE(n.h.InsertTx(kFdS2, unconfirmed));
  DisarmWriteFailure();
  const size_t kept = n.h.UnstoredRowCount();
  ASSERT_GT(kept, 0u);
  ls.SetStorageWritable(false);
  n.h.MarkConfirmationByLedger(&n.l, nullptr);
  EXPECT_EQ(n.h.UnstoredRowCount(), kept) << "rows dropped by tables that take no writes";
  ls.SetStorageWritable(true);
  n.h.MarkConfirmationByLedger(&n.l, nullptr);
  EXPECT_EQ(n.h.UnstoredRowCount(), 0u);
  EXPECT_EQ(fdStored(ls), fdLists(n.h));
  ls.CloseStorage();
}

}  // namespace
}  // namespace qc::ledger::recvinfo
