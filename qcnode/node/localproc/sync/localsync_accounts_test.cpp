// Accounts sync between the nodes of an in-process shard: the list path and
// the IBLT path for several sizes of difference, incomplete decoding, and
// lying responders.
#include <gtest/gtest.h>

#include "ledger/debug/ledger_debugregistry.h"
#include "ledger/ledger.h"
#include "ledger/store/testsupport_test.h"
#include "ledger/store/storageset.h"
#include "node/localproc/sync/localsync_ledgerview.h"
#include "node/localproc/sync/localsync_test.h"
#include "types/core/switches.h"
#include "types/tx/txbody.h"
#include "util/assert/assertspy_test.h"

namespace qc::node::localproc::sync {
namespace {

using lctest::FakeNodeL;
using lctest::TestShard;
using lstest::AccountAddr;
using lstest::kGoalRound;
using lstest::kWorldRound;
using lstest::MakeChain;
using lstest::PutAccounts;
using lstest::RootAt;

using AccountList = std::vector<std::pair<Address, std::vector<types::TxPtr>>>;

// A shard of three whose node 0 lags: every node holds `base` accounts
// opened at `baseRound`; of the k differing accounts the even ones exist
// only at nodes 1 and 2 and the odd ones have one more transfer there.
struct lsaShard {
  lsaShard(int base, int k, RoundNum baseRound, RoundNum diffRound, RoundNum pruned) : shard(3) {
    // (the switch outlives the shard: it is the first member)
    for (size_t i = 0; i < shard.Size(); ++i) {
      shard.At(i).world.SetRound(kWorldRound);
      shard.Node(i).round = kWorldRound;
      if (pruned) Ledger(i).setPrunedRound(pruned);
    }
    AccountList common, lagging, ahead;
    for (int i = 0; i < base; ++i) {
      const Address a = AccountAddr(static_cast<uint32_t>(i));
      common.emplace_back(a, MakeChain(a, baseRound, {}));
    }
    for (int i = 0; i < k; ++i) {
      const Address a = AccountAddr(static_cast<uint32_t>(100000 + i));
      if (i % 2 == 0) {
        ahead.emplace_back(a, MakeChain(a, diffRound, {}));
      } else {
        std::vector<types::TxPtr> full = MakeChain(a, baseRound, {diffRound});
        lagging.emplace_back(a, std::vector<types::TxPtr>{full.front()});
        ahead.emplace_back(a, full);
      }
    }
    for (size_t n = 0; n < shard.Size(); ++n) {
      PutAccounts(Ledger(n), common);
      PutAccounts(Ledger(n), n == 0 ? lagging : ahead);
    }
    goal = lstest::GoalOf(Ledger(1));
  }
  ledger::Ledger& Ledger(size_t i) { return *shard.Node(i).local; }
  Digest LaggingRoot() { return RootAt(Ledger(0), kGoalRound); }

  lstest::NoFasttrack plainExchanges;
  TestShard shard;
  ledger::roundstate::RoundState goal;
};

// Node 2 alone answers, honestly: node 0 reaches the goal.
lstest::AccountsRun lsaHonestSync(lsaShard& s, network::protocol::SyncConnHolder& th, const ledger::roundstate::RoundState& goal) {
  lstest::OnlyHear(s.shard, 2);
  lstest::AccountsRun run = lstest::RunAccountsSync(s.shard, 0, goal, th);
  EXPECT_TRUE(run.finished);
  EXPECT_FALSE(run.result.Err) << run.result.Err.text();
  EXPECT_FALSE(run.result.ResyncNeeded);
  EXPECT_EQ(s.LaggingRoot(), s.goal.Core.AcctHash);
  return run;
}

struct lsaCase {
  const char* name;
  int base;
  int k;
  bool iblt;
};

class AccountsSyncPaths : public ::testing::TestWithParam<lsaCase> {};

TEST_P(AccountsSyncPaths, RootReachesTheGoalsAccountsHash) {
  const lsaCase& c = GetParam();
  // The IBLT path: both sides pruned at 10 and the difference after it, so
  // the responder's changed list is small beside its alive accounts.
  lsaShard s(c.base, c.k, 2, c.iblt ? 12 : 5, c.iblt ? 10 : 0);
  ASSERT_EQ(RootAt(s.Ledger(1), kGoalRound), RootAt(s.Ledger(2), kGoalRound));
  if (c.k == 0) {
    ASSERT_EQ(s.LaggingRoot(), s.goal.Core.AcctHash);
  } else {
    ASSERT_NE(s.LaggingRoot(), s.goal.Core.AcctHash);
  }
  network::protocol::SyncConnHolder th;
  lstest::AccountsRun run = lstest::RunAccountsSync(s.shard, 0, s.goal, th);
  ASSERT_FALSE(run.sendErr) << run.sendErr.text();
  ASSERT_TRUE(run.finished);
  if (run.expired || run.result.Err) {
    for (size_t n = 0; n < 2; ++n)
      for (const auto& l : s.shard.Node(n).printed) ADD_FAILURE() << "node " << n << ": " << l.text;
  }
  ASSERT_FALSE(run.expired);
  EXPECT_FALSE(run.result.Err) << run.result.Err.text();
  EXPECT_FALSE(run.result.ResyncNeeded);
  EXPECT_EQ(s.LaggingRoot(), s.goal.Core.AcctHash);
  ASSERT_FALSE(run.stages.empty());
  EXPECT_EQ(run.stages.front(), ":initialize");
  if (c.k != 0) {
    EXPECT_EQ(run.stages.back(), ":applyData");
    EXPECT_EQ(s.shard.Node(0).PrintedCount("fullsync"), 0u) << "a list or a decoded table, not a full fallback";
  }
  // Nothing proven beyond the goal: no pruning.
  EXPECT_EQ(s.shard.Node(0).CallCount("ProcessLedgerPruning"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, AccountsSyncPaths,
    ::testing::Values(lsaCase{"list0", 20, 0, false}, lsaCase{"list1", 20, 1, false},
                      lsaCase{"list100", 20, 100, false}, lsaCase{"list10000", 20, 10000, false},
                      lsaCase{"iblt0", 400, 0, true}, lsaCase{"iblt1", 400, 1, true},
                      lsaCase{"iblt100", 400, 100, true}, lsaCase{"iblt10000", 20001, 10000, true}),
    [](const ::testing::TestParamInfo<lsaCase>& i) { return std::string(i.param.name); });

TEST(AccountsSyncTrust, LyingResponderChangesNoPruningAndHandsOverNoCancellation) {
  lsaShard s(20, 6, 2, 5, 0);
  // Node 1 lies: its ledger has other accounts (a tampered transfer on every
  // differing account) and it claims a set round far ahead.
  auto lie = std::make_shared<lstest::ScriptedResponder>();
  FakeNodeL& liarNode = s.shard.Node(1);
  lie->setRound = 25;
  Result<LedgerPtr> made = liarNode.MakeLedger("/liar", false);
  ASSERT_TRUE(made.ok()) << made.error().text();
  lie->ledger = *made;
  AccountList tampered;
  for (int i = 0; i < 20; ++i) tampered.emplace_back(AccountAddr(i), MakeChain(AccountAddr(i), 2, {}));
  for (int i = 0; i < 6; ++i) {
    const Address a = AccountAddr(static_cast<uint32_t>(100000 + i));
    // The liar cannot sign for the accounts: it changes the balances under
    // the owners' signatures.
    std::vector<types::TxPtr> chain = MakeChain(a, 2, {5});
    static_cast<types::TxOpenAccount*>(chain[0].get())->Balance = types::CurrencyFromI64(999999);
    static_cast<types::TxTransferCoin*>(chain[1].get())->Balance = types::CurrencyFromI64(999998);
    for (const types::TxPtr& t : chain) t->ClearHashCache();
    tampered.emplace_back(a, chain);
  }
  PutAccounts(*lie->ledger, tampered);
  lie->Install(s.shard.Facade(1), liarNode);
  ledger::roundstate::RoundState goal = s.goal;
  goal.Core.PruneRound = 3;  // what the goal proves

  const Digest before = s.LaggingRoot();
  lstest::OnlyHear(s.shard, 1);
  network::protocol::SyncConnHolder th;
  lstest::AccountsRun bad = lstest::RunAccountsSync(s.shard, 0, goal, th);
  ASSERT_TRUE(bad.finished);
  EXPECT_EQ(lie->answered, 1);
  EXPECT_TRUE(bad.result.ResyncNeeded);
  EXPECT_TRUE(bad.result.Err);
  EXPECT_TRUE(bad.result.TxCancelAddrs.empty());
  EXPECT_TRUE(bad.result.TxCancelEvents.empty());
  EXPECT_EQ(s.shard.Node(0).CallCount("ProcessLedgerPruning"), 0u) << "a peer's set round is not a proof";
  EXPECT_EQ(s.LaggingRoot(), before) << "nothing of the altered answer was applied";

  // The honest node completes the sync.
  lsaHonestSync(s, th, goal);
  EXPECT_EQ(s.shard.Node(0).CallCount("ProcessLedgerPruning"), 0u) << "the goal proves no round above the set round";
}

// Node 1 answers with a table far too small to decode 60 differences. An
// answer that covers every account changed since the histogram's round
// reaches the goal and is kept, though another run is asked for; one that
// covers only what the table decoded (as the shard's own responder answers)
// falls short of the goal and is not kept, and that is no sign of a wrong
// answer: no critical error. The honest node then completes the sync.
TEST(AccountsSyncTrust, IncompleteDecodeAsksForAnotherRunThenConverges) {
  for (const bool everyChange : {true, false}) {
    SCOPED_TRACE(everyChange ? "answer of every change" : "answer of the decoded entries");
    lsaShard s(400, 60, 2, 12, 10);
    auto small = std::make_shared<lstest::ScriptedResponder>();
    small->ledger = s.shard.Node(1).local;
    small->ibltCells = 60;
    small->everyChange = everyChange;
    small->Install(s.shard.Facade(1), s.shard.Node(1));
    const Digest before = s.LaggingRoot();
    lstest::OnlyHear(s.shard, 1);
    network::protocol::SyncConnHolder th;
    lstest::AccountsRun first = lstest::RunAccountsSync(s.shard, 0, s.goal, th);
    ASSERT_TRUE(first.finished);
    EXPECT_TRUE(first.result.ResyncNeeded);
    EXPECT_FALSE(first.result.Err) << first.result.Err.text();
    EXPECT_EQ(s.shard.Node(0).PrintedCount("Critical sync error"), 0u);
    EXPECT_EQ(s.shard.Node(0).PrintedCount("fullsync"), 0u) << "part of the table decoded";
    EXPECT_EQ(s.LaggingRoot(), everyChange ? s.goal.Core.AcctHash : before);
    if (!everyChange) {
      // The same table would fail the same way: the next request asks for
      // one sized for at least as many entries as this one had cells, and
      // a sync that reaches its goal asks for no more than its own count.
      EXPECT_GE(s.Ledger(0).accountsSyncIbltFloor, 60u);
      const uint32_t firstAsked = small->askedChangedCount;
      (void)lstest::RunAccountsSync(s.shard, 0, s.goal, th);
      EXPECT_GE(small->askedChangedCount, 60u);
      EXPECT_GT(small->askedChangedCount, firstAsked);
      EXPECT_GE(s.Ledger(0).accountsSyncIbltFloor, 120u) << "a second failure doubles it";
    }

    lsaHonestSync(s, th, s.goal);
    EXPECT_EQ(s.Ledger(0).accountsSyncIbltFloor, 0u);
  }
}

// Node 1 answers with its accounts whatever hash is asked for; the goal
// names another root. The responder stays installed: the caller keeps it.
lstest::AccountsRun lsaRunToAMissedGoal(lsaShard& s, ledger::roundstate::RoundState& goal,
                                        std::shared_ptr<lstest::ScriptedResponder>& other) {
  other = std::make_shared<lstest::ScriptedResponder>();
  other->ledger = s.shard.Node(1).local;
  other->Install(s.shard.Facade(1), s.shard.Node(1));
  goal = s.goal;
  goal.Core.AcctHash[5] ^= 0x40;
  lstest::OnlyHear(s.shard, 1);
  network::protocol::SyncConnHolder th;
  return lstest::RunAccountsSync(s.shard, 0, goal, th);
}

TEST(AccountsSyncTrust, AnswerThatMissesTheGoalHashIsACriticalError) {
  lsaShard s(20, 6, 2, 5, 0);
  ledger::roundstate::RoundState goal;
  std::shared_ptr<lstest::ScriptedResponder> other;
  lstest::AccountsRun run = lsaRunToAMissedGoal(s, goal, other);
  ASSERT_TRUE(run.finished);
  EXPECT_TRUE(run.result.ResyncNeeded);
  EXPECT_EQ(run.result.Err.text(), "hash verification failed after account sync is complete (state hash mismatch)");
  EXPECT_TRUE(run.result.TxCancelEvents.empty());
  EXPECT_EQ(s.shard.Node(0).PrintedCount("Critical sync error happened, element:seAccounts"), 1u);
}

// With the debug registry and the cross-node switch on (and tags on the
// wire), an answer whose accounts miss the goal has the lagging node
// compare its snapshot of the round with the answering node's; with the
// registry off nothing is compared.
TEST(AccountsSyncTrust, FailedVerificationComparesWithTheAnsweringNode) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "registry on" : "registry off");
    ledger::testing::ScopedSetting<bool> registry(ledger::world::ENABLE_LEDGER_DEBUG_INFO, on);
    ledger::testing::ScopedSetting<bool> omniscient(types::TF_USE_COMPARE_FROM_OMNISCIENT_VIEW, true);
    ledger::testing::ScopedSetting<bool> msgTag(types::TF_USE_MSG_TAG, true);
    util::assert::testing::AssertSpy spy;
    lsaShard s(20, 6, 2, 5, 0);
    auto runHere = [](std::function<void()> f) {
      f();
      return true;
    };
    ledger::DebugSetLedger(0, s.shard.Node(0).local, runHere);
    ledger::DebugSetLedger(1, s.shard.Node(1).local, runHere);
    ledger::roundstate::RoundState goal;
    std::shared_ptr<lstest::ScriptedResponder> other;
    lstest::AccountsRun run = lsaRunToAMissedGoal(s, goal, other);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.result.Err.text(), "hash verification failed after account sync is complete (state hash mismatch)");
    const std::string raised = "Sync inconsistent detected at round:" + std::to_string(goal.GetRound());
    EXPECT_EQ(spy.Saw(raised), on) << (spy.messages.empty() ? std::string() : spy.messages.front());
  }
}

// Every key and value of every table of a storage set, by table.
std::map<std::string, std::vector<std::pair<Bytes, Bytes>>> lsaDump(ledger::store::StorageSetBase& set) {
  std::map<std::string, std::vector<std::pair<Bytes, Bytes>>> out;
  for (const ledger::store::SetTable& t : set.tables()) {
    auto& rows = out[t.folder];
    if (!t.table->GetDataStorage()) continue;
    t.table->GetDataStorage()->ScanAll([&rows](ByteView k, ByteView v) -> Error {
      rows.emplace_back(Bytes(k.begin(), k.end()), Bytes(v.begin(), v.end()));
      return {};
    });
  }
  return out;
}

// What the lagging node shows of its ledger and held chain: the stores of
// both sets, the trie's root, the directory's hash and each account's chain
// as the ledger and the held chain read it.
struct lsaLook {
  std::map<std::string, std::vector<std::pair<Bytes, Bytes>>> ledgerTables, heldTables;
  Digest root{}, directory{};
  std::vector<std::pair<types::TxHeight, Digest>> chains, held;
  bool operator==(const lsaLook&) const = default;
};

lsaLook lsaLookAt(lsaShard& s, const std::vector<Address>& addrs) {
  ledger::Ledger& l = s.Ledger(0);
  ledger::HoldTxChain& hold = s.shard.At(0).hold;
  lsaLook v;
  v.root = RootAt(l, kGoalRound);
  v.directory = l.directory.CalculateDirectoryHash(kGoalRound);
  v.ledgerTables = lsaDump(l.storage);
  v.heldTables = lsaDump(hold.GetStorage());
  for (const Address& a : addrs) {
    auto [acc, ok] = l.accounts.getRawAccount(a);
    types::TxPtr top = ok ? acc->getLatestTx(l.getAccountsStorage()) : nullptr;
    v.chains.emplace_back(ok ? acc->getTxChainHeight() : -1, top ? lstest::TxLink(*top) : Digest{});
    const types::TxHeight h = hold.GetAccountTxChainHeight(a);
    Result<types::TxPtr> ht = h > 0 ? hold.GetAccountTx(a, h - 1) : Result<types::TxPtr>(Error::Text("none"));
    v.held.emplace_back(h, ht.ok() && *ht ? lstest::TxLink(**ht) : Digest{});
  }
  return v;
}

// A responder whose answer is validly signed but of another history (the
// owners' key signed other transfers, and the new accounts went on): the
// lagging node applies it, finds the accounts off the goal and keeps
// nothing of it, its held chain included; the honest node's answer then
// reaches the goal.
TEST(AccountsSyncTrust, ASignedAnswerOfAnotherHistoryLeavesTheLedgerAsItWas) {
  lsaShard s(20, 6, 2, 5, 0);
  std::vector<Address> differing;
  for (int i = 0; i < 6; ++i) differing.push_back(AccountAddr(static_cast<uint32_t>(100000 + i)));
  // The lagging node holds one of the accounts that lack a transfer.
  ledger::HoldTxChain& hold = s.shard.At(0).hold;
  ASSERT_FALSE(hold.AddAccount(differing[1], 2));
  ASSERT_FALSE(hold.InsertAccountTx(differing[1], MakeChain(differing[1], 2, {}).front()));

  auto other = std::make_shared<lstest::ScriptedResponder>();
  Result<LedgerPtr> made = s.shard.Node(1).MakeLedger("/other", false);
  ASSERT_TRUE(made.ok()) << made.error().text();
  other->ledger = *made;
  AccountList history;
  for (int i = 0; i < 20; ++i) history.emplace_back(AccountAddr(i), MakeChain(AccountAddr(i), 2, {}));
  for (int i = 0; i < 6; ++i)
    history.emplace_back(differing[i], i % 2 == 0 ? MakeChain(differing[i], 5, {6}) : MakeChain(differing[i], 2, {5}, 1));
  PutAccounts(*other->ledger, history);
  ASSERT_NE(RootAt(*other->ledger, kGoalRound), s.goal.Core.AcctHash);
  other->Install(s.shard.Facade(1), s.shard.Node(1));

  const lsaLook before = lsaLookAt(s, differing);
  ASSERT_NE(before.root, s.goal.Core.AcctHash);
  lstest::OnlyHear(s.shard, 1);
  network::protocol::SyncConnHolder th;
  lstest::AccountsRun bad = lstest::RunAccountsSync(s.shard, 0, s.goal, th);
  ASSERT_TRUE(bad.finished);
  EXPECT_EQ(other->answered, 1);
  EXPECT_TRUE(bad.result.ResyncNeeded);
  EXPECT_EQ(bad.result.Err.text(), "hash verification failed after account sync is complete (state hash mismatch)");
  EXPECT_TRUE(bad.result.TxCancelEvents.empty());
  EXPECT_TRUE(bad.result.NewAccountHeights.empty());
  EXPECT_EQ(s.shard.Node(0).PrintedCount("Critical sync error happened, element:seAccounts"), 1u);
  EXPECT_TRUE(lsaLookAt(s, differing) == before) << "the answer changed the ledger or the held chain";
  EXPECT_TRUE(s.Ledger(0).restoredSyncTxs.empty());
  EXPECT_TRUE(s.Ledger(0).canceledSyncTxs.empty());

  lsaHonestSync(s, th, s.goal);
  EXPECT_EQ(hold.GetAccountTxChainHeight(differing[1]), 2) << "the held account took the synced transfer";
}

// The apply leaves out the second check of an opening whose signature the
// answer's first check passed, and of nothing else: a copy with another
// signature or another content, and a transfer, are checked whatever was
// noted.
TEST(AccountsSyncTrust, OnlyAnOpeningCheckedUnchangedSkipsTheApplysSignatureCheck) {
  TestShard shard(1);
  ledger::Ledger& l = *shard.Node(0).local;
  const Address a = AccountAddr(7);
  const std::vector<types::TxPtr> chain = MakeChain(a, 2, {3});
  const auto& open = static_cast<const types::TxOpenAccount&>(*chain[0]);
  auto otherSign = std::make_shared<types::TxOpenAccount>(open);
  otherSign->GetSignature()->v[0] ^= 1;
  otherSign->ClearHashCache();
  auto otherBody = std::make_shared<types::TxOpenAccount>(open);
  otherBody->Balance = types::CurrencyFromI64(999);
  otherBody->ClearHashCache();
  auto badTransfer = std::make_shared<types::TxTransferCoin>(static_cast<const types::TxTransferCoin&>(*chain[1]));
  badTransfer->GetSignature()->v[0] ^= 1;
  badTransfer->ClearHashCache();

  auto [acc, existed] = l.accounts.createAccount(a);
  ASSERT_FALSE(existed);
  acc->updateCachedKey(lstest::SharedKey().pk, types::ShortDigest{}, 3, 0);

  // The opening passed its first check; the bad transfer is noted too, as
  // a careless caller might: only openings are ever taken.
  lsview::CheckedOpenings checked;
  checked.Add(open);
  checked.Add(*badTransfer);
  lsview::SyncLedgerView view(l, nullptr);
  view.checked = &checked;
  struct Case {
    const char* name;
    const types::TxData* tx;
    bool ok;
  } cases[] = {
      {"the checked opening", chain[0].get(), true},
      {"the opening with another signature", otherSign.get(), false},
      {"the opening with another balance", otherBody.get(), false},
      {"the transfer", chain[1].get(), true},
      {"the transfer with another signature", badTransfer.get(), false},
  };
  for (const Case& c : cases) {
    const ledger::account::AccountPtr owner = c.tx->Type == types::TX_TRANSFER_COIN ? acc : nullptr;
    EXPECT_EQ(!view.verifyTxSign(owner, *c.tx, c.tx->Round), c.ok) << c.name;
  }
}

TEST(AccountsSyncResponder, DeclinesWhileItsOwnAccountsSync) {
  lsaShard s(20, 4, 2, 5, 0);
  s.shard.Node(1).blockedSync = network::protocol::SeAccounts.v;
  s.shard.Node(2).blockedSync = network::protocol::SeAccounts.v;
  network::protocol::SyncConnHolder th;
  lstest::AccountsRun run = lstest::RunAccountsSync(s.shard, 0, s.goal, th);
  ASSERT_TRUE(run.finished);
  EXPECT_TRUE(run.expired);
  EXPECT_NE(s.LaggingRoot(), s.goal.Core.AcctHash);
}

TEST(AccountsSyncResponder, DeclinesAHashItsSnapshotDoesNotHave) {
  lsaShard s(20, 4, 2, 5, 0);
  ledger::roundstate::RoundState goal = s.goal;
  goal.Core.AcctHash[0] ^= 1;
  network::protocol::SyncConnHolder th;
  lstest::AccountsRun run = lstest::RunAccountsSync(s.shard, 0, goal, th);
  ASSERT_TRUE(run.finished);
  EXPECT_TRUE(run.expired);
  EXPECT_GE(s.shard.Node(1).PrintedCount("failed to answer requestAccountsSync, snapshot hash mismatched"), 1u);
}

}  // namespace
}  // namespace qc::node::localproc::sync
