#include "crypto/internal/ed25519/edwards25519/edwards25519.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace qc::crypto::internal::ed25519::edwards25519 {
namespace {

using B32 = std::array<uint8_t, 32>;

B32 randomScalarBelow2_255() {
  B32 a;
  randombytes_buf(a.data(), a.size());
  a[31] &= 127;
  return a;
}

B32 enc(const ExtendedGroupElement& p) {
  B32 b;
  ToBytes(b.data(), p);
  return b;
}

B32 sodiumBase(const B32& a) {
  B32 q{};
  EXPECT_EQ(crypto_scalarmult_ed25519_base_noclamp(q.data(), a.data()), 0);
  return q;
}

class Edwards : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(Edwards, AgreesWithLibsodiumOnRandomInputs) {
  for (int iter = 0; iter < 2000; ++iter) {
    B32 a = randomScalarBelow2_255(), b = randomScalarBelow2_255();
    // Fixed-base multiplication.
    ExtendedGroupElement aB;
    GeScalarMultBase(aB, a.data());
    B32 want = sodiumBase(a);
    ASSERT_EQ(enc(aB), want) << iter;
    // Multiplication of an arbitrary point and decoding of a valid point.
    B32 pb = sodiumBase(b);
    ExtendedGroupElement P;
    ASSERT_TRUE(FromBytesBaseGroup(P, pb.data()));
    ASSERT_EQ(crypto_core_ed25519_is_valid_point(pb.data()), 1);
    ExtendedGroupElement aP;
    GeScalarMult(aP, a.data(), P);
    B32 sodiumAP;
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(sodiumAP.data(), a.data(), pb.data()), 0);
    ASSERT_EQ(enc(aP), sodiumAP) << iter;
    // Addition.
    ExtendedGroupElement sum;
    GeAdd(sum, aB, P);
    B32 sodiumSum;
    ASSERT_EQ(crypto_core_ed25519_add(sodiumSum.data(), want.data(), pb.data()), 0);
    ASSERT_EQ(enc(sum), sodiumSum) << iter;
    // Variable-time a·P + b·B.
    ProjectiveGroupElement dbl;
    GeDoubleScalarMultVartime(dbl, a.data(), P, b.data());
    B32 dblEnc, bB = sodiumBase(b), sodiumDbl;
    ToBytes(dblEnc.data(), dbl);
    ASSERT_EQ(crypto_core_ed25519_add(sodiumDbl.data(), sodiumAP.data(), bB.data()), 0);
    ASSERT_EQ(dblEnc, sodiumDbl) << iter;
    // Variable-time a·P + b·(aB), two arbitrary points.
    ProjectiveGroupElement two;
    GeDoubleScalarMultVartime2(two, a.data(), P, b.data(), aB);
    B32 twoEnc, bAB, sodiumTwoPts;
    ToBytes(twoEnc.data(), two);
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(bAB.data(), b.data(), want.data()), 0);
    ASSERT_EQ(crypto_core_ed25519_add(sodiumTwoPts.data(), sodiumAP.data(), bAB.data()), 0);
    ASSERT_EQ(twoEnc, sodiumTwoPts) << iter;
    // Doubling.
    ExtendedGroupElement twoP;
    GeDouble(twoP, P);
    B32 sodiumTwo;
    crypto_core_ed25519_add(sodiumTwo.data(), pb.data(), pb.data());
    ASSERT_EQ(enc(twoP), sodiumTwo);
  }
}

TEST_F(Edwards, ScalarsAgreeWithLibsodium) {
  for (int iter = 0; iter < 3000; ++iter) {
    std::array<uint8_t, 64> wide;
    randombytes_buf(wide.data(), wide.size());
    B32 mine, theirs;
    ScReduce(mine.data(), wide.data());
    crypto_core_ed25519_scalar_reduce(theirs.data(), wide.data());
    ASSERT_EQ(mine, theirs) << iter;
    B32 a, b, c;
    randombytes_buf(a.data(), 32);
    randombytes_buf(b.data(), 32);
    randombytes_buf(c.data(), 32);
    // (a·b + c) mod l, any 256-bit inputs, against reduce(a)·reduce(b) + reduce(c).
    B32 ra, rb, rc, prod, want;
    std::array<uint8_t, 64> tmp{};
    std::memcpy(tmp.data(), a.data(), 32);
    crypto_core_ed25519_scalar_reduce(ra.data(), tmp.data());
    std::memcpy(tmp.data(), b.data(), 32);
    crypto_core_ed25519_scalar_reduce(rb.data(), tmp.data());
    std::memcpy(tmp.data(), c.data(), 32);
    crypto_core_ed25519_scalar_reduce(rc.data(), tmp.data());
    crypto_core_ed25519_scalar_mul(prod.data(), ra.data(), rb.data());
    crypto_core_ed25519_scalar_add(want.data(), prod.data(), rc.data());
    ScMulAdd(mine.data(), a.data(), b.data(), c.data());
    ASSERT_EQ(mine, want) << iter;
    // Negation of a reduced nonzero scalar.
    if (!sodium_is_zero(ra.data(), 32)) {
      ScNeg(mine.data(), ra.data());
      crypto_core_ed25519_scalar_negate(theirs.data(), ra.data());
      ASSERT_EQ(mine, theirs);
    }
  }
  B32 zero{}, l = BasePointOrder, out;
  ScNeg(out.data(), zero.data());
  EXPECT_EQ(out, BasePointOrder);
  ScNeg(out.data(), l.data());
  EXPECT_EQ(out, zero);
  std::array<uint8_t, 64> ff;
  ff.fill(0xFF);
  B32 theirs;
  ScReduce(out.data(), ff.data());
  crypto_core_ed25519_scalar_reduce(theirs.data(), ff.data());
  EXPECT_EQ(out, theirs);
}

TEST_F(Edwards, DecodingRules) {
  B32 identity{};
  identity[0] = 1;
  ExtendedGroupElement neutral, p;
  Zero(neutral);
  EXPECT_EQ(enc(neutral), identity);
  B32 zero{};
  EXPECT_FALSE(FromBytesBaseGroup(p, identity.data()));
  EXPECT_FALSE(FromBytesBaseGroup(p, zero.data()));
  EXPECT_TRUE(FromBytes(p, identity.data()));
  EXPECT_TRUE(FromBytes(p, zero.data()));  // a point of order 4
  EXPECT_TRUE(FromBytesBaseGroup(p, BaseBytes().data()));
  // (0, -1): order 2.
  B32 minusOne{};
  minusOne[0] = 0xEC;
  for (int i = 1; i < 31; ++i) minusOne[i] = 0xFF;
  minusOne[31] = 0x7F;
  EXPECT_TRUE(FromBytes(p, minusOne.data()));
  EXPECT_FALSE(FromBytesBaseGroup(p, minusOne.data()));
  // y = p (non-canonical encoding of y = 0).
  B32 yp = minusOne;
  yp[0] = 0xED;
  EXPECT_FALSE(FromBytesBaseGroup(p, yp.data()));
  // x = 0 with the sign bit set.
  B32 negZero = identity;
  negZero[31] |= 0x80;
  EXPECT_FALSE(FromBytesBaseGroup(p, negZero.data()));
  // Every non-canonical y (p + k for k < 19, with either sign bit) and the
  // small y values they alias: refused, as libsodium refuses them.
  for (int k = 0; k < 19; ++k)
    for (uint8_t sign : {uint8_t{0}, uint8_t{0x80}}) {
      B32 big = minusOne, small{};
      big[0] = static_cast<uint8_t>(0xED + k);
      big[31] |= sign;
      small[0] = static_cast<uint8_t>(k);
      small[31] = sign;
      for (const B32& s : {big, small})
        EXPECT_EQ(FromBytesBaseGroup(p, s.data()), crypto_core_ed25519_is_valid_point(s.data()) == 1) << k;
      EXPECT_FALSE(FromBytesBaseGroup(p, big.data())) << k;
    }
  // Random strings: the strict decoder agrees with libsodium's validity test.
  for (int i = 0; i < 500; ++i) {
    B32 s;
    randombytes_buf(s.data(), 32);
    EXPECT_EQ(FromBytesBaseGroup(p, s.data()), crypto_core_ed25519_is_valid_point(s.data()) == 1) << i;
  }
  // A y with no point on the curve.
  int misses = 0;
  for (uint8_t v = 2; v < 40; ++v) {
    B32 s{};
    s[0] = v;
    if (!FromBytes(p, s.data())) ++misses;
  }
  EXPECT_GT(misses, 0);
}

TEST_F(Edwards, MultiplicationEdges) {
  ExtendedGroupElement r, B = extendedBaseEl();
  B32 one{}, zero{};
  one[0] = 1;
  GeScalarMult(r, BasePointOrder.data(), B);
  B32 identity{};
  identity[0] = 1;
  EXPECT_EQ(enc(r), identity);
  GeScalarMult(r, zero.data(), B);
  EXPECT_EQ(enc(r), identity);
  GeScalarMult(r, one.data(), B);
  EXPECT_EQ(enc(r), BaseBytes());
  ProjectiveGroupElement pr;
  B32 a = randomScalarBelow2_255();
  GeDoubleScalarMultVartime(pr, a.data(), B, zero.data());
  GeScalarMult(r, a.data(), B);
  B32 pe;
  ToBytes(pe.data(), pr);
  EXPECT_EQ(pe, enc(r));
  // Scalars over the whole 256 bits (top digits that carry out, all ones),
  // against libsodium's product by the scalar reduced mod l (P has order l).
  const B32 pEnc = sodiumBase(randomScalarBelow2_255());
  ExtendedGroupElement P;
  ASSERT_TRUE(FromBytesBaseGroup(P, pEnc.data()));
  for (int i = 0; i < 64; ++i) {
    B32 full;
    if (i == 0) full.fill(0xFF);
    else randombytes_buf(full.data(), 32);
    uint8_t wide[64] = {0};
    std::copy(full.begin(), full.end(), wide);
    B32 reduced, want;
    ScReduce(reduced.data(), wide);
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(want.data(), reduced.data(), pEnc.data()), 0);
    GeScalarMult(r, full.data(), P);
    EXPECT_EQ(enc(r), want) << i;
  }
  GeDoubleScalarMultVartime(pr, zero.data(), B, zero.data());
  ToBytes(pe.data(), pr);
  EXPECT_EQ(pe, identity);
  B32 baseWant = {0x58};
  for (int i = 1; i < 32; ++i) baseWant[i] = 0x66;
  EXPECT_EQ(BaseBytes(), baseWant);
  // The first entry's y + x, canonical.
  B32 yPlusX, yPlusXWant;
  FeToBytes(yPlusX.data(), baseTableEntry(0, 0).yPlusX);
  const char* hex = "853b8cf5c693bc2f190e8cfbc62d93cfc2423d6498480b2765bad4333a9dcf07";
  for (int i = 0; i < 32; ++i) yPlusXWant[i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  EXPECT_EQ(yPlusX, yPlusXWant);
}

// The fixed-base multiplication (table rows, signed digits, masked selection)
// against the multiplication of the base point as an arbitrary point, on the
// scalars where digits and carries sit at their extremes, and on random ones.
TEST_F(Edwards, FixedBaseAgreesWithTheVariableBaseMultiplicationOnEdgeScalars) {
  const ExtendedGroupElement B = extendedBaseEl();
  std::vector<B32> scalars;
  B32 s{};
  scalars.push_back(s);  // 0
  for (uint8_t v : {1, 2, 7, 8, 9, 15, 16, 0x80, 0x88, 0xFF}) {
    s = {};
    s[0] = v;
    scalars.push_back(s);
  }
  B32 lm1 = BasePointOrder;
  lm1[0] -= 1;
  scalars.push_back(lm1);              // l − 1
  scalars.push_back(BasePointOrder);   // l
  B32 lp1 = BasePointOrder;
  lp1[0] += 1;
  scalars.push_back(lp1);              // l + 1
  s = {};
  s[31] = 0x10;
  scalars.push_back(s);                // 2^252
  s.fill(0xFF);
  s[31] = 0x7F;
  scalars.push_back(s);                // 2^255 − 1
  for (uint8_t v : {0x88, 0x77, 0x08, 0x80, 0xF8, 0x8F}) {
    s.fill(v);                         // every digit 8 (carries all the way), 7, …
    s[31] &= 0x7F;
    scalars.push_back(s);
  }
  for (int pos = 0; pos < 32; ++pos) {
    s = {};
    s[pos] = 0x88;                     // digits of 8 in one row only
    if (pos == 31) s[pos] = 0x78;
    scalars.push_back(s);
  }
  for (int i = 0; i < 300; ++i) scalars.push_back(randomScalarBelow2_255());
  for (size_t i = 0; i < scalars.size(); ++i) {
    ExtendedGroupElement fixed, ladder;
    GeScalarMultBase(fixed, scalars[i].data());
    GeScalarMult(ladder, scalars[i].data(), B);
    ASSERT_EQ(enc(fixed), enc(ladder)) << "scalar " << i;
    // The extended coordinates are consistent: X·Y = Z·T.
    FieldElement xy, zt;
    FeMul(xy, fixed.X, fixed.Y);
    FeMul(zt, fixed.Z, fixed.T);
    B32 xyB, ztB;
    FeToBytes(xyB.data(), xy);
    FeToBytes(ztB.data(), zt);
    ASSERT_EQ(xyB, ztB) << "scalar " << i;
  }
}

// Every row and every signed digit of the masked selection, by every form of
// it this processor runs: b·256^pos·B (the identity for 0), added to a point
// other than the identity so that every coordinate counts.
TEST_F(Edwards, SelectionGivesEverySignedMultipleOfEveryRow) {
  const ExtendedGroupElement B = extendedBaseEl();
  B32 three{};
  three[0] = 3;
  ExtendedGroupElement P;
  GeScalarMult(P, three.data(), B);
  ASSERT_GE(SelectPointForms(), 1);
  for (int form = -1; form < SelectPointForms(); ++form) {
    for (int pos = 0; pos < 32; ++pos) {
      for (int32_t b = -8; b <= 8; ++b) {
        PreComputedGroupElement t;
        if (form < 0) selectPoint(t, pos, b);
        else selectPointForm(form, t, pos, b);
        ExtendedGroupElement got;
        CompletedGroupElement c;
        geMixedAdd(c, P, t);
        ToExtended(c, got);
        B32 k{};
        k[pos] = static_cast<uint8_t>(b < 0 ? -b : b);
        ExtendedGroupElement multiple, want;
        GeScalarMult(multiple, k.data(), B);
        if (b < 0) {
          FeNeg(multiple.X, multiple.X);
          FeNeg(multiple.T, multiple.T);
        }
        GeAdd(want, P, multiple);
        ASSERT_EQ(enc(got), enc(want)) << "form " << form << " row " << pos << " digit " << b;
      }
    }
  }
}

// Field products on the largest limbs the operations accept (sums of sums of
// reduced elements; as subtrahend, sums of two) against the same values
// reduced first.
TEST_F(Edwards, FieldLimbBounds) {
  for (int iter = 0; iter < 2000; ++iter) {
    B32 xb, yb;
    randombytes_buf(xb.data(), 32);
    randombytes_buf(yb.data(), 32);
    FieldElement x, y, x4, y4, p, q, m, n;
    FeFromBytes(x, xb.data());
    FeFromBytes(y, yb.data());
    for (auto& l : x) l |= (uint64_t(1) << 51) - 1;  // every limb at its reduced maximum
    if (iter % 2) y = x;
    FeAdd(x4, x, x);
    FeAdd(x4, x4, x4);  // 4x: limbs just below 2^53
    FeAdd(y4, y, y);
    FeAdd(y4, y4, y4);
    FeMul(p, x4, y4);
    FeMul(q, x, y);
    FieldElement sixteen{};
    sixteen[0] = 16;
    FeMul(q, q, sixteen);
    B32 pe, qe;
    FeToBytes(pe.data(), p);
    FeToBytes(qe.data(), q);
    ASSERT_EQ(pe, qe) << iter;
    FeSquare2(m, x4);
    FeSquare(n, x);
    FieldElement thirtyTwo{};
    thirtyTwo[0] = 32;
    FeMul(n, n, thirtyTwo);
    FeToBytes(pe.data(), m);
    FeToBytes(qe.data(), n);
    ASSERT_EQ(pe, qe) << iter;
    // (4x − 2y) + 2y = 4x, with the subtrahend at its largest.
    FieldElement d4, y2;
    FeAdd(y2, y, y);
    FeSub(d4, x4, y2);
    FeAdd(d4, d4, y2);
    FeToBytes(pe.data(), d4);
    FeToBytes(qe.data(), x4);
    ASSERT_EQ(pe, qe) << iter;
  }
}

TEST_F(Edwards, FieldBasics) {
  FieldElement z, inv;
  FeZero(z);
  FeInvert(inv, z);
  EXPECT_EQ(FeIsNonZero(inv), 0);
  FieldElement i2;
  FeSquare(i2, SqrtM1());
  FieldElement minusOne, one;
  FeOne(one);
  FeNeg(minusOne, one);
  FieldElement diff;
  FeSub(diff, i2, minusOne);
  EXPECT_EQ(FeIsNonZero(diff), 0);
  // d·121666 = -121665
  FieldElement k, prod;
  FeZero(k);
  k[0] = 121666;
  FeMul(prod, d(), k);
  FieldElement want;
  FeZero(want);
  want[0] = 121665;
  FeAdd(diff, prod, want);
  EXPECT_EQ(FeIsNonZero(diff), 0);
  // Values from p to 2^255 - 1 act as their residue; bit 255 is ignored.
  B32 pPlus3{}, three{};
  pPlus3[0] = 0xF0;
  for (int i = 1; i < 31; ++i) pPlus3[i] = 0xFF;
  pPlus3[31] = 0xFF;  // with bit 255 set
  three[0] = 3;
  FieldElement a, b;
  FeFromBytes(a, pPlus3.data());
  FeFromBytes(b, three.data());
  B32 ea, eb;
  FeToBytes(ea.data(), a);
  FeToBytes(eb.data(), b);
  EXPECT_EQ(ea, eb);
  FieldElement sq2, sq;
  FeSquare2(sq2, a);
  FeSquare(sq, a);
  FeAdd(sq, sq, sq);
  FeSub(diff, sq2, sq);
  EXPECT_EQ(FeIsNonZero(diff), 0);
}

}  // namespace
}  // namespace qc::crypto::internal::ed25519::edwards25519
