// Instruction sets per fork: constant gas, gas functions, stack bounds and
// the opcodes each fork leaves undefined.
#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/core/vm/instructions.h"

namespace qc::vmengine::evmengine::evm::core::vm {
namespace {

// The tests compare these values as numbers, so the order must stay chronological and ForkCount
// must stay last. A new fork goes in at its place in time, before ForkCount, and the loops then
// pick it up.
enum Fork { Frontier, Homestead, Tangerine, Spurious, Byzantium, Constantinople, Istanbul, Berlin, London, Merge,
            Shanghai, ForkCount };

// Returns the set by reference, which lets RecordsAreNotShared compare the addresses of its
// records.
const JumpTable& table(Fork f) {
  switch (f) {
    case Frontier: return frontierInstructionSet();
    case Homestead: return homesteadInstructionSet();
    case Tangerine: return tangerineWhistleInstructionSet();
    case Spurious: return spuriousDragonInstructionSet();
    case Byzantium: return byzantiumInstructionSet();
    case Constantinople: return constantinopleInstructionSet();
    case Istanbul: return istanbulInstructionSet();
    case Berlin: return berlinInstructionSet();
    case London: return londonInstructionSet();
    case Merge: return mergeInstructionSet();
    // Shanghai is reached through the default, and so is a value without a case of its own. A fork
    // added to the enum needs a case here, or it is tested against Shanghai's set.
    default: return shanghaiInstructionSet();
  }
}

// Constant gas of an opcode from the first fork listed until the next row
// for the same opcode.
struct GasRow {
  // The row holds until a row of the same opcode with a larger from takes over, so unchanged forks
  // need no row.
  OpCode op;
  Fork from;
  uint64_t gas;
};

// Rows may stand in any order, because the test picks by from and not by position. For SLOAD in
// Constantinople, the rows from Frontier (50) and Tangerine (200) have begun and Istanbul's has
// not, so 200 is expected. A 0 does not mean free: SLOAD from Berlin on is priced by its gas
// function, which GasFunctions checks.
const GasRow kConstantGas[] = {
    {STOP, Frontier, 0},       {ADD, Frontier, 3},         {MUL, Frontier, 5},
    {ADDMOD, Frontier, 8},     {EXP, Frontier, 0},         {SIGNEXTEND, Frontier, 5},
    {KECCAK256, Frontier, 30}, {JUMPDEST, Frontier, 1},    {JUMP, Frontier, 8},
    {JUMPI, Frontier, 10},     {BLOCKHASH, Frontier, 20},  {TGET, Frontier, 20},
    {TSEND, Frontier, 2},      {CREATE, Frontier, 32000},  {SSTORE, Frontier, 0},
    {RETURN, Frontier, 0},     {LOG2, Frontier, 0},        {CALLDATACOPY, Frontier, 3},
    {GAS, Frontier, 2},        {DIFFICULTY, Frontier, 2},
    {SLOAD, Frontier, 50},     {SLOAD, Tangerine, 200},    {SLOAD, Istanbul, 800},      {SLOAD, Berlin, 0},
    {BALANCE, Frontier, 20},   {BALANCE, Tangerine, 400},  {BALANCE, Istanbul, 700},    {BALANCE, Berlin, 100},
    {EXTCODESIZE, Frontier, 20}, {EXTCODESIZE, Tangerine, 700}, {EXTCODESIZE, Berlin, 100},
    {EXTCODECOPY, Frontier, 20}, {EXTCODECOPY, Tangerine, 700}, {EXTCODECOPY, Berlin, 100},
    {CALL, Frontier, 40},      {CALL, Tangerine, 700},     {CALL, Berlin, 100},
    {CALLCODE, Frontier, 40},  {CALLCODE, Tangerine, 700}, {CALLCODE, Berlin, 100},
    {DELEGATECALL, Homestead, 40}, {DELEGATECALL, Tangerine, 700}, {DELEGATECALL, Berlin, 100},
    {STATICCALL, Byzantium, 700}, {STATICCALL, Berlin, 100},
    {RETURNDATASIZE, Byzantium, 2}, {RETURNDATACOPY, Byzantium, 3}, {REVERT, Byzantium, 0},
    {SHL, Constantinople, 3},  {SAR, Constantinople, 3},   {CREATE2, Constantinople, 32000},
    {EXTCODEHASH, Constantinople, 400}, {EXTCODEHASH, Istanbul, 700}, {EXTCODEHASH, Berlin, 100},
    {CHAINID, Istanbul, 2},    {SELFBALANCE, Istanbul, 5}, {BASEFEE, London, 2},        {PUSH0, Shanghai, 2},
    {SELFDESTRUCT, Frontier, 0}, {SELFDESTRUCT, Berlin, 5000},
};

// The fork from which an opcode is defined (Frontier when absent here).
struct AddedRow {
  OpCode op;
  Fork from;
};
// An opcode listed here must be undefined in each fork before its row and defined from that fork
// on.
const AddedRow kAdded[] = {
    {DELEGATECALL, Homestead},  {STATICCALL, Byzantium},  {RETURNDATASIZE, Byzantium}, {RETURNDATACOPY, Byzantium},
    {REVERT, Byzantium},        {SHL, Constantinople},     {SHR, Constantinople},       {SAR, Constantinople},
    {EXTCODEHASH, Constantinople}, {CREATE2, Constantinople}, {CHAINID, Istanbul},     {SELFBALANCE, Istanbul},
    {BASEFEE, London},          {PUSH0, Shanghai},
};

TEST(ForkTables, ConstantGas) {
  for (int f = Frontier; f < ForkCount; ++f) {
    for (const GasRow& row : kConstantGas) {
      // A row that starts after f says nothing about f. An opcode added later is therefore not
      // priced here for the forks before it.
      if (row.from > f) continue;
      // Skip rows superseded by a later row that is already in force.
      bool superseded = false;
      for (const GasRow& later : kConstantGas) {
        // Both bounds matter: without later.from <= f, a price from a future fork would drop the
        // one in force, and f would go unchecked for that opcode.
        if (later.op == row.op && later.from > row.from && later.from <= f) superseded = true;
      }
      if (superseded) continue;
      EXPECT_EQ(table(Fork(f))[row.op].constantGas, row.gas) << String(row.op) << " in fork " << f;
    }
  }
}

TEST(ForkTables, OpcodesAppearInTheirFork) {
  for (int f = Frontier; f < ForkCount; ++f) {
    const JumpTable& t = table(Fork(f));
    for (const AddedRow& row : kAdded) {
      // A slot counts as undefined by its handler, since undefined entries hold opUndefined and
      // not null.
      bool defined = t[row.op].execute != &opUndefined;
      // Compares two booleans, so an opcode that appears too early fails just like one that is
      // missing.
      EXPECT_EQ(defined, f >= row.from) << String(row.op) << " in fork " << f;
    }
    // Transient storage belongs to no fork table.
    EXPECT_EQ(t[TLOAD].execute, &opUndefined);
    EXPECT_EQ(t[TSTORE].execute, &opUndefined);
    // Byte values that stay unassigned in every fork of the enum. Giving one of them an operation
    // means taking it out of this list.
    for (int op : {0x0c, 0x0f, 0x1e, 0x1f, 0x21, 0x2f, 0x49, 0x4f, 0x5c, 0xa5, 0xcf, 0xd4, 0xd7, 0xda, 0xef, 0xfe}) {
      EXPECT_EQ(t[op].execute, &opUndefined) << op;
      EXPECT_EQ(t[op].constantGas, 0u);
      EXPECT_EQ(t[op].minStack, 0);
      // A minimum of 0 and a maximum of 1024, the EVM's stack limit, let a stack of any legal
      // depth pass the bounds, so they do not hide the undefined opcode behind a stack error.
      EXPECT_EQ(t[op].maxStack, 1024);
    }
    for (int op = 0; op < 256; ++op) {
      // Every one of the 256 byte values needs a handler, so code can be dispatched on any byte
      // without a null test.
      EXPECT_NE(t[op].execute, nullptr) << op;
      // The fee for memory growth depends on the size, which constant gas cannot express. An
      // operation that sizes memory without a gas function would leave that growth uncharged.
      if (t[op].memorySize) {
        EXPECT_NE(t[op].dynamicGas, nullptr) << op;
      }
    }
  }
}

TEST(ForkTables, GasFunctions) {
  struct Row {
    OpCode op;
    Fork fork;
    gasFunc fn;
  };
  // Many rows come in pairs on either side of a change, such as EXP in Tangerine and Spurious, to
  // pin the fork where the function switches. A nullptr means that constant gas is the whole
  // price, as for SLOAD in Istanbul.
  const Row rows[] = {
      {EXP, Frontier, &gasExpFrontier},       {EXP, Tangerine, &gasExpFrontier},
      {EXP, Spurious, &gasExpEIP158},         {EXP, Istanbul, &gasExpEIP158},
      {SSTORE, Frontier, &gasSStore},         {SSTORE, Constantinople, &gasSStore},
      {SSTORE, Istanbul, &gasSStoreEIP2200},  {SSTORE, Berlin, gasSStoreEIP2929},
      {SSTORE, London, gasSStoreEIP3529},     {SSTORE, Shanghai, gasSStoreEIP3529},
      {SLOAD, Istanbul, nullptr},             {SLOAD, Berlin, &gasSLoadEIP2929},
      {BALANCE, Istanbul, nullptr},           {BALANCE, Berlin, &gasEip2929AccountCheck},
      {EXTCODECOPY, Istanbul, gasExtCodeCopy}, {EXTCODECOPY, Berlin, &gasExtCodeCopyEIP2929},
      {CALL, Istanbul, &gasCall},             {CALL, Berlin, gasCallEIP2929},
      {CALLCODE, Istanbul, &gasCallCode},     {CALLCODE, Berlin, gasCallCodeEIP2929},
      {DELEGATECALL, Istanbul, &gasDelegateCall}, {DELEGATECALL, Berlin, gasDelegateCallEIP2929},
      {STATICCALL, Istanbul, &gasStaticCall}, {STATICCALL, Berlin, gasStaticCallEIP2929},
      {SELFDESTRUCT, Istanbul, &gasSelfdestruct}, {SELFDESTRUCT, Berlin, gasSelfdestructEIP2929},
      {SELFDESTRUCT, London, gasSelfdestructEIP3529},
      {CREATE, Istanbul, gasCreate},          {CREATE, London, gasCreate},
      {CREATE, Shanghai, &gasCreateEip3860},  {CREATE2, Istanbul, &gasCreate2},
      {CREATE2, Shanghai, &gasCreate2Eip3860}, {KECCAK256, Istanbul, &gasKeccak256},
      {RETURNDATACOPY, Byzantium, gasReturnDataCopy}, {MLOAD, Frontier, gasMLoad},
  };
  for (const Row& r : rows) {
    // Compares function pointers, so this checks which function is installed and not what it
    // computes.
    EXPECT_EQ(table(r.fork)[r.op].dynamicGas, r.fn) << String(r.op) << " in fork " << int(r.fork);
  }
}

TEST(ForkTables, StackBounds) {
  struct Row {
    OpCode op;
    int min, max;
  };
  // The minimum is the number of items the operation needs, and the maximum is 1024 + popped -
  // pushed, the deepest stack that still ends within the limit. CALL pops 7 and pushes 1, giving
  // 1030; DUP16 needs 16 items and adds one, giving 16 and 1023; SWAP16 reaches 17 items and keeps
  // the depth, giving 17 and 1024.
  const Row rows[] = {
      {ADD, 2, 1025},     {ADDMOD, 3, 1026},  {ISZERO, 1, 1024},  {POP, 1, 1025},       {JUMPI, 2, 1026},
      {PUSH1, 0, 1023},   {PUSH32, 0, 1023},  {DUP1, 1, 1023},    {DUP16, 16, 1023},    {SWAP1, 2, 1024},
      {SWAP16, 17, 1024}, {LOG0, 2, 1026},    {LOG4, 6, 1030},    {CALL, 7, 1030},      {CALLCODE, 7, 1030},
      {CREATE, 3, 1026},  {RETURN, 2, 1026},  {SELFDESTRUCT, 1, 1025}, {JUMPDEST, 0, 1024},
      {DELEGATECALL, 6, 1029}, {STATICCALL, 6, 1029}, {RETURNDATACOPY, 3, 1027}, {REVERT, 2, 1026},
      {SHL, 2, 1025},     {EXTCODEHASH, 1, 1024}, {CREATE2, 4, 1027}, {CHAINID, 0, 1023}, {SELFBALANCE, 0, 1023},
      {TSEND, 4, 1028},   {TCREATE, 2, 1025}, {TGET, 1, 1024},    {TPVSS, 2, 1025},     {TADDRESS, 0, 1023},
      {TVALUE, 0, 1023},
  };
  for (const Row& r : rows) {
    // Only Istanbul's set is read, so an opcode from a later fork, such as PUSH0, cannot be given
    // a row above.
    EXPECT_EQ(istanbulInstructionSet()[r.op].minStack, r.min) << String(r.op);
    EXPECT_EQ(istanbulInstructionSet()[r.op].maxStack, r.max) << String(r.op);
  }
}

TEST(ForkTables, RecordsAreNotShared) {
  for (int a = Frontier; a < ForkCount; ++a) {
    for (int b = a + 1; b < ForkCount; ++b) {
      // Different addresses mean that editing a record in one fork's set cannot change another
      // fork's. ADD stands in for the whole set.
      EXPECT_NE(&table(Fork(a))[ADD], &table(Fork(b))[ADD]);
    }
  }
  JumpTable copy = copyJumpTable(istanbulInstructionSet());
  // A result that tests true is an error. The change goes into the copy, and the next check shows
  // that Istanbul's own SLOAD still costs 800.
  ASSERT_FALSE(EnableEIP(2929, copy));
  EXPECT_EQ(istanbulInstructionSet()[SLOAD].constantGas, 800u);
  EXPECT_EQ(berlinInstructionSet()[SLOAD].constantGas, 0u);
  EXPECT_EQ(londonInstructionSet()[SLOAD].constantGas, 0u);
}

}  // namespace
// The loop's fast form (every inline body, constant gas as immediates) runs
// the built-in sets that have SHL, SHR and SAR; a set with another constant
// gas for an inline operation, or with an operation replaced, leaves it.
TEST(ForkTables, FastLoopForm) {
  for (int f = Frontier; f < ForkCount; ++f) {
    const JumpTable& t = table(Fork(f));
    const InlineOps* b = builtinInlineOps(t);
    // ASSERT ends the test here on null, before b is dereferenced below.
    ASSERT_TRUE(b) << f;
    // The stored form must equal one worked out afresh from the same table, or the loop would run
    // with stale data.
    EXPECT_EQ(b->inl, inlineOps(t)) << f;
    EXPECT_EQ(b->all, f >= Constantinople) << f;
    EXPECT_EQ(allInline(t, inlineOps(t)), f >= Constantinople) << f;
  }
  // A copy is no built-in set: its form is worked out from its own rows.
  JumpTable gas = copyJumpTable(istanbulInstructionSet());
  // The copy has the same rows as Istanbul's set and is still not found, so the lookup must not go
  // by content.
  EXPECT_EQ(builtinInlineOps(gas), nullptr);
  EXPECT_TRUE(allInline(gas, inlineOps(gas)));
  // ADD costs 3 in the built-in sets. The copy passed just before, so this one changed price is
  // what makes the next check fail the fast form.
  gas[ADD].constantGas = 4;
  EXPECT_FALSE(allInline(gas, inlineOps(gas)));
  JumpTable fn = copyJumpTable(istanbulInstructionSet());
  // MUL keeps its own gas and stack bounds and changes just its handler, which shows that
  // allInline looks at more than prices.
  fn[MUL].execute = fn[ADD].execute;
  EXPECT_FALSE(allInline(fn, inlineOps(fn)));
}

}  // namespace qc::vmengine::evmengine::evm::core::vm
