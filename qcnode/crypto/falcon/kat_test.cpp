// Known-answer records of Falcon-1024 (testdata/falcon1024-KAT.rsp, the
// first 20 records of the first-round package; testdata/README.md gives the
// source and layout). The harness draws every random byte from the AES-256
// counter-mode generator seeded per record, so key generation and signing
// seeded that way must give the file's keys and signatures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/falcon/falcon.h"
#include "crypto/kattest/drbg.h"
#include "crypto/kattest/rsp.h"

namespace qc::crypto::falcon {
namespace {

using Bytes = std::vector<uint8_t>;

// A record with its signature in our 1330-byte layout: sm with the message
// cut out, zero-padded.
struct FalconKat : kattest::SignatureKat {
  Bytes sig;
};

const std::vector<FalconKat>& kats() {
  static const std::vector<FalconKat> all = [] {
    std::vector<FalconKat> out;
    auto recs = kattest::ReadSignatureKats(std::string(QC_TEST_DATA_DIR) + "/falcon1024-KAT.rsp");
    EXPECT_TRUE(recs.ok()) << recs.error().text();
    if (!recs.ok()) return out;
    for (auto& r : *recs) {
      FalconKat k{std::move(r), {}};
      if (k.sm.size() >= 2 + NonceSize + k.msg.size()) {
        k.sig.assign(k.sm.begin(), k.sm.begin() + 2 + NonceSize);
        k.sig.insert(k.sig.end(), k.sm.begin() + static_cast<std::ptrdiff_t>(2 + NonceSize + k.msg.size()), k.sm.end());
        k.sig.resize(SignatureSize, 0);
      }
      out.push_back(std::move(k));
    }
    return out;
  }();
  return all;
}

std::span<const uint8_t, 48> seed48(const Bytes& b) { return std::span<const uint8_t, 48>(b.data(), 48); }

TEST(FalconKat, RecordsHaveTheFileLayout) {
  ASSERT_EQ(kats().size(), 20u);
  for (const auto& k : kats()) {
    SCOPED_TRACE(k.count);
    EXPECT_EQ(k.msg.size(), 33 * (k.count + 1));
    ASSERT_EQ(k.seed.size(), 48u);
    ASSERT_EQ(k.pk.size(), PublicKeySize);
    ASSERT_EQ(k.sk.size(), SecretKeySize);
    EXPECT_EQ(k.pk[0], 0x0A);
    EXPECT_EQ(k.sk[0], 0x0A);
    // sm = L (2, big-endian) | nonce (40) | msg | body (L bytes, header 0x2A).
    const size_t L = static_cast<size_t>(k.sm[0]) << 8 | k.sm[1];
    ASSERT_EQ(k.sm.size(), 2 + NonceSize + k.msg.size() + L);
    EXPECT_EQ(Bytes(k.sm.begin() + 2 + NonceSize, k.sm.begin() + 2 + NonceSize + static_cast<std::ptrdiff_t>(k.msg.size())),
              k.msg);
    EXPECT_EQ(k.sm[2 + NonceSize + k.msg.size()], 0x2A);
    EXPECT_LE(L, MaxBodySize);
  }
}

// The harness seeds its generator with 00 01 .. 2F and then draws, per
// record, the 48-byte seed and the message.
TEST(FalconKat, SeedsAndMessagesComeFromTheHarnessGenerator) {
  uint8_t entropy[48];
  for (int i = 0; i < 48; i++) entropy[i] = static_cast<uint8_t>(i);
  kattest::CtrDrbg drbg(entropy);
  for (const auto& k : kats()) {
    Bytes seed(48), msg(k.msg.size());
    ASSERT_FALSE(drbg.Generate(seed));
    ASSERT_FALSE(drbg.Generate(msg));
    EXPECT_EQ(seed, k.seed) << k.count;
    EXPECT_EQ(msg, k.msg) << k.count;
  }
}

TEST(FalconKat, EverySignatureVerifiesAndAChangedByteFails) {
  for (const auto& k : kats()) {
    SCOPED_TRACE(k.count);
    ASSERT_EQ(k.sig.size(), SignatureSize);
    EXPECT_TRUE(Verify(k.pk, k.msg, k.sig));
    const size_t L = static_cast<size_t>(k.sig[0]) << 8 | k.sig[1];
    // A changed byte of the nonce, of the body (first, middle and last
    // byte) and of the message, and another record's key.
    for (size_t at : {size_t{2}, size_t{2 + NonceSize - 1}, 2 + NonceSize + 1, 2 + NonceSize + L / 2, 2 + NonceSize + L - 1}) {
      Bytes bad = k.sig;
      bad[at] ^= 0x04;
      EXPECT_FALSE(Verify(k.pk, k.msg, bad)) << "byte " << at;
    }
    Bytes msg = k.msg;
    msg[msg.size() / 2] ^= 0x01;
    EXPECT_FALSE(Verify(k.pk, msg, k.sig));
    const auto& other = kats()[(k.count + 1) % kats().size()];
    EXPECT_FALSE(Verify(other.pk, k.msg, k.sig));
  }
}

// Per record the harness seeds the generator with the record's seed, makes
// the key pair (one 48-byte draw) and then signs (one 48-byte draw whose
// SHAKE-256 stream gives the nonce and the sampler's seed).
TEST(FalconKat, SeededKeyGenerationAndSigningReproduceTheFile) {
  for (const auto& k : kats()) {
    SCOPED_TRACE(k.count);
    kattest::CtrDrbg drbg(seed48(k.seed));
    auto kp = GenerateKey(&drbg);
    ASSERT_TRUE(kp.ok()) << kp.error().text();
    EXPECT_EQ(kp->pk, k.pk);
    EXPECT_EQ(kp->sk, k.sk);
    auto sig = Sign(&drbg, kp->sk, k.msg);
    ASSERT_TRUE(sig.ok()) << sig.error().text();
    EXPECT_EQ(Bytes(sig->begin(), sig->begin() + 2 + NonceSize), Bytes(k.sig.begin(), k.sig.begin() + 2 + NonceSize))
        << "nonce or length";
    EXPECT_EQ(*sig, k.sig);
  }
}

}  // namespace
}  // namespace qc::crypto::falcon
