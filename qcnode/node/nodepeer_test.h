// Nodes of one shard in one process over the real peer network: each a full
// Node whose facade sits on its own running peer-network node (loopback
// sockets, or the seeded fault-injecting fake network), every node booting
// from the genesis node's address. The nodes' local time is one test clock
// that the driver moves (as the bus clock of the four-node fixture), so a
// round of 120 s passes in a few real seconds; every node is ticked from the
// test thread. Nodes run their own sync contexts.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <span>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ledger/ledger.h"
#include "network/inetwork.h"
#include "network/netsub/prober/prenv/prenv.h"
#include "network/peerxnet/mesh_test.h"
#include "network/peerxnet/peerxnet.h"
#include "network/peerxnet/pxnet/dgram.h"
#include "network/peerxnet/pxnet/phase/phase.h"
#include "node/node.h"
#include "node/state/nodeconfig.h"
#include "node/state/nodeflags.h"
#include "node/sync/nodesync.h"
#include "node/nodegenesis_test.h"
#include "util/osfile/osfile.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/strfmt/strfmt.h"
#include "util/testsupport/testsupport.h"

namespace qc::node::peertest {

namespace px = qc::network::peerxnet;
namespace pxn = qc::network::peerxnet::pxnet;

inline constexpr int64_t PeerSecond = 1'000'000'000;

// The nodes' shared local clock.
struct PeerClock {
  std::atomic<types::LocalTime> now{types::GetCurrentTime()};
  void Advance(int64_t ns) { now.fetch_add(ns); }
};

// The node's network: a running peer-network node behind the adapter, with
// the test clock as its local time. Everything else goes to the adapter.
class ClockedPeerNet final : public network::INetwork {
 public:
  explicit ClockedPeerNet(PeerClock* clock) : clock_(clock) {}
  px::PeerxNetwork px;

  Error InitNetwork(network::IFacadeNetworkReceiver* r) override { return px.InitNetwork(r); }
  types::LocalTime GetLocalTime() override { return clock_->now.load(); }
  uint32_t GetNetworkID() override { return px.GetNetworkID(); }
  network::IProber* GetProber() override { return px.GetProber(); }
  Error EnterShard(ShardNum shard, ShardNum maxShardNum) override { return px.EnterShard(shard, maxShardNum); }
  Error Connect(ShardNum shard, const network::NodeID& id, const types::Bytes& pk, const types::Bytes& sk,
                int16_t base) override {
    return px.Connect(shard, id, pk, sk, base);
  }
  Error SendToPeer(const network::NodeID& target, bool immediate,
                   const std::vector<network::DataSlice>& messages) override {
    return px.SendToPeer(target, immediate, messages);
  }
  Error CloseNetwork() override { return px.CloseNetwork(); }
  network::INetDebug* GetIDebug() override { return px.GetIDebug(); }
  int16_t GetTnsBaseClass() override { return px.GetTnsBaseClass(); }
  Result<network::RequestData> MakeRequestDataAtDeparture() override { return px.MakeRequestDataAtDeparture(); }
  std::tuple<network::TicketID, bool, Error> PrepareTransitAtArrival(const network::RequestData& req,
                                                                     network::FnAsyncOnTransitReady cb) override {
    return px.PrepareTransitAtArrival(req, std::move(cb));
  }
  Error BindTransitAtDeparture(const network::TicketID& t, const network::EndpointData& d) override {
    return px.BindTransitAtDeparture(t, d);
  }
  Error SendByTicket(const network::TicketID& t, const network::DataSlice& m) override {
    return px.SendByTicket(t, m);
  }
  std::shared_ptr<const network::ExtChannelState> GetChannelState(const network::TicketID& t) override {
    return px.GetChannelState(t);
  }
  std::tuple<network::ChannelData, network::ChannelUpdateResult, Error> PrepareChannelJoin(
      const network::TicketID& t, network::ChMemberID dna, network::ChannelKind kind, types::TimeDuration expire,
      const types::Bytes& memberProof, const types::Bytes& envProof) override {
    return px.PrepareChannelJoin(t, dna, kind, expire, memberProof, envProof);
  }
  Error RegisterChannelDecoyProofs(const network::TicketID& t, const std::vector<types::Bytes>& proofs) override {
    return px.RegisterChannelDecoyProofs(t, proofs);
  }
  bool IsSelectedForAcceptChannelJoin(const network::TicketID& t, network::ChMemberID dna) override {
    return px.IsSelectedForAcceptChannelJoin(t, dna);
  }
  Error UpdateChannelMember(const network::TicketID& t, const network::ChannelData& d, const types::Bytes& envProof,
                            network::FnAsyncOnChannelUpdated onResponse) override {
    return px.UpdateChannelMember(t, d, envProof, std::move(onResponse));
  }
  Error LeaveChannel(const network::TicketID& t) override { return px.LeaveChannel(t); }

 private:
  PeerClock* clock_;
};

// A node's socket that can be cut: from then on nothing goes out and
// nothing comes in, as when the node's process is killed (its peers hear no
// goodbye, and no packet of its last moments reaches them).
class CuttablePeerSocket final : public pxn::IDatagramSocket {
 public:
  explicit CuttablePeerSocket(std::unique_ptr<pxn::IDatagramSocket> inner) : inner_(std::move(inner)) {}
  Result<size_t> ReadFrom(std::span<uint8_t> buf, pxn::UDPAddr& from, std::chrono::milliseconds timeout) override {
    for (;;) {
      Result<size_t> r = inner_->ReadFrom(buf, from, timeout);
      if (!r.ok() || !cut_.load()) return r;
    }
  }
  Result<size_t> WriteTo(types::ByteView datagram, const pxn::UDPAddr& to) override {
    if (cut_.load()) return datagram.size();
    return inner_->WriteTo(datagram, to);
  }
  pxn::UDPAddr LocalAddr() const override { return inner_->LocalAddr(); }
  void Close() override { inner_->Close(); }
  void Cut() { cut_.store(true); }
  // Lets datagrams through again (a node whose peers reach it only later).
  void Mend() { cut_.store(false); }

 private:
  std::unique_ptr<pxn::IDatagramSocket> inner_;
  std::atomic<bool> cut_{false};
};

// The peer-network nodes keep their files below the folder of the node's
// loose files, and the nodes their tables below the database folder (one
// sub-folder per node id): both in one fresh folder, removed afterwards.
// The loose-file folder is kept process-wide once read, so each shard sets
// it to its own folder (and the process's current folder with it); a shard
// that only changed the current folder would read the boot list of the
// first shard's folder.
struct PeerFolder {
  util::testsupport::TempFolder tmp{"nodepeer"};
  std::filesystem::path old, dir = tmp.path();
  std::string beforeLocation;
  bool beforeMulti = false;
  PeerFolder() {
    old = std::filesystem::current_path();
    EXPECT_FALSE(dir.empty()) << "no temporary folder";
    std::filesystem::create_directories(dir / "db");
    std::filesystem::current_path(dir);
    util::osfile::SetWd(dir.string());
    beforeLocation = state::NodeFlags().dbLocation->Get();
    beforeMulti = state::NodeFlags().multi->Get();
    state::NodeFlags().dbLocation->Store((dir / "db").string());
    state::NodeFlags().multi->Store(true);
  }
  ~PeerFolder() {
    state::NodeFlags().dbLocation->Store(beforeLocation);
    state::NodeFlags().multi->Store(beforeMulti);
    std::error_code ec;
    std::filesystem::current_path(old, ec);
    util::osfile::SetWd(old.string());
  }
  PeerFolder(const PeerFolder&) = delete;
  PeerFolder& operator=(const PeerFolder&) = delete;
};

// One node: the Node, its network, its peer identity and its keys.
struct PeerNode {
  int index = 0;
  std::unique_ptr<ClockedPeerNet> net;  // outlives the node
  std::unique_ptr<Node> node;
  std::string idHex, pkHex, skHex;
  gentest::AccountKeys keys;
  pxn::UDPAddr at;
  CuttablePeerSocket* socket = nullptr;  // owned by the running peer network
  bool started = false;  // the node has started and not ended

  // A new Node (the previous one, if any, must have ended) with the node's
  // identity as defaults of its configuration.
  void Make() {
    node = std::make_unique<Node>();
    node->Tag = index;
    node->config.SetDefault(state::CFG_NODE_ID, idHex);
    node->config.SetDefault(state::CFG_NET_PUBLIC_KEY, pkHex);
    node->config.SetDefault(state::CFG_NET_PRIVATE_KEY, skHex);
  }
  std::string Folder() const { return state::NodeFlags().dbLocation->Get() + "/" + idHex.substr(0, 16); }
  Error ReadSavedConfig() { return node->config.ReadFrom({Folder()}); }
};

// The peer network's closest sets as wide as the shard. A node's sets hold
// at most prenv::Delta peers (16 of its shard and 16 beyond it; a joiner
// with no shard yet counts as beyond), and a node that sends to a node whose
// set is full is turned away with a ban on both sides lasting minutes of
// real time (in its first 300 s a node takes no extra peer), longer than a
// test runs. In a shard of more nodes the genesis node would turn away the
// joiner that reaches it last, which then has no way to its boot node. Set
// before the shard's nodes start, put back once they have ended.
struct PeerClosestSets {
  network::netsub::prober::prenv::ClosestPeerSize before = network::netsub::prober::prenv::Delta;
  explicit PeerClosestSets(int n) {
    const int64_t others = n - 1;
    network::netsub::prober::prenv::Delta = {std::max(before.Intra, others), std::max(before.Inter, others)};
  }
  ~PeerClosestSets() { network::netsub::prober::prenv::Delta = before; }
  PeerClosestSets(const PeerClosestSets&) = delete;
  PeerClosestSets& operator=(const PeerClosestSets&) = delete;
};

// A genesis node and joining nodes of shard 0.
struct PeerShard {
  PeerFolder folder;
  PeerClosestSets sets;
  PeerClock clock;
  std::shared_ptr<pxn::FakeNet> fake;  // none: loopback sockets
  std::vector<std::unique_ptr<PeerNode>> nodes;
  pxn::UDPAddr bootAt;
  static types::Currency Balance() { return types::MakeCurrency(1'000'000, types::CuUnit); }

  // n nodes; with a fault plan they talk over the seeded fake network.
  explicit PeerShard(int n, const pxn::FaultPlan* plan = nullptr, uint64_t seed = 0) : sets(n) {
    pxn::phase::UseNodeParts();
    if (plan) fake = pxn::FakeNet::Make(seed, *plan);
    static const char* hex = "0123456789abcdef";
    auto toHex = [](types::ByteView b) {
      std::string s;
      for (uint8_t c : b) {
        s += hex[c >> 4];
        s += hex[c & 15];
      }
      return s;
    };
    for (int i = 0; i < n; ++i) {
      auto p = std::make_unique<PeerNode>();
      p->index = i;
      auto k = network::netsub::nodeid::NewNodeID();
      EXPECT_TRUE(k.ok());
      if (!k.ok()) return;
      p->idHex = toHex(types::ByteView(k->id.data(), k->id.size()));
      p->pkHex = toHex(k->pk);
      p->skHex = toHex(k->sk);
      p->Make();
      nodes.push_back(std::move(p));
    }
  }
  ~PeerShard() {
    for (auto& p : nodes) End(*p);
    pxn::SetNodePartsInstaller(nullptr);
  }
  PeerShard(const PeerShard&) = delete;
  PeerShard& operator=(const PeerShard&) = delete;

  Node& At(size_t i) { return *nodes[i]->node; }

  // A fresh socket for node p (its own address on the fake network, port 0
  // on loopback); with `again`, at its address of before.
  Result<std::unique_ptr<pxn::IDatagramSocket>> Socket(PeerNode& p, bool again = false) {
    if (fake) {
      static std::atomic<int> port{4500};
      return fake->Open(again ? p.at : pxn::testing::Addr(static_cast<uint8_t>(30 + p.index), port.fetch_add(1)));
    }
    return pxn::OpenUDPSocket(false, again ? p.at.Port : 0, "127.0.0.1");
  }

  // Starts node p on a new network: the genesis node (index 0) boots from
  // itself and writes the boot list; the others boot from it. With `again`
  // the node keeps its address; with `cut` its socket starts cut.
  Error Start(PeerNode& p, bool genesis, bool again = false, bool cut = false) {
    auto s = Socket(p, again);
    if (!s.ok()) return s.error();
    auto sock = std::make_unique<CuttablePeerSocket>(std::move(s).value());
    if (cut) sock->Cut();
    p.socket = sock.get();
    p.at = sock->LocalAddr();
    if (p.index == 0) {
      bootAt = p.at;
      std::ofstream(folder.dir / "pxnet.bootnodes.json") << "[\"" << bootAt.String() << "\"]";
    }
    p.net = std::make_unique<ClockedPeerNet>(&clock);
    px::testing::SetBootNodeStarter(p.net->px, std::move(sock), bootAt);
    p.started = true;
    return p.node->StartNode(p.net.get(), util::storage::leveldbstorage::Factory(), true, genesis);
  }

  // The genesis node: shard 0 of one shard, its host holds the genesis
  // balance, its first epoch change made.
  void StartGenesis() {
    PeerNode& g = *nodes[0];
    ASSERT_FALSE(Start(g, true));
    Node& n = *g.node;
    n.TestSetLocalShard(true);
    n.TestSetupShard(1, 0);
    ASSERT_FALSE(n.SetHostAccount(g.keys.addr, g.keys.vk.sk, g.keys.vk.pk));
    Error err;
    types::FlexSignature sig = n.TestCreateGenesisAccount(g.keys.addr, g.keys.node.sk, g.keys.node.pk, g.keys.keySign,
                                                          g.keys.master.pk, g.keys.vk.pk, Balance(), &err);
    ASSERT_FALSE(err) << err.text();
    ASSERT_FALSE(sig.v.empty());
  }
  // A joining node from nothing: no shard and no tables; its host, whose
  // account does not exist yet, connects it to the network.
  void StartJoining(size_t i) {
    PeerNode& p = *nodes[i];
    ASSERT_FALSE(Start(p, false)) << "node " << i;
    p.node->TestSetLocalShard(false);
    ASSERT_FALSE(p.node->SetHostAccount(p.keys.addr, p.keys.vk.sk, p.keys.vk.pk)) << "node " << i;
  }
  // Ends node p (its peer network closes with it) and drops it.
  void End(PeerNode& p) {
    if (p.node && p.started) (void)p.node->EndNode();
    p.started = false;
    p.node.reset();
    p.net.reset();
    p.socket = nullptr;
  }
  // Stops node p as a killed process would for its peers: its socket is cut
  // first, so nothing it sends while it ends (its goodbyes) reaches anyone.
  void Kill(PeerNode& p) {
    if (p.socket) p.socket->Cut();
    End(p);
  }
  // Starts node i again from its folders with a fresh Node.
  void Restart(size_t i) {
    PeerNode& p = *nodes[i];
    End(p);
    p.Make();
    ASSERT_FALSE(p.ReadSavedConfig()) << "node " << i;
    ASSERT_FALSE(Start(p, false)) << "node " << i;
  }

  // Starts the genesis node again from its folders with a fresh Node, at
  // its address of before (where its peers look for it); its socket is cut
  // until the test mends it.
  void RestartGenesisCut() {
    PeerNode& g = *nodes[0];
    End(g);
    g.Make();
    ASSERT_FALSE(g.ReadSavedConfig());
    ASSERT_FALSE(Start(g, true, true, true));
  }

  // One step of the clock (200 ms) and one tick of every running node, with
  // a short real pause for the peer network's deliveries.
  void Step() {
    clock.Advance(PeerSecond / 5);
    for (auto& p : nodes)
      if (p->started) (void)p->node->ProcessNode();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Runs for at most secs seconds of the clock until done() holds (ended
  // nodes are not ticked).
  bool RunUntil(int64_t secs, const std::function<bool()>& done) {
    const bool trace = std::getenv("QC_NODEPEER_TRACE") != nullptr;
    for (int64_t t = 0; t < secs * 5; ++t) {
      if (done && t % 5 == 0 && done()) return true;
      if (trace && t % 100 == 0) std::fprintf(stderr, "nodepeer t+%llds:%s\n", static_cast<long long>(t / 5), Describe().c_str());
      Step();
    }
    return done ? done() : false;
  }
  // The peer network's join runs on real time: the clock follows real time
  // (ticking every node) until every running node has at least `want` peers,
  // for at most `limit`.
  bool Meet(int want, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      bool all = true;
      for (auto& p : nodes)
        if (p->started && p->node->net.GetPeerCount(true, false) < want) all = false;
      if (all) return true;
      clock.Advance(PeerSecond / 50);
      for (auto& p : nodes)
        if (p->started) (void)p->node->ProcessNode();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Every running node stable.
  bool AllStable() {
    for (auto& p : nodes)
      if (p->started && !p->node->IsNodeStateStable()) return false;
    return true;
  }
  // The state, round, latest round state, peers and remaining sync of each
  // node, for failure messages.
  std::string Describe() {
    std::string out;
    for (auto& p : nodes) {
      if (!p->started) {
        out += " [not running]";
        continue;
      }
      Node& n = *p->node;
      uint32_t rem = 0;
      if (const state::SyncContextPtr& sc = n.impl.State().GetMainSync()) rem = sc->GetRemainingSyncElements().v;
      out += util::strfmt::Sprintf(" [state %d round %d rs %d peers %d sync %x]", int(n.impl.State().GetNodeState()),
                                   n.GetRound(), n.localLedger ? n.localLedger->GetLatestRSRound() : 0,
                                   n.net.GetPeerCount(true, false), rem);
    }
    return out;
  }
  types::Currency BalanceAt(size_t i, const Address& a) { return At(i).localLedger->GetAccountBalance(a).first; }
};

}  // namespace qc::node::peertest
