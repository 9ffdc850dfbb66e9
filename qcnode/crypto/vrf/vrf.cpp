/*
 * Turns a message into a curve point, multiplies it by the key's secret scalar and ties that
 * product to the public key through a challenge hash. Prove commits to a nonce r, hashes the
 * commitments into s and answers with t = r − s·x. Verify rebuilds the commitments from s and t
 * and accepts when the hash gives s again. Both must therefore feed the challenge hash the same
 * fields in the same order.
 */
#include "crypto/vrf/vrf.h"

#include <algorithm>
#include <cstring>

#include "crypto/bigint.h"
#include "crypto/hashes.h"
#include "crypto/internal/ed25519/edwards25519/edwards25519.h"
#include "crypto/internal/ed25519/extra25519/extra25519.h"

namespace qc::crypto::vrf {
namespace {

namespace ed = qc::crypto::internal::ed25519::edwards25519;
using B32 = std::array<uint8_t, 32>;

B32 enc(const ed::ExtendedGroupElement& p) {
  B32 b;
  ed::ToBytes(b.data(), p);
  return b;
}

// Three doublings multiply the mapped point by 8, which brings it into the prime-order subgroup.
// On false H is left unwritten, so callers return at once.
bool hashToCurve(ed::ExtendedGroupElement& H, ByteView m) {
  Bytes64 h = Sha512({m});
  ed::ExtendedGroupElement H0;
  if (!internal::ed25519::extra25519::HashToEdwards(H0, h.data())) return false;
  ed::GeDouble(H, H0);
  ed::GeDouble(H, H);
  ed::GeDouble(H, H);
  return true;
}

// The encodings of three points (X : Y : Z) with one inversion: the
// inverse of Z0·Z1·Z2 gives each 1/Zi by two products.
struct PointXYZ {
  const ed::FieldElement *X, *Y, *Z;
};
void encodeThree(const std::array<PointXYZ, 3>& p, std::array<B32*, 3> out) {
  ed::FieldElement z01, z012, inv, inv01, zi[3];
  ed::FeMul(z01, *p[0].Z, *p[1].Z);
  ed::FeMul(z012, z01, *p[2].Z);
  ed::FeInvert(inv, z012);
  // inv·(Z0·Z1) leaves 1/Z2, and inv·Z2 leaves 1/(Z0·Z1), from which the other two inverses
  // follow.
  ed::FeMul(zi[2], inv, z01);
  ed::FeMul(inv01, inv, *p[2].Z);
  ed::FeMul(zi[0], inv01, *p[1].Z);
  ed::FeMul(zi[1], inv01, *p[0].Z);
  for (int i = 0; i < 3; ++i) {
    ed::FieldElement x, y;
    ed::FeMul(x, *p[i].X, zi[i]);
    ed::FeMul(y, *p[i].Y, zi[i]);
    // y is below 2^255, so the top bit of byte 31 is free to carry the sign of x.
    ed::FeToBytes(out[i]->data(), y);
    (*out[i])[31] ^= static_cast<uint8_t>(ed::FeIsNegative(x) << 7);
  }
}

B32 reduce(const Bytes64& d) {
  B32 out;
  ed::ScReduce(out.data(), d.data());
  return out;
}

}  // namespace

Result<Proof> Prove(ByteView sk, ByteView m) {
  if (sk.size() < 32) return Error::Text("invalid private key length @vrf.Prove()");
  // expandSecret
  Bytes64 d = Sha512({sk.subspan(0, 32)});
  B32 x;
  std::copy_n(d.begin(), 32, x.begin());
  // Clearing the low three bits makes x a multiple of 8; below, bit 255 is cleared and bit 254
  // set.
  x[0] &= 0xF8;
  x[31] = static_cast<uint8_t>((x[31] & 0x7F) | 0x40);
  ByteView skhr(d.data() + 32, 32);
  ByteView pk = sk.subspan(32);

  ed::ExtendedGroupElement H;
  if (!hashToCurve(H, m)) return Error::Text("HashToEdwards: point not on curve");
  B32 hB = enc(H);
  ed::ExtendedGroupElement ii;
  ed::GeScalarMult(ii, x.data(), H);
  B32 iiB = enc(ii);
  B32 r = reduce(Sha512({skhr, pk, m}));
  ed::ExtendedGroupElement gr, hr;
  ed::GeScalarMultBase(gr, r.data());
  ed::GeScalarMult(hr, r.data(), H);
  B32 grB = enc(gr), hrB = enc(hr);
  B32 s = reduce(Sha512({ed::BaseBytes(), hB, pk, iiB, grB, hrB, m}));
  B32 negS, t;
  // t = (−s)·x + r modulo the group order, so t·B + s·(x·B) comes back to r·B in Verify, and the
  // same holds with H in place of B.
  ed::ScNeg(negS.data(), s.data());
  ed::ScMulAdd(t.data(), negS.data(), x.data(), r.data());

  Proof out;
  std::copy(s.begin(), s.end(), out.Proof.begin());
  std::copy(t.begin(), t.end(), out.Proof.begin() + 32);
  std::copy(iiB.begin(), iiB.end(), out.Proof.begin() + 64);
  Bytes64 v = Sha512({iiB, m});
  std::copy_n(v.begin(), 32, out.Value.begin());
  Wipe(d);
  Wipe(x);
  Wipe(r);
  return out;
}

bool Verify(ByteView pk, ByteView m, ByteView value, ByteView proof) {
  if (proof.size() != 96 || value.size() != 32 || pk.size() != 32) return false;
  ByteView s = proof.subspan(0, 32), t = proof.subspan(32, 32), iiB = proof.subspan(64, 32);
  Bytes64 v = Sha512({iiB, m});
  // The value depends on the proof's third part and the message alone, so a wrong one is refused
  // before any point is decoded.
  if (!std::equal(value.begin(), value.end(), v.begin())) return false;
  ed::ExtendedGroupElement P, ii;
  if (!ed::FromBytesBaseGroup(P, pk.data())) return false;
  if (!ed::FromBytesBaseGroup(ii, iiB.data())) return false;
  ed::ProjectiveGroupElement U;
  ed::GeDoubleScalarMultVartime(U, s.data(), P, t.data());
  ed::ExtendedGroupElement H;
  if (!hashToCurve(H, m)) return false;
  ed::ProjectiveGroupElement V;  // t·H + s·Γ
  ed::GeDoubleScalarMultVartime2(V, t.data(), H, s.data(), ii);
  // Points of the curve have Z ≠ 0, so the product of the three is too.
  B32 UB, hB, VB;
  encodeThree({PointXYZ{&U.X, &U.Y, &U.Z}, PointXYZ{&H.X, &H.Y, &H.Z}, PointXYZ{&V.X, &V.Y, &V.Z}}, {&UB, &hB, &VB});
  B32 s2 = reduce(Sha512({ed::BaseBytes(), hB, pk, iiB, UB, VB, m}));
  // s2 is reduced, so a proof whose s is not below the group order cannot match.
  return std::equal(s2.begin(), s2.end(), s.begin());
}

}  // namespace qc::crypto::vrf
