// Function-call log entries (VmCallFuncLog): one recorded native-ledger call
// of a contract block, a type byte followed by the recorded result.
//
//   type  call                          payload
//   0     can-transfer check            1 byte, non-zero: the balance sufficed
//   2     balance                       unsigned big-endian integer
//   3     token creation                24-byte token address
//   4     token transfer                1 byte, non-zero: success
//   5     token amount                  unsigned big-endian integer
//   6     PVSS value                    unsigned big-endian integer
//   7     deposit / failed withdrawal   1 byte: 1 the deposit was credited in
//                                       the EVM state; 0 the deposit was kept
//                                       outside, or the withdrawal failed;
//                                       2 the outside store failed a deposit
//   8     withdrawal                    1 byte: 1 done in the EVM state; 0 done
//                                       outside (or answered zero)
// Integers are written minimal (no leading zero bytes; empty for 0) and read
// from their last 32 bytes, left-padded with zeros when shorter; addresses
// likewise with 24 bytes. An empty flag reads as 0.
#pragma once

#include <cstdint>
#include <span>

#include "vmengine/evmengine/evm/common/math/big.h"
#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/evmengine/vmtypes/block.h"

namespace qc::vmengine::evmengine::vmchain {

using VmFuncType = uint8_t;

inline constexpr VmFuncType FuncCanTransfer = 0;
inline constexpr VmFuncType FuncGetBalance = 2;
inline constexpr VmFuncType FuncCreateToken = 3;
inline constexpr VmFuncType FuncTransferToken = 4;
inline constexpr VmFuncType FuncGetTokenAmount = 5;
inline constexpr VmFuncType FuncTokenPVSS = 6;
inline constexpr VmFuncType FuncDepositWithdraw = 7;
inline constexpr VmFuncType FuncWithdraw = 8;

// Flag values of type 7 and 8 entries.
inline constexpr uint8_t FlagNotApplied = 0;
inline constexpr uint8_t FlagApplied = 1;
inline constexpr uint8_t FlagStoreFailed = 2;

vmtypes::VmCallFuncLog EncodeFlagLog(VmFuncType type, uint8_t flag);
vmtypes::VmCallFuncLog EncodeIntLog(VmFuncType type, const evm::common::BigInt& value);
vmtypes::VmCallFuncLog EncodeAddressLog(VmFuncType type, const evm::common::Address& addr);

// Readers of a payload (the entry without its type byte).
uint8_t PayloadFlag(std::span<const uint8_t> payload);
evm::common::BigInt PayloadInt(std::span<const uint8_t> payload);
evm::common::Address PayloadAddress(std::span<const uint8_t> payload);

}  // namespace qc::vmengine::evmengine::vmchain
