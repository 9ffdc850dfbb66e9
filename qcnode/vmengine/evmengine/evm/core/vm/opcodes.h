// EVM opcode bytes and their mnemonics: the one list of the opcodes, from
// which the enum, the names, the jump tables' rows and the interpreter's
// dispatch tables are made. Names are constants, so OpCode values and their
// names may be used from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace qc::vmengine::evmengine::evm::core::vm {

// The opcodes at their byte values, all 256 in order: X(...) for an opcode,
// N for a byte without one (a compile-time check keeps each row at its
// byte). Columns: name, byte, pops, pushes, the table's function, constant
// gas, dynamic gas and memory size functions (nullptr: none) of the set the
// opcode first appears in, that set (OpSince: a fork, or the EIP that adds
// it), and how the interpreter's loop runs it (OpLoop: Table through the
// table's function; Alone an inline body outside blocks; Op, Memory, Gas
// and Last inline bodies inside blocks, Last ending one). Later forks'
// changes to a row (gas, gas functions, DIFFICULTY's function from Merge on)
// are made by the fork's set and the EIP enablers.
// clang-format off
#define QC_EVM_OPCODES(X, N) \
  X(STOP, 0x00, 0, 0, opStop, 0, nullptr, nullptr, Frontier, Alone) \
  X(ADD, 0x01, 2, 1, opAdd, 3, nullptr, nullptr, Frontier, Op) \
  X(MUL, 0x02, 2, 1, opMul, 5, nullptr, nullptr, Frontier, Op) \
  X(SUB, 0x03, 2, 1, opSub, 3, nullptr, nullptr, Frontier, Op) \
  X(DIV, 0x04, 2, 1, opDiv, 5, nullptr, nullptr, Frontier, Op) \
  X(SDIV, 0x05, 2, 1, opSdiv, 5, nullptr, nullptr, Frontier, Op) \
  X(MOD, 0x06, 2, 1, opMod, 5, nullptr, nullptr, Frontier, Op) \
  X(SMOD, 0x07, 2, 1, opSmod, 5, nullptr, nullptr, Frontier, Op) \
  X(ADDMOD, 0x08, 3, 1, opAddmod, 8, nullptr, nullptr, Frontier, Op) \
  X(MULMOD, 0x09, 3, 1, opMulmod, 8, nullptr, nullptr, Frontier, Op) \
  X(EXP, 0x0a, 2, 1, opExp, 0, gasExpFrontier, nullptr, Frontier, Alone) \
  X(SIGNEXTEND, 0x0b, 2, 1, opSignExtend, 5, nullptr, nullptr, Frontier, Op) \
  N N N N \
  X(LT, 0x10, 2, 1, opLt, 3, nullptr, nullptr, Frontier, Op) \
  X(GT, 0x11, 2, 1, opGt, 3, nullptr, nullptr, Frontier, Op) \
  X(SLT, 0x12, 2, 1, opSlt, 3, nullptr, nullptr, Frontier, Op) \
  X(SGT, 0x13, 2, 1, opSgt, 3, nullptr, nullptr, Frontier, Op) \
  X(EQ, 0x14, 2, 1, opEq, 3, nullptr, nullptr, Frontier, Op) \
  X(ISZERO, 0x15, 1, 1, opIszero, 3, nullptr, nullptr, Frontier, Op) \
  X(AND, 0x16, 2, 1, opAnd, 3, nullptr, nullptr, Frontier, Op) \
  X(OR, 0x17, 2, 1, opOr, 3, nullptr, nullptr, Frontier, Op) \
  X(XOR, 0x18, 2, 1, opXor, 3, nullptr, nullptr, Frontier, Op) \
  X(NOT, 0x19, 1, 1, opNot, 3, nullptr, nullptr, Frontier, Op) \
  X(BYTE, 0x1a, 2, 1, opByte, 3, nullptr, nullptr, Frontier, Op) \
  X(SHL, 0x1b, 2, 1, opSHL, 3, nullptr, nullptr, Constantinople, Op) \
  X(SHR, 0x1c, 2, 1, opSHR, 3, nullptr, nullptr, Constantinople, Op) \
  X(SAR, 0x1d, 2, 1, opSAR, 3, nullptr, nullptr, Constantinople, Op) \
  N N \
  X(KECCAK256, 0x20, 2, 1, opKeccak256, 30, gasKeccak256, memoryKeccak256, Frontier, Table) \
  N N N N N N N N N N N N N N N \
  X(ADDRESS, 0x30, 0, 1, opAddress, 2, nullptr, nullptr, Frontier, Table) \
  X(BALANCE, 0x31, 1, 1, opBalance, 20, nullptr, nullptr, Frontier, Table) \
  X(ORIGIN, 0x32, 0, 1, opOrigin, 2, nullptr, nullptr, Frontier, Table) \
  X(CALLER, 0x33, 0, 1, opCaller, 2, nullptr, nullptr, Frontier, Table) \
  X(CALLVALUE, 0x34, 0, 1, opCallValue, 2, nullptr, nullptr, Frontier, Op) \
  X(CALLDATALOAD, 0x35, 1, 1, opCallDataLoad, 3, nullptr, nullptr, Frontier, Op) \
  X(CALLDATASIZE, 0x36, 0, 1, opCallDataSize, 2, nullptr, nullptr, Frontier, Op) \
  X(CALLDATACOPY, 0x37, 3, 0, opCallDataCopy, 3, gasCallDataCopy, memoryCallDataCopy, Frontier, Table) \
  X(CODESIZE, 0x38, 0, 1, opCodeSize, 2, nullptr, nullptr, Frontier, Table) \
  X(CODECOPY, 0x39, 3, 0, opCodeCopy, 3, gasCodeCopy, memoryCodeCopy, Frontier, Table) \
  X(GASPRICE, 0x3a, 0, 1, opGasprice, 2, nullptr, nullptr, Frontier, Table) \
  X(EXTCODESIZE, 0x3b, 1, 1, opExtCodeSize, 20, nullptr, nullptr, Frontier, Table) \
  X(EXTCODECOPY, 0x3c, 4, 0, opExtCodeCopy, 20, gasExtCodeCopy, memoryExtCodeCopy, Frontier, Table) \
  X(RETURNDATASIZE, 0x3d, 0, 1, opReturnDataSize, 2, nullptr, nullptr, Byzantium, Table) \
  X(RETURNDATACOPY, 0x3e, 3, 0, opReturnDataCopy, 3, gasReturnDataCopy, memoryReturnDataCopy, Byzantium, Table) \
  X(EXTCODEHASH, 0x3f, 1, 1, opExtCodeHash, 400, nullptr, nullptr, Constantinople, Table) \
  X(BLOCKHASH, 0x40, 1, 1, opBlockhash, 20, nullptr, nullptr, Frontier, Table) \
  X(COINBASE, 0x41, 0, 1, opCoinbase, 2, nullptr, nullptr, Frontier, Table) \
  X(TIMESTAMP, 0x42, 0, 1, opTimestamp, 2, nullptr, nullptr, Frontier, Table) \
  X(NUMBER, 0x43, 0, 1, opNumber, 2, nullptr, nullptr, Frontier, Table) \
  X(DIFFICULTY, 0x44, 0, 1, opDifficulty, 2, nullptr, nullptr, Frontier, Table) \
  X(GASLIMIT, 0x45, 0, 1, opGasLimit, 2, nullptr, nullptr, Frontier, Table) \
  X(CHAINID, 0x46, 0, 1, opChainID, 2, nullptr, nullptr, Eip1344, Table) \
  X(SELFBALANCE, 0x47, 0, 1, opSelfBalance, 5, nullptr, nullptr, Eip1884, Table) \
  X(BASEFEE, 0x48, 0, 1, opBaseFee, 2, nullptr, nullptr, Eip3198, Table) \
  N N N N N N N \
  X(POP, 0x50, 1, 0, opPop, 2, nullptr, nullptr, Frontier, Op) \
  X(MLOAD, 0x51, 1, 1, opMload, 3, gasMLoad, memoryMLoad, Frontier, Memory) \
  X(MSTORE, 0x52, 2, 0, opMstore, 3, gasMStore, memoryMStore, Frontier, Memory) \
  X(MSTORE8, 0x53, 2, 0, opMstore8, 3, gasMStore8, memoryMStore8, Frontier, Memory) \
  X(SLOAD, 0x54, 1, 1, opSload, 50, nullptr, nullptr, Frontier, Table) \
  X(SSTORE, 0x55, 2, 0, opSstore, 0, gasSStore, nullptr, Frontier, Table) \
  X(JUMP, 0x56, 1, 0, opJump, 8, nullptr, nullptr, Frontier, Last) \
  X(JUMPI, 0x57, 2, 0, opJumpi, 10, nullptr, nullptr, Frontier, Last) \
  X(PC, 0x58, 0, 1, opPc, 2, nullptr, nullptr, Frontier, Op) \
  X(MSIZE, 0x59, 0, 1, opMsize, 2, nullptr, nullptr, Frontier, Op) \
  X(GAS, 0x5a, 0, 1, opGas, 2, nullptr, nullptr, Frontier, Gas) \
  X(JUMPDEST, 0x5b, 0, 0, opJumpdest, 1, nullptr, nullptr, Frontier, Op) \
  N N N \
  X(PUSH0, 0x5f, 0, 1, opPush0, 2, nullptr, nullptr, Eip3855, Table) \
  X(PUSH1, 0x60, 0, 1, opPush1, 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH2, 0x61, 0, 1, makePush(2, 2), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH3, 0x62, 0, 1, makePush(3, 3), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH4, 0x63, 0, 1, makePush(4, 4), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH5, 0x64, 0, 1, makePush(5, 5), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH6, 0x65, 0, 1, makePush(6, 6), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH7, 0x66, 0, 1, makePush(7, 7), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH8, 0x67, 0, 1, makePush(8, 8), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH9, 0x68, 0, 1, makePush(9, 9), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH10, 0x69, 0, 1, makePush(10, 10), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH11, 0x6a, 0, 1, makePush(11, 11), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH12, 0x6b, 0, 1, makePush(12, 12), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH13, 0x6c, 0, 1, makePush(13, 13), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH14, 0x6d, 0, 1, makePush(14, 14), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH15, 0x6e, 0, 1, makePush(15, 15), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH16, 0x6f, 0, 1, makePush(16, 16), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH17, 0x70, 0, 1, makePush(17, 17), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH18, 0x71, 0, 1, makePush(18, 18), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH19, 0x72, 0, 1, makePush(19, 19), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH20, 0x73, 0, 1, makePush(20, 20), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH21, 0x74, 0, 1, makePush(21, 21), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH22, 0x75, 0, 1, makePush(22, 22), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH23, 0x76, 0, 1, makePush(23, 23), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH24, 0x77, 0, 1, makePush(24, 24), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH25, 0x78, 0, 1, makePush(25, 25), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH26, 0x79, 0, 1, makePush(26, 26), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH27, 0x7a, 0, 1, makePush(27, 27), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH28, 0x7b, 0, 1, makePush(28, 28), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH29, 0x7c, 0, 1, makePush(29, 29), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH30, 0x7d, 0, 1, makePush(30, 30), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH31, 0x7e, 0, 1, makePush(31, 31), 3, nullptr, nullptr, Frontier, Op) \
  X(PUSH32, 0x7f, 0, 1, makePush(32, 32), 3, nullptr, nullptr, Frontier, Op) \
  X(DUP1, 0x80, 1, 2, makeDup(1), 3, nullptr, nullptr, Frontier, Op) \
  X(DUP2, 0x81, 2, 3, makeDup(2), 3, nullptr, nullptr, Frontier, Op) \
  X(DUP3, 0x82, 3, 4, makeDup(3), 3, nullptr, nullptr, Frontier, Op) \
  X(DUP4, 0x83, 4, 5, makeDup(4), 3, nullptr, nullptr, Frontier, Op) \
  X(DUP5, 0x84, 5, 6, makeDup(5), 3, nullptr, nullptr, Frontier, Op) \
  X(DUP6, 0x85, 6, 7, makeDup(6), 3, nullptr, nullptr, Frontier, Op) \
  X(DUP7, 0x86, 7, 8, makeDup(7), 3, nullptr, nullptr, Frontier, Op) \
  X(DUP8, 0x87, 8, 9, makeDup(8), 3, nullptr, nullptr, Frontier, Op) \
  X(DUP9, 0x88, 9, 10, makeDup(9), 3, nullptr, nullptr, Frontier, Op) \
  X(DUP10, 0x89, 10, 11, makeDup(10), 3, nullptr, nullptr, Frontier, Op) \
  X(DUP11, 0x8a, 11, 12, makeDup(11), 3, nullptr, nullptr, Frontier, Op) \
  X(DUP12, 0x8b, 12, 13, makeDup(12), 3, nullptr, nullptr, Frontier, Op) \
  X(DUP13, 0x8c, 13, 14, makeDup(13), 3, nullptr, nullptr, Frontier, Op) \
  X(DUP14, 0x8d, 14, 15, makeDup(14), 3, nullptr, nullptr, Frontier, Op) \
  X(DUP15, 0x8e, 15, 16, makeDup(15), 3, nullptr, nullptr, Frontier, Op) \
  X(DUP16, 0x8f, 16, 17, makeDup(16), 3, nullptr, nullptr, Frontier, Op) \
  X(SWAP1, 0x90, 2, 2, makeSwap(1), 3, nullptr, nullptr, Frontier, Op) \
  X(SWAP2, 0x91, 3, 3, makeSwap(2), 3, nullptr, nullptr, Frontier, Op) \
  X(SWAP3, 0x92, 4, 4, makeSwap(3), 3, nullptr, nullptr, Frontier, Op) \
  X(SWAP4, 0x93, 5, 5, makeSwap(4), 3, nullptr, nullptr, Frontier, Op) \
  X(SWAP5, 0x94, 6, 6, makeSwap(5), 3, nullptr, nullptr, Frontier, Op) \
  X(SWAP6, 0x95, 7, 7, makeSwap(6), 3, nullptr, nullptr, Frontier, Op) \
  X(SWAP7, 0x96, 8, 8, makeSwap(7), 3, nullptr, nullptr, Frontier, Op) \
  X(SWAP8, 0x97, 9, 9, makeSwap(8), 3, nullptr, nullptr, Frontier, Op) \
  X(SWAP9, 0x98, 10, 10, makeSwap(9), 3, nullptr, nullptr, Frontier, Op) \
  X(SWAP10, 0x99, 11, 11, makeSwap(10), 3, nullptr, nullptr, Frontier, Op) \
  X(SWAP11, 0x9a, 12, 12, makeSwap(11), 3, nullptr, nullptr, Frontier, Op) \
  X(SWAP12, 0x9b, 13, 13, makeSwap(12), 3, nullptr, nullptr, Frontier, Op) \
  X(SWAP13, 0x9c, 14, 14, makeSwap(13), 3, nullptr, nullptr, Frontier, Op) \
  X(SWAP14, 0x9d, 15, 15, makeSwap(14), 3, nullptr, nullptr, Frontier, Op) \
  X(SWAP15, 0x9e, 16, 16, makeSwap(15), 3, nullptr, nullptr, Frontier, Op) \
  X(SWAP16, 0x9f, 17, 17, makeSwap(16), 3, nullptr, nullptr, Frontier, Op) \
  X(LOG0, 0xa0, 2, 0, makeLog(0), 0, makeGasLog(0), memoryLog, Frontier, Table) \
  X(LOG1, 0xa1, 3, 0, makeLog(1), 0, makeGasLog(1), memoryLog, Frontier, Table) \
  X(LOG2, 0xa2, 4, 0, makeLog(2), 0, makeGasLog(2), memoryLog, Frontier, Table) \
  X(LOG3, 0xa3, 5, 0, makeLog(3), 0, makeGasLog(3), memoryLog, Frontier, Table) \
  X(LOG4, 0xa4, 6, 0, makeLog(4), 0, makeGasLog(4), memoryLog, Frontier, Table) \
  N N N N N N N N N N N \
  N N N \
  X(TLOAD, 0xb3, 1, 1, opTload, 100, nullptr, nullptr, Eip1153, Table) \
  X(TSTORE, 0xb4, 2, 0, opTstore, 100, nullptr, nullptr, Eip1153, Table) \
  N N N N N N N N N N N \
  N N N N N N N N N N N N N N N N \
  X(TSEND, 0xd0, 4, 0, opTokenSend, 2, nullptr, nullptr, Frontier, Table) \
  X(TCREATE, 0xd1, 2, 1, opTokenCreate, 2, nullptr, nullptr, Frontier, Table) \
  X(TGET, 0xd2, 1, 1, opTokenGet, 20, nullptr, nullptr, Frontier, Table) \
  X(TPVSS, 0xd3, 2, 1, opTokenPVSS, 2, nullptr, nullptr, Frontier, Table) \
  N N N N \
  X(TADDRESS, 0xd8, 0, 1, opTokenAddress, 2, nullptr, nullptr, Frontier, Table) \
  X(TVALUE, 0xd9, 0, 1, opTokenValue, 2, nullptr, nullptr, Frontier, Table) \
  N N N N N N \
  N N N N N N N N N N N N N N N N \
  X(CREATE, 0xf0, 3, 1, opCreate, 32000, gasCreate, memoryCreate, Frontier, Table) \
  X(CALL, 0xf1, 7, 1, opCall, 40, gasCall, memoryCall, Frontier, Table) \
  X(CALLCODE, 0xf2, 7, 1, opCallCode, 40, gasCallCode, memoryCall, Frontier, Table) \
  X(RETURN, 0xf3, 2, 0, opReturn, 0, gasReturn, memoryReturn, Frontier, Table) \
  X(DELEGATECALL, 0xf4, 6, 1, opDelegateCall, 40, gasDelegateCall, memoryDelegateCall, Homestead, Table) \
  X(CREATE2, 0xf5, 4, 1, opCreate2, 32000, gasCreate2, memoryCreate2, Constantinople, Table) \
  N N N N \
  X(STATICCALL, 0xfa, 6, 1, opStaticCall, 700, gasStaticCall, memoryStaticCall, Byzantium, Table) \
  N N \
  X(REVERT, 0xfd, 2, 0, opRevert, 0, gasRevert, memoryRevert, Byzantium, Table) \
  X(INVALID, 0xfe, 0, 0, opUndefined, 0, nullptr, nullptr, Frontier, Table) \
  X(SELFDESTRUCT, 0xff, 1, 0, opSelfdestruct, 0, gasSelfdestruct, nullptr, Frontier, Table)
// clang-format on

enum OpCode : uint8_t {
// Turns one row of the list into one enumerator from its first two columns: the ADD row becomes
// ADD = 0x01. The remaining columns fall into the variadic part and are dropped before the
// compiler proper sees them, so functions such as opAdd or makePush(2, 2) need no declaration for
// this header to compile. The comma that ends the expansion separates the rows from each other and
// the last one, SELFDESTRUCT, from the aliases after the list. A new column can be added after the
// byte without touching this macro, but name and byte must stay first.
#define QC_EVM_OPCODE_ENUM(NAME, BYTE, ...) NAME = BYTE,
  // The empty second argument makes each N vanish, so a byte without an opcode gets no enumerator;
  // after SIGNEXTEND = 0x0b comes LT = 0x10. Values come from the byte column, not from the
  // position in the list. The fixed uint8_t type still lets an OpCode hold any byte of code, 0x0c
  // included, so a switch over it must cope with unnamed values, and String can index its 256
  // names without a range check. IsPush relies on PUSH1 to PUSH32 filling 0x60 to 0x7f without a
  // gap; PUSH0 at 0x5f falls just below.
  QC_EVM_OPCODES(QC_EVM_OPCODE_ENUM, )
#undef QC_EVM_OPCODE_ENUM
  // Later names of 0x44.
  RANDOM = DIFFICULTY,
  // An alias adds no row to the list, so the 256 entries and the tables made from them stay as
  // they are. It has to follow the expanded list, since DIFFICULTY must already be declared. All
  // three names are the same value: String(PREVRANDAO) returns "DIFFICULTY", the name in the row,
  // and a switch may have a case for just one of them, as a second would be a duplicate case and
  // not compile.
  PREVRANDAO = DIFFICULTY,
};

// PUSH1 to PUSH32; PUSH0 is not a push here.
inline bool IsPush(OpCode op) { return op >= PUSH1 && op <= PUSH32; }
// JUMP only.
inline bool IsStaticJump(OpCode op) { return op == JUMP; }
// The mnemonic, or "Missing opcode 0x.." for a byte without one.
std::string String(OpCode op);

}  // namespace qc::vmengine::evmengine::evm::core::vm
