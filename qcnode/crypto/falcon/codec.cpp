/*
 * Packs coefficient arrays of length 2^logn into bytes and back, samples a point from a SHAKE
 * stream, and tests the squared norm of a vector pair. The bit-level coders share one scheme: bits
 * enter a 32-bit accumulator at the low end, and acc_len counts those not yet consumed. Encoders
 * fill the last byte with zero bits and the matching decoders refuse set ones, so padding cannot
 * vary. The two small-value formats are reached through a dispatcher that picks by comp.
 */
#include "crypto/falcon/codec.h"

#include <cstdio>
#include <cstdlib>

namespace qc::crypto::falcon {

// Packs 14 bits per value. For logn 10 that is 1024 * 14 = 14336 bits, or 1792 bytes. Values are
// masked to 14 bits but not checked against q; the decoder does that.
size_t falcon_encode_12289(void* out, size_t max_out_len, const uint16_t* x, unsigned logn) {
  size_t n = size_t(1) << logn;
  size_t out_len = (n * 14 + 7) >> 3;
  if (out == nullptr) return out_len;
  uint8_t* buf = static_cast<uint8_t*>(out);
  size_t pos = 0;
  uint32_t acc = 0;
  int acc_len = 0;
  for (size_t u = 0; u < n; u++) {
    acc = (acc << 14) | (x[u] & 0x3FFFu);
    acc_len += 14;
    // At most 7 bits are left over from the previous round, so at most 21 are pending here and the
    // accumulator cannot lose unwritten ones.
    while (acc_len >= 8) {
      acc_len -= 8;
      if (pos >= max_out_len) return 0;
      buf[pos++] = static_cast<uint8_t>(acc >> acc_len);
    }
  }
  if (acc_len > 0) {
    if (pos >= max_out_len) return 0;
    buf[pos++] = static_cast<uint8_t>(acc << (8 - acc_len));
  }
  return pos;
}

size_t falcon_decode_12289(uint16_t* x, unsigned logn, const void* in, size_t len) {
  size_t n = size_t(1) << logn;
  const uint8_t* buf = static_cast<const uint8_t*>(in);
  size_t pos = 0;
  uint32_t acc = 0;
  int acc_len = 0;
  size_t u = 0;
  while (u < n) {
    if (pos >= len) return 0;
    acc = (acc << 8) | buf[pos++];
    acc_len += 8;
    if (acc_len >= 14) {
      acc_len -= 14;
      uint32_t w = (acc >> acc_len) & 0x3FFFu;
      // 14 bits can hold up to 16383, so 12289 to 16383 must be refused to keep one encoding per
      // residue.
      if (w >= FALCON_Q) return 0;
      x[u++] = static_cast<uint16_t>(w);
    }
  }
  // Fewer than 8 bits remain after the last value. For logn 1, 28 bits sit in 4 bytes and the low
  // 4 must be zero.
  if ((acc & ((1u << acc_len) - 1u)) != 0) return 0;
  return pos;
}

size_t compress_none(void* out, size_t max_out_len, unsigned q, const int16_t* x, unsigned logn) {
  size_t n = size_t(1) << logn;
  if (out == nullptr) return n << 1;
  if (max_out_len < (n << 1)) return 0;
  uint8_t* buf = static_cast<uint8_t*>(out);
  for (size_t u = 0; u < n; u++) {
    uint16_t w = static_cast<uint16_t>(x[u]);
    buf[(u << 1) + 0] = static_cast<uint8_t>(w >> 8);
    buf[(u << 1) + 1] = static_cast<uint8_t>(w);
  }
  return n << 1;
}

// Reads big-endian two's complement pairs and accepts -q/2 to q/2 rounded down, which is -6144 to
// 6144 for q = 12289.
size_t uncompress_node(int16_t* x, unsigned logn, unsigned q, const void* in, size_t len) {
  size_t n = size_t(1) << logn;
  if (len < (n << 1)) return 0;
  const uint8_t* buf = static_cast<const uint8_t*>(in);
  int hq = static_cast<int>(q >> 1);
  for (size_t u = 0; u < n; u++) {
    int w = static_cast<int16_t>(static_cast<uint16_t>((buf[(u << 1) + 0] << 8) | buf[(u << 1) + 1]));
    if (w < -hq || w > hq) return 0;
    x[u] = static_cast<int16_t>(w);
  }
  return n << 1;
}

// Writes a sign bit, the low 7 bits of the magnitude, then the rest in unary ended by a one. For
// 300 = 2 * 128 + 44 this gives 0, 0101100, 001. The length depends on the values, so a null
// buffer runs the same loop and just counts.
size_t compress_static(void* out, size_t max_out_len, unsigned q, const int16_t* x, unsigned logn) {
  size_t n = size_t(1) << logn;
  uint8_t* buf = static_cast<uint8_t*>(out);
  size_t pos = 0;
  uint32_t acc = 0;
  unsigned acc_len = 0;
  for (size_t u = 0; u < n; u++) {
    int t = x[u];
    uint32_t w = 0;
    if (t < 0) {
      t = -t;
      w = 1;
    }
    w = (w << 7) | (static_cast<uint32_t>(t) & 127u);
    unsigned hi = static_cast<unsigned>(t) >> 7;
    acc = (acc << 8) | w;
    acc_len += 8;
    // Unary high part: hi zero bits then a one bit, emitted in pieces so the
    // accumulator never overflows.
    unsigned zeros = hi;
    for (;;) {
      while (acc_len >= 8) {
        acc_len -= 8;
        if (buf != nullptr) {
          if (pos >= max_out_len) return 0;
          buf[pos] = static_cast<uint8_t>(acc >> acc_len);
        }
        pos++;
      }
      if (zeros == 0) break;
      // Fewer than 8 bits are pending after the drain, so adding 16 zeros makes at most 23.
      unsigned k = zeros < 16 ? zeros : 16;
      acc <<= k;
      acc_len += k;
      zeros -= k;
    }
    acc = (acc << 1) | 1u;
    acc_len++;
    while (acc_len >= 8) {
      acc_len -= 8;
      if (buf != nullptr) {
        if (pos >= max_out_len) return 0;
        buf[pos] = static_cast<uint8_t>(acc >> acc_len);
      }
      pos++;
    }
  }
  if (acc_len > 0) {
    if (buf != nullptr) {
      if (pos >= max_out_len) return 0;
      buf[pos] = static_cast<uint8_t>(acc << (8 - acc_len));
    }
    pos++;
  }
  return pos;
}

size_t uncompress_static(int16_t* x, unsigned logn, unsigned q, const void* in, size_t len) {
  size_t n = size_t(1) << logn;
  const uint8_t* buf = static_cast<const uint8_t*>(in);
  size_t pos = 0;
  uint32_t acc = 0;
  unsigned acc_len = 0;
  for (size_t u = 0; u < n; u++) {
    // Sign bit and 7 low bits.
    if (acc_len < 8) {
      if (pos >= len) return 0;
      acc = (acc << 8) | buf[pos++];
      acc_len += 8;
    }
    acc_len -= 8;
    uint32_t b = (acc >> acc_len) & 0xFFu;
    uint32_t s = b & 128u;
    uint32_t m = b & 127u;
    // Unary high part.
    unsigned hi = 0;
    for (;;) {
      if (acc_len == 0) {
        if (pos >= len) return 0;
        acc = (acc << 8) | buf[pos++];
        acc_len = 8;
      }
      acc_len--;
      if (((acc >> acc_len) & 1u) != 0) break;
      // With hi at most 255 the magnitude is at most 255 * 128 + 127 = 32767, which fits int16_t.
      // The limit also stops a long run of zeros.
      if (++hi > 255) return 0;
    }
    m += hi << 7;
    x[u] = static_cast<int16_t>(s ? -static_cast<int>(m) : static_cast<int>(m));
    acc &= (1u << acc_len) - 1u;
  }
  if ((acc & ((1u << acc_len) - 1u)) != 0) return 0;
  return pos;
}

size_t falcon_encode_small(void* out, size_t max_out_len, int comp, unsigned q, const int16_t* x, unsigned logn) {
  switch (comp) {
    case 0:
      return compress_none(out, max_out_len, q, x, logn);
    case 1:
      return compress_static(out, max_out_len, q, x, logn);
    default:
      return 0;
  }
}

size_t falcon_decode_small(int16_t* x, unsigned logn, int comp, unsigned q, const void* in, size_t len) {
  switch (comp) {
    case 0:
      return uncompress_node(x, logn, q, in, len);
    case 1:
      return uncompress_static(x, logn, q, in, len);
    default:
      return 0;
  }
}

void falcon_hash_to_point(shake_context* sc, unsigned q, uint16_t* x, unsigned logn) {
  size_t n = size_t(1) << logn;
  // The largest multiple of q within 16 bits: 5 * 12289 = 61445. Samples from there up are
  // dropped, since reducing them would make residues 0 to 4090 more likely than the others.
  uint32_t tmax = 65536u - (65536u % q);
  size_t u = 0;
  while (u < n) {
    uint8_t buf[2];
    shake_extract(sc, buf, 2);
    uint32_t t = (static_cast<uint32_t>(buf[0]) << 8) | buf[1];
    if (t < tmax) x[u++] = static_cast<uint16_t>(t % q);
  }
}

int falcon_is_short(const int16_t* s1, const int16_t* s2, unsigned logn, unsigned ternary) {
  if (ternary) {
    std::fputs("ERROR: falcon_is_short(), enter the ternary process.\n", stderr);
    std::abort();
  }
  size_t n = size_t(1) << logn;
  uint32_t s = 0;
  uint32_t ng = 0;
  for (size_t u = 0; u < n; u++) {
    int32_t z = s1[u];
    s += static_cast<uint32_t>(z * z);
    // Each square is at most 2^30, so a growing sum must show its top bit before it can wrap. ng
    // remembers that bit even if s later wraps to a small value.
    ng |= s;
    z = s2[u];
    s += static_cast<uint32_t>(z * z);
    ng |= s;
  }
  // If the top bit was ever set, s becomes all ones and the comparison below fails.
  s |= -(ng >> 31);
  // logn must be at most 10. The bound halves with each step down, so logn 9 gives 43533782.
  uint32_t bound = 87067565u >> (10 - logn);
  return s < bound ? 1 : 0;
}

}  // namespace qc::crypto::falcon
