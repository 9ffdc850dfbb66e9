/*
 * Turns a SHAKE256 seed into a buffered ChaCha20 byte stream. falcon_prng_init must run first: it
 * loads the state and fills the buffer, after which the getters advance a shared read position and
 * refill when it runs out. Mixing 8-byte and single-byte reads changes which bytes later calls
 * see, so the call sequence is part of the result.
 */
#include "crypto/falcon/frng.h"

#include "crypto/bigint.h"

namespace qc::crypto::falcon {

namespace {

inline uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline void qround(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] ^= x[a];
  x[d] = rotl32(x[d], 16);
  x[c] += x[d];
  x[b] ^= x[c];
  x[b] = rotl32(x[b], 12);
  x[a] += x[b];
  x[d] ^= x[a];
  x[d] = rotl32(x[d], 8);
  x[c] += x[d];
  x[b] ^= x[c];
  x[b] = rotl32(x[b], 7);
}

void copyByteToU32(uint32_t* dst, const uint8_t* src, size_t nbytes) {
  for (size_t i = 0; i < nbytes / 4; i++) {
    dst[i] = static_cast<uint32_t>(src[4 * i]) | (static_cast<uint32_t>(src[4 * i + 1]) << 8) |
             (static_cast<uint32_t>(src[4 * i + 2]) << 16) | (static_cast<uint32_t>(src[4 * i + 3]) << 24);
  }
}

void refill_chacha20(prng* p) {
  static const uint32_t CW[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  uint64_t cc = 0;
  // State bytes 48 to 55 hold the block counter, low byte first.
  for (int k = 7; k >= 0; k--) cc = (cc << 8) | p->state[48 + k];
  uint32_t key[12];
  copyByteToU32(key, p->state, 48);
  for (size_t blk = 0; blk < 64; blk++) {
    uint32_t w[16];
    for (int i = 0; i < 4; i++) w[i] = CW[i];
    for (int i = 0; i < 12; i++) w[4 + i] = key[i];
    // The counter is XORed into the last two key words rather than having words of its own.
    w[14] ^= static_cast<uint32_t>(cc);
    w[15] ^= static_cast<uint32_t>(cc >> 32);
    uint32_t x[16];
    for (int i = 0; i < 16; i++) x[i] = w[i];
    for (int r = 0; r < 10; r++) {
      qround(x, 0, 4, 8, 12);
      qround(x, 1, 5, 9, 13);
      qround(x, 2, 6, 10, 14);
      qround(x, 3, 7, 11, 15);
      qround(x, 0, 5, 10, 15);
      qround(x, 1, 6, 11, 12);
      qround(x, 2, 7, 8, 13);
      qround(x, 3, 4, 9, 14);
    }
    uint8_t* out = p->buf + 64 * blk;
    for (int i = 0; i < 16; i++) {
      uint32_t v = x[i] + w[i];
      out[4 * i + 0] = static_cast<uint8_t>(v);
      out[4 * i + 1] = static_cast<uint8_t>(v >> 8);
      out[4 * i + 2] = static_cast<uint8_t>(v >> 16);
      out[4 * i + 3] = static_cast<uint8_t>(v >> 24);
    }
    cc++;
  }
  // Saving the advanced counter makes the next refill continue the stream instead of repeating it.
  for (int k = 0; k < 8; k++) p->state[48 + k] = static_cast<uint8_t>(cc >> (8 * k));
}

}  // namespace

int falcon_prng_init(prng* p, shake_context* src, int _type) {
  if (_type > 1) return 0;
  shake_extract(src, p->state, 56);
  p->_type = 1;
  falcon_prng_refill(p);
  return 1;
}

void falcon_prng_refill(prng* p) {
  refill_chacha20(p);
  p->ptr = 0;
}

uint64_t falcon_prng_get_u64(prng* p) {
  // Refills from position 4087 on, dropping the tail. With 8-byte reads alone, 511 fit and the
  // last 8 bytes are skipped; another threshold would change the output sequence.
  if (p->ptr >= sizeof p->buf - 9) falcon_prng_refill(p);
  uint64_t v = 0;
  for (int k = 7; k >= 0; k--) v = (v << 8) | p->buf[p->ptr + k];
  p->ptr += 8;
  return v;
}

unsigned falcon_prng_get_u8(prng* p) {
  unsigned v = p->buf[p->ptr++];
  // Refilling right after the last byte keeps ptr inside the buffer for the next call.
  if (p->ptr == sizeof p->buf) falcon_prng_refill(p);
  return v;
}

void prng_wipe(prng* p) { qc::crypto::Wipe({reinterpret_cast<uint8_t*>(p), sizeof *p}); }

}  // namespace qc::crypto::falcon
