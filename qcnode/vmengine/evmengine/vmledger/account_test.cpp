/*
 * Checks one account's record chain and the values computed from it, over in-memory tables. Apart
 * from the pure jump arithmetic, the tests grow a chain or restore a summary by hand, then compare
 * what the account answers from memory, from its tables and from its summary. Two conventions run
 * through the numbers: a chain height is the next free height, so a chain of 12 holds heights 0 to
 * 11, and a lookup at a round sees the records of the rounds before it.
 */
#include "vmengine/evmengine/vmledger/account.h"

#include <gtest/gtest.h>

#include "util/cerrors/cerrors.h"
#include "util/storage/memstorage.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::vmledger {
namespace {

using testing::ContractAddr;
using testing::D;
using testing::GrowChain;

// An account over in-memory tables.
struct MemAccount {
  // Both tables come from one factory of the same space. The account starts as contract 1 without
  // records, flags or a summary, so a test sets up just what it needs.
  MemAccount() : space(std::make_shared<util::storage::MemStorageSpace>()), acc(std::make_shared<VmAccount>(ContractAddr(1))) {
    ledger::store::EnableStorage(true);
    auto f = space->Factory();
    st.accountStorage.SetStorage(f());
    st.txStorage.SetStorage(f());
    EXPECT_FALSE(st.accountStorage.Open("acc", 0));
    EXPECT_FALSE(st.txStorage.Open("tx", 0));
    st.accountStorage.SetWritable(true);
    st.txStorage.SetWritable(true);
  }
  std::shared_ptr<util::storage::MemStorageSpace> space;
  VmAccountsStorage st;
  VmAccountPtr acc;
};

// Height 0 falls in round 1 and height 1 in round 2, so the chain height at round r is r - 1 while
// the chain is long enough.
RoundNum roundIsHeight(TxHeight h) { return static_cast<RoundNum>(h + 1); }

// The cases fit one rule: a height that leaves d - 1 when divided by 10^d jumps back 10^d. 101
// leaves 1 when divided by 100, so d is 2 and the target is 1. 102 leaves 102 when divided by
// 1000, not 2, and has no jump. Height 1 fits d = 2 but would land below zero, so it has none
// either.
TEST(VmAccountChain, JumpHeightsFollowTheRule) {
  struct Case {
    TxHeight h;
    uint8_t dist;
    TxHeight target;
  } cases[] = {{10, 1, 0}, {20, 1, 10}, {90, 1, 80}, {100, 1, 90}, {101, 2, 1}, {1002, 3, 2}, {1, 0, 0},
               {9, 0, 0},  {11, 0, 0},  {12, 0, 0},  {0, 0, 0},    {201, 2, 101}, {102, 0, 0}};
  for (const auto& c : cases) {
    auto [d, t] = VmTxJumpTarget(c.h);
    EXPECT_EQ(d, c.dist) << c.h;
    // The target has a meaning only for a nonzero distance, so it is left unchecked for heights
    // without a jump.
    if (d) {
      EXPECT_EQ(t, c.target) << c.h;
    }
  }
  // The same rule read upwards: 1 is reached from 101 and 30 from 40. Height 11 would need 111,
  // which leaves 11 and not 1 when divided by 100, so nothing jumps to it.
  EXPECT_EQ(VmTxJumperOf(1), 101);
  EXPECT_EQ(VmTxJumperOf(30), 40);
  EXPECT_EQ(VmTxJumperOf(11), std::nullopt);

  // The heights below a summary that later jumps reach: every height whose
  // jumper is at or above it, found by trying each height below.
  for (TxHeight s = 0; s <= 1200; ++s) {
    // Running up to 1200 crosses jumps of 10, 100 and 1000. A jumper exactly at s counts, because
    // the record at s is the first one a summary of height s does not cover: for s = 10, height 0
    // is wanted since 10 jumps to it.
    std::vector<TxHeight> want;
    for (TxHeight h = 0; h < s; ++h)
      if (auto j = VmTxJumperOf(h); j && *j >= s) want.push_back(h);
    ASSERT_EQ(VmTxJumpTargetsBelow(s), want) << s;
  }
  // Trying every height is too slow up here, so the answers are written out. For 1100000000,
  // height 1099999901 is listed because 100 more gives 1100000001, which is above the summary.
  const std::pair<TxHeight, std::vector<TxHeight>> far[] = {
      {15, {1, 2, 3, 4, 5, 6, 7, 8, 10}},
      {1000000009, {1000000000, 1000000001, 1000000002, 1000000003, 1000000004, 1000000005, 1000000006, 1000000007,
                    1000000008}},
      {1100000000, {1000000007, 1000000008, 1090000006, 1099000005, 1099900004, 1099990003, 1099999002, 1099999901,
                    1099999990}},
      // 2000000008 + 10^9 is past the largest height: nothing jumps to it.
      {2000000009, {2000000000, 2000000001, 2000000002, 2000000003, 2000000004, 2000000005, 2000000006, 2000000007}},
      {2147483640, {2147483630}},
      {INT32_MAX, {}},
  };
  for (const auto& [s, want] : far) {
    EXPECT_EQ(VmTxJumpTargetsBelow(s), want) << s;
    // Heights with the same jump length lie one whole length apart, so at most one of each length
    // can be below s with its jumper at or above s. The lengths 10 to 10^9 therefore give at most
    // nine links.
    EXPECT_LE(VmTxJumpTargetsBelow(s).size(), MaxKeptJumpLinks);
  }
}

TEST(VmAccountChain, PushReadCacheAndRewind) {
  MemAccount m;
  VmAccount& a = *m.acc;
  GrowChain(a, &m.st, 12, roundIsHeight);
  EXPECT_EQ(a.getTxChainHeight(), 12);
  auto [t10, e10] = a.getTx(10, &m.st);
  ASSERT_FALSE(e10);
  // Height 10 is the first with a jump, of distance 1 back to height 0, and its jump link must be
  // the link hash of that record.
  ASSERT_EQ(t10->GetBaseInfo().JumpDist, 1);
  EXPECT_EQ(*t10->GetBaseInfo().JumpLink, vmtypes::CalculateVmTxLinkHash(a.getTx(0, &m.st).first));
  // The chain height itself is one past the top record, so reading there is refused as an invalid
  // height.
  EXPECT_EQ(ErrCode(a.getTx(12, &m.st).second), util::cerrors::E_InvalidHeight);

  // Six reads of different heights leave five cached.
  a.txCache.Clear();
  for (TxHeight h = 0; h < 6; ++h) ASSERT_FALSE(a.getTx(h, &m.st).second);
  EXPECT_EQ(a.txCache.Len(), 5u);

  // Rewind to 3 of a chain of 5.
  MemAccount n;
  GrowChain(*n.acc, &n.st, 5, roundIsHeight);
  // Two cached round heights on either side of the cut: rewinding to 3 keeps heights 0 to 2, so
  // the entry holding 3 must go and the one holding 2 must stay.
  n.acc->roundHeight.UpdateRoundHeight(n.acc->addr, 50, 3);
  n.acc->roundHeight.UpdateRoundHeight(n.acc->addr, 51, 2);
  std::vector<TxHeight> seen;
  // The callback gets the removed records from the top down, here 4 and then 3.
  ASSERT_FALSE(n.acc->rewindTxChain(3, &n.st, [&](const Address&, const VmTxPtr& t) { seen.push_back(t->Height()); }));
  EXPECT_EQ(seen, (std::vector<TxHeight>{4, 3}));
  EXPECT_EQ(n.acc->heightChunks.GetTopPos(), 2);
  EXPECT_TRUE(n.st.txStorage.Read(n.acc->addr, 3).second);
  EXPECT_EQ(n.acc->roundHeight.Map().count(50), 0u);
  EXPECT_EQ(n.acc->roundHeight.Map().count(51), 1u);
  // The chain height is 3 by now, so a second rewind to 3 has nothing to remove and is an error.
  EXPECT_EQ(n.acc->rewindTxChain(3, &n.st, nullptr).text(), ErrInvalidIndex.text());
  HeightChunks stored;
  // The height index in the table must have followed the one in memory, or a reload would bring
  // the removed heights back.
  ASSERT_FALSE(n.st.txStorage.ReadTxIndex(n.acc->addr, stored));
  EXPECT_EQ(stored, n.acc->heightChunks);
}

TEST(VmAccountChain, SummaryStandsInForThePrunedBottom) {
  MemAccount m;
  VmAccount& a = *m.acc;
  auto s = std::make_shared<VmSummaryInfo>();
  auto top = testing::MakeCallTx(49, D(3), 60);
  // The summary stands for heights 0 to 49: its Height is 50, the next free one, and its Tx is the
  // record at 49, made in round 60, the round before the summary's.
  s->Round = 61;
  s->Height = 50;
  s->Tx = top;
  s->TxLink = vmtypes::CalculateVmTxLinkHash(top);
  ASSERT_FALSE(a.restoreSummaryInfo(s));
  EXPECT_EQ(a.getTxChainHeight(), 50);
  // No record was ever written to the table, so 49 can only come from the summary's own Tx. Height
  // 48 has no such source and fails.
  EXPECT_EQ(a.getTx(49, &m.st).first, top);
  EXPECT_EQ(ErrCode(a.getTx(48, &m.st).second), util::cerrors::E_InvalidHeight);
  a.heightChunks.AddNewPosRange(0, 9);
  // Chunks that end at 9 lie wholly below the summary, so the higher of the two ends, 50, remains
  // the chain height. With a summary of height 5 the chunks win and give 10.
  EXPECT_EQ(a.getTxChainHeight(), 50);
  MemAccount k;
  k.acc->heightChunks.AddNewPosRange(0, 9);
  auto s5 = std::make_shared<VmSummaryInfo>(*s);
  s5->Height = 5;
  ASSERT_FALSE(k.acc->restoreSummaryInfo(s5));
  EXPECT_EQ(k.acc->getTxChainHeight(), 10);

  // Restoring an older summary, or another of the same round, is refused.
  auto older = std::make_shared<VmSummaryInfo>(*s);
  older->Round = 60;
  EXPECT_EQ(a.restoreSummaryInfo(older).text(), "vmSummary is too old");
  auto other = std::make_shared<VmSummaryInfo>(*s);
  other->TxLink = D(7);
  EXPECT_EQ(a.restoreSummaryInfo(other).text(), "conflicting vmSummary");
  // A refused restore leaves the earlier summary in place.
  EXPECT_EQ(a.summary, s);
}

TEST(VmAccountChain, RoundHeights) {
  MemAccount m;
  VmAccount& a = *m.acc;
  // Heights 0..4 in rounds 2, 4, 6, 8, 10.
  GrowChain(a, &m.st, 5, [](TxHeight h) { return static_cast<RoundNum>(2 * h + 2); });
  // Clearing the cache makes the next lookup search the chain instead of reusing what growing it
  // left behind.
  a.roundHeight.ClearRoundHeight();
  auto [h, tx, err] = a.getRoundTxHeight(7, true, &m.st);
  ASSERT_FALSE(err);
  // Rounds 2, 4 and 6 are before round 7, so three records count and the last of them is height 2.
  EXPECT_EQ(h, 3);
  EXPECT_EQ(tx->Height(), 2);
  EXPECT_EQ(a.roundHeight.Map().at(7), 3);
  // After the latest record: the chain height, nothing cached.
  auto [hl, txl, el] = a.getRoundTxHeight(30, true, &m.st);
  ASSERT_FALSE(el);
  EXPECT_EQ(hl, 5);
  EXPECT_EQ(txl->Height(), 4);
  // A record pushed later may still belong to a round before 30, so a cached 5 could become wrong.
  EXPECT_EQ(a.roundHeight.Map().count(30), 0u);
  // Before the first record.
  EXPECT_EQ(std::get<2>(a.getRoundTxHeight(1, false, &m.st)).text(), ErrNotFound.text());

  VmAccount b(ContractAddr(2));
  auto oldTop = testing::MakeCallTx(3, D(1), 7);
  b.updateRoundTxHeight(oldTop, 10, 4);
  // The old top record is of round 7, so the rounds after it up to 10 all see height 4.
  EXPECT_EQ(b.roundHeight.Map(), (std::map<RoundNum, TxHeight>{{8, 4}, {9, 4}, {10, 4}}));
  EXPECT_EQ(a.findTxAtRound(9, &m.st)->Height(), 3);
}

// Two runners with the same chain, one of which pruned its bottom: both
// must give the record at height 10 the same jump link.
TEST(VmAccountChain, JumpLinksDependOnTheHeightAlone) {
  MemAccount full, pruned;
  GrowChain(*full.acc, &full.st, 10, roundIsHeight);
  GrowChain(*pruned.acc, &pruned.st, 10, roundIsHeight);
  ASSERT_FALSE(pruned.acc->cutBottomHeightChunk(5, &pruned.st));
  EXPECT_EQ(pruned.acc->heightChunks.GetBottomPos(), 5);
  // Height 10 will jump to 0, so cutting the bottom has to keep the link of 0 before its record
  // goes.
  EXPECT_EQ(pruned.acc->jumpLinks.count(0), 1u);

  auto next = [&](MemAccount& m) {
    auto tx = testing::ChainTx(10, vmtypes::CalculateVmTxLinkHash(m.acc->getLatestTx(&m.st)), 11);
    EXPECT_TRUE(m.acc->setupTxJumpLink(*tx, &m.st).ok());
    return tx;
  };
  auto a = next(full), b = next(pruned);
  ASSERT_EQ(a->GetBaseInfo().JumpDist, 1);
  EXPECT_EQ(vmtypes::CalculateVmTxLinkHash(a.get()), vmtypes::CalculateVmTxLinkHash(b.get()));

  // The kept links come back from the table.
  VmAccount reread(pruned.acc->addr);
  ASSERT_FALSE(pruned.st.txStorage.ReadJumpLinks(reread.addr, reread.jumpLinks));
  EXPECT_EQ(reread.jumpLinks, pruned.acc->jumpLinks);

  // A runner without the target and without a kept link refuses.
  pruned.acc->jumpLinks.clear();
  auto c = testing::ChainTx(10, D(1), 11);
  auto r = pruned.acc->setupTxJumpLink(*c, &pruned.st);
  // Without record 0 or its kept link the jump link cannot be known, and setup reports that
  // instead of leaving the link out.
  EXPECT_EQ(r.error().text(), ErrJumpTargetMissing.text());

  // Proofs along the chain lead from one link hash to another.
  auto proof = full.acc->generateTxProof(nullptr, {}, 2, 9, &full.st);
  ASSERT_TRUE(proof.ok());
  ASSERT_TRUE(proof->has_value());
  VmTxPtr from = full.acc->getTx(2, &full.st).first, to = full.acc->getTx(9, &full.st).first;
  EXPECT_EQ((*proof)->ComputeProof(vmtypes::CalculateVmTxLinkHash(from), false), vmtypes::CalculateVmTxLinkHash(to));
}

TEST(VmAccountValues, AliveRuleAndProcessedCounts) {
  MemAccount m;
  VmAccount& a = *m.acc;
  a.aliveFlags.SetAtPos(1, 10, false);
  EXPECT_FALSE(a.isAliveAtRound(10));
  // A flag set at round 10 takes effect one round later, at 11.
  EXPECT_TRUE(a.isAliveAtRound(11));
  a.aliveFlags.SetAtPos(0, 20, false);
  // Heights 0..3 before round 10, 4..8 in rounds 10..19, 9.. after.
  GrowChain(a, &m.st, 12, [](TxHeight h) {
    if (h < 4) return static_cast<RoundNum>(h + 1);
    if (h < 9) return static_cast<RoundNum>(10 + h);
    return static_cast<RoundNum>(21 + h);
  });
  // The alive stretch starts with 4 records before it and ends with 9, so 9 - 4 = 5 are counted.
  // Heights 0 to 3, and 9 to 11 in rounds 30 to 32, fall outside it.
  EXPECT_EQ(a.calculateProcessedTxCount(0, 30, &m.st), 5);
  // 0xFFFFFFFF as the end round means the whole chain: 4 records before round 5 against a chain
  // height of 12. From round 40 on both sides are 12, hence no activity.
  EXPECT_TRUE(a.hasActivityBetweenRounds(5, 0xFFFFFFFFu, &m.st));
  EXPECT_FALSE(a.hasActivityBetweenRounds(40, 0xFFFFFFFFu, &m.st));
  EXPECT_TRUE(a.hasActivityBetweenRounds(5, 15, &m.st));
}

TEST(VmAccountValues, SummaryHashByRound) {
  VmAccount a(ContractAddr(1));
  auto tx = testing::MakeCallTx(2, D(1), 90);
  auto s = std::make_shared<VmSummaryInfo>();
  s->Round = 100;
  s->SetRound = 110;
  s->Height = 3;
  s->Tx = tx;
  s->TxLink = vmtypes::CalculateVmTxLinkHash(tx);
  s->PrevHash = D(8);
  ASSERT_FALSE(a.restoreSummaryInfo(s));
  EXPECT_EQ(a.calculateSummaryHash(99), types::BlankDigest);
  // From the summary's round 100 up to 109 the earlier hash still applies; the summary's own hash
  // takes over at its SetRound, 110.
  EXPECT_EQ(a.calculateSummaryHash(100), D(8));
  EXPECT_EQ(a.calculateSummaryHash(109), D(8));
  EXPECT_EQ(a.calculateSummaryHash(110), s->CalculateHash());
  EXPECT_EQ(a.summaryHash, s->CalculateHash());

  // Round 3, set at 8: round 5 has no usable summary hash.
  auto early = std::make_shared<VmSummaryInfo>(*s);
  // Round 3 minus 5 wraps around in unsigned arithmetic to a number far above 5, so the previous
  // hash is not offered for round 5.
  early->Round = 3;
  early->SetRound = 8;
  VmAccount b(ContractAddr(2));
  // Without this flag the proof would fail earlier, for want of a living account.
  b.aliveFlags.SetAtPos(1, 1, false);
  ASSERT_FALSE(b.restoreSummaryInfo(early));
  EXPECT_EQ(b.calculateSummaryHash(5), types::BlankDigest);
  EXPECT_EQ(b.generateProofFromTxChainHash(MerkleProof(), 5, nullptr).error().text(), "summaryHash is pruned out");
  VmAccount gone(ContractAddr(3));
  EXPECT_EQ(gone.calculateLinkHash(5, nullptr), types::BlankDigest);
  EXPECT_EQ(ErrCode(gone.generateProofFromTxChainHash(MerkleProof(), 5, nullptr).error()), util::cerrors::E_NoAccount);
}

TEST(VmAccountValues, SummariesAndBalances) {
  MemAccount m;
  VmAccount& a = *m.acc;
  a.aliveFlags.SetAtPos(1, 1, false);
  GrowChain(a, &m.st, 6, roundIsHeight);  // heights 0..5 in rounds 1..6
  auto s = prepareSummaryInfo(a, 4, 9, &m.st);
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_TRUE(*s);
  // Records of rounds 1 to 3 come before round 4, so the summary covers heights 0 to 2.
  EXPECT_EQ((*s)->Height, 3);
  EXPECT_EQ((*s)->Tx->Height(), 2);
  EXPECT_EQ((*s)->TxLink, vmtypes::CalculateVmTxLinkHash((*s)->Tx));
  EXPECT_EQ((*s)->Balance, a.getBalance(4, &m.st));
  EXPECT_EQ((*s)->BakedCode.size(), 4u);
  EXPECT_EQ((*s)->PrevHash, types::BlankDigest);
  EXPECT_EQ(a.summaryHash, (*s)->CalculateHash());
  auto again = prepareSummaryInfo(a, 4, 9, &m.st);
  // Asking again for the same round returns the very same summary object, while an older round
  // succeeds with a null one.
  EXPECT_EQ(*again, *s);
  EXPECT_EQ(*prepareSummaryInfo(a, 3, 9, &m.st), nullptr);

  // A summary needs the record below its round: none before the chain starts.
  MemAccount e;
  GrowChain(*e.acc, &e.st, 2, [](TxHeight h) { return static_cast<RoundNum>(h + 10); });
  EXPECT_EQ(prepareSummaryInfo(*e.acc, 5, 9, &e.st).error().text(), ErrSummaryWithoutTx.text());
  EXPECT_EQ(e.acc->summary, nullptr);

  // Round 2 is older than the summary's round 4, so the code has to come from the opening record
  // at height 0.
  auto code = a.getContractCode(2, &m.st);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(code->SysType.size(), 3u);
  EXPECT_TRUE(a.getVMStateHash(3, &m.st).ok());
}

TEST(VmAccountValues, StateSearches) {
  MemAccount m;
  GrowChain(*m.acc, &m.st, 8, roundIsHeight);
  // States of heights 0..4 are present.
  auto present = [](const Address&, TxHeight h, const Digest&) { return h <= 4; };
  auto [h, hash] = m.acc->searchContractLatestExistingStateDataKey(&m.st, present);
  EXPECT_EQ(h, 4);
  auto miss = m.acc->searchContractFirstMissingStateDataKey(&m.st, present);
  EXPECT_EQ(miss.heightLatestExist, 4);
  EXPECT_EQ(miss.heightFrom, 5);
  int calls = 0;
  // An address that is not a contract has no state, so the search ends before it calls the check.
  VmAccount user(Address{});
  auto [uh, uhash] = user.searchContractLatestExistingStateDataKey(&m.st, [&](const Address&, TxHeight, const Digest&) {
    ++calls;
    return true;
  });
  EXPECT_EQ(uh, -1);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmledger
