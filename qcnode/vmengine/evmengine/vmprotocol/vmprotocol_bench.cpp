// Speed of the VM engine packet: a 200-byte broadcast and a 200-byte reply
// built and parsed again (packets per second).
#include <benchmark/benchmark.h>

#include "vmengine/evmengine/vmprotocol/packet.h"

namespace qc::vmengine::evmengine::vmprotocol {
namespace {

void BM_VmPacketEncodeParse(benchmark::State& state) {
  const Bytes payload(200, 0x5A);
  Digest ck{}, k{};
  ck.fill(1);
  k.fill(2);
  const vmNetProtocol pr = static_cast<vmNetProtocol>(state.range(0));
  for (auto _ : state) {
    const Bytes m = makeMessage(pr, 616, &ck, &k, payload);
    VmPacket p;
    if (ParseVmPacket(m, p)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(p.payload.data());
  }
  state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel("target >= 500k/s");
}
BENCHMARK(BM_VmPacketEncodeParse)->Arg(vmpBroadcast)->Arg(vmpReply);

}  // namespace
}  // namespace qc::vmengine::evmengine::vmprotocol
