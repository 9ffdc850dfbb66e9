/*
 * Converts integers modulo p = 2^255 - 19 between 32 bytes and five 51-bit limbs, and raises them
 * to fixed powers. FeFromBytes may leave a value at or above p; FeToBytes does the full reduction.
 * The zero and sign tests read that encoding, so every limb form of one residue gives the same
 * answer.
 */
#include <cstring>

#include "crypto/internal/ed25519/edwards25519/edwards25519.h"

namespace qc::crypto::internal::ed25519::edwards25519 {
namespace {

uint64_t load64(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
  return v;
}

void store64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Needs n >= 1, because the first squaring is unconditional.
void squareN(FieldElement& out, const FieldElement& z, int n) {
  FeSquare(out, z);
  for (int i = 1; i < n; ++i) FeSquare(out, out);
}

}  // namespace

// z^(2^250 - 1) and z^11, the common head of the inversion chains.
void fePow2250m1(FieldElement& t250, FieldElement& z11, const FieldElement& z) {
  FieldElement t0, t1, t2, t3;
  FeSquare(t0, z);         // 2
  squareN(t1, t0, 2);      // 8
  FeMul(t1, z, t1);        // 9
  FeMul(t0, t0, t1);       // 11
  z11 = t0;
  FeSquare(t2, t0);        // 22
  FeMul(t1, t1, t2);       // 31 = 2^5 - 1
  // Each squaring doubles the exponent: 31·2^5 + 31 = 1023 after the product below.
  squareN(t2, t1, 5);
  FeMul(t1, t2, t1);       // 2^10 - 1
  squareN(t2, t1, 10);
  FeMul(t2, t2, t1);       // 2^20 - 1
  squareN(t3, t2, 20);
  FeMul(t2, t3, t2);       // 2^40 - 1
  squareN(t2, t2, 10);
  FeMul(t1, t2, t1);       // 2^50 - 1
  squareN(t2, t1, 50);
  FeMul(t2, t2, t1);       // 2^100 - 1
  squareN(t3, t2, 100);
  FeMul(t2, t3, t2);       // 2^200 - 1
  squareN(t2, t2, 50);
  FeMul(t250, t2, t1);     // 2^250 - 1
}

// The low 255 bits, little-endian; bit 255 is ignored.
void FeFromBytes(FieldElement& dst, const uint8_t* s) {
  const uint64_t mask = fe51::kMask;
  dst[0] = load64(s) & mask;
  dst[1] = (load64(s + 6) >> 3) & mask;
  dst[2] = (load64(s + 12) >> 6) & mask;
  dst[3] = (load64(s + 19) >> 1) & mask;
  // Limb 4 starts at bit 204, in byte 25, but eight bytes from there would run past the input, so
  // the load starts at byte 24 and shifts by 12.
  dst[4] = (load64(s + 24) >> 12) & mask;
}

// The canonical encoding: the residue below p.
void FeToBytes(uint8_t* s, const FieldElement& f) {
  FieldElement h = f;
  fe51::carry(h);
  fe51::carry(h);  // limbs below 2^51, limb 0 below 2^51 + 19
  // q = 1 exactly when h >= p (h is below 2p here).
  uint64_t q = (h[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h[i] + q) >> 51;
  // Adding 19 and later dropping 2^255 subtracts p: h = p becomes exactly 2^255, which leaves 0.
  h[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h[i + 1] += h[i] >> 51;
    h[i] &= fe51::kMask;
  }
  h[4] &= fe51::kMask;  // drops 2^255
  store64(s, h[0] | (h[1] << 51));
  store64(s + 8, (h[1] >> 13) | (h[2] << 38));
  store64(s + 16, (h[2] >> 26) | (h[3] << 25));
  store64(s + 24, (h[3] >> 39) | (h[4] << 12));
}

int32_t FeIsNonZero(const FieldElement& f) {
  uint8_t s[32];
  FeToBytes(s, f);
  uint8_t x = 0;
  for (uint8_t b : s) x |= b;
  // Maps any nonzero byte to 1 without a branch: 0 + 255 shifts to 0, 1 + 255 = 256 shifts to 1.
  return static_cast<int32_t>((static_cast<uint32_t>(x) + 0xFF) >> 8);
}

int FeIsNegative(const FieldElement& f) {
  uint8_t s[32];
  FeToBytes(s, f);
  return s[0] & 1;
}

// Fermat's little theorem makes z^(p - 2) the inverse; z = 0 yields 0.
void FeInvert(FieldElement& out, const FieldElement& z) {
  FieldElement t250, z11;
  fePow2250m1(t250, z11, z);
  squareN(t250, t250, 5);  // 2^255 - 32
  FeMul(out, t250, z11);   // 2^255 - 21 = p - 2
}

void fePow22523(FieldElement& out, const FieldElement& z) {
  FieldElement t250, z11;
  fePow2250m1(t250, z11, z);
  squareN(t250, t250, 2);  // 2^252 - 4
  FeMul(out, t250, z);     // 2^252 - 3
}

}  // namespace qc::crypto::internal::ed25519::edwards25519
