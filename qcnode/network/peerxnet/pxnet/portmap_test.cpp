// The node's start-up on a gateway: which mappings it takes over, skips and
// deletes, through Run with a gateway that keeps its table in memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "network/peerxnet/pxnet/cnode_test.h"
#include "network/peerxnet/pxnet/run.h"

namespace qc::network::peerxnet::pxnet {
namespace {

// A router's mapping table: a request for an external port that forwards to
// another address or port is refused, as routers do.
class TableGateway final : public nat::Interface {
 public:
  Result<uint16_t> AddMapping(std::string_view protocol, uint16_t extport, uint16_t intport, std::string_view desc,
                              std::chrono::seconds) override {
    std::lock_guard g(mu);
    if (const nat::MappedPort* old = table.Find(protocol, extport))
      if (old->IntIP != ownIP || old->IntPort != intport) return Error::Text("ConflictInMappingEntry");
    table.Add({std::string(protocol), extport, intport, ownIP, std::string(desc), true});
    added.push_back(extport);
    return extport;
  }
  Error DeleteMapping(std::string_view protocol, uint16_t extport, uint16_t) override {
    std::lock_guard g(mu);
    table.Delete(protocol, extport);
    deleted.push_back(extport);
    return {};
  }
  Result<std::string> ExternalIP() override {
    std::lock_guard g(mu);
    asked++;
    return std::string("203.0.113.9");
  }
  Result<nat::MappedPortMap> GetMappedPorts() override {
    std::lock_guard g(mu);
    return table;
  }
  std::string String() override { return "UPNP table"; }

  std::mutex mu;
  std::string ownIP;
  nat::MappedPortMap table;
  std::vector<uint16_t> added, deleted;
  int asked = 0;
};

struct PortMapRun : ::testing::Test {
  std::shared_ptr<TableGateway> gw = std::make_shared<TableGateway>();
  pxconfig::CommonConfig saved = pxconfig::Common;
  std::shared_ptr<CNode> node;
  uint16_t base = 0;
  void SetUp() override {
    gw->ownIP = "192.168.77.2";
    SetLocalIpLister([ip = gw->ownIP] { return std::vector<std::string>{"10.9.9.9", ip}; });
    base = uint16_t(21000 + (::getpid() % 20) * 50);
    pxconfig::Common.PublicPort = base;
    pxconfig::Common.Bootnode = "127.0.0.1:" + std::to_string(base - 1);  // nobody answers
    pxconfig::Common.Bootnode6.clear();
    SetPortMapper(gw);
  }
  void TearDown() override {
    testing::StopTestNode(node);
    SetPortMapper(nullptr);
    SetLocalIpLister(nullptr);
    pxconfig::Common = saved;
  }
  Result<std::shared_ptr<CNode>> runNode(bool mapPort) {
    auto keys = netsub::nodeid::NewNodeID();
    if (!keys.ok()) return keys.error();
    auto cfg = std::make_shared<pxconfig::NodeConfig>();
    cfg->NodeID = keys->id;
    cfg->ShardID = 0;
    cfg->MapPort = mapPort;
    return pxnet::Run(cfg, keys->pk, keys->sk, 0);
  }
};

TEST_F(PortMapRun, OnlyOurOwnMappingsAreTakenOverOrDeleted) {
  const std::string other = "192.0.2.77";
  const auto p = [&](int k) { return uint16_t(base + k); };
  // The first port forwards to another node of this host (its own port),
  // the second to another host; the third is an earlier mapping of the port
  // this node will hold, and one more of that port sits further up.
  gw->table.Add({"UDP", p(0), p(5), gw->ownIP, "quarnchain", true});
  gw->table.Add({"UDP", p(1), p(1), other, "quarnchain", true});
  gw->table.Add({"UDP", p(2), p(2), gw->ownIP, "quarnchain", true});
  gw->table.Add({"UDP", p(7), p(2), gw->ownIP, "quarnchain", true});
  gw->table.Add({"UDP", p(8), p(8), gw->ownIP, "other program", true});
  auto r = runNode(true);
  ASSERT_TRUE(r.ok()) << r.error().text();
  node = *r;
  EXPECT_EQ(node->IntPort(), p(2));
  EXPECT_EQ(node->ExtPort(), p(2));
  EXPECT_EQ(node->Config()->Port, p(2));
  std::lock_guard g(gw->mu);
  EXPECT_EQ(gw->added, std::vector<uint16_t>{p(2)});
  EXPECT_EQ(gw->deleted, std::vector<uint16_t>{p(7)});
  for (int k : {0, 1, 8}) EXPECT_NE(gw->table.Find("UDP", p(k)), nullptr) << k;
  EXPECT_EQ(gw->table.Find("UDP", p(0))->IntPort, p(5));
  EXPECT_EQ(gw->table.Find("UDP", p(1))->IntIP, other);
}

TEST_F(PortMapRun, NoMappingUnlessTheSettingsAskForIt) {
  auto r = runNode(false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  node = *r;
  EXPECT_EQ(node->ExtPort(), 0);
  std::lock_guard g(gw->mu);
  EXPECT_EQ(gw->asked, 0);
  EXPECT_TRUE(gw->added.empty());
}

}  // namespace
}  // namespace qc::network::peerxnet::pxnet
