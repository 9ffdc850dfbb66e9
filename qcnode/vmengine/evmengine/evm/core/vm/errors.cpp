/*
 * Defines the EVM's fixed error values, made once during static initialisation, and the functions
 * that build errors with details. Since the fixed values are compared by identity, a new Error
 * with the same text does not stand in for one of them. Static initialisers elsewhere must not
 * count on them, as the order between source files is not fixed.
 */
#include "vmengine/evmengine/evm/core/vm/errors.h"

#include "util/strfmt/strfmt.h"

namespace qc::vmengine::evmengine::evm::core::vm {

const Error ErrOutOfGas = Error::Text("out of gas");
const Error ErrCodeStoreOutOfGas = Error::Text("contract creation code storage out of gas");
const Error ErrDepth = Error::Text("max call depth exceeded");
const Error ErrInsufficientBalance = Error::Text("insufficient balance for transfer");
const Error ErrContractAddressCollision = Error::Text("contract address collision");
const Error ErrExecutionReverted = Error::Text("execution reverted");
const Error ErrMaxCodeSizeExceeded = Error::Text("max code size exceeded");
const Error ErrInvalidJump = Error::Text("invalid jump destination");
const Error ErrWriteProtection = Error::Text("write protection");
const Error ErrReturnDataOutOfBounds = Error::Text("return data out of bounds");
const Error ErrGasUintOverflow = Error::Text("gas uint64 overflow");
const Error ErrInvalidCode = Error::Text("invalid code: must not begin with 0xef");
const Error ErrNonceUintOverflow = Error::Text("nonce uint64 overflow");
const Error ErrExecutionTimeout = Error::Text("execution timeout");
const Error errStopToken = Error::Text("stop token");

// A stack of 1 item where 2 are needed gives "stack underflow (1 <=> 2)".
Error ErrStackUnderflow(int stackLen, int required) {
  return Error::Text(util::strfmt::Sprintf("stack underflow (%d <=> %d)", stackLen, required));
}

// For stackLen 1025 and limit 1024 the text is "stack limit reached 1025 (1024)".
Error ErrStackOverflow(int stackLen, int limit) {
  return Error::Text(util::strfmt::Sprintf("stack limit reached %d (%d)", stackLen, limit));
}

Error ErrInvalidOpCode(OpCode opcode) {
  return Error::Text("invalid opcode: " + String(opcode));
}

}  // namespace qc::vmengine::evmengine::evm::core::vm
