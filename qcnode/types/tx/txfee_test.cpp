#include "types/tx/txfee.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "types/tx/txsamples_test.h"

namespace qc::types {
namespace {

using testutil::SampleTx;

TEST(TxFeeTest, FeeUnits) {
  EXPECT_EQ(FeeUnits(0), 0);
  EXPECT_EQ(FeeUnits(1), 1);
  EXPECT_EQ(FeeUnits(32), 1);
  EXPECT_EQ(FeeUnits(33), 2);
  EXPECT_EQ(FeeUnits(68), 3);
}

// Every kind code, and codes outside 0 to 52, against the flat-fee table and
// the size-based flag; kinds not listed pay nothing and are not size-based.
TEST(TxFeeTest, FlatFees) {
  const Currency base = CurrencyFromI64(7);
  const std::map<int, int64_t> times = {{3, 10},   {9, 10},   {5, 1},    {24, 1},   {13, 100},
                                        {14, 100}, {19, 100}, {23, 100}, {31, 100}, {21, 2}};
  const std::set<int> sized = {11, 16, 27, 34};
  for (int k = -2; k <= 60; ++k) {
    auto [fee, sizedBase] = CalculateFlatFeeFor(static_cast<TxType>(k), base);
    auto it = times.find(k);
    EXPECT_EQ(fee, base.MulI64(it == times.end() ? 0 : it->second)) << k;
    EXPECT_EQ(sizedBase, sized.count(k) == 1) << k;
    if (k < 0 || k >= TX_END) continue;
    auto tx = SampleTx(k);
    auto [sizeFee, has] = CalculateSizeBasedFeeFor(*tx, base);
    EXPECT_EQ(has, sized.count(k) == 1) << k;
    if (!has) {
      EXPECT_EQ(sizeFee, Currency()) << k;
      EXPECT_EQ(DeductSizeBasedFeeFromBalance(CurrencyFromI64(10), base, *tx), CurrencyFromI64(10)) << k;
    } else {
      EXPECT_EQ(DeductSizeBasedFeeFromBalance(CurrencyFromI64(10), base, *tx), CurrencyFromI64(10).Sub(sizeFee))
          << k;
    }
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
  EXPECT_EQ(DeductSizeBasedFeeFromBalance(CurrencyFromI64(10), base, *sa), CurrencyFromI64(-990));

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
