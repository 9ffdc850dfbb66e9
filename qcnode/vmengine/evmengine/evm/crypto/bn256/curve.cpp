// The curve E: y^2 = x^3 + 3 over Fp (G1) and the twist E': y^2 = x^3 + 3/xi
// over Fp2 (G2) in Jacobian coordinates, with the EIP-196/197 encodings.
#include <cassert>

#include "vmengine/evmengine/evm/crypto/bn256/bn256.h"

namespace qc::vmengine::evmengine::evm::crypto::bn256 {

namespace {

// Field operations of Fp and Fp2 under one set of names, so the point
// formulas are written once.
inline void fadd(gfP& c, const gfP& a, const gfP& b) { gfpAdd(c, a, b); }
// Fp has free functions and Fp2 has methods; these overloads hide the difference from the
// templates below.
inline void fsub(gfP& c, const gfP& a, const gfP& b) { gfpSub(c, a, b); }
inline void fmul(gfP& c, const gfP& a, const gfP& b) { gfpMul(c, a, b); }
inline void fneg(gfP& c, const gfP& a) { gfpNeg(c, a); }
inline void finv(gfP& c, const gfP& a) { c.Invert(a); }
inline bool fzero(const gfP& a) { return a.isZero(); }
inline void fadd(gfP2& c, const gfP2& a, const gfP2& b) { c.Add(a, b); }
inline void fsub(gfP2& c, const gfP2& a, const gfP2& b) { c.Sub(a, b); }
inline void fmul(gfP2& c, const gfP2& a, const gfP2& b) { c.Mul(a, b); }
inline void fneg(gfP2& c, const gfP2& a) { c.Neg(a); }
inline void finv(gfP2& c, const gfP2& a) { c.Invert(a); }
inline bool fzero(const gfP2& a) { return a.IsZero(); }

const gfP oneP = newGFp(1);
inline void fone(gfP& c) { c = oneP; }
inline void fone(gfP2& c) { c.SetOne(); }

// Jacobian addition, where (X, Y, Z) stands for x = X/Z^2 and y = Y/Z^3. u1, u2 and s1, s2 are the
// two points' x and y brought to a common denominator, so they can be compared and subtracted
// without an inversion. The formula leaves c.t unwritten.
template <class P>
void pointAdd(P& c, const P& a, const P& b) {
  assert(&c != &a && &c != &b && "point Add: destination must differ from the operands");
  if (a.IsInfinity()) {
    c = b;
    return;
  }
  if (b.IsInfinity()) {
    c = a;
    return;
  }
  using F = decltype(a.x);
  F z1z1, z2z2, u1, u2, t, s1, s2, h, i, j, r, v, t4, t6;
  fmul(z1z1, a.z, a.z);
  fmul(z2z2, b.z, b.z);
  fmul(u1, a.x, z2z2);
  fmul(u2, b.x, z1z1);
  fmul(t, b.z, z2z2);
  fmul(s1, a.y, t);
  fmul(t, a.z, z1z1);
  fmul(s2, b.y, t);
  fsub(h, u2, u1);
  const bool xEqual = fzero(h);
  fadd(t, h, h);
  fmul(i, t, t);
  fmul(j, h, i);
  fsub(t, s2, s1);
  const bool yEqual = fzero(t);
  // For equal points h and t are both zero and the formula would give z = 0, that is infinity, so
  // doubling must take over. For opposite points just h is zero, and z = 0 is then the right
  // answer.
  if (xEqual && yEqual) {
    c.Double(a);
    return;
  }
  fadd(r, t, t);
  fmul(v, u1, i);
  fmul(t4, r, r);
  fadd(t, v, v);
  fsub(t6, t4, j);
  fsub(c.x, t6, t);
  fsub(t, v, c.x);
  fmul(t4, s1, j);
  fadd(t6, t4, t4);
  fmul(t4, r, t);
  fsub(c.y, t4, t6);
  // (z1 + z2)^2 - z1^2 - z2^2 is 2*z1*z2, which reuses the squares computed above.
  fadd(t, a.z, b.z);
  fmul(t4, t, t);
  fsub(t, t4, z1z1);
  fsub(t4, t, z2z2);
  fmul(c.z, t4, h);
}

// Doubling for curves without a linear x term. For (1, 2, 1): A = 1, B = 4, C = 16, d = 2*(25 - 1
// - 16) = 16 and e = 3, so x = 9 - 32 = -23, y = 3*(16 + 23) - 128 = -11 and z = 4. A point with z
// = 0 keeps z = 0, so infinity needs no branch.
template <class P>
void pointDouble(P& c, const P& a) {
  assert(&c != &a && "point Double: destination must differ from the operand");
  using F = decltype(a.x);
  F A, B, C, t, t2, d, e, f;
  fmul(A, a.x, a.x);
  fmul(B, a.y, a.y);
  fmul(C, B, B);
  fadd(t, a.x, B);
  fmul(t2, t, t);
  fsub(t, t2, A);
  fsub(t2, t, C);
  fadd(d, t2, t2);
  fadd(t, A, A);
  fadd(e, t, A);
  fmul(f, e, e);
  fadd(t, d, d);
  fsub(c.x, f, t);
  fadd(t, C, C);
  fadd(t2, t, t);
  fadd(t, t2, t2);
  // c.y serves as scratch for d - x here, and a.y is still read further down; a shared destination
  // would corrupt z.
  fsub(c.y, d, c.x);
  fmul(t2, e, c.y);
  fsub(c.y, t2, t);
  fmul(t, a.y, a.z);
  fadd(c.z, t, t);
}

template <class P>
void makeAffine(P& p) {
  using F = decltype(p.x);
  F one;
  fone(one);
  if (p.z == one) return;
  // Zero has no inverse, so infinity is handled first and brought to the fixed form (0, 1, 0).
  if (fzero(p.z)) {
    p.x = F{};
    p.y = one;
    p.t = F{};
    return;
  }
  F w, s, w2;
  finv(w, p.z);
  // A single inversion serves both coordinates: x/z^2, and y/z times 1/z^2.
  fmul(s, p.y, w);
  fmul(w2, w, w);
  fmul(p.x, p.x, w2);
  fmul(p.y, s, w2);
  p.z = one;
  p.t = one;
}

// Normalizes p in place, so the equation can be tested without powers of z; this is why the
// IsOnCurve methods are not const. Infinity counts as on the curve.
template <class P, class F>
bool onCurveEquation(P& p, const F& curveConst) {
  makeAffine(p);
  if (p.IsInfinity()) return true;
  F y2, x3;
  fmul(y2, p.y, p.y);
  fmul(x3, p.x, p.x);
  fmul(x3, x3, p.x);
  fadd(x3, x3, curveConst);
  return y2 == x3;
}

}  // namespace

const gfP curveB = newGFp(3);
// ---- curvePoint ----

curvePoint& curvePoint::SetInfinity() {
  x = gfP{};
  y = oneP;
  z = gfP{};
  t = gfP{};
  return *this;
}
curvePoint& curvePoint::Add(const curvePoint& a, const curvePoint& b) {
  pointAdd(*this, a, b);
  return *this;
}
curvePoint& curvePoint::Double(const curvePoint& a) {
  pointDouble(*this, a);
  return *this;
}
curvePoint& curvePoint::MakeAffine() {
  makeAffine(*this);
  return *this;
}
bool curvePoint::IsOnCurve() { return onCurveEquation(*this, curveB); }

// Replaces num by the integer nearest to num/den. The remainder is compared with the shared
// constant half, not with a value computed from den, so den must be the divisor that half belongs
// to.
void round(BigInt& num, const BigInt& den) {
  BigInt q, r;
  mpz_fdiv_qr(q.get_mpz_t(), r.get_mpz_t(), num.get_mpz_t(), den.get_mpz_t());
  if (r < 0) {  // Euclidean: remainder non-negative (den > 0 here)
    r += den;
    q -= 1;
  }
  if (r > half) q += 1;
  num = q;
}

// Rounds k to a nearby lattice vector and subtracts it from (k, 0), which leaves two short parts
// with out[0] + out[1]*lambda = k mod Order. Adding vectors[0] twice keeps that congruence and
// moves both parts into the non-negative range that Multi needs.
std::vector<BigInt> lattice::decompose(const BigInt& k) const {
  const size_t n = inverse.size();
  std::vector<BigInt> c(n);
  for (size_t i = 0; i < n; ++i) {
    c[i] = k * inverse[i];
    round(c[i], det);
  }
  std::vector<BigInt> out(n);
  for (size_t i = 0; i < n; ++i) {
    BigInt sum = 0;
    for (size_t j = 0; j < n; ++j) sum += c[j] * vectors[j][i];
    out[i] = -sum + vectors[0][i] + vectors[0][i];
  }
  out[0] += k;
  return out;
}

// Packs bit i of both parts into digit i, lowest first. Parts 5 (101) and 3 (011) give the digits
// 3, 2, 1.
std::vector<uint8_t> lattice::Multi(const BigInt& k) const {
  std::vector<BigInt> d = decompose(k);
  auto bitLen = [](const BigInt& v) -> size_t {
    // mpz_sizeinbase returns 1 for zero, so zero is given length 0 here.
    return mpz_sgn(v.get_mpz_t()) == 0 ? 0 : mpz_sizeinbase(v.get_mpz_t(), 2);
  };
  const size_t L = std::max(bitLen(d[0]), bitLen(d[1]));
  std::vector<uint8_t> out(L);
  for (size_t i = 0; i < L; ++i) {
    out[i] = static_cast<uint8_t>(mpz_tstbit(d[0].get_mpz_t(), i) + 2 * mpz_tstbit(d[1].get_mpz_t(), i));
  }
  return out;
}

curvePoint& curvePoint::Mul(const curvePoint& a, const BigInt& k) {
  curvePoint table[4];
  table[1] = a;
  table[2] = a;
  // Scaling x by this cube root of unity yields lambda times a at the cost of one field
  // multiplication. With table[3] as the sum, a digit directly selects the points to add, and one
  // run of doublings serves both halves of the scalar.
  gfpMul(table[2].x, a.x, xiTo2PSquaredMinus2Over3);
  table[3].Add(table[1], table[2]);
  const std::vector<uint8_t> digits = curveLattice.Multi(k);
  curvePoint sum, t;
  sum.SetInfinity();
  for (size_t i = digits.size(); i-- > 0;) {
    t.Double(sum);
    if (digits[i] == 0) {
      sum = t;
    } else {
      sum.Add(t, table[digits[i]]);
    }
  }
  *this = sum;
  return *this;
}

// ---- twistPoint ----

twistPoint& twistPoint::SetInfinity() {
  x.SetZero();
  y.SetOne();
  z.SetZero();
  t.SetZero();
  return *this;
}
twistPoint& twistPoint::Add(const twistPoint& a, const twistPoint& b) {
  pointAdd(*this, a, b);
  return *this;
}
twistPoint& twistPoint::Double(const twistPoint& a) {
  pointDouble(*this, a);
  return *this;
}
twistPoint& twistPoint::MakeAffine() {
  makeAffine(*this);
  return *this;
}
twistPoint& twistPoint::Neg(const twistPoint& a) {
  x = a.x;
  y.Neg(a.y);
  z = a.z;
  t.SetZero();
  return *this;
}
bool twistPoint::IsOnCurve() {
  if (!onCurveEquation(*this, twistB)) return false;
  if (IsInfinity()) return true;
  twistPoint cneg;
  // The twist has many points outside the subgroup of order Order, so satisfying the equation is
  // not enough: Order times the point must be infinity. G1 needs no such step because its whole
  // group has that prime order.
  cneg.Mul(*this, Order);
  return cneg.z.IsZero();
}
// Plain double-and-add over the bits of k as given. The scalar must not be reduced modulo Order
// here, or the subgroup test above would multiply by zero and accept any point. The loop starts
// one bit above the top, where it merely doubles infinity.
twistPoint& twistPoint::Mul(const twistPoint& a, const BigInt& k) {
  twistPoint sum{}, t;
  const long bits = mpz_sgn(k.get_mpz_t()) == 0 ? 0 : static_cast<long>(mpz_sizeinbase(k.get_mpz_t(), 2));
  for (long i = bits; i >= 0; --i) {
    t.Double(sum);
    if (mpz_tstbit(k.get_mpz_t(), static_cast<mp_bitcnt_t>(i))) {
      sum.Add(t, a);
    } else {
      sum = t;
    }
  }
  *this = sum;
  return *this;
}

// ---- G1 and G2 values ----

qc::Result<std::span<const uint8_t>> G1::Unmarshal(std::span<const uint8_t> m) {
  if (m.size() < 64) return qc::Error::Text("bn256: not enough data");
  if (!p) p = std::make_unique<curvePoint>();
  if (auto err = p->x.Unmarshal(m.first(32))) return err;
  if (auto err = p->y.Unmarshal(m.subspan(32, 32))) return err;
  montEncode(p->x, p->x);
  montEncode(p->y, p->y);
  // (0, 0) is the encoding of infinity. It cannot clash with a real point, since 0 = 0 + 3 does
  // not hold.
  if (p->x.isZero() && p->y.isZero()) {
    p->y = oneP;
    p->z = gfP{};
    p->t = gfP{};
  } else {
    p->z = oneP;
    p->t = oneP;
    if (!p->IsOnCurve()) return qc::Error::Text("bn256: malformed point");
  }
  return m.subspan(64);
}

std::vector<uint8_t> G1::Marshal() const {
  std::vector<uint8_t> out(64);
  // The method is const, yet this rewrites the shared coordinates to z = 1; the point they
  // represent stays the same. Infinity leaves out as 64 zero bytes.
  p->MakeAffine();
  if (p->IsInfinity()) return out;
  gfP t;
  montDecode(t, p->x);
  t.Marshal(std::span<uint8_t>(out).first(32));
  montDecode(t, p->y);
  t.Marshal(std::span<uint8_t>(out).subspan(32, 32));
  return out;
}

G1& G1::Add(const G1& a, const G1& b) {
  if (!p) p = std::make_unique<curvePoint>();
  // The local result lets the receiver also be an operand, which the point formulas themselves
  // forbid. Both operands must already hold a point.
  curvePoint r;
  r.Add(*a.p, *b.p);
  *p = r;
  return *this;
}

G1& G1::ScalarMult(const G1& a, const BigInt& k) {
  if (!p) p = std::make_unique<curvePoint>();
  curvePoint r;
  r.Mul(*a.p, k);
  *p = r;
  return *this;
}

qc::Result<std::span<const uint8_t>> G2::Unmarshal(std::span<const uint8_t> m) {
  if (m.size() < 128) return qc::Error::Text("bn256: not enough data");
  if (!p) p = std::make_unique<twistPoint>();
  // The input carries the coefficient of i first in each coordinate, matching x before y in the
  // Fp2 type.
  gfP* parts[4] = {&p->x.x, &p->x.y, &p->y.x, &p->y.y};
  for (int i = 0; i < 4; ++i) {
    if (auto err = parts[i]->Unmarshal(m.subspan(32 * static_cast<size_t>(i), 32))) return err;
  }
  for (gfP* e : parts) montEncode(*e, *e);
  if (p->x.IsZero() && p->y.IsZero()) {
    p->y.SetOne();
    p->z.SetZero();
    p->t.SetZero();
  } else {
    p->z.SetOne();
    p->t.SetOne();
    // For G2 this includes the subgroup check, so decoding costs a full scalar multiplication.
    if (!p->IsOnCurve()) return qc::Error::Text("bn256: malformed point");
  }
  return m.subspan(128);
}

}  // namespace qc::vmengine::evmengine::evm::crypto::bn256
