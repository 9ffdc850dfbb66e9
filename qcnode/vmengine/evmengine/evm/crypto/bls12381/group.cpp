// The groups G1 (on y^2 = x^3 + 4 over Fp) and G2 (on y^2 = x^3 + 4(1 + u)
// over Fp2) in Jacobian coordinates, with the precompiles' byte forms.
#include <cmath>
#include <cstring>

#include "vmengine/evmengine/evm/crypto/bls12381/fieldops.h"

namespace qc::vmengine::evmengine::evm::crypto::bls12381 {

namespace {

// The group law, written once over either field. P is PointG1 or PointG2.
template <class Ops, class P>
struct jacobian {
  using E = typename Ops::E;
  // Both members are references, so the operations object and the curve constant must outlive this
  // object. g1law binds a namespace constant, and G2LAW keeps its operations object in a local
  // beside the law.
  const Ops& o;
  const E& curveB;

  bool isOnCurve(const P& p) const {
    // Infinity is any point with Z = 0 and counts as on the curve. For the rest, x = X/Z^2 and y =
    // Y/Z^3 turn the curve equation into Y^2 = X^3 + b*Z^6, which needs no inversion.
    if (p.Z.isZero()) return true;
    E t0, t1, t2, t3;
    o.square(t0, p.Y);  // Y^2
    o.square(t1, p.X);
    o.mul(t1, t1, p.X);  // X^3
    o.square(t2, p.Z);
    o.square(t3, t2);
    o.mul(t2, t3, t2);  // (Z^2)^3
    o.mul(t2, t2, curveB);
    o.add(t1, t1, t2);
    return t0.equal(t1);
  }

  void affine(P& p) const {
    // Infinity has no affine form and Z = 0 has no inverse, so it is left as it is. A point with Z
    // = 1 is already affine and skips the costly inversion.
    if (p.Z.isZero() || p.Z.isOne()) return;
    E t, t2;
    // t becomes 1/Z, t2 becomes 1/Z^2, and then t becomes 1/Z^3, the factors for X and Y in turn.
    o.inverse(t, p.Z);
    o.square(t2, t);
    o.mul(p.X, p.X, t2);
    o.mul(t, t, t2);
    o.mul(p.Y, p.Y, t);
    p.Z.one();
  }

  // Doubling in place is allowed: r is written after the last read of p, which mulScalar and
  // multiExp rely on.
  void dbl(P& r, const P& p) const {
    if (p.Z.isZero()) {
      r = p;
      return;
    }
    E A, B, C, D, Ee, F, t;
    o.square(A, p.X);
    o.square(B, p.Y);
    o.square(C, B);
    // (X + B)^2 - A - C equals 2*X*Y^2, trading a multiplication for a square. With X = 1 and Y =
    // 2, B = 4 and C = 16, so t = 25 - 1 - 16 = 8 and D = 16 = 4*X*Y^2.
    o.add(t, p.X, B);
    o.square(t, t);
    o.sub(t, t, A);
    o.sub(t, t, C);
    o.double_(D, t);
    o.double_(Ee, A);
    o.add(Ee, Ee, A);
    o.square(F, Ee);
    E yz;
    o.mul(yz, p.Y, p.Z);
    // X3 = F - 2D
    E X3;
    o.double_(t, D);
    o.sub(X3, F, t);
    // Y3 = E(D - X3) - 8C
    E Y3;
    o.sub(t, D, X3);
    o.mul(Y3, Ee, t);
    o.double_(C, C);
    o.double_(C, C);
    o.double_(C, C);
    o.sub(Y3, Y3, C);
    r.X = X3;
    r.Y = Y3;
    o.double_(r.Z, yz);
  }

  // r may be p1, p2 or both, because the general path builds the sum in locals and stores it at
  // the end. The bucket sums in multiExp depend on this.
  void add(P& r, const P& p1, const P& p2) const {
    if (p1.Z.isZero()) {
      r = p2;
      return;
    }
    if (p2.Z.isZero()) {
      r = p1;
      return;
    }
    // u1, s1 and u2, s2 are the two points' coordinates brought to a common denominator, so they
    // can be compared and subtracted without an inversion.
    E z1z1, u2, s2, z2z2, u1, s1;
    o.square(z1z1, p1.Z);
    o.mul(u2, p2.X, z1z1);
    o.mul(s2, p2.Y, p1.Z);
    o.mul(s2, s2, z1z1);
    o.square(z2z2, p2.Z);
    o.mul(u1, p1.X, z2z2);
    o.mul(s1, p1.Y, p2.Z);
    o.mul(s1, s1, z2z2);
    // Equal x means the same point or its negative. The general formulas would give H = 0 and so
    // Z3 = 0, which is right for P + (-P) but wrong for P + P, so the latter goes to dbl.
    if (u1.equal(u2)) {
      if (s1.equal(s2)) {
        dbl(r, p1);
      } else {
        r.Zero();
      }
      return;
    }
    E H, I, J, rho, V, t;
    o.sub(H, u2, u1);
    o.double_(I, H);
    o.square(I, I);
    o.mul(J, H, I);
    o.sub(rho, s2, s1);
    o.double_(rho, rho);
    o.mul(V, u1, I);
    E X3, Y3, Z3;
    o.square(X3, rho);
    o.sub(X3, X3, J);
    o.double_(t, V);
    o.sub(X3, X3, t);
    o.sub(t, V, X3);
    o.mul(Y3, rho, t);
    o.mul(t, s1, J);
    o.double_(t, t);
    o.sub(Y3, Y3, t);
    // (Z1 + Z2)^2 - Z1^2 - Z2^2 is 2*Z1*Z2, reusing the two squares from above; times H it gives
    // Z3.
    o.add(Z3, p1.Z, p2.Z);
    o.square(Z3, Z3);
    o.sub(Z3, Z3, z1z1);
    o.sub(Z3, Z3, z2z2);
    o.mul(Z3, Z3, H);
    r.X = X3;
    r.Y = Y3;
    r.Z = Z3;
  }

  void neg(P& r, const P& p) const {
    r.X = p.X;
    o.neg(r.Y, p.Y);
    r.Z = p.Z;
  }

  // Double-and-add from the lowest bit. For e = 5, binary 101, it adds P in round 0, nothing in
  // round 1 and 4P in round 2. The scalar is not reduced modulo the group order, so a
  // multiplication by q really tests the order of a point. c is written last and may be the same
  // object as p.
  void mulScalar(P& c, const P& p, const BigInt& e) const {
    P q{}, n = p;
    // mpz_sizeinbase reports 1 for zero, so zero is handled apart and runs no rounds, leaving q at
    // infinity.
    const size_t bits = mpz_sgn(e.get_mpz_t()) == 0 ? 0 : mpz_sizeinbase(e.get_mpz_t(), 2);
    for (size_t i = 0; i < bits; ++i) {
      if (mpz_tstbit(e.get_mpz_t(), i)) add(q, q, n);
      dbl(n, n);
    }
    c = q;
  }

  bool equal(const P& a, const P& b) const {
    // Jacobian coordinates of one point are not unique, so X, Y and Z can't be compared directly.
    // The finite case cross-multiplies by powers of the other Z; infinity is settled first because
    // Z = 0 would make both sides zero.
    if (a.Z.isZero()) return b.Z.isZero();
    if (b.Z.isZero()) return false;
    E z1z1, z2z2, u1, u2, s1, s2;
    o.square(z1z1, a.Z);
    o.square(z2z2, b.Z);
    o.mul(u1, a.X, z2z2);
    o.mul(u2, b.X, z1z1);
    o.mul(s1, a.Y, b.Z);
    o.mul(s1, s1, z2z2);
    o.mul(s2, b.Y, a.Z);
    o.mul(s2, s2, z1z1);
    return u1.equal(u2) && s1.equal(s2);
  }

  // Bucket method: each scalar is cut into digits of c bits, the points are grouped by digit
  // within a window, and the window sums are joined by doublings. The scalars vector is used up on
  // the way, so a caller who still needs it must pass a copy. On a length mismatch r and the
  // scalars stay untouched.
  qc::Error multiExp(P& r, std::span<const P> points, std::vector<BigInt>& scalars) const {
    if (points.size() != scalars.size()) return qc::Error::Text("point and scalar vectors should be in same length");
    const size_t n = points.size();
    int c = 3;
    // Fewer than 32 points use 3-bit digits. From 32 on the width grows with the logarithm of n:
    // for n = 32 the product is about 1.51, so c = 2.
    if (n >= 32) c = static_cast<int>(std::ceil(std::log(static_cast<double>(n)) * 0.4342944819032518));
    const int numBits = 255;
    const uint64_t mask = (uint64_t{1} << c) - 1;
    std::vector<P> windows;
    std::vector<P> buckets(static_cast<size_t>(mask));
    // The loop runs floor(255 / c) + 1 windows, which cover at least 256 bits: 86 windows or 258
    // bits for c = 3, and 128 windows or 256 bits for c = 2. Scalars must fit in 256 bits.
    for (int j = 0; j * c <= numBits; ++j) {
      P acc{};
      acc.Zero();
      for (auto& bkt : buckets) bkt.Zero();
      for (size_t i = 0; i < n; ++i) {
        // The current digit is in the lowest bits because the shift below drops a digit per
        // window. Digit k goes to bucket k - 1; digit 0 contributes nothing and has no bucket.
        const uint64_t k = mpz_getlimbn(scalars[i].get_mpz_t(), 0) & mask;
        if (k != 0) add(buckets[k - 1], buckets[k - 1], points[i]);
        BigInt shifted;
        mpz_fdiv_q_2exp(shifted.get_mpz_t(), scalars[i].get_mpz_t(), static_cast<mp_bitcnt_t>(c));
        scalars[i] = shifted;
      }
      P sum{};
      sum.Zero();
      // The running sum weights each bucket by its digit without multiplying. With three buckets
      // B1, B2, B3, sum takes the values B3, B3+B2, B3+B2+B1, and acc collects 3*B3 + 2*B2 + B1.
      for (int i = static_cast<int>(mask) - 1; i >= 0; --i) {
        add(sum, sum, buckets[static_cast<size_t>(i)]);
        add(acc, acc, sum);
      }
      windows.push_back(acc);
    }
    P acc{};
    acc.Zero();
    // Windows were stored lowest first, so they are joined from the back: c doublings multiply the
    // total by 2^c before the next lower window is added.
    for (int i = static_cast<int>(windows.size()) - 1; i >= 0; --i) {
      for (int k = 0; k < c; ++k) dbl(acc, acc);
      add(acc, acc, windows[static_cast<size_t>(i)]);
    }
    r = acc;
    return {};
  }
};

const FpOps fpOps{};

jacobian<FpOps, PointG1> g1law() { return {fpOps, b}; }

// Fixed-width big-endian copy helper.
void put(std::vector<uint8_t>& out, size_t at, std::span<const uint8_t> v) { std::memcpy(out.data() + at, v.data(), v.size()); }

// The hex value must fit in 48 bytes, since the copy offset is 48 - count. mpz_export drops
// leading zero bytes, so a 47-byte value is placed at offset 1 to stay right-aligned.
fe feFromHex(const char* hex) {
  std::array<uint8_t, 48> buf{};
  BigInt v = bigFromHex(hex);
  size_t count = 0;
  std::vector<uint8_t> tmp((mpz_sizeinbase(v.get_mpz_t(), 2) + 7) / 8 + 1);
  mpz_export(tmp.data(), &count, 1, 1, 1, 0, v.get_mpz_t());
  std::memcpy(buf.data() + 48 - count, tmp.data(), count);
  fe e;
  e.setBytes(buf);
  // The constants are plain integers while the field arithmetic works on Montgomery form, so they
  // are converted once here.
  toMont(e, e);
  return e;
}

}  // namespace

// Z = 0 is what marks infinity in the group law; X = 0 and Y = 1 just give it fixed coordinates.
PointG1& PointG1::Zero() {
  X.zero();
  Y.one();
  Z.zero();
  return *this;
}

PointG2& PointG2::Zero() {
  X.zero();
  Y.one();
  Z.zero();
  return *this;
}

// Strips the 16 zero bytes that pad a 64-byte element. The value is not compared with the modulus
// here; fromBytes does that later. Input shorter than 64 bytes yields zeros, so callers check the
// length first.
qc::Result<std::array<uint8_t, 48>> decodeFieldElement(std::span<const uint8_t> in) {
  for (size_t i = 0; i < 16 && i < in.size(); ++i) {
    if (in[i] != 0) return qc::Error::Text("invalid field element top bytes");
  }
  std::array<uint8_t, 48> out{};
  if (in.size() >= 64) std::memcpy(out.data(), in.data() + 16, 48);
  return out;
}

// ---- G1 ----

qc::Result<PointG1> G1::DecodePoint(std::span<const uint8_t> in) const {
  if (in.size() != 128) return qc::Error::Text("invalid g1 point length");
  auto x = decodeFieldElement(in.first(64));
  if (!x.ok()) return x.error();
  // Both paddings are checked before FromBytes compares either coordinate with the modulus, which
  // fixes the error reported when an input breaks both rules. Membership of the subgroup is not
  // tested; that is InCorrectSubgroup's job.
  auto y = decodeFieldElement(in.subspan(64, 64));
  if (!y.ok()) return y.error();
  uint8_t raw[96];
  std::memcpy(raw, x->data(), 48);
  std::memcpy(raw + 48, y->data(), 48);
  return FromBytes(raw);
}

qc::Result<PointG1> G1::FromBytes(std::span<const uint8_t> in) const {
  if (in.size() != 96) return qc::Error::Text("input string should be equal or larger than 96");
  auto x = fromBytes(in.first(48));
  if (!x.ok()) return x.error();
  auto y = fromBytes(in.subspan(48, 48));
  if (!y.ok()) return y.error();
  PointG1 p;
  // (0, 0) is the byte form of infinity. It is not a curve point, as 0 is not 4, so it must be
  // picked out before the curve check.
  if (x->isZero() && y->isZero()) return p.Zero();
  p.X = *x;
  p.Y = *y;
  p.Z.one();
  if (!IsOnCurve(p)) return qc::Error::Text("point is not on curve");
  return p;
}

// Takes p by mutable reference because it is made affine in place: its coordinates may change but
// not the point it stands for. Infinity returns the zero-filled buffer, matching what FromBytes
// accepts.
std::vector<uint8_t> G1::ToBytes(PointG1& p) const {
  std::vector<uint8_t> out(96);
  if (IsZero(p)) return out;
  Affine(p);
  put(out, 0, toBytes(p.X));
  put(out, 48, toBytes(p.Y));
  return out;
}

std::vector<uint8_t> G1::EncodePoint(PointG1& p) const {
  std::vector<uint8_t> raw = ToBytes(p);
  std::vector<uint8_t> out(128);
  // The coordinates land at 16 and 64 + 16 = 80, leaving the padding bytes zero.
  put(out, 16, std::span<const uint8_t>(raw).first(48));
  put(out, 80, std::span<const uint8_t>(raw).subspan(48, 48));
  return out;
}

bool G1::IsOnCurve(const PointG1& p) const { return g1law().isOnCurve(p); }
// Multiplies by the group order and expects infinity. Infinity itself passes, and the curve
// equation is not tested here.
bool G1::InCorrectSubgroup(const PointG1& p) const {
  PointG1 t{};
  MulScalar(t, p, q);
  return IsZero(t);
}
PointG1& G1::Affine(PointG1& p) const {
  g1law().affine(p);
  return p;
}
PointG1& G1::Add(PointG1& r, const PointG1& p1, const PointG1& p2) const {
  g1law().add(r, p1, p2);
  return r;
}
PointG1& G1::Double(PointG1& r, const PointG1& p) const {
  g1law().dbl(r, p);
  return r;
}
PointG1& G1::Neg(PointG1& r, const PointG1& p) const {
  g1law().neg(r, p);
  return r;
}
PointG1& G1::MulScalar(PointG1& c, const PointG1& p, const BigInt& e) const {
  g1law().mulScalar(c, p, e);
  return c;
}
qc::Error G1::MultiExp(PointG1& r, std::span<const PointG1> points, std::vector<BigInt>& scalars) const {
  return g1law().multiExp(r, points, scalars);
}
bool G1::Equal(const PointG1& a, const PointG1& b) const { return g1law().equal(a, b); }
void G1::ClearCofactor(PointG1& p) const { MulScalar(p, p, cofactorEFFG1); }

qc::Result<PointG1> G1::MapToCurve(std::span<const uint8_t> in) const {
  auto u = fromBytes(in);
  if (!u.ok()) return u.error();
  PointG1 p;
  // The map yields an affine point on an isogenous curve, and the isogeny carries it to this one.
  // Z is set before ClearCofactor, which needs a complete point and moves the result into the
  // subgroup.
  swuMapG1(p.X, p.Y, *u);
  isogenyMapG1(p.X, p.Y);
  p.Z.one();
  ClearCofactor(p);
  Affine(p);
  return p;
}

PointG1 G1::One() const {
  PointG1 p;
  p.X = feFromHex("17f1d3a73197d7942695638c4fa9ac0fc3688c4f9774b905a14e3a3f171bac586c55e83ff97a1aeffb3af00adb22c6bb");
  p.Y = feFromHex("08b3f481e3aaa0f1a09e30ed741d8ae4fcf5e095d5d00af600db18cb2c04b3edd03cc744a2888ae40caa232946c5e7e1");
  p.Z.one();
  return p;
}

// ---- G2 ----

namespace {
jacobian<Fp2Ops, PointG2> g2law(const Fp2Ops& o) { return {o, b2}; }
}  // namespace

// ops is declared before law because law keeps a reference to it for the rest of the function. The
// macro reads f_, so it works inside G2's members.
#define G2LAW    \
  Fp2Ops ops{f_}; \
  auto law = g2law(ops)

qc::Result<PointG2> G2::DecodePoint(std::span<const uint8_t> in) const {
  if (in.size() != 256) return qc::Error::Text("invalid g2 point length");
  std::array<uint8_t, 48> parts[4];
  // All four elements pass the padding check before any is compared with the modulus.
  for (int i = 0; i < 4; ++i) {
    auto v = decodeFieldElement(in.subspan(64 * static_cast<size_t>(i), 64));
    if (!v.ok()) return v.error();
    parts[i] = *v;
  }
  // x.c0, x.c1, y.c0, y.c1 -> x.c1 || x.c0 || y.c1 || y.c0
  uint8_t raw[192];
  std::memcpy(raw, parts[1].data(), 48);
  std::memcpy(raw + 48, parts[0].data(), 48);
  std::memcpy(raw + 96, parts[3].data(), 48);
  std::memcpy(raw + 144, parts[2].data(), 48);
  return FromBytes(raw);
}

qc::Result<PointG2> G2::FromBytes(std::span<const uint8_t> in) const {
  if (in.size() != 192) return qc::Error::Text("input string should be equal or larger than 192");
  auto x = f_->fromBytes(in.first(96));
  if (!x.ok()) return x.error();
  auto y = f_->fromBytes(in.subspan(96, 96));
  if (!y.ok()) return y.error();
  PointG2 p;
  // All-zero coordinates stand for infinity and are taken out before the curve check, which they
  // would fail.
  if (x->isZero() && y->isZero()) return p.Zero();
  p.X = *x;
  p.Y = *y;
  p.Z.one();
  if (!IsOnCurve(p)) return qc::Error::Text("point is not on curve");
  return p;
}

std::vector<uint8_t> G2::ToBytes(PointG2& p) const {
  std::vector<uint8_t> out(192);
  if (IsZero(p)) return out;
  Affine(p);
  put(out, 0, f_->toBytes(p.X));
  put(out, 96, f_->toBytes(p.Y));
  return out;
}

std::vector<uint8_t> G2::EncodePoint(PointG2& p) const {
  std::vector<uint8_t> raw = ToBytes(p);
  std::span<const uint8_t> r(raw);
  std::vector<uint8_t> out(256);
  // ToBytes puts c1 before c0 in each coordinate, while the padded form wants c0 first, so the
  // halves are swapped: bytes 48 to 95, x.c0, go to offset 16 and bytes 0 to 47, x.c1, to offset
  // 80.
  put(out, 16, r.subspan(48, 48));
  put(out, 80, r.subspan(0, 48));
  put(out, 144, r.subspan(144, 48));
  put(out, 208, r.subspan(96, 48));
  return out;
}

bool G2::IsOnCurve(const PointG2& p) const {
  G2LAW;
  return law.isOnCurve(p);
}
bool G2::InCorrectSubgroup(const PointG2& p) const {
  PointG2 t{};
  MulScalar(t, p, q);
  return IsZero(t);
}
PointG2& G2::Affine(PointG2& p) const {
  G2LAW;
  law.affine(p);
  return p;
}
PointG2& G2::Add(PointG2& r, const PointG2& p1, const PointG2& p2) const {
  G2LAW;
  law.add(r, p1, p2);
  return r;
}
PointG2& G2::Double(PointG2& r, const PointG2& p) const {
  G2LAW;
  law.dbl(r, p);
  return r;
}
PointG2& G2::Neg(PointG2& r, const PointG2& p) const {
  G2LAW;
  law.neg(r, p);
  return r;
}
PointG2& G2::MulScalar(PointG2& c, const PointG2& p, const BigInt& e) const {
  G2LAW;
  law.mulScalar(c, p, e);
  return c;
}
qc::Error G2::MultiExp(PointG2& r, std::span<const PointG2> points, std::vector<BigInt>& scalars) const {
  G2LAW;
  return law.multiExp(r, points, scalars);
}
bool G2::Equal(const PointG2& a, const PointG2& b) const {
  G2LAW;
  return law.equal(a, b);
}
void G2::ClearCofactor(PointG2& p) const { MulScalar(p, p, cofactorEFFG2); }

qc::Result<PointG2> G2::MapToCurve(std::span<const uint8_t> in) const {
  // The input uses the c1-then-c0 order of FromBytes, not the c0-first order of the padded form.
  auto u = f_->fromBytes(in);
  if (!u.ok()) return u.error();
  PointG2 p;
  swuMapG2(f_, p.X, p.Y, *u);
  isogenyMapG2(f_, p.X, p.Y);
  p.Z.one();
  ClearCofactor(p);
  Affine(p);
  return p;
}

PointG2 G2::One() const {
  PointG2 p;
  p.X.c0 = feFromHex("024aa2b2f08f0a91260805272dc51051c6e47ad4fa403b02b4510b647ae3d1770bac0326a805bbefd48056c8c121bdb8");
  p.X.c1 = feFromHex("13e02b6052719f607dacd3a088274f65596bd0d09920b61ab5da61bbdc7f5049334cf11213945d57e5ac7d055d042b7e");
  p.Y.c0 = feFromHex("0ce5d527727d6e118cc9cdc6da2e351aadfd9baa8cbdd3a76d429a695160d12c923ac9cc3baca289e193548608b82801");
  p.Y.c1 = feFromHex("0606c4a02ea734cc32acd2b02bc28b99cb3e287e85a763af267492ab572e99ab3f370d275cec1da1aaa9075ff05f79be");
  p.Z.one();
  return p;
}

#undef G2LAW

}  // namespace qc::vmengine::evmengine::evm::crypto::bls12381
