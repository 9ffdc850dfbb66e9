// The "EVX" engine as an Ethereum client meets it over HTTP on loopback: an
// idle engine (its state open, nothing waiting) run by a loop like the
// node's runner loop, which runs the engine's timer once a second and, when
// a call is queued for the engine, wakes and serves it at once. The
// "timerOnly" variants leave the wake out, as before: every call then waits
// for the next timer tick. Counters: p50_ms and p99_ms of the calls; for a
// transaction, of the time from its sending to its receipt.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "network/jsonrpc/rpc_test.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/engine/enginebench.h"
#include "vmengine/evmengine/enginedefaults_test.h"
#include "vmengine/evmengine/evm/core/rawdb/database.h"
#include "vmengine/evmengine/evm/rlp/encode.h"
#include "vmengine/evmengine/evxrpc/evxrpcflags.h"
#include "vmengine/evmengine/evxrpc/frontend.h"
#include "vmengine/evmengine/modes/evxcontext.h"
#include "vmengine/evmengine/vmtypes/address.h"
#include "vmengine/evmengine/vmtypes/ethtx_test.h"

namespace qc::vmengine::evmengine::modes {
namespace {

namespace rt = network::jsonrpc::testing;
using evxClock = std::chrono::steady_clock;

// The engine's timer period in the node's loop (its node step).
constexpr auto evxNodeStep = std::chrono::seconds(1);

// A fresh folder under the system's temporary one, removed with the value.
struct evxBenchFolder {
  std::filesystem::path path;
  evxBenchFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "evxbench-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~evxBenchFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// The working folder moved to a fresh one for the value's life: the
// engine's contract log and the front end's transaction records are
// written there.
struct evxBenchCwd {
  evxBenchFolder folder;
  std::filesystem::path before;
  evxBenchCwd() {
    std::error_code ec;
    before = std::filesystem::current_path(ec);
    if (!folder.path.empty()) std::filesystem::current_path(folder.path, ec);
  }
  ~evxBenchCwd() {
    std::error_code ec;
    std::filesystem::current_path(before, ec);
  }
};

// An EVX engine over LevelDB with its own HTTP front end, on a loop thread
// that waits for the next node step or for a queued call.
class evxLoopEngine {
 public:
  explicit evxLoopEngine(bool wake) : wake_(wake) {}
  ~evxLoopEngine() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (th_.joinable()) th_.join();
    SetRpcCallWake(nullptr);
    if (ct_) (void)ct_->Close();
  }

  // The engine made, set up and its first timer tick run: the port of its
  // front end, or an error.
  Result<int> Open() {
    if (folder_.path.empty()) return Error::Text("no folder");
    node_.host.fill(0x11);
    auto kp = types::GenerateValidationKey(nullptr);
    if (!kp.ok()) return kp.error();
    node_.keys = *kp;
    engine::MakeVmEngineArgs a;
    a.storeMaker = util::storage::leveldbstorage::Factory();
    a.dbFolder = (folder_.path / "e").string();
    a.withSyncContext = false;
    a.openContractDB = [](const std::string& path) -> Result<std::shared_ptr<evm::ethdb::Database>> {
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
      return evm::rawdb::NewLevelDBDatabase(path, 16, 16, "", false);
    };
    auto made = engine::MakeVmEngine(a);
    if (!made.ok()) return made.error();
    ct_ = std::move(*made);
    VmeConfig cfg;
    cfg.SysType = "EVX";
    cfg.Genesis = true;
    types::Address id{};
    id.fill(0x22);
    if (Error err = ct_->Init(&node_, id, false, true, &cfg)) return err;
    if (!ct_->RpcInfo() || ct_->RpcInfo()->inProcess()) return Error::Text("no HTTP front end");
    if (wake_)
      SetRpcCallWake([this] {
        {
          std::lock_guard lk(mu_);
          queued_ = true;
        }
        cv_.notify_all();
      });
    th_ = std::thread([this] { loop(); });
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [this] { return ticks_ > 0; });
    if (ticks_ == 0) return Error::Text("the engine loop did not tick");
    return static_cast<int>(ct_->RpcInfo()->GetRpcPort());
  }

  engine::Context& Engine() { return *ct_; }
  // Runs `work` on the loop's thread, between its ticks, and waits for it.
  void Run(std::function<void()> work) {
    std::unique_lock lk(mu_);
    work_ = std::move(work);
    cv_.notify_all();
    cv_.wait(lk, [this] { return !work_; });
  }

 private:
  void loop() {
    auto next = evxClock::now();
    types::NetworkTime netTime = 1;
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (evxClock::now() >= next) {
        lk.unlock();
        netTime += std::chrono::duration_cast<std::chrono::nanoseconds>(evxNodeStep).count() + 1;
        ct_->OnTimer(netTime);
        lk.lock();
        ++ticks_;
        next += evxNodeStep;
        cv_.notify_all();
        continue;
      }
      cv_.wait_until(lk, next, [this] { return stop_ || queued_ || work_; });
      if (work_) {
        lk.unlock();
        work_();
        lk.lock();
        work_ = nullptr;
        cv_.notify_all();
        continue;
      }
      if (queued_) {
        queued_ = false;
        lk.unlock();
        ct_->ServeRpcCalls();
        lk.lock();
      }
    }
  }

  bool wake_;
  evxBenchCwd cwd_;
  evxBenchFolder folder_;
  engine::BenchNodeVm node_;
  std::unique_ptr<engine::Context> ct_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> work_;
  bool queued_ = false, stop_ = false;
  int64_t ticks_ = 0;
  std::thread th_;
};

double evxPercentileMs(std::vector<double> ms, double q) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
}

void evxReport(benchmark::State& state, const std::vector<double>& ms) {
  state.counters["p50_ms"] = evxPercentileMs(ms, 0.50);
  state.counters["p99_ms"] = evxPercentileMs(ms, 0.99);
}

const char* const evxBalanceParams = R"(["0x00000000000000000000000000000000000000aa","latest"])";

// A read-only call, one caller after another, each on a connection of its
// own.
void BM_EvxReadLatency(benchmark::State& state, bool wake) {
  evxLoopEngine e(wake);
  Result<int> port = e.Open();
  if (!port.ok()) return state.SkipWithError(port.error().text().c_str());
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = evxClock::now();
    const rt::HttpReply r = rt::RpcCall(*port, "eth_getBalance", evxBalanceParams);
    const std::chrono::duration<double, std::milli> took = evxClock::now() - t0;
    if (!r.ok || r.body.find(R"("result":"0x0")") == std::string::npos)
      return state.SkipWithError(("no balance: " + r.body).c_str());
    ms.push_back(took.count());
    state.SetIterationTime(took.count() / 1000);
  }
  evxReport(state, ms);
}
BENCHMARK_CAPTURE(BM_EvxReadLatency, woken, true)->Iterations(200)->UseManualTime();
BENCHMARK_CAPTURE(BM_EvxReadLatency, timerOnly, false)->Iterations(10)->UseManualTime();

// A signed deployment sent, then its receipt asked for every 10 ms (at most
// 500 times) until it is there, as a client's wait for it does.
void BM_EvxSendToReceipt(benchmark::State& state, bool wake) {
  evxLoopEngine e(wake);
  Result<int> port = e.Open();
  if (!port.ok()) return state.SkipWithError(port.error().text().c_str());
  // Creation code of a contract whose runtime is one STOP.
  const types::Bytes init = {0x60, 0x01, 0x60, 0x0c, 0x60, 0x00, 0x39, 0x60, 0x01, 0x60, 0x00, 0xf3, 0x00};
  uint64_t nonce = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    vmtypes::EthLegacyTx tx;
    tx.Nonce = nonce++;
    tx.GasPrice = vmtypes::BigInt(1);
    tx.Gas = 300'000;
    tx.Value = vmtypes::BigInt(0);
    tx.Data = init;
    auto raw = evm::rlp::EncodeToBytes(vmtypes::testing::SignEthTx(tx, 7, nullptr));
    if (!raw.ok()) return state.SkipWithError("not encoded");
    std::string hex = "0x";
    static const char* digits = "0123456789abcdef";
    for (uint8_t b : *raw) {
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    const auto t0 = evxClock::now();
    const rt::HttpReply sent = rt::RpcCall(*port, "eth_sendRawTransaction", "[\"" + hex + "\"]");
    const size_t at = sent.body.find(R"("result":")");
    if (!sent.ok || at == std::string::npos) return state.SkipWithError(("not sent: " + sent.body).c_str());
    const std::string hash = sent.body.substr(at + 10, 66);
    bool found = false;
    for (int i = 0; i < 500 && !found; ++i) {
      const rt::HttpReply r = rt::RpcCall(*port, "eth_getTransactionReceipt", "[\"" + hash + "\"]");
      found = r.ok && r.body.find(R"("result":{)") != std::string::npos;
      if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::chrono::duration<double, std::milli> took = evxClock::now() - t0;
    if (!found) return state.SkipWithError("no receipt");
    ms.push_back(took.count());
    state.SetIterationTime(took.count() / 1000);
  }
  evxReport(state, ms);
}
BENCHMARK_CAPTURE(BM_EvxSendToReceipt, woken, true)->Iterations(10)->UseManualTime();
BENCHMARK_CAPTURE(BM_EvxSendToReceipt, timerOnly, false)->Iterations(5)->UseManualTime();

// One block of N transactions of 10,000,000 gas each from one key, each a
// call of a contract that loops until its gas is nearly gone: LOG0 with no
// data (some 24,800 logs a transaction), or EXP of two small numbers. The engine
// is run directly, pass after pass as the node loop runs a block that takes
// longer than a slice, without a front end's calls: the time from the first
// pass to the block's close, the passes it took and the longest of them.
types::Bytes evxBenchDeploy(const types::Bytes& rt) {
  const auto n = static_cast<uint8_t>(rt.size());
  types::Bytes init = {0x60, n, 0x60, 0x0C, 0x60, 0x00, 0x39, 0x60, n, 0x60, 0x00, 0xF3};
  init.insert(init.end(), rt.begin(), rt.end());
  return init;
}

// An engine on its loop with the loop contract (LOG0 or EXP) and a contract
// that answers its slot 0 deployed (each in a block of its own), its blocks
// made through the mode as the node loop makes them.
class evxLoopsEngine {
 public:
  explicit evxLoopsEngine(bool logs) : logs_(logs) {}

  // Empty, or what failed.
  std::string Open() {
    Result<int> port = e_.Open();
    if (!port.ok()) return port.error().text();
    mode_ = dynamic_cast<EVXContext*>(e_.Engine().GetExVmeContext());
    if (!mode_) return "no EVX mode";
    // JUMPDEST, PUSH1 0 DUP1 LOG0 or PUSH1 2 PUSH1 3 EXP POP, then again
    // while more than 1,024 gas is left (PUSH2 1024 GAS GT PUSH1 0 JUMPI),
    // STOP: the transaction ends well and keeps its logs.
    types::Bytes rt =
        logs_ ? types::Bytes{0x5b, 0x60, 0x00, 0x80, 0xa0} : types::Bytes{0x5b, 0x60, 0x02, 0x60, 0x03, 0x0a, 0x50};
    rt.insert(rt.end(), {0x61, 0x04, 0x00, 0x5a, 0x11, 0x60, 0x00, 0x57, 0x00});
    loops_ = deploy(rt);
    // PUSH1 0 SLOAD PUSH1 0 MSTORE PUSH1 32 PUSH1 0 RETURN
    reader_ = deploy({0x60, 0x00, 0x54, 0x60, 0x00, 0x52, 0x60, 0x20, 0x60, 0x00, 0xf3});
    if (!loops_ || !reader_) return "not deployed";
    return {};
  }
  evxLoopEngine& Loop() { return e_; }
  EVXContext& Mode() { return *mode_; }
  const std::optional<vmtypes::EthAddress>& Reader() const { return reader_; }

  // Sends n calls of the loop contract: whether all were taken.
  bool Send(int n) {
    bool sent = true;
    e_.Run([&] {
      for (int i = 0; i < n; ++i) sent = sent && mode_->InsertTxFromLegacyTx(signedTx(loops_, {}, 10'000'000)).ok();
    });
    return sent;
  }
  // The passes of the node loop, one after the other, until the block is
  // closed (at most 1,000): its hash, with the passes and the longest one.
  struct ranBlock {
    std::optional<evm::common::Hash> hash;
    size_t passes = 0;
    double longestPassMs = 0;
  };
  ranBlock RunBlock() {
    ranBlock b;
    e_.Run([&] {
      for (int pass = 0; pass < 1000 && !b.hash; ++pass) {
        const auto p0 = evxClock::now();
        b.hash = mode_->ExecuteRecvTxList();
        const std::chrono::duration<double, std::milli> p = evxClock::now() - p0;
        b.longestPassMs = std::max(b.longestPassMs, p.count());
        ++b.passes;
      }
    });
    return b;
  }
  // The logs of the block's receipts.
  size_t LogsOf(const evm::common::Hash& block) {
    size_t n = 0;
    e_.Run([&] {
      for (const auto& r : evm::core::types::Receipts(e_.Engine().GetEVMC()->GetReceipt(block).value()))
        if (r) n += r->Logs.size();
    });
    return n;
  }

 private:
  vmtypes::EthLegacyTx signedTx(std::optional<vmtypes::EthAddress> to, types::Bytes data, uint64_t gas) {
    vmtypes::EthLegacyTx tx;
    tx.Nonce = nonce_++;
    tx.GasPrice = vmtypes::BigInt(1);
    tx.Gas = gas;
    tx.To = to;
    tx.Value = vmtypes::BigInt(0);
    tx.Data = std::move(data);
    return vmtypes::testing::SignEthTx(tx, 7, nullptr);
  }
  // The runtime rt deployed in a block of its own: its 20 bytes.
  std::optional<vmtypes::EthAddress> deploy(const types::Bytes& rt) {
    Result<evm::common::Hash> sent = Error::Text("not sent");
    std::optional<vmtypes::EthAddress> at;
    e_.Run([&] {
      sent = mode_->InsertTxFromLegacyTx(signedTx(std::nullopt, evxBenchDeploy(rt), 300'000));
      const std::optional<evm::common::Hash> block = mode_->ExecuteRecvTxList();
      if (!sent.ok() || !block) return;
      for (const auto& r : evm::core::types::Receipts(e_.Engine().GetEVMC()->GetReceipt(*block).value()))
        if (r && r->TxHash == *sent && r->Status == 1)
          at = vmtypes::AddrQuarnToEth(vmtypes::FromEvmAddress(r->ContractAddress));
    });
    return at;
  }

  bool logs_;
  evxLoopEngine e_{false};
  EVXContext* mode_ = nullptr;
  uint64_t nonce_ = 0;
  std::optional<vmtypes::EthAddress> loops_, reader_;
};

void BM_EvxBlockOfLoops(benchmark::State& state, bool logs) {
  evxLoopsEngine e(logs);
  if (std::string why = e.Open(); !why.empty()) return state.SkipWithError(why.c_str());
  const int n = static_cast<int>(state.range(0));
  size_t logCount = 0, passes = 0;
  double longestPass = 0;
  for (auto _ : state) {
    if (!e.Send(n)) return state.SkipWithError("not sent");
    const auto t0 = evxClock::now();
    const evxLoopsEngine::ranBlock b = e.RunBlock();
    const std::chrono::duration<double> took = evxClock::now() - t0;
    if (!b.hash) return state.SkipWithError("no block");
    passes += b.passes;
    longestPass = std::max(longestPass, b.longestPassMs);
    logCount += e.LogsOf(*b.hash);
    state.SetIterationTime(took.count());
  }
  state.counters["logs_per_block"] =
      benchmark::Counter(static_cast<double>(logCount) / static_cast<double>(state.iterations()));
  state.counters["passes"] = benchmark::Counter(static_cast<double>(passes) / static_cast<double>(state.iterations()));
  state.counters["longest_pass_ms"] = longestPass;
}
BENCHMARK_CAPTURE(BM_EvxBlockOfLoops, log0, true)->Arg(20)->Arg(40)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EvxBlockOfLoops, exp, false)->Arg(40)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A view that reads a slot (the mode's ViewContract on the engine's loop,
// as a front end's eth_call runs it there), one after the other, after a
// block of N calls of the loop contract: LOG0 (some 24,800 logs a call, the
// block's logs held by the last committed state) or EXP (no logs); N = 0 is
// the reader's own block, of one creation and no logs. The time a view
// takes of the loop, its p50 and p99, with the views' time limit off (a
// view that took longer than the limit would be answered "execution
// timeout" instead).
void BM_EvxViewAfterBlock(benchmark::State& state, bool logs) {
  const std::string limit = evxrpc::EvxRpcFlags().evxviewtimeout->String();
  if (evxrpc::EvxRpcFlags().evxviewtimeout->Set("0")) return state.SkipWithError("the views' limit not set");
  struct restore {
    const std::string& limit;
    ~restore() { (void)evxrpc::EvxRpcFlags().evxviewtimeout->Set(limit); }
  } restoreLimit{limit};
  evxLoopsEngine e(logs);
  if (std::string why = e.Open(); !why.empty()) return state.SkipWithError(why.c_str());
  const int n = static_cast<int>(state.range(0));
  size_t blockLogs = 0;
  if (n > 0) {
    if (!e.Send(n)) return state.SkipWithError("not sent");
    const evxLoopsEngine::ranBlock b = e.RunBlock();
    if (!b.hash) return state.SkipWithError("no block");
    blockLogs = e.LogsOf(*b.hash);
  }
  const types::Address reader = e.Reader()->ToAddress();
  std::vector<double> ms;
  for (auto _ : state) {
    Error err;
    double took = 0;
    e.Loop().Run([&] {
      const auto t0 = evxClock::now();
      auto [ret, verr] = e.Mode().ViewContract(reader, types::Address{}, {}, {});
      took = std::chrono::duration<double, std::milli>(evxClock::now() - t0).count();
      err = verr ? verr : (ret && ret->size() == 32 ? Error{} : Error::Text("no word"));
    });
    if (err) return state.SkipWithError(err.text().c_str());
    ms.push_back(took);
    state.SetIterationTime(took / 1000);
  }
  evxReport(state, ms);
  state.counters["block_logs"] = static_cast<double>(blockLogs);
}
BENCHMARK_CAPTURE(BM_EvxViewAfterBlock, log0, true)->Arg(0)->Arg(40)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EvxViewAfterBlock, exp, false)->Arg(40)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qc::vmengine::evmengine::modes
