// Parameters, polynomial types and internal operations of the Dilithium
// package (exposed for its tests).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qc::crypto::dilithium {

constexpr unsigned dlth_n = 256;
// q = 2^23 - 2^13 + 1; 512 divides q - 1, so the 512th root of unity that the transform needs
// exists.
constexpr uint32_t dlth_q = 8380417;
constexpr unsigned qbits = 23;
constexpr unsigned dlth_d = 14;
constexpr unsigned dlth_k = 6;
constexpr unsigned dlth_l = 5;
constexpr uint32_t eta = 3;
constexpr unsigned setabits = 3;
constexpr uint32_t beta = 175;
constexpr uint32_t gamma1 = 523776;
constexpr uint32_t gamma2 = 261888;
constexpr uint32_t alpha = 523776;
constexpr unsigned omega = 120;
constexpr size_t seedbytes = 32;
constexpr size_t crhbytes = 48;
constexpr uint32_t mont = 4193792;
// Minus the inverse of q mod 2^32: adding (a * qinv mod 2^32) * q to a clears the low 32 bits of
// a.
constexpr uint32_t qinv = 4236238847u;
constexpr size_t shake128_rate = 168;
constexpr size_t shake256_rate = 136;
constexpr unsigned nrounds = 24;
// Packed sizes are 256 coefficients times their width in bits, over 8; t1 keeps 23 - 14 = 9 bits,
// so 288 bytes.
constexpr size_t polt1_size_packed = 288;
constexpr size_t polt0_size_packed = 448;
constexpr size_t poleta_size_packed = 96;
constexpr size_t polz_size_packed = 640;
constexpr size_t polw1_size_packed = 128;
constexpr size_t pk_size_packed = seedbytes + dlth_k * polt1_size_packed;
constexpr size_t sk_size_packed =
    2 * seedbytes + crhbytes + (dlth_l + dlth_k) * poleta_size_packed + dlth_k * polt0_size_packed;
constexpr size_t sig_size_packed = dlth_l * polz_size_packed + omega + dlth_k + dlth_n / 8 + 8;
static_assert(pk_size_packed == 1760 && sk_size_packed == 3856 && sig_size_packed == 3366);

// Coefficients are unsigned residues mod q, a negative value v standing as q + v. They may be left
// not fully reduced; freeze gives the value below q.
struct poly {
  uint32_t coeffs[dlth_n];
};
struct polyvecl {
  poly vec[dlth_l];
};
struct polyveck {
  poly vec[dlth_k];
};

namespace detail {
// Square and multiply; both factors stay below q < 2^23, so each product fits in 64 bits.
constexpr uint32_t powmod(uint64_t b, uint64_t e) {
  uint64_t r = 1;
  b %= dlth_q;
  while (e) {
    if (e & 1) r = r * b % dlth_q;
    b = b * b % dlth_q;
    e >>= 1;
  }
  return static_cast<uint32_t>(r);
}
constexpr std::array<uint32_t, 256> make_zetas() {
  std::array<uint32_t, 256> z{};
  for (unsigned k = 1; k < 256; k++) {
    unsigned r = 0;
    // Reverses the 8 bits of k: k = 1 gives exponent 128, k = 3 gives 192.
    for (int i = 0; i < 8; i++) r |= ((k >> i) & 1u) << (7 - i);
    z[k] = static_cast<uint32_t>((uint64_t(1) << 32) % dlth_q * powmod(1753, r) % dlth_q);
  }
  return z;
}
constexpr std::array<uint32_t, 256> make_zetas_inv(const std::array<uint32_t, 256>& z) {
  std::array<uint32_t, 256> zi{};
  // Since 1753^256 = -1, the negative of 1753^r is 1753^-(256 - r), so no inversion is needed. The
  // loop stops at 254 because zetas[0] is unused.
  for (unsigned k = 0; k < 255; k++) zi[k] = dlth_q - z[255 - k];
  return zi;
}
}  // namespace detail

// zetas[k] = 2^32 * 1753^brv8(k) mod q (zetas[0] unused); zetas_inv[k] = q - zetas[255 - k].
inline constexpr std::array<uint32_t, 256> zetas = detail::make_zetas();
inline constexpr std::array<uint32_t, 256> zetas_inv = detail::make_zetas_inv(zetas);

// Divides by 2^32 mod q, so a product with a table root, which carries the factor 2^32, comes out
// plain.
uint32_t montgomery_reduce(uint64_t a);
uint32_t reduce32(uint32_t a);
uint32_t csubq(uint32_t a);
uint32_t freeze(uint32_t a);
void ntt(uint32_t p[dlth_n]);
void invntt_frominvmont(uint32_t p[dlth_n]);
uint32_t power2round(uint32_t a, uint32_t* a0);
uint32_t decompose(uint32_t a, uint32_t* a0);
unsigned make_hint(uint32_t a, uint32_t b);
uint32_t use_hint(uint32_t a, unsigned hint);
// Returns 0 when every coefficient, centred around 0, is below B in size, otherwise 1.
int poly_chknorm(const poly* a, uint32_t B);

void shake128(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen);
void shake256(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen);

// Fills c with the challenge of mu and w1 (exactly 60 coefficients +-1).
void challenge(poly* c, const uint8_t mu[crhbytes], const polyveck* w1);
// false when the 840 bytes of SHAKE128 output do not give 256 coefficients.
bool expand_mat(polyvecl mat[dlth_k], const uint8_t rho[seedbytes]);
void poly_uniform_eta(poly* a, const uint8_t seed[seedbytes], uint8_t nonce);
void poly_uniform_gamma1m1(poly* a, const uint8_t seed[seedbytes + crhbytes], uint16_t nonce);

void pack_sig(uint8_t sig[sig_size_packed], const polyvecl* z, const polyveck* h, const poly* c);
// false for a malformed hint or challenge encoding.
bool unpack_sig(polyvecl* z, polyveck* h, poly* c, const uint8_t sig[sig_size_packed]);

}  // namespace qc::crypto::dilithium
