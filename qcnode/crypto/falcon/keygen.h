// Falcon key generation: f, g drawn from a seeded SHAKE256 stream, h = g/f
// mod q, and F, G solving f*G - g*F = q, written in the key encodings.
//
// A generator is created for one degree, seeded once and used by one thread
// for one key pair; its work buffer and generator state are wiped when it is
// destroyed. For a given seed the key pair is always the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/falcon/shake.h"

namespace qc::crypto::falcon {

struct falcon_keygen {
  unsigned logn = 0;
  unsigned ternary = 0;
  shake_context rng{};
  int seeded = 0;
  int flipped = 0;
  std::vector<uint64_t> storage;  // 8-byte aligned backing of tmp
  uint32_t* tmp = nullptr;
  size_t tmp_len = 0;  // bytes
  ~falcon_keygen();
};

// Bytes of work buffer for degree 2^logn.
size_t temp_size(unsigned logn, unsigned ternary);

// None for logn 0 or above 10.
std::unique_ptr<falcon_keygen> falcon_keygen_new(unsigned logn, unsigned ternary);
void falcon_keygen_set_seed(falcon_keygen* fk, const void* seed, size_t len, int replace);
// 1 on success with both lengths set to the bytes written, 0 on failure.
int falcon_keygen_make(falcon_keygen* fk, int comp, void* privkey, size_t* privkey_len, void* pubkey,
                       size_t* pubkey_len);

// Internal steps, exposed for tests.
int rng_ready_fk(falcon_keygen* fk);
uint64_t get_rng_u64(shake_context* rng);
int mkgauss(shake_context* rng, unsigned logn);
// mkgauss over any source of 64-bit draws (next() gives the next draw).
template <class Next>
int mkgauss_with(Next&& next, unsigned logn);
void poly_small_mkgauss(shake_context* rng, int16_t* f, unsigned logn);
void poly_small_to_fp_32(uint32_t* x, const int16_t* f, unsigned logn);
// Solves f*G - g*F = q; tmp must hold temp_size(logn) bytes.
int solve_NTRU(unsigned logn, int16_t* F, int16_t* G, const int16_t* f, const int16_t* g, uint32_t* tmp);

extern const uint64_t gauss_1024_12289[27];
extern const size_t max_bl_small2[11];
extern const size_t max_bl_large2[10];

template <class Next>
int mkgauss_with(Next&& next, unsigned logn) {
  unsigned g = 1u << (10 - logn);
  int val = 0;
  for (unsigned u = 0; u < g; u++) {
    uint64_t r = next();
    int neg = static_cast<int>(r >> 63);
    r &= ~(uint64_t(1) << 63);
    int v = 0;
    if (r >= gauss_1024_12289[0]) {
      uint64_t r2 = next() & ~(uint64_t(1) << 63);
      for (int k = 1; k < 27; k++) {
        if (r2 >= gauss_1024_12289[k]) {
          v = k;
          break;
        }
      }
    }
    val += neg ? -v : v;
  }
  return val;
}

}  // namespace qc::crypto::falcon
