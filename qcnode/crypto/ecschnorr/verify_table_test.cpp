// Verify against the signature check on the general curve arithmetic (two
// multiplications, an addition and the challenge over R's minimal
// coordinates), over valid signatures, the corner cases of the sum and
// malformed keys and signatures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/ecschnorr/ecschnorr.h"
#include "crypto/hashes.h"

namespace qc::crypto::ecschnorr {
namespace {

BigInt modNRef(const BigInt& v) {
  BigInt r = v % curve().N;
  if (r < 0) r += curve().N;
  return r;
}

BigInt invNRef(const BigInt& v) {
  BigInt r;
  mpz_invert(r.get_mpz_t(), v.get_mpz_t(), curve().N.get_mpz_t());
  return r;
}

ECPoint baseRef(const BigInt& k) {
  auto p = scalarMultToECPoint(curve().Gx, curve().Gy, BigBytes(modNRef(k)));
  EXPECT_TRUE(p.ok());
  return *p;
}

ByteVec keyOfRef(const BigInt& x) { return *changeECPointToPublicKey(baseRef(x)); }

struct VerifyCase {
  std::string name;
  ByteVec pk, msg, sig;
  bool valid;  // what both must answer
};

// A signature with nonce k, built by hand so the nonce can be chosen.
ByteVec signWithNonceRef(const BigInt& x, const BigInt& k, ByteView msg) {
  auto [rx, ry] = baseRef(k).GetXY();
  const BigInt e = hash(msg, rx, ry);
  return bindSingleSign(e, modNRef(k - e * x));
}

std::vector<VerifyCase> verifyCasesRef() {
  std::vector<VerifyCase> cases;
  const ByteVec msg = {'v', 'o', 't', 'e'};
  const BigInt& n = curve().N;
  const BigInt& p = curve().P;
  for (int i = 0; i < 4; ++i) {
    auto kp = *GenerateKey(nullptr);
    ByteVec m = msg;
    m.push_back(static_cast<uint8_t>(i));
    ByteVec sig = *Sign(kp.SecretKey, m, nullptr);
    cases.push_back({"valid " + std::to_string(i), kp.PublicKey, m, sig, true});
    ByteVec badE = sig, badS = sig, badM = m;
    badE[31] ^= 1;
    badS[63] ^= 1;
    badM[0] ^= 1;
    cases.push_back({"e altered", kp.PublicKey, m, badE, false});
    cases.push_back({"s altered", kp.PublicKey, m, badS, false});
    cases.push_back({"message altered", kp.PublicKey, badM, sig, false});
    ByteVec otherPk = kp.PublicKey;
    otherPk[0] ^= 1;  // the negated key
    cases.push_back({"negated key", otherPk, m, sig, false});
  }
  auto kp = *GenerateKey(nullptr);
  const ByteVec sig = *Sign(kp.SecretKey, msg, nullptr);
  const BigInt e = BigFromBytes(ByteView(sig).subspan(0, 32));
  const BigInt s = BigFromBytes(ByteView(sig).subspan(32));
  const BigInt all = (BigInt(1) << 256) - 1;
  for (const auto& [label, sv] : std::vector<std::pair<std::string, BigInt>>{
           {"s zero", 0}, {"s = n", n}, {"s = n + 1", n + 1}, {"s = 2^256 - 1", all}, {"s + n", s + n}, {"s = n - 1", n - 1}})
    cases.push_back({label, kp.PublicKey, msg, bindSingleSign(e, sv), false});
  for (const auto& [label, ev] : std::vector<std::pair<std::string, BigInt>>{
           {"e zero", 0}, {"e = n", n}, {"e + n", e + n}, {"e = 2^256 - 1", all}})
    cases.push_back({label, kp.PublicKey, msg, bindSingleSign(ev, s), false});
  // Keys: X not on the curve, X at and above p, bad prefixes and lengths.
  for (int x = 1; x < 40; ++x) {
    ByteVec pk(33, 0);
    pk[0] = 0x02;
    pk[32] = static_cast<uint8_t>(x);
    BigInt r = (BigInt(x) * x * x + 7) % p;
    const bool square = mpz_jacobi(r.get_mpz_t(), p.get_mpz_t()) == 1;
    cases.push_back({"small x " + std::to_string(x), pk, msg, sig, false});
    if (!square) {
      pk[0] = 0x03;
      cases.push_back({"x off the curve " + std::to_string(x), pk, msg, sig, false});
    }
  }
  for (const BigInt& x : std::vector<BigInt>{p, p + 1, p + 2, all}) {
    ByteVec pk(33, 0x02);
    BigPutFixed(x, std::span<uint8_t>(pk.data() + 1, 32));
    cases.push_back({"x >= p", pk, msg, sig, false});
    pk[0] = 0x03;
    cases.push_back({"x >= p odd", pk, msg, sig, false});
  }
  {
    ByteVec pk = kp.PublicKey;
    pk[0] = 0x04;
    cases.push_back({"prefix 04", pk, msg, sig, false});
    pk[0] = 0x00;
    cases.push_back({"prefix 00", pk, msg, sig, false});
    cases.push_back({"short key", ByteVec(kp.PublicKey.begin(), kp.PublicKey.end() - 1), msg, sig, false});
    ByteVec longPk = kp.PublicKey;
    longPk.push_back(0);
    cases.push_back({"long key", longPk, msg, sig, false});
    cases.push_back({"short signature", kp.PublicKey, msg, ByteVec(sig.begin(), sig.end() - 1), false});
    ByteVec longSig = sig;
    longSig.push_back(0);
    cases.push_back({"long signature", kp.PublicKey, msg, longSig, false});
    cases.push_back({"empty", {}, msg, {}, false});
  }
  // R at infinity: s·G = −e·P for P = −(s/e)·G. The challenge then hashes
  // two empty coordinates, so e = SHA-256(msg) passes and another e fails.
  {
    const Bytes32 hm = Sha256({msg});
    const BigInt eInf = BigFromBytes(hm);
    const BigInt sInf = 12345;
    if (eInf < n) {
      const ByteVec pk = keyOfRef(-sInf * invNRef(eInf));
      cases.push_back({"R at infinity, e = H(msg)", pk, msg, bindSingleSign(eInf, sInf), true});
      const BigInt e2 = eInf ^ 1;
      const ByteVec pk2 = keyOfRef(-sInf * invNRef(e2));
      cases.push_back({"R at infinity, other e", pk2, msg, bindSingleSign(e2, sInf), false});
    }
  }
  // s·G = e·P: the sum is a doubling. With R = k·G fixed first, e = H(R),
  // x = k/(2e) and s = k/2 make it a valid signature.
  {
    const BigInt kk = BigFromBytes(GenerateKey(nullptr)->SecretKey);
    auto [rx, ry] = baseRef(kk).GetXY();
    const BigInt ed = hash(msg, rx, ry);
    const BigInt x = modNRef(kk * invNRef(2 * ed));
    const BigInt sd = modNRef(kk * invNRef(2));
    cases.push_back({"doubling", keyOfRef(x), msg, bindSingleSign(ed, sd), true});
  }
  // R with a leading zero byte in X, then in Y: hashed in minimal form.
  for (int coord = 0; coord < 2; ++coord) {
    const BigInt x = 0xC0FFEE + coord;
    for (BigInt k = 1000;; ++k) {
      auto [rx, ry] = baseRef(k).GetXY();
      if (BigByteLen(coord ? ry : rx) >= 32) continue;
      cases.push_back({coord ? "R.Y below 2^248" : "R.X below 2^248", keyOfRef(x), msg, signWithNonceRef(x, k, msg), true});
      break;
    }
  }
  return cases;
}

// Each case three times: a key's first check goes by key recovery, the
// second builds its tables, the third runs on them.
TEST(EcSchnorrVerifyTable, AgreesWithGeneralArithmetic) {
  const std::vector<VerifyCase> cases = verifyCasesRef();
  for (const VerifyCase& c : cases) {
    EXPECT_EQ(verifyGeneral(c.pk, c.msg, c.sig), c.valid) << c.name;
    EXPECT_EQ(verifyWindowed(c.pk, c.msg, c.sig), c.valid) << c.name;
    for (int round = 0; round < 3; ++round) EXPECT_EQ(Verify(c.pk, c.msg, c.sig), c.valid) << c.name << ", round " << round;
  }
}

// Keys whose X lies in [n, p): key recovery takes them as r = X − n with
// recovery bit 2. The sum it yields equals the windowed sum's, for both
// parities and several scalars; X = n (r = 0) is refused by the recovery and
// left to the windowed sums. A check with such a key agrees either way.
TEST(EcSchnorrVerifyTable, KeyRecoverySumOnLargeX) {
  const BigInt& n = curve().N;
  const BigInt& p = curve().P;
  int keys = 0;
  for (BigInt x = n; x < p && keys < 4; ++x) {
    const BigInt r = (x * x * x + 7) % p;
    if (mpz_jacobi(r.get_mpz_t(), p.get_mpz_t()) != 1) continue;
    ++keys;
    for (uint8_t prefix : {0x02, 0x03}) {
      ByteVec pk(33, prefix);
      BigPutFixed(x, std::span<uint8_t>(pk.data() + 1, 32));
      AffinePoint P;
      ASSERT_TRUE(decodeSignatureKey(pk, &P));
      for (const auto& [ev, sv] : std::vector<std::pair<BigInt, BigInt>>{{1, 1}, {n - 1, 2}, {BigInt(1) << 200, n - 7}}) {
        const ByteVec eb = BigFixed(ev, 32), sb = BigFixed(sv, 32);
        EcTerm term{eb.data(), P, false};
        const EcSum sum{sb.data(), std::span<const EcTerm>(&term, 1)};
        AffinePoint want, got;
        ASSERT_TRUE(ecMultSums(std::span<const EcSum>(&sum, 1), std::span<AffinePoint>(&want, 1)));
        if (x == n) {
          EXPECT_FALSE(sumByKeyRecovery(pk, eb.data(), sb.data(), &got));
          continue;
        }
        ASSERT_TRUE(sumByKeyRecovery(pk, eb.data(), sb.data(), &got));
        EXPECT_EQ(got.X, want.X);
        EXPECT_EQ(got.Y, want.Y);
      }
      const ByteVec msg = {'x'};
      ByteVec sig = BigFixed(BigInt(5), 32);
      const ByteVec s = BigFixed(BigInt(9), 32);
      sig.insert(sig.end(), s.begin(), s.end());
      EXPECT_EQ(Verify(pk, msg, sig), verifyGeneral(pk, msg, sig));
    }
  }
  EXPECT_EQ(keys, 4);
}

}  // namespace
}  // namespace qc::crypto::ecschnorr
