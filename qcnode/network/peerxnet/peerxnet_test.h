// Test helpers of the network adapter: a recording stand-in for the
// facade, a one-peer join and maintenance, and a pair of adapters whose
// nodes run on given sockets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "network/peerxnet/peerxnet.h"
#include "network/peerxnet/pxnet/cnode_test.h"

namespace qc::network::peerxnet::testing {

using pxnet::CNode;

// A stand-in for the facade that records what the adapter reports.
class RecordingFacade final : public IFacadeNetworkReceiver, public IFacadeTicketReceiver {
 public:
  Error OnReceiveByTicket(const Chunk& data, const TicketID& ticket) override {
    std::lock_guard g(mu);
    byTicket.emplace_back(ticket, std::string(data.View().begin(), data.View().end()));
    cv.notify_all();
    return {};
  }
  Error OnIncomingByTicket(const TicketID& ticket) override {
    std::lock_guard g(mu);
    incoming[ticket]++;
    return {};
  }
  Error OnTicketExpired(const TicketID& ticket) override {
    std::lock_guard g(mu);
    expired[ticket]++;
    cv.notify_all();
    return {};
  }
  // The messages received by the ticket, in order.
  std::vector<std::string> ByTicket(const TicketID& t) {
    std::lock_guard g(mu);
    std::vector<std::string> out;
    for (auto& [id, body] : byTicket)
      if (id == t) out.push_back(body);
    return out;
  }
  size_t Incoming(const TicketID& t) {
    std::lock_guard g(mu);
    return incoming.count(t) ? incoming[t] : 0;
  }
  size_t Expired(const TicketID& t) {
    std::lock_guard g(mu);
    return expired.count(t) ? expired[t] : 0;
  }
  std::vector<std::pair<TicketID, std::string>> byTicket;
  std::map<TicketID, size_t> incoming, expired;
  NetworkTime GetNetworkTime() override { return NetworkTime(types::GetCurrentTime()); }
  Error OnPeerConnect(NodeID id, ShardNum, const std::string& ip, int16_t) override {
    std::lock_guard g(mu);
    connects[id]++;
    endpoints[id] = ip;
    cv.notify_all();
    return {};
  }
  Error OnPeerDisconnect(NodeID id) override {
    std::lock_guard g(mu);
    disconnects[id]++;
    return {};
  }
  Error OnReceiveFromPeer(NodeID sender, const Chunk& data) override {
    std::lock_guard g(mu);
    received.emplace_back(sender, std::string(data.View().begin(), data.View().end()));
    cv.notify_all();
    return {};
  }
  size_t Connects(const NodeID& id) {
    std::lock_guard g(mu);
    return connects.count(id) ? connects[id] : 0;
  }
  std::vector<std::pair<NodeID, std::string>> Received() {
    std::lock_guard g(mu);
    return received;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::map<NodeID, size_t> connects, disconnects;
  std::map<NodeID, std::string> endpoints;
  std::vector<std::pair<NodeID, std::string>> received;
};

// The join and maintenance of a node that knows one peer: the join dials
// it and, once connected, starts the publish loop; the maintenance reports
// each peer whose connection is bound, once, and all of them at the end.
class OnePeerPhase final : public pxnet::IConnectedPhase {
 public:
  explicit OnePeerPhase(std::function<std::optional<pxnet::Peer>()> peer) : peer_(std::move(peer)) {}
  Error TryConnectBootNode(CNode& c, bool) override {
    for (int i = 0; i < 600 && c.IsPrepared(); i++) {
      if (auto p = peer_()) {
        if (c.GetPingSent(pxnet::IdText(p->ID)) == udpx::PeerHoleSuccess) {
          c.StartPublishLoop(pxnet::Peers{*p});
          return {};
        }
        if (c.GetPingSent(pxnet::IdText(p->ID)) != udpx::PeerHoleTrying) (void)c.DialPeer(nullptr, *p);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Error::Text("peer not reached");
  }
  void Run(CNode& c) override {
    std::set<NodeID> reported;
    while (c.IsPublishLoop() && c.IsConnected()) {
      if (auto p = peer_(); p && !reported.count(p->ID) &&
                            c.GetPingSent(pxnet::IdText(p->ID)) == udpx::PeerHoleSuccess) {
        pxnet::ChangedNode ev;
        ev.ID = p->ID;
        ev.ShardID = p->SID;
        ev.Endpoint = p->Endpoint.IP + ":" + std::to_string(p->Endpoint.Port);
        if (c.PostConnect(ev)) reported.insert(p->ID);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void DisconnectAll(CNode& c) override {
    for (const NodeID& id : c.GetQcPeers()) {
      pxnet::ChangedNode ev;
      ev.ID = id;
      c.PostDisconnect(ev);
    }
    c.CleanupQcPeers();
  }

 private:
  std::function<std::optional<pxnet::Peer>()> peer_;
};

struct Side {
  PeerxNetwork net;
  RecordingFacade facade;
  NodeID id;
  types::Bytes pk, sk;
  pxnet::UDPAddr at;
  std::unique_ptr<pxnet::IDatagramSocket> sock;
  std::atomic<int> ready{0};
};

// Makes the keys of both sides and has each adapter run its node on its
// socket, with the other side as boot node and one-peer join.
inline void PreparePair(Side& a, Side& b) {
  Side* sides[2] = {&a, &b};
  for (Side* me : sides) {
    auto k = netsub::nodeid::NewNodeID();
    me->id = k.ok() ? k->id : NodeID{};
    me->pk = k.ok() ? k->pk : types::Bytes{};
    me->sk = k.ok() ? k->sk : types::Bytes{};
  }
  for (int i = 0; i < 2; i++) {
    Side& me = *sides[i];
    Side* other = sides[1 - i];
    me.net.InitNetwork(&me.facade);
    me.net.SetNodeReadyCallback([&me](PeerxNetwork&) { me.ready++; });
    me.net.SetNodeStarter([&me, other](std::shared_ptr<pxconfig::NodeConfig> cfg, types::Bytes pk, types::Bytes sk,
                                       int16_t base) {
      pxnet::RunArgs args;
      args.s = pxnet::SessionMgr::WithSocket(std::move(me.sock));
      args.s->MessageWorkers = 3;
      args.cfg = cfg;
      args.pk = std::move(pk);
      args.sk = std::move(sk);
      args.tnsBaseClass = base;
      args.bootnode = other->at;
      args.configure = [other](CNode& c) {
        c.StopGrace = std::chrono::milliseconds(100);
        c.SetConnectedPhase(std::make_unique<OnePeerPhase>([other]() -> std::optional<pxnet::Peer> {
          auto n = other->net.Node();
          if (!n) return std::nullopt;
          return pxnet::testing::RecordAt(*n, other->at);
        }));
      };
      return pxnet::run(std::move(args));
    });
  }
}

}  // namespace qc::network::peerxnet::testing
