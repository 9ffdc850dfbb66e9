/*
 * Checks the tower fields against independent computations: Fp2 products against GMP integers, and
 * the shortcut operations against general multiplication or plain exponentiation. Random elements
 * come from a generator with a fixed seed, so a failure repeats on the next run. The Frobenius
 * constants are recomputed from their defining powers, and zero inputs, encodings and in-place
 * calls have cases of their own.
 */
#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/crypto/bls12381/testutil_test.h"

namespace qc::vmengine::evmengine::evm::crypto::bls12381 {
namespace {

using namespace testing;

// f12 works through f6 and f6 through f2 by pointer, so one set of field objects serves the whole
// fixture.
struct Tower : ::testing::Test {
  fp2 f2;
  fp6 f6{&f2};
  fp12 f12{&f6};
  Rand rnd;
  fe6 one6() const { fe6 e; e.one(); return e; }
  fe12 one12() const { fe12 e; e.one(); return e; }
  // Reference power built on plain mul alone, so it shares no code with the Frobenius maps or the
  // cyclotomic squaring it is compared with.
  fe12 pow12(const fe12& a, const BigInt& e) {
    return power(a, e, one12(), [&](fe12& c, const fe12& x, const fe12& y) { f12.mul(c, x, y); });
  }
  fe6 pow6(const fe6& a, const BigInt& e) {
    return power(a, e, one6(), [&](fe6& c, const fe6& x, const fe6& y) { f6.mul(c, x, y); });
  }
};

// Entry k must be xi^((p^k - 1)/3), its square, or xi^((p^k - 1)/6). The divisions are exact
// because p is 1 mod 6.
TEST_F(Tower, FrobeniusTablesArePowersOfXi) {
  const BigInt p = P();
  const fe2 xi = element2(1, 1);
  for (int k = 0; k < 12; ++k) {
    BigInt pk;
    mpz_pow_ui(pk.get_mpz_t(), p.get_mpz_t(), static_cast<unsigned long>(k));
    fe2 want;
    if (k < 6) {
      f2.exp(want, xi, (pk - 1) / 3);
      EXPECT_EQ(frobeniusCoeffs61[k], want) << k;
      f2.exp(want, xi, 2 * (pk - 1) / 3);
      EXPECT_EQ(frobeniusCoeffs62[k], want) << k;
    }
    f2.exp(want, xi, (pk - 1) / 6);
    EXPECT_EQ(frobeniusCoeffs12[k], want) << k;
  }
  EXPECT_TRUE(frobeniusCoeffs61[0].isOne());
  // These values, u at index 3 and -1 at indices 3 and 6, are what the special cases of the
  // Frobenius maps hard-code in place of a table lookup.
  EXPECT_EQ(frobeniusCoeffs61[3], element2(0, 1));
  EXPECT_EQ(frobeniusCoeffs62[3], negativeOne2);
  EXPECT_EQ(frobeniusCoeffs12[6], negativeOne2);
}

TEST_F(Tower, Fp2Arithmetic) {
  const BigInt p = P();
  for (int i = 0; i < 50; ++i) {
    fe2 a = rnd.el2(), b = rnd.el2(), c, d;
    const BigInt a0 = value(a.c0), a1 = value(a.c1), b0 = value(b.c0), b1 = value(b.c1);
    f2.mul(c, a, b);
    // GMP's remainder takes the sign of the dividend, so p is added before reducing again: -5
    // becomes p - 5.
    EXPECT_EQ(value(c.c0), ((a0 * b0 - a1 * b1) % p + p) % p);
    EXPECT_EQ(value(c.c1), (a0 * b1 + a1 * b0) % p);
    f2.square(c, a);
    f2.mul(d, a, a);
    EXPECT_EQ(c, d);
    f2.inverse(c, a);
    f2.mul(c, c, a);
    EXPECT_TRUE(c.isOne());
    f2.mulByNonResidue(c, a);
    f2.mul(d, a, element2(1, 1));
    EXPECT_EQ(c, d);
    f2.mulByB(c, a);
    f2.mul(d, a, b2);
    EXPECT_EQ(c, d);
    // Frobenius is exponentiation by p.
    f2.frobeniusMap(c, a, 1);
    f2.exp(d, a, p);
    EXPECT_EQ(c, d);
    // Square roots of squares.
    f2.square(c, a);
    ASSERT_TRUE(f2.sqrt(d, c));
    f2.square(d, d);
    EXPECT_EQ(d, c);
    EXPECT_FALSE(f2.isQuadraticNonResidue(c));
    // Aliasing.
    d = a;
    f2.mul(d, d, d);
    f2.mul(c, a, a);
    EXPECT_EQ(c, d);
  }
  // Inverting zero must give zero rather than fail.
  fe2 zero{}, r;
  f2.inverse(r, zero);
  EXPECT_TRUE(r.isZero());
}

TEST_F(Tower, Fp2SquareRootsAndSigns) {
  const BigInt p = P();
  fe2 r;
  ASSERT_TRUE(f2.sqrt(r, negativeOne2));
  // p is 3 mod 8, which makes (p + 1)/4 odd, so the root chosen for -1 is -u and not u.
  EXPECT_EQ(r, element2(0, p - 1));
  ASSERT_TRUE(f2.sqrt(r, element2(4, 0)));
  fe2 sq;
  f2.square(sq, r);
  EXPECT_EQ(sq, element2(4, 0));
  ASSERT_TRUE(f2.sqrt(r, fe2{}));
  EXPECT_TRUE(r.isZero());
  EXPECT_FALSE(f2.sqrt(r, element2(1, 1)));
  // Zero counts as a non-residue here, although sqrt above accepts it and returns zero.
  EXPECT_TRUE(f2.isQuadraticNonResidue(fe2{}));
  EXPECT_TRUE(f2.isQuadraticNonResidue(element2(1, 1)));
  EXPECT_FALSE(f2.isQuadraticNonResidue(negativeOne2));
  EXPECT_FALSE(f2.isQuadraticNonResidue(element2(0, 1)));
  EXPECT_FALSE(f2.isQuadraticNonResidue(element2(7, 0)));
  // The pairs show the rule: u has c0 = 0 and is judged by c1, while 2 + u is judged by its even
  // c0 whatever c1 is.
  EXPECT_TRUE(fe2{}.sign());
  EXPECT_FALSE(element2(0, 1).sign());
  EXPECT_FALSE(element2(1, 0).sign());
  EXPECT_TRUE(element2(2, 1).sign());
}

TEST_F(Tower, Fp2Encoding) {
  Bytes in(96);
  // Bytes 0 and 48 are zero, which keeps both halves below the modulus, whose top byte is 0x1a;
  // otherwise decoding would be refused.
  for (size_t i = 0; i < 96; ++i) in[i] = static_cast<uint8_t>(i % 48 == 0 ? 0 : i);
  auto e = f2.fromBytes(in);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(tohex(f2.toBytes(*e)), tohex(in));
  EXPECT_EQ(tohex(toBytes(e->c1)), tohex(std::span<const uint8_t>(in).first(48)));
  auto bad = f2.fromBytes(Bytes(95));
  EXPECT_EQ(bad.error().text(), "length of input string should be 96 bytes");
  bad = f2.fromBytes(Bytes(97));
  EXPECT_EQ(bad.error().text(), "length of input string should be 96 bytes");
  Bytes big = in;
  std::fill(big.begin(), big.begin() + 48, 0xff);
  bad = f2.fromBytes(big);
  EXPECT_EQ(bad.error().text(), "must be less than modulus");
}

TEST_F(Tower, Fp6Arithmetic) {
  const BigInt p = P();
  const fe6 v{fe2{}, element2(1, 0), fe2{}};
  for (int i = 0; i < 20; ++i) {
    fe6 a = rnd.el6(), b = rnd.el6(), c, d;
    f6.square(c, a);
    f6.mul(d, a, a);
    EXPECT_EQ(c, d);
    f6.inverse(c, a);
    f6.mul(c, c, a);
    EXPECT_TRUE(c.isOne());
    f6.mulByNonResidue(c, a);
    f6.mul(d, a, v);
    EXPECT_EQ(c, d);
    f6.mulBy01(c, a, b.c0, b.c1);
    f6.mul(d, a, fe6{b.c0, b.c1, fe2{}});
    EXPECT_EQ(c, d);
    f6.mulBy1(c, a, b.c1);
    f6.mul(d, a, fe6{fe2{}, b.c1, fe2{}});
    EXPECT_EQ(c, d);
    for (int k : {1, 2, 3}) {
      BigInt pk;
      mpz_pow_ui(pk.get_mpz_t(), p.get_mpz_t(), static_cast<unsigned long>(k));
      // The map writes its result in steps, so the operand is compared afterwards to show that
      // only the destination changed.
      const fe6 before = a;
      f6.frobeniusMap(c, a, k);
      EXPECT_EQ(a, before);
      EXPECT_EQ(c, pow6(a, pk)) << k;
    }
    f6.frobeniusMap(c, a, 0);
    EXPECT_EQ(c, a);
  }
  fe6 r, zero{};
  f6.inverse(r, zero);
  EXPECT_TRUE(r.isZero());
}

TEST_F(Tower, Fp12Arithmetic) {
  const BigInt p = P();
  for (int i = 0; i < 5; ++i) {
    fe12 a = rnd.el12(), c, d;
    f12.square(c, a);
    f12.mul(d, a, a);
    EXPECT_EQ(c, d);
    f12.inverse(c, a);
    f12.mul(c, c, a);
    EXPECT_TRUE(c.isOne());
    fe2 c0 = rnd.el2(), c1 = rnd.el2(), c4 = rnd.el2();
    c = a;
    f12.mulBy014Assign(c, c0, c1, c4);
    // The sparse factor written out in full, with its zero coefficients, for the general
    // multiplication.
    f12.mul(d, a, fe12{fe6{c0, c1, fe2{}}, fe6{fe2{}, c4, fe2{}}});
    EXPECT_EQ(c, d);
    for (int k : {1, 2, 3, 6}) {
      BigInt pk;
      mpz_pow_ui(pk.get_mpz_t(), p.get_mpz_t(), static_cast<unsigned long>(k));
      f12.frobeniusMap(c, a, k);
      EXPECT_EQ(c, pow12(a, pk)) << k;
    }
    f12.frobeniusMap(c, a, 6);
    f12.conjugate(d, a);
    EXPECT_EQ(c, d);
    // Cyclotomic subgroup element g = a^((p^6 - 1)(p^2 + 1)).
    fe12 g, t;
    // The conjugate is a^(p^6), so multiplying by the inverse of a gives a^(p^6 - 1). The map by
    // p^2 times the saved value then supplies the factor p^2 + 1. Without both steps
    // cyclotomicSquare would not agree with square.
    f12.conjugate(g, a);
    f12.inverse(t, a);
    f12.mul(g, g, t);
    t = g;
    f12.frobeniusMapAssign(g, 2);
    f12.mul(g, g, t);
    f12.cyclotomicSquare(c, g);
    f12.square(d, g);
    EXPECT_EQ(c, d);
    f12.cyclotomicExp(c, g, x);
    EXPECT_EQ(c, pow12(g, x));
    f12.cyclotomicExp(c, g, BigInt(0));
    EXPECT_TRUE(c.isOne());
  }
  fe2 e;
  f2.exp(e, rnd.el2(), BigInt(0));
  EXPECT_TRUE(e.isOne());
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::crypto::bls12381
