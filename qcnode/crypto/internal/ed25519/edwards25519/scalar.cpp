/*
 * Does arithmetic on little-endian scalars modulo the group order l. ScReduce and ScMulAdd spread
 * their input over 24 signed limbs of 21 bits, and reduce24 folds the upper twelve into the lower
 * ones and packs 32 bytes. Carries between the folds keep the products within int64_t. ScNeg
 * instead subtracts byte by byte from BasePointOrder.
 */
#include <cstddef>

#include "crypto/internal/ed25519/edwards25519/edwards25519.h"

namespace qc::crypto::internal::ed25519::edwards25519 {
namespace {

constexpr int64_t kMask21 = 2097151;

// The 21-bit limb starting at bit 21·i of a little-endian string of len bytes.
int64_t limb21(const uint8_t* s, size_t len, int i) {
  // Limb 1 starts at bit 21, which is byte 2, bit 5. Four bytes suffice, as 7 + 21 bits fit in 32.
  size_t bit = static_cast<size_t>(21 * i);
  size_t byte = bit / 8;
  uint64_t v = 0;
  for (size_t k = 0; k < 4 && byte + k < len; ++k) v |= uint64_t(s[byte + k]) << (8 * k);
  return static_cast<int64_t>((v >> (bit % 8)) & kMask21);
}

// 2^252 ≡ 666643 + 470296·2^21 + 654183·2^42 − 997805·2^63 + 136657·2^84 − 683901·2^105 (mod l)
inline void fold(int64_t* s, int k) {
  // Limb k weighs 2^252 times limb k - 12, so the six terms land in limbs k - 12 to k - 7.
  s[k - 12] += s[k] * 666643;
  s[k - 11] += s[k] * 470296;
  s[k - 10] += s[k] * 654183;
  s[k - 9] -= s[k] * 997805;
  s[k - 8] += s[k] * 136657;
  s[k - 7] -= s[k] * 683901;
  s[k] = 0;
}

// Rounds to nearest, leaving a limb in [-2^20, 2^20): 1572864 carries 1 and leaves -524288.
inline void carryScalarRound(int64_t* s, int i) {
  int64_t c = (s[i] + (int64_t(1) << 20)) >> 21;
  s[i + 1] += c;
  s[i] -= c * (int64_t(1) << 21);
}

// Rounds down, leaving 0 to 2^21 - 1 as packing needs: -1 carries -1 and leaves 2097151.
inline void carryFloor(int64_t* s, int i) {
  int64_t c = s[i] >> 21;
  s[i + 1] += c;
  s[i] -= c * (int64_t(1) << 21);
}

// Reduces 24 limbs (each about 21 bits, the top one wider) mod l into 32 bytes.
void reduce24(int64_t* s, uint8_t* out) {
  for (int k = 23; k >= 18; --k) fold(s, k);
  for (int i = 6; i <= 16; i += 2) carryScalarRound(s, i);
  for (int i = 7; i <= 15; i += 2) carryScalarRound(s, i);
  for (int k = 17; k >= 12; --k) fold(s, k);
  for (int i = 0; i <= 10; i += 2) carryScalarRound(s, i);
  for (int i = 1; i <= 11; i += 2) carryScalarRound(s, i);
  // The carry out of limb 11 has refilled limb 12, so it is folded again, and once more after the
  // floor carries.
  fold(s, 12);
  for (int i = 0; i <= 11; ++i) carryFloor(s, i);
  fold(s, 12);
  for (int i = 0; i <= 10; ++i) carryFloor(s, i);
  // Pack twelve 21-bit limbs (252 bits) little-endian.
  for (int i = 0; i < 32; ++i) out[i] = 0;
  for (int i = 0; i < 12; ++i) {
    uint64_t v = static_cast<uint64_t>(s[i]);
    int bit = 21 * i;
    for (int k = 0; k < 4; ++k) {
      int byte = bit / 8 + k;
      if (byte >= 32) break;
      // Limb 1 begins at bit 5 of byte 2, so k = 0 shifts left by 5 and k = 1 shifts right by 3.
      int shift = 8 * k - bit % 8;
      uint64_t part = shift >= 0 ? (v >> shift) : (v << (-shift));
      out[byte] = static_cast<uint8_t>(out[byte] | (part & 0xFF));
    }
  }
}

}  // namespace

void ScReduce(uint8_t* out, const uint8_t* in) {
  int64_t s[24];
  for (int i = 0; i < 23; ++i) s[i] = limb21(in, 64, i);
  uint64_t top = uint64_t(in[60]) | (uint64_t(in[61]) << 8) | (uint64_t(in[62]) << 16) | (uint64_t(in[63]) << 24);
  // Limb 23 starts at bit 483, byte 60 bit 3, and keeps all 29 remaining bits, which limb21 would
  // cut to 21.
  s[23] = static_cast<int64_t>(top >> 3);
  reduce24(s, out);
}

void ScMulAdd(uint8_t* out, const uint8_t* a, const uint8_t* b, const uint8_t* c) {
  int64_t A[12], B[12], s[24];
  for (int i = 0; i < 11; ++i) {
    A[i] = limb21(a, 32, i);
    B[i] = limb21(b, 32, i);
  }
  auto top = [](const uint8_t* x) {
    return static_cast<int64_t>(
        (uint64_t(x[28]) | (uint64_t(x[29]) << 8) | (uint64_t(x[30]) << 16) | (uint64_t(x[31]) << 24)) >> 7);
  };
  A[11] = top(a);
  B[11] = top(b);
  for (int i = 0; i < 11; ++i) s[i] = limb21(c, 32, i);
  s[11] = top(c);
  for (int i = 12; i < 24; ++i) s[i] = 0;
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 12; ++j) s[i + j] += A[i] * B[j];
  // Column sums can reach about 2^50; folding them uncarried would overflow 64 bits.
  for (int i = 0; i <= 22; i += 2) carryScalarRound(s, i);
  for (int i = 1; i <= 21; i += 2) carryScalarRound(s, i);
  reduce24(s, out);
}

// Computes l - s for s up to l; s = 0 gives the bytes of l itself.
void ScNeg(uint8_t* r, const uint8_t* s) {
  int32_t borrow = 0;
  for (int i = 0; i < 32; ++i) {
    int32_t diff = int32_t(BasePointOrder[i]) - int32_t(s[i]) - borrow;
    borrow = static_cast<int32_t>(static_cast<uint32_t>(diff) >> 31);  // 1 when negative
    r[i] = static_cast<uint8_t>(diff + (borrow << 8));
  }
}

}  // namespace qc::crypto::internal::ed25519::edwards25519
