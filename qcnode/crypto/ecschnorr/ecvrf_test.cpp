/*
 * Checks the elliptic-curve VRF through its prove and verify calls. A proof yields a pair: a
 * 32-byte output and an 81-byte proof laid out as 33 bytes of curve point, 16 of challenge and 32
 * of scalar. The offsets 33 and 49 used below follow from that layout. VerifyECVRF answers yes or
 * no for a claimed output, while verifyECVRF returns the output or an error text, which lets the
 * tests tell which check refused a proof.
 */
#include <gtest/gtest.h>

#include "crypto/ecschnorr/ecschnorr.h"

namespace qc::crypto::ecschnorr {
namespace {

TEST(EcVrf, DeterministicAndVerifies) {
  auto kp = GenerateKey(nullptr);
  ASSERT_TRUE(kp.ok());
  // The empty message, one byte and 300 bytes, so the input length runs from nothing to several
  // hash blocks.
  for (ByteVec msg : {ByteVec{}, ByteVec{'a'}, ByteVec(300, 7)}) {
    auto p1 = proveECVRF(kp->SecretKey, kp->PublicKey, msg);
    auto p2 = proveECVRF(kp->SecretKey, kp->PublicKey, msg);
    ASSERT_TRUE(p1.ok() && p2.ok());
    EXPECT_EQ(p1->first, p2->first);
    EXPECT_EQ(p1->second, p2->second);
    ASSERT_EQ(p1->first.size(), 32u);
    ASSERT_EQ(p1->second.size(), 81u);
    EXPECT_TRUE(VerifyECVRF(kp->PublicKey, msg, p1->first, p1->second));
    ByteVec other = msg;
    // Appending a byte, rather than altering one, also gives the empty message a different
    // neighbour.
    other.push_back(1);
    auto p3 = proveECVRF(kp->SecretKey, kp->PublicKey, other);
    EXPECT_NE(p3->first, p1->first);
    EXPECT_FALSE(VerifyECVRF(kp->PublicKey, other, p1->first, p1->second));
  }
}

TEST(EcVrf, Rejections) {
  auto kp = GenerateKey(nullptr);
  auto kp2 = GenerateKey(nullptr);
  ByteVec msg = {'s', 'o', 'r', 't'};
  auto p = proveECVRF(kp->SecretKey, kp->PublicKey, msg);
  ASSERT_TRUE(p.ok());
  const ByteVec& beta = p->first;
  const ByteVec& pi = p->second;
  // One byte short and one byte long must both fail, so the 81-byte length is matched exactly.
  EXPECT_FALSE(VerifyECVRF(kp->PublicKey, msg, beta, ByteVec(pi.begin(), pi.end() - 1)));
  ByteVec pi82 = pi;
  pi82.push_back(0);
  EXPECT_FALSE(VerifyECVRF(kp->PublicKey, msg, beta, pi82));
  EXPECT_FALSE(VerifyECVRF(kp->PublicKey, msg, ByteVec(beta.begin(), beta.end() - 1), pi));
  ByteVec beta2 = beta;
  // The proof itself is intact here, so the refusal has to come from comparing the claimed output
  // with the one the proof yields.
  beta2[5] ^= 1;
  EXPECT_FALSE(VerifyECVRF(kp->PublicKey, msg, beta2, pi));
  EXPECT_FALSE(VerifyECVRF(kp2->PublicKey, msg, beta, pi));
  ByteVec pk = kp->PublicKey;
  pk[10] ^= 4;
  EXPECT_FALSE(VerifyECVRF(pk, msg, beta, pi));
  // Every single flipped bit of the proof fails (sampled across the fields).
  for (size_t bit = 0; bit < pi.size() * 8; bit += 7) {
    ByteVec bad = pi;
    bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(VerifyECVRF(kp->PublicKey, msg, beta, bad)) << "bit " << bit;
  }
  // Γ replaced by another curve point: the challenge no longer matches.
  ByteVec swapped = pi;
  // The 33 key bytes fit exactly over the point field, so decoding succeeds and the failure comes
  // from the later challenge check, as the error text shows.
  std::copy(kp2->PublicKey.begin(), kp2->PublicKey.end(), swapped.begin());
  auto r = verifyECVRF(kp->PublicKey, swapped, msg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "invalid proof @verify()");
  ByteVec p04 = pi;
  // The prefix is refused before the X bytes matter; they are still those of a valid point.
  p04[0] = 0x04;
  r = verifyECVRF(kp->PublicKey, p04, msg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "invalid tuple sign @changePublickeyToECPoint()");
  ByteVec offCurve = pi;
  // The prefix stays valid and X becomes 0. The curve equation then asks for y² = 7, which has no
  // root in this field, so the bytes decode to no point.
  std::fill(offCurve.begin() + 1, offCurve.begin() + 33, 0);
  r = verifyECVRF(kp->PublicKey, offCurve, msg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "cannot change to ECPoint from bytes @decodeProof()");
  // The first byte, 2, would pass as a prefix, so the error shows that the length is looked at
  // first.
  r = verifyECVRF(kp->PublicKey, ByteVec(80, 2), msg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "invalid pi length @decodeProof()");
}

// The verification on libsecp256k1's points gives the general arithmetic's
// answer and text: valid proofs, proofs damaged in every field, other keys
// and messages, and crafted edge cases (zero and out-of-range scalars).
TEST(EcVrf, FastVerifyAgreesWithGeneral) {
  int valid = 0, checked = 0;
  for (int n = 0; n < 6; ++n) {
    auto kp = GenerateKey(nullptr);
    auto kp2 = GenerateKey(nullptr);
    ASSERT_TRUE(kp.ok() && kp2.ok());
    ByteVec msg = {'m', static_cast<uint8_t>(n)};
    auto p = proveECVRF(kp->SecretKey, kp->PublicKey, msg);
    ASSERT_TRUE(p.ok());
    std::vector<std::pair<ByteVec, ByteVec>> cases = {{kp->PublicKey, p->second}, {kp2->PublicKey, p->second}};
    // Starting at n shifts the sampled bits in each round. Of the 648 proof bits, a step of 13
    // takes 50 per round.
    for (size_t bit = n; bit < p->second.size() * 8; bit += 13) {
      ByteVec bad = p->second;
      bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      cases.push_back({kp->PublicKey, bad});
    }
    ByteVec zeroS = p->second, bigS = p->second, zeroC = p->second, gammaIsY = p->second;
    std::fill(zeroS.begin() + 49, zeroS.end(), 0);
    std::fill(bigS.begin() + 49, bigS.end(), 0xFF);
    std::fill(zeroC.begin() + 33, zeroC.begin() + 49, 0);
    // The public key is a well-formed point, so this case gets past decoding and has to fail on
    // the challenge.
    std::copy(kp->PublicKey.begin(), kp->PublicKey.end(), gammaIsY.begin());
    for (const ByteVec& b : {zeroS, bigS, zeroC, gammaIsY}) cases.push_back({kp->PublicKey, b});
    ByteVec badKey = kp->PublicKey;
    // 0x05 is no compressed-point prefix, so both verifiers have to refuse the key, and with the
    // same text.
    badKey[0] = 0x05;
    cases.push_back({badKey, p->second});
    for (const auto& [pk, pi] : cases) {
      // The second message is one byte long and msg is two, so they differ in every round.
      for (const ByteVec& m : {msg, ByteVec{'x'}}) {
        auto fast = verifyECVRF(pk, pi, m);
        auto general = verifyECVRFGeneral(pk, pi, m);
        ASSERT_EQ(fast.ok(), general.ok());
        if (fast.ok()) {
          EXPECT_EQ(*fast, *general);
          EXPECT_EQ(*fast, p->first);
          ++valid;
        } else {
          EXPECT_EQ(fast.error().text(), general.error().text());
        }
        ++checked;
      }
    }
  }
  // One success per round: the untouched proof with its own key and message. Each round makes 2 +
  // 50 + 4 + 1 = 57 cases, and two messages each over six rounds give 684 checks.
  EXPECT_EQ(valid, 6);
  EXPECT_GT(checked, 300);
}

TEST(EcVrf, NonceFollowsRfc6979Shape) {
  // bits2int drops the excess low bits; bits2octets reduces mod n.
  ByteVec v = {0xFF, 0x01};
  // With 8 bits wanted from 16, 0xFF01 is shifted right by 8 and leaves 0xFF.
  EXPECT_EQ(bits2int(v, 8), 0xFF);
  EXPECT_EQ(bits2int(v, 16), 0xFF01);
  ByteVec n = BigFixed(curve().N, 32);
  // N mod N is 0, which comes back as no bytes at all, not as 32 zero bytes.
  EXPECT_TRUE(bits2octets(n, 256).empty());
  ByteVec x(32, 9), hs(33, 2);
  BigInt k1 = generateNonceVRF(x, hs);
  EXPECT_EQ(k1, generateNonceVRF(x, hs));
  x[0] = 8;
  EXPECT_NE(k1, generateNonceVRF(x, hs));
  // A nonce of 0 or one not below N would be unusable as a scalar, so the range excludes both
  // ends.
  EXPECT_TRUE(k1 > 0 && k1 < curve().N);
}

}  // namespace
}  // namespace qc::crypto::ecschnorr
