// Test helpers of the channel package: wire forms written by hand, test
// connections, and a session manager that records what it is asked.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "network/peerxnet/fast_channel/members.h"
#include "types/codec.h"

namespace qc::network::peerxnet::fast_channel::testing {

// A member list as written on the wire, entries in the given order (repeats
// and DNA 0 kept).
inline Bytes MemberBytes(const std::vector<std::pair<ChMemberID, Bytes>>& members) {
  types::Buffer w;
  (void)types::WriteCount15(w, members.size());
  for (auto& [dna, proof] : members) (void)types::BinaryWrites(w, dna, types::BinData(proof));
  return w.Take();
}

// A connection of `node` (may be none) whose peer id is `peerId` (none: not
// known yet).
inline ConnPtr MakeTestConn(const nodeid::NodeID* peerId, udpx::ICNode* node = nullptr, uint8_t last = 1) {
  static std::atomic<uint32_t> next{100};
  ConnPtr c = udpx::UDPConn::Make(node, peer::UDPAddr{types::Bytes{127, 0, 0, last}, 31000 + static_cast<int>(last)},
                                  next++);
  if (peerId) c->PeerNodeId.store(std::make_shared<const nodeid::NodeID>(*peerId));
  return c;
}

// A session manager that hands out one connection per call and records the
// requests, the closed sessions and the waiting callbacks. Ready sessions
// are the (connection, ticket) pairs in `ready`.
class RecordingSessionMgr : public udpx::ISessionMgr {
 public:
  void CloseSession(const ConnPtr& conn, const nodeid::TicketID* tid) override {
    std::lock_guard<std::mutex> g(mu);
    closed.emplace_back(conn, tid ? *tid : nodeid::TicketID{});
    if (tid) ready.erase({conn.get(), *tid});
  }
  Result<ConnPtr> GetCreateConn2(bool, bool, const peer::Endpoint2& ep, udpx::ConnCallback cb) override {
    ConnPtr c;
    {
      std::lock_guard<std::mutex> g(mu);
      asked.push_back(ep);
      c = conn = MakeTestConn(ep.NodeID ? &*ep.NodeID : nullptr, node, static_cast<uint8_t>(asked.size()));
      if (!answerAtOnce) callbacks.push_back(cb);
    }
    if (answerAtOnce && cb) cb(c, *answerAtOnce);
    return c;
  }
  bool HasSession(const ConnPtr& conn, const nodeid::TicketID* tid, bool) override {
    std::lock_guard<std::mutex> g(mu);
    return tid && ready.count({conn.get(), *tid}) > 0;
  }
  void SetSessionClosedByRemoteCB(const ConnPtr&, const nodeid::TicketID*, udpx::SessionClosedByRemoteCB) override {}

  void MarkReady(const ConnPtr& c, const nodeid::TicketID& tid) {
    std::lock_guard<std::mutex> g(mu);
    ready.insert({c.get(), tid});
  }
  size_t ClosedCount() {
    std::lock_guard<std::mutex> g(mu);
    return closed.size();
  }

  std::mutex mu;
  std::optional<bool> answerAtOnce;
  udpx::ICNode* node = nullptr;
  std::vector<peer::Endpoint2> asked;
  ConnPtr conn;
  std::vector<udpx::ConnCallback> callbacks;
  std::vector<std::pair<ConnPtr, nodeid::TicketID>> closed;
  std::set<std::pair<const udpx::UDPConn*, nodeid::TicketID>> ready;
};

}  // namespace qc::network::peerxnet::fast_channel::testing
