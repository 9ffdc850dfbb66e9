// Entry points, the interpreter loop, instruction sets and enablers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

#include "util/testsupport/testsupport.h"
#include "vmengine/evmengine/evm/core/vm/arena.h"
#include "vmengine/evmengine/evm/core/vm/contracts.h"
#include "vmengine/evmengine/evm/core/vm/instructions.h"
#include "vmengine/evmengine/evm/core/vm/vm_test_util_test.h"
#include "vmengine/evmengine/evm/log/log.h"

namespace qc::vmengine::evmengine::evm::core::vm {
namespace {

using namespace testutil;

// A tracer that only counts: with it every step takes the general step.
class countingTracer final : public quietTracer {
 public:
  void CaptureState(uint64_t, OpCode, uint64_t, uint64_t, const ScopeContext&, std::span<const uint8_t>, int,
                    const Error&) override {
    ++steps;
  }
  uint64_t steps = 0;
};

class Entry : public EvmFixture {
 protected:
  // Runs code with plenty of gas, then at small gas limits and at its exact
  // need and the `near` limits below it (the same code again and again, so
  // later runs find its blocks worked out), in the loop and under a tracer,
  // with which every operation takes the general step: error, gas left and
  // output are the same. Counts the runs that end well and the others;
  // errors (if given) gets the errors of the runs with plenty of gas.
  void expectGeneralStep(const Bytes& code, uint64_t near, int& ok, int& failed,
                         std::set<std::string>* errors = nullptr) {
    countingTracer tracer;
    Config cfg;
    cfg.Debug = true;
    cfg.Tracer = &tracer;
    auto traced = makeEvm(StateBlockContext(), cfg);
    auto evm = stateEvm();
    const uint64_t big = 10'000'000;
    const uint64_t used = big - run(*traced, code, big).leftOverGas;
    std::vector<uint64_t> gases = {big, 0, 1, 2, 3, 5, 8, 13, 21, 34, 55, big};
    for (uint64_t k = 0; k <= near && k <= used; ++k) gases.push_back(used - k);
    gases.push_back(used + 1);
    for (uint64_t gas : gases) {
      SCOPED_TRACE(::testing::Message() << "code " << common::Bytes2Hex(code) << " with gas " << gas);
      auto plain = run(*evm, code, gas);
      auto general = run(*traced, code, gas);
      EXPECT_EQ(plain.err.text(), general.err.text());
      EXPECT_EQ(plain.leftOverGas, general.leftOverGas);
      EXPECT_EQ(plain.ret, general.ret);
      (plain.err ? failed : ok)++;
      if (errors && gas == big && plain.err) errors->insert(plain.err.text());
    }
    EXPECT_GT(tracer.steps, 0u);
  }
};

TEST_F(Entry, StackOverflowAfter1024Items) {
  Code c;
  for (int i = 0; i < 1025; ++i) c.push(1);
  auto evm = stateEvm();
  auto r = run(*evm, c.b, 1000000);
  EXPECT_EQ(r.err.text(), "stack limit reached 1024 (1023)");
  EXPECT_EQ(r.leftOverGas, 0u);
  Code ok;
  for (int i = 0; i < 1024; ++i) ok.push(1);
  r = run(*evm, ok.b, 1000000);
  EXPECT_FALSE(r.err);
}

TEST_F(Entry, StackUnderflow) {
  auto evm = stateEvm();
  auto r = run(*evm, Code().op(POP).b);
  EXPECT_EQ(r.err.text(), "stack underflow (0 <=> 1)");
}

TEST_F(Entry, InvalidOpcodes) {
  auto evm = stateEvm();
  EXPECT_EQ(run(*evm, Hex("fe")).err.text(), "invalid opcode: INVALID");
  EXPECT_EQ(run(*evm, Hex("0c")).err.text(), "invalid opcode: Missing opcode 0xc");
  EXPECT_EQ(run(*evm, Hex("5f")).err.text(), "invalid opcode: PUSH0");  // not in Istanbul
}

TEST_F(Entry, EmptyCodeAndEndWithoutStop) {
  auto evm = stateEvm();
  st.AddBalance(Addr(0xc0), BigInt(0));
  auto r = evm->Call(originRef, Addr(0xc0), {}, 500, BigInt(0));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.leftOverGas, 500u);
  EXPECT_EQ(evm->depth, 0);
  r = run(*evm, Code().push(1).b, 500);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.ret.empty());
  EXPECT_EQ(r.leftOverGas, 497u);
}

TEST_F(Entry, RevertKeepsGasAndData) {
  auto evm = stateEvm();
  auto r = run(*evm, Code().push(0x2a).push(0).op(MSTORE).push(32).push(0).op(REVERT).b, 10000);
  EXPECT_TRUE(IsErr(r.err, ErrExecutionReverted));
  EXPECT_EQ(WordOf(r.ret), Word(0x2a));
  EXPECT_GT(r.leftOverGas, 0u);
  r = run(*evm, Code().push(7).retTop().b);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(WordOf(r.ret), Word(7));
}

// Frames reuse the stacks and memory blocks of their thread's frame arena:
// a frame still starts with an empty stack and with memory that reads as
// zeros, whatever the frames before it at the same level left there, and a
// frame's memory is its own across the calls it makes.
TEST_F(Entry, FramesStartWithEmptyStackAndZeroedMemory) {
  auto evm = stateEvm();
  const Word ones = ~Word();
  Code dirty;  // fills 8 KiB of memory with ones and leaves three words on the stack
  for (uint64_t off = 0; off < 8192; off += 32) dirty.push(ones).push(off).op(MSTORE);
  dirty.push(1).push(2).push(3).op(STOP);
  Code reader;  // the OR of three words of fresh memory
  reader.push(0).op(MLOAD).push(2016).op(MLOAD).op(OR).push(8000).op(MLOAD).op(OR).retTop();
  st.Deploy(Addr(0xd1), dirty.b);
  st.Deploy(Addr(0xd2), reader.b);
  auto callOf = [](const Address& to, uint64_t retSize) {
    Code c;
    c.push(retSize).push(0).push(0).push(0).push(0).push(to).push(200000).op(CALL).op(POP);
    return c;
  };
  Code parent = Code().push(0xaa).push(0).op(MSTORE);  // memory the call must not touch
  parent.raw(callOf(Addr(0xd1), 0).b).push(0).op(MLOAD).retTop();
  Code viaCall = callOf(Addr(0xd2), 32);  // the reader one level down, its answer at 0
  viaCall.push(32).push(0).op(RETURN);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_FALSE(evm->Call(originRef, Addr(0xd1), {}, 1000000, BigInt(0)).err);
    auto r = evm->Call(originRef, Addr(0xd2), {}, 1000000, BigInt(0));
    ASSERT_FALSE(r.err);
    EXPECT_EQ(WordOf(r.ret), Word());
    EXPECT_EQ(run(*evm, Code().op(POP).b).err.text(), "stack underflow (0 <=> 1)");
    r = run(*evm, parent.b, 1000000, Addr(0xd3));
    ASSERT_FALSE(r.err);
    EXPECT_EQ(WordOf(r.ret), Word(0xaa));
    r = run(*evm, viaCall.b, 1000000, Addr(0xd4));
    ASSERT_FALSE(r.err);
    ASSERT_EQ(r.ret.size(), 32u);
    EXPECT_EQ(WordOf(r.ret), Word());
  }
  EXPECT_EQ(FrameArena::ThisThread().Depth(), 0u);
  EXPECT_EQ(evm->depth, 0);
}

// MLOAD, MSTORE and MSTORE8 past the current memory grow it in the loop
// itself, and inside it read and write without a second bound check: the
// outcome (error, gas left, memory size, the memory's bytes and the word
// MLOAD reads) is the general step's, at the edges of the offsets (the last
// word and byte inside the memory, the first past it) and of the gas.
TEST_F(Entry, MemoryGrowthInTheLoopMatchesTheGeneralStep) {
  const Word offsets[] = {Word(0),
                          Word(1),
                          Word(31),
                          Word(32),
                          Word(33),
                          Word(63),
                          Word(64),
                          Word(4096),
                          Word((uint64_t(1) << 20) + 7),
                          Word(0x1FFFFFFFE0ull - 32),
                          Word(0x1FFFFFFFE0ull - 31),
                          Word(0x1FFFFFFFE0ull),
                          Word(~uint64_t(0) - 32),
                          Word(~uint64_t(0) - 31),
                          Word(~uint64_t(0)),
                          Word(0, 1, 0, 0),
                          Word(0, 0, 0, uint64_t(1) << 63)};
  const uint64_t gases[] = {20, 26, 40, 1000, 3'000'000, 1'000'000'000};
  const Word low = Word::FromBytes(common::HexToHash("0x0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"));
  const Word high = Word::FromBytes(common::HexToHash("0xa1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0"));
  const Word stored = Word::FromBytes(common::HexToHash("0x4142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f77"));
  int errors = 0, grown = 0;
  for (OpCode op : {MLOAD, MSTORE, MSTORE8}) {
    for (const Word& off : offsets) {
      Code c;
      c.push(low).push(0).op(MSTORE).push(high).push(32).op(MSTORE);  // 64 bytes of memory first
      if (op != MLOAD) c.push(stored);
      c.push(off).op(op);
      // Out: the memory size, the hash of the memory, and the word MLOAD read.
      c.op(MSIZE).push(0).op(KECCAK256).op(MSIZE).push(0).op(MSTORE).push(32).op(MSTORE);
      if (op == MLOAD) c.push(64).op(MSTORE);
      c.push(op == MLOAD ? 96 : 64).push(0).op(RETURN);
      for (uint64_t gas : gases) {
        SCOPED_TRACE(::testing::Message() << OpCode(op) << " at " << off.Hex() << " with gas " << gas);
        auto evm = stateEvm();
        auto plain = run(*evm, c.b, gas);
        countingTracer tracer;
        Config cfg;
        cfg.Debug = true;
        cfg.Tracer = &tracer;
        auto traced = makeEvm(StateBlockContext(), cfg);
        auto general = run(*traced, c.b, gas);
        EXPECT_GT(tracer.steps, 0u);
        EXPECT_EQ(plain.err.text(), general.err.text());
        EXPECT_EQ(plain.leftOverGas, general.leftOverGas);
        EXPECT_EQ(plain.ret, general.ret);
        if (plain.err) {
          ++errors;
        } else if (WordOf(Bytes(plain.ret.begin(), plain.ret.begin() + 32)) > Word(64)) {
          ++grown;
        }
      }
    }
  }
  EXPECT_GT(errors, 20);  // overflows and out of gas both come up
  EXPECT_GT(grown, 20);
}

// Straight runs of operations are checked once at their start: every
// outcome (error, gas left, output, the gas GAS reads) is still the one of
// the general step, which checks each operation, at every gas limit near the
// edges: runs entered at the start of the code, by falling into a JUMPDEST
// and by jumping to it, memory growth inside a run, stack faults inside a run.
TEST_F(Entry, CheckedRunsMatchTheGeneralStep) {
  const auto loop = [](OpCode body) {
    // A counter from 3 down to 0; the JUMPDEST at 2 is first entered by
    // falling into it, then by the jump back.
    Code c;
    c.push(3).op(JUMPDEST);
    if (body == MSTORE) c.op(DUP1).push(100).op(MUL).op(DUP1).op(MSTORE);  // memory grows each round
    if (body == GAS) c.op(GAS).op(POP);
    c.push(1).op(SWAP1).op(SUB).op(DUP1).push(2).op(JUMPI).op(GAS).retTop();
    return c;
  };
  Code grow;  // GAS after a growth that costs more than the rest of the run
  grow.push(0x77).push(4096).op(MSTORE).op(GAS).push(1).op(ADD).op(DUP1).op(POP).retTop();
  Code grow8;
  grow8.push(0x77).push(700).op(MSTORE8).push(9000).op(MLOAD).op(GAS).op(ADD).retTop();
  Code underflow;  // the fault is inside the run, after work with gas
  underflow.push(1).push(2).op(ADD).op(ADD).retTop();
  Code overflow;  // a loop that pushes until the stack is full
  overflow.op(JUMPDEST).push(1).push(1).op(JUMPDEST).push(0).op(JUMP);
  Code deep;  // one run that needs five words it does not push
  deep.op(JUMPDEST).op(SWAP4).op(POP).op(GAS).retTop();
  Code fallThrough;  // the run after a JUMPI that does not jump needs a word it does not have
  fallThrough.push(0).push(0).op(JUMPI).push(1).op(ADD).retTop();
  const Code programs[] = {loop(STOP), loop(MSTORE), loop(GAS), grow, grow8, underflow, overflow, deep, fallThrough};
  int ok = 0, failed = 0;
  for (const Code& c : programs) expectGeneralStep(c.b, 80, ok, failed);
  EXPECT_GE(ok, 15);  // each program that ends well does so from its exact gas on
  EXPECT_GT(failed, 100);
}

// Inside a checked run the loop takes some pairs of operations as one (a
// DUP or PUSH1 before a memory access or ADD, PUSH1 before a stack
// operation, PUSH2 before a jump, ISZERO before PUSH2 JUMPI, POP after POP
// or a SWAP): every outcome
// (error and its text, gas left, output) is still the general step's, at
// every gas limit near the edges (out of gas at either operation of a pair,
// and the same code run again with a check that fails, so the pairs run as
// two), with stack faults at either operation, memory growth and overflow at
// the access, jumps to good and bad destinations, a JUMPDEST right after a
// PUSH1 entered by a jump and by falling into it, and bytes that read as a
// pair but are opcodes no set defines.
TEST_F(Entry, PairedOperationsMatchTheGeneralStep) {
  const Word ones = ~Word();
  const Word high = Word::FromBytes(common::HexToHash("0xa1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0"));
  // Returns the top n words: stored at 0, 32, ... (PUSH1 MSTORE pairs).
  const auto out = [](Code& c, int n) {
    for (int i = 0; i < n; ++i) c.push(uint64_t(32 * i)).op(MSTORE);
    c.push(uint64_t(32 * n)).push(0).op(RETURN);
  };
  std::vector<Code> programs;
  // DUPn before MSTORE, MLOAD and ADD, for each n, with the memory holding
  // 64 bytes: offsets inside it, at its last word, a word past it, past 64
  // bits, and sums that carry through every limb.
  const Word offsets[] = {Word(0), Word(32), Word(33), Word(64), Word(0x1FFFFFFFE0ull), Word(0, 1, 0, 0)};
  for (OpCode dup : {DUP1, DUP2, DUP3, DUP4}) {
    for (const Word& off : offsets) {
      // The top: a word to store, or an offset inside the memory.
      for (const Word& top : {high, Word(32)}) {
        for (OpCode second : {MSTORE, MLOAD}) {
          Code c;
          c.push(high).push(0).op(MSTORE).push(high).push(32).op(MSTORE);
          c.push(off).push(off).push(off).push(off).push(top).op(dup).op(second);
          c.op(MSIZE);
          out(c, second == MLOAD ? 3 : 2);
          programs.push_back(c);
        }
      }
    }
    Code add;
    add.push(ones).push(1).push(high).push(ones).op(dup).op(ADD);
    out(add, 4);
    programs.push_back(add);
    Code under;  // a stack one word short of the DUP
    for (int i = 1; i < dup - DUP1 + 1; ++i) under.push(uint64_t(i));
    under.op(dup).op(ADD);
    out(under, 1);
    programs.push_back(under);
  }
  // PUSH1 before each stack operation of a pair, with edge values.
  for (OpCode second : {ADD, SUB, AND, SHL, SHR, PUSH1}) {
    for (const Word& top : {Word(), Word(1), ones, high, Word(0xff)}) {
      for (uint8_t imm : {uint8_t(0), uint8_t(1), uint8_t(0x7f), uint8_t(0xff)}) {
        Code c;
        c.push(top).raw({PUSH1, imm}).op(second);
        if (second == PUSH1) c.b.push_back(0x42);
        out(c, second == PUSH1 ? 3 : 1);
        programs.push_back(c);
      }
    }
  }
  // PUSH1 before MSTORE and MLOAD: inside, at the edge of and past 64 bytes.
  for (uint8_t off : {uint8_t(0), uint8_t(32), uint8_t(33), uint8_t(0x40), uint8_t(0xe0), uint8_t(0xff)}) {
    for (OpCode second : {MSTORE, MLOAD}) {
      Code c;
      c.push(high).push(0).op(MSTORE).push(high).push(32).op(MSTORE).push(ones);
      c.raw({PUSH1, off}).op(second).op(MSIZE);
      out(c, 2);
      programs.push_back(c);
    }
  }
  // PUSH2 before MSTORE and MLOAD with the memory at 0x200 bytes: inside,
  // at the edge of and past it.
  for (uint16_t off : {0, 0x20, 0x1e0, 0x1e1, 0x200, 0x2ff, 0xffff}) {
    for (OpCode second : {MSTORE, MLOAD}) {
      Code c;
      c.push(high).push(0).op(MSTORE).push(high).push(0x1e0).op(MSTORE).push(ones);
      c.raw({PUSH2, uint8_t(off >> 8), uint8_t(off & 0xff)}).op(second).op(MSIZE);
      out(c, 2);
      programs.push_back(c);
    }
  }
  // An empty stack under PUSH1 ADD and PUSH1 MSTORE (the fault is the
  // second operation's).
  for (OpCode second : {ADD, MSTORE}) {
    Code c;
    c.raw({PUSH1, 0x20}).op(second);
    out(c, 1);
    programs.push_back(c);
  }
  Code far;
  far.raw({PUSH2, 0x01, 0x20}).op(MSTORE);
  out(far, 1);
  programs.push_back(far);
  // PUSH2 before JUMP and JUMPI: a JUMPDEST, a JUMPDEST inside push data,
  // a byte that is no JUMPDEST, past the code; JUMPI taken and not taken.
  // With ISZERO before PUSH2 JUMPI (the three run as one), a condition of
  // 0 jumps.
  const auto jumps = [&](OpCode jump, uint16_t dest, bool cond, bool negated = false) {
    Code c;
    c.push(7);
    if (jump == JUMPI) c.push(cond != negated ? 1 : 0);
    if (negated) c.op(ISZERO);
    c.raw({PUSH2, uint8_t(dest >> 8), uint8_t(dest & 0xff)}).op(jump);
    // Then PUSH1 0x5b, POP, JUMPDEST: a 0x5b in push data, then a JUMPDEST.
    c.push(0x5b).op(POP).op(JUMPDEST).push(3).op(ADD);
    out(c, 1);
    return c;
  };
  // JUMP's code: PUSH1 0x5b at 6, JUMPDEST at 9; JUMPI's two bytes later,
  // three with ISZERO.
  for (bool cond : {true, false}) {
    programs.push_back(jumps(JUMPI, 11, cond));   // the JUMPDEST
    programs.push_back(jumps(JUMPI, 9, cond));    // push data 0x5b
    programs.push_back(jumps(JUMPI, 10, cond));   // POP, no JUMPDEST
    programs.push_back(jumps(JUMPI, 999, cond));  // past the code
    programs.push_back(jumps(JUMPI, 12, cond, true));  // the JUMPDEST
    programs.push_back(jumps(JUMPI, 10, cond, true));  // push data 0x5b
    programs.push_back(jumps(JUMPI, 999, cond, true));
  }
  programs.push_back(jumps(JUMP, 9, true));  // the JUMPDEST
  programs.push_back(jumps(JUMP, 7, true));  // push data 0x5b
  programs.push_back(jumps(JUMP, 0, true));
  programs.push_back(jumps(JUMP, 60000, true));
  // A loop whose JUMPDEST comes right after a PUSH1: first fallen into, then
  // jumped to; pairs before and after it.
  Code loop;
  loop.push(4).raw({PUSH1, 0x01, JUMPDEST}).op(POP).raw({PUSH1, 0x01}).op(SWAP1).op(SUB);
  loop.op(DUP1).op(DUP1).op(MSTORE).op(DUP1).raw({PUSH2, 0x00, 0x02}).op(JUMPI).op(MSIZE);
  out(loop, 2);
  programs.push_back(loop);
  // POP POP and SWAPn POP, and with one word too few.
  for (OpCode first : {POP, SWAP1, SWAP2, SWAP3, SWAP4}) {
    for (int words : {5, first == POP ? 1 : int(first - SWAP1) + 1}) {
      Code c;
      for (int i = 0; i < words; ++i) c.push(uint64_t(0x10 + i));
      c.op(first).op(POP);
      out(c, 1);
      programs.push_back(c);
    }
  }
  // The mask of the low n bits (PUSH1 1 PUSH1 1 PUSH1 n SHL SUB), alone and
  // before AND, at every limb's edges; with a first PUSH1 other than 1 (no
  // mask: the SUB takes it); with nothing under the AND; and cut by the
  // block's end (a JUMPDEST before the SUB).
  for (uint8_t n : {uint8_t(0), uint8_t(1), uint8_t(63), uint8_t(64), uint8_t(65), uint8_t(128), uint8_t(160),
                    uint8_t(192), uint8_t(255)}) {
    for (uint8_t first : {uint8_t(1), uint8_t(2)}) {
      for (bool withAnd : {false, true}) {
        for (bool empty : {false, true}) {
          Code c;
          if (!empty) c.push(high);
          c.raw({PUSH1, first, PUSH1, 1, PUSH1, n, SHL, SUB});
          if (withAnd) c.op(AND);
          out(c, empty || withAnd ? 1 : 2);
          programs.push_back(c);
        }
      }
    }
    Code cut;
    cut.push(ones).raw({PUSH1, 1, PUSH1, 1, PUSH1, n, SHL, JUMPDEST, SUB}).op(AND);
    out(cut, 1);
    programs.push_back(cut);
  }
  // Runs of JUMPDESTs of lengths about 4 and 32, then GAS: fallen into,
  // jumped into the middle of (JUMPI taken or not), and looped over with
  // the jump back into their middle.
  for (int n : {3, 4, 5, 8, 31, 32, 33, 36, 70}) {
    const Bytes run(static_cast<size_t>(n), JUMPDEST);
    Code plain;
    plain.push(7).raw(run).op(GAS);
    out(plain, 2);
    programs.push_back(plain);
    for (bool cond : {true, false}) {
      Code into;  // the run starts at 6
      into.push(cond ? 1 : 0).raw({PUSH2, 0, uint8_t(6 + n / 2)}).op(JUMPI).raw(run).op(GAS);
      out(into, 1);
      programs.push_back(into);
    }
    Code loop;  // the run starts at 2; three times through it
    loop.push(3).raw(run).raw({PUSH1, 1, SWAP1, SUB, DUP1, PUSH2, 0, uint8_t(2 + n / 2), JUMPI}).op(GAS);
    out(loop, 2);
    programs.push_back(loop);
  }
  // Operations of the table (CODESIZE, ADDRESS, KECCAK256) followed by runs:
  // the run after each starts a block; one a word short of its first
  // operation, one with GAS in it.
  for (OpCode table : {CODESIZE, ADDRESS}) {
    Code c;
    c.push(5).op(table).op(DUP1).op(ADD).raw({PUSH1, 0}).op(MSTORE).op(GAS).op(table).op(SUB);
    out(c, 2);
    programs.push_back(c);
    Code under;
    under.op(table).op(ADD).op(DUP1);
    out(under, 1);
    programs.push_back(under);
  }
  Code hashed;
  hashed.push(high).push(0).op(MSTORE).push(32).push(0).op(KECCAK256).op(DUP1).op(DUP1).op(XOR).op(GAS);
  out(hashed, 3);
  programs.push_back(hashed);
  // PUSH1 PUSH1 until the stack is full.
  Code full;
  full.op(JUMPDEST).raw({PUSH1, 1, PUSH1, 2}).push(0).op(JUMP);
  programs.push_back(full);
  // Bytes that read as a pair where an operation should be: the opcode
  // after a run, after a JUMPI that does not jump, and after a jump.
  for (uint8_t b : {uint8_t(0xb5), uint8_t(0xc0), uint8_t(0xcf), uint8_t(0xda), uint8_t(0xdb), uint8_t(0xdd), uint8_t(0xdf)}) {
    Code after;
    after.push(1).push(2).op(ADD).raw({b});
    programs.push_back(after);
    Code fall;
    fall.push(0).raw({PUSH2, 0, 0}).op(JUMPI).raw({b});
    programs.push_back(fall);
    Code jumped;
    jumped.raw({PUSH2, 0, 4, JUMP, JUMPDEST, b});
    programs.push_back(jumped);
  }
  int ok = 0, failed = 0;
  std::set<std::string> errors;
  for (const Code& c : programs) expectGeneralStep(c.b, 40, ok, failed, &errors);
  // Each kind of fault comes up with enough gas, and most programs end well.
  EXPECT_GT(ok, 200);
  EXPECT_GT(failed, 1000);
  const auto seen = [&](const std::string& part) {
    return std::any_of(errors.begin(), errors.end(), [&](const std::string& e) { return e.find(part) != e.npos; });
  };
  EXPECT_TRUE(seen("stack underflow"));
  EXPECT_TRUE(seen("stack limit reached"));
  EXPECT_TRUE(seen("invalid jump destination"));
  EXPECT_TRUE(seen("gas uint64 overflow"));
  EXPECT_TRUE(seen("0xb5"));
  EXPECT_TRUE(seen("0xcf"));
  EXPECT_TRUE(seen("0xdb"));
  EXPECT_TRUE(seen("0xdd"));
  EXPECT_TRUE(seen("0xdf"));
}

// A cancelled EVM stops a frame at its next jump, a PUSH2 JUMP or PUSH2
// JUMPI pair too, as if the frame had ended with STOP.
TEST_F(Entry, CancelStopsAtAPairedJump) {
  for (OpCode jump : {JUMP, JUMPI}) {
    Code c;
    c.op(JUMPDEST).push(1);
    if (jump == JUMPI) c.push(1);
    c.raw({PUSH2, 0, 0}).op(jump);
    auto evm = stateEvm();
    evm->Cancel();
    auto r = run(*evm, c.b, 100000);
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_TRUE(r.ret.empty());
    EXPECT_EQ(r.leftOverGas, 100000u - (jump == JUMPI ? 20u : 15u));
  }
}

// A view's time limit: a frame that loops until its gas is gone stops at a
// jump once the limit has passed and fails with ErrExecutionTimeout, by every
// form of jump, under a tracer, and through the frames that called it: a
// callee that loops with all the gas, and a caller that loops calling
// callees of less gas than the poll step (whose jumps never look at the
// clock; their entries and returns do). With the view gas each of these
// loops would run for seconds and end "out of gas".
TEST_F(Entry, TimeLimitStopsALoopingView) {
  constexpr uint64_t kViewGas = 10'000'000'000;
  const Address callee = Addr(0xd1);
  Code spin;  // loops until its gas is gone
  spin.op(JUMPDEST).push(0).op(JUMP);
  st.Deploy(callee, spin.b);
  const auto callLoop = [&](std::optional<uint64_t> gas) {
    Code c;
    c.op(JUMPDEST).push(0).push(0).push(0).push(0).push(0).push(callee);
    if (gas) c.push(*gas);
    else c.op(GAS);
    c.op(CALL).op(POP).push(0).op(JUMP);
    return c;
  };
  struct Case {
    const char* name;
    Code code;
    bool traced = false;
  };
  std::vector<Case> cases;
  cases.push_back({"PUSH1 JUMP", spin});
  cases.push_back({"PUSH1 PUSH1 JUMPI", Code().op(JUMPDEST).push(1).push(0).op(JUMPI)});
  cases.push_back({"PUSH2 JUMP", Code().op(JUMPDEST).raw({PUSH2, 0, 0}).op(JUMP)});
  cases.push_back({"PUSH2 JUMPI", Code().op(JUMPDEST).push(1).raw({PUSH2, 0, 0}).op(JUMPI)});
  cases.push_back({"ISZERO PUSH2 JUMPI", Code().op(JUMPDEST).push(0).op(ISZERO).raw({PUSH2, 0, 0}).op(JUMPI)});
  cases.push_back({"traced", spin, true});
  cases.push_back({"callee loops with all the gas", callLoop(std::nullopt)});
  cases.push_back({"callees of less gas than the step", callLoop(TimePollGas / 2)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quietTracer tracer;
    Config cfg;
    cfg.Debug = c.traced;
    cfg.Tracer = c.traced ? &tracer : nullptr;
    auto evm = makeEvm(StateBlockContext(), cfg);
    evm->SetTimeLimit(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    auto r = run(*evm, c.code.b, kViewGas);
    EXPECT_TRUE(IsErr(r.err, ErrExecutionTimeout)) << r.err.text();
    EXPECT_TRUE(evm->TimedOut());
  }
}

// Past its deadline a frame stops at its entry under a time limit, whatever
// its gas (one of less gas than the poll step too); without a limit (a
// transaction's) it runs to its end as before.
TEST_F(Entry, TimeLimitPassedStopsEveryFrameUnderALimit) {
  Code spin;
  spin.op(JUMPDEST).push(0).op(JUMP);
  struct Case {
    const char* name;
    uint64_t gas;
    uint64_t step;  // 0: no time limit
    bool timeout;
  };
  const Case cases[] = {
      {"less gas than the step", TimePollGas - 1, TimePollGas, true},
      {"more gas than the step", 3 * TimePollGas, TimePollGas, true},
      {"no time limit", 3 * TimePollGas, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto evm = stateEvm();
    evm->SetTimeLimit(std::chrono::steady_clock::now() - std::chrono::seconds(1), c.step);
    auto r = run(*evm, spin.b, c.gas);
    if (c.timeout) {
      EXPECT_TRUE(IsErr(r.err, ErrExecutionTimeout)) << r.err.text();
    } else {
      EXPECT_TRUE(IsErr(r.err, ErrOutOfGas)) << r.err.text();
    }
    EXPECT_EQ(evm->TimedOut(), c.timeout);
  }
}

// Inside a frame (run here without the entry's look at the clock) each kind
// of work an operation does counts towards the next look: the zeroing of
// memory growth (inline and in the general step), hashing, copies and logs.
// Each code grows the memory by 2 MiB, or does that work 32 times over the
// first 64 KiB (whose growth alone zeroes at most 128 KiB, an eighth of
// TimePollWork): past the deadline the frame stops with ErrExecutionTimeout
// at that work, with no jump and less gas than the poll step; without a
// limit it ends well. (A frame's return data is bounded by its memory, and
// its return is a look at the clock.)
TEST_F(Entry, TimeLimitCountsEveryWorkOfAFrame) {
  constexpr uint64_t kPart = 64 << 10;
  static_assert(32 * kPart == 2 * TimePollWork);
  const auto times32 = [&](const Code& work) {
    Code c;
    for (int i = 0; i < 32; ++i) c.raw(work.b);
    return c.op(STOP);
  };
  struct Case {
    const char* name;
    Code code;
    bool traced = false;
  };
  std::vector<Case> cases;
  cases.push_back({"MLOAD growing the memory by 2 MiB", Code().push(2 * TimePollWork - 32).op(MLOAD).op(STOP)});
  cases.push_back({"MSTORE growing the memory by 2 MiB", Code().push(1).push(2 * TimePollWork - 32).op(MSTORE).op(STOP)});
  cases.push_back({"growth in the general step (traced)", Code().push(2 * TimePollWork - 32).op(MLOAD).op(STOP), true});
  cases.push_back({"KECCAK256", times32(Code().push(kPart).push(0).op(KECCAK256).op(POP))});
  cases.push_back({"CALLDATACOPY", times32(Code().push(kPart).push(0).push(0).op(CALLDATACOPY))});
  cases.push_back({"CODECOPY", times32(Code().push(kPart).push(0).push(0).op(CODECOPY))});
  cases.push_back({"EXTCODECOPY", times32(Code().push(kPart).push(0).push(0).push(Addr(0xc0)).op(EXTCODECOPY))});
  cases.push_back({"LOG0", times32(Code().push(kPart).push(0).op(LOG0))});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool limited : {true, false}) {
      quietTracer tracer;
      Config cfg;
      cfg.Debug = c.traced;
      cfg.Tracer = c.traced ? &tracer : nullptr;
      auto evm = makeEvm(StateBlockContext(), cfg);
      if (limited) evm->SetTimeLimit(std::chrono::steady_clock::now() - std::chrono::seconds(1));
      st.Deploy(Addr(0xc0), c.code.b);
      Contract frame;
      InitContract(frame, originRef, Addr(0xc0), BigInt(0), 100'000'000);
      frame.SetCode(c.code.b);
      Bytes ret;
      const Error err = evm->Interpreter().Run(frame, {}, false, ret);
      if (limited) {
        EXPECT_TRUE(IsErr(err, ErrExecutionTimeout)) << err.text();
      } else {
        EXPECT_FALSE(err) << err.text();
      }
    }
  }
}

// Views whose time goes into work the jumps do not see, each of which would
// run for seconds to a minute with the view gas: the precompiles called
// straight (blake2F's rounds, modexp), straight-line code (no jump) that
// hashes, copies (code, return data) or calls precompiles that hash, a
// contract calling itself with straight-line frames (growing its memory in
// each, or not), a frame that returns after a CREATE or CALL that looped,
// straight-line calls of looping callees of less gas than the poll step,
// init codes made in memory of straight-line operations without such work,
// modexp of operands whose every step takes longer than the slack, and
// CREATE2 of init codes whose hash does. Each stops with
// ErrExecutionTimeout once its limit has passed, having spent less than
// 100 ms of its thread's CPU time past it (the step it was in and its
// stop; some 20 ms at most here, whatever the machine's load, while the
// wall time a step takes grows with the load).
TEST_F(Entry, TimeLimitStopsEveryLongViewWithinItsLimit) {
  constexpr uint64_t kViewGas = 10'000'000'000;
  constexpr auto kLimit = std::chrono::milliseconds(50);
  constexpr auto kSlack = std::chrono::milliseconds(100);
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  const Address self = Addr(0xc0);
  const Address spinner = Addr(0xd2);
  st.Deploy(spinner, Code().op(JUMPDEST).push(0).op(JUMP).b);
  // `times` copies of `body` one after the other.
  const auto repeat = [](const Code& body, int times) {
    Code c;
    for (int i = 0; i < times; ++i) c.raw(body.b);
    return c;
  };
  // A call of `to` with `gas` (none: all the gas) and the memory [0, size)
  // as input, its result dropped.
  const auto callOf = [](OpCode kind, const Address& to, std::optional<uint64_t> gas, uint64_t size) {
    Code c;
    c.push(0).push(0).push(size).push(0);
    if (kind == CALL) c.push(0);
    c.push(to);
    if (gas) c.push(*gas);
    else c.op(GAS);
    return c.op(kind).op(POP);
  };
  constexpr uint64_t k32MiB = uint64_t{32} << 20;
  Bytes blake(213, 0);
  blake[0] = blake[1] = blake[2] = blake[3] = 0xff;  // 2^32 - 1 rounds
  blake[212] = 1;
  Bytes modexp;
  for (uint64_t len : {4096, 4096, 4096}) {
    const Word w(len);
    const auto b = w.Bytes32();
    modexp.insert(modexp.end(), b.begin(), b.end());
  }
  modexp.resize(modexp.size() + 3 * 4096, 0xff);
  modexp.back() = 0xfd;
  struct Case {
    std::string name;
    Address to;
    Code code;  // deployed at `to` unless empty
    Bytes input;
    bool create2 = false;  // the input is an init code for the EVM's Create2
  };
  std::vector<Case> cases;
  cases.push_back({"blake2F of 2^32 - 1 rounds, called straight", PrecompileAddress(9), {}, blake});
  cases.push_back({"modexp of 4,096-byte operands, called straight", PrecompileAddress(5), {}, modexp});
  cases.push_back({"1,240 KECCAK256 of 32 MiB, no jump", self,
                   repeat(Code().push(k32MiB).push(0).op(KECCAK256).op(POP), 1240), {}});
  cases.push_back({"1,000 KECCAK256 of 4 MiB, no jump", self,
                   repeat(Code().push(uint64_t{4} << 20).push(0).op(KECCAK256).op(POP), 1000), {}});
  cases.push_back({"2,000 CODECOPY of 32 MiB, no jump", self,
                   repeat(Code().push(k32MiB).push(0).push(0).op(CODECOPY), 2000), {}});
  Code returned;  // the identity precompile returns 32 MiB, copied back 2,000 times
  returned.push(k32MiB - 32).op(MLOAD).op(POP).raw(callOf(STATICCALL, PrecompileAddress(4), std::nullopt, k32MiB).b);
  cases.push_back({"2,000 RETURNDATACOPY of 32 MiB, no jump", self,
                   returned.raw(repeat(Code().push(k32MiB).push(0).push(0).op(RETURNDATACOPY), 2000).b), {}});
  Code grow;
  grow.push(k32MiB - 32).op(MLOAD).op(POP);
  cases.push_back({"200 sha256 calls of 32 MiB, no jump", self,
                   grow.raw(repeat(callOf(STATICCALL, PrecompileAddress(2), std::nullopt, k32MiB), 200).b), {}});
  cases.push_back({"a contract calling itself, straight-line frames", self,
                   repeat(callOf(CALL, self, std::nullopt, 0), 400), {}});
  cases.push_back({"a contract calling itself, each frame growing its memory", self,
                   Code().push((uint64_t{64} << 10) - 32).op(MLOAD).op(POP).raw(repeat(callOf(CALL, self, std::nullopt, 0), 400).b),
                   {}});
  // The init code loops (JUMPDEST PUSH1 0 JUMP); the frame returns after it.
  cases.push_back({"a CREATE whose init code loops, then RETURN", self,
                   Code().push(0x5b600056).push(0).op(MSTORE).push(4).push(28).push(0).op(CREATE).op(POP).push(0).push(0).op(RETURN),
                   {}});
  cases.push_back({"a CALL of a looping callee, then RETURN", self,
                   callOf(CALL, spinner, std::nullopt, 0).push(0).push(0).op(RETURN), {}});
  cases.push_back({"straight-line calls of looping callees of less gas than the step", self,
                   repeat(callOf(CALL, spinner, TimePollGas - 1, 0), 20000), {}});
  // Init codes made in memory, which have no size bound under these rules:
  // straight-line code of some 0.2 to 10 s of operations without a jump
  // (EXP of 256-bit words, BALANCE of new addresses, empty LOG0s), as the
  // memory [0, size) that `body` (of a length that divides 32) fills over
  // and over, doubled through the identity precompile, with `prefix` (of
  // whole bodies' lengths) over its start.
  const auto madeInMemory = [](const Bytes& body, uint64_t size, const Bytes& prefix) {
    Bytes fill, head = prefix;
    while (fill.size() < 32) fill.insert(fill.end(), body.begin(), body.end());
    while (head.size() % 32 != 0) head.insert(head.end(), body.begin(), body.end());
    Code c;
    c.push(Word::FromBytes32(fill.data())).push(0).op(MSTORE);
    for (uint64_t n = 32; n < size; n *= 2)
      c.push(n).push(n).push(n).push(0).push(PrecompileAddress(4)).op(GAS).op(STATICCALL).op(POP);
    for (size_t at = 0; at < head.size(); at += 32) c.push(Word::FromBytes32(head.data() + at)).push(at).op(MSTORE);
    return c;
  };
  const auto createOf = [&](const Bytes& body, uint64_t size, const Bytes& prefix) {
    return madeInMemory(body, size, prefix).push(size).push(0).push(0).op(CREATE).op(POP);
  };
  Bytes twoWords;  // PUSH32 2^256 - 1, twice, and two JUMPDESTs: the EXP's operands
  for (int i = 0; i < 2; ++i) {
    twoWords.push_back(PUSH32);
    twoWords.insert(twoWords.end(), 32, 0xff);
  }
  twoWords.insert(twoWords.end(), {JUMPDEST, JUMPDEST});
  const Bytes exps = {DUP2, DUP2, EXP, POP};
  constexpr uint64_t k8MiB = uint64_t{8} << 20;
  cases.push_back({"CREATE of 8 MiB of straight-line DUP2 DUP2 EXP POP", self, createOf(exps, k8MiB, twoWords), {}});
  cases.push_back({"CREATE of 1 MiB of straight-line DUP2 DUP2 EXP POP", self, createOf(exps, TimePollWork, twoWords), {}});
  Bytes balances;  // five of PC BALANCE POP, then a JUMPDEST
  for (int i = 0; i < 5; ++i) balances.insert(balances.end(), {PC, BALANCE, POP});
  balances.push_back(JUMPDEST);
  cases.push_back({"CREATE of 16 MiB of PC BALANCE POP", self, createOf(balances, 2 * k8MiB, {}), {}});
  cases.push_back({"CREATE of 8 MiB of empty LOG0s", self, createOf({RETURNDATASIZE, DUP1, LOG0, JUMPDEST}, k8MiB, {}), {}});
  // The same straight-line EXPs in code small enough to run in blocks.
  Code expsInBlocks;
  expsInBlocks.raw(twoWords);
  for (int i = 0; i < 200'000; ++i) expsInBlocks.raw(exps);
  cases.push_back({"800 KB of straight-line DUP2 DUP2 EXP POP, run in blocks", self, expsInBlocks, {}});
  // modexp with 1 MB base and modulus and the exponent 3 called straight,
  // and with 1.7 MB operands built in memory: each of its steps (a product
  // and its reduction) takes some 170 ms and 270 ms.
  const auto operand = [](size_t n, bool isModulus) {
    Bytes b(n, 0xff);
    if (!isModulus) b.front() = 0x7f;  // below the modulus
    else b.back() = 0xfd;
    return b;
  };
  Bytes modexp1MB;
  for (uint64_t len : {uint64_t{1} << 20, uint64_t{1}, uint64_t{1} << 20}) {
    const auto b = Word(len).Bytes32();
    modexp1MB.insert(modexp1MB.end(), b.begin(), b.end());
  }
  for (const Bytes& part : {operand(1 << 20, false), Bytes{3}, operand(1 << 20, true)})
    modexp1MB.insert(modexp1MB.end(), part.begin(), part.end());
  cases.push_back({"modexp of 1 MB operands and the exponent 3, called straight", PrecompileAddress(5), {}, modexp1MB});
  constexpr uint64_t k17MB = 1'700'000;
  Code bigModexp;
  bigModexp.push(k17MB).push(0).op(MSTORE).push(1).push(32).op(MSTORE).push(k17MB).push(64).op(MSTORE);
  bigModexp.push(Word::FromBytes32(Bytes(32, 0xff).data())).push(96).op(MSTORE);
  for (uint64_t n = 32; n < 2 * k17MB + 1; n *= 2)
    bigModexp.push(n).push(96 + n).push(n).push(96).push(PrecompileAddress(4)).op(GAS).op(STATICCALL).op(POP);
  bigModexp.push(0x7f).push(96).op(MSTORE8).push(3).push(96 + k17MB).op(MSTORE8).push(0xfd).push(96 + 2 * k17MB).op(MSTORE8);
  cases.push_back({"modexp of 1.7 MB operands built in memory", self,
                   bigModexp.raw(callOf(STATICCALL, PrecompileAddress(5), std::nullopt, 97 + 2 * k17MB).b), {}});
  // CREATE2 hashes its init code: 64 MiB of it some 150 ms; 96 MiB handed
  // to the EVM's CREATE2 straight some 200 ms (no view's gas pays for that
  // much, which makes the hash's own looks show whatever comes before it).
  Code create2;
  create2.push(2 * k32MiB - 32).op(MLOAD).op(POP);
  for (uint64_t salt = 0; salt < 100; ++salt) create2.push(salt).push(2 * k32MiB).push(0).push(0).op(CREATE2).op(POP);
  cases.push_back({"100 CREATE2 of 64 MiB of init code", self, create2, {}});
  cases.push_back({"CREATE2 of 96 MiB of init code, straight", {}, {}, Bytes(3 * k32MiB, 0), true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.code.b.empty()) st.Deploy(c.to, c.code.b);
    auto evm = stateEvm();
    Bytes initCode = c.create2 ? c.input : Bytes();
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    evm->SetTimeLimit(deadline);
    util::testsupport::CpuPastDeadline past(deadline);
    const Error err = c.create2 ? evm->Create2(originRef, std::move(initCode), kViewGas, BigInt(0), Word(1)).err
                                : evm->Call(originRef, c.to, c.input, kViewGas, BigInt(0)).err;
    const auto cpuPast = past.Stop();
    EXPECT_TRUE(IsErr(err, ErrExecutionTimeout)) << err.text();
    EXPECT_TRUE(evm->TimedOut());
    EXPECT_LT(cpuPast, kSlack) << ms(cpuPast) << " ms of CPU time past the limit, "
                               << ms(std::chrono::steady_clock::now() - deadline + kLimit) << " ms in all";
  }
}

// Under a time limit that does not pass, the loop holds the gas less the
// next look's reserve: what GAS pushes, what a call gets and returns, memory
// growth, EXP's dynamic gas and the gas left come out as without a limit,
// in the fast form and traced, at the least poll step and at the default.
TEST_F(Entry, AFarTimeLimitChangesNoGasNorOutput) {
  const Address callee = Addr(0xd3);
  st.Deploy(callee, Code().op(GAS).retTop().b);  // returns the gas it has
  // 5,000 turns, each folding into one word the gas GAS pushes and the
  // callee's, growing the memory by a word and running an EXP.
  Code c;
  c.push(0).push(5000);
  const uint64_t loop = c.b.size();
  c.op(JUMPDEST).op(GAS).op(DUP3).op(XOR).op(SWAP2).op(POP);
  c.op(DUP2).op(MSIZE).op(MSTORE);
  c.op(DUP1).op(DUP1).op(EXP).op(POP);
  c.push(32).push(0).push(0).push(0).push(0).push(callee).op(GAS).op(CALL).op(POP);
  c.push(0).op(MLOAD).op(DUP3).op(XOR).op(SWAP2).op(POP);
  c.push(1).op(SWAP1).op(SUB).op(DUP1).push(loop).op(JUMPI).op(POP).retTop();
  st.Deploy(Addr(0xc2), c.b);
  const auto runOnce = [&](uint64_t step, bool traced) {
    quietTracer tracer;
    Config cfg;
    cfg.Debug = traced;
    cfg.Tracer = traced ? &tracer : nullptr;
    auto evm = makeEvm(StateBlockContext(), cfg);
    if (step != 0) evm->SetTimeLimit(std::chrono::steady_clock::now() + std::chrono::hours(1), step);
    return evm->Call(originRef, Addr(0xc2), {}, 50'000'000, BigInt(0));
  };
  const auto plain = runOnce(0, false);
  ASSERT_FALSE(plain.err) << plain.err.text();
  for (bool traced : {false, true}) {
    for (uint64_t step : {TimePollMinGas, TimePollGas}) {
      SCOPED_TRACE(std::to_string(step) + (traced ? ", traced" : ""));
      const auto limited = runOnce(step, traced);
      EXPECT_FALSE(limited.err) << limited.err.text();
      EXPECT_EQ(limited.ret, plain.ret);
      EXPECT_EQ(limited.leftOverGas, plain.leftOverGas);
    }
  }
}

// A view's logs are not part of its answer: its EVM keeps none (DropLogs),
// however many its code makes, with the same output and gas as a
// transaction's EVM, which gives each to the state; a static frame's LOG
// fails as before.
TEST_F(Entry, AViewKeepsNoLogs) {
  constexpr int kTurns = 10'000;
  // LOG0 to LOG4 of 32 bytes each, kTurns times, then the turns' counter.
  Code c;
  c.push(kTurns);
  const uint64_t loop = c.b.size();
  c.op(JUMPDEST);
  for (OpCode log : {LOG0, LOG1, LOG2, LOG3, LOG4}) {
    for (int t = LOG0; t < log; ++t) c.push(uint64_t(t));
    c.push(32).push(0).op(log);
  }
  c.push(1).op(SWAP1).op(SUB).op(DUP1).push(loop).op(JUMPI).retTop();
  st.Deploy(Addr(0xc1), c.b);
  auto tx = stateEvm();
  const auto kept = tx->Call(originRef, Addr(0xc1), {}, 100'000'000, BigInt(0));
  ASSERT_FALSE(kept.err) << kept.err.text();
  EXPECT_EQ(st.logs.size(), size_t{5 * kTurns});
  st.logs.clear();
  auto view = stateEvm();
  view->DropLogs();
  const auto dropped = view->Call(originRef, Addr(0xc1), {}, 100'000'000, BigInt(0));
  ASSERT_FALSE(dropped.err) << dropped.err.text();
  EXPECT_TRUE(st.logs.empty()) << st.logs.size();
  EXPECT_EQ(dropped.ret, kept.ret);
  EXPECT_EQ(dropped.leftOverGas, kept.leftOverGas);
  const auto inStatic = view->StaticCall(originRef, Addr(0xc1), {}, 100'000);
  EXPECT_TRUE(IsErr(inStatic.err, ErrWriteProtection)) << inStatic.err.text();
}

// A call tree over more code than the thread keeps run entries for: the
// frames past that run without them, with the same results.
TEST_F(Entry, CodeBeyondTheKeptRunEntriesRuns) {
  constexpr int kCallees = 48;
  constexpr size_t kFill = 24000;  // 48 codes of 24 kB: more entries than a thread keeps
  static_assert(kCallees * (kFill + 40) * sizeof(BlockEntry) > FrameArena::kKeptBlockBytes);
  Code caller;
  caller.push(0);
  uint64_t want = 0;
  for (int i = 0; i < kCallees; ++i) {
    const uint64_t id = 0x1000 + uint64_t(i) * 7;
    want += id;
    Code callee;
    callee.push(id).raw(Bytes(kFill, JUMPDEST)).retTop();
    st.Deploy(Addr(0xd0, uint8_t(i)), callee.b);
    caller.push(32).push(0).push(0).push(0).push(0).push(Addr(0xd0, uint8_t(i))).op(GAS).op(CALL).op(POP);
    caller.push(0).op(MLOAD).op(ADD);
  }
  caller.retTop();
  auto evm = stateEvm();
  auto plain = run(*evm, caller.b, 5'000'000);
  ASSERT_FALSE(plain.err) << plain.err.text();
  EXPECT_EQ(WordOf(plain.ret), Word(want));
  countingTracer tracer;
  Config cfg;
  cfg.Debug = true;
  cfg.Tracer = &tracer;
  auto traced = makeEvm(StateBlockContext(), cfg);
  auto general = run(*traced, caller.b, 5'000'000);
  EXPECT_EQ(plain.ret, general.ret);
  EXPECT_EQ(plain.leftOverGas, general.leftOverGas);
}

// The thread's kept block entries, codes and analyses are found again by
// hash after each is dropped or replaced: never the entry before.
TEST(Arena, KeptEntriesAfterDropAndReplace) {
  FrameArena& a = FrameArena::ThisThread();
  ASSERT_EQ(a.Depth(), 0u);
  Hash h{}, big{};
  h[0] = 0x5a;
  big[0] = 0xa5;
  const std::vector<uint8_t> padded(1000, JUMPDEST);
  FrameArena::Level* lv = &a.Enter();
  FrameArena::BlockSet first = a.Blocks(h, padded.data(), padded.size(), *lv);
  ASSERT_NE(first.entries, nullptr);
  first.entries[0].growth = 7;
  first.code[0] = STOP;
  FrameArena::BlockSet same = a.Blocks(h, padded.data(), padded.size(), *lv);
  EXPECT_EQ(same.entries, first.entries);
  EXPECT_EQ(same.entries[0].growth, 7);
  // A second code takes more than half the thread's block bytes: the outermost
  // frame's end drops every kept entry.
  const std::vector<uint8_t> large(FrameArena::kKeptBlockBytes / 2 / (sizeof(BlockEntry) + 1) + 100, STOP);
  ASSERT_NE(a.Blocks(big, large.data(), large.size(), *lv).entries, nullptr);
  a.Leave();
  lv = &a.Enter();
  FrameArena::BlockSet fresh = a.Blocks(h, padded.data(), padded.size(), *lv);
  ASSERT_NE(fresh.entries, nullptr);
  EXPECT_EQ(fresh.entries[0].growth, BlockEntry::kUnknown);
  EXPECT_EQ(fresh.code[0], JUMPDEST);
  a.Leave();

  auto p1 = PadCode(Bytes{PUSH1, 1});
  auto p2 = PadCode(Bytes{PUSH1, 2, STOP});
  a.KeepCode(h, p1);
  ASSERT_NE(a.FindCode(h), nullptr);
  EXPECT_EQ(a.FindCode(h)->get(), p1.get());
  a.KeepCode(h, p2);
  ASSERT_NE(a.FindCode(h), nullptr);
  EXPECT_EQ(a.FindCode(h)->get(), p2.get());

  auto b1 = std::make_shared<const bitvec>(bitvec(5, 0));
  auto b2 = std::make_shared<const bitvec>(bitvec(6, 0));
  a.KeepAnalysis(h, b1);
  ASSERT_NE(a.FindAnalysis(h, 5), nullptr);
  EXPECT_EQ(a.FindAnalysis(h, 5)->get(), b1.get());
  a.KeepAnalysis(h, b2);
  EXPECT_EQ(a.FindAnalysis(h, 5), nullptr);
  ASSERT_NE(a.FindAnalysis(h, 6), nullptr);
  EXPECT_EQ(a.FindAnalysis(h, 6)->get(), b2.get());
}

// The thread's kept analyses stay within their bytes: the set starts afresh
// before it would pass them, and an analysis larger than all of them is not
// kept.
TEST(Arena, KeptAnalysesStayWithinTheirBytes) {
  FrameArena& a = FrameArena::ThisThread();
  constexpr size_t kEach = FrameArena::kKeptAnalysisBytes / 3 + 1;
  Hash h{};
  h[0] = 0x6b;
  for (int i = 0; i < 8; ++i) {
    h[1] = uint8_t(i);
    auto bits = std::make_shared<const bitvec>(bitvec(kEach, 0));
    a.KeepAnalysis(h, bits);
    ASSERT_NE(a.FindAnalysis(h, kEach), nullptr) << i;
    EXPECT_EQ(a.FindAnalysis(h, kEach)->get(), bits.get());
    EXPECT_LE(a.AnalysisBytes(), FrameArena::kKeptAnalysisBytes) << i;
  }
  h[1] = 0xff;
  a.KeepAnalysis(h, std::make_shared<const bitvec>(bitvec(FrameArena::kKeptAnalysisBytes + 1, 0)));
  EXPECT_EQ(a.FindAnalysis(h, FrameArena::kKeptAnalysisBytes + 1), nullptr);
  EXPECT_LE(a.AnalysisBytes(), FrameArena::kKeptAnalysisBytes);
}

// Init codes that jump, each made distinct by the input of the call that
// runs it (a factory creating its input, as a view can ask again and again),
// leave no analysis behind, in the process-wide cache or in the thread's
// arena; their jumps still find their destinations (the creations succeed).
TEST_F(Entry, InitCodesThatJumpLeaveNoAnalysisBehind) {
  constexpr size_t kInit = size_t(256) << 10;  // analyses of 32 KiB
  constexpr int kCalls = 48;
  for (OpCode create : {CREATE, CREATE2}) {
    SCOPED_TRACE(String(create));
    Code factory;
    factory.op(CALLDATASIZE).push(0).push(0).op(CALLDATACOPY);
    if (create == CREATE2) factory.push(0);  // the salt
    factory.op(CALLDATASIZE).push(0).push(0).op(create).retTop();
    const Address at = Addr(0xcf, uint8_t(create));
    st.Deploy(at, factory.b);
    auto evm = stateEvm();
    const SharedAnalysisUse before = SharedAnalysisUsage();
    const size_t keptBefore = FrameArena::ThisThread().AnalysisBytes();
    for (int i = 0; i < kCalls; ++i) {
      Bytes init(kInit, STOP);
      const Bytes jump = Code().push(uint64_t(kInit - 2)).op(JUMP).b;
      std::copy(jump.begin(), jump.end(), init.begin());
      init[8] = uint8_t(i);  // skipped by the jump: only makes the code distinct
      init[kInit - 2] = JUMPDEST;
      CallResult r = evm->Call(originRef, at, init, 10'000'000, BigInt(0));
      ASSERT_FALSE(r.err) << r.err.text();
      ASSERT_NE(WordOf(r.ret), Word(0)) << "creation " << i << " failed";
    }
    EXPECT_LE(SharedAnalysisUsage().bytes, before.bytes);
    EXPECT_LE(FrameArena::ThisThread().AnalysisBytes(), keptBefore);
  }
}

// A call reads its code from the thread's kept copy only for the hash and
// size the state gives now; a frame keeps its code while the kept set is
// dropped under it; a Contract whose Code was assigned directly runs padded.
TEST_F(Entry, CodeOfACallIsTheStatesCode) {
  auto evm = stateEvm();
  auto callRet = [&](const Address& a) {
    CallResult r = evm->Call(originRef, a, {}, 100000, BigInt(0));
    EXPECT_FALSE(r.err) << r.err.text();
    return WordOf(r.ret);
  };
  // Two accounts the state reports with one hash but codes of two sizes.
  st.Deploy(Addr(0xe1), Code().push(1).retTop().b);
  st.Deploy(Addr(0xe2), Code().push(2).op(JUMPDEST).retTop().b);
  st.accounts[Addr(0xe2)].codeHash = st.accounts[Addr(0xe1)].codeHash;
  EXPECT_EQ(callRet(Addr(0xe1)), Word(1));
  EXPECT_EQ(callRet(Addr(0xe2)), Word(2));
  // Code without a hash is read afresh on every call.
  st.Deploy(Addr(0xe3), Code().push(3).retTop().b);
  st.accounts[Addr(0xe3)].codeHash = Hash{};
  EXPECT_EQ(callRet(Addr(0xe3)), Word(3));
  st.accounts[Addr(0xe3)].code = Code().push(4).retTop().b;
  EXPECT_EQ(callRet(Addr(0xe3)), Word(4));
  // Code replaced with its new hash runs as the new code.
  st.SetCode(Addr(0xe1), Code().push(5).retTop().b);
  EXPECT_EQ(callRet(Addr(0xe1)), Word(5));

  // Callees of 5 MiB each (their value, then zero bytes): the kept set
  // passes its size and starts afresh while the caller runs; the caller's
  // code stays its own, and a dropped callee is read from the state again.
  constexpr size_t kBig = size_t(5) << 20;
  constexpr int kCallees = 4;
  static_assert(kCallees * kBig > FrameArena::kKeptCodeBytes);
  Code caller;
  caller.push(0);
  uint64_t want = 0;
  for (int i = 0; i <= kCallees; ++i) {
    const int callee = i % kCallees;  // the first one twice
    const uint64_t id = 0x100 + uint64_t(callee);
    want += id;
    if (i < kCallees) {
      Code c;
      c.push(id).retTop();
      c.b.resize(kBig, STOP);
      st.Deploy(Addr(0xf0, uint8_t(callee)), c.b);
    }
    caller.push(32).push(0).push(0).push(0).push(0).push(Addr(0xf0, uint8_t(callee))).op(GAS).op(CALL).op(POP);
    caller.push(0).op(MLOAD).op(ADD);
  }
  caller.retTop();
  auto big = run(*evm, caller.b, 1'000'000);
  ASSERT_FALSE(big.err) << big.err.text();
  EXPECT_EQ(WordOf(big.ret), Word(want));

  // A view assigned to Code (no padding behind it, as large as its bytes)
  // runs as SetCode's copy, its last PUSH cut short by the end of the code.
  const Bytes src = Code().push(6).push(0).op(MSTORE).b;
  Bytes direct(src.begin(), src.end());
  direct.push_back(PUSH2);
  direct.push_back(0xab);
  direct.shrink_to_fit();
  Contract viewed, copied;
  for (Contract* c : {&viewed, &copied}) InitContract(*c, originRef, Addr(0xe4), BigInt(0), 100000);
  viewed.Code = direct;
  copied.SetCode(direct);
  Bytes viewedRet, copiedRet;
  EXPECT_FALSE(evm->Interpreter().Run(viewed, {}, false, viewedRet));
  EXPECT_FALSE(evm->Interpreter().Run(copied, {}, false, copiedRet));
  EXPECT_TRUE(viewed.Padded());
  EXPECT_EQ(viewed.Gas, copied.Gas);
  EXPECT_EQ(viewed.Gas, 100000u - 3 * 4 - 3);  // four pushes and MSTORE, one word of memory
}

TEST_F(Entry, DepthLimit) {
  auto evm = stateEvm();
  st.Deploy(Addr(0xc0), Code().push(1).b);
  evm->depth = 1024;
  EXPECT_FALSE(evm->Call(originRef, Addr(0xc0), {}, 100, BigInt(0)).err);
  evm->depth = 1025;
  auto r = evm->Call(originRef, Addr(0xc0), {}, 100, BigInt(0));
  EXPECT_TRUE(IsErr(r.err, ErrDepth));
  EXPECT_EQ(r.leftOverGas, 100u);
}

TEST_F(Entry, CallToMissingAccountCreatesNothing) {
  auto evm = nativeEvm();
  std::optional<Address> token = Addr(0x44);
  int transfers = 0;
  evm->Context.TransferToken = [&](StateDB&, const Address&, const Address&, const std::optional<Address>&,
                                   const BigInt&) {
    ++transfers;
    return Error();
  };
  auto r = evm->CallQuarn(originRef, Addr(0x99), {}, 700, BigInt(0), token, BigInt(5));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.leftOverGas, 700u);
  EXPECT_FALSE(st.Exist(Addr(0x99)));
  EXPECT_EQ(transfers, 0);
}

TEST_F(Entry, ViewQuarnIsReadOnly) {
  coins.coins[origin] = BigInt(10);
  auto evm = nativeEvm();
  st.Deploy(Addr(0xc0), Code().push(1).push(0).op(SSTORE).b);
  auto r = evm->ViewQuarn(originRef, Addr(0xc0), {}, 100000, BigInt(3), std::nullopt, std::nullopt);
  EXPECT_TRUE(IsErr(r.err, ErrWriteProtection));
  EXPECT_EQ(r.leftOverGas, 0u);
  // The value passes CanTransfer and is seen, but nothing moves.
  st.Deploy(Addr(0xc1), Code().op(CALLVALUE).retTop().b);
  r = evm->ViewQuarn(originRef, Addr(0xc1), {}, 100000, BigInt(3), std::nullopt, std::nullopt);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(WordOf(r.ret), Word(3));
  EXPECT_EQ(coins.of(origin), BigInt(10));
  r = evm->ViewQuarn(originRef, Addr(0xc1), {}, 100000, BigInt(11), std::nullopt, std::nullopt);
  EXPECT_TRUE(IsErr(r.err, ErrInsufficientBalance));
}

TEST_F(Entry, CreateCodeSizeLimit) {
  auto deploy = [&](uint64_t size) {
    auto evm = stateEvm();
    Bytes init = Code().push(size).push(0).op(RETURN).b;
    return evm->Create(originRef, init, 10000000, BigInt(0));
  };
  auto ok = deploy(24576);
  EXPECT_FALSE(ok.err) << ok.err.text();
  EXPECT_EQ(st.GetCodeSize(ok.contractAddr), 24576);
  auto big = deploy(24577);
  EXPECT_TRUE(IsErr(big.err, ErrMaxCodeSizeExceeded));
  EXPECT_EQ(big.leftOverGas, 0u);
  // Code beginning with 0xEF is accepted before London.
  auto evm = stateEvm();
  auto ef = evm->Create(originRef, Code().push(0xef).push(0).op(MSTORE8).push(1).push(0).op(RETURN).b, 100000,
                        BigInt(0));
  EXPECT_FALSE(ef.err);
  EXPECT_EQ(st.GetCode(ef.contractAddr), Bytes{0xef});
}

TEST_F(Entry, CreateAddressesAndCollision) {
  auto evm = stateEvm();
  auto r = evm->Create(originRef, {}, 100000, BigInt(0));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.contractAddr, crypto::CreateAddress(origin, 0));
  EXPECT_EQ(st.GetNonce(origin), 1u);
  EXPECT_EQ(st.GetNonce(r.contractAddr), 1u);
  Word salt(5);
  auto r2 = evm->Create2(originRef, {}, 100000, BigInt(0), salt);
  ASSERT_FALSE(r2.err);
  EXPECT_EQ(r2.contractAddr,
            crypto::CreateAddress2(origin, salt.Bytes32(), crypto::Keccak256(std::span<const uint8_t>())));
  auto again = evm->Create2(originRef, {}, 100000, BigInt(0), salt);
  EXPECT_TRUE(IsErr(again.err, ErrContractAddressCollision));
  EXPECT_EQ(again.leftOverGas, 0u);
  EXPECT_EQ(st.GetNonce(origin), 3u);
}

TEST_F(Entry, CreateQuarnTokenFailureLeavesNoAccount) {
  auto evm = nativeEvm();
  Address at = Addr(0xd5);
  bool fail = true;
  evm->Context.TransferToken = [&](StateDB&, const Address&, const Address&, const std::optional<Address>&,
                                   const BigInt&) { return fail ? Error::Text("token refused") : Error(); };
  auto r = evm->CreateQuarn(at, originRef, Code().op(TADDRESS).retTop().b, 100000, BigInt(0), Addr(0x44),
                            BigInt(3));
  EXPECT_EQ(r.err.text(), "token refused");
  EXPECT_EQ(r.leftOverGas, 100000u);
  EXPECT_FALSE(st.Exist(at));
  EXPECT_EQ(st.GetNonce(origin), 1u);
  EXPECT_EQ(st.AccessReadCount, 1);
  EXPECT_EQ(st.AccessWriteCount, 1);
  fail = false;
  // The init code sees the token; it returns the token address word as code.
  r = evm->CreateQuarn(at, originRef, Code().op(TADDRESS).retTop().b, 100000, BigInt(0), Addr(0x44), BigInt(3));
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(WordOf(st.GetCode(at)), AddressWord(Addr(0x44)));
  auto coll = evm->CreateQuarn(at, originRef, {}, 100000, BigInt(0), std::nullopt, std::nullopt);
  EXPECT_TRUE(IsErr(coll.err, ErrContractAddressCollision));
  EXPECT_EQ(st.GetNonce(origin), 3u);
}

TEST_F(Entry, StaticCallTouchesAndProtects) {
  auto evm = stateEvm();
  Address callee = Addr(0x71);
  st.Deploy(callee, Code().push(1).push(0).op(SSTORE).b);
  Bytes caller = Code().push(0).push(0).push(0).push(0).push(callee).op(GAS).op(STATICCALL).retTop().b;
  auto r = run(*evm, caller);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(WordOf(r.ret), Word(0));  // the callee failed with write protection
  r = evm->StaticCall(originRef, Addr(0x72), {}, 100);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(st.Exist(Addr(0x72)));
  // CALL with value inside a static frame fails; without value it succeeds.
  Address inner = Addr(0x73);
  st.Deploy(inner, Code().push(0).push(0).push(0).push(0).push(1).push(Addr(0x74)).push(0).op(CALL).retTop().b);
  r = evm->StaticCall(originRef, inner, {}, 100000);
  EXPECT_TRUE(IsErr(r.err, ErrWriteProtection));
  st.Deploy(inner, Code().push(0).push(0).push(0).push(0).push(0).push(Addr(0x74)).push(0).op(CALL).retTop().b);
  r = evm->StaticCall(originRef, inner, {}, 100000);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(evm->interpreter->readOnly);
}

TEST_F(Entry, StaticFramesRefuseEveryStateChange) {
  struct Case {
    const char* name;
    Bytes code;
    bool protectedOp;
  };
  auto callWith = [](OpCode op, uint64_t value) {
    Code c;
    c.push(0).push(0).push(0).push(0);
    if (op == CALL || op == CALLCODE) c.push(value);
    c.push(Addr(0x74)).push(0).op(op);
    return c.b;
  };
  const Case cases[] = {
      {"SSTORE", Code().push(1).push(0).op(SSTORE).b, true},
      {"LOG0", Code().push(0).push(0).op(LOG0).b, true},
      {"CREATE", Code().push(0).push(0).push(0).op(CREATE).b, true},
      {"CREATE2", Code().push(0).push(0).push(0).push(0).op(CREATE2).b, true},
      {"SELFDESTRUCT", Code().push(Addr(0x74)).op(SELFDESTRUCT).b, true},
      {"CALL with value", callWith(CALL, 1), true},
      {"TSEND", Code().push(Addr(0x74)).push(0).push(Addr(0x44)).push(1).op(TSEND).b, true},
      {"TCREATE", Code().push(1).push(1).op(TCREATE).b, true},
      {"CALL without value", callWith(CALL, 0), false},
      {"CALLCODE with value", callWith(CALLCODE, 1), false},
      {"DELEGATECALL", callWith(DELEGATECALL, 0), false},
      {"STATICCALL", callWith(STATICCALL, 0), false},
      {"SLOAD", Code().push(0).op(SLOAD).b, false},
  };
  for (const Case& c : cases) {
    st = MemStateDB();
    auto evm = stateEvm();
    st.Deploy(Addr(0x73), c.code);
    auto r = evm->StaticCall(originRef, Addr(0x73), {}, 100000);
    if (c.protectedOp) {
      EXPECT_TRUE(IsErr(r.err, ErrWriteProtection)) << c.name << ": " << r.err.text();
      EXPECT_EQ(r.leftOverGas, 0u) << c.name;
    } else {
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.text();
    }
    // Outside a static frame the same code does not fail for write protection.
    auto open = evm->Call(originRef, Addr(0x73), {}, 100000, BigInt(0));
    EXPECT_FALSE(IsErr(open.err, ErrWriteProtection)) << c.name;
  }
}

TEST_F(Entry, CreateOpcodeKeepsRevertData) {
  auto evm = stateEvm();
  // Init code: store 0x2a and revert with 32 bytes; the creating code
  // returns the pushed word, RETURNDATASIZE and the return data.
  Bytes init = Code().push(0x2a).push(0).op(MSTORE).push(32).push(0).op(REVERT).b;
  Code c;
  Word initWord = Word::FromBytes(init);
  c.push(initWord).push(0).op(MSTORE);
  c.push(init.size()).push(32 - init.size()).push(0).op(CREATE);
  c.push(0).op(MSTORE).op(RETURNDATASIZE).push(32).op(MSTORE);
  c.push(32).push(0).push(64).op(RETURNDATACOPY).push(96).push(0).op(RETURN);
  auto r = run(*evm, c.b);
  ASSERT_FALSE(r.err) << r.err.text();
  ASSERT_EQ(r.ret.size(), 96u);
  EXPECT_EQ(WordOf(Bytes(r.ret.begin(), r.ret.begin() + 32)), Word(0));
  EXPECT_EQ(WordOf(Bytes(r.ret.begin() + 32, r.ret.begin() + 64)), Word(32));
  EXPECT_EQ(WordOf(Bytes(r.ret.begin() + 64, r.ret.end())), Word(0x2a));
  // An init code that fails otherwise leaves no return data.
  Bytes bad = Hex("fe");
  Code d;
  d.push(Word::FromBytes(bad)).push(0).op(MSTORE).push(1).push(31).push(0).op(CREATE);
  d.push(0).op(MSTORE).op(RETURNDATASIZE).push(32).op(MSTORE).push(64).push(0).op(RETURN);
  r = run(*evm, d.b, 1000000, Addr(0xc1));
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(WordOf(Bytes(r.ret.begin(), r.ret.begin() + 32)), Word(0));
  EXPECT_EQ(WordOf(Bytes(r.ret.begin() + 32, r.ret.end())), Word(0));
}

TEST_F(Entry, SelfdestructToItself) {
  auto evm = stateEvm();
  st.AddBalance(Addr(0xc0), BigInt(7));
  auto r = run(*evm, Code().push(Addr(0xc0)).op(SELFDESTRUCT).b);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_TRUE(st.HasSuicided(Addr(0xc0)));
  EXPECT_EQ(st.AccessReadCount, 1);
  EXPECT_EQ(st.AccessWriteCount, 1);
}

TEST_F(Entry, CallCopiesOutputAndKeepsReturnData) {
  auto evm = stateEvm();
  Address callee = Addr(0x61);
  // Reverts with 40 bytes of 0x11.
  Code cc;
  for (int i = 0; i < 40; ++i) cc.push(0x11).push(i).op(MSTORE8);
  cc.push(40).push(0).op(REVERT);
  st.Deploy(callee, cc.b);
  // CALL with retSize 32 at offset 0 over memory pre-filled with 0xff words; return 64 bytes and RETURNDATASIZE.
  Code c;
  c.push(~Word()).push(0).op(MSTORE).push(~Word()).push(32).op(MSTORE);
  c.push(32).push(0).push(0).push(0).push(0).push(callee).op(GAS).op(CALL);
  c.push(64).op(MSTORE).op(RETURNDATASIZE).push(96).op(MSTORE).push(128).push(0).op(RETURN);
  auto r = run(*evm, c.b);
  ASSERT_FALSE(r.err) << r.err.text();
  ASSERT_EQ(r.ret.size(), 128u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(r.ret[i], 0x11);
  for (int i = 32; i < 64; ++i) EXPECT_EQ(r.ret[i], 0xff);
  EXPECT_EQ(WordOf(Bytes(r.ret.begin() + 64, r.ret.begin() + 96)), Word(0));  // the call failed
  EXPECT_EQ(WordOf(Bytes(r.ret.begin() + 96, r.ret.end())), Word(40));
}

// Outputs go round between the return data and a spare buffer of the
// interpreter, shared by every frame: each frame must still see the output
// of its own last call, through nested calls and calls of other lengths.
TEST_F(Entry, NestedCallsSeeTheOutputOfTheirOwnLastCall) {
  auto evm = stateEvm();
  const Address b = Addr(0x62), c = Addr(0x63);
  auto call = [](Code& code, const Address& to) {
    code.push(0).push(0).push(0).push(0).push(0).push(to).op(GAS).op(CALL).op(POP);
  };
  // RETURNDATASIZE to memory at at, the first word of the return data at at + 32.
  auto keep = [](Code& code, uint64_t at) {
    code.op(RETURNDATASIZE).push(at).op(MSTORE).push(32).push(0).push(at + 32).op(RETURNDATACOPY);
  };
  st.Deploy(c, Code().push(0x0c).push(0).op(MSTORE).push(0x0d).push(32).op(MSTORE).push(64).push(0).op(RETURN).b);
  Code bc;
  call(bc, c);
  bc.op(RETURNDATASIZE).retTop();  // 32 bytes: the size of c's output
  st.Deploy(b, bc.b);
  Code ac;
  for (uint64_t k = 0; k < 3; ++k) {
    call(ac, b);
    keep(ac, k * 128);
    call(ac, c);
    keep(ac, k * 128 + 64);
  }
  ac.push(3 * 128).push(0).op(RETURN);
  auto r = run(*evm, ac.b);
  ASSERT_FALSE(r.err) << r.err.text();
  ASSERT_EQ(r.ret.size(), 3u * 128);
  for (size_t k = 0; k < 3; ++k) {
    auto word = [&](size_t i) { return WordOf(Bytes(r.ret.begin() + 32 * i, r.ret.begin() + 32 * (i + 1))); };
    EXPECT_EQ(word(4 * k), Word(32)) << k;      // b's output: one word,
    EXPECT_EQ(word(4 * k + 1), Word(64)) << k;  // the size of c's output seen inside b
    EXPECT_EQ(word(4 * k + 2), Word(64)) << k;  // c's output: two words,
    EXPECT_EQ(word(4 * k + 3), Word(0x0c)) << k;
  }
}

TEST_F(Entry, CreateOpcodeGivesSixtyFourth) {
  auto evm = stateEvm();
  // init code reports its GAS as code (32 bytes).
  Bytes init = Code().op(GAS).retTop().b;
  Code c;
  for (size_t i = 0; i < init.size(); ++i) c.push(init[i]).push(i).op(MSTORE8);
  c.push(init.size()).push(0).push(0).op(CREATE).retTop();
  auto r = run(*evm, c.b, 200000);
  ASSERT_FALSE(r.err) << r.err.text();
  Address created = Bytes24(WordOf(r.ret));
  EXPECT_TRUE(st.Exist(created));
  Word childGas = WordOf(st.GetCode(created));
  EXPECT_GT(childGas, Word(0));
}

TEST_F(Entry, CreateOperationKeepsOneSixtyFourth) {
  auto evm = stateEvm();
  // Init code: GAS PUSH1 0 MSTORE PUSH1 2 PUSH1 30 RETURN (deploys the low two bytes of its GAS).
  Bytes init = Hex("5a6000526002601ef3");
  auto contract = NewContract(originRef, Addr(0xc0), BigInt(0), 6400);
  Memory mem;
  mem.Resize(32);
  mem.Set(0, init.size(), init);
  Stack* stack = newstack();
  stack->push(Word(init.size()));
  stack->push(Word(0));
  stack->push(Word(0));
  ScopeContext scope{&mem, stack, contract.get()};
  uint64_t pc = 0;
  Bytes ret;
  ASSERT_FALSE(opCreate(pc, *evm->interpreter, scope, ret));
  Address created = Bytes24(*stack->peek());
  returnStack(stack);
  // The child started with 6400 - 6400/64 = 6300 and saw 6298 after GAS.
  EXPECT_EQ(st.GetCode(created), (Bytes{0x18, 0x9a}));
  // GAS 2, PUSH1 3, MSTORE 3 + 3 memory, PUSH1 3, PUSH1 3, RETURN 0, deposit 2 x 200.
  EXPECT_EQ(contract->Gas, 100u + (6300u - 17u - 400u));
}

TEST(MemorySize, CallUsesTheLargerArea) {
  Stack* s = newstack();
  // retSize, retOffset, inSize, inOffset, value, addr, gas (top).
  for (uint64_t v : {64u, 100u, 10u, 0u, 0u, 0u, 0u}) s->push(Word(v));
  EXPECT_EQ(memoryCall(*s).size, 164u);
  // Without a value operand the same words read as ret area (10, 100) and args (0, 0).
  EXPECT_EQ(memoryDelegateCall(*s).size, 110u);
  returnStack(s);
}

TEST_F(Entry, ExtraEipsKeepOnlyKnown) {
  std::vector<log::Record> records;
  log::Root().SetHandler(log::FuncHandler([&](const log::Record& r) {
    records.push_back(r);
    return Error();
  }));
  Config c;
  c.ExtraEips = {2929, 9999};
  uint64_t before = istanbulInstructionSet()[SLOAD].constantGas;
  auto evm = makeEvm(StateBlockContext(), c);
  EXPECT_EQ(evm->Cfg.ExtraEips, std::vector<int>{2929});
  EXPECT_EQ(evm->interpreter->table()[SLOAD].constantGas, 0u);
  EXPECT_EQ(istanbulInstructionSet()[SLOAD].constantGas, before);
  EXPECT_EQ(before, 800u);
  log::Root().SetHandler(log::DiscardHandler());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Msg, "EIP activation failed");
  EXPECT_EQ(records[0].Level, log::LvlError);
}

TEST(Tables, TokenOpcodesInEveryFork) {
  const JumpTable* sets[] = {&frontierInstructionSet(),       &homesteadInstructionSet(), &tangerineWhistleInstructionSet(),
                             &spuriousDragonInstructionSet(), &byzantiumInstructionSet(), &constantinopleInstructionSet(),
                             &istanbulInstructionSet(),       &berlinInstructionSet(),    &londonInstructionSet(),
                             &mergeInstructionSet(),          &shanghaiInstructionSet()};
  for (const JumpTable* t : sets) {
    const JumpTable& jt = *t;
    EXPECT_EQ(jt[TSEND].execute, &opTokenSend);
    EXPECT_EQ(jt[TSEND].constantGas, 2u);
    EXPECT_EQ(jt[TSEND].minStack, 4);
    EXPECT_EQ(jt[TSEND].maxStack, 1028);
    EXPECT_EQ(jt[TCREATE].maxStack, 1025);
    EXPECT_EQ(jt[TGET].constantGas, 20u);
    EXPECT_EQ(jt[TGET].maxStack, 1024);
    EXPECT_EQ(jt[TPVSS].execute, &opTokenPVSS);
    EXPECT_EQ(jt[TADDRESS].maxStack, 1023);
    EXPECT_EQ(jt[TVALUE].execute, &opTokenValue);
    for (int op = 0xd4; op <= 0xd7; ++op) EXPECT_EQ(jt[op].execute, &opUndefined);
    for (int op = 0xda; op <= 0xef; ++op) EXPECT_EQ(jt[op].execute, &opUndefined);
    EXPECT_EQ(jt[INVALID].execute, &opUndefined);
  }
  const JumpTable& ist = istanbulInstructionSet();
  EXPECT_EQ(ist[SLOAD].constantGas, 800u);
  EXPECT_EQ(ist[BALANCE].constantGas, 700u);
  EXPECT_EQ(ist[EXTCODEHASH].constantGas, 700u);
  EXPECT_EQ(ist[EXTCODESIZE].constantGas, 700u);
  EXPECT_EQ(ist[EXTCODECOPY].constantGas, 700u);
  for (OpCode op : {CALL, CALLCODE, DELEGATECALL, STATICCALL}) EXPECT_EQ(ist[op].constantGas, 700u);
  EXPECT_EQ(ist[SSTORE].dynamicGas, &gasSStoreEIP2200);
  EXPECT_EQ(ist[SELFBALANCE].constantGas, 5u);
  EXPECT_EQ(ist[CHAINID].constantGas, 2u);
  for (OpCode op : {BASEFEE, PUSH0, TLOAD, TSTORE}) EXPECT_EQ(ist[op].execute, &opUndefined);
  EXPECT_EQ(ist[ADDMOD].maxStack, 1026);
  EXPECT_EQ(ist[CALL].maxStack, 1030);
  EXPECT_EQ(ist[LOG4].maxStack, 1030);
  EXPECT_EQ(mergeInstructionSet()[DIFFICULTY].execute, &opRandom);
  EXPECT_EQ(londonInstructionSet()[DIFFICULTY].execute, &opDifficulty);
}

TEST(Tables, EnableEip) {
  JumpTable t = copyJumpTable(berlinInstructionSet());
  EXPECT_FALSE(EnableEIP(3855, t));
  EXPECT_EQ(t[PUSH0].execute, &opPush0);
  EXPECT_EQ(t[PUSH0].constantGas, 2u);
  JumpTable before = t;
  Error e = EnableEIP(1559, t);
  EXPECT_EQ(e.text(), "undefined eip 1559");
  EXPECT_EQ(std::memcmp(&before, &t, sizeof(t)), 0);
  JumpTable ist = copyJumpTable(istanbulInstructionSet());
  EXPECT_FALSE(EnableEIP(2929, ist));
  EXPECT_EQ(ist[SLOAD].constantGas, 0u);
  EXPECT_EQ(ist[SELFDESTRUCT].constantGas, 5000u);
  EXPECT_EQ(istanbulInstructionSet()[SELFDESTRUCT].constantGas, 0u);
  EXPECT_EQ(ActivateableEips(), (std::vector<int>{1153, 1344, 1884, 2200, 2929, 3198, 3529, 3855, 3860}));
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::core::vm

namespace qc::vmengine::evmengine::evm::core::vm {
namespace {

using namespace testutil;

class EvmPrecompiles : public EvmFixture {};

TEST_F(EvmPrecompiles, CallsReachTheIstanbulTable) {
  auto evm = stateEvm();
  // identity (4) of 33 bytes costs 15 + 3 x 2 = 21.
  Bytes in(33, 0x5a);
  auto r = evm->Call(originRef, PrecompileAddress(4), in, 100, BigInt(0));
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.ret, in);
  EXPECT_EQ(r.leftOverGas, 79u);
  // Below the price: out of gas, nothing left.
  r = evm->Call(originRef, PrecompileAddress(4), in, 20, BigInt(0));
  EXPECT_TRUE(IsErr(r.err, ErrOutOfGas));
  EXPECT_EQ(r.leftOverGas, 0u);
  // blake2F (9) is in Istanbul; a BLS address (10) is an ordinary empty account.
  r = evm->Call(originRef, PrecompileAddress(9), Bytes(212, 0), 100, BigInt(0));
  EXPECT_EQ(r.err.text(), "invalid input length");
  r = evm->Call(originRef, PrecompileAddress(10), Bytes(256, 0), 100, BigInt(0));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.leftOverGas, 100u);
  // The number of a precompile behind any other non-zero byte is an
  // ordinary empty account, to a CALL and to a STATICCALL alike.
  for (int at : {0, 7, 8, 15, 16, 22}) {
    Address a = PrecompileAddress(4);
    a[at] = 0x01;
    r = evm->Call(originRef, a, in, 100, BigInt(0));
    EXPECT_FALSE(r.err) << at;
    EXPECT_TRUE(r.ret.empty()) << at;
    EXPECT_EQ(r.leftOverGas, 100u) << at;
    r = evm->StaticCall(originRef, a, in, 100);
    EXPECT_FALSE(r.err) << at;
    EXPECT_TRUE(r.ret.empty()) << at;
    EXPECT_EQ(r.leftOverGas, 100u) << at;
  }
  // Every table entry has a precompile's form, so none is passed over.
  for (const PrecompiledContracts* t : {&PrecompiledContractsHomestead, &PrecompiledContractsByzantium,
                                        &PrecompiledContractsIstanbul, &PrecompiledContractsBerlin}) {
    for (const auto& entry : *t) {
      EXPECT_EQ(entry.first, PrecompileAddress(entry.first[common::AddressLength - 1]));
    }
  }
  // A STATICCALL from code to sha256 (2) through the word 2.
  Code c;
  c.push(32).push(0).push(0).push(0).push(2).op(GAS).op(STATICCALL).op(POP).push(32).push(0).op(RETURN);
  auto rr = run(*evm, c.b);
  ASSERT_FALSE(rr.err);
  EXPECT_EQ(common::Bytes2Hex(rr.ret), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::core::vm
