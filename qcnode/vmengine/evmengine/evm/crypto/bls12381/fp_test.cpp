/*
 * Checks the base field against GMP as an independent model: elements are turned into big
 * integers, the same operation is done on both sides, and the results are compared. The constants
 * come first, recomputed from the modulus and the curve parameter, since every later check depends
 * on them. Random operands are then mixed with fixed edge values such as 0, 1 and p - 1. Two views
 * of an element must be kept apart: limbsToBig reads the stored limbs as they are, while value
 * gives the number they represent outside Montgomery form.
 */
#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/crypto/bls12381/testutil_test.h"

namespace qc::vmengine::evmengine::evm::crypto::bls12381 {
namespace {

using namespace testing;

TEST(Fp, ConstantsFollowFromTheModulus) {
  const BigInt p = P();
  const BigInt R = BigInt(1) << 384;
  EXPECT_EQ(limbsToBig(modulus), p);
  EXPECT_EQ(limbsToBig(r1), R % p);
  EXPECT_EQ(limbsToBig(r2), (R * R) % p);
  BigInt inv;
  BigInt two64 = BigInt(1) << 64;
  mpz_invert(inv.get_mpz_t(), p.get_mpz_t(), two64.get_mpz_t());
  // The reduction in mul needs -1/p modulo 2^64, so the inverse found by GMP is negated before
  // comparing.
  EXPECT_EQ(BigInt(negModulusInverse), (two64 - inv) % two64);
  // One half is (p + 1) / 2, because doubling it gives p + 1 = 1 mod p.
  EXPECT_EQ(value(twoInv), (p + 1) / 2);
  EXPECT_EQ(value(b), 4);
  EXPECT_EQ(value(b2.c0), 4);
  EXPECT_EQ(value(b2.c1), 4);
  EXPECT_EQ(value(negativeOne2.c0), p - 1);
  EXPECT_TRUE(negativeOne2.c1.isZero());
  EXPECT_EQ(pMinus3Over4, (p - 3) / 4);
  EXPECT_EQ(pPlus1Over4, (p + 1) / 4);
  EXPECT_EQ(pMinus1Over2, (p - 1) / 2);
  // The real curve parameter is negative. The polynomials below use the signed z, whereas the
  // library's x stores its magnitude.
  const BigInt z = -bigFromHex("0xd201000000010000");
  EXPECT_EQ(q, z * z * z * z - z * z + 1);
  EXPECT_EQ(cofactorEFFG1, 1 - z);
  EXPECT_EQ(x, -z);
  const BigInt h2 = (z * z * z * z * z * z * z * z - 4 * z * z * z * z * z * z * z + 5 * z * z * z * z * z * z -
                     4 * z * z * z * z + 6 * z * z * z - 4 * z * z - 4 * z + 13) /
                    9;
  EXPECT_EQ(cofactorEFFG2, 3 * (z * z - 1) * h2);
  EXPECT_EQ(mpz_sizeinbase(cofactorEFFG2.get_mpz_t(), 2), 636u);
}

TEST(Fp, BigFromHex) {
  EXPECT_EQ(bigFromHex("0xabc"), 0xabc);
  EXPECT_EQ(bigFromHex("abc"), 0xabc);
  EXPECT_EQ(bigFromHex("0x0abc"), 0xabc);
  EXPECT_EQ(bigFromHex(""), 0);
  EXPECT_EQ(bigFromHex("0x"), 0);
}

TEST(Fp, ArithmeticMatchesGmp) {
  Rand rnd;
  const BigInt p = P();
  for (int i = 0; i < 300; ++i) {
    fe a = rnd.el(), b2v = rnd.el(), c;
    // Rounds 0 and 1 force the extremes: a = 0 covers the special cases of neg and inverse, and p
    // - 1 is the largest operand.
    if (i == 0) a.zero();
    if (i == 1) neg(b2v, r1);  // p - 1
    const BigInt A = value(a), B = value(b2v);
    add(c, a, b2v);
    EXPECT_EQ(value(c), (A + B) % p);
    sub(c, a, b2v);
    // GMP's % keeps the sign of the dividend, so p is added before the second reduction.
    EXPECT_EQ(value(c), ((A - B) % p + p) % p);
    mul(c, a, b2v);
    EXPECT_EQ(value(c), (A * B) % p);
    square(c, a);
    EXPECT_EQ(value(c), (A * A) % p);
    fe m;
    mul(m, a, a);
    // square has its own reduction code, so it must agree with mul limb for limb and not just
    // modulo p.
    EXPECT_EQ(c, m);
    double_(c, a);
    EXPECT_EQ(value(c), (2 * A) % p);
    neg(c, a);
    EXPECT_EQ(value(c), (p - A) % p);
    inverse(c, a);
    if (A == 0) {
      EXPECT_TRUE(c.isZero());
    } else {
      mul(c, c, a);
      EXPECT_TRUE(c.isOne());
    }
    BigInt e = rnd.big(200);
    exp(c, a, e);
    BigInt want;
    mpz_powm(want.get_mpz_t(), A.get_mpz_t(), e.get_mpz_t(), p.get_mpz_t());
    EXPECT_EQ(value(c), want);
    // Destination aliasing.
    fe d = a;
    mul(d, d, d);
    mul(c, a, a);
    EXPECT_EQ(d, c);
    d = b2v;
    // Here the destination is the second operand, which fails if sub writes a limb of the result
    // before it has read all of b.
    sub(d, a, d);
    sub(c, a, b2v);
    EXPECT_EQ(d, c);
  }
}

TEST(Fp, EdgeValues) {
  fe one, zero{}, pm1, t;
  one.one();
  neg(pm1, one);
  EXPECT_EQ(value(pm1), P() - 1);
  add(t, pm1, one);
  EXPECT_TRUE(t.isZero());
  sub(t, zero, one);
  EXPECT_EQ(t, pm1);
  neg(t, zero);
  EXPECT_TRUE(t.isZero());
  // 2(p - 1) = 2p - 2, which one subtraction brings to p - 2.
  double_(t, pm1);
  EXPECT_EQ(value(t), P() - 2);
  // mul by r1 is the identity; mul by plain 1 leaves Montgomery form.
  Rand rnd;
  fe a = rnd.el();
  mul(t, a, r1);
  EXPECT_EQ(t, a);
  fe plainOne{{1, 0, 0, 0, 0, 0}};
  mul(t, a, plainOne);
  EXPECT_EQ(limbsToBig(t), value(a));
  fe inv;
  inverse(inv, one);
  EXPECT_TRUE(inv.isOne());
  // sign, quadratic residues, square roots.
  EXPECT_TRUE(zero.sign());
  EXPECT_TRUE(pm1.sign());
  EXPECT_FALSE(one.sign());
  EXPECT_TRUE(isQuadraticNonResidue(zero));
  EXPECT_TRUE(isQuadraticNonResidue(pm1));
  EXPECT_FALSE(isQuadraticNonResidue(one));
  EXPECT_FALSE(isQuadraticNonResidue(element(4)));
  fe r;
  EXPECT_TRUE(sqrt(r, zero));
  EXPECT_TRUE(r.isZero());
  // -1 is not a square because p = 3 mod 4.
  EXPECT_FALSE(sqrt(r, pm1));
  for (int i = 0; i < 20; ++i) {
    fe s = rnd.el(), sq;
    square(sq, s);
    ASSERT_TRUE(sqrt(r, sq));
    fe back;
    square(back, r);
    // sqrt may return either s or -s, so the test compares squares, not roots.
    EXPECT_EQ(back, sq);
  }
  exp(t, zero, BigInt(0));
  EXPECT_TRUE(t.isOne());
}

TEST(Fp, Encoding) {
  const BigInt p = P();
  auto enc = [](const BigInt& v, size_t len) {
    Bytes out(len);
    size_t count = 0;
    Bytes tmp(64);
    mpz_export(tmp.data(), &count, 1, 1, 1, 0, v.get_mpz_t());
    // mpz_export drops leading zeros and reports a count of 0 for the number 0, so the bytes are
    // aligned to the right of a zeroed buffer.
    if (count <= len) std::copy(tmp.begin(), tmp.begin() + static_cast<long>(count), out.end() - static_cast<long>(count));
    return out;
  };
  struct Case {
    Bytes in;
    const char* err;
  };
  // The accepted range is tested on both sides of its limit, p - 1 and p, and the length on both
  // sides of 48. The exact error texts are part of the expectation.
  const Case cases[] = {
      {enc(p - 1, 48), nullptr},
      {enc(0, 48), nullptr},
      {enc(p, 48), "must be less than modulus"},
      {Bytes(48, 0xff), "must be less than modulus"},
      {Bytes(47, 0), "input string should be equal 48 bytes"},
      {Bytes(49, 0), "input string should be equal 48 bytes"},
  };
  for (const auto& c : cases) {
    auto r = fromBytes(c.in);
    if (c.err) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.err);
    } else {
      ASSERT_TRUE(r.ok());
      auto back = toBytes(*r);
      EXPECT_EQ(tohex(back), tohex(c.in));
    }
  }
  EXPECT_TRUE(fromBytes(Bytes(48, 0))->isZero());
  // setBytes aligns short input right and reads the first 48 bytes of long input.
  fe e;
  e.setBytes(Bytes{1, 2});
  EXPECT_EQ(limbsToBig(e), 0x0102);
  Bytes longer(50, 0);
  // Index 47 is the last byte read, so it lands in the lowest position and gives 7. Taking the
  // last 48 bytes instead would give 7 * 2^16.
  longer[47] = 7;
  e.setBytes(longer);
  EXPECT_EQ(limbsToBig(e), 7);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::crypto::bls12381
