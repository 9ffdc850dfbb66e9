// Exchange-service round trips per second on loopback: one iteration is a
// balance query (BM_DexSearchRoundTrip) or a deposit (BM_DexDepositRoundTrip)
// of grpCDex against an in-process stand-in of the service, each a full
// unary gRPC call with its deadline. Target: under 1 ms per round trip, since
// a contract execution waits for each one.
#include <benchmark/benchmark.h>

#include "test/test_vme_importer/dexclient.h"

#if QC_HAVE_GRPC
#include "test/test_vme_importer/dexstandin_test.h"

namespace qc::test::test_vme_importer {
namespace {

types::Address dexBenchAddress() {
  types::Address a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(0x41 + i);
  return a;
}

// One round trip per iteration: call(client, address) against the stand-in.
template <class Call>
void dexBenchRun(benchmark::State& state, Call&& call) {
  DexStandInServer server;
  if (!server.Up()) {
    state.SkipWithError("stand-in service did not start");
    return;
  }
  server.Service().SetScript(DexScript{0, 0, {{"USDT", 1}, {"QUARN", 1000}}, false});
  grpCDex client;
  if (Error e = client.OpenGRPC(server.Address())) {
    state.SkipWithError(e.text().c_str());
    return;
  }
  const types::Address addr = dexBenchAddress();
  for (auto _ : state) {
    auto got = call(client, addr);
    if (got.second) {
      state.SkipWithError(got.second.text().c_str());
      break;
    }
    benchmark::DoNotOptimize(got.first);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DexSearchRoundTrip(benchmark::State& state) {
  dexBenchRun(state, [](grpCDex& c, const types::Address& a) { return c.Search(a); });
}
BENCHMARK(BM_DexSearchRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_DexDepositRoundTrip(benchmark::State& state) {
  const vmengine::evmengine::evm::common::BigInt amount(123456789);
  dexBenchRun(state, [&amount](grpCDex& c, const types::Address& a) { return c.Deposit(a, amount); });
}
BENCHMARK(BM_DexDepositRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qc::test::test_vme_importer
#endif
