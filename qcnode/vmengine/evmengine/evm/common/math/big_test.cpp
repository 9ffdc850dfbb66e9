/*
 * Checks the big-integer helpers at their edges: zero, values wider than the requested padding,
 * exponents of zero and below, and sums and products that just pass 64 bits.
 */
#include "vmengine/evmengine/evm/common/math/big.h"

#include <gtest/gtest.h>

namespace m = qc::vmengine::evmengine::evm::common::math;
using m::BigInt;

TEST(Math, PaddedBigBytesAndBytes) {
  EXPECT_EQ(m::PaddedBigBytes(BigInt(255), 1), (std::vector<uint8_t>{0xff}));
  // The length is a minimum, not a limit, so nothing is cut off.
  EXPECT_EQ(m::PaddedBigBytes(BigInt(256), 1), (std::vector<uint8_t>{0x01, 0x00}));
  std::vector<uint8_t> one(32, 0);
  one[31] = 1;
  EXPECT_EQ(m::PaddedBigBytes(BigInt(1), 32), one);
  EXPECT_TRUE(m::BigBytes(BigInt(0)).empty());
  EXPECT_EQ(m::BigFromBytes(std::vector<uint8_t>{1, 0}), 256);
  EXPECT_EQ(m::BigFromU64(UINT64_MAX).get_str(16), "ffffffffffffffff");
  EXPECT_EQ(m::BigLow64(m::BigPow(2, 64) + 5), 5u);
}

TEST(Math, PowersAndBounds) {
  EXPECT_EQ(m::BigPow(2, 10), 1024);
  EXPECT_EQ(m::BigPow(7, 0), 1);
  EXPECT_EQ(m::BigPow(7, -3), 1);
  EXPECT_EQ(m::MaxBig256(), m::BigPow(2, 256) - 1);
  EXPECT_EQ(m::MaxBig63(), m::BigPow(2, 63) - 1);
  BigInt a = 3, b = 3;
  // Equal values cannot show which argument was returned, so addresses are compared: a tie gives
  // the first.
  EXPECT_EQ(&m::BigMax(a, b), &a);
  EXPECT_EQ(&m::BigMin(a, b), &a);
  BigInt neg = -1;
  EXPECT_EQ(m::U256(neg), m::MaxBig256());
}

TEST(Math, SafeArithmetic) {
  auto s = m::SafeAdd(UINT64_MAX, 1);
  EXPECT_EQ(s.value, 0u);
  EXPECT_TRUE(s.overflow);
  auto p = m::SafeMul(1ull << 32, 1ull << 32);
  EXPECT_EQ(p.value, 0u);
  EXPECT_TRUE(p.overflow);
  // 2^63 still fits, while the product above is 2^64, whose low 64 bits are zero.
  auto q = m::SafeMul(1ull << 32, 1ull << 31);
  EXPECT_EQ(q.value, 1ull << 63);
  EXPECT_FALSE(q.overflow);
}
