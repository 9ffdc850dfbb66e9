/*
 * Checks Falcon signatures with integer arithmetic modulo q and derives public keys from f and g.
 * Loading a key leaves h transformed and scaled by R, the form the raw check multiplies with. The
 * nonce and then the message are absorbed into the SHAKE state, which the check turns into the
 * target polynomial c0. It then computes s2 * h - c0 through the number-theoretic transform,
 * centres the result and hands both short vectors to the norm test. A logn of 0 marks a context
 * without a key.
 */
#include "crypto/falcon/vrfy.h"

#include <array>
#include <cstring>

#include "crypto/falcon/codec.h"

namespace qc::crypto::falcon {

// Needs x and y below q. A sum below q wraps d and sets its top bit, and the resulting all-ones
// mask adds q back: 12000 + 288 gives -1, then 12288, while 12000 + 289 gives 0 directly.
uint32_t mq_add(uint32_t x, uint32_t y) {
  uint32_t d = x + y - MQ_Q;
  d += MQ_Q & -(d >> 31);
  return d;
}

uint32_t mq_sub(uint32_t x, uint32_t y) {
  uint32_t d = x - y;
  d += MQ_Q & -(d >> 31);
  return d;
}

// Returns x * y / 2^16 mod q. Adding w clears the low 16 bits, so the shift is exact. For inputs
// below q the sum is at most 956354559, which fits 32 bits and shifts down to 14592, under 2q, so
// one conditional subtraction is enough.
uint32_t mq_montymul(uint32_t x, uint32_t y) {
  uint32_t z = x * y;
  uint32_t w = ((z * MQ_Q0I) & 0xFFFF) * MQ_Q;
  z = (z + w) >> 16;
  z -= MQ_Q;
  z += MQ_Q & -(z >> 31);
  return z;
}

// Inverts by Fermat's little theorem. The exponent 12287 has 14 bits, hence the start at bit 13.
// For y = 0 the result is 0 and not an error, so callers must test the divisor themselves.
uint32_t mq_div_12289(uint32_t x, uint32_t y) {
  // y^(q-2) in Montgomery representation by square-and-multiply.
  uint32_t y0 = mq_montymul(y, MQ_R2);  // y*R
  uint32_t r = MQ_R;                    // 1*R
  uint32_t e = MQ_Q - 2;
  for (int i = 13; i >= 0; i--) {
    r = mq_montymul(r, r);
    if ((e >> i) & 1) r = mq_montymul(r, y0);
  }
  // r = y^(q-2)*R; montymul(r, x) = x / y.
  return mq_montymul(r, x);
}

// Works in place and leaves the values in bit-reversed order, which the inverse expects. The
// twiddles carry a factor R that mq_montymul cancels, so plain input gives plain output. For n = 4
// the first pass pairs (0,2) and (1,3), the second (0,1) and (2,3).
void mq_NTT_binary(uint16_t* a, unsigned logn) {
  size_t n = size_t(1) << logn;
  size_t t = n;
  for (size_t m = 1; m < n; m <<= 1) {
    size_t ht = t >> 1;
    for (size_t i = 0, j1 = 0; i < m; i++, j1 += t) {
      uint32_t s = GMb[m + i];
      for (size_t j = j1; j < j1 + ht; j++) {
        uint32_t u = a[j];
        uint32_t v = mq_montymul(a[j + ht], s);
        a[j] = static_cast<uint16_t>(mq_add(u, v));
        a[j + ht] = static_cast<uint16_t>(mq_sub(u, v));
      }
    }
    t = ht;
  }
}

// Undoes the forward passes in reverse order, with the pair distance doubling from 1. Each pass
// leaves a factor 2, removed at the end.
void mq_iNTT_binary(uint16_t* a, unsigned logn) {
  size_t n = size_t(1) << logn;
  size_t t = 1;
  size_t m = n;
  while (m > 1) {
    size_t hm = m >> 1;
    size_t dt = t << 1;
    for (size_t i = 0, j1 = 0; i < hm; i++, j1 += dt) {
      uint32_t s = iGMb[hm + i];
      for (size_t j = j1; j < j1 + t; j++) {
        uint32_t u = a[j];
        uint32_t v = a[j + t];
        a[j] = static_cast<uint16_t>(mq_add(u, v));
        a[j + t] = static_cast<uint16_t>(mq_montymul(mq_sub(u, v), s));
      }
    }
    t = dt;
    m = hm;
  }
  // Halves R modulo q once per level to get R / n; adding the odd q makes an odd value even first,
  // as in (4091 + 12289) / 2 = 8190. The final mq_montymul cancels R.
  uint32_t ni = MQ_R;
  for (size_t m2 = n; m2 > 1; m2 >>= 1) {
    ni = (ni + (MQ_Q & -(ni & 1))) >> 1;
  }
  for (size_t j = 0; j < n; j++) a[j] = static_cast<uint16_t>(mq_montymul(a[j], ni));
}

void mq_NTT(uint16_t* a, unsigned logn) { mq_NTT_binary(a, logn); }
void mq_iNTT(uint16_t* a, unsigned logn) { mq_iNTT_binary(a, logn); }

void mq_poly_tomonty(uint16_t* f, unsigned logn) {
  size_t n = size_t(1) << logn;
  for (size_t u = 0; u < n; u++) f[u] = static_cast<uint16_t>(mq_montymul(f[u], MQ_R2));
}

void mq_poly_montymul_ntt(uint16_t* f, const uint16_t* g, unsigned logn) {
  size_t n = size_t(1) << logn;
  for (size_t u = 0; u < n; u++) f[u] = static_cast<uint16_t>(mq_montymul(f[u], g[u]));
}

void mq_poly_sub(uint16_t* f, const uint16_t* g, unsigned logn) {
  size_t n = size_t(1) << logn;
  for (size_t u = 0; u < n; u++) f[u] = static_cast<uint16_t>(mq_sub(f[u], g[u]));
}

void falcon_vrfy_init(falcon_vrfy* fv) { std::memset(fv, 0, sizeof *fv); }

int falcon_vrfy_set_public_key(falcon_vrfy* fv, const void* pkey, size_t len) {
  const uint8_t* buf = static_cast<const uint8_t*>(pkey);
  // Cleared before the checks, so a refused key also discards the one loaded earlier.
  fv->logn = 0;
  if (len < 2) return 0;
  unsigned hdr = buf[0];
  unsigned logn = hdr & 0x0F;
  if ((hdr & 0x80) != 0 || logn < 1 || logn > 10 || (hdr & 0x70) != 0) return 0;
  if (falcon_decode_12289(fv->h, logn, buf + 1, len - 1) != len - 1) return 0;
  mq_NTT(fv->h, logn);
  mq_poly_tomonty(fv->h, logn);
  fv->logn = logn;
  fv->ternary = 0;
  return 1;
}

void falcon_vrfy_start(falcon_vrfy* fv, const void* r, size_t rlen) {
  shake_init(&fv->sc, 512);
  shake_inject(&fv->sc, r, rlen);
}

void falcon_vrfy_update(falcon_vrfy* fv, const void* data, size_t len) { shake_inject(&fv->sc, data, len); }

int falcon_vrfy_verify(falcon_vrfy* fv, const void* sig, size_t len) {
  if (fv->logn == 0) return -2;
  if (len <= 2) return -1;
  const uint8_t* buf = static_cast<const uint8_t*>(sig);
  unsigned b = buf[0];
  if ((b & 0x10) != 0 || (b & 0x0F) != fv->logn || ((b >> 7) & 1u) != fv->ternary) return -1;
  int16_t s2[1024];
  uint16_t c0[1024];
  int comp = static_cast<int>((b >> 5) & 3u);
  // The decoder must consume the body exactly; trailing bytes make the signature malformed.
  if (falcon_decode_small(s2, fv->logn, comp, MQ_Q, buf + 1, len - 1) != len - 1) return -1;
  shake_flip(&fv->sc);
  falcon_hash_to_point(&fv->sc, MQ_Q, c0, fv->logn);
  return falcon_vrfy_verify_raw(c0, s2, fv->h, fv->logn, 0);
}

// Expects h already transformed and in Montgomery form. The result is the negative of c0 - s2 * h,
// which leaves the norm unchanged.
int falcon_vrfy_verify_raw(const uint16_t* c0, const int16_t* s2, const uint16_t* h, unsigned logn,
                           unsigned ternary) {
  size_t n = size_t(1) << logn;
  uint16_t tt[1024];
  for (size_t u = 0; u < n; u++) {
    uint32_t w = static_cast<uint32_t>(static_cast<int32_t>(s2[u]));
    w += MQ_Q & -(w >> 31);
    tt[u] = static_cast<uint16_t>(w);
  }
  mq_NTT(tt, logn);
  mq_poly_montymul_ntt(tt, h, logn);
  mq_iNTT(tt, logn);
  mq_poly_sub(tt, c0, logn);
  int16_t s1[1024];
  for (size_t u = 0; u < n; u++) {
    int32_t w = tt[u];
    // Maps [0, q) to [-6144, 6144]: 6144 stays, while 6145 makes the difference negative and
    // becomes -6144.
    w -= static_cast<int32_t>(MQ_Q & -static_cast<uint32_t>((static_cast<uint32_t>(6144 - w)) >> 31));
    s1[u] = static_cast<int16_t>(w);
  }
  return falcon_is_short(s1, s2, logn, ternary);
}

int falcon_compute_public(uint16_t* h, const int16_t* f, const int16_t* g, unsigned logn, unsigned ternary) {
  size_t n = size_t(1) << logn;
  uint16_t t[1024];
  for (size_t u = 0; u < n; u++) {
    uint32_t w = static_cast<uint32_t>(static_cast<int32_t>(f[u]));
    t[u] = static_cast<uint16_t>(w + (MQ_Q & -(w >> 31)));
    w = static_cast<uint32_t>(static_cast<int32_t>(g[u]));
    h[u] = static_cast<uint16_t>(w + (MQ_Q & -(w >> 31)));
  }
  mq_NTT(h, logn);
  mq_NTT(t, logn);
  for (size_t u = 0; u < n; u++) {
    // A zero slot means f has no inverse modulo X^n + 1 and q, and mq_div_12289 would quietly
    // return 0 for it.
    if (t[u] == 0) return 0;
    h[u] = static_cast<uint16_t>(mq_div_12289(h[u], t[u]));
  }
  mq_iNTT(h, logn);
  return 1;
}

}  // namespace qc::crypto::falcon
