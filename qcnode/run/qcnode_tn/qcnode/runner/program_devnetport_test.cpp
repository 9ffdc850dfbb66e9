// Developer-network genesis programs started at the same moment on one
// machine: each takes a free peer port of its own and listens at the boot
// address it gives to the nodes that join it.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "run/qcnode_tn/qcnode/runner/runner.h"
#include "run/qcnode_tn/qcnode/runner/runner_test.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

using std::chrono::milliseconds;
using testing::FreeLoopbackPort;
using testing::NodeProcess;
using testing::PROGRAM_END_WAIT;
using testing::PROGRAM_START_WAIT;
using testing::TempFolder;

// The port of the boot address in the peer network's settings line of a log.
int bootPortIn(const std::string& log) {
  const std::string key = "Bootnode:\"127.0.0.1:";
  const size_t at = log.find(key);
  return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + key.size());
}

TEST(QcnodeProgramDevnet, GenesisNodesStartedTogetherListenAtTheirOwnBootAddresses) {
  constexpr int COUNT = 3;
  struct started {
    TempFolder dir;
    int rpcPort = FreeLoopbackPort();
    std::unique_ptr<NodeProcess> proc;
  };
  std::vector<std::unique_ptr<started>> nodes;
  for (int i = 0; i < COUNT; ++i) nodes.push_back(std::make_unique<started>());
  // Networks of their own: none of them takes part in another.
  const int64_t net = 69000 + ::getpid() % 1000 * 3;
  for (int i = 0; i < COUNT; ++i) {
    started& s = *nodes[static_cast<size_t>(i)];
    s.proc = std::make_unique<NodeProcess>(
        QC_QCNODE_PROGRAM,
        std::vector<std::string>{"-devnet", "-rpcport", std::to_string(s.rpcPort), "-net", std::to_string(net + i)},
        s.dir.str());
  }
  std::set<int> bootPorts;
  for (auto& s : nodes) {
    ASSERT_TRUE(s->proc->WaitForRpc(s->rpcPort, PROGRAM_START_WAIT)) << s->proc->Output(true);
    const int boot = bootPortIn(s->proc->Output(true));
    ASSERT_NE(boot, 0) << s->proc->Output(true);
    bootPorts.insert(boot);
    auto listens = [&] {
      const std::vector<int> bound = testing::UdpPortsOf(s->proc->Pid(), DEVNET_FIRST_PEER_PORT, DEVNET_PEER_PORT_RANGE);
      return std::find(bound.begin(), bound.end(), boot) != bound.end();
    };
    for (int i = 0; i < 300 && !listens(); ++i) std::this_thread::sleep_for(milliseconds(100));
    EXPECT_TRUE(listens()) << "the node does not listen at its boot address port " << boot;
  }
  EXPECT_EQ(bootPorts.size(), static_cast<size_t>(COUNT)) << "each node has a boot address of its own";
  for (auto& s : nodes) {
    s->proc->Signal(SIGTERM);
    auto code = s->proc->Wait(PROGRAM_END_WAIT);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << s->proc->Output(true);
  }
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner
