// The node's side of the RPC bridge: takes the calls that the server's tasks
// handed over and runs each one through the numbered command table, on the
// node's processing thread.
#pragma once

#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "node/state/nodeflags.h"
#include "nodeext/rpcquarn/pprofserver.h"
#include "nodeext/rpcquarn/rpcinfo.h"
#include "nodeext/rpcquarn/rpcmethods.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"

namespace qc::node::rpc::dispatch {

namespace rpcquarn = nodeext::rpcquarn;

// What the dispatcher itself needs of the node.
class IRpcNode {
 public:
  virtual ~IRpcNode() = default;
  // One text per account of the local ledger (command 72).
  virtual std::vector<std::string> DebugGetBalanceGrant() = 0;
};

// The answer sink of one call: takes the one answer (empty: nothing).
using RpcSink = std::function<void(std::any)>;
// A numbered handler: answers through the sink, at once or later.
using RpcHandler = std::function<void(const std::any& data, const RpcSink& onResult)>;

// The game chain's command entry (command 84): takes the parameter record
// {Uid, Cmd, Param} and gives its RpcRiruVeruvCmdResult record.
using RiruVeruvCmdFunc = std::function<rpcquarn::RpcRecordPtr(const rpcquarn::RpcValue& params)>;

// The port of the local simulated network's RPC server.
inline constexpr int LOCAL_SIM_NET_RPC_PORT = 9590;

// The process-wide switch of a local simulated network (set by
// EnableLocalSimNetRPC): the node command then also takes the commands of a
// run without node ("stop", "restart", "deletedb", "changedelay").
bool IsLocalSimNet();
void SetLocalSimNet(bool on);

class NodeRpcInfo {
 public:
  explicit NodeRpcInfo(IRpcNode* parent) : parent_(parent) {}
  ~NodeRpcInfo();

  // With the `testpprof` flag first starts the profiling side listener on
  // PprofPortOf(`rpcport` flag) (loopback unless the settings let other hosts
  // in; a failure is logged, not returned). Then starts the server unless the
  // `rpc` flag and `force` are both false; a negative port means the
  // `rpcport` flag value.
  qc::Error enableRPC(bool force, int port, const state::RpcFlags& flags, const rpcquarn::RpcSettings& settings = {});
  // Sets the local simulated network's switch, then starts the server on
  // LOCAL_SIM_NET_RPC_PORT whatever the `rpcport` flag says.
  qc::Error EnableLocalSimNetRPC(bool force, const state::RpcFlags& flags, const rpcquarn::RpcSettings& settings = {});
  // Shuts the server down and stops and joins the profiling listener.
  void DisableRpc();
  // The profiler behind the side listener (default: the process's tcmalloc heap sample).
  void SetPprofProfiler(std::shared_ptr<rpcquarn::IHeapProfiler> p) { pprofProfiler_ = std::move(p); }
  bool PprofRunning() const { return pprof_.running(); }

  // Serves the calls admitted when the pass starts, one client's after
  // another's by the loop's time their calls took, within the settings'
  // pass budget (RpcSettings::passBudget: no further call once it has passed;
  // none at all while a pass before ran past it and the loop has not yet had
  // that time back); never blocks.
  void CheckRpcWaiting();
  // When the loop should run a pass again though no further call comes to
  // wake it: none while no call waits (one that comes wakes it) or RPC is
  // off, else once the loop has had back the time a pass ran past its budget
  // (at once when none is owed), so that the calls a pass left are served
  // then rather than at the loop's next look at its RPC.
  std::optional<std::chrono::steady_clock::time_point> NextPass();
  // What the last pass did (none before the server started).
  const rpcquarn::PassBudget::Record* LastPass() const;
  // Called on the server's task each time a call is queued for the node
  // thread, so that the node loop can wake and serve it (CheckRpcWaiting)
  // at once. Applies to a running server and to one started later. Must
  // not block.
  void SetOnCallQueued(std::function<void()> wake);
  // Runs command `fn` with `data` and answers through `onResult`.
  void CallNodeFunction(int fn, const std::any& data, const RpcSink& onResult);

  // Fills a row of the fixed table (the handlers of the node's commands).
  void SetHandler(int fn, RpcHandler h);
  // Whether command `fn` reaches a handler: the dispatcher's own, a row of
  // the fixed table or an extension row.
  bool Serves(int fn) const;
  qc::Error SetExtension(int rpcReqCode, RpcHandler h);
  void SetRPCNode(IRpcNode* parent) { parent_ = parent; }
  int GetRpcPort() const { return rpcPort_; }
  // The answer bytes one request may hold on the server this started (its
  // settings' maxAnswerBytes; the default settings' before a start): a
  // handler whose answer grows with what it reads stops reading past it, as
  // such an answer is refused whole ("response too large").
  size_t MaxAnswerBytes() const { return maxAnswerBytes_.load(); }
  std::shared_ptr<rpcquarn::RpcInfo> bridge() const { return rpcInfo_; }
  bool RpcEnabled() const { return rpcEnabled_; }

  // The runner command queued by the node command (its words), oldest
  // first; an empty list when none waits, RPC is off or there is no bridge.
  std::vector<std::string> CheckRpcNodeCmd();
  // The bridge's kill request, cleared by the read; false without a bridge.
  bool CheckKillFromRPC();

  // The game chain's command entry, set once by the game chain.
  void SetRpcRiruVeruvFunc(RiruVeruvCmdFunc f) { riruVeruvCmdFunc_ = std::move(f); }
  const RiruVeruvCmdFunc& GetRiruVeruvCmdFunc() const { return riruVeruvCmdFunc_; }

  // The completed resyncs: the count only grows, the duration is that of the
  // latest one. Written by the node's sync statistics (the node's thread),
  // read by the reports (any thread).
  void RecordResync(types::TimeDuration elapsed) {
    std::lock_guard lk(resyncMu_);
    ++debugCountResync_;
    debugLatestElapsedResync_ = elapsed;
  }
  std::pair<int64_t, types::TimeDuration> DebugGetCountResync() const {
    std::lock_guard lk(resyncMu_);
    return {debugCountResync_, debugLatestElapsedResync_};
  }

  // The method forms of the dispatcher's commands 70 and 72.
  // Client message: "HELLO" and "BYE" announce the wallet on standard error,
  // any other text is written there; data other than a ParamStr record is
  // "wrong input parameter".
  static qc::Error Node2RpcClientMsg(const std::any& data);
  // One "address:balance:grant" text per account of the local ledger.
  std::vector<std::string> Node2RpcDebugBalanceList();

 private:
  IRpcNode* parent_;
  bool rpcEnabled_ = false;
  std::shared_ptr<rpcquarn::RpcInfo> rpcInfo_;
  std::function<void()> onCallQueued_;
  std::atomic<int> rpcPort_{0};
  std::atomic<size_t> maxAnswerBytes_{rpcquarn::RpcSettings{}.maxAnswerBytes};
  std::array<RpcHandler, rpcquarn::kRpcMaxCommand + 1> table_{};
  std::map<int, RpcHandler> rpcExtMap_;
  RiruVeruvCmdFunc riruVeruvCmdFunc_;
  mutable std::mutex resyncMu_;
  int64_t debugCountResync_ = 0;
  types::TimeDuration debugLatestElapsedResync_;
  std::shared_ptr<rpcquarn::IHeapProfiler> pprofProfiler_;
  rpcquarn::PprofServer pprof_;
};

// The echo answer of command 0: the text, " @ " and the local time.
std::string EchoAnswer(const std::string& text);

}  // namespace qc::node::rpc::dispatch
