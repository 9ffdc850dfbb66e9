#include "node/rpc/dispatch/rpcdispatch.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "node/state/nodeflags.h"
#include "nodeext/rpcquarn/fieldreader.h"
#include "util/clog/clog.h"
#include "util/clog/countedline.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::rpc::dispatch {

namespace {

// The lines any client can make the dispatcher write at will (its messages,
// calls of commands nothing serves): one of a kind at most every 10 s, the
// ones between counted.
bool dispatchLineDue(std::string_view key) {
  static util::clog::CountedLines lines(util::clog::CL_RPC, util::clog::L_NORMAL_INFO);
  return lines.Note(key);
}

std::atomic<bool>& dispatchLocalSimNet() {
  static std::atomic<bool> on{false};
  return on;
}

}  // namespace

bool IsLocalSimNet() { return dispatchLocalSimNet().load(); }
void SetLocalSimNet(bool on) { dispatchLocalSimNet().store(on); }

NodeRpcInfo::~NodeRpcInfo() { DisableRpc(); }

qc::Error NodeRpcInfo::EnableLocalSimNetRPC(bool force, const state::RpcFlags& flags, const rpcquarn::RpcSettings& settings) {
  SetLocalSimNet(true);
  return enableRPC(force, LOCAL_SIM_NET_RPC_PORT, flags, settings);
}

std::vector<std::string> NodeRpcInfo::CheckRpcNodeCmd() {
  if (!rpcEnabled_ || !rpcInfo_) return {};
  return rpcInfo_->PopCmd();
}

bool NodeRpcInfo::CheckKillFromRPC() { return rpcInfo_ ? rpcInfo_->ShouldKill() : false; }

qc::Error NodeRpcInfo::Node2RpcClientMsg(const std::any& data) {
  const qc::Error badInput = qc::Error::Text("wrong input parameter");
  const auto* v = std::any_cast<rpcquarn::RpcValue>(&data);
  if (!v || !v->IsObject()) return badInput;
  rpcquarn::FieldReader r(*v, badInput);
  const std::string msg = r.OptText("Msg");
  if (qc::Error e = r.Failure()) return e;
  // The kind is the node's own word for the message, never the client's
  // text (each text of its own would be a kind of its own).
  const char* kind = msg == "HELLO" ? "HELLO" : msg == "BYE" ? "BYE" : "text";
  if (!dispatchLineDue(std::string("client message: ") + kind)) return {};
  // The line names the client and starts with the node's stamp: a text that
  // reads as a line of the node's own stays the client's.
  if (msg == "HELLO")
    util::clog::PrintfOutside(util::clog::CL_RPC, util::clog::L_NORMAL_INFO, "Wallet connected.\n");
  else if (msg == "BYE")
    util::clog::PrintfOutside(util::clog::CL_RPC, util::clog::L_NORMAL_INFO, "Wallet disconnected.\n");
  else
    util::clog::PrintfOutside(util::clog::CL_RPC, util::clog::L_NORMAL_INFO, "client message: %s\n",
                              util::clog::OutsideText(msg));
  return {};
}

std::vector<std::string> NodeRpcInfo::Node2RpcDebugBalanceList() {
  return parent_ ? parent_->DebugGetBalanceGrant() : std::vector<std::string>{};
}

qc::Error NodeRpcInfo::enableRPC(bool force, int port, const state::RpcFlags& flags, const rpcquarn::RpcSettings& settings) {
  if (flags.testpprof && !pprof_.running()) {
    const int pport = state::PprofPortOf(flags.rpcport).value_or(-1);
    auto prof = pprofProfiler_ ? pprofProfiler_ : rpcquarn::NewTcmallocHeapProfiler();
    if (qc::Error err = pprof_.Start(rpcquarn::PprofBindHost(settings), pport, std::move(prof),
                                     settings.allowRemoteClients)) {
      util::clog::Printf(util::clog::CL_RPC, util::clog::L_CRITICAL_ERROR, false, "%s\n", err.text());
    }
  }
  rpcEnabled_ = force || flags.rpc;
  // The handlers bound what they read by the answers the server would take.
  maxAnswerBytes_ = settings.maxAnswerBytes;
  if (!rpcEnabled_) return {};
  if (port < 0) port = flags.rpcport;
  auto r = rpcquarn::RpcInfo::StartRPC(rpcInfo_, port, rpcPort_, settings);
  if (!r.ok()) {
    rpcInfo_.reset();
    return r.error();
  }
  rpcInfo_ = r.value();
  rpcInfo_->SetOnMainQueued(onCallQueued_);
  return {};
}

void NodeRpcInfo::SetOnCallQueued(std::function<void()> wake) {
  onCallQueued_ = std::move(wake);
  if (rpcInfo_) rpcInfo_->SetOnMainQueued(onCallQueued_);
}

void NodeRpcInfo::DisableRpc() {
  if (rpcInfo_) rpcInfo_->Shutdown();
  pprof_.Stop();
}

void NodeRpcInfo::CheckRpcWaiting() {
  if (!rpcEnabled_ || !rpcInfo_) return;
  // Within the pass's budget: the calls beyond it wait for the next pass.
  rpcInfo_->ServeMainPass([this](const rpcquarn::RpcBundlePtr& b) {
    RpcSink sink = [b](std::any v) { b->PutResult(std::move(v)); };
    // The lines the call's refusals write are counted as its client's, and
    // the time the call holds the loop counts to its client (a handler that
    // answers later counts what it did here).
    const util::clog::SourceScope from(b->Client(), "client");
    CallNodeFunction(b->Type, b->Data, sink);
  });
}

std::optional<std::chrono::steady_clock::time_point> NodeRpcInfo::NextPass() {
  if (!rpcEnabled_ || !rpcInfo_) return std::nullopt;
  return rpcInfo_->NextMainPass();
}

const rpcquarn::PassBudget::Record* NodeRpcInfo::LastPass() const {
  return rpcInfo_ ? &rpcInfo_->LastMainPass() : nullptr;
}

void NodeRpcInfo::SetHandler(int fn, RpcHandler h) {
  if (fn >= 0 && fn <= rpcquarn::kRpcMaxCommand) table_[static_cast<size_t>(fn)] = std::move(h);
}

bool NodeRpcInfo::Serves(int fn) const {
  switch (fn) {
    case rpcquarn::cmd::quarn_Echo:
    case rpcquarn::cmd::quarn_ClientMessage:
    case rpcquarn::cmd::debug_BalanceList: return true;  // answered by the dispatcher itself
    default: break;
  }
  if (fn >= 0 && fn <= rpcquarn::kRpcMaxCommand && !rpcquarn::IsExtensionCommand(fn))
    return static_cast<bool>(table_[static_cast<size_t>(fn)]);
  return rpcExtMap_.count(fn) != 0;
}

qc::Error NodeRpcInfo::SetExtension(int rpcReqCode, RpcHandler h) {
  rpcExtMap_[rpcReqCode] = std::move(h);
  return {};
}

std::string EchoAnswer(const std::string& text) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[64], zone[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() % 1000000000;
  const double mono =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s.%09lld %s m=+%.9f", date, static_cast<long long>(ns), zone, mono);
  return text + " @ " + buf;
}

void NodeRpcInfo::CallNodeFunction(int fn, const std::any& data, const RpcSink& onResult) {
  switch (fn) {
    case rpcquarn::cmd::quarn_Echo: {
      const auto* s = std::any_cast<std::string>(&data);
      onResult(std::any(EchoAnswer(s ? *s : std::string())));
      return;
    }
    case rpcquarn::cmd::quarn_ClientMessage: {
      if (qc::Error err = Node2RpcClientMsg(data)) onResult(std::any(err));
      else onResult(std::any());
      return;
    }
    case rpcquarn::cmd::debug_BalanceList:
      if (!parent_) {
        onResult(std::any());
        return;
      }
      onResult(std::any(parent_->DebugGetBalanceGrant()));
      return;
    default: break;
  }
  if (fn >= 0 && fn <= rpcquarn::kRpcMaxCommand && !rpcquarn::IsExtensionCommand(fn)) {
    // A command of the fixed table whose handler is not there answers nothing.
    if (const auto& h = table_[static_cast<size_t>(fn)]) h(data, onResult);
    else onResult(std::any());
    return;
  }
  if (auto it = rpcExtMap_.find(fn); it != rpcExtMap_.end()) {
    it->second(data, onResult);
    return;
  }
  if (dispatchLineDue(util::strfmt::Sprintf("UNKNOWN RPC REQUEST %d", fn)))
    util::clog::PrintfOutside(util::clog::CL_RPC, util::clog::L_NORMAL_INFO, "UNKNOWN RPC REQUEST %d\n", fn);
  onResult(std::any());
}

}  // namespace qc::node::rpc::dispatch
