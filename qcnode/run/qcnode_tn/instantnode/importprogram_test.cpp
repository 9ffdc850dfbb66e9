// The account importer in the program qcnode, started as an operator starts
// it: a developer network without a node manager (no -addrman) admits its
// own node by itself, and the instant node of an import runs the same way,
// instead of asking the `addrman` flag's manager, which is not there.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "run/qcnode_tn/instantnode/importprogram_test.h"
#include "run/qcnode_tn/qcnode/runner/devnetaccount_test.h"
#include "run/qcnode_tn/qcnode/runner/runner_test.h"

namespace qc::run::qcnode_tn::instantnode {
namespace {

using nlohmann::json;
namespace rt = qcnode::runner::testing;
namespace it = importtest;

// The RPC port of the instant node that the program logged as on line
// ("nodeid %s, port %d, index -1"); 0 before it did.
int ipChildPort(const rt::NodeProcess& p) {
  const std::string out = p.Output(true) + p.Output(false);
  for (size_t at = out.find("nodeid "); at != std::string::npos; at = out.find("nodeid ", at + 1)) {
    const size_t eol = out.find('\n', at);
    const std::string line = out.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    const size_t port = line.find(", port ");
    if (port == std::string::npos || line.find(", index -1") == std::string::npos) continue;
    return std::atoi(line.c_str() + port + 7);
  }
  return 0;
}

TEST(InstantNodeImportProgram, ADeveloperNetworkWithoutAManagerRunsTheImportsChildWithoutOne) {
  rt::TempFolder dir;
  const int port = rt::FreeLoopbackPort();
  std::vector<std::string> args = rt::DevnetArgs(port);
  args.insert(args.end(), {"-subnodes", "1"});
  rt::NodeProcess p(QC_QCNODE_PROGRAM, args, dir.str());
  ASSERT_TRUE(p.WaitForRpc(port, rt::PROGRAM_START_WAIT)) << p.Output(true);

  rt::DevnetAccount a;
  ASSERT_EQ(rt::MakeDevnetAccount(a), "");
  const std::string file = it::ImportKeyFile(a);
  ASSERT_FALSE(file.empty());
  // The commands are entered on the importer's first update.
  json answer;
  for (int i = 0; i < 100 && it::TextOf(answer, "Result") != "Success"; ++i) {
    answer = it::ImportCall(port, "debug_importAccount", it::ImportParams(a.keys.account, file, false));
    if (it::TextOf(answer, "Result") != "Success") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(it::TextOf(answer, "Result"), "Success") << answer.dump();

  // The child comes on line: it takes the account as its host and answers
  // on its own JSON-RPC port while the import waits for its sync.
  int childPort = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((childPort = ipChildPort(p)) == 0 && std::chrono::steady_clock::now() < until) {
    if (p.Output(true).find("fail to open websocket") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(p.Output(true).find("fail to open websocket"), std::string::npos) << "the child asked a manager";
  ASSERT_NE(childPort, 0) << "the child did not come on line";
  EXPECT_NE(childPort, port);
  const json status = rt::RpcResult(childPort, "quarn_getConciseNodeStatus", json::array());
  EXPECT_EQ(it::TextOf(status, "Host"), a.keys.account) << status.dump();
  const json progress = it::ImportProgress(port, a.keys.account);
  EXPECT_EQ(it::NumberOf(progress, "ProcessStep"), 1) << progress.dump();
  EXPECT_EQ(it::TextOf(progress, "ProcessMsg"), "SET_HOST/IN_SYNC") << progress.dump();
  EXPECT_EQ(rt::KillProgram(p, port), "");
}

}  // namespace
}  // namespace qc::run::qcnode_tn::instantnode
