// Helpers of the protocol tests and benchmarks (no test framework): nodes with facades on the in-memory bus,
// whose network makes fast tracks between two endpoints of the bus.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "network/membus.h"
#include "network/membus_ftnet_test.h"
#include "network/netfacade.h"
#include "network/protocol/fasttrack.h"
#include "types/core/switches.h"

namespace qc::network::protocol::testing {

inline constexpr int64_t kMs = 1'000'000;
inline constexpr int64_t kSec = 1'000'000'000;
inline constexpr network::LocalTime kStart = 230'000'000'000'000'000;

// Only the low byte of n counts: 1 gives bytes 1 and 8, while 257 gives the same id as 1.
inline network::NodeID PtNodeID(int n) {
  network::NodeID id{};
  id[0] = static_cast<uint8_t>(n);
  id[1] = static_cast<uint8_t>(n * 7 + 1);
  id[31] = 0x5A;
  return id;
}

// Sets a feature switch for the scope of a test.
struct PtSwitch {
  // A reference, so the switch must outlive this guard.
  bool& sw;
  bool old;
  PtSwitch(bool& s, bool v) : sw(s), old(s) { sw = v; }
  ~PtSwitch() { sw = old; }
};

using PtNet = network::MemBusFtNet;

// Members are destroyed in reverse order, so the facade goes before the network whose raw pointer
// it was given.
struct PtNode {
  std::unique_ptr<PtNet> net;
  std::unique_ptr<NetFacade> f;
  types::VKeyPair keys;
};

struct PtGossip {
  bool old = types::TF_GOSSIP_IN_THREAD;
  PtGossip() { types::TF_GOSSIP_IN_THREAD = false; }
  ~PtGossip() { types::TF_GOSSIP_IN_THREAD = old; }
};

struct PtCluster {
  // Declared first: the switch is off before the bus and nodes exist and is restored after they
  // are gone.
  PtGossip gossip;
  network::MemBus bus{kStart};
  std::vector<network::MemBus::Endpoint*> eps;
  std::vector<std::unique_ptr<PtNode>> nodes;
  network::MemBusFtCounts ftCounts;

  // The returned reference survives later calls, since the vector holds pointers and growing it
  // does not move the nodes.
  PtNode& Add(ShardNum shard = 0, ShardNum total = 1) {
    auto* ep = bus.NewEndpoint();
    auto n = std::make_unique<PtNode>();
    // Taken before the push: the first node gets index and Tag 0, but PtNodeID(1).
    const int idx = static_cast<int>(nodes.size());
    n->net = std::make_unique<PtNet>(bus, eps, ftCounts, ep, idx);
    n->f = std::make_unique<NetFacade>();
    n->f->Tag = idx;
    (void)n->f->Init(n->net.get());
    n->f->GetPrecheckInfo([&](network::PrecheckInfo& p) {
      p.TotalShardCount = total;
      p.LocalShard = shard;
    });
    n->f->SetLocalShard(shard, total - 1);
    (void)n->f->Connect(shard, PtNodeID(idx + 1), {}, {}, 0);
    auto k = types::GenerateValidationKey(nullptr);
    // If key generation fails, the node is still added, with default keys.
    if (k.ok()) n->keys = *k;
    eps.push_back(ep);
    nodes.push_back(std::move(n));
    return *nodes.back();
  }
  NetFacade& F(size_t i) { return *nodes[i]->f; }
  // The second pump comes after the facades ran, for what they just sent; answers to that may need
  // another round, hence several by default.
  void Settle(int rounds = 4) {
    for (int i = 0; i < rounds; ++i) {
      bus.Pump();
      for (auto& n : nodes) (void)n->f->Process();
      bus.Pump();
    }
  }
  // step must be positive or the loop never ends. Time moves in whole steps: total 25 with step 10
  // advances 30.
  void Run(int64_t total, int64_t step) {
    for (int64_t t = 0; t < total; t += step) {
      bus.Advance(step);
      Settle(1);
    }
  }
};

// A query record of the tests: the requester's key, then a body.
struct PtQuery final : network::IMarshal {
  types::VPublicKey caller{};
  Bytes body;
  Error Marshal(types::Writer& w) const override {
    if (Error err = w.Write(caller.Bytes())) return err;
    return types::BinaryWriteByteSlice(w, body);
  }
  // Reads in the order Marshal writes. If the body fails, caller is already overwritten.
  Error Unmarshal(types::ByteReader& r) {
    if (Error err = types::ReadFull(r, caller)) return err;
    return types::BinaryReadByteSlice(r, body);
  }
};

}  // namespace qc::network::protocol::testing
