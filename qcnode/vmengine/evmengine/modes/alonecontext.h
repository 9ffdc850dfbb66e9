// The single-node mode "SingleFast": an engine that runs on its creator's
// node alone, with no committee vote and no multi-signature round.
//
// Every 2 s of the node's local clock the engine executes everything it has
// received into one contract block, turns the results into VM transactions
// and preview results as in the normal mode, advances its own VM round and
// writes the round state of that round itself (the consensus driver confirms
// it at once, which hands the block to the node). The node feeds the engine
// through PutTransactionToRecvList; unconfirmed and revoke lists are ignored,
// and the engine never counts as syncing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vmengine/evmengine/engine/context.h"

namespace qc::vmengine::evmengine::modes {

// One period of the mode: received transactions are executed this often.
inline constexpr int64_t AloneRoundPeriod = 2'000'000'000;

class AloneContext final : public engine::ExVmeContext {
 public:
  void Init(engine::Context* ct) override;
  bool IsSingleMode() override { return true; }
  // The engine's own VM round change and pruning of its taken-up list are
  // skipped.
  bool OnChangeVmRound(types::RoundNum) override { return false; }
  bool OnConfirmQuarnRoundState(types::RoundNum) override { return false; }
  std::pair<bool, std::function<void()>> OnExecuteRecvTxList(types::RoundNum) override { return {true, nullptr}; }
  std::pair<bool, Error> OnReceivePutRecvTxList(const network::Message& m) override;
  std::pair<bool, Error> OnReceivePutUnconfirmedTxList(const network::Message&) override { return {false, {}}; }
  std::pair<bool, Error> OnReceiveRevokeTxList(const network::Message&) override { return {false, {}}; }
  bool OnTimer(types::NetworkTime curTime) override;
  Error PutTransactionToRecvList(const TxList& txList) override;
  std::pair<std::optional<types::Bytes>, Error> ViewContract(const types::Address& contract, const types::Address& sender,
                                                       const types::Bytes& callFunc, const types::Bytes& arg) override;

  // ---- state seen by tests
  types::RoundNum LocalRound() const { return localRound; }
  network::LocalTime RoundCheckTime() const { return roundCheckTime; }
  const engine::ExecutedTxMap& ExecutedTxList() const { return executedTxList; }

 private:
  // True when a block was committed.
  bool executeRecvTxList();
  // True when an activation state was added; `deferred` is set for a call
  // that waits for the next period (its contract is opened in this one).
  bool activateVmTx(const types::Address& contract, const types::Address& from, const types::TxPtr& refTx,
                    std::vector<types::RefTxInfo>& taken, bool& deferred);
  Error writeContractRS();
  void printRsInfo(const std::string& tag, const vmledger::VmRoundState& rs);
  void log(const types::Address& addr, const std::string& text);

  engine::Context* context = nullptr;
  // Native transactions taken up in this mode with their limits; kept.
  engine::ExecutedTxMap executedTxList;
  network::LocalTime lastCallTime = 0;
  // Contract coin and token balances of the current execution.
  std::unique_ptr<exec::VmAssetManager> assets;
  // Start of the current period; 0: the timer does nothing.
  network::LocalTime roundCheckTime = 0;
  types::RoundNum localRound = 0;
};

}  // namespace qc::vmengine::evmengine::modes
