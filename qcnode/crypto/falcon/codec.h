// Byte encodings of Falcon polynomials, hash to point and the norm test.
//
// Calling style: results are byte counts (0 = failure); an absent (null)
// output buffer makes an encoder only compute the length it would write.
// Bit streams are written most significant bit first. Failed decodings
// leave the output partly written; callers discard it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/falcon/shake.h"

namespace qc::crypto::falcon {

constexpr uint32_t FALCON_Q = 12289;

size_t falcon_encode_12289(void* out, size_t max_out_len, const uint16_t* x, unsigned logn);
size_t falcon_decode_12289(uint16_t* x, unsigned logn, const void* in, size_t len);
size_t falcon_encode_small(void* out, size_t max_out_len, int comp, unsigned q, const int16_t* x, unsigned logn);
size_t falcon_decode_small(int16_t* x, unsigned logn, int comp, unsigned q, const void* in, size_t len);

size_t compress_none(void* out, size_t max_out_len, unsigned q, const int16_t* x, unsigned logn);
size_t compress_static(void* out, size_t max_out_len, unsigned q, const int16_t* x, unsigned logn);
size_t uncompress_node(int16_t* x, unsigned logn, unsigned q, const void* in, size_t len);
size_t uncompress_static(int16_t* x, unsigned logn, unsigned q, const void* in, size_t len);

// Fills x with 2^logn values in [0, q) from a context in output mode.
void falcon_hash_to_point(shake_context* sc, unsigned q, uint16_t* x, unsigned logn);

// 1 when the squared norm of (s1, s2) is below the acceptance bound.
int falcon_is_short(const int16_t* s1, const int16_t* s2, unsigned logn, unsigned ternary);

}  // namespace qc::crypto::falcon
