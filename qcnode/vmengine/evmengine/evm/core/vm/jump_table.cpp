// The instruction sets of the forks, Frontier to Shanghai. Each is the
// previous fork's set with its changes; every table owns its records, and
// all are built once, on first use, then only read.
#include "util/assert/assert.h"
#include "vmengine/evmengine/evm/core/vm/instructions.h"

namespace qc::vmengine::evmengine::evm::core::vm {

namespace {

// Joins two sources indexed by opcode byte, the rows with their functions and kOpShapes with gas
// and stack counts, into complete operation records. A fork's builder takes its predecessor's
// table by value, adds the rows introduced with that fork or edits single fields, and passes the
// result through validate. The first call of an accessor builds the whole group of tables together
// with their inline data. After that the accessors hand out references into that one group, and
// builtinInlineOps recognises a built-in table by its address there.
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

// The two macros expand the opcode list into 256 entries in byte order. A byte without an opcode
// becomes a Frontier row running opUndefined, so a lookup by byte needs no check for gaps.
const std::array<OpRow, 256>& opRows() {
  // Built on first use, then only read.
  static const std::array<OpRow, 256>* rows = new std::array<OpRow, 256>{{
#define QC_EVM_OPCODE_ROW(NAME, BYTE, POPS, PUSHES, EXECUTE, GAS, DYNAMIC, MEMORY, SINCE, LOOP) \
  {OpSince::SINCE, EXECUTE, DYNAMIC, MEMORY},
#define QC_EVM_NO_OPCODE_ROW {OpSince::Frontier, opUndefined, nullptr, nullptr},
      QC_EVM_OPCODES(QC_EVM_OPCODE_ROW, QC_EVM_NO_OPCODE_ROW)
#undef QC_EVM_OPCODE_ROW
#undef QC_EVM_NO_OPCODE_ROW
  }};
  return *rows;
}

// Replaces the whole record of each opcode introduced in `s` and leaves the others alone, so
// prices changed by earlier forks survive.
void addOperations(JumpTable& jt, OpSince s) {
  const std::array<OpRow, 256>& rows = opRows();
  for (int i = 0; i < 256; ++i) {
    const OpRow& r = rows[i];
    const OpShape& k = kOpShapes[i];
    if (r.since == s) jt[i] = mk(r.execute, k.gas, k.pops, k.pushes, r.dynamicGas, r.memorySize);
  }
}

// Reports a faulty entry and goes on to the next. The null check comes first and skips the memory
// check for that entry.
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
  // Opcodes of later forks are not added below, so without this fill their execute would stay null
  // and validate would report them.
  for (auto& op : t) op = mk(opUndefined, 0, 0, 0);
  addOperations(t, OpSince::Frontier);
  return validate(t);
}

JumpTable newHomesteadInstructionSet() {
  JumpTable t = newFrontierInstructionSet();
  addOperations(t, OpSince::Homestead);
  return validate(t);
}

JumpTable newTangerineWhistleInstructionSet() {
  JumpTable t = newHomesteadInstructionSet();
  // Only the constant price changes here; function, stack bounds and dynamic gas stay as
  // inherited.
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
  addOperations(t, OpSince::Byzantium);
  return validate(t);
}

JumpTable newConstantinopleInstructionSet() {
  JumpTable t = newByzantiumInstructionSet();
  addOperations(t, OpSince::Constantinople);
  return validate(t);
}

JumpTable newIstanbulInstructionSet() {
  JumpTable t = newConstantinopleInstructionSet();
  // EnableEIP edits `t` in place, so each call works on what the previous ones left.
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
  t[PREVRANDAO].execute = opRandom;  // the rest of DIFFICULTY's row holds
  return validate(t);
}

JumpTable newShanghaiInstructionSet() {
  JumpTable t = newMergeInstructionSet();
  EnableEIP(3855, t);
  EnableEIP(3860, t);
  return validate(t);
}

namespace {
// Members initialise in declaration order, so `inl` must stay last: its initialiser reads the
// finished tables through `this`.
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
  // The inline operations of each set and whether it runs every inline
  // body (see allInline), in the order above.
  std::array<InlineOps, 11> inl = [this] {
    // Position is the only link between a table and its inline data, so this order must match the
    // list in builtinInlineOps.
    const JumpTable* const t[] = {&frontier,       &homestead, &tangerine, &spurious, &byzantium, &constantinople,
                                  &istanbul,       &berlin,    &london,    &merge,    &shanghai};
    std::array<InlineOps, 11> r{};
    for (size_t i = 0; i < r.size(); ++i) {
      r[i].inl = inlineOps(*t[i]);
      // Needs r[i].inl, filled just above.
      r[i].all = allInline(*t[i], r[i].inl);
    }
    return r;
  }();
};
const Sets& sets() {
  // Never deleted, so references to the tables stay valid until the process ends.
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

// Compares addresses, not contents: shanghai's own table matches at i = 10 and yields inl[10],
// while an equal copy yields null. A copy may have been changed by extra EIPs, so the stored
// inline data might not fit it.
const InlineOps* builtinInlineOps(const JumpTable& jt) {
  const Sets& s = sets();
  const JumpTable* const tables[] = {&s.frontier, &s.homestead, &s.tangerine, &s.spurious,
                                     &s.byzantium, &s.constantinople, &s.istanbul, &s.berlin,
                                     &s.london,    &s.merge,          &s.shanghai};
  for (size_t i = 0; i < std::size(tables); ++i) {
    if (tables[i] == &jt) return &s.inl[i];
  }
  return nullptr;
}

}  // namespace qc::vmengine::evmengine::evm::core::vm
