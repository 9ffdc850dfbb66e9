// The field Fp of alt_bn128 in Montgomery form and the tower over it.
#include "vmengine/evmengine/evm/crypto/bn256/bn256.h"

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace qc::vmengine::evmengine::evm::crypto::bn256 {

using u128 = unsigned __int128;

#include "vmengine/evmengine/evm/crypto/bn256/constants.inc"

// The cpu init call is there because this runs during static initialisation, possibly before the
// runtime has filled in the CPU feature data. Until it has run, the flag reads as false and gfpMul
// takes the generic path, which gives the same result.
const bool hasBMI2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("bmi2") != 0;
}();

const BigInt u("4965661367192848881", 10);
// Must stay above half and curveLattice: both compute from it, and globals in one file are
// initialised in order of definition.
const BigInt Order(orderDec, 10);
const BigInt half = Order >> 1;
const lattice curveLattice = {
    {{BigInt(latticeDec[0][0], 10), BigInt(latticeDec[0][1], 10)},
     {BigInt(latticeDec[1][0], 10), BigInt(latticeDec[1][1], 10)}},
    {BigInt(latticeInverseDec[0], 10), BigInt(latticeInverseDec[1], 10)},
    2 * Order,
};


namespace {

// Add and subtract with carry over the four limbs, unrolled, on values in
// registers (so the compiler emits add/adc and sub/sbb chains).
#if defined(__x86_64__)
__attribute__((always_inline)) inline uint64_t addc(uint64_t a, uint64_t b, uint64_t& carry) {
  unsigned long long r;
  carry = _addcarry_u64(static_cast<unsigned char>(carry), a, b, &r);
  return r;
}
__attribute__((always_inline)) inline uint64_t subb(uint64_t a, uint64_t b, uint64_t& borrow) {
  unsigned long long r;
  borrow = _subborrow_u64(static_cast<unsigned char>(borrow), a, b, &r);
  return r;
}
#else
__attribute__((always_inline)) inline uint64_t addc(uint64_t a, uint64_t b, uint64_t& carry) {
  const u128 s = static_cast<u128>(a) + b + carry;
  carry = static_cast<uint64_t>(s >> 64);
  return static_cast<uint64_t>(s);
}
__attribute__((always_inline)) inline uint64_t subb(uint64_t a, uint64_t b, uint64_t& borrow) {
  const u128 s = static_cast<u128>(a) - b - borrow;
  // A negative difference wraps in 128 bits and sets the whole high word, so one bit of it is the
  // borrow. For 0 - 1 the high word is all ones and the borrow becomes 1.
  borrow = static_cast<uint64_t>(s >> 64) & 1;
  return static_cast<uint64_t>(s);
}
#endif

// Trial subtraction of p from (carry, t); keeps t when it borrows. Selected
// with masks rather than a branch.
__attribute__((always_inline)) inline void reduceOnce(uint64_t t[4], uint64_t carry) {
  // Needs (carry, t) below 2p, since p comes off at most once. A value equal to p does not borrow
  // and becomes 0, so each residue keeps a single representation, which the equality tests rely
  // on.
  uint64_t borrow = 0;
  const uint64_t d0 = subb(t[0], p2.l[0], borrow);
  const uint64_t d1 = subb(t[1], p2.l[1], borrow);
  const uint64_t d2 = subb(t[2], p2.l[2], borrow);
  const uint64_t d3 = subb(t[3], p2.l[3], borrow);
  (void)subb(carry, 0, borrow);
  const uint64_t mask = 0 - borrow;  // all ones: borrowed, keep t
  t[0] = (t[0] & mask) | (d0 & ~mask);
  t[1] = (t[1] & mask) | (d1 & ~mask);
  t[2] = (t[2] & mask) | (d2 & ~mask);
  t[3] = (t[3] & mask) | (d3 & ~mask);
}

// Montgomery product a*b/2^256 mod p, operands below p: coarsely integrated
// operand scanning, one limb of b per round, with the reduction of the
// round's low limb folded in (m = t0 * (-1/p mod 2^64)). The top limb of p is
// below 2^62, so the running sum keeps to four limbs plus the two carries of
// a round (no fifth limb), and it stays below 2p: one trial subtraction.
__attribute__((always_inline)) inline void montMul(gfP& c, const gfP& a, const gfP& b) {
  const uint64_t n0 = np.l[0];  // -1/p mod 2^64: the low limb of -1/p mod 2^256
  uint64_t t[4] = {0, 0, 0, 0};
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    // Cannot overflow: (2^64-1)^2 plus two more 64-bit words is at most 2^128-1. The inner loop's
    // sums have the same bound.
    u128 s = static_cast<u128>(a.l[0]) * b.l[i] + t[0];
    uint64_t A = static_cast<uint64_t>(s >> 64);
    const uint64_t t0 = static_cast<uint64_t>(s);
    const uint64_t m = t0 * n0;
    // m is chosen so that the low word of this sum is zero; only the high word has to be carried
    // on.
    s = static_cast<u128>(m) * p2.l[0] + t0;
    uint64_t C = static_cast<uint64_t>(s >> 64);
#pragma GCC unroll 3
    for (int j = 1; j < 4; ++j) {
      s = static_cast<u128>(a.l[j]) * b.l[i] + t[j] + A;
      A = static_cast<uint64_t>(s >> 64);
      s = static_cast<u128>(m) * p2.l[j] + static_cast<uint64_t>(s) + C;
      C = static_cast<uint64_t>(s >> 64);
      // Storing one limb lower divides the running sum by 2^64. Four rounds give the 2^-256 factor
      // of the Montgomery product.
      t[j - 1] = static_cast<uint64_t>(s);
    }
    t[3] = C + A;
  }
  // The result is written only after the last read of a and b, so c may be the same object as
  // either. Calls such as gfpMul(power, power, power) depend on this.
  reduceOnce(t, 0);
  c.l[0] = t[0];
  c.l[1] = t[1];
  c.l[2] = t[2];
  c.l[3] = t[3];
}

}  // namespace

void gfpMulGeneric(gfP& c, const gfP& a, const gfP& b) { montMul(c, a, b); }
// montMul is forced inline, so its body is compiled again here with BMI2 instructions allowed. The
// arithmetic is the same as in gfpMulGeneric.
__attribute__((target("bmi2"))) void gfpMulBMI2(gfP& c, const gfP& a, const gfP& b) { montMul(c, a, b); }

void gfpMul(gfP& c, const gfP& a, const gfP& b) {
  if (hasBMI2) {
    gfpMulBMI2(c, a, b);
  } else {
    gfpMulGeneric(c, a, b);
  }
}

void gfpAdd(gfP& c, const gfP& a, const gfP& b) {
  uint64_t carry = 0;
  uint64_t t[4];
  t[0] = addc(a.l[0], b.l[0], carry);
  t[1] = addc(a.l[1], b.l[1], carry);
  t[2] = addc(a.l[2], b.l[2], carry);
  t[3] = addc(a.l[3], b.l[3], carry);
  reduceOnce(t, carry);
  c.l[0] = t[0];
  c.l[1] = t[1];
  c.l[2] = t[2];
  c.l[3] = t[3];
}

void gfpSub(gfP& c, const gfP& a, const gfP& b) {
  uint64_t borrow = 0;
  const uint64_t t0 = subb(a.l[0], b.l[0], borrow);
  const uint64_t t1 = subb(a.l[1], b.l[1], borrow);
  const uint64_t t2 = subb(a.l[2], b.l[2], borrow);
  const uint64_t t3 = subb(a.l[3], b.l[3], borrow);
  // For a = 0 and b = 1 the limbs wrap to 2^256-1; adding p then gives p-1, and the carry out of
  // the top limb is dropped on purpose.
  const uint64_t mask = 0 - borrow;  // add p back after a borrow
  uint64_t carry = 0;
  c.l[0] = addc(t0, p2.l[0] & mask, carry);
  c.l[1] = addc(t1, p2.l[1] & mask, carry);
  c.l[2] = addc(t2, p2.l[2] & mask, carry);
  c.l[3] = addc(t3, p2.l[3] & mask, carry);
}

void gfpNeg(gfP& c, const gfP& a) {
  uint64_t borrow = 0;
  uint64_t t[4];
  t[0] = subb(p2.l[0], a.l[0], borrow);
  t[1] = subb(p2.l[1], a.l[1], borrow);
  t[2] = subb(p2.l[2], a.l[2], borrow);
  t[3] = subb(p2.l[3], a.l[3], borrow);
  // Needed for a = 0, where the subtraction gives p itself; the reduction turns that into 0.
  reduceOnce(t, 0);
  c.l[0] = t[0];
  c.l[1] = t[1];
  c.l[2] = t[2];
  c.l[3] = t[3];
}

// The product with r2 (2^512 mod p) loses one factor 2^256, which leaves a*2^256. montDecode
// multiplies by a plain 1 and so only strips that factor.
void montEncode(gfP& c, const gfP& a) { gfpMul(c, a, r2); }
void montDecode(gfP& c, const gfP& a) {
  const gfP one = {{1, 0, 0, 0}};
  gfpMul(c, a, one);
}

gfP newGFp(int64_t x) {
  gfP out{};
  if (x >= 0) {
    out.l[0] = static_cast<uint64_t>(x);
  } else {
    // Takes the magnitude without negating INT64_MIN, which would overflow. For x = -2^63, -(x +
    // 1) is 2^63-1, and the unsigned +1 gives 2^63.
    out.l[0] = static_cast<uint64_t>(-(x + 1)) + 1;
    gfpNeg(out, out);
  }
  montEncode(out, out);
  return out;
}

// Raises f to p-2, which is the inverse by Fermat's little theorem. Bits are taken lowest first:
// power holds f^(2^k) while sum collects the factors whose bit is set. An input of 0 gives 0, not
// an error. f is copied first, so it may be *this.
gfP& gfP::Invert(const gfP& f) {
  gfP bits = p2;
  bits.l[0] -= 2;  // p - 2
  gfP sum = rN1, power = f;
  for (int w = 0; w < 4; ++w) {
    for (int bit = 0; bit < 64; ++bit) {
      if ((bits.l[w] >> bit) & 1) gfpMul(sum, sum, power);
      gfpMul(power, power, power);
    }
  }
  // Every product divides by 2^256, so the result is in Montgomery form only if rN1 times r3
  // equals 2^512 mod p. The start value and this last factor must change together.
  gfpMul(*this, sum, r3);
  return *this;
}

// Reads 32 big-endian bytes, so in[0] becomes the top byte of l[3]; in must hold at least that
// many. The limbs are stored before the range check, so after an error the object holds the
// rejected value. On success the value is plain and still needs montEncode.
qc::Error gfP::Unmarshal(std::span<const uint8_t> in) {
  for (int w = 0; w < 4; ++w) {
    uint64_t v = 0;
    for (int b = 0; b < 8; ++b) v = v << 8 | in[8 * w + b];
    l[3 - w] = v;
  }
  // Compares from the top limb down; the first limb that differs decides. Falling out of the loop
  // means that all four are equal, which is refused too, since p would be a second encoding of 0.
  for (int i = 3; i >= 0; --i) {
    if (l[i] < p2.l[i]) return {};
    if (l[i] > p2.l[i]) return qc::Error::Text("bn256: coordinate exceeds modulus");
  }
  return qc::Error::Text("bn256: coordinate equals modulus");
}

// Writes the limbs as they stand, so a value in Montgomery form has to go through montDecode
// first.
void gfP::Marshal(std::span<uint8_t> out) const {
  for (int w = 0; w < 4; ++w) {
    for (int b = 0; b < 8; ++b) out[8 * w + b] = static_cast<uint8_t>(l[3 - w] >> (56 - 8 * b));
  }
}

// ---- gfP2 ----

namespace {
const gfP one1 = newGFp(1);
}

gfP2& gfP2::SetZero() {
  x = gfP{};
  y = gfP{};
  return *this;
}
gfP2& gfP2::SetOne() {
  x = gfP{};
  y = one1;
  return *this;
}
bool gfP2::IsZero() const { return x.isZero() && y.isZero(); }
bool gfP2::IsOne() const { return x.isZero() && y == one1; }
// An element is x*i + y with i^2 = -1. Because p is 3 mod 4, this sign change is also the p-th
// power map, which the Frobenius methods build on.
gfP2& gfP2::Conjugate(const gfP2& a) {
  gfpNeg(x, a.x);
  y = a.y;
  return *this;
}
gfP2& gfP2::Neg(const gfP2& a) {
  gfpNeg(x, a.x);
  gfpNeg(y, a.y);
  return *this;
}
gfP2& gfP2::Add(const gfP2& a, const gfP2& b) {
  gfpAdd(x, a.x, b.x);
  gfpAdd(y, a.y, b.y);
  return *this;
}
gfP2& gfP2::Sub(const gfP2& a, const gfP2& b) {
  gfpSub(x, a.x, b.x);
  gfpSub(y, a.y, b.y);
  return *this;
}
// (ax*i + ay)(bx*i + by) has i part ax*by + bx*ay and constant part ay*by - ax*bx. The temporaries
// let the target be one of the operands.
gfP2& gfP2::Mul(const gfP2& a, const gfP2& b) {
  gfP tx, t, ty;
  gfpMul(tx, a.x, b.y);
  gfpMul(t, b.x, a.y);
  gfpAdd(tx, tx, t);
  gfpMul(ty, a.y, b.y);
  gfpMul(t, a.x, b.x);
  gfpSub(ty, ty, t);
  x = tx;
  y = ty;
  return *this;
}
gfP2& gfP2::MulScalar(const gfP2& a, const gfP& b) {
  gfpMul(x, a.x, b);
  gfpMul(y, a.y, b);
  return *this;
}
// Multiplies by xi = i + 9, the constant that defines the next level of the tower. Three doublings
// and one addition make each 9x without a field multiplication.
gfP2& gfP2::MulXi(const gfP2& a) {
  // (9x + y, 9y - x)
  gfP tx, ty;
  gfpAdd(tx, a.x, a.x);
  gfpAdd(tx, tx, tx);
  gfpAdd(tx, tx, tx);
  gfpAdd(tx, tx, a.x);
  gfpAdd(tx, tx, a.y);
  gfpAdd(ty, a.y, a.y);
  gfpAdd(ty, ty, ty);
  gfpAdd(ty, ty, ty);
  gfpAdd(ty, ty, a.y);
  gfpSub(ty, ty, a.x);
  x = tx;
  y = ty;
  return *this;
}
// Uses y^2 - x^2 = (y - x)(y + x), so two multiplications are enough. Both members are written
// after the last read of a.
gfP2& gfP2::Square(const gfP2& a) {
  gfP tx, t1, t2;
  gfpMul(tx, a.x, a.y);
  gfpAdd(tx, tx, tx);
  gfpSub(t1, a.y, a.x);
  gfpAdd(t2, a.x, a.y);
  gfpMul(y, t1, t2);
  x = tx;
  return *this;
}
// The inverse of x*i + y is (y - x*i) / (x^2 + y^2), which leaves a single inversion in Fp. Zero
// maps to zero.
gfP2& gfP2::Invert(const gfP2& a) {
  gfP t1, t2, inv;
  gfpMul(t1, a.x, a.x);
  gfpMul(t2, a.y, a.y);
  gfpAdd(t1, t1, t2);
  inv.Invert(t1);
  gfpNeg(t1, a.x);
  gfpMul(x, t1, inv);
  gfpMul(y, a.y, inv);
  return *this;
}

// ---- gfP6 ----

gfP6& gfP6::SetZero() {
  x.SetZero();
  y.SetZero();
  z.SetZero();
  return *this;
}
gfP6& gfP6::SetOne() {
  x.SetZero();
  y.SetZero();
  z.SetOne();
  return *this;
}
bool gfP6::IsZero() const { return x.IsZero() && y.IsZero() && z.IsZero(); }
bool gfP6::IsOne() const { return x.IsZero() && y.IsZero() && z.IsOne(); }
gfP6& gfP6::Neg(const gfP6& a) {
  x.Neg(a.x);
  y.Neg(a.y);
  z.Neg(a.z);
  return *this;
}
gfP6& gfP6::Add(const gfP6& a, const gfP6& b) {
  x.Add(a.x, b.x);
  y.Add(a.y, b.y);
  z.Add(a.z, b.z);
  return *this;
}
gfP6& gfP6::Sub(const gfP6& a, const gfP6& b) {
  x.Sub(a.x, b.x);
  y.Sub(a.y, b.y);
  z.Sub(a.z, b.z);
  return *this;
}
// An element is x*tau^2 + y*tau + z with tau^3 = xi. Karatsuba takes six gfP2 products instead of
// nine: ax*by + ay*bx, for example, is (ax + ay)(bx + by) - t1 - t2. Terms in tau^3 and tau^4 wrap
// round with a factor xi.
gfP6& gfP6::Mul(const gfP6& a, const gfP6& b) {
  gfP2 t0, t1, t2, s, v, tz, ty, tx;
  t0.Mul(a.z, b.z);
  t1.Mul(a.y, b.y);
  t2.Mul(a.x, b.x);
  s.Add(a.x, a.y);
  v.Add(b.x, b.y);
  tz.Mul(s, v).Sub(tz, t1).Sub(tz, t2).MulXi(tz).Add(tz, t0);
  s.Add(a.y, a.z);
  v.Add(b.y, b.z);
  ty.Mul(s, v).Sub(ty, t0).Sub(ty, t1);
  s.MulXi(t2);
  ty.Add(ty, s);
  s.Add(a.x, a.z);
  v.Add(b.x, b.z);
  tx.Mul(s, v).Sub(tx, t0).Add(tx, t1).Sub(tx, t2);
  x = tx;
  y = ty;
  z = tz;
  return *this;
}
gfP6& gfP6::MulScalar(const gfP6& a, const gfP2& b) {
  x.Mul(a.x, b);
  y.Mul(a.y, b);
  z.Mul(a.z, b);
  return *this;
}
gfP6& gfP6::MulGFP(const gfP6& a, const gfP& b) {
  x.MulScalar(a.x, b);
  y.MulScalar(a.y, b);
  z.MulScalar(a.z, b);
  return *this;
}
// Shifts the coefficients up by one; x*tau^3 comes back as xi*x in z. So tau^2, which is (1, 0,
// 0), becomes (0, 0, xi). The copies of a.x and a.y are needed when a is *this.
gfP6& gfP6::MulTau(const gfP6& a) {
  gfP2 tz;
  tz.MulXi(a.x);
  const gfP2 ty = a.y;
  y = a.z;
  x = ty;
  z = tz;
  return *this;
}
gfP6& gfP6::Square(const gfP6& a) {
  gfP2 t0, t1, t2, s, tz, ty, tx;
  t0.Square(a.z);
  t1.Square(a.y);
  t2.Square(a.x);
  s.Add(a.x, a.y);
  tz.Square(s).Sub(tz, t1).Sub(tz, t2).MulXi(tz).Add(tz, t0);
  s.Add(a.y, a.z);
  ty.Square(s).Sub(ty, t0).Sub(ty, t1);
  s.MulXi(t2);
  ty.Add(ty, s);
  s.Add(a.x, a.z);
  tx.Square(s).Sub(tx, t0).Add(tx, t1).Sub(tx, t2);
  x = tx;
  y = ty;
  z = tz;
  return *this;
}
// A, B and C are the coefficients of a cofactor whose product with a is F, an element of gfP2.
// Dividing them by F gives the inverse at the cost of one gfP2 inversion.
gfP6& gfP6::Invert(const gfP6& a) {
  gfP2 A, B, C, F, t;
  A.Square(a.z);
  t.Mul(a.x, a.y).MulXi(t);
  A.Sub(A, t);
  B.Square(a.x).MulXi(B);
  t.Mul(a.y, a.z);
  B.Sub(B, t);
  C.Square(a.y);
  t.Mul(a.x, a.z);
  C.Sub(C, t);
  F.Mul(C, a.y).MulXi(F);
  t.Mul(A, a.z);
  F.Add(F, t);
  t.Mul(B, a.x).MulXi(t);
  F.Add(F, t);
  F.Invert(F);
  x.Mul(C, F);
  y.Mul(B, F);
  z.Mul(A, F);
  return *this;
}
// Raises to the power p: each gfP2 coefficient is conjugated, and the factors account for tau^p
// and tau^(2p).
gfP6& gfP6::Frobenius(const gfP6& a) {
  x.Conjugate(a.x).Mul(x, xiTo2PMinus2Over3);
  y.Conjugate(a.y).Mul(y, xiToPMinus1Over3);
  z.Conjugate(a.z);
  return *this;
}
// Two conjugations cancel, so for p^2 the coefficients only need scaling, and by elements of Fp.
gfP6& gfP6::FrobeniusP2(const gfP6& a) {
  x.MulScalar(a.x, xiTo2PSquaredMinus2Over3);
  y.MulScalar(a.y, xiToPSquaredMinus1Over3);
  z = a.z;
  return *this;
}

// ---- gfP12 ----

gfP12& gfP12::SetOne() {
  x.SetZero();
  y.SetOne();
  return *this;
}
bool gfP12::IsOne() const { return x.IsZero() && y.IsOne(); }
gfP12& gfP12::Conjugate(const gfP12& a) {
  x.Neg(a.x);
  y = a.y;
  return *this;
}
// An element is x*omega + y with omega^2 = tau, hence the MulTau on the product of the two x
// parts.
gfP12& gfP12::Mul(const gfP12& a, const gfP12& b) {
  gfP6 tx, t, ty;
  tx.Mul(a.x, b.y);
  t.Mul(b.x, a.y);
  tx.Add(tx, t);
  ty.Mul(a.y, b.y);
  t.Mul(a.x, b.x).MulTau(t);
  ty.Add(ty, t);
  x = tx;
  y = ty;
  return *this;
}
gfP12& gfP12::MulScalar(const gfP6& b) {
  x.Mul(x, b);
  y.Mul(y, b);
  return *this;
}
// With v0 = xy, (x + y)(tau*x + y) - v0 - tau*v0 is y^2 + tau*x^2. Two gfP6 products cover the
// whole square.
gfP12& gfP12::Square(const gfP12& a) {
  gfP6 v0, t, ty;
  v0.Mul(a.x, a.y);
  t.MulTau(a.x).Add(a.y, t);
  ty.Add(a.x, a.y).Mul(ty, t).Sub(ty, v0);
  t.MulTau(v0);
  ty.Sub(ty, t);
  x.Add(v0, v0);
  y = ty;
  return *this;
}
// Divides the conjugate (-x, y) by y^2 - tau*x^2, which lies in gfP6, so the inversion moves down
// one level.
gfP12& gfP12::Invert(const gfP12& a) {
  gfP6 t1, t2;
  t1.Square(a.x);
  t2.Square(a.y);
  t1.MulTau(t1).Sub(t2, t1);
  t2.Invert(t1);
  x.Neg(a.x).Mul(x, t2);
  y.Mul(a.y, t2);
  return *this;
}
gfP12& gfP12::Frobenius(const gfP12& a) {
  x.Frobenius(a.x);
  y.Frobenius(a.y);
  x.MulScalar(x, xiToPMinus1Over6);
  return *this;
}
gfP12& gfP12::FrobeniusP2(const gfP12& a) {
  x.FrobeniusP2(a.x);
  x.MulGFP(x, xiToPSquaredMinus1Over6);
  y.FrobeniusP2(a.y);
  return *this;
}
gfP12& gfP12::Exp(const gfP12& a, const BigInt& k) {
  gfP12 sum, t;
  sum.SetOne();
  const gfP12 base = a;
  // GMP reports one digit for 0, so zero is handled apart and yields 1. k must not be negative.
  // Bits go from the top: for k = 5 (101) sum runs through a, a^2 and a^5.
  const long bits = mpz_sgn(k.get_mpz_t()) == 0 ? 0 : static_cast<long>(mpz_sizeinbase(k.get_mpz_t(), 2));
  for (long i = bits - 1; i >= 0; --i) {
    t.Square(sum);
    if (mpz_tstbit(k.get_mpz_t(), static_cast<mp_bitcnt_t>(i))) {
      sum.Mul(t, base);
    } else {
      sum = t;
    }
  }
  *this = sum;
  return *this;
}

}  // namespace qc::vmengine::evmengine::evm::crypto::bn256
