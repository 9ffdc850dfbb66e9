// Test helpers of the channel package: wire forms written by hand, test
// connections, and a session manager that records what it is asked.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "network/peerxnet/fast_channel/health.h"
#include "network/peerxnet/fast_channel/members.h"
#include "network/peerxnet/msgx/msgx.h"
#include "types/core/codec.h"
#include "types/core/round.h"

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


// The node clock stopped at a settable time while the object lives.
class FakeChannelClock {
 public:
  explicit FakeChannelClock(types::LocalTime start = 1'000'000'000'000) {
    now().store(start);
    saved_ = types::GetNow;
    types::GetNow = [] { return types::TIME_ORIGIN + std::chrono::nanoseconds(now().load()); };
  }
  ~FakeChannelClock() { types::GetNow = saved_; }
  void Advance(int64_t ns) { now().fetch_add(ns); }
  types::LocalTime Now() const { return now().load(); }

 private:
  static std::atomic<types::LocalTime>& now() {
    static std::atomic<types::LocalTime> t{0};
    return t;
  }
  types::WallTime (*saved_)() = nullptr;
};

// A verifier: a proof passes when it is not empty and does not start with
// 0xBA, or when `rule` (if set) says so. Checks that may not run on the
// caller's thread wait in a queue until RunQueued.
class FakeVerifier : public IChannelReceiver {
 public:
  void OnVerifyChannelMember(bool inCallThread, ChannelKind, const nodeid::TicketID&, ChMemberID dna,
                             const Bytes& proof, std::function<void(bool)> answer, const Bytes& env) override {
    calls++;
    bool ok = rule ? rule(dna, proof, env) : (!proof.empty() && proof[0] != 0xBA);
    if (inCallThread && !deferAll) {
      answer(ok);
      return;
    }
    std::lock_guard<std::mutex> g(mu);
    queued.emplace_back([answer, ok] { answer(ok); });
  }
  size_t RunQueued() {
    std::deque<std::function<void()>> run;
    {
      std::lock_guard<std::mutex> g(mu);
      run.swap(queued);
    }
    for (auto& f : run) f();
    return run.size();
  }
  std::function<bool(ChMemberID, const Bytes&, const Bytes&)> rule;
  bool deferAll = false;
  std::atomic<int> calls{0};
  std::mutex mu;
  std::deque<std::function<void()>> queued;
};

// A node for channels: its keys, a recording session manager whose
// connections queue their sends on this node, request callbacks, the channel
// map and a verifier.
class FakeChannelNode : public ICNode, public udpx::ICNode {
 public:
  FakeChannelNode() {
    auto k = nodeid::NewNodeID();
    if (k.ok()) keys = *k;
    mgr.node = this;
  }
  ~FakeChannelNode() override {
    cb.Clear();
    udpx::RemoveQBC(keys.id.AsBinStr());
  }
  nodeid::NodeID GetNodeID() const override { return keys.id; }
  udpx::ISessionMgr* GetISessionMgr() override { return &mgr; }
  IChannelReceiver* ChannelReceiver() override { return &verifier; }
  protocolback::Protocolback& ProtocolCB() override { return cb; }
  TripChannel& ChannelMap() override { return map; }
  peer::Peer Self() const override {
    peer::Peer p;
    p.ID = keys.id;
    return p;
  }
  void SignalSenders() override {}
  std::string String() const override { return "channel test node"; }

  // The messages sent on this node's connections since the last call, with
  // the connection each went out on.
  std::vector<std::pair<ConnPtr, msgx::Msg>> SentWithConn() {
    std::vector<std::pair<ConnPtr, msgx::Msg>> out;
    while (auto p = udpx::Pop(keys.id.AsBinStr())) {
      if (!p->Msg) continue;
      auto enc = msgx::EncryptMsg(*p->Msg, nullptr);
      if (!enc.ok()) continue;
      auto m = msgx::MsgIn(enc->Bytes(), nullptr, nodeid::NodeID{});
      if (m.ok()) out.emplace_back(p->UDPConn, *m);
    }
    return out;
  }
  std::vector<msgx::Msg> Sent() {
    std::vector<msgx::Msg> out;
    for (auto& [c, m] : SentWithConn()) out.push_back(std::move(m));
    return out;
  }

  nodeid::NodeKeys keys;
  RecordingSessionMgr mgr;
  protocolback::Protocolback cb;
  TripChannel map;
  FakeVerifier verifier;
};

// A channel ticket for tests.
inline nodeid::TicketID TestChannelTicket(uint8_t seed) {
  auto t = nodeid::NewTicketID(Bytes{seed, 0x5e}, true);
  return t.ok() ? *t : nodeid::TicketID{};
}

// A node id whose DNA in the ticket has the given top `bits` bits.
inline std::pair<nodeid::NodeID, ChMemberID> IdWithDnaPrefix(const nodeid::TicketID& tid, uint32_t prefix, int bits) {
  for (uint32_t i = 1;; ++i) {
    nodeid::NodeID id{};
    id[0] = static_cast<uint8_t>(i);
    id[1] = static_cast<uint8_t>(i >> 8);
    id[2] = static_cast<uint8_t>(i >> 16);
    id[3] = static_cast<uint8_t>(prefix);
    id[4] = static_cast<uint8_t>(bits);
    const ChMemberID dna = nodeid::MakeDna(id, tid);
    if ((dna >> (32 - bits)) == prefix) return {id, dna};
  }
}

// An endpoint of the node id on loopback.
inline peer::Endpoint2 TestEndpoint(const nodeid::NodeID& id, int port = 32000) {
  peer::Endpoint2 e;
  e.NodeID = id;
  e.Endpoint = {"127.0.0.1", port};
  return e;
}

// The record a message's content holds.
template <class T>
T ContentOf(const msgx::Msg& m) {
  T v{};
  (void)msgx::DecodeContent(m.Content, v);
  return v;
}

}  // namespace qc::network::peerxnet::fast_channel::testing
