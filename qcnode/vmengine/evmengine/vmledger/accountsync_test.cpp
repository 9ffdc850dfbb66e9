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

// B's histogram of the goal round and A's diff for it, both through their
// written forms.
std::pair<AccountsHistogram, AccountsHistogramDiff> exchangeForms(VmLedger& a, VmLedger& b, RoundNum goal) {
  // Going through bytes both ways means that B applies what survives the written form, not objects
  // shared with A.
  auto histo = b.GenerateCurrentAccountHistogram(goal);
  EXPECT_TRUE(histo.ok());
  types::Buffer hw;
  EXPECT_FALSE(histo->Write(hw));
  AccountsHistogram atA;
  types::BytesReader hr(hw.Data());
  EXPECT_FALSE(atA.Read(hr));
  auto diff = a.GenerateAccountsHistogramDiff(atA, goal);
  EXPECT_TRUE(diff.ok()) << diff.error().text();
  types::Buffer dw;
  EXPECT_FALSE(diff->Write(dw));
  AccountsHistogramDiff atB;
  types::BytesReader dr(dw.Data());
  EXPECT_FALSE(atB.Read(dr));
  // The reader must be used up, otherwise the writer and the reader disagree on the layout.
  EXPECT_EQ(dr.Len(), 0);
  // B's own histogram goes back with the diff because the diff names known accounts by their index
  // in it.
  return {*histo, atB};
}

struct TwoLedgers {
  // The folders are declared before the ledgers, so they exist when the ledgers open and are
  // destroyed after them.
  TempDir dirA, dirB;
  LedgerOn a{dirA.path}, b{dirB.path};
  static constexpr RoundNum Behind = 5, Goal = 14;
  TwoLedgers() {
    Activity::run(a, 1, Goal);
    std::map<RoundNum, VmRoundState> agreed;
    // A's round states, keyed by the round they open, are handed to B's run so that both ledgers
    // hold the same states for the rounds B has.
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
  std::pair<AccountsHistogram, AccountsHistogramDiff> exchange() { return exchangeForms(*a.ledger, *b.ledger, Goal); }
};

TEST(VmAccountSync, BehindLedgerCatchesUp) {
  TwoLedgers t;
  ASSERT_NE(t.a.ledger->GetAccountsSnapshot(TwoLedgers::Goal)->GetRootHash(),
            t.b.ledger->GetAccountsSnapshot(TwoLedgers::Goal)->GetRootHash());
  EXPECT_FALSE(t.b.ledger->InspectSyncedAccounts(TwoLedgers::Goal)) << "B's own round 5 still checks";
  EXPECT_EQ(ErrCode(t.b.ledger->InspectSyncedAccounts(1)), util::cerrors::E_NoRS) << "no validated state at round 1";
  // The round states have to arrive first: they give B the goal round whose accounts root the
  // applied diff is measured against.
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
  // B's chains are the beginnings of A's, so catching up adds records and cancels none.
  EXPECT_EQ(cancelled, 0);

  // Reopened, B loads, checks its latest round state and keeps the state.
  auto etc = t.b.ledger->storage.etcStorage.Read(EtcPrunedRound);
  EXPECT_TRUE(etc.ok());
  // The first ledger lets go of its folder before a second one opens on it.
  t.b.ledger->CloseStorage();
  LedgerOn again(t.dirB.path);
  again.last = TwoLedgers::Goal + 1;
  // Starting from an error proves that the callback ran: had it not been called, the check below
  // would still see this one.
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
  // Each case damages one state of the list, at its end, its start or in between. The whole list
  // is then refused, sound states included, and the tables do not change.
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
  // The honest states go in now, so the failures below are due to the diff and not to a missing
  // goal round.
  ASSERT_GT(t.b.ledger->RestoreRoundStateChain(t.roundStatesForB(), nullptr), 0u);

  // A diff with one record whose link was forged.
  auto [histo, diff] = t.exchange();
  ASSERT_FALSE(diff.moreTxInfo.empty());
  ahdTxDiffInfo& entry = diff.moreTxInfo.front();
  ASSERT_GE(entry.txs.size(), 2u);
  // The record is cloned before it is changed and the clone put in its place. One in the middle
  // has neighbours on both sides, so its false PrevLink breaks the chain inside the entry.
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
  // No callback may fire for a diff that is refused in the end, since the listener could not take
  // back what it was told.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(DumpTables(t.b.ledger->storage), before);
  // Memory is compared as well as the tables: the number of accounts and the root must be as
  // before.
  EXPECT_EQ(t.b.ledger->accounts.accounts.size(), accountsBefore);
  EXPECT_EQ(t.b.ledger->GetAccountsSnapshot(TwoLedgers::Goal)->GetRootHash(), rootBefore);

  // A top record of a round past the goal: its link to the one below holds,
  // and taking it would fill the round heights up to its round.
  {
    auto [h, d] = t.exchange();
    // The records of an entry run from the highest down, so the front one has no record above it
    // whose link would expose the change. The round alone must give it away: 14 + 1000000 =
    // 1000014.
    ahdTxDiffInfo& e = d.moreTxInfo.front();
    auto late = e.txs.front()->Clone();
    late->GetBaseInfo().Round = TwoLedgers::Goal + 1000000;
    e.txs.front() = late;
    const auto tables = DumpTables(t.b.ledger->storage);
    VmLedger::DiffApplyResult lr =
        t.b.ledger->AdjustLedger_ApplyAccountsHistogramDiff(TwoLedgers::Goal, h, d, nullptr, nullptr);
    EXPECT_FALSE(lr.success);
    EXPECT_EQ(lr.err.text(), "synced tx of round 1000014 is not before round 14");
    EXPECT_EQ(DumpTables(t.b.ledger->storage), tables);
  }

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
  // The padding gives the reader bytes to go on with, but 100 are fewer than the 3 x 44 = 132 that
  // three records need, so the count is refused before any record is read.
  for (int i = 0; i < 100; ++i) bytes.push_back(0);
  types::BytesReader r(bytes);
  ahdTxDiffInfo back;
  EXPECT_EQ(back.read(r).text(), ErrCountOverflow.text());

  // The flag byte of an account entry.
  for (uint8_t flags : {0, 2}) {
    ahdAccountInfo a;
    // A negative index points into the diff's new addresses, counted from -1, so -3 is the third
    // of them.
    a.addrIndex = -3;
    a.summaryEmpty = flags == 2;
    a.aliveFlag.SetAtPos(1, 4, false);
    types::Buffer aw;
    ASSERT_FALSE(a.write(aw));
    // The flag byte follows the two bytes of the index, and the value 2 in it marks an empty
    // summary.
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
  // One more than a two-byte count can hold: 65535 is the limit, and 65536 would wrap to 0.
  big.info.resize(65536);
  types::Buffer bw;
  EXPECT_EQ(big.Write(bw).text(), ErrCountOverflow.text());
  AccountsHistogramDiff many;
  // New addresses get the indexes -1 down to -32768, the lowest a signed 16-bit value can hold, so
  // the 32769th could not be named.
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
  // A positive or zero index points into the base histogram, where contract 9 is the single entry
  // at 0.
  EXPECT_EQ(diff->removeTxInfo[0].addrIndex, 0);
  // The base names none of A's own four accounts, so all of them are announced as new.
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
  // The account is both bound in memory and stored, so its removal can be checked in each place.
  ASSERT_FALSE(l.storeAccount(*a));
  // The goal state: no account left (the blank root).
  VmRoundState goal = testing::MakeRS(1, 10, nullptr, types::BlankDigest, &DefaultVoters());
  // The blank root can only be matched once the ledger has no account left, which makes full
  // removal the one accepted outcome.
  ASSERT_FALSE(l.PushRoundState(goal, goal.SignInfo.Validators, {}).second);
  auto histo = l.GenerateCurrentAccountHistogram(10);
  ASSERT_TRUE(histo.ok());
  ASSERT_EQ(histo->info.size(), 1u);
  AccountsHistogramDiff diff;
  diff.prunedRound = 6;
  ahdRemoveTxInfo rm;
  rm.addrIndex = 0;
  // Zero keeps no record at all. Addr index 0 is the one account in the histogram above.
  rm.baseP1 = 0;
  diff.removeTxInfo.push_back(rm);
  std::vector<TxHeight> gone;
  VmLedger::DiffApplyResult r = l.AdjustLedger_ApplyAccountsHistogramDiff(
      10, *histo, diff, nullptr, [&](const Address&, const VmTxPtr& t) { gone.push_back(t->Height()); });
  ASSERT_TRUE(r.success) << r.err.text();
  // Taking the top record first leaves a chain without gaps after each removal.
  EXPECT_EQ(gone, (std::vector<TxHeight>{2, 1, 0}));
  EXPECT_FALSE(l.getRawAccount(ContractAddr(1)));
  // The pruned round is taken over from the diff.
  EXPECT_EQ(l.GetPrunedRound(), 6u);
  EXPECT_TRUE(DumpTables(l.storage)["tx"].empty());
}

// --- kept jump links: A pruned, B restored from A's diff ---

// A ahead of B with its bottom records pruned. Contracts 1 and 2 open in
// round 1 and get a record every round after (1 up to round 18: heights up
// to 17; 2 up to round 21: heights up to 20); contract 3 opens in round 18.
// A prunes before it hashes goal round 22: its summaries of round 16 stand
// for heights 0 to 14, and the jump of height 20 reaches height 10, whose
// record A no longer has. B has rounds up to 5 and A's round states.
struct PrunedAhead {
  static constexpr RoundNum Behind = 5, Goal = 22;
  static constexpr TxHeight SummaryHeight = 15;
  TempDir dirA, dirB;
  LedgerOn a{dirA.path};
  // B sits behind a pointer so that reopenB can destroy the ledger and open a new one on the same
  // folder.
  std::unique_ptr<LedgerOn> b = std::make_unique<LedgerOn>(dirB.path);
  // Contract 1's record 10 on A before it was pruned.
  Digest link10{};

  // Rounds [from, to); with `prune` the ledger prunes before the round
  // state of `to`, which then holds the new summaries.
  static void run(LedgerOn& on, RoundNum from, RoundNum to, const std::map<RoundNum, VmRoundState>* agreed,
                  bool prune = false) {
    VmLedger& l = *on.ledger;
    // A record's height is its round minus 1 for contracts 1 and 2, as each gets one record a
    // round from round 1 on.
    for (RoundNum r = from; r < to; ++r) {
      on.last = r;
      if (r == 1) {
        Activity::open(l, r, 1);
        Activity::open(l, r, 2);
      } else {
        if (r <= 18) Activity::call(l, r, 1);
        Activity::call(l, r, 2);
      }
      if (r == 18) Activity::open(l, r, 3);
      on.last = r + 1;
      // Pruning happens in the last round, before its state is pushed, so that the accounts root
      // in that state already covers the new summaries.
      if (prune && r + 1 == to) {
        EXPECT_FALSE(l.PruneLedger(to, nullptr));
      }
      Activity::pushRS(on, r + 1, agreed);
    }
  }
  PrunedAhead() {
    // Lets pruning reduce the stored records; the setting is put back when the constructor ends.
    ledger::testing::ScopedSetting<bool> reduce(isEnableReducingStorage, true);
    run(a, 1, Goal - 1, nullptr);
    // The hash is taken while record 10 still exists on A. The tests later use it as the true
    // value of the kept link.
    link10 = vmtypes::CalculateVmTxLinkHash(a.ledger->GetAccountTx(ContractAddr(1), 10).first);
    // The round states as A serves them before its pruning drops the old ones.
    std::map<RoundNum, VmRoundState> agreed;
    std::vector<VmRoundState> list;
    for (const VmRoundStatePtr& rs : a.ledger->GetRoundStateList(0, nullptr, 1000, nullptr)) {
      agreed[rs->Core.NextRound] = *rs;
      list.push_back(*rs);
    }
    run(a, Goal - 1, Goal, nullptr, true);
    // The list was gathered before the last round ran, so the state that round produced is added
    // by hand. Without it B would lack the goal round.
    list.push_back(*a.ledger->GetLatestRoundState());
    run(*b, 1, Behind, &agreed);
    a.last = b->last = Goal + 1;
    EXPECT_GT(b->ledger->RestoreRoundStateChain(list, nullptr), 0u);
  }
  std::pair<AccountsHistogram, AccountsHistogramDiff> exchange() { return exchangeForms(*a.ledger, *b->ledger, Goal); }
  void reopenB() {
    // The old ledger must be gone before the new one opens the same folder, hence the separate
    // reset.
    b.reset();
    b = std::make_unique<LedgerOn>(dirB.path);
    b->last = Goal + 1;
    Error verdict = Error::Text("none");
    ASSERT_FALSE(b->ledger->ReadLedgerData(DefaultVoters().Lookup(), [&](Error e) { verdict = e; }));
    EXPECT_FALSE(verdict) << verdict.text();
  }
  // Contract 1's next record, made and pushed in `round` on the ledger.
  static std::pair<VmTxPtr, Error> nextCall(LedgerOn& on, RoundNum round) {
    on.last = round;
    // The call data depends only on the round, so both ledgers build from the same input and any
    // difference in the record comes from their own chains. Round 22 gives the bytes 1 and 22.
    types::TxCallContract ref;
    ref.Func = types::BinData(types::Bytes{1, static_cast<uint8_t>(round)});
    VmLedger::CreatedVmTx c = on.ledger->CreateVmTxActivateCallContract(
        round, ContractAddr(1), &ref, testing::resultOf(round * 10 + 1, static_cast<uint8_t>(round + 1)));
    if (c.err) return {nullptr, c.err};
    // The record is pushed as well as made, so the next call builds on it.
    if (Error e = on.ledger->PushVmAccountTx(ContractAddr(1), c.tx).second) return {nullptr, e};
    return {c.tx, Error()};
  }
};

// The kept links of an account in a diff; none when it has no entry.
ahdJumpLinksInfo* keptLinksOf(AccountsHistogramDiff& diff, const AccountsHistogram& histo, const Address& addr) {
  // The pointer leads into the diff itself, which lets the tests damage an entry in place. Adding
  // entries to the list may make it invalid.
  for (ahdJumpLinksInfo& k : diff.jumpLinksInfo)
    if (getAddrFromHistogramPair(histo, diff, k.addrIndex) == addr) return &k;
  return nullptr;
}

TEST(VmAccountSync, KeptJumpLinksTravelWithTheDiff) {
  // The second pass closes and reloads B, which shows that the links were written to its tables
  // and do not just sit in memory.
  for (bool reopen : {false, true}) {
    SCOPED_TRACE(reopen ? "B reopened after the sync" : "B as the sync left it");
    PrunedAhead t;
    VmAccountPtr atA = t.a.ledger->getRawAccount(ContractAddr(1));
    ASSERT_TRUE(atA && atA->summary);
    ASSERT_EQ(atA->summary->Height, PrunedAhead::SummaryHeight);
    ASSERT_TRUE(t.a.ledger->GetAccountTx(ContractAddr(1), 10).second) << "record 10 is pruned on A";
    ASSERT_EQ(atA->jumpLinks.count(10), 1u);

    auto [histo, diff] = t.exchange();
    ahdJumpLinksInfo* kept = keptLinksOf(diff, histo, ContractAddr(1));
    ASSERT_TRUE(kept);
    const std::map<TxHeight, Digest> sent(kept->links.begin(), kept->links.end());
    // With a summary height of 15 these are the links of heights 1 to 8 and 10: 0 is reached only
    // from 10, already below the summary, and 9 has no jump.
    EXPECT_EQ(sent, atA->jumpLinks) << "what pruning kept on A";
    EXPECT_EQ(sent.at(10), t.link10);
    EXPECT_FALSE(keptLinksOf(diff, histo, ContractAddr(3))) << "no summary, nothing kept";
    VmLedger::DiffApplyResult r =
        t.b->ledger->AdjustLedger_ApplyAccountsHistogramDiff(PrunedAhead::Goal, histo, diff, nullptr, nullptr);
    ASSERT_TRUE(r.success) << r.err.text();
    if (reopen) t.reopenB();
    // Contract 1 stopped in round 18 with its top record at height 17.
    ASSERT_EQ(t.b->ledger->getRawAccount(ContractAddr(1))->getTxChainHeight(), 18);

    // Heights 18 to 21 in rounds 22 to 25 on both: 20 jumps to 10.
    for (RoundNum round = PrunedAhead::Goal; round < PrunedAhead::Goal + 4; ++round) {
      auto [fromA, errA] = PrunedAhead::nextCall(t.a, round);
      auto [fromB, errB] = PrunedAhead::nextCall(*t.b, round);
      ASSERT_FALSE(errA) << round << ": " << errA.text();
      ASSERT_FALSE(errB) << round << ": " << errB.text();
      EXPECT_EQ(fromB->Height(), fromA->Height());
      EXPECT_EQ(vmtypes::CalculateVmTxLinkHash(fromB), vmtypes::CalculateVmTxLinkHash(fromA)) << fromA->Height();
      // Height 20 comes in round 24. B has no record 10 after the sync, so the jump link must come
      // from the link A sent.
      if (fromB->Height() == 20) {
        ASSERT_TRUE(fromB->GetBaseInfo().GetJumpLink());
        EXPECT_EQ(*fromB->GetBaseInfo().GetJumpLink(), t.link10);
      }
    }
    // Equal roots after four more rounds show that the two ledgers stayed in step in the accounts
    // they hash, beyond the records compared above.
    EXPECT_EQ(t.b->ledger->GetAccountsSnapshot(PrunedAhead::Goal + 4)->GetRootHash(),
              t.a.ledger->GetAccountsSnapshot(PrunedAhead::Goal + 4)->GetRootHash());
  }
}

TEST(VmAccountSync, ForgedKeptJumpLinksLeaveTheLedgerAsItWas) {
  PrunedAhead t;
  using Damage = std::function<void(AccountsHistogramDiff&, const AccountsHistogram&)>;
  // Builds a damage that edits one contract's link list. The size is asserted first because the
  // cases index into a full list of nine.
  auto onLinks = [](uint8_t contract, std::function<void(std::vector<std::pair<TxHeight, Digest>>&)> f) -> Damage {
    return [contract, f](AccountsHistogramDiff& d, const AccountsHistogram& h) {
      ahdJumpLinksInfo* k = keptLinksOf(d, h, ContractAddr(contract));
      ASSERT_TRUE(k);
      ASSERT_EQ(k->links.size(), MaxKeptJumpLinks);
      f(k->links);
    };
  };
  struct Case {
    const char* name;
    Damage damage;
    std::string refusal;
  };
  const std::string outOfRange = "kept jump link out of range";
  // Summary height 15 allows the links 1 to 8 and 10, so 15, 0, 9 and -1 are each out of range for
  // their own reason. The forged link is tried on contract 2 because its record 20 is in the diff
  // and carries the true link of 10; contract 1 ends at height 17 and has no record to contradict
  // it.
  const Case cases[] = {
      {"a forged link the record jumping to it contradicts", onLinks(2, [](auto& l) { l.back().second[0] ^= 1; }),
       "kept jump link at 10 does not match"},
      {"a link at the summary height", onLinks(1, [](auto& l) { l.front().first = PrunedAhead::SummaryHeight; }),
       outOfRange},
      {"a link no later jump reaches", onLinks(1, [](auto& l) { l.front().first = 0; }), outOfRange},
      {"a height of no jump", onLinks(1, [](auto& l) { l.front().first = 9; }), outOfRange},
      {"a negative height", onLinks(1, [](auto& l) { l.front().first = -1; }), outOfRange},
      {"a repeated height", onLinks(1, [](auto& l) { l[1] = l[0]; }), "repeated kept jump link"},
      {"more links than jumps reach", onLinks(1, [](auto& l) { l.push_back({11, testing::D(11)}); }),
       ErrCountOverflow.text()},
      {"one account twice",
       [](AccountsHistogramDiff& d, const AccountsHistogram& h) {
         ahdJumpLinksInfo* k = keptLinksOf(d, h, ContractAddr(1));
         ASSERT_TRUE(k);
         d.jumpLinksInfo.push_back(*k);
       },
       "repeated account in kept jump links"},
      {"an account without a summary",
       [](AccountsHistogramDiff& d, const AccountsHistogram&) {
         auto it = std::find(d.newAddr.begin(), d.newAddr.end(), ContractAddr(3));
         ASSERT_NE(it, d.newAddr.end());
         ahdJumpLinksInfo k;
         // Turns a position in newAddr into its negative index: position 0 becomes -1 and position
         // 2 becomes -3.
         k.addrIndex = static_cast<int16_t>(-(it - d.newAddr.begin()) - 1);
         k.links = {{10, testing::D(10)}};
         d.jumpLinksInfo.push_back(k);
       },
       "kept jump links without a summary"},
      {"an address neither histogram names",
       [](AccountsHistogramDiff& d, const AccountsHistogram&) {
         ahdJumpLinksInfo k;
         // Far past the end of the base histogram, and positive, so neither list has an address
         // for it.
         k.addrIndex = 30000;
         k.links = {{10, testing::D(10)}};
         d.jumpLinksInfo.push_back(k);
       },
       "invalid addr (jump links)"},
  };
  for (const Case& c : cases) {
    // A fresh exchange for each case keeps the damage of one from reaching the next.
    auto [histo, diff] = t.exchange();
    c.damage(diff, histo);
    const auto before = DumpTables(t.b->ledger->storage);
    const Digest rootBefore = t.b->ledger->GetAccountsSnapshot(PrunedAhead::Goal)->GetRootHash();
    const size_t accountsBefore = t.b->ledger->accounts.accounts.size();
    VmLedger::DiffApplyResult r =
        t.b->ledger->AdjustLedger_ApplyAccountsHistogramDiff(PrunedAhead::Goal, histo, diff, nullptr, nullptr);
    EXPECT_FALSE(r.success) << c.name;
    // The exact text shows that a case was refused for its own fault and not for some side effect
    // of the damage.
    EXPECT_EQ(r.err.text(), c.refusal) << c.name;
    EXPECT_EQ(DumpTables(t.b->ledger->storage), before) << c.name;
    EXPECT_EQ(t.b->ledger->accounts.accounts.size(), accountsBefore) << c.name;
    EXPECT_EQ(t.b->ledger->GetAccountsSnapshot(PrunedAhead::Goal)->GetRootHash(), rootBefore) << c.name;
    // Links must not stay behind on the account in memory, as a later jump would take them for
    // true.
    EXPECT_TRUE(t.b->ledger->getRawAccount(ContractAddr(1))->jumpLinks.empty()) << c.name;
  }

  // The honest diff applies, and B keeps what A keeps below the summaries.
  auto [histo, diff] = t.exchange();
  VmLedger::DiffApplyResult ok =
      t.b->ledger->AdjustLedger_ApplyAccountsHistogramDiff(PrunedAhead::Goal, histo, diff, nullptr, nullptr);
  ASSERT_TRUE(ok.success) << ok.err.text();
  for (uint8_t n = 1; n <= 2; ++n) {
    VmAccountPtr atA = t.a.ledger->getRawAccount(ContractAddr(n));
    VmAccountPtr atB = t.b->ledger->getRawAccount(ContractAddr(n));
    // A computes the links below the summary height afresh, so the comparison covers what it would
    // send and not just what it stores.
    EXPECT_EQ(atB->jumpLinks, atA->jumpLinksBelow(PrunedAhead::SummaryHeight, t.a.ledger->accountsStorage())) << int(n);
    std::map<TxHeight, Digest> stored;
    // Reading the table directly confirms that the links were stored along with the change in
    // memory.
    ASSERT_FALSE(t.b->ledger->accountsStorage()->txStorage.ReadJumpLinks(ContractAddr(n), stored));
    EXPECT_EQ(stored, atB->jumpLinks) << int(n);
  }
}

TEST(VmAccountSync, KeptJumpLinksForm) {
  AccountsHistogramDiff d;
  d.prunedRound = 16;
  d.newAddr.push_back(ContractAddr(5));
  ahdRemoveTxInfo rm;
  rm.addrIndex = 2;
  rm.baseP1 = 4;
  d.removeTxInfo.push_back(rm);
  types::Buffer plain;
  ASSERT_FALSE(d.Write(plain));
  // Index -1 is the new address above, contract 5, and the next entry uses a base index, so both
  // signs go through the form. Their link counts differ to test the length of each entry.
  d.jumpLinksInfo.push_back({-1, {{1, testing::D(1)}, {10, testing::D(10)}}});
  d.jumpLinksInfo.push_back({3, {{8, testing::D(8)}}});
  types::Buffer full;
  ASSERT_FALSE(d.Write(full));

  // The form without kept links is the one before them, and the one with
  // them starts with it: a reader that stops after the removals reads both.
  const types::Bytes& p = plain.Data();
  const types::Bytes& f = full.Data();
  // The section adds two bytes for the number of entries; each entry then takes two for its index,
  // one for its link count and KeptJumpLinkSize for each link.
  ASSERT_EQ(f.size(), p.size() + 2 + (3 + 2 * KeptJumpLinkSize) + (3 + KeptJumpLinkSize));
  EXPECT_TRUE(std::equal(p.begin(), p.end(), f.begin()));
  {
    AccountsHistogramDiff back;
    types::BytesReader r(p);
    ASSERT_FALSE(back.Read(r));
    EXPECT_TRUE(back.jumpLinksInfo.empty());
    ASSERT_EQ(back.removeTxInfo.size(), 1u);
  }
  AccountsHistogramDiff back;
  types::BytesReader r(f);
  ASSERT_FALSE(back.Read(r));
  // Nothing may be left over: the section is the last part of the form, and leftover bytes would
  // mean a length read wrongly.
  EXPECT_EQ(r.Len(), 0);
  ASSERT_EQ(back.jumpLinksInfo.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back.jumpLinksInfo[i].addrIndex, d.jumpLinksInfo[i].addrIndex);
    EXPECT_EQ(back.jumpLinksInfo[i].links, d.jumpLinksInfo[i].links);
  }
  EXPECT_EQ(back.removeTxInfo.size(), 1u);
  EXPECT_EQ(back.newAddr, d.newAddr);

  // Sections that are refused.
  auto withSection = [&](types::Bytes section) {
    types::Bytes b = p;
    b.insert(b.end(), section.begin(), section.end());
    return b;
  };
  // One entry with index 1 that announces ten links.
  types::Bytes tenLinks = {0, 1, 0, 1, 10};
  // All ten links are really there, if only as zeros, so the refusal comes from the limit of nine
  // and not from a lack of bytes.
  tenLinks.resize(tenLinks.size() + 10 * KeptJumpLinkSize);
  struct Bad {
    const char* name;
    types::Bytes bytes;
    bool overflow;
  };
  // An empty section is refused because a diff without kept links leaves the section out, so there
  // is one written form for it. The count 0xFFFF announces 65535 entries with three bytes left to
  // hold them.
  const Bad bad[] = {
      {"an empty section", withSection({0, 0}), false},
      {"a lone byte", withSection({0}), false},
      {"more entries than bytes", withSection({0xFF, 0xFF, 0, 1, 0}), true},
      {"ten links for an account", withSection(tenLinks), true},
      {"a link cut short", types::Bytes(f.begin(), f.end() - 1), false},
  };
  for (const Bad& c : bad) {
    AccountsHistogramDiff out;
    types::BytesReader br(c.bytes);
    Error e = out.Read(br);
    EXPECT_TRUE(e) << c.name;
    // The remaining cases must fail too, but the kind of error is left open.
    if (c.overflow) {
      EXPECT_EQ(e.text(), ErrCountOverflow.text()) << c.name;
    }
  }

  // Ten links for one account are not written either.
  AccountsHistogramDiff ten;
  // The writer keeps the same limit as the reader, so a ledger cannot send a diff that its peers
  // would refuse for this reason.
  ten.jumpLinksInfo.push_back({0, std::vector<std::pair<TxHeight, Digest>>(10)});
  types::Buffer tw;
  EXPECT_EQ(ten.Write(tw).text(), ErrCountOverflow.text());
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmledger
