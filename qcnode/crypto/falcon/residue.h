// Exact integer arithmetic of Falcon key generation.
//
// Big integers are little-endian lists of 31-bit words (each in a 32-bit
// word with the top bit clear); signed values are two's complement over the
// 31-bit words (bit 30 of the top word is the sign). Values modulo a 31-bit
// prime p (2^30 < p < 2^31) lie in [0, p); Montgomery products use R = 2^31
// and p0i = -1/p mod 2^31. Polynomials are stored coefficient after
// coefficient with a stride in words. Everything works in place in
// caller-owned buffers; nothing allocates and only zint_bezout can fail.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/falcon/fpr.h"
#include "crypto/falcon/fft.h"
#include "crypto/falcon/tables.h"

namespace qc::crypto::falcon {

extern const uint16_t rev10[1024];

inline uint32_t modp_set(int32_t x, uint32_t p) {
  uint32_t w = static_cast<uint32_t>(x);
  w += p & -(w >> 31);
  return w;
}
inline int32_t modp_norm(uint32_t x, uint32_t p) {
  return static_cast<int32_t>(x - (p & (((x - ((p + 1) >> 1)) >> 31) - 1)));
}
inline uint32_t modp_ninv31(uint32_t p) {
  uint32_t y = 2 - p;
  y *= 2 - p * y;
  y *= 2 - p * y;
  y *= 2 - p * y;
  y *= 2 - p * y;
  return 0x7FFFFFFFu & -y;
}
inline uint32_t modp_R(uint32_t p) { return (uint32_t(1) << 31) - p; }
inline uint32_t modp_add(uint32_t a, uint32_t b, uint32_t p) {
  uint32_t d = a + b - p;
  d += p & -(d >> 31);
  return d;
}
inline uint32_t modp_sub(uint32_t a, uint32_t b, uint32_t p) {
  uint32_t d = a - b;
  d += p & -(d >> 31);
  return d;
}
inline uint32_t modp_montymul(uint32_t a, uint32_t b, uint32_t p, uint32_t p0i) {
  uint64_t z = static_cast<uint64_t>(a) * b;
  uint64_t w = ((z * p0i) & 0x7FFFFFFFu) * p;
  uint32_t d = static_cast<uint32_t>((z + w) >> 31) - p;
  d += p & -(d >> 31);
  return d;
}

uint32_t modp_R2(uint32_t p, uint32_t p0i);
uint32_t modp_Rx(unsigned x, uint32_t p, uint32_t p0i, uint32_t R2);
// a/b mod p for a, b in Montgomery form; the result is in plain form.
uint32_t modp_div(uint32_t a, uint32_t b, uint32_t p, uint32_t p0i, uint32_t R);
void modp_mkgm2(uint32_t* gm, uint32_t* igm, unsigned logn, uint32_t g, uint32_t p, uint32_t p0i);
void modp_NTT2_ext(uint32_t* a, size_t stride, const uint32_t* gm, unsigned logn, uint32_t p, uint32_t p0i);
void modp_iNTT2_ext(uint32_t* a, size_t stride, const uint32_t* igm, unsigned logn, uint32_t p, uint32_t p0i);
inline void modp_NTT2(uint32_t* a, const uint32_t* gm, unsigned logn, uint32_t p, uint32_t p0i) {
  modp_NTT2_ext(a, 1, gm, logn, p, p0i);
}
inline void modp_iNTT2(uint32_t* a, const uint32_t* igm, unsigned logn, uint32_t p, uint32_t p0i) {
  modp_iNTT2_ext(a, 1, igm, logn, p, p0i);
}
void modp_poly_rec_res(uint32_t* f, unsigned logn, uint32_t p, uint32_t p0i, uint32_t R2);

uint32_t zint_sub(uint32_t* a, const uint32_t* b, size_t len, uint32_t ctl);
uint32_t zint_mul_small(uint32_t* m, size_t mlen, uint32_t x);
uint32_t zint_mod_small_unsigned(const uint32_t* d, size_t dlen, uint32_t p, uint32_t p0i, uint32_t R2);
uint32_t zint_mod_small_signed(const uint32_t* d, size_t dlen, uint32_t p, uint32_t p0i, uint32_t R2, uint32_t Rx);
void zint_add_mul_small(uint32_t* x, const uint32_t* y, size_t len, uint32_t s);
void zint_norm_zero(uint32_t* x, const uint32_t* p, size_t len);
void zint_rebuild_CRT(uint32_t* xx, size_t xlen, size_t xstride, size_t num, const small_prime* primes,
                      int normalize_signed, uint32_t* tmp);
void zint_negate(uint32_t* a, size_t len, uint32_t ctl);
uint32_t zint_co_reduce(uint32_t* a, uint32_t* b, size_t len, int64_t xa, int64_t xb, int64_t ya, int64_t yb);
void zint_finish_mod(uint32_t* a, size_t len, const uint32_t* m, uint32_t neg);
void zint_co_reduce_mod(uint32_t* a, uint32_t* b, const uint32_t* m, size_t len, uint32_t m0i, int64_t xa,
                        int64_t xb, int64_t ya, int64_t yb);
// x*u - y*v = 1 with 0 <= u < y, 0 <= v < x; 1 on success, 0 when x or y is
// zero or even or gcd(x, y) != 1. tmp holds 4*len words.
int zint_bezout(uint32_t* u, uint32_t* v, const uint32_t* x, const uint32_t* y, size_t len, uint32_t* tmp);
void zint_add_scaled_mul_small(uint32_t* x, size_t xlen, const uint32_t* y, size_t ylen, int32_t k, uint32_t sch,
                               uint32_t scl);
void zint_sub_scaled(uint32_t* x, size_t xlen, const uint32_t* y, size_t ylen, uint32_t sch, uint32_t scl);
uint32_t zint_signed_bit_length(const uint32_t* x, size_t xlen);
int64_t zint_get_top(const uint32_t* x, size_t xlen, int sc);

uint32_t poly_max_bitlength(const uint32_t* f, size_t flen, size_t fstride, unsigned logn, unsigned ter);
void poly_big_to_fp_32(uint32_t* d, const uint32_t* f, size_t flen, size_t fstride, unsigned logn, unsigned ter,
                       uint32_t maxbl, int scale);
void poly_sub_scaled_32(uint32_t* F, size_t Flen, size_t Fstride, const uint32_t* f, size_t flen, size_t fstride,
                        const int32_t* k, uint32_t sc, unsigned logn, unsigned ter);
// tmp holds at least (4 + 3*(flen+1)) * 2^logn words.
void poly_sub_scaled_ntt_32(uint32_t* F, size_t Flen, size_t Fstride, const uint32_t* f, size_t flen,
                            size_t fstride, const int32_t* k, uint32_t sc, unsigned logn, unsigned ter,
                            uint32_t* tmp);

}  // namespace qc::crypto::falcon
