/*
 * Does arithmetic modulo 31-bit primes and on big integers stored as little-endian arrays of
 * 31-bit words, with bit 31 of each word clear and two's complement for signed values. Modular
 * products are Montgomery products with R = 2^31, and the transforms need tables that modp_mkgm2
 * built for the same prime and degree. Big integers become residues through the zint_mod_small
 * reductions and return through zint_rebuild_CRT; poly_sub_scaled_ntt_32 runs that whole path.
 * Polynomials are taken modulo X^n + 1, with a stride in words between coefficients. Callers
 * supply all work memory.
 */
#include "crypto/falcon/residue.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qc::crypto::falcon {

namespace {

// Moves bit i to bit 9 - i, so 1 becomes 512 and 6 becomes 384.
constexpr std::array<uint16_t, 1024> make_rev10() {
  std::array<uint16_t, 1024> t{};
  for (unsigned u = 0; u < 1024; u++) {
    unsigned r = 0;
    for (int i = 0; i < 10; i++) r |= ((u >> i) & 1u) << (9 - i);
    t[u] = static_cast<uint16_t>(r);
  }
  return t;
}
constexpr std::array<uint16_t, 1024> kRev10 = make_rev10();

// The callers return void and cannot report an unsupported mode, so the process ends here.
[[noreturn]] void fatal_ternary(const char* fn) {
  std::fprintf(stderr, "ERROR: %s(), enter the ternary process.\n", fn);
  std::abort();
}

}  // namespace

// The entries are constant expressions, so the table is ready before any dynamic initializer runs.
const uint16_t rev10[1024] = {
#define QC_R8(b) kRev10[b], kRev10[b + 1], kRev10[b + 2], kRev10[b + 3], kRev10[b + 4], kRev10[b + 5], kRev10[b + 6], kRev10[b + 7]
#define QC_R64(b) QC_R8(b), QC_R8(b + 8), QC_R8(b + 16), QC_R8(b + 24), QC_R8(b + 32), QC_R8(b + 40), QC_R8(b + 48), QC_R8(b + 56)
#define QC_R512(b) QC_R64(b), QC_R64(b + 64), QC_R64(b + 128), QC_R64(b + 192), QC_R64(b + 256), QC_R64(b + 320), QC_R64(b + 384), QC_R64(b + 448)
    QC_R512(0), QC_R512(512)
#undef QC_R512
#undef QC_R64
#undef QC_R8
};

// Gives R^2 mod p. A Montgomery product with it multiplies by R, which converts a plain residue to
// Montgomery form.
uint32_t modp_R2(uint32_t p, uint32_t p0i) {
  (void)p0i;
  return static_cast<uint32_t>((uint64_t(1) << 62) % p);
}

// Computes 2^(31*x) mod p by square and multiply on x - 1, starting from R. For x = 3 the exponent
// is 2: r becomes R^3 after one squaring, and z = R * R^3 / R = R^3. x must be at least 1, as the
// decrement would wrap at 0.
uint32_t modp_Rx(unsigned x, uint32_t p, uint32_t p0i, uint32_t R2) {
  x--;
  uint32_t r = R2;
  uint32_t z = modp_R(p);
  for (int i = 0; (1u << i) <= x; i++) {
    if ((x & (1u << i)) != 0) z = modp_montymul(z, r, p, p0i);
    r = modp_montymul(r, r, p, p0i);
  }
  return z;
}

// Inverts b as b^(p-2), by Fermat's theorem, so p must be prime. The product with 1 strips a
// factor R that the last product makes up for, so the result is a/b on the residues as passed in.
// With b = 0 it returns 0 and signals nothing.
uint32_t modp_div(uint32_t a, uint32_t b, uint32_t p, uint32_t p0i, uint32_t R) {
  uint32_t e = p - 2;
  uint32_t z = R;
  for (int i = 30; i >= 0; i--) {
    z = modp_montymul(z, z, p, p0i);
    if ((e >> i) & 1) z = modp_montymul(z, b, p, p0i);
  }
  z = modp_montymul(z, 1, p, p0i);
  return modp_montymul(a, z, p, p0i);
}

void modp_mkgm2(uint32_t* gm, uint32_t* igm, unsigned logn, uint32_t g, uint32_t p, uint32_t p0i) {
  size_t n = size_t(1) << logn;
  uint32_t R2 = modp_R2(p, p0i);
  g = modp_montymul(g, R2, p, p0i);
  // The g passed in serves degree 1024. Each squaring halves its order, so logn 8 uses g^4, whose
  // 256th power is -1 just as the 1024th power of g is.
  for (unsigned k = logn; k < 10; k++) g = modp_montymul(g, g, p, p0i);
  uint32_t ig = modp_div(R2, g, p, p0i, modp_R(p));
  unsigned k = 10 - logn;
  uint32_t x1 = modp_R(p), x2 = modp_R(p);
  for (size_t u = 0; u < n; u++) {
    // Shifting by k reuses the 10-bit table for fewer bits: at logn 8, u = 1 reads rev10[4] = 128,
    // the 8-bit reversal of 1.
    size_t v = rev10[u << k];
    gm[v] = x1;
    igm[v] = x2;
    x1 = modp_montymul(x1, g, p, p0i);
    x2 = modp_montymul(x2, ig, p, p0i);
  }
}

// In-place transform from natural to bit-reversed order, for inputs in [0, p). With n = 4 the
// first pass pairs elements 0 and 2, 1 and 3; the second pairs neighbours. The stride lets it work
// on one word column of an array of big integers.
void modp_NTT2_ext(uint32_t* a, size_t stride, const uint32_t* gm, unsigned logn, uint32_t p, uint32_t p0i) {
  if (logn == 0) return;
  size_t n = size_t(1) << logn;
  size_t t = n;
  for (size_t m = 1; m < n; m <<= 1) {
    size_t ht = t >> 1;
    for (size_t u = 0, v1 = 0; u < m; u++, v1 += t) {
      uint32_t s = gm[m + u];
      uint32_t* r1 = a + v1 * stride;
      uint32_t* r2 = r1 + ht * stride;
      for (size_t v = 0; v < ht; v++, r1 += stride, r2 += stride) {
        uint32_t x = *r1;
        uint32_t y = modp_montymul(*r2, s, p, p0i);
        *r1 = modp_add(x, y, p);
        *r2 = modp_sub(x, y, p);
      }
    }
    t = ht;
  }
}

// Undoes the passes of modp_NTT2_ext in reverse order, from bit-reversed back to natural order.
// Each pass leaves a factor 2, which the last loop removes.
void modp_iNTT2_ext(uint32_t* a, size_t stride, const uint32_t* igm, unsigned logn, uint32_t p, uint32_t p0i) {
  if (logn == 0) return;
  size_t n = size_t(1) << logn;
  size_t t = 1;
  for (size_t m = n; m > 1; m >>= 1) {
    size_t hm = m >> 1;
    size_t dt = t << 1;
    for (size_t u = 0, v1 = 0; u < hm; u++, v1 += dt) {
      uint32_t s = igm[hm + u];
      uint32_t* r1 = a + v1 * stride;
      uint32_t* r2 = r1 + t * stride;
      for (size_t v = 0; v < t; v++, r1 += stride, r2 += stride) {
        uint32_t x = *r1;
        uint32_t y = *r2;
        *r1 = modp_add(x, y, p);
        *r2 = modp_montymul(modp_sub(x, y, p), s, p, p0i);
      }
    }
    t = dt;
  }
  // This is R/n: for logn 10 it is 2^21, and the Montgomery product x * 2^21 / 2^31 is x/1024.
  uint32_t ni = uint32_t(1) << (31 - logn);
  uint32_t* r = a;
  for (size_t k = 0; k < n; k++, r += stride) *r = modp_montymul(*r, ni, p, p0i);
}

// Neighbours in bit-reversed order are the values of f at w and -w, and their product is the value
// at w^2 of a polynomial of half the degree. Writing in place works because entry u is stored
// after 2u and 2u + 1 are read. logn must be at least 1.
void modp_poly_rec_res(uint32_t* f, unsigned logn, uint32_t p, uint32_t p0i, uint32_t R2) {
  size_t hn = size_t(1) << (logn - 1);
  for (size_t u = 0; u < hn; u++) {
    uint32_t w0 = f[(u << 1) + 0];
    uint32_t w1 = f[(u << 1) + 1];
    f[u] = modp_montymul(modp_montymul(w0, w1, p, p0i), R2, p, p0i);
  }
}

// Subtracts only if ctl is 1, but returns the borrow in both cases, so ctl = 0 makes it a
// comparison that yields 1 when a < b.
uint32_t zint_sub(uint32_t* a, const uint32_t* b, size_t len, uint32_t ctl) {
  uint32_t cc = 0;
  uint32_t m = -ctl;
  for (size_t u = 0; u < len; u++) {
    uint32_t aw = a[u];
    uint32_t w = aw - b[u] - cc;
    cc = w >> 31;
    aw ^= ((w & 0x7FFFFFFF) ^ aw) & m;
    a[u] = aw;
  }
  return cc;
}

// The return value is the word that did not fit; the caller has to store it as the new top word.
uint32_t zint_mul_small(uint32_t* m, size_t mlen, uint32_t x) {
  uint32_t cc = 0;
  for (size_t u = 0; u < mlen; u++) {
    uint64_t z = static_cast<uint64_t>(m[u]) * x + cc;
    m[u] = static_cast<uint32_t>(z) & 0x7FFFFFFF;
    cc = static_cast<uint32_t>(z >> 31);
  }
  return cc;
}

// Horner's rule from the top word: each product with R2 shifts x up by one 31-bit word.
uint32_t zint_mod_small_unsigned(const uint32_t* d, size_t dlen, uint32_t p, uint32_t p0i, uint32_t R2) {
  uint32_t x = 0;
  size_t u = dlen;
  while (u-- > 0) {
    x = modp_montymul(x, R2, p, p0i);
    // One conditional subtraction reduces a word below 2^31 only if p is above 2^30.
    uint32_t w = d[u] - p;
    w += p & -(w >> 31);
    x = modp_add(x, w, p);
  }
  return x;
}

// Rx must be 2^(31*dlen) mod p. It is subtracted when the sign bit, bit 30 of the top word, is
// set: the single word 0x7FFFFFFF is 2^31 - 1, and less 2^31 that gives -1.
uint32_t zint_mod_small_signed(const uint32_t* d, size_t dlen, uint32_t p, uint32_t p0i, uint32_t R2, uint32_t Rx) {
  if (dlen == 0) return 0;
  uint32_t z = zint_mod_small_unsigned(d, dlen, p, p0i, R2);
  z = modp_sub(z, Rx & -(d[dlen - 1] >> 30), p);
  return z;
}

// Writes len + 1 words: x[len] is overwritten with the carry, not added to.
void zint_add_mul_small(uint32_t* x, const uint32_t* y, size_t len, uint32_t s) {
  uint32_t cc = 0;
  for (size_t u = 0; u < len; u++) {
    uint64_t z = static_cast<uint64_t>(y[u]) * s + x[u] + cc;
    x[u] = static_cast<uint32_t>(z) & 0x7FFFFFFF;
    cc = static_cast<uint32_t>(z >> 31);
  }
  x[len] = cc;
}

// Maps x from [0, p) to the signed range around zero: for p = 7, 0 to 3 stay and 4 becomes -3 in
// two's complement. bb hands the low bit of each word of p down to the next, which forms p >> 1
// without a temporary.
void zint_norm_zero(uint32_t* x, const uint32_t* p, size_t len) {
  // Compare x with (p - 1) / 2 = p >> 1 (p odd), from the top word.
  int cmp = 0;
  uint32_t bb = 0;
  size_t u = len;
  while (u-- > 0) {
    uint32_t wx = x[u];
    uint32_t wp = (p[u] >> 1) | (bb << 30);
    bb = p[u] & 1;
    if (cmp == 0) {
      if (wx > wp) {
        cmp = 1;
      } else if (wx < wp) {
        cmp = -1;
      }
    }
  }
  zint_sub(x, p, len, cmp > 0 ? 1 : 0);
}

void zint_rebuild_CRT(uint32_t* xx, size_t xlen, size_t xstride, size_t num, const small_prime* primes,
                      int normalize_signed, uint32_t* tmp) {
  tmp[0] = primes[0].p;
  for (size_t u = 1; u < xlen; u++) {
    uint32_t p = primes[u].p;
    uint32_t s = primes[u].s;
    uint32_t p0i = modp_ninv31(p);
    uint32_t R2 = modp_R2(p, p0i);
    uint32_t* x = xx;
    for (size_t v = 0; v < num; v++, x += xstride) {
      uint32_t xp = x[u];
      uint32_t xq = zint_mod_small_unsigned(x, u, p, p0i, R2);
      uint32_t xr = modp_montymul(s, modp_sub(xp, xq, p), p, p0i);
      zint_add_mul_small(x, tmp, u, xr);
    }
    // The product may grow only now, since every value of this round needed the old one.
    tmp[u] = zint_mul_small(tmp, u, p);
  }
  if (normalize_signed) {
    uint32_t* x = xx;
    for (size_t u = 0; u < num; u++, x += xstride) zint_norm_zero(x, tmp, xlen);
  }
}

// With ctl = 1 it inverts the bits and adds 1, so the word 5 becomes 0x7FFFFFFB; with ctl = 0
// nothing changes.
void zint_negate(uint32_t* a, size_t len, uint32_t ctl) {
  uint32_t cc = ctl;
  uint32_t m = -ctl >> 1;
  for (size_t u = 0; u < len; u++) {
    uint32_t aw = (a[u] ^ m) + cc;
    a[u] = aw & 0x7FFFFFFF;
    cc = aw >> 31;
  }
}

// Replaces a and b by the absolute values of (a*xa + b*xb) / 2^31 and (a*ya + b*yb) / 2^31. The
// lowest result word is dropped, so the factors must make it zero. Bit 0 of the return value tells
// that a was negated, bit 1 that b was; the caller has to negate its factors to match.
uint32_t zint_co_reduce(uint32_t* a, uint32_t* b, size_t len, int64_t xa, int64_t xb, int64_t ya, int64_t yb) {
  int64_t cca = 0, ccb = 0;
  for (size_t u = 0; u < len; u++) {
    uint64_t wa = a[u], wb = b[u];
    uint64_t za = wa * static_cast<uint64_t>(xa) + wb * static_cast<uint64_t>(xb) + static_cast<uint64_t>(cca);
    uint64_t zb = wa * static_cast<uint64_t>(ya) + wb * static_cast<uint64_t>(yb) + static_cast<uint64_t>(ccb);
    if (u > 0) {
      a[u - 1] = static_cast<uint32_t>(za) & 0x7FFFFFFF;
      b[u - 1] = static_cast<uint32_t>(zb) & 0x7FFFFFFF;
    }
    cca = static_cast<int64_t>(za) >> 31;
    ccb = static_cast<int64_t>(zb) >> 31;
  }
  a[len - 1] = static_cast<uint32_t>(cca);
  b[len - 1] = static_cast<uint32_t>(ccb);
  uint32_t nega = static_cast<uint32_t>(static_cast<uint64_t>(cca) >> 63);
  uint32_t negb = static_cast<uint32_t>(static_cast<uint64_t>(ccb) >> 63);
  zint_negate(a, len, nega);
  zint_negate(b, len, negb);
  return nega | (negb << 1);
}

void zint_finish_mod(uint32_t* a, size_t len, const uint32_t* m, uint32_t neg) {
  // a is in [-m, 2m) (top word possibly holding a 32nd bit when negative).
  uint32_t cc = 0;
  for (size_t u = 0; u < len; u++) cc = (a[u] - m[u] - cc) >> 31;
  // For negative a, m is inverted and the borrow starts at 1, which turns the subtraction into an
  // addition of m. Otherwise ym lets m through only if a >= m.
  uint32_t xm = -neg >> 1;
  uint32_t ym = -(neg | (1 - cc));
  cc = neg;
  for (size_t u = 0; u < len; u++) {
    uint32_t aw = a[u];
    uint32_t mw = (m[u] ^ xm) & ym;
    aw = aw - mw - cc;
    a[u] = aw & 0x7FFFFFFF;
    cc = aw >> 31;
  }
}

// The same combination and division by 2^31, but modulo the odd m. fa and fb are the multiples of
// m that clear the lowest word, so the division is exact without any condition on the factors.
void zint_co_reduce_mod(uint32_t* a, uint32_t* b, const uint32_t* m, size_t len, uint32_t m0i, int64_t xa,
                        int64_t xb, int64_t ya, int64_t yb) {
  int64_t cca = 0, ccb = 0;
  uint32_t fa = ((a[0] * static_cast<uint32_t>(xa) + b[0] * static_cast<uint32_t>(xb)) * m0i) & 0x7FFFFFFF;
  uint32_t fb = ((a[0] * static_cast<uint32_t>(ya) + b[0] * static_cast<uint32_t>(yb)) * m0i) & 0x7FFFFFFF;
  for (size_t u = 0; u < len; u++) {
    uint64_t wa = a[u], wb = b[u];
    uint64_t za = wa * static_cast<uint64_t>(xa) + wb * static_cast<uint64_t>(xb) + m[u] * static_cast<uint64_t>(fa) +
                  static_cast<uint64_t>(cca);
    uint64_t zb = wa * static_cast<uint64_t>(ya) + wb * static_cast<uint64_t>(yb) + m[u] * static_cast<uint64_t>(fb) +
                  static_cast<uint64_t>(ccb);
    if (u > 0) {
      a[u - 1] = static_cast<uint32_t>(za) & 0x7FFFFFFF;
      b[u - 1] = static_cast<uint32_t>(zb) & 0x7FFFFFFF;
    }
    cca = static_cast<int64_t>(za) >> 31;
    ccb = static_cast<int64_t>(zb) >> 31;
  }
  a[len - 1] = static_cast<uint32_t>(cca);
  b[len - 1] = static_cast<uint32_t>(ccb);
  zint_finish_mod(a, len, m, static_cast<uint32_t>(static_cast<uint64_t>(cca) >> 63));
  zint_finish_mod(b, len, m, static_cast<uint32_t>(static_cast<uint64_t>(ccb) >> 63));
}

// Finds u and v with x*u - y*v = 1 by a binary GCD, and returns 0 if the GCD is not 1. tmp must
// hold 4*len words; u and v serve as working values and are overwritten even when the GCD check
// fails.
int zint_bezout(uint32_t* u, uint32_t* v, const uint32_t* x, const uint32_t* y, size_t len, uint32_t* tmp) {
  if (len == 0) return 0;
  // Zero or even inputs fail.
  if ((x[0] & 1) == 0 || (y[0] & 1) == 0) return 0;
  bool x_one = x[0] == 1, y_one = y[0] == 1;
  for (size_t k = 1; k < len; k++) {
    x_one = x_one && x[k] == 0;
    y_one = y_one && y[k] == 0;
  }
  if (x_one || y_one) {
    // x = 1: (1, 0); y = 1: (1, x - 1).
    std::memset(u, 0, len * sizeof *u);
    u[0] = 1;
    if (x_one) {
      std::memset(v, 0, len * sizeof *v);
    } else {
      std::memcpy(v, x, len * sizeof *v);
      v[0]--;
    }
    return 1;
  }
  // Invariants: a = x*u0 - y*v0, b = x*u1 - y*v1, 0 <= u0 < y, 0 <= v0 < x,
  // 0 <= u1 <= y, 0 <= v1 < x. Start: a = x (1, 0), b = y (y, x - 1).
  uint32_t* u0 = u;
  uint32_t* v0 = v;
  uint32_t* u1 = tmp;
  uint32_t* v1 = u1 + len;
  uint32_t* a = v1 + len;
  uint32_t* b = a + len;
  uint32_t x0i = modp_ninv31(x[0]);
  uint32_t y0i = modp_ninv31(y[0]);
  std::memcpy(a, x, len * sizeof *x);
  std::memcpy(b, y, len * sizeof *y);
  u0[0] = 1;
  std::memset(u0 + 1, 0, (len - 1) * sizeof *u0);
  std::memset(v0, 0, len * sizeof *v0);
  std::memcpy(u1, y, len * sizeof *u1);
  std::memcpy(v1, x, len * sizeof *v1);
  v1[0]--;  // x is odd, so no borrow
  // The number of rounds depends on len alone: for len = 1, num runs through 92, 62 and 32. Once b
  // is zero, further rounds leave the GCD in a.
  for (uint32_t num = 62 * static_cast<uint32_t>(len) + 30; num >= 30; num -= 30) {
    // Approximations: the top two non-zero words (common position) and the low word.
    uint32_t c0 = static_cast<uint32_t>(-1), c1 = static_cast<uint32_t>(-1);
    uint32_t a0 = 0, a1 = 0, b0 = 0, b1 = 0;
    size_t j = len;
    while (j-- > 0) {
      uint32_t aw = a[j], bw = b[j];
      a0 ^= (a0 ^ aw) & c0;
      a1 ^= (a1 ^ aw) & c1;
      b0 ^= (b0 ^ bw) & c0;
      b1 ^= (b1 ^ bw) & c1;
      c1 = c0;
      c0 &= (((aw | bw) + 0x7FFFFFFF) >> 31) - 1u;
    }
    // If only the lowest word is non-zero there is no second word, c1 is still all ones, and the
    // value moves from the high to the low half.
    a1 |= a0 & c1;
    a0 &= ~c1;
    b1 |= b0 & c1;
    b0 &= ~c1;
    uint64_t a_hi = (static_cast<uint64_t>(a0) << 31) + a1;
    uint64_t b_hi = (static_cast<uint64_t>(b0) << 31) + b1;
    uint32_t a_lo = a[0];
    uint32_t b_lo = b[0];
    int64_t pa = 1, pb = 0, qa = 0, qb = 1;
    for (int i = 0; i < 31; i++) {
      // The size comparison uses approximations and may be wrong, which can make a or b negative;
      // parity comes from exact low bits. Each step halves one of the two and doubles the factors
      // of the other, so after 31 steps both share the scale 2^31.
      uint32_t rt = a_hi > b_hi ? 1u : 0u;
      uint32_t oa = (a_lo >> i) & 1;
      uint32_t ob = (b_lo >> i) & 1;
      uint32_t cAB = oa & ob & rt;
      uint32_t cBA = oa & ob & ~rt & 1u;
      uint32_t cA = cAB | (oa ^ 1);
      if (cAB) {
        a_lo -= b_lo;
        a_hi -= b_hi;
        pa -= qa;
        pb -= qb;
      }
      if (cBA) {
        b_lo -= a_lo;
        b_hi -= a_hi;
        qa -= pa;
        qb -= pb;
      }
      if (cA) {
        // a is halved: b (not halved) is doubled in the low-word view.
        b_lo += b_lo;
        qa += qa;
        qb += qb;
        a_hi >>= 1;
      } else {
        a_lo += a_lo;
        pa += pa;
        pb += pb;
        b_hi >>= 1;
      }
    }
    uint32_t r = zint_co_reduce(a, b, len, pa, pb, qa, qb);
    // The sign changes must reach the factors before the coefficient pairs are updated, or the
    // invariants would break.
    if (r & 1) {
      pa = -pa;
      pb = -pb;
    }
    if (r >> 1) {
      qa = -qa;
      qb = -qb;
    }
    zint_co_reduce_mod(u0, u1, y, len, y0i, pa, pb, qa, qb);
    zint_co_reduce_mod(v0, v1, x, len, x0i, pa, pb, qa, qb);
  }
  // a holds the GCD, b is zero.
  uint32_t rc = a[0] ^ 1;
  for (size_t k = 1; k < len; k++) rc |= a[k];
  if (rc != 0) return 0;
  return 1;
}

// Adds k * y * 2^(31*sch + scl) to x. Words below sch stay as they are, y is sign-extended beyond
// ylen, and whatever passes xlen is cut off. A shift of 40 bits is sch = 1, scl = 9.
void zint_add_scaled_mul_small(uint32_t* x, size_t xlen, const uint32_t* y, size_t ylen, int32_t k, uint32_t sch,
                               uint32_t scl) {
  if (ylen == 0) return;
  uint32_t ysign = -(y[ylen - 1] >> 30) >> 1;
  uint32_t tw = 0;
  int64_t cc = 0;
  for (size_t u = sch; u < xlen; u++) {
    size_t v = u - sch;
    uint32_t wy = v < ylen ? y[v] : ysign;
    uint32_t wys = ((wy << scl) & 0x7FFFFFFF) | tw;
    tw = scl == 0 ? 0 : wy >> (31 - scl);
    int64_t z = static_cast<int64_t>(wys) * k + static_cast<int64_t>(x[u]) + cc;
    x[u] = static_cast<uint32_t>(z) & 0x7FFFFFFF;
    cc = z >> 31;
  }
}

void zint_sub_scaled(uint32_t* x, size_t xlen, const uint32_t* y, size_t ylen, uint32_t sch, uint32_t scl) {
  if (ylen == 0) return;
  uint32_t ysign = -(y[ylen - 1] >> 30) >> 1;
  uint32_t tw = 0;
  uint32_t cc = 0;
  for (size_t u = sch; u < xlen; u++) {
    size_t v = u - sch;
    uint32_t wy = v < ylen ? y[v] : ysign;
    uint32_t wys = ((wy << scl) & 0x7FFFFFFF) | tw;
    tw = scl == 0 ? 0 : wy >> (31 - scl);
    uint32_t w = x[u] - wys - cc;
    x[u] = w & 0x7FFFFFFF;
    cc = w >> 31;
  }
}

// The sign bit is not counted: 0 and -1 both give 0, and -5 gives 3.
uint32_t zint_signed_bit_length(const uint32_t* x, size_t xlen) {
  if (xlen == 0) return 0;
  uint32_t sign = -(x[xlen - 1] >> 30) >> 1;
  while (xlen > 0 && x[xlen - 1] == sign) xlen--;
  if (xlen == 0) return 0;
  uint32_t w = x[xlen - 1] ^ sign;
  uint32_t bl = 0;
  while (w) {
    bl++;
    w >>= 1;
  }
  return static_cast<uint32_t>(31 * (xlen - 1)) + bl;
}

// Returns 64 bits of x from bit sc upward, sign-extended past the top word. The result equals x /
// 2^sc rounded down only if that fits in 64 signed bits.
int64_t zint_get_top(const uint32_t* x, size_t xlen, int sc) {
  if (xlen == 0) return 0;
  uint32_t sign = -(x[xlen - 1] >> 30) >> 1;
  size_t k = static_cast<size_t>(sc) / 31;
  unsigned b = static_cast<unsigned>(sc) % 31;
  uint64_t w0 = k < xlen ? x[k] : sign;
  uint64_t w1 = k + 1 < xlen ? x[k + 1] : sign;
  uint64_t w2 = k + 2 < xlen ? x[k + 2] : sign;
  uint64_t z = (w0 >> b) | (w1 << (31 - b)) | (w2 << (62 - b));
  if (b == 30) {
    // Three words give only 63 bits here; bit 63 comes from the fourth.
    uint64_t w3 = k + 3 < xlen ? x[k + 3] : sign;
    z |= w3 << 63;
  }
  return static_cast<int64_t>(z);
}

uint32_t poly_max_bitlength(const uint32_t* f, size_t flen, size_t fstride, unsigned logn, unsigned ter) {
  size_t n = size_t(1) << logn;
  uint32_t maxbl = 0;
  for (size_t u = 0; u < n; u++, f += fstride) {
    uint32_t bl = zint_signed_bit_length(f, flen);
    if (bl > maxbl) maxbl = bl;
  }
  return maxbl;
}

void poly_big_to_fp_32(uint32_t* dw, const uint32_t* f, size_t flen, size_t fstride, unsigned logn, unsigned ter,
                       uint32_t maxbl, int scale) {
  fpr* d = fpr_view(dw);
  size_t n = size_t(1) << logn;
  // Keeps the largest coefficient within 63 bits plus sign: maxbl = 100 drops the low 37 bits. A
  // maxbl below the true maximum would lose high bits.
  int off = static_cast<int>(maxbl) - 63;
  if (off < 0) off = 0;
  for (size_t u = 0; u < n; u++, f += fstride) {
    d[u] = fpr_scaled(zint_get_top(f, flen, off), off - scale);
  }
}

// Subtracts k * f * 2^sc from F by n^2 row operations. Past coefficient n - 1 the target returns
// to F[0] with the sign of kf reversed, because X^n = -1.
void poly_sub_scaled_32(uint32_t* F, size_t Flen, size_t Fstride, const uint32_t* f, size_t flen, size_t fstride,
                        const int32_t* k, uint32_t sc, unsigned logn, unsigned ter) {
  if (ter) fatal_ternary("poly_sub_scaled_32");
  if (flen == 0) return;
  size_t n = size_t(1) << logn;
  uint32_t sch = sc / 31;
  uint32_t scl = sc % 31;
  for (size_t u = 0; u < n; u++) {
    int32_t kf = -k[u];
    uint32_t* x = F + u * Fstride;
    const uint32_t* y = f;
    for (size_t v = 0; v < n; v++) {
      zint_add_scaled_mul_small(x, Flen, y, flen, kf, sch, scl);
      if (u + v == n - 1) {
        x = F;
        kf = -kf;
      } else {
        x += Fstride;
      }
      y += fstride;
    }
  }
}

void poly_sub_scaled_ntt_32(uint32_t* F, size_t Flen, size_t Fstride, const uint32_t* f, size_t flen,
                            size_t fstride, const int32_t* k, uint32_t sc, unsigned logn, unsigned ter,
                            uint32_t* tmp) {
  if (ter) fatal_ternary("poly_sub_scaled_ntt_32");
  size_t n = size_t(1) << logn;
  // One word more than f leaves room for the growth from multiplying by k and summing n terms.
  size_t tlen = flen + 1;
  uint32_t* gm = tmp;
  uint32_t* igm = gm + n;
  uint32_t* fk = igm + n;
  uint32_t* t1 = fk + n * tlen;
  // k*f exactly modulo tlen primes, rebuilt into tlen words per coefficient.
  for (size_t u = 0; u < tlen; u++) {
    uint32_t p = primes2[u].p;
    uint32_t p0i = modp_ninv31(p);
    uint32_t R2 = modp_R2(p, p0i);
    uint32_t Rx = modp_Rx(static_cast<unsigned>(flen), p, p0i, R2);
    modp_mkgm2(gm, igm, logn, primes2[u].g, p, p0i);
    for (size_t v = 0; v < n; v++) t1[v] = modp_set(k[v], p);
    modp_NTT2(t1, gm, logn, p, p0i);
    const uint32_t* y = f;
    // Residue u goes into word u of every coefficient, the layout that zint_rebuild_CRT expects.
    uint32_t* x = fk + u;
    for (size_t v = 0; v < n; v++, y += fstride, x += tlen) *x = zint_mod_small_signed(y, flen, p, p0i, R2, Rx);
    modp_NTT2_ext(fk + u, tlen, gm, logn, p, p0i);
    x = fk + u;
    for (size_t v = 0; v < n; v++, x += tlen) *x = modp_montymul(modp_montymul(t1[v], *x, p, p0i), R2, p, p0i);
    modp_iNTT2_ext(fk + u, tlen, igm, logn, p, p0i);
  }
  // The transforms are done, so t1 is reused as scratch. Signed normalization is required because
  // zint_sub_scaled takes the sign from the top word.
  zint_rebuild_CRT(fk, tlen, tlen, n, primes2, 1, t1);
  uint32_t sch = sc / 31;
  uint32_t scl = sc % 31;
  uint32_t* x = F;
  const uint32_t* y = fk;
  for (size_t u = 0; u < n; u++, x += Fstride, y += tlen) zint_sub_scaled(x, Flen, y, tlen, sch, scl);
}

}  // namespace qc::crypto::falcon
