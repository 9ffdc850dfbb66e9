// A network of the in-memory bus with fast tracks, for tests: the request
// data names the requester's endpoint index; a transit is a ticket that the
// bus binds to both ends.
#pragma once

#include <cstdint>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "network/membus.h"

namespace qc::network {

// What the fast-track endpoints of one bus have done together.
struct MemBusFtCounts {
  uint64_t serial = 0;  // tickets made
  int transits = 0;     // transits prepared at arrival
  int binds = 0;        // transits bound at departure
};

// A peer table for tests: its own record is set by the test, and every
// record handed to Update is kept in order.
class MemBusProber final : public IProber {
 public:
  explicit MemBusProber(netsub::prober::peer::Peer self = {}) : self_(std::move(self)) {}
  void ClearBannedAlives(ShardNum) override {}
  uint16_t Update(netsub::prober::peer::Peer p) override {
    std::lock_guard g(mu_);
    updates_.push_back(std::move(p));
    return 0;
  }
  netsub::prober::peer::Peer Self() override {
    std::lock_guard g(mu_);
    return self_;
  }
  std::vector<netsub::prober::peer::Peer> Updates() const {
    std::lock_guard g(mu_);
    return updates_;
  }

 private:
  mutable std::mutex mu_;
  netsub::prober::peer::Peer self_;
  std::vector<netsub::prober::peer::Peer> updates_;
};

class MemBusFtNet final : public INetwork {
 public:
  MemBusFtNet(MemBus& bus, std::vector<MemBus::Endpoint*>& eps, MemBusFtCounts& shared, MemBus::Endpoint* ep, int idx)
      : bus_(bus), eps_(eps), shared_(shared), ep_(ep), idx_(idx) {}
  Error InitNetwork(IFacadeNetworkReceiver* r) override { return ep_->InitNetwork(r); }
  LocalTime GetLocalTime() override { return ep_->GetLocalTime(); }
  uint32_t GetNetworkID() override { return ep_->GetNetworkID(); }
  // None unless the test sets one.
  IProber* GetProber() override { return prober; }
  IProber* prober = nullptr;
  Error EnterShard(ShardNum s, ShardNum m) override { return ep_->EnterShard(s, m); }
  Error Connect(ShardNum s, const NodeID& id, const Bytes& pk, const Bytes& sk, int16_t t) override {
    return ep_->Connect(s, id, pk, sk, t);
  }
  Error SendToPeer(const NodeID& t, bool imm, const std::vector<DataSlice>& m) override {
    return ep_->SendToPeer(t, imm, m);
  }
  Error CloseNetwork() override { return ep_->CloseNetwork(); }
  INetDebug* GetIDebug() override { return ep_->GetIDebug(); }
  int16_t GetTnsBaseClass() override { return ep_->GetTnsBaseClass(); }
  Result<RequestData> MakeRequestDataAtDeparture() override { return RequestData{0x52, static_cast<uint8_t>(idx_)}; }
  std::tuple<TicketID, bool, Error> PrepareTransitAtArrival(const RequestData& req,
                                                            FnAsyncOnTransitReady cb) override {
    if (req.size() != 2 || req[0] != 0x52 || req[1] >= eps_.size())
      return {TicketID{}, false, Error::Text("bad request data")};
    const int from = req[1];
    if (from == idx_) return {TicketID{}, true, Error::Text("self call")};
    if (failNow) return {TicketID{}, false, Error::Text("no transit")};
    TicketID t{};
    t[0] = 1;  // a fast-track ticket (bit 1 would make it a channel)
    const uint64_t s = ++shared_.serial;
    for (int i = 0; i < 8; ++i) t[1 + i] = static_cast<uint8_t>(s >> (8 * i));
    t[31] = static_cast<uint8_t>(idx_);
    ++transits;
    ++shared_.transits;
    if (failLater) {
      cb(false, TicketID{}, {}, Error::Text("transit failed"));
      return {TicketID{}, false, Error{}};
    }
    bus_.BindTicket(t, {eps_[static_cast<size_t>(idx_)], eps_[static_cast<size_t>(from)]});
    cb(false, t, EndpointData{0xEE, static_cast<uint8_t>(idx_)}, Error{});
    return {t, false, Error{}};
  }
  Error BindTransitAtDeparture(const TicketID&, const EndpointData&) override {
    ++binds;
    ++shared_.binds;
    return {};
  }
  Error SendByTicket(const TicketID& t, const DataSlice& m) override { return ep_->SendByTicket(t, m); }

  // This endpoint's own counts.
  int transits = 0;
  int binds = 0;
  // Fails the next transit preparations: at once, or in the callback.
  bool failNow = false;
  bool failLater = false;

 private:
  MemBus& bus_;
  std::vector<MemBus::Endpoint*>& eps_;
  MemBusFtCounts& shared_;
  MemBus::Endpoint* ep_;
  int idx_;
};

}  // namespace qc::network
