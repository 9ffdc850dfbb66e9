/*
 * Checks validation keys, master and node keys, verify errors and key binds through their public
 * functions. The ValidationKey tests go from byte sizes to text forms, then to plain and ring
 * signatures, the algorithm split between master and node keys, and the wording and codes of
 * verify errors. The KeyBind tests share key pairs made once for the suite and follow a bind from
 * the master key's signature through checking, writing and reading back. Exact error texts are
 * compared throughout, so rewording a message fails here.
 */
#include "types/keys/validationkey.h"

#include <gtest/gtest.h>

#include "types/core/addresscodec.h"
#include "types/keys/keybind.h"
#include "types/keys/ringkey_gmp.h"
#include "types/core/testutil_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::types {
namespace {

using testutil::Str;

TEST(ValidationKey, FromBytesSizes) {
  // The lengths just below and just above the one accepted size, so a check that tested one bound
  // alone would be caught.
  for (size_t n : {32u, 34u}) {
    auto r = VPublicKeyFromBytes(Bytes(n, 1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "invalid validation public key size: must be 33");
  }
  EXPECT_EQ(VSecretKeyFromBytes(Bytes(33)).error().text(), "invalid validation secret key size: must be 32");
  EXPECT_EQ(VSignatureFromBytes(Bytes(63)).error().text(), "invalid validation signature size: must be 64");
  EXPECT_TRUE(VPublicKeyFromBytes(Bytes(33, 1)).ok());
}

TEST(ValidationKey, TextForms) {
  auto kp = GenerateValidationKey(nullptr);
  ASSERT_TRUE(kp.ok());
  auto sig = SignByValidationKey(&kp->sk, Str("vote"));
  ASSERT_TRUE(sig.ok());
  // 64 bytes are 512 bits; at 6 bits a character that takes 86 characters. Padded base64 would
  // give 88, so this also fixes the unpadded form.
  EXPECT_EQ(sig->EncodeToString().size(), 86u);

  VPublicKey pk;
  ASSERT_FALSE(pk.UnmarshalJSON(kp->pk.MarshalJSON()));
  EXPECT_TRUE(pk.Equal(kp->pk));
  VSecretKey sk;
  ASSERT_FALSE(sk.DecodeFromString(kp->sk.EncodeToString()));
  EXPECT_TRUE(sk.Equal(kp->sk));
  VSign s;
  ASSERT_FALSE(s.UnmarshalJSON(sig->MarshalJSON()));
  EXPECT_TRUE(s.Equal(*sig));

  // A failed decode leaves the value as it was.
  EXPECT_TRUE(pk.DecodeFromString("not a key"));
  // This text is well formed but carries 32 bytes, one short of a public key, so decoding has to
  // fail on the size and not on the characters.
  EXPECT_TRUE(pk.DecodeFromString(EncodeBytesToCrcBase32(Bytes(32, 1))));
  EXPECT_TRUE(pk.Equal(kp->pk));
  // The same for a signature: valid base64, but 10 bytes where 64 are needed.
  EXPECT_TRUE(s.DecodeFromString(EncodeBase64(Bytes(10))));
  EXPECT_TRUE(s.Equal(*sig));

  // The marshalling functions are called with a null object and must answer with an error value.
  // The text for the two key types ends in a space, the one for signatures does not.
  EXPECT_EQ(VPublicKey::MarshalJSON(nullptr).error().text(), "nil ");
  EXPECT_EQ(VSecretKey::MarshalJSON(nullptr).error().text(), "nil ");
  EXPECT_EQ(VSign::MarshalJSON(nullptr).error().text(), "nil");
}

TEST(ValidationKey, SignAndVerify) {
  auto kp = GenerateValidationKey(nullptr);
  ASSERT_TRUE(kp.ok());
  auto sig = SignByValidationKey(&kp->sk, Str("round state"));
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(VerifyByValidationKey(&kp->pk, Str("round state"), &*sig));
  // The message lacks its last letter, so the signature must not hold for a mere prefix of what
  // was signed.
  EXPECT_FALSE(VerifyByValidationKey(&kp->pk, Str("round stat"), &*sig));
  // A null key or signature makes verification return false; signing has an error to return and
  // names the null key in it.
  EXPECT_FALSE(VerifyByValidationKey(nullptr, Str("round state"), &*sig));
  EXPECT_FALSE(VerifyByValidationKey(&kp->pk, Str("round state"), nullptr));
  EXPECT_EQ(SignByValidationKey(nullptr, Str("m")).error().text(), "ERROR: vsk is nil");

  EXPECT_EQ(RingSignByValidationKey(nullptr, 0, {kp->pk}, {}, Str("m")).error().text(), "ERROR: vsk is nil");
  // The smallest ring: the signer's own public key alone, with the second key list empty.
  // Verification must be given the same lists and message.
  auto ring = RingSignByValidationKey(&kp->sk, 0, {kp->pk}, {}, Str("m"));
  ASSERT_TRUE(ring.ok());
  EXPECT_TRUE(VerifyRingSignByValidationKey(ring->rSign, {kp->pk}, {}, Str("m")).first);
  // With both key lists empty there is no ring to check against: the result is false and the
  // returned list is empty, even though the signature itself is genuine.
  auto [ok, list] = VerifyRingSignByValidationKey(ring->rSign, {}, {}, Str("m"));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(list.empty());
}

TEST(ValidationKey, MasterAndNodeKeys) {
  auto mk = GenerateMasterKey(nullptr);
  auto nk = GenerateKey(nullptr);
  ASSERT_TRUE(mk.ok() && nk.ok());
  EXPECT_EQ(mk->pk.alg, KeyAlgorithm_FalconEd25519);
  EXPECT_EQ(nk->pk.alg, KeyAlgorithm_Ed25519);
  auto sig = SignByMasterKey(&mk->sk, Str("m"));
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(VerifyByMasterKey(&mk->pk, Str("m"), &*sig));
  // The signature comes from the hybrid master key and the node key is plain Ed25519, so
  // verification fails whatever the message.
  EXPECT_FALSE(Verify(&nk->pk, Str("m"), &*sig));  // algorithms differ
  EXPECT_FALSE(Verify(nullptr, Str("m"), &*sig));
  EXPECT_FALSE(Verify(&mk->pk, Str("m"), nullptr));
  EXPECT_EQ(Sign(nullptr, Str("m")).error().text(), "ERROR: sk is nil");
}

TEST(ValidationKey, VerifyErrorTexts) {
  // The filler bytes are neither real keys nor real signatures. That is enough, since the error
  // builders are asked only about null and blank values and nothing is verified here.
  const FlexPublicKey key{{KeyAlgorithm_Ed25519, Bytes(32, 1)}};
  const FlexSignature sign{{KeyAlgorithm_Ed25519, Bytes(64, 1)}};
  const VPublicKey vkey = *VPublicKeyFromBytes(Bytes(33, 2));
  const VSign vsign = *VSignatureFromBytes(Bytes(64, 2));
  struct Case {
    Error err;
    const char* text;
  };
  // An empty first argument selects the default text, any other replaces it. The brackets name the
  // null or blank argument and stay empty when both are present, as in "bad tx ()".
  const Case cases[] = {
      {GetVerifyError("", nullptr, &sign), "invalid signature (pkey is nil)"},
      {GetVerifyError("bad tx", &BlankNPublicKey, &sign), "bad tx (pkey is blank)"},
      {GetVerifyError("", &key, nullptr), "invalid signature (sign is nil)"},
      {GetVerifyError("", &key, &BlankNSign), "invalid signature (sign is blank)"},
      {GetVerifyError("bad tx", &key, &sign), "bad tx ()"},
      {GetVerifyErrorV("", nullptr, &vsign), "invalid validation signature (vpkey is nil)"},
      {GetVerifyErrorV("", &BlankVPublicKey, &vsign), "invalid validation signature (vpkey is blank)"},
      {GetVerifyErrorV("vote", &vkey, nullptr), "vote (vsign is nil)"},
      {GetVerifyErrorV("vote", &vkey, &BlankVSign), "vote (vsign is blank)"},
      {GetVerifyErrorV("", &vkey, &vsign), "invalid validation signature ()"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].err.text(), cases[i].text);
    // The first five cases come from GetVerifyError and the rest from GetVerifyErrorV, so index 4
    // expects 77 and index 5 expects 78. A case added to the first group must move this bound.
    EXPECT_EQ(ErrCode(cases[i].err), i < 5 ? util::cerrors::E_VerifyError : util::cerrors::E_VerifyErrorV);
  }
  // The numbers themselves are fixed here, so renumbering the codes fails even where the code uses
  // the names throughout.
  EXPECT_EQ(util::cerrors::E_VerifyError, 77);
  EXPECT_EQ(util::cerrors::E_VerifyErrorV, 78);
}

// Holds two master key pairs and one node key pair for the whole suite. They are made once before
// its first test and freed after its last, so a test must not change them.
class KeyBind : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    master = new FlexKeyPair(*GenerateMasterKey(nullptr));
    other = new FlexKeyPair(*GenerateMasterKey(nullptr));
    node = new FlexKeyPair(*GenerateKey(nullptr));
  }
  static void TearDownTestSuite() {
    delete master;
    delete other;
    delete node;
  }
  static FlexKeyPair *master, *other, *node;
};
FlexKeyPair *KeyBind::master, *KeyBind::other, *KeyBind::node;

TEST_F(KeyBind, MakeAndVerify) {
  const Address addr = NewAddress(&master->pk);
  // The master key signs the node public key's written form; MakeKeyBindInfo checks against the
  // same bytes.
  auto sig = master->sk.Sign(node->pk.ToBytes());
  ASSERT_TRUE(sig.ok());
  auto bind = MakeKeyBindInfo(addr, &node->pk, master->pk, *sig);
  ASSERT_TRUE(bind.ok()) << bind.error().text();
  EXPECT_TRUE(VerifyKeyBindInfo(addr, &node->pk, *bind));
  // One input is changed at a time: first the bound key, then the address. Either must break the
  // bind.
  EXPECT_FALSE(VerifyKeyBindInfo(addr, &other->pk, *bind));
  EXPECT_FALSE(VerifyKeyBindInfo(NewAddress(&other->pk), &node->pk, *bind));

  EXPECT_EQ(MakeKeyBindInfo(NewAddress(&other->pk), &node->pk, master->pk, *sig).error().text(),
            "invalid master public key");
  // Here address and master public key agree, but the signature is by another master key, so the
  // second check of MakeKeyBindInfo is the one that answers.
  auto foreign = other->sk.Sign(node->pk.ToBytes());
  ASSERT_TRUE(foreign.ok());
  EXPECT_EQ(MakeKeyBindInfo(addr, &node->pk, master->pk, *foreign).error().text(),
            "master secret key & master public key is not compatible");

  // Wire form: 1826 + 1395 bytes, read back equal.
  Buffer w;
  ASSERT_FALSE(bind->Write(w));
  // Each part is led by one algorithm byte: 1 + 1825 for the hybrid public key and 1 + 1394 for
  // its signature, 3221 bytes in all.
  EXPECT_EQ(w.Len(), 1826u + 1395u);
  BytesReader r(w.View());
  KeyBindInfo back;
  ASSERT_FALSE(back.Read(r));
  EXPECT_TRUE(back.Mpkey.Equal(bind->Mpkey));
  EXPECT_TRUE(back.Sign.Equal(bind->Sign));
  EXPECT_EQ(back.CalculateHash(), GetDigest(w.View()));
}

TEST_F(KeyBind, Proof) {
  KeyBindInfo bind{master->pk, FlexSignature{}};
  const Digest h = bind.CalculateHash();
  // Only the low byte of n counts, and the sum wraps at 256. So 259 adds 3, and 255 turns a first
  // byte of 0x10 into 0x0f.
  for (int n : {0, 1, 255, 256 + 3}) {
    ShortDigest p = bind.GetProof(n);
    EXPECT_EQ(p[0], static_cast<uint8_t>(h[0] + (n & 0xff))) << n;
    for (size_t i = 1; i < ShortDigestSize; ++i) EXPECT_EQ(p[i], h[i]);
  }
  EXPECT_EQ(KeyBindInfo::GetProof(nullptr, 1), BlankShortDigest);
  // The blank bind is the two algorithm bytes 0.
  Buffer w;
  ASSERT_FALSE(KeyBindInfo{}.Write(w));
  EXPECT_EQ(w.Data(), (Bytes{0, 0}));
}

}  // namespace
}  // namespace qc::types
