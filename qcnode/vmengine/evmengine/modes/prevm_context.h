// The preview mode "PREVM": an unconfirmed contract transaction (message
// 602) is executed at once on a preview copy of the engine's EVM context and
// its result state goes to the node as a preview result. Confirmed
// transactions are executed by the engine as usual, in 10-s VM rounds, in the
// order and with the block times of their previews; after each contract
// block the previews the block did not include run again on top of it.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/exec/evmproc.h"
#include "vmengine/evmengine/exec/vmasset_manager.h"

namespace qc::vmengine::evmengine::modes {

// VM rounds of the mode.
inline constexpr int64_t PrevmRoundInterval = 10'000'000'000;

// Whether a pending preview of a native transaction of txRound runs again
// after the block of a pass of round passRound (else it is dropped).
bool PrevmKeepsForRerun(types::RoundNum passRound, types::RoundNum txRound);

struct prevmTransaction {
  vmtypes::TransactionPtr txData;
  engine::vmTxActivateState txResult;
  std::vector<std::shared_ptr<evm::core::types::Log>> txLogs;
  types::RefTxInfo txKey{};
  types::TxPtr refTx;  // the native transaction
  uint64_t timeStamp = 0;
  uint64_t txIndex = 0;
};

class PrevmContext final : public engine::ExVmeContext {
 public:
  void Init(engine::Context* ct) override;
  bool IsSingleMode() override { return true; }
  bool OnChangeVmRound(types::RoundNum round) override;
  bool OnConfirmQuarnRoundState(types::RoundNum) override { return true; }
  std::pair<bool, std::function<void()>> OnExecuteRecvTxList(types::RoundNum round) override;
  std::pair<bool, Error> OnReceivePutRecvTxList(const network::Message&) override { return {true, {}}; }
  std::pair<bool, Error> OnReceivePutUnconfirmedTxList(const network::Message& m) override;
  std::pair<bool, Error> OnReceiveRevokeTxList(const network::Message&) override { return {true, {}}; }
  bool OnTimer(types::NetworkTime curTime) override;
  Error PutTransactionToRecvList(const TxList&) override { return {}; }
  std::pair<std::optional<types::Bytes>, Error> ViewContract(const types::Address& contract, const types::Address& sender,
                                                       const types::Bytes& callFunc, const types::Bytes& arg) override;

  // The execution order of a pass: previewed transactions by preview index
  // with their block times, then the others in their order.
  std::pair<std::vector<types::AddrTxPair>, std::vector<uint64_t>> SortExecuteTxs(
      const vmledger::ExecuteTxList& list) const;
  // Previews a verified unconfirmed list (what the key check hands on).
  void PreviewList(const TxList& txs);
  // The rerun after the block of a pass of round r.
  void Rerun(types::RoundNum r);

  // ---- state seen by tests
  engine::EVMContext* PreviewContext() { return evmc.get(); }
  const std::vector<prevmTransaction>& Pending() const { return pvmTransactions; }
  const std::map<types::RefTxInfo, prevmTransaction, engine::RefTxInfoLess>& Previews() const { return pvmTransactionMap; }

 private:
  bool activateVmTx(const types::Address& to, const types::Address& from, const types::TxPtr& refTx,
                    const prevmTransaction* prevmTx);
  void activateContractResultTx(const types::Digest& stateHash);
  void log(const types::Address& addr, const std::string& text);
  void setRoundTime(uint64_t t);

  engine::Context* context = nullptr;
  std::shared_ptr<engine::EVMContext> evmc;
  std::shared_ptr<engine::IVmExecState> exec;  // over evmc
  std::map<types::RefTxInfo, types::RoundNum, engine::RefTxInfoLess> executedTxList;
  std::vector<engine::vmTxActivateState> vmActivateStateList;
  types::WallTime networkTime{};
  std::map<types::RefTxInfo, types::TxPtr, engine::RefTxInfoLess> receivedUnconfirmTxList;
  std::map<types::RefTxInfo, types::TxPtr, engine::RefTxInfoLess> unconfirmedTxList;
  std::unique_ptr<exec::VmAssetManager> vmAssetManager;
  std::vector<prevmTransaction> pvmTransactions;
  uint64_t pvmIndex = 0;
  std::map<types::RefTxInfo, prevmTransaction, engine::RefTxInfoLess> pvmTransactionMap;
  std::map<types::Address, types::TxHeight> pvmAccountHeight;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace qc::vmengine::evmengine::modes
