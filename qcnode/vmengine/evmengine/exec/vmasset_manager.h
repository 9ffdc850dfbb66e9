// The contract balances of one execution pass: while the engine runs contract
// transactions one after another, the VM ledger still holds the balances of
// the previous block. The manager keeps each touched contract's coin and
// token balances as the pass has left them, so the next transaction to the
// same contract starts from them. The engine makes a new manager per pass; a
// failed execution does not update it. Used on the processing thread only.
#pragma once

#include <map>
#include <memory>
#include <utility>

#include "vmengine/evmengine/exec/vmtransferstate.h"

namespace qc::vmengine::evmengine::exec {

class VmAssetManager {
 public:
  explicit VmAssetManager(std::unique_ptr<iAssetLedger> ledger) : ledger(std::move(ledger)) {}

  std::map<types::Address, Currency>& GetBalanceCache() { return balanceCache; }
  // Handed to makeVmTransferState as the token cache of every execution.
  TokenCache& GetTokenCache() { return tokenCache; }
  iAssetLedger* Ledger() { return ledger.get(); }

  // The contract's coin balance as the pass stands; on a miss the VM
  // ledger's latest balance, cached only when the read succeeded (its error,
  // code 40 for a missing or dead contract, is handed back).
  std::pair<Currency, Error> GetBalanceFromCache(const types::Address& contract);
  // After a successful execution: the contract's coin and token balances in
  // the transfer state become the pass's.
  void UpdateCache(const types::Address& contract, vmTransferState& ts);

 private:
  std::unique_ptr<iAssetLedger> ledger;
  std::map<types::Address, Currency> balanceCache;
  TokenCache tokenCache;
};

std::unique_ptr<VmAssetManager> NewVmAssetManager(vmledger::VmLedger& l);

}  // namespace qc::vmengine::evmengine::exec
