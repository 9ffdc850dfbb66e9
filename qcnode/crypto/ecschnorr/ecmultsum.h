// Sums of multiples of secp256k1 points for verification (public data,
// variable time): Σ ±kᵢ·Pᵢ (+ g·G), by one chain of doublings over signed
// sliding windows (wNAF) of all scalars, the scalars of 129 bits and more
// split by the curve's endomorphism (k = k₁ + k₂·λ, P ↦ (β·x, y)) into
// halves of about 128 bits. Field elements in five 52-bit limbs with 128-bit
// products, points in Jacobian coordinates; the generator's windows are
// precomputed once, in affine form.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace qc::crypto::ecschnorr {

// A curve point's affine coordinates, 32 bytes big-endian each; the caller
// vouches that it lies on the curve (a point libsecp256k1 decoded).
struct AffinePoint {
  std::array<uint8_t, 32> X{}, Y{};
};

// ±k·P for a 32-byte big-endian scalar k below the group order.
struct EcTerm {
  const uint8_t* k = nullptr;
  AffinePoint P;
  bool negate = false;
};

// One sum: g·G (when g, 32 bytes big-endian below the group order, is
// given) plus its terms.
struct EcSum {
  const uint8_t* g = nullptr;
  std::span<const EcTerm> terms;
};

// The compressed encodings (0x02/0x03, X) of the sums, all brought to
// affine form by one inversion. False when any sum is the point at infinity.
bool ecMultSums(std::span<const EcSum> sums, std::span<std::array<uint8_t, 33>> out);
// The same as affine coordinates (X and Y, 32 bytes big-endian each).
bool ecMultSums(std::span<const EcSum> sums, std::span<AffinePoint> out);

}  // namespace qc::crypto::ecschnorr
