// The optimal ate pairing of alt_bn128 and the product check behind the
// pairing precompile.
#include "vmengine/evmengine/evm/crypto/bn256/bn256.h"

namespace qc::vmengine::evmengine::evm::crypto::bn256 {

// Signed digits of the Miller loop count, lowest first. The digit at index 64 is not read: miller
// covers it by starting from R = A and begins with index 63. A digit of -1 costs the same as 1,
// since negating a point is cheap.
const int8_t sixuPlus2NAF[65] = {0, 0, 0, 1,  0, 1, 0, -1, 0, 0, 1, -1, 0, 0, 1, 0, 0,  1, 1, 0, -1, 0,
                                 0, 1, 0, -1, 0, 0, 0, 0,  1, 1, 1, 0,  0, -1, 0, 0, 1, 0, 0, 0, 0, 0,
                                 -1, 0, 0, 1, 1, 0, 0, -1, 0, 0, 0, 1, 1, 0, -1, 0, 0, 1, 0, 1, 1};

namespace {

struct line {
  gfP2 a, b, c;
};

// Adds p to r in Jacobian coordinates and yields the line through both, evaluated at q. It needs p
// and q affine, r.t equal to r.z^2 and r2v equal to p.y^2. The x coordinates of r and p must
// differ: otherwise H is zero, and n.z with it.
void lineFunctionAdd(line& l, twistPoint& out, const twistPoint& r, const twistPoint& p, const curvePoint& q,
                     const gfP2& r2v) {
  gfP2 B, D, H, I, E, J, L1, V, t, t2;
  B.Mul(p.x, r.t);
  // (yp + Z)^2 - yp^2 - Z^2 is 2*yp*Z, so a square and the known r2v and r.t replace a product.
  D.Add(p.y, r.z).Square(D).Sub(D, r2v).Sub(D, r.t).Mul(D, r.t);
  H.Sub(B, r.x);
  I.Square(H);
  E.Add(I, I).Add(E, E);
  J.Mul(H, E);
  L1.Sub(D, r.y).Sub(L1, r.y);
  V.Mul(r.x, E);
  twistPoint n;
  n.x.Square(L1).Sub(n.x, J).Sub(n.x, V).Sub(n.x, V);
  n.z.Add(r.z, H).Square(n.z).Sub(n.z, r.t).Sub(n.z, I);
  t.Sub(V, n.x).Mul(t, L1);
  t2.Mul(r.y, J).Add(t2, t2);
  n.y.Sub(t, t2);
  n.t.Square(n.z);
  // a = 2 (L1 xp) - ((yp + Z')^2 - r2 - T')
  t.Add(p.y, n.z).Square(t).Sub(t, r2v).Sub(t, n.t);
  t2.Mul(L1, p.x).Add(t2, t2);
  l.a.Sub(t2, t);
  l.b.Neg(L1).MulScalar(l.b, q.x);
  l.b.Add(l.b, l.b);
  l.c.MulScalar(n.z, q.y);
  l.c.Add(l.c, l.c);
  out = n;
}

// Doubles r and yields the tangent at r, evaluated at the affine point q. E = 3X^2 has no further
// term because the curve equation has no linear term in x. r.t must hold r.z^2, and n.t keeps that
// true for the next step.
void lineFunctionDouble(line& l, twistPoint& out, const twistPoint& r, const curvePoint& q) {
  gfP2 A, B, C, D, E, G, t;
  A.Square(r.x);
  B.Square(r.y);
  C.Square(B);
  D.Add(r.x, B).Square(D).Sub(D, A).Sub(D, C);
  D.Add(D, D);
  E.Add(A, A).Add(E, A);
  G.Square(E);
  twistPoint n;
  n.x.Sub(G, D).Sub(n.x, D);
  n.z.Add(r.y, r.z).Square(n.z).Sub(n.z, B).Sub(n.z, r.t);
  n.y.Sub(D, n.x).Mul(n.y, E);
  t.Add(C, C).Add(t, t).Add(t, t);
  n.y.Sub(n.y, t);
  n.t.Square(n.z);
  // b = (-2 (E T)) xq
  t.Mul(E, r.t).Add(t, t).Neg(t);
  l.b.MulScalar(t, q.x);
  // a = (X + E)^2 - A - G - 4B
  l.a.Add(r.x, E).Square(l.a).Sub(l.a, A).Sub(l.a, G);
  t.Add(B, B).Add(t, t);
  l.a.Sub(l.a, t);
  // c = (2 (Z' T)) yq
  l.c.Mul(n.z, r.t).Add(l.c, l.c).MulScalar(l.c, q.y);
  out = n;
}

}  // namespace

void mulLine(gfP12& ret, const gfP2& a, const gfP2& b, const gfP2& c) {
  gfP6 a2, t3, t2, tx;
  gfP6 l{gfP2{}, a, b};
  a2.Mul(l, ret.x);
  t3.MulScalar(ret.y, c);
  t2.x.SetZero();
  t2.y = a;
  t2.z.Add(b, c);
  tx.Add(ret.x, ret.y).Mul(tx, t2).Sub(tx, a2).Sub(tx, t3);
  ret.x = tx;
  ret.y.MulTau(a2).Add(ret.y, t3);
}

// Neither point may be at infinity; PairingCheckUntil skips such pairs before calling.
gfP12 miller(const twistPoint& q, const curvePoint& p) {
  gfP12 ret;
  ret.SetOne();
  twistPoint A = q;
  A.MakeAffine();
  curvePoint P = p;
  P.MakeAffine();
  twistPoint minusA;
  minusA.Neg(A);
  twistPoint R = A, Rn;
  R.z.SetOne();
  R.t.SetOne();
  gfP2 r2v;
  // Also valid for minusA, since squaring drops the sign; one value serves both digits.
  r2v.Square(A.y);
  line l;
  for (int i = 64; i >= 1; --i) {
    lineFunctionDouble(l, Rn, R, P);
    // ret is still 1 in the first round, so that squaring is left out.
    if (i != 64) ret.Square(ret);
    mulLine(ret, l.a, l.b, l.c);
    R = Rn;
    const int d = sixuPlus2NAF[i - 1];
    if (d == 0) continue;
    lineFunctionAdd(l, Rn, R, d == 1 ? A : minusA, P, r2v);
    mulLine(ret, l.a, l.b, l.c);
    R = Rn;
  }
  twistPoint Q1;
  // Q1 is the p-power Frobenius image of A, carried back to the twist by the two constants.
  Q1.x.Conjugate(A.x).Mul(Q1.x, xiToPMinus1Over3);
  Q1.y.Conjugate(A.y).Mul(Q1.y, xiToPMinus1Over2);
  Q1.z.SetOne();
  Q1.t.SetOne();
  twistPoint minusQ2;
  // The negated image under p^2: the map itself flips the sign of y, so negation restores A.y and
  // only x needs scaling.
  minusQ2.x.MulScalar(A.x, xiToPSquaredMinus1Over3);
  minusQ2.y = A.y;
  minusQ2.z.SetOne();
  minusQ2.t.SetOne();
  r2v.Square(Q1.y);
  lineFunctionAdd(l, Rn, R, Q1, P, r2v);
  mulLine(ret, l.a, l.b, l.c);
  R = Rn;
  r2v.Square(minusQ2.y);
  lineFunctionAdd(l, Rn, R, minusQ2, P, r2v);
  // Only the line of the last addition matters, so R is not advanced again.
  mulLine(ret, l.a, l.b, l.c);
  return ret;
}

gfP12 finalExponentiation(const gfP12& f) {
  gfP12 t1, inv, t;
  t1.x.Neg(f.x);
  t1.y = f.y;
  inv.Invert(f);
  // Conjugate times inverse is f^(p^6-1). With the p^2+1 step below, the result has norm 1, so
  // from there on Conjugate serves as a cheap inverse.
  t1.Mul(t1, inv);
  t.FrobeniusP2(t1);
  t1.Mul(t1, t);

  gfP12 fp, fp2, fp3, fu, fu2, fu3, y3, fu2p, fu3p, y2, y0, y1, y4, y5, y6, t0;
  fp.Frobenius(t1);
  fp2.FrobeniusP2(t1);
  fp3.Frobenius(fp2);
  fu.Exp(t1, u);
  fu2.Exp(fu, u);
  fu3.Exp(fu2, u);
  y3.Frobenius(fu);
  fu2p.Frobenius(fu2);
  fu3p.Frobenius(fu3);
  y2.FrobeniusP2(fu2);
  y0.Mul(fp, fp2).Mul(y0, fp3);
  y1.Conjugate(t1);
  y5.Conjugate(fu2);
  y3.Conjugate(y3);
  y4.Mul(fu, fu2p).Conjugate(y4);
  y6.Mul(fu3, fu3p).Conjugate(y6);
  // This chain builds y0 * y1^2 * y2^6 * y3^12 * y4^18 * y5^30 * y6^36 from a few squarings and
  // products. t0 and t1 are reused, so the order of the statements matters.
  t0.Square(y6).Mul(t0, y4).Mul(t0, y5);
  t1.Mul(y3, y5).Mul(t1, t0);
  t0.Mul(t0, y2);
  t1.Square(t1).Mul(t1, t0).Square(t1);
  t0.Mul(t1, y1);
  t1.Mul(t1, y0);
  t0.Square(t0).Mul(t0, t1);
  return t0;
}

bool PairingCheck(const std::vector<G1>& a, const std::vector<G2>& b) {
  // The callback never stops the loop, so the optional holds a value.
  return *PairingCheckUntil(a, b, [] { return false; });
}

std::optional<bool> PairingCheckUntil(const std::vector<G1>& a, const std::vector<G2>& b,
                                      const std::function<bool()>& stop) {
  gfP12 acc;
  acc.SetOne();
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    // Polled between pairs only: the first pair runs without asking, and a started pair is
    // finished.
    if (i != 0 && stop()) return std::nullopt;
    // Such a pair contributes the factor 1.
    if (!a[i].p || !b[i].p || a[i].p->IsInfinity() || b[i].p->IsInfinity()) continue;
    acc.Mul(acc, miller(*b[i].p, *a[i].p));
  }
  // One final exponentiation serves the whole product. With no pairs acc stays 1 and the answer is
  // true.
  return finalExponentiation(acc).IsOne();
}

}  // namespace qc::vmengine::evmengine::evm::crypto::bn256
