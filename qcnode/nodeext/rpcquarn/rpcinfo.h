// The node's JSON-RPC server and the bridge that carries every call to the
// node's processing thread. A method wraps its command number and parameter
// in an RpcBundle, hands it over through the main queue (the layer's
// MainHandOff) and waits, within a time limit, for the node thread's one
// answer on the bundle.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nodeext/rpcquarn/rpclayer.h"
#include "util/cerrors/error.h"
#include "util/clog/countedline.h"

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






// The error of a call that ran and whose answer comes later, beyond its
// address's share of the later answers the server waits for: a call of a
// method listed as answered at once (Answered::now) whose handler did not
// answer while it ran.
inline constexpr const char* kLaterAnswerRefused =
    "answer not awaited: the call ran and its answer comes later, but the server already waits for as many "
    "later answers as it may (of this address or in all); it may have taken effect";
// The error of a call of a method that may answer later (Answered::later)
// that finds no room in its address's share of the later answers, or in
// all: it does not run. The namespaces answer it "busy" with this reason.
inline constexpr const char* kLaterAnswerNotRun =
    "the call may wait for other nodes' answers, and the server already waits for as many such answers as it may "
    "(of this address or in all): it did not run; try again later";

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
  // Node thread: one pass over the calls waiting now, one client's after
  // another's by the loop's time their calls took, for as long as the
  // settings' pass budget lets it (MainHandOff::ServePass): no further call
  // once `passBudget` has passed, none at all while a pass before ran past
  // its budget and the loop has not yet had that time back. A call of a
  // method that may answer later runs only with a place among the later
  // answers of its address's share (taken before it runs, given back once
  // its sender stops waiting); without one it is answered
  // kLaterAnswerNotRun and does not run.
  void ServeMainPass(const std::function<void(const RpcBundlePtr&)>& run);
  // What the last pass did.
  const PassBudget::Record& LastMainPass() const { return pass_.Last(); }
  // Node thread: when a pass should run again though no further call comes
  // to wake the loop: none while no call waits, else once the loop has had
  // back the time a pass ran past its budget (at once when none is owed).
  std::optional<PassBudget::Clock::time_point> NextMainPass();
  // Called on the server's task each time a call is queued for the node
  // thread (the hand-off's SetOnQueued).
  void SetOnMainQueued(std::function<void()> wake) { main_.SetOnQueued(std::move(wake)); }

  // Admits a call and hands it to the node thread ("busy" beyond 100
  // waiting). A call of a method that may answer later (AnswersLater) while
  // its address's share of the later answers, or all of them, are taken is
  // answered kLaterAnswerNotRun at once, not queued.
  qc::Result<RpcBundlePtr> rpc2Main(int command, std::any data, std::chrono::steady_clock::time_point deadline);
  // Waits for the bundle's answer; "timeout" or "rpc shutdown" when none comes.
  // A call that ran without an answer (one that comes later, a peer's
  // reply) holds its server thread only within its address's share of the
  // later answers the server waits for at once (half the server's workers,
  // RpcSettings::maxWorkers, of those half for one address): a call of a
  // method that may answer later took its place before it ran; one of a
  // method answered at once takes it now, or is answered at once
  // kLaterAnswerRefused, counted and logged. Whatever the answer, the
  // server holds nothing of the call once it returns.
  qc::Result<std::any> waitAnswer(const RpcBundlePtr& b, std::chrono::steady_clock::time_point deadline);
  // The places among the later answers held now (by calls whose server
  // threads wait for a later answer, or that run), the calls answered
  // kLaterAnswerRefused and kLaterAnswerNotRun so far, and the calls whose
  // senders the hand-off to the node thread holds now.
  size_t LaterAnswersWaited() const { return laterAnswers_.Held(); }
  uint64_t LaterAnswersRefused() { return laterRefusedLine_.Total(); }
  uint64_t LaterAnswersNotRun() { return laterNotRunLine_.Total(); }
  size_t CallsHeld() { return main_.Held(); }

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
  PassBudget pass_{RpcSettings{}.passBudget};  // node thread only
  AddressShareBudget laterAnswers_{RpcSettings{}.maxWorkers / 2, "wait for", "waited for"};
  util::clog::CountedLine laterRefusedLine_;
  util::clog::CountedLine laterNotRunLine_;
  // Counts and logs a call of `client` answered kLaterAnswerNotRun.
  void noteLaterNotRun(std::string_view client);
  // Node thread: whether the call of `b` may run: one of a method that may
  // answer later takes its place among the later answers first, or is
  // answered kLaterAnswerNotRun.
  bool admitLater(const RpcBundlePtr& b);

  RpcSettings settings_;
  std::unique_ptr<JsonRpcServer> server_;
  std::unique_ptr<HttpServer> httpServer_;
  std::mutex mtxProf_;
  std::shared_ptr<IHeapProfiler> profiler_;
};

// Registers the methods of the quarn namespace and, with `withDebug`, of the
// debug namespace, all bound to `bridge`.
void RegisterRpcNamespaces(JsonRpcServer& server, RpcInfo& bridge, bool withDebug);

}  // namespace qc::nodeext::rpcquarn
