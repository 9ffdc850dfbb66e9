// The error values of the EVM. Each value is created once and shared; callers
// compare a returned error with them by identity (qc::Error::Same or IsErr).
// The stack and opcode errors are built per failure with their details in
// the text. All of them may be read from any thread.
#pragma once

#include <cstdint>

#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/core/vm/opcodes.h"

namespace qc::vmengine::evmengine::evm::core::vm {

extern const Error ErrOutOfGas;                  // "out of gas"
extern const Error ErrCodeStoreOutOfGas;         // "contract creation code storage out of gas"
extern const Error ErrDepth;                     // "max call depth exceeded"
extern const Error ErrInsufficientBalance;       // "insufficient balance for transfer"
extern const Error ErrContractAddressCollision;  // "contract address collision"
extern const Error ErrExecutionReverted;         // "execution reverted"
extern const Error ErrMaxCodeSizeExceeded;       // "max code size exceeded"
extern const Error ErrInvalidJump;               // "invalid jump destination"
extern const Error ErrWriteProtection;           // "write protection"
extern const Error ErrReturnDataOutOfBounds;     // "return data out of bounds"
extern const Error ErrGasUintOverflow;           // "gas uint64 overflow"
extern const Error ErrInvalidCode;               // "invalid code: must not begin with 0xef"
extern const Error ErrNonceUintOverflow;         // "nonce uint64 overflow"
// A view that ran past its time limit (EVM::SetTimeLimit).
extern const Error ErrExecutionTimeout;          // "execution timeout"
// Internal: ends a frame normally; Run never returns it.
extern const Error errStopToken;  // "stop token"

// "stack underflow (%d <=> %d)"
Error ErrStackUnderflow(int stackLen, int required);
// "stack limit reached %d (%d)"
Error ErrStackOverflow(int stackLen, int limit);
// "invalid opcode: %s" with the opcode's name.
Error ErrInvalidOpCode(OpCode opcode);

inline bool IsErr(const Error& got, const Error& want) { return Error::Same(got, want); }

}  // namespace qc::vmengine::evmengine::evm::core::vm
