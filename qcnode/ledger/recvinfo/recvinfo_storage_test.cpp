// The lists in their tables: reload after insert, confirm, reset and prune,
// and kill-and-reopen of a child that does the same on LevelDB folders.
#include "ledger/recvinfo/recvinfo_test.h"
#include "ledger/recvinfo/recvinfodef_test.h"
#include "ledger/store/testsupport_test.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
// The ledger's kill-and-reopen harness (a forked child killed with SIGKILL
// before each store write) is shared with this package's tests.

namespace qc::ledger::recvinfo {

using store::EnableStorage;
using store::LedgerStorage;
using types::Bytes;

namespace {

using namespace ::testing;
using namespace recvtest;
using namespace ::qc::ledger::testing;

const Address kS = RAddr(1), kS2 = RAddr(5), kS3 = RAddr(6), kR = RAddr(2), kR3 = RAddr(3, 1);

// The lists of every receiver that has entries (address, written lists and
// entry hashes) and the receive hash, at rounds after all confirmations.
Bytes StateOf(RecvInfoHolder& h) {
  types::Buffer b;
  for (const auto& [addr, rec] : h.accountInfos) {
    if (rec->isEmpty()) continue;
    (void)types::BinaryWrites(b, addr);
    EXPECT_FALSE(rec->write(b));
    for (int ri : {RI_RECEIVE, RI_TIMEOUT}) {
      for (const TxRecvInfoPtr& e : rec->getTxRecvInfos(ri)) (void)types::BinaryWrites(b, e->calculateHash(ri, 13, 13));
    }
  }
  (void)types::BinaryWrites(b, h.CalculateHashWithPolka(13, 14));
  return b.Take();
}

RecvInfoHolder Reload(LedgerStorage& ls, FakeRecvLedger& l) {
  RecvInfoHolder h;
  h.Reset(&ls.recvInfoStorage, &l);
  EXPECT_FALSE(h.readTxRecvListInStorage(RI_RECEIVE, 0));
  EXPECT_FALSE(h.readTxRecvListInStorage(RI_TIMEOUT, 0));
  return h;
}

// A lead of kS3 to kR3 known only by its link hash.
TxRecvInfoPtr HashedEntry() {
  auto dummy = std::make_shared<types::TxDummy>();
  dummy->Height = 4;
  auto e = std::make_shared<txRecvInfo>();
  e->Sender = kS3;
  e->TxiLead = std::make_shared<TxiState>(dummy, 9);
  Digest d{};
  d[0] = 0xab;
  e->TxiLead->Hash = d;
  return e;
}

struct Scenario {
  FakeRecvLedger l;
  TxPtr a = Transfer(kR, 0, 5, 7, 1);
  TxPtr b = Transfer(kR, 0, 3, 8, 2);
  TxPtr f = ActivateLead(0, 11, kS, a);
  Scenario() {
    l.current = 20;
    l.validated = {10};
    l.Push(kS, a);
    l.Push(kS2, b);
    l.movedToSplit.insert(kS2);  // its lead waits for the split: pruned unconfirmed
  }
  // Runs every step; `after` sees the holder after each one.
  void Run(LedgerStorage& ls, const std::function<void(RecvInfoHolder&)>& after) {
    RecvInfoHolder h;
    h.Reset(&ls.recvInfoStorage, &l);
    auto step = [&] {
      if (after) after(h);
    };
    step();
    EXPECT_TRUE(h.InsertTx(kS, a));
    step();
    EXPECT_TRUE(h.InsertTx(kS2, b));
    step();
    h.updateTxRecvInfo(RI_RECEIVE, kR3, HashedEntry(), 10);
    step();
    h.MarkConfirmationByLedger(&l, nullptr);  // a at 10
    step();
    l.Push(kR, f);  // in the chain only now: earlier, the lead's arrival would rewind it
    EXPECT_TRUE(h.InsertTx(kR, f));
    step();
    l.validated.insert(12);
    h.MarkConfirmationByLedger(&l, nullptr);  // f at 12
    step();
    h.ResetConfirmedRoundIfFromOffRound(kR, 12);  // f back to 0
    step();
    h.Prune(5);  // b goes
    ls.DeleteTxDelayed();
    step();
  }
};

const bool regRecvInfo =
    RegisterCrashWriter("recvinfo", [](const std::string& folder, const util::storage::StorageFactory& f) {
      LedgerStorage ls;
      if (ls.SetStorage(f, folder, false)) std::_Exit(4);
      ls.SetStorageWritable(true);
      Scenario s;
      s.Run(ls, nullptr);
      ls.CloseStorage();
    });

// An open, writable table group on a fresh LevelDB folder.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnableStorage(true);
    ASSERT_FALSE(ls.SetStorage(util::storage::leveldbstorage::Factory(), dir.Sub("db"), true));
    ls.SetStorageWritable(true);
  }
  void TearDown() override { ls.CloseStorage(); }
  TempDir dir;
  LedgerStorage ls;
  FakeRecvLedger l;
};

TEST_F(StorageTest, ReloadGivesTheSameListsAfterEveryStep) {
  Scenario s;
  int steps = 0;
  Digest lastHash{};
  s.Run(ls, [&](RecvInfoHolder& h) {
    FakeRecvLedger fresh;
    RecvInfoHolder back = Reload(ls, fresh);
    EXPECT_EQ(StateOf(back), StateOf(h)) << "after step " << steps;
    lastHash = h.CalculateHashWithPolka(13, 14);
    ++steps;
  });
  ls.CloseStorage();
  EXPECT_NE(lastHash, types::BlankDigest);

  // Reopened: the hashed lead is back under its receiver, the undone
  // follow confirmation stays undone and the pruned lead stays gone.
  LedgerStorage again;
  ASSERT_FALSE(again.SetStorage(util::storage::leveldbstorage::Factory(), dir.Sub("db"), false));
  FakeRecvLedger fresh;
  RecvInfoHolder h = Reload(again, fresh);
  ASSERT_TRUE(h.getTxInfo(RI_RECEIVE, kR3).second);
  EXPECT_TRUE(h.getTxInfo(RI_RECEIVE, kR3).first->at(0)->TxiLead->Hash.has_value());
  const TxRecvInfos& list = *h.getTxInfo(RI_RECEIVE, kR).first;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->TxiLead->ConfirmedRound, 10u);
  ASSERT_NE(list[0]->TxiFollow, nullptr);
  EXPECT_EQ(list[0]->TxiFollow->ConfirmedRound, 0u);
  again.CloseStorage();
}

TEST_F(StorageTest, TimeoutRowOfAProvideScriptLoadsUnderItsAfterTimeLockTarget) {
  RecvInfoHolder h;
  h.Reset(&ls.recvInfoStorage, &l);
  TxPtr ps = ProvideScript(kR, kS2, 0, 5, 3);
  ASSERT_TRUE(h.InsertTxTimeout(kS, ps, 9));
  RecvInfoHolder back = Reload(ls, l);
  EXPECT_TRUE(back.getTxInfo(RI_TIMEOUT, kS2).second);
  EXPECT_FALSE(back.getTxInfo(RI_TIMEOUT, kS).second);
}

TEST_F(StorageTest, SingleEntryWriteFindsTheReceiverOfAHashedLead) {
  RecvInfoHolder h;
  h.Reset(&ls.recvInfoStorage, &l);
  TxRecvInfoPtr e = HashedEntry();
  h.updateTxRecvInfo(RI_RECEIVE, kR3, e, 10);
  e->TxiLead->ConfirmedRound = 11;
  h.UpdateTxRecvInfoInStorage(e);
  RecvInfoHolder back = Reload(ls, l);
  ASSERT_TRUE(back.getTxInfo(RI_RECEIVE, kR3).second);
  EXPECT_EQ(back.getTxInfo(RI_RECEIVE, kR3).first->at(0)->TxiLead->ConfirmedRound, 11u);
}

// A VM result's return to the caller takes the key of the call that caused
// it (the caller and the call's height), the key of the contract's own entry
// of that call: both rows share one stored row, and a reload gives both
// lists and the same receive hash back; removing one keeps the other stored.
TEST_F(StorageTest, AContractsEntryAndTheReturnOfItsResultShareTheirKeyAndBothReload) {
  const Address contract = RAddr(7, types::AccountClass_Contract), vme = RAddr(7, types::AccountClass_VmEngine);
  l.current = 20;
  l.validated = {10};
  TxPtr call = CallContract(contract, 5, 4);
  l.Push(kS, call);
  RecvInfoHolder h;
  h.Reset(&ls.recvInfoStorage, &l);
  ASSERT_TRUE(h.InsertTx(kS, call));
  std::shared_ptr<types::VmTxState> vtx = ReturnOfCall(kS, call, 3);
  auto [back, added] = h.AddVtxLead(kS, contract, *vtx, vme, 10);
  ASSERT_TRUE(back && added);
  ASSERT_TRUE(back->IsLeadVtx());
  ASSERT_TRUE(h.getTxInfo(RI_RECEIVE, contract).second);
  ASSERT_EQ(back->GetKey(), h.getTxInfo(RI_RECEIVE, contract).first->at(0)->GetKey()) << "one key, two receivers";

  {
    FakeRecvLedger fresh;
    RecvInfoHolder again = Reload(ls, fresh);
    EXPECT_EQ(StateOf(again), StateOf(h));
    EXPECT_TRUE(again.getTxInfo(RI_RECEIVE, contract).second);
    ASSERT_TRUE(again.getTxInfo(RI_RECEIVE, kS).second);
    EXPECT_TRUE(again.getTxInfo(RI_RECEIVE, kS).first->at(0)->IsLeadVtx());
  }
  // A later write of either entry keeps the other one's row.
  h.getTxInfo(RI_RECEIVE, contract).first->at(0)->TxiLead->ConfirmedRound = 11;
  h.UpdateTxRecvInfoInStorage(h.getTxInfo(RI_RECEIVE, contract).first->at(0));
  {
    FakeRecvLedger fresh;
    RecvInfoHolder again = Reload(ls, fresh);
    EXPECT_EQ(StateOf(again), StateOf(h));
  }
  // The contract's entry goes: the return stays stored, alone.
  h.deleteTxRecvList(RI_RECEIVE, contract, true, true);
  {
    FakeRecvLedger fresh;
    RecvInfoHolder again = Reload(ls, fresh);
    EXPECT_EQ(StateOf(again), StateOf(h));
    EXPECT_FALSE(again.getTxInfo(RI_RECEIVE, contract).second);
    EXPECT_TRUE(again.getTxInfo(RI_RECEIVE, kS).second);
  }
  // And the return too: the row is gone.
  h.deleteTxRecvList(RI_RECEIVE, kS, true, true);
  std::vector<TxKey> keys;
  ASSERT_FALSE(ls.recvInfoStorage.GetTxRecvInfoStorage(RI_RECEIVE).GetKeys(keys));
  EXPECT_TRUE(keys.empty());
}

// A prune takes its rows out in one run of deletions: a key that the
// contract's entry and the return of its result share keeps its row while
// either stays, and a reload gives the lists the prune left. The entries it
// removed are held until released, a bounded run at a time.
TEST_F(StorageTest, APrunesRowsReloadAsItLeftTheListsAndItsEntriesWaitToBeReleased) {
  const Address contract = RAddr(7, types::AccountClass_Contract), vme = RAddr(7, types::AccountClass_VmEngine);
  struct Case {
    const char* name;
    bool contractsGoes, returnGoes;
  } cases[] = {{"the contract's entry", true, false}, {"the return", false, true}, {"both", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerStorage st;
    ASSERT_FALSE(st.SetStorage(util::storage::leveldbstorage::Factory(), dir.Sub(c.name), true));
    st.SetStorageWritable(true);
    FakeRecvLedger fl;
    fl.current = 20;
    fl.validated = {10};
    TxPtr call = CallContract(contract, 5, 4), plain = Transfer(kR, 0, 3, 7, 1), other = Transfer(kR, 1, 3, 7, 2);
    fl.Push(kS, call);
    fl.Push(kS2, plain);
    fl.Push(kS2, other);
    RecvInfoHolder h;
    h.Reset(&st.recvInfoStorage, &fl);
    ASSERT_TRUE(h.InsertTx(kS, call));
    ASSERT_TRUE(h.InsertTx(kS2, plain));
    ASSERT_TRUE(h.InsertTx(kS2, other));
    ASSERT_TRUE(h.AddVtxLead(kS, contract, *ReturnOfCall(kS, call, 3), vme, 10).second);
    // Every lead confirmed; settled by round 11 (prunable at 12) or still open.
    for (const auto& [addr, rec] : h.accountInfos)
      for (const TxRecvInfoPtr& e : rec->txRecvInfos)
        if (e->TxiLead) e->TxiLead->ConfirmedRound = 4;
    auto settle = [](const TxRecvInfoPtr& e, bool goes) {
      if (goes) e->TxiFollow = std::make_shared<TxiState>(Activate(0, 10, e->Sender, 0), 11);
    };
    settle(h.getTxInfo(RI_RECEIVE, contract).first->at(0), c.contractsGoes);
    settle(h.getTxInfo(RI_RECEIVE, kS).first->at(0), c.returnGoes);
    settle(h.getTxInfo(RI_RECEIVE, kR).first->at(0), true);
    std::weak_ptr<txRecvInfo> removed = h.getTxInfo(RI_RECEIVE, kR).first->at(0);
    for (const auto& [addr, rec] : h.accountInfos)
      for (const TxRecvInfoPtr& e : rec->txRecvInfos) h.writeTxRecvInfo(RI_RECEIVE, addr, *e);

    h.Prune(12);
    st.DeleteTxDelayed();
    EXPECT_EQ(h.getTxInfo(RI_RECEIVE, contract).second, !c.contractsGoes);
    EXPECT_EQ(h.getTxInfo(RI_RECEIVE, kS).second, !c.returnGoes);
    ASSERT_TRUE(h.getTxInfo(RI_RECEIVE, kR).second);
    EXPECT_EQ(h.getTxInfo(RI_RECEIVE, kR).first->size(), 1u);
    FakeRecvLedger fresh;
    RecvInfoHolder again = Reload(st, fresh);
    EXPECT_EQ(StateOf(again), StateOf(h));
    std::vector<TxKey> keys;
    ASSERT_FALSE(st.recvInfoStorage.GetTxRecvInfoStorage(RI_RECEIVE).GetKeys(keys));
    EXPECT_EQ(keys.size(), c.contractsGoes && c.returnGoes ? 1u : 2u);

    const size_t held = 1 + (c.contractsGoes ? 1 : 0) + (c.returnGoes ? 1 : 0);
    EXPECT_EQ(h.PrunedEntriesHeld(), held);
    EXPECT_FALSE(removed.expired());
    h.ReleasePrunedEntries(held - 1);
    EXPECT_EQ(h.PrunedEntriesHeld(), 1u);
    h.ReleasePrunedEntries(held);
    EXPECT_EQ(h.PrunedEntriesHeld(), 0u);
    EXPECT_TRUE(removed.expired());
    // Without ticks the next prune releases what the one before removed.
    std::weak_ptr<txRecvInfo> next = h.getTxInfo(RI_RECEIVE, kR).first->at(0);
    h.getTxInfo(RI_RECEIVE, kR).first->at(0)->TxiFollow = std::make_shared<TxiState>(Activate(1, 12, kS2, 1), 12);
    h.Prune(14);
    EXPECT_FALSE(next.expired());
    h.Prune(15);
    EXPECT_TRUE(next.expired());
    st.CloseStorage();
  }
}

TEST_F(StorageTest, SwitchingOffWritesTheUndoneIncentiveFollows) {
  RecvInfoHolder h;
  h.Reset(&ls.recvInfoStorage, &l);
  IncentiveRecvInfoPtr kept = recvtest::TestIncentiveInfo(0, 20, 21);
  IncentiveRecvInfoPtr undone = recvtest::TestIncentiveInfo(0, 30, 31);
  auto follow = std::make_shared<types::TxActivateIncentive>();
  follow->Type = types::TX_ACTIVATE_INCENTIVE;
  kept->TxiFollow = std::make_shared<TxiState>(follow, 11);
  undone->TxiFollow = std::make_shared<TxiState>(follow, 12);
  h.prepareAccountInfo(kR)->incentiveRecvInfos = {kept, undone};
  h.ResetConfirmedRoundIfFromOffRound(kR, 12);
  RecvInfoHolder back;
  back.Reset(&ls.recvInfoStorage, &l);
  EXPECT_FALSE(back.readIncentiveRecvListInStorage(0));
  auto [list, ok] = back.getIncentiveInfo(kR);
  ASSERT_TRUE(ok);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]->TxiFollow->ConfirmedRound, 11u);
  EXPECT_EQ((*list)[1]->TxiFollow->ConfirmedRound, 0u);
}

TEST_F(StorageTest, KilledAtEachWriteReloadsAWholeStep) {
  // The states after each step of a clean run.
  std::vector<Bytes> states;
  {
    TempDir dir;
    LedgerStorage ls;
    ASSERT_FALSE(ls.SetStorage(util::storage::leveldbstorage::Factory(), dir.Sub("db"), true));
    ls.SetStorageWritable(true);
    Scenario s;
    s.Run(ls, [&](RecvInfoHolder& h) { states.push_back(StateOf(h)); });
    ls.CloseStorage();
  }
  int lastStep = 0;
  auto prepare = [](const std::string& folder) {
    LedgerStorage ls;
    ASSERT_FALSE(ls.SetStorage(util::storage::leveldbstorage::Factory(), folder, true));
    ls.CloseStorage();
  };
  auto check = [&](const std::string& folder) {
    LedgerStorage ls;
    EXPECT_FALSE(ls.SetStorage(util::storage::leveldbstorage::Factory(), folder, false));
    FakeRecvLedger l;
    RecvInfoHolder back = Reload(ls, l);
    const Bytes got = StateOf(back);
    ls.CloseStorage();
    // Kill points come in write order: the steps found never go back (a
    // later step may restore an earlier state, so search from the last one).
    for (size_t j = static_cast<size_t>(lastStep); j < states.size(); ++j) {
      if (got != states[j]) continue;
      if (j == states.size() - 1) {
        lastStep = 0;  // the next pass starts from the beginning
        return CrashState::After;
      }
      lastStep = static_cast<int>(j);
      return CrashState::Before;
    }
    return CrashState::Mixed;
  };
  KillPointReport r = ForEachKillPoint("recvinfo", prepare, check);
  EXPECT_GE(r.writes, 7);  // one write per changing step, one batch for the prune
  EXPECT_EQ(r.killed, r.writes);
}

}  // namespace
}  // namespace qc::ledger::recvinfo
