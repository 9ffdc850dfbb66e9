// The ledger side of VM engines and contracts: the state readers of engine
// accounts (class 3: type, creator, blocks) and contract accounts (class 2:
// code, state hash, gathered fuel, last rewarded block height), read from
// the account's chain and, below its kept part, from its summary; and the
// distribution of an engine block's rewards over the accounts that stake
// for the engine.
//
// Reward transfers (kind 49). One engine block pays every staking target of
// its reward list from each of the engine's contracts, one kind-49
// transaction per (contract, target), all with RefHeight = the block
// height. A contract pays the targets of one block in ascending address
// order, so the application of kind 49 accepts a reward when the contract's
// last rewarded height is below RefHeight, or equals it and the contract's
// latest reward went to a lower target address (checkContractRewardOrder).
// Each target is thus paid at most once per block and every target of the
// block can be paid.
//
// Rooms it includes: ledger/account. Ownership: free functions over an
// account the caller holds; nothing is kept.
//
// Node processing thread only; no locks.
#pragma once

#include <functional>
#include <map>
#include <optional>

#include "ledger/account/account.h"
#include "types/tx/vmtxstate.h"

namespace qc::ledger {

using types::Address;
using types::Currency;
using types::Digest;
using types::RoundNum;
using types::TxPtr;
}  // namespace qc::ledger

namespace qc::ledger::vmrecord {

// A contract's code and the engine that runs it.
struct ContractCode {
  Address SysId{};
  types::BinData SysType;
  types::BinData Code;
};

// --- VM-engine accounts (error 52 "no vme account" for another class) ---
Result<types::BinData> getVmEngineType(account::Account& account, RoundNum round, store::AccountsStorage& st);
Result<Address> getVmEngineCreator(account::Account& account, store::AccountsStorage& st);
// The newest block at the round; a zero block (height 0) before the first.
Result<types::VmEngineBlock> getVmEngineBlock(account::Account& account, RoundNum round, store::AccountsStorage& st);
// The kind-40 transaction that carries block; 49 when none is kept.
Result<TxPtr> getTxVmEngineBlock(account::Account& account, const types::VmEngineBlock& block,
                                 store::AccountsStorage& st);

// --- contract accounts (error 40 "no contract account" for another class) ---
Result<Digest> getVMStateHash(account::Account& account, RoundNum round, store::AccountsStorage& st);
Result<ContractCode> getContractCode(account::Account& account, RoundNum round, store::AccountsStorage& st);
// Zero for an account that is not a contract or has gathered nothing.
Currency getLatestGatheredFuelBalance(account::Account& account, store::AccountsStorage& st);
Currency getGatheredFuelBalance(account::Account& account, RoundNum round, store::AccountsStorage& st);
Result<types::BlockHeight> getLatestLastRewardedHeight(account::Account& account, store::AccountsStorage& st);
Result<types::BlockHeight> getLastRewardedHeight(account::Account& account, RoundNum round, store::AccountsStorage& st);
Result<types::BlockHeight> getLastRewardedHeightFromSummary(const account::Account& account, RoundNum round);

// Whether the contract may now pay target a reward for the block at
// refHeight (see the reward order above); "invalid ref height" otherwise.
Error checkContractRewardOrder(account::Account& contract, const Address& target, types::BlockHeight refHeight,
                               store::AccountsStorage& st);

// (contract, target, amount): makes the contract's reward transfer.
using VmeRewardFn = std::function<Error(const Address& contract, const Address& target, const Currency& amount)>;

}  // namespace qc::ledger::vmrecord

namespace qc::ledger {
// The room's names as the ledger's users know them.
using vmrecord::ContractCode;
using vmrecord::getVmEngineType;
using vmrecord::getVmEngineCreator;
using vmrecord::getVmEngineBlock;
using vmrecord::getTxVmEngineBlock;
using vmrecord::getVMStateHash;
using vmrecord::getContractCode;
using vmrecord::getLatestGatheredFuelBalance;
using vmrecord::getGatheredFuelBalance;
using vmrecord::getLatestLastRewardedHeight;
using vmrecord::getLastRewardedHeight;
using vmrecord::getLastRewardedHeightFromSummary;
using vmrecord::checkContractRewardOrder;
using vmrecord::VmeRewardFn;
}  // namespace qc::ledger
