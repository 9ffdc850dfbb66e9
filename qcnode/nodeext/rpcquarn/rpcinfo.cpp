/*
 * Runs the JSON-RPC server's life cycle and carries calls from its worker threads to the node
 * thread and back. A call enters through rpc2Main, is run by the node thread in ServeMainPass, and
 * its sender collects the result in waitAnswer. Calls whose answer may come later also need a
 * place in laterAnswers_, which admitLater takes before the run and waitAnswer gives back.
 * StartRPC opens the hand-off before the HTTP server, and Shutdown closes them in the same order,
 * so that waiting workers are released before they are joined.
 */
#include "nodeext/rpcquarn/rpcinfo.h"

#include <arpa/inet.h>

#include <algorithm>

#include "network/jsonrpc/callscope.h"
#include "nodeext/rpcquarn/rpcmethods.h"
#include "types/core/switches.h"
#include "util/clog/clog.h"

namespace qc::nodeext::rpcquarn {

namespace clog = util::clog;

RpcRecordPtr MakeRecord(std::string name, RpcObject fields, qc::Error err) {
  auto r = std::make_shared<RpcRecord>();
  r->Name = std::move(name);
  r->Fields = RpcValue(std::move(fields));
  r->Err = std::move(err);
  return r;
}



RpcInfo::RpcInfo() = default;

// The HTTP server holds a reference to this object, so it is closed before any member goes away.
RpcInfo::~RpcInfo() { Shutdown(); }

qc::Result<std::shared_ptr<RpcInfo>> RpcInfo::StartRPC(std::shared_ptr<RpcInfo> bridge, int startPort,
                                                        std::atomic<int>& port, const RpcSettings& settings) {
  if (!bridge) bridge = std::make_shared<RpcInfo>();
  // The new settings are ignored here: a running bridge keeps those it was started with.
  if (bridge->running_) return bridge;
  bridge->settings_ = settings;
  bridge->pass_ = PassBudget(settings.passBudget);
  // Half the workers, but at least one place: 8 workers give 4, and 1 worker gives 1 where the
  // division alone would give 0.
  bridge->laterAnswers_.Configure(std::max<size_t>(settings.maxWorkers / 2, 1));
  bridge->main_.Open();  // a bridge shut down before serves again
  bridge->server_ = std::make_unique<JsonRpcServer>();
  const bool withDebug = types::TF_ENABLE_RPC_DEBUG && settings.enableDebug;
  RegisterRpcNamespaces(*bridge->server_, *bridge, withDebug);
  // A profiler set before the start is kept.
  if (settings.enablePprof && !bridge->heapProfiler()) bridge->SetHeapProfiler(NewTcmallocHeapProfiler());
  bridge->httpServer_ = std::make_unique<HttpServer>(*bridge);
  if (qc::Error err = bridge->httpServer_->Start(startPort, port)) {
    // running_ is still false, so StartRPC can be tried again on this bridge; server_ stays and is
    // replaced by that try.
    bridge->httpServer_.reset();
    return err;  // it says why (no port, no descriptor)
  }
  bridge->running_ = true;
  return bridge;
}

void RpcInfo::Shutdown() {
  // Tests the pointers and not running_, so a bridge whose start failed is cleaned up too, and a
  // second call does nothing.
  if (!httpServer_ && !server_) return;
  // Not running from here on: a later StartRPC starts a new server instead
  // of answering that one still runs.
  running_ = false;
  clog::Printf(clog::CL_RPC, clog::L_CRITICAL_ERROR, true, "start rpc shutdown\n");
  // Every call still waiting is answered before the tasks are joined.
  main_.Close();
  clog::Printf(clog::CL_RPC, clog::L_CRITICAL_ERROR, true, "wait rpc shutdown\n");
  if (httpServer_) {
    httpServer_->Close();
    httpServer_.reset();
  }
  clog::Printf(clog::CL_RPC, clog::L_CRITICAL_ERROR, true, "done rpc shutdown\n");
  // Released last, because HandleJsonRpc uses server_ without a lock and the HTTP server must be
  // closed before it goes.
  server_.reset();
}


void RpcInfo::PushCmd(std::vector<std::string> words) {
  std::lock_guard lk(mtxCmds_);
  cmds_.push_back(std::move(words));
}

std::vector<std::string> RpcInfo::PopCmd() {
  std::lock_guard lk(mtxCmds_);
  // An empty list means that no command waits, so an empty command pushed by PushCmd would look
  // the same to the caller.
  if (cmds_.empty()) return {};
  auto c = std::move(cmds_.front());
  cmds_.pop_front();
  return c;
}


int64_t RpcInfo::GetMainEventCount() { return main_.GetMainEventCount(); }
void RpcInfo::DecMainEventCount() { main_.DecMainEventCount(); }
RpcBundlePtr RpcInfo::TryTakeMain() { return main_.TryTake(); }
std::optional<PassBudget::Clock::time_point> RpcInfo::NextMainPass() {
  if (main_.GetMainEventCount() == 0) return std::nullopt;
  return pass_.ResumeAt();
}
qc::Result<RpcBundlePtr> RpcInfo::rpc2Main(int command, std::any data, std::chrono::steady_clock::time_point deadline) {
  // A call that would find no place among the later answers when it runs
  // takes none of the places that wait for the loop either.
  if (AnswersLater(command) && !laterAnswers_.Fits(1, CurrentRequest().client)) {
    noteLaterNotRun(CurrentRequest().client);
    return qc::Error::Text(kLaterAnswerNotRun);
  }
  return main_.Send(command, std::move(data), deadline);
}

void RpcInfo::noteLaterNotRun(std::string_view client) {
  // Note counts the call each time but returns a value only when a line is due, so the total also
  // covers calls that were not logged.
  if (const auto due = laterNotRunLine_.Note())
    clog::Printf(clog::CL_RPC, clog::L_NORMAL_INFO, false,
                 "RPC: a call of %s may wait for other nodes' answers, but the server waits for as many later answers "
                 "as it may: answered it busy, not run (%d since the last line, %d in all)\n",
                 clog::OutsideText(client), due->sinceLine, due->total);
}

// Once HoldLaterPlace succeeds, the place belongs to the bundle and waitAnswer gives it back. If
// it fails, the place is returned here, yet the call is still admitted and runs.
bool RpcInfo::admitLater(const RpcBundlePtr& b) {
  if (!AnswersLater(b->Type)) return true;
  if (!laterAnswers_.Take(1, b->Client())) {
    noteLaterNotRun(b->Client());
    b->Refuse(qc::Error::Text(kLaterAnswerNotRun));
    return false;
  }
  // Its sender already stopped waiting: nobody waits for its answer.
  if (!b->HoldLaterPlace()) laterAnswers_.Give(1, b->Client());
  return true;
}

void RpcInfo::ServeMainPass(const std::function<void(const RpcBundlePtr&)>& run) {
  // pass_ lives on between passes, which is how time overrun in one pass is still owed in the
  // next.
  main_.ServePass(pass_, run, [this](const RpcBundlePtr& b) { return admitLater(b); });
}

qc::Result<std::any> RpcInfo::waitAnswer(const RpcBundlePtr& b, std::chrono::steady_clock::time_point deadline) {
  std::optional<qc::Result<std::any>> r;
  // True for a call that ran, has no answer yet and took no place beforehand. A call that holds
  // its place, was answered or did not run in time goes straight to the plain wait below.
  if (b->WaitRunUnanswered(deadline) && !b->HoldsLaterPlace()) {
    // A call of a method answered at once whose answer comes later: the
    // thread waits for it within its address's share.
    if (laterAnswers_.Take(1, b->Client())) {
      // The same deadline serves both waits, so the second one does not extend the caller's time
      // limit.
      r = main_.WaitAnswer(b, deadline);
      laterAnswers_.Give(1, b->Client());
    } else {
      if (const auto due = laterRefusedLine_.Note())
        clog::Printf(clog::CL_RPC, clog::L_NORMAL_INFO, false,
                     "RPC: a call of %s ran and its answer comes later, but the server waits for as many later "
                     "answers as it may: answered it at once, not awaited (%d since the last line, %d in all)\n",
                     clog::OutsideText(b->Client()), due->sinceLine, due->total);
      // WaitAnswer is not called on this path, so the hand-off has to be told to drop the call.
      main_.Forget(b);
      r = qc::Error::Text(kLaterAnswerRefused);
    }
  } else {
    r = main_.WaitAnswer(b, deadline);
  }
  // Reached on every path, so a place taken by admitLater goes back whether the wait ended in an
  // answer or an error.
  if (b->LeaveLaterPlace()) laterAnswers_.Give(1, b->Client());
  return std::move(*r);
}

void RpcInfo::SetHeapProfiler(std::shared_ptr<IHeapProfiler> p) {
  std::lock_guard lk(mtxProf_);
  profiler_ = std::move(p);
}

std::shared_ptr<IHeapProfiler> RpcInfo::heapProfiler() {
  std::lock_guard lk(mtxProf_);
  // The caller gets its own shared_ptr, so the profiler outlives a replacement made while it is in
  // use.
  return profiler_;
}

size_t RpcInfo::HttpWorkerCount() const { return httpServer_ ? httpServer_->WorkerCount() : 0; }

std::string RpcInfo::HandleJsonRpc(const std::string& body) {
  // Before a start and after Shutdown there is no server, and the reply is empty.
  if (!server_) return std::string();
  return server_->Handle(body);
}

}  // namespace qc::nodeext::rpcquarn
