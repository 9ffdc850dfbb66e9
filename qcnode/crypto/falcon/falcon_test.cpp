#include "crypto/falcon/falcon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/falcon/codec.h"

namespace qc::crypto::falcon {
namespace {

// A reader that repeats a fixed byte pattern (deterministic tests) or runs dry.
class PatternReader : public rand::IReader {
 public:
  explicit PatternReader(uint8_t start, size_t limit = SIZE_MAX) : next_(start), limit_(limit) {}
  size_t Read(std::span<uint8_t> buf, Error& err) override {
    size_t n = 0;
    while (n < buf.size() && given_ < limit_) {
      buf[n++] = next_;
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

std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(FalconApi, KeyPairSignVerifyRoundTrip) {
  PatternReader rd(7);
  auto kp = GenerateKey(&rd);
  ASSERT_TRUE(kp.ok()) << kp.error().text();
  ASSERT_EQ(kp->pk.size(), PublicKeySize);
  ASSERT_EQ(kp->sk.size(), SecretKeySize);
  EXPECT_EQ(kp->pk[0], 0x0A);
  EXPECT_EQ(kp->sk[0], 0x0A);
  std::string msg = "a message to sign";
  auto sig = Sign(&rd, kp->sk, bytes(msg));
  ASSERT_TRUE(sig.ok()) << sig.error().text();
  ASSERT_EQ(sig->size(), SignatureSize);
  EXPECT_EQ((*sig)[42], 0x2A);
  EXPECT_TRUE(Verify(kp->pk, bytes(msg), *sig));
  EXPECT_FALSE(Verify(kp->pk, bytes(msg + "!"), *sig));
}

}  // namespace
}  // namespace qc::crypto::falcon
