/*
 * Drives a single engine's timing on a simulated bus clock and checks which steps it takes, in
 * which order and how often. The fixture's engine writes its steps to a shared log as short
 * strings, so most tests move the clock, tick, and compare the log or the round counters. Other
 * tests call the engine directly to check what it holds back during a state sync and what it
 * forgets or authorises. Since the log accumulates, expected lists include earlier steps unless a
 * test clears it.
 */
#include <gtest/gtest.h>

#include "vmengine/evmengine/context.h"
#include "vmengine/evmengine/evmengine_test.h"

namespace qc::vmengine::evmengine {
namespace {

namespace lt = ledger::testing;
using network::kMs;
using network::kSec;

struct RoundFixture : ::testing::Test {
  network::BusCluster c;
  EventLog log;
  EngineUnderTest e;
  void SetUp() override {
    // The last argument makes lt::Addr(1) the host, which the candidate test relies on for its
    // vote.
    e.Make(&c.Add(0, 1), 10, &log, lt::Addr(1));
    e.ct->OnChangeQuarnRound(10);
    // Drops what entering round 10 logged, so tests start from an empty log at VM round 30 (3 *
    // 10).
    log.clear();
  }
  // Moves the clock by ns and gives the engine one tick.
  void tickAfter(int64_t ns) {
    // The time passes on the bus clock; OnTimer gets 0 and runs once, so a long gap reaches the
    // engine as one late tick.
    c.bus.Advance(ns);
    e.ct->OnTimer(0);
  }
};

TEST_F(RoundFixture, NativeRoundStartsThreeVmRounds) {
  EXPECT_EQ(e.ct->VmRound(), 30u);
  EXPECT_EQ(e.ct->RoundBlockCount(), 1);
  tickAfter(40 * kSec);
  EXPECT_EQ(e.ct->VmRound(), 31u);
  tickAfter(40 * kSec);
  EXPECT_EQ(e.ct->VmRound(), 32u);
  EXPECT_EQ(e.ct->RoundBlockCount(), 3);
  tickAfter(40 * kSec);  // no fourth round by the timer
  tickAfter(40 * kSec);
  EXPECT_EQ(e.ct->VmRound(), 32u);
  e.ct->OnChangeQuarnRound(11);
  EXPECT_EQ(e.ct->VmRound(), 33u);
  EXPECT_EQ(e.ct->RoundBlockCount(), 1);
}

TEST_F(RoundFixture, ConsensusStartsOnceOnTheFirstTickPastItsOffset) {
  tickAfter(200 * kMs);
  EXPECT_TRUE(log.empty());
  // Now 400 ms into the round: the offset lies past 200 ms and has been reached here.
  tickAfter(200 * kMs);
  EXPECT_EQ(log, (EventLog{"consensus:30"}));
  tickAfter(200 * kMs);
  tickAfter(kSec);
  EXPECT_EQ(log, (EventLog{"consensus:30"}));
}

TEST_F(RoundFixture, LongGapExecutesStartsConsensusThenNextRound) {
  tickAfter(95 * kSec);
  // One late tick catches up in order: the old round executes and starts its consensus before the
  // round advances. 95 s covers two 40 s intervals, yet only one round is added.
  EXPECT_EQ(log, (EventLog{"execute:0", "consensus:30", "round"}));
  EXPECT_EQ(e.ct->VmRound(), 31u);
  log.clear();
  // Counted from 40 s, round 31 would already have ended at 80 s and this tick would give 32.
  tickAfter(10 * kMs);
  EXPECT_EQ(e.ct->VmRound(), 31u);  // the next round counts from that tick
  tickAfter(40 * kSec);
  EXPECT_EQ(e.ct->VmRound(), 32u);
}

TEST_F(RoundFixture, SyncHoldsExecutionAndConsensus) {
  e.sync->running = true;
  tickAfter(35 * kSec);
  EXPECT_TRUE(log.empty());
  tickAfter(10 * kSec);  // rounds still advance
  EXPECT_EQ(e.ct->VmRound(), 31u);
  // a round postponed for a state sync runs on the first tick outside it
  e.ct->SetTrySyncTxRound(9);
  tickAfter(10 * kMs);
  // The entry comes from the rollover at 45 s; round 9 stays postponed while the sync runs.
  EXPECT_EQ(log, (EventLog{"round"}));
  e.sync->running = false;
  tickAfter(10 * kMs);
  EXPECT_EQ(log, (EventLog{"round", "execute:9"}));
}

TEST_F(RoundFixture, ConsensusDuringSyncDefersOnlyThePrune) {
  e.sync->running = true;
  // Called directly, a repeat for the same round logs again and queues a second callback; the
  // once-per-round guard seen with ticks does not apply here.
  e.ct->startConsensus(30);
  e.ct->startConsensus(30);
  EXPECT_EQ(log, (EventLog{"consensus:30", "consensus:30"}));
  EXPECT_EQ(e.ct->SyncCompleteCallbackCount(), 2u);
  e.sync->running = false;
  e.ct->setSyncCompleted(true);
  EXPECT_EQ(e.ct->SyncCompleteCallbackCount(), 0u);
}

TEST_F(RoundFixture, ModeContextFreezesTheSchedule) {
  struct Freezer final : ExVmeContext {
    void Init(Context*) override {}
    bool IsSingleMode() override { return true; }
    bool OnChangeVmRound(types::RoundNum) override { return true; }
    bool OnConfirmQuarnRoundState(types::RoundNum) override { return false; }
    std::pair<bool, Error> OnReceivePutRecvTxList(const network::Message&) override { return {true, {}}; }
    std::pair<bool, Error> OnReceivePutUnconfirmedTxList(const network::Message&) override { return {true, {}}; }
    std::pair<bool, Error> OnReceiveRevokeTxList(const network::Message&) override { return {true, {}}; }
    // Returning false from a hook keeps the engine from doing its own part, here the whole round
    // schedule.
    bool OnTimer(types::NetworkTime) override { return false; }
    Error PutTransactionToRecvList(const TxList&) override { return {}; }
    std::pair<std::optional<Bytes>, Error> ViewContract(const types::Address&, const types::Address&, const Bytes&,
                                                         const Bytes&) override {
      return {Bytes{}, Error{}};
    }
  };
  RegisterExVmeContext("SingleFast", [] { return std::make_unique<Freezer>(); });
  network::BusCluster c2;
  EventLog log2;
  EngineUnderTest s;
  VmeConfig cfg;
  cfg.SysType = "SingleFast";
  cfg.Genesis = true;
  s.Make(&c2.Add(0, 1), 10, &log2, lt::Addr(1), cfg);
  // Make has already built the context from the factory, so the registration can be reset before
  // it affects other tests.
  RegisterExVmeContext("SingleFast", nullptr);
  s.ct->OnChangeQuarnRound(10);
  log2.clear();
  c2.bus.Advance(95 * kSec);
  s.ct->OnTimer(0);
  EXPECT_TRUE(log2.empty());
  EXPECT_EQ(s.ct->VmRound(), 30u);
  // Round 5 is far below 600, so the engine's own cleanup would erase this entry; its survival
  // shows the hook stopped it.
  s.ct->ExecutedTxList()[RefTxInfo{lt::Addr(3), 1, {}}] = 5;
  s.ct->OnConfirmQuarnRoundState(600);  // the mode context handled it
  EXPECT_EQ(s.ct->ExecutedTxList().size(), 1u);
}

TEST_F(RoundFixture, ConfirmedNativeRoundForgetsExpiredReferences) {
  auto& ex = e.ct->ExecutedTxList();
  ex[RefTxInfo{lt::Addr(3), 1, {}}] = 500;
  ex[RefTxInfo{lt::Addr(3), 2, {}}] = 501;
  ex[RefTxInfo{lt::Addr(4), 1, {}}] = 12;
  // The stored round decides, not the key, and the bound is inclusive: 12 and 500 go, 501 stays.
  e.ct->OnConfirmQuarnRoundState(500);
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex.begin()->second, 501u);
}

TEST_F(RoundFixture, SyncSuspendsFlagTwoMessages) {
  std::vector<int> seen;
  e.ct->Net().SetMessageHandler(617, vmprotocol::VmSuspendSync, [&](const network::Message&) {
    seen.push_back(617);
    return Error{};
  });
  e.ct->Net().SetMessageHandler(616, 0, [&](const network::Message&) {
    seen.push_back(616);
    return Error{};
  });
  e.ct->setSyncCompleted(false);
  e.ct->OnReceiveVmBroadcast(vmprotocol::makeMessage(vmprotocol::vmpBroadcast, 617, nullptr, nullptr, {}));
  // Sent second but delivered first: without the suspend flag it passes during the sync, while 617
  // is held and replayed on completion.
  e.ct->OnReceiveVmBroadcast(vmprotocol::makeMessage(vmprotocol::vmpBroadcast, 616, nullptr, nullptr, {}));
  EXPECT_EQ(seen, (std::vector<int>{616}));
  e.ct->setSyncCompleted(true);
  EXPECT_EQ(seen, (std::vector<int>{616, 617}));
}

TEST_F(RoundFixture, CandidatesAreAuthorisedUntilTheHostVoted) {
  std::vector<types::Address> authorised;
  e.ct->SetAuthorizeRunner(
      [&](const types::Address&, const types::Address& cand, types::RoundNum) { authorised.push_back(cand); });
  auto& cands = e.ct->CState().candidates;
  cands[lt::Addr(5)].runner.addr = lt::Addr(5);
  cands[lt::Addr(6)].runner.addr = lt::Addr(6);
  vmledger::VmrVoteInfo v;
  v.Addr = lt::Addr(1);  // the host
  // The host's vote is already on candidate 6, so only candidate 5 is authorised, and just once.
  cands[lt::Addr(6)].votes.push_back(v);
  tickAfter(40 * kSec);
  EXPECT_EQ(authorised, (std::vector<types::Address>{lt::Addr(5)}));
}

}  // namespace
}  // namespace qc::vmengine::evmengine
