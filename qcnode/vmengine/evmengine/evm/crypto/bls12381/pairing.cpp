// The optimal ate pairing check over BLS12-381: one shared Miller loop with
// precomputed line coefficients per G2 point, then one final exponentiation.
#include "vmengine/evmengine/evm/crypto/bls12381/bls12381.h"

namespace qc::vmengine::evmengine::evm::crypto::bls12381 {

// fp6_, fp12_ and g2_ receive addresses of other members of this engine, so those addresses hold
// only while the object stays where it is.
Engine::Engine() : fp2_(), fp6_(&fp2_), fp12_(&fp6_), g1_(), g2_(&fp2_) {}

// Stores pointers, not copies: both points must stay alive and in place until Check has run, and
// they are made affine in the caller's storage. A pair with infinity contributes a factor of one
// and is dropped.
Engine& Engine::AddPair(PointG1& g1, PointG2& g2) {
  pair p{&g1, &g2};
  if (!isZero(p)) {
    affine(p);
    pairs.push_back(p);
  }
  return *this;
}

bool Engine::Check() { return calculate().isOne(); }

fe12 Engine::calculate() {
  fe12 f;
  f.one();
  if (pairs.empty()) return f;
  millerLoop(f);
  finalExp(f);
  return f;
}

bool Engine::isZero(const pair& p) const { return p.g1->Z.isZero() || g2_.IsZero(*p.g2); }

void Engine::affine(pair& p) {
  g1_.Affine(*p.g1);
  g2_.Affine(*p.g2);
}

// r is in homogeneous coordinates here, x = X/Z and y = Y/Z, unlike the Jacobian form in the group
// code. The two agree at Z = 1, which is why the starting point must be affine.
void Engine::doublingStep(lineCoeffs& coeff, PointG2& r) {
  const fp2& f = fp2_;
  fe2 A, B, C, E, F, G, H, t, t1;
  f.mul(A, r.X, r.Y);
  f.mulByFq(A, A, twoInv);
  f.square(B, r.Y);
  f.square(C, r.Z);
  f.double_(t, C);
  f.addAssign(t, C);
  f.mulByB(E, t);
  f.double_(F, E);
  f.addAssign(F, E);
  f.add(G, B, F);
  f.mulByFq(G, G, twoInv);
  // (Y + Z)^2 - (B + C) gives H = 2*Y*Z.
  f.add(H, r.Y, r.Z);
  f.square(H, H);
  f.add(t, B, C);
  f.subAssign(H, t);
  f.sub(coeff.c0, E, B);
  f.square(t, r.X);
  f.double_(t1, t);
  f.add(coeff.c1, t1, t);
  f.neg(coeff.c2, H);
  // new R
  f.sub(t, B, F);
  f.mul(r.X, A, t);
  f.square(t, E);
  f.double_(t1, t);
  f.addAssign(t1, t);
  f.square(r.Y, G);
  f.subAssign(r.Y, t1);
  f.mul(r.Z, B, H);
}

// Reads qp's X and Y as affine values. theta and lambda are the differences in y and x scaled by
// r.Z, and they also form the line's coefficients.
void Engine::additionStep(lineCoeffs& coeff, PointG2& r, const PointG2& qp) {
  const fp2& f = fp2_;
  fe2 theta, lambda, C, D, E, F, G, H, t;
  f.mul(t, qp.Y, r.Z);
  f.sub(theta, r.Y, t);
  f.mul(t, qp.X, r.Z);
  f.sub(lambda, r.X, t);
  f.square(C, theta);
  f.square(D, lambda);
  f.mul(E, lambda, D);
  f.mul(F, r.Z, C);
  f.mul(G, r.X, D);
  f.double_(t, G);
  f.add(H, E, F);
  f.subAssign(H, t);
  f.mul(r.X, lambda, H);
  f.sub(t, G, H);
  f.mul(t, theta, t);
  fe2 ye;
  f.mul(ye, r.Y, E);
  f.sub(r.Y, t, ye);
  f.mul(r.Z, r.Z, E);
  f.mul(t, theta, qp.X);
  fe2 t2;
  f.mul(t2, lambda, qp.Y);
  f.sub(coeff.c0, t, t2);
  f.neg(coeff.c1, theta);
  coeff.c2 = lambda;
}

void Engine::preCompute(std::array<lineCoeffs, 68>& ellCoeffs, const PointG2& twistPoint) {
  for (auto& c : ellCoeffs) {
    c.c0.zero();
    c.c1.zero();
    c.c2.zero();
  }
  if (g2_.IsZero(twistPoint)) return;
  PointG2 r = twistPoint;
  size_t j = 0;
  // The top bit is covered by starting r at the point itself. The 64-bit x has six set bits, so 63
  // doublings and 5 additions fill exactly 68 slots.
  for (int i = static_cast<int>(mpz_sizeinbase(x.get_mpz_t(), 2)) - 2; i >= 0; --i) {
    doublingStep(ellCoeffs[j], r);
    if (mpz_tstbit(x.get_mpz_t(), static_cast<mp_bitcnt_t>(i))) {
      ++j;
      additionStep(ellCoeffs[j], r, twistPoint);
    }
    ++j;
  }
}

void Engine::millerLoop(fe12& f) {
  std::vector<std::array<lineCoeffs, 68>> coeffs(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) preCompute(coeffs[i], *pairs[i].g2);
  f.one();
  fe2 t0, t1;
  auto lines = [&](size_t j) {
    for (size_t k = 0; k < pairs.size(); ++k) {
      const lineCoeffs& c = coeffs[k][j];
      fp2_.mulByFq(t0, c.c1, pairs[k].g1->X);
      fp2_.mulByFq(t1, c.c2, pairs[k].g1->Y);
      fp12_.mulBy014Assign(f, c.c0, t0, t1);
    }
  };
  size_t j = 0;
  const int top = static_cast<int>(mpz_sizeinbase(x.get_mpz_t(), 2)) - 2;
  for (int i = top; i >= 0; --i) {
    // f is still one in the first round, so squaring it would be wasted. Later squarings serve all
    // pairs at once. j must advance as in preCompute, or lines would be paired with the wrong
    // step.
    if (i != top) fp12_.square(f, f);
    lines(j);
    if (mpz_tstbit(x.get_mpz_t(), static_cast<mp_bitcnt_t>(i))) {
      ++j;
      lines(j);
    }
    ++j;
  }
  // The curve parameter is negative while x holds its absolute value; conjugation makes up for the
  // sign.
  fp12_.conjugate(f, f);
}

// Needs a in the cyclotomic subgroup, where conjugation equals inversion. The result is a raised
// to the negative parameter, called z below.
void Engine::exp(fe12& c, const fe12& a) {
  fp12_.cyclotomicExp(c, a, x);
  fp12_.conjugate(c, c);
}

void Engine::finalExp(fe12& f) {
  const fp12& g = fp12_;
  fe12 t0, t1, t2, t3, t4, t5, t6;
  // Easy part: f^((p^6 - 1)(p^2 + 1)).
  g.frobeniusMap(t0, f, 6);
  g.inverse(t1, f);
  g.mul(t2, t0, t1);
  t1 = t2;
  g.frobeniusMapAssign(t2, 2);
  // From here t2 lies in the cyclotomic subgroup, so the cheaper squarings and
  // conjugate-as-inverse are valid.
  g.mulAssign(t2, t1);
  // Hard part.
  g.cyclotomicSquare(t1, t2);
  g.conjugate(t1, t1);
  exp(t3, t2);
  g.cyclotomicSquare(t4, t3);
  g.mul(t5, t1, t3);
  exp(t1, t5);
  exp(t0, t1);
  exp(t6, t0);
  g.mulAssign(t6, t4);
  exp(t4, t6);
  g.conjugate(t5, t5);
  g.mulAssign(t4, t5);
  // As powers of t2, t4 is now z^5 - 2z^4 + 2z^2 - z + 3. The other three factors are t1 = z^2 -
  // 2z + 1, t6 = z^4 - 2z^3 + 2z - 1 and t3 = z^3 - 2z^2 + z, each followed by its Frobenius
  // power.
  g.mulAssign(t4, t2);
  g.conjugate(t5, t2);
  g.mulAssign(t1, t2);
  g.frobeniusMapAssign(t1, 3);
  g.mulAssign(t6, t5);
  g.frobeniusMapAssign(t6, 1);
  g.mulAssign(t3, t0);
  g.frobeniusMapAssign(t3, 2);
  g.mulAssign(t3, t1);
  g.mulAssign(t3, t6);
  g.mul(f, t3, t4);
}

}  // namespace qc::vmengine::evmengine::evm::crypto::bls12381
