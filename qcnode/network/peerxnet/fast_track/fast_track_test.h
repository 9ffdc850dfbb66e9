// Test helpers of the fast tracks: a node view with its own track, session
// manager double and clock, and connections with authenticated peer ids.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "network/peerxnet/fast_track/fast_track.h"

namespace qc::network::peerxnet::fast_track::testing {

inline NodeID NodeOf(uint8_t b) {
  NodeID id{};
  id.fill(b);
  return id;
}
inline netsub::nodeid::TicketID FastTicket(uint8_t n) {
  netsub::nodeid::TicketID t{};
  t[0] = 1;
  t[1] = n;
  return t;
}

// A session manager that records closed sessions and makes connections
// (when allowed) whose peer is the endpoint's node.
class RecordingSessionMgr final : public udpx::ISessionMgr {
 public:
  explicit RecordingSessionMgr(udpx::ICNode* owner) : owner_(owner) {}
  void CloseSession(const ConnPtr& conn, const netsub::nodeid::TicketID* tid) override {
    std::lock_guard g(mu);
    closed.emplace_back(conn, tid ? *tid : netsub::nodeid::TicketID{});
  }
  Result<ConnPtr> GetCreateConn2(bool, bool, const Endpoint2& ep, udpx::ConnCallback) override {
    std::lock_guard g(mu);
    if (!makeConns || !ep.NodeID) return Error::Text("Couldn't create a connection");
    auto it = made.find(*ep.NodeID);
    if (it != made.end()) return it->second;
    ConnPtr c = udpx::UDPConn::Make(owner_, netsub::prober::peer::UDPAddr{types::Bytes{127, 0, 0, 9}, 9000}, 77);
    c->PeerNodeId.store(std::make_shared<const NodeID>(peerOverride.value_or(*ep.NodeID)));
    made[*ep.NodeID] = c;
    return c;
  }
  bool HasSession(const ConnPtr&, const netsub::nodeid::TicketID*, bool) override { return false; }
  void SetSessionClosedByRemoteCB(const ConnPtr&, const netsub::nodeid::TicketID*,
                                  udpx::SessionClosedByRemoteCB) override {}
  std::mutex mu;
  bool makeConns = false;
  // The authenticated peer the made connections turn out to have.
  std::optional<NodeID> peerOverride;
  std::map<NodeID, ConnPtr> made;
  std::vector<std::pair<ConnPtr, netsub::nodeid::TicketID>> closed;

 private:
  udpx::ICNode* owner_;
};

class TrackNode final : public ICNode, public udpx::ICNode {
 public:
  explicit TrackNode(uint8_t idByte) : id(NodeOf(idByte)), mgr(this), protocol() {
    self.ID = id;
    self.NodeID = id;
    self.Endpoint.IP = "127.0.0.1";
    self.Endpoint.Port = 7000 + idByte;
  }
  udpx::ISessionMgr* GetISessionMgr() override { return &mgr; }
  NodeID GetNodeID() const override { return id; }
  std::shared_ptr<netsub::prober::Prober> GetProber() const override { return nullptr; }
  protocolback::Protocolback& ProtocolCB() override { return protocol; }
  netsub::prober::peer::Peer Self() const override { return self; }
  std::string String() const override { return "track node"; }
  TripTrack* TicketTracks() override { return &tracks; }
  void SignalSenders() override {}

  // A connection of this node to `peer` (authenticated as that id).
  ConnPtr ConnTo(uint8_t peer, uint8_t last = 0) {
    ConnPtr c = udpx::UDPConn::Make(this, netsub::prober::peer::UDPAddr{types::Bytes{127, 0, 0, last ? last : peer},
                                                                        8000 + peer},
                                    1000u + peer);
    c->PeerNodeId.store(std::make_shared<const NodeID>(NodeOf(peer)));
    return c;
  }

  NodeID id;
  netsub::prober::peer::Peer self;
  RecordingSessionMgr mgr;
  protocolback::Protocolback protocol;
  TripTrack tracks;
};

// Replaces the wall clock (and with it the node clock) for one test.
class FakeClock {
 public:
  FakeClock() : prev_(types::GetNow) {
    now() = types::WallTime(std::chrono::hours(24 * 365 * 50));
    types::GetNow = [] { return now(); };
  }
  ~FakeClock() { types::GetNow = prev_; }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
  void Advance(std::chrono::nanoseconds d) { now() += std::chrono::duration_cast<types::WallClock::duration>(d); }

 private:
  static types::WallTime& now() {
    static types::WallTime t;
    return t;
  }
  types::WallTime (*prev_)();
};

}  // namespace qc::network::peerxnet::fast_track::testing
