// The runner's VM-engine importer hook: a run with `vmeimport` makes the
// importer through the installed factory, initialises it with the node
// before the host account is handed over, and drives it on every tick.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <string>

#include "run/qcnode_tn/qcnode/runner/extmainproc.h"
#include "run/qcnode_tn/qcnode/runner/libapi.h"
#include "run/qcnode_tn/qcnode/runner/runner.h"
#include "run/qcnode_tn/qcnode/runner/runner_test.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

using std::chrono::milliseconds;

struct importRecorder final : node::ExtMainProc {
  std::atomic<bool> initWithNode{false};
  std::atomic<bool> genesis{false};
  std::atomic<bool> keystoreBeforeInit{false};
  std::atomic<bool> initDone{false};
  std::atomic<int64_t> updates{0};

  void Close() override {}
  Error Init(node::Node* n, bool g, std::mutex*) override {
    initWithNode = n != nullptr;
    genesis = g;
    initDone = true;
    return Error();
  }
  void SetAccountKeystore(const types::keystore::AccountInfo&) override {
    if (!initDone) keystoreBeforeInit = true;
  }
  void SetBalanceCharger(const std::string&) override {}
  bool Update() override {
    ++updates;
    return true;
  }
};

struct importFolder {
  testing::TempFolder dir;
  std::string before = std::filesystem::current_path().string();
  importFolder() { std::filesystem::current_path(dir.str()); }
  ~importFolder() { std::filesystem::current_path(before); }
};

TEST(VmeImporterHook, TheVmeimportFlagMakesAndDrivesTheImporter) {
  importFolder folder;
  EnsureLibraryInit();
  auto rec = std::make_shared<importRecorder>();
  SetVmeImporterFactory([rec] { return rec; });
  // The node's threads start from this one, so its RPC port and its peer
  // network's devnet ports are its own (on a machine that runs other tests
  // beside it, another process can take the picked RPC port before the node
  // binds it, and other devnet nodes answer on the peer ports).
  const util::testsupport::OwnNetworkNamespace ownNet;
  if (!ownNet.Entered()) std::cout << "note: no network namespace of its own: " << ownNet.Failure() << "\n";
  SetRpcPort(testing::FreeLoopbackPort());
  auto run = std::async(std::launch::async,
                        [] { StartNodeWithOptions(R"({"Args": ["-devnet", "-genesis", "-vmeimport"]})"); });
  const testing::CloseRunOnExit closeOnExit(run, [] { CloseNode(); });
  for (int i = 0; i < 600 && rec->updates < 3; ++i) {
    if (run.wait_for(milliseconds(100)) == std::future_status::ready) break;
  }
  EXPECT_TRUE(rec->initWithNode) << "Init with the run's node";
  EXPECT_TRUE(rec->genesis) << "the runner's genesis setting";
  EXPECT_FALSE(rec->keystoreBeforeInit);
  EXPECT_GE(rec->updates.load(), 3) << "the loop's ticks drive the importer";
  CloseNode();
  ASSERT_EQ(run.wait_for(milliseconds(30000)), std::future_status::ready) << "the close did not end the run";
  run.get();
  SetVmeImporterFactory(nullptr);
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner
