// The engine's JSON-RPC front end under load: the latency of calls over
// HTTP on loopback while a node thread runs the engine's timer at the
// runner's tick (62.5 ms), and eth_getLogs over a chain of 10 000 blocks.
// Counters: p50_ms and p99_ms of the calls; ms per eth_getLogs answer. And
// the reading of a call's arguments whose object holds many small values,
// and of an eth_call whose data is 4 MiB of hex (modexp of 1 MB operands
// called straight). And the record of a send (SendRecord::Add) of 64 KiB of
// call data after 0, 190 and 1000 earlier such sends, beside what each send
// cost when the record was written again whole (the same text, through a
// temporary file and a rename), in a folder of the disk the system's
// temporary folder is on. Run pinned to one core:
//   taskset -c 3 build/default/qcnode/vmengine/evmengine/evxrpc/qc_vmengine_evmengine_evxrpc_bench --benchmark_filter='BM_CallOfMiBsOfHex'
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "network/jsonrpc/rpc_test.h"
#include "util/osfile/wholefile.h"
#include "vmengine/evmengine/evxrpc/argtypes.h"
#include "vmengine/evmengine/evxrpc/frontend.h"
#include "vmengine/evmengine/evxrpc/frontend_test.h"
#include "vmengine/evmengine/evxrpc/records.h"
#include "vmengine/evmengine/vmtypes/ethtx_test.h"

namespace qc::vmengine::evmengine::evxrpc {
namespace {

using steadyClock = std::chrono::steady_clock;
namespace rt = network::jsonrpc::testing;

// The node's main loop tick (the runner's TICK).
constexpr auto kNodeTick = std::chrono::microseconds(62500);

// The node thread: runs the engine's timer step every tick until stopped.
class tickingNode {
 public:
  explicit tickingNode(EvxRpcInfo& info)
      : th_([this, &info] {
          auto next = steadyClock::now();
          while (!stop_.load()) {
            info.CheckRpcWaiting();
            ticks_.fetch_add(1);
            next += kNodeTick;
            std::this_thread::sleep_until(next);
          }
        }) {}
  // Whether the first step ran (what callers read is published there).
  bool WaitFirstTick() {
    for (int i = 0; i < 2000 && ticks_.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ticks_.load() > 0;
  }
  ~tickingNode() {
    stop_ = true;
    th_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> ticks_{0};
  std::thread th_;
};

// An HTTP front end over a running engine with a short chain.
struct httpEngine : testing::RunningEngine {
  std::shared_ptr<EvxRpcInfo> info;
  httpEngine() {
    for (int i = 0; i < 3; ++i) evm.AddBlock(1700000000 + 40 * i);
    SetEvxRpcSettings(DefaultEvxRpcSettings());
    auto r = OpenRPC(&vme, testing::FreePort(), book);
    if (r.ok()) info = r.value();
  }
  ~httpEngine() {
    if (info) info->Close();
  }
};

double percentileMs(std::vector<double>& ms, double q) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  const size_t at = std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())));
  return ms[at];
}

// One caller after another, each on a connection of its own.
void BM_HttpCallLatency(benchmark::State& state, const char* method, const char* params) {
  httpEngine e;
  if (!e.info) {
    state.SkipWithError("no front end");
    return;
  }
  tickingNode node(*e.info);
  if (!node.WaitFirstTick()) {
    state.SkipWithError("the node thread did not tick");
    return;
  }
  const int port = static_cast<int>(e.info->GetRpcPort());
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = steadyClock::now();
    const rt::HttpReply r = rt::RpcCall(port, method, params);
    const std::chrono::duration<double, std::milli> took = steadyClock::now() - t0;
    if (!r.ok || r.body.find("\"result\"") == std::string::npos) {
      state.SkipWithError(("no result: " + r.body).c_str());
      break;
    }
    ms.push_back(took.count());
    state.SetIterationTime(took.count() / 1000);
  }
  state.counters["p50_ms"] = percentileMs(ms, 0.50);
  state.counters["p99_ms"] = percentileMs(ms, 0.99);
  state.counters["tick_ms"] = std::chrono::duration<double, std::milli>(kNodeTick).count();
}
// Handed to the node thread and answered at its next tick.
BENCHMARK_CAPTURE(BM_HttpCallLatency, gasPrice, "eth_gasPrice", "[]")->Iterations(200)->UseManualTime();
BENCHMARK_CAPTURE(BM_HttpCallLatency, blockByNumber, "eth_getBlockByNumber", R"(["latest",false])")
    ->Iterations(200)
    ->UseManualTime();
// Answered on the connection's thread.
BENCHMARK_CAPTURE(BM_HttpCallLatency, chainId, "eth_chainId", "[]")->Iterations(200)->UseManualTime();

// An in-process front end over 10 000 blocks, each with two logs of two
// of eight contracts.
struct logChain {
  testing::FakeVme vme;
  testing::FakeEvm evm;
  RpcPortBook book;
  std::shared_ptr<EvxRpcInfo> info;
  static constexpr int kBlocks = 10000;

  logChain() {
    vme.evm = &evm;
    evm.running = true;
    for (int i = 0; i < kBlocks; ++i) {
      std::vector<vmtypes::LogPtr> logs;
      for (int k = 0; k < 2; ++k) {
        auto l = std::make_shared<evm::core::types::Log>();
        l->Address_[23] = static_cast<uint8_t>((2 * i + k) % 8);
        l->Data = {static_cast<uint8_t>(i), static_cast<uint8_t>(k)};
        logs.push_back(std::move(l));
      }
      evm.AddBlock(1700000000 + static_cast<uint64_t>(i), std::move(logs));
    }
    auto r = OpenRPC(&vme, 0, book);
    if (r.ok()) info = r.value();
  }
};

void BM_GetLogs(benchmark::State& state, const std::string& filter) {
  static logChain* chain = new logChain();
  if (!chain->info) {
    state.SkipWithError("no front end");
    return;
  }
  const std::string req = R"({"jsonrpc":"2.0","id":1,"method":"eth_getLogs","params":[)" + filter + "]}";
  const std::vector<uint8_t> body(req.begin(), req.end());
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = chain->info->RemoteProcess(body);
    const std::string_view text(reinterpret_cast<const char*>(out.ok() ? out.value().data() : nullptr),
                                out.ok() ? out.value().size() : 0);
    if (text.find(R"("result":[{)") == std::string_view::npos) {
      state.SkipWithError(("no logs: " + std::string(text.substr(0, 200))).c_str());
      break;
    }
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK_CAPTURE(BM_GetLogs, everyBlock, std::string(R"({"fromBlock":"earliest","toBlock":"latest"})"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_GetLogs, oneContract,
                  std::string(R"({"fromBlock":"earliest","toBlock":"latest","address":"0x)") +
                      std::string(46, '0') + R"(03"})")
    ->Unit(benchmark::kMillisecond);

// eth_call's first argument as the server hands it on: an object whose
// member holds `count` empty objects (answered as arguments once read).
void BM_ReadCallArgsOfManyObjects(benchmark::State& state) {
  std::string text = R"({"to":"0x)" + std::string(40, '0') + R"(","junk":[)";
  for (int64_t i = 0; i < state.range(0); ++i) text += i ? ",{}" : "{}";
  text += "]}";
  for (auto _ : state) {
    TransactionArgs args;
    benchmark::DoNotOptimize(args.UnmarshalJSON(text));
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadCallArgsOfManyObjects)->Arg(21000)->Arg(84000)->Unit(benchmark::kMillisecond);

// An eth_call whose data is 4 MiB of hex digits, the size of a call of the
// modexp precompile with 1 MB base and modulus: the whole body as the
// in-process front end takes it (the fake engine's view of the target
// ending in 0xee fails at once, so the figure is the reading and a short
// answer), and its first argument alone as its decoder reads it.
std::string hexCallArgs() {
  std::string text = R"({"to":"0x)" + std::string(38, '0') + R"(ee","data":"0x)";
  text.reserve(text.size() + (4 << 20) + 2);
  for (size_t i = 0; i < (4u << 20); ++i) text += "0123456789abcdef"[(i * 7) % 16];
  return text + "\"}";
}

void BM_CallOfMiBsOfHex(benchmark::State& state) {
  testing::RunningEngine e;
  auto r = OpenRPC(&e.vme, 0, e.book);
  if (!r.ok()) {
    state.SkipWithError("no front end");
    return;
  }
  const std::string req = R"({"jsonrpc":"2.0","id":1,"method":"eth_call","params":[)" + hexCallArgs() + R"(,"latest"]})";
  const std::vector<uint8_t> body(req.begin(), req.end());
  for (auto _ : state) {
    auto out = r.value()->RemoteProcess(body);
    const std::string_view text(reinterpret_cast<const char*>(out.ok() ? out.value().data() : nullptr),
                                out.ok() ? out.value().size() : 0);
    if (text.find("execution reverted") == std::string_view::npos || e.vme.views.size() != 1) {
      state.SkipWithError(("not viewed: " + std::string(text.substr(0, 200))).c_str());
      break;
    }
    e.vme.views.clear();
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_CallOfMiBsOfHex)->Unit(benchmark::kMillisecond);

void BM_CallArgsOfMiBsOfHex(benchmark::State& state) {
  const std::string text = hexCallArgs();
  for (auto _ : state) {
    TransactionArgs args;
    if (Error err = args.UnmarshalJSON(text); err || !args.Data || args.Data->bytes().size() != (2u << 20)) {
      state.SkipWithError(("not read: " + err.text()).c_str());
      break;
    }
    benchmark::DoNotOptimize(args.Data->bytes().data());
  }
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_CallArgsOfMiBsOfHex)->Unit(benchmark::kMillisecond);

// A transaction of 64 KiB of call data, its hash text by number.
vmtypes::EthLegacyTx benchSend(uint64_t n) {
  vmtypes::EthLegacyTx tx = vmtypes::testing::UnsignedEthTx(n, true);
  tx.Data.assign(64 << 10, static_cast<uint8_t>(n));
  tx.R = tx.S = tx.V = vmtypes::BigInt(27);
  return tx;
}
std::string benchHash(uint64_t n) {
  std::string h = std::to_string(n);
  return "0x" + std::string(64 - h.size(), '0') + h;
}

// A record that took `earlier` sends before (the state's argument), in a
// folder of its own; none (the state skipped) when it could not be written.
struct benchRecord {
  std::unique_ptr<testing::TempFolder> dir = std::make_unique<testing::TempFolder>("evxrpc-sends");
  SendRecord record{dir->path.string()};
};
std::unique_ptr<benchRecord> recordAfter(benchmark::State& state, int64_t earlier) {
  auto r = std::make_unique<benchRecord>();
  for (int64_t i = 0; i < earlier; ++i)
    if (Error err = r->record.Add(benchHash(static_cast<uint64_t>(i)), benchSend(static_cast<uint64_t>(i)))) {
      state.SkipWithError(("the record was not written: " + err.text()).c_str());
      return nullptr;
    }
  return r;
}

void BM_SendRecordAppend(benchmark::State& state) {
  std::unique_ptr<benchRecord> r = recordAfter(state, state.range(0));
  if (!r) return;
  uint64_t n = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    if (Error err = r->record.Add(benchHash(n), benchSend(n))) {
      state.SkipWithError(err.text().c_str());
      break;
    }
    ++n;
  }
  state.counters["record_MB"] = static_cast<double>(std::filesystem::file_size(r->record.Path())) / 1e6;
}
BENCHMARK(BM_SendRecordAppend)->Arg(0)->Arg(190)->Arg(1000)->Iterations(40)->Unit(benchmark::kMillisecond);

// What a send cost before: the record's whole text written again through
// a temporary file and a rename.
void BM_SendRecordRewrittenWhole(benchmark::State& state) {
  std::unique_ptr<benchRecord> r = recordAfter(state, state.range(0));
  std::unique_ptr<benchRecord> single = recordAfter(state, 1);
  if (!r || !single) return;
  std::string text = util::osfile::ReadWholeFile(r->record.Path()).value_or("");
  const std::string one = util::osfile::ReadWholeFile(single->record.Path()).value_or("");
  for (auto _ : state) {
    text += one;
    if (Error err = WriteFileReplacing(r->record.Path(), text)) {
      state.SkipWithError(err.text().c_str());
      break;
    }
  }
  state.counters["record_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_SendRecordRewrittenWhole)->Arg(0)->Arg(190)->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qc::vmengine::evmengine::evxrpc
