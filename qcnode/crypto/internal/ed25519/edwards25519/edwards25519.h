// Arithmetic of the Ed25519 curve −x² + y² = 1 + d·x²·y² over GF(2^255 − 19):
// field elements in five unsigned 64-bit limbs of 51 bits (products through
// 128-bit integers),
// five point forms with their conversions, constant-time multiplication of
// the base point and of any point, a variable-time double multiplication for
// public data, lenient and strict (prime-order subgroup) point decoding, and
// scalars modulo l = 2^252 + 27742317777372353535851937790883648493.
//
// Every operation writes into a caller-owned output, which may be the same
// object as an input. Scalars are 32 bytes little-endian. The constants and
// precomputed tables are built once, on first use, and only read afterwards;
// all operations may run on any number of threads at once.
#pragma once

#include <array>
#include <cstdint>

namespace qc::crypto::internal::ed25519::edwards25519 {

// Limb i weighs 2^(51·i). Products, squares and differences leave every limb
// below 2^52 ("reduced"). Products and squares take limbs below 2^54 (sums
// of sums of reduced elements); the subtrahend of FeSub and FeNeg's input
// a reduced element or the sum of two (limbs below 2^53 − 76).
using FieldElement = std::array<uint64_t, 5>;

struct ProjectiveGroupElement {
  FieldElement X, Y, Z;
};
struct ExtendedGroupElement {
  FieldElement X, Y, Z, T;
};
struct CompletedGroupElement {
  FieldElement X, Y, Z, T;
};
struct PreComputedGroupElement {
  FieldElement yPlusX, yMinusX, xy2d;
};
struct CachedGroupElement {
  FieldElement yPlusX, yMinusX, Z, T2d;
};

// ---- field ----
void FeFromBytes(FieldElement& dst, const uint8_t* src);
void FeToBytes(uint8_t* s, const FieldElement& h);
int32_t FeIsNonZero(const FieldElement& f);
int FeIsNegative(const FieldElement& f);
void FeInvert(FieldElement& out, const FieldElement& z);
void fePow22523(FieldElement& out, const FieldElement& z);
// z^(2^250 - 1), and z^11 on the way: the common head of the power chains.
void fePow2250m1(FieldElement& t250, FieldElement& z11, const FieldElement& z);

// Limb operations, inline: they sit inside every point operation.
namespace fe51 {
__extension__ typedef unsigned __int128 u128;
inline constexpr uint64_t kMask = (uint64_t(1) << 51) - 1;
// 4·p in limbs: the offset that keeps a difference of limbs below 2^53 positive.
inline constexpr uint64_t k4P0 = 0x1FFFFFFFFFFFB4ULL, k4P = 0x1FFFFFFFFFFFFCULL;
// One carry pass: limbs below 2^51, limb 0 below 2^51 + 19·2^13.
inline void carry(FieldElement& h) {
  h[1] += h[0] >> 51;
  h[0] &= kMask;
  h[2] += h[1] >> 51;
  h[1] &= kMask;
  h[3] += h[2] >> 51;
  h[2] &= kMask;
  h[4] += h[3] >> 51;
  h[3] &= kMask;
  h[0] += 19 * (h[4] >> 51);
  h[4] &= kMask;
}
// The carries of a product's five 128-bit column sums.
inline void carryWide(FieldElement& h, u128 t0, u128 t1, u128 t2, u128 t3, u128 t4) {
  t1 += t0 >> 51;
  t2 += t1 >> 51;
  t3 += t2 >> 51;
  t4 += t3 >> 51;
  const u128 x = (t4 >> 51) * 19 + (static_cast<uint64_t>(t0) & kMask);
  h[0] = static_cast<uint64_t>(x) & kMask;
  h[1] = (static_cast<uint64_t>(t1) & kMask) + static_cast<uint64_t>(x >> 51);
  h[2] = static_cast<uint64_t>(t2) & kMask;
  h[3] = static_cast<uint64_t>(t3) & kMask;
  h[4] = static_cast<uint64_t>(t4) & kMask;
}
}  // namespace fe51

inline void FeAdd(FieldElement& h, const FieldElement& f, const FieldElement& g) {
  for (int i = 0; i < 5; ++i) h[i] = f[i] + g[i];
}
// f − g for g with limbs below 2^53 (a reduced element or the sum of two).
inline void FeSub(FieldElement& h, const FieldElement& f, const FieldElement& g) {
  h[0] = f[0] + fe51::k4P0 - g[0];
  for (int i = 1; i < 5; ++i) h[i] = f[i] + fe51::k4P - g[i];
  fe51::carry(h);
}
inline void FeNeg(FieldElement& h, const FieldElement& f) {
  const FieldElement zero{};
  FeSub(h, zero, f);
}
inline void FeCopy(FieldElement& dst, const FieldElement& src) { dst = src; }
inline void FeOne(FieldElement& f) {
  f.fill(0);
  f[0] = 1;
}
inline void FeZero(FieldElement& f) { f.fill(0); }
// f = g when b is 1, unchanged when b is 0, without a branch on b.
inline void FeCMove(FieldElement& f, const FieldElement& g, int32_t b) {
  const uint64_t mask = 0 - static_cast<uint64_t>(b);
  for (int i = 0; i < 5; ++i) f[i] ^= mask & (f[i] ^ g[i]);
}

// Inlined always: a call costs a tenth of a product here.
[[gnu::always_inline]] inline void FeMul(FieldElement& h, const FieldElement& f, const FieldElement& g) {
  using fe51::u128;
  const uint64_t f0 = f[0], f1 = f[1], f2 = f[2], f3 = f[3], f4 = f[4];
  const uint64_t g0 = g[0], g1 = g[1], g2 = g[2], g3 = g[3], g4 = g[4];
  const uint64_t g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4;
  const u128 t0 = u128(f0) * g0 + u128(f1) * g4_19 + u128(f2) * g3_19 + u128(f3) * g2_19 + u128(f4) * g1_19;
  const u128 t1 = u128(f0) * g1 + u128(f1) * g0 + u128(f2) * g4_19 + u128(f3) * g3_19 + u128(f4) * g2_19;
  const u128 t2 = u128(f0) * g2 + u128(f1) * g1 + u128(f2) * g0 + u128(f3) * g4_19 + u128(f4) * g3_19;
  const u128 t3 = u128(f0) * g3 + u128(f1) * g2 + u128(f2) * g1 + u128(f3) * g0 + u128(f4) * g4_19;
  const u128 t4 = u128(f0) * g4 + u128(f1) * g3 + u128(f2) * g2 + u128(f3) * g1 + u128(f4) * g0;
  fe51::carryWide(h, t0, t1, t2, t3, t4);
}

namespace fe51 {
// f², times 2 when twice is set.
[[gnu::always_inline]] inline void square(FieldElement& h, const FieldElement& f, bool twice) {
  const uint64_t f0 = f[0], f1 = f[1], f2 = f[2], f3 = f[3], f4 = f[4];
  const uint64_t f0_2 = 2 * f0, f1_2 = 2 * f1, f1_38 = 38 * f1, f2_38 = 38 * f2, f3_38 = 38 * f3, f3_19 = 19 * f3,
                 f4_19 = 19 * f4;
  u128 t0 = u128(f0) * f0 + u128(f1_38) * f4 + u128(f2_38) * f3;
  u128 t1 = u128(f0_2) * f1 + u128(f2_38) * f4 + u128(f3_19) * f3;
  u128 t2 = u128(f0_2) * f2 + u128(f1) * f1 + u128(f3_38) * f4;
  u128 t3 = u128(f0_2) * f3 + u128(f1_2) * f2 + u128(f4_19) * f4;
  u128 t4 = u128(f0_2) * f4 + u128(f1_2) * f3 + u128(f2) * f2;
  if (twice) {
    t0 += t0;
    t1 += t1;
    t2 += t2;
    t3 += t3;
    t4 += t4;
  }
  carryWide(h, t0, t1, t2, t3, t4);
}
}  // namespace fe51

inline void FeSquare(FieldElement& h, const FieldElement& f) { fe51::square(h, f, false); }
inline void FeSquare2(FieldElement& h, const FieldElement& f) { fe51::square(h, f, true); }

// ---- constants ----
const FieldElement& d();
const FieldElement& d2();
const FieldElement& SqrtM1();
const FieldElement& A();  // 486662
extern const std::array<uint8_t, 32> BasePointOrder;
const std::array<uint8_t, 32>& BaseBytes();
const ExtendedGroupElement& extendedBaseEl();

// ---- points ----
void Zero(ProjectiveGroupElement& p);
void Zero(ExtendedGroupElement& p);
void Zero(PreComputedGroupElement& p);

void Double(const ProjectiveGroupElement& p, CompletedGroupElement& r);
void Double(const ExtendedGroupElement& p, CompletedGroupElement& r);
void GeDouble(ExtendedGroupElement& r, const ExtendedGroupElement& p);
void GeAdd(ExtendedGroupElement& r, const ExtendedGroupElement& a, const ExtendedGroupElement& b);
void geAdd(CompletedGroupElement& r, const ExtendedGroupElement& p, const CachedGroupElement& q);
void geSub(CompletedGroupElement& r, const ExtendedGroupElement& p, const CachedGroupElement& q);
void geMixedAdd(CompletedGroupElement& r, const ExtendedGroupElement& p, const PreComputedGroupElement& q);
void geMixedSub(CompletedGroupElement& r, const ExtendedGroupElement& p, const PreComputedGroupElement& q);

void ToProjective(const CompletedGroupElement& c, ProjectiveGroupElement& r);
void ToExtended(const CompletedGroupElement& c, ExtendedGroupElement& r);
void ToCached(const ExtendedGroupElement& p, CachedGroupElement& r);
void ToProjective(const ExtendedGroupElement& p, ProjectiveGroupElement& r);
void ToExtended(const ProjectiveGroupElement& p, ExtendedGroupElement& r);

void ToBytes(uint8_t* s, const ExtendedGroupElement& p);
void ToBytes(uint8_t* s, const ProjectiveGroupElement& p);
bool FromBytes(ExtendedGroupElement& p, const uint8_t* s);
bool FromParityAndY(ExtendedGroupElement& p, int bit, const FieldElement& y);
bool FromBytesBaseGroup(ExtendedGroupElement& p, const uint8_t* s);

void ExtendedGroupElementCopy(ExtendedGroupElement& t, const ExtendedGroupElement& u);
void ExtendedGroupElementCMove(ExtendedGroupElement& t, const ExtendedGroupElement& u, int32_t b);
void PreComputedGroupElementCMove(PreComputedGroupElement& t, const PreComputedGroupElement& u, int32_t b);
// t = b·256^pos·B for b in [−8, 8], by a masked pass over table row pos.
void selectPoint(PreComputedGroupElement& t, int pos, int32_t b);
// The number of forms of that pass this processor runs (the first one is
// selectPoint's), and the pass by one of them: for checks of every form.
int SelectPointForms();
void selectPointForm(int form, PreComputedGroupElement& t, int pos, int32_t b);
void slide(int8_t* r, const uint8_t* a);

void GeScalarMult(ExtendedGroupElement& r, const uint8_t* a, const ExtendedGroupElement& A);
// a·B for a below 2^255 (a[31] <= 127; reduced and clamped scalars are), in
// constant time: the table of (j + 1)·256^i·B, signed radix-16 digits, a
// masked pass over one table row per digit.
void GeScalarMultBase(ExtendedGroupElement& h, const uint8_t* a);
void GeDoubleScalarMultVartime(ProjectiveGroupElement& r, const uint8_t* a, const ExtendedGroupElement& A,
                               const uint8_t* b);
// a·A + b·B for two arbitrary points, variable-time (public data only).
void GeDoubleScalarMultVartime2(ProjectiveGroupElement& r, const uint8_t* a, const ExtendedGroupElement& A,
                                const uint8_t* b, const ExtendedGroupElement& B);

// ---- scalars mod l ----
void ScMulAdd(uint8_t* s, const uint8_t* a, const uint8_t* b, const uint8_t* c);
void ScReduce(uint8_t* out, const uint8_t* s);  // s: 64 bytes
void ScNeg(uint8_t* r, const uint8_t* s);

// The first entry of the fixed-base table (for checks of the table).
const PreComputedGroupElement& baseTableEntry(int pos, int j);

}  // namespace qc::crypto::internal::ed25519::edwards25519
