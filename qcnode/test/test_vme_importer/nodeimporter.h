// The importer's node seam served by a running node.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test/test_vme_importer/nodecontracts.h"
#include "test/test_vme_importer/vmeimporter.h"

namespace qc::test::test_vme_importer {

class NodeImporter final : public ImporterNode {
 public:
  // The node outlives this object.
  explicit NodeImporter(node::Node& node) : node_(node), contracts_(node) {}

  types::RoundNum GetRound() override { return contracts_.GetRound(); }
  int NodeState() override { return contracts_.NodeState(); }
  Error CreateContract(const types::Address& sender, const types::Address* contractAddr, const types::Currency& amount,
                       const types::TokenValues& tokens, const types::Address& vmeId, const types::BinData& sysType,
                       const types::BinData& code, const types::Currency& fuelLimit, types::RoundNum until,
                       bool useFee, const types::FlexSignature* signature, types::TxHeight signedHeight,
                       CreateTxCallback callback) override {
    return contracts_.CreateContract(sender, contractAddr, amount, tokens, vmeId, sysType, code, fuelLimit, until,
                                     useFee, signature, signedHeight, std::move(callback));
  }
  Error CallContract(const types::Address& sender, const types::Address& contractAddr, const types::BinData& fn,
                     const types::BinData& data, const types::Currency& fuelLimit, const types::Currency& amount,
                     const types::TokenValues& tokens, bool useFee, const types::FlexSignature* signature,
                     types::TxHeight signedHeight, CreateTxCallback callback) override {
    return contracts_.CallContract(sender, contractAddr, fn, data, fuelLimit, amount, tokens, useFee, signature,
                                   signedHeight, std::move(callback));
  }
  Error RequestContractAccountInfo(const types::Address& addr, std::function<void()> onResult,
                                   std::function<void()> onExpire) override {
    return contracts_.RequestContractAccountInfo(addr, std::move(onResult), std::move(onExpire));
  }
  vmengine::IVmEngine* FindVmEngine(const types::Address* vmeId) override { return contracts_.FindVmEngine(vmeId); }
  Error ViewContract(const types::Address& sender, const types::Address& contractAddr, const types::BinData& fn,
                     const types::BinData& data, ViewResultFn callback) override {
    return contracts_.ViewContract(sender, contractAddr, fn, data, std::move(callback));
  }

  Result<types::Currency> OwnerBalance() override;
  Error TransferCoinAutoFee(const types::Address& sender, const types::FlexSecretKey& sk,
                            const types::Address& receiver, const types::Currency& amount) override;
  Error TransferToken(const types::Address& sender, const types::FlexSecretKey& sk, const types::Address& receiver,
                      const types::Currency& coins, const std::vector<types::TokenValuePair>& tokens,
                      bool feeOption) override;
  Result<std::optional<types::Currency>> LocalAccountBalance(const types::Address& addr) override;
  Result<types::Currency> HostBalance(const types::Address& addr) override;
  Error RequestInactiveTxs(const types::Address& addr, InactiveTxFn callback) override;
  Error OpenAccount(const types::keystore::AccountInfo& host) override;
  Error LockStakeForVme(const types::Address& addr, const types::FlexSecretKey& sk, const types::Address& vmeId,
                        const types::Currency& amount) override;
  Error CreateVmEngine(const types::Address& addr, const types::FlexSecretKey& sk, const types::Address& vmeId,
                       const types::BinData& sysType, CreateTxCallback callback) override;
  void RegisterEngine(const VmeConfig& config) override;
  ConfigIdSource IdSource() override;
  Error RequestEngineInfo(const types::Address& vmeId, EngineKnownFn onKnown,
                          std::function<void()> onUnknown) override;
  Result<bool> InstallExchange(const VmeConfig& config) override;

 private:
  node::Node& node_;
  NodeContracts contracts_;
};

// The importer over the node the runner hands to Init.
std::shared_ptr<VmeImporter> MakeNodeVmeImporter();

}  // namespace qc::test::test_vme_importer
