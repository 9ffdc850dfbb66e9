// Known-answer records of Dilithium with the 6 x 5 parameters (testdata/;
// testdata/README.md gives sources and layouts). PQCsignKAT_3856.rsp (first
// 20 records of the original first-round package) fixes key generation from
// the harness's generator, and its signatures must verify. Its signatures
// were made before a fix of that package, so only the one record of the
// re-issued package (Dilithium_IV_very_high.kat) fixes the signing bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/dilithium/dilithium.h"
#include "crypto/kattest/drbg.h"
#include "crypto/kattest/rsp.h"

namespace qc::crypto::dilithium {
namespace {

using Bytes = std::vector<uint8_t>;

using DilithiumKat = kattest::SignatureKat;

std::vector<DilithiumKat> load(const std::string& file) {
  auto recs = kattest::ReadSignatureKats(std::string(QC_TEST_DATA_DIR) + "/" + file);
  EXPECT_TRUE(recs.ok()) << file << ": " << recs.error().text();
  return recs.ok() ? *recs : std::vector<DilithiumKat>{};
}

const std::vector<DilithiumKat>& original() {
  static const auto k = load("PQCsignKAT_3856.rsp");
  return k;
}
const std::vector<DilithiumKat>& reissued() {
  static const auto k = load("Dilithium_IV_very_high.kat");
  return k;
}

// The detached signature: sm is signature | message.
Bytes detached(const DilithiumKat& k) { return Bytes(k.sm.begin(), k.sm.begin() + CRYPTO_BYTES); }

TEST(DilithiumKat, RecordsHaveTheFileLayout) {
  ASSERT_EQ(original().size(), 20u);
  ASSERT_EQ(reissued().size(), 1u);
  for (const auto* set : {&original(), &reissued()}) {
    for (const auto& k : *set) {
      SCOPED_TRACE(k.count);
      EXPECT_EQ(k.msg.size(), 33 * (k.count + 1));
      ASSERT_EQ(k.seed.size(), 48u);
      ASSERT_EQ(k.pk.size(), CRYPTO_PUBLICKEYBYTES);
      ASSERT_EQ(k.sk.size(), CRYPTO_SECRETKEYBYTES);
      ASSERT_EQ(k.sm.size(), CRYPTO_BYTES + k.msg.size());
      EXPECT_EQ(Bytes(k.sm.begin() + CRYPTO_BYTES, k.sm.end()), k.msg);
    }
  }
  // The two packages share seed, message and keys of record 0, not its signature.
  const auto &a = original()[0], &b = reissued()[0];
  EXPECT_EQ(a.seed, b.seed);
  EXPECT_EQ(a.msg, b.msg);
  EXPECT_EQ(a.pk, b.pk);
  EXPECT_EQ(a.sk, b.sk);
  EXPECT_NE(a.sm, b.sm);
}

// Key generation takes one 32-byte draw from the generator seeded with the
// record's seed.
TEST(DilithiumKat, SeededKeyGenerationReproducesTheKeys) {
  for (const auto& k : original()) {
    SCOPED_TRACE(k.count);
    kattest::CtrDrbg drbg(std::span<const uint8_t, 48>(k.seed.data(), 48));
    auto kp = GenerateKey(&drbg);
    ASSERT_TRUE(kp.ok()) << kp.error().text();
    EXPECT_EQ(kp->pk, k.pk);
    EXPECT_EQ(kp->sk, k.sk);
  }
}

TEST(DilithiumKat, EverySignatureVerifiesAndAChangedByteFails) {
  auto all = original();
  all.push_back(reissued()[0]);
  for (const auto& k : all) {
    SCOPED_TRACE(k.count);
    const Bytes sig = detached(k);
    EXPECT_TRUE(Verify(k.pk, k.msg, sig));
    // z (first and last byte), the hint area, the challenge map and sign word.
    for (size_t at : {size_t{0}, size_t{3199}, size_t{3200 + 120 + 5}, size_t{3340}, CRYPTO_BYTES - 1}) {
      Bytes bad = sig;
      bad[at] ^= 0x01;
      EXPECT_FALSE(Verify(k.pk, k.msg, bad)) << "byte " << at;
    }
    Bytes msg = k.msg;
    msg[0] ^= 0x80;
    EXPECT_FALSE(Verify(k.pk, msg, sig));
    Bytes pk = k.pk;
    pk[40] ^= 0x10;
    EXPECT_FALSE(Verify(pk, k.msg, sig));
  }
}

TEST(DilithiumKat, DeterministicSigningReproducesTheReissuedRecord) {
  const auto& k = reissued()[0];
  auto sig = Sign(k.sk, k.msg);
  ASSERT_TRUE(sig.ok()) << sig.error().text();
  EXPECT_EQ(*sig, detached(k));
}

// The original package signed with the code before its fix; our signatures of
// its records differ from the file's and verify.
TEST(DilithiumKat, OriginalPackageSignaturesAreNotReproduced) {
  for (const auto& k : original()) {
    SCOPED_TRACE(k.count);
    auto sig = Sign(k.sk, k.msg);
    ASSERT_TRUE(sig.ok()) << sig.error().text();
    EXPECT_NE(*sig, detached(k));
    EXPECT_TRUE(Verify(k.pk, k.msg, *sig));
  }
}

}  // namespace
}  // namespace qc::crypto::dilithium
