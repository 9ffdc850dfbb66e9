// SHAKE256 context of the Falcon code (FIPS 202, 512-bit capacity).
//
// A context absorbs (shake_inject, any number of calls and any split), is
// flipped once (shake_flip) and then squeezes (shake_extract, successive
// calls continue one output stream). shake_init starts it anew. A context
// belongs to one operation; nothing is shared.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qc::crypto::falcon {

struct shake_context {
  uint8_t dbuf[200];  // the current block (input not yet absorbed, or output not yet handed out)
  size_t dptr;        // bytes used in dbuf (input mode) or handed out (output mode)
  size_t rate;        // 136 for SHAKE256
  uint64_t A[25];     // Keccak-f[1600] lanes
  int squeezing;      // 1 once flipped
};

void shake_init(shake_context* sc, int capacity);
void shake_inject(shake_context* sc, const void* data, size_t len);
void shake_flip(shake_context* sc);
void shake_extract(shake_context* sc, void* out, size_t len);
// Overwrites the whole context with zeros.
void shake_wipe(shake_context* sc);

}  // namespace qc::crypto::falcon
