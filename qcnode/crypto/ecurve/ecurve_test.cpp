/*
 * Checks the curve arithmetic through identities that must agree by two routes, such as one
 * multiple of G reached by one multiplication and by a sum of two. Then it sends points through
 * the 33-byte encoding and back, and checks refused inputs with their error texts. Last come
 * divisions by zero, which must give 0. The tests share the process-wide secp256k1 record and
 * build their own points.
 */
#include "crypto/ecurve/ecurve.h"

#include <gtest/gtest.h>

namespace qc::crypto::ecurve {
namespace {

const ECurve& C() { return Secp256k1(); }

TEST(ECurve, GroupLaws) {
  ECPoint g = C().G();
  EXPECT_TRUE(C().Touches(g));
  ECPoint q = C().Mul(g, BigInt(12345));
  EXPECT_TRUE(C().Touches(q));
  // 12345·G by repeated addition of smaller multiples agrees.
  ECPoint sum = C().Add(C().Mul(g, BigInt(12000)), C().Mul(g, BigInt(345)));
  EXPECT_TRUE(sum.Equal(q));
  EXPECT_TRUE(C().Add(q, q).Equal(C().Double(q)));
  // AddI and MulI overwrite their first argument, so they work on copies and q stays usable below.
  ECPoint id = q;
  C().AddI(id, q.Inv());
  EXPECT_TRUE(id.IsIdentity());
  ECPoint z = q;
  C().MulI(z, BigInt(0));
  EXPECT_TRUE(z.IsIdentity());
  // N is the order of G, so N·G wraps round to the identity.
  EXPECT_TRUE(C().Mul(g, C().N).IsIdentity());
  EXPECT_TRUE(C().Add(C().Identity(), q).Equal(q));
  // The tangent's slope at G: (3x²)/(2y).
  EXPECT_EQ(C().Tangent(g), C().Field_div(3 * C().Gx * C().Gx, 2 * C().Gy));
}

TEST(ECurve, Encodings) {
  ECPoint id = C().Identity();
  std::vector<uint8_t> want(33, 0);
  want[0] = 0x02;
  EXPECT_EQ(id.Bytes(), want);
  EXPECT_EQ(id.Text(), "identity_point");
  EXPECT_EQ(C().G().Text(), "(" + C().Gx.get_str() + ", " + C().Gy.get_str() + ")");
  for (long k : {1L, 2L, 3L, 1000L, 99999L}) {
    ECPoint p = C().Mul(C().G(), BigInt(k));
    std::vector<uint8_t> enc = p.Bytes();
    ECPoint back(&C(), 0, 0, 0);
    ASSERT_FALSE(back.SetBytes(enc));
    EXPECT_TRUE(back.Equal(p));
    EXPECT_EQ(back.Bytes(), enc);
  }
  ECPoint keep = C().G();
  std::vector<uint8_t> bad = keep.Bytes();
  // The prefix byte must be 0x02 or 0x03, so 0x04 is refused, and keep must still equal G
  // afterwards.
  bad[0] = 0x04;
  EXPECT_EQ(keep.SetBytes(bad).text(), "invalid pky's sign @uncompressPublicKey()");
  EXPECT_TRUE(keep.Equal(C().G()));
  EXPECT_EQ(keep.SetBytes(std::vector<uint8_t>(32, 2)).text(), "invalid public key length @uncompressPublicKey()");
  std::vector<uint8_t> big(33, 0xFF);
  EXPECT_EQ(compressPublicKey(C(), BigFromBytes(big), 0).error().text(), "too big pkx @compressPublicKey()");
}

TEST(ECurve, DivisionByZeroGivesZero) {
  EXPECT_EQ(C().Field_div(5, 0), 0);
  // P is 0 mod P, so the divisor counts as zero although the integer itself is not.
  EXPECT_EQ(C().Field_div(5, C().P), 0);
  // A point with Z = 0 (only reachable from garbage) converts without an inversion of zero.
  ECPoint bad(&C(), 1, 1, 0);
  EXPECT_EQ(bad.GetXY(), std::make_pair(BigInt(0), BigInt(0)));
}

}  // namespace
}  // namespace qc::crypto::ecurve
