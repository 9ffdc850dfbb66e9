/*
 * Encrypts with AES-CBC under a shared key and with P-256 plus AES-GCM to a public key, and makes
 * random text and numbers. The CBC functions share encryptBody and AesDecrypt, which agree on one
 * body: pad length, IV, ciphertext. The public key functions share gcmKeyOf, so both ends hash the
 * same point into the same key. Keys derived along the way are wiped, and failures come back as
 * errors, or as empty bytes with an optional error.
 */
#include "network/peerxnet/krypto/krypto.h"

#include <openssl/evp.h>

#include <cstring>

#include "crypto/bigint.h"
#include "crypto/hashes.h"
#include "crypto/p256/p256.h"
#include "crypto/rand/rand.h"
#include "network/netsub/prober/utils/utils.h"
#include "types/core/digest.h"
#include "crypto/grand/grand.h"

namespace qc::network::peerxnet::krypto {

namespace {

namespace pxlog = qc::network::netsub::prober::utils;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The default stands for 32-byte keys; AesNewCipher lets no lengths through but 16, 24 and 32.
const EVP_CIPHER* cbcOf(size_t keyLen) {
  switch (keyLen) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    default: return EVP_aes_256_cbc();
  }
}
const EVP_CIPHER* ecbOf(size_t keyLen) {
  switch (keyLen) {
    case 16: return EVP_aes_128_ecb();
    case 24: return EVP_aes_192_ecb();
    default: return EVP_aes_256_ecb();
  }
}

// A context of the cipher's key, without padding.
CtxPtr newCtx(const AesCipher& b, const EVP_CIPHER* c, const uint8_t* iv, bool encrypt) {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  if (EVP_CipherInit_ex(ctx.get(), c, nullptr, b.key(), iv, encrypt ? 1 : 0) != 1) return nullptr;
  // OpenSSL would otherwise add and strip padding of its own, and the sizes worked out here would
  // no longer fit.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  return ctx;
}

Error errCipher() { return Error::Text("aes cipher failure"); }

// Zero bytes needed to fill the last block: 5 gives 11, while 0 and 16 give 0.
size_t padOf(size_t n) { return n % 16 == 0 ? 0 : 16 - n % 16; }

// Runs `feed` (which gives the plaintext pieces to `put`) through one CBC
// encryptor into a buffer laid out as the CBC body.
template <class Feed>
Result<Bytes> encryptBody(const AesCipher& b, size_t n, ByteView iv, Feed&& feed) {
  const size_t p = padOf(n);
  // Byte 0 is the pad length, bytes 1 to 16 the IV, and the ciphertext follows. For n = 20 the pad
  // is 12 and the body has 17 + 32 = 49 bytes.
  Bytes out(17 + n + p);
  out[0] = static_cast<uint8_t>(p);
  std::memcpy(out.data() + 1, iv.data(), 16);
  CtxPtr ctx = newCtx(b, cbcOf(b.KeySize()), iv.data(), true);
  if (!ctx) return errCipher();
  uint8_t* dst = out.data() + 17;
  bool ok = true;
  // The context holds incomplete blocks back, so pieces may have any size and len may differ from
  // the piece's. After a failure further pieces are ignored.
  auto put = [&](ByteView piece) {
    if (!ok || piece.empty()) return;
    int len = 0;
    ok = EVP_EncryptUpdate(ctx.get(), dst, &len, piece.data(), static_cast<int>(piece.size())) == 1;
    dst += len;
  };
  feed(put);
  static constexpr uint8_t zeros[16] = {};
  // Must follow the plaintext: with padding switched off, the final call fails unless whole blocks
  // were fed.
  put(ByteView(zeros, p));
  int len = 0;
  if (!ok || EVP_EncryptFinal_ex(ctx.get(), dst, &len) != 1) return errCipher();
  dst += len;
  // Catches a feed that gave fewer bytes than the announced n, which would leave unwritten bytes
  // at the end.
  if (dst != out.data() + out.size()) return errCipher();
  return out;
}

Result<std::array<uint8_t, 16>> newIV() {
  std::array<uint8_t, 16> iv{};
  if (Error err = crypto::rand::ReadFull(qc::crypto::grand::GetReader(), iv)) {
    pxlog::PrintError("AES IV: %v\n", err);
    return err;
  }
  return iv;
}

// Drops leading zeros: 00 00 05 becomes 05, and an all-zero value becomes empty.
Bytes minimal(std::span<const uint8_t> v) {
  size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  return Bytes(v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
}

// Both ends must drop leading zeros alike. When a coordinate starts with a zero byte, hashing the
// full 32 bytes would give another key and the message would not open.
std::array<uint8_t, 32> gcmKeyOf(const crypto::p256::Point& s) {
  const Bytes x = minimal(s.X), y = minimal(s.Y);
  return crypto::Sha256({x, y});
}

void setErr(Error* perr, Error e) {
  if (perr) *perr = std::move(e);
}

}  // namespace

AesCipher::AesCipher(ByteView key) : keyLen_(key.size()) { std::memcpy(key_.data(), key.data(), std::min<size_t>(32, key.size())); }
// Runs when the last holder of the shared cipher lets go, so the key does not stay in freed
// memory.
AesCipher::~AesCipher() { crypto::Wipe(key_); }

// Any other key length gives null, which a caller has to check before it dereferences the cipher.
Cipher AesNewCipher(ByteView key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) return nullptr;
  return std::make_shared<const AesCipher>(key);
}

Result<Bytes> AesEncryptWithIV(const AesCipher& b, ByteView plaintext, ByteView iv16) {
  if (iv16.size() != 16) return Error::Text("invalid IV size");
  return encryptBody(b, plaintext.size(), iv16, [&](auto& put) { put(plaintext); });
}

Result<Bytes> AesEncryptDTWithIV(const AesCipher& b, const netsub::datatrain::DataSlice& plaintext, ByteView iv16) {
  if (iv16.size() != 16) return Error::Text("invalid IV size");
  // The pieces of 1024 bytes run through one context, so the body equals that of AesEncryptWithIV
  // for the same bytes and IV.
  return encryptBody(b, static_cast<size_t>(plaintext.Len()), iv16, [&](auto& put) {
    netsub::datatrain::DataSliceReader r = plaintext.NewReader();
    while (r.Len() > 0) put(r.Next(1024));
  });
}

Result<Bytes> AesEncrypt(const AesCipher& b, ByteView plaintext) {
  auto iv = newIV();
  if (!iv.ok()) return iv.error();
  return AesEncryptWithIV(b, plaintext, *iv);
}

Result<Bytes> AesEncryptDT(const AesCipher& b, const netsub::datatrain::DataSlice& plaintext) {
  auto iv = newIV();
  if (!iv.ok()) return iv.error();
  return AesEncryptDTWithIV(b, plaintext, *iv);
}

Result<Bytes> AesDecrypt(ByteView co, const AesCipher& b) {
  // Accepts 17 bytes (an empty plaintext), 33, 49 and so on; 34 is refused because it holds no
  // whole number of blocks.
  if (co.size() < 17 || (co.size() - 1) % 16 != 0) return Error::Text("invalid ciphertext size");
  const size_t p = co[0];
  const size_t n = co.size() - 17;
  // The pad length is 0 to 15 and never more than what was decrypted.
  if (p > 15 || p > n) return Error::Text("invalid padding");
  CtxPtr ctx = newCtx(b, cbcOf(b.KeySize()), co.data() + 1, false);
  if (!ctx) return errCipher();
  Bytes out(n);
  int len = 0, fin = 0;
  if (n > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, co.data() + 17, static_cast<int>(n)) != 1)
    return errCipher();
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1 || static_cast<size_t>(len + fin) != n)
    return errCipher();
  // The added bytes are zeros by construction: anything else is a body that
  // was not made with this key (or was changed on the way).
  uint8_t acc = 0;
  // With n = 32 and p = 12 this looks at bytes 20 to 31, the added ones. They are gathered without
  // stopping early and cut off afterwards.
  for (size_t i = n - p; i < n; ++i) acc |= out[i];
  if (acc != 0) return Error::Text("invalid padding");
  out.resize(n - p);
  return out;
}

// Encrypts one block, the first 16 bytes filled up with zeros, and reads the first four bytes of
// the result as a big-endian number. Later bytes have no influence. A null cipher or a failure
// gives 0.
uint32_t AesCalculateHash(const AesCipher* b, ByteView plaintext) {
  if (!b) return 0;
  uint8_t block[16] = {};
  std::memcpy(block, plaintext.data(), std::min<size_t>(16, plaintext.size()));
  CtxPtr ctx = newCtx(*b, ecbOf(b->KeySize()), nullptr, true);
  uint8_t out[32];
  int len = 0;
  if (!ctx || EVP_EncryptUpdate(ctx.get(), out, &len, block, 16) != 1 || len != 16) return 0;
  return (uint32_t{out[0]} << 24) | (uint32_t{out[1]} << 16) | (uint32_t{out[2]} << 8) | uint32_t{out[3]};
}

// The same seed always gives the same pair. The private key is stored without leading zeros, so it
// can be shorter than 32 bytes.
P256KeyPair GenerateKeyPair(std::string_view seed) {
  const types::Digest d = types::GetDigest(ByteView(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()));
  Bytes scalar = crypto::p256::ReduceModOrder(d);
  auto pk = crypto::p256::PublicKeyOf(scalar);
  if (!pk.ok()) return {};
  P256KeyPair kp{minimal(scalar), std::move(*pk)};
  crypto::Wipe(scalar);
  return kp;
}

Bytes EncryptWithPublicKey(ByteView message, ByteView pubByte, Error* perr) {
  if (!crypto::p256::IsValidPublicKey(pubByte)) {
    pxlog::PrintError("Error unmarshaling the public key\n");
    setErr(perr, Error::Text("invalid public key"));
    return {};
  }
  auto eph = crypto::p256::GenerateKey();
  if (!eph.ok()) {
    setErr(perr, eph.error());
    return {};
  }
  auto s = crypto::p256::SharedPoint(eph->sk, pubByte);
  // Wiped before the result is looked at, so the error path is covered too.
  crypto::Wipe(eph->sk);
  if (!s.ok()) {
    setErr(perr, s.error());
    return {};
  }
  std::array<uint8_t, 32> key = gcmKeyOf(*s);
  // Layout: 64 bytes of ephemeral X and Y, 12 of nonce, the ciphertext, 16 of tag. A 3-byte
  // message gives 95 bytes. The copy below skips the key's leading format byte.
  Bytes out(64 + 12 + message.size() + 16);
  std::memcpy(out.data(), eph->pk.data() + 1, 64);
  if (Error err = crypto::rand::ReadFull(crypto::rand::Reader(), std::span<uint8_t>(out.data() + 64, 12))) {
    crypto::Wipe(key);
    setErr(perr, err);
    return {};
  }
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  // The nonce length is set before key and nonce go in, and the tag can be read only after the
  // final call.
  const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
                  EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out.data() + 64) == 1 &&
                  EVP_EncryptUpdate(ctx.get(), out.data() + 76, &len, message.data(), static_cast<int>(message.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx.get(), out.data() + 76 + len, &fin) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 76 + message.size()) == 1;
  crypto::Wipe(key);
  if (!ok) {
    setErr(perr, Error::Text("cipher setup failed"));
    return {};
  }
  return out;
}

Bytes DecryptWithPrivateKey(ByteView ciphertext, ByteView privBytes, Error* perr) {
  // 76 covers the point and the nonce. From 76 to 91 bytes the tag cannot be complete, which is
  // caught further down.
  if (ciphertext.size() < 76) {
    setErr(perr, Error::Text("ciphertext too short"));
    return {};
  }
  auto s = crypto::p256::SharedPointXY(privBytes, ciphertext.subspan(0, 32), ciphertext.subspan(32, 32));
  if (!s.ok()) {
    // A scalar outside the group is the caller's key; a point off the curve
    // comes from outside and is refused before any arithmetic uses it.
    setErr(perr, Error::Text(s.error().text() == "invalid private key" ? "invalid private key" : "panic"));
    return {};
  }
  std::array<uint8_t, 32> key = gcmKeyOf(*s);
  const ByteView sealed = ciphertext.subspan(76);
  if (sealed.size() < 16) {
    crypto::Wipe(key);
    setErr(perr, Error::Text("failed to decrypt message: cipher: message authentication failed"));
    return {};
  }
  const size_t m = sealed.size() - 16;
  Bytes out(m);
  uint8_t tag[16];
  std::memcpy(tag, sealed.data() + m, 16);
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0, fin = 0;
  const bool setup = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                     EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
                     EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), ciphertext.data() + 64) == 1;
  crypto::Wipe(key);
  if (!setup) {
    setErr(perr, Error::Text("cipher setup failed"));
    return {};
  }
  // The tag is checked by the final call, so it must be set before that. Until then out holds
  // unverified text, which is wiped if the check fails.
  const bool opened = EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(m)) == 1 &&
                      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
                      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) == 1;
  if (!opened) {
    crypto::Wipe(out);
    setErr(perr, Error::Text("failed to decrypt message: cipher: message authentication failed"));
    return {};
  }
  return out;
}

Result<uint32_t> GetRandomNumber(uint32_t s) {
  // Zero would mean a division by zero below.
  if (s == 0) return Error::Text("bound must be positive");
  uint8_t b[4];
  if (Error err = crypto::rand::ReadFull(qc::crypto::grand::GetReader(), b)) return err;
  const uint32_t v = uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
  return v % s;
}

Result<std::array<uint8_t, 32>> GenRandom32bytes() {
  static constexpr char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::array<uint8_t, 32> out{};
  for (auto& c : out) {
    // 62 is the number of characters without the closing zero byte, so the result is 32 printable
    // characters and not raw bytes.
    auto r = GetRandomNumber(62);
    if (!r.ok()) return r.error();
    c = static_cast<uint8_t>(alphabet[*r]);
  }
  return out;
}

}  // namespace qc::network::peerxnet::krypto
