// The staged apply of account sync: an answer whose result does not verify,
// or whose apply fails, leaves the requester's tables byte for byte, its
// accounts in memory, its held chain and its receive lists as they were and
// hands over no cancellation; the right answer is then kept, with the same
// outcome as the plain apply.
#include <gtest/gtest.h>

#include "ledger/store/storageset.h"
#include "ledger/sync/syncdata_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::testing {

using account::LatestRound;
using store::AccountsStorage;
using store::SetJournal;
using store::SetTable;
using sync::AccountsHistogramDiff;
using sync::ApplyDiffResult;
using sync::StagedApplyResult;
using types::Address;
using types::Bytes;
using types::ByteView;
using types::Digest;
using types::RoundNum;
using types::TxHeight;
using types::TxPtr;
using util::storage::BaseStorage;

namespace {

// The requester's account tables under a set journal, with a table of
// its own for the journal's record.
struct stgTables {
  explicit stgTables(AccountsStorage& st) {
    OpenTable(record, space->Factory(), "stg/etc");
    list = {{&st.accountStorage, "acc", 0, "acc"},
            {&st.txStorage, "tx", 0, "tx"},
            {&st.accountMPTStorage, "accmpt", 0, "accmpt"},
            {&st.lazyAddrStorage, "lazyaddr", 0, "lazyaddr"},
            {&record, "etc", 0, "etc"}};
    journal.Attach(&list, &record);
  }
  // Every key and value of every table, by table.
  std::map<std::string, std::vector<std::pair<Bytes, Bytes>>> Dump() const {
    std::map<std::string, std::vector<std::pair<Bytes, Bytes>>> out;
    for (const SetTable& t : list) {
      auto& rows = out[t.folder];
      t.table->GetDataStorage()->ScanAll([&rows](ByteView k, ByteView v) -> Error {
        rows.emplace_back(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end()));
        return {};
      });
    }
    return out;
  }
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  BaseStorage record;
  std::vector<SetTable> list;
  SetJournal journal{"Journal"};
};

// The pair of the end-to-end tests; the requester holds A (with its own
// transfer at 9) and D, and a second responder answers from a fork of A
// that A's key signed (transfers at 8 and 12 of other amounts).
struct stgPair : SyncPair {
  stgPair() : tables(req.env.st) {
    // As in a shard ledger: a removed transaction is a mark until the marks
    // are carried out.
    req.env.st.txStorage.SetDelayedDeletion(true);
    for (const SignedChain* c : {&Amine, &D}) {
      auto& held = req.hold.held[c->addr];
      for (const TxPtr& t : c->txs) held[t->Height] = t;
    }
    forkA = SyncFork(A, 2);
    forkA.Transfer(8, 81);
    forkA.Transfer(12, 71);
    fork.env.ledger.worldRound = kSyncWorld;
    fork.env.ledger.validatedRound = kSyncGoal;
    SyncPut(fork, forkA, 2, forkA.txs.size());
    SyncPut(fork, B, 3, B.txs.size());
    SyncPut(fork, C, 5, C.txs.size());
  }
  StagedApplyResult Staged(LongSyncExchange& x) {
    return req.sync.ApplyAccountsHistogramDiffStaged(
        tables.journal, [this] { return req.sync.InspectSyncedAccounts(kSyncGoal); }, false, kSyncGoal, x.from, true,
        false, x.histo, x.diff, [this](const Address& a, const TxPtr& t) { cancelled.emplace_back(a, t); }, nullptr);
  }

  // What a test compares of the requester.
  struct View {
    std::map<std::string, std::vector<std::pair<Bytes, Bytes>>> tables;
    Digest root{};
    std::vector<Digest> tops;
    std::vector<TxHeight> heights;
    std::map<Address, std::map<TxHeight, Digest>> held;  // link hashes
    size_t recvRemoved = 0, montRemoved = 0, deletionMarks = 0;
    std::map<Address, RoundNum> becomeHost;
    bool operator==(const View&) const = default;
  };
  View Look() {
    View v;
    v.root = req.RootAt(kSyncGoal);
    v.tables = tables.Dump();
    v.tops = Tops(req);
    for (const Address& a : {A.addr, B.addr, C.addr, D.addr}) {
      auto [acc, ok] = req.acc().getRawAccount(a);
      v.heights.push_back(ok ? acc->getTxChainHeight() : -1);
    }
    for (const auto& [addr, txs] : req.hold.held)
      for (const auto& [h, t] : txs) v.held[addr][h] = LinkHash(*t);
    v.recvRemoved = req.recv.removed.size();
    v.montRemoved = req.recv.montRemoved.size();
    v.becomeHost = req.core.bhr;
    v.deletionMarks = req.env.st.txStorage.PendingDeletionCount();
    return v;
  }

  stgTables tables;
  SyncNode fork;
  SignedChain forkA;
};

TEST(SyncStaged, AnAnswerThatDoesNotVerifyOrApplyLeavesTheRequesterAsItWas) {
  struct stgCase {
    const char* name;
    bool fromFork;  // the signed fork answers
    std::function<void(AccountsHistogramDiff&)> tamper;
    bool applies;  // the apply itself goes through
  };
  const stgCase cases[] = {
      {"signed data of another history", true, nullptr, true},
      {"an index that names no account", false,
       [](AccountsHistogramDiff& d) {
         ASSERT_FALSE(d.moreTxInfo.empty());
         d.moreTxInfo.back().addrIndex = 99;
       },
       false},
  };
  for (const stgCase& c : cases) {
    SCOPED_TRACE(c.name);
    stgPair p;
    p.req.core.bhr[p.D.addr] = 4;
    const stgPair::View before = p.Look();
    ASSERT_NE(before.root, p.resp.RootAt(kSyncGoal));
    SyncPair::LongSyncExchange x = p.LongSyncAnswer(c.fromFork ? p.fork : p.resp);
    if (c.tamper) c.tamper(x.diff);
    StagedApplyResult r = p.Staged(x);
    EXPECT_FALSE(r.kept);
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.applied.success, c.applies) << r.applied.err.text();
    EXPECT_EQ(util::cerrors::ErrCode(r.verifyErr), c.applies ? util::cerrors::E_StateHashMismatch : -1);
    EXPECT_TRUE(r.applied.newAccountHeights.empty());
    EXPECT_TRUE(p.cancelled.empty()) << "no cancellation of a dropped step is handed over";
    EXPECT_FALSE(p.tables.journal.Capturing());
    EXPECT_TRUE(p.Look() == before) << "tables, trie, accounts, held chain, receive lists or records changed";

    // The right answer is then kept and reaches the goal.
    SyncPair::LongSyncExchange right = p.LongSyncAnswer(p.resp);
    StagedApplyResult ok = p.Staged(right);
    EXPECT_TRUE(ok.kept);
    EXPECT_FALSE(ok.err) << ok.err.text();
    EXPECT_FALSE(ok.verifyErr) << ok.verifyErr.text();
    EXPECT_EQ(p.req.RootAt(kSyncGoal), p.resp.RootAt(kSyncGoal));
    EXPECT_EQ(p.Tops(p.req), p.Tops(p.resp));
    EXPECT_EQ(p.cancelled.size(), 2u);
  }
}

// A kept step ends as the plain apply does: the same tables, chains, held
// chain, receive-list removals, cancellations and reports.
TEST(SyncStaged, AKeptStepEndsAsThePlainApply) {
  stgPair staged;
  stgPair plain;
  const auto heldBefore = staged.Look().held;
  SyncPair::LongSyncExchange xs = staged.LongSyncAnswer(staged.resp);
  SyncPair::LongSyncExchange xp = plain.LongSyncAnswer(plain.resp);
  StagedApplyResult r = staged.Staged(xs);
  ASSERT_TRUE(r.kept) << r.verifyErr.text();
  ApplyDiffResult q = plain.req.sync.AdjustLedger_ApplyAccountsHistogramDiff(
      false, kSyncGoal, xp.from, true, false, xp.histo, xp.diff,
      [&](const Address& a, const TxPtr& t) { plain.cancelled.emplace_back(a, t); }, nullptr);
  ASSERT_TRUE(q.success);
  ASSERT_FALSE(plain.req.sync.InspectSyncedAccounts(kSyncGoal));

  stgPair::View a = staged.Look();
  stgPair::View b = plain.Look();
  a.tables.erase("etc");
  b.tables.erase("etc");
  EXPECT_TRUE(a == b);
  EXPECT_GT(a.recvRemoved, 0u);
  // A's own transfer at 9 left the held chain and the responder's took its
  // height.
  ASSERT_NE(a.held, heldBefore);
  ASSERT_TRUE(a.held.at(staged.A.addr).count(2));
  EXPECT_EQ(a.held.at(staged.A.addr).at(2), LinkHash(*staged.A.txs[2]));
  ASSERT_EQ(staged.cancelled.size(), plain.cancelled.size());
  for (size_t i = 0; i < staged.cancelled.size(); ++i) {
    EXPECT_EQ(staged.cancelled[i].first, plain.cancelled[i].first);
    EXPECT_EQ(LinkHash(*staged.cancelled[i].second), LinkHash(*plain.cancelled[i].second));
  }
  EXPECT_EQ(r.applied.newAccountHeights.size(), q.newAccountHeights.size());
  EXPECT_EQ(staged.req.sync.restoredSyncTxs.size(), plain.req.sync.restoredSyncTxs.size());
  EXPECT_EQ(staged.tables.Dump().at("etc").size(), 0u) << "the journal's record is gone after the commit";
}

// The current list's apply (an unconfirmed diff past the goal round) staged
// the same way: dropped when the goal round's accounts do not verify, kept
// when they do.
TEST(SyncStaged, AnUnconfirmedDiffPastTheGoalIsDroppedOrKeptAlike) {
  stgPair p;
  SyncPair::LongSyncExchange first = p.LongSyncAnswer(p.resp);
  ASSERT_TRUE(p.Staged(first).kept);
  p.cancelled.clear();
  p.A.Transfer(21, 65);
  p.B.Transfer(22, 55);
  for (SignedChain* c : {&p.A, &p.B}) {
    auto [acc, ok] = p.resp.acc().getRawAccount(c->addr);
    ASSERT_TRUE(ok);
    const TxPtr& t = c->txs.back();
    acc->updateRoundTxHeight(t->Round, t->Height);
    ASSERT_FALSE(acc->pushTx(t, p.resp.env.st));
    ASSERT_FALSE(p.resp.acc().updateAccount(acc, t->Round));
  }
  auto current = [&](bool rightGoal) {
    auto [histo, herr] = p.req.sync.GenerateCurrentAccountHistogram(false, true, kSyncGoal, LatestRound,
                                                                     {p.A.addr, p.B.addr, p.C.addr}, {}, {});
    EXPECT_FALSE(herr);
    auto [diff, derr] = p.resp.sync.GenerateAccountsHistogramDiff(false, false, true, &histo, kSyncGoal);
    EXPECT_FALSE(derr);
    AccountsHistogramDiff got = SyncWire(*diff);
    Digest goal = p.resp.RootAt(kSyncGoal);
    if (!rightGoal) goal[0] ^= 1;
    p.req.core.validated[kSyncGoal] = {kSyncGoal, goal};
    return p.req.sync.ApplyAccountsHistogramDiffStaged(
        p.tables.journal, [&p] { return p.req.sync.InspectSyncedAccounts(kSyncGoal); }, false, kSyncGoal, kSyncGoal,
        false, true, histo, got, nullptr, nullptr);
  };
  const stgPair::View before = p.Look();
  StagedApplyResult dropped = current(false);
  EXPECT_FALSE(dropped.kept);
  EXPECT_TRUE(dropped.applied.success);
  EXPECT_TRUE(p.Look() == before);
  StagedApplyResult kept = current(true);
  EXPECT_TRUE(kept.kept) << kept.verifyErr.text();
  EXPECT_EQ(p.Tops(p.req), p.Tops(p.resp));
  EXPECT_EQ(p.req.RootAt(kSyncGoal), p.resp.RootAt(kSyncGoal));
}

// A step that cannot be staged applies nothing: the set's journal is in a
// step of someone else's.
TEST(SyncStaged, NothingIsAppliedInsideAnotherStep) {
  stgPair p;
  const stgPair::View before = p.Look();
  SyncPair::LongSyncExchange x = p.LongSyncAnswer(p.resp);
  p.tables.journal.Begin();
  StagedApplyResult r = p.Staged(x);
  EXPECT_FALSE(r.kept);
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(p.tables.journal.Capturing());
  p.tables.journal.Drop();
  EXPECT_TRUE(p.Look() == before);
}

}  // namespace
}  // namespace qc::ledger::testing
