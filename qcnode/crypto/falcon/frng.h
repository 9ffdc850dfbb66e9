// ChaCha20-based sampling generator of the Falcon signer.
//
// Seeded with 56 bytes squeezed from a SHAKE256 context (48 key bytes and a
// 64-bit little-endian block counter); one refill produces 4096 bytes, the
// keystream of 64 consecutive counter values. A generator belongs to one
// signing attempt.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/falcon/shake.h"

namespace qc::crypto::falcon {

struct prng {
  uint8_t buf[4096];
  size_t ptr;
  uint8_t state[256];
  int _type;
};

// 0 for a _type above 1; otherwise seeds from src, fills buf and returns 1.
int falcon_prng_init(prng* p, shake_context* src, int _type);
void falcon_prng_refill(prng* p);
uint64_t falcon_prng_get_u64(prng* p);
unsigned falcon_prng_get_u8(prng* p);
void prng_wipe(prng* p);

}  // namespace qc::crypto::falcon
