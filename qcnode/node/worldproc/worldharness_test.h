// In-process fixtures of the world processing's tests: a world view with
// its tables in memory, a network facade on an in-memory bus, the scripted
// node (wtest::FakeNodeW) and a WorldContext whose network time the test
// sets.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ledger/world/worldinfo.h"
#include "ledger/world/worldshardinfo_push.h"
#include "network/membus.h"
#include "network/membus_ftnet_test.h"
#include "network/netfacade.h"
#include "node/localproc/consensus/rsfakes_test.h"
#include "node/worldproc/world.h"
#include "node/worldproc/worldnodefake_test.h"
#include "node/worldproc/worldvotes.h"
#include "node/worldproc/wrsconsensus.h"
#include "util/storage/memstorage.h"
#include "util/testsupport/testsupport.h"

namespace qc::node::worldproc::wtest {

inline constexpr NetworkTime SEC = 1'000'000'000;

// A world view with tables in memory, n shards, at the round.
struct MemWorld {
  // Reopens the world view kept in `kept` under `folder`, as a restarted
  // node reads it from its folders.
  MemWorld(std::shared_ptr<util::storage::MemStorageSpace> kept, const std::string& folder) : space(std::move(kept)) {
    ledger::store::EnableStorage(true);
    world.Tag = std::make_shared<const int64_t>(0);
    world.Init();
    EXPECT_FALSE(world.SetStorage(space->Factory(), folder, false));
    world.SetStorageWritable(true);
    EXPECT_FALSE(world.ReadWorldInfoData());
  }
  // A new world view in `folder`, or without one in a temporary folder of
  // its own (the set makes its folder also for stores in memory).
  explicit MemWorld(ShardNum shards = 1, RoundNum round = 1, std::string folder = "") {
    if (folder.empty()) {
      own = std::make_unique<util::testsupport::TempFolder>("mem-world");
      folder = own->str() + "/world";
    }
    ledger::store::EnableStorage(true);
    world.Tag = std::make_shared<const int64_t>(0);
    world.Init();
    EXPECT_FALSE(world.SetStorage(space->Factory(), folder, false));
    world.SetStorageWritable(true);
    EXPECT_FALSE(world.InitShards(shards, shards, nullptr));
    world.SetRound(round);
  }
  std::unique_ptr<util::testsupport::TempFolder> own;  // without a folder given
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  ledger::world::WorldInfo world;
};

// One node's clock: the world context over the scripted node, with a facade
// on a bus of its own and the network time in the test's hand. Round r is
// taken to begin at a fixed base time; Tick(offset) is a clock tick that
// far into it.
struct ClockFixture {
  explicit ClockFixture(RoundNum round) : mem(1, round) {
    facade = std::make_unique<network::NetFacade>();
    endpoint = bus.NewEndpoint();
    EXPECT_FALSE(facade->Init(endpoint));
    world = &mem.world;
    node.world = world;
    node.net = facade.get();
    node.shard = 0;
    ctx.Tag = &tag;
    ctx.NetworkTimeSource = [this] { return nowTime; };
    nowTime = base;
    ctx.Init(&node);
    ctx.roundStartTime = base;
    ctx.lastTime = base;
  }
  ~ClockFixture() { (void)facade->CloseNetwork(); }

  Error Tick(NetworkTime offset) {
    nowTime = base + offset;
    return ctx.OnTimer(nowTime);
  }
  void SetNow(NetworkTime offset) { nowTime = base + offset; }
  // As if the previous tick had come that far into the round.
  void Place(NetworkTime offset) {
    nowTime = base + offset;
    ctx.lastTime = nowTime;
  }
  NetworkTime Now() const { return nowTime; }

  static constexpr NetworkTime base = 1'700'000'000 * SEC;
  network::MemBus bus{230'000'000'000'000'000};
  network::MemBus::Endpoint* endpoint = nullptr;
  std::unique_ptr<network::NetFacade> facade;
  MemWorld mem;
  ledger::world::WorldInfo* world = nullptr;
  FakeNodeW node;
  int64_t tag = 3;
  NetworkTime nowTime = 0;
  WorldContext ctx;
};

}  // namespace qc::node::worldproc::wtest

// ---------------------------------------------------------------- a world in process

namespace qc::node::worldproc::wtest {

namespace rstest = localproc::consensus::rstest;

// The world committee of the simulation: the members weigh 40 each in the
// world and in every shard committee; the world total is 40 per member.
class SimCommittee final : public IWorldCommittee {
 public:
  std::map<Address, int64_t> weights;
  int64_t total = 0;
  std::vector<Address> members;  // ascending

  int64_t GetWorldCommitteeWeightFor(const Address& a, RoundNum, bool) override {
    auto it = weights.find(a);
    return it == weights.end() ? 0 : it->second;
  }
  int64_t GetTotalWorldCommitteeWeight(RoundNum) override { return total; }
  Result<int64_t> GetShardCommitteeWeightFor(ShardNum, const Address& a, RoundNum r, bool u) override {
    return GetWorldCommitteeWeightFor(a, r, u);
  }
  ShardNum GetWRSVoteShard(RoundNum round) override { return static_cast<ShardNum>(round % 4); }
  std::pair<std::vector<Address>, RoundNum> GetNewWorldCommitteeListFor(const Address&, RoundNum round,
                                                                        Error&) override {
    return {members, round};
  }
  void OnConfirmWRS(const WorldRoundState&) override {}
};

// A shard ledger in which every round is validated and every host is its
// own representative.
class SimLedgerView final : public IWorldLocalLedger {
 public:
  RoundNum pruned = 0;
  RoundNum GetPrunedRound() override { return pruned; }
  bool HasAccount(const Address&) override { return false; }
  RoundNum GetPrevValidatedRound(RoundNum round) override { return round > 1 ? round - 1 : 0; }
  std::optional<RoundNum> ValidatedRoundAt(RoundNum round) override { return round; }
  bool IsOwnRepresentative(const Address&, RoundNum) override { return true; }
  std::map<Address, types::VPublicKey> keys;
  Error FindVpkList(RoundNum, const std::vector<Address>& list, const Address& host,
                    std::vector<types::VPublicKey>& out, int& hostIndex) override {
    out.clear();
    hostIndex = -1;
    for (size_t i = 0; i < list.size(); ++i) {
      auto it = keys.find(list[i]);
      if (it == keys.end()) return Error::Text("no validation key");
      out.push_back(it->second);
      if (list[i] == host) hostIndex = static_cast<int>(i);
    }
    return {};
  }
};

// The members' keys: world votes sign the written core.
class SimVoteCheckers final : public ledger::world::IWorldVoteChecker, public ledger::world::IShardVoteChecker {
 public:
  std::map<Address, types::VPublicKey> keys;
  bool CheckWorldVote(const WorldRoundState& wrs, const VoteInfo& vote) const override {
    auto it = keys.find(vote.Voter);
    if (it == keys.end()) return false;
    const types::Bytes msg = SerializeWRSInfo(wrs.Core, false);
    return types::VerifyByValidationKey(&it->second, msg, &vote.Sign);
  }
  bool CheckShardVote(ShardNum, const RoundState& rs, const VoteInfo& vote) const override {
    auto it = keys.find(vote.Voter);
    if (it == keys.end()) return false;
    types::Bytes msg;
    ledger::roundstate::SerializeRSInfo(msg, rs.Proposer, rs.Core);
    return types::VerifyByValidationKey(&it->second, msg, &vote.Sign);
  }
  bool CheckShardSubProposer(ShardNum, const RoundState&, const SubProposer&) const override { return true; }
};

struct SimNode {
  std::unique_ptr<network::NetFacade> facade;
  network::MemBus::Endpoint* endpoint = nullptr;
  std::unique_ptr<network::MemBusFtNet> net;  // the endpoint with fast-track transits (sync replies)
  std::unique_ptr<MemWorld> mem;
  FakeNodeW node;
  int64_t tag = 0;
  WorldContext ctx;
  bool member = false;
  std::vector<ledger::world::WorldRoundStatePtr> pushed;  // before each push (debug hook)
};

// n members of the world committee and m observers over shards shards; the
// members sign with real validation keys; nothing runs unless the test
// advances the clock.
class WorldSim : public IWorldDebug {
 public:
  static constexpr NetworkTime kSec = 1'000'000'000;

  WorldSim(int members, int observers, ShardNum shards) : committee(members), shards(shards) {
    for (int i = 0; i < members; ++i) {
      sim.weights[committee.addrs[static_cast<size_t>(i)]] = 40;
      sim.members.push_back(committee.addrs[static_cast<size_t>(i)]);
      checkers.keys[committee.addrs[static_cast<size_t>(i)]] = committee.keys[static_cast<size_t>(i)].pk;
      ledgerView.keys[committee.addrs[static_cast<size_t>(i)]] = committee.keys[static_cast<size_t>(i)].pk;
    }
    std::sort(sim.members.begin(), sim.members.end());
    sim.total = 40 * members;
    for (int i = 0; i < members + observers; ++i) nodes.push_back(makeNode(i, i < members));
    channel[0] = 2;
    channel[1] = 0x57;
    std::vector<network::MemBus::Endpoint*> eps;
    for (auto& n : nodes)
      if (n->member) eps.push_back(n->endpoint);
    bus.BindTicket(channel, eps);
    for (auto& n : nodes)
      if (n->member) n->ctx.wcsc.committeeChannelTicket.Ticket = channel;
    Settle();
  }
  ~WorldSim() {
    for (auto& n : nodes)
      if (n) (void)n->facade->CloseNetwork();
  }

  NetworkTime Now() const { return bus.Now(); }
  void Settle() {
    std::vector<network::NetFacade*> fs;
    for (auto& n : nodes)
      if (n) fs.push_back(n->facade.get());
    rstest::SettleBus(bus, fs, 64);
  }
  // One clock tick at every node, then the bus settles.
  void Step(NetworkTime dt) {
    bus.Advance(dt);
    for (auto& n : nodes)
      if (n) (void)n->ctx.OnTimer(Now());
    Settle();
  }
  // Runs until the world round reaches `round` at the first node (bounded).
  void RunUntilRound(RoundNum round) {
    for (int guard = 0; guard < 200000 && nodes[0]->mem->world.GetRound() < round; ++guard) Step(kSec);
  }

  // A node that takes no part: its traffic is lost, over the committee
  // channel too.
  void Silence(size_t i) {
    silent.insert(i);
    std::vector<network::MemBus::Endpoint*> eps;
    for (size_t k = 0; k < nodes.size(); ++k)
      if (nodes[k] && nodes[k]->member && !silent.count(k)) eps.push_back(nodes[k]->endpoint);
    bus.BindTicket(channel, eps);
    nodes[i]->ctx.wcsc.committeeChannelTicket.Ticket = {};
    bus.SetFilter([this](const network::NodeID& from, const network::NodeID& to, const auto&) {
      for (size_t s : silent)
        if (from == rstest::BusNodeID(s) || to == rstest::BusNodeID(s)) return 0;
      return 1;
    });
  }

  // Stops node i: its process ends; its folders (the world view's tables)
  // and its network endpoint stay for Start.
  void Stop(size_t i) {
    Silence(i);
    (void)nodes[i]->facade->CloseNetwork();
    stopped[i] = {nodes[i]->endpoint, nodes[i]->mem->space};
    (void)nodes[i]->endpoint->InitNetwork(nullptr);  // nothing reaches the ended process
    nodes[i].reset();
    Settle();
  }
  // Starts a stopped node again: a new process over its folders; it takes
  // part in the committee channel again. Its clock and chain come from the
  // world sync the caller runs.
  SimNode& Start(size_t i) {
    auto [ep, space] = stopped.at(i);
    stopped.erase(i);
    nodes[i] = makeNode(static_cast<int>(i), i < sim.members.size(), ep, space);
    silent.erase(i);
    std::vector<network::MemBus::Endpoint*> eps;
    for (size_t k = 0; k < nodes.size(); ++k)
      if (nodes[k] && nodes[k]->member && !silent.count(k)) eps.push_back(nodes[k]->endpoint);
    bus.BindTicket(channel, eps);
    for (size_t k = 0; k < nodes.size(); ++k)
      if (nodes[k] && nodes[k]->member && !silent.count(k)) nodes[k]->ctx.wcsc.committeeChannelTicket.Ticket = channel;
    Settle();
    return *nodes[i];
  }

  // The shard's round state of round r (from the one of r - 1), signed by
  // the first `signers` members; with its precommit votes.
  std::shared_ptr<msgNotifyShardRS> MakeNotice(ShardNum shard, RoundNum r, int signers) {
    auto m = std::make_shared<msgNotifyShardRS>();
    m->shard = shard;
    const RoundStatePtr prev = shardChain[shard].at(r - 1);
    auto rs = std::make_shared<RoundState>();
    rs->Core.NextRound = r;
    rs->Core.PrevNextRound = r - 1;
    rs->Core.PrevLink = prev->CalculateLinkHash();
    rs->Core.AcctHash[0] = static_cast<uint8_t>(0x40 + shard);
    rs->Core.AcctHash[1] = static_cast<uint8_t>(r);
    rs->Core.TotalAddedTxCount = prev->Core.TotalAddedTxCount + 1000;
    rs->Core.IncentiveHash = prev->Core.IncentiveHash;
    rs->Proposer = committee.addrs[0];
    types::Bytes msg;
    ledger::roundstate::SerializeRSInfo(msg, rs->Proposer, rs->Core);
    types::Bytes pcMsg = msg;
    pcMsg.push_back(1);
    for (int i = 0; i < signers; ++i) {
      rs->Validators.push_back(vote(i, msg));
      m->pcVotes.push_back(vote(i, pcMsg));
    }
    m->rs = rs;
    m->prevVoter = prev->Validators;
    shardChain[shard][r] = rs;
    return m;
  }
  VoteInfo vote(int member, types::ByteView msg) const {
    VoteInfo v;
    v.Voter = committee.addrs[static_cast<size_t>(member)];
    v.Weight = 40;
    v.Sign = *types::SignByValidationKey(&committee.keys[static_cast<size_t>(member)].sk, msg);
    return v;
  }
  // World votes of the first `signers` members on a core.
  std::vector<VoteInfo> WorldVotes(const WRSCore& core, bool precommit, std::vector<int> signers) const {
    const types::Bytes msg = SerializeWRSInfo(core, precommit);
    std::vector<VoteInfo> out;
    for (int i : signers) out.push_back(vote(i, msg));
    std::sort(out.begin(), out.end(), [](const VoteInfo& a, const VoteInfo& b) { return a.Voter < b.Voter; });
    return out;
  }

  void DebugOnBeforePushWRS(const WorldRoundState&) override {}

  util::testsupport::TempFolder dir{"world-sim"};  // the nodes' world folders
  rstest::GossipOnNodeThread gossip;
  network::MemBus bus{rstest::BusStart};
  rstest::Committee committee;
  ShardNum shards;
  SimCommittee sim;
  SimLedgerView ledgerView;
  SimVoteCheckers checkers;
  network::TicketID channel{};
  std::vector<network::MemBus::Endpoint*> ftEps;  // by node
  network::MemBusFtCounts ftCounts;
  std::vector<std::unique_ptr<SimNode>> nodes;
  std::set<size_t> silent;
  // The stopped nodes' endpoints and folders.
  std::map<size_t, std::pair<network::MemBus::Endpoint*, std::shared_ptr<util::storage::MemStorageSpace>>> stopped;
  // The round states each shard confirmed, by round.
  std::map<ShardNum, std::map<RoundNum, RoundStatePtr>> shardChain;
  // Whether the notices of a round were sent.
  std::set<RoundNum> noticesSent;
  int noticeSigners = 5;

 private:
  // A node; with a kept endpoint and folders, the restart of a stopped one.
  std::unique_ptr<SimNode> makeNode(int i, bool member, network::MemBus::Endpoint* keptEndpoint = nullptr,
                                    std::shared_ptr<util::storage::MemStorageSpace> keptSpace = nullptr) {
    auto s = std::make_unique<SimNode>();
    s->member = member;
    s->tag = i;
    const ShardNum shard = static_cast<ShardNum>(i % shards);
    s->facade = std::make_unique<network::NetFacade>();
    s->facade->Tag = i;
    s->endpoint = keptEndpoint ? keptEndpoint : bus.NewEndpoint();
    if (!keptEndpoint) ftEps.push_back(s->endpoint);
    s->net = std::make_unique<network::MemBusFtNet>(bus, ftEps, ftCounts, s->endpoint, i);
    EXPECT_FALSE(s->facade->Init(s->net.get()));
    s->facade->GetPrecheckInfo([&](network::PrecheckInfo& p) {
      p.TotalShardCount = shards;
      p.LocalShard = shard;
      p.Round = 1;
    });
    s->facade->SetLocalShard(shard, shards);
    EXPECT_FALSE(s->facade->Connect(shard, rstest::BusNodeID(static_cast<size_t>(i)), {}, {}, 0));

    const std::string folder = dir.str() + "/w" + std::to_string(i);
    s->mem = keptSpace ? std::make_unique<MemWorld>(keptSpace, folder) : std::make_unique<MemWorld>(shards, 1, folder);
    ledger::world::WorldInfo& w = s->mem->world;
    w.SetVoteChecker(&checkers);
    w.SetShardVoteChecker(&checkers);
    if (!keptSpace) {
      Address genesis{};
      genesis.fill(0x6e);
      w.SetGenesisAddr(genesis);
      installGenesis(w);
      w.SetZerothRoundStartTime(Now() - 120 * kSec);
    }

    FakeNodeW& n = s->node;
    n.world = &w;
    n.net = s->facade.get();
    n.shard = shard;
    n.debug = this;
    if (member) {
      n.host = committee.addrs[static_cast<size_t>(i)];
      n.hostPublicKey = committee.keys[static_cast<size_t>(i)].pk;
      n.hostSecretKey = &committee.keys[static_cast<size_t>(i)].sk;
    } else {
      Address a{};
      a[0] = 0xb0;
      a[1] = static_cast<uint8_t>(i);
      n.host = a;
    }
    for (size_t k = 0; k < committee.addrs.size(); ++k) n.keys[committee.addrs[k]] = committee.keys[k].pk;
    SimNode* raw = s.get();
    n.roundStartTimeFn = [raw] { return raw->ctx.roundStartTime; };
    n.onSetProposeWLock = [raw](RoundNum r, const std::shared_ptr<const WRSCore>& core) {
      raw->ctx.wcsc.lastProposedWRS = proposedWRSInfo{r, core};
    };
    n.broadcastToWorld = [raw](MsgType id, const network::IMarshal* msg) { return raw->ctx.BroadcastToWorld(id, msg); };
    n.onRoundConsensusStart = [this](RoundNum r) { sendNotices(r); };

    s->ctx.Tag = &s->tag;
    s->ctx.NetworkTimeSource = [this] { return Now(); };
    s->ctx.wcsc.Committee = &sim;
    s->ctx.wcsc.LocalLedger = &ledgerView;
    s->ctx.Init(&n);
    s->ctx.roundStartTime = Now();
    s->ctx.lastTime = Now();
    return s;
  }

  // Round 1 of every shard: a confirmed round state with the epoch's
  // incentive record and the pivot state it announces.
  void installGenesis(ledger::world::WorldInfo& w) {
    for (ShardNum s = 0; s < shards; ++s) {
      if (!shardChain[s].count(1)) {
        ledger::world::ShardPivotState ps;
        ps.round = 1;
        ps.addrs = sim.members;
        auto inc = std::make_shared<ledger::roundstate::IncentiveInfo>();
        inc->Round = 1;
        inc->NewEpoch = 1;
        inc->NewEpochRound = 1;
        inc->EndRound = 1;
        inc->NewEpochShardPivotStateHash = ps.CalculateHash();
        auto rs = std::make_shared<RoundState>();
        rs->Core.NextRound = 1;
        rs->Core.AcctHash[0] = static_cast<uint8_t>(0x10 + s);
        rs->Core.Incentive = inc;
        rs->Core.IncentiveHash = inc->CalculateHash();
        rs->Proposer = committee.addrs[0];
        types::Bytes msg;
        ledger::roundstate::SerializeRSInfo(msg, rs->Proposer, rs->Core);
        for (size_t i = 0; i < std::min<size_t>(5, committee.addrs.size()); ++i)
          rs->Validators.push_back(vote(static_cast<int>(i), msg));
        shardChain[s][1] = rs;
        genesisPivot[s] = ps;
      }
      auto [code, err] = w.PushShardRS(s, *shardChain[s][1], {}, {});
      EXPECT_EQ(code, 1) << err.text();
      EXPECT_FALSE(w.UpdateShardPivotState(s, &genesisPivot[s]));
    }
  }

  // The shards confirm their round states of round r: node s sends the
  // notice of shard s to the world.
  void sendNotices(RoundNum r) {
    if (noticesSent.count(r) || r < 2) return;
    noticesSent.insert(r);
    for (ShardNum s = 0; s < shards; ++s) {
      std::shared_ptr<msgNotifyShardRS> m = MakeNotice(s, r, noticeSigners);
      pendingNotices.push_back({static_cast<size_t>(s), m});
    }
    // Sent from the processing of the tick, after this callback returns.
    for (auto& [i, m] : pendingNotices) {
      if (silent.count(i)) continue;
      (void)nodes[i]->ctx.notifyShardRS(m);
    }
    pendingNotices.clear();
  }

  std::map<ShardNum, ledger::world::ShardPivotState> genesisPivot;
  std::vector<std::pair<size_t, std::shared_ptr<msgNotifyShardRS>>> pendingNotices;
};

}  // namespace qc::node::worldproc::wtest
