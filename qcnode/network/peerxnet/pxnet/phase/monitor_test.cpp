// The node monitor on six nodes over the lossy fake network: the monitor
// switches reporting on at its boot node, the boot node passes the switch to
// its peers and to later joiners, reports and disconnections reach the
// monitor, and only the monitor switches its boot node.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "network/peerxnet/pxnet/cnode_test.h"
#include "network/peerxnet/pxnet/config.h"
#include "network/peerxnet/pxnet/monitor.h"
#include "network/peerxnet/pxnet/phase/phase.h"
#include "network/peerxnet/pxnet/pxnet_test.h"
#include "network/peerxnet/util/tempwd_test.h"

namespace qc::network::peerxnet::pxnet::phase {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// Monitor commands as each node received them: (receiver, command, sender) to count.
std::mutex monSeenMu;
std::map<std::tuple<std::string, int, std::string>, int> monSeen;

void monNote(const CNode& c, const msgx::Msg& m) {
  std::lock_guard g(monSeenMu);
  monSeen[{IdText(c.GetNodeID()), int(m.Type), m.SenderID}]++;
}
int monCount(const CNode& at, pxenv::CMD_TYPE t, const CNode& from) {
  std::lock_guard g(monSeenMu);
  auto it = monSeen.find({IdText(at.GetNodeID()), int(t), IdText(from.GetNodeID())});
  return it == monSeen.end() ? 0 : it->second;
}
Error monToBoot(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode) {
  monNote(c, m);
  return pxnet::handlers::NOM_ACTIVATE_WATCH_TO_BOOT(c, conn, m, mode);
}
Error monSendTo(CNode& c, const udpx::ConnPtr& conn, const msgx::Msg& m, ThreadRunMode mode) {
  monNote(c, m);
  return pxnet::handlers::NOM_SEND_TO_NODEMONITOR(c, conn, m, mode);
}
void monCounting(CNode& c) {
  c.StopGrace = 100ms;
  c.RegisterHandler(pxenv::NOM_ACTIVATE_WATCH_TO_BOOT, monToBoot);
  c.RegisterHandler(pxenv::NOM_SEND_TO_NODEMONITOR, monSendTo);
}

// The nodes' gateway: records which forwards the nodes remove when they end.
class MonGateway final : public nat::Interface {
 public:
  Result<uint16_t> AddMapping(std::string_view, uint16_t ext, uint16_t, std::string_view, std::chrono::seconds) override {
    return ext;
  }
  Error DeleteMapping(std::string_view, uint16_t ext, uint16_t) override {
    std::lock_guard g(mu);
    deleted.push_back(ext);
    return {};
  }
  Result<std::string> ExternalIP() override { return std::string("203.0.113.9"); }
  Result<nat::MappedPortMap> GetMappedPorts() override { return nat::MappedPortMap{}; }
  std::string String() override { return "UPNP recording"; }
  std::mutex mu;
  std::vector<uint16_t> deleted;
};

// One report as the monitor's block reception got it.
struct SeenReport {
  NodeID via{};
  msgx::WatchMsg w;
};

struct MonitorCluster : peerxnet::util::testing::TempWd {
  NodeID savedWatcher{};
  std::shared_ptr<FakeNet> net;
  std::vector<std::shared_ptr<CNode>> nodes;
  std::shared_ptr<CNode> monitor;
  std::vector<SeenReport> reports;
  UDPAddr boot = testing::Addr(1, 5300);
  std::shared_ptr<MonGateway> gateway = std::make_shared<MonGateway>();

  void SetUp() override {
    TempWd::SetUp();
    UseNodeParts();
    savedWatcher = WATCHER_NODEID_FIXED();
    FaultPlan plan;
    plan.drop = 0.05;
    plan.duplicate = 0.05;
    plan.reorder = 0.05;
    plan.maxDelay = 20ms;
    net = FakeNet::Make(39, plan);
    std::ofstream(dir / "pxnet.bootnodes.json") << "[\"" << boot.String() << "\"]";
  }
  void TearDown() override {
    testing::StopTestNode(monitor);
    for (auto& n : nodes) testing::StopTestNode(n);
    nodes.clear();
    SetNodePartsInstaller(nullptr);
    SetWatcherNodeID(savedWatcher);
    TempWd::TearDown();
  }
  // `grace`: how long the node's stop lets its last messages leave.
  std::shared_ptr<CNode> start(uint8_t host, const nodeid::NodeKeys& keys,
                               std::chrono::milliseconds grace = std::chrono::milliseconds(100)) {
    auto cfg = std::make_shared<pxconfig::NodeConfig>();
    cfg->NodeID = keys.id;
    cfg->ShardID = 0;
    RunArgs a;
    a.s = SessionMgr::WithSocket(std::move(net->Open(testing::Addr(host, 5300))).value());
    a.s->MessageWorkers = 3;
    a.cfg = cfg;
    a.pk = keys.pk;
    a.sk = keys.sk;
    a.bootnode = boot;
    a.natDevice = gateway;  // each node's port counts as mapped on the gateway
    a.intPort = a.extPort = 5300;
    a.configure = [grace](CNode& c) {
      monCounting(c);
      c.StopGrace = grace;
    };
    auto r = run(std::move(a));
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : nullptr;
  }
  std::shared_ptr<CNode> startNode(uint8_t host) {
    auto keys = nodeid::NewNodeID();
    EXPECT_TRUE(keys.ok());
    auto n = start(host, *keys);
    if (n) nodes.push_back(n);
    return n;
  }
  // Moves what reached the monitor's block reception into `reports`.
  void drain() {
    for (;;) {
      std::optional<ReceivedBlock> b = monitor->ReceiveC.TryRecv();
      if (!b) {
        monitor->ReceiveBlock(std::nullopt);
        b = monitor->ReceiveC.TryRecv();
        if (!b) return;
      }
      types::Buffer buf;
      std::vector<types::Bytes> parts;
      for (const Chunk& ch : b->Data) parts.emplace_back(ch.View().begin(), ch.View().end());
      ASSERT_FALSE(types::BinaryWriteByteSliceSlice(buf, parts));
      SeenReport r;
      r.via = b->ID;
      types::BytesReader rd(buf.View());
      ASSERT_FALSE(r.w.Read(rd)) << "the monitor got a block that is not a report";
      reports.push_back(std::move(r));
    }
  }
  bool reported(int type, const CNode& from, const std::function<bool(const msgx::WatchMsg&)>& also = nullptr) {
    drain();
    const std::string sender = MonitorPeerText(0, from.GetNodeID());
    for (const SeenReport& r : reports)
      if (r.w.Type == type && r.w.SenderID == sender && (!also || also(r.w))) return true;
    return false;
  }
  // Sends an activation as `from` to its boot node.
  static void activateAsNode(CNode& from, int32_t flag) {
    msgx::Msg m;
    m.Type = pxenv::NOM_ACTIVATE_WATCH_TO_BOOT;
    m.SenderID = IdText(from.GetNodeID());
    m.Content = msgx::EncodeContent(flag);
    ASSERT_NE(from.GetSessionMgrConn(), nullptr);
    ASSERT_FALSE(from.GetSessionMgrConn()->Send(m));
  }
};

TEST_F(MonitorCluster, ReportsReachTheMonitorThroughItsBootNode) {
  auto keysM = nodeid::NewNodeID();
  ASSERT_TRUE(keysM.ok());
  SetWatcherNodeID(keysM->id);

  auto B = startNode(1);
  std::vector<std::shared_ptr<CNode>> regular;
  for (uint8_t h = 2; h <= 4; ++h) regular.push_back(startNode(h));
  ASSERT_TRUE(Eventually(
      [&] {
        for (auto& n : regular)
          if (!n->IsConnected()) return false;
        return true;
      },
      90s));

  // A node that is not the monitor: StartNodeMonitor answers false and sends
  // nothing; an activation it sends itself changes nothing at the boot node.
  EXPECT_FALSE(StartNodeMonitor(*regular[0]));
  EXPECT_EQ(regular[0]->CanNodeMonitor(), 0);
  activateAsNode(*regular[0], pxenv::WATCHER_ON);
  ASSERT_TRUE(Eventually([&] { return monCount(*B, pxenv::NOM_ACTIVATE_WATCH_TO_BOOT, *regular[0]) >= 1; }, 20s));
  EXPECT_EQ(monCount(*B, pxenv::NOM_ACTIVATE_WATCH_TO_BOOT, *regular[0]), 1);
  EXPECT_EQ(B->CanNodeMonitor(), 0);
  EXPECT_EQ(B->HasNodeMonitorConn(), nullptr);
  for (auto& n : regular) EXPECT_EQ(n->CanNodeMonitor(), 0);

  // The monitor starts: flag 1 at its boot node, which keeps the monitor's
  // connection and passes the flag to its connected peers.
  monitor = start(6, *keysM, 2000ms);  // its switch-off must get out over the lossy network
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(monitor->CanNodeMonitor(), pxenv::WATCHER_ON);
  ASSERT_TRUE(Eventually([&] { return B->CanNodeMonitor() == pxenv::WATCHER_ON; }, 30s));
  ASSERT_NE(B->HasNodeMonitorConn(), nullptr);
  ASSERT_NE(B->HasNodeMonitorConn()->GetPeerNodeId(), nullptr);
  EXPECT_EQ(*B->HasNodeMonitorConn()->GetPeerNodeId(), keysM->id);
  EXPECT_EQ(monitor->State(), 0);  // the monitor joins no network of its own
  EXPECT_TRUE(Eventually(
      [&] {
        for (auto& n : regular)
          if (n->CanNodeMonitor() != pxenv::WATCHER_ON) return false;
        return true;
      },
      30s));

  // Peer lists of the boot node and of every node reach the monitor, all
  // through the boot node.
  const auto listsOthers = [](const msgx::WatchMsg& w) { return !w.PeerID.empty(); };
  EXPECT_TRUE(Eventually([&] { return reported(125, *B, listsOthers); }, 30s));
  for (auto& n : regular) EXPECT_TRUE(Eventually([&] { return reported(125, *n, listsOthers); }, 30s));
  for (const SeenReport& r : reports) EXPECT_EQ(r.via, B->GetNodeID());

  // A node that joins later is switched on at its registration and reports.
  auto late = startNode(5);
  ASSERT_TRUE(Eventually([&] { return late->IsConnected(); }, 90s));
  EXPECT_TRUE(Eventually([&] { return late->CanNodeMonitor() == pxenv::WATCHER_ON; }, 30s));
  EXPECT_TRUE(Eventually([&] { return reported(125, *late); }, 30s));

  // A switch-off from a peer other than the monitor changes nothing.
  activateAsNode(*regular[1], pxenv::WATCHER_OFF);
  ASSERT_TRUE(Eventually([&] { return monCount(*B, pxenv::NOM_ACTIVATE_WATCH_TO_BOOT, *regular[1]) >= 1; }, 20s));
  EXPECT_EQ(B->CanNodeMonitor(), pxenv::WATCHER_ON);
  EXPECT_NE(B->HasNodeMonitorConn(), nullptr);

  // An empty peer list sends no report; a list of one does.
  const int before = monCount(*B, pxenv::NOM_SEND_TO_NODEMONITOR, *monitor);
  SendListToNodeMonitor(*monitor, Peers{});
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(monCount(*B, pxenv::NOM_SEND_TO_NODEMONITOR, *monitor), before);
  SendListToNodeMonitor(*monitor, Peers{B->Self()});
  EXPECT_TRUE(Eventually([&] { return monCount(*B, pxenv::NOM_SEND_TO_NODEMONITOR, *monitor) > before; }, 20s));
  // The boot node does not pass it back on the connection it came on.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(reported(125, *monitor));

  // The end of a node's publish loop reports each peer it disconnects.
  CNode& leaving = *regular[2];
  std::vector<NodeID> peersOfLeaving;
  for (const CNode* p : {B.get(), regular[0].get(), regular[1].get()})
    if (leaving.GetProber()->FindById(p->GetNodeID()).second) {
      leaving.AddQcPeer(p->GetNodeID());  // the adapter's part: the peers it was told of
      peersOfLeaving.push_back(p->GetNodeID());
    }
  ASSERT_FALSE(peersOfLeaving.empty());
  leaving.IsPublishLoop(false);
  for (const NodeID& id : peersOfLeaving)
    EXPECT_TRUE(Eventually(
        [&] {
          return reported(120, leaving, [&](const msgx::WatchMsg& w) {
            return w.PeerID == std::vector<std::string>{MonitorPeerText(0, id)};
          });
        },
        20s));

  // The monitor's stop switches its boot node off.
  testing::StopTestNode(monitor);
  monitor.reset();
  EXPECT_TRUE(Eventually([&] { return B->CanNodeMonitor() == pxenv::WATCHER_OFF; }, 20s));
  EXPECT_EQ(B->HasNodeMonitorConn(), nullptr);

  // At their clean-up the nodes remove their forwards again.
  for (auto& n : nodes) n->CleanUp();
  std::lock_guard g(gateway->mu);
  EXPECT_EQ(gateway->deleted.size(), nodes.size());
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet::phase
