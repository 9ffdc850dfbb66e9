/*
 * Joins the key generation, signing and verification contexts into three one-shot calls with fixed
 * sizes. A signature is laid out as 2 length bytes, a 40-byte nonce and up to 1288 body bytes, and
 * Sign and Verify must agree on those offsets. Key generation and signing each take a 48-byte seed
 * that is wiped on return, whichever path is taken.
 */
#include "crypto/falcon/falcon.h"

#include <string>

#include "crypto/bigint.h"
#include "crypto/falcon/wipe.h"
#include "crypto/falcon/keygen.h"
#include "crypto/falcon/sign.h"
#include "crypto/falcon/vrfy.h"

namespace qc::crypto::falcon {

namespace {


// The destructor does the wiping, so early error returns clear the seed too.
struct Seed {
  uint8_t b[SeedSize] = {};
  ~Seed() { wipe(b, sizeof b); }
};

rand::IReader& pick(rand::IReader* r) { return r ? *r : rand::Reader(); }

}  // namespace

Result<KeyPair> GenerateKey(rand::IReader* rd, std::optional<std::span<const uint8_t>> rseed) {
  rand::IReader& reader = pick(rd);
  auto fk = falcon_keygen_new(10, 0);
  if (!fk) return Error::Text("Master key generation failed @falcon_keygen_new().");
  Seed seed;
  // A seed that is too short is ignored without an error and the reader is used instead. Bytes
  // past the first 48 have no effect.
  if (rseed && rseed->size() >= SeedSize) {
    std::copy(rseed->begin(), rseed->begin() + SeedSize, seed.b);
  } else if (Error err = rand::ReadFull(reader, seed.b); err) {
    return err;
  }
  falcon_keygen_set_seed(fk.get(), seed.b, SeedSize, 1);
  KeyPair kp;
  kp.pk.assign(PublicKeySize, 0);
  kp.sk.assign(SecretKeySize, 0);
  size_t sk_len = SecretKeySize, pk_len = PublicKeySize;
  if (!falcon_keygen_make(fk.get(), 0, kp.sk.data(), &sk_len, kp.pk.data(), &pk_len) || sk_len != SecretKeySize ||
      pk_len != PublicKeySize) {
    // A failed run may have left part of a secret key in the buffer, so it is cleared before
    // release.
    wipe(kp.sk.data(), kp.sk.size());
    return Error::Text("Master key generation failed @falcon_keygen_make().");
  }
  return kp;
}

Result<std::vector<uint8_t>> Sign(rand::IReader* rd, std::span<const uint8_t> sk, std::span<const uint8_t> m) {
  if (sk.size() != SecretKeySize) {
    return Error::Text("falcon: bad secret key length: " + std::to_string(sk.size()));
  }
  rand::IReader& reader = pick(rd);
  auto fs = falcon_sign_new();
  if (!fs) return Error::Text("Master key signing failed @falcon_sign_new().");
  Seed seed;
  if (Error err = rand::ReadFull(reader, seed.b); err) return err;
  falcon_sign_set_seed(fs.get(), seed.b, SeedSize, 1);
  if (!falcon_sign_set_private_key(fs.get(), sk.data(), SecretKeySize)) {
    return Error::Text("Master key signing failed @falcon_sign_set_private_key().");
  }
  // Zero-filled at full size, so whatever the body does not use is already the padding.
  std::vector<uint8_t> sig(SignatureSize, 0);
  if (!falcon_sign_start(fs.get(), sig.data() + 2)) {
    return Error::Text("Master key signing failed @falcon_sign_start().");
  }
  falcon_sign_update(fs.get(), m.data(), m.size());
  size_t len = falcon_sign_generate(fs.get(), sig.data() + 2 + NonceSize, MaxBodySize, 1);
  if (len == 0) return Error::Text("Master key signing failed @falcon_sign_generate().");
  // The length is known only after the body is made, so it is filled in last. A length of 1280 is
  // stored as 0x05, 0x00.
  sig[0] = static_cast<uint8_t>(len >> 8);
  sig[1] = static_cast<uint8_t>(len);
  return sig;
}

bool Verify(std::span<const uint8_t> pk, std::span<const uint8_t> m, std::span<const uint8_t> sm) {
  if (pk.size() < PublicKeySize) return false;
  falcon_vrfy fv;
  falcon_vrfy_init(&fv);
  if (!falcon_vrfy_set_public_key(&fv, pk.data(), PublicKeySize)) return false;
  if (sm.size() < 2 + NonceSize) return false;
  size_t L = (static_cast<size_t>(sm[0]) << 8) | sm[1];
  // The size test above must come first: it keeps this unsigned subtraction from wrapping. A
  // 1330-byte signature allows L up to 1288, and bytes after the body are ignored.
  if (L > sm.size() - 2 - NonceSize) return false;
  falcon_vrfy_start(&fv, sm.data() + 2, NonceSize);
  falcon_vrfy_update(&fv, m.data(), m.size());
  return falcon_vrfy_verify(&fv, sm.data() + 2 + NonceSize, L) == 1;
}

}  // namespace qc::crypto::falcon
