#include <secp256k1.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "crypto/ecschnorr/ecmultsum.h"
#include "crypto/ecschnorr/ecschnorr.h"
#include "crypto/hashes.h"
#include "crypto/secp256k1/secp256k1.h"

namespace qc::crypto::ecschnorr {

Result<ECPoint> arbitraryStringToPoint(ByteView h) {
  ByteVec enc(33);
  enc[0] = 0x02;
  std::copy(h.begin(), h.end(), enc.begin() + 1);
  auto p = decodePoint(enc);
  if (!p.ok()) return p.error();
  if (p->X >= curve().P || !curve().Touches(*p)) return Error::Text("point is not on the curve @arbitraryStringToPoint()");
  return p;
}

// The try-and-increment hash input: suite byte, 0x01, Y, alpha and a counter
// byte at the end (set by the caller before each attempt).
static ByteVec hashToCurveInput(ByteView Y, ByteView alpha) {
  ByteVec v;
  v.reserve(2 + Y.size() + alpha.size() + 1);
  v.push_back(0xFE);
  v.push_back(0x01);
  v.insert(v.end(), Y.begin(), Y.end());
  v.insert(v.end(), alpha.begin(), alpha.end());
  v.push_back(0);
  return v;
}

Result<ECPoint> hashToTryAndIncrement(ByteView Y, ByteView alpha) {
  ByteVec v = hashToCurveInput(Y, alpha);
  for (int ctr = 0; ctr < 255; ++ctr) {
    v.back() = static_cast<uint8_t>(ctr);
    Bytes32 h = Sha256({v});
    auto p = arbitraryStringToPoint(h);
    if (p.ok()) return p;
  }
  return Error::Text("fail to hash @hashToTryAndIncrement()");
}

BigInt bits2int(ByteView data, unsigned bits) {
  BigInt v = BigFromBytes(data);
  size_t have = data.size() * 8;
  if (have > bits) v >>= static_cast<mp_bitcnt_t>(have - bits);
  return v;
}

ByteVec bits2octets(ByteView data, unsigned bits) { return BigBytes(BigMod(bits2int(data, bits), curve().N)); }

BigInt generateNonceVRF(ByteView x, ByteView hs) {
  const BigInt& n = curve().N;
  Bytes32 h1 = Sha256({hs});
  ByteVec bh = BigFixed(BigFromBytes(bits2octets(h1, 256)), 32);
  Bytes32 V, K;
  V.fill(0x01);
  K.fill(0x00);
  const uint8_t zero = 0x00, one = 0x01;
  K = HmacSha256(K, {V, ByteView(&zero, 1), x, bh});
  V = HmacSha256(K, {V});
  K = HmacSha256(K, {V, ByteView(&one, 1), x, bh});
  V = HmacSha256(K, {V});
  for (;;) {
    Bytes32 T = HmacSha256(K, {V});
    BigInt k = bits2int(T, 256);
    if (k > 0 && k < n) {
      Wipe(K);
      Wipe(V);
      Wipe(T);
      return k;
    }
    K = HmacSha256(K, {T, ByteView(&zero, 1)});
    V = HmacSha256(K, {T});
  }
}

Result<BigInt> hashPoints(std::initializer_list<const ECPoint*> points) {
  ByteVec buf = {0xFE, 0x02};
  for (const ECPoint* p : points) {
    auto enc = changeECPointToPublicKey(*p);
    if (!enc.ok()) return enc.error();
    buf.insert(buf.end(), enc->begin(), enc->end());
  }
  Bytes32 h = Sha256({buf});
  return BigFromBytes(ByteView(h.data(), curve().LenFE / 8));
}

Result<ByteVec> gammaToHash(const ECPoint& gamma) {
  ECPoint g = curve().Mul(gamma, BigInt(static_cast<long>(curve().Cofactor)));
  auto enc = changeECPointToPublicKey(g);
  if (!enc.ok()) return enc.error();
  const uint8_t pre[2] = {0xFE, 0x03};
  Bytes32 h = Sha256({ByteView(pre, 2), *enc});
  return ByteVec(h.begin(), h.end());
}

Result<std::pair<ByteVec, ByteVec>> proveECVRF(ByteView x, ByteView Y, ByteView alpha) {
  auto H = hashToTryAndIncrement(Y, alpha);
  if (!H.ok()) return H.error();
  auto hs = changeECPointToPublicKey(*H);
  if (!hs.ok()) return hs.error();
  BigInt k = generateNonceVRF(x, *hs);
  ByteVec kb = BigBytes(k);
  auto Gamma = scalarMultToECPoint(H->X, H->Y, x);
  if (!Gamma.ok()) return Gamma.error();
  auto U = scalarMultToECPoint(curve().Gx, curve().Gy, kb);
  if (!U.ok()) return U.error();
  auto V = scalarMultToECPoint(H->X, H->Y, kb);
  Wipe(kb);
  if (!V.ok()) return V.error();
  auto c = hashPoints({&*H, &*Gamma, &*U, &*V});
  if (!c.ok()) return c.error();
  BigInt s = BigMod(*c * BigFromBytes(x) + k, curve().N);
  k = 0;
  auto gEnc = changeECPointToPublicKey(*Gamma);
  if (!gEnc.ok()) return gEnc.error();
  ByteVec pi = *gEnc;
  ByteVec cb = BigFixed(*c, 16), sb = BigFixed(s, 32);
  pi.insert(pi.end(), cb.begin(), cb.end());
  pi.insert(pi.end(), sb.begin(), sb.end());
  auto beta = gammaToHash(*Gamma);
  if (!beta.ok()) return beta.error();
  return std::make_pair(std::move(*beta), std::move(pi));
}

Result<DecodedProof> decodeProof(ByteView pi) {
  if (pi.size() < 81) return Error::Text("invalid pi length @decodeProof()");
  auto g = decodePoint(pi.subspan(0, 33));
  if (!g.ok()) return g.error();
  if (g->X >= curve().P || !curve().Touches(*g)) return Error::Text("cannot change to ECPoint from bytes @decodeProof()");
  DecodedProof d;
  d.Gamma = std::move(*g);
  d.c.assign(pi.begin() + 33, pi.begin() + 49);
  d.s.assign(pi.begin() + 49, pi.begin() + 81);
  return d;
}

namespace {

using Point33 = std::array<uint8_t, 33>;

bool parsePoint(const uint8_t* enc, secp256k1_pubkey* p) {
  return (enc[0] == 0x02 || enc[0] == 0x03) && secp256k1_ec_pubkey_parse(secp256k1::Context(), p, enc, 33) == 1;
}

// Whether x (32 bytes big-endian) is the X of a curve point: below p, with
// x³ + 7 a square mod p (never 0: the group has no point of order 2). The
// Jacobi symbol costs a fraction of the square root a decoding takes.
bool hasCurvePoint(const Bytes32& x) {
  const BigInt& p = curve().P;
  const BigInt v = BigFromBytes(x);
  if (v >= p) return false;
  const BigInt r = BigMod(v * v * v + 7, p);
  return mpz_jacobi(r.get_mpz_t(), p.get_mpz_t()) == 1;
}

AffinePoint affineOf(const secp256k1_pubkey& p) {
  std::array<uint8_t, 65> enc;
  size_t n = enc.size();
  (void)secp256k1_ec_pubkey_serialize(secp256k1::Context(), enc.data(), &n, &p, SECP256K1_EC_UNCOMPRESSED);
  AffinePoint a;
  std::copy(enc.begin() + 1, enc.begin() + 33, a.X.begin());
  std::copy(enc.begin() + 33, enc.end(), a.Y.begin());
  return a;
}

// The verification of well-formed input on points libsecp256k1 decodes and
// variable-time multiplications (the input is public): U = s·G − c·Y and
// V = s·H − c·Γ as one sum each (ecmultsum.h). Gives no answer (nullopt)
// wherever the general path below has a case of its own to report (an
// undecodable point, a scalar out of range, a sum at infinity), so the
// answers and texts stay those of the general path; for a point the library
// decodes, it agrees with the general decoding (x below p, on the curve).
std::optional<Result<ByteVec>> verifyECVRFFast(ByteView Y, ByteView pi, ByteView alpha) {
  if (pi.size() < 81 || Y.size() != 33 || curve().Cofactor != 1 || curve().LenFE != 128) return std::nullopt;
  const secp256k1_context* ctx = secp256k1::Context();
  secp256k1_pubkey Gamma, H;
  AffinePoint P;
  if (!decodeSignatureKey(Y, &P) || !parsePoint(pi.data(), &Gamma)) return std::nullopt;
  // H by try-and-increment, as hashToTryAndIncrement.
  ByteVec v = hashToCurveInput(Y, alpha);
  bool found = false;
  Point33 hEnc;  // H's encoding: the decoded points re-encode as they were given
  hEnc[0] = 0x02;
  for (int ctr = 0; ctr < 255 && !found; ++ctr) {
    v.back() = static_cast<uint8_t>(ctr);
    Bytes32 h = Sha256({v});
    if (!hasCurvePoint(h)) continue;  // what the decoding below would refuse, without its square root
    std::copy(h.begin(), h.end(), hEnc.begin() + 1);
    found = parsePoint(hEnc.data(), &H);
  }
  if (!found) return std::nullopt;
  // s and c (16 bytes, so below n) in [1, n − 1].
  uint8_t sc[32], c32[32] = {0};
  std::memcpy(sc, pi.data() + 49, 32);
  std::memcpy(c32 + 16, pi.data() + 33, 16);
  if (!secp256k1_ec_seckey_verify(ctx, sc) || !secp256k1_ec_seckey_verify(ctx, c32)) return std::nullopt;
  const EcTerm uTerms[1] = {{c32, P, true}};
  const EcTerm vTerms[2] = {{sc, affineOf(H), false}, {c32, affineOf(Gamma), true}};
  const EcSum sums[2] = {{sc, uTerms}, {nullptr, vTerms}};
  std::array<Point33, 2> uv;
  if (!ecMultSums(sums, uv)) return std::nullopt;
  // The challenge, as hashPoints: the first 16 bytes of the hash.
  ByteVec buf = {0xFE, 0x02};
  buf.insert(buf.end(), hEnc.begin(), hEnc.end());
  buf.insert(buf.end(), pi.begin(), pi.begin() + 33);  // Γ
  for (const Point33& e : uv) buf.insert(buf.end(), e.begin(), e.end());
  Bytes32 c = Sha256({buf});
  if (!std::equal(c.begin(), c.begin() + 16, pi.begin() + 33)) return Result<ByteVec>(Error::Text("invalid proof @verify()"));
  // gammaToHash with cofactor 1.
  const uint8_t pre[2] = {0xFE, 0x03};
  Bytes32 beta = Sha256({ByteView(pre, 2), pi.subspan(0, 33)});
  return Result<ByteVec>(ByteVec(beta.begin(), beta.end()));
}

}  // namespace

Result<ByteVec> verifyECVRF(ByteView Y, ByteView pi, ByteView alpha) {
  if (auto fast = verifyECVRFFast(Y, pi, alpha)) return std::move(*fast);
  return verifyECVRFGeneral(Y, pi, alpha);
}

Result<ByteVec> verifyECVRFGeneral(ByteView Y, ByteView pi, ByteView alpha) {
  auto d = decodeProof(pi);
  if (!d.ok()) return d.error();
  auto P = changePublicKeyToECPoint(Y);
  if (!P.ok()) return P.error();
  auto H = hashToTryAndIncrement(Y, alpha);
  if (!H.ok()) return H.error();
  auto sG = scalarMultToECPoint(curve().Gx, curve().Gy, d->s);
  if (!sG.ok()) return sG.error();
  auto cY = scalarMultToECPoint(P->X, P->Y, d->c);
  if (!cY.ok()) return cY.error();
  ECPoint U = curve().Add(*sG, cY->Inv());
  auto sH = scalarMultToECPoint(H->X, H->Y, d->s);
  if (!sH.ok()) return sH.error();
  auto cG = scalarMultToECPoint(d->Gamma.X, d->Gamma.Y, d->c);
  if (!cG.ok()) return cG.error();
  ECPoint V = curve().Add(*sH, cG->Inv());
  auto c = hashPoints({&*H, &d->Gamma, &U, &V});
  if (!c.ok()) return c.error();
  if (*c != BigFromBytes(d->c)) return Error::Text("invalid proof @verify()");
  return gammaToHash(d->Gamma);
}

bool VerifyECVRF(ByteView Y, ByteView alpha, ByteView output, ByteView pi) {
  if (pi.size() != 81) return false;
  auto beta = verifyECVRF(Y, pi, alpha);
  return beta.ok() && std::equal(beta->begin(), beta->end(), output.begin(), output.end());
}

}  // namespace qc::crypto::ecschnorr
