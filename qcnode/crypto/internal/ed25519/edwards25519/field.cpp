#include <cstring>

#include "crypto/internal/ed25519/edwards25519/edwards25519.h"

namespace qc::crypto::internal::ed25519::edwards25519 {
namespace {

int64_t load3(const uint8_t* in) { return int64_t(in[0]) | (int64_t(in[1]) << 8) | (int64_t(in[2]) << 16); }
int64_t load4(const uint8_t* in) { return load3(in) | (int64_t(in[3]) << 24); }

constexpr int64_t kTwo24 = int64_t(1) << 24;
constexpr int64_t kTwo25 = int64_t(1) << 25;

// Weight bits of limb i: 26 for even limbs, 25 for odd ones.
constexpr int width(int i) { return (i & 1) ? 25 : 26; }

// Carries limb i into limb i+1 (limb 9 into limb 0 times 19) with rounding;
// the limb is a constant, so every shift is one.
template <int i>
inline void carryRound(int64_t* h) {
  constexpr int w = width(i);
  const int64_t c = (h[i] + (int64_t(1) << (w - 1))) >> w;
  h[i] -= c * (int64_t(1) << w);
  if constexpr (i == 9) {
    h[0] += c * 19;
  } else {
    h[i + 1] += c;
  }
}
inline void carryRound(int64_t* h, int i) {
  switch (i) {
    case 0: return carryRound<0>(h);
    case 1: return carryRound<1>(h);
    case 2: return carryRound<2>(h);
    case 3: return carryRound<3>(h);
    case 4: return carryRound<4>(h);
    case 5: return carryRound<5>(h);
    case 6: return carryRound<6>(h);
    case 7: return carryRound<7>(h);
    case 8: return carryRound<8>(h);
    default: return carryRound<9>(h);
  }
}

inline void store(FieldElement& out, const int64_t* h) {
  for (int i = 0; i < 10; ++i) out[i] = static_cast<int32_t>(h[i]);
}

// The carry sequence after a product: 0 4 1 5 2 6 3 7 4 8 9 0.
inline void carryProduct(int64_t* h) {
  carryRound<0>(h);
  carryRound<4>(h);
  carryRound<1>(h);
  carryRound<5>(h);
  carryRound<2>(h);
  carryRound<6>(h);
  carryRound<3>(h);
  carryRound<7>(h);
  carryRound<4>(h);
  carryRound<8>(h);
  carryRound<9>(h);
  carryRound<0>(h);
}

// Sums of limb products; odd·odd terms doubled, terms past 2^255 folded as 19.
inline void productSums(int64_t* h, const FieldElement& f, const FieldElement& g) {
  const int64_t f0 = f[0], f1 = f[1], f2 = f[2], f3 = f[3], f4 = f[4], f5 = f[5], f6 = f[6], f7 = f[7], f8 = f[8], f9 = f[9];
  const int64_t g0 = g[0], g1 = g[1], g2 = g[2], g3 = g[3], g4 = g[4], g5 = g[5], g6 = g[6], g7 = g[7], g8 = g[8], g9 = g[9];
  const int64_t g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4, g5_19 = 19 * g5, g6_19 = 19 * g6, g7_19 = 19 * g7, g8_19 = 19 * g8, g9_19 = 19 * g9;
  const int64_t f1_2 = 2 * f1, f3_2 = 2 * f3, f5_2 = 2 * f5, f7_2 = 2 * f7, f9_2 = 2 * f9;
  h[0] = f0 * g0 + f1_2 * g9_19 + f2 * g8_19 + f3_2 * g7_19 + f4 * g6_19 + f5_2 * g5_19 + f6 * g4_19 + f7_2 * g3_19 + f8 * g2_19 + f9_2 * g1_19;
  h[1] = f0 * g1 + f1 * g0 + f2 * g9_19 + f3 * g8_19 + f4 * g7_19 + f5 * g6_19 + f6 * g5_19 + f7 * g4_19 + f8 * g3_19 + f9 * g2_19;
  h[2] = f0 * g2 + f1_2 * g1 + f2 * g0 + f3_2 * g9_19 + f4 * g8_19 + f5_2 * g7_19 + f6 * g6_19 + f7_2 * g5_19 + f8 * g4_19 + f9_2 * g3_19;
  h[3] = f0 * g3 + f1 * g2 + f2 * g1 + f3 * g0 + f4 * g9_19 + f5 * g8_19 + f6 * g7_19 + f7 * g6_19 + f8 * g5_19 + f9 * g4_19;
  h[4] = f0 * g4 + f1_2 * g3 + f2 * g2 + f3_2 * g1 + f4 * g0 + f5_2 * g9_19 + f6 * g8_19 + f7_2 * g7_19 + f8 * g6_19 + f9_2 * g5_19;
  h[5] = f0 * g5 + f1 * g4 + f2 * g3 + f3 * g2 + f4 * g1 + f5 * g0 + f6 * g9_19 + f7 * g8_19 + f8 * g7_19 + f9 * g6_19;
  h[6] = f0 * g6 + f1_2 * g5 + f2 * g4 + f3_2 * g3 + f4 * g2 + f5_2 * g1 + f6 * g0 + f7_2 * g9_19 + f8 * g8_19 + f9_2 * g7_19;
  h[7] = f0 * g7 + f1 * g6 + f2 * g5 + f3 * g4 + f4 * g3 + f5 * g2 + f6 * g1 + f7 * g0 + f8 * g9_19 + f9 * g8_19;
  h[8] = f0 * g8 + f1_2 * g7 + f2 * g6 + f3_2 * g5 + f4 * g4 + f5_2 * g3 + f6 * g2 + f7_2 * g1 + f8 * g0 + f9_2 * g9_19;
  h[9] = f0 * g9 + f1 * g8 + f2 * g7 + f3 * g6 + f4 * g5 + f5 * g4 + f6 * g3 + f7 * g2 + f8 * g1 + f9 * g0;
}

// The same sums for f·f: each cross term once, doubled.
inline void squareSums(int64_t* h, const FieldElement& f) {
  const int64_t f0 = f[0], f1 = f[1], f2 = f[2], f3 = f[3], f4 = f[4], f5 = f[5], f6 = f[6], f7 = f[7], f8 = f[8], f9 = f[9];
  const int64_t f0_2 = 2 * f0, f1_2 = 2 * f1, f2_2 = 2 * f2, f3_2 = 2 * f3, f4_2 = 2 * f4, f5_2 = 2 * f5, f6_2 = 2 * f6, f7_2 = 2 * f7;
  const int64_t f5_38 = 38 * f5, f6_19 = 19 * f6, f7_38 = 38 * f7, f8_19 = 19 * f8, f9_38 = 38 * f9;
  h[0] = f0 * f0 + f1_2 * f9_38 + f2_2 * f8_19 + f3_2 * f7_38 + f4_2 * f6_19 + f5 * f5_38;
  h[1] = f0_2 * f1 + f2 * f9_38 + f3_2 * f8_19 + f4 * f7_38 + f5_2 * f6_19;
  h[2] = f0_2 * f2 + f1_2 * f1 + f3_2 * f9_38 + f4_2 * f8_19 + f5_2 * f7_38 + f6 * f6_19;
  h[3] = f0_2 * f3 + f1_2 * f2 + f4 * f9_38 + f5_2 * f8_19 + f6 * f7_38;
  h[4] = f0_2 * f4 + f1_2 * f3_2 + f2 * f2 + f5_2 * f9_38 + f6_2 * f8_19 + f7 * f7_38;
  h[5] = f0_2 * f5 + f1_2 * f4 + f2_2 * f3 + f6 * f9_38 + f7_2 * f8_19;
  h[6] = f0_2 * f6 + f1_2 * f5_2 + f2_2 * f4 + f3_2 * f3 + f7_2 * f9_38 + f8 * f8_19;
  h[7] = f0_2 * f7 + f1_2 * f6 + f2_2 * f5 + f3_2 * f4 + f8 * f9_38;
  h[8] = f0_2 * f8 + f1_2 * f7_2 + f2_2 * f6 + f3_2 * f5_2 + f4 * f4 + f9 * f9_38;
  h[9] = f0_2 * f9 + f1_2 * f8 + f2_2 * f7 + f3_2 * f6 + f4_2 * f5;
}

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

void FeFromBytes(FieldElement& dst, const uint8_t* s) {
  int64_t h[10];
  h[0] = load4(s);
  h[1] = load3(s + 4) << 6;
  h[2] = load3(s + 7) << 5;
  h[3] = load3(s + 10) << 3;
  h[4] = load3(s + 13) << 2;
  h[5] = load4(s + 16);
  h[6] = load3(s + 20) << 7;
  h[7] = load3(s + 23) << 5;
  h[8] = load3(s + 26) << 4;
  h[9] = (load3(s + 29) & 8388607) << 2;
  for (int i : {9, 1, 3, 5, 7, 0, 2, 4, 6, 8}) carryRound(h, i);
  store(dst, h);
}

void FeToBytes(uint8_t* s, const FieldElement& hh) {
  int64_t h[10];
  for (int i = 0; i < 10; ++i) h[i] = hh[i];
  int64_t q = (19 * h[9] + kTwo24) >> 25;
  for (int i = 0; i < 10; ++i) q = (h[i] + q) >> width(i);
  h[0] += 19 * q;
  for (int i = 0; i < 9; ++i) {
    int64_t c = h[i] >> width(i);
    h[i + 1] += c;
    h[i] -= c * (int64_t(1) << width(i));
  }
  h[9] -= (h[9] >> 25) * kTwo25;
  // Pack the 255 bits little-endian.
  std::memset(s, 0, 32);
  int bit = 0;
  for (int i = 0; i < 10; ++i) {
    uint64_t v = static_cast<uint64_t>(h[i]);
    for (int b = 0; b < width(i); ++b, ++bit)
      if ((v >> b) & 1) s[bit / 8] = static_cast<uint8_t>(s[bit / 8] | (1u << (bit % 8)));
  }
}

int32_t FeIsNonZero(const FieldElement& f) {
  uint8_t s[32];
  FeToBytes(s, f);
  uint8_t x = 0;
  for (uint8_t b : s) x |= b;
  return static_cast<int32_t>((static_cast<uint32_t>(x) + 0xFF) >> 8);
}

int FeIsNegative(const FieldElement& f) {
  uint8_t s[32];
  FeToBytes(s, f);
  return s[0] & 1;
}

void FeMul(FieldElement& h, const FieldElement& f, const FieldElement& g) {
  int64_t t[10];
  productSums(t, f, g);
  carryProduct(t);
  store(h, t);
}

void FeSquare(FieldElement& h, const FieldElement& f) {
  int64_t t[10];
  squareSums(t, f);
  carryProduct(t);
  store(h, t);
}

void FeSquare2(FieldElement& h, const FieldElement& f) {
  int64_t t[10];
  squareSums(t, f);
  for (auto& v : t) v += v;
  carryProduct(t);
  store(h, t);
}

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
