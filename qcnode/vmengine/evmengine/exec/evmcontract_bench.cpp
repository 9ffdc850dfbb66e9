// Speed of contract transactions through ExecuteTx: calls of a contract that
// stores its argument and logs it, and calls of a contract that sends one
// unit of a token, over the state of a memory contract database, a block
// committed every 1000 calls (transactions per second).
#include <benchmark/benchmark.h>

#include <optional>

#include "vmengine/evmengine/exec/evmcontract.h"
#include "vmengine/evmengine/exec/evmcontract_test.h"

namespace qc::vmengine::evmengine::exec {
namespace {

// Opens a contract of `runtime`, then calls it once per iteration with the
// call data of `data` (the call's number); `moved` checks each call.
template <class Data, class Moved>
void bmCalls(benchmark::State& state, const types::Address& ca, const std::vector<uint8_t>& runtime, Data data,
             Moved moved) {
  exec::proctest::ExecContext ctx;
  std::optional<exec::proctest::QuietStdout> quiet(std::in_place);
  auto [created, cerr] = exec::ExecuteTx(ctx, exec::proctest::NativeTx(exec::TX_CREATE_CONTRACT_KIND, ca, exec::proctest::Deploy(runtime), 1));
  if (cerr) {
    quiet.reset();
    state.SkipWithError(cerr.text().c_str());
    return;
  }
  uint32_t n = 0;
  for (auto _ : state) {
    auto tx = exec::proctest::NativeTx(exec::TX_CALL_CONTRACT_KIND, ca, data(n), 2);
    tx->TxHash[0] = static_cast<uint8_t>(n >> 8);
    tx->TxHash[1] = static_cast<uint8_t>(n);
    ctx.proc->StateDB().SetTxContext(tx->TxHash, static_cast<int>(n % 1000));
    auto [res, err] = exec::ExecuteTx(ctx, tx);
    if (err || !moved(ctx)) {
      state.SkipWithError(err ? err.text().c_str() : "the call moved nothing");
      break;
    }
    benchmark::DoNotOptimize(res);
    if (++n % 1000 == 0) {
      ctx.tokenMoves.clear();
      if (!ctx.CommitAndReopen()) {
        state.SkipWithError("commit failed");
        break;
      }
    }
  }
  quiet.reset();
  state.SetItemsProcessed(state.iterations());
}

void BM_ExecuteStorageCall(benchmark::State& state) {
  bmCalls(
      state, exec::proctest::ContractAddr(1), exec::proctest::kStoreRuntime,
      [](uint32_t n) { return exec::proctest::Word(static_cast<uint8_t>(n)); },
      [](const exec::proctest::ExecContext&) { return true; });
}
BENCHMARK(BM_ExecuteStorageCall);

// Sends 1 of token 0x77 to 0x42 (TSEND), then stops.
const std::vector<uint8_t> bmTokenSendRuntime{0x60, 0x42, 0x60, 0x00, 0x60, 0x77, 0x60, 0x01, 0xd0, 0x00};

void BM_ExecuteTokenTransferCall(benchmark::State& state) {
  bmCalls(
      state, exec::proctest::ContractAddr(2), bmTokenSendRuntime, [](uint32_t) { return std::vector<uint8_t>{}; },
      [](const exec::proctest::ExecContext& ctx) { return !ctx.tokenMoves.empty(); });
}
BENCHMARK(BM_ExecuteTokenTransferCall);

}  // namespace
}  // namespace qc::vmengine::evmengine::exec
