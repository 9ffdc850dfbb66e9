/*
 * Checks the P-256 functions with one fixed value, the generator, and with properties that hold
 * for any key: both sides of an exchange agree, malformed keys are refused with the right message,
 * and reduction modulo the order wraps where it should.
 */
#include "crypto/p256/p256.h"

#include <gtest/gtest.h>

namespace qc::crypto::p256 {
namespace {

Bytes unhex(const std::string& s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(P256, PublicKeyOfOneIsTheGenerator) {
  Bytes one(32, 0);
  one[31] = 1;
  auto pk = PublicKeyOf(one);
  ASSERT_TRUE(pk.ok());
  EXPECT_EQ(*pk, unhex("046B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
                       "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5"));
  EXPECT_TRUE(IsValidPublicKey(*pk));
}

TEST(P256, BothSidesDeriveTheSamePoint) {
  auto a = GenerateKey(), b = GenerateKey();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->sk.size(), 32u);
  auto ab = SharedPoint(a->sk, b->pk), ba = SharedPoint(b->sk, a->pk);
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(ab->X, ba->X);
  EXPECT_EQ(ab->Y, ba->Y);
  // Splits the 65 bytes after the 0x04 tag: 1 to 32 are X, 33 to 64 are Y.
  Bytes x(b->pk.begin() + 1, b->pk.begin() + 33), y(b->pk.begin() + 33, b->pk.end());
  auto xy = SharedPointXY(a->sk, x, y);
  ASSERT_TRUE(xy.ok());
  EXPECT_EQ(xy->X, ab->X);
}

TEST(P256, BadKeysAreRefused) {
  auto a = GenerateKey();
  ASSERT_TRUE(a.ok());
  Bytes offCurve = a->pk;
  // For one X only Y and p-Y lie on the curve, so changing the lowest bit of Y takes the point off
  // it, but for a negligible chance.
  offCurve[64] ^= 1;
  EXPECT_FALSE(IsValidPublicKey(offCurve));
  EXPECT_EQ(SharedPoint(a->sk, offCurve).error().text(), "invalid public key");
  Bytes compressed = a->pk;
  // The length stays 65, so it is the tag that gets this key refused.
  compressed[0] = 0x02;
  EXPECT_FALSE(IsValidPublicKey(compressed));
  EXPECT_FALSE(IsValidPublicKey(Bytes(a->pk.begin(), a->pk.end() - 1)));
  // One scalar below the range and one above it; the peer is valid in both calls, so the message
  // must come from the scalar.
  EXPECT_EQ(SharedPoint(Bytes(32, 0), a->pk).error().text(), "invalid private key");
  EXPECT_EQ(SharedPoint(Bytes(32, 0xFF), a->pk).error().text(), "invalid private key");
  EXPECT_EQ(PublicKeyOf(Bytes{}).error().text(), "invalid private key");
}

TEST(P256, ReduceModOrder) {
  const Bytes n = unhex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  EXPECT_EQ(ReduceModOrder(n), Bytes(32, 0));
  Bytes n1 = n;
  // The last byte goes from 0x51 to 0x52 without a carry, which makes this n+1.
  n1[31] += 1;
  Bytes one(32, 0);
  one[31] = 1;
  EXPECT_EQ(ReduceModOrder(n1), one);
  Bytes five(32, 0);
  five[31] = 5;
  EXPECT_EQ(ReduceModOrder(Bytes{5}), five);
}

}  // namespace
}  // namespace qc::crypto::p256
