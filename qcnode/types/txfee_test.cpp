/*
 * Checks the fee rules for transaction kinds: rounding byte counts to units, the flat fee of a
 * kind, and the fee that grows with a record's contents. The flat test feeds bare kind numbers,
 * while the size test takes sample records and trims some of them so that the expected fee can be
 * worked out by hand.
 */
#include "types/txfee.h"

#include <gtest/gtest.h>

#include "types/txsamples_test.h"

namespace qc::types {
namespace {

using testutil::SampleTx;

// Units count started blocks of 32 bytes: 32 bytes fill one, 33 open a second, and 68 need three
// because two cover only 64.
TEST(TxFeeTest, FeeUnits) {
  EXPECT_EQ(FeeUnits(0), 0);
  EXPECT_EQ(FeeUnits(1), 1);
  EXPECT_EQ(FeeUnits(32), 1);
  EXPECT_EQ(FeeUnits(33), 2);
  EXPECT_EQ(FeeUnits(68), 3);
}

TEST(TxFeeTest, FlatFees) {
  const Currency base = CurrencyFromI64(7);
  struct Case {
    int kind;
    int64_t times;
    // Tells two zero flat fees apart: with true the fee still has to be worked out from the
    // contents, with false it does not.
    bool sized;
  };
  for (const Case& c : std::vector<Case>{{3, 10, false},  {9, 10, false},  {5, 1, false},   {24, 1, false},
                                         {13, 100, false}, {14, 100, false}, {19, 100, false}, {23, 100, false},
                                         {31, 100, false}, {21, 2, false},  {11, 0, true},    {16, 0, true},
                                         {27, 0, true},    {34, 0, true},   {4, 0, false},    {42, 0, false},
                                         {44, 0, false},   {53, 0, false},  {-1, 0, false}}) {
    auto [fee, sized] = CalculateFlatFeeFor(static_cast<TxType>(c.kind), base);
    EXPECT_EQ(fee, base.MulI64(c.times)) << c.kind;
    EXPECT_EQ(sized, c.sized) << c.kind;
  }
}

TEST(TxFeeTest, SizeBasedFees) {
  const Currency base = CurrencyFromI64(1000);
  // Kind 27 without tokens or proof, scripts of 100 and 20 bytes, two 5-byte arguments.
  auto ps = std::dynamic_pointer_cast<TxProvideScript>(SampleTx(TX_PROVIDE_SCRIPT));
  ps->Tokens.clear();
  ps->TokenProof.reset();
  ps->ScriptProvide = BinData(100, 1);
  ps->ScriptAccept = BinData(20, 2);
  ps->Args = {BinData(5, 3), BinData(5, 4)};
  auto [f27, h27] = CalculateSizeBasedFeeFor(*ps, base);
  EXPECT_TRUE(h27);
  // The scripts and arguments add up to 100 + 20 + 5 + 5 = 130 bytes, and 1300 is ten base fees
  // for each byte.
  EXPECT_EQ(f27, base.MulI64(1300));
  // With two tokens and a proof of 2 siblings (68 bytes: 3 units) on top.
  ps->Tokens = testutil::Tabs();
  ps->TokenProof = testutil::Multi(1);
  EXPECT_EQ(CalculateSizeBasedFeeFor(*ps, base).first, base.MulI64(1300 + 2 + 3));

  // Kind 16 with three tokens and no proof.
  auto tt = std::dynamic_pointer_cast<TxTransferToken>(SampleTx(TX_TRANSFER_TOKEN_FEE));
  tt->Tokens = {{testutil::T(1), {}, {}}, {testutil::T(2), {}, {}}, {testutil::T(3), {}, {}}};
  tt->TokenProof.reset();
  EXPECT_EQ(CalculateSizeBasedFeeFor(*tt, base).first, base.MulI64(3));

  // Kind 11: data of 11 bytes plus a proof of 68 bytes = 79 bytes: 3 units.
  auto pd = SampleTx(TX_POST_DATA_FEE);
  EXPECT_EQ(CalculateSizeBasedFeeFor(*pd, base).first, base.MulI64(3));
  // Kind 34: 28 bytes of data: 1 unit.
  auto sa = SampleTx(TX_POST_DATA_SA_FEE);
  EXPECT_EQ(CalculateSizeBasedFeeFor(*sa, base).first, base);
  // The balance may drop below zero: 10 less one base fee of 1000 gives -990, with no clamping.
  EXPECT_EQ(DeductSizeBasedFeeFromBalance(CurrencyFromI64(10), base, *sa), CurrencyFromI64(-990));

  // These kinds have no size fee, so the balance must come back unchanged.
  for (int k : {4, 5, 10, 15, 33}) {
    auto tx = SampleTx(k);
    auto [fee, has] = CalculateSizeBasedFeeFor(*tx, base);
    EXPECT_FALSE(has) << k;
    EXPECT_EQ(fee, Currency()) << k;
    EXPECT_EQ(DeductSizeBasedFeeFromBalance(CurrencyFromI64(10), base, *tx), CurrencyFromI64(10));
  }
}

}  // namespace
}  // namespace qc::types
