// Chain rewinds of the shard ledger and the account set by round.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/store/testsupport_test.h"
#include "ledger/push/txpush.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"

namespace qc::ledger::testing {

using account::AccountMPTSnapshot;
using account::AccountPtr;
using account::AF_on;
using account::SummaryInfo;
using recvinfo::RI_RECEIVE;
using recvinfo::shortLinkOf;
using recvinfo::TxRecvInfoPtr;
using roundstate::RoundState;
using store::TxListWithShardProof;
using testing::Addr;

namespace {

// A synthetic account A held by the node with transfers of rounds 10, 30 and
// 40, and a confirmed lead from S waiting in A's receive list.
struct RewindFixture {
  RewindFixture() : l(*env.ledger) {
    OpenTestAccount(l, A, 5);
    // EXPECT rather than ASSERT throughout the constructor: a fatal assertion returns from the
    // function it stands in, which gtest does not allow in a constructor.
    EXPECT_FALSE(env.hold.AddAccount(A, 5));
    // The first transaction stands in for the account's opening.
    TxPtr first = NextTransfer(l, A, 10, 10);
    AppendTestTx(l, A, first);
    EXPECT_FALSE(env.hold.InsertAccountTx(A, first));
    for (RoundNum r : {30u, 40u}) Push(NextTransfer(l, A, r, r));
    TxPtr lead = MakeTx(4, Dig(9), 5, A);
    lead->Round = 12;
    auto [entry, added] = l.GetReceiveList().addTxLead(RI_RECEIVE, S, lead);
    EXPECT_TRUE(entry);
    entry->TxiLead->ConfirmedRound = 15;
    leadLink = shortLinkOf(lead.get());
  }
  // The node's push: the chain and the receive lists in one step.
  void Push(const TxPtr& tx) {
    // A failed ASSERT leaves only Push; the calling test runs on, marked as failed.
    auto [added, err] = l.PushAccountTxAndRecord(A, tx);
    ASSERT_FALSE(err) << err.text();
  }
  // Builds, but does not push, the transaction that takes up the lead. Height, PrevLink and
  // Balance come from the chain as it stands, so it has to be called after the transaction before
  // it is pushed: with t3 at height 3 it gives height 4.
  TxPtr Activation(RoundNum round) {
    auto tx = std::make_shared<types::TxActivateCoin>();
    tx->Type = types::TX_ACTIVATE_COIN;
    tx->Height = l.accounts.getRawAccount(A).first->getTxChainHeight();
    tx->PrevLink = l.GetAccountLatestTxLink(A).first;
    tx->Round = round;
    tx->RefLink = types::RefTxInfo{S, 4, leadLink};
    // The lead sent 5; the activation states the balance after it.
    tx->Amount = types::CurrencyFromI64(5);
    Result<types::Currency> fee = push::txpushFeeOf(l.txPush, *tx);
    EXPECT_TRUE(fee.ok());
    AccountPtr a = l.accounts.getRawAccount(A).first;
    tx->Balance = a->getLatestBalance(l.getAccountsStorage()).Add(tx->Amount).Sub(*fee);
    return tx;
  }
  TxRecvInfoPtr Entry() { return l.GetReceiveList().getTxRecvInfo(RI_RECEIVE, A, S, 4); }
  Digest AccountHash() { return *l.accounts.GetRawAccountHash(A); }
  TxHeight Height() { return l.accounts.getRawAccount(A).first->getTxChainHeight(); }

  // env comes before l: members are initialised in the order of declaration, and l binds to the
  // ledger env holds. A and S have their values too before the constructor body uses them.
  LedgerEnv env;
  Ledger& l;
  const Address A = Addr(1, types::AccountClass_Synthetic);
  const Address S = Addr(2, types::AccountClass_Synthetic);
  ShortDigest leadLink{};
};

TEST(LedgerRewind, PushRewindPushKeepsChainHeldChainTrieAndReceiveLists) {
  RewindFixture f;
  const Digest before = f.AccountHash();
  TxPtr t3 = NextTransfer(f.l, f.A, 50, 3);
  f.Push(t3);
  TxPtr t4 = f.Activation(51);
  f.Push(t4);
  ASSERT_TRUE(f.Entry() && f.Entry()->TxiFollow);
  const Digest pushed = f.AccountHash();
  ASSERT_EQ(f.env.hold.HeldTopHeight(f.A), 4);

  std::vector<TxHeight> removed;
  // The 3 is the height the chain is to have afterwards, so heights 3 and 4 go and 0 to 2 stay.
  Error e = f.l.RewindAccountChain(f.A, 3, [&](const Address& a, const TxPtr& tx) {
    EXPECT_EQ(a, f.A);
    removed.push_back(tx->Height);
  });
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(removed, (std::vector<TxHeight>{4, 3}));  // top first
  EXPECT_EQ(f.Height(), 3);
  // The held chain reports the height of its last transaction, one less than the number of
  // transactions: 3 gives 2.
  EXPECT_EQ(f.env.hold.HeldTopHeight(f.A), 2);
  // Taking the activation back detaches it from the lead's entry, but the entry itself stays,
  // waiting as before.
  EXPECT_FALSE(f.Entry()->TxiFollow);
  EXPECT_EQ(f.AccountHash(), before);
  // t3, the lowest transaction removed, is of round 50, so the trie has to count as changed from
  // there or earlier.
  EXPECT_LE(f.l.accounts.accountMPT.changedFrom, 50u);
  ASSERT_EQ(f.env.events.rewinds.size(), 1u);
  EXPECT_EQ(f.env.events.rewinds[0], std::make_pair(f.A, TxHeight{3}));
  EXPECT_EQ(f.l.GetAccountTx(f.A, 3).error(), util::cerrors::New(util::cerrors::E_InvalidHeight));

  // Clones, so that the second push works on objects of its own. Equal hashes below then show that
  // nothing of the first push is left over in the account.
  f.Push(t3->Clone());
  f.Push(t4->Clone());
  EXPECT_EQ(f.AccountHash(), pushed);
  EXPECT_EQ(f.env.hold.HeldTopHeight(f.A), 4);
  EXPECT_TRUE(f.Entry()->TxiFollow);
}

// The chain has rounds 10, 30 and 40 at heights 0, 1 and 2. What decides is the lowest transaction
// to be removed: index 1 removes from round 30, which a lock or a validated round of 35 covers;
// index 2 removes round 40 alone, above 35. With index 3 nothing is removed, so even a lock of
// 1000 refuses nothing.
TEST(LedgerRewind, RefusesLockedAndValidatedTransactions) {
  struct Case {
    const char* name;
    RoundNum lock;
    RoundNum validated;  // 0: none
    bool checkValidation;
    TxHeight index;
    const char* text;  // empty: the rewind goes through
  };
  const Case cases[] = {
      {"locked transaction", 35, 0, true, 1, "cannot rewind consensus locked tx"},
      {"round 0 is never locked", 1000, 0, true, 3, ""},
      {"validated transaction", 0, 35, true, 1, "cannot rewind validated tx"},
      {"validated, check off", 0, 35, false, 1, ""},
      {"above the validated height", 0, 35, true, 2, ""},
      {"at the chain height", 0, 0, true, 3, ""},
  };
  for (const Case& c : cases) {
    RewindFixture f;
    if (c.validated) AddValidatedRS(f.l, c.validated, c.validated - 1);
    f.l.roundStates.consensusLock = c.lock;
    CheckValidationWhenRewind = c.checkValidation;
    Error e = f.l.RewindAccountChain(f.A, c.index, nullptr);
    // A global switch: put back at once, before the checks, so that the next case and other tests
    // do not run with it off.
    CheckValidationWhenRewind = true;
    if (*c.text) {
      EXPECT_EQ(e.text(), c.text) << c.name;
      EXPECT_EQ(f.Height(), 3) << c.name;
      EXPECT_EQ(f.env.hold.HeldTopHeight(f.A), 2) << c.name;
    } else {
      EXPECT_FALSE(e) << c.name << ": " << e.text();
      EXPECT_EQ(f.Height(), c.index) << c.name;
      EXPECT_EQ(f.env.hold.HeldTopHeight(f.A), c.index - 1) << c.name;
    }
  }
}

// An account whose transactions below height 10 are covered by its summary
// (round 60), with transactions of rounds 61 and 70 at heights 10 and 11.
struct SummaryFixture : RewindFixture {
  // B is built by hand: the summary stands for heights 0 to 9, so the chain height is 10 before
  // any transaction is appended. Unlike A, B is not put into env.hold here, so its rewinds run
  // with no held chain set up.
  SummaryFixture() {
    auto [b, existed] = l.accounts.createAccount(B);
    EXPECT_FALSE(existed);
    b->aliveFlags.SetAtPos(AF_on, 5, false);
    auto s = std::make_shared<SummaryInfo>();
    s->Round = 60;
    s->Height = 10;
    s->TxLink = Dig(60);
    EXPECT_FALSE(b->restoreSummaryInfo(s));
    EXPECT_FALSE(l.accounts.updateAccount(b, 60));
    for (RoundNum r : {61u, 70u}) {
      auto [link, err] = l.GetAccountLatestTxLink(B);
      EXPECT_FALSE(err);
      // Height and link are read anew on each turn: round 61 lands at height 10 and round 70 at
      // 11, giving a chain height of 12.
      TxPtr tx = MakeTx(b->getTxChainHeight(), link, r);
      tx->Round = r;
      AppendTestTx(l, B, tx);
    }
  }
  TxHeight HeightOfB() { return l.accounts.getRawAccount(B).first->getTxChainHeight(); }
  const Address B = Addr(5, types::AccountClass_Synthetic);
};

// Height 4 lies inside the summary, so the rewind is raised to 10. The transaction there is of
// round 61, not above the lock of 65, and both the single and the many-account rewind must refuse.
TEST(LedgerRewind, TheLockIsCheckedAtTheRaisedHeight) {
  SummaryFixture f;
  ASSERT_EQ(f.HeightOfB(), 12);
  f.l.roundStates.consensusLock = 65;  // the transaction at height 10 is fixed
  CheckValidationWhenRewind = false;
  Error single = f.l.RewindAccountChain(f.B, 4, nullptr);
  CheckValidationWhenRewind = true;
  EXPECT_EQ(single.text(), "cannot rewind consensus locked tx");
  std::map<Address, Error> errors;
  f.l.RewindAccountsChain({{f.B, 4}}, nullptr, [&](const Address& a, const Error& e) { errors[a] = e; });
  EXPECT_EQ(errors[f.B].text(), "cannot rewind consensus locked tx");
  EXPECT_EQ(f.HeightOfB(), 12);

  // Without the lock only what lies above the summary goes.
  f.l.roundStates.consensusLock = 0;
  errors.clear();
  f.l.RewindAccountsChain({{f.B, 4}}, nullptr, [&](const Address& a, const Error& e) { errors[a] = e; });
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(f.HeightOfB(), 10);
  // The bound is the summary's round, 60, not the 61 of the first removed transaction.
  EXPECT_LE(f.l.accounts.accountMPT.changedFrom, 60u);
}

TEST(LedgerRewind, ManyAccountsReportEachRefusalAndRewindTheRest) {
  SummaryFixture f;
  const Address C = Addr(6, types::AccountClass_Synthetic);
  OpenTestAccount(f.l, C, 5);
  ASSERT_FALSE(f.env.hold.AddAccount(C, 5));
  TxPtr c0 = NextTransfer(f.l, C, 40, 1);
  AppendTestTx(f.l, C, c0);
  ASSERT_FALSE(f.env.hold.InsertAccountTx(C, c0));
  AddValidatedRS(f.l, 35, 34);  // A's transactions of rounds 10 and 30 are validated

  std::map<Address, std::string> errors;
  std::vector<Address> removedFrom;
  // A would lose round 30, below the validated 35. B already has height 12. C loses its only
  // transaction, of round 40, above 35. The last address has no account. Each is judged by itself,
  // so three refusals do not stop C.
  f.l.RewindAccountsChain({{f.A, 1}, {f.B, 12}, {C, 0}, {Addr(70, 1), 0}},
                          [&](const Address& a, const TxPtr&) { removedFrom.push_back(a); },
                          [&](const Address& a, const Error& e) { errors[a] = e.text(); });
  EXPECT_EQ(errors[f.A], "cannot rewind validated tx");
  EXPECT_EQ(errors[f.B], "invalid height to rewind");
  EXPECT_EQ(errors[Addr(70, 1)], util::cerrors::New(util::cerrors::E_InvalidAccount).text());
  EXPECT_EQ(errors.count(C), 0u);
  EXPECT_EQ(removedFrom, std::vector<Address>{C});
  // Rewound to height 0: the account is gone here and from the held chain.
  EXPECT_FALSE(f.l.accounts.IsRawAccountExist(C));
  EXPECT_FALSE(f.env.hold.Holds(C));
  EXPECT_EQ(f.Height(), 3);
}

TEST(LedgerRewind, NothingToRewindLeavesTheTrieAlone) {
  RewindFixture f;
  const RoundNum from = f.l.accounts.accountMPT.changedFrom;
  int errors = 0;
  // A is already at height 3, which counts as an error here, while RewindAccountChain accepts the
  // same height without one.
  f.l.RewindAccountsChain({{f.A, 3}, {Addr(70, 1), 0}}, nullptr, [&](const Address&, const Error&) { ++errors; });
  EXPECT_EQ(errors, 2);
  EXPECT_EQ(f.l.accounts.accountMPT.changedFrom, from);
  EXPECT_EQ(f.Height(), 3);
}

TEST(LedgerSnapshot, NoneBelowThePrunedRound) {
  RewindFixture f;
  f.l.prunedRound = 5;
  EXPECT_FALSE(f.l.GetAccountsSnapshot(4));
  // The count is -1 and not 0, so a caller can tell a round without data from one with no
  // accounts.
  EXPECT_EQ(f.l.DebugGetAccountsCountAt(4), -1);
}

TEST(LedgerShardProof, ProvesSentTransactionsAgainstTheRoundsAccountHash) {
  RewindFixture f;
  std::shared_ptr<AccountMPTSnapshot> snap = f.l.GetAccountsSnapshot(100);
  ASSERT_TRUE(snap);
  RoundState rs;
  rs.Core.NextRound = 100;
  rs.Core.PrevNextRound = 99;
  rs.Core.AcctHash = snap->GetRootHash();
  rs.Proposer = Addr(90);
  f.l.roundStates.rsChain.pushRoundState(&rs);
  for (TxHeight base : {0, 1, 2}) {
    Result<TxListWithShardProof> p = f.l.GenerateTxShardProof(f.A, base, 1, 100);
    ASSERT_TRUE(p.ok()) << base << ": " << p.error().text();
    EXPECT_EQ(p->CheckRound, 100u);
    auto [ok, err] = p->Verify(rs.Core.AcctHash);
    EXPECT_TRUE(ok) << base << ": " << err.text();
    auto [bad, berr] = p->Verify(Dig(1));
    EXPECT_FALSE(bad) << base;
  }
  EXPECT_EQ(f.l.GenerateTxShardProof(f.A, 3, 1, 100).error().text(), "invalid base");
  // A round state that disagrees with the trie gives no proof.
  rs.Core.AcctHash = Dig(2);
  f.l.roundStates.rsChain.pushRoundState(&rs);
  EXPECT_EQ(f.l.GenerateTxShardProof(f.A, 0, 1, 100).error().text(), "invalid snapshot");
}

// A push made inside a step of the set's journal that its caller began
// joins that step: the step stays open until its caller ends it, and the
// activation reaches the stores with it.
TEST(LedgerRewind, APushInsideABegunStepJoinsIt) {
  RewindFixture f;
  f.Push(NextTransfer(f.l, f.A, 50, 3));
  f.l.storage.journal.Begin();
  bool recorded = false;
  auto [added, err] = f.l.PushAccountTxAndRecord(f.A, f.Activation(51), &recorded);
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(recorded);
  EXPECT_TRUE(f.l.storage.journal.Capturing());
  ASSERT_TRUE(f.Entry() && f.Entry()->TxiFollow);
  EXPECT_FALSE(f.l.storage.journal.Commit());
  EXPECT_FALSE(f.l.storage.journal.Capturing());
  // Emptying the lists in memory makes the entry checked below come from storage, so it shows that
  // the commit wrote the activation.
  f.l.GetReceiveList().accountInfos.clear();
  EXPECT_FALSE(f.l.GetReceiveList().readTxRecvListInStorage(RI_RECEIVE, 3));
  ASSERT_TRUE(f.Entry() && f.Entry()->TxiFollow);
  EXPECT_EQ(TxBytes(*f.Entry()->TxiFollow->Tx), TxBytes(*added));
}

}  // namespace
}  // namespace qc::ledger::testing
