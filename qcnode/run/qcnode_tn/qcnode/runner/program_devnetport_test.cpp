// Developer-network genesis programs started at the same moment on one
// machine: each takes a free peer port of its own and listens at the boot
// address it gives to the nodes that join it; one started again in its
// folder comes back at the address its joiners know.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <set>

#include "run/qcnode_tn/qcnode/runner/runner.h"
#include "run/qcnode_tn/qcnode/runner/runner_test.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

using std::chrono::milliseconds;
using testing::FreeLoopbackPort;
using testing::HoldUdpPort;
using testing::NodeProcess;
using testing::PROGRAM_END_WAIT;
using testing::PROGRAM_START_WAIT;
using testing::TempFolder;

// The port of the boot address in the last peer-network settings line of a
// log (a program started again in its folder adds to the same log).
int bootPortIn(const std::string& log) {
  const std::string key = "Bootnode:\"127.0.0.1:";
  const size_t at = log.rfind(key);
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

// A genesis node killed and started again in its folder while a lower peer
// port than its own was freed meanwhile (another network's node ended):
// its joiners boot from its old port, so it takes that one again instead of
// the first free one, and listens there. With its port held by another
// program it takes a free one and names the port it could not take.
TEST(QcnodeProgramDevnet, AGenesisNodeStartedAgainInItsFolderTakesItsOwnPortBack) {
  // Another program's node on the first free port, so the genesis node takes a higher one.
  int lower = 0, lowerFd = -1;
  for (int p = DEVNET_FIRST_PEER_PORT; p < DEVNET_FIRST_PEER_PORT + DEVNET_PEER_PORT_RANGE && lowerFd < 0; ++p) {
    lowerFd = HoldUdpPort(p);
    lower = p;
  }
  ASSERT_GE(lowerFd, 0) << "no free port in the developer range";
  TempFolder dir;
  const int64_t net = 69500 + ::getpid() % 400;
  auto startGenesis = [&](int rpcPort) {
    return std::make_unique<NodeProcess>(
        QC_QCNODE_PROGRAM,
        std::vector<std::string>{"-devnet", "-rpcport", std::to_string(rpcPort), "-net", std::to_string(net)},
        dir.str());
  };
  auto listensAt = [](NodeProcess& p, int port) {
    for (int i = 0; i < 300; ++i) {
      const std::vector<int> bound = testing::UdpPortsOf(p.Pid(), DEVNET_FIRST_PEER_PORT, DEVNET_PEER_PORT_RANGE);
      if (std::find(bound.begin(), bound.end(), port) != bound.end()) return true;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
  };
  int rpcPort = FreeLoopbackPort();
  std::unique_ptr<NodeProcess> first = startGenesis(rpcPort);
  ASSERT_TRUE(first->WaitForRpc(rpcPort, PROGRAM_START_WAIT)) << first->Output(true);
  const int own = bootPortIn(first->Output(true));
  ASSERT_GT(own, lower) << first->Output(true);
  ASSERT_TRUE(listensAt(*first, own)) << "the node does not listen at its boot address port " << own;
  first->Signal(SIGKILL);
  ASSERT_TRUE(first->Wait(PROGRAM_END_WAIT));
  ::close(lowerFd);  // the lower port is free again

  rpcPort = FreeLoopbackPort();
  std::unique_ptr<NodeProcess> again = startGenesis(rpcPort);
  ASSERT_TRUE(again->WaitForRpc(rpcPort, PROGRAM_START_WAIT)) << again->Output(true);
  const int back = bootPortIn(again->Output(true));
  if (back != own) {
    // Only another program on the old port may move the node.
    const int probe = HoldUdpPort(own);
    if (probe < 0) GTEST_SKIP() << "port " << own << " was taken by another program";
    ::close(probe);
  }
  EXPECT_EQ(back, own) << again->Output(true);
  EXPECT_TRUE(listensAt(*again, own)) << "the node does not listen at its old port " << own;
  again->Signal(SIGTERM);
  auto code = again->Wait(PROGRAM_END_WAIT);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << again->Output(true);

  // Its port held by another program: it boots from a free one and says so.
  const int holder = HoldUdpPort(own);
  if (holder < 0) GTEST_SKIP() << "port " << own << " was taken by another program";
  rpcPort = FreeLoopbackPort();
  std::unique_ptr<NodeProcess> moved = startGenesis(rpcPort);
  ASSERT_TRUE(moved->WaitForRpc(rpcPort, PROGRAM_START_WAIT)) << moved->Output(true);
  const std::string log = moved->Output(true) + moved->Output(false);
  EXPECT_NE(bootPortIn(log), own) << log;
  EXPECT_NE(log.find("the peer port " + std::to_string(own) + " of this network is taken by another program"),
            std::string::npos)
      << log;
  moved->Signal(SIGTERM);
  EXPECT_TRUE(moved->Wait(PROGRAM_END_WAIT));
  ::close(holder);
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner
