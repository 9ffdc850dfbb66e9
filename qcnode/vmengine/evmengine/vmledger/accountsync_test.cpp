// Two VM ledgers on their own folders: B, behind A by rounds of contract
// activity, catches up through A's round states and A's answer to B's
// accounts histogram.
#include <gtest/gtest.h>

#include "util/cerrors/cerrors.h"
#include "vmengine/evmengine/vmledger/histogram.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::vmledger {
namespace {

using ledger::testing::TempDir;
using testing::ContractAddr;
using testing::DefaultVoters;
using testing::DumpTables;
using testing::LedgerOn;

using testing::Activity;

struct TwoLedgers {
  TempDir dirA, dirB;
  LedgerOn a{dirA.path}, b{dirB.path};
  static constexpr RoundNum Behind = 5, Goal = 14;
  TwoLedgers() {
    Activity::run(a, 1, Goal);
    std::map<RoundNum, VmRoundState> agreed;
    for (const VmRoundStatePtr& rs : a.ledger->GetRoundStateList(0, nullptr, 1000, nullptr)) agreed[rs->Core.NextRound] = *rs;
    Activity::run(b, 1, Behind, &agreed);
    b.last = Goal + 1;
    a.last = Goal + 1;
  }
  // A's round states above B's, as A serves them.
  std::vector<VmRoundState> roundStatesForB() {
    std::vector<VmRoundState> out;
    for (const VmRoundStatePtr& rs : a.ledger->GetRoundStateList(b.ledger->GetLatestBlockHeight(), nullptr, 1000, nullptr))
      out.push_back(*rs);
    return out;
  }
  // B's histogram, A's diff through the wire forms.
  std::pair<AccountsHistogram, AccountsHistogramDiff> exchange() {
    auto histo = b.ledger->GenerateCurrentAccountHistogram(Goal);
    EXPECT_TRUE(histo.ok());
    types::Buffer hw;
    EXPECT_FALSE(histo->Write(hw));
    AccountsHistogram atA;
    types::BytesReader hr(hw.Data());
    EXPECT_FALSE(atA.Read(hr));
    auto diff = a.ledger->GenerateAccountsHistogramDiff(atA, Goal);
    EXPECT_TRUE(diff.ok()) << diff.error().text();
    types::Buffer dw;
    EXPECT_FALSE(diff->Write(dw));
    AccountsHistogramDiff atB;
    types::BytesReader dr(dw.Data());
    EXPECT_FALSE(atB.Read(dr));
    return {*histo, atB};
  }
};

TEST(VmAccountSync, BehindLedgerCatchesUp) {
  TwoLedgers t;
  ASSERT_NE(t.a.ledger->GetAccountsSnapshot(TwoLedgers::Goal)->GetRootHash(),
            t.b.ledger->GetAccountsSnapshot(TwoLedgers::Goal)->GetRootHash());
  EXPECT_FALSE(t.b.ledger->InspectSyncedAccounts(TwoLedgers::Goal)) << "B's own round 5 still checks";
  EXPECT_EQ(ErrCode(t.b.ledger->InspectSyncedAccounts(1)), util::cerrors::E_NoRS) << "no validated state at round 1";
  ASSERT_GT(t.b.ledger->RestoreRoundStateChain(t.roundStatesForB(), nullptr), 0u);
  ASSERT_EQ(t.b.ledger->GetLatestNextRound(), TwoLedgers::Goal);

  auto [histo, diff] = t.exchange();
  std::vector<std::pair<Address, TxHeight>> added;
  int cancelled = 0;
  VmLedger::DiffApplyResult r = t.b.ledger->AdjustLedger_ApplyAccountsHistogramDiff(
      TwoLedgers::Goal, histo, diff,
      [&](const Address& a, const std::vector<VmTxPtr>& txs) { added.emplace_back(a, static_cast<TxHeight>(txs.size())); },
      [&](const Address&, const VmTxPtr&) { ++cancelled; });
  ASSERT_TRUE(r.success) << r.err.text();
  EXPECT_FALSE(t.b.ledger->InspectSyncedAccounts(TwoLedgers::Goal));
  EXPECT_EQ(t.a.ledger->GetAccountsSnapshot(TwoLedgers::Goal)->GetRootHash(),
            t.b.ledger->GetAccountsSnapshot(TwoLedgers::Goal)->GetRootHash());
  EXPECT_FALSE(added.empty());
  EXPECT_EQ(r.newAccountHeights.count(ContractAddr(4)), 1u) << "the contract B did not know";
  EXPECT_EQ(cancelled, 0);

  // Reopened, B loads, checks its latest round state and keeps the state.
  auto etc = t.b.ledger->storage.etcStorage.Read(EtcPrunedRound);
  EXPECT_TRUE(etc.ok());
  t.b.ledger->CloseStorage();
  LedgerOn again(t.dirB.path);
  again.last = TwoLedgers::Goal + 1;
  Error verdict = Error::Text("none");
  ASSERT_FALSE(again.ledger->ReadLedgerData(DefaultVoters().Lookup(), [&](Error e) { verdict = e; }));
  EXPECT_FALSE(verdict) << verdict.text();
  EXPECT_EQ(again.ledger->GetAccountsSnapshot(TwoLedgers::Goal)->GetRootHash(),
            t.a.ledger->GetAccountsSnapshot(TwoLedgers::Goal)->GetRootHash());
}

TEST(VmAccountSync, ForgedInputLeavesTheLedgerAsItWas) {
  TwoLedgers t;
  // Round-state lists that must not be taken.
  struct RsCase {
    const char* name;
    std::function<void(std::vector<VmRoundState>&)> damage;
  };
  const RsCase rsCases[] = {
      {"under two thirds", [](std::vector<VmRoundState>& l) { l.back().SignInfo.Validators.resize(2); }},
      {"a bad signature", [](std::vector<VmRoundState>& l) { l.front().SignInfo.Validators[1].Sign[0] ^= 1; }},
      {"a repeated voter",
       [](std::vector<VmRoundState>& l) { l[1].SignInfo.Validators[0] = l[1].SignInfo.Validators[2]; }},
  };
  for (const RsCase& c : rsCases) {
    std::vector<VmRoundState> list = t.roundStatesForB();
    c.damage(list);
    const auto before = DumpTables(t.b.ledger->storage);
    EXPECT_EQ(t.b.ledger->RestoreRoundStateChain(list, nullptr), 0u) << c.name;
    EXPECT_EQ(DumpTables(t.b.ledger->storage), before) << c.name;
  }
  ASSERT_GT(t.b.ledger->RestoreRoundStateChain(t.roundStatesForB(), nullptr), 0u);

  // A diff with one record whose link was forged.
  auto [histo, diff] = t.exchange();
  ASSERT_FALSE(diff.moreTxInfo.empty());
  ahdTxDiffInfo& entry = diff.moreTxInfo.front();
  ASSERT_GE(entry.txs.size(), 2u);
  auto forged = entry.txs[entry.txs.size() / 2]->Clone();
  forged->GetBaseInfo().PrevLink = testing::D(66);
  entry.txs[entry.txs.size() / 2] = forged;
  const auto before = DumpTables(t.b.ledger->storage);
  const Digest rootBefore = t.b.ledger->GetAccountsSnapshot(TwoLedgers::Goal)->GetRootHash();
  const size_t accountsBefore = t.b.ledger->accounts.accounts.size();
  int calls = 0;
  VmLedger::DiffApplyResult r = t.b.ledger->AdjustLedger_ApplyAccountsHistogramDiff(
      TwoLedgers::Goal, histo, diff, [&](const Address&, const std::vector<VmTxPtr>&) { ++calls; },
      [&](const Address&, const VmTxPtr&) { ++calls; });
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(DumpTables(t.b.ledger->storage), before);
  EXPECT_EQ(t.b.ledger->accounts.accounts.size(), accountsBefore);
  EXPECT_EQ(t.b.ledger->GetAccountsSnapshot(TwoLedgers::Goal)->GetRootHash(), rootBefore);

  // The honest diff still applies afterwards.
  auto [histo2, diff2] = t.exchange();
  VmLedger::DiffApplyResult ok = t.b.ledger->AdjustLedger_ApplyAccountsHistogramDiff(TwoLedgers::Goal, histo2, diff2,
                                                                                      nullptr, [](const Address&, const VmTxPtr&) {});
  EXPECT_TRUE(ok.success) << ok.err.text();
}

TEST(VmAccountSync, RecordReaders) {
  // A record entry announcing more records than 44 bytes each can hold.
  ahdTxDiffInfo info;
  info.addrIndex = 1;
  types::Buffer w;
  ASSERT_FALSE(info.write(w));
  types::Bytes bytes = w.Data();
  bytes[5] = 3;  // three records announced, none there
  for (int i = 0; i < 100; ++i) bytes.push_back(0);
  types::BytesReader r(bytes);
  ahdTxDiffInfo back;
  EXPECT_EQ(back.read(r).text(), ErrCountOverflow.text());

  // The flag byte of an account entry.
  for (uint8_t flags : {0, 2}) {
    ahdAccountInfo a;
    a.addrIndex = -3;
    a.summaryEmpty = flags == 2;
    a.aliveFlag.SetAtPos(1, 4, false);
    types::Buffer aw;
    ASSERT_FALSE(a.write(aw));
    EXPECT_EQ(aw.Data()[2], flags);
    ahdAccountInfo ab;
    types::BytesReader ar(aw.Data());
    ASSERT_FALSE(ab.read(ar));
    EXPECT_EQ(ab.summaryEmpty, a.summaryEmpty);
    EXPECT_EQ(ab.addrIndex, -3);
    EXPECT_EQ(ab.aliveFlag.GetEventCount(), 1);
  }

  // Lists the forms cannot hold are refused, not wrapped.
  AccountsHistogram big;
  big.info.resize(65536);
  types::Buffer bw;
  EXPECT_EQ(big.Write(bw).text(), ErrCountOverflow.text());
  AccountsHistogramDiff many;
  many.newAddr.resize(32769);
  types::Buffer mw;
  EXPECT_EQ(many.Write(mw).text(), ErrCountOverflow.text());
}

TEST(VmAccountSync, RemovalOfEveryRecordAndInspectWithoutState) {
  TwoLedgers t;
  EXPECT_EQ(ErrCode(t.b.ledger->InspectSyncedAccounts(1)), util::cerrors::E_NoRS);
  // B knows contract 2; a base histogram naming an account the responder
  // lacks is answered with baseP1 0 for it.
  AccountsHistogram base;
  accountHistogramInfo extra;
  extra.addr = ContractAddr(9);
  extra.txHeight = 3;
  base.info.push_back(extra);
  auto diff = t.a.ledger->GenerateAccountsHistogramDiff(base, TwoLedgers::Goal);
  ASSERT_TRUE(diff.ok());
  ASSERT_EQ(diff->removeTxInfo.size(), 1u);
  EXPECT_EQ(diff->removeTxInfo[0].baseP1, 0);
  EXPECT_EQ(diff->removeTxInfo[0].addrIndex, 0);
  EXPECT_EQ(diff->newAddr.size(), 4u);
}

TEST(VmAccountSync, BaseP1ZeroRemovesEveryRecordHighestFirst) {
  TempDir dir;
  LedgerOn on(dir.path);
  on.last = 20;
  VmLedger& l = *on.ledger;
  auto a = std::make_shared<VmAccount>(ContractAddr(1));
  a->aliveFlags.SetAtPos(1, 1, false);
  testing::GrowChain(*a, l.accountsStorage(), 3, [](TxHeight h) { return RoundNum(h + 1); });
  ASSERT_FALSE(l.bindAccount(a));
  ASSERT_FALSE(l.storeAccount(*a));
  // The goal state: no account left (the blank root).
  VmRoundState goal = testing::MakeRS(1, 10, nullptr, types::BlankDigest, &DefaultVoters());
  ASSERT_FALSE(l.PushRoundState(goal, goal.SignInfo.Validators, {}).second);
  auto histo = l.GenerateCurrentAccountHistogram(10);
  ASSERT_TRUE(histo.ok());
  ASSERT_EQ(histo->info.size(), 1u);
  AccountsHistogramDiff diff;
  diff.prunedRound = 6;
  ahdRemoveTxInfo rm;
  rm.addrIndex = 0;
  rm.baseP1 = 0;
  diff.removeTxInfo.push_back(rm);
  std::vector<TxHeight> gone;
  VmLedger::DiffApplyResult r = l.AdjustLedger_ApplyAccountsHistogramDiff(
      10, *histo, diff, nullptr, [&](const Address&, const VmTxPtr& t) { gone.push_back(t->Height()); });
  ASSERT_TRUE(r.success) << r.err.text();
  EXPECT_EQ(gone, (std::vector<TxHeight>{2, 1, 0}));
  EXPECT_FALSE(l.getRawAccount(ContractAddr(1)));
  EXPECT_EQ(l.GetPrunedRound(), 6u);
  EXPECT_TRUE(DumpTables(l.storage)["tx"].empty());
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmledger
