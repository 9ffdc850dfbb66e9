// The map from 32 bytes to a point of Edwards25519: Elligator 2 (non-square
// 2) onto the Montgomery curve, then the birational map to Edwards y and a
// decompression with the x parity taken from the input's top bit.
// Pure functions; any thread.
#pragma once

#include <cstdint>

#include "crypto/internal/ed25519/edwards25519/edwards25519.h"

namespace qc::crypto::internal::ed25519::extra25519 {

namespace ed = qc::crypto::internal::ed25519::edwards25519;

// False only when no point has the mapped y ("HashToEdwards: point not on curve").
bool HashToEdwards(ed::ExtendedGroupElement& out, const uint8_t* h);

void representativeToMontgomeryX(ed::FieldElement& u, const ed::FieldElement& r);
void montgomeryXToEdwardsY(ed::FieldElement& y, const ed::FieldElement& u);
// z^((p-1)/2): 1 for a nonzero square, -1 for a non-square, 0 for zero.
void chi(ed::FieldElement& out, const ed::FieldElement& z);

}  // namespace qc::crypto::internal::ed25519::extra25519
