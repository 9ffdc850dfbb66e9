#include "crypto/ecurve/ecurve.h"

namespace qc::crypto::ecurve {

BigInt ECurve::Mod(const BigInt& v) const {
  BigInt r;
  // mpz_mod gives a result in [0, P) for negative input too, so Mod(-1) is P − 1. The subtractions
  // in the point formulas depend on this.
  mpz_mod(r.get_mpz_t(), v.get_mpz_t(), P.get_mpz_t());
  return r;
}

BigInt ECurve::Field_mul(const BigInt& a, const BigInt& b) const { return Mod(a * b); }

BigInt ECurve::Field_div(const BigInt& num, const BigInt& den) const {
  BigInt d = Mod(den), inv;
  // A denominator that is 0 mod P has no inverse, and the quotient is then 0 instead of an error.
  if (mpz_invert(inv.get_mpz_t(), d.get_mpz_t(), P.get_mpz_t()) == 0) return BigInt(0);
  return Mod(Mod(num) * inv);
}

BigInt ECurve::Field_exp(const BigInt& num, const BigInt& e) const {
  BigInt b = Mod(num), r;
  mpz_powm(r.get_mpz_t(), b.get_mpz_t(), e.get_mpz_t(), P.get_mpz_t());
  return r;
}

// X = P marks the identity: reduced coordinates are below P, so no ordinary result can have this
// X.
ECPoint ECurve::Identity() const { return ECPoint(this, P, BigInt(0), BigInt(1)); }
ECPoint ECurve::G() const { return ECPoint(this, Gx, Gy, BigInt(1)); }

bool ECurve::Touches(const ECPoint& q) const {
  auto [x, y] = q.GetXY();
  // The identity's affine form is (0, 0), which fails the equation when B is 7, so it does not
  // count as lying on the curve.
  return Mod(y * y) == Mod((x * x + A) * x + B);
}

// Slope (3x² + A) / 2y from the stored coordinates, which are the affine ones just when Z is 1.
BigInt ECurve::Tangent(const ECPoint& q) const { return Field_div(3 * q.X * q.X + A, 2 * q.Y); }

void ECurve::DoubleI(ECPoint& q) const {
  if (q.IsIdentity()) return;
  // X, Y and Z refer to the point being changed, so the new values are built in temporaries and
  // written back at the end.
  const BigInt& X = q.X;
  const BigInt& Y = q.Y;
  const BigInt& Z = q.Z;
  BigInt YY = Mod(Y * Y);
  BigInt S = Mod(4 * X * YY);
  BigInt ZZ = Mod(Z * Z);
  BigInt Z4 = Mod(ZZ * ZZ);
  BigInt M = Mod(3 * X * X + A * Z4);
  BigInt X2 = Mod(M * M - 2 * S);
  BigInt Y2 = Mod(M * (S - X2) - 8 * YY * YY);
  BigInt Z2 = Mod(2 * Y * Z);
  q.X = std::move(X2);
  q.Y = std::move(Y2);
  q.Z = std::move(Z2);
}

void ECurve::AddI(ECPoint& q1, const ECPoint& q2) const {
  // The identity is a marker and not a solution of the formulas, so both operands are tested for
  // it first.
  if (q1.IsIdentity()) {
    q1.Set(q2);
    return;
  }
  if (q2.IsIdentity()) return;
  BigInt Z1Z1 = Mod(q1.Z * q1.Z), Z2Z2 = Mod(q2.Z * q2.Z);
  // Brings both points to a common denominator: U compares the x values and S the y values without
  // dividing.
  BigInt U1 = Mod(q1.X * Z2Z2), U2 = Mod(q2.X * Z1Z1);
  BigInt S1 = Mod(q1.Y * Z2Z2 * q2.Z), S2 = Mod(q2.Y * Z1Z1 * q1.Z);
  // With equal x the general formula would give H = 0 and so Z = 0. Different y means the points
  // are opposites and cancel; the same y means they are one point, which needs doubling.
  if (U1 == U2) {
    if (S1 != S2) {
      q1 = Identity();
    } else {
      DoubleI(q1);
    }
    return;
  }
  BigInt H = Mod(U2 - U1), R = Mod(S2 - S1);
  BigInt H2 = Mod(H * H), H3 = Mod(H2 * H);
  BigInt U1H2 = Mod(U1 * H2);
  BigInt X3 = Mod(R * R - (H3 + 2 * U1H2));
  BigInt Y3 = Mod(R * (U1H2 - X3) - S1 * H3);
  BigInt Z3 = Mod(q1.Z * q2.Z * H);
  q1.X = std::move(X3);
  q1.Y = std::move(Y3);
  q1.Z = std::move(Z3);
}

void ECurve::MulI(ECPoint& q, const BigInt& m) const {
  ECPoint r = Identity();
  BigInt t = abs(m);
  while (t != 0) {
    // Works from the lowest bit up, with q holding the next power of two times the point. For m =
    // 6, binary 110, bit 0 adds nothing, bit 1 adds 2q and bit 2 adds 4q. A zero m leaves the
    // identity.
    if (mpz_tstbit(t.get_mpz_t(), 0)) AddI(r, q);
    t >>= 1;
    // The doubling after the highest bit would go unused, so it is left out.
    if (t != 0) DoubleI(q);
  }
  q.Set(r);
}

ECPoint ECurve::Double(const ECPoint& q) const {
  ECPoint r = q;
  DoubleI(r);
  return r;
}

ECPoint ECurve::Add(const ECPoint& q1, const ECPoint& q2) const {
  ECPoint r = q1;
  AddI(r, q2);
  return r;
}

ECPoint ECurve::Mul(const ECPoint& q, const BigInt& m) const {
  ECPoint r = q;
  MulI(r, m);
  return r;
}

const ECurve& Secp256k1() {
  static const ECurve c = [] {
    ECurve k;
    k.P = BigFromHex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F");
    k.A = 0;
    k.B = 7;
    k.N = BigFromHex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141");
    // P is 3 mod 4, so raising a square to (P + 1) / 4 gives its root. With P = 7 the exponent is
    // 2: 2² = 4, and 4² = 16 is 2 again.
    k.PIdent = (k.P + 1) / 4;
    k.Gx = BigFromHex("79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798");
    k.Gy = BigFromHex("483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8");
    k.GLen = 256;
    k.LenFE = 128;
    k.Cofactor = 1;
    k.Suite = 0xFE;
    // One prefix byte for the parity of y and 32 bytes of X.
    k.PublicKeyByteLen = 33;
    return k;
  }();
  return c;
}

ECPoint& ECPoint::Set(const ECPoint& z) {
  if (this == &z) return *this;
  Curve = z.Curve;
  X = z.X;
  Y = z.Y;
  Z = z.Z;
  return *this;
}

ECPoint& ECPoint::Add(const ECPoint& a, const ECPoint& b) {
  Set(a);
  Curve->AddI(*this, b);
  return *this;
}

Error ECPoint::SetBytes(std::span<const uint8_t> b) {
  auto xy = uncompressPublicKey(*Curve, b);
  // A decoding error returns before anything is written, so the point keeps its old value. Curve
  // must already be set.
  if (!xy.ok()) return xy.error();
  SetXY(xy->first, xy->second);
  return Error();
}

std::vector<uint8_t> ECPoint::Bytes() const {
  auto [x, y] = GetXY();
  auto r = compressPublicKey(*Curve, x, y);
  return r.ok() ? std::move(*r) : std::vector<uint8_t>();
}

ECPoint& ECPoint::ScalarMult(const ECPoint& z, const BigInt& s) {
  Set(z);
  Curve->MulI(*this, s);
  return *this;
}

ECPoint& ECPoint::ScalarBaseMult(const BigInt& s) {
  SetXY(Curve->Gx, Curve->Gy);
  Curve->MulI(*this, s);
  return *this;
}

ECPoint& ECPoint::SetXY(const BigInt& x, const BigInt& y) {
  // Just the lowest bit of y is used; Y itself is worked out again from x.
  BigInt yy = getYcoord(*Curve, x, mpz_tstbit(y.get_mpz_t(), 0));
  X = x;
  Y = std::move(yy);
  Z = 1;
  return *this;
}

ECPoint ECPoint::Inv() const {
  ECPoint r = *this;
  r.InvI();
  return r;
}

ECPoint& ECPoint::InvI() {
  if (!IsIdentity()) Y = Curve->Mod(-Y);
  return *this;
}

std::pair<BigInt, BigInt> ECPoint::GetXY() const {
  // The identity has no affine coordinates, so (0, 0) stands for it.
  if (IsIdentity()) return {BigInt(0), BigInt(0)};
  BigInt zz = Curve->Mod(Z * Z);
  return {Curve->Field_div(X, zz), Curve->Field_div(Y, Curve->Mod(zz * Z))};
}

BigInt ECPoint::GetX() const { return GetXY().first; }
BigInt ECPoint::GetY() const { return GetXY().second; }

// One point has many Jacobian forms, for instance (X, Y, 1) and (4X, 8Y, 2), so the affine values
// are compared.
bool ECPoint::Equal(const ECPoint& q) const { return GetXY() == q.GetXY(); }

std::string ECPoint::Text() const {
  if (IsIdentity()) return "identity_point";
  auto [x, y] = GetXY();
  return "(" + x.get_str() + ", " + y.get_str() + ")";
}

Result<std::vector<uint8_t>> compressPublicKey(const ECurve& c, const BigInt& x, const BigInt& y) {
  if (BigByteLen(x) > 32) return Error::Text("too big pkx @compressPublicKey()");
  std::vector<uint8_t> out(static_cast<size_t>(c.PublicKeyByteLen));
  // X is right-aligned in 32 bytes, which keeps the key length constant when X has leading zeros.
  BigPutFixed(x, std::span<uint8_t>(out).subspan(out.size() - 32));
  out[0] = static_cast<uint8_t>(0x02 | (mpz_tstbit(y.get_mpz_t(), 0) ? 1 : 0));
  return out;
}

Result<std::pair<BigInt, BigInt>> uncompressPublicKey(const ECurve& c, std::span<const uint8_t> pk) {
  if (pk.size() != static_cast<size_t>(c.PublicKeyByteLen))
    return Error::Text("invalid public key length @uncompressPublicKey()");
  if (pk[0] != 0x02 && pk[0] != 0x03) return Error::Text("invalid pky's sign @uncompressPublicKey()");
  BigInt x = BigFromBytes(pk.subspan(1));
  // Prefix 2 or 3 becomes parity 0 or 1.
  BigInt y = getYcoord(c, x, pk[0] - 2);
  return std::make_pair(std::move(x), std::move(y));
}

BigInt getYcoord(const ECurve& c, const BigInt& x, int sign) {
  BigInt r = c.Field_exp(c.Mod((c.Mod(x * x) + c.A) * x + c.B), c.PIdent);
  // The two roots are r and P − r. As P is odd, nonzero roots differ in parity, so one bit picks
  // between them: with P = 7, the roots of 2 are 3 and 4.
  if (static_cast<int>(mpz_tstbit(r.get_mpz_t(), 0)) != (sign & 1)) r = c.P - r;
  return r;
}

}  // namespace qc::crypto::ecurve
