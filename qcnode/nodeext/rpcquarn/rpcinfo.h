// The node's JSON-RPC server and the bridge that carries every call to the
// node's processing thread. A method wraps its command number and parameter
// in an RpcBundle, hands it over through the main queue and waits, within a
// time limit, for the node thread's one answer on the bundle.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nodeext/rpcquarn/httpserver.h"
#include "nodeext/rpcquarn/rpcvalue.h"
#include "util/cerrors/error.h"

namespace qc::nodeext::rpcquarn {

// Base of every result record: its error, left out of the JSON form when empty.
struct RetTypeBase {
  qc::Error Err;
  virtual ~RetTypeBase() = default;
  const qc::Error& GetErr() const { return Err; }
};

// A result record as the node thread answers it: the record's name, its
// error and its other fields (an object, keys in order).
struct RpcRecord : RetTypeBase {
  std::string Name;
  RpcValue Fields{RpcObject{}};
};
using RpcRecordPtr = std::shared_ptr<RpcRecord>;
RpcRecordPtr MakeRecord(std::string name, RpcObject fields = {}, qc::Error err = {});

// One call on its way to the node thread. Data: RpcValue (a parameter record
// or a text) or nothing. The answer: nothing (empty), a text, an RpcRecordPtr,
// a list of texts, or a qc::Error.
class RpcBundle {
 public:
  int Type = 0;
  std::any Data;

  // The node thread took the bundle from the main queue; wakes its sender only.
  void MarkTaken();
  // Waits until the bundle is taken, the deadline passes or the bundle is
  // cancelled; true when it was taken.
  bool WaitTaken(std::chrono::steady_clock::time_point deadline);
  // Puts the one answer; later answers are dropped. Never waits.
  void PutResult(std::any value);
  // Waits until an answer is there, the deadline passes or the bundle is
  // cancelled; the answer, or none.
  std::optional<std::any> WaitResult(std::chrono::steady_clock::time_point deadline);
  void Cancel();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool taken_ = false;
  bool answered_ = false;
  bool cancelled_ = false;
  std::any result_;
};
using RpcBundlePtr = std::shared_ptr<RpcBundle>;

// Where the server listens and what it offers. The defaults are the safe
// ones: loopback only, no cross-origin headers, no debug namespace, no
// profiler route.
struct RpcSettings {
  std::string host = "127.0.0.1";
  // The one browser origin that may call ("Origin" header) and that is
  // answered in "Access-Control-Allow-Origin"; empty: no page may call and
  // no cross-origin headers are sent. "*" is taken as no origin.
  std::string allowedOrigin;
  // Names accepted in the "Host" header beside the bound address and
  // "localhost" (letter case ignored, with or without port); "*" accepts any.
  // Other names are refused (403), so a page cannot reach the server through
  // a name that it points at this machine.
  std::vector<std::string> allowedHosts;
  // Accept connections from hosts other than loopback (only with a non-loopback host).
  bool allowRemoteClients = false;
  bool enableDebug = false;
  bool enablePprof = false;  // "/pprof", served to loopback clients only
  // Calls may also come as "application/json-rpc" and "application/jsonrequest".
  bool jsonRpcContentTypes = false;
  // Longest time a call waits for the node thread, admission and answer together.
  std::chrono::milliseconds callTimeout{25000};
  // Every HTTP request is handled within this time, all the calls of a batch together.
  std::chrono::milliseconds requestTimeLimit{30000};
  // Folder whose one-time password file guards quarn_setHost; empty: refused.
  std::string secretFolder;
  size_t maxConnections = 512;
  // Connections open at once from one client address; more are refused at
  // once. Above the 100 calls that may wait for the node thread, so that one
  // program (a wallet, a load driver with its 96 senders) still reaches
  // "busy" rather than a refused connection.
  size_t maxConnectionsPerPeer = 128;
  // A request is read whole (header and body) within this time from its
  // first byte; the first byte must come within kFirstByteWait of the accept.
  std::chrono::milliseconds requestReadLimit{10000};
  // Worker threads kept when idle; a worker beyond them that found no
  // connection for `workerIdleTime` ends.
  size_t baseWorkers = 2;
  std::chrono::milliseconds workerIdleTime{30000};
};

inline constexpr std::chrono::milliseconds kFirstByteWait{5000};
inline constexpr std::chrono::milliseconds kWriteTimeLimit{30000};

inline constexpr int64_t kMaxWaitingCalls = 100;
inline constexpr size_t kMaxBodyBytes = 5 * 1024 * 1024;

// The deadline of the HTTP request handled on this thread (far away outside one).
std::chrono::steady_clock::time_point RequestDeadline();

// True when a client at `peer` (an address text) may be served.
bool IsPeerAllowed(const std::string& peer, const RpcSettings& settings);
// True when a request's "Host" value names this server: the bound address,
// "localhost" or a configured name, with or without port (any address
// literal too when bound to every interface).
bool IsHostAllowed(std::string_view host, const RpcSettings& settings);
// True when `origin` is the configured browser origin.
bool IsOriginAllowed(std::string_view origin, const RpcSettings& settings);
// True for "application/json" in any letter case, parameters allowed (with
// `jsonRpcTypes` also "application/json-rpc" and "application/jsonrequest").
bool IsJsonContentType(std::string_view contentType, bool jsonRpcTypes = false);

// The hand-off of calls to a processing thread (ChanMain): a queue without
// buffer, so a sender stays until its bundle is taken, woken by its own
// bundle so that a take wakes one sender only; at most kMaxWaitingCalls
// senders are admitted at once.
class MainHandOff {
 public:
  // Admits a call and waits until the processing thread takes it ("busy"
  // beyond kMaxWaitingCalls waiting, "timeout" when not taken by the
  // deadline, "rpc shutdown" once closed).
  qc::Result<RpcBundlePtr> Send(int command, std::any data, std::chrono::steady_clock::time_point deadline);
  // Waits for the bundle's answer; "timeout" or "rpc shutdown" when none comes.
  qc::Result<std::any> WaitAnswer(const RpcBundlePtr& b, std::chrono::steady_clock::time_point deadline);
  int64_t GetMainEventCount();
  void DecMainEventCount();
  // Processing thread: takes one bundle that is ready, without waiting.
  RpcBundlePtr TryTake();
  // Refuses further calls and wakes every waiting one.
  void Close();

 private:
  std::mutex mtxMain_;
  std::deque<RpcBundlePtr> chanMain_;
  std::list<RpcBundlePtr> waiting_;  // every bundle whose sender still waits
  bool closed_ = false;
  std::mutex mtxCount_;
  int64_t chanMainEventCount_ = 0;
};

class JsonRpcServer;

class RpcInfo final : public IRpcEndpoint {
 public:
  RpcInfo();
  ~RpcInfo() override;
  RpcInfo(const RpcInfo&) = delete;
  RpcInfo& operator=(const RpcInfo&) = delete;

  // Starts the server on the first free port from `startPort` (100 tried),
  // writing the port it tries into `port`. A running bridge is returned as
  // it is. No free port: "fail to get port".
  static qc::Result<std::shared_ptr<RpcInfo>> StartRPC(std::shared_ptr<RpcInfo> bridge, int startPort,
                                                        std::atomic<int>& port, const RpcSettings& settings = {});
  // Closes the server, answers every waiting call and joins its tasks.
  void Shutdown();

  void PushCmd(std::vector<std::string> words);
  std::vector<std::string> PopCmd();
  void SetShouldKill() { shouldKill_ = true; }
  bool ShouldKill() { return shouldKill_.exchange(false); }

  int64_t GetMainEventCount();
  void DecMainEventCount();
  // Node thread: takes one bundle that is ready, without waiting.
  RpcBundlePtr TryTakeMain();

  // Admits a call and hands it to the node thread ("busy" beyond 100 waiting).
  qc::Result<RpcBundlePtr> rpc2Main(int command, std::any data, std::chrono::steady_clock::time_point deadline);
  // Waits for the bundle's answer; "timeout" or "rpc shutdown" when none comes.
  qc::Result<std::any> waitAnswer(const RpcBundlePtr& b, std::chrono::steady_clock::time_point deadline);

  bool running() const { return running_; }
  const RpcSettings& settings() const override { return settings_; }
  // Settings of a bridge that is not started (StartRPC sets them otherwise).
  void Configure(const RpcSettings& s) {
    if (!running_) settings_ = s;
  }
  void SetHeapProfiler(std::shared_ptr<IHeapProfiler> p);
  std::shared_ptr<IHeapProfiler> heapProfiler() override;
  std::string HandleJsonRpc(const std::string& body) override;
  // Worker threads of the HTTP server now (0 when it is not serving).
  size_t HttpWorkerCount() const;

 private:
  std::atomic<bool> running_{false};
  std::atomic<bool> shouldKill_{false};
  std::mutex mtxCmds_;
  std::deque<std::vector<std::string>> cmds_;

  MainHandOff main_;

  RpcSettings settings_;
  std::unique_ptr<JsonRpcServer> server_;
  std::unique_ptr<HttpServer> httpServer_;
  std::mutex mtxProf_;
  std::shared_ptr<IHeapProfiler> profiler_;
};

}  // namespace qc::nodeext::rpcquarn
