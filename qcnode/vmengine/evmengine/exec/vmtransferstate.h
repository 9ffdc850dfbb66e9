// The native coin and token amounts of one contract execution.
//
// While the EVM runs a native contract transaction, coin and tokens moved
// between the contract and other accounts go to a vmTransferState (through
// the hooks of evmstate.h, which see it as an iTransferState): it starts with
// the contract's coin and token balances and with what the sender brings,
// every other account with nothing. Afterwards the engine reads the
// contract's new balances, what is left for the sender, the tokens created
// and the ordered payouts to everyone else out of it; those lists are part
// of the transaction's result state, so their order is fixed (ascending
// bytes of addresses and token ids).
//
// A payout goes to every account other than the contract and the sender
// that ends with coin, and to every account that ends holding tokens, also
// when it passed on all the coin it received during the execution.
//
// The token cache (per contract, its token balances as the execution pass
// stands) is shared with the engine's asset manager; the transfer state
// fills an account's entry on its first load from the VM ledger.
//
// Used on the engine's processing thread only; nothing here is locked.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "types/core/address.h"
#include "types/core/currency.h"
#include "types/core/round.h"
#include "types/assets/tokenlist.h"
#include "types/tx/vmtxstate.h"
#include "util/cerrors/error.h"

namespace qc::vmengine::evmengine {
namespace vmledger {
class VmLedger;
}
}  // namespace qc::vmengine::evmengine

namespace qc::vmengine::evmengine::exec {

using types::Currency;
using types::TokenID;
using TokenMap = std::map<TokenID, Currency>;
using TokenCache = std::map<types::Address, TokenMap>;

// What the transfer state and the asset manager read of the VM ledger.
class iAssetLedger {
 public:
  virtual ~iAssetLedger() = default;
  // Calls cb per token balance of the account until it returns true.
  virtual Error EnumAccountTokenBalances(const types::Address& addr,
                                         const std::function<bool(const TokenID&, const Currency&)>& cb) = 0;
  virtual std::pair<Currency, Error> GetAccountTokenBalance(const types::Address& addr, const TokenID& id) = 0;
  virtual bool IsExistingToken(const TokenID& id) = 0;
  // The contract's coin balance at a round (0xFFFFFFFF: the latest); error
  // code 40 for an account that is missing or not alive.
  virtual std::pair<Currency, Error> GetContractBalance(const types::Address& contract, types::RoundNum round) = 0;
};

// The VM ledger as an iAssetLedger (the ledger outlives the view).
std::unique_ptr<iAssetLedger> MakeVmLedgerAssets(vmledger::VmLedger& l);

class iTransferState {
 public:
  virtual ~iTransferState() = default;
  virtual std::pair<TokenID, Error> CreateToken(uint8_t tokenIndex, const Currency& tokenBalance) = 0;
  // Calls cb per token of the address (no fixed order) until it returns false.
  virtual void EnumTokens(const types::Address& addr, const std::function<bool(const TokenID&, const Currency&)>& cb) = 0;
  virtual Currency GetCoin(const types::Address& addr) = 0;
  virtual Currency GetToken(const types::Address& addr, const TokenID& id) = 0;
  virtual Error TransferCoin(const types::Address& sender, const types::Address& recipient, const Currency& amount) = 0;
  virtual Error TransferToken(const types::Address& sender, const types::Address& recipient, const TokenID& id,
                              const Currency& amount) = 0;
};

// The id of the token with this index that an address issues: a user
// (class 0) issues index 0 as its address with class byte 4; a contract
// (class 2) issues 0..254 as its address with byte 19 = index + 1 and class
// byte 5, when its byte 19 is 0 (the creator is found by clearing it).
// None otherwise.
std::optional<TokenID> tokenIDForIndex(const types::Address& addr, uint8_t index);

struct vmCreateTokenInfo {
  Currency tokenBalance;
};

class vmTransferState final : public iTransferState {
 public:
  std::pair<TokenID, Error> CreateToken(uint8_t tokenIndex, const Currency& tokenBalance) override;
  void EnumTokens(const types::Address& addr, const std::function<bool(const TokenID&, const Currency&)>& cb) override;
  Currency GetCoin(const types::Address& addr) override;
  Currency GetToken(const types::Address& addr, const TokenID& id) override;
  Error TransferCoin(const types::Address& sender, const types::Address& recipient, const Currency& amount) override;
  Error TransferToken(const types::Address& sender, const types::Address& recipient, const TokenID& id,
                      const Currency& amount) override;

  // Copies the address's token balances into the token cache (entries the
  // cache has beyond them stay).
  void UpdateTokenCache(const types::Address& addr);
  // The address's positive token balances, ascending by id.
  types::TokenValues getTokenBalances(const types::Address& addr) const;
  // The created tokens with their initial supply, ascending by id.
  types::TokenValues getOrderedTokenCreationInfo() const;
  // The payouts to every listed account but the sender, ascending by address.
  std::vector<types::BuilderTransferInfo> getOrderedTransferInfo(const types::Address& sender) const;

  const types::Address& Contract() const { return contract; }

 private:
  friend std::unique_ptr<vmTransferState> makeVmTransferState(iAssetLedger* l, const types::Address& contract,
                                                              const types::Address& sender,
                                                              const Currency& contractBalance,
                                                              const Currency& amountSent,
                                                              const types::TokenValueABs& tokensSent,
                                                              TokenCache* tokenCache);
  vmTransferState() = default;
  Currency getToken(const types::Address& addr, const TokenID& id, const Currency* minimum);
  std::vector<types::Address> collectTransferList(const types::Address& excluded) const;
  std::vector<TokenID> getOrderedCreatedTokens() const;

  iAssetLedger* l = nullptr;
  types::Address contract{};
  std::map<types::Address, Currency> balance;
  std::map<types::Address, TokenMap> tokenBalance;
  std::optional<std::map<TokenID, vmCreateTokenInfo>> recCreateTokens;
  TokenCache* tokenCache = nullptr;
};

// A copy of the account's token balances: from the cache when it holds the
// account, else read from the ledger into both the copy and a new cache
// entry (empty for an account the ledger does not hold).
TokenMap getTokenBalance(iAssetLedger* l, const types::Address& addr, TokenCache* cache);

std::unique_ptr<vmTransferState> makeVmTransferState(iAssetLedger* l, const types::Address& contract,
                                                    const types::Address& sender, const Currency& contractBalance,
                                                    const Currency& amountSent, const types::TokenValueABs& tokensSent,
                                                    TokenCache* tokenCache);

}  // namespace qc::vmengine::evmengine::exec
