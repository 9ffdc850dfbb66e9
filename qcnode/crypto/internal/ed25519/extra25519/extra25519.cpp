/*
 * Maps 32 bytes to an Edwards25519 point by field arithmetic: HashToEdwards loads a representative
 * r, representativeToMontgomeryX picks one of two candidate u values with the help of chi, and
 * montgomeryXToEdwardsY gives the y that decompression takes.
 */
#include "crypto/internal/ed25519/extra25519/extra25519.h"

namespace qc::crypto::internal::ed25519::extra25519 {

using namespace ed;

void chi(FieldElement& out, const FieldElement& z) {
  // z^(2^254 - 10) = (z^(2^250 - 1))^(2^4) · z^6
  FieldElement t, z11, z2, z6;
  fePow2250m1(t, z11, z);
  for (int i = 0; i < 4; ++i) FeSquare(t, t);
  FeSquare(z2, z);
  FeSquare(z6, z2);
  FeMul(z6, z6, z2);
  FeMul(out, t, z6);
}

void representativeToMontgomeryX(FieldElement& u, const FieldElement& r) {
  FieldElement one, v, rr2, e, v2, t;
  FeOne(one);
  FeSquare2(rr2, r);
  FeAdd(rr2, rr2, one);
  FeInvert(rr2, rr2);
  FeMul(v, A(), rr2);
  FeNeg(v, v);  // v = -A / (1 + 2r²)
  FeSquare(v2, v);
  FeMul(t, A(), v);
  FeAdd(t, t, v2);
  FeAdd(t, t, one);
  FeMul(e, t, v);  // v³ + A·v² + v
  chi(e, e);
  uint8_t eb[32];
  FeToBytes(eb, e);
  // 1 encodes as 01 00 .. 00 and -1 as EC FF .. FF 7F, so bit 0 of byte 1 is set only for the
  // non-square result.
  int32_t minus1 = eb[1] & 1;
  FieldElement alt;
  FeNeg(alt, v);
  FeSub(alt, alt, A());  // -v - A
  u = v;
  FeCMove(u, alt, minus1);
}

void montgomeryXToEdwardsY(FieldElement& y, const FieldElement& u) {
  FieldElement one, num, den;
  FeOne(one);
  FeSub(num, u, one);
  FeAdd(den, u, one);
  FeInvert(den, den);
  FeMul(y, num, den);
}

bool HashToEdwards(ExtendedGroupElement& out, const uint8_t* h) {
  uint8_t rb[32];
  for (int i = 0; i < 32; ++i) rb[i] = h[i];
  rb[31] &= 0x7F;
  FieldElement r, u, y;
  FeFromBytes(r, rb);
  representativeToMontgomeryX(u, r);
  montgomeryXToEdwardsY(y, u);
  // The top bit was cleared in rb, so it has no effect on r and decides only the x parity.
  return FromParityAndY(out, h[31] >> 7, y);
}

}  // namespace qc::crypto::internal::ed25519::extra25519
