#include <gtest/gtest.h>

#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/engine/evmengine_test.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::engine {
namespace {

namespace lt = ledger::testing;
using network::kMs;
using network::kSec;

struct RoundFixture : ::testing::Test {
  network::BusCluster c;
  EventLog log;
  EngineUnderTest e;
  void SetUp() override {
    e.Make(&c.Add(0, 1), 10, &log, lt::Addr(1));
    e.ct->OnChangeQuarnRound(10);
    log.clear();
  }
  // Moves the clock by ns and gives the engine one tick.
  void tickAfter(int64_t ns) {
    c.bus.Advance(ns);
    e.ct->OnTimer(0);
  }
};

// The engine that ran last is the package's current engine until another
// runs or it is gone.
TEST_F(RoundFixture, TickMakesTheEngineTheCurrentOne) {
  tickAfter(kMs);
  EXPECT_EQ(DebugCurrentContext(), e.ct.get());
  {
    EngineUnderTest other;
    other.Make(&c.Add(0, 1), 10, &log, lt::Addr(2));
    other.ct->OnTimer(0);
    EXPECT_EQ(DebugCurrentContext(), other.ct.get());
    tickAfter(kMs);
    EXPECT_EQ(DebugCurrentContext(), e.ct.get()) << "a tick of the first engine takes it back";
    other.ct->OnTimer(0);
  }
  EXPECT_EQ(DebugCurrentContext(), nullptr) << "the engine that ran last is gone";
  tickAfter(kMs);
  EXPECT_EQ(DebugCurrentContext(), e.ct.get());
}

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
  tickAfter(200 * kMs);
  EXPECT_EQ(log, (EventLog{"consensus:30"}));
  tickAfter(200 * kMs);
  tickAfter(kSec);
  EXPECT_EQ(log, (EventLog{"consensus:30"}));
}

TEST_F(RoundFixture, LongGapExecutesStartsConsensusThenNextRound) {
  tickAfter(95 * kSec);
  EXPECT_EQ(log, (EventLog{"execute:0", "consensus:30", "round"}));
  EXPECT_EQ(e.ct->VmRound(), 31u);
  log.clear();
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
  EXPECT_EQ(log, (EventLog{"round"}));
  e.sync->running = false;
  tickAfter(10 * kMs);
  EXPECT_EQ(log, (EventLog{"round", "execute:9"}));
}

TEST_F(RoundFixture, ConsensusDuringSyncDefersOnlyThePrune) {
  e.sync->running = true;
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
    std::pair<bool, std::function<void()>> OnExecuteRecvTxList(types::RoundNum) override { return {true, nullptr}; }
    std::pair<bool, Error> OnReceivePutRecvTxList(const network::Message&) override { return {true, {}}; }
    std::pair<bool, Error> OnReceivePutUnconfirmedTxList(const network::Message&) override { return {true, {}}; }
    std::pair<bool, Error> OnReceiveRevokeTxList(const network::Message&) override { return {true, {}}; }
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
  RegisterExVmeContext("SingleFast", nullptr);
  s.ct->OnChangeQuarnRound(10);
  log2.clear();
  c2.bus.Advance(95 * kSec);
  s.ct->OnTimer(0);
  EXPECT_TRUE(log2.empty());
  EXPECT_EQ(s.ct->VmRound(), 30u);
  s.ct->ExecutedTxList()[RefTxInfo{lt::Addr(3), 1, {}}] = 5;
  s.ct->OnConfirmQuarnRoundState(600);  // the mode context handled it
  EXPECT_EQ(s.ct->ExecutedTxList().size(), 1u);
}

TEST_F(RoundFixture, ConfirmedNativeRoundForgetsExpiredReferences) {
  auto& ex = e.ct->ExecutedTxList();
  ex[RefTxInfo{lt::Addr(3), 1, {}}] = 500;
  ex[RefTxInfo{lt::Addr(3), 2, {}}] = 501;
  ex[RefTxInfo{lt::Addr(4), 1, {}}] = 12;
  e.ct->OnConfirmQuarnRoundState(500);
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex.begin()->second, 501u);
}

TEST_F(RoundFixture, SyncSuspendsFlagTwoMessages) {
  std::vector<int> seen;
  TestNoteSuspendable(e.ct->Net(), seen);
  e.ct->setSyncCompleted(false);
  e.ct->OnReceiveVmBroadcast(vmprotocol::makeMessage(vmprotocol::vmpBroadcast, 617, nullptr, nullptr, {}));
  e.ct->OnReceiveVmBroadcast(vmprotocol::makeMessage(vmprotocol::vmpBroadcast, 616, nullptr, nullptr, {}));
  EXPECT_EQ(seen, (std::vector<int>{616}));
  e.ct->setSyncCompleted(true);
  EXPECT_EQ(seen, (std::vector<int>{616, 617}));
}

TEST_F(RoundFixture, CandidatesAreAuthorisedUntilTheHostVoted) {
  auto& cs = e.ct->CState();
  // A member of weight keeps the host's own vote (weight 0) from admitting.
  cs.committee[lt::Addr(7)] = vmledger::vmRunnerInfo{{lt::Addr(7), {}, 0}, 0, 0};
  cs.candidates[lt::Addr(5)].runner.addr = lt::Addr(5);
  cs.candidates[lt::Addr(6)].runner.addr = lt::Addr(6);
  vmledger::VmrVoteInfo v;
  v.Addr = lt::Addr(1);  // the host
  cs.candidates[lt::Addr(6)].votes.push_back(v);
  tickAfter(40 * kSec);
  // The host's vote for 5 went out and came back to its own handler.
  ASSERT_EQ(cs.candidates[lt::Addr(5)].votes.size(), 1u);
  EXPECT_EQ(cs.candidates[lt::Addr(5)].votes[0].Addr, lt::Addr(1));
  EXPECT_TRUE(types::VerifyByValidationKey(&e.node.keys.pk, vmledger::SerializeVmRunnerInfo(lt::Addr(5), {}),
                                           &cs.candidates[lt::Addr(5)].votes[0].Signature));
  EXPECT_EQ(cs.candidates[lt::Addr(6)].votes, (std::vector<vmledger::VmrVoteInfo>{v}));
  EXPECT_FALSE(cs.committee.count(lt::Addr(5)));
}

// An engine whose VM ledger takes round states signed by the test voters.
struct ConfirmFixture : ::testing::Test {
  network::BusCluster c;
  types::RoundNum last = 1000;
  EngineUnderTest e;
  void SetUp() override {
    e.Make(&c.Add(0, 1), 1, nullptr, lt::Addr(1));
    e.ct->Ledger().SetLastRoundPtr(&last);
    vmledger::testing::DefaultVoters().Bind(e.ct->Ledger());
  }
  void TearDown() override { e.ct->Ledger().SetLastRoundPtr(nullptr); }
  void push(const vmledger::VmRoundState& rs) {
    auto [res, err] = e.ct->Ledger().PushRoundState(rs, rs.SignInfo.Validators, {});
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(res, ledger::rsresult::WRITE_RS_OK);
  }
  // The round state of `round` on top of the latest, over the accounts.
  vmledger::VmRoundState next(types::RoundNum round) {
    vmledger::VmRoundStatePtr prev = e.ct->Ledger().GetLatestRoundState();
    return vmledger::testing::MakeRS(prev ? prev->Core.Height + 1 : 1, round, prev.get(),
                                     e.ct->Ledger().GetAccountsSnapshot(round)->GetRootHash(),
                                     &vmledger::testing::DefaultVoters());
  }
};

// A confirmation builds the block of the round state of exactly that round:
// validated for a state with a result, any for a blank one. A state of an
// earlier round (the newest at or below the confirmed one) is not it.
TEST_F(ConfirmFixture, BlockOfTheConfirmedRoundStateOnly) {
  using vmledger::VmRoundState;
  const VmRoundState r1 = next(1);
  push(r1);
  const VmRoundState r2 = next(2);
  push(r2);
  VmRoundState blank;  // no result: blank hashes, no proposer
  blank.Core.Height = 3;
  blank.Core.NextRound = 5;
  blank.Core.PrevLink = r2.CalculateLinkHash();
  blank.Core.PrevNextRound = 2;
  blank.SignInfo.Validators = vmledger::testing::DefaultVoters().Sign(blank);
  push(blank);
  VmRoundState r4 = next(7);
  const types::VmReward reward{lt::Addr(8), 3};
  r4.Core.Rewards = std::make_shared<const std::vector<types::VmReward>>(std::vector<types::VmReward>{reward});
  r4.SignInfo.Validators = vmledger::testing::DefaultVoters().Sign(r4);
  push(r4);

  struct Case {
    const char* name;
    types::RoundNum round;
    bool valid;
    const VmRoundState* want;  // none: nothing is put
  };
  const Case cases[] = {
      {"latest", 7, true, &r4},
      {"earlier", 2, true, &r2},
      {"blank", 5, false, &blank},
      {"blank confirmed as valid", 5, true, nullptr},  // the validated one at or below is round 2
      {"round without a state", 6, false, nullptr},   // the newest at or below is round 5
      {"beyond the latest", 8, true, nullptr},
      {"before the first", 0, true, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    e.node.blocks.clear();
    e.ct->OnConfirmVmRS(k.round, k.valid);
    if (!k.want) {
      EXPECT_TRUE(e.node.blocks.empty());
      continue;
    }
    ASSERT_EQ(e.node.blocks.size(), 1u);  // one block per confirmation
    const auto& put = e.node.blocks[0];
    EXPECT_EQ(put.b.Height, k.want->Core.Height);
    EXPECT_EQ(put.b.RootHash, k.want->Core.Hash);
    EXPECT_EQ(put.b.VmRound, k.round);
    EXPECT_EQ(put.b.PrevVmRound, k.want->Core.PrevNextRound);
    EXPECT_EQ(put.b.Rewards, k.want == &r4 ? std::vector<types::VmReward>{reward} : std::vector<types::VmReward>{});
    EXPECT_EQ(put.signer, lt::Addr(1));
    // the block reads back from its written bytes, which the host signed
    types::Buffer w;
    ASSERT_FALSE(put.b.Write(w));
    types::BytesReader rd(w.View());
    types::VmEngineBlock back;
    ASSERT_FALSE(back.Read(rd));
    EXPECT_TRUE(back.Equal(put.b));
    EXPECT_TRUE(types::VerifyByValidationKey(&e.node.keys.pk, w.View(), &put.sign));
  }
}

// The transactions handed with a confirmed block: those of the rounds from
// the last confirmed one up to the confirmed round, each once, newest first.
TEST_F(ConfirmFixture, ConfirmedRoundCarriesTheTransactionsSinceTheLastOne) {
  using Act = vmledger::testing::Activity;
  vmledger::VmLedger& l = e.ct->Ledger();
  for (types::RoundNum r = 1; r < 6; ++r) {
    last = r;
    if (r == 1)
      for (uint8_t n = 1; n <= 3; ++n) Act::open(l, r, n);
    if (r >= 2) Act::call(l, r, static_cast<uint8_t>(r % 3 + 1));  // 3, 1, 2, 3
    last = r + 1;
    push(next(r + 1));
  }
  last = 1000;
  auto rounds = [](const VtxRecList& list, uint8_t contract) {
    std::vector<TxHeight> out;
    auto it = list.Map.find(vmledger::testing::ContractAddr(contract));
    if (it != list.Map.end())
      for (const auto& rec : it->second) {
        EXPECT_TRUE(rec->Proof);
        out.push_back(rec->Vtx->Height);
      }
    return out;
  };
  // calls: round 2 contract 3 (height 1), 3: contract 1, 4: contract 2,
  // 5: contract 3 (height 2); the span is [last confirmed, confirmed)
  struct Span {
    types::RoundNum v, c;
    std::vector<TxHeight> c1, c2, c3;
  };
  const Span spans[] = {
      {6, 2, {1}, {1}, {2, 1}},  // each once, newest first
      {5, 2, {1}, {1}, {1}},     // round 5's call is not before 5
      {6, 3, {1}, {1}, {2}},     // round 2's call is before 3
      {6, 6, {}, {}, {}},
  };
  for (const Span& k : spans) {
    SCOPED_TRACE(testing::Message() << k.c << ".." << k.v);
    const VtxRecList list = e.ct->onConfirmRound(k.v, k.c);
    EXPECT_EQ(rounds(list, 1), k.c1);
    EXPECT_EQ(rounds(list, 2), k.c2);
    EXPECT_EQ(rounds(list, 3), k.c3);
    EXPECT_EQ(list.Map.size(), size_t(!k.c1.empty()) + !k.c2.empty() + !k.c3.empty());
  }

  // confirming round 5: the last confirmed round is 4, so only round 4's call
  e.ct->OnConfirmVmRS(5, true);
  ASSERT_EQ(e.node.blocks.size(), 1u);
  EXPECT_EQ(e.node.blocks[0].b.VmRound, 5u);
  EXPECT_EQ(e.node.blocks[0].list.Map.size(), 1u);
  EXPECT_EQ(rounds(e.node.blocks[0].list, 2), (std::vector<TxHeight>{1}));
}

}  // namespace
}  // namespace qc::vmengine::evmengine::engine
