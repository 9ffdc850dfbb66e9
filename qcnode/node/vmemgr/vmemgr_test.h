// Test doubles of the manager's surroundings: a scripted node, a channel
// whose state the test sets, an account-information source that answers
// from a table, and a deterministic engine that records its calls.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "node/vmemgr/vmemgr.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::vmemgr::testutil {

class FakeNode final : public INode {
 public:
  void AddSyncCompleteCallback(const std::string&, std::function<void()> fn) override { syncCallbacks.push_back(fn); }
  RoundNum GetCurRound() override { return round; }
  std::optional<Address> GetHost() override { return host; }
  std::optional<types::VPublicKey> GetHostValidatePublicKey() override { return std::nullopt; }
  std::optional<types::VSecretKey> GetHostValidateSecretKey() override { return std::nullopt; }
  types::ShardNum GetLocalShard() override { return 1; }
  RoundNum GetRound() override { return round; }
  int64_t GetUTCFromRound(RoundNum r) override { return static_cast<int64_t>(r) * 120'000'000'000LL; }
  bool IsContractRunnerNode(const Address&, RoundNum) override { return true; }
  bool IsInSync() override { return false; }
  std::pair<int, Error> Print(util::clog::Bits, unsigned, std::string_view format, util::clog::Args args) override {
    lines.push_back(util::strfmt::Format(format, args));
    return {static_cast<int>(lines.back().size()), {}};
  }
  Error RequestAccountValidateKey(const Address&, RoundNum, FnValidateKey fn) override { return fn(nullptr); }
  void RequestInProgressVmeResults() override { inProgressRequests++; }

  bool Logged(std::string_view prefix) const {
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

  RoundNum round = 100;
  std::optional<Address> host;
  std::vector<std::string> lines;
  std::vector<std::function<void()>> syncCallbacks;
  int inProgressRequests = 0;
};

class FakeChannel final : public IVmmChannel {
 public:
  types::Bytes GetTicketId() override { return ticket; }
  int GetChannelState() override { return state; }
  bool IsProxyMember() override { return proxy; }
  Error JoinVmmChannel(RoundNum) override {
    joins++;
    if (stateAfterJoin >= 0) state = stateAfterJoin;
    return joinError;
  }
  void WaitForVmmChannelOpen(std::function<void()> fn) override {
    if (state == VmmChannelOpen || state == VmmChannelOpening) fn();
  }
  void OnTimer(types::NetworkTime, bool hasEngine) override { timerHasEngine.push_back(hasEngine); }
  Error CarryVmBroadcast(const Address&, const types::Bytes&) override { return {}; }

  types::Bytes ticket;
  int state = VmmChannelOpen;
  int stateAfterJoin = -1;
  bool proxy = false;
  int joins = 0;
  Error joinError;
  std::vector<bool> timerHasEngine;
};

class FakeAccountInfo final : public IContractAccountInfoRequester {
 public:
  Error RequestContractAccountInfo(const Address& addr,
                                   std::function<void(const std::optional<VmIdInfo>&)> onReturn) override {
    asked.push_back(addr);
    auto it = answers.find(addr);
    onReturn(it == answers.end() ? std::nullopt : std::optional<VmIdInfo>(it->second));
    return {};
  }
  std::map<Address, VmIdInfo> answers;
  std::vector<Address> asked;
};

// Records every call; Init fails for the ids in failInit.
class FakeEngine final : public vmengine::IVmEngine, public vmengine::IDebugVmEngine {
 public:
  explicit FakeEngine(VmEngineMakeArgs args, std::vector<std::string>* journal) : args(std::move(args)), journal(journal) {}

  Result<types::Bytes> GetContractLog(const Address&, const types::Digest&, uint64_t, uint64_t) override {
    return types::Bytes{'[', ']'};
  }
  vmengine::IDebugVmEngine* GetIDebug() override { return this; }
  Address GetId() const override { return id; }
  std::string GetSysType() const override { return sysType; }
  Error Init(vmengine::INodeVm* n, const Address& vmId, bool read, bool write, const VmeConfig* cfg) override {
    node = n;
    id = vmId;
    readData = read;
    writeData = write;
    if (cfg) sysType = cfg->SysType;
    if (failInit) return Error::Text("init failed");
    return {};
  }
  bool IsSingleMode() const override { return false; }
  void OnChangeQuarnRound(RoundNum r) override { note("round", r); }
  void OnConfirmQuarnRoundState(RoundNum r) override { note("confirm", r); }
  void OnReceiveVmBroadcast(const types::Bytes& d) override { note("packet", d.size()); }
  void OnTimer(types::NetworkTime t) override { note("timer", static_cast<uint64_t>(t)); }
  void PutContractTxList(RoundNum, vmengine::TxList) override {}
  void PutRevokeTxList(vmengine::TxList) override {}
  Error PutTransactionToRecvList(vmengine::TxList) override { return {}; }
  void PutUnconfirmedContractTxList(vmengine::TxList) override {}
  Result<types::Bytes> RequestVmeRpc(const types::Bytes&) override { return Error::Text("RemoteRPC not ready"); }
  std::pair<std::optional<types::Bytes>, Error> ViewContract(const Address&, const Address&, const types::Bytes&,
                                                             const types::Bytes&) override {
    return {std::nullopt, {}};
  }
  Error Close() override {
    note("close", 0);
    return {};
  }
  void SetCriticalErrorCallback(vmengine::VmLedgerCriticalErrorCallback cb) override { critical = std::move(cb); }

  types::Currency DebugGetBalance(const Address&) override { return {}; }
  vmengine::VmEngineConsensusState DebugGetEpochState() override { return {}; }
  vmengine::VmEngineState DebugGetState() override { return {}; }
  vmengine::VmEngineSyncState DebugGetSyncState() override { return {}; }

  void note(const char* what, uint64_t v) {
    if (journal) journal->push_back(util::strfmt::Sprintf("%.1x %s %d", id, what, v));
  }

  VmEngineMakeArgs args;
  std::vector<std::string>* journal;
  vmengine::INodeVm* node = nullptr;
  Address id{};
  bool readData = false;
  bool writeData = false;
  bool failInit = false;
  std::string sysType = "EVM";
  vmengine::VmLedgerCriticalErrorCallback critical;
};

}  // namespace qc::node::vmemgr::testutil
