// Opcode names, errors, code analysis, memory and stack.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <utility>

#include "vmengine/evmengine/evm/core/vm/contract.h"
#include "vmengine/evmengine/evm/core/vm/errors.h"
#include "vmengine/evmengine/evm/core/vm/memory.h"
#include "vmengine/evmengine/evm/core/vm/opcodes.h"

namespace qc::vmengine::evmengine::evm::core::vm {
namespace {

TEST(OpCode, NamesAndFallback) {
  struct Case {
    int op;
    const char* name;
  } cases[] = {{0xd3, "Missing opcode 0xd3"}, {0xd0, "TSEND"}, {0x44, "DIFFICULTY"}, {0x0c, "Missing opcode 0xc"},
               {0x5f, "PUSH0"}, {0x7f, "PUSH32"}, {0x8f, "DUP16"}, {0x9f, "SWAP16"}, {0xb3, "TLOAD"},
               {0xfe, "INVALID"}, {0xd9, "TVALUE"}, {0x20, "KECCAK256"}};
  for (const auto& c : cases) EXPECT_EQ(String(OpCode(c.op)), c.name) << c.op;
  int named = 0;
  for (int i = 0; i < 256; ++i) named += String(OpCode(i)).rfind("Missing opcode", 0) != 0;
  EXPECT_EQ(named, 151);
}

TEST(OpCode, PushAndStaticJump) {
  EXPECT_FALSE(IsPush(OpCode(0x5f)));
  EXPECT_TRUE(IsPush(OpCode(0x7f)));
  EXPECT_FALSE(IsPush(OpCode(0x80)));
  EXPECT_TRUE(IsStaticJump(JUMP));
  EXPECT_FALSE(IsStaticJump(JUMPI));
}

TEST(Errors, TextsAndIdentity) {
  EXPECT_EQ(ErrOutOfGas.text(), "out of gas");
  EXPECT_EQ(ErrCodeStoreOutOfGas.text(), "contract creation code storage out of gas");
  EXPECT_EQ(ErrInvalidCode.text(), "invalid code: must not begin with 0xef");
  EXPECT_TRUE(IsErr(ErrOutOfGas, ErrOutOfGas));
  EXPECT_FALSE(IsErr(Error::Text("out of gas"), ErrOutOfGas));
  EXPECT_FALSE(IsErr(ErrDepth, ErrOutOfGas));
  EXPECT_EQ(ErrStackUnderflow(0, 1).text(), "stack underflow (0 <=> 1)");
  EXPECT_EQ(ErrStackOverflow(1024, 1023).text(), "stack limit reached 1024 (1023)");
  EXPECT_EQ(ErrInvalidOpCode(INVALID).text(), "invalid opcode: INVALID");
  EXPECT_EQ(ErrInvalidOpCode(OpCode(0x0c)).text(), "invalid opcode: Missing opcode 0xc");
}

TEST(CodeAnalysis, PushDataIsNotCode) {
  // PUSH2 0x5b5b, JUMPDEST, PUSH32 (cut off at the end)
  std::vector<uint8_t> code = {0x61, 0x5b, 0x5b, 0x5b, 0x7f};
  auto bits = codeBitmap(code);
  EXPECT_EQ(bits.size(), code.size() / 8 + 5);
  EXPECT_TRUE(bitvecIsCode(bits, 0));
  EXPECT_FALSE(bitvecIsCode(bits, 1));
  EXPECT_FALSE(bitvecIsCode(bits, 2));
  EXPECT_TRUE(bitvecIsCode(bits, 3));
  EXPECT_TRUE(bitvecIsCode(bits, 4));
  for (int i = 5; i < 37; ++i) EXPECT_FALSE(bitvecIsCode(bits, i)) << i;

  AccountRef caller(Address{});
  auto c = NewContract(caller, Address{}, BigInt(0), 0);
  c->SetCode(code);
  EXPECT_FALSE(c->validJumpdest(Word(1)));
  EXPECT_TRUE(c->validJumpdest(Word(3)));
  EXPECT_FALSE(c->validJumpdest(Word(5)));               // the code length
  EXPECT_FALSE(c->validJumpdest(Word(0, 1, 0, 0)));      // 2^64
  EXPECT_EQ(c->GetOp(100), STOP);
}

TEST(CodeAnalysis, SharedPerCodeHashOnly) {
  AccountRef caller(Address{});
  std::vector<uint8_t> code = {0x5b, 0x00};
  Hash h{};
  h[0] = 1;
  auto outer = NewContract(caller, Address{}, BigInt(0), 0);
  outer->SetCallCode(Address{}, h, code);
  EXPECT_TRUE(outer->validJumpdest(Word(0)));
  auto inner = NewContract(*outer, Address{}, BigInt(0), 0);
  inner->SetCallCode(Address{}, h, code);
  EXPECT_TRUE(inner->validJumpdest(Word(0)));
  EXPECT_EQ(outer->analysis.get(), inner->analysis.get());
  // Hash-less code (init code) is analysed per frame, outside the cache.
  auto init = NewContract(*outer, Address{}, BigInt(0), 0);
  init->SetCode(code);
  EXPECT_TRUE(init->validJumpdest(Word(0)));
  EXPECT_NE(init->analysis.get(), outer->analysis.get());
  // The same hash given with code of another length lends no analysis.
  std::vector<uint8_t> longer(40, 0x5b);
  longer[0] = 0x60;  // PUSH1: byte 1 is data
  auto other = NewContract(*outer, Address{}, BigInt(0), 0);
  other->SetCallCode(Address{}, h, longer);
  EXPECT_FALSE(other->validJumpdest(Word(1)));
  EXPECT_TRUE(other->validJumpdest(Word(39)));
  EXPECT_NE(other->analysis.get(), outer->analysis.get());
}

// The process-wide cache holds at most its bytes: deployed codes of 2 MiB
// (analyses of 256 KiB), more of them than it fits, each analysed once, the
// oldest dropped and counted; the newest is still shared with a frame on
// another thread (past this thread's arena). A code whose analysis is over
// the bound for one code is analysed per frame, neither kept nor lent.
TEST(CodeAnalysis, SharedCacheStaysWithinItsBytes) {
  AccountRef caller(Address{});
  constexpr size_t kCode = size_t(2) << 20;
  constexpr size_t kBits = kCode / 8 + 5;
  constexpr int kCodes = 80;
  static_assert(kCodes * kBits > kSharedAnalysisBytes);
  std::vector<uint8_t> code(kCode, STOP);
  code[0] = PUSH1;
  code[1] = JUMPDEST;  // push data
  code[kCode - 1] = JUMPDEST;
  auto hashOf = [](int i) {
    Hash h{};
    h[0] = 0xc7;
    h[1] = uint8_t(i);
    h[2] = uint8_t(i >> 8);
    return h;
  };
  const SharedAnalysisUse before = SharedAnalysisUsage();
  for (int i = 0; i < kCodes; ++i) {
    auto c = NewContract(caller, Address{}, BigInt(0), 0);
    c->SetCallCode(Address{}, hashOf(i), code);
    ASSERT_TRUE(c->validJumpdest(Word(kCode - 1)));
    ASSERT_FALSE(c->validJumpdest(Word(1)));
    ASSERT_LE(SharedAnalysisUsage().bytes, kSharedAnalysisBytes) << "after code " << i;
  }
  const SharedAnalysisUse after = SharedAnalysisUsage();
  EXPECT_GE(after.dropped - before.dropped, uint64_t(kCodes) - kSharedAnalysisBytes / kBits);
  EXPECT_EQ(after.refused, before.refused);
  auto onAnotherThread = [&](const Hash& h, const std::vector<uint8_t>& body) {
    std::shared_ptr<const bitvec> got;
    std::thread([&] {
      auto c = NewContract(caller, Address{}, BigInt(0), 0);
      c->SetCallCode(Address{}, h, body);
      EXPECT_TRUE(c->validJumpdest(Word(body.size() - 1)));
      got = c->analysis;
    }).join();
    return got;
  };
  const auto newest = onAnotherThread(hashOf(kCodes - 1), code);
  EXPECT_EQ(onAnotherThread(hashOf(kCodes - 1), code).get(), newest.get());
  EXPECT_EQ(SharedAnalysisUsage().dropped, after.dropped);  // found, not analysed again

  std::vector<uint8_t> huge((kMaxSharedAnalysis + 1) * 8, STOP);
  huge.back() = JUMPDEST;
  Hash hh{};
  hh[0] = 0xc8;
  const auto first = onAnotherThread(hh, huge);
  ASSERT_TRUE(first);
  EXPECT_NE(onAnotherThread(hh, huge).get(), first.get());
  EXPECT_EQ(SharedAnalysisUsage().refused, after.refused + 2);
  EXPECT_LE(SharedAnalysisUsage().bytes, kSharedAnalysisBytes);
}

TEST(Memory, SizesAndAccess) {
  EXPECT_FALSE(calcMemSize64(Word(0, 0, 0, uint64_t(1) << 63), Word(0)).overflow);
  EXPECT_EQ(calcMemSize64(Word(0, 0, 0, uint64_t(1) << 63), Word(0)).size, 0u);
  EXPECT_TRUE(calcMemSize64(Word(UINT64_MAX), Word(1)).overflow);
  EXPECT_TRUE(calcMemSize64(Word(1), Word(0, 1, 0, 0)).overflow);
  EXPECT_EQ(calcMemSize64(Word(10), Word(22)).size, 32u);
  EXPECT_EQ(toWordSize(33), 2u);
  EXPECT_EQ(toWordSize(UINT64_MAX - 30), uint64_t(1) << 59);

  Memory m;
  EXPECT_EQ(m.WordEnd(), 0u);  // no offset holds a word in an empty memory
  m.Resize(64);
  EXPECT_EQ(m.WordEnd(), 33u);  // the last word starts at 32
  m.Set32(32, Word(0x1234));
  EXPECT_EQ(m.Data()[63], 0x34);
  EXPECT_EQ(m.GetCopy(62, 2), (std::vector<uint8_t>{0x12, 0x34}));
  EXPECT_TRUE(m.GetCopy(64, 4).empty());
  m.Resize(32);
  EXPECT_EQ(m.Len(), 64u);
  EXPECT_EQ(m.WordEnd(), 33u);
  Memory moved(std::move(m));
  EXPECT_EQ(moved.WordEnd(), 33u);
  std::vector<uint8_t> v = {1, 2, 3};
  moved.Set(0, 2, v);
  EXPECT_EQ(moved.Data()[1], 2);
  EXPECT_EQ(moved.Data()[2], 0);
}

// A memory on a block another frame left dirty reads zero wherever it grew,
// whatever the steps (a word, past the bytes zeroed ahead, past the
// capacity), and keeps what was written before each step.
TEST(Memory, GrowthOnADirtyBlockReadsZero) {
  MemoryBuffer home;
  {
    Memory dirty(home);
    dirty.Resize(8192);
    std::memset(dirty.Data().data(), 0xff, 8192);
  }
  ASSERT_GE(home.cap, 8192u);
  Memory m(home);
  const uint64_t steps[] = {32, 64, 96, 1024, 1056, 3000, 3008, 8192, 8224, 20000, 65536, 65568};
  uint64_t written = 0;
  for (uint64_t size : steps) {
    m.Resize(size);
    ASSERT_EQ(m.Len(), size);
    for (uint64_t i = written; i < size; ++i) ASSERT_EQ(m.Data()[i], 0) << "size " << size << " byte " << i;
    for (uint64_t i = 0; i < written; ++i) ASSERT_EQ(m.Data()[i], uint8_t(i * 7 + 1)) << "size " << size << " byte " << i;
    for (uint64_t i = written; i < size; ++i) m.Data()[i] = uint8_t(i * 7 + 1);
    written = size;
  }
}

TEST(Stack, PoolAndOps) {
  Stack* s = newstack();
  EXPECT_EQ(s->len(), 0);
  s->push(Word(1));
  s->push(Word(2));
  s->push(Word(3));
  s->dup(3);
  EXPECT_EQ(*s->peek(), Word(1));
  s->swap(4);  // SWAP3
  EXPECT_EQ(*s->peek(), Word(1));
  EXPECT_EQ(*s->Back(3), Word(1));
  EXPECT_EQ(s->pop(), Word(1));
  returnStack(s);
  Stack* t = newstack();
  EXPECT_EQ(t->len(), 0);
  returnStack(t);
}

TEST(Words, AddressConversions) {
  Address a;
  for (int i = 0; i < 24; ++i) a[i] = uint8_t(i + 1);
  Word w = AddressWord(a);
  auto b = w.Bytes32();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b[i], 0);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(b[8 + i], i + 1);
  Word high = w | Word(0, 0, 0, 0xffffffffffffffffull);
  EXPECT_EQ(Bytes24(high), a);
  EXPECT_EQ(AmountWordU256(BigInt(-1)), ~Word());
  // Amounts beyond 256 bits: both forms keep the low 256 bits; a negative
  // amount is the magnitude for TVALUE and TPVSS, two's complement for TGET.
  BigInt big = (BigInt(1) << 256) + BigInt(9);
  EXPECT_EQ(AmountWord(big), Word(9));
  EXPECT_EQ(AmountWordU256(big), Word(9));
  EXPECT_EQ(AmountWord(BigInt(-5)), Word(5));
  EXPECT_EQ(AmountWordU256(BigInt(-5)), Word(0) - Word(5));
  EXPECT_EQ(AmountWord(BigInt(0)), Word(0));
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::core::vm
