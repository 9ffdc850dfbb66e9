// Results of the arithmetic, comparison, bitwise, hashing, environment,
// memory and flow operations, run as bytecode on the Istanbul set.
#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/core/vm/instructions.h"
#include "vmengine/evmengine/evm/core/vm/vm_test_util_test.h"

namespace qc::vmengine::evmengine::evm::core::vm {
namespace {

using namespace testutil;

// Turns a hex literal into a word. A literal that does not parse marks the test failed but does
// not stop it, so the returned word then has no meaning.
Word W(std::string_view hex) {
  Word w;
  EXPECT_TRUE(Word::FromHex(hex, w)) << hex;
  return w;
}

// All 256 bits set: the largest unsigned value, and -1 where an opcode reads its operand as
// signed.
const Word kMax = ~Word();
// The four arguments run from the lowest 64 bits to the highest, so bit 63 of the last one is bit
// 255 of the word, the sign bit.
const Word kMin = Word(0, 0, 0, uint64_t(1) << 63);  // -2^255

class Instructions : public EvmFixture {};

// Each row runs one opcode on a fresh EVM and compares the returned word. In the mulmod row
// 2^256-1 leaves 3 modulo 12, and 3 * 3 = 9; a product cut to 256 bits would be 1 and give 1
// instead. Dividing -2^255 by -1 gives 2^255, which does not fit a signed word and wraps back to
// -2^255. SMOD takes the sign of the dividend, so -7 by 3 gives -1.
TEST_F(Instructions, ArithmeticTable) {
  struct Case {
    const char* name;
    OpCode op;
    std::vector<Word> args;  // in pop order: args[0] is the top
    Word want;
  } cases[] = {
      {"addmod no wrap", ADDMOD, {kMax, Word(1), Word(2)}, Word(0)},
      {"addmod zero mod", ADDMOD, {Word(5), Word(6), Word(0)}, Word(0)},
      {"mulmod full product", MULMOD, {kMax, kMax, Word(12)}, W("0x9")},
      {"add wraps", ADD, {kMax, Word(2)}, Word(1)},
      {"sub wraps", SUB, {Word(0), Word(1)}, kMax},
      {"div by zero", DIV, {Word(7), Word(0)}, Word(0)},
      {"sdiv min by -1", SDIV, {kMin, kMax}, kMin},
      {"sdiv by zero", SDIV, {kMin, Word(0)}, Word(0)},
      {"mod by zero", MOD, {Word(7), Word(0)}, Word(0)},
      {"smod sign of a", SMOD, {Word(0) - Word(7), Word(3)}, Word(0) - Word(1)},
      {"smod by zero", SMOD, {Word(7), Word(0)}, Word(0)},
      {"exp", EXP, {Word(2), Word(255)}, kMin},
      {"signextend 31 unchanged", SIGNEXTEND, {Word(31), Word(0xff)}, Word(0xff)},
      {"signextend byte 0", SIGNEXTEND, {Word(0), Word(0xff)}, kMax},
      {"byte 32", BYTE, {Word(32), kMax}, Word(0)},
      {"byte 31", BYTE, {Word(31), Word(0x1234)}, Word(0x34)},
      {"shl 256", SHL, {Word(256), Word(1)}, Word(0)},
      {"shr 256", SHR, {Word(256), kMax}, Word(0)},
      {"shr 4", SHR, {Word(4), Word(0xf0)}, Word(0xf)},
      {"sar negative 256", SAR, {Word(256), kMin}, kMax},
      {"sar negative 257", SAR, {Word(257), kMin}, kMax},
      {"sar positive 256", SAR, {Word(256), Word(5)}, Word(0)},
      {"slt", SLT, {kMax, Word(0)}, Word(1)},
      {"sgt", SGT, {kMax, Word(0)}, Word(0)},
      {"lt", LT, {Word(1), Word(2)}, Word(1)},
      {"gt", GT, {Word(1), Word(2)}, Word(0)},
      {"eq", EQ, {Word(3), Word(3)}, Word(1)},
      {"iszero", ISZERO, {Word(0)}, Word(1)},
      {"not", NOT, {Word(0)}, kMax},
      {"and", AND, {Word(0xf0), Word(0x3c)}, Word(0x30)},
      {"or", OR, {Word(0xf0), Word(0x0f)}, Word(0xff)},
      {"xor", XOR, {Word(0xff), Word(0x0f)}, Word(0xf0)},
  };
  for (const auto& c : cases) {
    auto evm = stateEvm();
    Code code;
    // The arguments are listed in pop order, so they are pushed from last to first. For SUB {0, 1}
    // the code pushes 1, then 0, and the opcode computes 0 - 1, which wraps to kMax.
    for (auto it = c.args.rbegin(); it != c.args.rend(); ++it) code.push(*it);
    code.op(c.op).retTop();
    auto r = run(*evm, code.b);
    // An execution error ends the whole table, since there is no result to compare; a wrong value
    // only marks its row and the loop goes on.
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.text();
    EXPECT_EQ(WordOf(r.ret), c.want) << c.name;
  }
}

// With size 0 no memory is read, so the result is Keccak-256 of the empty string, the same hash a
// StateDB reports for an account without code.
TEST_F(Instructions, KeccakOfEmpty) {
  auto evm = stateEvm();
  auto r = run(*evm, Code().push(0).push(0).op(KECCAK256).retTop().b);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(WordOf(r.ret), W("0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"));
}

TEST_F(Instructions, AddressWordsIgnoreTopBytes) {
  auto evm = nativeEvm();
  Address other = Addr(0x77);
  st.Deploy(other, Bytes(5, 0x00));
  // An address has 24 bytes and a word 32, so the highest 64-bit limb is not part of the address.
  // Filling it with non-zero bytes must not change which account is looked up: the size is still
  // that of the five bytes deployed above.
  Word high = AddressWord(other) | Word(0, 0, 0, 0x0102030405060708ull);
  auto r = run(*evm, Code().push(high).op(EXTCODESIZE).retTop().b);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(WordOf(r.ret), Word(5));
  r = run(*evm, Code().op(CALLER).retTop().b);
  EXPECT_EQ(WordOf(r.ret), AddressWord(origin));
  // The other direction: an address turned into a word is right-aligned, so the first big-endian
  // byte is zero.
  EXPECT_EQ(r.ret[0], 0);
}

TEST_F(Instructions, BalanceHookAndFallback) {
  Address who = Addr(0x55);
  st.AddBalance(who, BigInt(9));
  // The state holds 9 and the coin ledger 40 for the same account, so the number returned tells
  // which of the two answered.
  coins.coins[who] = BigInt(40);
  auto evm = nativeEvm();
  auto r = run(*evm, Code().push(who).op(BALANCE).retTop().b);
  EXPECT_EQ(WordOf(r.ret), Word(40));
  BlockContext failing = NativeBlockContext(coins);
  // A hook that returns an error does not fail the opcode: BALANCE falls back to the balance in
  // the state, 9.
  failing.GetBalance = [](StateDB&, const Address&) -> Result<BigInt> { return Error::Text("no balance"); };
  auto evm2 = makeEvm(failing);
  r = run(*evm2, Code().push(who).op(BALANCE).retTop().b);
  EXPECT_EQ(WordOf(r.ret), Word(9));
  // SELFBALANCE has no operand and uses the frame's own account, so the code is run at this
  // address. It goes through the hook as well and gives 40.
  r = run(*evm, Code().op(SELFBALANCE).retTop().b, 100000, who);
  EXPECT_EQ(WordOf(r.ret), Word(40));
}

TEST_F(Instructions, BlockhashAndReadCounts) {
  BlockContext ctx = StateBlockContext();
  // At block 300 the readable numbers are 44 to 299: the current block is excluded, and 300 - 256
  // = 44 is the oldest.
  ctx.BlockNumber = 300;
  auto evm = makeEvm(ctx);
  auto r = run(*evm, Code().push(299).op(BLOCKHASH).retTop().b);
  // The fixture's hash carries the low byte of the block number in its last byte, 43 for block
  // 299.
  EXPECT_EQ(r.ret[31], 299 & 0xff);
  EXPECT_EQ(st.AccessReadCount, 1);
  r = run(*evm, Code().push(300).op(BLOCKHASH).retTop().b);
  EXPECT_EQ(WordOf(r.ret), Word(0));
  // A number outside the window gives 0 but still counts as a read.
  EXPECT_EQ(st.AccessReadCount, 2);
  r = run(*evm, Code().push(43).op(BLOCKHASH).retTop().b);  // below the 256-block window
  EXPECT_EQ(WordOf(r.ret), Word(0));
  // The operand is 2^64. A number that does not fit 64 bits gives 0 without counting a read, so
  // the counter stays at the 3 reached by the run before.
  r = run(*evm, Code().push(Word(0, 1, 0, 0)).op(BLOCKHASH).retTop().b);
  EXPECT_EQ(WordOf(r.ret), Word(0));
  EXPECT_EQ(st.AccessReadCount, 3);
  run(*evm, Code().op(TIMESTAMP).op(NUMBER).op(DIFFICULTY).b);
  EXPECT_EQ(st.AccessReadCount, 6);
}

TEST_F(Instructions, AccessCountersPerOperation) {
  // The engine classifies a transaction by these counters, so every
  // operation counts exactly what it is defined to count.
  struct Case {
    const char* name;
    Bytes code;
    int64_t reads, writes;
  };
  // The counts cannot be derived from what an opcode touches: EXTCODEHASH counts a read while
  // EXTCODESIZE, EXTCODECOPY and BALANCE count nothing, and SELFDESTRUCT counts one of each kind.
  const Case cases[] = {
      {"SLOAD", Code().push(0).op(SLOAD).b, 1, 0},
      {"SSTORE", Code().push(1).push(0).op(SSTORE).b, 0, 1},
      {"EXTCODEHASH", Code().push(Addr(0x99)).op(EXTCODEHASH).b, 1, 0},
      {"TIMESTAMP", Code().op(TIMESTAMP).b, 1, 0},
      {"NUMBER", Code().op(NUMBER).b, 1, 0},
      {"DIFFICULTY", Code().op(DIFFICULTY).b, 1, 0},
      {"BLOCKHASH", Code().push(0).op(BLOCKHASH).b, 1, 0},
      {"SELFDESTRUCT", Code().push(Addr(0x99)).op(SELFDESTRUCT).b, 1, 1},
      {"BALANCE", Code().push(Addr(0x99)).op(BALANCE).b, 0, 0},
      {"EXTCODESIZE", Code().push(Addr(0x99)).op(EXTCODESIZE).b, 0, 0},
      {"EXTCODECOPY", Code().push(0).push(0).push(0).push(Addr(0x99)).op(EXTCODECOPY).b, 0, 0},
      {"COINBASE GASLIMIT CHAINID SELFBALANCE", Code().op(COINBASE).op(GASLIMIT).op(CHAINID).op(SELFBALANCE).b, 0, 0},
      {"LOG0", Code().push(0).push(0).op(LOG0).b, 0, 0},
      {"CALL", Code().push(0).push(0).push(0).push(0).push(0).push(Addr(0x99)).push(0).op(CALL).b, 0, 0},
      {"CREATE", Code().push(0).push(0).push(0).op(CREATE).b, 0, 0},
  };
  for (const Case& c : cases) {
    // The counters live in the state and add up over runs, so each row starts from a new one,
    // before its EVM is built.
    st = MemStateDB();
    auto evm = stateEvm();
    auto r = run(*evm, c.code);
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.text();
    EXPECT_EQ(st.AccessReadCount, c.reads) << c.name;
    EXPECT_EQ(st.AccessWriteCount, c.writes) << c.name;
  }
}

TEST_F(Instructions, ReturnDataCopyBounds) {
  // Callee returns 32 bytes.
  Address callee = Addr(0x66);
  st.Deploy(callee, Code().push(7).retTop().b);
  // Each use runs in a new EVM and first calls the callee to fill the return data buffer, then
  // copies `len` bytes from `off`.
  auto call = [&](uint64_t off, uint64_t len) {
    Code c;
    // The output size given to STATICCALL is 0, so nothing lands in memory, yet the buffer still
    // holds all 32 bytes. POP drops the success flag.
    c.push(0).push(0).push(0).push(0).push(callee).op(GAS).op(STATICCALL).op(POP);
    c.push(len).push(off).push(0).op(RETURNDATACOPY).push(32).push(0).op(RETURN);
    auto evm = stateEvm();
    return run(*evm, c.b);
  };
  // The limit applies to off + len against the 32 bytes held: 0 + 32 fits, 1 + 32 = 33 does not,
  // and an empty copy starting right at the end is allowed.
  EXPECT_FALSE(call(0, 32).err);
  EXPECT_TRUE(IsErr(call(1, 32).err, ErrReturnDataOutOfBounds));
  EXPECT_FALSE(call(32, 0).err);
}

TEST_F(Instructions, PushNearEndAndJumps) {
  auto evm = stateEvm();
  // JUMPI with cond 0 to an invalid dest succeeds; with cond 1 fails.
  auto r = run(*evm, Code().push(0).push(100).op(JUMPI).op(STOP).b);
  EXPECT_FALSE(r.err);
  r = run(*evm, Code().push(1).push(100).op(JUMPI).op(STOP).b);
  EXPECT_TRUE(IsErr(r.err, ErrInvalidJump));
  // JUMP into push data holding 0x5b.
  r = run(*evm, Hex("6003565b"));  // PUSH1 3 JUMP JUMPDEST -> valid
  EXPECT_FALSE(r.err);
  r = run(*evm, Hex("600456605b"));  // PUSH1 4 JUMP PUSH1 0x5b: byte 4 is push data
  EXPECT_TRUE(IsErr(r.err, ErrInvalidJump));
  // GAS pushes what is left after its own cost.
  r = run(*evm, Code().op(GAS).retTop().b, 1000);
  // GAS costs 2, so 1000 - 2 is pushed before the rest of the code spends more.
  EXPECT_EQ(WordOf(r.ret), Word(998));
  // PUSH32 as the last byte pushes 0 and ends.
  r = run(*evm, Hex("7f"));
  EXPECT_FALSE(r.err);
}

// Every PUSH size in the loop, its data followed by more code (non-zero
// bytes): the pushed word holds the data bytes alone, in order.
TEST_F(Instructions, PushesOfEverySize) {
  auto evm = stateEvm();
  for (int n = 1; n <= 32; ++n) {
    Bytes data;
    // The bytes run from 0x81 to 0xde for 32 of them: no two are equal and none is zero, so a
    // lost, swapped or shifted byte changes the word.
    for (int i = 0; i < n; ++i) data.push_back(static_cast<uint8_t>(0x81 + 3 * i));
    Bytes code = {static_cast<uint8_t>(PUSH1 + n - 1)};
    code.insert(code.end(), data.begin(), data.end());
    const Bytes rest = Code().retTop().b;
    // The code that follows keeps the push away from the end, so reading even one byte too many
    // would take in an opcode.
    code.insert(code.end(), rest.begin(), rest.end());
    auto r = run(*evm, code);
    ASSERT_FALSE(r.err) << "PUSH" << n;
    EXPECT_EQ(WordOf(r.ret), Word::FromBytes(data)) << "PUSH" << n;
  }
}

TEST_F(Instructions, ShortPushLogSizeAndStaticReads) {
  auto evm = stateEvm();
  // PUSH2 with one code byte left pushes that byte followed by a zero byte
  // and moves the program counter past the end.
  {
    // The push function is called directly here, because a normal run would end without showing
    // the stack or the program counter.
    auto contract = NewContract(originRef, Addr(0x51), BigInt(0), 1000);
    // The code is STOP, PUSH2 and one data byte, hence the start at pc 1.
    contract->SetCode(Hex("0061ab"));
    Memory mem;
    Stack* stack = newstack();
    ScopeContext scope{&mem, stack, contract.get()};
    uint64_t pc = 1;
    Bytes ret;
    ASSERT_FALSE(makePush(3, 2)(pc, *evm->interpreter, scope, ret));
    // The missing byte is the low one: 0xab moves up by eight bits.
    EXPECT_EQ(*stack->peek(), Word(0xab00));
    EXPECT_EQ(pc, 3u);
    returnStack(stack);
  }
  // LOG1 with a size word of 2^64 fails with the overflow error.
  auto r = run(*evm, Code().push(1).push(Word(0, 1, 0, 0)).push(0).op(LOG1).b);
  EXPECT_TRUE(IsErr(r.err, ErrGasUintOverflow)) << r.err.text();
  EXPECT_EQ(r.leftOverGas, 0u);
  // SLOAD in a static frame succeeds and counts a read.
  st.Deploy(Addr(0x52), Code().push(0).op(SLOAD).b);
  // The count is compared with a baseline because this EVM and state have already been used above.
  int64_t reads = st.AccessReadCount;
  r = evm->StaticCall(originRef, Addr(0x52), {}, 10000);
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(st.AccessReadCount, reads + 1);
}

TEST_F(Instructions, TransientStorageWithExtraEip) {
  Config c;
  c.ExtraEips = {1153};
  auto evm = makeEvm(StateBlockContext(), c);
  // The key is on top of the stack, so this stores 5 under key 1 and reads it back. Key 2, never
  // written, reads as 0 below.
  auto r = run(*evm, Code().push(5).push(1).op(TSTORE).push(1).op(TLOAD).retTop().b);
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(WordOf(r.ret), Word(5));
  r = run(*evm, Code().push(2).op(TLOAD).retTop().b);
  EXPECT_EQ(WordOf(r.ret), Word(0));
}

TEST_F(Instructions, ChainIdIsOne) {
  auto evm = stateEvm();
  auto r = run(*evm, Code().op(CHAINID).retTop().b);
  EXPECT_EQ(WordOf(r.ret), Word(1));
}

TEST_F(Instructions, LogCarriesAddressAndTopics) {
  auto evm = stateEvm();
  Address at = Addr(0xc1);
  // Memory byte 0 becomes 0xab, and LOG2 pops offset 0, size 1, then the topics. The topic pushed
  // last comes first, so Topics[0] is 8 and Topics[1] is 9.
  auto r = run(*evm, Code().push(0xab).push(0).op(MSTORE8).push(9).push(8).push(1).push(0).op(LOG2).b, 100000, at);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(st.logs.size(), 1u);
  EXPECT_EQ(st.logs[0].Address_, at);
  ASSERT_EQ(st.logs[0].Topics.size(), 2u);
  EXPECT_EQ(st.logs[0].Topics[0][31], 8);
  EXPECT_EQ(st.logs[0].Data, Bytes{0xab});
  EXPECT_EQ(st.logs[0].BlockNumber, 1u);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::core::vm
