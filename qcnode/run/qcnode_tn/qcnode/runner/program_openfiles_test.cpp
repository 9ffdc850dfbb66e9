// The program qcnode started under a low open-file limit, as an operator
// meets it on a host whose limit is small: whichever step of the start runs
// out of descriptors (a store, the peer port, the RPC server's epoll, its
// wake-up descriptor or its socket), the start is refused with its line and
// status 1, never ended by an uncaught exception.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "run/qcnode_tn/qcnode/runner/runner_test.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

using testing::NodeProcess;

// The program under an open-file limit of `limit` (set by the shell that
// then becomes the program).
std::unique_ptr<NodeProcess> startUnderLimit(int limit, int port, const std::string& folder) {
  std::vector<std::string> args = {"-c", "ulimit -n \"$0\" && exec \"$@\"", std::to_string(limit), QC_QCNODE_PROGRAM};
  for (const std::string& a : testing::DevnetArgs(port)) args.push_back(a);
  return std::make_unique<NodeProcess>("/bin/sh", args, folder);
}

// Limits from one that refuses the stores up, a few at a time, until a start
// gets through: each start that ends is a refusal, status 1, whose
// line names the open-file limit; the starts refused after the stores opened
// include one refused by the RPC server (before, that one ended with
// "terminate called … epoll: Too many open files", status 134).
TEST(QcnodeProgramOpenFiles, AStartOutOfDescriptorsIsRefusedWithItsLineAtEveryStep) {
  constexpr int kFirst = 64, kLast = 400, kAtOnce = 6;
  testing::TempFolder dir;
  bool started = false;
  int refusedByRpc = 0, refusedAfterStores = 0;
  for (int from = kFirst; from <= kLast && !started; from += kAtOnce) {
    std::vector<std::unique_ptr<NodeProcess>> programs;
    std::vector<int> ports;
    for (int limit = from; limit < from + kAtOnce; ++limit) {
      const std::string folder = dir.str() + "/" + std::to_string(limit);
      std::filesystem::create_directories(folder);
      ports.push_back(testing::FreeLoopbackPort());
      programs.push_back(startUnderLimit(limit, ports.back(), folder));
      ASSERT_TRUE(programs.back()->Started());
    }
    for (size_t i = 0; i < programs.size(); ++i) {
      NodeProcess& p = *programs[i];
      SCOPED_TRACE("open-file limit " + std::to_string(from + static_cast<int>(i)));
      // Started: its RPC server and its manager link are up (a node at its
      // limit may have no descriptor left to take a call with).
      if (p.WaitForOutput(false, "Node connected !!", testing::PROGRAM_START_WAIT)) {
        started = true;
        p.Signal(SIGINT);
        const auto code = p.Wait(testing::PROGRAM_END_WAIT);
        ASSERT_TRUE(code) << "a started node did not end on SIGINT";
        EXPECT_NE(*code, 128 + SIGABRT) << p.Output(true);
        continue;
      }
      const auto code = p.Wait(testing::PROGRAM_END_WAIT);
      ASSERT_TRUE(code) << "neither answering nor ended: " << p.Output(true);
      const std::string err = p.Output(true);
      EXPECT_EQ(*code, 1) << err;
      EXPECT_EQ(err.find("terminate called"), std::string::npos) << err;
      EXPECT_NE(err.find("\nqcnode: "), std::string::npos) << "no refusal: " << err;
      EXPECT_NE(err.find("Too many open files"), std::string::npos) << "the refusal does not say why: " << err;
      if (err.find(">> Create Node") != std::string::npos) ++refusedAfterStores;
      if (err.find("fail to open rpc port: ") != std::string::npos) ++refusedByRpc;
    }
  }
  EXPECT_TRUE(started) << "no start got through under a limit of " << kLast;
  EXPECT_GT(refusedAfterStores, 0);
  EXPECT_GT(refusedByRpc, 0);
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner
