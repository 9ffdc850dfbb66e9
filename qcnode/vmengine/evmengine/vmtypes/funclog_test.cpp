/*
 * Checks the function-call log from both ends: the exact bytes each encoder writes, and what the
 * decoders and the replay make of them. The DepositWithdrawRule tests first classify calls against
 * an untouched carried amount, then run a sequence of deposits in which each Settle changes the
 * next answer. The last test builds the TokenPVSS hook several times and compares the values it
 * returns.
 */
#include "vmengine/evmengine/vmtypes/funclog.h"

#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/core/vm/memstatedb_test.h"

namespace qc::vmengine::evmengine::vmtypes {
namespace {

using types::CurrencyFromI64;

// The last byte is set whatever b is, so no result equals the zero address, which the rule reads
// as the native coin or as a missing recipient. Different b give different addresses.
types::Address addrOf(uint8_t b) {
  types::Address a{};
  a[0] = b;
  a[23] = 2;
  return a;
}

TEST(FuncLogCodec, EntriesRoundTrip) {
  types::Address tok = addrOf(9);
  struct Case {
    const char* name;
    VmCallFuncLog entry;
    VmCallFuncLog want;
  } cases[] = {
      {"flag true", EncodeFuncLogFlag(VmFuncCanTransfer, true), {0, 1}},
      {"flag false", EncodeFuncLogFlag(VmFuncTransferToken, false), {4, 0}},
      {"uint zero", EncodeFuncLogUint(VmFuncGetBalance, BigInt(0)), {2}},
      {"uint 256", EncodeFuncLogUint(VmFuncGetTokenAmount, BigInt(256)), {5, 1, 0}},
      {"uint negative keeps magnitude", EncodeFuncLogUint(VmFuncGetBalance, BigInt(-5)), {2, 5}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.entry, c.want) << c.name;

  VmCallFuncLog a = EncodeFuncLogAddress(VmFuncCreateToken, tok);
  // One type byte plus the 24 address bytes.
  ASSERT_EQ(a.size(), 25u);
  auto d = DecodeFuncLog(a);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Type, VmFuncCreateToken);
  EXPECT_EQ(FuncLogAddress(d->Payload), tok);

  VmCallFuncLog w = EncodeFuncLogWord(VmFuncTokenPVSS, BigInt(7));
  ASSERT_EQ(w.size(), 33u);
  // Byte 0 is the type and the word fills bytes 1 to 32, so a small value sits in the last of
  // them.
  EXPECT_EQ(w[32], 7);
  EXPECT_EQ(FuncLogUint(DecodeFuncLog(w)->Payload), BigInt(7));

  EXPECT_FALSE(DecodeFuncLog(VmCallFuncLog{}));
  // Longer integer payloads read as their last 32 bytes, shorter addresses
  // are left-padded.
  std::vector<uint8_t> long33(33, 0);
  // This byte lies just outside the last 32, so it must not reach the result; with it counted, the
  // value would be far above 3.
  long33[0] = 0xFF;
  long33[32] = 3;
  EXPECT_EQ(FuncLogUint(long33), BigInt(3));
  std::vector<uint8_t> short2 = {0xAB, 0xCD};
  types::Address padded = FuncLogAddress(short2);
  EXPECT_EQ(padded[22], 0xAB);
  EXPECT_EQ(padded[23], 0xCD);
  EXPECT_EQ(padded[0], 0);
  EXPECT_FALSE(FuncLogFlag({}));
}

TEST(FuncLogCodec, DepositWithdrawEntriesAndTheirReplay) {
  using K = DepositWithdrawKind;
  using O = DepositWithdrawOutcome;
  struct Case {
    O outcome;
    K kind;
    VmCallFuncLog bytes;
    int change;
    bool failed;
  } cases[] = {
      {O::Credited, K::Deposit, {7, 1}, +1, false},
      {O::KeptOutside, K::Deposit, {7, 0}, 0, false},
      {O::DepositStoreFailed, K::Deposit, {7, 2}, 0, true},
      {O::Debited, K::Withdraw, {8, 1}, -1, false},
      {O::WithdrawnOutside, K::Withdraw, {8, 0}, 0, false},
      {O::WithdrawRefused, K::Withdraw, {7, 0}, 0, true},
  };
  // Each outcome is encoded and the result replayed under its own kind, so a change to one side
  // alone fails here. KeptOutside and WithdrawRefused share the bytes 7/0 and must still replay
  // differently: no failure for the deposit, a failure for the withdrawal.
  for (const auto& c : cases) {
    VmCallFuncLog e = EncodeDepositWithdraw(c.outcome);
    EXPECT_EQ(e, c.bytes) << static_cast<int>(c.outcome);
    auto eff = ReplayDepositWithdraw(c.kind, e);
    ASSERT_TRUE(eff.ok()) << static_cast<int>(c.outcome);
    EXPECT_EQ(eff->BalanceChange, c.change) << static_cast<int>(c.outcome);
    EXPECT_EQ(eff->Failed, c.failed) << static_cast<int>(c.outcome);
  }
  // Entries that the kind never writes are refused, not guessed at.
  const std::pair<K, VmCallFuncLog> wrong[] = {
      {K::Deposit, {8, 1}}, {K::Deposit, {8, 0}}, {K::Deposit, {7, 3}}, {K::Withdraw, {7, 1}},
      {K::Withdraw, {7, 2}}, {K::Withdraw, {4, 1}}, {K::Deposit, {7}},  {K::Deposit, {7, 1, 0}},
      {K::Plain, {7, 0}},
  };
  // The list covers types of the other kind, an unknown value (7/3), entries of one and three
  // bytes, and the Plain kind, which has no entry of its own.
  for (const auto& [k, e] : wrong) EXPECT_FALSE(ReplayDepositWithdraw(k, e).ok()) << e.size();
}

TEST(DepositWithdrawRule, ClassifiesByTokenAmountAndRecipient) {
  using K = DepositWithdrawKind;
  const types::Address from = addrOf(1), other = addrOf(2), zero{};
  const std::optional<types::Address> coin = zero, none, realToken = addrOf(7);
  DepositWithdrawRule r(CurrencyFromI64(100), from);
  struct Case {
    const char* name;
    std::optional<types::Address> token;
    types::Address recipient;
    int64_t amount;
    K want;
  } cases[] = {
      {"no token", none, other, 10, K::Plain},
      {"real token", realToken, from, 10, K::Plain},
      {"deposit to other", coin, other, 10, K::Deposit},
      {"deposit of whole carried amount", coin, zero, 100, K::Deposit},
      {"above carried, to sender: withdrawal", coin, from, 101, K::Withdraw},
      {"above carried, to other: plain", coin, other, 101, K::Plain},
      {"zero amount to sender: withdrawal", coin, from, 0, K::Withdraw},
  };
  // Classify is const and nothing is settled in this test, so every row meets the full 100: an
  // amount of 100 still fits and 101 does not.
  for (const auto& c : cases) EXPECT_EQ(r.Classify(c.token, c.recipient, CurrencyFromI64(c.amount)), c.want) << c.name;
  EXPECT_EQ(r.Depositor(zero), from);
  EXPECT_EQ(r.Depositor(other), other);

  // With nothing carried even an amount of 1 cannot be a deposit, and as the recipient is not the
  // sender the call falls through to plain.
  DepositWithdrawRule none0(CurrencyFromI64(0), from);
  EXPECT_EQ(none0.Classify(coin, other, CurrencyFromI64(1)), K::Plain);
}

// What is left goes from 100 to 100 (store failed), to 40 (60 credited), to 0 (40 kept outside).
// The steps depend on one another through r and cannot be reordered.
TEST(DepositWithdrawRule, DepositsOfOneTransactionStayWithinTheCarriedAmount) {
  using K = DepositWithdrawKind;
  const types::Address from = addrOf(1), zero{};
  const std::optional<types::Address> coin = zero;
  DepositWithdrawRule r(CurrencyFromI64(100), from);
  ASSERT_EQ(r.Classify(coin, zero, CurrencyFromI64(60)), K::Deposit);
  // A failed outside store uses up nothing.
  r.Settle(EncodeDepositWithdraw(DepositWithdrawOutcome::DepositStoreFailed), CurrencyFromI64(60));
  EXPECT_EQ(r.CarriedLeft().String(), "100");
  r.Settle(EncodeDepositWithdraw(DepositWithdrawOutcome::Credited), CurrencyFromI64(60));
  EXPECT_EQ(r.CarriedLeft().String(), "40");
  // The second 60 no longer fits: to the sender it is a withdrawal.
  EXPECT_EQ(r.Classify(coin, from, CurrencyFromI64(60)), K::Withdraw);
  // Classify compares the recipient as given. Only Depositor maps the zero address to the sender,
  // so this call does not count as a withdrawal.
  EXPECT_EQ(r.Classify(coin, zero, CurrencyFromI64(60)), K::Plain);
  // An amount equal to what is left still fits.
  ASSERT_EQ(r.Classify(coin, zero, CurrencyFromI64(40)), K::Deposit);
  r.Settle(EncodeDepositWithdraw(DepositWithdrawOutcome::KeptOutside), CurrencyFromI64(40));
  EXPECT_EQ(r.CarriedLeft().Sign(), 0);
  EXPECT_EQ(r.Classify(coin, zero, CurrencyFromI64(1)), K::Plain);
}

// The hooks a and b are built separately from equal inputs and must agree. Then the block number,
// the engine id and the last call argument are changed one at a time, and each change must give
// another value.
TEST(RunnerTokenPVSS, SameInputsSameValueOnEveryRunner) {
  evm::core::vm::testutil::MemStateDB db;
  const types::Address vme = addrOf(3), who = addrOf(4);
  auto a = MakeRunnerTokenPVSS(BigInt(12), 1000, vme);
  auto b = MakeRunnerTokenPVSS(BigInt(12), 1000, vme);
  auto va = a(db, ToEvmAddress(who), BigInt(5));
  auto vb = b(db, ToEvmAddress(who), BigInt(5));
  ASSERT_TRUE(va.ok() && vb.ok());
  EXPECT_EQ(*va, *vb);
  EXPECT_NE(*va, *MakeRunnerTokenPVSS(BigInt(13), 1000, vme)(db, ToEvmAddress(who), BigInt(5)));
  EXPECT_NE(*va, *MakeRunnerTokenPVSS(BigInt(12), 1000, addrOf(5))(db, ToEvmAddress(who), BigInt(5)));
  EXPECT_NE(*va, *a(db, ToEvmAddress(who), BigInt(6)));
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmtypes
