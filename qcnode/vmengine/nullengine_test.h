// An engine for tests that does nothing: every operation succeeds without
// effect, a view and an RPC fail. Tests derive from it and override what
// they watch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "vmengine/vmengine.h"

namespace qc::vmengine::testutil {

class NullVmEngine : public IVmEngine {
 public:
  NullVmEngine() = default;
  explicit NullVmEngine(const Address& id) : id_(id) {}

  Result<types::Bytes> GetContractLog(const Address&, const Digest&, uint64_t, uint64_t) override {
    return Error::Text("no contract log");
  }
  // Null means there is no debug interface, so code under test must check the pointer before using
  // it.
  IDebugVmEngine* GetIDebug() override { return nullptr; }
  Address GetId() const override { return id_; }
  std::string GetSysType() const override { return "EVM"; }
  // The id given here replaces the constructor's; the node pointer and the configuration are not
  // kept, so GetSysType stays "EVM" whatever the configuration names.
  Error Init(INodeVm*, const Address& vmId, bool, bool, const VmeConfig*) override {
    id_ = vmId;
    return Error{};
  }
  bool IsSingleMode() const override { return false; }
  void OnChangeQuarnRound(RoundNum) override {}
  void OnConfirmQuarnRoundState(RoundNum) override {}
  void OnReceiveVmBroadcast(const types::Bytes&) override {}
  void OnTimer(types::NetworkTime) override {}
  void PutContractTxList(RoundNum, TxList) override {}
  void PutRevokeTxList(TxList) override {}
  Error PutTransactionToRecvList(TxList) override { return Error{}; }
  void PutUnconfirmedContractTxList(TxList) override {}
  Result<types::Bytes> RequestVmeRpc(const types::Bytes&) override { return Error::Text("no engine RPC"); }
  std::pair<std::optional<types::Bytes>, Error> ViewContract(const Address&, const Address&, const types::Bytes&,
                                                             const types::Bytes&) override {
    return {std::nullopt, Error::Text("no view")};
  }
  Error Close() override { return Error{}; }
  void SetCriticalErrorCallback(VmLedgerCriticalErrorCallback) override {}

 private:
  Address id_{};
};

}  // namespace qc::vmengine::testutil
