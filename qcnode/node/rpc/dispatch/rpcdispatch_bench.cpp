// RPC throughput on loopback: debug_echo (answered without the node thread),
// one connection per call; calls through the bridge from 100 clients at
// once, served by a node loop at the runner's 200 ms cadence; and what
// another address's quick calls wait while a local program binds many
// loopback addresses (BM_ManyLoopbackAddresses).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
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
using qc::network::jsonrpc::testing::HttpRequest;
using qc::network::jsonrpc::testing::RpcCall;
using qc::nodeext::rpcquarn::RpcObject;
using qc::nodeext::rpcquarn::RpcValue;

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

// The runner's loop as it serves the node's RPC: a pass at once when a call
// is queued, when the calls a pass left may run (NextPass) and every 200 ms.
class wokenLoop {
 public:
  explicit wokenLoop(NodeRpcInfo& info) : info_(info) {
    info_.SetOnCallQueued([this] {
      {
        std::lock_guard lk(mu_);
        queued_ = true;
      }
      cv_.notify_all();
    });
    thread_ = std::thread([this] {
      std::unique_lock lk(mu_);
      while (!stop_) {
        lk.unlock();
        const auto begin = std::chrono::steady_clock::now();
        info_.CheckRpcWaiting();
        const auto held = std::chrono::steady_clock::now() - begin;
        longestPass_ = std::max(longestPass_.load(), held);
        const auto next = info_.NextPass();
        lk.lock();
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        if (next) until = std::min(until, *next);
        cv_.wait_until(lk, until, [this] { return queued_ || stop_; });
        queued_ = false;
      }
    });
  }
  // The longest time one pass held the loop.
  std::chrono::steady_clock::duration LongestPass() const { return longestPass_.load(); }
  ~wokenLoop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    info_.SetOnCallQueued({});
  }

 private:
  NodeRpcInfo& info_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool queued_ = false, stop_ = false;
  std::atomic<std::chrono::steady_clock::duration> longestPass_{};
  std::thread thread_;
};

// A local program that binds many loopback addresses (127.0.0.0/8), against
// the node's server and its loop, beside another address (127.0.0.2) whose
// calls ran before (20 of them) and that makes a quick call
// (quarn_getSyncState) every 50 ms for 12 s:
// - range(0) > 0: that many threads of the program, each spending two calls
//   on each new address, a quick call and then a view that holds the loop
//   150 ms (debug_viewContract at the view's time limit), at most 40 new
//   addresses each;
// - range(0) == 0: 250 addresses, each keeping one quick call waiting
//   (sent again once answered), at most 400 calls each;
// - range(0) < 0: that many addresses, each looping that view (at most 200
//   each), as N addresses each keeping a view of the node waiting.
// Counters: the other address's answer times (median, most, in ms), its
// calls answered "busy", the program's long calls run and the longest
// time one pass of the loop held it.
void BM_ManyLoopbackAddresses(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const int threads = static_cast<int>(state.range(0));
  qc::node::rpc::dispatch::testing::FakeRpcNode fake;
  NodeRpcInfo info(&fake);
  RpcSettings s;
  s.enableDebug = true;
  s.callTimeout = std::chrono::seconds(25);
  if (info.enableRPC(true, 33300, RpcFlags{}, s)) {
    state.SkipWithError("no port");
    return;
  }
  std::atomic<int64_t> longRun{0};
  info.SetHandler(qc::nodeext::rpcquarn::cmd::debug_ViewContract, [&](const std::any&, const RpcSink& done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ++longRun;
    done(std::any(MakeRecord("RpcViewContractResult", RpcObject{{"Result", RpcValue(std::string())}})));
  });
  info.SetHandler(qc::nodeext::rpcquarn::cmd::quarn_GetSyncState, [](const std::any&, const RpcSink& done) {
    done(std::any(MakeRecord("RpcGetSyncStateResult", RpcObject{{"SyncState", RpcValue(int64_t{3})}})));
  });
  const int port = info.GetRpcPort();
  const std::string quick = R"({"jsonrpc":"2.0","id":1,"method":"quarn_getSyncState"})";
  const std::string view =
      R"({"jsonrpc":"2.0","id":1,"method":"debug_viewContract","params":[{"CallerAccount":"a","ContractAccount":"c"}]})";
  auto post = [&](const std::string& body, const std::string& from) {
    return HttpRequest(port, "POST", "/", body, "Content-Type: application/json\r\n", "127.0.0.1", from.c_str());
  };
  std::vector<double> waits;
  int64_t busy = 0, otherCalls = 0;
  double longestPass = 0;
  for (auto _ : state) {
    wokenLoop loop(info);
    // The other address's calls ran before the program began: it has a
    // quick client's record.
    for (int i = 0; i < 20; ++i) (void)post(quick, "127.0.0.2");
    std::atomic<bool> stop{false};
    std::vector<std::thread> program;
    const int programThreads = threads > 0 ? threads : threads < 0 ? -threads : 250;
    for (int t = 0; t < programThreads; ++t)
      program.emplace_back([&, t] {
        if (threads < 0) {
          const std::string from = "127.4.0." + std::to_string(1 + t);
          for (int i = 0; i < 200 && !stop; ++i) (void)post(view, from);
        } else if (threads > 0) {
          for (int i = 0; i < 40 && !stop; ++i) {
            const std::string from = "127." + std::to_string(10 + t) + "." + std::to_string(1 + i / 200) + "." +
                                     std::to_string(1 + i % 200);
            (void)post(quick, from);
            (void)post(view, from);
          }
        } else {
          const std::string from = "127.3." + std::to_string(t / 200) + "." + std::to_string(1 + t % 200);
          for (int i = 0; i < 400 && !stop; ++i) (void)post(quick, from);
        }
      });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto end = clock::now() + std::chrono::seconds(12);
    while (clock::now() < end) {
      const auto a = clock::now();
      const auto r = post(quick, "127.0.0.2");
      waits.push_back(std::chrono::duration<double, std::milli>(clock::now() - a).count());
      ++otherCalls;
      if (r.body.find(R"("busy")") != std::string::npos) ++busy;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop = true;
    for (auto& th : program) th.join();
    longestPass = std::max(longestPass, std::chrono::duration<double, std::milli>(loop.LongestPass()).count());
  }
  info.DisableRpc();
  std::sort(waits.begin(), waits.end());
  state.counters["other_calls"] = static_cast<double>(otherCalls);
  state.counters["other_busy"] = static_cast<double>(busy);
  state.counters["other_p50_ms"] = waits.empty() ? 0 : waits[waits.size() / 2];
  state.counters["other_max_ms"] = waits.empty() ? 0 : waits.back();
  state.counters["long_calls"] = static_cast<double>(longRun.load());
  state.counters["longest_pass_ms"] = longestPass;
}
BENCHMARK(BM_ManyLoopbackAddresses)->Arg(20)->Arg(60)->Arg(0)->Arg(-20)->Arg(-50)->Arg(-99)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
