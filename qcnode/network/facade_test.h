// Helpers of the facade tests: facades on an in-memory bus.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <shared_mutex>
#include <vector>

#include "network/membus.h"
#include "network/facadestate.h"
#include "network/netfacade.h"
#include "types/core/switches.h"

namespace qc::network {

// Reaches the facade's private routing and bookkeeping.
struct NetFacadeTestPeer {
  static auto toward(NetFacade& f, bool all, const PeerRef& ex, const Bitset& dest) {
    return f.getPeersTowardShard(all, ex, dest);
  }
  static auto away(NetFacade& f, ShardNum src, const PeerRef& ex) { return f.getPeersAwayFromShard(src, ex); }
  static std::vector<PeerRef> local(NetFacade& f) {
    std::lock_guard g(f.mtxPeers);
    return f.peers;
  }
  static std::vector<PeerRef> external(NetFacade& f) {
    std::lock_guard g(f.mtxPeers);
    return f.externalPeers;
  }
  static int64_t queued(NetFacade& f) { return f.st->eventQ.GetCount(); }
  static TimeDuration channelExpire(NetFacade& f, ChannelKind k) { return f.getChannelExpireTime(k); }
  static int64_t parked(NetFacade& f) { return f.st->suspendedEventQ.GetCount(); }
  static PeerRef getPID(NetFacade& f, const NodeID& id) {
    std::lock_guard g(f.mtxPeers);
    return f.getPID(id);
  }
  // The ids that have a message, peer-message or query handler, and the
  // callback registered for an id (empty where that kind has none).
  static std::vector<MsgType> handledIds(NetFacade& f) {
    std::shared_lock g(f.mtxHandlers);
    std::vector<MsgType> ids;
    for (const auto& [id, h] : f.msgHandlers) ids.push_back(id);
    for (const auto& [id, h] : f.peerMsgHandlers) ids.push_back(id);
    for (const auto& [id, h] : f.queryHandlers) ids.push_back(id);
    return ids;
  }
  static FnOnMessageTicket onMessage(NetFacade& f, MsgType id) {
    std::shared_lock g(f.mtxHandlers);
    auto it = f.msgHandlers.find(id & MSG_ID_MASK);
    return it != f.msgHandlers.end() && it->second ? it->second->onRecv : FnOnMessageTicket{};
  }
  static FnOnPeerMessage onPeerMessage(NetFacade& f, MsgType id) {
    std::shared_lock g(f.mtxHandlers);
    auto it = f.peerMsgHandlers.find(id & MSG_ID_MASK);
    return it != f.peerMsgHandlers.end() && it->second ? it->second->onRecv : FnOnPeerMessage{};
  }
  static FnOnQuery onQuery(NetFacade& f, MsgType id) {
    std::shared_lock g(f.mtxHandlers);
    auto it = f.queryHandlers.find(id & MSG_ID_MASK);
    return it != f.queryHandlers.end() && it->second ? it->second->onQuery : FnOnQuery{};
  }
};

inline constexpr int64_t kMs = 1'000'000;
inline constexpr int64_t kSec = 1'000'000'000;

// A start time well after the time origin (about 7 years).
inline constexpr LocalTime kBusStart = 230'000'000'000'000'000;

inline NodeID TestNodeID(int n) {
  NodeID id{};
  id[0] = static_cast<uint8_t>(n);
  id[1] = static_cast<uint8_t>(n * 7 + 1);
  id[31] = 0x5A;
  return id;
}

// Keeps the gossip pass on the node thread (deterministic) while a test runs.
struct GossipOnNodeThread {
  bool old = types::TF_GOSSIP_IN_THREAD;
  GossipOnNodeThread() { types::TF_GOSSIP_IN_THREAD = false; }
  ~GossipOnNodeThread() { types::TF_GOSSIP_IN_THREAD = old; }
};

struct BusCluster {
  GossipOnNodeThread gossipSwitch;
  MemBus bus{kBusStart};
  std::vector<MemBus::Endpoint*> eps;
  std::vector<std::unique_ptr<NetFacade>> fs;

  // A facade of shard `shard` among `total` shards, connected.
  NetFacade& Add(ShardNum shard, ShardNum total) {
    auto* ep = bus.NewEndpoint();
    auto f = std::make_unique<NetFacade>();
    f->Tag = static_cast<int64_t>(fs.size());
    EXPECT_FALSE(f->Init(ep));
    f->GetPrecheckInfo([&](PrecheckInfo& p) {
      p.TotalShardCount = total;
      p.LocalShard = shard;
    });
    f->SetLocalShard(shard, total - 1);
    EXPECT_FALSE(f->Connect(shard, TestNodeID(static_cast<int>(fs.size()) + 1), {}, {}, 0));
    eps.push_back(ep);
    fs.push_back(std::move(f));
    return *fs.back();
  }
  // A bus endpoint without a facade, with the test's receiver.
  MemBus::Endpoint* AddRaw(IFacadeNetworkReceiver* r, int n, ShardNum shard) {
    auto* ep = bus.NewEndpoint();
    (void)ep->InitNetwork(r);
    EXPECT_FALSE(ep->Connect(shard, TestNodeID(n), {}, {}, 0));
    return ep;
  }
  // Delivers everything and runs one tick of every facade, repeatedly.
  void Settle(int rounds = 4) {
    for (int i = 0; i < rounds; ++i) {
      bus.Pump();
      for (auto& f : fs) (void)f->Process();
      bus.Pump();
    }
  }
  // Moves the clock in steps, settling after each.
  void Run(int64_t total, int64_t step) {
    for (int64_t t = 0; t < total; t += step) {
      bus.Advance(step);
      Settle(1);
    }
  }
};

// A receiver that records what reaches a raw endpoint.
struct RecordingReceiver final : IFacadeNetworkReceiver {
  std::mutex mtx;
  std::vector<std::pair<NodeID, Bytes>> got;
  NetworkTime GetNetworkTime() override { return 0; }
  Error OnPeerConnect(NodeID, ShardNum, const std::string&, int16_t) override { return {}; }
  Error OnPeerDisconnect(NodeID) override { return {}; }
  Error OnReceiveFromPeer(NodeID sender, const Chunk& data) override {
    std::lock_guard g(mtx);
    got.emplace_back(sender, Bytes(data.View().begin(), data.View().end()));
    return {};
  }
  std::vector<MessagePtr> Messages(MsgType id) {
    std::lock_guard g(mtx);
    std::vector<MessagePtr> out;
    for (auto& [s, b] : got) {
      MessagePtr m = decodeMessage(Chunk(b));
      if (m && m->GetID() == id) out.push_back(m);
    }
    return out;
  }
};

inline Chunk Encoded(const MessagePtr& m) {
  DataSlice d = encodeMessage(*m);
  return d.Chunks().front();
}

}  // namespace qc::network
