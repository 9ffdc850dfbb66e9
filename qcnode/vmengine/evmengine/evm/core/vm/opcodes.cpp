#include "vmengine/evmengine/evm/core/vm/opcodes.h"

#include <array>
#include <map>

#include "util/strfmt/strfmt.h"

namespace qc::vmengine::evmengine::evm::core::vm {

namespace {

// The two parallel arrays the name table is built from.
constexpr OpCode kOps[] = {
    STOP, ADD, MUL, SUB, DIV, SDIV, MOD, SMOD, ADDMOD, MULMOD, EXP, SIGNEXTEND, LT, GT, SLT, SGT, EQ, ISZERO, AND,
    OR, XOR, NOT, BYTE, SHL, SHR, SAR, KECCAK256, ADDRESS, BALANCE, ORIGIN, CALLER, CALLVALUE, CALLDATALOAD,
    CALLDATASIZE, CALLDATACOPY, CODESIZE, CODECOPY, GASPRICE, EXTCODESIZE, EXTCODECOPY, RETURNDATASIZE,
    RETURNDATACOPY, EXTCODEHASH, BLOCKHASH, COINBASE, TIMESTAMP, NUMBER, DIFFICULTY, GASLIMIT, CHAINID,
    SELFBALANCE, BASEFEE, POP, MLOAD, MSTORE, MSTORE8, SLOAD, SSTORE, JUMP, JUMPI, PC, MSIZE, GAS, JUMPDEST,
    PUSH0, LOG0, LOG1, LOG2, LOG3, LOG4, TLOAD, TSTORE, TSEND, TCREATE, TGET, TADDRESS, TVALUE, CREATE, CALL,
    CALLCODE, RETURN, DELEGATECALL, CREATE2, STATICCALL, REVERT, INVALID, SELFDESTRUCT};
constexpr const char* kNames[] = {
    "STOP", "ADD", "MUL", "SUB", "DIV", "SDIV", "MOD", "SMOD", "ADDMOD", "MULMOD", "EXP", "SIGNEXTEND", "LT", "GT",
    "SLT", "SGT", "EQ", "ISZERO", "AND", "OR", "XOR", "NOT", "BYTE", "SHL", "SHR", "SAR", "KECCAK256", "ADDRESS",
    "BALANCE", "ORIGIN", "CALLER", "CALLVALUE", "CALLDATALOAD", "CALLDATASIZE", "CALLDATACOPY", "CODESIZE",
    "CODECOPY", "GASPRICE", "EXTCODESIZE", "EXTCODECOPY", "RETURNDATASIZE", "RETURNDATACOPY", "EXTCODEHASH",
    "BLOCKHASH", "COINBASE", "TIMESTAMP", "NUMBER", "DIFFICULTY", "GASLIMIT", "CHAINID", "SELFBALANCE", "BASEFEE",
    "POP", "MLOAD", "MSTORE", "MSTORE8", "SLOAD", "SSTORE", "JUMP", "JUMPI", "PC", "MSIZE", "GAS", "JUMPDEST",
    "PUSH0", "LOG0", "LOG1", "LOG2", "LOG3", "LOG4", "TLOAD", "TSTORE", "TSEND", "TCREATE", "TGET", "TADDRESS",
    "TVALUE", "CREATE", "CALL", "CALLCODE", "RETURN", "DELEGATECALL", "CREATE2", "STATICCALL", "REVERT", "INVALID",
    "SELFDESTRUCT"};
static_assert(std::size(kOps) == std::size(kNames));

struct NameTable {
  std::array<const char*, 256> names{};
  NameTable() {
    for (size_t i = 0; i < std::size(kOps); ++i) names[kOps[i]] = kNames[i];
    static const std::string push[32] = {
        "PUSH1",  "PUSH2",  "PUSH3",  "PUSH4",  "PUSH5",  "PUSH6",  "PUSH7",  "PUSH8",  "PUSH9",  "PUSH10", "PUSH11",
        "PUSH12", "PUSH13", "PUSH14", "PUSH15", "PUSH16", "PUSH17", "PUSH18", "PUSH19", "PUSH20", "PUSH21", "PUSH22",
        "PUSH23", "PUSH24", "PUSH25", "PUSH26", "PUSH27", "PUSH28", "PUSH29", "PUSH30", "PUSH31", "PUSH32"};
    static const std::string dup[16] = {"DUP1",  "DUP2",  "DUP3",  "DUP4",  "DUP5",  "DUP6",  "DUP7",  "DUP8",
                                        "DUP9",  "DUP10", "DUP11", "DUP12", "DUP13", "DUP14", "DUP15", "DUP16"};
    static const std::string swap[16] = {"SWAP1",  "SWAP2",  "SWAP3",  "SWAP4",  "SWAP5",  "SWAP6",
                                         "SWAP7",  "SWAP8",  "SWAP9",  "SWAP10", "SWAP11", "SWAP12",
                                         "SWAP13", "SWAP14", "SWAP15", "SWAP16"};
    for (int i = 0; i < 32; ++i) names[PUSH1 + i] = push[i].c_str();
    for (int i = 0; i < 16; ++i) {
      names[DUP1 + i] = dup[i].c_str();
      names[SWAP1 + i] = swap[i].c_str();
    }
  }
};

const NameTable& opCodeToString() {
  static const NameTable t;
  return t;
}

}  // namespace

std::string String(OpCode op) {
  const char* n = opCodeToString().names[op];
  if (n) return n;
  return util::strfmt::Sprintf("Missing opcode 0x%x", static_cast<int>(op));
}

}  // namespace qc::vmengine::evmengine::evm::core::vm
