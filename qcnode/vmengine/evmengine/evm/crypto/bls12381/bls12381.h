// BLS12-381 arithmetic behind the EVM's BLS12-381 precompiled contracts:
// the base field Fp (Montgomery form, six 64-bit limbs), the tower
// Fp2 -> Fp6 -> Fp12, the groups G1 (over Fp) and G2 (over Fp2) with the
// precompiles' byte forms, the simplified-SWU map to curve, and the optimal
// ate pairing check.
//
// Elements and points are plain values owned by the caller. Operations take
// the destination first and accept a destination that is also an operand,
// except fp12::fp4Square (c0 must differ from a0 and a1). The contexts (fp2,
// fp6, fp12, G1, G2, Engine) serve one task at a time; the package constants
// are read-only after start-up. Nothing here runs in constant time: it is
// for public inputs only. Decoding errors are error values with fixed texts.
#pragma once

#include <gmpxx.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "util/cerrors/error.h"

namespace qc::vmengine::evmengine::evm::crypto::bls12381 {

using BigInt = mpz_class;

// ---- base field ----

struct fe {
  uint64_t l[6];

  fe& set(const fe& a) { *this = a; return *this; }
  fe& zero();
  fe& one();
  bool isZero() const;
  bool isOne() const;
  bool equal(const fe& o) const;
  int cmp(const fe& o) const;
  bool isEven() const { return (l[0] & 1) == 0; }
  bool isValid() const;
  bool sign() const;
  void div2(uint64_t e);
  uint64_t mul2();
  fe& setBytes(std::span<const uint8_t> in);
  std::array<uint8_t, 48> bytes() const;
  bool operator==(const fe& o) const { return equal(o); }
};

struct fe2 {
  fe c0, c1;
  fe2& zero();
  fe2& one();
  fe2& set(const fe2& a) { *this = a; return *this; }
  bool isZero() const;
  bool isOne() const;
  bool equal(const fe2& o) const;
  bool sign() const;
  bool operator==(const fe2& o) const { return equal(o); }
};

struct fe6 {
  fe2 c0, c1, c2;
  fe6& zero();
  fe6& one();
  fe6& set(const fe6& a) { *this = a; return *this; }
  bool isZero() const;
  bool isOne() const;
  bool operator==(const fe6& o) const { return c0 == o.c0 && c1 == o.c1 && c2 == o.c2; }
};

struct fe12 {
  fe6 c0, c1;
  fe12& one();
  fe12& set(const fe12& a) { *this = a; return *this; }
  bool isOne() const;
  bool operator==(const fe12& o) const { return c0 == o.c0 && c1 == o.c1; }
};

template <class E>
struct swuParams {
  E z, zInv, a, b, minusBOverA;
};

// Package constants (Montgomery form unless stated).
extern const fe modulus;  // p as a plain integer
extern const fe r1;       // R mod p, the element one
extern const fe r2;       // R^2 mod p
inline constexpr uint64_t negModulusInverse = 0x89f3fffcfffcfffdULL;
extern const fe twoInv;
extern const fe b;
extern const fe2 b2;
extern const fe2 negativeOne2;
extern const fe2 frobeniusCoeffs61[6];
extern const fe2 frobeniusCoeffs62[6];
extern const fe2 frobeniusCoeffs12[12];
extern const swuParams<fe> swuParamsForG1;
extern const swuParams<fe2> swuParamsForG2;
extern const fe isogenyConstantsG1[4][16];
extern const fe2 isogenyConstantsG2[4][4];
extern const BigInt pMinus3Over4, pPlus1Over4, pMinus1Over2, q, cofactorEFFG1, cofactorEFFG2, x;

// A non-negative integer from hexadecimal text (optional "0x"; odd digit
// counts read as if a leading zero were present; empty is zero).
BigInt bigFromHex(std::string_view hex);

void toMont(fe& c, const fe& a);
void fromMont(fe& c, const fe& a);
qc::Result<fe> fromBytes(std::span<const uint8_t> in);
std::array<uint8_t, 48> toBytes(const fe& e);
void add(fe& c, const fe& a, const fe& b);
void addAssign(fe& a, const fe& b);
void ladd(fe& c, const fe& a, const fe& b);
void laddAssign(fe& a, const fe& b);
void double_(fe& c, const fe& a);
void doubleAssign(fe& a);
void ldouble(fe& c, const fe& a);
void sub(fe& c, const fe& a, const fe& b);
void subAssign(fe& a, const fe& b);
void lsubAssign(fe& a, const fe& b);
void neg(fe& c, const fe& a);
void mul(fe& c, const fe& a, const fe& b);
void square(fe& c, const fe& a);
void exp(fe& c, const fe& a, const BigInt& e);
void inverse(fe& inv, const fe& e);
bool sqrt(fe& c, const fe& a);
bool isQuadraticNonResidue(const fe& elem);

// ---- extension fields ----

class fp2 {
 public:
  fe2 new_() const { return fe2{}; }
  fe2 one() const { fe2 e{}; e.one(); return e; }
  qc::Result<fe2> fromBytes(std::span<const uint8_t> in) const;
  std::array<uint8_t, 96> toBytes(const fe2& a) const;
  void add(fe2& c, const fe2& a, const fe2& b) const;
  void addAssign(fe2& a, const fe2& b) const;
  void ladd(fe2& c, const fe2& a, const fe2& b) const;
  void double_(fe2& c, const fe2& a) const;
  void doubleAssign(fe2& a) const;
  void ldouble(fe2& c, const fe2& a) const;
  void sub(fe2& c, const fe2& a, const fe2& b) const;
  void subAssign(fe2& a, const fe2& b) const;
  void neg(fe2& c, const fe2& a) const;
  void mul(fe2& c, const fe2& a, const fe2& b) const;
  void mulAssign(fe2& a, const fe2& b) const { mul(a, a, b); }
  void square(fe2& c, const fe2& a) const;
  void squareAssign(fe2& a) const { square(a, a); }
  void mulByNonResidue(fe2& c, const fe2& a) const;
  void mulByB(fe2& c, const fe2& a) const;
  void mulByFq(fe2& c, const fe2& a, const fe& b) const;
  void inverse(fe2& c, const fe2& a) const;
  void exp(fe2& c, const fe2& a, const BigInt& s) const;
  void frobeniusMap(fe2& c, const fe2& a, int power) const;
  void frobeniusMapAssign(fe2& a, int power) const;
  bool sqrt(fe2& c, const fe2& a) const;
  bool isQuadraticNonResidue(const fe2& a) const;
};

class fp6 {
 public:
  explicit fp6(const fp2* f = nullptr);
  const fp2& f2() const { return *fp2_; }
  void add(fe6& c, const fe6& a, const fe6& b) const;
  void addAssign(fe6& a, const fe6& b) const;
  void double_(fe6& c, const fe6& a) const;
  void sub(fe6& c, const fe6& a, const fe6& b) const;
  void subAssign(fe6& a, const fe6& b) const;
  void neg(fe6& c, const fe6& a) const;
  void mul(fe6& c, const fe6& a, const fe6& b) const;
  void mulAssign(fe6& a, const fe6& b) const { mul(a, a, b); }
  void square(fe6& c, const fe6& a) const;
  void mulBy01(fe6& c, const fe6& a, const fe2& b0, const fe2& b1) const;
  void mulBy01Assign(fe6& a, const fe2& b0, const fe2& b1) const { mulBy01(a, a, b0, b1); }
  void mulBy1(fe6& c, const fe6& a, const fe2& b1) const;
  void mulByNonResidue(fe6& c, const fe6& a) const;
  void mulByBaseField(fe6& c, const fe6& a, const fe2& b) const;
  void inverse(fe6& c, const fe6& a) const;
  void frobeniusMap(fe6& c, const fe6& a, int power) const;
  void frobeniusMapAssign(fe6& a, int power) const { frobeniusMap(a, a, power); }

 private:
  fp2 own_;
  const fp2* fp2_;
};

class fp12 {
 public:
  explicit fp12(const fp6* f = nullptr);
  const fp2& f2() const { return fp6_->f2(); }
  const fp6& f6() const { return *fp6_; }
  fe12 one() const { fe12 e{}; e.one(); return e; }
  void conjugate(fe12& c, const fe12& a) const;
  void mul(fe12& c, const fe12& a, const fe12& b) const;
  void mulAssign(fe12& a, const fe12& b) const { mul(a, a, b); }
  void square(fe12& c, const fe12& a) const;
  void cyclotomicSquare(fe12& c, const fe12& a) const;
  // c0 must not be a0 or a1.
  void fp4Square(fe2& c0, fe2& c1, const fe2& a0, const fe2& a1) const;
  void inverse(fe12& c, const fe12& a) const;
  void mulBy014Assign(fe12& a, const fe2& c0, const fe2& c1, const fe2& c4) const;
  void cyclotomicExp(fe12& c, const fe12& a, const BigInt& s) const;
  // power 0 to 11.
  void frobeniusMap(fe12& c, const fe12& a, int power) const;
  void frobeniusMapAssign(fe12& a, int power) const { frobeniusMap(a, a, power); }

 private:
  fp6 own_;
  const fp6* fp6_;
};

fp2 newFp2();

// ---- map to curve ----

void swuMapG1(fe& x, fe& y, const fe& u);
void swuMapG2(const fp2* f, fe2& x, fe2& y, const fe2& u);
void isogenyMapG1(fe& x, fe& y);
void isogenyMapG2(const fp2* f, fe2& x, fe2& y);

// ---- groups ----

struct PointG1 {
  fe X, Y, Z;
  PointG1& Set(const PointG1& p) { *this = p; return *this; }
  PointG1& Zero();
};

struct PointG2 {
  fe2 X, Y, Z;
  PointG2& Set(const PointG2& p) { *this = p; return *this; }
  PointG2& Zero();
};

// The last 48 bytes of a 64-byte padded field element; its first 16 bytes
// must be zero.
qc::Result<std::array<uint8_t, 48>> decodeFieldElement(std::span<const uint8_t> in);

class G1 {
 public:
  qc::Result<PointG1> DecodePoint(std::span<const uint8_t> in) const;
  qc::Result<PointG1> FromBytes(std::span<const uint8_t> in) const;
  std::vector<uint8_t> EncodePoint(PointG1& p) const;
  std::vector<uint8_t> ToBytes(PointG1& p) const;
  bool IsOnCurve(const PointG1& p) const;
  bool InCorrectSubgroup(const PointG1& p) const;
  PointG1& Affine(PointG1& p) const;
  PointG1& Add(PointG1& r, const PointG1& p1, const PointG1& p2) const;
  PointG1& Double(PointG1& r, const PointG1& p) const;
  PointG1& Neg(PointG1& r, const PointG1& p) const;
  PointG1& MulScalar(PointG1& c, const PointG1& p, const BigInt& e) const;
  qc::Error MultiExp(PointG1& r, std::span<const PointG1> points, std::vector<BigInt>& scalars) const;
  qc::Result<PointG1> MapToCurve(std::span<const uint8_t> in) const;
  void ClearCofactor(PointG1& p) const;
  bool IsZero(const PointG1& p) const { return p.Z.isZero(); }
  bool IsAffine(const PointG1& p) const { return p.Z.isOne(); }
  bool Equal(const PointG1& a, const PointG1& b) const;
  PointG1 New() const { PointG1 p{}; p.Zero(); return p; }
  BigInt Q() const { return q; }
  PointG1 One() const;  // the standard generator
};

class G2 {
 public:
  explicit G2(const fp2* f = nullptr) : f_(f ? f : &own_) {}
  G2(const G2& o) : f_(o.f_ == &o.own_ ? &own_ : o.f_) {}
  G2& operator=(const G2&) = delete;
  qc::Result<PointG2> DecodePoint(std::span<const uint8_t> in) const;
  qc::Result<PointG2> FromBytes(std::span<const uint8_t> in) const;
  std::vector<uint8_t> EncodePoint(PointG2& p) const;
  std::vector<uint8_t> ToBytes(PointG2& p) const;
  bool IsOnCurve(const PointG2& p) const;
  bool InCorrectSubgroup(const PointG2& p) const;
  PointG2& Affine(PointG2& p) const;
  PointG2& Add(PointG2& r, const PointG2& p1, const PointG2& p2) const;
  PointG2& Double(PointG2& r, const PointG2& p) const;
  PointG2& Neg(PointG2& r, const PointG2& p) const;
  PointG2& MulScalar(PointG2& c, const PointG2& p, const BigInt& e) const;
  qc::Error MultiExp(PointG2& r, std::span<const PointG2> points, std::vector<BigInt>& scalars) const;
  qc::Result<PointG2> MapToCurve(std::span<const uint8_t> in) const;
  void ClearCofactor(PointG2& p) const;
  bool IsZero(const PointG2& p) const { return p.Z.isZero(); }
  bool IsAffine(const PointG2& p) const { return p.Z.isOne(); }
  bool Equal(const PointG2& a, const PointG2& b) const;
  PointG2 New() const { PointG2 p{}; p.Zero(); return p; }
  BigInt Q() const { return q; }
  PointG2 One() const;  // the standard generator
  const fp2& f() const { return *f_; }

 private:
  fp2 own_;
  const fp2* f_;
};

inline G1 NewG1() { return G1(); }
inline G2 newG2(const fp2* f) { return G2(f); }
inline G2 NewG2() { return G2(); }

// ---- pairing ----

// Collects (G1, G2) pairs and checks whether the product of their pairings
// is one. Holds references to the caller's points: they must outlive the
// engine's use and are made affine by AddPair.
class Engine {
 public:
  Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  Engine& AddPair(PointG1& g1, PointG2& g2);
  bool Check();
  fe12 calculate();

  const G1& g1() const { return g1_; }
  const G2& g2() const { return g2_; }

 private:
  struct pair {
    PointG1* g1;
    PointG2* g2;
  };
  struct lineCoeffs {
    fe2 c0, c1, c2;
  };
  bool isZero(const pair& p) const;
  void affine(pair& p);
  void preCompute(std::array<lineCoeffs, 68>& ellCoeffs, const PointG2& twistPoint);
  void doublingStep(lineCoeffs& coeff, PointG2& r);
  void additionStep(lineCoeffs& coeff, PointG2& r, const PointG2& q);
  void millerLoop(fe12& f);
  void exp(fe12& c, const fe12& a);
  void finalExp(fe12& f);

  fp2 fp2_;
  fp6 fp6_;
  fp12 fp12_;
  G1 g1_;
  G2 g2_;
  std::vector<pair> pairs;
};

}  // namespace qc::vmengine::evmengine::evm::crypto::bls12381
