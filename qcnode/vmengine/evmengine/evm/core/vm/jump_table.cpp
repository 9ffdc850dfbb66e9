// The instruction sets of the forks, Frontier to Shanghai. Each is the
// previous fork's set with its changes; every table owns its records, and
// all are built once, on first use, then only read.
#include "util/assert/assert.h"
#include "vmengine/evmengine/evm/core/vm/instructions.h"

namespace qc::vmengine::evmengine::evm::core::vm {

namespace {

operation mk(executionFunc ex, uint64_t constGas, int pops, int pushes, gasFunc dyn = nullptr,
             memorySizeFunc mem = nullptr) {
  operation o;
  o.execute = ex;
  o.constantGas = constGas;
  o.minStack = minStack(pops, pushes);
  o.maxStack = maxStack(pops, pushes);
  o.dynamicGas = dyn;
  o.memorySize = mem;
  return o;
}

}  // namespace

JumpTable validate(JumpTable jt) {
  for (int i = 0; i < 256; ++i) {
    const operation& op = jt[i];
    if (!op.execute) {
      util::assert::Should(false, "op %#x is not set", i);
      continue;
    }
    if (op.memorySize && !op.dynamicGas) {
      util::assert::Should(false, "op %v has dynamic memory but not dynamic gas", String(OpCode(i)));
    }
  }
  return jt;
}

JumpTable newFrontierInstructionSet() {
  JumpTable t{};
  t[STOP] = mk(opStop, 0, 0, 0);
  t[ADD] = mk(opAdd, 3, 2, 1);
  t[MUL] = mk(opMul, 5, 2, 1);
  t[SUB] = mk(opSub, 3, 2, 1);
  t[DIV] = mk(opDiv, 5, 2, 1);
  t[SDIV] = mk(opSdiv, 5, 2, 1);
  t[MOD] = mk(opMod, 5, 2, 1);
  t[SMOD] = mk(opSmod, 5, 2, 1);
  t[ADDMOD] = mk(opAddmod, 8, 3, 1);
  t[MULMOD] = mk(opMulmod, 8, 3, 1);
  t[EXP] = mk(opExp, 0, 2, 1, gasExpFrontier);
  t[SIGNEXTEND] = mk(opSignExtend, 5, 2, 1);
  t[LT] = mk(opLt, 3, 2, 1);
  t[GT] = mk(opGt, 3, 2, 1);
  t[SLT] = mk(opSlt, 3, 2, 1);
  t[SGT] = mk(opSgt, 3, 2, 1);
  t[EQ] = mk(opEq, 3, 2, 1);
  t[ISZERO] = mk(opIszero, 3, 1, 1);
  t[AND] = mk(opAnd, 3, 2, 1);
  t[XOR] = mk(opXor, 3, 2, 1);
  t[OR] = mk(opOr, 3, 2, 1);
  t[NOT] = mk(opNot, 3, 1, 1);
  t[BYTE] = mk(opByte, 3, 2, 1);
  t[KECCAK256] = mk(opKeccak256, 30, 2, 1, gasKeccak256, memoryKeccak256);
  t[ADDRESS] = mk(opAddress, 2, 0, 1);
  t[BALANCE] = mk(opBalance, 20, 1, 1);
  t[ORIGIN] = mk(opOrigin, 2, 0, 1);
  t[CALLER] = mk(opCaller, 2, 0, 1);
  t[CALLVALUE] = mk(opCallValue, 2, 0, 1);
  t[CALLDATALOAD] = mk(opCallDataLoad, 3, 1, 1);
  t[CALLDATASIZE] = mk(opCallDataSize, 2, 0, 1);
  t[CALLDATACOPY] = mk(opCallDataCopy, 3, 3, 0, gasCallDataCopy, memoryCallDataCopy);
  t[CODESIZE] = mk(opCodeSize, 2, 0, 1);
  t[CODECOPY] = mk(opCodeCopy, 3, 3, 0, gasCodeCopy, memoryCodeCopy);
  t[GASPRICE] = mk(opGasprice, 2, 0, 1);
  t[EXTCODESIZE] = mk(opExtCodeSize, 20, 1, 1);
  t[EXTCODECOPY] = mk(opExtCodeCopy, 20, 4, 0, gasExtCodeCopy, memoryExtCodeCopy);
  t[BLOCKHASH] = mk(opBlockhash, 20, 1, 1);
  t[COINBASE] = mk(opCoinbase, 2, 0, 1);
  t[TIMESTAMP] = mk(opTimestamp, 2, 0, 1);
  t[NUMBER] = mk(opNumber, 2, 0, 1);
  t[DIFFICULTY] = mk(opDifficulty, 2, 0, 1);
  t[GASLIMIT] = mk(opGasLimit, 2, 0, 1);
  t[POP] = mk(opPop, 2, 1, 0);
  t[MLOAD] = mk(opMload, 3, 1, 1, gasMLoad, memoryMLoad);
  t[MSTORE] = mk(opMstore, 3, 2, 0, gasMStore, memoryMStore);
  t[MSTORE8] = mk(opMstore8, 3, 2, 0, gasMStore8, memoryMStore8);
  t[SLOAD] = mk(opSload, 50, 1, 1);
  t[SSTORE] = mk(opSstore, 0, 2, 0, gasSStore);
  t[JUMP] = mk(opJump, 8, 1, 0);
  t[JUMPI] = mk(opJumpi, 10, 2, 0);
  t[PC] = mk(opPc, 2, 0, 1);
  t[MSIZE] = mk(opMsize, 2, 0, 1);
  t[GAS] = mk(opGas, 2, 0, 1);
  t[JUMPDEST] = mk(opJumpdest, 1, 0, 0);
  t[PUSH1] = mk(opPush1, 3, 0, 1);
  for (int n = 2; n <= 32; ++n) t[PUSH1 + n - 1] = mk(makePush(n, n), 3, 0, 1);
  for (int n = 1; n <= 16; ++n) t[DUP1 + n - 1] = mk(makeDup(n), 3, n, n + 1);
  for (int n = 1; n <= 16; ++n) t[SWAP1 + n - 1] = mk(makeSwap(n), 3, n + 1, n + 1);
  for (int n = 0; n <= 4; ++n) t[LOG0 + n] = mk(makeLog(n), 0, n + 2, 0, makeGasLog(n), memoryLog);
  t[CREATE] = mk(opCreate, 32000, 3, 1, gasCreate, memoryCreate);
  t[CALL] = mk(opCall, 40, 7, 1, gasCall, memoryCall);
  t[CALLCODE] = mk(opCallCode, 40, 7, 1, gasCallCode, memoryCall);
  t[RETURN] = mk(opReturn, 0, 2, 0, gasReturn, memoryReturn);
  t[SELFDESTRUCT] = mk(opSelfdestruct, 0, 1, 0, gasSelfdestruct);
  // Token opcodes, in every fork.
  t[TSEND] = mk(opTokenSend, 2, 4, 0);
  t[TCREATE] = mk(opTokenCreate, 2, 2, 1);
  t[TGET] = mk(opTokenGet, 20, 1, 1);
  t[TPVSS] = mk(opTokenPVSS, 2, 2, 1);
  t[TADDRESS] = mk(opTokenAddress, 2, 0, 1);
  t[TVALUE] = mk(opTokenValue, 2, 0, 1);
  for (auto& op : t) {
    if (!op.execute) op = mk(opUndefined, 0, 0, 0);
  }
  return validate(t);
}

JumpTable newHomesteadInstructionSet() {
  JumpTable t = newFrontierInstructionSet();
  t[DELEGATECALL] = mk(opDelegateCall, 40, 6, 1, gasDelegateCall, memoryDelegateCall);
  return validate(t);
}

JumpTable newTangerineWhistleInstructionSet() {
  JumpTable t = newHomesteadInstructionSet();
  t[BALANCE].constantGas = 400;
  t[EXTCODESIZE].constantGas = 700;
  t[SLOAD].constantGas = 200;
  t[EXTCODECOPY].constantGas = 700;
  t[CALL].constantGas = 700;
  t[CALLCODE].constantGas = 700;
  t[DELEGATECALL].constantGas = 700;
  return validate(t);
}

JumpTable newSpuriousDragonInstructionSet() {
  JumpTable t = newTangerineWhistleInstructionSet();
  t[EXP].dynamicGas = gasExpEIP158;
  return validate(t);
}

JumpTable newByzantiumInstructionSet() {
  JumpTable t = newSpuriousDragonInstructionSet();
  t[STATICCALL] = mk(opStaticCall, 700, 6, 1, gasStaticCall, memoryStaticCall);
  t[RETURNDATASIZE] = mk(opReturnDataSize, 2, 0, 1);
  t[RETURNDATACOPY] = mk(opReturnDataCopy, 3, 3, 0, gasReturnDataCopy, memoryReturnDataCopy);
  t[REVERT] = mk(opRevert, 0, 2, 0, gasRevert, memoryRevert);
  return validate(t);
}

JumpTable newConstantinopleInstructionSet() {
  JumpTable t = newByzantiumInstructionSet();
  t[SHL] = mk(opSHL, 3, 2, 1);
  t[SHR] = mk(opSHR, 3, 2, 1);
  t[SAR] = mk(opSAR, 3, 2, 1);
  t[EXTCODEHASH] = mk(opExtCodeHash, 400, 1, 1);
  t[CREATE2] = mk(opCreate2, 32000, 4, 1, gasCreate2, memoryCreate2);
  return validate(t);
}

JumpTable newIstanbulInstructionSet() {
  JumpTable t = newConstantinopleInstructionSet();
  EnableEIP(1344, t);
  EnableEIP(1884, t);
  EnableEIP(2200, t);
  return validate(t);
}

JumpTable newBerlinInstructionSet() {
  JumpTable t = newIstanbulInstructionSet();
  EnableEIP(2929, t);
  return validate(t);
}

JumpTable newLondonInstructionSet() {
  JumpTable t = newBerlinInstructionSet();
  EnableEIP(3529, t);
  EnableEIP(3198, t);
  return validate(t);
}

JumpTable newMergeInstructionSet() {
  JumpTable t = newLondonInstructionSet();
  t[PREVRANDAO] = mk(opRandom, 2, 0, 1);
  return validate(t);
}

JumpTable newShanghaiInstructionSet() {
  JumpTable t = newMergeInstructionSet();
  EnableEIP(3855, t);
  EnableEIP(3860, t);
  return validate(t);
}

namespace {
struct Sets {
  JumpTable frontier = newFrontierInstructionSet();
  JumpTable homestead = newHomesteadInstructionSet();
  JumpTable tangerine = newTangerineWhistleInstructionSet();
  JumpTable spurious = newSpuriousDragonInstructionSet();
  JumpTable byzantium = newByzantiumInstructionSet();
  JumpTable constantinople = newConstantinopleInstructionSet();
  JumpTable istanbul = newIstanbulInstructionSet();
  JumpTable berlin = newBerlinInstructionSet();
  JumpTable london = newLondonInstructionSet();
  JumpTable merge = newMergeInstructionSet();
  JumpTable shanghai = newShanghaiInstructionSet();
  // The inline operations of each set, in the order above.
  std::array<std::array<uint8_t, 256>, 11> inl = {
      inlineOps(frontier),       inlineOps(homestead), inlineOps(tangerine), inlineOps(spurious),
      inlineOps(byzantium),      inlineOps(constantinople), inlineOps(istanbul), inlineOps(berlin),
      inlineOps(london),         inlineOps(merge),     inlineOps(shanghai)};
  // Whether each runs every inline body (see allInline).
  std::array<bool, 11> all = [this] {
    const JumpTable* const t[] = {&frontier,       &homestead, &tangerine, &spurious, &byzantium, &constantinople,
                                  &istanbul,       &berlin,    &london,    &merge,    &shanghai};
    std::array<bool, 11> r{};
    for (size_t i = 0; i < r.size(); ++i) r[i] = allInline(*t[i], inl[i]);
    return r;
  }();
};
const Sets& sets() {
  static const Sets* s = new Sets();  // built once, read-only afterwards
  return *s;
}
}  // namespace

const JumpTable& frontierInstructionSet() { return sets().frontier; }
const JumpTable& homesteadInstructionSet() { return sets().homestead; }
const JumpTable& tangerineWhistleInstructionSet() { return sets().tangerine; }
const JumpTable& spuriousDragonInstructionSet() { return sets().spurious; }
const JumpTable& byzantiumInstructionSet() { return sets().byzantium; }
const JumpTable& constantinopleInstructionSet() { return sets().constantinople; }
const JumpTable& istanbulInstructionSet() { return sets().istanbul; }
const JumpTable& berlinInstructionSet() { return sets().berlin; }
const JumpTable& londonInstructionSet() { return sets().london; }
const JumpTable& mergeInstructionSet() { return sets().merge; }
const JumpTable& shanghaiInstructionSet() { return sets().shanghai; }

namespace {
// The position of a built-in set in Sets::inl, -1 for any other table.
int builtinIndex(const JumpTable& jt) {
  const Sets& s = sets();
  const JumpTable* const tables[] = {&s.frontier, &s.homestead, &s.tangerine, &s.spurious,
                                     &s.byzantium, &s.constantinople, &s.istanbul, &s.berlin,
                                     &s.london,    &s.merge,          &s.shanghai};
  for (size_t i = 0; i < std::size(tables); ++i) {
    if (tables[i] == &jt) return static_cast<int>(i);
  }
  return -1;
}
}  // namespace

std::array<uint8_t, 256> inlineOpsOf(const JumpTable& jt) {
  const int i = builtinIndex(jt);
  return i >= 0 ? sets().inl[i] : inlineOps(jt);
}

bool allInlineOf(const JumpTable& jt, const std::array<uint8_t, 256>& inl) {
  const int i = builtinIndex(jt);
  return i >= 0 ? sets().all[i] : allInline(jt, inl);
}

}  // namespace qc::vmengine::evmengine::evm::core::vm
