/*
 * Runs ring signatures through signing and verification with freshly made keys, then through the
 * inputs that must be refused. The refusals check the error text on the signing side and an empty
 * list on the verifying side, since a caller sees a bad ring differently in each. The last test
 * replaces the process random source to show that signing depends on it.
 */
#include "types/keys/ringkey_gmp.h"

#include <gtest/gtest.h>

#include <vector>

#include "types/core/testutil_test.h"
#include "types/keys/validationkey.h"
#include "util/cerrors/cerrors.h"

namespace qc::types {
namespace {

using testutil::Str;

// The secret at index i belongs to the public key at index i, which lets tests use one index for
// both; secrets may be null.
std::vector<VPublicKey> ringKeys(size_t n, std::vector<VSecretKey>* secrets) {
  std::vector<VPublicKey> out;
  for (size_t i = 0; i < n; ++i) {
    auto kp = GenerateKeyPair(KeyAlgorithm_EcSchnorr, nullptr);
    EXPECT_TRUE(kp.ok());
    out.push_back(*VPublicKeyFromBytes(kp->p));
    if (secrets) secrets->push_back(*VSecretKeyFromBytes(kp->s));
  }
  return out;
}

TEST(RingKey, SignAndVerify) {
  std::vector<VSecretKey> sks;
  auto pks = ringKeys(4, &sks);
  auto r = RingSign(KeyAlgorithm_EcSchnorr, sks[2], 2, pks, {}, Str("channel"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Challenge of 32 bytes, 4-byte salt count, and one 32-byte salt for each of 4 members: 164
  // bytes.
  EXPECT_EQ(r->rSign.size(), 32u + 4u + 4u * 32u);
  EXPECT_EQ(r->convertedPkList.size(), 4u);
  auto [ok, ring] = VerifyRignSign(KeyAlgorithm_EcSchnorr, r->rSign, pks, {}, Str("channel"));
  EXPECT_TRUE(ok);
  EXPECT_EQ(ring.size(), 4u);
  // The converted ring serves as ecPkList as well.
  EXPECT_TRUE(VerifyRignSign(KeyAlgorithm_EcSchnorr, r->rSign, {}, r->convertedPkList, Str("channel")).first);
  EXPECT_FALSE(VerifyRignSign(KeyAlgorithm_EcSchnorr, r->rSign, pks, {}, Str("other")).first);
  // The wrong key for its index does not make a valid signature.
  auto bad = RingSign(KeyAlgorithm_EcSchnorr, sks[1], 2, pks, {}, Str("channel"));
  // Signing does not compare the secret with the member at pkIndex, so it succeeds here and only
  // verification shows the mismatch.
  ASSERT_TRUE(bad.ok());
  EXPECT_FALSE(VerifyRignSign(KeyAlgorithm_EcSchnorr, bad->rSign, pks, {}, Str("channel")).first);
}

TEST(RingKey, Errors) {
  std::vector<VSecretKey> sks;
  auto pks = ringKeys(3, &sks);
  auto empty = RingSign(KeyAlgorithm_EcSchnorr, sks[0], 0, {}, {}, Str("m"));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "fail to convert public key list");
  auto good = RingSign(KeyAlgorithm_EcSchnorr, sks[0], 0, pks, {}, Str("m"));
  ASSERT_TRUE(good.ok());
  auto [ok, list] = VerifyRignSign(KeyAlgorithm_EcSchnorr, good->rSign, {}, {}, Str("m"));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(list.empty());

  // A member key that is not a curve point is refused, not taken as zero.
  VPublicKey offCurve{};
  // The prefix 0x02 is a valid one for a compressed point, but an x of 32 bytes 0xff is above the
  // secp256k1 field prime, so no point has it. The blank key fails by its prefix 0 instead.
  offCurve.fill(0xff);
  offCurve[0] = 0x02;
  for (const VPublicKey& bad : {BlankVPublicKey, offCurve}) {
    auto broken = pks;
    broken[1] = bad;
    auto refused = RingSign(KeyAlgorithm_EcSchnorr, sks[0], 0, broken, {}, Str("m"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "fail to convert public key list");
    auto [valid, none] = VerifyRignSign(KeyAlgorithm_EcSchnorr, good->rSign, broken, {}, Str("m"));
    EXPECT_FALSE(valid);
    EXPECT_TRUE(none.empty());
  }

  auto wrongAlg = RingSign(KeyAlgorithm_Falcon, sks[0], 0, pks, {}, Str("m"));
  ASSERT_FALSE(wrongAlg.ok());
  EXPECT_EQ(wrongAlg.error().text(), "invalid validation key algorithm");
  // Index 3 is the first one past a ring of three; together with -1 it covers both ends of the
  // range.
  EXPECT_FALSE(RingSign(KeyAlgorithm_EcSchnorr, sks[0], 3, pks, {}, Str("m")).ok());
  EXPECT_FALSE(RingSign(KeyAlgorithm_EcSchnorr, sks[0], -1, pks, {}, Str("m")).ok());
  // Ten bytes are too few even for the 32-byte challenge.
  EXPECT_FALSE(VerifyRignSign(KeyAlgorithm_EcSchnorr, Bytes(10), pks, {}, Str("m")).first);
}

// Ring signing takes its randomness from the process random source.
TEST(RingKey, SigningDrawsFromProcessSource) {
  // The secret is fixed and the ring is a ready-made point, so nothing but the signing itself can
  // ask for randomness, and the reader's error must come out unchanged.
  auto ring = testutil::WithSecureReaderDown(
      [] { return RingSign(KeyAlgorithm_EcSchnorr, VSecretKey{{1}, {}}, 0, {}, {RingPoint()}, Str("m")); });
  ASSERT_FALSE(ring.ok());
  EXPECT_EQ(ring.error().text(), "reader down");
}

}  // namespace
}  // namespace qc::types
