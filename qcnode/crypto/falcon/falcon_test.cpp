/*
 * Exercises key generation, signing and verification from outside, through byte layouts, round
 * trips, damaged input and error texts. Randomness mostly comes from a patterned reader, so those
 * runs repeat exactly. The fixture makes one key pair for all its tests, which copy it before
 * changing any byte. Two cases use the secure reader or threads, to cover the null default and
 * concurrent calls.
 */
#include "crypto/falcon/falcon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "crypto/falcon/codec.h"

namespace qc::crypto::falcon {
namespace {

// A reader that repeats a fixed byte pattern (deterministic tests) or runs dry.
class PatternReader : public rand::IReader {
 public:
  explicit PatternReader(uint8_t start, size_t limit = SIZE_MAX) : next_(start), limit_(limit) {}
  // Hands out bytes until the buffer is full or the lifetime limit is reached. A short read
  // reports an error along with the count delivered.
  size_t Read(std::span<uint8_t> buf, Error& err) override {
    size_t n = 0;
    while (n < buf.size() && given_ < limit_) {
      buf[n++] = next_;
      // The state carries over between reads, so successive seeds from one reader differ while the
      // whole sequence stays repeatable.
      next_ = static_cast<uint8_t>(next_ * 73 + 41);
      given_++;
    }
    if (n < buf.size()) err = Error::Text("reader ran dry");
    return n;
  }

 private:
  uint8_t next_;
  size_t limit_;
  size_t given_ = 0;
};

// The view does not own its bytes. Passing a temporary string works because it lives until the end
// of the full expression containing the call.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class FalconApiTest : public ::testing::Test {
 protected:
  // Runs once for the fixture, because key generation is costly. The pair is kept through a
  // pointer and freed in the matching teardown.
  static void SetUpTestSuite() {
    PatternReader rd(7);
    auto k = GenerateKey(&rd);
    ASSERT_TRUE(k.ok()) << k.error().text();
    kp_ = new KeyPair(*k);
  }
  static void TearDownTestSuite() {
    delete kp_;
    kp_ = nullptr;
  }
  static KeyPair* kp_;
};
KeyPair* FalconApiTest::kp_ = nullptr;

TEST_F(FalconApiTest, KeyAndSignatureLayout) {
  ASSERT_EQ(kp_->pk.size(), PublicKeySize);
  ASSERT_EQ(kp_->sk.size(), SecretKeySize);
  EXPECT_EQ(kp_->pk[0], 0x0A);
  EXPECT_EQ(kp_->sk[0], 0x0A);
  PatternReader rd(9);
  auto sig = Sign(&rd, kp_->sk, bytes("layout"));
  ASSERT_TRUE(sig.ok()) << sig.error().text();
  ASSERT_EQ(sig->size(), SignatureSize);
  size_t L = (size_t((*sig)[0]) << 8) | (*sig)[1];
  EXPECT_LE(L, MaxBodySize);
  // The body starts at 2 + 40 = 42, and its first byte is a header.
  EXPECT_EQ((*sig)[42], 0x2A);
  for (size_t i = 42 + L; i < SignatureSize; i++) ASSERT_EQ((*sig)[i], 0) << i;
  EXPECT_TRUE(Verify(kp_->pk, bytes("layout"), *sig));
}

TEST_F(FalconApiTest, ManyRoundTrips) {
  // 1000 signatures over 4 keys (the shared one and three more).
  std::vector<KeyPair> keys{*kp_};
  for (uint8_t s = 1; s <= 3; s++) {
    PatternReader rd(s);
    auto k = GenerateKey(&rd);
    ASSERT_TRUE(k.ok());
    keys.push_back(*k);
  }
  PatternReader rd(11);
  for (int i = 0; i < 1000; i++) {
    // The four keys take turns, so each makes 250 signatures.
    const KeyPair& k = keys[static_cast<size_t>(i) % keys.size()];
    // The suffix grows up to 299 characters, so message lengths vary widely.
    std::string msg = "message number " + std::to_string(i) + std::string(static_cast<size_t>(i % 300), 'x');
    auto sig = Sign(&rd, k.sk, bytes(msg));
    ASSERT_TRUE(sig.ok());
    ASSERT_TRUE(Verify(k.pk, bytes(msg), *sig)) << i;
    if (i % 100 == 0) {
      // A valid signature must fail under a different key, and below under its own key with one
      // character added to the message.
      EXPECT_FALSE(Verify(keys[(static_cast<size_t>(i) + 1) % keys.size()].pk, bytes(msg), *sig));
      EXPECT_FALSE(Verify(k.pk, bytes(msg + "."), *sig));
    }
  }
}

TEST_F(FalconApiTest, EveryFlippedBitOfLengthNonceOrBodyFails) {
  PatternReader rd(13);
  auto sig = Sign(&rd, kp_->sk, bytes("flip"));
  ASSERT_TRUE(sig.ok());
  size_t L = (size_t((*sig)[0]) << 8) | (*sig)[1];
  size_t passed = 0;
  for (size_t bit = 0; bit < (42 + L) * 8; bit++) {
    auto bad = *sig;
    bad[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    if (Verify(kp_->pk, bytes("flip"), bad)) {
      // Only the sign bit of a zero coefficient may flip without effect.
      passed++;
      // Bytes 0 to 42 hold the length, nonce and header, where any flip must be caught.
      // Coefficient data starts at byte 43.
      EXPECT_GE(bit / 8, 43u) << bit;
    }
  }
  EXPECT_LT(passed, 60u);
  // Padding bytes are not examined.
  auto pad = *sig;
  for (size_t i = 42 + L; i < SignatureSize; i++) pad[i] = 0x5A;
  EXPECT_TRUE(Verify(kp_->pk, bytes("flip"), pad));
}

TEST_F(FalconApiTest, NegativeZeroInTheBodyStillVerifies) {
  PatternReader rd(15);
  auto sig = Sign(&rd, kp_->sk, bytes("negzero"));
  ASSERT_TRUE(sig.ok());
  size_t L = (size_t((*sig)[0]) << 8) | (*sig)[1];
  // Walk the static code to the first zero coefficient and set its sign bit.
  std::vector<uint8_t> body(sig->begin() + 43, sig->begin() + 42 + static_cast<long>(L));
  size_t bitpos = 0;
  auto bit = [&](size_t i) { return (body[i / 8] >> (7 - i % 8)) & 1; };
  for (int c = 0; c < 1024; c++) {
    size_t start = bitpos;
    unsigned low = 0;
    for (int k = 1; k <= 7; k++) low = (low << 1) | bit(start + static_cast<size_t>(k));
    size_t p = start + 8;
    unsigned hi = 0;
    // Counts the zeros of the unary part. The next code starts right after the one bit that ends
    // it.
    while (!bit(p)) {
      hi++;
      p++;
    }
    bitpos = p + 1;
    if (low == 0 && hi == 0) {
      auto bad = *sig;
      // start is the position of the sign bit. Setting it turns 0 into a negative zero, which
      // decodes to the same value, so the signature must still hold.
      bad[43 + start / 8] |= static_cast<uint8_t>(0x80 >> (start % 8));
      EXPECT_TRUE(Verify(kp_->pk, bytes("negzero"), bad));
      return;
    }
  }
  GTEST_SKIP() << "no zero coefficient in this signature";
}

TEST_F(FalconApiTest, MalformedInputsAnswerFalse) {
  PatternReader rd(17);
  auto sig = Sign(&rd, kp_->sk, {});
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(Verify(kp_->pk, {}, *sig));
  auto with_len = [&](size_t L) {
    auto s = *sig;
    s[0] = static_cast<uint8_t>(L >> 8);
    s[1] = static_cast<uint8_t>(L);
    return s;
  };
  // 0, 1 and 2 cut the body far too short. The others exceed the 1288 bytes that follow the nonce
  // in a 1330-byte signature.
  for (size_t L : {0, 1, 2, 1289, 1290, 0xFFFF}) EXPECT_FALSE(Verify(kp_->pk, {}, with_len(L))) << L;
  auto enc0 = *sig;
  // The plain form takes 2 bytes for each of 1024 coefficients, so 2048 in all, more than any body
  // here holds.
  enc0[42] = 0x0A;  // plain encoding cannot fit
  EXPECT_FALSE(Verify(kp_->pk, {}, enc0));
  auto logn9 = *sig;
  logn9[42] = 0x29;
  EXPECT_FALSE(Verify(kp_->pk, {}, logn9));
  // One byte less than the length and nonce need, so it must be refused before the body is looked
  // at.
  std::vector<uint8_t> shortsig(sig->begin(), sig->begin() + 41);
  EXPECT_FALSE(Verify(kp_->pk, {}, shortsig));
  // A signature cut right after its body still verifies; one byte less does not.
  size_t L = (size_t((*sig)[0]) << 8) | (*sig)[1];
  std::vector<uint8_t> cut(sig->begin(), sig->begin() + 42 + static_cast<long>(L));
  EXPECT_TRUE(Verify(kp_->pk, {}, cut));
  // The stored length now claims one byte more than is present.
  cut.pop_back();
  EXPECT_FALSE(Verify(kp_->pk, {}, cut));
  for (uint8_t hdr : {0x09, 0x8A, 0x1A}) {
    auto pk = kp_->pk;
    pk[0] = hdr;
    EXPECT_FALSE(Verify(pk, {}, *sig)) << int(hdr);
  }
  std::vector<uint8_t> shortpk(kp_->pk.begin(), kp_->pk.end() - 1);
  EXPECT_FALSE(Verify(shortpk, {}, *sig));
  // A longer key is read by its first 1793 bytes (the hybrid layout).
  auto longpk = kp_->pk;
  longpk.resize(1825, 0x77);
  EXPECT_TRUE(Verify(longpk, {}, *sig));
  auto longsig = *sig;
  // The 64 extra bytes lie beyond the stated body length and are not examined.
  longsig.resize(1394, 0x66);
  EXPECT_TRUE(Verify(kp_->pk, {}, longsig));
}

TEST_F(FalconApiTest, SignErrorsAndFreshness) {
  PatternReader rd(19);
  std::vector<uint8_t> sk8192(kp_->sk.begin(), kp_->sk.end() - 1);
  auto r = Sign(&rd, sk8192, bytes("m"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "falcon: bad secret key length: 8192");
  auto badhdr = kp_->sk;
  badhdr[0] = 0x1A;
  r = Sign(&rd, badhdr, bytes("m"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "Master key signing failed @falcon_sign_set_private_key().");
  // One byte short of the 48-byte seed, so the reader's own error must come back unchanged.
  PatternReader dry(1, 47);
  r = Sign(&dry, kp_->sk, bytes("m"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "reader ran dry");
  // Both calls use the same reader, which has moved on in between, so the seeds differ and with
  // them the nonces in bytes 2 to 41.
  auto s1 = Sign(&rd, kp_->sk, bytes("same"));
  auto s2 = Sign(&rd, kp_->sk, bytes("same"));
  ASSERT_TRUE(s1.ok() && s2.ok());
  EXPECT_NE(*s1, *s2);
  EXPECT_FALSE(std::equal(s1->begin() + 2, s1->begin() + 42, s2->begin() + 2));
  EXPECT_TRUE(Verify(kp_->pk, bytes("same"), *s1));
  EXPECT_TRUE(Verify(kp_->pk, bytes("same"), *s2));
  // The default reader is the process's secure reader.
  auto s3 = Sign(nullptr, kp_->sk, bytes("same"));
  ASSERT_TRUE(s3.ok());
  EXPECT_TRUE(Verify(kp_->pk, bytes("same"), *s3));
}

TEST_F(FalconApiTest, ConcurrentSigningAndVerifying) {
  std::vector<std::thread> ts;
  // Each thread writes only its own element, so no lock is needed, and the counts are read after
  // all threads have joined.
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([t, &ok] {
      // Readers keep state and so are one per thread, while the shared key pair is only read.
      PatternReader rd(static_cast<uint8_t>(50 + t));
      for (int i = 0; i < 25; i++) {
        std::string msg = "thread " + std::to_string(t) + " " + std::to_string(i);
        auto sig = Sign(&rd, kp_->sk, bytes(msg));
        if (sig.ok() && Verify(kp_->pk, bytes(msg), *sig)) ok[static_cast<size_t>(t)]++;
      }
    });
  }
  for (auto& th : ts) th.join();
  for (int v : ok) EXPECT_EQ(v, 25);
}

TEST(FalconKeys, SeedSelection) {
  std::vector<uint8_t> seed64(64);
  for (size_t i = 0; i < 64; i++) seed64[i] = static_cast<uint8_t>(i * 5 + 1);
  std::vector<uint8_t> seed48(seed64.begin(), seed64.begin() + 48);
  std::vector<uint8_t> seed47(seed64.begin(), seed64.begin() + 47);
  // Readers with different starts show that the given seed, and not the reader, decides the key.
  PatternReader r1(3), r2(4);
  auto a = GenerateKey(&r1, std::span<const uint8_t>(seed64));
  auto b = GenerateKey(&r2, std::span<const uint8_t>(seed48));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->pk, b->pk);
  EXPECT_EQ(a->sk, b->sk);
  // 47 bytes are not enough: the seed comes from the reader instead.
  PatternReader r3(3), r4(3);
  auto c = GenerateKey(&r3, std::span<const uint8_t>(seed47));
  auto d = GenerateKey(&r4);
  ASSERT_TRUE(c.ok() && d.ok());
  // With equal readers, c and d match only if the 47 bytes were ignored.
  EXPECT_EQ(c->pk, d->pk);
  EXPECT_NE(c->pk, a->pk);
  PatternReader dry(1, 20);
  auto e = GenerateKey(&dry);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "reader ran dry");
}

}  // namespace
}  // namespace qc::crypto::falcon
