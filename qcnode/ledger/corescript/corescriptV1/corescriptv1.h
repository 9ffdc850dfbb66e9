// CoreScriptV1: the version-1 core-script engine.
//
// Byte code: 200 (#ver), the version (u16 big-endian), up to four argument
// declarations (#txa1..#txa4, each followed by a data-type byte), then
// execution opcodes without operands. The interpreter runs code1 on an
// empty stack and code2 on what code1 left; a run ends through `ver` (mark =
// the popped uint8 is 1) or `ret` (mark false); reaching the end of a code
// is an error. Stack elements are the value in its codec form, its length
// (u32 big-endian) and its data-type byte, the top element last.
//
// The opcode and data-type tables are built once from one list each and
// only read afterwards; every function here may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/corescript/icorescript.h"
#include "types/core/codec.h"

namespace qc::ledger::corescript::corescriptV1 {

using types::ByteView;
using types::Bytes;
using OpType = uint8_t;
using CsDataType = uint8_t;

// Opcodes.
enum : OpType {
  OP_PUSH_FALSE = 0,
  OP_PUSH_TRUE = 1,
  OP_16 = 16,
  OP_VER = 17,
  OP_RET = 18,
  OP_IF = 19,
  OP_IFN = 20,
  OP_ELSE = 21,
  OP_EIF = 22,
  OP_PUSH_TXR1 = 23,
  OP_PUSH_TXH1 = 24,
  OP_PUSH_TXR2 = 25,
  OP_PUSH_TXH2 = 26,
  OP_PUSH_TXA1 = 27,
  OP_PUSH_TXA4 = 30,
  OP_HASH_SHA = 31,
  OP_HASH_BLAKE = 32,
  OP_ROOT_SUMMARY = 33,
  OP_EQU = 34,
  OP_NEQ = 35,
  OP_LT = 36,
  OP_GT = 37,
  OP_LTE = 38,
  OP_GTE = 39,
  OP_DUP = 40,
  OP_DROP = 41,
  OP_SWAP = 42,
  OP_ROT = 43,
  OP_OVER = 44,
  OP_ADD = 45,
  OP_UNDEF = 199,
  OP_DEF_VER = 200,
  OP_DEF_TXA1 = 201,
  OP_DEF_TXA4 = 204,
};

// Data types.
enum : CsDataType {
  DT_UINT8 = 0,
  DT_UINT16,
  DT_UINT32,
  DT_UINT64,
  DT_INT8,
  DT_INT16,
  DT_INT32,
  DT_INT64,
  DT_NPK,
  DT_NSIGN,
  DT_ROUND,
  DT_HEIGHT,
  DT_DIGEST,
  DT_ADDRESS,
  DT_CURRENCY,
  DT_SUMMARY,
  DT_NDDT = 255,
};
// The number of data-type table entries: a declaration byte below it passes
// the operand read.
inline constexpr int kDataTypeCount = 17;

struct opStruct {
  std::string_view opCodeName;
  std::vector<uint8_t> operandType;  // 0: a data type; 1..8: a constant of uint8..int64
};
struct dataTypeStruct {
  std::string_view dataTypeName;
  int byteSize;  // -1: the argument must decode exactly as the value
};

// The table entry of an opcode / data type; none when it has none.
const opStruct* lookupOpCode(OpType op);
const dataTypeStruct* lookupDataType(CsDataType t);
// The code of a name; none when unknown.
std::optional<OpType> getOpType(std::string_view name);
std::optional<CsDataType> getDataType(std::string_view name);
// Number of entries of each table.
size_t opCodeCount();
size_t dataTypeCount();

// The data-type operand at pc (advanced on success).
Result<CsDataType> getDataTypeOperandFromCode(ByteView code, size_t& pc);
// A constant operand of the operand type at pc (advanced on success).
Result<uint64_t> getConstOperandFromCode(ByteView code, size_t& pc, uint8_t operandType);

Result<Bytes> compile(std::string_view source);
Result<std::string> disCompile(ByteView code);
Result<std::string> getDef(ByteView code);

// What a running code can read.
struct TxData {
  types::TxRoundNum Round1 = 0, Round2 = 0;
  types::TxHeight Height1 = 0, Height2 = 0;
  const TxArgs* Args = nullptr;
};

// The argument's bytes when they are a value of the type.
Result<Bytes> getDataFromTxArg(size_t index, const TxData& tx, CsDataType type);

class CoreScriptV1 final : public ICorescript {
 public:
  static CoreScriptV1 New();
  int Ver = 0;

  Result<Bytes> Compile(std::string_view source) override { return compile(source); }
  Result<std::string> DisCompile(ByteView code) override { return disCompile(code); }
  Result<std::string> GetDef(ByteView code) override { return getDef(code); }
  int GetMaxCoreScriptSize() override { return 32; }
  int GetNumOfTxArg() override { return 4; }
  int GetVersion() override { return 1; }
  Result<bool> Run(ByteView code1, ByteView code2, types::TxRoundNum tx1Round, types::TxRoundNum tx2Round,
                   types::TxHeight tx1Height, types::TxHeight tx2Height, const TxArgs& tx1Args,
                   const TxArgs& tx2Args) override;
};

// One code on a stack: the version check, then the run from offset 0.
struct RunResult {
  Bytes stack;
  bool mark = false;
};
Result<RunResult> run(ByteView code, Bytes stack, const TxData& tx);
Result<uint16_t> checkVersion(ByteView code);

}  // namespace qc::ledger::corescript::corescriptV1
