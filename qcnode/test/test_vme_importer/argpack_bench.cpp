// Call files packed per second: one iteration reads a call file's JSON,
// turns its contract address text into an address, takes the ABI from the
// cache and packs the call with its argument texts (BM_PackCallFile, items
// per second; the importer runs every queued call and view this way).
#include <benchmark/benchmark.h>

#include <memory>
#include <sstream>

#include "test/test_vme_importer/argpack.h"
#include "test/test_vme_importer/configfiles.h"
#include "vmengine/evmengine/evm/accounts/abi/abi.h"

namespace qc::test::test_vme_importer {
namespace {

const char* kBenchAbi = R"([
  {"type":"function","name":"transfer","inputs":[{"name":"to","type":"address"},{"name":"v","type":"uint256"}]},
  {"type":"function","name":"setMany","inputs":[{"name":"a","type":"uint64"},{"name":"b","type":"int32"},
   {"name":"c","type":"bool"},{"name":"d","type":"string"},{"name":"e","type":"uint128"}]}
])";

const char* kBenchCalls[] = {
    R"({"Address":"0x0102030405060708090a0b0c0d0e0f1011121314","Abi":"bench.abi","FuncName":"transfer",
        "FuncArgs":["0x1112131415161718191a1b1c1d1e1f2021222324","1_000_000_000_000_000_000"],"Amount":0})",
    R"({"address":"0102030405060708090a0b0c0d0e0f101112131415161702","abi":"bench.abi","funcname":"setMany",
        "funcargs":["0x10","-42","True","a text argument","340282366920938463463374607431768211455"],
        "ExecuteRound":[9,10,11]})",
};

void BM_PackCallFile(benchmark::State& st) {
  AbiCache cache([](const std::string&) -> Result<std::shared_ptr<const abi::ABI>> {
    std::istringstream in(kBenchAbi);
    Result<abi::ABI> a = abi::JSON(in);
    if (!a.ok()) return a.error();
    return std::shared_ptr<const abi::ABI>(std::make_shared<abi::ABI>(std::move(*a)));
  });
  size_t i = 0, bytes = 0;
  for (auto _ : st) {
    const char* file = kBenchCalls[i++ % 2];
    Result<fnCallContract> call = GetFnContractCall(file);
    if (!call.ok()) {
      st.SkipWithError(call.error().text().c_str());
      break;
    }
    std::optional<types::Address> to = parseContractAddress(call->Address);
    Result<std::shared_ptr<const abi::ABI>> a = cache.openAbiObject(call->Abi);
    if (!to || !a.ok()) {
      st.SkipWithError("no contract address or ABI");
      break;
    }
    Result<std::vector<uint8_t>> packed = abiFuncPack(**a, call->FuncName, call->FuncArgs);
    if (!packed.ok()) {
      st.SkipWithError(packed.error().text().c_str());
      break;
    }
    bytes += packed->size();
    benchmark::DoNotOptimize(packed->data());
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
  st.counters["bytes_per_call"] = st.iterations() ? static_cast<double>(bytes) / st.iterations() : 0;
}
BENCHMARK(BM_PackCallFile);

}  // namespace
}  // namespace qc::test::test_vme_importer
