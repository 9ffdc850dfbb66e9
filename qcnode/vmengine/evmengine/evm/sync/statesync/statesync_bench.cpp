// A whole sync of a 100k-account state (10k storage tries, shared code) over
// the loopback transport between two LevelDB databases, the source serving
// from its flat state as a node with snapshots does. Target: 50k leaves/s
// end to end (the "target_leaves_per_s" counter); the measured rate is
// "leaves_per_s" (account and storage leaves fetched).
#include <benchmark/benchmark.h>

#include <filesystem>

#include <unistd.h>

#include "vmengine/evmengine/evm/ethdb/leveldb/leveldb.h"
#include "vmengine/evmengine/evm/sync/statesync/statesync_test.h"

namespace qc::vmengine::evmengine::evm::sync::statesync {
namespace {

void BM_StateSync100k(benchmark::State& state) {
  char tmpl[] = "/tmp/qc-statesync-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  auto src = ethdb::leveldb::New(dir + "/src", 64, 64, "", false).value();
  testing::StateSpec spec;
  spec.accounts = 100000;
  spec.storageTries = 10000;
  spec.sharedStorage = 2000;
  spec.slotsPerTrie = 4;
  spec.codes = 500;
  const auto built = testing::BuildState(*src, spec);
  int64_t leaves = 0;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dstDir = dir + "/dst" + std::to_string(run++);
    auto dst = ethdb::leveldb::New(dstDir, 64, 64, "", false).value();
    auto net = std::make_shared<testing::Loopback>(src, built.root);
    state.ResumeTiming();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::minutes(10));
    Error err = testing::RunSync(dst, built.root, testing::LoopbackClient(net), ctx);
    cancel();
    if (err) state.SkipWithError(err.text().c_str());
    leaves += net->leavesServed.load();
    state.PauseTiming();
    (void)dst->Close();
    dst.reset();
    std::filesystem::remove_all(dstDir);
    state.ResumeTiming();
  }
  state.counters["leaves_per_s"] = benchmark::Counter(static_cast<double>(leaves), benchmark::Counter::kIsRate);
  state.counters["target_leaves_per_s"] = 50000;
  state.SetLabel("100k accounts, 10k storage tries, LevelDB to LevelDB, target >= 50k leaves/s");
  (void)src->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StateSync100k)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::sync::statesync
