/*
 * Checks the map on pseudo-random inputs from fixed generator seeds, so a failing input comes back
 * on each run: chi against known squares and non-squares, HashToEdwards against parity and
 * subgroup membership.
 */
#include "crypto/internal/ed25519/extra25519/extra25519.h"

#include <gtest/gtest.h>

#include <array>
#include <random>

namespace qc::crypto::internal::ed25519::extra25519 {
namespace {

std::array<uint8_t, 32> bytesOf(const ed::FieldElement& f) {
  std::array<uint8_t, 32> b;
  ed::FeToBytes(b.data(), f);
  return b;
}

TEST(Extra25519, ChiClassifiesSquares) {
  ed::FieldElement zero, one, minusOne, z, sq, out;
  ed::FeZero(zero);
  ed::FeOne(one);
  ed::FeNeg(minusOne, one);
  // Zero is neither a nonzero square nor a non-square and must map to itself.
  chi(out, zero);
  EXPECT_EQ(bytesOf(out), bytesOf(zero));
  std::mt19937 rng(5);
  for (int i = 0; i < 50; ++i) {
    std::array<uint8_t, 32> b;
    for (auto& c : b) c = static_cast<uint8_t>(rng());
    ed::FeFromBytes(z, b.data());
    ed::FeSquare(sq, z);
    chi(out, sq);
    EXPECT_EQ(bytesOf(out), bytesOf(one));
    // 2 is a non-square, so 2·z² is one too.
    ed::FeAdd(sq, sq, sq);
    chi(out, sq);
    EXPECT_EQ(bytesOf(out), bytesOf(minusOne));
  }
}

TEST(Extra25519, MapsEveryInputIntoTheGroup) {
  std::mt19937 rng(11);
  for (int i = 0; i < 200; ++i) {
    std::array<uint8_t, 32> h;
    for (auto& c : h) c = static_cast<uint8_t>(rng());
    ed::ExtendedGroupElement p;
    ASSERT_TRUE(HashToEdwards(p, h.data()));
    std::array<uint8_t, 32> e;
    ed::ToBytes(e.data(), p);
    EXPECT_EQ(e[31] >> 7, h[31] >> 7);  // the x parity follows the top bit
    // Three doublings multiply by the cofactor 8 and remove any small-order component, so the
    // point must then pass the subgroup check below.
    for (int k = 0; k < 3; ++k) ed::GeDouble(p, p);
    ed::ToBytes(e.data(), p);
    ed::ExtendedGroupElement q;
    EXPECT_TRUE(ed::FromBytesBaseGroup(q, e.data()));
  }
}

}  // namespace
}  // namespace qc::crypto::internal::ed25519::extra25519
