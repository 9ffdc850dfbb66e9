#include "vmengine/evmengine/sync/vmsyncprotocol.h"

#include <gtest/gtest.h>

#include "network/membus_ftnet_test.h"
#include "util/clog/logcapture_test.h"
#include "vmengine/evmengine/consensus/vmrsconsensus.h"
#include "vmengine/evmengine/engine/evmengine_test.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"
#include "vmengine/evmengine/vmprotocol/vmprotocol_test.h"

namespace qc::vmengine::evmengine::sync {
namespace {

namespace lt = ledger::testing;
namespace vp = vmprotocol;
namespace vt = vmledger::testing;
using network::kSec;
using vmledger::VmRoundState;

network::TicketID spTicket() { return engine::TestChannelTicket(0x52, 4); }
network::TicketID vsOtherTicket() { return engine::TestChannelTicket(0x53, 5); }

// Five voters: the first three weigh 100 each, the other two 1 each (total
// 302), so three heavy votes pass two thirds and so do all five.
const vt::Voters& spVoters() {
  static const vt::Voters v(5, 7);
  return v;
}
// Voters no committee of these tests knows.
const vt::Voters& spStrangers() {
  static const vt::Voters v(5, 99);
  return v;
}

void spBindCommittee(vmledger::VmLedger& l, const vt::Voters& voters) {
  auto heavy = std::make_shared<std::set<types::Address>>(voters.order.begin(), voters.order.begin() + 3);
  auto all = std::make_shared<std::set<types::Address>>(voters.order.begin(), voters.order.end());
  l.SetRoundStateCommittee(
      voters.Lookup(),
      [heavy, all](const types::Address& a, types::RoundNum) { return heavy->count(a) ? 100 : all->count(a) ? 1 : 0; },
      [](types::RoundNum) { return 302; });
}

// A round state on top of `prev` (height and round one above it), signed by
// the first `votes` voters.
VmRoundState spRS(const VmRoundState* prev, const types::Digest& cstateHash, size_t votes,
                  const vt::Voters& voters = spVoters()) {
  VmRoundState rs;
  rs.Core.Height = prev ? prev->Core.Height + 1 : 1;
  rs.Core.NextRound = prev ? prev->Core.NextRound + 1 : 1;
  rs.Core.CStateHash = cstateHash;
  if (prev) {
    rs.Core.PrevLink = prev->CalculateLinkHash();
    rs.Core.PrevNextRound = prev->Core.NextRound;
  }
  rs.Proposer = vt::ContractAddr(99);
  rs.Proposer[23] = 0;
  rs.SignInfo.Validators = voters.Sign(rs);
  rs.SignInfo.Validators.resize(votes);
  return rs;
}

// Rounds 1..n; the top one with `topVotes` votes.
std::vector<VmRoundState> spChain(types::RoundNum n, const types::Digest& cstateHash, size_t topVotes = 5,
                                  const vt::Voters& voters = spVoters()) {
  std::vector<VmRoundState> out;
  for (types::RoundNum r = 1; r <= n; ++r)
    out.push_back(spRS(out.empty() ? nullptr : &out.back(), cstateHash, r == n ? topVotes : 5, voters));
  return out;
}

// The committee of the voters as a consensus state (members since round 0).
void spFillCState(vmledger::VmConsensusState& cs, const vt::Voters& voters) {
  cs.committee.clear();
  for (const types::Address& a : voters.order) {
    vmledger::vmRunnerInfo m;
    m.runner.addr = a;
    m.runner.vpkey = voters.keys.at(a).pk;
    cs.committee[a] = m;
  }
}

types::Digest spCStateHash() {
  vmledger::VmConsensusState cs;
  spFillCState(cs, spVoters());
  return cs.CalculateRootHash(1);
}

// A member's network: its channel ticket reports connected, and fast tracks
// are transits the bus binds to both ends.
class SyncPeerNet final : public engine::TestBusNet {
 public:
  SyncPeerNet(network::MemBus& bus, std::vector<network::MemBus::Endpoint*>& eps, network::MemBusFtCounts& counts,
              size_t idx)
      : engine::TestBusNet(eps[idx]), ft_(bus, eps, counts, eps[idx], static_cast<int>(idx)) {}
  std::shared_ptr<const network::ExtChannelState> GetChannelState(const network::TicketID& t) override {
    auto s = std::make_shared<network::ExtChannelState>();
    s->State = t == spTicket() ? network::CHSTATE_CONNECTED : network::CHSTATE_NONE;
    return s;
  }
  Result<network::RequestData> MakeRequestDataAtDeparture() override { return ft_.MakeRequestDataAtDeparture(); }
  std::tuple<network::TicketID, bool, Error> PrepareTransitAtArrival(const network::RequestData& req,
                                                                     network::FnAsyncOnTransitReady cb) override {
    return ft_.PrepareTransitAtArrival(req, std::move(cb));
  }
  Error BindTransitAtDeparture(const network::TicketID& t, const network::EndpointData& d) override {
    return ft_.BindTransitAtDeparture(t, d);
  }

 private:
  network::MemBusFtNet ft_;
};

// Engines of one VM engine on one bus, all members of its channel (the
// channel ticket joins their endpoints); each engine runs its own sync
// context, stopped until a test starts it.
struct SyncPeers : ::testing::Test {
  network::GossipOnNodeThread gossip;
  network::MemBus bus{network::kBusStart};
  struct member {
    std::unique_ptr<SyncPeerNet> net;
    std::unique_ptr<network::NetFacade> facade;
    engine::EngineUnderTest e;
  };
  std::vector<std::unique_ptr<member>> m;
  std::vector<network::MemBus::Endpoint*> eps;
  network::MemBusFtCounts ftCounts;
  types::RoundNum lastRound = 1000;
  std::vector<VmSyncElements> ran;  // the network steps of engine 0, in order
  bool realConsensusOf0 = false;    // engine 0 runs its own round-state consensus

  void make(size_t n, types::RoundNum vmRound = 1) {
    for (size_t i = 0; i < n; ++i) eps.push_back(bus.NewEndpoint());
    for (size_t i = 0; i < n; ++i) {
      auto x = std::make_unique<member>();
      x->net = std::make_unique<SyncPeerNet>(bus, eps, ftCounts, i);
      x->facade = engine::TestFacade(x->net.get(), static_cast<int>(i + 1));
      x->e.realSync = true;
      x->e.realConsensus = i == 0 && realConsensusOf0;
      x->e.tag = static_cast<int>(i + 1);
      x->e.dbFolder = x->e.Folder("peer" + std::to_string(i));
      x->e.Make(x->facade.get(), 0, nullptr, lt::Addr(static_cast<uint8_t>(30 + i)));
      if (::testing::Test::HasFatalFailure()) return;
      vp::ChContextTestPeer::SetTicket(x->e.ct->Net().Channel(), spTicket(), 1);
      // What a join sets up: the channel's packets reach the engine's layer.
      engine::Context* ct = x->e.ct.get();
      ASSERT_FALSE(x->facade->SetChannelHandler(
          spTicket(),
          [ct](const network::TicketID& t, ByteView b, network::WaitEvent wev) {
            ct->Net().dispatchReceiveByTicket(t, b, wev);
          },
          nullptr));
      x->e.ct->SetRoundInterval(types::TimeDuration(0));
      x->e.ct->OnChangeVmRound(vmRound);
      x->e.ct->Ledger().SetLastRoundPtr(&lastRound);
      spBindCommittee(x->e.ct->Ledger(), spVoters());
      m.push_back(std::move(x));
      // Nothing runs until the test schedules it.
      sync(i).Abort();
      sync(i).ProcessPendingSyncElements();
    }
    bus.BindTicket(spTicket(), eps);
    // Engine 0's network steps are noted as they start.
    VmSyncSteps s = sync(0).Steps();
    for (auto* f : {&s.latestRS, &s.rsChain, &s.consensusState}) {
      std::function<Error()> real = *f;
      const VmSyncElements el = f == &s.latestRS ? vp::vseLatestRS : f == &s.rsChain ? vp::vseRSChain
                                                                                      : vp::vseConsensusState;
      *f = [this, real, el] {
        ran.push_back(el);
        return real();
      };
    }
    sync(0).SetSteps(s);
  }
  void TearDown() override {
    for (auto& x : m)
      if (x->e.ct) x->e.ct->Ledger().SetLastRoundPtr(nullptr);
  }
  VmEngineSyncContext& sync(size_t i) { return *dynamic_cast<VmEngineSyncContext*>(m[i]->e.ct->SyncContext()); }
  VmSyncProtocol& proto(size_t i) { return *sync(i).Protocol(); }
  vmledger::VmLedger& ledger(size_t i) { return m[i]->e.ct->Ledger(); }
  // Stores the chain in engine i's ledger (checked as the consensus would).
  void hold(size_t i, const std::vector<VmRoundState>& chain) {
    for (const VmRoundState& rs : chain) {
      auto [res, err] = ledger(i).PushRoundState(rs, rs.SignInfo.Validators, {});
      ASSERT_FALSE(err) << err.text();
      ASSERT_EQ(res, ledger::rsresult::WRITE_RS_OK);
    }
  }
  // Engine 0, running its own round-state consensus beside peers 1 and 2
  // that hold `chain`, runs its start-up sync: with `answersLate` the
  // peers' answers to its five surveys come after the surveys ended and it
  // finds nobody ahead, else it syncs from them.
  void startUpAmongPeersHolding(const std::vector<VmRoundState>& chain, bool answersLate) {
    realConsensusOf0 = true;
    make(3);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    for (size_t i = 1; i < 3; ++i) {
      ASSERT_NO_FATAL_FAILURE(hold(i, chain));
      spFillCState(m[i]->e.ct->CState(), spVoters());
    }
    VmSyncSteps s = sync(0).Steps();
    s.accounts = [this]() -> Error {  // the accounts come (scripted)
      ran.push_back(vp::vseAccounts);
      sync(0).SetSyncElementDone();
      return {};
    };
    sync(0).SetSteps(s);
    sync(0).SetSyncElements(vp::GetSyncFullElements());
    runSurveys(answersLate);
    ASSERT_FALSE(m[0]->e.ct->isSyncing());
    if (answersLate) {
      ASSERT_EQ(ran, std::vector<VmSyncElements>(5, vp::vseLatestRS)) << "nobody ahead";
      ASSERT_EQ(ledger(0).GetLatestRoundState(), nullptr);
    } else {
      ASSERT_EQ(ran, (std::vector<VmSyncElements>{32, 16, 8, 4}));
    }
  }
  // Five surveys of 10 s (with `answersLate` every packet sent meanwhile
  // held), then 2 s in which the held answers arrive.
  void runSurveys(bool answersLate) {
    run(5 * (10 * kSec + 500'000'000), !answersLate);
    run(2 * kSec);
  }
  // Peer 1 broadcasts `rs` with `votes` to the engine's runners; only the
  // broadcast is delivered, to everyone, and what it leads to stays on the
  // bus.
  void broadcastFrom1(const VmRoundState& rs, const std::vector<vmledger::VoteInfo>& votes) {
    consensus::msgBroadcastVmRS b;
    b.rs = rs;
    b.pcVotes = votes;
    ASSERT_FALSE(m[1]->e.ct->Net().BroadcastToContractRunners(consensus::VMSG_BROADCAST_VMRS, &b));
    bus.Pump();
    for (auto& x : m) (void)x->facade->Process();
  }
  // `ns` of bus time in steps of 100 ms, with all it delivers (with
  // `deliver` off the bus holds every packet sent meanwhile: they arrive at
  // the next run that delivers).
  void run(int64_t ns, bool deliver = true) {
    for (int64_t t = 0; t < ns; t += 100'000'000) {
      bus.Advance(100'000'000);
      for (int k = 0; deliver && k < 50 && bus.Pending() > 0; ++k) {
        bus.Pump();
        for (auto& x : m) (void)x->facade->Process();
      }
      for (auto& x : m) (void)x->facade->Process();
      for (auto& x : m) x->e.ct->OnTimer(0);
    }
  }
};

// ---------------------------------------------------------------- 630

// The survey ranks answers by round, then by votes; an answer whose votes do
// not verify never becomes the goal, however new it claims to be.
TEST_F(SyncPeers, SurveyTakesTheNewestVerifiedRoundState) {
  const types::Digest cs = spCStateHash();
  const std::vector<VmRoundState> chain9x3 = spChain(9, cs, 3);
  std::vector<VmRoundState> chain9x5 = chain9x3;
  chain9x5.back().SignInfo.Validators = spVoters().Sign(chain9x5.back());
  const std::vector<VmRoundState> chain7(chain9x3.begin(), chain9x3.begin() + 7);
  struct tcase {
    const char* name;
    std::vector<std::vector<VmRoundState>> peers;  // chains of engines 1..n
    std::vector<bool> forged;                       // held by a ledger of strangers
    types::RoundNum goalRound;                      // 0: no goal
    size_t goalVotes;
  };
  const std::vector<VmRoundState> forged12 = spChain(12, cs, 5, spStrangers());
  const tcase cases[] = {
      {"7, 9 (3 votes), 9 (5 votes)", {chain7, chain9x3, chain9x5}, {false, false, false}, 9, 5},
      {"9 (5 votes) beside a forged 12", {chain9x5, forged12}, {false, true}, 9, 5},
      {"a forged 12 alone", {forged12}, {true}, 0, 0},
  };
  struct caseRun : SyncPeers {
    void TestBody() override {}
  };
  for (const tcase& c : cases) {
    caseRun f;
    f.make(c.peers.size() + 1);
    ASSERT_FALSE(::testing::Test::HasFatalFailure()) << c.name;
    for (size_t i = 0; i < c.peers.size(); ++i) {
      if (c.forged[i]) spBindCommittee(f.ledger(i + 1), spStrangers());
      ASSERT_NO_FATAL_FAILURE(f.hold(i + 1, c.peers[i])) << c.name;
    }
    VmSyncSteps steps = f.sync(0).Steps();
    steps.rsChain = [] { return Error{}; };  // 16 waits: the sync stays open and keeps its goal
    f.sync(0).SetSteps(steps);
    f.sync(0).SetSyncElements(vp::vseLatestRS | vp::vseRSChain);
    f.run(11 * kSec);
    const vmledger::VmRoundStatePtr goal = f.sync(0).GoalRS();
    if (c.goalRound == 0) {
      EXPECT_EQ(goal, nullptr) << c.name;
      EXPECT_EQ(f.proto(0).latestVmRSSyncCount(), 1) << c.name << ": the forged answer counts as an expiry";
      EXPECT_TRUE(f.sync(0).IsSyncScheduled(vp::vseLatestRS)) << c.name;
    } else {
      ASSERT_NE(goal, nullptr) << c.name;
      EXPECT_EQ(goal->Core.NextRound, c.goalRound) << c.name;
      EXPECT_EQ(goal->SignInfo.Validators.size(), c.goalVotes) << c.name;
      EXPECT_FALSE(f.sync(0).GoalPolka()) << c.name;
      EXPECT_FALSE(f.sync(0).IsSyncScheduled(vp::vseLatestRS)) << c.name;
    }
    f.TearDown();
  }
}

// Unanswered surveys run element 32 again four times; the fifth expiry
// finishes it and the sync goes on (here to completion).
TEST_F(SyncPeers, FifthSurveyExpiryFinishesTheElement) {
  make(2);  // the peer holds no round state: it never answers
  sync(0).SetSyncElements(vp::vseLatestRS);
  for (int i = 1; i <= 4; ++i) {
    run(10 * kSec + 500'000'000);
    EXPECT_EQ(proto(0).latestVmRSSyncCount(), i);
    EXPECT_TRUE(m[0]->e.ct->isSyncing()) << i;
  }
  run(10 * kSec + 500'000'000);
  EXPECT_EQ(ran, std::vector<VmSyncElements>(5, vp::vseLatestRS));
  EXPECT_EQ(proto(0).latestVmRSSyncCount(), 0);
  EXPECT_FALSE(m[0]->e.ct->isSyncing()) << "the element finished after the fifth expiry";
  EXPECT_EQ(sync(0).GoalRS(), nullptr);
}

// Members that start together after VM round 1 find nobody with a round
// state: after the fifth unanswered survey the start-up sync skips the
// chain, consensus-state and accounts steps and completes with the empty
// ledger (before, the chain step failed "rs is nil" and the full resync ran
// again for ever). A peer that answers, even with a state refused here, may
// be ahead, and a member that reaches no channel peer cannot tell: then the
// sync goes on with the chain step.
TEST_F(SyncPeers, NobodyAheadEndsTheStartUpSyncOnAnyRound) {
  struct tcase {
    const char* name;
    bool peerHoldsForged;
    bool channelReachable;
    bool synced;
  };
  const tcase cases[] = {{"nobody holds a round state", false, true, true},
                         {"a peer answers with a state that does not verify", true, true, false},
                         {"no channel peer is reachable", false, false, false}};
  struct caseRun : SyncPeers {
    void TestBody() override {}
  };
  for (const tcase& c : cases) {
    caseRun f;
    f.make(3, 7);
    ASSERT_FALSE(::testing::Test::HasFatalFailure()) << c.name;
    if (c.peerHoldsForged) {
      spBindCommittee(f.ledger(1), spStrangers());
      ASSERT_NO_FATAL_FAILURE(f.hold(1, spChain(4, spCStateHash(), 5, spStrangers()))) << c.name;
    }
    // On a ticket of no channel the questions are carried by the node, and
    // nothing comes back. The wait for the channel would hold the sync
    // there: the elements below it start as they do for a member that waited
    // alone in its channel.
    VmSyncElements elements = vp::GetSyncFullElements();
    if (!c.channelReachable) {
      vp::ChContextTestPeer::SetTicket(f.m[0]->e.ct->Net().Channel(), vsOtherTicket(), 1);
      elements &= ~vp::vseWaitForChannel;
    }
    int completed = 0;
    f.m[0]->e.ct->AddVmSyncCompleteCallback("t", [&] { ++completed; });
    f.sync(0).SetSyncElements(elements);
    f.run(5 * (10 * kSec + 500'000'000) + 2 * kSec);
    ASSERT_GE(f.ran.size(), 5u) << c.name;
    EXPECT_EQ(std::vector<VmSyncElements>(f.ran.begin(), f.ran.begin() + 5),
              std::vector<VmSyncElements>(5, vp::vseLatestRS))
        << c.name;
    EXPECT_EQ(f.sync(0).GoalRS(), nullptr) << c.name;
    if (c.synced) {
      EXPECT_EQ(f.ran.size(), 5u) << c.name << ": no chain, consensus-state or accounts step";
      EXPECT_FALSE(f.m[0]->e.ct->isSyncing()) << c.name;
      EXPECT_EQ(completed, 1) << c.name;
      EXPECT_EQ(f.ledger(0).GetLatestRoundState(), nullptr) << c.name;
      // A later sync with a goal is not taken as nobody ahead any more.
      f.sync(0).setGoalRsInfo(spChain(2, spCStateHash()).back(), false);
      EXPECT_FALSE(f.sync(0).NobodyAhead()) << c.name;
    } else {
      ASSERT_GT(f.ran.size(), 5u) << c.name;
      EXPECT_EQ(f.ran[5], vp::vseRSChain) << c.name;
      EXPECT_TRUE(f.m[0]->e.ct->isSyncing()) << c.name;
      EXPECT_EQ(completed, 0) << c.name;
    }
    f.TearDown();
  }
}

// The answering side: nothing newer than asked, an engine behind the asker
// and an engine that is itself catching up give no answer.
TEST_F(SyncPeers, SurveyAnswersOnlyWhatIsNewer) {
  make(1, 5);
  ASSERT_NO_FATAL_FAILURE(hold(0, spChain(4, spCStateHash())));
  auto ask = [&](types::RoundNum round, types::RoundNum haveRound) {
    latestVmRSSyncArg a;
    a.round = round;
    a.haveRound = haveRound;
    return proto(0).getLatestVmRSSyncData(engine::TestWrite(a));
  };
  {
    auto [state, data, err] = ask(5, 3);
    ASSERT_FALSE(err);
    ASSERT_TRUE(data.has_value());
    latestVmRSSyncData d;
    types::BytesReader r(*data);
    ASSERT_FALSE(d.Unmarshal(r));
    EXPECT_EQ(d.syncRS.Core.NextRound, 4u);
    EXPECT_EQ(state, ledger(0).GetLatestRoundState()->CalculateLinkHash());
  }
  for (auto [round, have] : {std::pair<types::RoundNum, types::RoundNum>{5, 4}, {6, 0}}) {
    auto [state, data, err] = ask(round, have);
    EXPECT_FALSE(err);
    EXPECT_FALSE(data.has_value()) << round << "/" << have;
    EXPECT_EQ(state, types::BlankDigest);
  }
  sync(0).SetSyncElements(vp::vseRSChain);
  auto [state, data, err] = ask(5, 0);
  EXPECT_EQ(err.text(), "isBlockedSyncReply");
  EXPECT_FALSE(data.has_value());
}

// ---------------------------------------------------------------- 632

// A fetched chain ends at the requested hash (or, for a polka goal, at the
// predecessor's link hash), reaches the local chain and carries the
// committee's votes; anything else is refused and changes nothing.
TEST_F(SyncPeers, ChainAnswersAreCheckedBeforeRestore) {
  make(1);
  const types::Digest cs = spCStateHash();
  const std::vector<VmRoundState> chain = spChain(9, cs);
  ASSERT_NO_FATAL_FAILURE(hold(0, std::vector<VmRoundState>(chain.begin(), chain.begin() + 3)));
  const vmledger::VmRoundStatePtr local = ledger(0).GetLatestRoundState();
  auto reply = [](std::vector<VmRoundState> newestFirst) {
    msgReplyRSChainSync r;
    r.roundStates = std::move(newestFirst);
    return engine::TestWrite(r);
  };
  auto newestFirst = [&](size_t lo, size_t hi, const std::vector<VmRoundState>& c) {  // heights lo..hi
    std::vector<VmRoundState> out;
    for (size_t h = hi; h >= lo; --h) out.push_back(c[h - 1]);
    return out;
  };
  std::vector<VmRoundState> forgedVotes = chain;  // linked above the local top, votes of strangers
  for (size_t i = 3; i < forgedVotes.size(); ++i) {
    if (i > 3) forgedVotes[i].Core.PrevLink = forgedVotes[i - 1].CalculateLinkHash();
    forgedVotes[i].SignInfo.Validators = spStrangers().Sign(forgedVotes[i]);
  }
  std::vector<VmRoundState> brokenLink = newestFirst(3, 9, chain);
  brokenLink[2].Core.PrevLink = types::Digest{};
  struct tcase {
    const char* name;
    types::Digest toHash;
    Bytes answer;
    std::string err;  // empty: accepted
  };
  const tcase cases[] = {
      {"below from", chain[8].CalculateHash(), reply(newestFirst(2, 9, chain)), "invalid answer"},
      {"wrong end", chain[8].CalculateHash(), reply(newestFirst(3, 8, chain)), "invalid answer"},
      {"broken link", chain[8].CalculateHash(), reply(brokenLink), "invalid answer"},
      {"forged votes", forgedVotes[8].CalculateHash(), reply(newestFirst(3, 9, forgedVotes)), "invalid answer"},
      {"empty", chain[8].CalculateHash(), reply({}), "invalid answer"},
      {"count beyond the bytes", chain[8].CalculateHash(), Bytes{0x7F}, "read overflow : 127*118>0"},
      {"by link hash", chain[8].CalculateLinkHash(), reply(newestFirst(3, 9, chain)), ""},
  };
  for (const tcase& c : cases) {
    const msgRequestRSChainSync req = proto(0).makeRSChainRequest(c.toHash, 9);
    ASSERT_EQ(req.from, 3u);
    uint32_t connected = 0;
    int done = 0;
    const Error err = proto(0).onRSChainReply(req, c.answer, [&](uint32_t n, Error) {
      connected = n;
      ++done;
    });
    EXPECT_EQ(err.text(), c.err) << c.name;
    if (c.err.empty()) {
      EXPECT_EQ(done, 1) << c.name;
      EXPECT_EQ(connected, 6u) << c.name;
      EXPECT_EQ(ledger(0).GetLatestRoundState()->CalculateLinkHash(), chain[8].CalculateLinkHash()) << c.name;
    } else {
      EXPECT_EQ(done, 0) << c.name;
      EXPECT_EQ(ledger(0).GetLatestRoundState()->CalculateLinkHash(), local->CalculateLinkHash())
          << c.name << ": a refused answer leaves the chain";
    }
  }
}

// Element 16 end to end: a polka goal is fetched from a peer up to its
// predecessor, the restored chain's newest validated state becomes the goal,
// and a goal the local chain already has sends nothing.
TEST_F(SyncPeers, ChainElementFetchesUpToThePolkaGoal) {
  make(2);
  const std::vector<VmRoundState> chain = spChain(9, spCStateHash());
  ASSERT_NO_FATAL_FAILURE(hold(1, std::vector<VmRoundState>(chain.begin(), chain.begin() + 8)));
  sync(0).setGoalRsInfo(chain[8], true);  // round 9 seen as a polka: fetch up to 8
  sync(0).SetSyncElements(vp::vseRSChain);
  run(2 * kSec);
  ASSERT_NE(ledger(0).GetLatestRoundState(), nullptr) << "the chain was not restored";
  EXPECT_EQ(ledger(0).GetLatestRoundState()->Core.NextRound, 8u);
  EXPECT_EQ(ledger(0).consensusLock, 8u);
  EXPECT_FALSE(sync(0).IsSyncScheduled(vp::vseRSChain));
  // The restore made round 8 the goal: asking again sends nothing.
  ASSERT_NE(sync(0).GoalRS(), nullptr);
  EXPECT_EQ(sync(0).GoalRS()->Core.NextRound, 8u);
  int done = 0;
  ASSERT_FALSE(proto(0).RequestRSChainSync(chain[7].CalculateHash(), 8, [&](uint32_t n, Error) { done += n == 0; },
                                           nullptr, nullptr));
  EXPECT_EQ(done, 1);
  EXPECT_EQ(bus.Pending(), 0u) << "nothing sent";
}

// A restored chain that holds no validated round state (only blank ones)
// sends the sync back to the survey and the chain, and checks no accounts.
TEST_F(SyncPeers, RestoreWithoutValidatedStateAsksAgain) {
  make(2);
  std::vector<VmRoundState> blanks;
  for (types::RoundNum r = 1; r <= 3; ++r) {
    VmRoundState rs;
    rs.Core.Height = r;
    rs.Core.NextRound = r;
    if (!blanks.empty()) {
      rs.Core.PrevLink = blanks.back().CalculateLinkHash();
      rs.Core.PrevNextRound = blanks.back().Core.NextRound;
    }
    rs.SignInfo.Validators = spVoters().Sign(rs);
    ASSERT_TRUE(rs.IsBlank());
    blanks.push_back(rs);
  }
  ASSERT_NO_FATAL_FAILURE(hold(1, blanks));
  VmSyncSteps s = sync(0).Steps();
  int surveys = 0;
  s.latestRS = [&surveys] {
    ++surveys;
    return Error{};  // waits: the test looks at what was scheduled
  };
  s.accounts = [] { return Error::Text("no accounts check expected"); };
  sync(0).SetSteps(s);
  sync(0).setGoalRsInfo(blanks.back(), false);
  sync(0).SetSyncElements(vp::vseRSChain);
  run(2 * kSec);
  ASSERT_NE(ledger(0).GetLatestRoundState(), nullptr) << "the chain was not restored";
  EXPECT_EQ(ledger(0).GetLatestValidatedRoundState(), nullptr);
  EXPECT_EQ(surveys, 1) << "32 came next";
  EXPECT_TRUE(sync(0).IsSyncScheduled(vp::vseRSChain)) << "16 again after it";
  EXPECT_FALSE(sync(0).IsSyncScheduled(vp::vseAccounts));
}

// ---------------------------------------------------------------- 631

// A consensus-state answer is tried on a copy: a snapshot of another hash, or
// one whose application does not give the requested hash, leaves the
// engine's committee as it was.
TEST_F(SyncPeers, ConsensusStateAppliedOnlyWhenItReproducesTheHash) {
  make(1, 60);
  vmledger::VmConsensusState& cs = m[0]->e.ct->CState();
  const auto before = cs.committee.size();
  vmledger::VmCStateSnapshot good;
  {
    vmledger::VmConsensusState src;
    spFillCState(src, spVoters());
    good = *src.GetSnapshot(60);
  }
  vmledger::VmCStateSnapshot late = good;  // a member that enters at 50: not in the hash at round 10
  late.round = 10;
  late.committee.back().enterRound = 50;
  struct tcase {
    const char* name;
    types::Digest cstateHash;
    vmledger::VmCStateSnapshot snap;
    std::string err;
  };
  types::Digest other = good.CalculateHash();
  other[0] ^= 1;
  const tcase cases[] = {
      {"another hash", other, good, "invalid answer"},
      {"hash of a snapshot that does not reproduce it", late.CalculateHash(), late,
       "vmcstate hash mismatch after sync"},
      {"the requested state", good.CalculateHash(), good, ""},
  };
  for (const tcase& c : cases) {
    const msgReqVmConsensusStateSync req = proto(0).makeConsensusStateRequest(c.cstateHash);
    ASSERT_EQ(req.round, 60u);
    msgReplyVmConsensusStateSync rep;
    rep.info = c.snap;
    int done = 0;
    const Error err = proto(0).onConsensusStateReply(req, engine::TestWrite(rep), [&](bool, Error e) { done += !e; });
    EXPECT_EQ(err.text(), c.err) << c.name;
    if (c.err.empty()) {
      EXPECT_EQ(done, 1);
      EXPECT_EQ(cs.committee.size(), spVoters().order.size());
      EXPECT_EQ(cs.CalculateRootHash(60), good.CalculateHash());
    } else {
      EXPECT_EQ(done, 0) << c.name;
      EXPECT_EQ(cs.committee.size(), before) << c.name << ": nothing applied";
    }
  }
}

// A consensus state whose store refuses the write is not reported as synced:
// the answer is refused with the store's error.
TEST_F(SyncPeers, ConsensusStateTheStoreRefusesIsNotSynced) {
  make(1, 60);
  vmledger::VmConsensusState& cs = m[0]->e.ct->CState();
  ledger::store::EtcStorage* kept = cs.storage;
  auto space = std::make_shared<util::storage::MemStorageSpace>();
  (void)space->Get("etc", true);
  auto ro = std::make_shared<util::storage::MemDataStorage>(space);
  ASSERT_FALSE(ro->OpenReadOnly("etc"));
  ledger::store::EtcStorage refusing;
  refusing.SetStorage(ro);
  refusing.SetWritable(true);
  cs.storage = &refusing;
  vmledger::VmConsensusState src;
  spFillCState(src, spVoters());
  msgReplyVmConsensusStateSync rep;
  rep.info = *src.GetSnapshot(60);
  const msgReqVmConsensusStateSync req = proto(0).makeConsensusStateRequest(rep.info.CalculateHash());
  int done = 0;
  const Error err = proto(0).onConsensusStateReply(req, engine::TestWrite(rep), [&](bool, Error) { ++done; });
  cs.storage = kept;
  EXPECT_TRUE(err);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(space->Get("etc", false)->size(), 0u);
}

// ---------------------------------------------------------------- the whole sync

// A member that starts with an empty engine learns the goal from its peers,
// fetches the chain and the consensus state, then the accounts (scripted
// here) and hands the block to the node: 64, 32, 16, 8, 4, 1 in that order.
TEST_F(SyncPeers, EmptyMemberRunsTheStartUpSyncInOrder) {
  make(3);
  const std::vector<VmRoundState> chain = spChain(6, spCStateHash());
  for (size_t i = 1; i < 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(hold(i, chain));
    spFillCState(m[i]->e.ct->CState(), spVoters());
  }
  std::string historyAtAccounts;
  size_t blocksAtAccounts = 99;
  VmSyncSteps s = sync(0).Steps();
  s.accounts = [&]() -> Error {
    ran.push_back(vp::vseAccounts);
    historyAtAccounts = sync(0).FetchSyncHistory();
    blocksAtAccounts = m[0]->e.node.blocks.size();
    sync(0).SetSyncElementDone();
    return {};
  };
  sync(0).SetSteps(s);
  sync(0).SetSyncElements(vp::GetSyncFullElements());
  run(15 * kSec);
  EXPECT_EQ(ran, (std::vector<VmSyncElements>{32, 16, 8, 4}));
  // the finished elements before 4, in order
  std::vector<VmSyncElements> finished;
  for (size_t p = historyAtAccounts.find('('); p != std::string::npos; p = historyAtAccounts.find('(', p + 1))
    finished.push_back(static_cast<VmSyncElements>(std::stoul(historyAtAccounts.substr(p + 1))));
  EXPECT_EQ(finished, (std::vector<VmSyncElements>{64, 32, 16, 8})) << historyAtAccounts;
  EXPECT_EQ(blocksAtAccounts, 0u);
  ASSERT_EQ(m[0]->e.node.blocks.size(), 1u) << "element 1 handed the block after 4";
  EXPECT_EQ(m[0]->e.node.blocks[0].b.VmRound, 6u);
  EXPECT_FALSE(m[0]->e.ct->isSyncing());
  EXPECT_EQ(ledger(0).GetLatestRoundState()->CalculateLinkHash(), chain.back().CalculateLinkHash());
  EXPECT_EQ(m[0]->e.ct->CState().CalculateRootHash(6), spCStateHash());
}

// A member whose peers' answers all come after its surveys ended (the peers
// were slow or busy) finds nobody ahead and runs as synced on its empty
// ledger. A round state of the committee that it then cannot take starts
// its sync again, and now that the answers come it catches up. Before, it
// stayed empty for good: it knows no committee, so it took no broadcast,
// and nothing asked again. A state whose votes are not the committee's
// (made-up voters, or the members' names with signatures that do not
// verify) is no sign of anyone ahead and starts nothing: anyone can send
// one. A member that synced from its peers is not sent back by a state it
// cannot take, nor is one whose ledger took the committee's states since it
// found nobody ahead (as members that start together do).
TEST_F(SyncPeers, AMemberThatFoundNobodyAheadSyncsAgainWhenAStateItCannotTakeComes) {
  const types::Digest cs = spCStateHash();
  const std::vector<VmRoundState> chain = spChain(6, cs);
  struct tcase {
    const char* name;
    bool answersLate;                     // the start-up survey answers come after the surveys ended
    bool ledgerTakesChain;                // then engine 0's ledger takes the chain (as from its consensus)
    std::vector<VmRoundState> broadcast;  // the chain whose top a peer broadcasts
    bool syncsAgain;
  };
  // The members' addresses, signed with keys that are not theirs.
  const std::vector<VmRoundState> unverified = spChain(8, cs, 5, spStrangers());
  // Voters that are no members.
  std::vector<VmRoundState> outsiders = spChain(8, cs, 5, spStrangers());
  for (vmledger::VoteInfo& v : outsiders.back().SignInfo.Validators) v.Voter[0] ^= 0x80;
  const tcase cases[] = {
      {"nobody ahead, then the committee's state 6", true, false, chain, true},
      {"nobody ahead, then a state whose votes do not verify", true, false, unverified, false},
      {"nobody ahead, then a state of outsiders", true, false, outsiders, false},
      {"synced from the peers, then a state whose votes do not verify", false, false, unverified, false},
      {"nobody ahead, the chain taken, then a state whose votes do not verify", true, true, unverified, false},
  };
  struct caseRun : SyncPeers {
    void TestBody() override {}
  };
  for (const tcase& c : cases) {
    caseRun f;
    ASSERT_NO_FATAL_FAILURE(f.startUpAmongPeersHolding(chain, c.answersLate)) << c.name;
    if (c.ledgerTakesChain) {
      ASSERT_NO_FATAL_FAILURE(f.hold(0, chain)) << c.name;
    }
    f.ran.clear();
    // Peer 1 broadcasts the top of the chain with its votes; engine 0
    // cannot take it (it knows no committee, or the votes are not the
    // committee's).
    ASSERT_NO_FATAL_FAILURE(f.broadcastFrom1(c.broadcast.back(), c.broadcast.back().SignInfo.Validators)) << c.name;
    f.run(kSec);
    EXPECT_EQ(f.m[0]->e.ct->isSyncing(), c.syncsAgain) << c.name;
    f.run(15 * kSec);
    if (c.syncsAgain) {
      EXPECT_EQ(f.ran, (std::vector<VmSyncElements>{32, 16, 8, 4})) << c.name;
    } else {
      EXPECT_TRUE(f.ran.empty()) << c.name;
    }
    EXPECT_FALSE(f.m[0]->e.ct->isSyncing()) << c.name;
    const vmledger::VmRoundStatePtr top = f.ledger(0).GetLatestRoundState();
    if (c.answersLate && !c.ledgerTakesChain && !c.syncsAgain) {
      EXPECT_EQ(top, nullptr) << c.name << ": engine 0 still found nobody ahead";
      EXPECT_EQ(f.sync(0).StatesRefusedForVotes(), 1u) << c.name;
    } else {
      EXPECT_EQ(top ? top->CalculateLinkHash() : types::BlankDigest, chain.back().CalculateLinkHash())
          << c.name << ": engine 0 caught up with its peers";
      if (!c.ledgerTakesChain) {
        EXPECT_EQ(f.m[0]->e.ct->CState().CalculateRootHash(6), cs) << c.name;
      }
    }
    f.TearDown();
  }
}

// A peer that broadcasts forged states again and again (its own voters, or
// the members' names with signatures that do not verify) never sends a
// member that found nobody ahead back into its sync: before, each one
// started the five surveys anew, and a syncing engine runs no transactions.
// A state that the committee did vote for starts the sync, but one at most
// in kStateResyncEveryNs of the engine's clock: when that sync again finds
// nobody ahead, the same state coming again is refused (counted) until the
// interval has gone by, and then starts the sync that catches up. The
// refusals' lines come at most once in 10 s each, with their counts.
TEST_F(SyncPeers, ForgedStatesSendNoMemberBackToItsSyncAndARealOneAtMostOnceAWhile) {
  const types::Digest cs = spCStateHash();
  const std::vector<VmRoundState> chain = spChain(6, cs);
  ASSERT_NO_FATAL_FAILURE(startUpAmongPeersHolding(chain, true));
  auto logged = std::make_shared<util::clog::testing::LogLines>();
  util::clog::SetLoggerRuntime(logged);
  struct unset {
    ~unset() { util::clog::SetLoggerRuntime(nullptr); }
  } unsetLogger;
  ran.clear();
  const VmRoundState forged = spChain(9, cs, 5, spStrangers()).back();  // a state no member signed
  const std::vector<vmledger::VoteInfo> unverified = spStrangers().Sign(forged);
  std::vector<vmledger::VoteInfo> outsiders = unverified;
  for (vmledger::VoteInfo& v : outsiders) v.Voter[0] ^= 0x80;
  // The committee's votes over another state.
  const std::vector<vmledger::VoteInfo> otherStates = chain.back().SignInfo.Validators;
  const std::vector<vmledger::VoteInfo>* forgeries[] = {&unverified, &outsiders, &otherStates};
  uint64_t sent = 0;
  for (int minute = 0; minute < 3; ++minute) {
    for (const std::vector<vmledger::VoteInfo>* votes : forgeries) {
      ASSERT_NO_FATAL_FAILURE(broadcastFrom1(forged, *votes));
      ++sent;
      run(kSec);
      ASSERT_FALSE(m[0]->e.ct->isSyncing()) << "minute " << minute << ", forgery " << sent;
    }
    run(57 * kSec);
  }
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(sync(0).StatesRefusedForVotes(), sent);
  EXPECT_EQ(ledger(0).GetLatestRoundState(), nullptr);
  // One line a minute: the first forgery's, then one telling the three since.
  const char* votesLine = "not taken after nobody ahead starts no sync: its votes are not the channel members'";
  EXPECT_EQ(logged->Count(votesLine), 3u);
  EXPECT_EQ(logged->Count("(3 since the last line, 7 in all)"), 1u);

  // The committee's state starts the sync; its answers come late again.
  const int64_t firstAt = m[0]->e.ct->Net().GetLocalTime();
  ASSERT_NO_FATAL_FAILURE(broadcastFrom1(chain.back(), chain.back().SignInfo.Validators));
  run(kSec, false);
  ASSERT_TRUE(m[0]->e.ct->isSyncing());
  runSurveys(true);
  ASSERT_FALSE(m[0]->e.ct->isSyncing());
  ASSERT_EQ(ran, std::vector<VmSyncElements>(5, vp::vseLatestRS)) << "nobody ahead again";
  ran.clear();
  // Within the interval, neither the same state nor a forged one starts it.
  const auto elapsed = [&] { return m[0]->e.ct->Net().GetLocalTime() - firstAt; };
  constexpr int64_t every = VmEngineSyncContext::kStateResyncEveryNs;
  while (elapsed() + 60 * kSec < every) {
    ASSERT_NO_FATAL_FAILURE(broadcastFrom1(chain.back(), chain.back().SignInfo.Validators));
    ASSERT_NO_FATAL_FAILURE(broadcastFrom1(forged, unverified));
    run(kSec);
    ASSERT_FALSE(m[0]->e.ct->isSyncing());
    run(59 * kSec);
  }
  run(every - kSec - elapsed());
  ASSERT_NO_FATAL_FAILURE(broadcastFrom1(chain.back(), chain.back().SignInfo.Validators));
  run(kSec / 2);
  EXPECT_FALSE(m[0]->e.ct->isSyncing()) << "a second before the interval ends";
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(sync(0).StatesRefusedForInterval(), 5u);
  EXPECT_EQ(sync(0).StatesRefusedForVotes(), sent + 4);
  EXPECT_EQ(logged->Count("not taken after nobody ahead starts no sync: such a sync began"), 5u);
  EXPECT_EQ(logged->Count("one in 300 s at most (1 since the last line, 5 in all)"), 1u);
  // Past the interval it does, and with the answers in time it catches up.
  run(kSec);
  ASSERT_NO_FATAL_FAILURE(broadcastFrom1(chain.back(), chain.back().SignInfo.Validators));
  run(kSec);
  EXPECT_TRUE(m[0]->e.ct->isSyncing());
  run(15 * kSec);
  EXPECT_EQ(ran, (std::vector<VmSyncElements>{32, 16, 8, 4}));
  EXPECT_FALSE(m[0]->e.ct->isSyncing());
  const vmledger::VmRoundStatePtr top = ledger(0).GetLatestRoundState();
  EXPECT_EQ(top ? top->CalculateLinkHash() : types::BlankDigest, chain.back().CalculateLinkHash());
}

// ---------------------------------------------------------------- records

// Every record reads back what it wrote; short or overlong input is an
// error, never a crash or a large allocation.
TEST(VmSyncRecords, RoundTripAndRefuseBadInput) {
  const std::vector<VmRoundState> chain = spChain(3, spCStateHash());
  latestVmRSSyncArg arg;
  arg.round = 7;
  arg.haveRound = 5;
  latestVmRSSyncData data;
  data.syncRS = chain[2];
  msgReqVmConsensusStateSync creq;
  creq.senderVKey[0] = 3;
  creq.round = 9;
  creq.cstateHash[1] = 4;
  msgReplyVmConsensusStateSync crep;
  {
    vmledger::VmConsensusState cs;
    spFillCState(cs, spVoters());
    crep.info = *cs.GetSnapshot(9);
  }
  msgRequestRSChainSync rreq;
  rreq.from = 2;
  rreq.fromHash[0] = 1;
  rreq.to = 9;
  rreq.toHash[31] = 2;
  msgReplyRSChainSync rrep;
  rrep.roundStates = chain;

  auto roundTrip = [](const network::IMarshal& in, auto out, const char* name) {
    const Bytes b = engine::TestWrite(in);
    types::BytesReader r(b);
    ASSERT_FALSE(out.Unmarshal(r)) << name;
    EXPECT_EQ(engine::TestWrite(out), b) << name;
    for (size_t cut : {size_t{0}, b.size() / 2, b.size() - 1}) {
      types::BytesReader s(ByteView(b.data(), cut));
      EXPECT_TRUE(out.Unmarshal(s)) << name << " cut at " << cut;
    }
  };
  roundTrip(arg, latestVmRSSyncArg{}, "630 question");
  roundTrip(data, latestVmRSSyncData{}, "630 answer");
  roundTrip(creq, msgReqVmConsensusStateSync{}, "631 request");
  roundTrip(crep, msgReplyVmConsensusStateSync{}, "631 reply");
  roundTrip(rreq, msgRequestRSChainSync{}, "632 request");
  roundTrip(rrep, msgReplyRSChainSync{}, "632 reply");
  EXPECT_EQ(engine::TestWrite(arg).size(), 8u);
  EXPECT_EQ(engine::TestWrite(creq).size(), 69u);
  EXPECT_EQ(engine::TestWrite(rreq).size(), 105u);

  // Counts the bytes cannot hold are refused before anything is read.
  const std::pair<const char*, Bytes> overlong[] = {
      {"632 list", {0xFF, 0xFF, 0xFF, 0x7F}},
      {"631 members", {0, 0, 0, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
      {"631 candidates", {0, 0, 0, 9, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& [name, b] : overlong) {
    types::BytesReader r(b);
    const Error err = std::string(name).rfind("632", 0) == 0 ? msgReplyRSChainSync{}.Unmarshal(r)
                                                             : msgReplyVmConsensusStateSync{}.Unmarshal(r);
    EXPECT_TRUE(err) << name;
  }
}

// Lists that read from a peer's bytes must write a form that reads back to
// the same values and bytes: unsigned round states are smaller than signed
// ones, and a list of them (with bytes to spare after it, or without)
// reads back from what it wrote.
TEST(VmSyncRecords, RoundStateListsReadBackWhatTheyWrite) {
  const std::vector<VmRoundState> signedChain = spChain(3, spCStateHash());
  VmRoundState bare;  // no rewards, no votes: the smallest form
  bare.Core.Height = 4;
  bare.Core.NextRound = 4;
  VmRoundState rewarded = bare;
  rewarded.Core.Rewards = std::make_shared<const std::vector<types::VmReward>>(1);
  struct tcase {
    const char* name;
    std::vector<VmRoundState> list;
    size_t spare;  // bytes after the list in the peer's form
  };
  const tcase cases[] = {
      {"one unsigned", {bare}, 0},
      {"two unsigned", {bare, bare}, 0},
      {"two unsigned with bytes after", {bare, bare}, 36},
      {"eight unsigned", std::vector<VmRoundState>(8, bare), 0},
      {"unsigned with a reward", {rewarded, rewarded, rewarded}, 5},
      {"signed then unsigned", {signedChain[2], bare, signedChain[0], bare}, 0},
  };
  for (const tcase& c : cases) {
    msgReplyRSChainSync in;
    in.roundStates = c.list;
    Bytes peer = engine::TestWrite(in);
    peer.insert(peer.end(), c.spare, 0xA5);
    msgReplyRSChainSync first;
    types::BytesReader r(peer);
    ASSERT_FALSE(first.Unmarshal(r)) << c.name;
    const Bytes once = engine::TestWrite(first);
    EXPECT_EQ(once, Bytes(peer.begin(), peer.end() - static_cast<std::ptrdiff_t>(c.spare))) << c.name;
    msgReplyRSChainSync second;
    types::BytesReader r2(once);
    ASSERT_FALSE(second.Unmarshal(r2)) << c.name << ": its own form does not read back";
    EXPECT_EQ(r2.Len(), 0) << c.name;
    ASSERT_EQ(second.roundStates.size(), c.list.size()) << c.name;
    for (size_t i = 0; i < c.list.size(); ++i)
      EXPECT_EQ(second.roundStates[i].CalculateLinkHash(), c.list[i].CalculateLinkHash()) << c.name << " " << i;
    EXPECT_EQ(engine::TestWrite(second), once) << c.name;
  }
  // The bound still refuses a count one past what the bytes could hold.
  msgReplyRSChainSync two;
  two.roundStates = {bare, bare};
  Bytes b = engine::TestWrite(two);
  ASSERT_EQ(b.size(), 1 + 2 * rsChainReplyMinStateSize);
  b[0] = 3;
  types::BytesReader r(b);
  EXPECT_EQ(msgReplyRSChainSync{}.Unmarshal(r).text(), "read overflow : 3*118>236");
}

// ---------------------------------------------------------------- crash

// Kill-and-reopen of the two applies: the folder holds an engine's ledger
// and a peer's answer beside it ("answer.bin"); the writer (another process)
// opens the engine on the folder and applies the answer. A reopened folder
// holds the state before or after, and a new sync from there reaches the
// goal.
std::string spAnswerFile(const std::string& folder) { return folder + "/answer.bin"; }
std::string spChainFile(const std::string& folder) { return folder + "/chain.bin"; }
constexpr types::RoundNum spCrashRound = 60;
constexpr size_t spCrashHeld = 3, spCrashTop = 9;

// An engine on `folder` as a restarting node opens it: the committee of the
// round states bound, the ledger and the consensus state read back.
struct spFolderEngine {
  network::BusCluster c;
  engine::ScriptedNodeVm node;
  types::RoundNum last = 1000;
  std::unique_ptr<engine::Context> ct;
  std::unique_ptr<VmEngineSyncContext> sc;
  Error err;

  spFolderEngine(const std::string& folder, const util::storage::StorageFactory& f) {
    node.host = lt::Addr(2);
    auto made = engine::MakeVmEngine(engine::FolderEngineArgs(&c.Add(0, 1), folder, f));
    if (!made.ok()) {
      err = made.error();
      return;
    }
    ct = std::move(*made);
    const VmeConfig cfg;
    if ((err = ct->Init(&node, engine::TestEngineId(), false, true, &cfg))) return;
    ct->Ledger().SetLastRoundPtr(&last);
    spBindCommittee(ct->Ledger(), spVoters());
    Error verdict;
    err = ct->Ledger().ReadLedgerData(spVoters().Lookup(), [&](Error e) { verdict = e; });
    if (!err) err = verdict;
    // Round states of no accounts: the read may find the snapshot behind.
    if (err == vmledger::ErrStateHashMismatched) err = Error{};
    if (err) return;
    ct->CState().Reset();
    (void)ct->CState().ReadData();  // nothing stored yet reads as empty
    ct->OnChangeVmRound(spCrashRound);
    sc = std::make_unique<VmEngineSyncContext>();
    sc->Init(ct.get(), false);
  }
  ~spFolderEngine() {
    if (!ct) return;
    ct->Ledger().SetLastRoundPtr(nullptr);
    ct->Ledger().CloseStorage();
  }
  VmSyncProtocol& proto() { return *sc->Protocol(); }
};

vmledger::VmCStateSnapshot spSnapshotOf(const vt::Voters& voters) {
  vmledger::VmConsensusState src;
  spFillCState(src, voters);
  return *src.GetSnapshot(spCrashRound);
}

// 631: the folder's consensus state is the strangers' committee; the answer
// brings the committee of the default voters.
void spCStatePrepare(const std::string& folder) {
  {
    vt::LedgerOn on(folder, lt::Ldb(), true);
    vmledger::VmConsensusState cs;
    cs.Init(*on.ledger);
    ASSERT_FALSE(cs.ApplySnapshot(spSnapshotOf(spStrangers())));
  }
  msgReplyVmConsensusStateSync rep;
  rep.info = spSnapshotOf(spVoters());
  engine::TestWriteFile(spAnswerFile(folder), engine::TestWrite(rep));
}

Error spApplyCState(spFolderEngine& e, const Bytes& answer) {
  const msgReqVmConsensusStateSync req = e.proto().makeConsensusStateRequest(spSnapshotOf(spVoters()).CalculateHash());
  int done = 0;
  if (Error err = e.proto().onConsensusStateReply(req, answer, [&](bool, Error de) { done += !de; })) return err;
  return done == 1 ? Error{} : Error::Text("not done");
}

[[maybe_unused]] const bool spRegCState = lt::RegisterCrashWriter(
    "vm-sync-cstate-apply", [](const std::string& folder, const util::storage::StorageFactory& f) {
      spFolderEngine e(folder, f);
      if (e.err) std::_Exit(4);
      if (spApplyCState(e, engine::TestReadFile(spAnswerFile(folder)))) std::_Exit(6);
    });

lt::CrashState spCStateCheck(const std::string& folder) {
  const types::Digest before = spSnapshotOf(spStrangers()).CalculateHash();
  const types::Digest after = spSnapshotOf(spVoters()).CalculateHash();
  lt::CrashState found = lt::CrashState::Mixed;
  {
    spFolderEngine e(folder, lt::Ldb());
    if (e.err) return lt::CrashState::Mixed;
    const types::Digest h = e.ct->CState().CalculateRootHash(spCrashRound);
    found = h == before ? lt::CrashState::Before : h == after ? lt::CrashState::After : lt::CrashState::Mixed;
    // A new sync from here takes the answer again.
    if (spApplyCState(e, engine::TestReadFile(spAnswerFile(folder)))) return lt::CrashState::Mixed;
  }
  spFolderEngine again(folder, lt::Ldb());
  if (again.err || again.ct->CState().CalculateRootHash(spCrashRound) != after) return lt::CrashState::Mixed;
  return found;
}

// 632: the folder's chain holds heights 1..3 of the peer's 1..9; the answer
// is the peer's list for the folder's request.
std::vector<VmRoundState> spReadChain(const std::string& folder) {
  const Bytes b = engine::TestReadFile(spChainFile(folder));
  msgReplyRSChainSync all;
  types::BytesReader r(b);
  if (all.Unmarshal(r)) return {};
  return all.roundStates;
}

void spChainPrepare(const std::string& folder) {
  const std::vector<VmRoundState> chain = spChain(spCrashTop, spCStateHash());
  {
    vt::LedgerOn on(folder, lt::Ldb(), true);
    on.last = 1000;
    spBindCommittee(*on.ledger, spVoters());
    for (size_t i = 0; i < spCrashHeld; ++i) {
      auto [res, err] = on.ledger->PushRoundState(chain[i], chain[i].SignInfo.Validators, {});
      ASSERT_FALSE(err) << err.text();
      ASSERT_EQ(res, ledger::rsresult::WRITE_RS_OK);
    }
    on.last = 0;
  }
  msgReplyRSChainSync all;  // the peer's whole chain, oldest first
  all.roundStates = chain;
  engine::TestWriteFile(spChainFile(folder), engine::TestWrite(all));
}

// What a peer holding `chain` answers to the engine's request for its top,
// and the engine's handling of that answer; none when the engine is there.
Error spSyncChain(spFolderEngine& e, const std::vector<VmRoundState>& chain) {
  if (chain.size() != spCrashTop) return Error::Text("no chain");
  const VmRoundState& goal = chain.back();
  const msgRequestRSChainSync req = e.proto().makeRSChainRequest(goal.CalculateHash(), goal.Core.Height);
  vmledger::VmRoundStatePtr top = e.ct->Ledger().GetLatestRoundState();
  if (top && top->Core.Height == goal.Core.Height) return Error{};
  lt::TempDir peerDir;
  vt::LedgerOn peer(peerDir.path);
  peer.last = 1000;
  spBindCommittee(*peer.ledger, spVoters());
  for (const VmRoundState& rs : chain)
    if (peer.ledger->PushRoundState(rs, rs.SignInfo.Validators, {}).second) return Error::Text("peer refused");
  msgReplyRSChainSync rep;
  for (const vmledger::VmRoundStatePtr& rs : peer.ledger->GetRoundStateList(req.from, &req.fromHash, req.to, &req.toHash))
    rep.roundStates.push_back(*rs);
  peer.last = 0;
  uint32_t connected = 0;
  if (Error err = e.proto().onRSChainReply(req, engine::TestWrite(rep), [&](uint32_t n, Error) { connected = n; })) return err;
  return connected > 0 ? Error{} : Error::Text("nothing connected");
}

[[maybe_unused]] const bool spRegChain = lt::RegisterCrashWriter(
    "vm-sync-rs-chain-apply", [](const std::string& folder, const util::storage::StorageFactory& f) {
      const std::vector<VmRoundState> chain = spReadChain(folder);
      spFolderEngine e(folder, f);
      if (e.err) std::_Exit(4);
      if (spSyncChain(e, chain)) std::_Exit(6);
    });

lt::CrashState spChainCheck(const std::string& folder) {
  const std::vector<VmRoundState> chain = spReadChain(folder);
  if (chain.size() != spCrashTop) return lt::CrashState::Mixed;
  // Every held height keeps the peer's state, none above the newest.
  auto state = [&](vmledger::VmLedger& l) {
    vmledger::VmRoundStatePtr top = l.GetLatestRoundState();
    if (!top || top->Core.Height > spCrashTop) return lt::CrashState::Mixed;
    for (vmledger::BlockHeight h = 1; h <= top->Core.Height; ++h) {
      vmledger::VmRoundStatePtr rs = l.GetRoundState(h);
      if (!rs || rs->CalculateLinkHash() != chain[h - 1].CalculateLinkHash()) return lt::CrashState::Mixed;
    }
    return top->Core.Height == spCrashHeld ? lt::CrashState::Before
           : top->Core.Height == spCrashTop ? lt::CrashState::After
                                            : lt::CrashState::Mixed;
  };
  lt::CrashState found = lt::CrashState::Mixed;
  {
    spFolderEngine e(folder, lt::Ldb());
    if (e.err) return lt::CrashState::Mixed;
    found = state(e.ct->Ledger());
    if (spSyncChain(e, chain)) return lt::CrashState::Mixed;
  }
  spFolderEngine again(folder, lt::Ldb());
  if (again.err || state(again.ct->Ledger()) != lt::CrashState::After) return lt::CrashState::Mixed;
  return found;
}

TEST(VmSyncCrash, StagedAppliesReopenBeforeOrAfterAndSyncAgain) {
  {
    SCOPED_TRACE("consensus state");
    engine::ExpectBeforeAndAfter(lt::ForEachKillPoint("vm-sync-cstate-apply", spCStatePrepare, spCStateCheck));
  }
  {
    SCOPED_TRACE("round-state chain");
    engine::ExpectBeforeAndAfter(lt::ForEachKillPoint("vm-sync-rs-chain-apply", spChainPrepare, spChainCheck));
  }
}

}  // namespace
}  // namespace qc::vmengine::evmengine::sync
