#include "crypto/ecschnorr/ecschnorr.h"

#include <gtest/gtest.h>

#include "crypto/hashes.h"

#include <algorithm>
#include <string>

namespace qc::crypto::ecschnorr {
namespace {

// Hands out the same byte over and over, or a fixed number of bytes.
class byteReader final : public rand::IReader {
 public:
  explicit byteReader(uint8_t v, size_t limit = SIZE_MAX) : v_(v), left_(limit) {}
  size_t Read(std::span<uint8_t> buf, Error& err) override {
    size_t n = std::min(buf.size(), left_);
    std::fill_n(buf.begin(), n, v_);
    left_ -= n;
    if (n < buf.size()) err = Error::Text("EOF");
    return n;
  }

 private:
  uint8_t v_;
  size_t left_;
};

ByteVec bytesOf(const std::string& s) { return ByteVec(s.begin(), s.end()); }

KeyPair mustKey() {
  auto kp = GenerateKey(nullptr);
  EXPECT_TRUE(kp.ok());
  return *kp;
}

TEST(EcSchnorr, SignVerifyRoundTrip) {
  for (int i = 0; i < 8; ++i) {
    KeyPair kp = mustKey();
    ASSERT_EQ(kp.PublicKey.size(), 33u);
    ASSERT_EQ(kp.SecretKey.size(), 32u);
    ByteVec msg = bytesOf("message " + std::to_string(i));
    auto sig = Sign(kp.SecretKey, msg, nullptr);
    ASSERT_TRUE(sig.ok());
    ASSERT_EQ(sig->size(), 64u);
    EXPECT_TRUE(Verify(kp.PublicKey, msg, *sig));
    auto again = Sign(kp.SecretKey, msg, nullptr);
    EXPECT_NE(*again, *sig);
    EXPECT_TRUE(Verify(kp.PublicKey, msg, *again));
    ByteVec other = msg;
    other.back() ^= 1;
    EXPECT_FALSE(Verify(kp.PublicKey, other, *sig));
    ByteVec flipped = *sig;
    flipped[40] ^= 0x10;
    EXPECT_FALSE(Verify(kp.PublicKey, msg, flipped));
  }
}

TEST(EcSchnorr, VerifyRejections) {
  KeyPair kp = mustKey();
  ByteVec msg = bytesOf("abc");
  ByteVec sig = *Sign(kp.SecretKey, msg, nullptr);
  ByteVec pk04 = kp.PublicKey;
  pk04[0] = 0x04;
  ByteVec pk32(kp.PublicKey.begin(), kp.PublicKey.end() - 1), pk34 = kp.PublicKey;
  pk34.push_back(0);
  ByteVec offCurve = kp.PublicKey;  // x = 0 is no point of secp256k1
  std::fill(offCurve.begin() + 1, offCurve.end(), 0);
  ASSERT_EQ(sig.size(), 64u);
  ByteVec sZero(sig.begin(), sig.begin() + 32);
  sZero.resize(64, 0);
  ByteVec eBig = sig;
  ByteVec n = BigFixed(curve().N, 32);
  std::copy(n.begin(), n.end(), eBig.begin());
  ByteVec s63(sig.begin(), sig.end() - 1), s65 = sig;
  s65.push_back(0);
  struct Case {
    const char* name;
    ByteVec pk, sig;
  };
  const Case cases[] = {
      {"pk 32 bytes", pk32, sig}, {"pk 34 bytes", pk34, sig}, {"pk prefix 04", pk04, sig},
      {"pk off curve", offCurve, sig}, {"sig 63", kp.PublicKey, s63}, {"sig 65", kp.PublicKey, s65},
      {"s zero", kp.PublicKey, sZero}, {"e >= n", kp.PublicKey, eBig},
  };
  for (const auto& c : cases) EXPECT_FALSE(Verify(c.pk, msg, c.sig)) << c.name;
  EXPECT_TRUE(Verify(kp.PublicKey, msg, sig));
}

TEST(EcSchnorr, PredictableReaderGivesNoPredictableNonce) {
  // With a reader that always yields 0x00..01, a nonce taken from the reader
  // alone would be k = 1 and R = G, and s = k - e·x would give x away.
  KeyPair kp = mustKey();
  byteReader ones(0x01);
  ByteVec msg = bytesOf("payload");
  auto sig = Sign(kp.SecretKey, msg, &ones);
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(Verify(kp.PublicKey, msg, *sig));
  BigInt e = BigFromBytes(ByteView(sig->data(), 32));
  EXPECT_NE(e, hash(msg, curve().Gx, curve().Gy));
  // The same predictable reader still signs deterministically (test mode).
  byteReader ones2(0x01);
  EXPECT_EQ(*Sign(kp.SecretKey, msg, &ones2), *sig);
}

TEST(EcSchnorr, KeyGenerationAndEncodings) {
  byteReader shortR(7, 31);
  EXPECT_FALSE(GenerateKey(&shortR).ok());
  byteReader zeros(0);
  auto z = GenerateKey(&zeros);
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error().text(), "scalar was invalid (zero or overflow) @scalarMult()");
  // A small secret key is left-filled to 32 bytes.
  class oneReader final : public rand::IReader {
   public:
    size_t Read(std::span<uint8_t> b, Error&) override {
      std::fill(b.begin(), b.end(), 0);
      b[b.size() - 1] = 1;
      return b.size();
    }
  } one;
  auto kp = GenerateKey(&one);
  ASSERT_TRUE(kp.ok());
  EXPECT_EQ(kp->SecretKey, BigFixed(BigInt(1), 32));
  auto G = changePublicKeyToECPoint(kp->PublicKey);
  ASSERT_TRUE(G.ok());
  EXPECT_EQ(G->X, curve().Gx);
  EXPECT_EQ(G->Y, curve().Gy);
  // P + (-P) is the identity, encoded as 0x02 and 32 zero bytes.
  ECPoint id = curve().Add(*G, G->Inv());
  EXPECT_TRUE(id.IsIdentity());
  ByteVec want(33, 0);
  want[0] = 0x02;
  EXPECT_EQ(*changeECPointToPublicKey(id), want);
  // A coordinate with a leading zero byte is hashed without it.
  ByteVec m = bytesOf("m");
  BigInt small = BigFromHex("00ff");
  ByteVec wide = BigFixed(small, 32);
  EXPECT_NE(hash(m, small, small), BigFromBytes(Sha256({m, wide, wide})));
  ByteVec minimal = {0xff};
  EXPECT_EQ(hash(m, small, small), BigFromBytes(Sha256({m, minimal, minimal})));
}

}  // namespace
}  // namespace qc::crypto::ecschnorr
