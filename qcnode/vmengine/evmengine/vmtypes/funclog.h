// The function-call log of a contract block: one entry per answer that a
// contract's native coin and token hook got from outside the EVM, in call
// order. The recording hooks (evmengine's evmTransferState) write entries
// with the encoders below; a block replay reads them back with the decoders,
// so both sides share one definition of every entry.
//
// Entry: byte 0 the function type, then the payload.
//   0 CanTransfer        1 byte, 1 when the address could pay
//   2 GetBalance         the balance, big-endian, no leading zeros
//   3 CreateToken        the 24-byte token id (24 zero bytes: failed)
//   4 TransferToken      1 byte, 1 done, 0 failed
//   5 GetTokenAmount     the amount, big-endian, no leading zeros
//   6 TokenPVSS          the 32-byte value
//   7 deposit/withdrawal 7/1 deposit credited in the EVM state; 7/0 deposit
//                        kept outside (or answered zero), or withdrawal
//                        refused or failed; 7/2 deposit whose outside store
//                        failed
//   8 withdrawal         8/1 done in the engine (EVM balance debited);
//                        8/0 done outside the EVM, or answered zero
// Integer payloads read as their last 32 bytes when longer and left-padded
// when shorter; address payloads likewise with 24 bytes.
//
// Deposits and withdrawals to the engine's own contract: DepositWithdrawRule
// classifies a call and keeps what is left of the carried amount, so the
// deposits of one transaction never pass it in sum; live execution and
// replay run the same rule on the same entries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "types/core/address.h"
#include "types/core/currency.h"
#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/common/math/big.h"
#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/evmengine/evm/core/vm/interface.h"
#include "vmengine/evmengine/vmtypes/block.h"

namespace qc::vmengine::evmengine::vmtypes {

using VmFuncType = uint8_t;
inline constexpr VmFuncType VmFuncCanTransfer = 0;
inline constexpr VmFuncType VmFuncTransfer = 1;
inline constexpr VmFuncType VmFuncGetBalance = 2;
inline constexpr VmFuncType VmFuncCreateToken = 3;
inline constexpr VmFuncType VmFuncTransferToken = 4;
inline constexpr VmFuncType VmFuncGetTokenAmount = 5;
inline constexpr VmFuncType VmFuncTokenPVSS = 6;
inline constexpr VmFuncType VmFuncDepositWithdraw = 7;
inline constexpr VmFuncType VmFuncWithdrawDone = 8;

// ---- encoders
VmCallFuncLog EncodeFuncLogFlag(VmFuncType t, bool flag);
// Magnitude big-endian without leading zeros (empty for zero).
VmCallFuncLog EncodeFuncLogUint(VmFuncType t, const BigInt& v);
VmCallFuncLog EncodeFuncLogAddress(VmFuncType t, const types::Address& a);
// The value as 32 big-endian bytes (its low 256 bits).
VmCallFuncLog EncodeFuncLogWord(VmFuncType t, const BigInt& v);

// ---- decoders
struct FuncLogEntry {
  VmFuncType Type = 0;
  std::span<const uint8_t> Payload;
};
// An empty entry has no type: none.
std::optional<FuncLogEntry> DecodeFuncLog(const VmCallFuncLog& e);
bool FuncLogFlag(std::span<const uint8_t> payload);
BigInt FuncLogUint(std::span<const uint8_t> payload);
types::Address FuncLogAddress(std::span<const uint8_t> payload);

// ---- deposits and withdrawals to the engine's own contract
enum class DepositWithdrawKind { Plain, Deposit, Withdraw };

enum class DepositWithdrawOutcome {
  Credited,            // 7/1
  KeptOutside,         // 7/0 deposit held by the outside store, or answered zero
  DepositStoreFailed,  // 7/2
  Debited,             // 8/1
  WithdrawnOutside,    // 8/0 withdrawal by the outside store, or answered zero
  WithdrawRefused,     // 7/0 withdrawal refused or its store or coin move failed
};

VmCallFuncLog EncodeDepositWithdraw(DepositWithdrawOutcome o);

// What a recorded deposit or withdrawal did: the EVM balance change
// (+1 credit, -1 debit, 0 none) and whether the hook reported a failure.
struct DepositWithdrawEffect {
  int BalanceChange = 0;
  bool Failed = false;
};
// The effect of entry e for a call of kind k; "deposit/withdrawal entry
// mismatch" when the entry is not one that kind writes.
Result<DepositWithdrawEffect> ReplayDepositWithdraw(DepositWithdrawKind k, const VmCallFuncLog& e);

class DepositWithdrawRule {
 public:
  // `carried`: the native amount the transaction brings; `from` its sender.
  DepositWithdrawRule(types::Currency carried, const types::Address& from);
  // A call with the zero (native coin) token address and a non-zero amount
  // is a deposit while the amount fits in what is left of the carried
  // amount, else a withdrawal when the recipient is the sender; any other
  // call is a plain token transfer.
  DepositWithdrawKind Classify(const std::optional<types::Address>& token, const types::Address& recipient,
                               const types::Currency& amount) const;
  // The depositor: the recipient, or the sender for the zero recipient.
  types::Address Depositor(const types::Address& recipient) const;
  // Settles a deposit whose entry is e: credited and kept-outside deposits
  // use up their amount of the carried amount; a failed store does not.
  void Settle(const VmCallFuncLog& e, const types::Currency& amount);
  const types::Currency& CarriedLeft() const { return left_; }

 private:
  types::Currency left_;
  types::Address from_{};
};

// The TokenPVSS hook every runner answers alike, live and in replay: built
// over the block number, the block time and the engine id (in the place of
// the coinbase, which is each runner's own host).
evm::core::vm::TokenPVSSFunc MakeRunnerTokenPVSS(const BigInt& blockNumber, uint64_t time,
                                                  const types::Address& vmeId);

}  // namespace qc::vmengine::evmengine::vmtypes
