// alt_bn128 (BN254) arithmetic behind the EVM's precompiled contracts for
// point addition, scalar multiplication and the pairing check: the field
// Fp in Montgomery form on four 64-bit limbs, the tower Fp2 -> Fp6 -> Fp12,
// the curve E: y^2 = x^3 + 3 (G1) and the twist E': y^2 = x^3 + 3/xi (G2)
// with the 64- and 128-byte encodings, and PairingCheck.
//
// Values are plain records owned by the caller. Field operations accept a
// destination that is also an operand. Point Add and Double require a
// destination distinct from their operands (asserted). Decoding errors are
// error values whose texts begin "bn256: ". Package constants are read-only
// after start-up; values decoded for one call must not be shared while a
// task normalises or marshals them.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "util/cerrors/error.h"

namespace qc::vmengine::evmengine::evm::crypto::bn256 {

using BigInt = mpz_class;

struct gfP {
  uint64_t l[4];
  bool operator==(const gfP& o) const { return l[0] == o.l[0] && l[1] == o.l[1] && l[2] == o.l[2] && l[3] == o.l[3]; }
  bool isZero() const { return (l[0] | l[1] | l[2] | l[3]) == 0; }
  qc::Error Unmarshal(std::span<const uint8_t> in);
  void Marshal(std::span<uint8_t> out) const;
  gfP& Invert(const gfP& f);
};

extern const gfP p2, np, rN1, r2, r3;
extern const bool hasBMI2;

void gfpNeg(gfP& c, const gfP& a);
void gfpAdd(gfP& c, const gfP& a, const gfP& b);
void gfpSub(gfP& c, const gfP& a, const gfP& b);
void gfpMul(gfP& c, const gfP& a, const gfP& b);
// The two code paths of gfpMul (gfpMul picks by hasBMI2); the BMI2 one only
// where the processor has it.
void gfpMulGeneric(gfP& c, const gfP& a, const gfP& b);
void gfpMulBMI2(gfP& c, const gfP& a, const gfP& b);
gfP newGFp(int64_t x);
void montEncode(gfP& c, const gfP& a);
void montDecode(gfP& c, const gfP& a);

// x*i + y
struct gfP2 {
  gfP x, y;
  bool operator==(const gfP2& o) const { return x == o.x && y == o.y; }
  gfP2& Set(const gfP2& a) { *this = a; return *this; }
  gfP2& SetZero();
  gfP2& SetOne();
  bool IsZero() const;
  bool IsOne() const;
  gfP2& Conjugate(const gfP2& a);
  gfP2& Neg(const gfP2& a);
  gfP2& Add(const gfP2& a, const gfP2& b);
  gfP2& Sub(const gfP2& a, const gfP2& b);
  gfP2& Mul(const gfP2& a, const gfP2& b);
  gfP2& MulScalar(const gfP2& a, const gfP& b);
  gfP2& MulXi(const gfP2& a);
  gfP2& Square(const gfP2& a);
  gfP2& Invert(const gfP2& a);
};

// x*tau^2 + y*tau + z
struct gfP6 {
  gfP2 x, y, z;
  bool operator==(const gfP6& o) const { return x == o.x && y == o.y && z == o.z; }
  gfP6& Set(const gfP6& a) { *this = a; return *this; }
  gfP6& SetZero();
  gfP6& SetOne();
  bool IsZero() const;
  bool IsOne() const;
  gfP6& Neg(const gfP6& a);
  gfP6& Add(const gfP6& a, const gfP6& b);
  gfP6& Sub(const gfP6& a, const gfP6& b);
  gfP6& Mul(const gfP6& a, const gfP6& b);
  gfP6& MulScalar(const gfP6& a, const gfP2& b);
  gfP6& MulGFP(const gfP6& a, const gfP& b);
  gfP6& MulTau(const gfP6& a);
  gfP6& Square(const gfP6& a);
  gfP6& Invert(const gfP6& a);
  gfP6& Frobenius(const gfP6& a);
  gfP6& FrobeniusP2(const gfP6& a);
};

// x*omega + y
struct gfP12 {
  gfP6 x, y;
  bool operator==(const gfP12& o) const { return x == o.x && y == o.y; }
  gfP12& Set(const gfP12& a) { *this = a; return *this; }
  gfP12& SetOne();
  bool IsOne() const;
  gfP12& Conjugate(const gfP12& a);
  gfP12& Mul(const gfP12& a, const gfP12& b);
  gfP12& MulScalar(const gfP6& b);
  gfP12& Square(const gfP12& a);
  gfP12& Invert(const gfP12& a);
  gfP12& Frobenius(const gfP12& a);
  gfP12& FrobeniusP2(const gfP12& a);
  gfP12& Exp(const gfP12& a, const BigInt& k);
};

extern const gfP2 xiToPMinus1Over6, xiToPMinus1Over3, xiToPMinus1Over2, xiTo2PMinus2Over3;
extern const gfP xiToPSquaredMinus1Over3, xiTo2PSquaredMinus2Over3, xiToPSquaredMinus1Over6;
extern const BigInt u;

// ---- curve and twist ----

struct curvePoint {
  gfP x, y, z, t;
  curvePoint& Set(const curvePoint& a) { *this = a; return *this; }
  bool IsInfinity() const { return z.isZero(); }
  curvePoint& SetInfinity();
  curvePoint& Add(const curvePoint& a, const curvePoint& b);
  curvePoint& Double(const curvePoint& a);
  curvePoint& MakeAffine();
  bool IsOnCurve();
  curvePoint& Mul(const curvePoint& a, const BigInt& k);
};

struct twistPoint {
  gfP2 x, y, z, t;
  twistPoint& Set(const twistPoint& a) { *this = a; return *this; }
  bool IsInfinity() const { return z.IsZero(); }
  twistPoint& SetInfinity();
  twistPoint& Add(const twistPoint& a, const twistPoint& b);
  twistPoint& Double(const twistPoint& a);
  twistPoint& MakeAffine();
  bool IsOnCurve();
  twistPoint& Mul(const twistPoint& a, const BigInt& k);
  twistPoint& Neg(const twistPoint& a);
};

extern const gfP curveB;
extern const gfP2 twistB;
extern const BigInt Order, half;

struct lattice {
  std::vector<std::vector<BigInt>> vectors;
  std::vector<BigInt> inverse;
  BigInt det;
  std::vector<BigInt> decompose(const BigInt& k) const;
  std::vector<uint8_t> Multi(const BigInt& k) const;
};
extern const lattice curveLattice;
void round(BigInt& num, const BigInt& den);

class G1 {
 public:
  G1() = default;
  G1(const G1& o) : p(o.p ? std::make_unique<curvePoint>(*o.p) : nullptr) {}
  // Decodes the first 64 bytes; returns the rest of m.
  qc::Result<std::span<const uint8_t>> Unmarshal(std::span<const uint8_t> m);
  std::vector<uint8_t> Marshal() const;
  G1& Add(const G1& a, const G1& b);
  G1& ScalarMult(const G1& a, const BigInt& k);
  std::unique_ptr<curvePoint> p;
};

class G2 {
 public:
  G2() = default;
  G2(const G2& o) : p(o.p ? std::make_unique<twistPoint>(*o.p) : nullptr) {}
  // Decodes the first 128 bytes (curve and subgroup checked); returns the rest.
  qc::Result<std::span<const uint8_t>> Unmarshal(std::span<const uint8_t> m);
  std::unique_ptr<twistPoint> p;
};

// ---- pairing ----

extern const int8_t sixuPlus2NAF[65];
bool PairingCheck(const std::vector<G1>& a, const std::vector<G2>& b);
// As PairingCheck, asking stop before each pair's Miller loop after the
// first: nullopt once it says so (a caller under a time limit).
std::optional<bool> PairingCheckUntil(const std::vector<G1>& a, const std::vector<G2>& b,
                                      const std::function<bool()>& stop);
gfP12 miller(const twistPoint& q, const curvePoint& p);
gfP12 finalExponentiation(const gfP12& f);
void mulLine(gfP12& ret, const gfP2& a, const gfP2& b, const gfP2& c);

}  // namespace qc::vmengine::evmengine::evm::crypto::bn256
