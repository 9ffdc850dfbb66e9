// The README's first transfer, run as a user pastes it: its two shell
// blocks (the helpers, then the transfer) in a plain bash, started as soon
// as a developer-network genesis node is started here, before it answers,
// with the node's address and the signing program named through the
// variables the blocks read (RPC, QCSIGN); and once more on the same node
// started again from its folder.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "run/qcnode_tn/qcnode/runner/devnetrpc_test.h"
#include "util/testsupport/testsupport.h"
#include "vmengine/evmengine/evxrpc/frontend.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

using testing::DevnetArgs;
using testing::FreeLoopbackPort;
using testing::NodeProcess;
using testing::PROGRAM_START_WAIT;
using testing::TempFolder;

// The blocks' run against the node at `port`, in `folder`, started now:
// a plain bash, as a user pastes them (no -e, no pipefail).
std::unique_ptr<NodeProcess> startReadmeExample(const std::string& script, int port, const std::string& folder) {
  // The node's address and the signing program come in through the blocks'
  // own variables.
  std::filesystem::create_directories(folder);
  ::setenv("RPC", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  ::setenv("QCSIGN", QC_SIGN_PROGRAM, 1);
  auto run = std::make_unique<NodeProcess>("/bin/bash", testing::PastedShell(script), folder);
  ::unsetenv("RPC");
  ::unsetenv("QCSIGN");
  return run;
}

// Its exit code (none when it did not end within 20 minutes of its start)
// and its output.
struct readmeRun {
  std::optional<int> code;
  std::string out, err;
};
readmeRun finishReadmeExample(NodeProcess& run) {
  readmeRun r;
  r.code = run.Wait(std::chrono::minutes(20));
  r.out = run.Output(false);
  r.err = run.Output(true);
  return r;
}

// Some 22 minutes: the first round, the round that confirms the transfer and
// the rounds that confirm the receiver's opening, then, after an end by
// SIGTERM and a start in the same folder (the host and its keys resumed),
// the blocks once more with a second receiver, and the engine's block on
// the node started again (its first wait, on the newest round state, passes
// at once there; some three rounds). Each time the blocks start
// with the node, before its RPC server answers: they wait by themselves
// (an early "ready" would send before the first round state, which the node
// refuses, and the block would then stop with that refusal).
TEST(QcnodeProgramReadme, TheFirstTransferRunsAsTheReadmeGivesItBeforeAndAfterARestart) {
  if (!testing::NetworkLongRunRequested()) GTEST_SKIP() << "QC_NETWORK_LONG=1 runs it (some 15 minutes)";
  const std::string script = testing::AfterDevnetSetup(QC_README_FILE, QC_README_FILE, "worked-example");
  ASSERT_FALSE(script.empty()) << "no devnet-setup and worked-example blocks in " << QC_README_FILE;
  const std::string engineScript = testing::AfterDevnetSetup(QC_README_FILE, QC_README_FILE, "evx-engine");
  ASSERT_FALSE(engineScript.empty()) << "no evx-engine block in " << QC_README_FILE;
  // Every socket of the test and of what it starts in a namespace of its
  // own: the engine's server takes its first port there, where the engine's
  // block waits for it.
  const util::testsupport::OwnNetworkNamespace ownNet;
  TempFolder dir;
  std::vector<std::string> args;
  args.insert(args.end(), {"-net", std::to_string(67000 + ::getpid() % 3000)});
  // The sender's chain: the genesis transaction, then one transfer per run.
  for (int height : {2, 3}) {
    const std::string when = height == 2 ? "first start" : "after the restart";
    const int port = FreeLoopbackPort();
    std::vector<std::string> nodeArgs = DevnetArgs(port);
    nodeArgs.insert(nodeArgs.end(), args.begin(), args.end());
    const auto started = std::chrono::steady_clock::now();
    NodeProcess node(QC_QCNODE_PROGRAM, nodeArgs, dir.str());
    const std::string shell = dir.str() + "/shell" + std::to_string(height);
    const std::unique_ptr<NodeProcess> example = startReadmeExample(script, port, shell);
    ASSERT_TRUE(node.WaitForRpc(port, PROGRAM_START_WAIT)) << when << "\n" << node.Output(true);
    // The figures that docs/operating.md gives of these starts: the first round
    // state of a new node, the next one of a node started again.
    if (height == 2) {
      ASSERT_TRUE(testing::WaitFirstValidatedRound(port, testing::FIRST_ROUND_WAIT)) << node.Output(true);
      testing::ReportFigure("first round state after a genesis node's start", testing::SecondsSince(started), "s");
    } else {
      const int64_t loaded = testing::NewestRoundStateRound(port);
      EXPECT_GE(loaded, 1) << "the stored round states were loaded";
      ASSERT_TRUE(testing::WaitUntil(std::chrono::minutes(7), [&] { return testing::NewestRoundStateRound(port) > loaded; }))
          << node.Output(true);
      testing::ReportFigure("next round state after a lone genesis node's restart", testing::SecondsSince(started), "s");
    }
    const readmeRun r = finishReadmeExample(*example);
    ASSERT_TRUE(r.code) << when << ": the example did not end within 20 minutes:\n" << r.out << "\n" << r.err;
    EXPECT_EQ(*r.code, 0) << when << "\n" << r.out << "\n" << r.err;
    // It waited for what it names before it sent.
    EXPECT_NE(r.out.find("the node answers\na round state with a proposer\nthe node is synced\n"), std::string::npos)
        << when << "\n" << r.out;
    EXPECT_NE(r.out.find(R"("Success":true)"), std::string::npos) << when << "\n" << r.out;
    EXPECT_NE(r.out.find("\"TxChainHeight\":" + std::to_string(height)), std::string::npos)
        << when << ": the genesis and " << height - 1 << " transfer(s):\n" << r.out;
    EXPECT_NE(r.out.find(R"(["TX_TRANSFER_COIN)"), std::string::npos)
        << when << ": the newest transaction is the transfer:\n" << r.out;
    // The receiver's account, opened with the keys its client made, holds the coin.
    EXPECT_NE(r.out.find(R"({"Receiver":"1000000000000000000"})"), std::string::npos) << when << "\n" << r.out;
    int keyFiles = 0, masterFiles = 0;
    for (const auto& e : std::filesystem::directory_iterator(shell)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("receiver-", 0) != 0) continue;
      if (name.size() > 16 && name.compare(name.size() - 16, 16, ".keystore.master") == 0) {
        ++masterFiles;
      } else if (name.size() > 9 && name.compare(name.size() - 9, 9, ".keystore") == 0) {
        ++keyFiles;
      }
    }
    EXPECT_EQ(keyFiles, 1) << when;
    EXPECT_EQ(masterFiles, 1) << when;
    EXPECT_EQ(r.err, "") << when << ": the example writes no errors";
    if (height == 3) {
      EXPECT_NE(node.Output(true).find("resume with saved host"), std::string::npos) << node.Output(true);
      if (!ownNet.Entered()) {
        std::cout << "[   NOTE   ] no network namespace of the test's own (" << ownNet.Failure()
                  << "): the engine's block is not run, its server's port unknown\n";
      } else {
        const std::string evx =
            "http://127.0.0.1:" + std::to_string(vmengine::evmengine::evxrpc::EvxModeRpcPort);
        ::setenv("EVX", evx.c_str(), 1);
        const std::unique_ptr<NodeProcess> engine = startReadmeExample(engineScript, port, dir.str() + "/engine");
        ::unsetenv("EVX");
        const readmeRun e = finishReadmeExample(*engine);
        ASSERT_TRUE(e.code) << "the engine's block did not end within 20 minutes:\n" << e.out << "\n" << e.err;
        EXPECT_EQ(*e.code, 0) << e.out << "\n" << e.err << "\n" << node.Output(true);
        EXPECT_NE(e.out.find("the node answers\na round state\n"), std::string::npos) << e.out;
        EXPECT_NE(e.out.find(R"("Success":true)"), std::string::npos) << e.out;
        EXPECT_NE(e.out.find("the engine at " + evx + "\n"), std::string::npos) << e.out;
        EXPECT_EQ(e.err, "") << "the engine's block writes no errors";
      }
      EXPECT_EQ(testing::KillProgram(node, port), "");
      break;
    }
    node.Signal(SIGTERM);
    const auto code = node.Wait(testing::PROGRAM_END_WAIT);
    ASSERT_TRUE(code) << "the node did not end on SIGTERM";
    EXPECT_EQ(*code, 0) << node.Output(true);
    std::filesystem::remove(dir.str() + "/stdout.txt");
    std::filesystem::remove(dir.str() + "/stderr.txt");
  }
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner
