// The base field Fp of BLS12-381: Montgomery arithmetic on six 64-bit limbs.
#include <cctype>
#include <cstring>

#include "vmengine/evmengine/evm/crypto/bls12381/bls12381.h"

namespace qc::vmengine::evmengine::evm::crypto::bls12381 {

using u128 = unsigned __int128;

#include "vmengine/evmengine/evm/crypto/bls12381/constants.inc"

BigInt bigFromHex(std::string_view hex) {
  if (hex.size() >= 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex.remove_prefix(2);
  // Decoding stops at the first character that is not a hex digit.
  size_t n = 0;
  while (n < hex.size() && std::isxdigit(static_cast<unsigned char>(hex[n]))) ++n;
  // GMP's string constructor throws on input without digits, so an empty run of digits, as in
  // "0x", becomes zero before reaching it.
  if (n == 0) return BigInt(0);
  return BigInt(std::string(hex.substr(0, n)), 16);
}

// These constants are built during dynamic initialization. A static initializer in another
// translation unit must not read them, because the order between units is not fixed.
const BigInt pMinus3Over4 = bigFromHex(pMinus3Over4Hex);
const BigInt pPlus1Over4 = bigFromHex(pPlus1Over4Hex);
const BigInt pMinus1Over2 = bigFromHex(pMinus1Over2Hex);
const BigInt q = bigFromHex("0x73eda753299d7d483339d80809a1d80553bda402fffe5bfeffffffff00000001");
// For G1 the effective cofactor is x + 1, with x as defined below.
const BigInt cofactorEFFG1 = bigFromHex("0xd201000000010001");
const BigInt cofactorEFFG2 = bigFromHex(cofactorEFFG2Hex);
// Magnitude only: the curve parameter is -x, so code that needs the signed value has to apply the
// sign itself.
const BigInt x = bigFromHex("0xd201000000010000");

namespace {

// The integer 1, not the field's one, which is r1. Multiplying by it divides by R = 2^384 and so
// takes a value out of Montgomery form: aR * 1 / R = a.
const fe plainOne = {{1, 0, 0, 0, 0, 0}};

// Limbs are stored least significant first, so the comparison starts at index 5. Equality counts
// as true because p itself must reduce to 0.
inline bool geModulus(const uint64_t t[6]) {
  for (int i = 5; i >= 0; --i) {
    if (t[i] != modulus.l[i]) return t[i] > modulus.l[i];
  }
  return true;
}

// On underflow the 128-bit difference wraps and its high half is all ones, so its low bit is the
// borrow. The last borrow is dropped, which add-style callers rely on only when t is at least p,
// and square also when a carry stands above t.
inline void subModulus(uint64_t t[6]) {
  uint64_t borrow = 0;
  for (int i = 0; i < 6; ++i) {
    u128 d = static_cast<u128>(t[i]) - modulus.l[i] - borrow;
    t[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
}

// The final carry is dropped on purpose. After a borrow t holds a - b + 2^384, and adding p wraps
// it round to a - b + p.
inline void addModulus(uint64_t t[6]) {
  uint64_t carry = 0;
  for (int i = 0; i < 6; ++i) {
    u128 s = static_cast<u128>(t[i]) + modulus.l[i] + carry;
    t[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
}

}  // namespace

// ---- fe methods ----

fe& fe::zero() {
  std::memset(l, 0, sizeof l);
  return *this;
}
fe& fe::one() { return set(r1); }
bool fe::isZero() const { return (l[0] | l[1] | l[2] | l[3] | l[4] | l[5]) == 0; }
// Comparing limbs is enough because reduced values have exactly one representation, and one is
// stored as r1 = 2^384 mod p.
bool fe::isOne() const { return equal(r1); }
bool fe::equal(const fe& o) const { return std::memcmp(l, o.l, sizeof l) == 0; }
int fe::cmp(const fe& o) const {
  for (int i = 5; i >= 0; --i) {
    if (l[i] > o.l[i]) return 1;
    if (l[i] < o.l[i]) return -1;
  }
  return 0;
}
bool fe::isValid() const { return cmp(modulus) == -1; }
// True when the ordinary value is even: 0 and p - 1 give true, 1 gives false. The stored integer
// is aR mod p, whose parity says nothing about a, so the conversion must come first.
bool fe::sign() const {
  fe t;
  fromMont(t, *this);
  return (t.l[0] & 1) == 0;
}
// Shifts right by one bit and puts the low bit of e in at the top. Going upwards lets each limb
// read its higher neighbour before that one is shifted.
void fe::div2(uint64_t e) {
  for (int i = 0; i < 5; ++i) l[i] = (l[i] >> 1) | (l[i + 1] << 63);
  l[5] = (l[5] >> 1) | (e << 63);
}
// Shifts left by one bit and returns the bit pushed out, which inverse needs to notice an overflow
// of r. The loop runs downwards so that l[i - 1] is still unshifted when read.
uint64_t fe::mul2() {
  const uint64_t out = l[5] >> 63;
  for (int i = 5; i > 0; --i) l[i] = (l[i] << 1) | (l[i - 1] >> 63);
  l[0] <<= 1;
  return out;
}
// Reads big-endian bytes into raw limbs, with bytes 40 to 47 of the buffer forming l[0]. It
// neither checks the range nor converts to Montgomery form; fromBytes does both.
fe& fe::setBytes(std::span<const uint8_t> in) {
  uint8_t buf[48] = {};
  if (in.size() >= 48) {
    std::memcpy(buf, in.data(), 48);
  } else {
    std::memcpy(buf + 48 - in.size(), in.data(), in.size());
  }
  for (int i = 0; i < 6; ++i) {
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = v << 8 | buf[40 - 8 * i + k];
    l[i] = v;
  }
  return *this;
}
std::array<uint8_t, 48> fe::bytes() const {
  std::array<uint8_t, 48> out{};
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < 8; ++k) out[40 - 8 * i + k] = static_cast<uint8_t>(l[i] >> (56 - 8 * k));
  }
  return out;
}

// ---- conversions and encoding ----

void toMont(fe& c, const fe& a) { mul(c, a, r2); }
void fromMont(fe& c, const fe& a) { mul(c, a, plainOne); }

qc::Result<fe> fromBytes(std::span<const uint8_t> in) {
  if (in.size() != 48) return qc::Error::Text("input string should be equal 48 bytes");
  fe e;
  e.setBytes(in);
  // The range check has to precede toMont, whose reduction would turn p + 1 into 1 and let two
  // encodings stand for one element.
  if (!e.isValid()) return qc::Error::Text("must be less than modulus");
  toMont(e, e);
  return e;
}

std::array<uint8_t, 48> toBytes(const fe& e) {
  fe t;
  fromMont(t, e);
  return t.bytes();
}

// ---- additive operations ----

void add(fe& c, const fe& a, const fe& b) {
  uint64_t t[6];
  uint64_t carry = 0;
  for (int i = 0; i < 6; ++i) {
    u128 s = static_cast<u128>(a.l[i]) + b.l[i] + carry;
    t[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  // With both inputs below p the sum is below 2p, which is under 2^382. No carry leaves the top
  // limb, and one subtraction is enough.
  if (geModulus(t)) subModulus(t);
  std::memcpy(c.l, t, sizeof t);
}
void addAssign(fe& a, const fe& b) { add(a, a, b); }

// No reduction, and a carry out of the top limb is lost. The caller has to know that the sum stays
// below 2^384 and to bring it back below p if needed.
void ladd(fe& c, const fe& a, const fe& b) {
  uint64_t carry = 0;
  for (int i = 0; i < 6; ++i) {
    u128 s = static_cast<u128>(a.l[i]) + b.l[i] + carry;
    c.l[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
}
void laddAssign(fe& a, const fe& b) { ladd(a, a, b); }

void double_(fe& c, const fe& a) {
  uint64_t t[6];
  t[0] = a.l[0] << 1;
  for (int i = 1; i < 6; ++i) t[i] = (a.l[i] << 1) | (a.l[i - 1] >> 63);
  if (geModulus(t)) subModulus(t);
  std::memcpy(c.l, t, sizeof t);
}
void doubleAssign(fe& a) { double_(a, a); }

// Like double_ but unreduced: an input below p gives a result below 2p, which other functions here
// do not accept as a canonical element.
void ldouble(fe& c, const fe& a) {
  uint64_t t[6];
  t[0] = a.l[0] << 1;
  for (int i = 1; i < 6; ++i) t[i] = (a.l[i] << 1) | (a.l[i - 1] >> 63);
  std::memcpy(c.l, t, sizeof t);
}

void sub(fe& c, const fe& a, const fe& b) {
  uint64_t t[6];
  uint64_t borrow = 0;
  for (int i = 0; i < 6; ++i) {
    u128 d = static_cast<u128>(a.l[i]) - b.l[i] - borrow;
    t[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  // For 0 - 1 the limbs wrap to 2^384 - 1 with a borrow, and adding p leaves p - 1.
  if (borrow) addModulus(t);
  std::memcpy(c.l, t, sizeof t);
}
void subAssign(fe& a, const fe& b) { sub(a, a, b); }

// Subtracts without correcting a borrow. The caller ensures a >= b, or that a lost a bit at 2^384
// which the wraparound restores.
void lsubAssign(fe& a, const fe& b) {
  uint64_t borrow = 0;
  for (int i = 0; i < 6; ++i) {
    u128 d = static_cast<u128>(a.l[i]) - b.l[i] - borrow;
    a.l[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
}

void neg(fe& c, const fe& a) {
  // Without this case p - 0 would store p, a second form of zero that isZero and equal do not
  // recognise.
  if (a.isZero()) {
    c.zero();
    return;
  }
  uint64_t t[6];
  uint64_t borrow = 0;
  for (int i = 0; i < 6; ++i) {
    u128 d = static_cast<u128>(modulus.l[i]) - a.l[i] - borrow;
    t[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  std::memcpy(c.l, t, sizeof t);
}

// ---- Montgomery multiplication ----

// Coarsely integrated operand scanning. The top limb of p is below 2^63 - 1,
// so each pass fits in six limbs without a carry word between passes.
void mul(fe& c, const fe& a, const fe& b) {
  // Computes a * b / R mod p, so stored operands aR and bR give abR, again in Montgomery form.
  // Nothing is written to c before the end, so c may be the same object as a or b.
  const uint64_t* p = modulus.l;
  uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5 = 0;
// One pass computes (t + A * b + m * p) / 2^64. Because negModulusInverse is -1/p mod 2^64, m
// makes the lowest limb of the sum zero; it is discarded, and each remaining limb moves down one
// place, which is the division.
#define BLS_PASS(ai)                                                           \
  do {                                                                         \
    const uint64_t A = (ai);                                                   \
    u128 s = static_cast<u128>(A) * b.l[0] + t0;                               \
    const uint64_t u0 = static_cast<uint64_t>(s);                              \
    uint64_t C = static_cast<uint64_t>(s >> 64);                               \
    s = static_cast<u128>(A) * b.l[1] + t1 + C;                                \
    const uint64_t u1 = static_cast<uint64_t>(s);                              \
    C = static_cast<uint64_t>(s >> 64);                                        \
    s = static_cast<u128>(A) * b.l[2] + t2 + C;                                \
    const uint64_t u2 = static_cast<uint64_t>(s);                              \
    C = static_cast<uint64_t>(s >> 64);                                        \
    s = static_cast<u128>(A) * b.l[3] + t3 + C;                                \
    const uint64_t u3 = static_cast<uint64_t>(s);                              \
    C = static_cast<uint64_t>(s >> 64);                                        \
    s = static_cast<u128>(A) * b.l[4] + t4 + C;                                \
    const uint64_t u4 = static_cast<uint64_t>(s);                              \
    C = static_cast<uint64_t>(s >> 64);                                        \
    s = static_cast<u128>(A) * b.l[5] + t5 + C;                                \
    const uint64_t u5 = static_cast<uint64_t>(s);                              \
    const uint64_t top = static_cast<uint64_t>(s >> 64);                       \
    const uint64_t m = u0 * negModulusInverse;                                 \
    s = static_cast<u128>(m) * p[0] + u0;                                      \
    C = static_cast<uint64_t>(s >> 64);                                        \
    s = static_cast<u128>(m) * p[1] + u1 + C;                                  \
    t0 = static_cast<uint64_t>(s);                                             \
    C = static_cast<uint64_t>(s >> 64);                                        \
    s = static_cast<u128>(m) * p[2] + u2 + C;                                  \
    t1 = static_cast<uint64_t>(s);                                             \
    C = static_cast<uint64_t>(s >> 64);                                        \
    s = static_cast<u128>(m) * p[3] + u3 + C;                                  \
    t2 = static_cast<uint64_t>(s);                                             \
    C = static_cast<uint64_t>(s >> 64);                                        \
    s = static_cast<u128>(m) * p[4] + u4 + C;                                  \
    t3 = static_cast<uint64_t>(s);                                             \
    C = static_cast<uint64_t>(s >> 64);                                        \
    s = static_cast<u128>(m) * p[5] + u5 + C;                                  \
    t4 = static_cast<uint64_t>(s);                                             \
    C = static_cast<uint64_t>(s >> 64);                                        \
    t5 = top + C;                                                              \
  } while (0)
  const uint64_t a0 = a.l[0], a1 = a.l[1], a2 = a.l[2], a3 = a.l[3], a4 = a.l[4], a5 = a.l[5];
  BLS_PASS(a0);
  BLS_PASS(a1);
  BLS_PASS(a2);
  BLS_PASS(a3);
  BLS_PASS(a4);
  BLS_PASS(a5);
#undef BLS_PASS
  uint64_t t[6] = {t0, t1, t2, t3, t4, t5};
  // For reduced inputs the result is below (p * p + R * p) / R, hence below 2p, so a single
  // subtraction makes it canonical.
  if (geModulus(t)) subModulus(t);
  std::memcpy(c.l, t, sizeof t);
}

// The product a*a formed with each cross product once, then the same six
// reduction passes as mul.
void square(fe& c, const fe& a) {
  uint64_t w[12] = {};
  // Cross products a_i a_j, i < j.
  for (int i = 0; i < 5; ++i) {
    uint64_t carry = 0;
    for (int j = i + 1; j < 6; ++j) {
      u128 s = static_cast<u128>(a.l[i]) * a.l[j] + w[i + j] + carry;
      w[i + j] = static_cast<uint64_t>(s);
      carry = static_cast<uint64_t>(s >> 64);
    }
    // Slot i + 6 is still untouched here, since the previous row ended at i + 5, so plain
    // assignment loses nothing.
    w[i + 6] = carry;
  }
  // Double them.
  w[11] = w[10] >> 63;
  // Runs from high to low so that w[k - 1] still has its undoubled top bit when it is read.
  for (int k = 10; k > 0; --k) w[k] = (w[k] << 1) | (w[k - 1] >> 63);
  w[0] <<= 1;
  // Add the squares a_i^2.
  uint64_t carry = 0;
  for (int i = 0; i < 6; ++i) {
    u128 sq = static_cast<u128>(a.l[i]) * a.l[i];
    u128 s = static_cast<u128>(w[2 * i]) + static_cast<uint64_t>(sq) + carry;
    w[2 * i] = static_cast<uint64_t>(s);
    s = static_cast<u128>(w[2 * i + 1]) + static_cast<uint64_t>(sq >> 64) + static_cast<uint64_t>(s >> 64);
    w[2 * i + 1] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  // Montgomery reduction, one limb per pass.
  const uint64_t* p = modulus.l;
  // Carry out of w[i + 6]. It belongs to w[i + 7], which is exactly the limb the next pass
  // finishes with, so it is kept until then.
  uint64_t hiCarry = 0;
  for (int i = 0; i < 6; ++i) {
    const uint64_t m = w[i] * negModulusInverse;
    uint64_t C = 0;
    for (int j = 0; j < 6; ++j) {
      u128 s = static_cast<u128>(m) * p[j] + w[i + j] + C;
      w[i + j] = static_cast<uint64_t>(s);
      C = static_cast<uint64_t>(s >> 64);
    }
    u128 s = static_cast<u128>(w[i + 6]) + C + hiCarry;
    w[i + 6] = static_cast<uint64_t>(s);
    hiCarry = static_cast<uint64_t>(s >> 64);
  }
  uint64_t t[6] = {w[6], w[7], w[8], w[9], w[10], w[11]};
  if (hiCarry || geModulus(t)) subModulus(t);
  std::memcpy(c.l, t, sizeof t);
}

// Square and multiply from the top bit down. The loop starts one position above the highest bit,
// where it only squares one. An exponent of 0 returns one, even for a = 0. The base is copied, so
// c may alias a.
void exp(fe& c, const fe& a, const BigInt& e) {
  fe base = a;
  fe y = r1;
  for (long i = static_cast<long>(mpz_sizeinbase(e.get_mpz_t(), 2)); i >= 0; --i) {
    mul(y, y, y);
    if (mpz_tstbit(e.get_mpz_t(), static_cast<mp_bitcnt_t>(i))) mul(y, y, base);
  }
  c = y;
}

// Kaliski's almost Montgomery inverse on the stored integer a*R.
void inverse(fe& inv, const fe& e) {
  // Zero has no inverse and is mapped to zero without an error, so callers that must tell the
  // cases apart test the input.
  if (e.isZero()) {
    inv.zero();
    return;
  }
  fe u = modulus, v = e, s = plainOne, r{};
  int k = 0;
  uint64_t o = 0;
  bool done = false;
  // Each pass halves u or v, and k counts the passes. At the end r is -(aR)^-1 * 2^k modulo p,
  // where aR is the stored input.
  for (int pass = 0; pass < 768; ++pass) {
    if (v.isZero()) {
      done = true;
      break;
    }
    if (u.isEven()) {
      u.div2(0);
      s.mul2();
    } else if (v.isEven()) {
      v.div2(0);
      o += r.mul2();
    } else if (u.cmp(v) == 1) {
      lsubAssign(u, v);
      u.div2(0);
      laddAssign(r, s);
      s.mul2();
    } else {
      lsubAssign(v, u);
      v.div2(0);
      laddAssign(s, r);
      o += r.mul2();
    }
    ++k;
  }
  if (!done && v.isZero()) done = true;
  if (!done || k < 381 || k > 381 + 384) {
    inv.zero();
    return;
  }
  // r can end up to 2p, so one subtraction of p brings it into range. A bit shifted out into o
  // calls for the same subtraction, whose wraparound cancels the lost 2^384.
  if (o != 0 || r.cmp(modulus) != -1) lsubAssign(r, modulus);
  u = modulus;
  lsubAssign(u, r);
  // p - r equals a^-1 * 2^(k - 384), while Montgomery form needs a^-1 * 2^384, so 768 - k
  // doublings remain. With k = 500 that is 268, as 116 + 268 = 384.
  for (int i = k; i < 768; ++i) double_(u, u);
  inv = u;
}

bool sqrt(fe& c, const fe& a) {
  // Saved first because c may alias a and exp overwrites it.
  const fe w = a;
  exp(c, a, pPlus1Over4);
  fe t;
  square(t, c);
  // As p = 3 mod 4, the square of a^((p+1)/4) is a or -a. For a non-residue it is -a and the
  // result is false, but c has been overwritten all the same.
  return t.equal(w);
}

bool isQuadraticNonResidue(const fe& elem) {
  fe t;
  exp(t, elem, pMinus1Over2);
  // Euler's criterion: nonzero squares give 1, non-squares give p - 1. Zero gives 0 and is
  // therefore reported as a non-residue, although sqrt accepts it.
  return !t.isOne();
}

}  // namespace qc::vmengine::evmengine::evm::crypto::bls12381
