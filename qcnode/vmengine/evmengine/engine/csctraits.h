// The engine's INodeVC adapter: the engine as its round-state consensus
// sees it.
#pragma once

#include "vmengine/evmengine/consensus/vmrsconsensus.h"
#include "vmengine/evmengine/engine/context.h"

namespace qc::vmengine::evmengine::engine {

// Lets the round-state consensus driver act through one engine: each override of INodeVC is a
// request for the node, ledger or sync data of the Context given at construction.
// MakeEngineRSConsensus takes both the context and this adapter as raw pointers, so the two have
// to outlive the driver's use of them. Creator, host and seed hash come back as optionals, so a
// caller has to handle an answer of none.
class cscTraits final : public consensus::INodeVC {
 public:
  explicit cscTraits(Context* c) : ct(c) {}
  void AddVmSyncCompleteCallback(const std::string& id, std::function<void()> cb) override;
  Error BroadcastToContractRunners(MsgType id, const network::IMarshal* msg) override;
  void EnqueueVmSyncErrors(uint32_t reason) override;
  std::optional<Digest> GetConsensusSeedHash(RoundNum round) override;
  std::optional<Address> GetCreator() override;
  Address GetId() override;
  std::optional<Address> GetHost() override;
  types::VPublicKey GetHostValidatePublicKey() override;
  types::VSecretKey GetHostValidateSecretKey() override;
  VmNetFacade* GetNetFacade() override;
  RoundNum GetRound() override;
  VmLedger* GetVmLedger() override;
  bool IsContractRunnerNode(const Address& addr, RoundNum round) override;
  bool IsInVmSync() override;
  void OnConfirmVmRS(RoundNum round, bool valid) override;
  std::pair<int, Error> Print(util::clog::Bits flag, unsigned level, std::string_view format,
                              util::clog::Args args) override;
  void ProceedConsensusLock(RoundNum round) override;
  Error ReqAccountValidateKey(const Address& addr, RoundNum round, consensus::FnValidateKey cb) override;
  void RollbackConsensusLock(RoundNum round) override;
  void SetVmSyncGoalRsInfo(const vmledger::VmRoundState& goal, bool polka) override;
  void OnRoundStateNotTaken(const vmledger::VmRoundState& rs, const std::vector<vmledger::VoteInfo>& votes) override;

 private:
  // Borrowed: set once by the constructor, which does not check it for null, and not deleted here.
  Context* ct;
};

// A driver on the engine's adapter, initialised with the engine's adjusted
// second.
std::shared_ptr<consensus::VmRSConsensus> MakeEngineRSConsensus(Context* ct, cscTraits* adapter, int* tag);

}  // namespace qc::vmengine::evmengine::engine
