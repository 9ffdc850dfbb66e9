// Arithmetic of the Ed25519 curve −x² + y² = 1 + d·x²·y² over GF(2^255 − 19):
// field elements in ten signed 32-bit limbs of alternately 26 and 25 bits,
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

using FieldElement = std::array<int32_t, 10>;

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
void FeMul(FieldElement& h, const FieldElement& f, const FieldElement& g);
void FeSquare(FieldElement& h, const FieldElement& f);
void FeSquare2(FieldElement& h, const FieldElement& f);
void FeInvert(FieldElement& out, const FieldElement& z);
void fePow22523(FieldElement& out, const FieldElement& z);
// z^(2^250 - 1), and z^11 on the way: the common head of the power chains.
void fePow2250m1(FieldElement& t250, FieldElement& z11, const FieldElement& z);
// Limb-wise operations, inline: they sit inside every point operation.
inline void FeAdd(FieldElement& h, const FieldElement& f, const FieldElement& g) {
  for (int i = 0; i < 10; ++i) h[i] = f[i] + g[i];
}
inline void FeSub(FieldElement& h, const FieldElement& f, const FieldElement& g) {
  for (int i = 0; i < 10; ++i) h[i] = f[i] - g[i];
}
inline void FeNeg(FieldElement& h, const FieldElement& f) {
  for (int i = 0; i < 10; ++i) h[i] = -f[i];
}
inline void FeCopy(FieldElement& dst, const FieldElement& src) { dst = src; }
inline void FeOne(FieldElement& f) {
  f.fill(0);
  f[0] = 1;
}
inline void FeZero(FieldElement& f) { f.fill(0); }
// f = g when b is 1, unchanged when b is 0, without a branch on b.
inline void FeCMove(FieldElement& f, const FieldElement& g, int32_t b) {
  const int32_t mask = -b;
  for (int i = 0; i < 10; ++i) f[i] ^= mask & (f[i] ^ g[i]);
}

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
void selectPoint(PreComputedGroupElement& t, int pos, int32_t b);
void slide(int8_t* r, const uint8_t* a);

void GeScalarMult(ExtendedGroupElement& r, const uint8_t* a, const ExtendedGroupElement& A);
void GeScalarMultBase(ExtendedGroupElement& h, const uint8_t* a);
void GeDoubleScalarMultVartime(ProjectiveGroupElement& r, const uint8_t* a, const ExtendedGroupElement& A,
                               const uint8_t* b);

// ---- scalars mod l ----
void ScMulAdd(uint8_t* s, const uint8_t* a, const uint8_t* b, const uint8_t* c);
void ScReduce(uint8_t* out, const uint8_t* s);  // s: 64 bytes
void ScNeg(uint8_t* r, const uint8_t* s);

// The first entry of the fixed-base table (for checks of the table).
const PreComputedGroupElement& baseTableEntry(int pos, int j);

}  // namespace qc::crypto::internal::ed25519::edwards25519
