#include "vmengine/evmengine/evm/core/vm/interpreter.h"

#include "vmengine/evmengine/evm/core/vm/arena.h"
#include "vmengine/evmengine/evm/core/vm/evm.h"
#include "vmengine/evmengine/evm/core/vm/instructions.h"
#include "vmengine/evmengine/evm/log/log.h"

namespace qc::vmengine::evmengine::evm::core::vm {

EVMInterpreter::EVMInterpreter(EVM* evm, const JumpTable* table)
    : evm_(evm), table_(table) {
  if (const InlineOps* b = builtinInlineOps(*table)) {
    inlineOps_ = b->inl.data();
    allInline_ = b->all;
  } else {
    ownInline_ = inlineOps(*table);
    inlineOps_ = ownInline_.data();
    allInline_ = allInline(*table, ownInline_);
  }
}

crypto::KeccakState& EVMInterpreter::Hasher() {
  thread_local crypto::KeccakState hasher = crypto::NewKeccakState();
  return hasher;
}

void InitEVMInterpreter(EVM& evm) {
  const params::Rules& r = evm.ChainRules();
  const JumpTable* table;
  if (r.IsShanghai) {
    table = &shanghaiInstructionSet();
  } else if (r.IsMerge) {
    table = &mergeInstructionSet();
  } else if (r.IsLondon) {
    table = &londonInstructionSet();
  } else if (r.IsBerlin) {
    table = &berlinInstructionSet();
  } else if (r.IsIstanbul) {
    table = &istanbulInstructionSet();
  } else if (r.IsConstantinople) {
    table = &constantinopleInstructionSet();
  } else if (r.IsByzantium) {
    table = &byzantiumInstructionSet();
  } else if (r.IsEIP158) {
    table = &spuriousDragonInstructionSet();
  } else if (r.IsEIP150) {
    table = &tangerineWhistleInstructionSet();
  } else if (r.IsHomestead) {
    table = &homesteadInstructionSet();
  } else {
    table = &frontierInstructionSet();
  }
  auto& extra = evm.Cfg.ExtraEips;
  if (!extra.empty()) {
    auto& own = evm.ownTable_;
    own = std::make_unique<JumpTable>(copyJumpTable(*table));
    std::vector<int> enabled;
    for (int eip : extra) {
      if (Error err = EnableEIP(eip, *own)) {
        log::Root().Error("EIP activation failed", {"eip", eip, "error", err});
      } else {
        enabled.push_back(eip);
      }
    }
    extra = std::move(enabled);
    table = own.get();
  }
  evm.UseTable(table);
}

namespace {

// The loop's dispatch tables, by byte from QC_EVM_OPCODES: PICK(inline,
// other) is the entry of an opcode with an inline body (a row whose loop
// column is not Table), or the other one.
#define QC_EVM_PICK_Table(INLINE, OTHER) OTHER
#define QC_EVM_PICK_Alone(INLINE, OTHER) INLINE
#define QC_EVM_PICK_Op(INLINE, OTHER) INLINE
#define QC_EVM_PICK_Memory(INLINE, OTHER) INLINE
#define QC_EVM_PICK_Gas(INLINE, OTHER) INLINE
#define QC_EVM_PICK_Last(INLINE, OTHER) INLINE

// The time limit's looks by gas. Under a limit the loop holds the gas left
// less a reserve, timePoll: the gas left at which the frame looks at the
// clock next (0: never, as without a limit, and for a frame of no more gas
// than the poll step, which ends within its gas). Every charge of gas is
// checked against the gas held, so the look costs the loop nothing until the
// held gas runs short: an operation whose charge it does not cover (or a
// block, which then runs operation by operation) finds whether the whole
// gas covers it, and if so the frame looks at the clock and holds the next
// reserve's worth. So a frame looks each time it has used the poll step's
// gas, in straight-line code as in loops. Wherever the gas is read or handed
// on (the frame's Gas, GAS, the gas functions) the reserve is added back.
inline uint64_t nextTimePoll(const EVM& evm, uint64_t gas) {
  return evm.timePollGas != 0 && gas > evm.timePollGas ? gas - evm.timePollGas : 0;
}
// The reserve's look with `left` the whole gas left, once it reached the
// reserve: false once the limit has passed (the gas held is then all the gas
// left and there is no reserve), else the next reserve taken from it.
[[gnu::noinline, gnu::cold]] bool pollTime(EVM& evm, uint64_t left, uint64_t& gas, uint64_t& timePoll) {
  gas = left;
  timePoll = 0;
  if (evm.PastDeadline()) return false;
  timePoll = nextTimePoll(evm, left);
  gas = left - timePoll;
  return true;
}
// The gas held again after an operation that left `left` in all: the look
// comes when that reached the reserve. False once the limit has passed.
[[gnu::always_inline]] inline bool holdGas(EVM& evm, uint64_t left, uint64_t& gas, uint64_t& timePoll) {
  if (left >= timePoll) [[likely]] {
    gas = left - timePoll;
    return true;
  }
  return pollTime(evm, left, gas, timePoll);
}

enum class Growth { Done, Overflow, OutOfGas, TimedOut };

// Grows mem for an access of width bytes at off and charges the memory fee
// from gas (held with the reserve timePoll), as the general step does for
// MLOAD, MSTORE and MSTORE8 with their standard size and gas functions: an
// offset or end past 64 bits, or a size of 2^59 words or more, is a gas
// overflow; a fee the gas function refuses or that the whole gas does not
// cover is out of gas (the gas held then all that is left). The bytes the
// growth zeroes count as work under the EVM's time limit (EVM::OverTime):
// past it the growth is TimedOut, as when the reserve's look finds it passed.
[[gnu::always_inline]] inline Growth memoryGrowth(EVM& evm, Memory& mem, const Word& off, uint64_t width,
                                                  uint64_t& gas, uint64_t& timePoll) {
  if (!off.IsUint64()) return Growth::Overflow;
  const uint64_t end = off.w[0] + width;
  if (end < off.w[0]) return Growth::Overflow;
  const uint64_t words = toWordSize(end);
  if (words >= (uint64_t(1) << 59)) return Growth::Overflow;
  uint64_t fee = 0;
  if (!memoryFee(mem, words * 32, fee)) return Growth::OutOfGas;
  if (gas < fee) [[unlikely]] {
    const uint64_t left = gas + timePoll;
    if (left < fee) {
      gas = left;
      timePoll = 0;
      return Growth::OutOfGas;
    }
    if (!pollTime(evm, left - fee, gas, timePoll)) return Growth::TimedOut;
  } else {
    gas -= fee;
  }
  if (const uint64_t zeroed = mem.Resize(words * 32); zeroed != 0) [[unlikely]] {
    if (evm.OverTime(zeroed)) return Growth::TimedOut;
  }
  return Growth::Done;
}

// Blocks. With the built-in sets' constants (kAllInline, no tracer) the loop
// checks the stack bounds and the constant gas of a block of operations once,
// at its first operation, and then runs them without checks of their own. A
// block starts at the frame's first operation, at a JUMPDEST, after a JUMPI
// that does not jump or after an operation of the table, and takes the
// operations after it that fail in no other way (JUMPDESTs too, and MLOAD,
// MSTORE and MSTORE8, whose memory growth stays exact, and GAS, which pushes
// the gas an operation-by-operation run holds), up to and including a JUMP or
// JUMPI; it ends before any other operation. A jump to a JUMPDEST inside a
// block starts a block there that ends where the outer one ends. When the
// check at the first operation fails, the block runs operation by operation,
// so every fault is found where it is found without blocks, with the same gas
// left. A block's gas is charged at its start: the gas held inside it is
// exact again at its end.
enum class InBlock : uint8_t { No, Op, Memory, Gas, Last };
constexpr InBlock inBlock(int op) {
  switch (kOpShapes[op].loop) {
    case OpLoop::Op:
      return InBlock::Op;
    case OpLoop::Memory:
      return InBlock::Memory;
    case OpLoop::Gas:
      return InBlock::Gas;
    case OpLoop::Last:
      return InBlock::Last;
    default:  // through the table, or EXP and STOP
      return InBlock::No;
  }
}
// A block whose constant gas reaches this always runs checked.
constexpr uint64_t kMaxBlockGas = uint64_t(1) << 31;

// Pairs of operations a block runs as one, with one dispatch and without
// the stack traffic between them. The block code (FrameArena::BlockSet)
// holds a pair's byte in place of its first operation's opcode; every other
// byte, the second operation's too, is the code's own, so a run that checks
// every operation finds the first operation's opcode in the code and runs
// the two as two. A pair's byte is one no instruction set defines.
// Columns: name, first operation, second operation.
#define QC_EVM_PAIRS(X)                                                                        \
  X(DUP1_MSTORE, DUP1, MSTORE) X(DUP2_MSTORE, DUP2, MSTORE) X(DUP3_MSTORE, DUP3, MSTORE)       \
  X(DUP4_MSTORE, DUP4, MSTORE) X(DUP1_MLOAD, DUP1, MLOAD) X(DUP2_MLOAD, DUP2, MLOAD)           \
  X(DUP1_ADD, DUP1, ADD)                                                                       \
  X(DUP2_ADD, DUP2, ADD) X(DUP3_ADD, DUP3, ADD) X(DUP4_ADD, DUP4, ADD)                         \
  X(PUSH1_ADD, PUSH1, ADD) X(PUSH1_SUB, PUSH1, SUB) X(PUSH1_AND, PUSH1, AND)                   \
  X(PUSH1_SHL, PUSH1, SHL) X(PUSH1_PUSH1, PUSH1, PUSH1)                                        \
  X(PUSH1_MLOAD, PUSH1, MLOAD) X(PUSH1_MSTORE, PUSH1, MSTORE) X(PUSH2_JUMP, PUSH2, JUMP)       \
  X(PUSH2_JUMPI, PUSH2, JUMPI) X(POP_POP, POP, POP) X(SWAP1_POP, SWAP1, POP)                   \
  X(SWAP2_POP, SWAP2, POP) X(SWAP3_POP, SWAP3, POP)
// ISZERO PUSH2 JUMPI, three operations as one (the two after ISZERO as for
// a pair), and a PUSH2 jump whose destination was found good once: the
// block code holds the known form's byte in place of the jump's from then
// on (the code, and so the destination's JUMPDEST, is the same for every
// frame of the block code).
#define QC_EVM_MORE_PAIRS(X)                                                                   \
  X(ISZERO_PUSH2_JUMPI, ISZERO, PUSH2) X(PUSH2_JUMP_KNOWN, PUSH2, JUMP)                        \
  X(PUSH2_JUMPI_KNOWN, PUSH2, JUMPI) X(ISZERO_PUSH2_JUMPI_KNOWN, ISZERO, PUSH2)
// PUSH1 1 PUSH1 1 PUSH1 n SHL SUB, the mask of the low n bits that Solidity
// builds to clean addresses and short integers, five operations as one; with
// the AND after it that applies the mask, six.
#define QC_EVM_MASKS(X) X(LOW_BITS, PUSH1, PUSH1) X(LOW_BITS_AND, PUSH1, PUSH1)
// Runs of 4 and of 32 JUMPDESTs inside a block, which cost nothing there but
// their gas, charged at the block's start: each run as one. A JUMPDEST of a
// run may start a block of its own (a jump's destination); the runs marked
// from either start hold only JUMPDESTs of the same block, so any of them
// that the loop meets is good.
#define QC_EVM_RUNS(X) X(JUMPDESTS_4, JUMPDEST, JUMPDEST) X(JUMPDESTS_32, JUMPDEST, JUMPDEST)
// More pairs: a memory access at a PUSH2 offset.
#define QC_EVM_FAR_PAIRS(X) X(PUSH2_MLOAD, PUSH2, MLOAD) X(PUSH2_MSTORE, PUSH2, MSTORE)
// The pairs' bytes, from kFirstPair on (0xb5 to 0xcf have no opcode), then
// the masks', the runs' and the further pairs' (0xda to 0xef have none
// either).
enum PairByte : uint8_t {
  kBeforePairs = 0xb4,
#define QC_EVM_PAIR_BYTE(NAME, A, B) NAME,
  QC_EVM_PAIRS(QC_EVM_PAIR_BYTE) QC_EVM_MORE_PAIRS(QC_EVM_PAIR_BYTE)
  kPairsEnd,
  kBeforeMore = 0xd9,
  QC_EVM_MASKS(QC_EVM_PAIR_BYTE) QC_EVM_RUNS(QC_EVM_PAIR_BYTE) QC_EVM_FAR_PAIRS(QC_EVM_PAIR_BYTE)
#undef QC_EVM_PAIR_BYTE
  kMoreEnd
};
constexpr uint8_t kFirstPair = kBeforePairs + 1;
static_assert(kPairsEnd <= 0xd0, "the pairs' bytes run into opcodes");
static_assert(kMoreEnd <= 0xf0, "the masks' and runs' bytes run into opcodes");
constexpr bool isPairByte(uint8_t b) {
  return (b >= kFirstPair && b < kPairsEnd) || (b > kBeforeMore && b < kMoreEnd);
}
// The pair that a then b make, or 0.
constexpr uint8_t pairOf(uint8_t a, uint8_t b) {
#define QC_EVM_PAIR_OF(NAME, A, B) \
  if (a == A && b == B) return NAME;
  QC_EVM_PAIRS(QC_EVM_PAIR_OF) QC_EVM_FAR_PAIRS(QC_EVM_PAIR_OF)
#undef QC_EVM_PAIR_OF
  return 0;
}
static_assert([] {
  for (int b = 0; b < 256; ++b) {
    if (!isPairByte(static_cast<uint8_t>(b))) continue;
    if (kOpShapes[b].loop != OpLoop::Table || kOpShapes[b].pops != 0 || kOpShapes[b].pushes != 0) return false;
  }
  return true;
}(), "a pair's byte is an opcode");

// A dispatch table with the pairs' entries.
using DispatchTable = std::array<const void*, 256>;
DispatchTable withPairs(const void* const (&base)[256], std::initializer_list<const void*> pairs) {
  DispatchTable t;
  std::copy(std::begin(base), std::end(base), t.begin());
  size_t b = kFirstPair;
  for (const void* p : pairs) {
    if (b == kPairsEnd) b = kBeforeMore + 1;
    t[b++] = p;
  }
  return t;
}

// Works out the block that starts at start in the padded code (its zero
// bytes end every run): rest for each of its operations (the same for every
// block that holds the operation, as they end together), need and growth at
// start. In blockCode (the code's copy the fast form runs) it marks the
// block's pairs, taken from start on, a pair only where its second
// operation is not a JUMPDEST and lies inside the block: a block that starts
// at a JUMPDEST inside another ends with it, and the pairs taken from either
// start are the same after that JUMPDEST. An opcode-less byte that ends the
// block and reads as a pair becomes INVALID there (the general step reads
// the code's own byte).
void fillBlock(const uint8_t* code, uint8_t* blockCode, size_t start, BlockEntry* blocks) {
  const auto next = [code](size_t pc) {
    const uint8_t op = code[pc];
    return pc + 1 + (op >= PUSH1 && op <= PUSH32 ? op - PUSH1 + 1 : 0);
  };
  // The block's operations run from start to end (exclusive).
  size_t end = start;
  uint64_t total = 0;
  int height = 0, need = 0, growth = 0;
  bool tooLong = false;
  for (;;) {
    const uint8_t op = code[end];
    const InBlock k = inBlock(op);
    if (k == InBlock::No) break;
    if (total + inlineConstantGas(op) >= kMaxBlockGas) {
      tooLong = true;
      break;
    }
    const OpShape& e = kOpShapes[op];
    need = std::max(need, e.pops - height);
    height += e.pushes - e.pops;
    growth = std::max(growth, height);
    total += inlineConstantGas(op);
    end = next(end);
    if (k == InBlock::Last) break;
  }
  // A height the stack cannot have: the block then always runs checked.
  constexpr int kNever = kStackLimit + 1;
  if (tooLong) {
    if (isPairByte(code[end])) blockCode[end] = INVALID;
    blocks[start].need = kNever;
    blocks[start].growth = 0;
    return;
  }
  uint64_t done = 0;
  for (size_t pc = start; pc < end; pc = next(pc)) {
    blocks[pc].rest = static_cast<uint32_t>(total - done);
    done += inlineConstantGas(code[pc]);
  }
  for (size_t pc = start; pc < end;) {
    const size_t second = next(pc);
    const size_t third = second < end ? next(second) : end;
    uint8_t pair = 0;
    size_t after = second;
    if (pc + 8 <= end && code[pc] == PUSH1 && code[pc + 1] == 1 && code[pc + 2] == PUSH1 && code[pc + 3] == 1 &&
        code[pc + 4] == PUSH1 && code[pc + 6] == SHL && code[pc + 7] == SUB) {
      // The SUB ends at pc + 8; an AND there in the block applies the mask.
      const bool withAnd = pc + 8 < end && code[pc + 8] == AND;
      pair = withAnd ? LOW_BITS_AND : LOW_BITS;
      after = pc + (withAnd ? 9 : 8);
    } else if (code[pc] == JUMPDEST) {
      size_t n = 1;
      while (n < 32 && pc + n < end && code[pc + n] == JUMPDEST) ++n;
      if (n >= 4) {
        pair = n == 32 ? JUMPDESTS_32 : JUMPDESTS_4;
        after = pc + (n == 32 ? 32 : 4);
      }
    } else if (third < end && code[pc] == ISZERO && code[second] == PUSH2 && code[third] == JUMPI) {
      pair = ISZERO_PUSH2_JUMPI;
      after = next(third);
    } else if (second < end && (pair = pairOf(code[pc], code[second])) != 0) {
      after = third;
    }
    blockCode[pc] = pair != 0 ? pair : code[pc];
    pc = after;
  }
  if (isPairByte(code[end])) blockCode[end] = INVALID;
  blocks[start].rest = static_cast<uint32_t>(total);
  blocks[start].need = static_cast<uint16_t>(std::min(need, kNever));
  blocks[start].growth = static_cast<uint16_t>(std::min(growth, kNever));
}

// Whether the block at ip (in the block code) passes its check with the
// stack at height and gas left; if so its gas is charged. The fast form
// runs only with entries.
[[gnu::always_inline]] inline bool enterBlock(BlockEntry* blocks, uint8_t* blockCode, const uint8_t* plain,
                                              const uint8_t* ip, ptrdiff_t height, uint64_t& gas) {
  BlockEntry& b = blocks[ip - blockCode];
  // An entry not worked out yet fails the growth check (kUnknown).
  if (height < b.need || height + b.growth > kStackLimit || gas < b.rest) [[unlikely]] {
    if (b.growth != BlockEntry::kUnknown) return false;
    fillBlock(plain, blockCode, static_cast<size_t>(ip - blockCode), blocks);
    if (height < b.need || height + b.growth > kStackLimit || gas < b.rest) return false;
  }
  gas -= b.rest;
  return true;
}

// The loop is threaded: every operation ends by fetching the next opcode and
// jumping to its entry (labels as values). An entry of an inline operation
// checks its stack bounds (the standard ones, see inlineOps) and charges its
// constant gas, then runs its body; every other operation, EXP, and with a
// tracer every operation, enters the general step, which checks and charges
// from the table (dynamic gas and memory growth too), then runs the inline
// body or calls the table's function. The top of the stack, the program
// counter and the gas stay in locals: the frame's Stack and Gas are written
// back before anything that reads or changes them (dynamic gas, a function
// of the table, the tracer) and read back after it. With kAllInline every
// operation that has an inline body runs it and charges inlineConstantGas
// (the built-in sets from Constantinople on), so the entry is found from the
// opcode alone and the constant gas is an immediate.
//
// The loop starts 32 bytes past a 64-byte boundary (the 32 NOPs before its
// entry never run): how fast its dispatch jumps are depends on where they
// fall in the 64-byte lines, so the loop keeps the place its benchmarks were
// measured at whatever code comes before it.
//
// In the fast form the loop runs the block code (see fillBlock), whose
// pairs' bytes take the pairs' entries: inside a block that passed its
// check both operations at once, elsewhere (unpaired) the first operation's
// own entry. The general step and the error ends read the opcode from plain,
// the padded code itself.
template <bool kDebug, bool kAllInline>
[[gnu::aligned(64), gnu::patchable_function_entry(32, 32)]] Error runLoop(EVMInterpreter& in, EVM& evm,
                                                                          const JumpTable& jt, const uint8_t* inl,
                                                                          Contract& contract,
                                                                          const uint8_t* const plain,
                                                                          const FrameArena::BlockSet blockSet,
                                                                          ScopeContext& scope, Bytes& ret) {
  // Blocks (see enterBlock) in the fast form without a tracer.
  constexpr bool kBlocks = kAllInline && !kDebug;
  BlockEntry* const blocks = blockSet.entries;
  const uint8_t* const code = kBlocks ? blockSet.code : plain;
#define QC_EVM_ENTRY(NAME, BYTE, POPS, PUSHES, EXECUTE, GAS, DYNAMIC, MEMORY, SINCE, LOOP) \
  QC_EVM_PICK_##LOOP(&&f_##NAME, &&general),
#define QC_EVM_BODY(NAME, BYTE, POPS, PUSHES, EXECUTE, GAS, DYNAMIC, MEMORY, SINCE, LOOP) \
  QC_EVM_PICK_##LOOP(&&b_##NAME, &&callTable),
#define QC_EVM_FAST(NAME, BYTE, POPS, PUSHES, EXECUTE, GAS, DYNAMIC, MEMORY, SINCE, LOOP) \
  QC_EVM_PICK_##LOOP(&&g_##NAME, &&general),
#define QC_EVM_GENERAL &&general,
#define QC_EVM_CALL &&callTable,
#define QC_EVM_UNPAIR(NAME, A, B) kBlocks ? &&unpair : &&general,
#define QC_EVM_PAIR_ENTRY(NAME, A, B) &&x_##NAME,
  static const void* const kPlain[256] = {QC_EVM_OPCODES(QC_EVM_ENTRY, QC_EVM_GENERAL)};
  static const DispatchTable kEntry =
      withPairs(kPlain, {QC_EVM_PAIRS(QC_EVM_UNPAIR) QC_EVM_MORE_PAIRS(QC_EVM_UNPAIR) QC_EVM_MASKS(QC_EVM_UNPAIR)
                          QC_EVM_RUNS(QC_EVM_UNPAIR) QC_EVM_FAR_PAIRS(QC_EVM_UNPAIR)});
  static const void* const kBody[256] = {QC_EVM_OPCODES(QC_EVM_BODY, QC_EVM_CALL)};
  // Inside a block that passed its check: an operation of the block runs
  // unchecked; any other one takes its entry (the block has ended).
  static const void* const kFastOps[256] = {QC_EVM_OPCODES(QC_EVM_FAST, QC_EVM_GENERAL)};
  static const DispatchTable kFast =
      withPairs(kFastOps, {QC_EVM_PAIRS(QC_EVM_PAIR_ENTRY) QC_EVM_MORE_PAIRS(QC_EVM_PAIR_ENTRY)
                                   QC_EVM_MASKS(QC_EVM_PAIR_ENTRY) QC_EVM_RUNS(QC_EVM_PAIR_ENTRY)
                                   QC_EVM_FAR_PAIRS(QC_EVM_PAIR_ENTRY)});
#undef QC_EVM_UNPAIR
#undef QC_EVM_PAIR_ENTRY
#undef QC_EVM_FAST
#undef QC_EVM_ENTRY
#undef QC_EVM_BODY
#undef QC_EVM_GENERAL
#undef QC_EVM_CALL

  Stack& stack = *scope.stack;
  Memory& mem = *scope.memory;
  Word* const bottom = stack.bottom();
  StackTop s{stack.top()};
  // The current opcode (the program counter is ip - code).
  const uint8_t* ip = code;
  // The gas held and the time limit's reserve (see nextTimePoll): the gas
  // left is their sum.
  uint64_t timePoll = nextTimePoll(evm, contract.Gas);
  uint64_t gas = contract.Gas - timePoll;
  [[maybe_unused]] uint64_t pcCopy = 0, gasCopy = 0, cost = 0;
  [[maybe_unused]] bool logged = false;
  OpCode op = STOP;
  const Error* stop = nullptr;
  Error err;

// The code is padded with zero bytes (STOP) past any pc the loop reaches,
// and the opcode is read again where it is needed (the general step, the
// error ends), so the dispatch keeps no copy of it. The loop keeps a pointer
// to the current opcode rather than the program counter: the dispatch needs
// no code base, which frees a register for the locals of every operation.
// The table's address is taken afresh at each dispatch (an opaque lea, which
// the compiler may not hoist): held in a register across the loop it would
// push the opcode pointer out to memory.
#define QC_EVM_DISPATCH()                                           \
  do {                                                              \
    if constexpr (kDebug) {                                         \
      goto general;                                                 \
    } else {                                                        \
      const void* const* entries;                                   \
      asm volatile("lea %1, %0" : "=r"(entries) : "m"(kEntry));     \
      if constexpr (kAllInline) {                                   \
        goto* entries[*ip];                                         \
      } else {                                                      \
        goto* entries[inl[*ip]];                                    \
      }                                                             \
    }                                                               \
  } while (0)
// Where an operation starts, the stack top and the opcode pointer are in
// registers: without this the compiler hoists the operations' common address
// arithmetic (the top word's address) into the dispatch, where it holds a
// register across the jump and pushes the opcode pointer out to memory.
#define QC_EVM_LANDING() asm("" : "+r"(s.sp), "+r"(ip))
#define QC_EVM_NEXT() \
  do {                \
    ++ip;             \
    QC_EVM_DISPATCH(); \
  } while (0)
#define QC_EVM_FAST_DISPATCH()                                  \
  do {                                                          \
    const void* const* entries;                                 \
    asm volatile("lea %1, %0" : "=r"(entries) : "m"(kFast));    \
    goto* entries[*ip];                                         \
  } while (0)
#define QC_EVM_FAST_NEXT()  \
  do {                      \
    ++ip;                   \
    QC_EVM_FAST_DISPATCH(); \
  } while (0)
// An inline operation's constant gas: in the fast form the built-in sets' constant.
#define QC_EVM_CONSTANT_GAS(NAME) (kAllInline ? inlineConstantGas(NAME) : jt[NAME].constantGas)
// The entry of an inline operation: its standard stack bounds (its row's
// pops and pushes), its constant gas.
#define QC_EVM_POPS(NAME) (kOpShapes[NAME].pops)
#define QC_EVM_PUSHES(NAME) (kOpShapes[NAME].pushes)
#define QC_EVM_ENTER(NAME)                                                                        \
  f_##NAME:                                                                                       \
  QC_EVM_LANDING();                                                                               \
  if constexpr (QC_EVM_POPS(NAME) > 0) {                                                          \
    if (s.sp < bottom + QC_EVM_POPS(NAME)) [[unlikely]] goto underflow;                           \
  }                                                                                               \
  if constexpr (QC_EVM_PUSHES(NAME) > QC_EVM_POPS(NAME)) {                                        \
    if (s.sp > bottom + (kStackLimit + QC_EVM_POPS(NAME) - QC_EVM_PUSHES(NAME))) [[unlikely]]     \
      goto overflow;                                                                              \
  }                                                                                               \
  if (gas < QC_EVM_CONSTANT_GAS(NAME)) [[unlikely]] goto shortOfGas;                              \
  gas -= QC_EVM_CONSTANT_GAS(NAME);                                                               \
  b_##NAME:                                                                                       \
  QC_EVM_LANDING();
// An inline operation: its entry, its statement, the next operation.
#define QC_EVM_INLINE_OP(NAME, stmt) \
  QC_EVM_ENTER(NAME)                 \
  stmt;                              \
  QC_EVM_NEXT();                     \
  g_##NAME:                          \
  QC_EVM_LANDING();                  \
  stmt;                              \
  QC_EVM_FAST_NEXT();
#define QC_EVM_STACK_OP(NAME, fn) QC_EVM_INLINE_OP(NAME, body::fn(s))

  if constexpr (kBlocks) {
    if (enterBlock(blocks, blockSet.code, plain, ip, 0, gas)) QC_EVM_FAST_DISPATCH();
  }
  QC_EVM_DISPATCH();

  // The general step.
general : {
  op = static_cast<OpCode>(plain[ip - code]);
  stack.setTop(s.sp);
  const operation& o = jt[op];
  if constexpr (kDebug) {
    logged = false;
    pcCopy = static_cast<uint64_t>(ip - code);
    gasCopy = gas + timePoll;
  }
  const int sLen = stack.len();
  if (sLen < o.minStack) [[unlikely]] {
    err = ErrStackUnderflow(sLen, o.minStack);
    goto done;
  }
  if (sLen > o.maxStack) [[unlikely]] {
    err = ErrStackOverflow(sLen, o.maxStack);
    goto done;
  }
  if (gas < o.constantGas) [[unlikely]] goto shortOfGas;
  gas -= o.constantGas;
  if constexpr (kDebug) cost = o.constantGas;
  if (o.dynamicGas) {
    // An inline MLOAD, MSTORE or MSTORE8 inside the memory as it is costs
    // no memory fee and grows nothing: its gas functions are skipped.
    if (const uint64_t width = inl[op] == MSTORE8 ? 1 : 32;
        (inl[op] == MLOAD || inl[op] == MSTORE || inl[op] == MSTORE8) && stack.Back(0)->IsUint64() &&
        stack.Back(0)->w[0] < mem.Len() && ((stack.Back(0)->w[0] + width + 31) & ~uint64_t(31)) <= mem.Len()) {
      if constexpr (kDebug) {
        contract.Gas = gas + timePoll;
        evm.Cfg.Tracer->CaptureState(pcCopy, op, gasCopy, cost, scope, in.returnData, evm.depth, {});
        logged = true;
      }
      goto* kBody[inl[op]];
    }
    uint64_t memorySize = 0;
    if (o.memorySize) {
      MemSize ms = o.memorySize(stack);
      if (ms.overflow) {
        err = ErrGasUintOverflow;
        goto done;
      }
      uint64_t words = toWordSize(ms.size);
      if (words >= (uint64_t(1) << 59)) {
        err = ErrGasUintOverflow;
        goto done;
      }
      memorySize = words * 32;
    }
    uint64_t dynamicCost = 0;
    contract.Gas = gas + timePoll;
    Error gerr = o.dynamicGas(evm, contract, stack, mem, memorySize, dynamicCost);
    const uint64_t left = contract.Gas;
    if (gerr || left < dynamicCost) {
      gas = left;
      timePoll = 0;
      goto outOfGas;
    }
    if (!holdGas(evm, left - dynamicCost, gas, timePoll)) {
      err = ErrExecutionTimeout;
      goto done;
    }
    if constexpr (kDebug) {
      cost += dynamicCost;
      contract.Gas = gas + timePoll;
      evm.Cfg.Tracer->CaptureState(pcCopy, op, gasCopy, cost, scope, in.returnData, evm.depth, {});
      logged = true;
    }
    // The bytes the growth zeroes count as work under the time limit
    // (EVM::OverTime).
    if (const uint64_t zeroed = mem.Resize(memorySize); zeroed != 0) [[unlikely]] {
      if (evm.OverTime(zeroed)) {
        err = ErrExecutionTimeout;
        goto done;
      }
    }
  } else if constexpr (kDebug) {
    contract.Gas = gas + timePoll;
    evm.Cfg.Tracer->CaptureState(pcCopy, op, gasCopy, cost, scope, in.returnData, evm.depth, {});
    logged = true;
  }
  goto* kBody[inl[op]];
}

  // An operation without an inline body: the table's function.
callTable : {
  stack.setTop(s.sp);
  uint64_t pcArg = static_cast<uint64_t>(ip - code);
  contract.Gas = gas + timePoll;
  {
    // The error ends its life before the dispatch: an indirect jump may not
    // leave the scope of an object with a destructor.
    Error e = jt[op].execute(pcArg, in, scope, ret);
    const uint64_t left = contract.Gas;
    ip = code + pcArg;
    s.sp = stack.top();
    if (e) [[unlikely]] {
      gas = left;
      timePoll = 0;
      err = std::move(e);
      goto done;
    }
    if (!holdGas(evm, left, gas, timePoll)) [[unlikely]] {
      err = ErrExecutionTimeout;
      goto done;
    }
  }
  if constexpr (kBlocks) {
    // No block holds an operation of the table: the one after it starts one.
    ++ip;
    if (enterBlock(blocks, blockSet.code, plain, ip, s.sp - bottom, gas)) QC_EVM_FAST_DISPATCH();
    QC_EVM_DISPATCH();
  }
  QC_EVM_NEXT();
}

  // A charge that the gas held does not cover, at an operation's start
  // (nothing changed yet): with a reserve, its look at the clock (see
  // nextTimePoll) and the operation again with the gas held anew; without
  // one, out of gas.
shortOfGas:
  if (timePoll == 0) goto outOfGas;
  if (!pollTime(evm, gas + timePoll, gas, timePoll)) {
    stop = &ErrExecutionTimeout;
    goto stopped;
  }
  QC_EVM_DISPATCH();

  // The inline operations.
  QC_EVM_ENTER(STOP)
  goto stopped;
g_STOP:
  goto f_STOP;
  QC_EVM_STACK_OP(ADD, add)
  QC_EVM_STACK_OP(SUB, sub)
  QC_EVM_STACK_OP(MUL, mul)
  QC_EVM_STACK_OP(DIV, div)
  QC_EVM_STACK_OP(SDIV, sdiv)
  QC_EVM_STACK_OP(MOD, mod)
  QC_EVM_STACK_OP(SMOD, smod)
  QC_EVM_STACK_OP(SIGNEXTEND, signExtend)
  QC_EVM_STACK_OP(LT, lt)
  QC_EVM_STACK_OP(GT, gt)
  QC_EVM_STACK_OP(SLT, slt)
  QC_EVM_STACK_OP(SGT, sgt)
  QC_EVM_STACK_OP(EQ, eq)
  QC_EVM_STACK_OP(AND, bitAnd)
  QC_EVM_STACK_OP(OR, bitOr)
  QC_EVM_STACK_OP(XOR, bitXor)
  QC_EVM_STACK_OP(BYTE, byte)
  QC_EVM_STACK_OP(NOT, bitNot)
  QC_EVM_STACK_OP(ISZERO, iszero)
  QC_EVM_STACK_OP(ADDMOD, addmod)
  QC_EVM_STACK_OP(MULMOD, mulmod)
  QC_EVM_STACK_OP(SHL, shl)
  QC_EVM_STACK_OP(SHR, shr)
  QC_EVM_STACK_OP(SAR, sar)
  QC_EVM_STACK_OP(POP, pop)
  // EXP has dynamic gas: always through the general step.
f_EXP:
g_EXP:
  goto general;
b_EXP:
  body::exp(s);
  QC_EVM_NEXT();
  // The memory operations skip the general step: inside the current memory
  // they cost their constant gas alone; past it they grow the memory here,
  // charging what the general step charges (memoryGrowth).
// Whether an access of WIDTH bytes at the top of the stack is inside the
// memory (whose length is a whole number of words, so this is also whether
// the access needs no growth).
#define QC_EVM_IN_MEMORY(WIDTH) \
  (s.Back(0)->IsUint64() && s.Back(0)->w[0] < ((WIDTH) == 32 ? mem.WordEnd() : mem.Len()))
#define QC_EVM_GROW(WIDTH, held)                                       \
  switch (memoryGrowth(evm, mem, *s.Back(0), (WIDTH), held, timePoll)) { \
    case Growth::Done:                                                 \
      break;                                                           \
    case Growth::Overflow:                                             \
      err = ErrGasUintOverflow;                                        \
      goto done;                                                       \
    case Growth::OutOfGas:                                             \
      goto outOfGas;                                                   \
    case Growth::TimedOut:                                             \
      err = ErrExecutionTimeout;                                       \
      goto done;                                                       \
  }
// Inside a block the gas of the operations after this one is charged
// already: the growth is charged from the gas an operation-by-operation run
// holds here; when what is left after it does not cover those operations,
// the rest of the block runs operation by operation from that gas. Past the
// check or the growth the access is inside the memory: the body checks no
// bound again (from the general step, which grew the memory, the checked
// body runs).
#define QC_EVM_MEMORY_OP(NAME, WIDTH, fn)                                                    \
  f_##NAME:                                                                                  \
  QC_EVM_LANDING();                                                                          \
  if (s.sp < bottom + QC_EVM_POPS(NAME)) [[unlikely]] goto underflow;                        \
  if (gas < QC_EVM_CONSTANT_GAS(NAME)) [[unlikely]] goto shortOfGas;                         \
  gas -= QC_EVM_CONSTANT_GAS(NAME);                                                          \
  if (!QC_EVM_IN_MEMORY(WIDTH)) [[unlikely]] {                                               \
    QC_EVM_GROW(WIDTH, gas)                                                                  \
  }                                                                                          \
  body::fn##In(s, mem.Data().data());                                                        \
  QC_EVM_NEXT();                                                                             \
  b_##NAME:                                                                                  \
  QC_EVM_LANDING();                                                                          \
  body::fn(s, mem);                                                                          \
  QC_EVM_NEXT();                                                                             \
  g_##NAME:                                                                                  \
  QC_EVM_LANDING();                                                                          \
  if (!QC_EVM_IN_MEMORY(WIDTH)) [[unlikely]] {                                               \
    const uint64_t after = blocks[ip - code].rest - inlineConstantGas(NAME);                 \
    uint64_t held = gas + after;                                                             \
    QC_EVM_GROW(WIDTH, held)                                                                 \
    if (held < after) [[unlikely]] {                                                         \
      gas = held;                                                                            \
      body::fn##In(s, mem.Data().data());                                                    \
      QC_EVM_NEXT();                                                                         \
    }                                                                                        \
    gas = held - after;                                                                      \
  }                                                                                          \
  body::fn##In(s, mem.Data().data());                                                        \
  QC_EVM_FAST_NEXT();
  QC_EVM_MEMORY_OP(MLOAD, 32, mload)
  QC_EVM_MEMORY_OP(MSTORE, 32, mstore)
  QC_EVM_MEMORY_OP(MSTORE8, 1, mstore8)
#undef QC_EVM_MEMORY_OP
#undef QC_EVM_GROW
#undef QC_EVM_IN_MEMORY
  // A jump ends its block; a JUMPI that does not jump starts a block at the
  // operation after it. A jump lands on a JUMPDEST (checked): in the fast
  // form it runs that JUMPDEST's entry here rather than dispatching to it,
  // one indirect jump less for each jump taken.
#define QC_EVM_JUMPED()                                                                  \
  do {                                                                                   \
    if constexpr (kBlocks) {                                                             \
      if (enterBlock(blocks, blockSet.code, plain, ip, s.sp - bottom, gas)) QC_EVM_FAST_NEXT();          \
      goto jumpdestChecked;                                                              \
    } else {                                                                             \
      QC_EVM_DISPATCH();                                                                 \
    }                                                                                    \
  } while (0)
  QC_EVM_ENTER(JUMP)
  // The bodies leave the destination less one in pc (the step loop adds one);
  // the pointer is formed from pc + 1 alone, as a jump to 0 leaves pc at -1.
g_JUMP : {
  QC_EVM_LANDING();
  uint64_t pc = static_cast<uint64_t>(ip - code);
  stop = body::jump(pc, evm, s, contract);
  if (stop) [[unlikely]] goto stopped;
  ip = code + (pc + 1);
}
  QC_EVM_JUMPED();
  QC_EVM_ENTER(JUMPI)
g_JUMPI : {
  QC_EVM_LANDING();
  const uint8_t* const after = ip + 1;
  uint64_t pc = static_cast<uint64_t>(ip - code);
  stop = body::jumpi(pc, evm, s, contract);
  if (stop) [[unlikely]] goto stopped;
  ip = code + (pc + 1);
  if constexpr (kBlocks) {
    if (ip == after) {
      if (enterBlock(blocks, blockSet.code, plain, ip, s.sp - bottom, gas)) QC_EVM_FAST_DISPATCH();
      QC_EVM_DISPATCH();
    }
  }
}
  QC_EVM_JUMPED();
  // Entered from a jump or from unchecked code, a JUMPDEST starts a block:
  // when it passes its check the block runs unchecked, else the JUMPDEST and
  // what follows run checked. Inside a block it is one of its operations.
f_JUMPDEST:
  QC_EVM_LANDING();
  if constexpr (kBlocks) {
    if (enterBlock(blocks, blockSet.code, plain, ip, s.sp - bottom, gas)) QC_EVM_FAST_NEXT();
  }
jumpdestChecked:
  __attribute__((unused));  // by jumps in the fast form only
  if (gas < QC_EVM_CONSTANT_GAS(JUMPDEST)) [[unlikely]] goto shortOfGas;
  gas -= QC_EVM_CONSTANT_GAS(JUMPDEST);
b_JUMPDEST:
  QC_EVM_NEXT();
g_JUMPDEST:
  QC_EVM_LANDING();
  QC_EVM_FAST_NEXT();
  QC_EVM_INLINE_OP(PC, body::pc(static_cast<uint64_t>(ip - code), s))
  QC_EVM_INLINE_OP(MSIZE, body::msize(s, mem))
  QC_EVM_ENTER(GAS)
  body::gas(s, gas + timePoll);
  QC_EVM_NEXT();
  // Inside a block: the gas held with the later operations not yet charged.
g_GAS:
  QC_EVM_LANDING();
  body::gas(s, gas + timePoll + (blocks[ip - code].rest - inlineConstantGas(GAS)));
  QC_EVM_FAST_NEXT();
  QC_EVM_INLINE_OP(CALLVALUE, body::callValue(s, contract))
  QC_EVM_INLINE_OP(CALLDATASIZE, body::callDataSize(s, contract))
  QC_EVM_INLINE_OP(CALLDATALOAD, body::callDataLoad(s, contract))
#define QC_EVM_PUSH(N) QC_EVM_INLINE_OP(PUSH##N, body::pushPadded<N>(ip, s))
#define QC_EVM_DUP_SWAP(N)                  \
  QC_EVM_INLINE_OP(DUP##N, body::dup<N>(s)) \
  QC_EVM_INLINE_OP(SWAP##N, body::swap<N>(s))
  QC_EVM_PUSH(1) QC_EVM_PUSH(2) QC_EVM_PUSH(3) QC_EVM_PUSH(4) QC_EVM_PUSH(5) QC_EVM_PUSH(6) QC_EVM_PUSH(7)
  QC_EVM_PUSH(8) QC_EVM_PUSH(9) QC_EVM_PUSH(10) QC_EVM_PUSH(11) QC_EVM_PUSH(12) QC_EVM_PUSH(13) QC_EVM_PUSH(14)
  QC_EVM_PUSH(15) QC_EVM_PUSH(16) QC_EVM_PUSH(17) QC_EVM_PUSH(18) QC_EVM_PUSH(19) QC_EVM_PUSH(20) QC_EVM_PUSH(21)
  QC_EVM_PUSH(22) QC_EVM_PUSH(23) QC_EVM_PUSH(24) QC_EVM_PUSH(25) QC_EVM_PUSH(26) QC_EVM_PUSH(27) QC_EVM_PUSH(28)
  QC_EVM_PUSH(29) QC_EVM_PUSH(30) QC_EVM_PUSH(31) QC_EVM_PUSH(32)
  QC_EVM_DUP_SWAP(1) QC_EVM_DUP_SWAP(2) QC_EVM_DUP_SWAP(3) QC_EVM_DUP_SWAP(4) QC_EVM_DUP_SWAP(5) QC_EVM_DUP_SWAP(6)
  QC_EVM_DUP_SWAP(7) QC_EVM_DUP_SWAP(8) QC_EVM_DUP_SWAP(9) QC_EVM_DUP_SWAP(10) QC_EVM_DUP_SWAP(11)
  QC_EVM_DUP_SWAP(12) QC_EVM_DUP_SWAP(13) QC_EVM_DUP_SWAP(14) QC_EVM_DUP_SWAP(15) QC_EVM_DUP_SWAP(16)
#undef QC_EVM_PUSH
#undef QC_EVM_DUP_SWAP

  // The pairs, inside a block that passed its check (ip on the first
  // operation). A pair of stack operations runs the two bodies back to back.
#define QC_EVM_PAIR(NAME, first, second) \
  x_##NAME:                              \
  QC_EVM_LANDING();                      \
  first;                                 \
  ++ip;                                  \
  second;                                \
  QC_EVM_FAST_NEXT();
  QC_EVM_PAIR(PUSH1_PUSH1, body::pushPadded<1>(ip, s), body::pushPadded<1>(ip, s))
  QC_EVM_PAIR(POP_POP, body::pop(s), body::pop(s))
  QC_EVM_PAIR(SWAP1_POP, body::swap<1>(s), body::pop(s))
  QC_EVM_PAIR(SWAP2_POP, body::swap<2>(s), body::pop(s))
  QC_EVM_PAIR(SWAP3_POP, body::swap<3>(s), body::pop(s))
#undef QC_EVM_PAIR
  // A DUP or PUSH1 before a binary operation: the operation's value of the
  // word the first one pushes and the top, in the top's place.
#define QC_EVM_PAIR_VALUE(NAME, LENGTH, value) \
  x_##NAME : {                                 \
    QC_EVM_LANDING();                          \
    Word& y = *s.Back(0);                      \
    y = value;                                 \
    ip += LENGTH;                              \
    QC_EVM_FAST_DISPATCH();                    \
  }
  QC_EVM_PAIR_VALUE(DUP1_ADD, 2, body::addOf(y, y))
  QC_EVM_PAIR_VALUE(DUP2_ADD, 2, body::addOf(*s.Back(1), y))
  QC_EVM_PAIR_VALUE(DUP3_ADD, 2, body::addOf(*s.Back(2), y))
  QC_EVM_PAIR_VALUE(DUP4_ADD, 2, body::addOf(*s.Back(3), y))
  QC_EVM_PAIR_VALUE(PUSH1_ADD, 3, body::addOf(Word(ip[1]), y))
  QC_EVM_PAIR_VALUE(PUSH1_SUB, 3, body::subOf(Word(ip[1]), y))
  QC_EVM_PAIR_VALUE(PUSH1_AND, 3, Word(ip[1] & y.w[0]))
  QC_EVM_PAIR_VALUE(PUSH1_SHL, 3, body::shlOf(Word(ip[1]), y))
#undef QC_EVM_PAIR_VALUE
  // The masks: the low n bits set (n the third PUSH1's byte), pushed, or
  // the top ANDed with them.
x_LOW_BITS : {
  QC_EVM_LANDING();
  s.push(body::lowBits(ip[5]));
  ip += 8;
  QC_EVM_FAST_DISPATCH();
}
x_LOW_BITS_AND : {
  QC_EVM_LANDING();
  body::andLowBits(s, ip[5]);
  ip += 9;
  QC_EVM_FAST_DISPATCH();
}
x_JUMPDESTS_4:
  QC_EVM_LANDING();
  ip += 4;
  QC_EVM_FAST_DISPATCH();
x_JUMPDESTS_32:
  QC_EVM_LANDING();
  ip += 32;
  QC_EVM_FAST_DISPATCH();
  // A memory access after a DUP or PUSH1 reads its offset where the first
  // operation reads it; inside the memory the word goes straight between
  // the stack and the memory. Past the memory the first operation runs and
  // the access grows the memory as it does alone.
#define QC_EVM_IN_MEMORY(OFF) ((OFF).IsUint64() && (OFF).w[0] < mem.WordEnd())
// OFF: the offset's low limb, when the whole offset is below the memory's
// word end (FITS).
#define QC_EVM_MEMORY_PAIR(NAME, OP, FITS, OFF, first, LENGTH)                  \
  x_##NAME : {                                                                  \
    QC_EVM_LANDING();                                                           \
    if (!(FITS)) [[unlikely]] {                                                 \
      first;                                                                    \
      ++ip;                                                                     \
      goto g_##OP;                                                              \
    }                                                                           \
    if constexpr (OP == MSTORE) {                                               \
      s.Back(0)->WriteBytes32(mem.Data().data() + (OFF));                       \
      s.drop();                                                                 \
    } else {                                                                    \
      s.push(Word::FromBytes32(mem.Data().data() + (OFF)));                     \
    }                                                                           \
    ip += LENGTH;                                                               \
    QC_EVM_FAST_DISPATCH();                                                     \
  }
#define QC_EVM_DUP_MEMORY(N, OP) \
  QC_EVM_MEMORY_PAIR(DUP##N##_##OP, OP, QC_EVM_IN_MEMORY(*s.Back(N - 1)), s.Back(N - 1)->w[0], body::dup<N>(s), 2)
  QC_EVM_DUP_MEMORY(1, MSTORE) QC_EVM_DUP_MEMORY(2, MSTORE) QC_EVM_DUP_MEMORY(3, MSTORE) QC_EVM_DUP_MEMORY(4, MSTORE)
  QC_EVM_DUP_MEMORY(1, MLOAD) QC_EVM_DUP_MEMORY(2, MLOAD)
  QC_EVM_MEMORY_PAIR(PUSH1_MSTORE, MSTORE, ip[1] < mem.WordEnd(), ip[1], body::pushPadded<1>(ip, s), 3)
  QC_EVM_MEMORY_PAIR(PUSH1_MLOAD, MLOAD, ip[1] < mem.WordEnd(), ip[1], body::pushPadded<1>(ip, s), 3)
#define QC_EVM_PUSH2_OFFSET ((uint64_t(ip[1]) << 8) | ip[2])
  QC_EVM_MEMORY_PAIR(PUSH2_MSTORE, MSTORE, QC_EVM_PUSH2_OFFSET < mem.WordEnd(), QC_EVM_PUSH2_OFFSET,
                     body::pushPadded<2>(ip, s), 4)
  QC_EVM_MEMORY_PAIR(PUSH2_MLOAD, MLOAD, QC_EVM_PUSH2_OFFSET < mem.WordEnd(), QC_EVM_PUSH2_OFFSET,
                     body::pushPadded<2>(ip, s), 4)
#undef QC_EVM_PUSH2_OFFSET
#undef QC_EVM_DUP_MEMORY
#undef QC_EVM_MEMORY_PAIR
#undef QC_EVM_IN_MEMORY
  // A jump to a PUSH2's destination: the checks and the order of JUMP and
  // JUMPI, the destination read from the code. A good destination marks the
  // pair known, which then skips the destination's check.
// AT: the PUSH2's place after ip (1 after ISZERO, whose value is the
// condition's negation); IF: a JUMPI.
#define QC_EVM_PUSH2_JUMP(NAME, KNOWN, AT, IF)                                                    \
  x_##NAME : {                                                                                     \
    QC_EVM_LANDING();                                                                              \
    if (evm.abort.load(std::memory_order_relaxed) != 0) [[unlikely]] {                             \
      stop = body::abortStop(evm);                                                                 \
      goto stopped;                                                                                \
    }                                                                                              \
    if constexpr (IF) {                                                                            \
      const bool taken = s.Back(0)->IsZero() == (AT == 1);                                         \
      s.drop();                                                                                    \
      if (!taken) {                                                                                \
        ip += 4 + AT;                                                                              \
        if constexpr (kBlocks) {                                                                   \
          if (enterBlock(blocks, blockSet.code, plain, ip, s.sp - bottom, gas)) QC_EVM_FAST_DISPATCH(); \
        }                                                                                          \
        QC_EVM_DISPATCH();                                                                         \
      }                                                                                            \
    }                                                                                              \
    const uint64_t dest = (uint64_t(ip[1 + AT]) << 8) | ip[2 + AT];                                \
    if constexpr (KNOWN != NAME) {                                                                 \
      if (!contract.validJumpdest(Word(dest))) [[unlikely]] {                                      \
        stop = &ErrInvalidJump;                                                                    \
        goto stopped;                                                                              \
      }                                                                                            \
      blockSet.code[ip - code] = KNOWN;                                                            \
    }                                                                                              \
    ip = code + dest;                                                                              \
  }                                                                                                \
  QC_EVM_JUMPED();
  QC_EVM_PUSH2_JUMP(PUSH2_JUMP, PUSH2_JUMP_KNOWN, 0, false)
  QC_EVM_PUSH2_JUMP(PUSH2_JUMP_KNOWN, PUSH2_JUMP_KNOWN, 0, false)
  QC_EVM_PUSH2_JUMP(PUSH2_JUMPI, PUSH2_JUMPI_KNOWN, 0, true)
  QC_EVM_PUSH2_JUMP(PUSH2_JUMPI_KNOWN, PUSH2_JUMPI_KNOWN, 0, true)
  QC_EVM_PUSH2_JUMP(ISZERO_PUSH2_JUMPI, ISZERO_PUSH2_JUMPI_KNOWN, 1, true)
  QC_EVM_PUSH2_JUMP(ISZERO_PUSH2_JUMPI_KNOWN, ISZERO_PUSH2_JUMPI_KNOWN, 1, true)
#undef QC_EVM_PUSH2_JUMP
  // A pair's byte outside a block that passed its check: the first
  // operation's own entry.
unpair : {
  const void* const* entries;
  asm volatile("lea %1, %0" : "=r"(entries) : "m"(kPlain));
  goto* entries[plain[ip - code]];
}
#undef QC_EVM_STACK_OP
#undef QC_EVM_INLINE_OP
#undef QC_EVM_ENTER
#undef QC_EVM_POPS
#undef QC_EVM_PUSHES
#undef QC_EVM_CONSTANT_GAS
#undef QC_EVM_NEXT
#undef QC_EVM_LANDING
#undef QC_EVM_DISPATCH
#undef QC_EVM_FAST_NEXT
#undef QC_EVM_FAST_DISPATCH
#undef QC_EVM_JUMPED

  // The ends of the frame.
underflow:
  op = static_cast<OpCode>(plain[ip - code]);
  err = ErrStackUnderflow(static_cast<int>(s.sp - bottom), jt[op].minStack);
  goto done;
overflow:
  op = static_cast<OpCode>(plain[ip - code]);
  err = ErrStackOverflow(static_cast<int>(s.sp - bottom), jt[op].maxStack);
  goto done;
outOfGas:
  err = ErrOutOfGas;
  goto done;
stopped:
  // STOP, or a jump's error (a cancelled EVM ends the frame as a STOP), or
  // the time limit passed at a look (ErrExecutionTimeout).
  stack.setTop(s.sp);
  contract.Gas = gas + timePoll;
  if (!stop || IsErr(*stop, errStopToken)) return {};
  err = *stop;
  goto traced;
done:
  stack.setTop(s.sp);
  contract.Gas = gas + timePoll;
  if (IsErr(err, errStopToken)) return {};
traced:
  if constexpr (kDebug) {
    if (!logged) {
      evm.Cfg.Tracer->CaptureState(pcCopy, op, gasCopy, cost, scope, in.returnData, evm.depth, err);
    } else {
      evm.Cfg.Tracer->CaptureFault(pcCopy, op, gasCopy, cost, scope, evm.depth, err);
    }
  }
  return err;
}

#undef QC_EVM_PICK_Table
#undef QC_EVM_PICK_Alone
#undef QC_EVM_PICK_Op
#undef QC_EVM_PICK_Memory
#undef QC_EVM_PICK_Gas
#undef QC_EVM_PICK_Last

}  // namespace

Error EVMInterpreter::Run(Contract& contract, std::span<const uint8_t> input, bool ro, Bytes& ret) {
  EVM& evm = *evm_;
  evm.depth++;
  struct Leave {
    EVM& evm;
    EVMInterpreter& in;
    bool resetRO;
    FrameArena* arena = nullptr;
    ~Leave() {
      if (arena) arena->Leave();
      if (resetRO) in.readOnly = false;
      evm.depth--;
    }
  } leave{evm, *this, false};
  if (ro && !readOnly) {
    readOnly = true;
    leave.resetRO = true;
  }
  returnData.clear();
  ret.clear();
  if (contract.Code.empty()) return {};
  // The frame's stack and memory come from this thread's arena; the memory
  // gives its block back before the level is left (it ends first).
  FrameArena& arena = FrameArena::ThisThread();
  FrameArena::Level& level = arena.Enter();
  leave.arena = &arena;
  Memory mem(level.memory);
  ScopeContext scope{&mem, &level.stack, &contract};
  if (!contract.Padded()) contract.SetCode(Bytes(contract.Code.begin(), contract.Code.end()));
  const uint8_t* code = contract.PaddedCode();
  contract.Input = input;
  if (evm.Cfg.Debug && evm.Cfg.Tracer) {
    return runLoop<true, false>(*this, evm, *table_, inlineOps_, contract, code, {}, scope, ret);
  }
  // Without block entries (see FrameArena::Blocks) the frame runs in the
  // form that checks every operation, which gives the same results.
  if (allInline_) {
    if (FrameArena::BlockSet blocks = arena.Blocks(contract.CodeHash, code, contract.PaddedSize(), level);
        blocks.entries) {
      return runLoop<false, true>(*this, evm, *table_, inlineOps_, contract, code, blocks, scope, ret);
    }
  }
  return runLoop<false, false>(*this, evm, *table_, inlineOps_, contract, code, {}, scope, ret);
}

}  // namespace qc::vmengine::evmengine::evm::core::vm
