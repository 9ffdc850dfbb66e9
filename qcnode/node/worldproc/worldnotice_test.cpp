// Shard round-state notices: their records, their checks, the intake into
// the world view and the start of the world consensus that hangs on it.
#include <gtest/gtest.h>

#include "ledger/world/worldinfo.h"
#include "node/worldproc/worldharness_test.h"

namespace qc::node::worldproc {
namespace {

using wtest::WorldSim;

// A world of four shards with one member node taking the notices.
struct NoticeFixture {
  // Seven committee members, no observers and four shards. The accessors below look at node 1, so
  // a notice is judged by the world view of a single member.
  NoticeFixture() : sim(7, 0, 4) {}
  WorldSim sim;
  WorldContext& ctx() { return sim.nodes[1]->ctx; }
  wtest::FakeNodeW& node() { return sim.nodes[1]->node; }
  ledger::world::WorldInfo& world() { return sim.nodes[1]->mem->world; }
  // Gives 0 when the shard has no round state at all. The tests expect 1 before a notice is taken,
  // so "nothing changed" reads as 1, not 0.
  RoundNum latest(ShardNum s) {
    RoundStatePtr rs = world().GetLatestRoundState(s);
    return rs ? rs->Core.NextRound : 0;
  }
};

TEST(WorldNotice, RecordRoundTripAndReadLimits) {
  NoticeFixture f;
  auto m = f.sim.MakeNotice(2, 2, 5);
  types::Buffer b;
  ASSERT_FALSE(m->Marshal(b));
  Result<std::shared_ptr<msgNotifyShardRS>> back = ReadNotifyShardRS(b.Data());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ((*back)->shard, 2);
  EXPECT_EQ((*back)->rs->CalculateLinkHash(), m->rs->CalculateLinkHash());
  EXPECT_EQ((*back)->pcVotes, m->pcVotes);
  EXPECT_EQ((*back)->prevVoter, m->prevVoter);
  EXPECT_FALSE((*back)->polkaRS);

  // A vote list whose count the bytes left cannot hold.
  msgNotifyShardRS empty;
  empty.rs = m->rs;
  types::Buffer e;
  ASSERT_FALSE(empty.Marshal(e));
  types::Bytes bytes = e.Take();
  // Each of the six trailing fields takes one byte here, so rsEnd is the offset of the
  // sub-proposer count and rsEnd + 1 that of the previous voters' count. Overwriting one of them
  // claims 127 entries without adding a byte of data.
  const size_t rsEnd = bytes.size() - 6;  // three empty lists, three absent options
  types::Bytes votesCount = bytes;
  votesCount[rsEnd + 1] = 0x7F;  // the previous voters' count
  // The reader compares the count times the smallest vote size, 127*90 = 11430 bytes, with the
  // bytes left, so a tiny record cannot claim a huge list.
  Result<std::shared_ptr<msgNotifyShardRS>> bad = ReadNotifyShardRS(votesCount);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("read overflow : 127*90>"), std::string::npos) << bad.error().text();
  types::Bytes subProCount = bytes;
  subProCount[rsEnd] = 0x7F;  // the sub-proposer count, bounded by the smallest sub-proposer
  bad = ReadNotifyShardRS(subProCount);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("read overflow : 127*25>"), std::string::npos) << bad.error().text();

  // Sub-proposers with short proofs, written last, read back.
  msgNotifyShardRS small;
  small.rs = m->rs;
  // Three default entries keep the list near its smallest size. A per-entry minimum set above what
  // they really take could make the bound refuse a valid record.
  small.prevSubPros.resize(3);
  types::Buffer sb;
  ASSERT_FALSE(small.Marshal(sb));
  EXPECT_TRUE(ReadNotifyShardRS(sb.Data()).ok());
}

TEST(WorldNotice, PrecheckRelaysUpToThreeRoundsBack) {
  NoticeFixture f;
  // The returned notices are dropped; the calls matter for the rounds they build up in the
  // simulation before round 11 is made.
  for (RoundNum r = 2; r <= 10; ++r) (void)f.sim.MakeNotice(0, r, 5);
  auto m = f.sim.MakeNotice(0, 11, 5);
  m->rs->Core.NextRound = 10;
  types::Buffer b;
  ASSERT_FALSE(m->Marshal(b));
  Result<network::MessagePtr> msg = f.sim.nodes[1]->facade->MakeMessage(MSG_NOTIFY_SHARD_RS, b.Take(), 0);
  ASSERT_TRUE(msg.ok());
  // The notice says round 10: at world round 13 it is three rounds old and still relayed, at 14 it
  // is four rounds old and is not.
  for (auto [round, relay] : {std::pair<RoundNum, bool>{13, true}, {14, false}}) {
    network::PrecheckInfo info;
    info.Round = round;
    EXPECT_EQ(precheckMsgNotifyShardRS(**msg, 0, info), relay) << round;
  }
  m->pcVotes.clear();
  types::Buffer b2;
  ASSERT_FALSE(m->Marshal(b2));
  Result<network::MessagePtr> noVotes = f.sim.nodes[1]->facade->MakeMessage(MSG_NOTIFY_SHARD_RS, b2.Take(), 0);
  network::PrecheckInfo info;
  // The node's round equals the notice's, so age cannot explain the refusal: a notice with neither
  // precommits nor a polka is not relayed.
  info.Round = 10;
  EXPECT_FALSE(precheckMsgNotifyShardRS(**noVotes, 0, info));
}

TEST(WorldNotice, PrecommitWeightMustPassTwoThirds) {
  // The bar is two thirds of seven full weights, 7*40 = 280, or 186.67: 186 falls short and 187
  // passes. It does not shrink with the lowered weight, since two thirds of 266 is 177.3, which
  // 186 would pass.
  for (auto [lastWeight, pass] : {std::pair<uint16_t, bool>{26, false}, {27, true}}) {
    SCOPED_TRACE(lastWeight);
    NoticeFixture f;
    // Four members at 40 and a fifth at 26 (186) or 27 (187) sign the
    // precommits; the round state itself carries six votes.
    f.sim.sim.weights[f.sim.committee.addrs[4]] = lastWeight;
    auto m = f.sim.MakeNotice(0, 2, 4);
    types::Bytes msg;
    ledger::roundstate::SerializeRSInfo(msg, m->rs->Proposer, m->rs->Core);
    // A precommit signs the same bytes as a vote on the round state, followed by a 1, so the two
    // kinds of vote cannot stand in for each other.
    types::Bytes pcMsg = msg;
    pcMsg.push_back(1);
    // Members 4 and 5 both join the round state's voters, giving 4*40 + 26 + 40 = 226 in the lower
    // case, well over the bar. Only member 4 adds a precommit, so the precommit weight alone
    // decides. Votes cover the proposer and Core, so the voter list can grow after signing.
    for (int i : {4, 5}) {
      VoteInfo v = f.sim.vote(i, msg);
      VoteInfo pc = f.sim.vote(i, pcMsg);
      // The weight in a vote has to equal the committee's weight for that voter, or the notice is
      // refused for a mismatch before the sum matters.
      v.Weight = pc.Weight = static_cast<uint16_t>(f.sim.sim.weights[v.Voter]);
      m->rs->Validators.push_back(v);
      if (i == 4) m->pcVotes.push_back(pc);
    }
    // The call returns no error in either case: a failed signature check is reported through the
    // node's keyAnswerErrors, so the test looks there and at the stored round.
    EXPECT_FALSE(f.ctx().processNotifyShardRS(m, false, false));
    EXPECT_EQ(f.latest(0), pass ? 2u : 1u);
    const auto& errs = f.node().keyAnswerErrors;
    EXPECT_EQ(std::count(errs.begin(), errs.end(), "not enough verified precommit signature"), pass ? 0 : 1);
  }
}

TEST(WorldNotice, RefusedNotices) {
  struct Case {
    const char* name;
    std::function<void(msgNotifyShardRS&, WorldSim&)> spoil;
    const char* err;
  };
  const Case cases[] = {
      {"neither precommits nor polka", [](msgNotifyShardRS& m, WorldSim&) { m.pcVotes.clear(); },
       "pre-commit signature or polka is needed"},
      {"incentive without pivot state",
       [](msgNotifyShardRS& m, WorldSim&) {
         // An incentive and a pivot state have to come together. This case sets only the first and
         // the next one only the second, and both get the same error.
         m.rs->Core.Incentive = std::make_shared<ledger::roundstate::IncentiveInfo>();
       },
       "invalid pivot state"},
      {"pivot state without incentive",
       [](msgNotifyShardRS& m, WorldSim&) { m.pivotstate = std::make_shared<ledger::world::ShardPivotState>(); },
       "invalid pivot state"},
      {"polka not linked", [](msgNotifyShardRS& m, WorldSim&) { m.polkaRS = std::make_shared<RoundState>(); },
       "invalid polka RS"},
      {"unknown shard", [](msgNotifyShardRS& m, WorldSim&) { m.shard = 9; }, "not found shardInfo"},
      {"voter twice", [](msgNotifyShardRS& m, WorldSim&) { m.rs->Validators.push_back(m.rs->Validators.front()); },
       "duplicated voter"},
      {"weight not the committee's", [](msgNotifyShardRS& m, WorldSim&) { m.rs->Validators[0].Weight = 39; },
       "voter weight mismatched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, so nothing a previous notice left behind can affect the next
    // result. Each notice starts out valid and is spoiled in one way.
    NoticeFixture f;
    auto m = f.sim.MakeNotice(0, 2, 5);
    c.spoil(*m, f.sim);
    // Unlike failed signature weight, these faults come back directly as the call's error.
    Error err = f.ctx().processNotifyShardRS(m, false, false);
    EXPECT_NE(err.text().find(c.err), std::string::npos) << err.text();
    EXPECT_EQ(f.latest(0), 1u);
  }
}

TEST(WorldNotice, PolkaInsteadOfOrBesidePrecommits) {
  struct Case {
    const char* name;
    bool precommits;
    int polkaSigners;
    bool taken;
  };
  const Case cases[] = {
      {"polka only", false, 5, true},
      {"polka and precommits", true, 5, true},
      {"precommits with a weak polka", true, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoticeFixture f;
    auto m = f.sim.MakeNotice(0, 2, 5);
    if (!c.precommits) m->pcVotes.clear();
    auto polka = std::make_shared<RoundState>();
    polka->Core.NextRound = 3;
    polka->Core.PrevNextRound = 2;
    // The polka is a round 3 state that vouches for round 2 by carrying its link hash. All of its
    // Core has to be set before it is serialized below, because the votes sign those bytes.
    polka->Core.PrevLink = m->rs->CalculateLinkHash();
    polka->Core.IncentiveHash = m->rs->Core.IncentiveHash;
    polka->Core.AcctHash[0] = 0x77;
    polka->Proposer = f.sim.committee.addrs[1];
    types::Bytes msg;
    ledger::roundstate::SerializeRSInfo(msg, polka->Proposer, polka->Core);
    // Five signers weigh 200 and pass the bar of 186.67; four weigh 160 and do not. A weak polka
    // sinks the notice even when its precommits suffice.
    for (int i = 0; i < c.polkaSigners; ++i) polka->Validators.push_back(f.sim.vote(i, msg));
    m->polkaRS = polka;
    EXPECT_FALSE(f.ctx().processNotifyShardRS(m, false, false));
    EXPECT_EQ(f.latest(0), c.taken ? 2u : 1u);
    const auto& errs = f.node().keyAnswerErrors;
    EXPECT_EQ(std::count(errs.begin(), errs.end(), "not enough verified polka signature"), c.taken ? 0 : 1);
  }
}

TEST(WorldNotice, TooFewValidatedVotesAreNotTaken) {
  NoticeFixture f;
  // Four voters give the round state only 160. The fifth precommit added below lifts the
  // precommits to 200, so the voters' weight is the check that fails.
  auto m = f.sim.MakeNotice(0, 2, 4);
  m->pcVotes.push_back(f.sim.vote(4, [&] {
    types::Bytes b;
    ledger::roundstate::SerializeRSInfo(b, m->rs->Proposer, m->rs->Core);
    b.push_back(1);
    return b;
  }()));
  EXPECT_FALSE(f.ctx().processNotifyShardRS(m, false, false));
  EXPECT_EQ(f.latest(0), 1u);
  const auto& errs = f.node().keyAnswerErrors;
  EXPECT_EQ(std::count(errs.begin(), errs.end(), "insufficient validated committee weight"), 1);
}

TEST(WorldNotice, OldAndMissingPreviousRoundStates) {
  NoticeFixture f;
  auto r2 = f.sim.MakeNotice(0, 2, 5);
  auto r3 = f.sim.MakeNotice(0, 3, 5);
  // Round 3 before round 2: a sync of the missing previous state, no error.
  EXPECT_FALSE(f.ctx().processNotifyShardRS(r3, false, false));
  EXPECT_EQ(f.latest(0), 1u);
  // With the second argument true, the missing previous state is returned as an error instead of
  // leading to a sync.
  EXPECT_EQ(f.ctx().processNotifyShardRS(r3, true, false).text(), "no prevRS");
  EXPECT_FALSE(f.ctx().processNotifyShardRS(r2, false, false));
  EXPECT_FALSE(f.ctx().processNotifyShardRS(r3, false, false));
  EXPECT_EQ(f.latest(0), 3u);
  EXPECT_EQ(ErrCode(f.ctx().processNotifyShardRS(r2, false, false)), 55) << "old rs";
  // The same round again is checked again and changes nothing.
  EXPECT_FALSE(f.ctx().processNotifyShardRS(r3, false, false));
  EXPECT_EQ(f.latest(0), 3u);
}

TEST(WorldNotice, AcceptedWhileSyncingIsAppliedAfterTheSync) {
  NoticeFixture f;
  f.node().inSync = true;
  auto m = f.sim.MakeNotice(1, 2, 5);
  // The notice passes its checks but the stored round stays at 1 until the sync completes.
  EXPECT_FALSE(f.ctx().processNotifyShardRS(m, false, false));
  EXPECT_EQ(f.latest(1), 1u);
  f.node().inSync = false;
  f.node().CompleteSync();
  EXPECT_EQ(f.latest(1), 2u);
  ASSERT_EQ(f.node().confirmedShardRS.size(), 1u);
  EXPECT_EQ(f.node().confirmedShardRS[0], (std::pair<ShardNum, RoundNum>{1, 2}));
  // The accepted notice answers requests for it.
  EXPECT_TRUE(f.ctx().shardRSMessages[1].count(2));
}

TEST(WorldNotice, WorldConsensusStartsOnceEveryShardIsIn) {
  NoticeFixture f;
  f.world().SetRound(2);
  // Three of four shards are not enough by themselves. The test never advances the clock, so the
  // start below comes from the fourth notice and not from a timeout.
  for (ShardNum s = 0; s < 3; ++s) ASSERT_FALSE(f.ctx().processNotifyShardRS(f.sim.MakeNotice(s, 2, 5), false, false));
  EXPECT_LT(f.world().GetWrsConsensusStartRound(), 2u);
  ASSERT_FALSE(f.ctx().processNotifyShardRS(f.sim.MakeNotice(3, 2, 5), false, false));
  EXPECT_EQ(f.world().GetWrsConsensusStartRound(), 2u);
  // Never started again for that round or an earlier one.
  EXPECT_FALSE(f.ctx().checkNStartWRSConsensus(2, false));
  EXPECT_FALSE(f.ctx().checkNStartWRSConsensus(1, false));
  EXPECT_EQ(f.world().GetWrsConsensusStartRound(), 2u);
}

TEST(WorldNotice, WorldConsensusStartsTwentySecondsAfterAPartialSet) {
  NoticeFixture f;
  f.world().SetRound(2);
  for (ShardNum s = 0; s < 2; ++s) ASSERT_FALSE(f.ctx().processNotifyShardRS(f.sim.MakeNotice(s, 2, 5), false, false));
  // Nineteen seconds pass in single steps, settling after each, without a start. Two more make 21
  // and cross the twenty second wait.
  for (int i = 0; i < 19; ++i) {
    f.sim.bus.Advance(WorldSim::kSec);
    f.sim.Settle();
  }
  EXPECT_LT(f.world().GetWrsConsensusStartRound(), 2u);
  f.sim.bus.Advance(2 * WorldSim::kSec);
  f.sim.Settle();
  EXPECT_EQ(f.world().GetWrsConsensusStartRound(), 2u);
}

TEST(WorldNotice, RoundChangeAsksForMissingRoundStates) {
  NoticeFixture f;
  // Shards 0 and 2 are at round 2; shards 1 and 3 lack it.
  ASSERT_FALSE(f.ctx().processNotifyShardRS(f.sim.MakeNotice(0, 2, 5), false, false));
  ASSERT_FALSE(f.ctx().processNotifyShardRS(f.sim.MakeNotice(2, 2, 5), false, false));
  // Deliveries are counted as a difference, so requests sent while the two notices were taken do
  // not matter.
  const int64_t before = f.sim.bus.DeliveredCount(MSG_REQUEST_SHARD_RS);
  f.ctx().checkAndRequestShardRS(3);
  f.sim.Settle();
  // Two queries to each of the six peers.
  EXPECT_EQ(f.sim.bus.DeliveredCount(MSG_REQUEST_SHARD_RS) - before, 2 * 6);
  const int64_t mid = f.sim.bus.DeliveredCount(MSG_REQUEST_SHARD_RS);
  f.ctx().checkAndRequestShardRS(1);
  f.sim.Settle();
  EXPECT_EQ(f.sim.bus.DeliveredCount(MSG_REQUEST_SHARD_RS), mid) << "nothing in round 1";
}

}  // namespace
}  // namespace qc::node::worldproc
