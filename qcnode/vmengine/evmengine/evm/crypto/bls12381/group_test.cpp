/*
 * Checks the arithmetic, byte forms and curve maps of G1 and G2, mostly through identities instead
 * of stored results. One template runs the same group laws over both groups, taking its expected
 * values from a different operation than the one under test. The decoding tests start from a valid
 * encoding of the generator and damage one place at a time, so the error text shows which check
 * fired. The map tests look at the output between stages, since the point lies on a different
 * curve before the isogeny and may lie outside the subgroup before cofactor clearing.
 */
#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/crypto/bls12381/testutil_test.h"

namespace qc::vmengine::evmengine::evm::crypto::bls12381 {
namespace {

using namespace testing;

// Leaves the first 16 bytes zero, as decodeFieldElement demands, and puts the 48-byte value behind
// them.
Bytes padded(const fe& e) {
  Bytes out(64);
  auto b = toBytes(e);
  std::copy(b.begin(), b.end(), out.begin() + 16);
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(G1, GeneratorAndSubgroup) {
  G1 g;
  PointG1 gen = g.One();
  EXPECT_TRUE(g.IsOnCurve(gen));
  EXPECT_TRUE(g.InCorrectSubgroup(gen));
  // (0, 2) is on y^2 = x^3 + 4 but has order 3.
  auto p = g.DecodePoint(cat({Bytes(64), padded(element(2))}));
  // Decoding succeeds because DecodePoint tests the curve equation, 2^2 = 0 + 4, and not the
  // subgroup.
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(g.InCorrectSubgroup(*p));
  PointG1 r;
  g.MulScalar(r, *p, q);
  // On a point of order 3 the multiple depends on q mod 3, which is 1, so q times the point gives
  // the point back and not infinity.
  EXPECT_TRUE(g.Equal(r, *p));
  g.MulScalar(r, *p, BigInt(3));
  EXPECT_TRUE(g.IsZero(r));
}

TEST(G1, DecodingErrors) {
  G1 g;
  PointG1 gen = g.One();
  Bytes good = g.EncodePoint(gen);
  Bytes topY = good;
  // Byte 64 is the first padding byte of y.
  topY[64] = 1;
  Bytes bigX = good;
  // Leaves x's padding at zero but raises its 48-byte value above the modulus, so the error must
  // come from the range check.
  std::fill(bigX.begin() + 16, bigX.begin() + 64, 0xff);
  Bytes bigXtopY = bigX;
  // Breaks two rules at once: x is out of range and byte 70 lies in y's padding. The padding error
  // must win, since DecodePoint checks both paddings first.
  bigXtopY[70] = 1;
  Bytes bigY = good;
  std::fill(bigY.begin() + 80, bigY.end(), 0xff);
  Bytes offCurve = good;
  // Flipping the lowest bit changes y by one, which keeps it in range but off the curve.
  offCurve[127] ^= 1;
  struct Case {
    Bytes in;
    const char* err;
  };
  const Case cases[] = {
      {Bytes(127), "invalid g1 point length"},
      {Bytes(129), "invalid g1 point length"},
      {topY, "invalid field element top bytes"},
      {bigXtopY, "invalid field element top bytes"},
      {bigX, "must be less than modulus"},
      {bigY, "must be less than modulus"},
      {offCurve, "point is not on curve"},
  };
  for (const auto& c : cases) {
    auto r = g.DecodePoint(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.err);
  }
  EXPECT_EQ(g.FromBytes(Bytes(95)).error().text(), "input string should be equal or larger than 96");
  // 128 zero bytes stand for infinity and must survive a round trip.
  auto inf = g.DecodePoint(Bytes(128));
  ASSERT_TRUE(inf.ok());
  EXPECT_TRUE(g.IsZero(*inf));
  EXPECT_EQ(tohex(g.EncodePoint(*inf)), tohex(Bytes(128)));
  auto back = g.DecodePoint(good);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(tohex(g.EncodePoint(*back)), tohex(good));
}

template <class Group>
void groupLaws(const Group& g) {
  using Pt = decltype(g.New());
  Pt gen = g.One(), r, s, n;
  g.Neg(n, gen);
  // Equal x with opposite y takes the branch of add that returns infinity.
  g.Add(r, gen, n);
  EXPECT_TRUE(g.IsZero(r));
  // Adding a point to itself must be handed to the doubling code, as the general addition formulas
  // fail there.
  g.Add(r, gen, gen);
  g.Double(s, gen);
  EXPECT_TRUE(g.Equal(r, s));
  Pt inf = g.New();
  // Infinity is tried on either side because add handles each operand in its own early return.
  g.Add(r, gen, inf);
  EXPECT_TRUE(g.Equal(r, gen));
  g.Add(r, inf, gen);
  EXPECT_TRUE(g.Equal(r, gen));
  g.MulScalar(r, gen, BigInt(0));
  EXPECT_TRUE(g.IsZero(r));
  g.MulScalar(r, gen, q);
  EXPECT_TRUE(g.IsZero(r));
  // A scalar above r is used in full: (r + 5)P = 5P.
  g.MulScalar(r, gen, q + 5);
  g.MulScalar(s, gen, BigInt(5));
  EXPECT_TRUE(g.Equal(r, s));
  // Aliasing: Add and Double in place.
  r = gen;
  g.Add(r, r, r);
  EXPECT_TRUE(g.Equal(r, s = g.Double(s, gen)));
  // MultiExp against single multiplications at window widths 3 and 2.
  Rand rnd;
  // 31 and 32 sit on either side of the width switch in multiExp. With no points the buckets stay
  // empty and the result must be infinity, which is what want starts as.
  for (size_t count : {size_t{0}, size_t{1}, size_t{31}, size_t{32}}) {
    std::vector<Pt> pts;
    std::vector<BigInt> scalars;
    Pt want = g.New();
    Pt acc = gen;
    for (size_t i = 0; i < count; ++i) {
      // Each round doubles acc, so the points are 2P, 4P, 8P and so on.
      g.Double(acc, acc);
      pts.push_back(acc);
      BigInt k = rnd.big(256);
      scalars.push_back(k);
      Pt t;
      g.MulScalar(t, acc, k);
      g.Add(want, want, t);
    }
    // MultiExp shifts the scalars away as it works, so it gets a copy and the originals stay for
    // the comparison below.
    std::vector<BigInt> copy = scalars;
    Pt got;
    ASSERT_FALSE(g.MultiExp(got, pts, copy));
    EXPECT_TRUE(g.Equal(got, want)) << count;
    // Pins down that MultiExp changes the caller's scalars. A zero scalar stays zero, so it is
    // compared with -1 instead and passes.
    for (size_t i = 0; i < count; ++i) EXPECT_NE(copy[i], scalars[i] == 0 ? BigInt(-1) : scalars[i]);
    // Zero digits never enter a bucket, so the sum must be infinity for real points too.
    std::vector<BigInt> zeros(count, BigInt(0));
    ASSERT_FALSE(g.MultiExp(got, pts, zeros));
    EXPECT_TRUE(g.IsZero(got));
  }
  std::vector<Pt> two = {gen, gen};
  std::vector<BigInt> one = {BigInt(1)};
  Pt got;
  qc::Error err = g.MultiExp(got, two, one);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "point and scalar vectors should be in same length");
}

TEST(G1, GroupLaws) { groupLaws(G1()); }
TEST(G2, GroupLaws) { groupLaws(G2()); }

TEST(G2, GeneratorSubgroupAndEncoding) {
  G2 g;
  PointG2 gen = g.One();
  EXPECT_TRUE(g.IsOnCurve(gen));
  EXPECT_TRUE(g.InCorrectSubgroup(gen));
  // A twist point outside the subgroup: the map's output before cofactor clearing.
  PointG2 t{};
  swuMapG2(nullptr, t.X, t.Y, element2(5, 7));
  isogenyMapG2(nullptr, t.X, t.Y);
  t.Z.one();
  EXPECT_TRUE(g.IsOnCurve(t));
  EXPECT_FALSE(g.InCorrectSubgroup(t));
  g.ClearCofactor(t);
  EXPECT_TRUE(g.InCorrectSubgroup(t));
  // Encoding order c0 first; errors.
  Bytes enc = g.EncodePoint(gen);
  // Bytes 0 to 15 are padding, so x.c0 starts at 16.
  EXPECT_EQ(tohex(std::span<const uint8_t>(enc).subspan(16, 48)), tohex(toBytes(gen.X.c0)));
  auto back = g.DecodePoint(enc);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(g.Equal(*back, gen));
  EXPECT_EQ(g.DecodePoint(Bytes(255)).error().text(), "invalid g2 point length");
  EXPECT_EQ(g.FromBytes(Bytes(191)).error().text(), "input string should be equal or larger than 192");
  Bytes top = enc;
  // Byte 192 = 3 * 64 opens the padding of the fourth element, y.c1, so this covers the last pass
  // of the decoding loop.
  top[192] = 1;
  EXPECT_EQ(g.DecodePoint(top).error().text(), "invalid field element top bytes");
  Bytes off = enc;
  // The last byte belongs to y.c1; the flipped bit moves the point off the curve.
  off[255] ^= 1;
  EXPECT_EQ(g.DecodePoint(off).error().text(), "point is not on curve");
  auto inf = g.DecodePoint(Bytes(256));
  ASSERT_TRUE(inf.ok());
  EXPECT_TRUE(g.IsZero(*inf));
  EXPECT_EQ(tohex(g.EncodePoint(*inf)), tohex(Bytes(256)));
}

TEST(MapToCurve, ExceptionalInputAndErrors) {
  G1 g1;
  auto p = g1.MapToCurve(Bytes(48));
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(g1.InCorrectSubgroup(*p));
  EXPECT_TRUE(g1.IsOnCurve(*p));
  // u = 0: x = B'/(Z A'), y the even root.
  fe x, y;
  swuMapG1(x, y, fe{});
  fe want;
  mul(want, swuParamsForG1.z, swuParamsForG1.a);
  inverse(want, want);
  mul(want, want, swuParamsForG1.b);
  EXPECT_EQ(x, want);
  EXPECT_TRUE(y.sign());
  // The modulus itself is the smallest value that must be refused.
  Bytes pBytes = hex("1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaab");
  EXPECT_EQ(g1.MapToCurve(pBytes).error().text(), "must be less than modulus");
  EXPECT_EQ(g1.MapToCurve(Bytes(47)).error().text(), "input string should be equal 48 bytes");
  G2 g2;
  EXPECT_EQ(g2.MapToCurve(Bytes(95)).error().text(), "length of input string should be 96 bytes");
  auto p2 = g2.MapToCurve(Bytes(96));
  ASSERT_TRUE(p2.ok());
  EXPECT_TRUE(g2.InCorrectSubgroup(*p2));
  // The SWU output lies on E', the isogeny output on E; y has the sign of u.
  Rand rnd;
  for (int i = 0; i < 10; ++i) {
    fe u = rnd.el(), lhs, rhs, t;
    swuMapG1(x, y, u);
    EXPECT_EQ(y.sign(), u.sign());
    square(lhs, y);
    square(rhs, x);
    // Evaluates x^3 + A*x + B as (x^2 + A)*x + B.
    add(rhs, rhs, swuParamsForG1.a);
    mul(rhs, rhs, x);
    add(rhs, rhs, swuParamsForG1.b);
    EXPECT_EQ(lhs, rhs);
    // The isogeny overwrites x and y, so the equation of the first curve had to be checked before
    // this call.
    isogenyMapG1(x, y);
    // The maps return affine coordinates, so Z has to be one.
    PointG1 pt{x, y, r1};
    EXPECT_TRUE(g1.IsOnCurve(pt));
    fe2 u2{fe{}, rnd.el()}, x2, y2;  // c0 zero: the sign comes from c1
    swuMapG2(nullptr, x2, y2, u2);
    EXPECT_EQ(y2.sign(), u2.sign());
    isogenyMapG2(nullptr, x2, y2);
    PointG2 pt2{x2, y2, element2(1, 0)};
    EXPECT_TRUE(g2.IsOnCurve(pt2));
    (void)t;
  }
  // The first coefficient of the G1 isogeny, as published.
  EXPECT_EQ(value(isogenyConstantsG1[0][0]),
            bigFromHex("0x11a05f2b1e833340b809101dd99815856b303e88a2d7005ff2627b56cdb4e2c85610c2d5f2e62d6eaeac1662734649b7"));
  // The denominator polynomials of the isogeny are monic, so their leading coefficients are one.
  EXPECT_TRUE(isogenyConstantsG1[1][10].isOne());
  EXPECT_TRUE(isogenyConstantsG2[3][3].isOne());
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::crypto::bls12381
