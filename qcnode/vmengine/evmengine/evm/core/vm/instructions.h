// Operation bodies and gas functions of the instruction sets (package
// internal; the jump tables and the enablers attach them).
#pragma once

#include <algorithm>
#include <array>
#include <cstring>

#include "vmengine/evmengine/evm/core/vm/evm.h"
#include "vmengine/evmengine/evm/core/vm/interpreter.h"

namespace qc::vmengine::evmengine::evm::core::vm {

#define QC_EVM_OP(name) Error name(uint64_t& pc, EVMInterpreter& in, ScopeContext& scope, Bytes& ret)
#define QC_EVM_GAS(name) \
  Error name(EVM& evm, Contract& contract, Stack& stack, Memory& mem, uint64_t memorySize, uint64_t& gas)

QC_EVM_OP(opStop); QC_EVM_OP(opAdd); QC_EVM_OP(opMul); QC_EVM_OP(opSub); QC_EVM_OP(opDiv); QC_EVM_OP(opSdiv);
QC_EVM_OP(opMod); QC_EVM_OP(opSmod); QC_EVM_OP(opAddmod); QC_EVM_OP(opMulmod); QC_EVM_OP(opExp);
QC_EVM_OP(opSignExtend); QC_EVM_OP(opLt); QC_EVM_OP(opGt); QC_EVM_OP(opSlt); QC_EVM_OP(opSgt); QC_EVM_OP(opEq);
QC_EVM_OP(opIszero); QC_EVM_OP(opAnd); QC_EVM_OP(opOr); QC_EVM_OP(opXor); QC_EVM_OP(opNot); QC_EVM_OP(opByte);
QC_EVM_OP(opSHL); QC_EVM_OP(opSHR); QC_EVM_OP(opSAR); QC_EVM_OP(opKeccak256); QC_EVM_OP(opAddress);
QC_EVM_OP(opBalance); QC_EVM_OP(opOrigin); QC_EVM_OP(opCaller); QC_EVM_OP(opCallValue); QC_EVM_OP(opCallDataLoad);
QC_EVM_OP(opCallDataSize); QC_EVM_OP(opCallDataCopy); QC_EVM_OP(opCodeSize); QC_EVM_OP(opCodeCopy);
QC_EVM_OP(opGasprice); QC_EVM_OP(opExtCodeSize); QC_EVM_OP(opExtCodeCopy); QC_EVM_OP(opReturnDataSize);
QC_EVM_OP(opReturnDataCopy); QC_EVM_OP(opExtCodeHash); QC_EVM_OP(opBlockhash); QC_EVM_OP(opCoinbase);
QC_EVM_OP(opTimestamp); QC_EVM_OP(opNumber); QC_EVM_OP(opDifficulty); QC_EVM_OP(opRandom); QC_EVM_OP(opGasLimit);
QC_EVM_OP(opPop); QC_EVM_OP(opMload); QC_EVM_OP(opMstore); QC_EVM_OP(opMstore8); QC_EVM_OP(opSload);
QC_EVM_OP(opSstore); QC_EVM_OP(opJump); QC_EVM_OP(opJumpi); QC_EVM_OP(opJumpdest); QC_EVM_OP(opPc);
QC_EVM_OP(opMsize); QC_EVM_OP(opGas); QC_EVM_OP(opPush1); QC_EVM_OP(opCreate); QC_EVM_OP(opCreate2);
QC_EVM_OP(opCall); QC_EVM_OP(opCallCode); QC_EVM_OP(opDelegateCall); QC_EVM_OP(opStaticCall); QC_EVM_OP(opReturn);
QC_EVM_OP(opRevert); QC_EVM_OP(opUndefined); QC_EVM_OP(opSelfdestruct);
// Added by the enablers.
QC_EVM_OP(opSelfBalance); QC_EVM_OP(opChainID); QC_EVM_OP(opBaseFee); QC_EVM_OP(opPush0); QC_EVM_OP(opTload);
QC_EVM_OP(opTstore);
// Token opcodes.
QC_EVM_OP(opTokenSend); QC_EVM_OP(opTokenCreate); QC_EVM_OP(opTokenGet); QC_EVM_OP(opTokenPVSS);
QC_EVM_OP(opTokenAddress); QC_EVM_OP(opTokenValue);

// Bodies of the operations that touch only the stack, memory, code, gas or
// input of the frame. The table's functions run them on the frame's Stack,
// and the interpreter's loop runs them inline on its StackTop where its
// table holds those very functions (S is either: both have push, pop, peek,
// Back, dup and swap).
namespace body {

using U = common::uint256::Int;

#define QC_EVM_BODY template <class S> [[gnu::always_inline]] inline

// N (1..32) big-endian bytes as a word.
template <int N>
[[gnu::always_inline]] inline Word loadBE(const uint8_t* p) {
  constexpr int limbs = (N + 7) / 8;
  constexpr int first = N - (limbs - 1) * 8;  // bytes of the most significant limb
  Word r;
  if constexpr (first == 8) {
    r.w[limbs - 1] = U::loadBE64(p);
  } else {
    uint64_t v = 0;
#pragma GCC unroll 8
    for (int i = 0; i < first; ++i) v = (v << 8) | p[i];
    r.w[limbs - 1] = v;
  }
#pragma GCC unroll 4
  for (int l = limbs - 2; l >= 0; --l) r.w[l] = U::loadBE64(p + first + 8 * (limbs - 2 - l));
  return r;
}

// x = pop, y = top: top = expr. The operands are read in place, limb by
// limb, as the operation before wrote them (a whole-word copy would read
// them back in wider loads than the stores that wrote them, which stall).
// nameOf(x, y) is the value itself, for the loop's pairs of operations.
#define QC_EVM_BINBODY(name, expr)                                                  \
  [[gnu::always_inline]] inline Word name##Of(const Word& x, const Word& y) { return (expr); } \
  QC_EVM_BODY void name(S& s) {                                                     \
    const Word& x = *s.Back(0);                                                     \
    Word& y = *s.Back(1);                                                           \
    y = name##Of(x, y);                                                             \
    s.drop();                                                                       \
  }
QC_EVM_BINBODY(add, x + y)
QC_EVM_BINBODY(sub, x - y)
QC_EVM_BINBODY(mul, x * y)
QC_EVM_BINBODY(div, U::Div(x, y))
QC_EVM_BINBODY(sdiv, U::SDiv(x, y))
QC_EVM_BINBODY(mod, U::Mod(x, y))
QC_EVM_BINBODY(smod, U::SMod(x, y))
QC_EVM_BINBODY(exp, U::Exp(x, y))
QC_EVM_BINBODY(signExtend, U::SignExtend(x, y))
QC_EVM_BINBODY(lt, Word(x < y ? 1 : 0))
QC_EVM_BINBODY(gt, Word(x > y ? 1 : 0))
QC_EVM_BINBODY(slt, Word(U::SCmp(x, y) < 0 ? 1 : 0))
QC_EVM_BINBODY(sgt, Word(U::SCmp(x, y) > 0 ? 1 : 0))
QC_EVM_BINBODY(eq, Word(x == y ? 1 : 0))
// The bit operations limb by limb through general registers (see copyWord):
// left to itself the compiler reads both words in 16-byte loads.
template <class S, class F>
[[gnu::always_inline]] inline void limbwise(S& s, F f) {
  const Word& x = *s.Back(0);
  Word& y = *s.Back(1);
  uint64_t a0 = x.w[0], a1 = x.w[1], b0 = y.w[0], b1 = y.w[1];
  asm("" : "+r"(a0), "+r"(a1), "+r"(b0), "+r"(b1));
  y.w[0] = f(a0, b0);
  y.w[1] = f(a1, b1);
  uint64_t a2 = x.w[2], a3 = x.w[3], b2 = y.w[2], b3 = y.w[3];
  asm("" : "+r"(a2), "+r"(a3), "+r"(b2), "+r"(b3));
  y.w[2] = f(a2, b2);
  y.w[3] = f(a3, b3);
  s.drop();
}
QC_EVM_BODY void bitAnd(S& s) {
  limbwise(s, [](uint64_t a, uint64_t b) { return a & b; });
}
QC_EVM_BODY void bitOr(S& s) {
  limbwise(s, [](uint64_t a, uint64_t b) { return a | b; });
}
QC_EVM_BODY void bitXor(S& s) {
  limbwise(s, [](uint64_t a, uint64_t b) { return a ^ b; });
}
QC_EVM_BINBODY(byte, U::Byte(x, y))
// shift = pop, value = top.
QC_EVM_BINBODY(shl, x.IsUint64() && x.w[0] < 256 ? U::Shl(y, static_cast<unsigned>(x.w[0])) : Word())
QC_EVM_BINBODY(shr, x.IsUint64() && x.w[0] < 256 ? U::Shr(y, static_cast<unsigned>(x.w[0])) : Word())
QC_EVM_BINBODY(sar, U::Sar(y, x.IsUint64() && x.w[0] < 256 ? static_cast<unsigned>(x.w[0]) : 256u))
#undef QC_EVM_BINBODY

QC_EVM_BODY void bitNot(S& s) {
  Word& x = *s.peek();
  uint64_t a0 = x.w[0], a1 = x.w[1], a2 = x.w[2], a3 = x.w[3];
  asm("" : "+r"(a0), "+r"(a1), "+r"(a2), "+r"(a3));
  x.w[0] = ~a0;
  x.w[1] = ~a1;
  x.w[2] = ~a2;
  x.w[3] = ~a3;
}
QC_EVM_BODY void iszero(S& s) {
  Word& x = *s.peek();
  x = Word(x.IsZero() ? 1 : 0);
}
QC_EVM_BODY void addmod(S& s) {
  const Word& x = *s.Back(0);
  const Word& y = *s.Back(1);
  Word& z = *s.Back(2);
  z = U::AddMod(x, y, z);  // 0 for a zero modulus
  s.drop();
  s.drop();
}
QC_EVM_BODY void mulmod(S& s) {
  const Word& x = *s.Back(0);
  const Word& y = *s.Back(1);
  Word& z = *s.Back(2);
  z = U::MulMod(x, y, z);
  s.drop();
  s.drop();
}
QC_EVM_BODY void pop(S& s) { s.pop(); }
template <int N, class S>
[[gnu::always_inline]] inline void dup(S& s) {
  s.dup(N);
}
template <int N, class S>
[[gnu::always_inline]] inline void swap(S& s) {
  s.swap(N + 1);
}

// Memory offsets are the low 64 bits: the memory was grown (or the gas
// charge failed) for the whole word before the body runs.
QC_EVM_BODY void mload(S& s, const Memory& mem) {
  Word& v = *s.peek();
  const uint64_t offset = v.w[0];
  const auto st = mem.Data();
  if (offset < st.size() && st.size() - offset >= 32) [[likely]] {
    v = Word::FromBytes32(st.data() + offset);
  } else if (offset < st.size()) {
    uint8_t buf[32] = {0};
    std::memcpy(buf, st.data() + offset, st.size() - offset);
    v = Word::FromBytes32(buf);
  } else {
    v = Word();
  }
}
QC_EVM_BODY void mstore(S& s, Memory& mem) {
  mem.Set32(s.Back(0)->w[0], *s.Back(1));
  s.drop();
  s.drop();
}
// The same for an access the loop has found inside the memory (or grown
// it for): base is the memory's first byte; no bound is checked again.
QC_EVM_BODY void mloadIn(S& s, const uint8_t* base) {
  Word& v = *s.peek();
  v = Word::FromBytes32(base + v.w[0]);
}
QC_EVM_BODY void mstoreIn(S& s, uint8_t* base) {
  s.Back(1)->WriteBytes32(base + s.Back(0)->w[0]);
  s.drop();
  s.drop();
}
QC_EVM_BODY void mstore8In(S& s, uint8_t* base) {
  base[s.Back(0)->w[0]] = static_cast<uint8_t>(s.Back(1)->w[0]);
  s.drop();
  s.drop();
}
QC_EVM_BODY void mstore8(S& s, Memory& mem) {
  const uint64_t off = s.Back(0)->w[0];
  const uint8_t b = static_cast<uint8_t>(s.Back(1)->w[0]);
  s.drop();
  s.drop();
  mem.Set(off, 1, std::span<const uint8_t>(&b, 1));
}

// PUSH1..PUSH32: the N bytes after pc (zero past the end of the code); pc
// is left on the last of them.
template <int N, class S>
[[gnu::always_inline]] inline void push(uint64_t& pc, S& s, std::span<const uint8_t> code) {
  const uint64_t codeLen = code.size();
  if (pc + N < codeLen) [[likely]] {
    s.push(loadBE<N>(code.data() + pc + 1));
  } else {
    const uint64_t start = std::min(pc + 1, codeLen);
    const uint64_t end = std::min(start + N, codeLen);
    uint8_t buf[32] = {0};
    if (end > start) std::memcpy(buf, code.data() + start, end - start);
    s.push(loadBE<N>(buf));
  }
  pc += N;
}

// The same at ip, the opcode's place in code followed by at least 32 zero
// bytes: no bound to check; ip is left on the last byte. A most significant
// limb of 3, 5, 6 or 7 bytes is one eight-byte load shifted down (the bytes
// after it are the push's own or the padding's), not a load per byte.
template <int N, class S>
[[gnu::always_inline]] inline void pushPadded(const uint8_t*& ip, S& s) {
  constexpr int first = N - ((N + 7) / 8 - 1) * 8;
  if constexpr (first == 3 || (first >= 5 && first <= 7)) {
    Word w;
    if constexpr (N > first) w = loadBE<N - first>(ip + 1 + first);
    w.w[(N + 7) / 8 - 1] = U::loadBE64(ip + 1) >> (64 - 8 * first);
    s.push(w);
  } else {
    s.push(loadBE<N>(ip + 1));
  }
  ip += N;
}

// What ends a frame of an EVM whose abort flag is set: a cancelled EVM's
// frame stops as if it ended normally, one past its time limit fails.
inline const Error* abortStop(const EVM& evm) {
  return evm.abort.load(std::memory_order_relaxed) == AbortTimedOut ? &ErrExecutionTimeout : &errStopToken;
}

// JUMP and JUMPI: nullptr, or the error that ends the frame (abortStop).
QC_EVM_BODY const Error* jump(uint64_t& pc, const EVM& evm, S& s, Contract& c) {
  if (evm.abort.load(std::memory_order_relaxed) != 0) [[unlikely]] return abortStop(evm);
  const Word& pos = *s.Back(0);
  s.drop();
  if (!c.validJumpdest(pos)) [[unlikely]] return &ErrInvalidJump;
  pc = pos.w[0] - 1;  // the loop adds one
  return nullptr;
}
QC_EVM_BODY const Error* jumpi(uint64_t& pc, const EVM& evm, S& s, Contract& c) {
  if (evm.abort.load(std::memory_order_relaxed) != 0) [[unlikely]] return abortStop(evm);
  const Word& pos = *s.Back(0);
  const Word& cond = *s.Back(1);
  s.drop();
  s.drop();
  if (!cond.IsZero()) {
    if (!c.validJumpdest(pos)) [[unlikely]] return &ErrInvalidJump;
    pc = pos.w[0] - 1;
  }
  return nullptr;
}

QC_EVM_BODY void pc(uint64_t pc, S& s) { s.push(Word(pc)); }
QC_EVM_BODY void msize(S& s, const Memory& mem) { s.push(Word(mem.Len())); }
QC_EVM_BODY void gas(S& s, uint64_t gas) { s.push(Word(gas)); }
QC_EVM_BODY void callValue(S& s, const Contract& c) { s.push(c.valueWord); }
QC_EVM_BODY void callDataSize(S& s, const Contract& c) { s.push(Word(c.Input.size())); }
QC_EVM_BODY void callDataLoad(S& s, const Contract& c) {
  Word& x = *s.peek();
  if (!x.IsUint64()) {
    x = Word();
    return;
  }
  const uint64_t off = x.w[0];
  const auto input = c.Input;
  if (off < input.size() && input.size() - off >= 32) {
    x = Word::FromBytes32(input.data() + off);
    return;
  }
  uint8_t buf[32] = {0};
  if (off < input.size()) std::memcpy(buf, input.data() + off, input.size() - off);
  x = Word::FromBytes32(buf);
}

// One limb of the low n bits set (n < 256): the limb from bit lo.
[[gnu::always_inline]] inline uint64_t lowBitsLimb(unsigned n, unsigned lo) {
  if (n >= lo + 64) return ~uint64_t(0);
  return n > lo ? (uint64_t(1) << (n - lo)) - 1 : 0;
}
// (1 << n) - 1, the low n bits set (n < 256).
[[gnu::always_inline]] inline Word lowBits(unsigned n) {
  return Word(lowBitsLimb(n, 0), lowBitsLimb(n, 64), lowBitsLimb(n, 128), lowBitsLimb(n, 192));
}
// The top ANDed with the low n bits, limb by limb (see limbwise).
QC_EVM_BODY void andLowBits(S& s, unsigned n) {
  Word& y = *s.Back(0);
  uint64_t a = y.w[0], b = y.w[1], c = y.w[2], d = y.w[3];
  asm("" : "+r"(a), "+r"(b), "+r"(c), "+r"(d));
  y.w[0] = a & lowBitsLimb(n, 0);
  y.w[1] = b & lowBitsLimb(n, 64);
  y.w[2] = c & lowBitsLimb(n, 128);
  y.w[3] = d & lowBitsLimb(n, 192);
}

#undef QC_EVM_BODY

}  // namespace body

// The set an opcode first appears in (QC_EVM_OPCODES' since column): a
// fork's set, or the EIP whose enabler adds it.
enum class OpSince : uint8_t {
  Frontier, Homestead, Byzantium, Constantinople, Eip1153, Eip1344, Eip1884, Eip3198, Eip3855
};
// How the interpreter's loop runs an opcode (QC_EVM_OPCODES' last column).
enum class OpLoop : uint8_t { Table, Alone, Op, Memory, Gas, Last };

// The list's columns that are constants, by byte: stack effect, the
// constant gas of the opcode's first set and how the loop runs it.
struct OpShape {
  int pops = 0, pushes = 0;
  uint64_t gas = 0;
  OpLoop loop = OpLoop::Table;
};
inline constexpr std::array<OpShape, 256> kOpShapes = {{
#define QC_EVM_OPCODE_SHAPE(NAME, BYTE, POPS, PUSHES, EXECUTE, GAS, DYNAMIC, MEMORY, SINCE, LOOP) \
  {POPS, PUSHES, GAS, OpLoop::LOOP},
#define QC_EVM_NO_OPCODE_SHAPE {},
    QC_EVM_OPCODES(QC_EVM_OPCODE_SHAPE, QC_EVM_NO_OPCODE_SHAPE)
#undef QC_EVM_OPCODE_SHAPE
#undef QC_EVM_NO_OPCODE_SHAPE
}};

// The list's row of an opcode as the jump tables take it (functions too;
// built on first use, then only read). Bytes without an opcode hold
// opUndefined from Frontier on.
struct OpRow {
  OpSince since = OpSince::Frontier;
  executionFunc execute = nullptr;
  gasFunc dynamicGas = nullptr;
  memorySizeFunc memorySize = nullptr;
};
const std::array<OpRow, 256>& opRows();
// Sets jt's entry of every opcode that first appears in set s from its row.
void addOperations(JumpTable& jt, OpSince s);

// Per opcode: the opcode itself where the table holds the function whose
// body the interpreter's loop runs inline (a row whose loop is not Table),
// with its standard stack bounds and gas functions; INVALID (run through
// the table) elsewhere.
std::array<uint8_t, 256> inlineOps(const JumpTable& jt);
// The constant gas of the operations with an inline body in every built-in
// set (EXP's is its table's: it always takes the general step).
constexpr uint64_t inlineConstantGas(int op) { return kOpShapes[op].gas; }
// Whether every operation that has an inline body runs it in inl (inlineOps
// of jt), charging inlineConstantGas: then the loop's fast form finds each
// entry from the opcode alone and charges those constants.
bool allInline(const JumpTable& jt, const std::array<uint8_t, 256>& inl);
// A built-in set's inlineOps and allInline, computed once at start-up.
struct InlineOps {
  std::array<uint8_t, 256> inl{};
  bool all = false;
};
// Those of jt when it is a fork's built-in set, nullptr for any other table.
const InlineOps* builtinInlineOps(const JumpTable& jt);

// PUSH2..PUSH32, DUP1..16, SWAP1..16, LOG0..4 of their size.
executionFunc makePush(uint64_t size, int pushByteSize);
executionFunc makeDup(int size);
executionFunc makeSwap(int size);
executionFunc makeLog(int size);
gasFunc makeGasLog(int n);

// Gas rules.
Error memoryGasCost(Memory& mem, uint64_t newMemSize, uint64_t& fee);
Error callGas(bool isEip150, uint64_t availableGas, uint64_t base, const Word& callCost, uint64_t& out);
QC_EVM_GAS(pureMemoryGascost);
extern const gasFunc gasCallDataCopy, gasCodeCopy, gasExtCodeCopy, gasReturnDataCopy;
extern const gasFunc gasMLoad, gasMStore, gasMStore8, gasReturn, gasRevert, gasCreate;
extern const gasFunc gasCallEIP2929, gasCallCodeEIP2929, gasDelegateCallEIP2929, gasStaticCallEIP2929;
extern const gasFunc gasSelfdestructEIP2929, gasSelfdestructEIP3529, gasSStoreEIP2929, gasSStoreEIP3529;
QC_EVM_GAS(gasKeccak256); QC_EVM_GAS(gasCreate2); QC_EVM_GAS(gasCreateEip3860); QC_EVM_GAS(gasCreate2Eip3860);
QC_EVM_GAS(gasExpFrontier); QC_EVM_GAS(gasExpEIP158); QC_EVM_GAS(gasSStore); QC_EVM_GAS(gasSStoreEIP2200);
QC_EVM_GAS(gasCall); QC_EVM_GAS(gasCallCode); QC_EVM_GAS(gasDelegateCall); QC_EVM_GAS(gasStaticCall);
QC_EVM_GAS(gasSelfdestruct); QC_EVM_GAS(gasSLoadEIP2929); QC_EVM_GAS(gasEip2929AccountCheck);
QC_EVM_GAS(gasExtCodeCopyEIP2929);

// Gas constants.
namespace gasp {
inline constexpr uint64_t MemoryGas = 3, QuadCoeffDiv = 512, CopyGas = 3, Keccak256WordGas = 6, InitCodeWordGas = 2;
inline constexpr uint64_t MaxInitCodeSize = 2 * 24576;
inline constexpr uint64_t ExpGas = 10, ExpByteFrontier = 10, ExpByteEIP158 = 50;
inline constexpr uint64_t CallValueTransferGas = 9000, CallNewAccountGas = 25000, CallStipend = 2300;
inline constexpr uint64_t SelfdestructGasEIP150 = 5000, SelfdestructRefundGas = 24000;
inline constexpr uint64_t CreateBySelfdestructGas = 25000;
inline constexpr uint64_t SstoreSentryGasEIP2200 = 2300;
inline constexpr uint64_t ColdAccountAccessCostEIP2929 = 2600, ColdSloadCostEIP2929 = 2100;
inline constexpr uint64_t WarmStorageReadCostEIP2929 = 100;
inline constexpr uint64_t LogGas = 375, LogTopicGas = 375, LogDataGas = 8;
inline constexpr uint64_t SstoreSetGas = 20000, SstoreResetGas = 5000, SstoreClearGas = 5000;
inline constexpr uint64_t SstoreRefundGas = 15000;
inline constexpr uint64_t NetSstoreNoopGas = 200, NetSstoreInitGas = 20000, NetSstoreCleanGas = 5000;
inline constexpr uint64_t NetSstoreDirtyGas = 200, NetSstoreClearRefund = 15000;
inline constexpr uint64_t NetSstoreResetRefund = 4800, NetSstoreResetClearRefund = 19800;
inline constexpr uint64_t SloadGasEIP2200 = 800, SstoreSetGasEIP2200 = 20000, SstoreResetGasEIP2200 = 5000;
inline constexpr uint64_t SstoreClearsScheduleRefundEIP2200 = 15000;
inline constexpr uint64_t SstoreClearsScheduleRefundEIP3529 = 5000 - 2100 + 1900;  // 4800
}  // namespace gasp

// The memory fee for growing mem to newMemSize (rounded up to words) and
// records the total charged; false for a size past 0x1FFFFFFFE0 (a gas
// overflow). Nothing for a size inside the memory.
[[gnu::always_inline]] inline bool memoryFee(Memory& mem, uint64_t newMemSize, uint64_t& fee) {
  fee = 0;
  if (newMemSize == 0) return true;
  if (newMemSize > 0x1FFFFFFFE0ull) [[unlikely]] return false;
  const uint64_t words = toWordSize(newMemSize);
  if (words * 32 > mem.Len()) {
    const uint64_t total = words * gasp::MemoryGas + words * words / gasp::QuadCoeffDiv;
    fee = total - mem.lastGasCost;
    mem.lastGasCost = total;
  }
  return true;
}

}  // namespace qc::vmengine::evmengine::evm::core::vm
