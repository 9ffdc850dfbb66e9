// RPC throughput on loopback: debug_echo (answered without the node thread),
// one connection per call; and calls through the bridge from 100 clients at
// once, served by a node loop at the runner's 200 ms cadence.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "network/jsonrpc/rpc_test.h"
#include "node/rpc/dispatch/rpcdispatch.h"
#include "node/rpc/dispatch/rpcdispatch_test.h"

namespace {

using qc::node::rpc::dispatch::NodeRpcInfo;
using qc::node::state::RpcFlags;
using qc::node::rpc::dispatch::RpcSink;
using qc::nodeext::rpcquarn::MakeRecord;
using qc::nodeext::rpcquarn::RpcSettings;
using qc::network::jsonrpc::testing::RpcCall;

void BM_DebugEchoOneConnectionPerCall(benchmark::State& state) {
  qc::node::rpc::dispatch::testing::FakeRpcNode fake;
  NodeRpcInfo info(&fake);
  RpcSettings s;
  s.enableDebug = true;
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

// 100 clients, each with one call in flight at a time (a fresh connection
// per call), against a node loop at the 200 ms cadence. The clients are up
// before the measured window opens, and a warm-up lets every client settle
// into the loop's rhythm; then the calls that end inside the window give
// the rate, and the times (connect to answer) of the calls that start inside
// it, however late they end, the percentiles. The loop's cadence bounds the
// rate at 100 calls per period (500/s).
void BM_BridgeHundredClients(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  qc::node::rpc::dispatch::testing::FakeRpcNode fake;
  NodeRpcInfo info(&fake);
  if (info.enableRPC(true, 33200, RpcFlags{})) {
    state.SkipWithError("no port");
    return;
  }
  info.SetHandler(1, [](const std::any&, const RpcSink& done) {
    done(std::any(MakeRecord("RpcGetSyncStateResult")));
  });
  qc::node::rpc::dispatch::testing::RpcLoop loop(info);
  loop.Start();
  const int port = info.GetRpcPort();
  constexpr int kClients = 100;
  constexpr int kMaxCallsEach = 200;  // bounds each client beyond the time limit
  constexpr auto kWarmUp = std::chrono::milliseconds(600);
  constexpr auto kWindow = std::chrono::milliseconds(3000);
  std::vector<double> latencies;
  double seconds = 0;
  int64_t ended = 0;
  int failed = 0;
  for (auto _ : state) {
    struct Call {
      clock::time_point start, end;
      double ms;
      bool ok;
    };
    std::vector<std::vector<Call>> per(kClients);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    clock::time_point open{}, close{};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      per[c].reserve(kMaxCallsEach);
      clients.emplace_back([&, c] {
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kMaxCallsEach && clock::now() < close; ++i) {
          const auto a = clock::now();
          auto r = RpcCall(port, "quarn_getSyncState");
          const auto b = clock::now();
          per[c].push_back({a, b, std::chrono::duration<double, std::milli>(b - a).count(),
                            r.body.find("\"result\"") != std::string::npos});
        }
      });
    }
    while (ready.load() < kClients) std::this_thread::yield();
    open = clock::now() + kWarmUp;
    close = open + kWindow;
    go = true;
    for (auto& t : clients) t.join();
    seconds += std::chrono::duration<double>(kWindow).count();
    for (const auto& calls : per) {
      for (const Call& k : calls) {
        if (k.end >= open && k.end < close) ++ended;
        if (k.start < open) continue;
        latencies.push_back(k.ms);
        if (!k.ok) ++failed;
      }
    }
  }
  loop.Stop();
  info.DisableRpc();
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](size_t p) {
    return latencies.empty() ? 0 : latencies[std::min(latencies.size() - 1, latencies.size() * p / 100)];
  };
  state.counters["calls_per_s"] = seconds > 0 ? static_cast<double>(ended) / seconds : 0;
  state.counters["p50_ms"] = pct(50);
  state.counters["p99_ms"] = pct(99);
  state.counters["failed"] = failed;
}
BENCHMARK(BM_BridgeHundredClients)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
