// RPC throughput on loopback: debug_echo (answered without the node thread),
// one connection per call; and calls through the bridge from 100 clients at
// once, served by a node loop at the runner's 200 ms cadence.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "node/rpcdispatch.h"
#include "node/rpcdispatch_test.h"
#include "nodeext/rpcquarn/rpc_test.h"

namespace {

using qc::node::NodeRpcInfo;
using qc::node::RpcFlags;
using qc::node::RpcSink;
using qc::nodeext::rpcquarn::MakeRecord;
using qc::nodeext::rpcquarn::RpcSettings;
using qc::nodeext::rpcquarn::testing::RpcCall;

// The server needs enableDebug because debug_echo belongs to the debug namespace, which is off by
// default. Neither a handler nor an RpcLoop is set up, so the figure holds no wait for a node
// thread.
void BM_DebugEchoOneConnectionPerCall(benchmark::State& state) {
  qc::node::testing::FakeRpcNode fake;
  NodeRpcInfo info(&fake);
  RpcSettings s;
  s.enableDebug = true;
  // enableRPC returns an error that tests true on failure. The port is read back with GetRpcPort
  // afterwards instead of being taken as 33100.
  if (info.enableRPC(true, 33100, RpcFlags{}, s)) {
    state.SkipWithError("no port");
    return;
  }
  const int port = info.GetRpcPort();
  for (auto _ : state) {
    auto r = RpcCall(port, "debug_echo", R"(["bench"])");
    if (r.status != 200) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
  info.DisableRpc();
}
BENCHMARK(BM_DebugEchoOneConnectionPerCall)->UseRealTime()->MinTime(2.0);

void BM_BridgeHundredClients(benchmark::State& state) {
  qc::node::testing::FakeRpcNode fake;
  NodeRpcInfo info(&fake);
  if (info.enableRPC(true, 33200, RpcFlags{})) {
    state.SkipWithError("no port");
    return;
  }
  // The handler answers at once with an empty record, so the latencies measure the bridge and the
  // wait for the loop, not handler work.
  info.SetHandler(1, [](const std::any&, const RpcSink& done) {
    done(std::any(MakeRecord("RpcGetSyncStateResult")));
  });
  qc::node::testing::RpcLoop loop(info);
  loop.Start();
  const int port = info.GetRpcPort();
  constexpr int kClients = 100, kCallsEach = 10;
  std::vector<double> latencies;
  double seconds = 0;
  int failed = 0;
  for (auto _ : state) {
    // Each client thread writes only to its own slot of per and fails. Both vectors get their full
    // size before the first thread starts, so no lock is needed, and the join below makes the
    // results visible here.
    std::vector<std::vector<double>> per(kClients);
    std::vector<int> fails(kClients, 0);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < kCallsEach; ++i) {
          const auto a = std::chrono::steady_clock::now();
          auto r = RpcCall(port, "quarn_getSyncState");
          if (r.body.find("\"result\"") == std::string::npos) ++fails[c];
          per[c].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
        }
      });
    }
    for (auto& t : clients) t.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (int c = 0; c < kClients; ++c) {
      latencies.insert(latencies.end(), per[c].begin(), per[c].end());
      failed += fails[c];
    }
  }
  loop.Stop();
  info.DisableRpc();
  std::sort(latencies.begin(), latencies.end());
  // Nearest-rank style pick from the sorted samples: two iterations of 100 clients with 10 calls
  // give 2000 latencies, so index 2000 * 99 / 100 = 1980 is reported.
  const double p99 = latencies.empty() ? 0 : latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  state.counters["calls_per_s"] = seconds > 0 ? static_cast<double>(latencies.size()) / seconds : 0;
  state.counters["p99_ms"] = p99;
  state.counters["failed"] = failed;
}
// The iteration count is fixed because one iteration is already 1000 calls paced by the node loop.
BENCHMARK(BM_BridgeHundredClients)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
