/*
 * Serves a contract's coin balance from the pass's map before asking the ledger, and overwrites
 * both coin and token entries from a transfer state once an execution has succeeded.
 */
#include "vmengine/evmengine/exec/vmasset_manager.h"

namespace qc::vmengine::evmengine::exec {

std::pair<Currency, Error> VmAssetManager::GetBalanceFromCache(const types::Address& contract) {
  auto it = balanceCache.find(contract);
  if (it != balanceCache.end()) return {it->second, Error{}};
  if (!ledger) return {Currency{}, Error::Text("no ledger")};
  auto [balance, err] = ledger->GetContractBalance(contract, 0xFFFFFFFFu);
  if (err) return {Currency{}, err};
  balanceCache[contract] = balance;
  return {balance, Error{}};
}

void VmAssetManager::UpdateCache(const types::Address& contract, vmTransferState& ts) {
  // An address without a coin entry in ts reads as zero, so the contract passed must be the one ts
  // was made for.
  balanceCache[contract] = ts.GetCoin(contract);
  ts.UpdateTokenCache(contract);
}

std::unique_ptr<VmAssetManager> NewVmAssetManager(vmledger::VmLedger& l) {
  return std::make_unique<VmAssetManager>(MakeVmLedgerAssets(l));
}

}  // namespace qc::vmengine::evmengine::exec
