// Bodies of the arithmetic, comparison, bitwise, hashing, environment,
// memory, storage, flow, push, dup, swap, log, call, create, return and
// self-destruct operations.
#include <algorithm>
#include <cstring>
#include <tuple>

#include "vmengine/evmengine/evm/core/vm/instructions.h"

namespace qc::vmengine::evmengine::evm::core::vm {

using U = common::uint256::Int;

namespace {

// Carries out operations on one frame. Handlers take operands from scope.stack, work on memory,
// contract and state, and return an Error: an empty one lets the frame go on, errStopToken marks a
// normal end and others are failures. Prices come from the gas functions, which run beforehand;
// doCall relies on the callGasTemp they leave. Several results overwrite the top operand in place
// through peek. Long copies, hashes and nested frames also check the EVM's time limit. The tables
// map byte and topic counts to template instances, and inlineOps tells the interpreter loop which
// jump table entries it may run itself.
inline uint64_t low64(const Word& w) { return w.w[0]; }
// The value, or 2^64-1 when it does not fit in 64 bits.
inline uint64_t sat64(const Word& w) { return w.IsUint64() ? w.w[0] : UINT64_MAX; }

// Writes length bytes of src from srcOff (past the end: zero bytes) to memory at memOff.
inline void copyPadded(Memory& mem, uint64_t memOff, std::span<const uint8_t> src, uint64_t srcOff,
                       uint64_t length) {
  // A zero length must pass with any offset, even one beyond memory, so it returns before the
  // bounds check.
  if (length == 0) return;
  auto st = mem.Data();
  // Subtracting from the size avoids the wrap that memOff + length could have.
  if (memOff > st.size() || length > st.size() - memOff) {
    mem.Set(memOff, length, {});  // reports the fault
    return;
  }
  uint8_t* dst = st.data() + memOff;
  // Clamping keeps start inside src. With 10 source bytes, srcOff 8 and length 5, start is 8,
  // avail is 2 and the last 3 bytes become zero; an offset past the end gives zeros alone.
  uint64_t start = std::min<uint64_t>(srcOff, src.size());
  uint64_t avail = std::min<uint64_t>(src.size() - start, length);
  if (avail) std::memmove(dst, src.data() + start, avail);
  if (avail < length) std::memset(dst + avail, 0, length - avail);
}

inline Word bigWord(const BigInt& v) { return AmountWordU256(v); }

inline void countRead(EVMInterpreter& in) { in.evm().State().IncAccessReadCount(); }

// An operation's work of `bytes` under the EVM's time limit: the error that
// ends the frame once the limit has passed, else none.
inline Error worked(EVMInterpreter& in, uint64_t bytes) {
  return in.evm().OverTime(bytes) ? ErrExecutionTimeout : Error();
}

}  // namespace

QC_EVM_OP(opStop) { return errStopToken; }

// Wraps a body that needs the stack alone and reports no error in the table's handler signature.
#define QC_EVM_BODYOP(name, fn) \
  QC_EVM_OP(name) {             \
    body::fn(*scope.stack);     \
    return {};                  \
  }
QC_EVM_BODYOP(opAdd, add)
QC_EVM_BODYOP(opSub, sub)
QC_EVM_BODYOP(opMul, mul)
QC_EVM_BODYOP(opDiv, div)
QC_EVM_BODYOP(opSdiv, sdiv)
QC_EVM_BODYOP(opMod, mod)
QC_EVM_BODYOP(opSmod, smod)
QC_EVM_BODYOP(opExp, exp)
QC_EVM_BODYOP(opSignExtend, signExtend)
QC_EVM_BODYOP(opLt, lt)
QC_EVM_BODYOP(opGt, gt)
QC_EVM_BODYOP(opSlt, slt)
QC_EVM_BODYOP(opSgt, sgt)
QC_EVM_BODYOP(opEq, eq)
QC_EVM_BODYOP(opAnd, bitAnd)
QC_EVM_BODYOP(opOr, bitOr)
QC_EVM_BODYOP(opXor, bitXor)
QC_EVM_BODYOP(opByte, byte)
QC_EVM_BODYOP(opNot, bitNot)
QC_EVM_BODYOP(opIszero, iszero)
QC_EVM_BODYOP(opAddmod, addmod)
QC_EVM_BODYOP(opMulmod, mulmod)
QC_EVM_BODYOP(opSHL, shl)
QC_EVM_BODYOP(opSHR, shr)
QC_EVM_BODYOP(opSAR, sar)
#undef QC_EVM_BODYOP

QC_EVM_OP(opKeccak256) {
  Word offset = scope.stack->pop();
  Word* size = scope.stack->peek();
  auto data = scope.memory->GetPtr(low64(offset), low64(*size));
  EVM& evm = in.evm();
  if (!evm.HashTimed(in.Hasher(), data, in.hasherBuf)) return ErrExecutionTimeout;
  // The preimage is filed under the hash, so hasherBuf must be filled first.
  if (evm.Cfg.EnablePreimageRecording) evm.State().AddPreimage(in.hasherBuf, data);
  *size = HashWord(in.hasherBuf);
  return {};
}

QC_EVM_OP(opAddress) {
  scope.stack->push(AddressWord(scope.contract->Address_()));
  return {};
}

QC_EVM_OP(opBalance) {
  Word* slot = scope.stack->peek();
  Address address = Bytes24(*slot);
  EVM& evm = in.evm();
  // The balance hook takes precedence; if it is unset or fails, the state database answers.
  if (evm.Context.GetBalance) {
    auto r = evm.Context.GetBalance(evm.State(), address);
    if (r.ok()) {
      *slot = bigWord(*r);
      return {};
    }
  }
  *slot = bigWord(evm.State().GetBalance(address));
  return {};
}

QC_EVM_OP(opOrigin) {
  scope.stack->push(AddressWord(in.evm().TxCtx.Origin));
  return {};
}
QC_EVM_OP(opCaller) {
  scope.stack->push(AddressWord(scope.contract->Caller()));
  return {};
}
QC_EVM_OP(opCallValue) {
  body::callValue(*scope.stack, *scope.contract);
  return {};
}

QC_EVM_OP(opCallDataLoad) {
  body::callDataLoad(*scope.stack, *scope.contract);
  return {};
}
QC_EVM_OP(opCallDataSize) {
  body::callDataSize(*scope.stack, *scope.contract);
  return {};
}
QC_EVM_OP(opCallDataCopy) {
  Word memOffset = scope.stack->pop();
  Word dataOffset = scope.stack->pop();
  Word length = scope.stack->pop();
  // The source offset saturates while the memory offset is cut: cutting a source offset of 2^64
  // would give 0 and copy real input where zeros are due.
  copyPadded(*scope.memory, low64(memOffset), scope.contract->Input, sat64(dataOffset), low64(length));
  return worked(in, low64(length));
}
QC_EVM_OP(opReturnDataSize) {
  scope.stack->push(Word(in.returnData.size()));
  return {};
}
QC_EVM_OP(opReturnDataCopy) {
  Word memOffset = scope.stack->pop();
  Word dataOffset = scope.stack->pop();
  Word length = scope.stack->pop();
  if (!dataOffset.IsUint64()) return ErrReturnDataOutOfBounds;
  // Return data is not zero-padded, so the whole range must exist. With 32 bytes held, offset 16
  // and length 17 end at 33 and fail; so does offset 33 with length 0.
  auto [end, overflow] = U::AddOverflow(dataOffset, length);
  if (overflow || !end.IsUint64() || in.returnData.size() < end.w[0]) return ErrReturnDataOutOfBounds;
  uint64_t off = dataOffset.w[0];
  scope.memory->Set(low64(memOffset), low64(length),
                    std::span<const uint8_t>(in.returnData).subspan(off, end.w[0] - off));
  return worked(in, low64(length));
}
QC_EVM_OP(opExtCodeSize) {
  Word* slot = scope.stack->peek();
  *slot = Word(static_cast<uint64_t>(in.evm().State().GetCodeSize(Bytes24(*slot))));
  return {};
}
QC_EVM_OP(opCodeSize) {
  scope.stack->push(Word(scope.contract->Code.size()));
  return {};
}
QC_EVM_OP(opCodeCopy) {
  Word memOffset = scope.stack->pop();
  Word codeOffset = scope.stack->pop();
  Word length = scope.stack->pop();
  copyPadded(*scope.memory, low64(memOffset), scope.contract->Code, sat64(codeOffset), low64(length));
  return worked(in, low64(length));
}
QC_EVM_OP(opExtCodeCopy) {
  Word a = scope.stack->pop();
  Word memOffset = scope.stack->pop();
  Word codeOffset = scope.stack->pop();
  Word length = scope.stack->pop();
  if (low64(length) == 0) return {};
  auto code = in.evm().State().GetCode(Bytes24(a));
  copyPadded(*scope.memory, low64(memOffset), code, sat64(codeOffset), low64(length));
  return worked(in, low64(length));
}
QC_EVM_OP(opExtCodeHash) {
  Word* slot = scope.stack->peek();
  Address address = Bytes24(*slot);
  StateDB& st = in.evm().State();
  // An empty account yields zero, not the hash of empty code.
  if (st.Empty(address)) {
    *slot = Word();
  } else {
    *slot = HashWord(st.GetCodeHash(address));
  }
  st.IncAccessReadCount();
  return {};
}
QC_EVM_OP(opGasprice) {
  scope.stack->push(bigWord(in.evm().TxCtx.GasPrice));
  return {};
}
QC_EVM_OP(opBlockhash) {
  Word* num = scope.stack->peek();
  if (!num->IsUint64()) {
    *num = Word();
    return {};
  }
  EVM& evm = in.evm();
  uint64_t n = num->w[0];
  uint64_t upper = common::math::BigLow64(evm.Context.BlockNumber);
  // The window is the 256 blocks before the current one. In block 1000, n from 744 to 999 is
  // looked up; 1000 itself and 743 give zero. Up to block 256 the window starts at 0.
  uint64_t lower = upper > 256 ? upper - 256 : 0;
  if (n >= lower && n < upper && evm.Context.GetHash) {
    *num = HashWord(evm.Context.GetHash(n));
  } else {
    *num = Word();
  }
  countRead(in);
  return {};
}
QC_EVM_OP(opCoinbase) {
  scope.stack->push(AddressWord(in.evm().Context.Coinbase));
  return {};
}
QC_EVM_OP(opTimestamp) {
  scope.stack->push(Word(in.evm().Context.Time));
  countRead(in);
  return {};
}
QC_EVM_OP(opNumber) {
  scope.stack->push(bigWord(in.evm().Context.BlockNumber));
  countRead(in);
  return {};
}
QC_EVM_OP(opDifficulty) {
  scope.stack->push(bigWord(in.evm().Context.Difficulty));
  countRead(in);
  return {};
}
QC_EVM_OP(opRandom) {
  const EVM& evm = in.evm();
  // Without a Random value the word comes from block data every runner
  // holds alike (the difficulty), never from a local random source.
  scope.stack->push(evm.Context.Random ? HashWord(*evm.Context.Random) : bigWord(evm.Context.Difficulty));
  countRead(in);
  return {};
}
QC_EVM_OP(opGasLimit) {
  scope.stack->push(Word(in.evm().Context.GasLimit));
  return {};
}

QC_EVM_OP(opPop) {
  body::pop(*scope.stack);
  return {};
}
QC_EVM_OP(opMload) {
  body::mload(*scope.stack, *scope.memory);
  return {};
}
QC_EVM_OP(opMstore) {
  body::mstore(*scope.stack, *scope.memory);
  return {};
}
QC_EVM_OP(opMstore8) {
  body::mstore8(*scope.stack, *scope.memory);
  return {};
}
QC_EVM_OP(opSload) {
  Word* loc = scope.stack->peek();
  StateDB& st = in.evm().State();
  *loc = HashWord(st.GetState(scope.contract->Address_(), WordHash(*loc)));
  st.IncAccessReadCount();
  return {};
}
QC_EVM_OP(opSstore) {
  // Refused before any pop, so a read-only frame changes neither stack nor state.
  if (in.readOnly) return ErrWriteProtection;
  Word loc = scope.stack->pop();
  Word val = scope.stack->pop();
  StateDB& st = in.evm().State();
  // The SSTORE gas functions compare the slot's present value with the new one, so pricing has to
  // be done before this write.
  st.SetState(scope.contract->Address_(), WordHash(loc), WordHash(val));
  st.IncAccessWriteCount();
  return {};
}
QC_EVM_OP(opJump) {
  if (const Error* e = body::jump(pc, in.evm(), *scope.stack, *scope.contract)) return *e;
  return {};
}
QC_EVM_OP(opJumpi) {
  if (const Error* e = body::jumpi(pc, in.evm(), *scope.stack, *scope.contract)) return *e;
  return {};
}
QC_EVM_OP(opJumpdest) { return {}; }
QC_EVM_OP(opPc) {
  body::pc(pc, *scope.stack);
  return {};
}
QC_EVM_OP(opMsize) {
  body::msize(*scope.stack, *scope.memory);
  return {};
}
QC_EVM_OP(opGas) {
  body::gas(*scope.stack, scope.contract->Gas);
  return {};
}
QC_EVM_OP(opPush1) {
  body::push<1>(pc, *scope.stack, scope.contract->Code);
  return {};
}

namespace {

template <int N>
QC_EVM_OP(opPushN) {
  body::push<N>(pc, *scope.stack, scope.contract->Code);
  return {};
}

template <int N>
QC_EVM_OP(opDupN) {
  body::dup<N>(*scope.stack);
  return {};
}

template <int N>
QC_EVM_OP(opSwapN) {
  body::swap<N>(*scope.stack);
  return {};
}

template <int N>
QC_EVM_OP(opLogN) {
  if (in.readOnly) return ErrWriteProtection;
  Stack& st = *scope.stack;
  Word mStart = st.pop();
  Word mSize = st.pop();
  EVM& evm = in.evm();
  if (!evm.keepLogs) {
    // The topics still have to leave the stack, so its depth is the same whether or not logs are
    // kept.
    for (int i = 0; i < N; ++i) st.drop();
    return {};
  }
  auto log = std::make_shared<types::Log>();
  log->Topics.resize(N);
  // Popping from the top fills the topics in order, so the first popped is topic 0.
  for (int i = 0; i < N; ++i) log->Topics[i] = WordHash(st.pop());
  log->Address_ = scope.contract->Address_();
  // The log outlives the frame, so it needs its own copy of the memory.
  log->Data = scope.memory->GetCopy(low64(mStart), low64(mSize));
  log->BlockNumber = common::math::BigLow64(evm.Context.BlockNumber);
  evm.State().AddLog(std::move(log));
  return worked(in, low64(mSize));
}

template <int N>
QC_EVM_GAS(gasLogN) {
  // Operand 1 is the data size, the one opLogN pops second. It must fit in 64 bits because the
  // data charge below uses the low limb alone.
  const Word& requestedSize = *stack.Back(1);
  if (!requestedSize.IsUint64()) return ErrGasUintOverflow;
  uint64_t g;
  if (Error e = memoryGasCost(mem, memorySize, g)) return e;
  // Unsigned addition wraps on overflow, so a sum below g reveals it; g then keeps its value and
  // the caller reports the error.
  auto add = [&](uint64_t x) {
    uint64_t s = g + x;
    if (s < g) return false;
    g = s;
    return true;
  };
  if (!add(gasp::LogGas)) return ErrGasUintOverflow;
  if (!add(N * gasp::LogTopicGas)) return ErrGasUintOverflow;
  // Data is priced by the byte, not by the word as copies and hashes are.
  auto m = common::math::SafeMul(requestedSize.w[0], gasp::LogDataGas);
  if (m.overflow) return ErrGasUintOverflow;
  if (!add(m.value)) return ErrGasUintOverflow;
  gas = g;
  return {};
}

template <size_t... I>
constexpr std::array<executionFunc, sizeof...(I)> pushTable(std::index_sequence<I...>) {
  return {&opPushN<int(I) + 1>...};
}
template <size_t... I>
constexpr std::array<executionFunc, sizeof...(I)> dupTable(std::index_sequence<I...>) {
  return {&opDupN<int(I) + 1>...};
}
template <size_t... I>
constexpr std::array<executionFunc, sizeof...(I)> swapTable(std::index_sequence<I...>) {
  return {&opSwapN<int(I) + 1>...};
}

constexpr auto kPush = pushTable(std::make_index_sequence<32>());
constexpr auto kDup = dupTable(std::make_index_sequence<16>());
constexpr auto kSwap = swapTable(std::make_index_sequence<16>());
// Indexed by the topic count itself, since a log may have none.
constexpr executionFunc kLog[5] = {&opLogN<0>, &opLogN<1>, &opLogN<2>, &opLogN<3>, &opLogN<4>};
constexpr gasFunc kGasLog[5] = {&gasLogN<0>, &gasLogN<1>, &gasLogN<2>, &gasLogN<3>, &gasLogN<4>};

}  // namespace

// Entry i is i when the interpreter loop may run opcode i itself, and INVALID when it must go
// through the jump table. An ADD entry given a dynamic gas function, for example, yields INVALID.
std::array<uint8_t, 256> inlineOps(const JumpTable& jt) {
  const std::array<OpRow, 256>& rows = opRows();
  std::array<uint8_t, 256> r;
  for (int i = 0; i < 256; ++i) {
    const OpShape& k = kOpShapes[i];
    const OpRow& b = rows[i];
    const operation& o = jt[i];
    // The loop checks the standard stack bounds of an inline operation and
    // charges only its constant gas (EXP aside), so an entry that differs
    // runs through the table. It skips the memory gas of the memory
    // operations inside the current memory: only with their standard gas
    // and size functions.
    const bool gasFunctions = k.loop == OpLoop::Memory
                                  ? o.dynamicGas == b.dynamicGas && o.memorySize == b.memorySize
                                  : (!o.dynamicGas && !o.memorySize) || i == EXP;
    // Comparing the execute pointer catches a replaced body, and the rebuilt stack bounds catch
    // changed limits; one difference is enough to lose inline status.
    const bool standard = k.loop != OpLoop::Table && o.execute == b.execute &&
                          o.minStack == minStack(k.pops, k.pushes) && o.maxStack == maxStack(k.pops, k.pushes) &&
                          gasFunctions;
    r[i] = standard ? uint8_t(i) : uint8_t(INVALID);
  }
  return r;
}

// Stricter than inlineOps: the constant gas must match too, with EXP exempt from that comparison.
// Opcodes the loop leaves to the table are skipped and do not affect the result.
bool allInline(const JumpTable& jt, const std::array<uint8_t, 256>& inl) {
  for (int i = 0; i < 256; ++i) {
    if (kOpShapes[i].loop == OpLoop::Table) continue;
    if (inl[i] != i || (i != EXP && jt[i].constantGas != inlineConstantGas(i))) return false;
  }
  return true;
}

// pushByteSize must be 1 to 32, as the index is not checked; PUSH0 has its own opPush0.
executionFunc makePush(uint64_t size, int pushByteSize) {
  (void)size;
  return kPush[pushByteSize - 1];
}
executionFunc makeDup(int size) { return kDup[size - 1]; }
executionFunc makeSwap(int size) { return kSwap[size - 1]; }
executionFunc makeLog(int size) { return kLog[size]; }
gasFunc makeGasLog(int n) { return kGasLog[n]; }

namespace {
inline BigInt wordValue(const Word& v) { return v.IsZero() ? BigInt(0) : v.ToBig(); }

// The init code of a CREATE or CREATE2 into code: a copy of the memory
// [offset, offset + size) with room for its padding (PadCode then moves it
// as it is), made in slices of TimePollWork bytes that count as work under
// the time limit; false once the limit has passed.
bool initCode(EVM& evm, const Memory& mem, uint64_t offset, uint64_t size, Bytes& code) {
  const auto src = mem.GetPtr(offset, size);
  code.reserve(src.size() + kCodePadding);
  for (size_t at = 0; at < src.size(); at += TimePollWork) {
    const auto slice = src.subspan(at, std::min<size_t>(TimePollWork, src.size() - at));
    // The limit is checked before each slice is copied, so a passed limit can leave code partly
    // filled and the caller must drop it. A size of 0 skips the loop and gives empty code.
    if (evm.OverTime(slice.size())) return false;
    code.insert(code.end(), slice.begin(), slice.end());
  }
  return true;
}
}  // namespace

QC_EVM_OP(opCreate) {
  if (in.readOnly) return ErrWriteProtection;
  EVM& evm = in.evm();
  Contract& c = *scope.contract;
  Word value = scope.stack->pop();
  Word offset = scope.stack->pop();
  Word size = scope.stack->pop();
  Bytes input;
  if (!initCode(evm, *scope.memory, low64(offset), low64(size), input)) return ErrExecutionTimeout;
  uint64_t gas = c.Gas;
  // Keeps 1/64 back under EIP-150: of 6400 gas the new contract gets 6300. The amount is deducted
  // first, and whatever is left over is added back after Create.
  if (evm.ChainRules().IsEIP150) gas -= gas / 64;
  c.UseGas(gas);
  CreateResult res = evm.Create(c, std::move(input), gas, wordValue(value));
  Word* out = nullptr;
  scope.stack->push(Word());
  out = scope.stack->peek();
  // Running out of gas for storing the code is a failure from Homestead on; before it the address
  // is still pushed. Other errors push zero under both rules.
  if (evm.ChainRules().IsHomestead && IsErr(res.err, ErrCodeStoreOutOfGas)) {
    *out = Word();
  } else if (res.err && !IsErr(res.err, ErrCodeStoreOutOfGas)) {
    *out = Word();
  } else {
    *out = AddressWord(res.contractAddr);
  }
  c.Gas += res.leftOverGas;
  // A created contract's code is not return data, so the buffer is filled on a revert alone and
  // cleared otherwise.
  if (IsErr(res.err, ErrExecutionReverted)) {
    in.returnData = std::move(res.ret);
  } else {
    in.returnData.clear();
  }
  return evm.OverTimeAtFrame() ? ErrExecutionTimeout : Error();
}

// Differs from opCreate in three ways: a fourth operand, the salt; the 63/64 rule without a fork
// check; and zero pushed on any error, a code-store failure included.
QC_EVM_OP(opCreate2) {
  if (in.readOnly) return ErrWriteProtection;
  EVM& evm = in.evm();
  Contract& c = *scope.contract;
  Word endowment = scope.stack->pop();
  Word offset = scope.stack->pop();
  Word size = scope.stack->pop();
  Word salt = scope.stack->pop();
  Bytes input;
  if (!initCode(evm, *scope.memory, low64(offset), low64(size), input)) return ErrExecutionTimeout;
  uint64_t gas = c.Gas;
  gas -= gas / 64;
  c.UseGas(gas);
  CreateResult res = evm.Create2(c, std::move(input), gas, wordValue(endowment), salt);
  scope.stack->push(res.err ? Word() : AddressWord(res.contractAddr));
  c.Gas += res.leftOverGas;
  if (IsErr(res.err, ErrExecutionReverted)) {
    in.returnData = std::move(res.ret);
  } else {
    in.returnData.clear();
  }
  return evm.OverTimeAtFrame() ? ErrExecutionTimeout : Error();
}

namespace {

// Chosen at compile time, so that doCall pops a value operand just for Call and CallCode.
enum class CallKind { Call, CallCode, Delegate, Static };

template <CallKind K>
Error doCall(EVMInterpreter& in, ScopeContext& scope) {
  EVM& evm = in.evm();
  Stack& st = *scope.stack;
  Contract& c = *scope.contract;
  st.pop();  // the requested gas; the callee gets callGasTemp
  // Has to be read before the nested frame runs, because calls priced in that frame overwrite
  // callGasTemp.
  uint64_t gas = evm.callGasTemp;
  Word addr = st.pop();
  Word value;
  if constexpr (K == CallKind::Call || K == CallKind::CallCode) value = st.pop();
  Word inOffset = st.pop();
  Word inSize = st.pop();
  Word retOffset = st.pop();
  Word retSize = st.pop();
  Address toAddr = Bytes24(addr);
  // A view into the caller's memory, not a copy; the result is written to memory after the callee
  // has returned.
  auto args = scope.memory->GetPtr(low64(inOffset), low64(inSize));
  if constexpr (K == CallKind::Call) {
    if (in.readOnly && !value.IsZero()) return ErrWriteProtection;
  }
  CallResult res;
  // Three buffers rotate so that their storage can be reused: the spare one receives this result,
  // the result becomes returnData, and the old returnData becomes the spare.
  res.ret.swap(in.spareReturn);
  if constexpr (K == CallKind::Call || K == CallKind::CallCode) {
    // The stipend is added after pricing, so the caller is not charged for it, and the unused part
    // flows back through leftOverGas. A value of 1 to an account without code thus returns the
    // full 2300.
    if (!value.IsZero()) gas += gasp::CallStipend;
    static const BigInt zero(0);
    BigInt nonZero;  // a zero value is not copied
    const BigInt& bigVal = value.IsZero() ? zero : (nonZero = value.ToBig());
    if constexpr (K == CallKind::Call) {
      evm.CallInto(c, toAddr, args, gas, bigVal, res);
    } else {
      evm.CallCodeInto(c, toAddr, args, gas, bigVal, res);
    }
  } else if constexpr (K == CallKind::Delegate) {
    evm.DelegateCallInto(c, toAddr, args, gas, res);
  } else {
    evm.StaticCallInto(c, toAddr, args, gas, res);
  }
  st.push(Word(res.err ? 0 : 1));
  // Output reaches memory on success and on revert; after other failures the memory is left as it
  // was.
  if ((!res.err || IsErr(res.err, ErrExecutionReverted)) && !retSize.IsZero()) {
    scope.memory->Set(low64(retOffset), low64(retSize), res.ret);
  }
  // The forwarded gas was charged in full by the gas function, so the unused part is returned
  // here.
  c.Gas += res.leftOverGas;
  in.returnData.swap(res.ret);
  in.spareReturn.swap(res.ret);
  // The return is a look at the clock under a time limit: a callee that
  // stopped for it ends its caller too.
  return evm.OverTimeAtFrame() ? ErrExecutionTimeout : Error();
}

}  // namespace

QC_EVM_OP(opCall) { return doCall<CallKind::Call>(in, scope); }
QC_EVM_OP(opCallCode) { return doCall<CallKind::CallCode>(in, scope); }
QC_EVM_OP(opDelegateCall) { return doCall<CallKind::Delegate>(in, scope); }
QC_EVM_OP(opStaticCall) { return doCall<CallKind::Static>(in, scope); }

QC_EVM_OP(opReturn) {
  Word offset = scope.stack->pop();
  Word size = scope.stack->pop();
  auto data = scope.memory->GetPtr(low64(offset), low64(size));
  ret.assign(data.begin(), data.end());
  return errStopToken;
}
QC_EVM_OP(opRevert) {
  Word offset = scope.stack->pop();
  Word size = scope.stack->pop();
  auto data = scope.memory->GetPtr(low64(offset), low64(size));
  ret.assign(data.begin(), data.end());
  in.returnData = ret;
  return ErrExecutionReverted;
}
QC_EVM_OP(opUndefined) { return ErrInvalidOpCode(scope.contract->GetOp(pc)); }

QC_EVM_OP(opSelfdestruct) {
  if (in.readOnly) return ErrWriteProtection;
  EVM& evm = in.evm();
  StateDB& st = evm.State();
  Word beneficiary = scope.stack->pop();
  Address to = Bytes24(beneficiary);
  Address self = scope.contract->Address_();
  // Native coin moves through the same hook as a value transfer, so no coin
  // stays behind on the destroyed account. The amount is the native balance
  // the balance hook reports (the state database's balance without a hook).
  BigInt balance = st.GetBalance(self);
  if (evm.Context.GetBalance) {
    auto r = evm.Context.GetBalance(st, self);
    if (r.ok()) balance = *r;
  }
  // Runs before Suicide marks the account; with a zero balance or no transfer hook, nothing moves.
  if (common::math::Sign(balance) > 0 && evm.Context.Transfer) {
    evm.Context.Transfer(st, self, to, balance);
  }
  // The gas functions read this mark through HasSuicided, so that a contract earns the refund
  // once.
  st.Suicide(self);
  if (evm.Cfg.Debug && evm.Cfg.Tracer) {
    evm.Cfg.Tracer->CaptureEnter(SELFDESTRUCT, self, to, {}, 0, balance);
    evm.Cfg.Tracer->CaptureExit({}, 0, {});
  }
  st.IncAccessReadCount();
  st.IncAccessWriteCount();
  return errStopToken;
}

// Enabler-installed operations.
QC_EVM_OP(opSelfBalance) {
  EVM& evm = in.evm();
  Address self = scope.contract->Address_();
  // Same order as opBalance: hook first, state database when it is unset or fails.
  if (evm.Context.GetBalance) {
    auto r = evm.Context.GetBalance(evm.State(), self);
    if (r.ok()) {
      scope.stack->push(bigWord(*r));
      return {};
    }
  }
  scope.stack->push(bigWord(evm.State().GetBalance(self)));
  return {};
}
QC_EVM_OP(opChainID) {
  const auto* cfg = in.evm().chainConfig;
  // Without a chain configuration or a chain ID the result is zero, not an error.
  scope.stack->push(cfg && cfg->ChainID ? bigWord(*cfg->ChainID) : Word());
  return {};
}
QC_EVM_OP(opBaseFee) {
  const auto& bf = in.evm().Context.BaseFee;
  scope.stack->push(bf ? bigWord(*bf) : Word());
  return {};
}
QC_EVM_OP(opPush0) {
  scope.stack->push(Word());
  return {};
}
QC_EVM_OP(opTload) {
  Word* loc = scope.stack->peek();
  *loc = HashWord(in.evm().State().GetTransientState(scope.contract->Address_(), WordHash(*loc)));
  return {};
}
QC_EVM_OP(opTstore) {
  // Transient writes are refused in a read-only frame, as storage writes are.
  if (in.readOnly) return ErrWriteProtection;
  Word loc = scope.stack->pop();
  Word val = scope.stack->pop();
  in.evm().State().SetTransientState(scope.contract->Address_(), WordHash(loc), WordHash(val));
  return {};
}

}  // namespace qc::vmengine::evmengine::evm::core::vm
