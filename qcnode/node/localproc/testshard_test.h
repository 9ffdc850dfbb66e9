// An in-process shard for the tests of the local context and of the work
// built on it: N nodes, each with a network facade on one in-memory bus, a
// world view and a held-account chain (tables in memory), a local ledger
// over LevelDB in a temporary folder, the scripted node (lctest::FakeNodeL)
// and its LocalContext. The bus clock is the network time of every node (each may
// get a skew of its own); nothing runs unless the test pumps the bus.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/world/worldinfo.h"
#include "network/membus.h"
#include "network/membus_ftnet_test.h"
#include "node/localproc/localproc.h"
#include "node/localproc/nodelfake_test.h"
#include "node/localproc/consensus/rsfakes_test.h"
#include "types/core/flexkey.h"
#include "types/tx/tx.h"
#include "types/tx/txbody.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/storage/memstorage.h"

namespace qc::node::localproc::lctest {

using FtCounts = network::MemBusFtCounts;
using FtBusNet = network::MemBusFtNet;

// Signs the transaction with the owner's key.
inline void SignWithOwner(const types::FlexKeyPair& owner, types::TxData& tx) {
  tx.ClearHashCache();
  const types::Digest h = *types::calculateTxHash(tx, false);
  if (types::FlexSignature* sig = tx.GetSignature()) *sig = *owner.sk.Sign(h);
  tx.ClearHashCache();
}

// An account of the ledger switched on at `on` whose chain begins with its
// opening of `round`, which names `host` and, with an owner, carries the
// owner's key and is signed by it. Gives the opening.
inline types::TxPtr OpenAccountWithHost(ledger::Ledger& l, const Address& addr, RoundNum on, RoundNum round,
                                        const Address& host, int64_t balance,
                                        const types::FlexKeyPair* owner = nullptr) {
  ledger::testing::OpenTestAccount(l, addr, on);
  auto open = std::make_shared<types::TxOpenAccount>();
  open->Type = types::TX_OPEN_ACCOUNT;
  open->Round = round;
  open->Addr = addr;
  open->Host = host;
  open->Balance = types::CurrencyFromI64(balance);
  if (owner) {
    open->Key = owner->pk;
    SignWithOwner(*owner, *open);
  }
  ledger::testing::AppendTestTx(l, addr, open);
  return open;
}

struct ShardNode {
  // Members in this order so that the context goes first and the facade
  // (and the fast-track network it uses) last.
  std::unique_ptr<FtBusNet> ftNet;  // with fast tracks only; outlives the facade
  std::unique_ptr<network::NetFacade> facade;
  network::MemBus::Endpoint* endpoint = nullptr;
  int64_t tag = 0;
  // The world view and the held-account chain keep their tables in memory;
  // the ledgers are on LevelDB.
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  ledger::world::WorldInfo world;
  ledger::HoldTxChain hold;
  std::unique_ptr<FakeNodeL> node;
  std::unique_ptr<LocalContext> ctx;
};

class TestShard {
 public:
  // n nodes (members of the committee of n), shard 0 of one shard, at
  // round 1 with the genesis round state. initContexts false leaves Init of
  // the contexts to the test.
  // fastTracks: the nodes' networks carry fast tracks (sync requests).
  explicit TestShard(int n, bool initContexts = true, bool fastTracks = false)
      : committee(n), genesis(committee), withFastTracks(fastTracks) {
    ledger::store::EnableStorage(true);
    for (int i = 0; i < n; ++i) nodes.push_back(makeNode(i));
    if (initContexts)
      for (auto& s : nodes) InitContext(*s);
    Settle();
  }
  ~TestShard() {
    for (auto& s : nodes) s->ctx.reset();
    for (auto& s : nodes) (void)s->facade->CloseNetwork();
  }
  TestShard(const TestShard&) = delete;
  TestShard& operator=(const TestShard&) = delete;

  void InitContext(ShardNode& s) {
    s.ctx->Tag = &s.tag;
    s.ctx->Init(s.node.get());
  }

  size_t Size() const { return nodes.size(); }
  ShardNode& At(size_t i) { return *nodes[i]; }
  FakeNodeL& Node(size_t i) { return *nodes[i]->node; }
  LocalContext& Ctx(size_t i) { return *nodes[i]->ctx; }
  network::NetFacade& Facade(size_t i) { return *nodes[i]->facade; }

  // ---- time ----
  types::NetworkTime Now() { return nodes[0]->facade->GetNetworkTime(); }
  void Advance(int64_t ns) { bus.Advance(ns); }
  void SetClockSkew(size_t i, int64_t ns) { nodes[i]->endpoint->SetClockSkew(ns); }

  // Pumps the bus and lets every facade process until nothing is queued.
  void Settle(int maxPasses = 64) {
    std::vector<network::NetFacade*> fs;
    for (auto& s : nodes) fs.push_back(s->facade.get());
    consensus::rstest::SettleBus(bus, fs, maxPasses);
  }
  // Advances the clock a second at a time, settling after each, for secs
  // seconds or until done() holds.
  template <class Done>
  bool RunFor(int64_t secs, Done done) {
    for (int64_t t = 0; t < secs; ++t) {
      if (done()) return true;
      bus.Advance(consensus::rstest::BusSecond);
      Settle();
    }
    return done();
  }

  // A node that takes no part: its traffic is lost and it starts nothing.
  void Silence(size_t i) {
    silent.insert(i);
    bus.SetFilter([this](const network::NodeID& from, const network::NodeID& to, const auto&) {
      for (size_t s : silent)
        if (from == consensus::rstest::BusNodeID(s) || to == consensus::rstest::BusNodeID(s)) return 0;
      return 1;
    });
  }

  // Splits the nodes into two shards: those before firstOfShard1 in shard
  // 0, the others in shard 1, each with a world of two shards and its
  // ledger of its node's shard.
  void SplitInTwo(size_t firstOfShard1) {
    for (size_t i = 0; i < nodes.size(); ++i) {
      const ShardNum s = i < firstOfShard1 ? 0 : 1;
      ShardNode& n = *nodes[i];
      n.facade->GetPrecheckInfo([s](network::PrecheckInfo& p) {
        p.TotalShardCount = 2;
        p.LocalShard = s;
      });
      n.facade->SetLocalShard(s, 1);
      const std::vector<ledger::store::ShardBaseInfo> base{ledger::store::ShardBaseInfo{}};
      EXPECT_FALSE(n.world.InitShards(2, 2, &base));
      n.node->shard = s;
      n.node->local->SetShard(s);
    }
    Settle();
  }

  // ---- rounds ----
  bool AllWrote(RoundNum r) const {
    for (size_t i = 0; i < nodes.size(); ++i)
      if (!silent.count(i) && !nodes[i]->node->chain.count(r)) return false;
    return true;
  }
  // Enters the round at every node through the round hook, starts its
  // agreement 40 s into the round through the consensus hook, and runs the
  // clock until every taking part wrote the round state (bounded).
  bool RunRound(RoundNum r, int64_t limitSecs = 120) {
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (silent.count(i)) continue;
      ShardNode& s = *nodes[i];
      s.node->round = r;
      s.node->roundStart = s.facade->GetNetworkTime() - 40 * consensus::rstest::BusSecond;
      s.world.SetRound(r);
      EXPECT_FALSE(s.ctx->OnChangeRound(r)) << "node " << i;
      (void)s.ctx->StartRSConsensus(r);
    }
    Settle();
    const bool done = RunFor(limitSecs, [&] { return AllWrote(r); });
    // Let the round's timers end before the next one.
    RunFor(30, [] { return false; });
    return done;
  }
  // Every taking part wrote the same round state of the round, linked to
  // the previous one and confirmed by more than two thirds of the weight.
  void ExpectAgreement(RoundNum r) {
    std::optional<Digest> hash;
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (silent.count(i)) continue;
      FakeNodeL& n = *nodes[i]->node;
      auto it = n.chain.find(r);
      ASSERT_NE(it, n.chain.end()) << "node " << i << " round " << r;
      const RoundState& rs = *it->second;
      if (!hash) hash = rs.CalculateHash();
      EXPECT_EQ(rs.CalculateHash(), *hash) << "node " << i << " round " << r;
      int64_t w = 0;
      for (const VoteInfo& v : rs.Validators) w += v.Weight;
      EXPECT_GT(w, consensus::RS_PREV_VOTES_MIN_EXCLUSIVE) << "node " << i;
      EXPECT_EQ(rs.Core.PrevNextRound, r - 1);
      auto prev = n.chain.find(r - 1);
      if (prev != n.chain.end()) {
        EXPECT_EQ(rs.Core.PrevLink, prev->second->CalculateLinkHash()) << "node " << i;
      }
      ASSERT_FALSE(n.confirmed.empty());
      EXPECT_EQ(n.confirmed.back(), r);
    }
  }

  consensus::rstest::GossipOnNodeThread gossip;
  network::MemBus bus{consensus::rstest::BusStart};
  consensus::rstest::Committee committee;
  consensus::rstest::Genesis genesis;
  TempFolder dir;
  std::vector<std::unique_ptr<ShardNode>> nodes;
  std::set<size_t> silent;
  bool withFastTracks = false;
  std::vector<network::MemBus::Endpoint*> endpoints;
  FtCounts ftCounts;

 private:
  std::unique_ptr<ShardNode> makeNode(int i) {
    auto s = std::make_unique<ShardNode>();
    const std::string folder = dir.path + "/n" + std::to_string(i);
    s->tag = i;
    s->facade = std::make_unique<network::NetFacade>();
    s->facade->Tag = i;
    s->endpoint = bus.NewEndpoint();
    endpoints.push_back(s->endpoint);
    if (withFastTracks) {
      s->ftNet = std::make_unique<FtBusNet>(bus, endpoints, ftCounts, s->endpoint, i);
      EXPECT_FALSE(s->facade->Init(s->ftNet.get()));
    } else {
      EXPECT_FALSE(s->facade->Init(s->endpoint));
    }
    s->facade->GetPrecheckInfo([](network::PrecheckInfo& p) {
      p.TotalShardCount = 1;
      p.LocalShard = 0;
    });
    s->facade->SetLocalShard(0, 0);
    EXPECT_FALSE(s->facade->Connect(0, consensus::rstest::BusNodeID(static_cast<size_t>(i)), {}, {}, 0));

    auto tagPtr = std::make_shared<const int64_t>(i);
    s->world.Tag = tagPtr;
    s->world.Init();
    EXPECT_FALSE(s->world.SetStorage(s->space->Factory(), folder + "/w", false));
    s->world.SetStorageWritable(true);
    EXPECT_FALSE(s->world.InitShards(1, 1, nullptr));
    s->world.SetRound(1);
    s->hold.Tag = tagPtr;
    s->hold.Init(types::DummyEventProc);
    EXPECT_FALSE(s->hold.SetStorage(s->space->Factory(), folder + "/hold", false));
    s->hold.SetStorageWritable(true);
    s->hold.SetLocalShard(0);

    s->node = std::make_unique<FakeNodeL>(committee, i);
    FakeNodeL& n = *s->node;
    n.net = s->facade.get();
    n.shard = 0;
    n.round = 1;
    n.chain[1] = std::make_shared<RoundState>(*genesis.rs);
    n.epoch.incentives.push_back(genesis.incentive);
    n.view = genesis.view;
    n.dbFolder = folder;
    n.world = &s->world;
    n.hold = &s->hold;
    n.holdList = {committee.addrs[static_cast<size_t>(i)]};
    Result<LedgerPtr> l = n.MakeLedger("/l", false);
    EXPECT_TRUE(l.ok()) << l.error().text();
    if (l.ok()) n.local = *l;
    n.madeLedgers.clear();
    n.calls.clear();
    s->ctx = std::make_unique<LocalContext>();
    return s;
  }
};

}  // namespace qc::node::localproc::lctest
