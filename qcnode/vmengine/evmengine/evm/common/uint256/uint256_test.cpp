/*
 * Checks 256-bit Int arithmetic in two ways: against hand-picked EVM edge cases, and against GMP
 * integers on generated operands. The generated operands are built limb by limb, converted with
 * ToBig and recomputed in GMP, whose result is reduced to 256 bits where the Int operation wraps.
 * The generators have fixed seeds, so a failing operand set comes back on the next run. Generated
 * operands can be zero, so the comparisons guard their divisors, while the results for a zero
 * divisor are pinned in the table of edge cases.
 */
#include "vmengine/evmengine/evm/common/uint256/uint256.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace u = qc::vmengine::evmengine::evm::common::uint256;
namespace math = qc::vmengine::evmengine::evm::common::math;
using u::Int;
using math::BigInt;

namespace {

BigInt Two256() {
  BigInt r;
  mpz_ui_pow_ui(r.get_mpz_t(), 2, 256);
  return r;
}
// Takes the floor remainder, which is never negative, so a negative x becomes its two's complement
// pattern: -1 gives 2^256 - 1. The signed comparisons below depend on this.
BigInt Mod256(BigInt x) {
  mpz_fdiv_r_2exp(x.get_mpz_t(), x.get_mpz_t(), 256);
  return x;
}
// Reads x as a two's complement number: with the sign set, 2^256 is subtracted, so all ones
// becomes -1 and 2^255 becomes -2^255. Mod256 is the way back.
BigInt Signed(const Int& x) {
  BigInt b = x.ToBig();
  if (x.Sign()) b -= Two256();
  return b;
}

// Values with structured limbs (zero, all ones, small, random) and random lengths.
Int Sample(std::mt19937_64& rng) {
  Int x;
  // Between 0 and 4 limbs are filled from the lowest up and the rest stay zero, so operands of
  // unequal length meet often. Length 0 gives the value zero, which callers must keep out of
  // divisors.
  int len = static_cast<int>(rng() % 5);
  for (int i = 0; i < len; ++i) {
    switch (rng() % 5) {
      case 0:
        x.w[i] = 0;
        break;
      case 1:
        x.w[i] = ~0ull;
        break;
      case 2:
        x.w[i] = rng() % 4;
        break;
      case 3:
        // A single set bit makes the limb a power of two.
        x.w[i] = 1ull << (rng() % 64);
        break;
      default:
        x.w[i] = rng();
    }
  }
  return x;
}

}  // namespace

TEST(Uint256, BytesAndText) {
  std::vector<uint8_t> b(32, 0);
  b[31] = 1;
  // Bytes are big-endian and limbs little-endian: b[0] is the top byte of w[3], and b[31] the
  // lowest byte of w[0].
  b[0] = 0x80;
  Int x = Int::FromBytes(b);
  EXPECT_EQ(x.w[0], 1u);
  EXPECT_EQ(x.w[3], 0x8000000000000000ull);
  auto x32 = x.Bytes32();
  EXPECT_EQ(std::vector<uint8_t>(x32.begin(), x32.end()), b);
  // Input shorter than 32 bytes is aligned to the low end: {1, 2} is 0x0102, not a value with 1 in
  // the top byte.
  EXPECT_EQ(Int::FromBytes(std::vector<uint8_t>{1, 2}).Uint64(), 0x102u);
  EXPECT_EQ(Int().Hex(), "0x0");
  EXPECT_EQ(Int(255).Hex(), "0xff");
  Int h;
  // 64 hex digits fill the width exactly; a 65th must be refused, not cut off.
  ASSERT_TRUE(Int::FromHex("0x" + std::string(64, 'f'), h));
  EXPECT_EQ(h, ~Int());
  EXPECT_FALSE(Int::FromHex("0x" + std::string(65, 'f'), h));
  EXPECT_FALSE(Int::FromHex("0xg", h));
  bool of = false;
  Int::FromBig(Two256(), &of);
  EXPECT_TRUE(of);
  // A negative number wraps modulo 2^256, so -1 becomes all ones.
  EXPECT_EQ(Int::FromBig(BigInt(-1), &of), ~Int());
  EXPECT_TRUE(of);
  EXPECT_EQ(Int(1).BitLen(), 1);
  EXPECT_EQ((Int(1) << 255).BitLen(), 256);
}

TEST(Uint256, EvmEdgeCases) {
  Int max = ~Int();
  Int minSigned = Int(1) << 255;
  // Some wanted values worked out: -2^255 / -1 is 2^255, whose bit pattern is minSigned again. max
  // is 1 modulo max - 1, so max + max gives 2, where a sum cut to 256 bits would give 0. max is 3
  // modulo 12, so its square gives 9, where a product cut to 256 bits would be 1.
  struct Case {
    Int got, want;
    const char* what;
  } cases[] = {
      {Int(7) / Int(), Int(), "div by zero"},
      {Int(7) % Int(), Int(), "mod by zero"},
      {Int::SDiv(minSigned, max), minSigned, "sdiv overflow"},
      {Int::SDiv(-Int(7), Int(2)), -Int(3), "sdiv truncates"},
      {Int::SMod(-Int(7), Int(2)), -Int(1), "smod sign of dividend"},
      {Int::SMod(Int(7), -Int(2)), Int(1), "smod positive dividend"},
      {Int::AddMod(max, max, max - Int(1)), Int(2), "addmod beyond 256 bits"},
      {Int::MulMod(max, max, Int(12)), Int(9), "mulmod full product"},
      {Int::AddMod(Int(1), Int(2), Int()), Int(), "addmod zero modulus"},
      {Int::Exp(Int(2), Int(255)), minSigned, "exp"},
      {Int::Exp(Int(2), Int(256)), Int(), "exp wraps"},
      {Int::Exp(Int(), Int()), Int(1), "0^0"},
      {Int::SignExtend(Int(0), Int(0xff)), max, "signextend negative byte"},
      {Int::SignExtend(Int(0), Int(0x7f)), Int(0x7f), "signextend positive byte"},
      {Int::SignExtend(Int(31), Int(0xff)), Int(0xff), "signextend full width"},
      {Int::Byte(Int(31), Int(0xab)), Int(0xab), "byte 31"},
      {Int::Byte(Int(0), minSigned), Int(0x80), "byte 0"},
      {Int::Byte(Int(32), max), Int(), "byte out of range"},
      {Int::Shl(Int(1), 256), Int(), "shl 256"},
      {Int::Shr(max, 255), Int(1), "shr 255"},
      {Int::Sar(minSigned, 255), max, "sar negative"},
      {Int::Sar(minSigned, 300), max, "sar beyond width"},
      {Int::Sar(Int(16), 4), Int(1), "sar positive"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what << ": " << c.got.Hex();
  EXPECT_TRUE(Int::AddOverflow(max, Int(1)).second);
  EXPECT_TRUE(Int::SubOverflow(Int(), Int(1)).second);
  // 2^255 * 2 is 2^256, the first value that does not fit; 2^128 * 2^127 on the next line is 2^255
  // and still fits.
  EXPECT_TRUE(Int::MulOverflow(minSigned, Int(2)).second);
  EXPECT_FALSE(Int::MulOverflow(Int(1) << 128, Int(1) << 127).second);
  // The same bits order differently: all ones is -1 when signed, hence below 1, but the largest
  // value when unsigned.
  EXPECT_LT(Int::SCmp(max, Int(1)), 0);
  EXPECT_GT(Int::Cmp(max, Int(1)), 0);
}

TEST(Uint256, MatchesArbitraryPrecision) {
  std::mt19937_64 rng(12345);
  BigInt two256 = Two256();
  for (int iter = 0; iter < 20000; ++iter) {
    Int a = Sample(rng), b = Sample(rng), m = Sample(rng);
    BigInt A = a.ToBig(), B = b.ToBig(), M = m.ToBig();
    ASSERT_EQ((a + b).ToBig(), Mod256(A + B));
    ASSERT_EQ((a - b).ToBig(), Mod256(A - B));
    ASSERT_EQ((a * b).ToBig(), Mod256(A * B));
    // GMP raises a division error on a zero divisor, so the reference can only be computed for a
    // nonzero one.
    if (!b.IsZero()) {
      // GMP's operators yield lazy expression objects; BigInt(...) turns them into a value that
      // the assertion can compare.
      ASSERT_EQ((a / b).ToBig(), BigInt(A / B)) << a.Hex() << " / " << b.Hex();
      ASSERT_EQ((a % b).ToBig(), BigInt(A % B)) << a.Hex() << " % " << b.Hex();
      BigInt sa = Signed(a), sb = Signed(b);
      BigInt q;
      // The tdiv functions round toward zero and give the remainder the dividend's sign, as SDIV
      // and SMOD do: -7 by 2 is -3, remainder -1. A floor division would give -4 and 1.
      mpz_tdiv_q(q.get_mpz_t(), sa.get_mpz_t(), sb.get_mpz_t());
      ASSERT_EQ(Int::SDiv(a, b).ToBig(), Mod256(q));
      BigInt r;
      mpz_tdiv_r(r.get_mpz_t(), sa.get_mpz_t(), sb.get_mpz_t());
      ASSERT_EQ(Int::SMod(a, b).ToBig(), Mod256(r));
    }
    if (!m.IsZero()) {
      ASSERT_EQ(Int::AddMod(a, b, m).ToBig(), BigInt((A + B) % M));
      ASSERT_EQ(Int::MulMod(a, b, m).ToBig(), BigInt((A * B) % M)) << a.Hex() << " " << b.Hex() << " " << m.Hex();
    }
    // Counts reach 299, so shifts of 256 and more are covered as well.
    unsigned n = static_cast<unsigned>(rng() % 300);
    BigInt sh;
    mpz_mul_2exp(sh.get_mpz_t(), A.get_mpz_t(), n);
    ASSERT_EQ(Int::Shl(a, n).ToBig(), Mod256(sh));
    mpz_fdiv_q_2exp(sh.get_mpz_t(), A.get_mpz_t(), n);
    ASSERT_EQ(Int::Shr(a, n).ToBig(), sh);
    BigInt sa = Signed(a);
    // An arithmetic right shift rounds down, so the reference is a floor division: -1 shifted by
    // any count stays -1, which Mod256 turns into all ones.
    mpz_fdiv_q_2exp(sh.get_mpz_t(), sa.get_mpz_t(), n);
    ASSERT_EQ(Int::Sar(a, n).ToBig(), Mod256(sh));
    ASSERT_EQ(Int::Cmp(a, b), A < B ? -1 : (A > B ? 1 : 0));
    ASSERT_EQ(Int::FromBytes(a.Bytes32()), a);
    ASSERT_EQ(Int::FromBytes32(a.Bytes32().data()), a);
    ASSERT_EQ(Int::AddOverflow(a, b).second, A + B >= two256);
    ASSERT_EQ(Int::SubOverflow(a, b).second, A < B);
    ASSERT_EQ(Int::MulOverflow(a, b).second, A * B >= two256);
    // Runs from 0 to 33, past the last byte index, 31. From 31 on SignExtend must leave the value
    // unchanged, and from 32 on Byte must give zero.
    unsigned k = static_cast<unsigned>(rng() % 34);
    BigInt ext = A;
    if (k < 31) {
      // The sign bit of byte k, counted from the low end. For k = 0 it is bit 7: 0xff keeps its
      // low 8 bits, 255, and 255 - 256 = -1 wraps to all ones.
      unsigned bit = 8 * k + 7;
      mpz_fdiv_r_2exp(ext.get_mpz_t(), A.get_mpz_t(), bit + 1);
      if (mpz_tstbit(A.get_mpz_t(), bit)) {
        BigInt high;
        mpz_ui_pow_ui(high.get_mpz_t(), 2, bit + 1);
        ext = Mod256(ext - high);
      }
    }
    ASSERT_EQ(Int::SignExtend(Int(k), a).ToBig(), ext) << k << " " << a.Hex();
    BigInt byte = 0;
    if (k < 32) {
      // Byte counts from the most significant end, the opposite of SignExtend: index 31 needs no
      // shift, index 0 a shift of 248.
      mpz_fdiv_q_2exp(byte.get_mpz_t(), A.get_mpz_t(), 8 * (31 - k));
      mpz_fdiv_r_2exp(byte.get_mpz_t(), byte.get_mpz_t(), 8);
    }
    ASSERT_EQ(Int::Byte(Int(k), a).ToBig(), byte) << k << " " << a.Hex();
    Int e(rng() % 70);
    BigInt pw;
    // Reducing modulo 2^256 during the exponentiation keeps the reference small; the full power
    // could take thousands of bits.
    mpz_powm(pw.get_mpz_t(), A.get_mpz_t(), e.ToBig().get_mpz_t(), two256.get_mpz_t());
    ASSERT_EQ(Int::Exp(a, e).ToBig(), pw);
  }
}

// Division and the modular operations on words built from limbs at the edges
// of the digit estimate (top bit alone, all ones, one below, small): the
// quotient digit needs its corrections, the top limbs of dividend and divisor
// are equal, the modulus is above or below the operands.
TEST(Uint256, DivisionAtDigitEdges) {
  const uint64_t edges[] = {0, 1, 2, 0x7fffffffffffffffull, 0x8000000000000000ull, 0x8000000000000001ull,
                            0xfffffffffffffffeull, 0xffffffffffffffffull};
  std::mt19937_64 rng(777);
  auto pick = [&] {
    Int x;
    const int len = 1 + static_cast<int>(rng() % 4);
    // About one limb in five is random and the others come from the table. Limbs from len up stay
    // zero, so short divisors meet long dividends.
    for (int i = 0; i < len; ++i) x.w[i] = rng() % 5 == 0 ? rng() : edges[rng() % std::size(edges)];
    return x;
  };
  for (int iter = 0; iter < 100000; ++iter) {
    const Int a = pick(), b = pick(), m = pick();
    const BigInt A = a.ToBig(), B = b.ToBig(), M = m.ToBig();
    if (!b.IsZero()) {
      ASSERT_EQ((a / b).ToBig(), BigInt(A / B)) << a.Hex() << " / " << b.Hex();
      ASSERT_EQ((a % b).ToBig(), BigInt(A % B)) << a.Hex() << " % " << b.Hex();
    }
    if (!m.IsZero()) {
      ASSERT_EQ(Int::AddMod(a, b, m).ToBig(), BigInt((A + B) % M)) << a.Hex() << " " << b.Hex() << " " << m.Hex();
      ASSERT_EQ(Int::MulMod(a, b, m).ToBig(), BigInt((A * B) % M)) << a.Hex() << " " << b.Hex() << " " << m.Hex();
    }
  }
}

// Division by every power of two (a shift and a mask), and modular
// operations repeating one modulus between others (the divisor's reciprocal
// is reused only for the divisor it was made for).
TEST(Uint256, PowerOfTwoDivisorsAndRepeatedModuli) {
  std::mt19937_64 rng(4242);
  for (unsigned k = 0; k < 256; ++k) {
    const Int b = Int::Shl(Int(1), k);
    const BigInt B = b.ToBig();
    for (int iter = 0; iter < 40; ++iter) {
      const Int a = Sample(rng);
      const BigInt A = a.ToBig();
      ASSERT_EQ((a / b).ToBig(), BigInt(A / B)) << a.Hex() << " / 2^" << k;
      ASSERT_EQ((a % b).ToBig(), BigInt(A % B)) << a.Hex() << " % 2^" << k;
      // The modulus is never zero, as the largest is 2^255 + 2, so no guard is needed. For k = 0
      // the moduli are 1, 2 and 3.
      const Int m = b + Int(iter % 3);  // 2^k, 2^k + 1, 2^k + 2
      ASSERT_EQ(Int::MulMod(a, a, m).ToBig(), BigInt((A * A) % m.ToBig())) << a.Hex() << " " << m.Hex();
    }
  }
  Int p;  // the field modulus of the BN254 curve
  ASSERT_TRUE(Int::FromHex("0x30644e72e131a029b85045b68181585d97816a916871ca8d3c208c16d87cfd47", p));
  const BigInt P = p.ToBig();
  for (int iter = 0; iter < 5000; ++iter) {
    const Int a = Sample(rng), b = Sample(rng), other = Sample(rng);
    const BigInt A = a.ToBig(), B = b.ToBig();
    ASSERT_EQ(Int::MulMod(a, b, p).ToBig(), BigInt((A * B) % P));
    if (!other.IsZero()) {
      ASSERT_EQ(Int::MulMod(a, b, other).ToBig(), BigInt((A * B) % other.ToBig()));
      ASSERT_EQ((a / other).ToBig(), BigInt(A / other.ToBig()));
    }
    // Returns to p after the operations by other, so a result here would be wrong if state kept
    // for other were applied to p.
    ASSERT_EQ((a % p).ToBig(), BigInt(A % P));
  }
}

// MULMOD by 2^256 - 1 adds the product's halves: products whose halves sum
// to just below, at and past the modulus and 2^256, and random ones.
TEST(Uint256, MulModByAllOnes) {
  const Int max(~0ull, ~0ull, ~0ull, ~0ull);
  const BigInt M = max.ToBig();
  std::mt19937_64 rng(7);
  // Limbs are given lowest first, so Int(0, 0, 0, 1) is 2^192. For max * max the halves are 2^256
  // - 2 and 1; they sum to the modulus itself, so the result must be 0. For 2^255 * 2 they are 1
  // and 0, giving 1.
  std::vector<Int> operands = {Int(), Int(1), Int(2), max, max - Int(1), Int(0, 0, 0, 1ull << 63),
                               Int(0, 0, 1, 0), Int(~0ull, 0, 0, 0), Int(0, 0, 0, 1)};
  for (int i = 0; i < 40; ++i) operands.push_back(Sample(rng));
  for (const Int& a : operands) {
    for (const Int& b : operands) {
      ASSERT_EQ(Int::MulMod(a, b, max).ToBig(), BigInt((a.ToBig() * b.ToBig()) % M)) << a.Hex() << " " << b.Hex();
    }
  }
}

// MULMOD by four-limb moduli reduces with a reciprocal kept per modulus:
// moduli at the ends of its range (2^192 itself takes the long division,
// 2^192 + 1 has the largest reciprocal, 2^256 - 1 the smallest), taken in
// turns so the kept reciprocals are replaced, with operands at the edges of
// the quotient estimate (products just below, at and above multiples of m).
TEST(Uint256, MulModByFourLimbModuli) {
  const Int max(~0ull, ~0ull, ~0ull, ~0ull);
  const Int moduli[] = {Int(0, 0, 0, 1),          Int(1, 0, 0, 1),       Int(~0ull, ~0ull, ~0ull, 1),
                        Int(0, 0, 0, 1ull << 63), Int(1, 0, 0, 1ull << 63), max,
                        max - Int(1),             Int(5, 0, 0, 0x30644e72e131a029ull)};
  std::mt19937_64 rng(99);
  // Later rounds come back to each modulus after the seven others have been used.
  for (int round = 0; round < 3; ++round) {
    for (const Int& m : moduli) {
      const BigInt M = m.ToBig();
      // (m - 1)(m + 1) is one below a multiple of m and (m - 1)^2 = m(m - 2) + 1 one above. For m
      // = max, m + 1 wraps to zero, which is still a valid operand.
      const Int operands[] = {Int(), Int(1), m - Int(1), m, m + Int(1), max, max - m, Sample(rng), Sample(rng)};
      for (const Int& a : operands) {
        for (const Int& b : operands) {
          ASSERT_EQ(Int::MulMod(a, b, m).ToBig(), BigInt((a.ToBig() * b.ToBig()) % M))
              << a.Hex() << " " << b.Hex() << " " << m.Hex();
        }
      }
    }
  }
}
