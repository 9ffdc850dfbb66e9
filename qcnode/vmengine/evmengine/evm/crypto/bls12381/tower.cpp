// The extension fields Fp2 = Fp[u]/(u^2 + 1), Fp6 = Fp2[v]/(v^3 - (u + 1))
// and Fp12 = Fp6[w]/(w^2 - v). Intermediates are locals, so every
// operation accepts a destination that is also an operand (fp4Square aside).
#include <cassert>

#include "vmengine/evmengine/evm/crypto/bls12381/bls12381.h"

namespace qc::vmengine::evmengine::evm::crypto::bls12381 {

namespace bf = ::qc::vmengine::evmengine::evm::crypto::bls12381;

// ---- element methods ----

fe2& fe2::zero() {
  c0.zero();
  c1.zero();
  return *this;
}
fe2& fe2::one() {
  c0.one();
  c1.zero();
  return *this;
}
bool fe2::isZero() const { return c0.isZero() && c1.isZero(); }
bool fe2::isOne() const { return c0.isOne() && c1.isZero(); }
bool fe2::equal(const fe2& o) const { return c0.equal(o.c0) && c1.equal(o.c1); }
// c1 decides only when c0 is zero, so 2 + u takes its sign from 2, and u takes its sign from the 1
// in c1.
bool fe2::sign() const { return c0.isZero() ? c1.sign() : c0.sign(); }

fe6& fe6::zero() {
  c0.zero();
  c1.zero();
  c2.zero();
  return *this;
}
fe6& fe6::one() {
  c0.one();
  c1.zero();
  c2.zero();
  return *this;
}
bool fe6::isZero() const { return c0.isZero() && c1.isZero() && c2.isZero(); }
bool fe6::isOne() const { return c0.isOne() && c1.isZero() && c2.isZero(); }

fe12& fe12::one() {
  c0.one();
  c1.zero();
  return *this;
}
bool fe12::isOne() const { return c0.isOne() && c1.isZero(); }

fp2 newFp2() { return fp2(); }

// ---- fp2 ----

qc::Result<fe2> fp2::fromBytes(std::span<const uint8_t> in) const {
  // The length is checked first because first(48) and subspan(48, 48) are undefined on a shorter
  // span.
  if (in.size() != 96) return qc::Error::Text("length of input string should be 96 bytes");
  // The coefficient of u comes first in the encoding: bytes 0 to 47 are c1 and bytes 48 to 95 are
  // c0. toBytes writes the same order.
  auto c1 = bf::fromBytes(in.first(48));
  if (!c1.ok()) return c1.error();
  auto c0 = bf::fromBytes(in.subspan(48, 48));
  if (!c0.ok()) return c0.error();
  return fe2{*c0, *c1};
}

std::array<uint8_t, 96> fp2::toBytes(const fe2& a) const {
  std::array<uint8_t, 96> out{};
  auto hi = bf::toBytes(a.c1), lo = bf::toBytes(a.c0);
  std::copy(hi.begin(), hi.end(), out.begin());
  std::copy(lo.begin(), lo.end(), out.begin() + 48);
  return out;
}

void fp2::add(fe2& c, const fe2& a, const fe2& b) const {
  bf::add(c.c0, a.c0, b.c0);
  bf::add(c.c1, a.c1, b.c1);
}
void fp2::addAssign(fe2& a, const fe2& b) const { add(a, a, b); }
void fp2::ladd(fe2& c, const fe2& a, const fe2& b) const {
  bf::ladd(c.c0, a.c0, b.c0);
  bf::ladd(c.c1, a.c1, b.c1);
}
void fp2::double_(fe2& c, const fe2& a) const {
  bf::double_(c.c0, a.c0);
  bf::double_(c.c1, a.c1);
}
void fp2::doubleAssign(fe2& a) const { double_(a, a); }
void fp2::ldouble(fe2& c, const fe2& a) const {
  bf::ldouble(c.c0, a.c0);
  bf::ldouble(c.c1, a.c1);
}
void fp2::sub(fe2& c, const fe2& a, const fe2& b) const {
  bf::sub(c.c0, a.c0, b.c0);
  bf::sub(c.c1, a.c1, b.c1);
}
void fp2::subAssign(fe2& a, const fe2& b) const { sub(a, a, b); }
void fp2::neg(fe2& c, const fe2& a) const {
  bf::neg(c.c0, a.c0);
  bf::neg(c.c1, a.c1);
}

// Karatsuba with three base multiplications: c0 = a0 b0 - a1 b1 and c1 = (a0 + a1)(b0 + b1) - (a0
// b0 + a1 b1). For (1 + 2u)(3 + 4u), t1 = 3 and t2 = 8, so c0 = -5 and c1 = 3 * 7 - 11 = 10. Both
// sums are taken before c.c0 is written, since c may be a or b.
void fp2::mul(fe2& c, const fe2& a, const fe2& b) const {
  fe t0, t1, t2, t3;
  bf::mul(t1, a.c0, b.c0);
  bf::mul(t2, a.c1, b.c1);
  bf::add(t0, a.c0, a.c1);
  bf::add(t3, b.c0, b.c1);
  bf::sub(c.c0, t1, t2);
  bf::addAssign(t1, t2);
  bf::mul(t0, t0, t3);
  bf::sub(c.c1, t0, t1);
}

void fp2::square(fe2& c, const fe2& a) const {
  fe t0, t1, t2;
  bf::ladd(t0, a.c0, a.c1);
  bf::sub(t1, a.c0, a.c1);
  bf::ldouble(t2, a.c0);
  bf::mul(c.c0, t0, t1);
  bf::mul(c.c1, t2, a.c1);
}

// Multiplies by xi = 1 + u: (a0 - a1) + (a0 + a1) u. a0 is saved because c.c0 may be the same
// object as a.c0.
void fp2::mulByNonResidue(fe2& c, const fe2& a) const {
  fe t0;
  t0 = a.c0;
  bf::sub(c.c0, a.c0, a.c1);
  bf::add(c.c1, t0, a.c1);
}

// Multiplies by 4 + 4u without a field multiplication: both coordinates are doubled twice, then
// combined as in mulByNonResidue.
void fp2::mulByB(fe2& c, const fe2& a) const {
  fe t0, t1;
  bf::double_(t0, a.c0);
  bf::double_(t1, a.c1);
  bf::doubleAssign(t0);
  bf::doubleAssign(t1);
  bf::sub(c.c0, t0, t1);
  bf::add(c.c1, t0, t1);
}

void fp2::mulByFq(fe2& c, const fe2& a, const fe& b) const {
  bf::mul(c.c0, a.c0, b);
  bf::mul(c.c1, a.c1, b);
}

// The inverse is (a0 - a1 u) / (a0^2 + a1^2), so one base-field inversion is enough. The norm is
// zero only for a = 0, because -1 is not a square mod p; zero then maps to zero.
void fp2::inverse(fe2& c, const fe2& a) const {
  fe t0, t1;
  bf::square(t0, a.c0);
  bf::square(t1, a.c1);
  bf::addAssign(t0, t1);
  bf::inverse(t0, t0);
  bf::mul(c.c0, a.c0, t0);
  bf::mul(t0, t0, a.c1);
  bf::neg(c.c1, t0);
}

// Square-and-multiply from the top bit down. For s = 5, binary 101, z runs through a, a^2 and a^4
// * a = a^5. The base is copied so that c may be a.
void fp2::exp(fe2& c, const fe2& a, const BigInt& s) const {
  const fe2 base = a;
  fe2 z;
  z.one();
  for (long i = static_cast<long>(mpz_sizeinbase(s.get_mpz_t(), 2)) - 1; i >= 0; --i) {
    square(z, z);
    if (mpz_tstbit(s.get_mpz_t(), static_cast<mp_bitcnt_t>(i))) mul(z, z, base);
  }
  if (mpz_sgn(s.get_mpz_t()) == 0) z.one();
  c = z;
}

// Raising to the p-th power sends u to -u, as p is 3 mod 4, so an odd power conjugates and an even
// one changes nothing.
void fp2::frobeniusMap(fe2& c, const fe2& a, int power) const {
  c.c0 = a.c0;
  if (power % 2 == 1) {
    bf::neg(c.c1, a.c1);
  } else {
    c.c1 = a.c1;
  }
}
void fp2::frobeniusMapAssign(fe2& a, int power) const {
  if (power % 2 == 1) bf::neg(a.c1, a.c1);
}

// With a1 = a^((p-3)/4), alpha is a^((p-1)/2) and x0 is a^((p+1)/4), so x0^2 = alpha * a. The rest
// corrects x0 by a factor that cancels alpha. On a false return c has been written but is not a
// root.
bool fp2::sqrt(fe2& c, const fe2& a) const {
  const fe2 w = a;
  fe2 u, x0, a1, alpha;
  exp(a1, a, pMinus3Over4);
  square(alpha, a1);
  mul(alpha, alpha, a);
  mul(x0, a1, a);
  // Here x0^2 = -a, so u * x0 is a root, because u^2 = -1. For a = -1, x0 is -1 and the root
  // returned is -u.
  if (alpha.equal(negativeOne2)) {
    bf::neg(c.c0, x0.c1);
    c.c1 = x0.c0;
    return true;
  }
  fe2 one;
  one.one();
  add(alpha, alpha, one);
  exp(alpha, alpha, pMinus1Over2);
  mul(c, alpha, x0);
  // For a non-square the formula still yields a value, so squaring it and comparing is what
  // detects the case. The comparison uses the copy w, since c may have overwritten a.
  square(u, c);
  return u.equal(w);
}

// a is a square in Fp2 exactly when its norm a0^2 + a1^2 is a square in Fp, so no exponentiation
// in Fp2 is needed. For 1 + u the norm is 2, a non-square mod p. The answer for zero is whatever
// the base-field test says of zero.
bool fp2::isQuadraticNonResidue(const fe2& a) const {
  fe t0, t1;
  bf::square(t0, a.c0);
  bf::square(t1, a.c1);
  bf::add(t1, t1, t0);
  return bf::isQuadraticNonResidue(t1);
}

// ---- fp6 ----

fp6::fp6(const fp2* f) : fp2_(f ? f : &own_) {}

void fp6::add(fe6& c, const fe6& a, const fe6& b) const {
  fp2_->add(c.c0, a.c0, b.c0);
  fp2_->add(c.c1, a.c1, b.c1);
  fp2_->add(c.c2, a.c2, b.c2);
}
void fp6::addAssign(fe6& a, const fe6& b) const { add(a, a, b); }
void fp6::double_(fe6& c, const fe6& a) const {
  fp2_->double_(c.c0, a.c0);
  fp2_->double_(c.c1, a.c1);
  fp2_->double_(c.c2, a.c2);
}
void fp6::sub(fe6& c, const fe6& a, const fe6& b) const {
  fp2_->sub(c.c0, a.c0, b.c0);
  fp2_->sub(c.c1, a.c1, b.c1);
  fp2_->sub(c.c2, a.c2, b.c2);
}
void fp6::subAssign(fe6& a, const fe6& b) const { sub(a, a, b); }
void fp6::neg(fe6& c, const fe6& a) const {
  fp2_->neg(c.c0, a.c0);
  fp2_->neg(c.c1, a.c1);
  fp2_->neg(c.c2, a.c2);
}

// Karatsuba over three coefficients: six Fp2 multiplications instead of nine, with v^3 = xi
// folding the high terms back. c0 waits in t5 and c1 in a local, because the step for c2 still
// reads a0 and b0, which c may share.
void fp6::mul(fe6& c, const fe6& a, const fe6& b) const {
  const fp2& f = *fp2_;
  fe2 t0, t1, t2, t3, t4, t5;
  f.mul(t0, a.c0, b.c0);
  f.mul(t1, a.c1, b.c1);
  f.mul(t2, a.c2, b.c2);
  // c0 = t0 + xi((a1 + a2)(b1 + b2) - (t1 + t2))
  f.add(t3, a.c1, a.c2);
  f.add(t4, b.c1, b.c2);
  f.mul(t3, t3, t4);
  f.add(t4, t1, t2);
  f.subAssign(t3, t4);
  f.mulByNonResidue(t3, t3);
  f.add(t5, t0, t3);
  // c1 = (a0 + a1)(b0 + b1) - (t0 + t1) + xi t2
  f.add(t3, a.c0, a.c1);
  f.add(t4, b.c0, b.c1);
  f.mul(t3, t3, t4);
  f.add(t4, t0, t1);
  f.subAssign(t3, t4);
  f.mulByNonResidue(t4, t2);
  fe2 c1;
  f.add(c1, t3, t4);
  // c2 = (a0 + a2)(b0 + b2) - (t0 + t2) + t1
  f.add(t3, a.c0, a.c2);
  f.add(t4, b.c0, b.c2);
  f.mul(t3, t3, t4);
  f.add(t4, t0, t2);
  f.subAssign(t3, t4);
  f.add(c.c2, t1, t3);
  c.c0 = t5;
  c.c1 = c1;
}

// Uses s0 = a0^2, s1 = 2 a0 a1, s2 = (a0 - a1 + a2)^2, s3 = 2 a1 a2 and s4 = a2^2. The sum for c2
// cancels down to a1^2 + 2 a0 a2: for (1, 2, 3) it is 4 + 4 + 12 - (1 + 9) = 10, which equals 4 +
// 6.
void fp6::square(fe6& c, const fe6& a) const {
  const fp2& f = *fp2_;
  fe2 s0, s1, s2, s3, s4;
  f.square(s0, a.c0);
  f.mul(s1, a.c0, a.c1);
  f.doubleAssign(s1);
  f.sub(s2, a.c0, a.c1);
  f.addAssign(s2, a.c2);
  f.square(s2, s2);
  f.mul(s3, a.c1, a.c2);
  f.doubleAssign(s3);
  f.square(s4, a.c2);
  fe2 t;
  f.mulByNonResidue(t, s3);
  f.add(c.c0, s0, t);
  f.mulByNonResidue(t, s4);
  fe2 c1;
  f.add(c1, s1, t);
  // c2 = s1 + s2 + s3 - (s0 + s4)
  f.add(t, s1, s2);
  f.addAssign(t, s3);
  f.addAssign(s0, s4);
  f.sub(c.c2, t, s0);
  c.c1 = c1;
}

// The product with b0 + b1 v, that is mul with a zero v^2 coefficient, at five Fp2 multiplications
// instead of six.
void fp6::mulBy01(fe6& c, const fe6& a, const fe2& b0, const fe2& b1) const {
  const fp2& f = *fp2_;
  fe2 t0, t1, t2, t3, t4;
  f.mul(t0, a.c0, b0);
  f.mul(t1, a.c1, b1);
  // c0 = t0 + xi((a1 + a2) b1 - t1)
  f.add(t2, a.c1, a.c2);
  f.mul(t2, t2, b1);
  f.subAssign(t2, t1);
  f.mulByNonResidue(t2, t2);
  f.addAssign(t2, t0);
  // c1 = (b0 + b1)(a0 + a1) - t0 - t1
  f.add(t3, b0, b1);
  f.add(t4, a.c0, a.c1);
  f.mul(t3, t3, t4);
  f.subAssign(t3, t0);
  f.subAssign(t3, t1);
  // c2 = (a0 + a2) b0 - t0 + t1
  f.add(t4, a.c0, a.c2);
  f.mul(t4, t4, b0);
  f.subAssign(t4, t0);
  f.add(c.c2, t4, t1);
  c.c0 = t2;
  c.c1 = t3;
}

// The product with b1 v: each coefficient moves up one place, and a2 b1 v^3 returns to the
// constant term as xi a2 b1.
void fp6::mulBy1(fe6& c, const fe6& a, const fe2& b1) const {
  const fp2& f = *fp2_;
  fe2 t0, t1, t2;
  f.mul(t0, a.c2, b1);
  f.mulByNonResidue(t0, t0);
  f.mul(t1, a.c0, b1);
  f.mul(t2, a.c1, b1);
  c.c0 = t0;
  c.c1 = t1;
  c.c2 = t2;
}

// Multiplies by v, the non-residue on which Fp12 is built: (a0, a1, a2) becomes (xi a2, a0, a1).
// The copies keep the shift right when c is a.
void fp6::mulByNonResidue(fe6& c, const fe6& a) const {
  fe2 t0;
  fp2_->mulByNonResidue(t0, a.c2);
  const fe2 a0 = a.c0, a1 = a.c1;
  c.c0 = t0;
  c.c1 = a0;
  c.c2 = a1;
}

void fp6::mulByBaseField(fe6& c, const fe6& a, const fe2& b) const {
  fp2_->mul(c.c0, a.c0, b);
  fp2_->mul(c.c1, a.c1, b);
  fp2_->mul(c.c2, a.c2, b);
}

// A + B v + C v^2 is chosen so that its product with a is F, which lies in Fp2; dividing by F
// gives the inverse with a single Fp2 inversion. For a = 0, F is zero and the result is zero.
void fp6::inverse(fe6& c, const fe6& a) const {
  const fp2& f = *fp2_;
  fe2 A, B, C, F, t;
  // A = a0^2 - xi(a1 a2)
  f.square(A, a.c0);
  f.mul(t, a.c1, a.c2);
  f.mulByNonResidue(t, t);
  f.subAssign(A, t);
  // B = xi a2^2 - a0 a1
  f.square(B, a.c2);
  f.mulByNonResidue(B, B);
  f.mul(t, a.c0, a.c1);
  f.subAssign(B, t);
  // C = a1^2 - a0 a2
  f.square(C, a.c1);
  f.mul(t, a.c0, a.c2);
  f.subAssign(C, t);
  // F = a0 A + xi(a2 B + a1 C)
  f.mul(F, a.c2, B);
  f.mul(t, a.c1, C);
  f.addAssign(F, t);
  f.mulByNonResidue(F, F);
  f.mul(t, a.c0, A);
  f.addAssign(F, t);
  f.inverse(F, F);
  f.mul(c.c0, A, F);
  f.mul(c.c1, B, F);
  f.mul(c.c2, C, F);
}

// Applies the Fp2 map to each coefficient, then multiplies those of v and v^2 by xi^((p^k - 1)/3)
// and its square, for k = power. These factors repeat with period 6, hence the reduced index.
void fp6::frobeniusMap(fe6& c, const fe6& a, int power) const {
  const fp2& f = *fp2_;
  f.frobeniusMap(c.c0, a.c0, power);
  f.frobeniusMap(c.c1, a.c1, power);
  f.frobeniusMap(c.c2, a.c2, power);
  switch (power % 6) {
    case 0:
      return;
    // For k = 3 the factors are u and -1, so a swap with one negation, (c0, c1) to (-c1, c0), and
    // a negation replace two multiplications.
    case 3: {
      fe t;
      bf::neg(t, c.c1.c1);
      c.c1.c1 = c.c1.c0;
      c.c1.c0 = t;
      f.neg(c.c2, c.c2);
      return;
    }
    default:
      f.mul(c.c1, c.c1, frobeniusCoeffs61[power % 6]);
      f.mul(c.c2, c.c2, frobeniusCoeffs62[power % 6]);
  }
}

// ---- fp12 ----

fp12::fp12(const fp6* f) : fp6_(f ? f : &own_) {}

// Negating the w part equals raising to p^6, the same result as frobeniusMap with power 6, but
// without touching any table.
void fp12::conjugate(fe12& c, const fe12& a) const {
  c.c0 = a.c0;
  fp6_->neg(c.c1, a.c1);
}

// Karatsuba with three Fp6 multiplications: c0 = a0 b0 + v a1 b1, as w^2 = v. c0 stays in t3 until
// the sums over a and b have been read.
void fp12::mul(fe12& c, const fe12& a, const fe12& b) const {
  const fp6& f = *fp6_;
  fe6 t0, t1, t2, t3;
  f.mul(t1, a.c0, b.c0);
  f.mul(t2, a.c1, b.c1);
  f.add(t0, t1, t2);
  f.mulByNonResidue(t2, t2);
  f.add(t3, t1, t2);  // c0
  f.add(t1, a.c0, a.c1);
  f.add(t2, b.c0, b.c1);
  f.mul(t1, t1, t2);
  f.sub(c.c1, t1, t0);
  c.c0 = t3;
}

// Two Fp6 multiplications suffice: (a0 + a1)(a0 + v a1) less a0 a1 and v a0 a1 leaves a0^2 + v
// a1^2, and c1 is 2 a0 a1.
void fp12::square(fe12& c, const fe12& a) const {
  const fp6& f = *fp6_;
  fe6 t0, t1, t2, t3;
  f.add(t0, a.c0, a.c1);
  f.mul(t2, a.c0, a.c1);
  f.mulByNonResidue(t1, a.c1);
  f.addAssign(t1, a.c0);
  f.mulByNonResidue(t3, t2);
  f.mul(t0, t0, t1);
  f.subAssign(t0, t2);
  f.sub(c.c0, t0, t3);
  f.double_(c.c1, t2);
}

// Squares a0 + a1 y where y^2 = xi: c0 = a0^2 + xi a1^2 and c1 = (a0 + a1)^2 - a0^2 - a1^2. c0 is
// written before a0 and a1 are read again, hence the assertion; c1 is written last and may alias
// an operand.
void fp12::fp4Square(fe2& c0, fe2& c1, const fe2& a0, const fe2& a1) const {
  assert(&c0 != &a0 && &c0 != &a1 && "fp4Square: c0 must not alias an operand");
  const fp2& f = f2();
  fe2 t0, t1, t2;
  f.square(t0, a0);
  f.square(t1, a1);
  f.mulByNonResidue(t2, t1);
  f.add(c0, t2, t0);
  f.add(t2, a0, a1);
  f.squareAssign(t2);
  f.subAssign(t2, t0);
  f.sub(c1, t2, t1);
}

// Squares by three fp4Square calls, cheaper than square. The formulas hold only in the cyclotomic
// subgroup, where a^(p^6) is the inverse of a; for other elements the result is not a^2.
void fp12::cyclotomicSquare(fe12& c, const fe12& a) const {
  const fp2& f = f2();
  fe2 t3, t4, t5, t6, t;
  // 3t - 2y as 2(t - y) + t, 3t + 2y as 2(t + y) + t
  auto threeMinusTwo = [&](fe2& out, const fe2& tv, const fe2& y) {
    f.sub(t, tv, y);
    f.doubleAssign(t);
    f.add(out, t, tv);
  };
  auto threePlusTwo = [&](fe2& out, const fe2& tv, const fe2& y) {
    f.add(t, tv, y);
    f.doubleAssign(t);
    f.add(out, t, tv);
  };
  // The coefficients are copied because the results are written between the reads, and c may be a.
  const fe2 a00 = a.c0.c0, a01 = a.c0.c1, a02 = a.c0.c2, a10 = a.c1.c0, a11 = a.c1.c1, a12 = a.c1.c2;
  fp4Square(t3, t4, a00, a11);
  threeMinusTwo(c.c0.c0, t3, a00);
  threePlusTwo(c.c1.c1, t4, a11);
  fp4Square(t3, t4, a10, a02);
  fp4Square(t5, t6, a01, a12);
  threeMinusTwo(c.c0.c1, t3, a01);
  threePlusTwo(c.c1.c2, t4, a12);
  f.mulByNonResidue(t3, t6);
  threePlusTwo(c.c1.c0, t3, a10);
  threeMinusTwo(c.c0.c2, t5, a02);
}

// The inverse is (a0 - a1 w) / (a0^2 - v a1^2), which reduces the work to one Fp6 inversion.
void fp12::inverse(fe12& c, const fe12& a) const {
  const fp6& f = *fp6_;
  fe6 t0, t1;
  f.square(t0, a.c0);
  f.square(t1, a.c1);
  f.mulByNonResidue(t1, t1);
  f.subAssign(t0, t1);
  f.inverse(t1, t0);
  f.mul(c.c0, a.c0, t1);
  f.mul(t1, a.c1, t1);
  f.neg(c.c1, t1);
}

// Multiplies a by the sparse element (c0 + c1 v) + (c4 v) w. It is the Karatsuba scheme of mul,
// with mulBy01 and mulBy1 skipping the zero coefficients.
void fp12::mulBy014Assign(fe12& a, const fe2& c0, const fe2& c1, const fe2& c4) const {
  const fp6& f = *fp6_;
  const fp2& g = f2();
  fe6 t0, t1, t2;
  fe2 s;
  f.mulBy01(t0, a.c0, c0, c1);
  f.mulBy1(t1, a.c1, c4);
  // The two halves of the sparse factor add up to c0 + (c1 + c4) v, which again has no v^2 term,
  // so mulBy01Assign can do the third product.
  g.add(s, c1, c4);
  f.add(t2, a.c1, a.c0);
  f.mulBy01Assign(t2, c0, s);
  f.subAssign(t2, t0);
  f.sub(a.c1, t2, t1);
  f.mulByNonResidue(t1, t1);
  f.add(a.c0, t1, t0);
}

// The same bit scan as fp2::exp, but a must lie in the cyclotomic subgroup, since every squaring
// relies on it. Powers of a stay in that subgroup, so the condition holds through the loop.
void fp12::cyclotomicExp(fe12& c, const fe12& a, const BigInt& s) const {
  const fe12 base = a;
  fe12 z;
  z.one();
  for (long i = static_cast<long>(mpz_sizeinbase(s.get_mpz_t(), 2)) - 1; i >= 0; --i) {
    cyclotomicSquare(z, z);
    if (mpz_tstbit(s.get_mpz_t(), static_cast<mp_bitcnt_t>(i))) mul(z, z, base);
  }
  if (mpz_sgn(s.get_mpz_t()) == 0) z.one();
  c = z;
}

// w picks up the factor xi^((p^power - 1)/6), applied to all of c1. Powers 0 and 6 need no
// multiplication, the factors being 1 and -1. Unlike in fp6, power indexes the table unreduced and
// so must lie within it.
void fp12::frobeniusMap(fe12& c, const fe12& a, int power) const {
  const fp6& f = *fp6_;
  f.frobeniusMap(c.c0, a.c0, power);
  f.frobeniusMap(c.c1, a.c1, power);
  if (power == 0) return;
  if (power == 6) {
    f.neg(c.c1, c.c1);
    return;
  }
  f.mulByBaseField(c.c1, c.c1, frobeniusCoeffs12[power]);
}

}  // namespace qc::vmengine::evmengine::evm::crypto::bls12381
