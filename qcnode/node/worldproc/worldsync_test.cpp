#include "node/worldproc/worldsync.h"

#include <gtest/gtest.h>

#include "network/protocol/protocol_test.h"
#include "node/worldproc/worldnodefake_test.h"
#include "node/worldproc/worldharness_test.h"
#include "node/worldproc/worldsync_test.h"
#include "node/worldproc/worldsyncchain.h"
#include "node/worldproc/worldsyncrules.h"

namespace qc::node::worldproc {
namespace {

using namespace testing;
using network::protocol::testing::PtCluster;

constexpr int64_t wstSec = 1'000'000'000LL;

// One node of the bus: its world view, the scripted node and its world
// context with the world sync registered.
struct WstNode {
  WstNode(PtCluster& c, size_t idx, const TestWorldCommittee* committee, const std::string& folder)
      : world(committee, folder) {
    auto& pn = *c.nodes[idx];
    node.net = pn.f.get();
    node.world = world.wi.get();
    node.hostPublicKey = pn.keys.pk;
    node.hostSecretKey = &pn.keys.sk;
    node.shard = 0;
    Address h{};
    h[0] = static_cast<uint8_t>(idx + 1);
    node.host = h;
    ctx.Tag = &tag;
    ctx.Init(&node);
  }
  WsWorld world;
  wtest::FakeNodeW node;
  int64_t tag = 7;
  WorldContext ctx;
};

struct WstFixture {
  WsStorageOn storage;
  WsTempDir tmp;
  TestWorldCommittee committee{4};
  PtCluster c;
  std::unique_ptr<WstNode> peer, me;
  Address genesis{};

  WstFixture() {
    c.Add();
    c.Add();
    peer = std::make_unique<WstNode>(c, 0, &committee, tmp.path + "/peer");
    me = std::make_unique<WstNode>(c, 1, &committee, tmp.path + "/me");
    c.Settle();
    genesis.fill(0x47);
    // The peer: 30 rounds of world round states, the clock running.
    WorldInfo& pw = *peer->world.wi;
    // Shard 0's round states 1 to 22; the world's state of round 30 knows
    // them up to 22 (8 rounds behind).
    pw.SetRound(31);
    EXPECT_FALSE(pw.RestoreShardRS(0, WsShardHistory(22, [](RoundNum r) { return WsDig(100 + r); }), true, nullptr));
    peer->world.grow(1, 29);
    auto last = peer->world.next(30, pw.GetLatestWorldRoundState());
    last->Core.RoundDiffs = ledger::difflist::DiffList({8});
    std::vector<Digest> accts = {WsDig(122)};
    last->Core.RootHash = types::ReduceDigestArray(accts, true);
    last->SetSigInfo(committee.Votes(*last, {1, 2, 3}));
    EXPECT_FALSE(pw.RestoreWorldRoundState(last, nullptr).err);
    pw.SetGenesisAddr(genesis);
    const types::NetworkTime now = c.F(0).GetNetworkTime();
    pw.SetZerothRoundStartTime(now - 31 * WorldSyncRoundNanos - 10 * wstSec);
    pw.SetRound(31);
  }
  void settleFor(int64_t total) { c.Run(total, 500'000'000LL); }
};

// A node restarted with an empty world view takes the basis info from its
// peer (genesis address, shard list, round clock, the chain target), then
// the chain and the shard records by sync requests; its chain then equals
// the peer's and its shard records give the goal's root hash.
TEST(WorldSyncProtocol, RestartedNodeSyncsBasisInfoChainAndShardsFromItsPeer) {
  WstFixture f;
  WorldInfo& mw = *f.me->world.wi;
  int basisDone = 0, basisExpired = 0;
  ASSERT_FALSE(RequestBasisInfoSync(f.me->ctx, [&] { ++basisDone; }, [&] { ++basisExpired; return true; }));
  f.settleFor(12 * wstSec);
  ASSERT_EQ(basisDone, 1);
  EXPECT_EQ(basisExpired, 0);
  ASSERT_TRUE(mw.GetGenesisAddr());
  EXPECT_EQ(*mw.GetGenesisAddr(), f.genesis);
  EXPECT_EQ(mw.GetRound(), 31u);
  EXPECT_EQ(f.me->ctx.wcsc.syncWRSRound, 30u);
  EXPECT_EQ(f.me->ctx.wcsc.syncWRSHash,
            ledger::world::CalculateWRSHash(f.peer->world.wi->GetWorldRoundState(30)->Core));
  EXPECT_EQ(mw.GetZerothRoundStartTime(), f.peer->world.wi->GetZerothRoundStartTime());

  network::protocol::SyncConnHolder holder;
  std::vector<uint32_t> written;
  int chainExpired = 0;
  ASSERT_FALSE(RequestWRSChainSync(f.me->ctx, holder, [&](uint32_t n) { written.push_back(n); },
                                   [&] { ++chainExpired; return true; }));
  f.settleFor(5 * wstSec);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(chainExpired, 0);
  EXPECT_EQ(f.me->world.linkAt(30), f.peer->world.linkAt(30));
  // The older part came as a proof; the lacking range is filled by 354.
  while (mw.GetLackingWRSHeights().GetChunkCount() > 0) {
    const auto ch = *mw.GetLackingWRSHeights().GetChunkAt(0);
    int lackDone = 0;
    ASSERT_FALSE(RequestLackingWRSChainSync(f.me->ctx, holder, ch.Bottom - 1, ch.Top,
                                            [&](uint32_t) { ++lackDone; }, nullptr));
    f.settleFor(5 * wstSec);
    ASSERT_EQ(lackDone, 1);
  }
  for (RoundNum r = 1; r <= 30; ++r) EXPECT_EQ(f.me->world.linkAt(r), f.peer->world.linkAt(r)) << r;
  // Already at the target: done at once with nothing written.
  written.clear();
  ASSERT_FALSE(RequestWRSChainSync(f.me->ctx, holder, [&](uint32_t n) { written.push_back(n); }, nullptr));
  EXPECT_EQ(written, (std::vector<uint32_t>{0}));

  // The shards: the goal (round 30) needs shard 0's state of round 22.
  EXPECT_FALSE(mw.VerifyWorldRootHash(30, ledger::difflist::DiffList({8}),
                                      mw.GetLatestValidatedWorldRoundState()->Core.RootHash));
  int shardsDone = 0, shardsExpired = 0;
  ASSERT_FALSE(RequestShardsSync(f.me->ctx, holder, [&] { ++shardsDone; }, [&] { ++shardsExpired; return true; }));
  f.settleFor(5 * wstSec);
  EXPECT_EQ(shardsDone, 1);
  EXPECT_EQ(shardsExpired, 0);
  EXPECT_TRUE(mw.VerifyWorldRootHash(30, ledger::difflist::DiffList({8}),
                                     mw.GetLatestValidatedWorldRoundState()->Core.RootHash));
  ASSERT_TRUE(mw.GetLatestRoundState(0));
  EXPECT_EQ(mw.GetLatestRoundState(0)->Core.NextRound, 22u);

  // The world global info is empty on both: nothing to fetch.
  int giDone = 0;
  ASSERT_FALSE(RequestWorldGlobalInfoSync(f.me->ctx, holder, [&] { ++giDone; }, nullptr));
  EXPECT_EQ(giDone, 1);
}

// A survey of the basis info that cannot be sent (the peer network refuses
// the query) is the request's failure, so that the sync tries again: before,
// the failure was dropped and neither end of the survey ever came, leaving a
// joiner's first sync waiting at its basis info for good.
TEST(WorldSyncProtocol, ABasisInfoSurveyThatCannotBeSentIsTheRequestsFailure) {
  struct refusingNet final : network::protocol::INetFacadeSV {
    int sent = 0;
    types::LocalTime GetLocalTime() override { return 0; }
    Error SendAnswer(const network::ReplyKey&, const network::IMarshal*) override { return {}; }
    Error SendQuery(network::MsgType, const network::IMarshal*, network::FnOnReturn, network::FnOnExpire) override {
      ++sent;
      return Error::Text("query refused");
    }
    Error SendQueryToWorld(network::MsgType, const network::IMarshal*, network::FnOnReturn,
                           network::FnOnExpire) override {
      ++sent;
      return Error::Text("query refused");
    }
    void SetPeerSurveyHandler(network::MsgType, types::TimeDuration, network::SuspendType,
                              network::FnOnQuery) override {}
    Error SkipReply(const network::ReplyKey&, Error) override { return {}; }
  };
  WstFixture f;
  auto net = std::make_shared<refusingNet>();
  f.me->ctx.basisInfoSyncContext.InitSurveySync(net, network::msgid::MSG_SYNC_BASIS_INFO, true, true, nullptr, nullptr);
  int done = 0, expired = 0;
  Error err = RequestBasisInfoSync(f.me->ctx, [&] { ++done; }, [&] { ++expired; return true; });
  EXPECT_EQ(net->sent, 1);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("query refused"), std::string::npos) << err.text();
  f.settleFor(12 * wstSec);
  EXPECT_EQ(done + expired, 0) << "a survey not sent has no end of its own";
}

// A view that starts later than the chain (its first state builds on round
// 19, which it does not hold) lacks the rounds up to 19. Asking for them
// fails at once: there is no held state to start the request from, so no
// peer is asked for rounds below the view's first state. The rounds
// between its states stay lacking only where its chain passes through them.
TEST(WorldSyncProtocol, RoundsBelowTheFirstHeldStateAreNotAskedFor) {
  WstFixture f;
  WorldInfo& mw = *f.me->world.wi;
  mw.SetRound(31);
  for (RoundNum r = 20; r <= 30; ++r) {
    WorldRoundStatePtr w = f.peer->world.wi->GetWorldRoundState(r)->DeepCopy();
    ASSERT_TRUE(mw.StoreWorldRoundState(*w));
    mw.installWorldRoundState(w);
  }
  ASSERT_EQ(mw.GetLackingWRSHeights().GetChunkCount(), 1);
  EXPECT_EQ(mw.GetLackingWRSHeights().GetChunkAt(0)->Bottom, 1u);
  EXPECT_EQ(mw.GetLackingWRSHeights().GetChunkAt(0)->Top, 19u);
  f.me->world.reopen();
  WorldInfo& back = *f.me->world.wi;
  ASSERT_EQ(back.GetLackingWRSHeights().GetChunkCount(), 1) << "read back";
  EXPECT_EQ(back.GetLackingWRSHeights().GetChunkAt(0)->Top, 19u);
  f.me->node.world = &back;
  network::protocol::SyncConnHolder holder;
  int done = 0;
  Error err = RequestLackingWRSChainSync(f.me->ctx, holder, 1, 19, [&](uint32_t) { ++done; }, nullptr);
  EXPECT_EQ(err.text(), "not exist fromWRS");
  f.settleFor(5 * wstSec);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(f.me->node.PrintedCount("sending RequestLackingWRSChainSync, "), 0u);
}

// A basis info out of range changes nothing, whatever the peers agree on.
TEST(WorldSyncProtocol, ForgedBasisInfoIsRefused) {
  WstFixture f;
  WorldInfo& mw = *f.me->world.wi;
  auto good = [&] {
    basisInfoSyncData d;
    d.genesisAddr = f.genesis;
    d.shardCount = 1;
    d.goalShardCount = 1;
    d.round = 31;
    d.latestWRSRound = 30;
    d.round0StartTime = f.peer->world.wi->GetZerothRoundStartTime();
    return d;
  };
  struct tc {
    const char* name;
    std::function<void(basisInfoSyncData&)> forge;
  };
  const tc cases[] = {
      {"negative shard count", [](auto& d) { d.shardCount = -3; d.goalShardCount = -3; }},
      {"no shard", [](auto& d) { d.shardCount = 0; d.goalShardCount = 0; }},
      {"round beyond any clock", [](auto& d) { d.round = 0xFFFFFFF0u; d.latestWRSRound = 1; }},
      {"round 0 time in the far future", [](auto& d) { d.round0StartTime = INT64_MAX - 5; }},
  };
  const ShardNum shards = mw.GetTotalShardCount();
  for (const auto& c : cases) {
    basisInfoSyncData d = good();
    c.forge(d);
    EXPECT_FALSE(applyBasisInfoSyncData(f.me->ctx, d, f.c.F(1).GetLocalTime())) << c.name;
    EXPECT_EQ(mw.GetTotalShardCount(), shards) << c.name;
    EXPECT_EQ(mw.GetRound(), 0u) << c.name;
    EXPECT_FALSE(mw.GetGenesisAddr()) << c.name;
    EXPECT_EQ(f.me->node.CallCount("InitShards"), 0u) << c.name;
  }
  // A node that knows its genesis address takes no answer of another network.
  mw.SetGenesisAddr(Address{});
  EXPECT_FALSE(applyBasisInfoSyncData(f.me->ctx, good(), f.c.F(1).GetLocalTime()));
  EXPECT_EQ(mw.GetRound(), 0u);
}

TEST(WorldSyncProtocol, RoundClockFromThePeersRound) {
  WstFixture f;
  WorldInfo& mw = *f.me->world.wi;
  const types::NetworkTime r0 = 1'000 * wstSec;
  mw.SetZerothRoundStartTime(r0);
  network::NetFacade& net = f.c.F(1);
  const types::NetworkTime start100 = r0 + 100 * WorldSyncRoundNanos;
  for (auto [in, want] : {std::pair<int64_t, RoundNum>{250, 102}, {240, 102}, {120, 100}}) {
    const types::LocalTime t = net.GetLocalTimeFromNetworkTime(start100 + in * wstSec);
    EXPECT_EQ(restoreRoundInfo(f.me->ctx, t, 100), want) << in;
    EXPECT_EQ(mw.GetRound(), want) << in;
    EXPECT_EQ(f.me->ctx.roundStartTime, r0 + static_cast<int64_t>(want) * WorldSyncRoundNanos) << in;
  }
  // RecreateRoundInfo below round 2 changes nothing.
  mw.SetRound(1);
  RecreateRoundInfo(f.me->ctx);
  EXPECT_EQ(mw.GetZerothRoundStartTime(), r0);
}

// A genesis node started again with no peer begins its stored round anew;
// when it already holds that round's agreed state (it stopped late in the
// round), the round ends with the next tick and the round change brings the
// next round, instead of a whole round run again whose proposals the node
// refuses as agreed.
TEST(WorldSyncProtocol, ARecreatedClockRunsNoAgreedRoundAgain) {
  for (const bool agreed : {false, true}) {
    SCOPED_TRACE(agreed ? "round 6 agreed" : "round 6 open");
    WstFixture f;
    WorldInfo& mw = *f.me->world.wi;
    f.me->world.grow(1, agreed ? 6 : 5);
    mw.SetRound(6);
    network::NetFacade& net = f.c.F(1);
    const types::NetworkTime before = net.GetNetworkTime();
    // The stored clock of a node restarted late in round 6: the round's
    // consensus start is behind it.
    f.me->ctx.roundStartTime = before - 50 * wstSec;
    EXPECT_TRUE(f.me->ctx.ConsensusStartCame());
    RecreateRoundInfo(f.me->ctx);
    const types::NetworkTime after = net.GetNetworkTime();
    const types::NetworkTime start = f.me->ctx.roundStartTime;
    const int64_t lead = agreed ? WorldSyncRoundNanos - RECREATED_ROUND_END.ns : 0;
    EXPECT_EQ(mw.GetRound(), 6u);
    // An open round begun anew has its consensus start ahead again.
    EXPECT_EQ(f.me->ctx.ConsensusStartCame(), agreed);
    EXPECT_GE(start, before - lead);
    EXPECT_LE(start, after - lead);
    EXPECT_EQ(mw.GetZerothRoundStartTime(), start - 6 * WorldSyncRoundNanos);

    // The clock's ticks right after and once RECREATED_ROUND_END is over.
    ASSERT_FALSE(f.me->ctx.OnTimer(after));
    ASSERT_FALSE(f.me->ctx.OnTimer(after + RECREATED_ROUND_END.ns + 1));
    if (agreed) {
      EXPECT_EQ(mw.GetRound(), 7u) << "the agreed round ended";
      EXPECT_EQ(f.me->ctx.roundStartTime, start + WorldSyncRoundNanos);
      EXPECT_EQ(f.me->node.changedRounds, std::vector<RoundNum>{7});
    } else {
      EXPECT_EQ(mw.GetRound(), 6u) << "the open round goes on";
      EXPECT_EQ(f.me->ctx.roundStartTime, start);
      EXPECT_TRUE(f.me->node.changedRounds.empty());
    }
  }
}

TEST(WorldSyncProtocol, GenesisInfoOnlyFromTheConfiguredNetwork) {
  WstFixture f;
  WorldInfo& mw = *f.me->world.wi;
  mw.SetRound(1);
  mw.SetZerothRoundStartTime(5'000 * wstSec);
  msgReplyGenesis0Info a;
  a.genesisAddr = f.genesis;
  a.round0StartTime = 6'000 * wstSec;
  // Without a configured genesis address nothing is taken.
  EXPECT_TRUE(applyGenesis0Info(f.me->ctx, a));
  mw.SetGenesisAddr(f.genesis);
  Address other{};
  other.fill(1);
  msgReplyGenesis0Info foreign = a;
  foreign.genesisAddr = other;
  EXPECT_EQ(applyGenesis0Info(f.me->ctx, foreign).text(), "genesis address mismatched");
  EXPECT_EQ(mw.GetZerothRoundStartTime(), 5'000 * wstSec);
  ASSERT_FALSE(applyGenesis0Info(f.me->ctx, a));
  EXPECT_EQ(mw.GetZerothRoundStartTime(), 6'000 * wstSec);
  EXPECT_EQ(f.me->ctx.roundStartTimeBias.ns, 1'000 * wstSec);
  EXPECT_EQ(f.me->ctx.roundStartTime, 6'000 * wstSec + WorldSyncRoundNanos);
}


TEST(WorldSyncProtocol, SurveyAnswersOfTheAnsweringSide) {
  WstFixture f;
  WstNode& p = *f.peer;
  auto arg = [](RoundNum r) {
    types::Buffer b;
    EXPECT_FALSE(types::BinaryWrites(b, r));
    return b.Take();
  };
  // Behind the asker, or not ready: no answer.
  EXPECT_FALSE(std::get<1>(getBasisInfoSyncData(p.ctx, arg(40))));
  p.node.nodeStateReady = false;
  EXPECT_FALSE(std::get<1>(getBasisInfoSyncData(p.ctx, arg(10))));
  p.node.nodeStateReady = true;
  // An argument that cannot be read is an error.
  EXPECT_TRUE(std::get<2>(getBasisInfoSyncData(p.ctx, Bytes{1, 2})));
  // Four shards: three base infos; the digest is that of the written form.
  std::vector<ledger::store::ShardBaseInfo> bases = {{1, 10}, {2, 20}, {3, 30}};
  ASSERT_FALSE(p.world.wi->InitShards(4, 4, &bases));
  auto [digest, data, err] = getBasisInfoSyncData(p.ctx, arg(10));
  ASSERT_FALSE(err);
  ASSERT_TRUE(data);
  EXPECT_EQ(digest, types::GetDigest(*data));
  auto d = basisInfoSyncData{};
  types::BytesReader r(*data);
  ASSERT_FALSE(d.Unmarshal(r));
  EXPECT_EQ(d.shardCount, 4);
  EXPECT_EQ(d.shardBaseInfos, bases);
  EXPECT_EQ(d.latestWRSRound, 30u);

  // The latest-WRS survey groups by the link hash of the latest state, and
  // a node busy with the chain does not answer.
  latestWRSSyncArg a;
  a.round = 10;
  types::Buffer ab;
  ASSERT_FALSE(a.Marshal(ab));
  auto [ld, ldata, lerr] = getLatestWRSSyncData(p.ctx, ab.View());
  ASSERT_TRUE(ldata);
  EXPECT_EQ(ld, p.world.linkAt(30));
  p.node.blockedSync = network::protocol::SeWRSChain;
  EXPECT_FALSE(std::get<1>(getLatestWRSSyncData(p.ctx, ab.View())));
}

// A peer's chain that conflicts with a state the node holds is raised to
// the node as a critical error only when the conflicting state carries
// valid votes of its world committee; a forged vote list is refused
// quietly. Either way nothing is written.
TEST(WorldSyncProtocol, ConflictIsCriticalOnlyWithValidCommitteeVotes) {
  for (const char* variant : {"signed", "forged signatures", "not members"}) {
    WsStorageOn storage;
    WsTempDir tmp;
    TestWorldCommittee checker{4};
    wtest::SimCommittee sim;
    std::map<Address, types::VKeyPair> keys;
    for (uint8_t i = 1; i <= 3; ++i) {
      Address a{};
      a[0] = i;
      keys[a] = *types::GenerateValidationKey(nullptr);
      sim.weights[a] = 40;
      sim.members.push_back(a);
    }
    sim.total = 120;
    const std::string v = variant;
    auto signer = [&](const WorldRoundState& w) {
      auto si = std::make_shared<ledger::world::WRSSignInfo>();
      const Bytes msg = SerializeWRSInfo(w.Core, false);
      for (auto& [addr, kp] : keys) {
        VoteInfo vote;
        vote.Voter = addr;
        vote.Weight = 40;
        if (v == "not members") vote.Voter[1] = 0x77;
        vote.Sign = *types::SignByValidationKey(&kp.sk, msg);
        if (v == "forged signatures") vote.Sign[3] ^= 1;
        si->Validators.push_back(vote);
      }
      return si;
    };
    WsWorld peer(&checker, tmp.path + "/peer");
    WsWorld me(&checker, tmp.path + "/me");
    peer.signer = signer;
    me.signer = signer;
    peer.grow(1, 110);
    me.copyFrom(peer, 1, 100);
    WorldRoundStatePtr mine = me.next(101, me.wi->GetLatestWorldRoundState());
    mine->Core.RootHash = WsDig(999);
    mine->SetSigInfo(signer(*mine));
    ASSERT_FALSE(me.wi->RestoreWorldRoundState(mine, nullptr).err);
    me.wi->SetRound(111);

    wtest::FakeNodeW node;
    node.world = me.wi.get();
    wtest::RecordingEventProc events;
    node.eventProc = &events;
    for (auto& [addr, kp] : keys) node.keys[addr] = kp.pk;
    wtest::SimLedgerView ledgerView;
    int64_t tag = 9;
    WorldContext ctx;
    ctx.Tag = &tag;
    ctx.Init(&node);
    ctx.wcsc.Committee = &sim;
    ctx.wcsc.LocalLedger = &ledgerView;

    msgRequestWRSChainSync q;
    q.fromRound = 101;
    q.toRound = 110;
    q.toHash = ledger::world::CalculateWRSHash(peer.wi->GetWorldRoundState(110)->Core);
    auto a = makeWRSChainAnswer(*peer.wi, q, false, 1);
    ASSERT_TRUE(a.ok());
    auto got = processWRSChainAnswer(*me.wi, mine, q, *a, worldChainHooks(ctx));
    EXPECT_EQ(me.linkAt(101), ledger::world::CalculateWRSLinkHash(mine)) << v;
    EXPECT_EQ(me.wi->GetLatestWorldRoundState()->Core.NextRound, 101u) << v;
    if (v == "signed") {
      EXPECT_TRUE(got.ok()) << v;
      ASSERT_EQ(events.criticalCount, 1) << v;
      EXPECT_NE(events.critical.find("node is ended"), std::string::npos);
    } else {
      ASSERT_FALSE(got.ok()) << v;
      EXPECT_EQ(got.error().text(), "unsigned conflicting wrs") << v;
      EXPECT_EQ(events.criticalCount, 0) << v;
    }
  }
}

// A node of shard 0 asks shard 1 for a peer: the answering node hands its
// own peer record, which reaches the asker's peer table only when it is a
// record of shard 1 within the bounds.
TEST(WorldSyncProtocol, WorkingShardPeerReachesTheProberOnlyWhenSound) {
  using network::netsub::prober::peer::IntAddr;
  using network::netsub::prober::peer::Peer;
  Peer good;
  good.ID[0] = 0x51;
  good.SID = 1;
  good.Endpoint = {"127.0.0.2", 30303};
  good.LocalAddr = IntAddr{{"127.0.0.2"}, 30303};
  good.LocalEpStr = "127.0.0.2:30303";
  good.TnsBaseClass = 5;
  struct Case {
    const char* name;
    std::function<void(Peer&)> edit;
    bool answererHasProber;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"own shard's record", [](Peer&) {}, true, true},
      {"record of another shard", [](Peer& p) { p.SID = 0; }, true, false},
      {"record of no shard", [](Peer& p) { p.SID = -1; }, true, false},
      {"too many local addresses",
       [](Peer& p) { p.LocalAddr->IPs.assign(MaxWorkingShardPeerLocalIPs + 1, "127.0.0.2"); }, true, false},
      {"local addresses at the bound",
       [](Peer& p) { p.LocalAddr->IPs.assign(MaxWorkingShardPeerLocalIPs, "127.0.0.2"); }, true, true},
      {"address text too long", [](Peer& p) { p.LocalEpStr.assign(MaxWorkingShardPeerText + 1, '1'); }, true, false},
      {"record without node id", [](Peer& p) { p.ID = {}; }, true, false},
      {"answerer without peer table", [](Peer&) {}, false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    WsStorageOn storage;
    WsTempDir tmp;
    TestWorldCommittee committee{4};
    PtCluster c;
    c.Add(1, 2);
    c.Add(0, 2);
    WstNode answerer(c, 0, &committee, tmp.path + "/a");
    WstNode asker(c, 1, &committee, tmp.path + "/b");
    answerer.node.shard = 1;
    Peer self = good;
    tc.edit(self);
    network::MemBusProber answererProber(self), askerProber;
    if (tc.answererHasProber) c.nodes[0]->net->prober = &answererProber;
    c.nodes[1]->net->prober = &askerProber;
    c.Settle();
    ASSERT_FALSE(RequestWorkingShardPeer(asker.ctx, 1));
    c.Run(3 * wstSec, 250'000'000LL);
    const std::vector<Peer> got = askerProber.Updates();
    if (tc.taken) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], self);
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

// A node answers only for its own shard: asked for shard 1 it declines.
TEST(WorldSyncProtocol, WorkingShardPeerOnlyFromTheAskedShard) {
  WsStorageOn storage;
  WsTempDir tmp;
  TestWorldCommittee committee{4};
  PtCluster c;
  c.Add(0, 2);
  c.Add(0, 2);
  WstNode answerer(c, 0, &committee, tmp.path + "/a");
  WstNode asker(c, 1, &committee, tmp.path + "/b");
  network::netsub::prober::peer::Peer self;
  self.ID[0] = 0x52;
  self.SID = 1;
  network::MemBusProber answererProber(self), askerProber;
  c.nodes[0]->net->prober = &answererProber;
  c.nodes[1]->net->prober = &askerProber;
  c.Settle();
  // The answerer is of shard 0 but claims shard 1 in its record.
  msgRequestWorkingShardPeer q;
  q.shard = 1;
  ASSERT_FALSE(c.F(1).SendQueryToShard(0, MSG_REQUEST_WORKING_SHARD_PEER, &q,
                                       [&](const network::ReplyKey&, const network::PeerRef&, ByteView p,
                                           network::WaitEvent) { return applyWorkingShardPeer(asker.ctx, 1, p); },
                                       nullptr));
  c.Run(3 * wstSec, 250'000'000LL);
  EXPECT_TRUE(askerProber.Updates().empty());
}

}  // namespace
}  // namespace qc::node::worldproc
