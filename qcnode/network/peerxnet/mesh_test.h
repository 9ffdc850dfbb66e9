// Test helpers for a small mesh of facades, each over an adapter and its
// running peer-network node, where every node knows every other: the join
// and maintenance phase, the node starters, the facade ticks and a call on a
// node's processing thread. A node type
// of a mesh has the facade `f`, the adapter `net`, its address `at`, its
// socket `sock`, `stop` and `nodeThread`.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "network/netfacade.h"
#include "network/peerxnet/peerxnet.h"
#include "network/peerxnet/pxnet/phase/phase.h"
#include "network/peerxnet/pxnet/cnode_test.h"
#include "network/peerxnet/pxnet/pxnet_test.h"

namespace qc::network::peerxnet::testing {

// The join and maintenance of a node that knows every other node of the
// test: it dials them all, starts the publish loop once one answers, and
// keeps dialling and reporting the rest (each peer once).
class MeshPhase final : public pxnet::IConnectedPhase {
 public:
  explicit MeshPhase(std::function<std::vector<pxnet::Peer>()> others) : others_(std::move(others)) {}
  Error TryConnectBootNode(pxnet::CNode& c, bool) override {
    for (int i = 0; i < 1200 && c.IsPrepared(); i++) {
      pxnet::Peers up;
      for (const pxnet::Peer& p : others_()) {
        const auto st = c.GetPingSent(pxnet::IdText(p.ID));
        if (st == udpx::PeerHoleSuccess) up.push_back(p);
        else if (st != udpx::PeerHoleTrying) (void)c.DialPeer(nullptr, p);
      }
      if (!up.empty()) {
        c.StartPublishLoop(up);
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Error::Text("no peer reached");
  }
  void Run(pxnet::CNode& c) override {
    std::set<NodeID> reported;
    while (c.IsPublishLoop() && c.IsConnected()) {
      for (const pxnet::Peer& p : others_()) {
        if (reported.count(p.ID)) continue;
        const auto st = c.GetPingSent(pxnet::IdText(p.ID));
        if (st == udpx::PeerHoleSuccess) {
          pxnet::ChangedNode ev;
          ev.ID = p.ID;
          ev.ShardID = p.SID;
          ev.Endpoint = p.Endpoint.IP + ":" + std::to_string(p.Endpoint.Port);
          if (c.PostConnect(ev)) reported.insert(p.ID);
        } else if (st != udpx::PeerHoleTrying) {
          (void)c.DialPeer(nullptr, p);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void DisconnectAll(pxnet::CNode& c) override {
    for (const NodeID& id : c.GetQcPeers()) {
      pxnet::ChangedNode ev;
      ev.ID = id;
      c.PostDisconnect(ev);
    }
    c.CleanupQcPeers();
  }

 private:
  std::function<std::vector<pxnet::Peer>()> others_;
};

// One node of a mesh: the facade over its adapter, its identity, its
// socket and address, and the thread that ticks it.
struct MeshNode {
  NetFacade f;
  PeerxNetwork net;
  NodeID id{};
  types::Bytes pk, sk;
  pxnet::UDPAddr at;
  std::unique_ptr<pxnet::IDatagramSocket> sock;
  std::atomic<bool> stop{false};
  std::thread nodeThread;

  // Takes the socket (and its address), makes a fresh identity and puts the
  // facade on the adapter.
  Error Prepare(std::unique_ptr<pxnet::IDatagramSocket> s, int tag) {
    sock = std::move(s);
    at = sock->LocalAddr();
    auto k = netsub::nodeid::NewNodeID();
    if (!k.ok()) return k.error();
    id = k->id;
    pk = k->pk;
    sk = k->sk;
    f.Tag = tag;
    return f.Init(&net);
  }
};

// Sets the node starter of node i of the mesh `n`: its node runs on its own
// socket, boots from the next node and joins through MeshPhase.
template <class Nodes>
void SetMeshNodeStarter(Nodes& n, int i) {
  n[i].net.SetNodeStarter([&n, i](std::shared_ptr<pxconfig::NodeConfig> cfg, types::Bytes pk, types::Bytes sk,
                                  int16_t base) {
    auto& self = n[i];
    pxnet::RunArgs args;
    args.s = pxnet::SessionMgr::WithSocket(std::move(self.sock));
    args.s->MessageWorkers = 3;
    args.cfg = cfg;
    args.pk = std::move(pk);
    args.sk = std::move(sk);
    args.tnsBaseClass = base;
    const int count = static_cast<int>(n.size());
    args.bootnode = n[(i + 1) % count].at;
    args.configure = [&n, i, count](pxnet::CNode& c) {
      c.StopGrace = std::chrono::milliseconds(100);
      c.SetConnectedPhase(std::make_unique<MeshPhase>([&n, i, count] {
        std::vector<pxnet::Peer> out;
        for (int j = 0; j < count; j++) {
          if (j == i) continue;
          if (auto node = n[j].net.Node()) out.push_back(pxnet::testing::RecordAt(*node, n[j].at));
        }
        return out;
      }));
    };
    return pxnet::run(std::move(args));
  });
}

// Sets the adapter's node starter: its node runs on `sock` with three
// message workers, boots from `boot` and stops with a short grace.
inline void SetBootNodeStarter(PeerxNetwork& net, std::unique_ptr<pxnet::IDatagramSocket> sock,
                               const pxnet::UDPAddr& boot) {
  auto shared = std::make_shared<std::unique_ptr<pxnet::IDatagramSocket>>(std::move(sock));
  net.SetNodeStarter([shared, boot](std::shared_ptr<pxconfig::NodeConfig> cfg, types::Bytes pk, types::Bytes sk,
                                    int16_t base) {
    pxnet::RunArgs a;
    a.s = pxnet::SessionMgr::WithSocket(std::move(*shared));
    a.s->MessageWorkers = 3;
    a.cfg = std::move(cfg);
    a.pk = std::move(pk);
    a.sk = std::move(sk);
    a.tnsBaseClass = base;
    a.bootnode = boot;
    a.configure = [](pxnet::CNode& c) { c.StopGrace = std::chrono::milliseconds(100); };
    return pxnet::run(std::move(a));
  });
}

template <class Nodes>
bool MeshAllJoined(Nodes& n) {
  for (auto& me : n)
    if (me.f.GetPeerCount(false, false) != static_cast<int>(n.size()) - 1) return false;
  return true;
}

// One thread per node that ticks its facade every 5 ms until `stop`;
// onTick (when given) runs on that thread after each tick with the node's
// place in the mesh.
template <class Nodes>
void MeshStartTicks(Nodes& n, std::function<void(size_t)> onTick = nullptr) {
  size_t i = 0;
  for (auto& me : n)
    me.nodeThread = std::thread([&me, onTick, at = i++] {
      while (!me.stop.load()) {
        (void)me.f.Process();
        if (onTick) onTick(at);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
}

// Runs fn on the processing thread of the facade (its next tick) and waits
// for it at most `limit`; none when it did not run in time.
template <class T>
std::optional<T> MeshOnNodeThread(NetFacade& f, std::function<T()> fn,
                                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto done = std::make_shared<std::promise<T>>();
  auto fut = done->get_future();
  f.DispatchCallback({}, [done, fn](const std::any&) -> Error {
    done->set_value(fn());
    return {};
  });
  if (fut.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

template <class Nodes>
void MeshStop(Nodes& n) {
  for (auto& me : n) {
    me.stop.store(true);
    if (me.nodeThread.joinable()) me.nodeThread.join();
  }
  for (auto& me : n) (void)me.f.CloseNetwork();
}

}  // namespace qc::network::peerxnet::testing
