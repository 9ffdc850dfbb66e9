// Six nodes that join through a boot node, over the lossy fake network and
// on loopback: every node gets connected, blocks arrive once, directly and
// through relays, and every node stops promptly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "network/netsub/prober/utils/utils.h"
#include "network/peerxnet/pxnet/cnode_test.h"
#include "network/peerxnet/pxnet/pxnet_test.h"
#include "network/peerxnet/pxnet/run.h"
#include "network/peerxnet/pxnet/phase/phase.h"
#include "network/peerxnet/pxnet/phase/phase_test.h"
#include "network/peerxnet/pxnet/relay/cnoderelay.h"
#include "network/peerxnet/taskstat/taskstat.h"
#include "network/peerxnet/util/tempwd_test.h"

namespace qc::network::peerxnet::pxnet::phase {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

struct ClusterTest : testing::NodePartsWd {
  std::vector<std::shared_ptr<CNode>> nodes;
  void TearDown() override {
    stopAll();
    NodePartsWd::TearDown();
  }
  void stopAll() {
    for (auto& n : nodes) testing::StopTestNode(n);
    nodes.clear();
  }
  // Starts the nodes on the sockets; the first is the boot node.
  void startCluster(std::vector<std::unique_ptr<IDatagramSocket>> socks, const UDPAddr& boot) {
    WriteBootList(boot.String());
    for (auto& s : socks) {
      auto r = testing::StartTestNode(std::move(s), boot);
      ASSERT_TRUE(r.ok()) << r.error().text();
      nodes.push_back(*r);
    }
  }
  bool allConnected(std::chrono::seconds limit) {
    return Eventually(
        [&] {
          for (size_t i = 1; i < nodes.size(); ++i)
            if (!nodes[i]->IsConnected()) return false;
          return true;
        },
        limit);
  }
  // Sends one block from a to b and waits for it at b; the number of copies
  // b received within a short time.
  int sendAndCount(CNode& a, CNode& b, const std::string& body) {
    PublishBlock blk;
    blk.Data = std::vector<DataSlice>{DataSlice::FromBytes(types::Bytes(body.begin(), body.end()))};
    blk.Includeid = {b.GetNodeID()};
    if (a.SendBlock(blk)) return -1;
    int copies = 0;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      bool timedOut = false;
      auto got = b.ReceiveC.RecvFor(100ms, timedOut);
      if (!got) {
        if (copies > 0) break;
        continue;
      }
      if (got->ID != a.GetNodeID() || got->Data.size() != 1) continue;
      const auto v = got->Data[0].View();
      if (std::string(v.begin(), v.end()) == body) ++copies;
    }
    return copies;
  }
};

TEST_F(ClusterTest, SixNodesJoinThroughABootNodeOverALossyNetwork) {
  FaultPlan plan;
  plan.drop = 0.05;
  plan.duplicate = 0.05;
  plan.reorder = 0.05;
  plan.maxDelay = std::chrono::milliseconds(20);
  auto net = FakeNet::Make(21, plan);
  std::vector<std::unique_ptr<IDatagramSocket>> socks;
  for (uint8_t i = 1; i <= 6; ++i) socks.push_back(std::move(net->Open(testing::Addr(i, 5000))).value());
  startCluster(std::move(socks), testing::Addr(1, 5000));
  ASSERT_TRUE(allConnected(90s));

  // A block from the last joiner to the first arrives exactly once.
  CNode& a = *nodes[5];
  CNode& f = *nodes[1];
  EXPECT_EQ(sendAndCount(a, f, "direct"), 1);

  // Forced relay: still exactly once, through other nodes.
  ASSERT_TRUE(netsub::prober::utils::DEBUG.load());  // the forced relay needs the debug setting
  a.SetDebugForceRelay(1);
  EXPECT_EQ(sendAndCount(a, f, "relayed"), 1);
  // Forwarded somewhere on the way and handed on at the target (a loaded
  // machine can make a hop give up and hand a copy to itself, and the lossy
  // network duplicates datagrams, so a relay count can exceed one; the
  // delivery above is the exact one).
  uint32_t forwarded = 0;
  for (auto& n : nodes) {
    auto* r = dynamic_cast<relay::CNodeRelay*>(n->Relay());
    ASSERT_NE(r, nullptr);
    forwarded += r->Core().Stat().GetRelayCounter()[1];
  }
  EXPECT_GE(forwarded, 1u);
  auto* fr = dynamic_cast<relay::CNodeRelay*>(f.Relay());
  ASSERT_NE(fr, nullptr);
  EXPECT_GE(fr->Core().Stat().GetRelayCounter()[2], 1u);
  // The delivery notice came back: the next one goes through the memorized relay.
  auto* ar = dynamic_cast<relay::CNodeRelay*>(a.Relay());
  ASSERT_TRUE(Eventually([&] { return ar->Core().MemorizedRelay(f.GetNodeID()).has_value(); }, 10000ms));
  EXPECT_EQ(sendAndCount(a, f, "memorized"), 1);
  EXPECT_TRUE(ar->Core().MemorizedRelay(f.GetNodeID()).has_value());
  a.SetDebugForceRelay(0);

  const auto t0 = std::chrono::steady_clock::now();
  stopAll();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

TEST_F(ClusterTest, SixNodesOnLoopbackAndABurstOfBlocks) {
  std::vector<std::unique_ptr<IDatagramSocket>> socks;
  UDPAddr boot;
  for (int i = 0; i < 6; ++i) {
    auto s = OpenUDPSocket(false, 0, "127.0.0.1");
    ASSERT_TRUE(s.ok());
    if (i == 0) boot = (*s)->LocalAddr();
    socks.push_back(std::move(*s));
  }
  startCluster(std::move(socks), boot);
  ASSERT_TRUE(allConnected(90s));
  CNode& a = *nodes[2];
  CNode& f = *nodes[4];
  EXPECT_EQ(sendAndCount(a, f, "loopback"), 1);

  // 2049 queued blocks (one beyond the list queue's room) all arrive, each once.
  constexpr int N = 2049;
  for (int k = 0; k < N; ++k) {
    PublishBlock blk;
    const std::string body = "b" + std::to_string(k);
    blk.Data = std::vector<DataSlice>{DataSlice::FromBytes(types::Bytes(body.begin(), body.end()))};
    blk.Includeid = {f.GetNodeID()};
    ASSERT_FALSE(a.SendBlock(blk));
  }
  std::set<std::string> seen;
  int copies = 0;
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (seen.size() < size_t(N) && std::chrono::steady_clock::now() < end) {
    bool timedOut = false;
    auto got = f.ReceiveC.RecvFor(200ms, timedOut);
    if (!got || got->ID != a.GetNodeID() || got->Data.size() != 1) continue;
    const auto v = got->Data[0].View();
    seen.insert(std::string(v.begin(), v.end()));
    ++copies;
  }
  EXPECT_EQ(seen.size(), size_t(N));
  EXPECT_EQ(copies, N);
}

TEST_F(ClusterTest, StopDuringBootRetriesIsPromptAndLeavesNoTask) {
  // The boot node does not exist: the node keeps retrying its boot list.
  auto net = FakeNet::Make(5);
  std::vector<std::unique_ptr<IDatagramSocket>> socks;
  socks.push_back(std::move(net->Open(testing::Addr(1, 5100))).value());
  startCluster(std::move(socks), testing::Addr(9, 5100));
  std::this_thread::sleep_for(300ms);  // inside the first boot wait
  const NodeID id = nodes[0]->GetNodeID();
  const auto t0 = std::chrono::steady_clock::now();
  stopAll();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  for (const char* label : {"Start.Boot", "PublishLoop", "PublishLoop.Maintenance", "RequestClosestNodeFromSelf",
                            "Maintenance.TryConnectBootNode"}) {
    auto st = taskstat::Get(IdText(id), label);
    EXPECT_TRUE(!st || st->Num == 0) << label;
  }
}

TEST_F(ClusterTest, ARestartReloadsTheSavedPeersAndConnectsWithoutTheBootNode) {
  auto net = FakeNet::Make(33);
  std::vector<std::unique_ptr<IDatagramSocket>> socks;
  for (uint8_t i = 1; i <= 4; ++i) socks.push_back(std::move(net->Open(testing::Addr(i, 5200))).value());
  startCluster(std::move(socks), testing::Addr(1, 5200));
  ASSERT_TRUE(allConnected(90s));
  CNode& old = *nodes[3];
  const auto keys = std::make_pair(old.PublicKey(), old.SecretKey());
  auto cfg = std::make_shared<pxconfig::NodeConfig>(*old.Config());
  const std::filesystem::path clist = dir / "_pxsave" / old.GetNodeID().ToHex() / "env" / "clist.bin";
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(clist); }, 30000ms));
  testing::StopTestNode(nodes[3]);
  nodes.pop_back();

  // No boot node answers now: only the saved peers can connect it.
  WriteBootList(testing::Addr(9, 5200).String());
  RunArgs a;
  a.s = SessionMgr::WithSocket(std::move(net->Open(testing::Addr(7, 5200))).value());
  a.s->MessageWorkers = 3;
  a.cfg = cfg;
  a.pk = keys.first;
  a.sk = keys.second;
  a.bootnode = testing::Addr(9, 5200);
  a.configure = [](CNode& c) { c.StopGrace = 100ms; };
  auto r = run(std::move(a));
  ASSERT_TRUE(r.ok()) << r.error().text();
  nodes.push_back(*r);
  EXPECT_TRUE(Eventually([&] { return nodes.back()->IsConnected(); }, 60000ms));
  // The saved peers answered: the restarted node knows them and holds sessions to them.
  EXPECT_TRUE(Eventually(
      [&] {
        int sessions = 0;
        for (size_t i = 0; i + 1 < nodes.size(); ++i)
          if (nodes.back()->GetPingSent(IdText(nodes[i]->GetNodeID())) == udpx::PeerHoleSuccess) ++sessions;
        return sessions >= 2;
      },
      60000ms));
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet::phase
