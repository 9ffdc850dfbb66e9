/*
 * Tests the pairing check through bilinearity: products that must cancel to one, and near misses
 * that must not. Points are copied into named locals before AddPair, because the engine keeps
 * pointers to them and rewrites them in affine form.
 */
#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/crypto/bls12381/testutil_test.h"

namespace qc::vmengine::evmengine::evm::crypto::bls12381 {
namespace {

using namespace testing;

TEST(Pairing, BilinearityAndEdgeCases) {
  Rand rnd;
  G1 g1;
  G2 g2;
  const PointG1 P = g1.One();
  const PointG2 Q = g2.One();
  {
    Engine e;
    EXPECT_TRUE(e.Check());  // no pairs
  }
  {
    Engine e;
    PointG1 p = P;
    PointG2 q2 = Q;
    e.AddPair(p, q2);
    EXPECT_FALSE(e.Check());
    // Check leaves the stored pairs in place and starts its product afresh, so it can be repeated.
    EXPECT_FALSE(e.Check());  // same answer twice
  }
  {
    // Infinity pairs are skipped.
    Engine e;
    PointG1 p = P, inf1 = g1.New();
    PointG2 q2 = Q, inf2 = g2.New();
    e.AddPair(p, inf2).AddPair(inf1, q2);
    EXPECT_TRUE(e.Check());
  }
  for (int i = 0; i < 2; ++i) {
    // e(aP, bQ) * e(-abP, Q) = 1, with the pair order swapped on the second run.
    BigInt a = rnd.big(256), bb = rnd.big(256);
    PointG1 aP, abP;
    PointG2 bQ, q2 = Q;
    g1.MulScalar(aP, P, a);
    g2.MulScalar(bQ, Q, bb);
    // The product a * bb is not reduced; MulScalar takes the full scalar.
    g1.MulScalar(abP, P, a * bb);
    g1.Neg(abP, abP);
    Engine e;
    if (i == 0) {
      e.AddPair(aP, bQ).AddPair(abP, q2);
    } else {
      e.AddPair(abP, q2).AddPair(aP, bQ);
    }
    EXPECT_TRUE(e.Check());
    // AddPair normalises the caller's own points, which is visible here.
    EXPECT_TRUE(g1.IsAffine(aP));
    EXPECT_TRUE(g2.IsAffine(bQ));
    // Not one when the exponents do not match.
    PointG1 wrong;
    // One extra P leaves a factor e(P, Q)^-1, so the product can't be one.
    g1.MulScalar(wrong, P, a * bb + 1);
    g1.Neg(wrong, wrong);
    Engine e2;
    PointG1 aP2 = aP;
    PointG2 bQ2 = bQ, q3 = Q;
    e2.AddPair(aP2, bQ2).AddPair(wrong, q3);
    EXPECT_FALSE(e2.Check());
  }
  {
    PointG1 p = P, np;
    g1.Neg(np, P);
    PointG2 q2 = Q, q3 = Q, nq;
    g2.Neg(nq, Q);
    Engine e;
    e.AddPair(p, q2).AddPair(np, q3);
    EXPECT_TRUE(e.Check());
    PointG1 p2 = P, p3 = P;
    Engine e2;
    // The sign may sit on either side: e(P, Q) * e(P, -Q) cancels as well.
    e2.AddPair(p2, q2).AddPair(p3, nq);
    EXPECT_TRUE(e2.Check());
    PointG1 p4 = P, p5 = P;
    PointG2 q4 = Q, q5 = Q;
    Engine e3;
    e3.AddPair(p4, q4).AddPair(p5, q5);
    EXPECT_FALSE(e3.Check());
  }
}

}  // namespace
}  // namespace qc::vmengine::evmengine::evm::crypto::bls12381
