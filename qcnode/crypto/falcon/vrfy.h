// Falcon verification and arithmetic modulo q = 12289.
//
// Integer-only: an NTT of length up to 1024 with Montgomery multiplication
// (R = 2^16). A falcon_vrfy context serves one check (new, set public key,
// start, update..., verify once) and belongs to one caller. The modular
// operations keep every value in [0, 12288].
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/falcon/shake.h"

namespace qc::crypto::falcon {

constexpr uint32_t MQ_Q = 12289;
constexpr uint32_t MQ_Q0I = 12287;  // q * 12287 = -1 mod 2^16
constexpr uint32_t MQ_R = 4091;     // 2^16 mod q
constexpr uint32_t MQ_R2 = 10952;   // 2^32 mod q

namespace detail {
constexpr uint32_t pow_mod_q(uint32_t b, uint32_t e) {
  uint64_t r = 1, x = b % MQ_Q;
  while (e) {
    if (e & 1) r = r * x % MQ_Q;
    x = x * x % MQ_Q;
    e >>= 1;
  }
  return static_cast<uint32_t>(r);
}
constexpr std::array<uint16_t, 1024> make_gm(bool inverse) {
  std::array<uint16_t, 1024> t{};
  const uint32_t g = inverse ? pow_mod_q(7, MQ_Q - 2) : 7;
  for (unsigned u = 0; u < 1024; u++) {
    unsigned r = 0;
    for (int i = 0; i < 10; i++) r |= ((u >> i) & 1u) << (9 - i);
    t[u] = static_cast<uint16_t>(uint64_t(pow_mod_q(g, r)) * 65536 % MQ_Q);
  }
  return t;
}
}  // namespace detail

// GMb[u] = R*7^rev10(u) mod q, iGMb[u] = R*7^(-rev10(u)) mod q.
inline constexpr std::array<uint16_t, 1024> GMb = detail::make_gm(false);
inline constexpr std::array<uint16_t, 1024> iGMb = detail::make_gm(true);

uint32_t mq_add(uint32_t x, uint32_t y);
uint32_t mq_sub(uint32_t x, uint32_t y);
uint32_t mq_montymul(uint32_t x, uint32_t y);
uint32_t mq_div_12289(uint32_t x, uint32_t y);

void mq_NTT_binary(uint16_t* a, unsigned logn);
void mq_iNTT_binary(uint16_t* a, unsigned logn);
void mq_NTT(uint16_t* a, unsigned logn);
void mq_iNTT(uint16_t* a, unsigned logn);
void mq_poly_tomonty(uint16_t* f, unsigned logn);
void mq_poly_montymul_ntt(uint16_t* f, const uint16_t* g, unsigned logn);
void mq_poly_sub(uint16_t* f, const uint16_t* g, unsigned logn);

struct falcon_vrfy {
  shake_context sc;
  uint16_t h[1024];
  unsigned logn;  // 0: no key loaded
  unsigned ternary;
};

void falcon_vrfy_init(falcon_vrfy* fv);  // the all-zero context
int falcon_vrfy_set_public_key(falcon_vrfy* fv, const void* pkey, size_t len);
void falcon_vrfy_start(falcon_vrfy* fv, const void* r, size_t rlen);
void falcon_vrfy_update(falcon_vrfy* fv, const void* data, size_t len);
// -2 no key, -1 malformed body, 0 invalid, 1 valid.
int falcon_vrfy_verify(falcon_vrfy* fv, const void* sig, size_t len);
int falcon_vrfy_verify_raw(const uint16_t* c0, const int16_t* s2, const uint16_t* h, unsigned logn, unsigned ternary);

// h = g/f mod q; 1, or 0 when f is not invertible (h then partly written).
int falcon_compute_public(uint16_t* h, const int16_t* f, const int16_t* g, unsigned logn, unsigned ternary);

}  // namespace qc::crypto::falcon
