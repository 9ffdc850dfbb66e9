/*
 * Pins the AES body layout, the frame hash, the ECIES format and the random helpers to sizes and
 * error texts worked out by hand. Inputs come from a fixed byte pattern, while IVs, nonces and
 * ephemeral keys stay random except where a test passes its own IV. One test compares the layout
 * with OpenSSL's CBC directly; the others work by round trips and by damaging bodies at known
 * offsets.
 */
#include "network/peerxnet/krypto/krypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

namespace qc::network::peerxnet::krypto {
namespace {

using netsub::datatrain::Chunk;
using netsub::datatrain::DataSlice;

// Byte i is start + 7i modulo 256, so seq(3, 90) is 90, 97, 104. As 7 is odd, the values repeat
// only after 256 bytes, which lets a swapped or dropped block show up.
Bytes seq(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i * 7);
  return b;
}
Cipher key32() { return AesNewCipher(seq(32, 1)); }

TEST(Aes, CipherKeySizes) {
  EXPECT_TRUE(AesNewCipher(Bytes(16)));
  EXPECT_TRUE(AesNewCipher(Bytes(24)));
  EXPECT_TRUE(AesNewCipher(Bytes(32)));
  EXPECT_FALSE(AesNewCipher(Bytes(31)));
  EXPECT_FALSE(AesNewCipher(Bytes{}));
}

TEST(Aes, BodyLayoutTable) {
  auto k = key32();
  struct Case {
    // pad fills n up to a multiple of 16 and total is 17 + n + pad: for n = 1000 the remainder is
    // 8, so pad is 8 and total 1025. A full block, n = 16, gets no pad.
    size_t n, total, pad;
  } cases[] = {{0, 17, 0}, {1, 33, 15}, {15, 33, 1}, {16, 33, 0}, {17, 49, 15}, {1000, 1025, 8}};
  for (const auto& c : cases) {
    const Bytes plain = seq(c.n);
    auto body = AesEncrypt(*k, plain);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->size(), c.total) << c.n;
    EXPECT_EQ((*body)[0], c.pad) << c.n;
    auto back = AesDecrypt(*body, *k);
    ASSERT_TRUE(back.ok()) << c.n << " " << back.error().text();
    EXPECT_EQ(*back, plain);
  }
}

TEST(Aes, MatchesPlainCbcOfTheZeroPaddedBytes) {
  auto k = key32();
  const Bytes iv = seq(16, 9), plain = seq(20);
  auto body = AesEncryptWithIV(*k, plain, iv);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(Bytes(body->begin() + 1, body->begin() + 17), iv);
  Bytes padded = plain;
  padded.resize(32, 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, seq(32, 1).data(), iv.data());
  // OpenSSL's own padding is off and the input is exactly two blocks, so the single update call
  // writes all 32 bytes and no final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes want(32);
  int len = 0;
  EVP_EncryptUpdate(ctx, want.data(), &len, padded.data(), 32);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(Bytes(body->begin() + 17, body->end()), want);
}

TEST(Aes, ChunkedEncryptionEqualsJoined) {
  auto k = key32();
  const Bytes iv = seq(16, 3);
  // The 5-byte chunk ends inside an AES block and the 1100-byte one exceeds the 1024-byte feeding
  // piece, so both kinds of boundary are crossed.
  const Bytes a = seq(5), b = seq(1100, 40), c = seq(3, 90);
  DataSlice d;
  d.AppendChunk(Chunk(a));
  d.AppendChunk(Chunk(b));
  d.AppendChunk(Chunk(c));
  Bytes joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  joined.insert(joined.end(), c.begin(), c.end());
  auto x = AesEncryptDTWithIV(*k, d, iv), y = AesEncryptWithIV(*k, joined, iv);
  ASSERT_TRUE(x.ok() && y.ok());
  EXPECT_EQ(*x, *y);
  auto z = AesEncryptDT(*k, d);
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(*AesDecrypt(*z, *k), joined);
}

TEST(Aes, DecryptRefusesBadSizesAndPadding) {
  auto k = key32();
  for (size_t n : {0, 1, 16, 18, 32, 34})
    EXPECT_EQ(AesDecrypt(Bytes(n), *k).error().text(), "invalid ciphertext size") << n;
  EXPECT_TRUE(AesDecrypt(Bytes(33), *k).ok());  // pad length 0, one block
  // 20 bytes leave a pad of 12, so the wrong key below would have to yield twelve zero bytes by
  // chance to pass.
  auto body = AesEncrypt(*k, seq(20));
  ASSERT_TRUE(body.ok());
  Bytes bad = *body;
  bad[0] = 16;  // above 15
  EXPECT_EQ(AesDecrypt(bad, *k).error().text(), "invalid padding");
  bad[0] = 255;
  EXPECT_EQ(AesDecrypt(bad, *k).error().text(), "invalid padding");
  Bytes emptyBody = *AesEncrypt(*k, Bytes{});
  emptyBody[0] = 1;  // more pad than decrypted bytes
  EXPECT_EQ(AesDecrypt(emptyBody, *k).error().text(), "invalid padding");
  // The wrong key leaves pad bytes that are not zero.
  auto other = AesNewCipher(seq(32, 2));
  EXPECT_EQ(AesDecrypt(*body, *other).error().text(), "invalid padding");
  // A changed last block changes the pad bytes.
  Bytes flipped = *body;
  flipped.back() ^= 1;
  EXPECT_FALSE(AesDecrypt(flipped, *k).ok());
}

TEST(Aes, FrameHash) {
  EXPECT_EQ(AesCalculateHash(nullptr, seq(20)), 0u);
  auto k = key32();
  Bytes twelve = seq(12), sixteen = twelve;
  sixteen.resize(16, 0);
  EXPECT_EQ(AesCalculateHash(k.get(), twelve), AesCalculateHash(k.get(), sixteen));
  Bytes a = seq(40), b = a;
  // Byte 20 lies past the 16 hashed bytes and must not matter; byte 3 lies within them and must.
  b[20] ^= 0xFF;
  EXPECT_EQ(AesCalculateHash(k.get(), a), AesCalculateHash(k.get(), b));
  b[3] ^= 1;
  EXPECT_NE(AesCalculateHash(k.get(), a), AesCalculateHash(k.get(), b));
}

TEST(Ecies, RoundTripSizesAndTampering) {
  const P256KeyPair kp = GenerateKeyPair("channel ticket");
  const P256KeyPair again = GenerateKeyPair("channel ticket");
  EXPECT_EQ(kp.sk, again.sk);
  EXPECT_EQ(kp.pk, again.pk);
  ASSERT_EQ(kp.pk.size(), 65u);
  EXPECT_NE(kp.sk.front(), 0);
  EXPECT_NE(GenerateKeyPair("other").pk, kp.pk);
  for (size_t m : {0, 1, 100}) {
    Error err;
    const Bytes msg = seq(m);
    const Bytes ct = EncryptWithPublicKey(msg, kp.pk, &err);
    ASSERT_FALSE(err) << err.text();
    // The 92 extra bytes are 64 for the point, 12 for the nonce and 16 for the tag, so the nonce
    // sits at 64 to 75 and the sealed message starts at 76. The offsets damaged below rely on
    // this.
    EXPECT_EQ(ct.size(), m + 92);
    EXPECT_EQ(DecryptWithPrivateKey(ct, kp.sk, &err), msg);
    // For m = 0 a successful result is empty just like a failed one, so only the error tells them
    // apart.
    EXPECT_FALSE(err);
  }
  const Bytes ct = EncryptWithPublicKey(seq(30), kp.pk);
  for (size_t pos = 76; pos < ct.size(); pos += 7) {
    Bytes bad = ct;
    bad[pos] ^= 0x10;
    Error err;
    EXPECT_TRUE(DecryptWithPrivateKey(bad, kp.sk, &err).empty());
    EXPECT_EQ(err.text().rfind("failed to decrypt message: ", 0), 0u) << pos << " " << err.text();
  }
  Bytes nonce = ct;
  nonce[70] ^= 1;
  Error nerr;
  EXPECT_TRUE(DecryptWithPrivateKey(nonce, kp.sk, &nerr).empty());
  EXPECT_EQ(nerr.text().rfind("failed to decrypt message: ", 0), 0u);
  Bytes point = ct;
  point[10] ^= 1;  // the ephemeral point leaves the curve
  Error perr;
  EXPECT_TRUE(DecryptWithPrivateKey(point, kp.sk, &perr).empty());
  EXPECT_EQ(perr.text(), "panic");
  Error serr;
  EXPECT_TRUE(DecryptWithPrivateKey(Bytes(ct.begin(), ct.begin() + 70), kp.sk, &serr).empty());
  EXPECT_EQ(serr.text(), "ciphertext too short");
  Error kerr;
  EXPECT_TRUE(DecryptWithPrivateKey(ct, Bytes{}, &kerr).empty());
  EXPECT_EQ(kerr.text(), "invalid private key");
  EXPECT_TRUE(DecryptWithPrivateKey(ct, Bytes{}).empty());  // no error slot
  Error pkerr;
  Bytes badPk = kp.pk;
  // Byte 64 is the last of the Y coordinate, so the point no longer lies on the curve.
  badPk[64] ^= 1;
  EXPECT_TRUE(EncryptWithPublicKey(seq(3), badPk, &pkerr).empty());
  EXPECT_EQ(pkerr.text(), "invalid public key");
  // Another key does not open it.
  Error oerr;
  EXPECT_TRUE(DecryptWithPrivateKey(ct, GenerateKeyPair("other").sk, &oerr).empty());
  EXPECT_TRUE(oerr);
}

TEST(Random, NumbersAndTexts) {
  for (int i = 0; i < 100; ++i) {
    auto r = GetRandomNumber(62);
    ASSERT_TRUE(r.ok());
    EXPECT_LT(*r, 62u);
  }
  EXPECT_TRUE(GetRandomNumber(0).error());
  auto t = GenRandom32bytes();
  ASSERT_TRUE(t.ok());
  const std::string alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (uint8_t c : *t) EXPECT_NE(alphabet.find(static_cast<char>(c)), std::string::npos);
  EXPECT_NE(*t, *GenRandom32bytes());
}

}  // namespace
}  // namespace qc::network::peerxnet::krypto
