// Speed of the contract block commit over a LevelDB contract database:
// blocks of 1, 100 and 1000 transactions, each transaction with one log, one
// function log and one balance change (blocks per second).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/exec/evmproc_test.h"

namespace qc::vmengine::evmengine::exec {
namespace {

void BM_CommitContractBlock(benchmark::State& state) {
  const int txCount = static_cast<int>(state.range(0));
  const std::string folder =
      (std::filesystem::temp_directory_path() / ("qc_evmproc_bench_" + std::to_string(txCount))).string();
  std::filesystem::remove_all(folder);
  auto ldb = evm::rawdb::NewLevelDBDatabase(folder, 16, 16, "bench", false);
  if (!ldb.ok()) {
    state.SkipWithError(ldb.error().text().c_str());
    return;
  }
  exec::proctest::ContractDB cdb(*ldb);
  std::optional<exec::proctest::QuietStdout> quiet(std::in_place);
  auto p = cdb.Open(nullptr, exec::EvmHash{}, exec::EvmHash{}, 0);
  uint32_t serial = 0;
  for (auto _ : state) {
    for (int i = 0; i < txCount; ++i, ++serial) {
      auto tx = exec::proctest::CallTx(static_cast<uint8_t>(i));
      tx->TxHash[0] = static_cast<uint8_t>(serial >> 24);
      tx->TxHash[1] = static_cast<uint8_t>(serial >> 16);
      tx->TxHash[2] = static_cast<uint8_t>(serial >> 8);
      tx->TxHash[3] = static_cast<uint8_t>(serial);
      (void)p->InsertTx(tx);
      p->StateDB().SetTxContext(tx->TxHash, i);
      exec::proctest::AddTestLog(p->StateDB(), static_cast<uint8_t>(i));
      p->FuncLogs()->push_back({7, static_cast<uint8_t>(i)});
      p->StateDB().AddBalance(exec::proctest::EAddr(static_cast<uint8_t>(i)), evm::common::BigInt(1));
    }
    auto b = p->Commit();
    if (!b.ok()) {
      state.SkipWithError(b.error().text().c_str());
      break;
    }
    p = cdb.OpenAfter(nullptr, **b);
  }
  quiet.reset();
  state.SetItemsProcessed(state.iterations());
  p.reset();
  (void)cdb.mdb->Close();
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_CommitContractBlock)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qc::vmengine::evmengine::exec
