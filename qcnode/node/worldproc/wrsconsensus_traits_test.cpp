// The world consensus hooks: which messages a node takes, which candidate
// it prevotes, the vote object's forms and the world propose lock.
#include <gtest/gtest.h>

#include "ledger/store/testsupport_test.h"
#include "ledger/world/debuginfo.h"
#include "ledger/world/worldinfo.h"
#include "network/consensus/votes.h"
#include "node/worldproc/worldharness_test.h"
#include "node/worldproc/wrsconsensus.h"

namespace qc::node::worldproc {
namespace {

using wtest::WorldSim;

TEST(WorldTraits, MessagesOfTheCurrentRoundWaitThirtyFiveSeconds) {
  WorldSim sim(7, 1, 4);
  WorldContext& ctx = sim.nodes[0]->ctx;
  WRSBCTraits& tr = ctx.wcsc.bcTraits;
  sim.nodes[0]->mem->world.SetRound(5);
  ctx.roundStartTime = sim.Now() - 34'900'000'000;
  EXPECT_FALSE(tr.IsNodeReadyToReceiveConsensusMessage(5, 0, nullptr)) << "34.9 s into the round";
  EXPECT_TRUE(tr.IsNodeReadyToReceiveConsensusMessage(4, 0, nullptr)) << "the previous round at any time";
  EXPECT_FALSE(tr.IsNodeReadyToReceiveConsensusMessage(6, 0, nullptr)) << "a later round";
  ctx.roundStartTime = sim.Now() - 35 * WorldSim::kSec;
  EXPECT_TRUE(tr.IsNodeReadyToReceiveConsensusMessage(5, 0, nullptr));
  // A node without world weight takes nothing.
  WRSBCTraits& obs = sim.nodes[7]->ctx.wcsc.bcTraits;
  sim.nodes[7]->mem->world.SetRound(5);
  EXPECT_FALSE(obs.IsNodeReadyToReceiveConsensusMessage(4, 0, nullptr));
}

TEST(WorldTraits, BackupProposersOnlyWhenTheChainLags) {
  WorldSim sim(7, 1, 4);
  WRSBCTraits& tr = sim.nodes[7]->ctx.wcsc.bcTraits;
  // The observer is no reliable node of its shard: no backup proposals.
  EXPECT_FALSE(tr.MakeBackupProposerQualification(5));
  // No world proposer is a primary one; round 1 needs no validated state.
  Result<network::consensus::ProposerQualification> q = tr.MakeProposerQualification(1);
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(q->primary);
  EXPECT_TRUE(tr.VerifyProposerQualification(Address{}, types::VPublicKey{}, 3, {}));
}

TEST(WorldTraits, PrevoteSelectionFollowsTheLocalView) {
  WorldSim sim(7, 1, 4);
  WRSConsensus& c = sim.nodes[7]->ctx.wcsc;
  WRSBCTraits& tr = c.bcTraits;
  network::consensus::VoteCandidates cands;
  cands.Init(&tr);
  cands.PrepareVote(2);

  Result<WRSConsensus::proposal> own = c.makeProposeWRS(2);
  ASSERT_TRUE(own.ok());
  auto matching = std::make_shared<WRSCandState>(*own->state);
  auto other = std::make_shared<WRSCandState>(*own->state);
  other->Core = std::make_shared<WRSCore>(*own->state->Core);
  other->Core->RootHash[5] ^= 1;

  // Stage 0 with only a candidate that does not match: nothing.
  (void)cands.AddCandidate(tr.CalculateVoteObjectKey(2, other), 2, other, false, false, {});
  Result<network::consensus::PrevoteChoice> s0 = tr.SelectStateForPrevote(cands, network::consensus::PREVOTE_STAGE_1st, 2);
  ASSERT_TRUE(s0.ok());
  EXPECT_FALSE(s0->cand);
  EXPECT_EQ(s0->key, Digest{});
  // With the matching one it is chosen.
  const Digest key = tr.CalculateVoteObjectKey(2, matching);
  (void)cands.AddCandidate(key, 2, matching, false, false, {});
  s0 = tr.SelectStateForPrevote(cands, network::consensus::PREVOTE_STAGE_1st, 2);
  ASSERT_TRUE(s0.ok());
  ASSERT_TRUE(s0->cand);
  EXPECT_EQ(s0->key, key);
  // Stage 1 needs stage-0 votes of at least a tenth of the weight.
  Result<network::consensus::PrevoteChoice> s1 = tr.SelectStateForPrevote(cands, network::consensus::PREVOTE_STAGE_2nd, 2);
  ASSERT_TRUE(s1.ok());
  EXPECT_FALSE(s1->cand);
  // Stages past the third select nothing.
  Result<network::consensus::PrevoteChoice> s3 = tr.SelectStateForPrevote(cands, 3, 2);
  ASSERT_TRUE(s3.ok());
  EXPECT_FALSE(s3->cand);
}

TEST(WorldTraits, StageOneFollowsTheMajorityOfTheLatestChain) {
  struct Cand {
    RoundNum prevNextRound;
    std::vector<uint16_t> diffs;
    int64_t stage0Weight;
  };
  struct Case {
    const char* name;
    std::vector<Cand> cands;
    int want;  // index of the chosen candidate, -1 for none
  };
  const Case cases[] = {
      {"the larger stage-0 weight", {{0, {1, 1, 0, 0}, 80}, {0, {0, 0, 0, 0}, 40}}, 0},
      {"equal weight: the later previous round", {{0, {0, 0, 0, 0}, 80}, {1, {1, 1, 1, 1}, 80}}, 1},
      {"equal weight and round: the smaller lag", {{0, {1, 1, 0, 0}, 80}, {0, {3, 0, 0, 0}, 80}}, 1},
      {"below the cut-off of a tenth", {{0, {0, 0, 0, 0}, 27}}, -1},
      {"a lag of 999999 or more", {{0, {65535, 65535, 65535, 65535}, 120}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorldSim sim(7, 1, 4);
    WRSBCTraits& tr = sim.nodes[7]->ctx.wcsc.bcTraits;
    network::consensus::VoteCandidates cands;
    cands.Init(&tr);
    cands.PrepareVote(2);
    std::vector<Digest> keys;
    for (size_t i = 0; i < c.cands.size(); ++i) {
      auto s = std::make_shared<WRSCandState>();
      s->Core->NextRound = 2;
      s->Core->PrevNextRound = c.cands[i].prevNextRound;
      s->Core->RoundDiffs = ledger::difflist::DiffList(c.cands[i].diffs);
      s->Core->RootHash[0] = static_cast<uint8_t>(i + 1);
      const Digest key = tr.CalculateVoteObjectKey(2, s);
      auto [cand, err] = cands.AddCandidate(key, 2, s, false, false, {});
      ASSERT_FALSE(err);
      auto v = std::make_shared<network::consensus::Vote>();
      v->Candidate = key;
      v->Weight = c.cands[i].stage0Weight;
      cand->GetVotes(network::consensus::PREVOTE_STAGE_1st)[sim.committee.addrs[i]] = v;
      keys.push_back(key);
    }
    Result<network::consensus::PrevoteChoice> got = tr.SelectStateForPrevote(cands, network::consensus::PREVOTE_STAGE_2nd, 2);
    ASSERT_TRUE(got.ok());
    if (c.want < 0) {
      EXPECT_FALSE(got->cand);
    } else {
      ASSERT_TRUE(got->cand);
      EXPECT_EQ(got->key, keys[static_cast<size_t>(c.want)]);
    }
  }
}

TEST(WorldTraits, VoteObjectForms) {
  WorldSim sim(7, 1, 4);
  WRSConsensus& c = sim.nodes[0]->ctx.wcsc;
  WRSBCTraits& tr = c.bcTraits;
  Result<WRSConsensus::proposal> p = c.makeProposeWRS(2);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->state->Core->Height, 1u);
  EXPECT_EQ(p->state->Core->PrevNextRound, 0u);
  EXPECT_EQ(p->state->Core->PrevLink, Digest{});
  EXPECT_TRUE(p->state->PrevSigInfo.Validators.empty());
  EXPECT_FALSE(p->state->Core->JumpLink);
  EXPECT_FALSE(p->proof);

  // Propose info reads back into the same core.
  Result<types::Bytes> info = tr.MakeProposeInfo(2);
  ASSERT_TRUE(info.ok());
  Result<network::consensus::VoteObjectPtr> obj = tr.MakeVoteObject(Address{}, 2, *info);
  ASSERT_TRUE(obj.ok()) << obj.error().text();
  EXPECT_EQ(tr.CalculateVoteObjectKey(9, *obj), ledger::world::CalculateWRSHash(*p->state->Core));

  // A jump link without its proof is refused.
  WRSCandState jumped(*p->state);
  jumped.Core = std::make_shared<WRSCore>(*p->state->Core);
  jumped.Core->JumpDist = 1;
  jumped.Core->JumpLink = Digest{};
  types::Buffer b;
  ASSERT_FALSE(jumped.Write(b));
  ASSERT_FALSE(types::BinaryWrites(b, false));
  EXPECT_EQ(tr.MakeVoteObject(Address{}, 2, b.Data()).error().text(), "invalid wrs jump link");

  // The blank twin keeps the chain position only.
  auto cand = std::make_shared<network::consensus::Candidate>();
  cand->State = p->state;
  auto blank = std::dynamic_pointer_cast<WRSCandState>(tr.MakeBlankVoteObject(2, cand));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->Core->Height, p->state->Core->Height);
  EXPECT_EQ(blank->Core->PrevLink, p->state->Core->PrevLink);
  EXPECT_EQ(blank->Core->RootHash, Digest{});
  EXPECT_EQ(blank->Core->GlobalInfoHash, Digest{});
  EXPECT_EQ(blank->Core->RoundDiffs.GetCount(), p->state->Core->RoundDiffs.GetCount());
  EXPECT_TRUE(blank->Core->RoundDiffs.IsAllZero());
  EXPECT_EQ(tr.inspectPolka(*blank).v, 0u) << "a blank polka starts no sync";

  // A vote object of another kind is not written.
  types::Buffer none;
  EXPECT_EQ(tr.WriteVoteObject(none, std::make_shared<network::consensus::IVoteObject>()).text(), "not WRSCandState");
  EXPECT_TRUE(tr.IsLatestVoteObjectKey(Digest{})) << "before the first world round state";
}

TEST(WorldTraits, ProposeLock) {
  WorldSim sim(7, 1, 4);
  WorldContext& ctx = sim.nodes[0]->ctx;
  WRSBCTraits& tr = ctx.wcsc.bcTraits;
  ledger::world::WorldInfo& w = sim.nodes[0]->mem->world;
  tr.OnConsensusEnd(true, 5);
  EXPECT_TRUE(sim.nodes[0]->node.proposeLockResets.empty()) << "no lock, nothing released";

  Result<WRSConsensus::proposal> p = ctx.wcsc.makeProposeWRS(5);
  ASSERT_TRUE(p.ok());
  types::Buffer b;
  ASSERT_FALSE(p->state->Write(b));
  const network::consensus::MarshalPtr msg = std::make_shared<network::MarshalWrapper>(types::Bytes{1});
  ASSERT_FALSE(tr.OnBroadcastProposeState(5, b.Data(), msg));
  EXPECT_TRUE(w.IsLockedRound(4));
  ASSERT_TRUE(ctx.wcsc.lastProposedWRS.wrsCore);
  EXPECT_EQ(ctx.wcsc.lastProposedWRS.round, 5u);
  EXPECT_TRUE(tr.IsBlockedByConsensusLock(4));
  EXPECT_FALSE(tr.IsBlockedByConsensusLock(5));
  // No second start for that round or an earlier one.
  EXPECT_FALSE(ctx.wcsc.StartWRSConsensus(5, 4, 4));
  EXPECT_FALSE(ctx.wcsc.StartWRSConsensus(3, 4, 4));

  // The end of the consensus releases the lock, success or not.
  tr.OnConsensusEnd(false, 5);
  ASSERT_EQ(sim.nodes[0]->node.proposeLockResets.size(), 1u);
  EXPECT_FALSE(sim.nodes[0]->node.proposeLockResets[0]);
  EXPECT_FALSE(w.IsLockedRound(4));

  // Confirming the own proposal tells the node it was the proposer.
  ASSERT_FALSE(tr.OnBroadcastProposeState(5, b.Data(), msg));
  WorldRoundState confirmed;
  confirmed.Core = *p->state->Core;
  ctx.wcsc.updateProposeWLock(confirmed);
  ASSERT_EQ(sim.nodes[0]->node.proposeLockResets.size(), 2u);
  EXPECT_TRUE(sim.nodes[0]->node.proposeLockResets[1]);
}

// The engine's lock on a world candidate: the candidate of the round with
// the prevotes of the first members at stage 0.
network::consensus::LockedCandidate wtPolkaOf(WorldSim& sim, const WRSCandStatePtr& s, RoundNum round,
                                       std::vector<int> voters) {
  network::consensus::LockedCandidate l;
  l.Cand = std::make_shared<network::consensus::Candidate>();
  l.Cand->Round = round;
  l.Cand->State = s;
  l.Stage = network::consensus::PREVOTE_STAGE_1st;
  const Digest key = ledger::world::CalculateWRSHash(*s->Core);
  for (const VoteInfo& v : sim.WorldVotes(*s->Core, false, voters)) {
    auto vote = std::make_shared<network::consensus::Vote>();
    vote->Candidate = key;
    vote->Signature = v.Sign;
    vote->Weight = v.Weight;
    l.Cand->GetVotes(l.Stage)[v.Voter] = vote;
  }
  return l;
}

// A polka of round 3 makes round 2's world round state final when its
// PrevLink is the link hash of a polka of round 2: the prevotes this node
// counted, or another set of more than two thirds that the new state
// carries as its previous validators and whose weights and signatures
// check. One built on another state, on another round, or on a carried set
// that is forged, too light or not the one its link covers makes nothing
// final.
TEST(WorldTraits, TheNextRoundsPolkaMakesTheLockedStateFinalOnlyWhenLinked) {
  enum Build { COUNTED, CARRIED, CARRIED_FORGED, CARRIED_LIGHT, CARRIED_OTHER, OTHER_LINK, OTHER_ROUND };
  struct Case {
    const char* name;
    Build build;
    bool final;
  } cases[] = {
      {"linked over the counted prevotes", COUNTED, true},
      {"linked over a carried polka", CARRIED, true},
      {"carried polka with a forged signature", CARRIED_FORGED, false},
      {"carried set of two thirds or less", CARRIED_LIGHT, false},
      {"link over a set other than the carried one", CARRIED_OTHER, false},
      {"over another state", OTHER_LINK, false},
      {"on another round", OTHER_ROUND, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorldSim sim(7, 1, 4);
    WRSConsensus& wc = sim.nodes[0]->ctx.wcsc;
    ledger::world::WorldInfo& w = sim.nodes[0]->mem->world;
    w.SetRound(3);
    Result<WRSConsensus::proposal> p = wc.makeProposeWRS(2);
    ASSERT_TRUE(p.ok());
    const WRSCore& core2 = *p->state->Core;
    network::consensus::LockedCandidate old = wtPolkaOf(sim, p->state, 2, {0, 1, 2, 3, 4});
    auto linkOver = [&](const std::vector<VoteInfo>& votes) { return MakeWRS(core2, votes)->CalculateLinkHash(); };

    auto next = std::make_shared<WRSCandState>();
    next->Core = std::make_shared<WRSCore>(core2);
    next->Core->Height = core2.Height + 1;
    next->Core->NextRound = 3;
    next->Core->PrevNextRound = 2;
    next->PrevSigInfo.Validators = old.GetValidatorList();
    std::vector<VoteInfo> other = sim.WorldVotes(core2, false, {0, 1, 2, 3, 5});
    switch (c.build) {
      case CARRIED:
        next->PrevSigInfo.Validators = other;
        break;
      case CARRIED_FORGED:
        other[4].Sign[3] ^= 1;
        next->PrevSigInfo.Validators = other;
        break;
      case CARRIED_LIGHT:
        other.pop_back();
        next->PrevSigInfo.Validators = other;
        break;
      case CARRIED_OTHER:
        next->PrevSigInfo.Validators = other;
        other = sim.WorldVotes(core2, false, {0, 1, 2, 3, 6});
        break;
      default:
        other = next->PrevSigInfo.Validators;
        break;
    }
    next->Core->PrevLink = linkOver(other);
    if (c.build == OTHER_LINK) next->Core->PrevLink[0] ^= 1;
    if (c.build == OTHER_ROUND) next->Core->PrevNextRound = 1;
    network::consensus::LockedCandidate polka = wtPolkaOf(sim, next, 3, {0, 1, 2, 4, 5});
    wc.bcTraits.OnReplacePolka(old, polka.Cand, polka.Stage);

    ledger::world::WorldRoundStatePtr two = w.GetWorldRoundState(2);
    EXPECT_EQ(two != nullptr, c.final);
    EXPECT_EQ(wc.wrsMessages.count(2), c.final ? 1u : 0u);
    if (!c.final || !two) continue;
    EXPECT_EQ(ledger::world::CalculateWRSHash(two->Core), ledger::world::CalculateWRSHash(core2));
    ASSERT_TRUE(two->SigInfo);
    EXPECT_EQ(two->SigInfo->Validators, next->PrevSigInfo.Validators) << "the polka the new state builds on";
    EXPECT_EQ(two->CalculateLinkHash(), next->Core->PrevLink);
    const msgBroadcastWRS& m = *wc.wrsMessages.at(2);
    EXPECT_TRUE(m.pcVotes.empty());
    EXPECT_EQ(m.pvVotes, next->PrevSigInfo.Validators);
    ASSERT_TRUE(m.polkaWRS);
    EXPECT_EQ(ledger::world::CalculateWRSHash(m.polkaWRS->Core), ledger::world::CalculateWRSHash(*next->Core));
    ASSERT_TRUE(m.polkaWRS->SigInfo);
    EXPECT_EQ(m.polkaWRS->SigInfo->Validators, polka.GetValidatorList()) << "the new polka's prevotes";
  }
}

// The start of a world consensus notes the round's confirming evicted hosts
// and retiring accounts in the ledger's debug record when ledger debug
// information is on, and nothing when it is off.
TEST(WorldTraits, ConsensusStartNotesTheRoundsEvictionsInTheDebugRecord) {
  ledger::testing::ScopedSetting<bool> restore(ledger::world::ENABLE_LEDGER_DEBUG_INFO, false);
  WorldSim sim(7, 1, 4);
  struct Case {
    size_t node;
    int64_t tag;
    bool on;
  } cases[] = {{0, 7301, true}, {1, 7302, false}};
  for (const Case& c : cases) {
    ledger::world::WorldInfo& w = sim.nodes[c.node]->mem->world;
    w.Tag = std::make_shared<const int64_t>(c.tag);
    Address evicted{}, retired{};
    evicted.fill(0xe1);
    retired.fill(0xe2);
    ASSERT_TRUE(w.GetGlobalInfo().addEvictedNodeInfo(evicted, false, 1, 0));
    ASSERT_FALSE(w.GetGlobalInfo().addRetireAccountInfo(retired, 4, 2, 0));
    ledger::world::ENABLE_LEDGER_DEBUG_INFO = c.on;
    ASSERT_FALSE(sim.nodes[c.node]->ctx.wcsc.StartWRSConsensus(2, 4, 4));
    ledger::world::ENABLE_LEDGER_DEBUG_INFO = true;
    std::optional<ledger::world::ledgerDebugInfo> d = ledger::world::DebugGetLedgerDebugInfo(c.tag);
    ASSERT_EQ(d.has_value(), c.on) << c.tag;
    if (!d) continue;
    ASSERT_EQ(d->evictedNodeInfo.size(), 1u);
    EXPECT_EQ(d->evictedNodeInfo[0].Host, evicted);
    ASSERT_EQ(d->retireAccInfo.size(), 1u);
    EXPECT_EQ(d->retireAccInfo[0].Addr, retired);
  }
}

}  // namespace
}  // namespace qc::node::worldproc
