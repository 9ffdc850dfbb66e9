#include "crypto/ecschnorr/ecmultsum.h"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "crypto/bigint.h"

namespace qc::crypto::ecschnorr {
namespace {

__extension__ typedef unsigned __int128 u128;

// ---- the field GF(p), p = 2^256 − 2^32 − 977 ----
// Limb i weighs 2^(52·i); limbs 0–3 hold 52 bits, limb 4 48. Products,
// squares and differences are weakly reduced: limbs 1–3 below 2^52 + 2^43,
// limb 4 below 2^48 + 2^38, limb 0 below 2^52 + 2^46. Sums and small multiples
// are not carried: a factor of a product or square may be a sum of at most 3
// weakly reduced values (the column sums stay below 2^112), a subtrahend
// one of at most 15 (16·p exceeds each of its limbs).
constexpr uint64_t kM52 = 0xFFFFFFFFFFFFFULL, kM48 = 0xFFFFFFFFFFFFULL;
constexpr uint64_t kC = 0x1000003D1ULL;   // 2^256 mod p
constexpr uint64_t kR = 0x1000003D10ULL;  // 2^260 mod p
constexpr uint64_t kP0 = 0xFFFFEFFFFFC2FULL;

#define QC_FE_INLINE inline __attribute__((always_inline))

struct Fe {
  uint64_t n[5];
};

QC_FE_INLINE void feCarry(uint64_t* t) {
  t[1] += t[0] >> 52;
  t[0] &= kM52;
  t[2] += t[1] >> 52;
  t[1] &= kM52;
  t[3] += t[2] >> 52;
  t[2] &= kM52;
  t[4] += t[3] >> 52;
  t[3] &= kM52;
  t[0] += (t[4] >> 48) * kC;
  t[4] &= kM48;
}

// a − b through a + 16p − b.
QC_FE_INLINE Fe feSub(const Fe& a, const Fe& b) {
  Fe r;
  r.n[0] = a.n[0] + 16 * kP0 - b.n[0];
  for (int i = 1; i < 4; ++i) r.n[i] = a.n[i] + 16 * kM52 - b.n[i];
  r.n[4] = a.n[4] + 16 * kM48 - b.n[4];
  feCarry(r.n);
  return r;
}

inline Fe feNeg(const Fe& a) { return feSub(Fe{{0, 0, 0, 0, 0}}, a); }

QC_FE_INLINE Fe feMulSmall(const Fe& a, uint64_t k) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.n[i] = a.n[i] * k;
  return r;
}

// Products and squares fold the upper columns in as they go (2^260 ≡ kR),
// with two 128-bit accumulators: d runs over columns 3–8, c over 0–4. The
// highest columns fold into columns 3 and 4 first (the 64-bit halves of
// column 8 by kR and kR·2^12), then every higher column into its lower one
// while c runs up; the 4 bits above 2^256 in column 4 go into column 0 with
// column 5 (by kR/16 = 2^256 mod p). With factors as stated above no
// accumulator exceeds 2^111; the result's limbs 0–3 hold 52 bits, limb 4
// below 2^48 + 2^38.
template <int K>
using Column = std::integral_constant<int, K>;

// The reduced limbs of a product whose column K (weight 2^(52·K)) is
// col(Column<K>{}).
template <class Col>
QC_FE_INLINE Fe feFold(const Col& col) {
  Fe r;
  u128 d = col(Column<3>{});
  u128 c = col(Column<8>{});
  d += u128(kR) * static_cast<uint64_t>(c);
  c >>= 64;
  const uint64_t t3 = static_cast<uint64_t>(d) & kM52;
  d >>= 52;
  d += col(Column<4>{});
  d += u128(kR << 12) * static_cast<uint64_t>(c);
  uint64_t t4 = static_cast<uint64_t>(d) & kM52;
  d >>= 52;
  const uint64_t tx = t4 >> 48;
  t4 &= kM48;
  c = col(Column<0>{});
  d += col(Column<5>{});
  const uint64_t u0 = ((static_cast<uint64_t>(d) & kM52) << 4) | tx;
  d >>= 52;
  c += u128(u0) * (kR >> 4);
  r.n[0] = static_cast<uint64_t>(c) & kM52;
  c >>= 52;
  c += col(Column<1>{});
  d += col(Column<6>{});
  c += u128(static_cast<uint64_t>(d) & kM52) * kR;
  d >>= 52;
  r.n[1] = static_cast<uint64_t>(c) & kM52;
  c >>= 52;
  c += col(Column<2>{});
  d += col(Column<7>{});
  c += u128(kR) * static_cast<uint64_t>(d);
  d >>= 64;
  r.n[2] = static_cast<uint64_t>(c) & kM52;
  c >>= 52;
  c += u128(kR << 12) * static_cast<uint64_t>(d) + t3;
  r.n[3] = static_cast<uint64_t>(c) & kM52;
  c >>= 52;
  r.n[4] = static_cast<uint64_t>(c) + t4;
  return r;
}

QC_FE_INLINE Fe feMul(const Fe& a, const Fe& b) {
  const uint64_t a0 = a.n[0], a1 = a.n[1], a2 = a.n[2], a3 = a.n[3], a4 = a.n[4];
  const uint64_t b0 = b.n[0], b1 = b.n[1], b2 = b.n[2], b3 = b.n[3], b4 = b.n[4];
  return feFold([&](auto k) __attribute__((always_inline)) -> u128 {
    constexpr int K = decltype(k)::value;
    if constexpr (K == 0) return u128(a0) * b0;
    else if constexpr (K == 1) return u128(a0) * b1 + u128(a1) * b0;
    else if constexpr (K == 2) return u128(a0) * b2 + u128(a1) * b1 + u128(a2) * b0;
    else if constexpr (K == 3) return u128(a0) * b3 + u128(a1) * b2 + u128(a2) * b1 + u128(a3) * b0;
    else if constexpr (K == 4) return u128(a0) * b4 + u128(a1) * b3 + u128(a2) * b2 + u128(a3) * b1 + u128(a4) * b0;
    else if constexpr (K == 5) return u128(a1) * b4 + u128(a2) * b3 + u128(a3) * b2 + u128(a4) * b1;
    else if constexpr (K == 6) return u128(a2) * b4 + u128(a3) * b3 + u128(a4) * b2;
    else if constexpr (K == 7) return u128(a3) * b4 + u128(a4) * b3;
    else return u128(a4) * b4;
  });
}

// The product's columns with the cross terms doubled.
QC_FE_INLINE Fe feSqr(const Fe& a) {
  const uint64_t a0 = a.n[0], a1 = a.n[1], a2 = a.n[2], a3 = a.n[3], a4 = a.n[4];
  return feFold([&](auto k) __attribute__((always_inline)) -> u128 {
    constexpr int K = decltype(k)::value;
    if constexpr (K == 0) return u128(a0) * a0;
    else if constexpr (K == 1) return u128(a0 * 2) * a1;
    else if constexpr (K == 2) return u128(a0 * 2) * a2 + u128(a1) * a1;
    else if constexpr (K == 3) return u128(a0 * 2) * a3 + u128(a1 * 2) * a2;
    else if constexpr (K == 4) return u128(a0 * 2) * a4 + u128(a1 * 2) * a3 + u128(a2) * a2;
    else if constexpr (K == 5) return u128(a1 * 2) * a4 + u128(a2 * 2) * a3;
    else if constexpr (K == 6) return u128(a2 * 2) * a4 + u128(a3) * a3;
    else if constexpr (K == 7) return u128(a3 * 2) * a4;
    else return u128(a4) * a4;
  });
}

// The canonical limbs: the residue below p, each limb within its width.
// Carries limbs 0–3 into their successors (limb 4 keeps what reaches it).
inline void feCarryUp(uint64_t* t) {
  for (int i = 0; i < 4; ++i) {
    t[i + 1] += t[i] >> 52;
    t[i] &= kM52;
  }
}

// a with one carry pass and limbs 0–3 within 52 bits: a value below
// 2^256 + 2^47, so below 2p.
inline void feCarryTight(uint64_t* t, const Fe& a) {
  for (int i = 0; i < 5; ++i) t[i] = a.n[i];
  feCarry(t);
  feCarryUp(t);
}

Fe feNormalize(const Fe& a) {
  uint64_t t[5];
  feCarryTight(t, a);
  // Subtract p once when the value reaches it.
  const uint64_t x = (t[4] >> 48) | ((t[4] == kM48) & ((t[1] & t[2] & t[3]) == kM52) & (t[0] >= kP0));
  t[0] += x * kC;
  feCarryUp(t);
  t[4] &= kM48;
  return Fe{{t[0], t[1], t[2], t[3], t[4]}};
}

// Whether a is 0 mod p: below 2p after feCarryTight, so 0 or p.
bool feIsZero(const Fe& a) {
  uint64_t t[5];
  feCarryTight(t, a);
  if ((t[0] | t[1] | t[2] | t[3] | t[4]) == 0) return true;
  return t[0] == kP0 && (t[1] & t[2] & t[3]) == kM52 && t[4] == kM48;
}

Fe feFromBytes(const uint8_t* b) {
  uint64_t w[4];
  for (int i = 0; i < 4; ++i) {
    uint64_t v = 0;
    for (int j = 0; j < 8; ++j) v = (v << 8) | b[(3 - i) * 8 + j];
    w[i] = v;
  }
  return Fe{{w[0] & kM52, ((w[0] >> 52) | (w[1] << 12)) & kM52, ((w[1] >> 40) | (w[2] << 24)) & kM52,
             ((w[2] >> 28) | (w[3] << 36)) & kM52, w[3] >> 16}};
}

void feToBytes(uint8_t* out, const Fe& a) {
  const Fe n = feNormalize(a);
  const uint64_t w[4] = {n.n[0] | (n.n[1] << 52), (n.n[1] >> 12) | (n.n[2] << 40), (n.n[2] >> 24) | (n.n[3] << 28),
                         (n.n[3] >> 36) | (n.n[4] << 16)};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) out[(3 - i) * 8 + j] = static_cast<uint8_t>(w[i] >> (56 - 8 * j));
}

// 1/a for a nonzero a by GMP's extended Euclid (variable time: the data is
// public), a fraction of the cost of a^(p − 2).
Fe feInv(const Fe& a) {
  static const BigInt p("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F", 16);
  uint8_t b[32];
  feToBytes(b, a);
  const BigInt v = BigFromBytes(std::span<const uint8_t>(b, 32));
  BigInt r;
  mpz_invert(r.get_mpz_t(), v.get_mpz_t(), p.get_mpz_t());
  BigPutFixed(r, std::span<uint8_t>(b, 32));
  return feFromBytes(b);
}

// ---- points on y² = x³ + 7 ----
struct Ge {
  Fe x, y;
};
struct Gej {
  Fe x, y, z;
  bool inf = true;
};

Gej toJacobian(const Ge& a) { return Gej{a.x, a.y, Fe{{1, 0, 0, 0, 0}}, false}; }

// 2a (a = 0 curve: dbl-2009-l, with D = 2((X + B)² − A − C) taken as 4·X·B,
// a product for a square and two subtractions).
QC_FE_INLINE Gej gejDouble(const Gej& a) {
  if (a.inf) return a;
  const Fe A = feSqr(a.x), B = feSqr(a.y), C = feSqr(B);
  const Fe D = feMulSmall(feMul(a.x, B), 4);
  const Fe E = feMulSmall(A, 3);
  const Fe F = feSqr(E);
  Gej r;
  r.inf = false;
  r.x = feSub(F, feMulSmall(D, 2));
  r.y = feSub(feMul(E, feSub(D, r.x)), feMulSmall(C, 8));
  r.z = feMulSmall(feMul(a.y, a.z), 2);
  return r;
}

// The common end of both additions: u1, s1 of a and u2, s2 of b, z1·z2 as z.
// With zr given, it receives the factor h by which z grew (z·h is the new
// Z), and a sum that meets a double or an inverse gives infinity instead.
QC_FE_INLINE Gej gejAddEnd(const Gej& a, const Fe& u1, const Fe& s1, const Fe& u2, const Fe& s2, const Fe& z,
              Fe* zr = nullptr) {
  const Fe h = feSub(u2, u1), rr = feSub(s2, s1);
  if (feIsZero(h)) {
    if (feIsZero(rr) && !zr) return gejDouble(a);
    return Gej{};  // a + (−a)
  }
  const Fe hh = feSqr(h), hhh = feMul(h, hh), v = feMul(u1, hh);
  Gej r;
  r.inf = false;
  r.x = feSub(feSub(feSqr(rr), hhh), feMulSmall(v, 2));
  r.y = feSub(feMul(rr, feSub(v, r.x)), feMul(s1, hhh));
  r.z = feMul(z, h);
  if (zr) *zr = h;
  return r;
}

Gej gejAdd(const Gej& a, const Gej& b) {
  if (a.inf) return b;
  if (b.inf) return a;
  const Fe z1z1 = feSqr(a.z), z2z2 = feSqr(b.z);
  const Fe u1 = feMul(a.x, z2z2), u2 = feMul(b.x, z1z1);
  const Fe s1 = feMul(feMul(a.y, b.z), z2z2), s2 = feMul(feMul(b.y, a.z), z1z1);
  return gejAddEnd(a, u1, s1, u2, s2, feMul(a.z, b.z));
}

QC_FE_INLINE Gej gejAddAffine(const Gej& a, const Ge& b, Fe* zr = nullptr) {
  if (a.inf) return toJacobian(b);
  const Fe z1z1 = feSqr(a.z);
  const Fe u2 = feMul(b.x, z1z1), s2 = feMul(feMul(b.y, a.z), z1z1);
  return gejAddEnd(a, a.x, a.y, u2, s2, a.z, zr);
}

// ---- scalars and windows ----
const BigInt& groupOrder() {
  static const BigInt n("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141", 16);
  return n;
}
const Fe& beta() {
  static const Fe b = [] {
    const uint8_t bytes[32] = {0x7a, 0xe9, 0x6a, 0x2b, 0x65, 0x7c, 0x07, 0x10, 0x6e, 0x64, 0x47,
                               0x9e, 0xac, 0x34, 0x34, 0xe9, 0x9c, 0xf0, 0x49, 0x75, 0x12, 0xf5,
                               0x89, 0x95, 0xc1, 0x39, 0x6c, 0x28, 0x71, 0x95, 0x01, 0xee};
    return feFromBytes(bytes);
  }();
  return b;
}

// Signed odd digits of |k| in windows of w bits, least significant first;
// the number of digits.
int wnaf(int16_t* out, int cap, const BigInt& k, int w) {
  uint64_t v[4] = {0, 0, 0, 0};  // |k| < 2^256, little-endian words
  size_t count = 0;
  mpz_export(v, &count, -1, sizeof(uint64_t), 0, 0, k.get_mpz_t());
  int len = 0;
  const int64_t full = int64_t(1) << w, half = full >> 1;
  auto isZero = [&] { return (v[0] | v[1] | v[2] | v[3]) == 0; };
  while (!isZero() && len < cap) {
    int64_t d = 0;
    if (v[0] & 1) {
      d = static_cast<int64_t>(v[0] & static_cast<uint64_t>(full - 1));
      if (d >= half) d -= full;
      // v −= d
      if (d > 0) {
        const uint64_t old = v[0];
        v[0] -= static_cast<uint64_t>(d);
        if (v[0] > old)
          for (int i = 1; i < 4 && v[i]-- == 0; ++i) {
          }
      } else {
        const uint64_t old = v[0];
        v[0] += static_cast<uint64_t>(-d);
        if (v[0] < old)
          for (int i = 1; i < 4 && ++v[i] == 0; ++i) {
          }
      }
    }
    out[len++] = static_cast<int16_t>(d);
    v[0] = (v[0] >> 1) | (v[1] << 63);
    v[1] = (v[1] >> 1) | (v[2] << 63);
    v[2] = (v[2] >> 1) | (v[3] << 63);
    v[3] >>= 1;
  }
  return len;
}

// k ≡ k1 + k2·λ (mod n) with |k1|, |k2| near 2^128, from the short lattice
// basis (a1, b1), (a2, b2) of the endomorphism.
void splitScalar(const BigInt& k, BigInt& k1, BigInt& k2) {
  static const BigInt a1("3086d221a7d46bcde86c90e49284eb15", 16), minusB1("e4437ed6010e88286f547fa90abfe4c3", 16),
      a2("114ca50f7a8e2f3f657c1108d9d44cfd8", 16);
  const BigInt& n = groupOrder();
  const BigInt& b2 = a1;
  const BigInt halfN = n >> 1;
  BigInt c1 = (b2 * k + halfN) / n;
  BigInt c2 = (minusB1 * k + halfN) / n;
  k1 = k - c1 * a1 - c2 * a2;
  k2 = c1 * minusB1 - c2 * b2;
}

constexpr int kVarWindow = 5;  // 8 odd multiples per variable point
constexpr int kGenWindow = 12;  // 1024 for the generator (its image by (β·X, Y) on the fly)
constexpr int kMaxDigits = 258;

struct GenTables {
  Ge g[1 << (kGenWindow - 2)];
};

constexpr int kSplitShift = 64;

// The odd multiples of G (shift 0) or of 2^64·G (shift 64) in affine form.
GenTables makeGenTables(int shift) {
  static const uint8_t gx[32] = {0x79, 0xBE, 0x66, 0x7E, 0xF9, 0xDC, 0xBB, 0xAC, 0x55, 0xA0, 0x62,
                                   0x95, 0xCE, 0x87, 0x0B, 0x07, 0x02, 0x9B, 0xFC, 0xDB, 0x2D, 0xCE,
                                   0x28, 0xD9, 0x59, 0xF2, 0x81, 0x5B, 0x16, 0xF8, 0x17, 0x98};
    static const uint8_t gy[32] = {0x48, 0x3A, 0xDA, 0x77, 0x26, 0xA3, 0xC4, 0x65, 0x5D, 0xA4, 0xFB,
                                   0xFC, 0x0E, 0x11, 0x08, 0xA8, 0xFD, 0x17, 0xB4, 0x48, 0xA6, 0x85,
                                   0x54, 0x19, 0x9C, 0x47, 0xD0, 0x8F, 0xFB, 0x10, 0xD4, 0xB8};
    GenTables out;
    Gej base = toJacobian(Ge{feFromBytes(gx), feFromBytes(gy)});
    for (int i = 0; i < shift; ++i) base = gejDouble(base);
    const Gej G2 = gejDouble(base);
    Gej cur = base;
    for (int i = 0; i < (1 << (kGenWindow - 2)); ++i) {
      const Fe zi = feInv(cur.z), zi2 = feSqr(zi);
      out.g[i] = Ge{feNormalize(feMul(cur.x, zi2)), feNormalize(feMul(cur.y, feMul(zi2, zi)))};
      cur = gejAdd(cur, G2);
    }
    return out;
}

const GenTables& genTables() {
  static const GenTables t = makeGenTables(0);
  return t;
}
const GenTables& genTables64() {
  static const GenTables t = makeGenTables(kSplitShift);
  return t;
}

// One window stream: digits over a table of odd multiples in affine form
// (on the curve of the sum's common Z, see sumJacobian), with the sign of
// every digit flipped when negate is set; the generator's tables are scaled
// to that curve digit by digit (scaled set).
struct Stream {
  int16_t digits[kMaxDigits];
  int len = 0;
  bool negate = false;
  bool scaled = false;
  bool image = false;  // the entries' image (β·X, Y)
  const Ge* aff = nullptr;
};

// The square and cube of the common Z, by which the generator's entries go
// over to the sum's curve.
struct Scale {
  Fe z2, z3, z2beta;
};

QC_FE_INLINE void addDigit(Gej& acc, const Stream& s, int i, const Scale& sc) {
  int d = s.digits[i];
  if (!d) return;
  if (s.negate) d = -d;
  const int idx = (d > 0 ? d : -d) / 2;
  Ge e = s.aff[idx];
  if (s.scaled) e = Ge{feMul(e.x, s.image ? sc.z2beta : sc.z2), feMul(e.y, sc.z3)};
  else if (s.image) e.x = feMul(e.x, beta());
  if (d < 0) e.y = feNeg(e.y);
  acc = gejAddAffine(acc, e);
}

// Digits of k (or of its two halves) into streams; false for k at or above n.
bool scalarStreams(const uint8_t* k32, bool negate, std::vector<Stream>& streams) {
  const BigInt k = BigFromBytes(std::span<const uint8_t>(k32, 32));
  if (k >= groupOrder()) return false;
  if (mpz_sizeinbase(k.get_mpz_t(), 2) <= 128) {
    Stream& s = streams.emplace_back();
    s.len = wnaf(s.digits, kMaxDigits, k, kVarWindow);
    s.negate = negate;
    return true;
  }
  BigInt k1, k2;
  splitScalar(k, k1, k2);
  for (const BigInt* part : {&k1, &k2}) {
    Stream& s = streams.emplace_back();
    s.len = wnaf(s.digits, kMaxDigits, abs(*part), kVarWindow);
    s.negate = negate != (sgn(*part) < 0);
  }
  return true;
}

constexpr int kVarTable = 1 << (kVarWindow - 2);

// The odd multiples P, 3P, …, 15P of an affine P, all with one Z (*zg):
// t[i] holds the X and Y of the (2i+1)-th multiple at that Z. Built on the
// isomorphic curve on which 2P is affine (scaled by 2P's Z), by additions
// of an affine point whose Z ratios bring every entry to the last one's Z.
// False where an addition meets a double or an inverse (no point of
// secp256k1's prime order group does).
bool oddMultiplesGlobalZ(Ge* t, const Ge& p, Fe* zg) {
  const Gej d = gejDouble(toJacobian(p));
  const Fe dz2 = feSqr(d.z), dz3 = feMul(dz2, d.z);
  const Ge dIso{d.x, d.y};
  Gej mult[kVarTable];
  Fe zr[kVarTable];
  mult[0] = Gej{feMul(p.x, dz2), feMul(p.y, dz3), Fe{{1, 0, 0, 0, 0}}, false};
  for (int i = 1; i < kVarTable; ++i) {
    mult[i] = gejAddAffine(mult[i - 1], dIso, &zr[i]);
    if (mult[i].inf) return false;
  }
  t[kVarTable - 1] = Ge{mult[kVarTable - 1].x, mult[kVarTable - 1].y};
  Fe ratio = zr[kVarTable - 1];  // the last Z over entry i's
  for (int i = kVarTable - 2; i >= 0; --i) {
    const Fe r2 = feSqr(ratio), r3 = feMul(r2, ratio);
    t[i] = Ge{feMul(mult[i].x, r2), feMul(mult[i].y, r3)};
    if (i) ratio = feMul(ratio, zr[i]);
  }
  *zg = feMul(d.z, mult[kVarTable - 1].z);
  return true;
}

// Two doublings at once, of finite points: independent chains of field
// operations in one block, for the processor to overlap.
QC_FE_INLINE void gejDoubleTwo(Gej& p, Gej& q) {
  const Fe A0 = feSqr(p.x), A1 = feSqr(q.x);
  const Fe B0 = feSqr(p.y), B1 = feSqr(q.y);
  const Fe C0 = feSqr(B0), C1 = feSqr(B1);
  const Fe D0 = feMulSmall(feMul(p.x, B0), 4), D1 = feMulSmall(feMul(q.x, B1), 4);
  const Fe E0 = feMulSmall(A0, 3), E1 = feMulSmall(A1, 3);
  const Fe F0 = feSqr(E0), F1 = feSqr(E1);
  const Fe z0 = feMulSmall(feMul(p.y, p.z), 2), z1 = feMulSmall(feMul(q.y, q.z), 2);
  p.x = feSub(F0, feMulSmall(D0, 2));
  q.x = feSub(F1, feMulSmall(D1, 2));
  p.y = feSub(feMul(E0, feSub(D0, p.x)), feMulSmall(C0, 8));
  q.y = feSub(feMul(E1, feSub(D1, q.x)), feMulSmall(C1, 8));
  p.z = z0;
  q.z = z1;
}

// What one sum's chain needs: its window streams over tables of odd
// multiples, and the common Z of the variable points' tables.
struct SumPlan {
  std::vector<Stream> streams;
  std::vector<Ge> tables;
  Fe zc{{1, 0, 0, 0, 0}};
  Scale sc;
  int top = 0;
};

// The variable points' tables are brought to one Z, the product zc of their
// own: their entries, and the generator's scaled by zc, are then affine
// points of the isomorphic curve that zc defines, so every addition is a
// mixed one; the result's Z is multiplied by zc at the end to return to the
// curve.
bool planSum(const EcSum& sum, SumPlan* plan) {
  const size_t nTerms = sum.terms.size();
  std::vector<Stream>& streams = plan->streams;
  streams.reserve(2 + 2 * nTerms);
  // Tables: per term its odd multiples and, when split, their images (β·X, Y).
  std::vector<Ge>& tables = plan->tables;
  tables.resize(nTerms * 2 * kVarTable);
  std::vector<Fe> zg(nTerms);
  if (sum.g) {
    const GenTables& gt = genTables();
    const BigInt g = BigFromBytes(std::span<const uint8_t>(sum.g, 32));
    if (g >= groupOrder()) return false;
    BigInt g1, g2;
    splitScalar(g, g1, g2);
    const BigInt* parts[2] = {&g1, &g2};
    for (int j = 0; j < 2; ++j) {
      Stream& s = streams.emplace_back();
      s.len = wnaf(s.digits, kMaxDigits, abs(*parts[j]), kGenWindow);
      s.negate = sgn(*parts[j]) < 0;
      s.aff = gt.g;
      s.image = j == 1;
      s.scaled = nTerms > 0;
    }
  }
  std::vector<std::pair<size_t, size_t>> termStreams(nTerms);  // first stream, count
  for (size_t i = 0; i < nTerms; ++i) {
    const EcTerm& term = sum.terms[i];
    const size_t first = streams.size();
    if (!scalarStreams(term.k, term.negate, streams)) return false;
    termStreams[i] = {first, streams.size() - first};
    if (!oddMultiplesGlobalZ(&tables[i * 2 * kVarTable],
                             Ge{feFromBytes(term.P.X.data()), feFromBytes(term.P.Y.data())}, &zg[i]))
      return false;
  }
  Fe& zc = plan->zc;
  for (const Fe& z : zg) zc = feMul(zc, z);
  for (size_t i = 0; i < nTerms; ++i) {
    Ge* t = &tables[i * 2 * kVarTable];
    if (nTerms > 1) {
      // From the term's own Z to zc: by the product of the other terms' Z.
      Fe rho{{1, 0, 0, 0, 0}};
      for (size_t j = 0; j < nTerms; ++j)
        if (j != i) rho = feMul(rho, zg[j]);
      const Fe r2 = feSqr(rho), r3 = feMul(r2, rho);
      for (int j = 0; j < kVarTable; ++j) t[j] = Ge{feMul(t[j].x, r2), feMul(t[j].y, r3)};
    }
    const auto [first, count] = termStreams[i];
    streams[first].aff = t;
    if (count == 2) {
      Ge* lt = t + kVarTable;
      for (int j = 0; j < kVarTable; ++j) lt[j] = Ge{feMul(t[j].x, beta()), t[j].y};
      streams[first + 1].aff = lt;
    }
  }
  plan->sc.z2 = feSqr(zc);
  plan->sc.z3 = feMul(plan->sc.z2, zc);
  plan->sc.z2beta = feMul(plan->sc.z2, beta());
  for (const Stream& s : streams) plan->top = std::max(plan->top, s.len);
  return true;
}

constexpr int kKeyWindow = 8;
constexpr int kKeyTable = 1 << (kKeyWindow - 2);  // odd multiples

// The digits of part (window w) as two streams, below and from 2^64, over
// the tables of the base and of 2^64 times the base.
void splitStreams(const BigInt& part, int w, const Ge* lo, const Ge* hi, bool image, bool negate,
                  std::vector<Stream>& streams) {
  int16_t d[kMaxDigits];
  const int len = wnaf(d, kMaxDigits, abs(part), w);
  const bool neg = negate != (sgn(part) < 0);
  for (int half = 0; half < 2; ++half) {
    const int from = half * kSplitShift, to = half ? len : std::min(len, kSplitShift);
    if (to <= from) continue;
    Stream& st = streams.emplace_back();
    std::copy(d + from, d + to, st.digits);
    st.len = to - from;
    st.aff = half ? hi : lo;
    st.image = image;
    st.negate = neg;
  }
}

// g·G + k·P over affine tables alone: each scalar split by the endomorphism
// and cut at 2^64, so the chain runs over at most 66 digits, and no table
// needs scaling (the common Z stays 1).
bool planSumSplit(const EcSum& sum, SumPlan* plan) {
  const EcTerm& term = sum.terms[0];
  const BigInt g = BigFromBytes(std::span<const uint8_t>(sum.g, 32));
  const BigInt k = BigFromBytes(std::span<const uint8_t>(term.k, 32));
  if (g >= groupOrder() || k >= groupOrder()) return false;
  if (term.tables->count != size_t(2 * kKeyTable) || !term.tables->multiples) return false;
  std::vector<Stream>& streams = plan->streams;
  streams.reserve(8);
  BigInt a, b;
  splitScalar(g, a, b);
  splitStreams(a, kGenWindow, genTables().g, genTables64().g, false, false, streams);
  splitStreams(b, kGenWindow, genTables().g, genTables64().g, true, false, streams);
  splitScalar(k, a, b);
  const Ge* lo = static_cast<const Ge*>(term.tables->multiples.get());
  splitStreams(a, kKeyWindow, lo, lo + kKeyTable, false, term.negate, streams);
  splitStreams(b, kKeyWindow, lo, lo + kKeyTable, true, term.negate, streams);
  for (const Stream& st : streams) plan->top = std::max(plan->top, st.len);
  return true;
}

bool planAnySum(const EcSum& sum, SumPlan* plan) {
  if (sum.g && sum.terms.size() == 1 && sum.terms[0].tables) return planSumSplit(sum, plan);
  return planSum(sum, plan);
}

void addDigits(Gej& acc, const SumPlan& plan, int i) {
  for (const Stream& s : plan.streams)
    if (i < s.len) addDigit(acc, s, i, plan.sc);
}

// The sums in Jacobian form, by one chain of doublings per sum; two sums go
// through their chains side by side, doubling both at once while both are
// finite.
bool sumsJacobian(std::span<const EcSum> sums, std::vector<Gej>& out) {
  std::vector<SumPlan> plans(sums.size());
  for (size_t k = 0; k < sums.size(); ++k)
    if (!planAnySum(sums[k], &plans[k])) return false;
  out.assign(sums.size(), Gej{});
  size_t k = 0;
  for (; k + 1 < sums.size(); k += 2) {
    Gej &p = out[k], &q = out[k + 1];
    const SumPlan &pp = plans[k], &pq = plans[k + 1];
    for (int i = std::max(pp.top, pq.top) - 1; i >= 0; --i) {
      if (!p.inf && !q.inf) {
        gejDoubleTwo(p, q);
      } else {
        p = gejDouble(p);
        q = gejDouble(q);
      }
      addDigits(p, pp, i);
      addDigits(q, pq, i);
    }
  }
  for (; k < sums.size(); ++k)
    for (int i = plans[k].top - 1; i >= 0; --i) {
      out[k] = gejDouble(out[k]);
      addDigits(out[k], plans[k], i);
    }
  for (size_t j = 0; j < sums.size(); ++j) {
    if (out[j].inf) return false;
    out[j].z = feMul(out[j].z, plans[j].zc);
  }
  return true;
}

#undef QC_FE_INLINE

}  // namespace

namespace {

// The affine coordinates of the sums, all by one inversion; put receives
// the index and the normalized X and Y of each.
template <class Put>
bool affineSums(std::span<const EcSum> sums, const Put& put) {
  if (sums.empty()) return false;
  std::vector<Gej> pts;
  if (!sumsJacobian(sums, pts)) return false;
  // One inversion for all: prefix products, then back.
  std::vector<Fe> prefix(pts.size());
  prefix[0] = pts[0].z;
  for (size_t i = 1; i < pts.size(); ++i) prefix[i] = feMul(prefix[i - 1], pts[i].z);
  if (feIsZero(prefix.back())) return false;
  Fe inv = feInv(prefix.back());
  for (size_t i = pts.size(); i-- > 0;) {
    const Fe zi = i ? feMul(inv, prefix[i - 1]) : inv;
    if (i) inv = feMul(inv, pts[i].z);
    const Fe zi2 = feSqr(zi);
    put(i, feMul(pts[i].x, zi2), feNormalize(feMul(pts[i].y, feMul(zi2, zi))));
  }
  return true;
}

}  // namespace

std::shared_ptr<const EcKeyTables> ecKeyTables(const AffinePoint& P) {
  Gej mult[2 * kKeyTable];
  Gej base = toJacobian(Ge{feFromBytes(P.X.data()), feFromBytes(P.Y.data())});
  for (int half = 0; half < 2; ++half) {
    if (half)
      for (int i = 0; i < kSplitShift; ++i) base = gejDouble(base);
    if (base.inf) return nullptr;
    const Gej twice = gejDouble(base);
    Gej cur = base;
    for (int i = 0; i < kKeyTable; ++i) {
      if (cur.inf) return nullptr;
      mult[half * kKeyTable + i] = cur;
      cur = gejAdd(cur, twice);
    }
  }
  // Affine by one inversion: prefix products of the Z, then back.
  Fe prefix[2 * kKeyTable];
  prefix[0] = mult[0].z;
  for (int i = 1; i < 2 * kKeyTable; ++i) prefix[i] = feMul(prefix[i - 1], mult[i].z);
  if (feIsZero(prefix[2 * kKeyTable - 1])) return nullptr;
  Fe inv = feInv(prefix[2 * kKeyTable - 1]);
  auto points = std::shared_ptr<Ge[]>(new Ge[2 * kKeyTable]);
  for (int i = 2 * kKeyTable; i-- > 0;) {
    const Fe zi = i ? feMul(inv, prefix[i - 1]) : inv;
    if (i) inv = feMul(inv, mult[i].z);
    const Fe zi2 = feSqr(zi);
    points[i] = Ge{feNormalize(feMul(mult[i].x, zi2)), feNormalize(feMul(mult[i].y, feMul(zi2, zi)))};
  }
  auto out = std::make_shared<EcKeyTables>();
  out->multiples = std::shared_ptr<const void>(points, points.get());
  out->count = 2 * kKeyTable;
  return out;
}

bool ecMultSums(std::span<const EcSum> sums, std::span<std::array<uint8_t, 33>> out) {
  if (out.size() < sums.size()) return false;
  return affineSums(sums, [&](size_t i, const Fe& x, const Fe& y) {
    out[i][0] = static_cast<uint8_t>(0x02 | (y.n[0] & 1));
    feToBytes(out[i].data() + 1, x);
  });
}

bool ecMultSums(std::span<const EcSum> sums, std::span<AffinePoint> out) {
  if (out.size() < sums.size()) return false;
  return affineSums(sums, [&](size_t i, const Fe& x, const Fe& y) {
    feToBytes(out[i].X.data(), x);
    feToBytes(out[i].Y.data(), y);
  });
}

}  // namespace qc::crypto::ecschnorr
