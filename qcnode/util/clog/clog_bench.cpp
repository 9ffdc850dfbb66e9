#include <benchmark/benchmark.h>

#include "util/clog/clog.h"

namespace qc::util::clog {
namespace {

// A line the gate refuses: level above the configured one.
void BM_RefusedLine(benchmark::State& state) {
  Init(true, 3, CL_Ledger);
  const std::string name = "account";
  int64_t height = 12345;
  for (auto _ : state) {
    Printf(CL_Ledger, L_MINOR_INFO, true, "refused %s at %d\n", name, height);
    benchmark::ClobberMemory();
  }
  Init(false, 0, 0);
}
BENCHMARK(BM_RefusedLine);

// A line whose category is not enabled.
void BM_RefusedCategory(benchmark::State& state) {
  Init(true, 9, CL_Ledger);
  for (auto _ : state) {
    Printf(CL_Storage, L_CRITICAL_ERROR, false, "refused %d\n", 1);
    benchmark::ClobberMemory();
  }
  Init(false, 0, 0);
}
BENCHMARK(BM_RefusedCategory);

// Logging off.
void BM_LoggingOff(benchmark::State& state) {
  Init(false, 9, ~Bits(0));
  for (auto _ : state) {
    Printf(CL_Storage, L_CRITICAL_ERROR, false, "refused %d\n", 1);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LoggingOff);

}  // namespace
}  // namespace qc::util::clog
