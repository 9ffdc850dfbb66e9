// Core-script runs per second: the hash lock of a data trade (provide
// #txa1 digest / push_txa1 / ret, accept #txa1 summary / push_txa1 /
// root_summary / equ / ver) and a time lock with a conditional.
#include <benchmark/benchmark.h>

#include "ledger/corescript/corescript.h"
#include "types/assets/datatradesummary.h"

using namespace qc;
using namespace qc::ledger::corescript;

namespace {

void BM_CoreScriptHashLock(benchmark::State& st) {
  auto provide = *Compile("#ver 1\n#txa1 digest // root of summary\npush_txa1\nret");
  auto accept = *Compile("#ver 1\n#txa1 summary\npush_txa1\nroot_summary\nequ\nver");
  types::DataTradeSummary s;
  s.Data = types::BinData(types::Bytes(64, 7));
  types::Buffer b;
  (void)s.Write(b);
  auto req = *s.MakeReqHash();
  TxArgs a1{types::BinData(types::Bytes(req.begin(), req.end()))}, a2{types::BinData(b.Take())};
  for (auto _ : st) benchmark::DoNotOptimize(Run(provide, accept, 1, 2, 3, 4, a1, a2));
  st.SetItemsProcessed(st.iterations());
}

void BM_CoreScriptTimeLock(benchmark::State& st) {
  auto provide = *Compile("#ver 1\n#txa1 round\npush_txr2 push_txa1 lt if push_true else push_false eif ver");
  TxArgs a1{types::BinData(types::Bytes{0, 0, 0, 1})};
  for (auto _ : st) benchmark::DoNotOptimize(Run(provide, {}, 1, 2, 3, 4, a1, {}));
  st.SetItemsProcessed(st.iterations());
}

}  // namespace

BENCHMARK(BM_CoreScriptHashLock);
BENCHMARK(BM_CoreScriptTimeLock);
