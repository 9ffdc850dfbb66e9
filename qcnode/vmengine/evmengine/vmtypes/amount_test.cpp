#include "vmengine/evmengine/vmtypes/amount.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace qc::vmengine::evmengine::vmtypes {
namespace {

using evm::common::math::BigInt;

TEST(Amount, BigIntBothWays) {
  // Zero, one, 64-, 127-, 128- and 256-bit edges, the largest amount of the
  // wire form ((2^128 - 1) x 1000^12) and negatives of each kind.
  const char* const decimals[] = {
      "0",
      "1",
      "-1",
      "18446744073709551615",
      "18446744073709551616",
      "-18446744073709551617",
      "170141183460469231731687303715884105727",
      "-170141183460469231731687303715884105728",
      "340282366920938463463374607431768211456",
      "340282366920938463463374607431768211455000000000000000000000000000000000000",
      "-340282366920938463463374607431768211455000000000000000000000000000000000000",
      "115792089237316195423570985008687907853269984665640564039457584007913129639936",
      "-115792089237316195423570985008687907853269984665640564039457584007913129639935",
  };
  for (const char* d : decimals) {
    SCOPED_TRACE(d);
    types::Currency c;
    ASSERT_FALSE(c.SetString(d));
    const BigInt z(d, 10);
    EXPECT_EQ(BigFromCurrency(c), z);
    const types::Currency back = CurrencyFromBig(z);
    EXPECT_EQ(back, c);
    EXPECT_EQ(back.String(), d);
  }
}

TEST(Amount, RandomMagnitudes) {
  // Magnitudes of 0 to 40 bytes (leading zero bytes included), both signs.
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> mag(rng() % 41);
    for (auto& b : mag) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
    const bool neg = rng() % 2 == 0;
    BigInt z;
    if (!mag.empty()) mpz_import(z.get_mpz_t(), mag.size(), 1, 1, 1, 0, mag.data());
    if (neg) z = -z;
    const types::Currency c = types::CurrencyFromMagnitude(mag, neg);
    ASSERT_EQ(BigFromCurrency(c), z) << i;
    ASSERT_EQ(c.String(), z.get_str(10)) << i;
    ASSERT_EQ(c.HexString(), z.get_str(16)) << i;
    ASSERT_EQ(CurrencyFromBig(z), c) << i;
    // The magnitude bytes (the form the node's headers carry) agree with the GMP forms.
    ASSERT_EQ(c.MagnitudeBytes(), evm::common::math::BigBytes(z)) << i;
    ASSERT_EQ(types::CurrencyFromMagnitude(evm::common::math::BigBytes(z), neg), CurrencyFromBig(z)) << i;
    const types::Currency sum = c.Add(CurrencyFromBig(z)).MulI64(-3);
    ASSERT_EQ(BigFromCurrency(sum), z * 2 * -3) << i;
  }
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmtypes
