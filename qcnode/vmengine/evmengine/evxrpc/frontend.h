// The engine's Ethereum-style JSON-RPC front end: either an HTTP server on a
// TCP port (the shared RPC listener) or an in-process dispatcher the node
// reaches through the engine's RequestVmeRpc. Both answer the "eth" and
// "net" services.
//
// Engine state belongs to the node's main loop: a method hands its work to
// it as a closure through the front end's queue (at most 100 waiting calls),
// and the engine's timer runs the waiting closures (CheckRpcWaiting), as
// does the main loop as soon as a queued closure wakes it (SetOnQueued). A
// pass runs the waiting closures in turn between clients and within the
// settings' pass budget, so that calls that run long (a view that loops
// until its time limit, `evxviewtimeout`, stops it) hold neither the main
// loop nor other clients' calls. A call
// that comes in process arrives on the main loop itself, so its closure runs
// at once instead of waiting for a hand-off only that thread could take.
// What the calling threads read of the engine (whether its EVM context runs,
// the newest block height) is published by the main loop at each timer step.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "network/jsonrpc/handoff.h"
#include "network/jsonrpc/heapprof.h"
#include "network/jsonrpc/httpserver.h"
#include "util/cerrors/error.h"
#include "vmengine/evmengine/evxrpc/dispatcher.h"
#include "vmengine/evmengine/evxrpc/evxrpcflags.h"
#include "vmengine/evmengine/evxrpc/records.h"

namespace qc::vmengine::evmengine::vmchain {
class VmeContext;
class EvmContext;
}  // namespace qc::vmengine::evmengine::vmchain

namespace qc::vmengine::evmengine::evxrpc {

// The port the "EVX" mode's own server searches from.
inline constexpr int64_t EvxModeRpcPort = 19595;
inline constexpr int kPortAttempts = 100;

// The settings a new front end takes: loopback only, no cross-origin
// headers, no "/pprof" (served only with enableDebug and enablePprof both
// set), the three JSON-RPC content types.
jsonrpc::RpcSettings DefaultEvxRpcSettings();
void SetEvxRpcSettings(const jsonrpc::RpcSettings& s);
jsonrpc::RpcSettings EvxRpcSettings();

class EvxRpcInfo;
// Registers the services of a front end on a registry (the "eth" and "net"
// services unless a test installs others).
using ServiceRegistrar = std::function<Error(EvxRpcInfo& info, const std::function<Error(const std::string& ns,
                                                                                          const ServiceTable& t)>& reg)>;
// The "eth" and "net" services.
Error RegisterEngineServices(EvxRpcInfo& info,
                             const std::function<Error(const std::string& ns, const ServiceTable& t)>& reg);

class EvxRpcInfo final : public jsonrpc::IRpcEndpoint, public std::enable_shared_from_this<EvxRpcInfo> {
 public:
  EvxRpcInfo(vmchain::VmeContext* parent, jsonrpc::RpcSettings settings,
             ServiceRegistrar registrar = RegisterEngineServices);
  ~EvxRpcInfo() override;
  EvxRpcInfo(const EvxRpcInfo&) = delete;
  EvxRpcInfo& operator=(const EvxRpcInfo&) = delete;

  // Enables the front end and starts it: in process for a port of 0 or
  // less, else an HTTP server on `preferred` when that port is free (0:
  // none), otherwise on the first free port of 100 from `port` ("fail to
  // get port"). A second HTTP start does nothing.
  Error enableRPC(int64_t port, int64_t preferred = 0);
  // The engine's folder, where the front end keeps its records (empty:
  // none). Set before the front end is enabled.
  void SetRecordFolder(std::string folder);
  const std::string& RecordFolder() const { return folder_; }
  // The record of the transactions the front end accepted, in its folder.
  SendRecord& Sends() { return *sends_; }
  // The in-process answer to one request ("RemoteRPC not ready" without
  // the in-process dispatcher; for a front end served over HTTP, followed
  // by the port it serves on). Runs on the main loop.
  Result<std::vector<uint8_t>> RemoteProcess(const std::vector<uint8_t>& request);
  int64_t GetRpcPort() const { return rpcPort_.load(); }
  bool running() const { return running_.load(); }
  bool inProcess() const { return internal_ != nullptr; }

  // Hands `fn` to the main loop and waits until it ran there (at once on
  // the main loop itself): "busy" with 100 calls waiting, "timeout" when
  // the main loop does not take it within the call time limit, "rpc
  // shutdown" once the front end closes. It runs with the time the current
  // call's arguments took to read (jsonrpc::RequestContext::argsRead) and
  // the call's client current there (the source of the counted lines it
  // writes), and nothing else of the request.
  Error Rpc2Main(std::function<bool()> fn);
  // Called on the caller's thread each time a closure is queued for the
  // main loop (before the caller waits), so that the loop can run it at
  // once (CheckRpcWaiting) rather than at the engine's next timer tick.
  // Must not block nor call back into the front end. Empty: none.
  void SetOnQueued(std::function<void()> wake) { main_.SetOnQueued(std::move(wake)); }
  int64_t GetMainEventCount() { return main_.GetMainEventCount(); }
  void DecMainEventCount() { main_.DecMainEventCount(); }
  // Main loop (the engine's timer): publishes what calling threads read of
  // the engine, then runs closures waiting now (none while the front end
  // is not enabled), one client's after another's, for as long as the pass
  // budget lets it (jsonrpc::PassBudget: no further closure once
  // `passBudget` has passed; none at all while a pass before ran past its
  // budget and the loop has not yet had that time back).
  void CheckRpcWaiting();
  // What the last pass did.
  const jsonrpc::PassBudget::Record& LastPass() const { return pass_.Last(); }
  // Main loop: when it should run a pass again though no further call comes
  // to wake it: none while no call waits (one that comes wakes it), else
  // once the loop has had the time owed back (at once when none is owed),
  // so that a call left waiting behind a call that ran long is served when
  // the passes may run calls again rather than at the loop's next look.
  std::optional<jsonrpc::PassBudget::Clock::time_point> NextPass();

  // What the main loop published: the engine's EVM context (none before
  // it has one), whether it runs, and the newest block height (0 for an
  // empty chain). On the main loop itself they are read fresh.
  vmchain::EvmContext* PublishedEvmContext();
  bool EvmRunning();
  // Whether the engine's contract chain head is its current block
  // (vmchain::EvmContext::HeadIsCurrent), as the main loop published it; for
  // an engine that opens its state at its start (ServeHeadOnlyWhileRunning)
  // only while its state runs.
  bool EvmHeadCurrent();
  // Why the engine's store serves nothing now, as the main loop published
  // it (vmchain::VmeContext::StoreRefusal: a store refused at the engine's
  // start, or one whose reads fail); empty while it is served.
  Error StoreRefusal();
  // For an engine that opens its state at its first tick (the "EVX" mode):
  // until its state runs it serves nothing, its chain's head included, so a
  // client that waits for eth_blockNumber does not take it as serving while
  // every other read still answers "VME not ready". A committee engine
  // opens its state at its first executed transaction only and answers its
  // head before it. Set before the front end serves.
  void ServeHeadOnlyWhileRunning() { headOnlyWhileRunning_ = true; }
  uint64_t LatestBlockHeight();
  vmchain::VmeContext* parent() const { return parent_; }

  // Stops the HTTP server and answers every waiting call.
  void Close();

  // ---- IRpcEndpoint (the HTTP listener)
  const jsonrpc::RpcSettings& settings() const override { return settings_; }
  std::shared_ptr<jsonrpc::IHeapProfiler> heapProfiler() override;
  std::string HandleJsonRpc(const std::string& body) override;

  // Whether this thread is running the engine's main loop for this front end.
  bool onMainLoop() const;

 private:
  Error startInternalRPC();
  Error startTcpRPC(int64_t port, int64_t preferred);
  void publish();

  vmchain::VmeContext* parent_;
  jsonrpc::RpcSettings settings_;
  ServiceRegistrar registrar_;
  std::string folder_;
  std::unique_ptr<SendRecord> sends_ = std::make_unique<SendRecord>();
  std::atomic<bool> rpcEnabled_{false};
  std::atomic<bool> running_{false};
  std::atomic<int64_t> rpcPort_{0};
  std::unique_ptr<evxInternalRpc> internal_;
  std::unique_ptr<jsonrpc::JsonRpcServer> server_;
  std::unique_ptr<jsonrpc::HttpServer> http_;
  jsonrpc::MainHandOff main_;
  jsonrpc::PassBudget pass_;  // main loop only
  std::atomic<vmchain::EvmContext*> evm_{nullptr};
  std::atomic<bool> evmRunning_{false};
  std::atomic<bool> headCurrent_{false};
  std::atomic<bool> headOnlyWhileRunning_{false};
  std::atomic<uint64_t> height_{0};
  mutable std::mutex refusalMu_;
  Error storeRefusal_;
  std::mutex mtxProf_;
  std::shared_ptr<jsonrpc::IHeapProfiler> profiler_;
};

// The process-wide choice of ports: the first engine is served in process;
// a further one gets an HTTP server searching from the `evxrpc` flag's
// value, past the numbers engines of the process were already opened with
// (in process again while the flag is 0 or less).
class RpcPortBook {
 public:
  int64_t Next(int64_t flagValue);
  // For a process whose node serves no debug namespace (no in-process
  // call reaches an engine): the first engine too takes its port from the
  // flag.
  void NoInProcessEngine();
  // Records the port an engine was opened with (kept when its start fails).
  void Record(int64_t port, vmchain::VmeContext* ctx);
  // The first port asked for by the flag so far (0 while none was).
  int64_t PortSpecified();

 private:
  std::mutex mu_;
  bool first_ = true;
  int64_t rpcPortSpecified_ = 0;
  std::map<int64_t, vmchain::VmeContext*> evxRpcPortMap_;
};
RpcPortBook& ProcessRpcPorts();

// The front end of an engine at `port` (recorded in `book`); an error when
// it cannot be started (the engine then has none).
Result<std::shared_ptr<EvxRpcInfo>> OpenRPC(vmchain::VmeContext* ctx, int64_t port, RpcPortBook& book = ProcessRpcPorts(),
                                            ServiceRegistrar registrar = RegisterEngineServices);
// The "EVX" mode's own front end: an HTTP server on the port it served on
// at its last start (kept in the engine's folder `folder`, rpcPort.sav)
// while that port is free, else searching from 19595 (its log then says
// that the kept port was taken), serving no head before the engine's state
// runs. The port it serves on is kept for its next start.
Result<std::shared_ptr<EvxRpcInfo>> OpenEvxModeRPC(vmchain::VmeContext* ctx, const std::string& folder,
                                                   RpcPortBook& book = ProcessRpcPorts());

// Where OpenEvxRPC takes its flag, arguments and ports from (the process's
// own unless set), and the engine's folder, where the front end keeps its
// records (empty: none).
struct OpenEvxOptions {
  std::string folder;
  flags::FlagTable* table = nullptr;
  std::optional<std::vector<std::string>> args;
  RpcPortBook* book = nullptr;
  ServiceRegistrar registrar = RegisterEngineServices;
};
// Opens an engine's front end at the next port of the process: parses the
// command line into the flag table first when nothing has parsed it (a bad
// flag is returned as an error; the process goes on).
Result<std::shared_ptr<EvxRpcInfo>> OpenEvxRPC(vmchain::VmeContext* ctx, const OpenEvxOptions& opts = {});
// The process's arguments after the program name.
std::vector<std::string> ProcessArgs();

}  // namespace qc::vmengine::evmengine::evxrpc
