// Simplified SWU onto the isogenous curves E1' and E2', and the isogenies
// (degree 11 and 3) onto E1 and E2.
#include "vmengine/evmengine/evm/crypto/bls12381/fieldops.h"

namespace qc::vmengine::evmengine::evm::crypto::bls12381 {

namespace {

// Maps u to a point (x, y) on y^2 = x^3 + a x + b. With t = z u^2 the candidates are x1 = -b/a (1
// + 1/(t^2 + t)) and x2 = t x1. As g(x2) = t^3 g(x1) and t is a non-square for nonzero u, one of
// the two values has a root.
template <class Ops, class E = typename Ops::E>
void swu(const Ops& o, const swuParams<E>& params, E& x, E& y, const E& uIn) {
  // The sign of u is read last, after x has been written, so a copy keeps the result right if uIn
  // is also a destination.
  const E u = uIn;
  E tv0, tv1, x1, gx1, x2, gx2;
  o.square(tv0, u);
  o.mul(tv0, tv0, params.z);
  o.square(tv1, tv0);
  o.add(x1, tv0, tv1);
  o.inverse(x1, x1);
  const bool exceptional = x1.isZero();
  o.add(x1, x1, o.one());
  if (exceptional) x1 = params.zInv;
  o.mul(x1, x1, params.minusBOverA);
  o.square(gx1, x1);
  o.add(gx1, gx1, params.a);
  o.mul(gx1, gx1, x1);
  o.add(gx1, gx1, params.b);
  o.mul(x2, tv0, x1);
  // tv1 becomes tv0^3, which gives g(x2) by one multiplication rather than by evaluating the curve
  // equation again.
  o.mul(tv1, tv0, tv1);
  o.mul(gx2, gx1, tv1);
  E y2;
  if (o.isQuadraticNonResidue(gx1)) {
    x = x2;
    y2 = gx2;
  } else {
    x = x1;
    y2 = gx1;
  }
  o.sqrt(y, y2);
  if (y.sign() != u.sign()) o.neg(y, y);
}

// Evaluates four polynomials in x by Horner's rule, from the highest coefficient k[i][N - 1] down
// to the constant k[i][0]. x must keep its old value until the loop ends.
template <class Ops, class E, size_t N>
void isogeny(const Ops& o, const E (&k)[4][N], E& x, E& y) {
  E xNum = k[0][N - 1], xDen = k[1][N - 1], yNum = k[2][N - 1], yDen = k[3][N - 1];
  for (int j = static_cast<int>(N) - 2; j >= 0; --j) {
    o.mul(xNum, xNum, x);
    o.add(xNum, xNum, k[0][j]);
    o.mul(xDen, xDen, x);
    o.add(xDen, xDen, k[1][j]);
    o.mul(yNum, yNum, x);
    o.add(yNum, yNum, k[2][j]);
    o.mul(yDen, yDen, x);
    o.add(yDen, yDen, k[3][j]);
  }
  o.inverse(xDen, xDen);
  o.inverse(yDen, yDen);
  o.mul(x, xNum, xDen);
  o.mul(y, y, yNum);
  o.mul(y, y, yDen);
}

}  // namespace

void swuMapG1(fe& x, fe& y, const fe& u) { swu(FpOps{}, swuParamsForG1, x, y, u); }

void swuMapG2(const fp2* f, fe2& x, fe2& y, const fe2& u) {
  fp2 own;
  swu(Fp2Ops{f ? f : &own}, swuParamsForG2, x, y, u);
}

void isogenyMapG1(fe& x, fe& y) { isogeny(FpOps{}, isogenyConstantsG1, x, y); }

void isogenyMapG2(const fp2* f, fe2& x, fe2& y) {
  fp2 own;
  isogeny(Fp2Ops{f ? f : &own}, isogenyConstantsG2, x, y);
}

}  // namespace qc::vmengine::evmengine::evm::crypto::bls12381
