// The README's first transfer, run as the README gives it: its shell block
// against a developer-network genesis node started here, with the node's
// address and the signing program named through the variables the block
// reads (RPC, QCSIGN).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "run/qcnode_tn/qcnode/runner/devnetrpc_test.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

using testing::DevnetArgs;
using testing::FreeLoopbackPort;
using testing::NodeProcess;
using testing::PROGRAM_START_WAIT;
using testing::TempFolder;

// The shell block between the README's worked-example markers; empty when
// there is none.
std::string readmeExample() {
  std::ifstream in(QC_README_FILE);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  const size_t at = text.find("<!-- worked-example:begin");
  if (at == std::string::npos) return "";
  const size_t open = text.find("```sh\n", at);
  const size_t close = text.find("\n```", open == std::string::npos ? at : open);
  const size_t end = text.find("<!-- worked-example:end -->", at);
  if (open == std::string::npos || close == std::string::npos || end == std::string::npos || close > end) return "";
  return text.substr(open + 6, close - open - 6 + 1);
}

// Some 8 minutes: the first round, the round that confirms the transfer, then
// the rounds that confirm the receiver's opening.
TEST(QcnodeProgramReadme, TheFirstTransferRunsAsTheReadmeGivesIt) {
  if (!testing::NetworkLongRunRequested()) GTEST_SKIP() << "QC_NETWORK_LONG=1 runs it (some 8 minutes)";
  const std::string script = readmeExample();
  ASSERT_FALSE(script.empty()) << "no worked example in " << QC_README_FILE;
  TempFolder dir;
  const int port = FreeLoopbackPort();
  std::vector<std::string> args = DevnetArgs(port);
  args.insert(args.end(), {"-net", std::to_string(67000 + ::getpid() % 3000)});
  NodeProcess node(QC_QCNODE_PROGRAM, args, dir.path);
  ASSERT_TRUE(node.WaitForRpc(port, PROGRAM_START_WAIT)) << node.Output(true);

  // The block runs in a folder of its own, every command's failure ending
  // it; the node's address and the signing program come in through the
  // block's own variables.
  const std::string shell = dir.path + "/shell";
  std::filesystem::create_directories(shell);
  ::setenv("RPC", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  ::setenv("QCSIGN", QC_SIGN_PROGRAM, 1);
  NodeProcess run("/bin/bash", {"-e", "-o", "pipefail", "-c", script}, shell);
  ::unsetenv("RPC");
  ::unsetenv("QCSIGN");
  const auto code = run.Wait(std::chrono::minutes(15));
  const std::string out = run.Output(false), err = run.Output(true);
  ASSERT_TRUE(code) << "the example did not end within 15 minutes:\n" << out << "\n" << err;
  EXPECT_EQ(*code, 0) << out << "\n" << err;
  EXPECT_NE(out.find(R"("Success":true)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("TxChainHeight":2)"), std::string::npos) << "the genesis and the transfer:\n" << out;
  EXPECT_NE(out.find(R"(["TX_TRANSFER_COIN)"), std::string::npos) << "the newest transaction is the transfer:\n" << out;
  // The receiver's account, opened with the keys its client made, holds the coin.
  EXPECT_NE(out.find(R"({"Receiver":"1000000000000000000"})"), std::string::npos) << out;
  EXPECT_TRUE(std::filesystem::exists(shell + "/receiver.keystore"));
  EXPECT_TRUE(std::filesystem::exists(shell + "/receiver.keystore.master"));
  EXPECT_EQ(err, "") << "the example writes no errors";
  EXPECT_EQ(testing::KillProgram(node, port), "");
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner
