#include "nodeext/rpcquarn/rpcinfo.h"

#include <arpa/inet.h>

#include <algorithm>

#include "nodeext/rpcquarn/heapprof.h"
#include "nodeext/rpcquarn/httpserver.h"
#include "nodeext/rpcquarn/jsonrpc.h"
#include "types/switches.h"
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

void RpcBundle::MarkTaken() {
  {
    std::lock_guard lk(mu_);
    taken_ = true;
  }
  cv_.notify_all();
}

bool RpcBundle::WaitTaken(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] { return taken_ || cancelled_; });
  return taken_;
}

void RpcBundle::PutResult(std::any value) {
  {
    std::lock_guard lk(mu_);
    if (answered_) return;
    answered_ = true;
    result_ = std::move(value);
  }
  cv_.notify_all();
}

std::optional<std::any> RpcBundle::WaitResult(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, deadline, [&] { return answered_ || cancelled_; });
  if (!answered_) return std::nullopt;
  return result_;
}

void RpcBundle::Cancel() {
  {
    std::lock_guard lk(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

bool IsPeerAllowed(const std::string& peer, const RpcSettings& settings) {
  in_addr a4{};
  if (inet_pton(AF_INET, peer.c_str(), &a4) == 1) {
    if ((ntohl(a4.s_addr) >> 24) == 127) return true;
    return settings.allowRemoteClients;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, peer.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127) return true;
    return settings.allowRemoteClients;
  }
  return false;
}

RpcInfo::RpcInfo() = default;

RpcInfo::~RpcInfo() { Shutdown(); }

qc::Result<std::shared_ptr<RpcInfo>> RpcInfo::StartRPC(std::shared_ptr<RpcInfo> bridge, int startPort,
                                                        std::atomic<int>& port, const RpcSettings& settings) {
  if (!bridge) bridge = std::make_shared<RpcInfo>();
  if (bridge->running_) return bridge;
  bridge->settings_ = settings;
  bridge->server_ = std::make_unique<JsonRpcServer>();
  const bool withDebug = types::TF_ENABLE_RPC_DEBUG && settings.enableDebug;
  RegisterRpcNamespaces(*bridge->server_, *bridge, withDebug);
  if (settings.enablePprof && !bridge->heapProfiler()) bridge->SetHeapProfiler(NewTcmallocHeapProfiler());
  bridge->httpServer_ = std::make_unique<HttpServer>(*bridge);
  if (qc::Error err = bridge->httpServer_->Start(startPort, port)) {
    bridge->httpServer_.reset();
    return qc::Error::Text("fail to get port");
  }
  bridge->running_ = true;
  return bridge;
}

void RpcInfo::Shutdown() {
  if (!httpServer_ && !server_) return;
  clog::Printf(clog::CL_RPC, clog::L_CRITICAL_ERROR, true, "start rpc shutdown\n");
  // Every call still waiting is answered before the tasks are joined.
  main_.Close();
  clog::Printf(clog::CL_RPC, clog::L_CRITICAL_ERROR, true, "wait rpc shutdown\n");
  if (httpServer_) {
    httpServer_->Close();
    httpServer_.reset();
  }
  clog::Printf(clog::CL_RPC, clog::L_CRITICAL_ERROR, true, "done rpc shutdown\n");
  server_.reset();
}

void MainHandOff::Close() {
  std::list<RpcBundlePtr> waiting;
  {
    std::lock_guard lk(mtxMain_);
    closed_ = true;
    waiting = waiting_;
  }
  for (auto& b : waiting) b->Cancel();
}

void RpcInfo::PushCmd(std::vector<std::string> words) {
  std::lock_guard lk(mtxCmds_);
  cmds_.push_back(std::move(words));
}

std::vector<std::string> RpcInfo::PopCmd() {
  std::lock_guard lk(mtxCmds_);
  if (cmds_.empty()) return {};
  auto c = std::move(cmds_.front());
  cmds_.pop_front();
  return c;
}

int64_t MainHandOff::GetMainEventCount() {
  std::lock_guard lk(mtxCount_);
  return chanMainEventCount_;
}

void MainHandOff::DecMainEventCount() {
  std::lock_guard lk(mtxCount_);
  if (chanMainEventCount_ > 0) --chanMainEventCount_;
}

RpcBundlePtr MainHandOff::TryTake() {
  RpcBundlePtr b;
  {
    std::lock_guard lk(mtxMain_);
    if (chanMain_.empty()) return nullptr;
    b = std::move(chanMain_.front());
    chanMain_.pop_front();
  }
  b->MarkTaken();
  return b;
}

qc::Result<RpcBundlePtr> MainHandOff::Send(int command, std::any data, std::chrono::steady_clock::time_point deadline) {
  auto b = std::make_shared<RpcBundle>();
  b->Type = command;
  b->Data = std::move(data);
  {
    std::lock_guard lk(mtxCount_);
    if (chanMainEventCount_ >= kMaxWaitingCalls) return qc::Error::Text("busy");
    ++chanMainEventCount_;
  }
  {
    std::unique_lock lk(mtxMain_);
    if (closed_) {
      lk.unlock();
      DecMainEventCount();
      return qc::Error::Text("rpc shutdown");
    }
    chanMain_.push_back(b);
    waiting_.push_back(b);
  }
  if (b->WaitTaken(deadline)) return b;
  // Not taken in time (or shut down): withdraw the bundle and its count,
  // unless the node thread took it meanwhile (it is then no longer queued).
  std::unique_lock lk(mtxMain_);
  auto it = std::find(chanMain_.begin(), chanMain_.end(), b);
  if (it == chanMain_.end()) return b;
  chanMain_.erase(it);
  waiting_.remove(b);
  const bool closed = closed_;
  lk.unlock();
  DecMainEventCount();
  return qc::Error::Text(closed ? "rpc shutdown" : "timeout");
}

qc::Result<std::any> MainHandOff::WaitAnswer(const RpcBundlePtr& b, std::chrono::steady_clock::time_point deadline) {
  bool closed;
  {
    std::lock_guard lk(mtxMain_);
    closed = closed_;
  }
  std::optional<std::any> r;
  if (!closed) r = b->WaitResult(deadline);
  {
    std::lock_guard lk(mtxMain_);
    waiting_.remove(b);
    closed = closed_;
  }
  if (!r) return qc::Error::Text(closed ? "rpc shutdown" : "timeout");
  return std::move(*r);
}

int64_t RpcInfo::GetMainEventCount() { return main_.GetMainEventCount(); }
void RpcInfo::DecMainEventCount() { main_.DecMainEventCount(); }
RpcBundlePtr RpcInfo::TryTakeMain() { return main_.TryTake(); }
qc::Result<RpcBundlePtr> RpcInfo::rpc2Main(int command, std::any data, std::chrono::steady_clock::time_point deadline) {
  return main_.Send(command, std::move(data), deadline);
}
qc::Result<std::any> RpcInfo::waitAnswer(const RpcBundlePtr& b, std::chrono::steady_clock::time_point deadline) {
  return main_.WaitAnswer(b, deadline);
}

void RpcInfo::SetHeapProfiler(std::shared_ptr<IHeapProfiler> p) {
  std::lock_guard lk(mtxProf_);
  profiler_ = std::move(p);
}

std::shared_ptr<IHeapProfiler> RpcInfo::heapProfiler() {
  std::lock_guard lk(mtxProf_);
  return profiler_;
}

namespace {
thread_local std::chrono::steady_clock::time_point tlsRequestDeadline = std::chrono::steady_clock::time_point::max();
}  // namespace

std::chrono::steady_clock::time_point RequestDeadline() { return tlsRequestDeadline; }

size_t RpcInfo::HttpWorkerCount() const { return httpServer_ ? httpServer_->WorkerCount() : 0; }

std::string RpcInfo::HandleJsonRpc(const std::string& body) {
  if (!server_) return std::string();
  tlsRequestDeadline = std::chrono::steady_clock::now() + settings_.requestTimeLimit;
  std::string out = server_->Handle(body);
  tlsRequestDeadline = std::chrono::steady_clock::time_point::max();
  return out;
}

}  // namespace qc::nodeext::rpcquarn
