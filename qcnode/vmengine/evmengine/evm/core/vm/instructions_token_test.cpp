// The token opcodes, the native coin path of SELFDESTRUCT, and the
// deterministic PVSS hook.
#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/core/vm/vm_test_util_test.h"

namespace qc::vmengine::evmengine::evm::core::vm {
namespace {

using namespace testutil;

// One call of the transfer hook, with its arguments as they arrived.
struct Sent {
  Address from, to;
  std::optional<Address> token;
  BigInt amount;
};

// Fixture whose transfer hook records calls instead of moving tokens, so a test can check who
// would have paid whom.
class Tokens : public EvmFixture {
 protected:
  std::vector<Sent> sent;
  // The hook captures `this`, so the EVM must not outlive the fixture. It returns an empty Error,
  // which means success.
  std::unique_ptr<EVM> tokenEvm() {
    BlockContext ctx = NativeBlockContext(coins);
    ctx.TransferToken = [this](StateDB&, const Address& f, const Address& t, const std::optional<Address>& tok,
                               const BigInt& a) {
      sent.push_back({f, t, tok, a});
      return Error();
    };
    return makeEvm(ctx);
  }
  // TSEND(to, gasCost, token, value): operands pushed bottom-up.
  static Code tsend(const Address& to, const Word& gasCost, const Address& token, uint64_t value) {
    // The chained calls yield a reference to the temporary; moving from it builds the returned
    // Code before that temporary ends.
    return std::move(Code().push(to).push(gasCost).push(token).push(value).op(TSEND));
  }
};

TEST_F(Tokens, SendFromOwnAccountUnderDelegateCall) {
  auto evm = tokenEvm();
  Address attacker = Addr(0xa1), library = Addr(0xb1);
  st.Deploy(library, tsend(Addr(0xee), Word(0), Addr(0x44), 9).b);
  // The outer code returns DELEGATECALL's success flag. Without it a failure in the inner frame
  // would go unseen, since the outer call succeeds either way.
  st.Deploy(attacker, Code().push(0).push(0).push(0).push(0).push(library).op(GAS).op(DELEGATECALL).retTop().b);
  auto r = evm->Call(originRef, attacker, {}, 100000, BigInt(0));
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(WordOf(r.ret), Word(1));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].from, attacker);  // the frame's own account, not the library's
  EXPECT_EQ(sent[0].to, Addr(0xee));
  EXPECT_EQ(*sent[0].token, Addr(0x44));
  EXPECT_EQ(sent[0].amount, BigInt(9));
}

TEST_F(Tokens, SendUnderCallCodeUsesCaller) {
  auto evm = tokenEvm();
  Address caller = Addr(0xa2), code = Addr(0xb2);
  st.Deploy(code, tsend(Addr(0xee), Word(0), Addr(0x44), 1).b);
  // CALLCODE takes a value operand that DELEGATECALL lacks, hence five zeros instead of four. As
  // there, the borrowed code runs on the calling contract's account, which is the sender the hook
  // must see.
  st.Deploy(caller, Code().push(0).push(0).push(0).push(0).push(0).push(code).op(GAS).op(CALLCODE).b);
  ASSERT_FALSE(evm->Call(originRef, caller, {}, 100000, BigInt(0)).err);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].from, caller);
}

TEST_F(Tokens, SendAndCreateFailInStaticFrames) {
  auto evm = tokenEvm();
  int created = 0;
  // Counts its calls, so the test can tell a refused TCREATE from one that ran and was undone
  // later.
  evm->Context.CreateToken = [&](StateDB&, const BigInt&, const BigInt&) -> Result<Address> {
    ++created;
    return Addr(0x45);
  };
  Address c = Addr(0xc3);
  st.Deploy(c, tsend(Addr(0xee), Word(0), Addr(0x44), 1).b);
  auto r = evm->StaticCall(originRef, c, {}, 100000);
  EXPECT_TRUE(IsErr(r.err, ErrWriteProtection));
  // Write protection is an execution error, so the frame loses all the gas it was given.
  EXPECT_EQ(r.leftOverGas, 0u);
  st.Deploy(c, Code().push(1).push(2).op(TCREATE).b);
  r = evm->StaticCall(originRef, c, {}, 100000);
  EXPECT_TRUE(IsErr(r.err, ErrWriteProtection));
  // ViewQuarn is a second way into a read-only frame and must refuse the opcode just as StaticCall
  // does.
  r = evm->ViewQuarn(originRef, c, {}, 100000, BigInt(0), std::nullopt, std::nullopt);
  EXPECT_TRUE(IsErr(r.err, ErrWriteProtection));
  // The read-only check comes before the operands are popped, so neither hook was reached in the
  // refused frames.
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(created, 0);
  // Outside a static frame both work.
  r = evm->Call(originRef, c, {}, 100000, BigInt(0));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(created, 1);
}

TEST_F(Tokens, SendGasCostAndMissingHook) {
  auto evm = tokenEvm();
  // gasCost above the remaining gas: nothing beyond the constant is charged, the transfer still happens.
  auto r = run(*evm, tsend(Addr(0xee), Word(1000000000), Addr(0x44), 1).op(GAS).retTop().b, 1000);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(sent.size(), 1u);
  // Four pushes at 3, TSEND's constant 2 and GAS itself at 2 leave 984. The requested cost is
  // taken only when the frame can pay it in full.
  EXPECT_EQ(WordOf(r.ret), Word(1000 - 4 * 3 - 2 - 2));
  // 2^64 + 7 charges its low 64 bits (7).
  r = run(*evm, tsend(Addr(0xee), Word(7, 1, 0, 0), Addr(0x44), 1).op(GAS).retTop().b, 1000);
  // The same sum with 7 more taken off gives 977.
  EXPECT_EQ(WordOf(r.ret), Word(1000 - 4 * 3 - 2 - 7 - 2));
  // Top bytes of the address words are ignored.
  Word hiTo = AddressWord(Addr(0xee)) | Word(0, 0, 0, 0xff00000000000000ull);
  r = run(*evm, Code().push(hiTo).push(0).push(Addr(0x44)).push(1).op(TSEND).b);
  EXPECT_EQ(sent.back().to, Addr(0xee));
  // The hook's error fails the frame and uses up its gas.
  evm->Context.TransferToken = [](StateDB&, const Address&, const Address&, const std::optional<Address>&,
                                  const BigInt&) { return Error::Text("no tokens"); };
  r = run(*evm, tsend(Addr(0xee), Word(0), Addr(0x44), 1).b, 1000);
  EXPECT_EQ(r.err.text(), "no tokens");
  // The opcode hands the hook's error straight back, so it ends the frame like any other failure.
  EXPECT_EQ(r.leftOverGas, 0u);
  // Without a hook: four words popped, the cost charged, execution goes on.
  auto plain = nativeEvm();
  r = run(*plain, tsend(Addr(0xee), Word(5), Addr(0x44), 1).push(3).retTop().b, 1000);
  ASSERT_FALSE(r.err);
  // The word pushed after TSEND comes back, so execution went past the opcode.
  EXPECT_EQ(WordOf(r.ret), Word(3));
  // After the four pushes (12), the constant 2 and the cost 5 come six charges of 3 for the extra
  // push and the return sequence, one of them for the first word of memory. That leaves 963.
  EXPECT_EQ(r.leftOverGas, 1000u - 12 - 2 - 5 - 3 - 3 - 3 - 3 - 3 - 3);
}

TEST_F(Tokens, CreateGetPvssFallbacks) {
  auto evm = nativeEvm();
  // This EVM sets none of the token hooks, so creation, lookup and PVSS each give 0 rather than an
  // error.
  auto r = run(*evm, Code().push(1).push(2).op(TCREATE).retTop().b);
  EXPECT_EQ(WordOf(r.ret), Word(0));
  r = run(*evm, Code().push(Addr(0x44)).op(TGET).retTop().b);
  EXPECT_EQ(WordOf(r.ret), Word(0));
  r = run(*evm, Code().push(Addr(0x44)).push(3).op(TPVSS).retTop().b);
  EXPECT_EQ(WordOf(r.ret), Word(0));
  evm->Context.CreateToken = [](StateDB&, const BigInt&, const BigInt&) -> Result<Address> {
    return Error::Text("token already exists");
  };
  // Exactly one word, 0, is pushed on a hook error.
  r = run(*evm, Code().push(0x77).push(1).push(2).op(TCREATE).op(ISZERO).op(POP).retTop().b);
  ASSERT_FALSE(r.err);
  // 0x77 lies under TCREATE's operands as a marker. ISZERO keeps the stack height and POP removes
  // one word, so the marker is on top again only if TCREATE pushed exactly one.
  EXPECT_EQ(WordOf(r.ret), Word(0x77));
  std::vector<std::pair<BigInt, BigInt>> asked;
  evm->Context.CreateToken = [&](StateDB&, const BigInt& seed, const BigInt& amount) -> Result<Address> {
    asked.emplace_back(seed, amount);
    return Addr(0x46, 0x01);
  };
  // TCREATE pops the amount first and then the seed, so the seed 9 is pushed first, while the hook
  // receives the seed as its first argument.
  r = run(*evm, Code().push(9).push(1000).op(TCREATE).retTop().b);
  EXPECT_EQ(WordOf(r.ret), AddressWord(Addr(0x46, 0x01)));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, BigInt(9));
  EXPECT_EQ(asked[0].second, BigInt(1000));
  Address seenToken{};
  evm->Context.GetTokenAmount = [&](StateDB&, const Address& t) -> Result<BigInt> {
    seenToken = t;
    return BigInt(123);
  };
  // Sets the two highest bytes of the word, which lie outside the 24 address bytes; the hook must
  // still see the plain token address.
  Word hiToken = AddressWord(Addr(0x44)) | Word(0, 0, 0, 0x1234ull << 48);
  r = run(*evm, Code().push(hiToken).op(TGET).retTop().b);
  EXPECT_EQ(WordOf(r.ret), Word(123));
  EXPECT_EQ(seenToken, Addr(0x44));
  evm->Context.TokenPVSS = [](StateDB&, const Address& a, const BigInt& seed) -> Result<BigInt> {
    // Puts both operands into one number: the last address byte 5 and the seed 7 give 5 * 1000 + 7
    // = 5007, so swapped operands would show.
    return BigInt(BigInt(a[23]) * 1000 + seed);
  };
  r = run(*evm, Code().push(Addr(0x05)).push(7).op(TPVSS).retTop().b);
  EXPECT_EQ(WordOf(r.ret), Word(5007));
  // The top 8 bytes of the address word are ignored here too.
  r = run(*evm, Code().push(AddressWord(Addr(0x05)) | Word(0, 0, 0, 0xabcdull << 40)).push(7).op(TPVSS).retTop().b);
  EXPECT_EQ(WordOf(r.ret), Word(5007));
}

TEST_F(Tokens, AddressAndValueOnlyInEngineFrames) {
  auto evm = tokenEvm();
  Address inner = Addr(0xc7), outer = Addr(0xc8);
  // inner returns TADDRESS and TVALUE.
  Code ic;
  // Stores the token address word at 0 and the value word at 32, then returns both as 64 bytes.
  ic.op(TADDRESS).push(0).op(MSTORE).op(TVALUE).push(32).op(MSTORE).push(64).push(0).op(RETURN);
  st.Deploy(inner, ic.b);
  // outer returns its own pair followed by what CALL into inner gives.
  Code oc;
  oc.op(TADDRESS).push(0).op(MSTORE).op(TVALUE).push(32).op(MSTORE);
  // The CALL writes its 64 output bytes at offset 64, right behind outer's own pair, so the 128
  // bytes returned hold both frames' views side by side.
  oc.push(64).push(64).push(0).push(0).push(0).push(inner).op(GAS).op(CALL).op(POP);
  oc.push(128).push(0).op(RETURN);
  st.Deploy(outer, oc.b);
  Address token{};
  // Twenty-four different non-zero bytes, so a shortened or shifted address cannot pass.
  for (int i = 0; i < 24; ++i) token[i] = uint8_t(0x80 + i);
  auto r = evm->CallQuarn(originRef, outer, {}, 200000, BigInt(0), token, BigInt(55));
  ASSERT_FALSE(r.err) << r.err.text();
  ASSERT_EQ(r.ret.size(), 128u);
  // The address is right-aligned in its word: 32 - 24 = 8 zero bytes come first.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r.ret[i], 0);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(r.ret[8 + i], 0x80 + i);
  EXPECT_EQ(WordOf(Bytes(r.ret.begin() + 32, r.ret.begin() + 64)), Word(55));
  // A plain CALL carries no token, and both opcodes push 0 when the frame has none.
  EXPECT_EQ(WordOf(Bytes(r.ret.begin() + 64, r.ret.begin() + 96)), Word(0));
  EXPECT_EQ(WordOf(Bytes(r.ret.begin() + 96, r.ret.end())), Word(0));
  // The token moved with the call, from the caller to the contract.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].from, origin);
  EXPECT_EQ(sent[0].to, outer);
  EXPECT_EQ(sent[0].amount, BigInt(55));
  // A DELEGATECALL frame has no token either.
  st.Deploy(outer, Code().push(64).push(0).push(0).push(0).push(inner).op(GAS).op(DELEGATECALL).op(POP)
                       .push(64).push(0).op(RETURN).b);
  r = evm->CallQuarn(originRef, outer, {}, 200000, BigInt(0), token, BigInt(55));
  ASSERT_FALSE(r.err);
  // Inner's output fills memory from 0. If the delegated frame had taken over the token or its
  // value, these 64 bytes would not all be zero.
  EXPECT_EQ(r.ret, Bytes(64, 0));
}

TEST_F(Tokens, SelfdestructMovesNativeCoin) {
  auto evm = nativeEvm();
  Address c = Addr(0xc9), heir = Addr(0xe1);
  // The coin sits in the native ledger only, so its arrival at the heir shows that SELFDESTRUCT
  // goes through the context's hooks.
  coins.coins[c] = BigInt(500);
  st.AddBalance(c, BigInt(0));
  st.Deploy(c, Code().push(heir).op(SELFDESTRUCT).b);
  auto r = evm->Call(originRef, c, {}, 100000, BigInt(0));
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(coins.of(c), BigInt(0));
  EXPECT_EQ(coins.of(heir), BigInt(500));
  EXPECT_TRUE(st.HasSuicided(c));
  EXPECT_EQ(st.AccessReadCount, 1);
  EXPECT_EQ(st.AccessWriteCount, 1);
  // With hooks that move the state's balances the coin arrives once.
  MemStateDB fresh;
  // Clears the balances, the refund and the self-destruct mark of the first half, so the sums
  // below come from one call alone.
  st = fresh;
  auto sevm = stateEvm();
  st.AddBalance(c, BigInt(70));
  st.Deploy(c, Code().push(heir).op(SELFDESTRUCT).b);
  ASSERT_FALSE(sevm->Call(originRef, c, {}, 100000, BigInt(0)).err);
  // 70 and not 140: the opcode must not credit the heir a second time beside the transfer.
  EXPECT_EQ(st.GetBalance(heir), BigInt(70));
  EXPECT_EQ(st.GetBalance(c), BigInt(0));
  // Refund only once per contract.
  EXPECT_EQ(st.refund, 24000u);
}

TEST_F(Tokens, SelfdestructRevertedWithFrame) {
  auto evm = nativeEvm();
  Address c = Addr(0xca);
  st.Deploy(c, Code().push(Addr(0xe2)).op(SELFDESTRUCT).b);
  // In a static frame the opcode is refused, and the contract must not be left marked as
  // self-destructed.
  auto r = evm->StaticCall(originRef, c, {}, 100000);
  EXPECT_TRUE(IsErr(r.err, ErrWriteProtection));
  EXPECT_FALSE(st.HasSuicided(c));
}

TEST(DeterministicPVSS, SameBlockSameValue) {
  MemStateDB st;
  BlockContext a;
  a.BlockNumber = 10;
  a.Time = 99;
  a.Coinbase = Addr(0x0c);
  // Differs from `a` in the block number alone, so a changed result can only come from that field.
  BlockContext b = a;
  b.BlockNumber = 11;
  // Two hooks are built separately from the same context: equal answers show that the value
  // depends on the inputs and not on the hook object.
  auto fa = DeterministicTokenPVSS(a), fa2 = DeterministicTokenPVSS(a), fb = DeterministicTokenPVSS(b);
  auto v1 = fa(st, Addr(1), BigInt(5));
  auto v2 = fa2(st, Addr(1), BigInt(5));
  auto v3 = fb(st, Addr(1), BigInt(5));
  auto v4 = fa(st, Addr(1), BigInt(6));
  ASSERT_TRUE(v1.ok() && v2.ok() && v3.ok() && v4.ok());
  EXPECT_EQ(*v1, *v2);
  EXPECT_NE(*v1, *v3);
  EXPECT_NE(*v1, *v4);
  EXPECT_LE(common::math::BitLen(*v1), 256u);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::core::vm
