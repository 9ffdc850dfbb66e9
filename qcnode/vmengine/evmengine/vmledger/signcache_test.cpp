#include "vmengine/evmengine/vmledger/signcache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qc::vmengine::evmengine::vmledger {
namespace {

struct signedText {
  types::VKeyPair keys;
  types::Bytes msg;
  types::VSign sign{};
};

signedText makeSigned(const std::string& text) {
  signedText s;
  auto k = types::GenerateValidationKey(nullptr);
  EXPECT_TRUE(k.ok());
  if (k.ok()) s.keys = *k;
  s.msg.assign(text.begin(), text.end());
  auto sig = types::SignByValidationKey(&s.keys.sk, types::ByteView(s.msg.data(), s.msg.size()));
  EXPECT_TRUE(sig.ok());
  if (sig.ok()) s.sign = *sig;
  return s;
}

types::ByteView viewOf(const types::Bytes& b) { return types::ByteView(b.data(), b.size()); }

// A signature verified once is answered from the set; one that differs in
// the bytes, the key or the signature is still refused, also after the
// valid one was kept.
TEST(CheckedSigns, KeepsOnlyWhatVerified) {
  const signedText a = makeSigned("vote of round 301");
  const signedText b = makeSigned("vote of round 302");
  CheckedSigns c;
  ASSERT_TRUE(c.Verify(&a.keys.pk, viewOf(a.msg), &a.sign));
  const uint64_t before = types::ValidationVerifyCount();
  EXPECT_TRUE(c.Verify(&a.keys.pk, viewOf(a.msg), &a.sign));
  EXPECT_EQ(types::ValidationVerifyCount(), before) << "a kept signature is verified again";

  types::VSign flipped = a.sign;
  flipped[10] ^= 1;
  types::Bytes otherMsg = a.msg;
  otherMsg.back() ^= 1;
  struct forged {
    const char* what;
    const types::VPublicKey* key;
    types::Bytes msg;
    types::VSign sign;
  };
  const std::vector<forged> cases = {
      {"other bytes", &a.keys.pk, otherMsg, a.sign},
      {"other key", &b.keys.pk, a.msg, a.sign},
      {"altered signature", &a.keys.pk, a.msg, flipped},
      {"another signer's signature", &a.keys.pk, a.msg, b.sign},
  };
  for (const forged& f : cases) {
    // Twice: a failure is not kept as a success either.
    EXPECT_FALSE(c.Verify(f.key, viewOf(f.msg), &f.sign)) << f.what;
    EXPECT_FALSE(c.Verify(f.key, viewOf(f.msg), &f.sign)) << f.what;
  }
  EXPECT_FALSE(c.Verify(nullptr, viewOf(a.msg), &a.sign));
  EXPECT_FALSE(c.Verify(&a.keys.pk, viewOf(a.msg), nullptr));
  EXPECT_EQ(c.Size(), 1u);
  EXPECT_TRUE(c.Verify(&b.keys.pk, viewOf(b.msg), &b.sign));
}

// The set never grows past its bound; what it dropped is verified afresh
// and still accepted.
TEST(CheckedSigns, StaysWithinItsBound) {
  CheckedSigns c(2);
  std::vector<signedText> s;
  for (int i = 0; i < 5; ++i) s.push_back(makeSigned("state " + std::to_string(i)));
  for (const signedText& x : s) {
    EXPECT_TRUE(c.Verify(&x.keys.pk, viewOf(x.msg), &x.sign));
    EXPECT_LE(c.Size(), 2u);
  }
  const uint64_t before = types::ValidationVerifyCount();
  EXPECT_TRUE(c.Verify(&s[0].keys.pk, viewOf(s[0].msg), &s[0].sign));
  EXPECT_EQ(types::ValidationVerifyCount(), before + 1) << "a dropped signature must be verified again";
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmledger
