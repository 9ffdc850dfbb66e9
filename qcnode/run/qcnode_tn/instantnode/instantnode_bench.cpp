// Start-up time and memory of one instant node: from StartNode until its
// loop runs (node created, RPC server open, registered with a stand-in node
// manager), and the process's resident memory that the running node adds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "nodeext/websock/standin.h"
#include "nodeext/websock/websock.h"
#include "run/qcnode_tn/instantnode/instantnode.h"
#include "run/qcnode_tn/qcnode/runner/links.h"
#include "run/qcnode_tn/qcnode/runner/runner.h"

namespace {

namespace inode = qc::run::qcnode_tn::instantnode;
namespace ws = qc::nodeext::websock;
namespace runner = qc::run::qcnode_tn::qcnode::runner;

// The process's resident memory in bytes (VmRSS), 0 when unknown.
double benchRss() {
  std::ifstream in("/proc/self/status");
  std::string key;
  for (int i = 0; i < 256 && in >> key; ++i) {
    if (key == "VmRSS:") {
      double kb = 0;
      in >> kb;
      return kb * 1024.0;
    }
    std::getline(in, key);
  }
  return 0;
}

void BM_InstantNodeStartUp(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qc_instant_bench_XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string dir = tmpl;
  const std::string wdBefore = std::filesystem::current_path().string();
  std::filesystem::current_path(dir);
  ws::StandInManager mgr;
  if (mgr.Start("127.0.0.1", 0)) {
    state.SkipWithError("no stand-in manager");
    return;
  }
  ws::Settings fast = ws::GetSettings();
  fast.waitingForConnectToManager = std::chrono::milliseconds(20);
  fast.waitingForReplyFromManager = std::chrono::milliseconds(50);
  ws::SetSettings(fast);
  runner::InstallLinks();
  double rssAdded = 0, seconds = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    const double before = benchRss();
    std::shared_ptr<inode::NodeContext> ctx =
        inode::NewNode(nullptr, runner::DevnetBootAddress(), "7", 1, dir + "/db" + std::to_string(runs));
    ctx->HasGenesis = true;
    ctx->SetShard = 0;
    ctx->ManagerAddress = mgr.Address();
    ctx->RpcFlags = qc::node::state::RpcFlags{true, 20000 + static_cast<int>(runs) * 7, false};
    const auto start = std::chrono::steady_clock::now();
    std::thread t([ctx] { ctx->StartNode({}); });
    const auto limit = start + std::chrono::seconds(60);
    while (!ctx->Running() && std::chrono::steady_clock::now() < limit && !ctx->LastError())
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool ok = ctx->Running();
    state.SetIterationTime(took);
    const double during = benchRss();
    ctx->Close();
    t.join();
    if (!ok) {
      state.SkipWithError(("the instant node did not start: " + ctx->LastError().text()).c_str());
      break;
    }
    rssAdded += during - before;
    seconds += took;
    ++runs;
  }
  if (runs > 0) {
    state.counters["startup_s"] = seconds / static_cast<double>(runs);
    state.counters["rss_added_MB"] = rssAdded / static_cast<double>(runs) / (1024.0 * 1024.0);
    state.counters["rss_total_MB"] = benchRss() / (1024.0 * 1024.0);
  }
  mgr.Stop();
  std::filesystem::current_path(wdBefore);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_InstantNodeStartUp)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace


