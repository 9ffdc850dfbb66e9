/*
 * Checks public-key recovery and point multiplication against libsecp256k1 itself and against
 * group identities, so the expected points and keys are computed rather than listed.
 * signWithLibrary turns a seed into a signed message with its public key, which feeds the recovery
 * and verification tests. The multiplication tests reach one point by different routes and
 * compare. Refused inputs are covered too, with the exact error or return value.
 */
#include "crypto/secp256k1/secp256k1.h"

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cstring>
#include <vector>

#include "crypto/secp256k1/ext.h"

namespace qc::crypto::secp256k1 {
namespace {

const char* kN = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141";
const char* kP = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F";
const char* kGx = "79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798";
const char* kGy = "483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8";

std::vector<uint8_t> fixed32(const char* hex) { return BigFixed(BigFromHex(hex), 32); }

// X goes in the first 32 bytes and Y in the next 32, the form secp256k1_ext_scalar_mul reads and
// overwrites with the product.
std::array<uint8_t, 64> pointBuf(const BigInt& x, const BigInt& y) {
  std::array<uint8_t, 64> b{};
  BigPutFixed(x, std::span<uint8_t>(b.data(), 32));
  BigPutFixed(y, std::span<uint8_t>(b.data() + 32, 32));
  return b;
}

// A recoverable signature by libsecp256k1 itself, with its signer's key.
struct Signed {
  std::array<uint8_t, 32> msg;
  std::array<uint8_t, 65> sig;
  std::array<uint8_t, 65> pub;
};

// The same seed gives the same key and hash. A key must lie in [1, n-1]; its first byte is the
// seed, so a seed from 1 to 254 keeps it nonzero and below n, whose first byte is 0xFF.
Signed signWithLibrary(uint8_t seed) {
  Signed s;
  std::array<uint8_t, 32> sk;
  for (int i = 0; i < 32; ++i) {
    sk[i] = static_cast<uint8_t>(seed + 7 * i);
    s.msg[i] = static_cast<uint8_t>(seed ^ (3 * i));
  }
  secp256k1_ecdsa_recoverable_signature rs;
  EXPECT_TRUE(secp256k1_ecdsa_sign_recoverable(Context(), &rs, s.msg.data(), sk.data(), nullptr, nullptr));
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(Context(), s.sig.data(), &recid, &rs);
  // The compact form is 64 bytes, r then s; the recovery id comes back separately and becomes the
  // last byte.
  s.sig[64] = static_cast<uint8_t>(recid);
  secp256k1_pubkey pk;
  EXPECT_TRUE(secp256k1_ec_pubkey_create(Context(), &pk, sk.data()));
  size_t len = 65;
  secp256k1_ec_pubkey_serialize(Context(), s.pub.data(), &len, &pk, SECP256K1_EC_UNCOMPRESSED);
  return s;
}

TEST(RecoverPubkey, RecoversLibrarySigner) {
  for (uint8_t seed : {1, 50, 200}) {
    Signed s = signWithLibrary(seed);
    auto got = RecoverPubkey(s.msg, s.sig);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, s.pub);
    // The other parity recovers another key or nothing.
    auto other = s.sig;
    other[64] ^= 1;
    auto wrong = RecoverPubkey(s.msg, other);
    if (wrong.ok()) {
      EXPECT_NE(*wrong, s.pub);
    }
  }
}

TEST(RecoverPubkey, Rejections) {
  Signed s = signWithLibrary(9);
  std::vector<uint8_t> msg31(31), sig64(64);
  auto recid4 = s.sig;
  // Ids run from 0 to 3, so 4 is the first out of range.
  recid4[64] = 4;
  auto zeroR = s.sig;
  std::memset(zeroR.data(), 0, 32);
  auto bigS = s.sig;
  auto n = fixed32(kN);
  std::memcpy(bigS.data() + 32, n.data(), 32);
  struct Case {
    std::span<const uint8_t> msg, sig;
    const Error& want;
  };
  // The first case is wrong in both lengths, which fixes the order of the checks: the message
  // length is judged before the signature's.
  const Case cases[] = {
      {msg31, sig64, ErrInvalidMsgLen},      {s.msg, sig64, ErrInvalidSignatureLen},
      {s.msg, recid4, ErrInvalidRecoveryID}, {s.msg, zeroR, ErrRecoverFailed},
      {s.msg, bigS, ErrRecoverFailed},
  };
  for (const auto& c : cases) {
    auto r = RecoverPubkey(c.msg, c.sig);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Error::Same(r.error(), c.want)) << r.error().text();
  }
}

TEST(ExtScalarMul, IdentityNegationAndInvalidScalars) {
  BigInt gx = BigFromHex(kGx), gy = BigFromHex(kGy), p = BigFromHex(kP), n = BigFromHex(kN);
  // Use 2G as an arbitrary point as well as G itself (the fixed-base path).
  auto twoG = ScalarMult(gx, gy, std::vector<uint8_t>{2});
  ASSERT_TRUE(twoG.ok());
  for (auto [x, y] : {std::pair{gx, gy}, *twoG}) {
    auto buf = pointBuf(x, y);
    auto one = fixed32("1");
    ASSERT_EQ(secp256k1_ext_scalar_mul(Context(), buf.data(), one.data()), 1);
    EXPECT_EQ(buf, pointBuf(x, y));
    BigInt nm1 = n - 1;
    // n-1 is -1 modulo n, so the product is the negated point: the same X, with p-y as Y.
    auto k = BigFixed(nm1, 32);
    ASSERT_EQ(secp256k1_ext_scalar_mul(Context(), buf.data(), k.data()), 1);
    EXPECT_EQ(buf, pointBuf(x, p - y));
    // 0 and n are both zero modulo n. The call must return 0 and leave the buffer, which by now
    // holds the negated point, as it was.
    for (const auto& bad : {fixed32("0"), fixed32(kN)}) {
      auto before = buf;
      EXPECT_EQ(secp256k1_ext_scalar_mul(Context(), buf.data(), bad.data()), 0);
      EXPECT_EQ(buf, before);
    }
  }
}

TEST(ExtScalarMul, FixedBaseAgreesWithGeneral) {
  BigInt gx = BigFromHex(kGx), gy = BigFromHex(kGy);
  auto twoG = ScalarMult(gx, gy, std::vector<uint8_t>{2});
  ASSERT_TRUE(twoG.ok());
  // 0x1234 times 2G equals 0x2468 times G, since 2 * 0x1234 = 0x2468.
  auto a = ScalarMult(twoG->first, twoG->second, std::vector<uint8_t>{0x12, 0x34});
  auto b = ScalarMult(gx, gy, std::vector<uint8_t>{0x24, 0x68});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->first, b->first);
  EXPECT_EQ(a->second, b->second);
}

TEST(ScalarMult, Errors) {
  BigInt gx = BigFromHex(kGx), gy = BigFromHex(kGy);
  // The value is 1, yet it is refused: the length is judged, not the number.
  std::vector<uint8_t> s33(33, 0);
  s33[32] = 1;
  struct Case {
    BigInt x, y;
    std::vector<uint8_t> scalar;
    const char* want;
  };
  // An empty scalar counts as zero. Gy+1 is off the curve because Gx has just two matching Y
  // values, Gy and p-Gy.
  const Case cases[] = {
      {gx, gy, s33, "can't handle scalars > 256 bits @scalarMult()"},
      {gx, gy, {}, "scalar was invalid (zero or overflow) @scalarMult()"},
      {gx, gy, fixed32(kN), "scalar was invalid (zero or overflow) @scalarMult()"},
      {gx, gy + 1, {5}, "point is not on the curve @scalarMult()"},
      {BigInt(0), BigInt(0), {5}, "point is not on the curve @scalarMult()"},
  };
  for (const auto& c : cases) {
    auto r = ScalarMult(c.x, c.y, c.scalar);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), c.want);
  }
  auto r = ScalarMult(gx, gy, std::vector<uint8_t>{1});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first, gx);
  EXPECT_EQ(r->second, gy);
}

TEST(ExtVerifyAndReencode, LowSOnlyAndBothForms) {
  Signed s = signWithLibrary(77);
  BigInt n = BigFromHex(kN);
  EXPECT_EQ(secp256k1_ext_ecdsa_verify(Context(), s.sig.data(), s.msg.data(), s.pub.data(), 65), 1);
  auto high = s.sig;
  BigInt sv = BigFromBytes(std::span<const uint8_t>(high.data() + 32, 32));
  // n-s satisfies the ECDSA equation as well as s does, but the verifier accepts just the lower
  // half of the range.
  BigPutFixed(n - sv, std::span<uint8_t>(high.data() + 32, 32));
  EXPECT_EQ(secp256k1_ext_ecdsa_verify(Context(), high.data(), s.msg.data(), s.pub.data(), 65), 0);
  uint8_t c33[33], u65[65];
  ASSERT_EQ(secp256k1_ext_reencode_pubkey(Context(), c33, 33, s.pub.data(), 65), 1);
  // The compressed prefix is 0x02 for an even Y and 0x03 for an odd one; byte 64 of the long form
  // is Y's lowest byte.
  EXPECT_EQ(c33[0], 0x02 | (s.pub[64] & 1));
  ASSERT_EQ(secp256k1_ext_reencode_pubkey(Context(), u65, 65, c33, 33), 1);
  EXPECT_EQ(std::memcmp(u65, s.pub.data(), 65), 0);
  EXPECT_EQ(secp256k1_ext_reencode_pubkey(Context(), u65, 65, c33, 32), 0);
}

}  // namespace
}  // namespace qc::crypto::secp256k1
