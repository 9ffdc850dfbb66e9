// The runner's loop with a node: work a node step left under way goes on at
// the loop's own passes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "node/activationpass_test.h"
#include "node/extmainproc.h"
#include "node/node.h"
#include "run/qcnode_tn/qcnode/runner/runner.h"
#include "run/qcnode_tn/qcnode/runner/runner_test.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

// An extension proc, updated once a loop pass after the pass's left work:
// it drives the watch, and the run ends when the watch is done.
struct leftPassProc final : node::ExtMainProc {
  explicit leftPassProc(node::passtest::LoopPassWatch& watch) : watch(watch) {}
  void Close() override {}
  Error Init(node::Node* node, bool, std::mutex*) override {
    n = node;
    return {};
  }
  void SetAccountKeystore(const types::keystore::AccountInfo&) override {}
  void SetBalanceCharger(const std::string&) override {}
  bool Update() override { return watch.Step(*n); }

  node::passtest::LoopPassWatch& watch;
  node::Node* n = nullptr;
};

// A round's activation pass left after its first slice goes on at the
// loop's next passes (after their RPC work), one slice a pass, with no step
// of the node: the run makes none, so only the loop's own passes can end
// the pass.
TEST(RunnerLoopLeftWork, AnActivationPassLeftGoesOnAtTheLoopsNextPasses) {
  testing::DevnetRunSettings settings;
  // Four transfers, so three slices left; given up 32 passes (some 2 s of
  // the loop's ticks) after the pass began.
  node::passtest::LoopPassWatch watch(4, 32);
  auto proc = std::make_shared<leftPassProc>(watch);
  SetVmeImporterFactory([proc] { return proc; });
  RunOptions opt;
  opt.args = {"-devnet", "-vmeimport", "-rpcport=" + std::to_string(testing::FreeLoopbackPort())};
  opt.nodeStepEvery = std::chrono::steady_clock::duration::max();
  const Error err = QCmain(opt);
  SetVmeImporterFactory(nullptr);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_FALSE(err) << err.text();
  watch.ExpectEndedAtTheNextPasses();
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner
