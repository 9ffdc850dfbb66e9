// What the EVM knows of the world: the StateDB interface (accounts, code,
// storage, logs, refunds, access list, snapshots and two access counters)
// and the function-valued hooks of BlockContext through which the VM engine
// moves native coin and tokens. The EVM keeps neither after an execution.
// Neither makes a promise of thread safety: one execution uses them at a time.
//
// What the EVM relies on from a StateDB:
//  - CreateAccount carries a balance already held at the address over;
//  - Exist is true for any account not deleted, self-destructed ones of the
//    running transaction included;
//  - GetCodeHash is the zero hash for a missing account and Keccak-256 of
//    the empty string for an account without code;
//  - RevertToSnapshot undoes account creation, balances, nonces, code,
//    storage, transient storage, refunds, logs, preimages, self-destruct
//    marks and access-list additions made after the snapshot; snapshot ids
//    of nested snapshots increase;
//  - the two access counters are not journalled (a revert keeps them);
//  - Suicide marks an existing account self-destructed and clears its
//    balance; false, doing nothing, for an absent or deleted account.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/common/math/big.h"
#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/evmengine/evm/core/types/receipt.h"
#include "vmengine/evmengine/evm/core/types/transaction.h"
#include "vmengine/evmengine/evm/params/config.h"

namespace qc::vmengine::evmengine::evm::core::vm {

using common::Address;
using common::BigInt;
using common::Hash;

class StateDB {
 public:
  virtual ~StateDB() = default;

  virtual void AddAddressToAccessList(const Address& addr) = 0;
  virtual void AddBalance(const Address& addr, const BigInt& amount) = 0;
  virtual void AddLog(std::shared_ptr<types::Log> log) = 0;
  virtual void AddPreimage(const Hash& hash, std::span<const uint8_t> preimage) = 0;
  virtual void AddRefund(uint64_t gas) = 0;
  virtual void AddSlotToAccessList(const Address& addr, const Hash& slot) = 0;
  virtual bool AddressInAccessList(const Address& addr) const = 0;
  virtual void CreateAccount(const Address& addr) = 0;
  // Empty in the sense of EIP-161: nonce 0, balance 0, no code.
  virtual bool Empty(const Address& addr) = 0;
  virtual bool Exist(const Address& addr) = 0;
  // Walks the account's storage until cb returns false.
  virtual Error ForEachStorage(const Address& addr, const std::function<bool(const Hash&, const Hash&)>& cb) = 0;
  virtual BigInt GetBalance(const Address& addr) = 0;
  virtual std::vector<uint8_t> GetCode(const Address& addr) = 0;
  virtual Hash GetCodeHash(const Address& addr) = 0;
  virtual int GetCodeSize(const Address& addr) = 0;
  // The storage value as it stood when the transaction began.
  virtual Hash GetCommittedState(const Address& addr, const Hash& key) = 0;
  virtual uint64_t GetNonce(const Address& addr) = 0;
  virtual uint64_t GetRefund() const = 0;
  virtual Hash GetState(const Address& addr, const Hash& key) = 0;
  virtual Hash GetTransientState(const Address& addr, const Hash& key) const = 0;
  virtual bool HasSuicided(const Address& addr) = 0;
  virtual void IncAccessReadCount() = 0;
  virtual void IncAccessWriteCount() = 0;
  // Starts a transaction: under Berlin a fresh access list (sender,
  // destination, precompiles, the list; the coinbase under Shanghai); always
  // empty transient storage.
  virtual void Prepare(const params::Rules& rules, const Address& sender, const Address& coinbase,
                       const std::optional<Address>& dest, const std::vector<Address>& precompiles,
                       const types::AccessList& txAccesses) = 0;
  virtual void RevertToSnapshot(int revid) = 0;
  virtual void SetCode(const Address& addr, std::vector<uint8_t> code) = 0;
  virtual void SetNonce(const Address& addr, uint64_t nonce) = 0;
  virtual void SetState(const Address& addr, const Hash& key, const Hash& value) = 0;
  virtual void SetTransientState(const Address& addr, const Hash& key, const Hash& value) = 0;
  // (address present, slot present)
  virtual std::pair<bool, bool> SlotInAccessList(const Address& addr, const Hash& slot) const = 0;
  virtual int Snapshot() = 0;
  virtual void SubBalance(const Address& addr, const BigInt& amount) = 0;
  virtual void SubRefund(uint64_t gas) = 0;
  virtual bool Suicide(const Address& addr) = 0;
};

using CanTransferFunc = std::function<bool(StateDB&, const Address&, const BigInt&)>;
using TransferFunc = std::function<void(StateDB&, const Address&, const Address&, const BigInt&)>;
using GetHashFunc = std::function<Hash(uint64_t)>;
using GetBalanceFunc = std::function<Result<BigInt>(StateDB&, const Address&)>;
using TokenCreateFunc = std::function<Result<Address>(StateDB&, const BigInt& seed, const BigInt& amount)>;
using TokenTransferFunc = std::function<Error(StateDB&, const Address& from, const Address& to,
                                              const std::optional<Address>& token, const BigInt& amount)>;
using TokenGetFunc = std::function<Result<BigInt>(StateDB&, const Address& token)>;
using TokenPVSSFunc = std::function<Result<BigInt>(StateDB&, const Address&, const BigInt& seed)>;

struct BlockContext {
  CanTransferFunc CanTransfer;  // must be set
  TransferFunc Transfer;        // must be set
  GetHashFunc GetHash;          // must be set
  Address Origin{};             // ORIGIN reads TxContext's copy
  BigInt GasPrice;              // GASPRICE reads TxContext's copy
  Address Coinbase{};
  uint64_t GasLimit = 0;
  BigInt BlockNumber;
  uint64_t Time = 0;
  BigInt Difficulty;
  std::optional<BigInt> BaseFee;
  std::optional<Hash> Random;
  GetBalanceFunc GetBalance;        // may be absent
  TokenCreateFunc CreateToken;      // may be absent
  TokenTransferFunc TransferToken;  // may be absent
  TokenGetFunc GetTokenAmount;      // may be absent
  TokenPVSSFunc TokenPVSS;          // may be absent
};

struct TxContext {
  Address Origin{};
  BigInt GasPrice;
};

// A TokenPVSS hook that every runner computes alike: the value is the
// Keccak-256 digest of the block number (32 bytes), the block time (8 bytes),
// the coinbase, the address and the seed (32 bytes), read as a non-negative
// integer. It draws on no process random source, so replaying a block gives
// the same value on every node.
TokenPVSSFunc DeterministicTokenPVSS(const BlockContext& ctx);

}  // namespace qc::vmengine::evmengine::evm::core::vm
