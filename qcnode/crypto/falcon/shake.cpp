/*
 * Implements an incremental SHAKE sponge on top of the Keccak-f[1600] permutation. Input collects
 * in dbuf and is mixed into the lanes block by block; after the flip, dbuf holds output instead,
 * and dptr changes meaning with it.
 */
#include "crypto/falcon/shake.h"

#include <cstring>

#include "crypto/bigint.h"

#include "crypto/sha3/sha3.h"

namespace qc::crypto::falcon {

namespace {

void xor_block(uint64_t* A, const uint8_t* buf, size_t rate) {
  for (size_t u = 0; u < (rate >> 3); u++) {
    uint64_t w = 0;
    // Lanes are little-endian regardless of the host, so bytes are assembled from the highest
    // down.
    for (int k = 7; k >= 0; k--) w = (w << 8) | buf[(u << 3) + k];
    A[u] ^= w;
  }
}

void process_block(uint64_t* A) { qc::crypto::sha3::KeccakF1600(A); }

void lanes_to_bytes(uint8_t* out, const uint64_t* A, size_t rate) {
  for (size_t u = 0; u < (rate >> 3); u++) {
    uint64_t w = A[u];
    for (int k = 0; k < 8; k++) out[(u << 3) + k] = static_cast<uint8_t>(w >> (8 * k));
  }
}

}  // namespace

void shake_init(shake_context* sc, int capacity) {
  std::memset(sc, 0, sizeof *sc);
  // A capacity of 512 bits gives 200 - 64 = 136 bytes.
  sc->rate = 200 - static_cast<size_t>(capacity >> 3);
  sc->dptr = 0;
  sc->squeezing = 0;
}

void shake_inject(shake_context* sc, const void* data, size_t len) {
  const uint8_t* buf = static_cast<const uint8_t*>(data);
  size_t rate = sc->rate;
  size_t dptr = sc->dptr;
  while (len > 0) {
    size_t clen = rate - dptr;
    if (clen > len) clen = len;
    std::memcpy(sc->dbuf + dptr, buf, clen);
    dptr += clen;
    buf += clen;
    len -= clen;
    // Absorbing a full block at once keeps dptr below rate between calls, so shake_flip has room
    // for padding.
    if (dptr == rate) {
      xor_block(sc->A, sc->dbuf, rate);
      process_block(sc->A);
      dptr = 0;
    }
  }
  sc->dptr = dptr;
}

void shake_flip(shake_context* sc) {
  size_t rate = sc->rate;
  size_t v = sc->dptr;
  // With one byte free, the markers 0x1F and 0x80 share it: 0x9F.
  if (v == rate - 1) {
    sc->dbuf[v] = 0x9F;
  } else {
    sc->dbuf[v++] = 0x1F;
    std::memset(sc->dbuf + v, 0, rate - v - 1);
    sc->dbuf[rate - 1] = 0x80;
  }
  // The permutation is left to the first shake_extract, which finds dptr equal to rate.
  xor_block(sc->A, sc->dbuf, rate);
  // Output mode: dptr counts bytes handed out from dbuf; rate means "empty".
  sc->dptr = rate;
  sc->squeezing = 1;
}

void shake_extract(shake_context* sc, void* out, size_t len) {
  uint8_t* buf = static_cast<uint8_t*>(out);
  size_t rate = sc->rate;
  size_t dptr = sc->dptr;
  while (len > 0) {
    if (dptr == rate) {
      process_block(sc->A);
      lanes_to_bytes(sc->dbuf, sc->A, rate);
      dptr = 0;
    }
    size_t clen = rate - dptr;
    if (clen > len) clen = len;
    std::memcpy(buf, sc->dbuf + dptr, clen);
    dptr += clen;
    buf += clen;
    len -= clen;
  }
  sc->dptr = dptr;
}

void shake_wipe(shake_context* sc) { qc::crypto::Wipe({reinterpret_cast<uint8_t*>(sc), sizeof *sc}); }

}  // namespace qc::crypto::falcon
