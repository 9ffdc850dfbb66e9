// The ledger's own pivot summary data: the combined pivot summary hash the
// round-state chain checks an incentive against, and the vote-cast-count
// proof of an incentive entry, both from the ledger's pivot maker and the
// pivot states of its epoch state.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/rsresult/rsresult.h"
#include "ledger/push/txpush.h"

namespace qc::ledger::testing {

using account::PivotStatePtr;
using account::PivotSummaryInfo;
using roundstate::IncentiveInfo;
using roundstate::RoundState;
using testing::Addr;

namespace {

// A ledger whose epoch change at round 10 made the pivot state of round 8
// from the incentive info it recorded.
struct PivotSummaryLedger {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  std::shared_ptr<IncentiveInfo> info;

  PivotSummaryLedger() {
    AddVotingAccounts(l);
    info = l.pivotMaker.MakeIncentiveInfo(nullptr, 1, 10, 8, nullptr, 1, 0, false);
    EXPECT_TRUE(info);
  }
  void ChangeEpoch() {
    ASSERT_TRUE(info);
    Error err = l.epochs.SetChangeEpoch(10, info);
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(l.epochs.epstate.pivotStates.size(), 1u);
    ASSERT_EQ(l.epochs.epstate.pivotStates.front()->GetRound(), 8u);
  }
};

TEST(LedgerPivotSummary, TheHashIsThePivotMakersWhenThePivotStateOfTheStartRoundIsHeld) {
  PivotSummaryLedger p;
  ASSERT_TRUE(p.info);
  EXPECT_EQ(p.l.CombinedPivotSummaryHash(8, 8), std::nullopt) << "no pivot state before the epoch change";
  p.ChangeEpoch();
  const Digest made = p.l.pivotMaker.CalculateCombinedPivotSummaryHash(8);
  ASSERT_NE(made, types::BlankDigest);
  EXPECT_EQ(made, p.info->PivotSummaryHash);

  struct Case {
    RoundNum start, end;
    std::optional<Digest> want;
  } cases[] = {
      {8, 8, made},
      {7, 8, std::nullopt},
      {1, 8, std::nullopt},
      {10, 8, std::nullopt},
      {8, 9, p.l.pivotMaker.CalculateCombinedPivotSummaryHash(9)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(p.l.CombinedPivotSummaryHash(c.start, c.end), c.want) << c.start << ".." << c.end;
}

// The chain's push of a round state carrying an incentive warns when the
// epoch holds no pivot state of its start round or the summary hash differs.
TEST(LedgerPivotSummary, PushingAnIncentiveRoundStateWarnsOfAWrongOrUncheckableSummaryHash) {
  PivotSummaryLedger p;
  p.ChangeEpoch();
  struct Case {
    std::string name;
    RoundNum start;
    bool alterHash;
    bool warned;
  } cases[] = {
      {"held pivot state, same hash", 8, false, false},
      {"held pivot state, other hash", 8, true, true},
      {"no pivot state of the start round", 1, false, true},
  };
  for (const Case& c : cases) {
    auto inc = std::make_shared<IncentiveInfo>(*p.info);
    inc->StartRound = c.start;
    if (c.alterHash) inc->PivotSummaryHash[0] ^= 1;
    RoundState rs;
    rs.Core.NextRound = 11;
    rs.Core.PrevNextRound = 7;
    rs.Core.Incentive = inc;
    auto [flags, err] = p.l.roundStates.PushRoundState(rs, {}, {}, {}, {});
    (void)err;  // the later steps of the push are not what this checks
    EXPECT_EQ(flags.Has(rsresult::WRITE_RS_WARNING_WRONG_COMBINED_PIVOT_SUMMARY_HASH), c.warned)
        << c.name << ": " << flags.String();
  }
}

// An incentive entry's proof: the one the pivot maker makes of the owner's
// leaf, given only when it proves the summary under the incentive's hash.
TEST(LedgerPivotSummary, AnIncentiveProofIsGivenOnlyWhenItProvesTheSummary) {
  PivotSummaryLedger p;
  p.ChangeEpoch();
  RoundState rs;
  rs.Core.NextRound = 11;
  rs.Core.PrevNextRound = 7;
  rs.Core.AcctHash[0] = 1;
  rs.Core.Incentive = p.info;
  p.l.roundStates.rsChain.pushRoundState(&rs);
  const PivotStatePtr& pivot = p.l.epochs.epstate.pivotStates.front();
  ASSERT_TRUE(pivot->pivotInfos.count(Addr(2)));
  const PivotSummaryInfo summary = *pivot->pivotInfos.at(Addr(2));
  PivotSummaryInfo otherCount = summary;
  otherCount.VoteCastCount += 1;
  PivotSummaryInfo otherCredit = summary;
  otherCredit.VoteCredit += 1;

  struct Case {
    std::string name;
    Address addr;
    RoundNum earnRound;
    const PivotSummaryInfo* summary;
    bool proved;
  } cases[] = {
      {"the owner's summary", Addr(2), 11, &summary, true},
      {"another vote-cast count", Addr(2), 11, &otherCount, false},
      {"another summary", Addr(2), 11, &otherCredit, false},
      {"an account without a summary", Addr(77), 11, &summary, false},
      {"a round state without an incentive", Addr(2), 7, &summary, false},
  };
  for (const Case& c : cases) {
    std::shared_ptr<types::MerkleProof> mp = p.l.CreateIncentiveProof(c.addr, c.earnRound, *c.summary);
    EXPECT_EQ(mp != nullptr, c.proved) << c.name;
    if (mp) {
      EXPECT_TRUE(push::VerifyActivateIncentiveAmount(c.addr, c.summary->VoteCastCount, c.summary->CalculateHash(),
                                                p.info->PivotSummaryHash, *mp))
          << c.name;
    }
  }
}

}  // namespace
}  // namespace qc::ledger::testing
