// Gas rules: memory expansion, EXP, the 63/64 call rule, SSTORE pricing and
// refunds, copies and hashing.
#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/core/vm/instructions.h"
#include "vmengine/evmengine/evm/core/vm/vm_test_util_test.h"

namespace qc::vmengine::evmengine::evm::core::vm {
namespace {

using namespace testutil;

TEST(Gas, MemoryExpansion) {
  Memory m;
  uint64_t fee;
  ASSERT_FALSE(memoryGasCost(m, 32, fee));
  EXPECT_EQ(fee, 3u);
  Memory m2;
  ASSERT_FALSE(memoryGasCost(m2, 1024, fee));
  EXPECT_EQ(fee, 98u);
  m2.Resize(1024);
  ASSERT_FALSE(memoryGasCost(m2, 1024, fee));
  EXPECT_EQ(fee, 0u);
  Memory m3;
  EXPECT_FALSE(memoryGasCost(m3, 0x1FFFFFFFE0ull, fee));
  Error e = memoryGasCost(m3, 0x1FFFFFFFE1ull, fee);
  EXPECT_TRUE(IsErr(e, ErrGasUintOverflow));
  EXPECT_EQ(e.text(), "gas uint64 overflow");
}

TEST(Gas, CallGasSixtyFourth) {
  uint64_t out = 0;
  Word huge = Word(1) << 200;
  ASSERT_FALSE(callGas(true, 1000, 0, huge, out));
  EXPECT_EQ(out, 985u);
  ASSERT_FALSE(callGas(true, 1000, 0, Word(10), out));
  EXPECT_EQ(out, 10u);
  EXPECT_TRUE(IsErr(callGas(false, 1000, 0, huge, out), ErrGasUintOverflow));
  ASSERT_FALSE(callGas(false, 1000, 0, Word(5000), out));
  EXPECT_EQ(out, 5000u);
}

class GasRun : public EvmFixture {
 protected:
  uint64_t used(const Bytes& code, uint64_t gas = 1000000) {
    auto evm = stateEvm();
    auto r = run(*evm, code, gas);
    EXPECT_FALSE(r.err) << r.err.text();
    return gas - r.leftOverGas;
  }
};

TEST_F(GasRun, ExpCost) {
  // PUSH32 exponent, PUSH1 base, EXP: 3 + 3 + dynamic
  EXPECT_EQ(used(Code().push(Word(1) << 255).push(2).op(EXP).b), 3u + 3u + 1610u);
  EXPECT_EQ(used(Code().push(0).push(2).op(EXP).b), 3u + 3u + 10u);
}

TEST_F(GasRun, SstoreEip2200AndRefund) {
  // 0 -> 1 in a fresh slot: 20000; back to 0: 800 and a refund of 19200.
  EXPECT_EQ(used(Code().push(1).push(0).op(SSTORE).b), 3u + 3u + 20000u);
  st = MemStateDB();
  EXPECT_EQ(used(Code().push(1).push(0).op(SSTORE).push(0).push(0).op(SSTORE).b), 6u + 20000u + 6u + 800u);
  EXPECT_EQ(st.refund, 19200u);
}

TEST_F(GasRun, SstoreAcrossRuleSets) {
  // 0 -> 1 -> 0 in one transaction under each rule set: (first cost, second cost, refund).
  struct Case {
    const char* name;
    bool constantinople, petersburg, berlin;
    uint64_t first, second, refund;
  } cases[] = {
      {"legacy", false, false, false, 20000, 5000, 15000},
      {"eip1283", true, false, false, 20000, 200, 19800},
      {"eip2929", true, true, true, 22100, 100, 19900},
  };
  for (const auto& c : cases) {
    st = MemStateDB();
    rules = IstanbulRules();
    rules.IsConstantinople = c.constantinople;
    rules.IsPetersburg = c.petersburg;
    rules.IsIstanbul = c.berlin;
    rules.IsBerlin = c.berlin;
    st.AddAddressToAccessList(Addr(0xc0));
    uint64_t one = used(Code().push(1).push(0).op(SSTORE).b);
    EXPECT_EQ(one, 6 + c.first) << c.name;
    st = MemStateDB();
    st.AddAddressToAccessList(Addr(0xc0));
    uint64_t both = used(Code().push(1).push(0).op(SSTORE).push(0).push(0).op(SSTORE).b);
    EXPECT_EQ(both, 12 + c.first + c.second) << c.name;
    EXPECT_EQ(st.refund, c.refund) << c.name;
  }
}

TEST_F(GasRun, AccessListsUnderBerlin) {
  // Each code runs the access twice: the first is cold, the second warm.
  struct Case {
    const char* name;
    Bytes code;
    uint64_t gas;
  };
  auto twice = [](const Code& one) {
    Code c = one;
    c.raw(one.b);
    return c.b;
  };
  const Word far = AddressWord(Addr(0x99)) | (Word(0x77) << 200);  // top bytes ignored
  const Case cases[] = {
      {"SLOAD", twice(Code().push(0).op(SLOAD).op(POP)), 2 * (3 + 2) + 2100 + 100},
      {"BALANCE", twice(Code().push(far).op(BALANCE).op(POP)), 2 * (3 + 2) + 2600 + 100},
      {"EXTCODESIZE", twice(Code().push(far).op(EXTCODESIZE).op(POP)), 2 * (3 + 2) + 2600 + 100},
      {"EXTCODEHASH", twice(Code().push(far).op(EXTCODEHASH).op(POP)), 2 * (3 + 2) + 2600 + 100},
      {"EXTCODECOPY of nothing", twice(Code().push(0).push(0).push(0).push(far).op(EXTCODECOPY)),
       2 * (4 * 3) + 2600 + 100},
      {"CALL with no gas", twice(Code().push(0).push(0).push(0).push(0).push(0).push(far).push(0).op(CALL).op(POP)),
       2 * (7 * 3 + 2) + 2600 + 100},
      {"STATICCALL with no gas",
       twice(Code().push(0).push(0).push(0).push(0).push(far).push(0).op(STATICCALL).op(POP)),
       2 * (6 * 3 + 2) + 2600 + 100},
  };
  for (const Case& c : cases) {
    st = MemStateDB();
    rules = IstanbulRules();
    rules.IsBerlin = true;
    EXPECT_EQ(used(c.code), c.gas) << c.name;
  }
}

TEST_F(GasRun, SstoreSentry) {
  // Exactly 2300 left at SSTORE fails; 2301 is priced.
  Bytes code = Code().push(1).push(0).op(SSTORE).b;
  auto evm = stateEvm();
  auto r = run(*evm, code, 2306);
  EXPECT_TRUE(IsErr(r.err, ErrOutOfGas));
  st = MemStateDB();
  evm = stateEvm();
  r = run(*evm, code, 2307 + 800);
  // 2301 left is enough for the sentry, but not for the 20000 of a new slot.
  EXPECT_TRUE(IsErr(r.err, ErrOutOfGas));
  st = MemStateDB();
  st.Deploy(Addr(0xc0), code);
  Hash one{};
  one[31] = 1;
  st.accounts[Addr(0xc0)].storage[Hash{}] = one;  // no-op write costs 800
  st.committed[{Addr(0xc0), Hash{}}] = one;
  evm = stateEvm();
  r = evm->Call(originRef, Addr(0xc0), {}, 6 + 2301, BigInt(0));
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.leftOverGas, 2301u - 800u);
}

TEST_F(GasRun, KeccakAndMemory) {
  // KECCAK256 of 33 bytes: 30 + 6*2 + memory for 64 bytes (6).
  EXPECT_EQ(used(Code().push(33).push(0).op(KECCAK256).b), 3u + 3u + 30u + 12u + 6u);
  // MSTORE at 992: memory of 1024 bytes costs 98.
  EXPECT_EQ(used(Code().push(1).push(992).op(MSTORE).b), 3u + 3u + 3u + 98u);
}

TEST_F(GasRun, MemoryOffsetOverflow) {
  auto evm = stateEvm();
  auto r = run(*evm, Code().push(1).push(Word(UINT64_MAX)).op(KECCAK256).b);
  EXPECT_TRUE(IsErr(r.err, ErrGasUintOverflow));
  EXPECT_EQ(r.leftOverGas, 0u);
  r = run(*evm, Code().push(0).push(Word(UINT64_MAX)).op(KECCAK256).op(STOP).b);
  EXPECT_FALSE(r.err);
}

TEST_F(GasRun, CallWithValueToEmptyAccount) {
  st.AddBalance(Addr(0xc0), BigInt(10));
  auto evm = stateEvm();
  // CALL(gas 0, to 0x99, value 1, no memory): 700 + 25000 + 9000 + forwarded 0 (+2300 stipend returned).
  Bytes code = Code().push(0).push(0).push(0).push(0).push(1).push(Addr(0x99)).push(0).op(CALL).b;
  auto r = run(*evm, code, 100000);
  ASSERT_FALSE(r.err) << r.err.text();
  // The 2300 stipend comes back unused from the code-less callee.
  EXPECT_EQ(100000 - r.leftOverGas, 7u * 3u + 700u + 34000u - 2300u);
  EXPECT_EQ(st.GetBalance(Addr(0x99)), BigInt(1));
}


// Runs one gas function on a fresh frame of the contract at 0xc0 with the
// given operands (the last one listed is the top of the stack).
class GasFn : public EvmFixture {
 protected:
  Error price(gasFunc fn, std::initializer_list<Word> operands, uint64_t& gas, uint64_t frameGas = 1000000) {
    if (!evm) evm = stateEvm();
    auto contract = NewContract(originRef, Addr(0xc0), BigInt(0), frameGas);
    Memory mem;
    Stack* stack = newstack();
    for (const Word& w : operands) stack->push(w);
    Error e = fn(*evm, *contract, *stack, mem, 0, gas);
    returnStack(stack);
    return e;
  }
  std::unique_ptr<EVM> evm;
};

TEST_F(GasFn, InitCodeLimitUnderEip3860) {
  struct Case {
    const char* name;
    gasFunc fn;
    uint64_t length;
    uint64_t gas;  // 0: fails with ErrGasUintOverflow
  };
  const Case cases[] = {
      {"create2 at the limit", &gasCreate2Eip3860, 49152, 8 * 1536},
      {"create2 one byte over", &gasCreate2Eip3860, 49153, 0},
      {"create at the limit", &gasCreateEip3860, 49152, 2 * 1536},
      {"create one byte over", &gasCreateEip3860, 49153, 0},
      {"create of 33 bytes", &gasCreateEip3860, 33, 4},
      {"create2 before the limit rule", &gasCreate2, 49153, 6 * 1537},
  };
  for (const Case& c : cases) {
    uint64_t gas = 0;
    // salt, size, offset, value (top): the length is operand 2.
    Error e = price(c.fn, {Word(0), Word(c.length), Word(0), Word(0)}, gas);
    if (c.gas == 0) {
      EXPECT_TRUE(IsErr(e, ErrGasUintOverflow)) << c.name;
    } else {
      EXPECT_FALSE(e) << c.name;
      EXPECT_EQ(gas, c.gas) << c.name;
    }
  }
}

TEST_F(GasFn, SelfdestructPriceAndSingleRefund) {
  uint64_t gas = 0;
  // Beneficiary empty, own balance zero: 5000 only.
  ASSERT_FALSE(price(&gasSelfdestruct, {AddressWord(Addr(0x99))}, gas));
  EXPECT_EQ(gas, 5000u);
  EXPECT_EQ(st.refund, 24000u);
  // With a balance the empty beneficiary adds 25000; the upper 8 bytes of the
  // word are ignored, so an existing beneficiary behind them adds nothing.
  st.AddBalance(Addr(0xc0), BigInt(3));
  ASSERT_FALSE(price(&gasSelfdestruct, {AddressWord(Addr(0x99))}, gas));
  EXPECT_EQ(gas, 30000u);
  st.AddBalance(Addr(0x98), BigInt(1));
  ASSERT_FALSE(price(&gasSelfdestruct, {AddressWord(Addr(0x98)) | (Word(0xff) << 200)}, gas));
  EXPECT_EQ(gas, 5000u);
  // Once the contract has self-destructed, no further refund.
  st.refund = 0;
  st.Suicide(Addr(0xc0));
  ASSERT_FALSE(price(&gasSelfdestruct, {AddressWord(Addr(0x99))}, gas));
  EXPECT_EQ(st.refund, 0u);
}

TEST_F(GasFn, CallFamilyExtras) {
  // gas, addr, value, ... with the value as operand 2: a zero value to an
  // empty account adds nothing; a value adds 9000 and 25000 for the empty
  // account; CALLCODE never adds the new-account charge.
  struct Case {
    const char* name;
    gasFunc fn;
    uint64_t value;
    uint64_t extra;
  };
  const Case cases[] = {
      {"call, no value", &gasCall, 0, 0},
      {"call with value to an empty account", &gasCall, 1, 34000},
      {"callcode with value", &gasCallCode, 1, 9000},
      {"callcode, no value", &gasCallCode, 0, 0},
  };
  for (const Case& c : cases) {
    uint64_t gas = 0;
    // retSize, retOffset, inSize, inOffset, value, addr, requested gas (top).
    ASSERT_FALSE(price(c.fn, {Word(0), Word(0), Word(0), Word(0), Word(c.value), AddressWord(Addr(0x99)), Word(100)},
                       gas))
        << c.name;
    EXPECT_EQ(gas, c.extra + 100) << c.name;
    EXPECT_EQ(evm->callGasTemp, 100u) << c.name;
  }
  // DELEGATECALL and STATICCALL: memory fee plus the forwarded gas, capped at 63/64.
  uint64_t gas = 0;
  ASSERT_FALSE(price(&gasDelegateCall, {Word(0), Word(0), Word(0), Word(0), AddressWord(Addr(0x99)), Word(1) << 100},
                     gas, 6400));
  EXPECT_EQ(gas, 6300u);
  EXPECT_EQ(evm->callGasTemp, 6300u);
  // A failing forward computation leaves callGasTemp at 0 (Frontier rules: a word above 64 bits).
  rules = params::Rules{};
  evm.reset();
  Error e = price(&gasCall, {Word(0), Word(0), Word(0), Word(0), Word(0), AddressWord(Addr(0x99)), Word(1) << 100},
                  gas);
  EXPECT_TRUE(IsErr(e, ErrGasUintOverflow));
  EXPECT_EQ(evm->callGasTemp, 0u);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::core::vm
