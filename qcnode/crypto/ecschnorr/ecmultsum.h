// Sums of multiples of secp256k1 points for verification (public data,
// variable time): Σ ±kᵢ·Pᵢ (+ g·G), by one chain of doublings over signed
// sliding windows (wNAF) of all scalars, the scalars of 129 bits and more
// split by the curve's endomorphism (k = k₁ + k₂·λ, P ↦ (β·x, y)) into
// halves of about 128 bits. Field elements in five 52-bit limbs with 128-bit
// products, points in Jacobian coordinates; the generator's windows (of G
// and of 2^64·G) are precomputed once, in affine form, and a point that
// comes back can have its own (ecKeyTables).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace qc::crypto::ecschnorr {

// A curve point's affine coordinates, 32 bytes big-endian each; the caller
// vouches that it lies on the curve (a point libsecp256k1 decoded).
struct AffinePoint {
  std::array<uint8_t, 32> X{}, Y{};
};

// The odd multiples of a point P and of 2^64·P in affine form, for a point
// that comes back in sum after sum (a signature key): a sum whose one term
// has them runs a chain of half the doublings. Built by ecKeyTables.
struct EcKeyTables {
  std::shared_ptr<const void> multiples;  // the points, in the sums' own form
  size_t count = 0;
};
// Null where a multiple meets the point at infinity (no point of the prime
// order group does).
std::shared_ptr<const EcKeyTables> ecKeyTables(const AffinePoint& P);

// ±k·P for a 32-byte big-endian scalar k below the group order; tables, when
// given, are P's (ecKeyTables).
struct EcTerm {
  const uint8_t* k = nullptr;
  AffinePoint P;
  bool negate = false;
  const EcKeyTables* tables = nullptr;
};

// One sum: g·G (when g, 32 bytes big-endian below the group order, is
// given) plus its terms. A sum of g·G and one term with tables goes by the
// split chain (scalars cut at 2^64 over the tables of P, 2^64·P, G and
// 2^64·G); any other by the full chain.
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
