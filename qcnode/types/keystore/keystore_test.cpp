/*
 * Tests the key file end to end: records are created from fresh or filler keys, parsed as JSON to
 * check or alter single fields, and decrypted again. The helpers at the top supply key pairs for
 * two algorithms, addresses and a byte view of the password. Refusals are checked by their error
 * text, so rewording a message breaks these tests. The last test calls the AES-GCM pair directly,
 * because records give no way to pass additional data.
 */
#include "types/keystore/keystore.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "crypto/ecschnorr/ecschnorr.h"
#include "types/core/addresscodec.h"

namespace qc::types::keystore {
namespace {

struct Keys {
  FlexSecretKey sk;
  FlexPublicKey pk;
};

// Both buffers get their size first, because libsodium writes through raw pointers: 64 bytes of
// secret key (seed followed by public key) and 32 bytes of public key. sodium_init returns 1 when
// it has already run, so every result from 0 up is accepted and the helper can be called
// repeatedly.
Keys ed25519Keys() {
  EXPECT_GE(sodium_init(), 0);
  Keys k;
  k.sk.alg = k.pk.alg = types::KeyAlgorithm_Ed25519;
  k.sk.v.resize(64);
  k.pk.v.resize(32);
  crypto_sign_keypair(k.pk.v.data(), k.sk.v.data());
  return k;
}

Keys ecschnorrKeys() {
  auto kp = crypto::ecschnorr::GenerateKey(nullptr);
  // EXPECT is used because the ASSERT macros compile only in functions that return void.
  EXPECT_TRUE(kp.ok());
  Keys k;
  k.sk.alg = k.pk.alg = types::KeyAlgorithm_EcSchnorr;
  k.sk.v = kp->SecretKey;
  k.pk.v = kp->PublicKey;
  return k;
}

// Consecutive bytes counting up from seed, wrapping at 256, so different seeds give different
// addresses: seed 5 gives 5, 6, 7 and so on.
types::Address someAddress(uint8_t seed) {
  types::Address a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(seed + i);
  return a;
}

const std::string kPw = "correct horse";
// The view borrows the string's bytes, so the string must outlive the call that uses it.
ByteView pw(const std::string& s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

nlohmann::json parse(const std::string& s) { return nlohmann::json::parse(s); }

TEST(Keystore, RoundTripWithAndWithoutKeyBind) {
  Keys master = ed25519Keys();
  FlexSignature bindSig{types::KeyAlgorithm_Ed25519, Bytes(64, 0x42)};
  // One pass per key algorithm; the master key stays Ed25519, so the second pass binds keys of two
  // different algorithms.
  for (Keys node : {ed25519Keys(), ecschnorrKeys()}) {
    types::Address addr = someAddress(node.pk.alg);
    auto rec = CreateNormalKeystore(addr, pw(kPw), &node.sk, &node.pk, &master.pk, &bindSig);
    ASSERT_TRUE(rec.ok()) << rec.error().text();
    auto info = DecryptNormalKeystore(kPw, *rec);
    ASSERT_TRUE(info.ok()) << info.error().text();
    EXPECT_EQ(info->Addr, addr);
    EXPECT_EQ(info->Nsk.alg, node.sk.alg);
    EXPECT_EQ(info->Nsk.v, node.sk.v);
    EXPECT_EQ(info->Npk.v, node.pk.v);
    EXPECT_EQ(info->KeyBind.Mpkey.alg, master.pk.alg);
    EXPECT_EQ(info->KeyBind.Mpkey.v, master.pk.v);
    EXPECT_EQ(info->KeyBind.Sign.v, bindSig.v);
    // Without a key bind both strings are empty and decryption gives the blank pair.
    auto bare = CreateNormalKeystore(addr, pw(kPw), &node.sk, &node.pk, &master.pk, nullptr);
    // The master public key was passed here too, so the empty field shows that a missing signature
    // alone leaves the whole bind out.
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(parse(*bare)["KeyBind"]["Mpublickey"], "");
    auto binfo = DecryptNormalKeystore(kPw, *bare);
    ASSERT_TRUE(binfo.ok());
    EXPECT_EQ(binfo->KeyBind.Mpkey.alg, 0);
    EXPECT_TRUE(binfo->KeyBind.Mpkey.v.empty());
    EXPECT_EQ(binfo->KeyBind.Sign.alg, 0);
  }
}

TEST(Keystore, RecordLayout) {
  Keys node = ed25519Keys();
  // Two records from identical input: whatever differs between them can come only from the fresh
  // salt and nonce.
  auto a = CreateNormalKeystore(someAddress(1), pw(kPw), &node.sk, &node.pk, nullptr, nullptr);
  auto b = CreateNormalKeystore(someAddress(1), pw(kPw), &node.sk, &node.pk, nullptr, nullptr);
  ASSERT_TRUE(a.ok() && b.ok());
  auto ja = parse(*a), jb = parse(*b);
  EXPECT_EQ(ja["Version"], 11);
  EXPECT_EQ(ja["NKeyAlgorithm"], "ED25519");
  EXPECT_EQ(ja["Address"], types::EncodeAddress(someAddress(1)));
  // The 12-byte nonce fills 16 base64 characters exactly; the 8-byte salt has 64 bits, which need
  // 11 characters when no padding is written.
  EXPECT_EQ(ja["Cipherparams"].get<std::string>().size(), 16u);
  EXPECT_EQ(ja["Salt"].get<std::string>().size(), 11u);
  // 65-byte plaintext + 16-byte tag = 81 bytes = 108 base64 characters.
  EXPECT_EQ(ja["CiphertextN"].get<std::string>().size(), 108u);
  EXPECT_NE(ja["Salt"], jb["Salt"]);
  EXPECT_NE(ja["Cipherparams"], jb["Cipherparams"]);
  EXPECT_NE(ja["CiphertextN"], jb["CiphertextN"]);
  // Tab-indented members in the fixed order, no line break after the brace.
  const std::string& s = *a;
  // rfind with start position 0 can match only at the beginning, so this is a prefix check.
  EXPECT_EQ(s.rfind("{\n\t\"Version\": 11,\n\t\"Address\": \"", 0), 0u);
  EXPECT_NE(s.find("\",\n\t\"KeyBind\": {\n\t\t\"Mpublickey\": \"\",\n\t\t\"KeySign\": \"\"\n\t}\n}"), std::string::npos);
  EXPECT_EQ(s.back(), '}');
  // A Falcon-size key: 8194-byte plaintext, 8210 sealed bytes.
  FlexSecretKey fsk{types::KeyAlgorithm_Falcon, Bytes(8193, 3)};
  // These sizes are far above the Ed25519 ones, so a fixed-size buffer in the sealing path would
  // show up here.
  FlexPublicKey fpk{types::KeyAlgorithm_Falcon, Bytes(1793, 4)};
  auto f = CreateNormalKeystore(someAddress(2), pw(kPw), &fsk, &fpk, nullptr, nullptr);
  ASSERT_TRUE(f.ok());
  auto sealed = types::BytesFromBase64(parse(*f)["CiphertextN"].get<std::string>());
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), 8210u);
  auto finfo = DecryptNormalKeystore(kPw, *f);
  ASSERT_TRUE(finfo.ok()) << finfo.error().text();
  EXPECT_EQ(finfo->Nsk.v, fsk.v);
}

TEST(Keystore, CreateErrors) {
  Keys node = ed25519Keys();
  // A null node public key is reported as a bad algorithm, with the same code 22, and not
  // dereferenced.
  auto none = CreateNormalKeystore(someAddress(1), pw(kPw), &node.sk, nullptr, nullptr, nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(ErrCode(none.error()), 22);
  // Algorithm 7 lies above the accepted range of 1 to 5; the key bytes can stay empty because the
  // algorithm alone is reason to refuse.
  FlexPublicKey bad{7, {}};
  auto b = CreateNormalKeystore(someAddress(1), pw(kPw), &node.sk, &bad, nullptr, nullptr);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text(), "invalid key algorithm");
}

TEST(Keystore, DecryptRefusals) {
  Keys node = ed25519Keys(), other = ed25519Keys();
  auto rec = CreateNormalKeystore(someAddress(5), pw(kPw), &node.sk, &node.pk, nullptr, nullptr);
  ASSERT_TRUE(rec.ok());
  auto base = parse(*rec);
  // Each call starts from a fresh copy of the good record and replaces one field, so a refusal can
  // be traced to that field.
  auto with = [&](const char* key, nlohmann::json v) {
    auto j = base;
    j[key] = v;
    return j.dump();
  };
  std::string flipped = base["CiphertextN"];
  // The replacement is always a different but valid base64 letter, so decoding succeeds and the
  // change reaches the cipher. Character 10 falls in bytes 7 and 8, inside the ciphertext and well
  // ahead of the tag.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string password, record, want;
  };
  // An empty want stands for any error except the cipher's, for a failure that must come before
  // the cipher runs. In the swapped key case the sealed part is untouched, so the cipher accepts
  // it and only the later key comparison can refuse.
  const Case cases[] = {
      {"wrong password", "wrong", *rec, "cipher: message authentication failed"},
      {"version 10", kPw, with("Version", 10), "too low keystore version"},
      {"version 12", kPw, with("Version", 12), "too high keystore version"},
      {"damaged ciphertext", kPw, with("CiphertextN", flipped), "cipher: message authentication failed"},
      {"ciphertext not base64", kPw, with("CiphertextN", "@@@@"), ""},
      {"nonce of 11 bytes", kPw, with("Cipherparams", types::EncodeBase64(Bytes(11, 1))), "panic"},
      {"swapped public key", kPw, with("Npublickey", types::EncodeBytesToCrcBase32(other.pk.ToBytes())),
       "node secret key does not match the node public key"},
      {"not JSON", kPw, "{", "invalid key file JSON"},
  };
  for (const auto& c : cases) {
    auto r = DecryptNormalKeystore(c.password, c.record);
    ASSERT_FALSE(r.ok()) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    } else {
      EXPECT_NE(r.error().text(), "cipher: message authentication failed") << c.name;
    }
  }
}

TEST(Keystore, LenientFields) {
  Keys node = ecschnorrKeys();
  auto rec = CreateNormalKeystore(someAddress(9), pw(kPw), &node.sk, &node.pk, nullptr, nullptr);
  ASSERT_TRUE(rec.ok());
  auto j = parse(*rec);
  // The node key is EC-Schnorr, so success under this label shows that the algorithm is taken from
  // elsewhere.
  j["NKeyAlgorithm"] = "FALCON";  // not read
  j["Salt"] = "\"" + j["Salt"].get<std::string>() + "\"";  // quotes are removed before decoding
  auto info = DecryptNormalKeystore(kPw, j.dump());
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->Nsk.v, node.sk.v);
}

TEST(AesGcm, SealOpenWithAuthenticatedData) {
  const Bytes key(32, 7), nonce(12, 1), plain{1, 2, 3, 4}, aad{9, 9};
  Result<Bytes> sealed = SealAESGCM(key, nonce, plain, aad);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), plain.size() + 16);
  Result<Bytes> back = OpenAESGCM(key, nonce, *sealed, aad);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, plain);
  // Additional data is not stored in the sealed bytes, so the opener must supply the same value; a
  // changed byte and an empty view are both refused.
  const Bytes otherAad{9, 8};
  EXPECT_EQ(OpenAESGCM(key, nonce, *sealed, otherAad).error().text(), "cipher: message authentication failed");
  EXPECT_FALSE(OpenAESGCM(key, nonce, *sealed, {}).ok());
  Bytes flipped = *sealed;
  flipped[0] ^= 1;
  EXPECT_FALSE(OpenAESGCM(key, nonce, flipped, aad).ok());
  EXPECT_FALSE(SealAESGCM(Bytes(16, 7), nonce, plain, aad).ok());  // not a 32-byte key
}

}  // namespace
}  // namespace qc::types::keystore
