// Four engines of one VM engine account on the in-memory bus, their
// round-state consensus drivers made by Init, agree round after round on
// one chain of VM round states; the packets travel by the node's carrier,
// queued and delivered between facade ticks.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "ledger/store/testsupport_test.h"
#include "types/core/switches.h"
#include "vmengine/evmengine/engine/evmengine_test.h"
#include "vmengine/evmengine/consensus/multisign_test.h"
#include "vmengine/evmengine/consensus/vmrsagree_test.h"
#include "vmengine/evmengine/consensus/vmrsconsensus.h"

namespace qc::vmengine::evmengine::consensus {
namespace {


struct AgreeOnBus : ::testing::Test, BusCommittee {
  void SetUp() override { Make(4, 1); }
  void agreeOn(types::RoundNum from, types::RoundNum count) {
    for (types::RoundNum v = from; v < from + count; ++v) ASSERT_TRUE(runRound(v)) << "round " << v;
    const size_t ref = silent.count(0) ? 1 : 0;
    VmLedger& a = e[ref]->ct->Ledger();
    ASSERT_EQ(a.GetLatestRoundState()->Core.Height, count);
    EXPECT_EQ(a.GetLatestRoundState()->Core.NextRound, from + count - 1);
    for (size_t i = 0; i < e.size(); ++i) {
      if (silent.count(i) || i == ref) continue;
      // The engines prune old round states: the newest five are compared.
      for (types::BlockHeight h = count - 4; h <= count; ++h) {
        auto x = a.GetRoundState(h);
        auto y = e[i]->ct->Ledger().GetRoundState(h);
        ASSERT_TRUE(x && y) << i << " height " << h;
        EXPECT_EQ(x->CalculateLinkHash(), y->CalculateLinkHash()) << i << " height " << h;
        EXPECT_FALSE(x->IsBlank()) << h;
      }
      EXPECT_EQ(e[i]->node.blocks.size(), count) << "one block per confirmed round, engine " << i;
    }
  }
};

TEST_F(AgreeOnBus, TwentyRoundsOfAllFour) { agreeOn(301, 20); }

// Whether every engine's latest state carries a multi-signature.
bool allMultiSigned(AgreeOnBus& t) {
  for (auto& x : t.e) {
    vmledger::VmRoundStatePtr rs = x->ct->Ledger().GetLatestRoundState();
    if (!rs || !rs->SignInfo.MultiSign || rs->SignInfo.MultiSign->empty()) return false;
  }
  return true;
}

TEST_F(AgreeOnBus, MultiSignatureRoundWhileSwitchedOn) {
  ::qc::ledger::testing::ScopedSetting<bool> on(types::TF_USE_VMRS_MULTI_SIGN, true);
  // The first state has no state before it to build a round on. A later
  // round stays unsigned when sortition seats too few proposers to hold
  // more than two thirds of the weight; the keys' seed fixes which rounds.
  ASSERT_TRUE(runRound(301));
  bool signedOne = false;
  for (types::RoundNum v = 302; v < 310 && !signedOne; ++v) {
    ASSERT_TRUE(runRound(v)) << "round " << v;
    // The votes go 10 s after the first valid multi-signature.
    for (int step = 0; step < 200 && !allMultiSigned(*this); ++step) tick();
    signedOne = allMultiSigned(*this);
  }
  ASSERT_TRUE(signedOne);
  const vmledger::VmRoundStatePtr ref = e[0]->ct->Ledger().GetLatestRoundState();
  for (auto& x : e) {
    const VmRSMultiSignState& st = x->ct->RSConsensus()->MultiSign()->State();
    const vmledger::VmRoundStatePtr rs = x->ct->Ledger().GetLatestRoundState();
    EXPECT_EQ(st.height, rs->Core.Height);
    EXPECT_EQ(*rs->SignInfo.MultiSign, *ref->SignInfo.MultiSign);
    EXPECT_EQ(rs->SignInfo.Cosigners, ref->SignInfo.Cosigners);
    EXPECT_GE(rs->SignInfo.Cosigners.size(), 3u);
  }
}

// The proposers of the latest state's round: those whose promise, carried
// by their proposal, some engine holds for that height.
size_t proposersOfLatest(AgreeOnBus& t) {
  std::set<types::Address> seen;
  for (auto& x : t.e) {
    const VmRSMultiSignState& st = x->ct->RSConsensus()->MultiSign()->State();
    const vmledger::VmRoundStatePtr rs = x->ct->Ledger().GetLatestRoundState();
    if (!rs || st.height != rs->Core.Height) continue;
    for (const auto& [addr, c] : st.coSigners) seen.insert(addr);
  }
  return seen.size();
}

// Every round whose proposers hold more than two thirds of the weight (three
// of the four equal members) completes its multi-signature before the next
// round starts, also where a proposer's vote reaches some engine only after
// that engine saw two thirds: such a vote still counts for the lists that
// name it.
TEST_F(AgreeOnBus, MultiSignatureInEveryRoundThatSeatsEnoughWeight) {
  ::qc::ledger::testing::ScopedSetting<bool> on(types::TF_USE_VMRS_MULTI_SIGN, true);
  ASSERT_TRUE(runRound(301));
  int seated = 0, inARow = 0, longest = 0;
  for (types::RoundNum v = 302; v < 316; ++v) {
    ASSERT_TRUE(runRound(v)) << "round " << v;
    const size_t proposers = proposersOfLatest(*this);
    for (int step = 0; step < 200 && !allMultiSigned(*this); ++step) tick();
    if (proposers < 3) {
      inARow = 0;
      continue;
    }
    ++seated;
    longest = std::max(longest, ++inARow);
    ASSERT_TRUE(allMultiSigned(*this)) << "round " << v << " with " << proposers << " proposers";
    const vmledger::VmRoundStatePtr ref = e[0]->ct->Ledger().GetLatestRoundState();
    for (auto& x : e) {
      const vmledger::VmRoundStatePtr rs = x->ct->Ledger().GetLatestRoundState();
      EXPECT_EQ(rs->Core.NextRound, v);
      EXPECT_EQ(*rs->SignInfo.MultiSign, *ref->SignInfo.MultiSign) << "round " << v;
      EXPECT_GE(rs->SignInfo.Cosigners.size(), 3u) << "round " << v;
    }
  }
  // The keys' seed fixes the draws: some rounds in a row seat enough weight.
  EXPECT_GE(longest, 4) << seated << " rounds seated enough weight";
}

TEST_F(AgreeOnBus, SwitchedOffNoRoundRunsAndFinalResultsAreRefused) {
  ASSERT_TRUE(runRound(301));
  ASSERT_TRUE(runRound(302));
  const vmledger::VmRoundStatePtr rs = e[0]->ct->Ledger().GetLatestRoundState();
  for (auto& x : e) {
    const VmRSMultiSignState& st = x->ct->RSConsensus()->MultiSign()->State();
    EXPECT_TRUE(st.promise.empty());
    EXPECT_TRUE(st.coSigners.empty());
    EXPECT_FALSE(st.elected);
  }
  // Records of a round, each signed by engine 1, reach every engine
  // through the handlers the drivers bound.
  const VmRSMultiSignState before = e[0]->ct->RSConsensus()->MultiSign()->State();
  const types::Address from = *e[1]->node.host;
  const types::VSecretKey& sk = e[1]->node.keys.sk;
  // Height and round of the latest state, signed by engine 1.
  auto stamped = [&](auto m) {
    m.height = rs->Core.Height;
    m.round = 302;
    auto s = types::SignByValidationKey(&sk, m.serialize());
    EXPECT_TRUE(s.ok());
    if (s.ok()) m.sign = *s;
    return m;
  };
  MsgNonce4VmRSMultiSign nonce;
  nonce.coSigner = from;
  nonce.pNonce.assign(33, 2);
  nonce = stamped(nonce);
  MsgPartialSign4VmRSMultiSign partial;
  partial.aggregator = partial.coSigner = from;
  partial.partialSign.assign(32, 3);
  partial = stamped(partial);
  MsgVoteVmRSMultiSign vote;
  vote.aggregator = vote.signer = from;
  vote.aggregatedNonce.assign(33, 2);
  vote.multiSign.assign(32, 4);
  vote = stamped(vote);
  // A final result that verifies: all four multi-signed the agreed state.
  Bytes signedState;
  vmledger::SerializeRSInfo(signedState, rs->Proposer, rs->Core);
  std::vector<TestSigner> all;
  for (auto& x : e) all.push_back(TestSigner{*x->node.host, x->node.keys});
  const MsgBroadcastVmRSMultiSign fin = MakeTestFinalResult(signedState, all, all[1], rs->Core.Height, 302);
  const std::pair<MsgType, const network::IMarshal*> sent[] = {
      {VMSG_BROADCAST_MS_NONCE, &nonce},
      {VMSG_BROADCAST_MS_PARTIALSIGN, &partial},
      {VMSG_VOTE_MULTISIGN, &vote},
      {VMSG_BROADCAST_MULTISIGN, &fin},
  };
  for (const auto& [id, m] : sent) {
    EXPECT_FALSE(e[1]->ct->Net().BroadcastToContractRunners(id, m)) << id;
    drain();
  }
  for (size_t i = 0; i < e.size(); ++i) {
    SCOPED_TRACE(i);
    const VmRSMultiSignState& st = e[i]->ct->RSConsensus()->MultiSign()->State();
    EXPECT_TRUE(st.coSigners.empty());
    EXPECT_TRUE(st.candidates.empty());
    EXPECT_TRUE(st.votes.empty());
    EXPECT_EQ(st.height, before.height);
    const vmledger::VmRoundStatePtr l = e[i]->ct->Ledger().GetLatestRoundState();
    EXPECT_EQ(l->Core.NextRound, 302u);
    EXPECT_FALSE(l->SignInfo.MultiSign);
  }
  // The same final result is taken once the switch is on.
  ::qc::ledger::testing::ScopedSetting<bool> on(types::TF_USE_VMRS_MULTI_SIGN, true);
  EXPECT_FALSE(e[1]->ct->Net().BroadcastToContractRunners(VMSG_BROADCAST_MULTISIGN, &fin));
  drain();
  EXPECT_TRUE(allMultiSigned(*this));
}

// The consensus asks for voters' keys at a state's VM round; the node
// vouches for keys at native rounds it has validated, so it is asked at the
// native round the VM round falls in, capped at the validated one (a VM
// round asked as such lies beyond it and finds no key).
TEST_F(AgreeOnBus, VoterKeysAreAskedAtTheValidatedNativeRound) {
  engine::EngineUnderTest& x = *e[0];
  const types::Address voter = *e[1]->node.host;
  const types::RoundNum vm = x.ct->VmRound();
  ASSERT_GT(vm, 3u);
  const types::RoundNum native = vm / 3;  // 40-second VM rounds
  const std::pair<types::RoundNum, types::RoundNum> cases[] = {{~types::RoundNum{0}, native}, {native - 1, native - 1}};
  for (const auto& [validated, asked] : cases) {
    SCOPED_TRACE(validated);
    x.node.validated = validated;
    x.node.keyRounds.clear();
    bool found = false;
    ASSERT_FALSE(x.ct->RSConsensus()->node->ReqAccountValidateKey(voter, vm, [&](const types::VPublicKey* k) {
      found = k && *k == e[1]->node.keys.pk;
      return Error{};
    }));
    ASSERT_EQ(x.node.keyRounds.size(), 1u);
    EXPECT_EQ(x.node.keyRounds[0], asked);
    EXPECT_TRUE(found);
  }
}

TEST_F(AgreeOnBus, TwentyRoundsWithOneRunnerSilent) {
  silent.insert(3);
  agreeOn(301, 20);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::consensus
