// Helpers of the protocol tests and benchmarks (no test framework): nodes with facades on the in-memory bus,
// whose network makes fast tracks between two endpoints of the bus.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "network/membus.h"
#include "network/netfacade.h"
#include "node/protocol/fasttrack.h"
#include "types/switches.h"

namespace qc::node::protocol::testing {

inline constexpr int64_t kMs = 1'000'000;
inline constexpr int64_t kSec = 1'000'000'000;
inline constexpr network::LocalTime kStart = 230'000'000'000'000'000;

inline network::NodeID PtNodeID(int n) {
  network::NodeID id{};
  id[0] = static_cast<uint8_t>(n);
  id[1] = static_cast<uint8_t>(n * 7 + 1);
  id[31] = 0x5A;
  return id;
}

struct PtCluster;

// Sets a feature switch for the scope of a test.
struct PtSwitch {
  bool& sw;
  bool old;
  PtSwitch(bool& s, bool v) : sw(s), old(s) { sw = v; }
  ~PtSwitch() { sw = old; }
};

// One endpoint of the bus with fast tracks: the request data names the
// requester's index; a transit is a ticket that the bus binds to both ends.
class PtNet final : public network::INetwork {
 public:
  PtNet(PtCluster* c, network::MemBus::Endpoint* ep, int idx) : c_(c), ep_(ep), idx_(idx) {}
  Error InitNetwork(network::IFacadeNetworkReceiver* r) override { return ep_->InitNetwork(r); }
  network::LocalTime GetLocalTime() override { return ep_->GetLocalTime(); }
  uint32_t GetNetworkID() override { return ep_->GetNetworkID(); }
  network::IProber* GetProber() override { return nullptr; }
  Error EnterShard(ShardNum s, ShardNum m) override { return ep_->EnterShard(s, m); }
  Error Connect(ShardNum s, const network::NodeID& id, const Bytes& pk, const Bytes& sk, int16_t t) override {
    return ep_->Connect(s, id, pk, sk, t);
  }
  Error SendToPeer(const network::NodeID& t, bool imm, const std::vector<network::DataSlice>& m) override {
    return ep_->SendToPeer(t, imm, m);
  }
  Error CloseNetwork() override { return ep_->CloseNetwork(); }
  network::INetDebug* GetIDebug() override { return ep_->GetIDebug(); }
  int16_t GetTnsBaseClass() override { return ep_->GetTnsBaseClass(); }
  Result<network::RequestData> MakeRequestDataAtDeparture() override {
    return network::RequestData{0x52, static_cast<uint8_t>(idx_)};
  }
  std::tuple<TicketID, bool, Error> PrepareTransitAtArrival(const network::RequestData& req,
                                                            network::FnAsyncOnTransitReady cb) override;
  Error BindTransitAtDeparture(const TicketID& t, const network::EndpointData&) override {
    ++binds;
    (void)t;
    return {};
  }
  Error SendByTicket(const TicketID& t, const network::DataSlice& m) override { return ep_->SendByTicket(t, m); }

  int binds = 0;
  int transits = 0;
  // Fails the next transit preparations: at once, or in the callback.
  bool failNow = false;
  bool failLater = false;

 private:
  PtCluster* c_;
  network::MemBus::Endpoint* ep_;
  int idx_;
};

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
  PtGossip gossip;
  network::MemBus bus{kStart};
  std::vector<network::MemBus::Endpoint*> eps;
  std::vector<std::unique_ptr<PtNode>> nodes;
  uint64_t ticketSerial = 0;

  PtNode& Add(ShardNum shard = 0, ShardNum total = 1) {
    auto* ep = bus.NewEndpoint();
    auto n = std::make_unique<PtNode>();
    const int idx = static_cast<int>(nodes.size());
    n->net = std::make_unique<PtNet>(this, ep, idx);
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
    if (k.ok()) n->keys = *k;
    eps.push_back(ep);
    nodes.push_back(std::move(n));
    return *nodes.back();
  }
  NetFacade& F(size_t i) { return *nodes[i]->f; }
  void Settle(int rounds = 4) {
    for (int i = 0; i < rounds; ++i) {
      bus.Pump();
      for (auto& n : nodes) (void)n->f->Process();
      bus.Pump();
    }
  }
  void Run(int64_t total, int64_t step) {
    for (int64_t t = 0; t < total; t += step) {
      bus.Advance(step);
      Settle(1);
    }
  }
};

inline std::tuple<TicketID, bool, Error> PtNet::PrepareTransitAtArrival(const network::RequestData& req,
                                                                         network::FnAsyncOnTransitReady cb) {
  if (req.size() != 2 || req[0] != 0x52) return {TicketID{}, false, Error::Text("bad request data")};
  const int from = req[1];
  if (from == idx_) return {TicketID{}, true, Error::Text("self call")};
  if (failNow) return {TicketID{}, false, Error::Text("no transit")};
  TicketID t{};
  t[0] = 1;
  const uint64_t s = ++c_->ticketSerial;
  for (int i = 0; i < 8; ++i) t[1 + i] = static_cast<uint8_t>(s >> (8 * i));
  t[31] = static_cast<uint8_t>(idx_);
  ++transits;
  if (failLater) {
    cb(false, TicketID{}, {}, Error::Text("transit failed"));
    return {TicketID{}, false, Error{}};
  }
  c_->bus.BindTicket(t, {c_->eps[idx_], c_->eps[from]});
  cb(false, t, network::EndpointData{0xEE, static_cast<uint8_t>(idx_)}, Error{});
  return {t, false, Error{}};
}

// A query record of the tests: the requester's key, then a body.
struct PtQuery final : network::IMarshal {
  types::VPublicKey caller{};
  Bytes body;
  Error Marshal(types::Writer& w) const override {
    if (Error err = w.Write(caller.Bytes())) return err;
    return types::BinaryWriteByteSlice(w, body);
  }
  Error Unmarshal(types::ByteReader& r) {
    if (Error err = types::ReadFull(r, caller)) return err;
    return types::BinaryReadByteSlice(r, body);
  }
};

}  // namespace qc::node::protocol::testing
