// The node-manager link over a started genesis node and a loopback stand-in
// manager: the status report carries the completed syncs the node recorded
// in the RPC state its host linked, and none without one.
#include "run/qcnode_tn/qcnode/runner/links.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "node/rpc/dispatch/rpcdispatch.h"
#include "nodeext/websock/standin.h"
#include "nodeext/websock/websock.h"
#include "run/qcnode_tn/qcnode/runner/managerlink.h"
#include "run/qcnode_tn/qcnode/runner/tpsprof_test.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

namespace ws = nodeext::websock;
using std::chrono::milliseconds;

// The Data of the status report the link sends now, as the manager got it.
nlohmann::json lnkReportNow(INodeManagerLink& link, node::Node* n, const ws::StandInManager& mgr) {
  const int before = mgr.CountAct("status-report");
  link.SendWebSocketInfo(n);
  const auto end = std::chrono::steady_clock::now() + milliseconds(10000);
  while (mgr.CountAct("status-report") <= before) {
    if (std::chrono::steady_clock::now() > end) return nullptr;
    std::this_thread::sleep_for(milliseconds(10));
  }
  nlohmann::json last;
  for (const auto& m : mgr.Messages())
    if (m.act == "status-report") last = nlohmann::json::parse(m.text)["Data"];
  return last;
}

TEST(ManagerLink, TheStatusReportCountsTheSyncsRecordedInTheLinkedRpcState) {
  tpstest::RegisteredGenesisNode g(0);
  ASSERT_TRUE(g.node);
  ws::StandInManager mgr;
  ASSERT_FALSE(mgr.Start("127.0.0.1", 0));
  const ws::Settings before = ws::GetSettings();
  ws::Settings fast = tpstest::FastManagerSettings();
  ws::SetSettings(fast);
  InstallLinks();
  std::unique_ptr<INodeManagerLink> link = NewManagerLink({mgr.Address(), ""});
  ASSERT_TRUE(link);
  bool admitted = false;
  Error err = link->ConnectToManager(g.node.get(), 9595, 0, "bt", 1, 10, admitted);
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(admitted);

  // No RPC state linked: nothing to count.
  nlohmann::json r = lnkReportNow(*link, g.node.get(), mgr);
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["CountResync"], 0);

  // Two completed syncs recorded, the latest of 4.5 s.
  auto rpc = std::make_shared<node::rpc::dispatch::NodeRpcInfo>(nullptr);
  g.node->SetRpcInfo(rpc);
  rpc->RecordResync(types::TimeDuration(3'000'000'000));
  rpc->RecordResync(types::TimeDuration(4'500'000'000));
  r = lnkReportNow(*link, g.node.get(), mgr);
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["CountResync"], 2);
  EXPECT_EQ(r["LatestElapsedResync"], "4.5s");
  rpc->RecordResync(types::TimeDuration(1'000'000'000));
  r = lnkReportNow(*link, g.node.get(), mgr);
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["CountResync"], 3);
  EXPECT_EQ(r["LatestElapsedResync"], "1s");

  // The host dropped its RPC state: back to none.
  rpc.reset();
  r = lnkReportNow(*link, g.node.get(), mgr);
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["CountResync"], 0);

  link->Close();
  mgr.Stop();
  ws::SetSettings(before);
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner
