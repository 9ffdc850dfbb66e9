/*
 * Seals a node secret key into a JSON record under a password and opens it again. Writing derives
 * an AES-256 key from the password and a random salt with scrypt, encrypts the secret key with
 * AES-GCM and stores salt, nonce and ciphertext next to the public values. Reading checks form and
 * version first, derives the same key from the stored salt, decrypts, and then compares secret and
 * public key. Both directions share deriveKey and the constants below, and derived keys and
 * plaintext are wiped as soon as they are used.
 */
#include "types/keystore/keystore.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <secp256k1.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>

#include "crypto/bigint.h"
#include "crypto/rand/rand.h"
#include "crypto/secp256k1/secp256k1.h"
#include "types/core/addresscodec.h"
#include "util/cerrors/cerrors.h"

namespace qc::types::keystore {
namespace {

// These costs are not stored in the record, so changing one makes existing records impossible to
// open unless the version handling changes with it.
constexpr uint64_t kScryptN = 32768;
constexpr uint32_t kScryptR = 8, kScryptP = 1;
// 32 bytes is the key size of AES-256. The salt length applies to writing only; a reader takes
// whatever length the record holds, while the nonce must be exactly 12 bytes.
constexpr size_t kKeyLen = 32, kSaltLen = 8, kNonceLen = 12, kTagLen = 16;

// One error for a short input, a wrong password and altered data, as the tag check cannot tell the
// last two apart.
const Error& errAuth() {
  static const Error e = Error::Text("cipher: message authentication failed");
  return e;
}
const Error& errPanic() {
  static const Error e = Error::Text("panic");
  return e;
}

void wipe(Bytes& b) { crypto::Wipe(b); }

Error publicFromText(std::string_view text, FlexPublicKey& out) {
  return out.DecodeFromString(types::StripQuotes(text));
}

Result<Bytes> deriveKey(ByteView password, ByteView salt) {
  Bytes key(kKeyLen);
  // scrypt needs about 128 * N * r bytes, here 128 * 32768 * 8 = 32 MiB plus a little. OpenSSL's
  // default limit of 32 MiB is just too small, so 64 MiB is passed; doubling N would go past that
  // as well.
  if (EVP_PBE_scrypt(reinterpret_cast<const char*>(password.data()), password.size(), salt.data(), salt.size(),
                     kScryptN, kScryptR, kScryptP, 64ull << 20, key.data(), key.size()) != 1)
    return Error::Text("scrypt: key derivation failed");
  return key;
}

// Whether the secret key belongs to the public key, where the algorithm lets
// the public key be recomputed (Ed25519, the Ed25519 half of the hybrid,
// EC-Schnorr); the algorithms must agree in every case.
bool keysMatch(const FlexSecretKey& sk, const FlexPublicKey& pk) {
  if (sk.alg != pk.alg) return false;
  // The secret key is a 32-byte seed followed by its 32-byte public key. The public key is made
  // anew from the seed and must equal both the given one and the copy inside the secret key.
  auto ed25519 = [](const uint8_t* seedAndPk, const uint8_t* pub) {
    std::array<uint8_t, 32> p;
    std::array<uint8_t, 64> s;
    crypto_sign_seed_keypair(p.data(), s.data(), seedAndPk);
    sodium_memzero(s.data(), s.size());
    return sodium_memcmp(p.data(), pub, 32) == 0 && sodium_memcmp(p.data(), seedAndPk + 32, 32) == 0;
  };
  switch (sk.alg) {
    case types::KeyAlgorithm_Ed25519:
      return sk.v.size() == 64 && pk.v.size() == 32 && ed25519(sk.v.data(), pk.v.data());
    // The Ed25519 half lies at the end of both keys: 8193 + 64 = 8257 and 1793 + 32 = 1825. The
    // sizes are tested first, so the offsets stay inside the buffers.
    case types::KeyAlgorithm_FalconEd25519:
      return sk.v.size() == 8257 && pk.v.size() == 1825 && ed25519(sk.v.data() + 8193, pk.v.data() + 1793);
    case types::KeyAlgorithm_EcSchnorr: {
      if (sk.v.size() != 32 || pk.v.size() != 33) return false;
      auto ctx = crypto::secp256k1::Context();
      secp256k1_pubkey p;
      // Fails for a secret that is zero or not below the curve order; such a key matches nothing.
      if (!secp256k1_ec_pubkey_create(ctx, &p, sk.v.data())) return false;
      std::array<uint8_t, 33> c;
      size_t len = c.size();
      secp256k1_ec_pubkey_serialize(ctx, c.data(), &len, &p, SECP256K1_EC_COMPRESSED);
      return std::equal(c.begin(), c.end(), pk.v.begin());
    }
    default:
      return true;
  }
}

// A missing or null member gives an empty text and is no error; a member of another type clears
// `ok`. As `ok` is never set back to true, a caller can make many lookups and test it once.
std::string jsonString(const nlohmann::json& j, const char* key, bool& ok) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    ok = false;
    return std::string();
  }
  return it->get<std::string>();
}

}  // namespace

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The result is the ciphertext, as long as the plaintext, with the 16-byte tag behind it: 65 bytes
// in, 81 out.
Result<Bytes> SealAESGCM(ByteView key, ByteView nonce, ByteView plain, ByteView aad) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(plain.size() + kTagLen);
  int n = 0, fin = 0, an = 0;
  // The order matters: the cipher is chosen, then the nonce length set, and only then are key and
  // nonce loaded, since that call reads as many nonce bytes as were set. The additional data goes
  // in before the plaintext, and the tag exists only after the final step. The chain stops at the
  // first failure, so a key of the wrong size is never read.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            key.size() == kKeyLen && EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &an, aad.data(), static_cast<int>(aad.size())) == 1) &&
            (plain.empty() || EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1) &&
            EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, out.data() + plain.size()) == 1;
  if (!ok) return Error::Text("cipher: encryption failed");
  return out;
}

Result<Bytes> OpenAESGCM(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  // Without this test the subtraction below would wrap to a huge length. Exactly 16 bytes are
  // allowed and stand for an empty plaintext.
  if (sealed.size() < kTagLen) return errAuth();
  size_t len = sealed.size() - kTagLen;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(len);
  Bytes tag(sealed.begin() + static_cast<ptrdiff_t>(len), sealed.end());
  int n = 0, fin = 0, an = 0;
  // The steps mirror SealAESGCM, but the tag must be set before the final step, because that is
  // where it is compared.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            key.size() == kKeyLen && EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &an, aad.data(), static_cast<int>(aad.size())) == 1) &&
            (len == 0 || EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data(), static_cast<int>(len)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &fin) == 1;
  if (!ok) {
    // The decrypted bytes are already in `out` before the tag is compared, so they are wiped and
    // do not reach the caller.
    wipe(out);
    return errAuth();
  }
  return out;
}


Result<std::string> CreateNormalKeystore(const types::Address& addr, ByteView password, const FlexSecretKey* nsk,
                                         const FlexPublicKey* npk, const FlexPublicKey* mpk,
                                         const FlexSignature* keySign) {
  // The public key is required, as its algorithm names the record. This and the name lookup come
  // before the costly key derivation.
  if (!npk) return util::cerrors::New(util::cerrors::E_InvalidKeyAlgorithm);
  auto name = types::GetKeyAlgorithmName(npk->alg);
  if (!name.ok()) return name.error();
  // Both are drawn anew for each record, so the same key and password give a different record
  // every time. GCM must not see one nonce twice under the same key.
  Bytes salt(kSaltLen), nonce(kNonceLen);
  if (Error err = crypto::rand::ReadFull(crypto::rand::Reader(), salt)) return err;
  auto key = deriveKey(password, salt);
  if (!key.ok()) return key.error();
  if (Error err = crypto::rand::ReadFull(crypto::rand::Reader(), nonce)) return err;
  // A null secret key seals an empty plaintext, which leaves just the tag as ciphertext.
  Bytes plain = nsk ? nsk->ToBytes() : Bytes();
  auto sealed = SealAESGCM(*key, nonce, plain, {});
  // Wiped before the result is looked at, so a failed encryption leaves neither behind.
  wipe(plain);
  wipe(*key);
  if (!sealed.ok()) return sealed.error();
  std::string mtext, stext;
  if (mpk && keySign) {
    mtext = mpk->EncodeToString();
    stext = keySign->EncodeToString();
  }
  // Put together by hand, which fixes the member order and the tabs. Values go in unescaped, so a
  // new member must not hold quotes, backslashes or control characters.
  std::string out;
  out += "{\n";
  out += "\t\"Version\": " + std::to_string(KeystoreVersion) + ",\n";
  out += "\t\"Address\": \"" + types::EncodeAddress(addr) + "\",\n";
  out += "\t\"NKeyAlgorithm\": \"" + *name + "\",\n";
  out += "\t\"Cipherparams\": \"" + types::EncodeBase64(nonce) + "\",\n";
  out += "\t\"CiphertextN\": \"" + types::EncodeBase64(*sealed) + "\",\n";
  out += "\t\"Npublickey\": \"" + npk->EncodeToString() + "\",\n";
  out += "\t\"Salt\": \"" + types::EncodeBase64(salt) + "\",\n";
  out += "\t\"KeyBind\": {\n";
  out += "\t\t\"Mpublickey\": \"" + mtext + "\",\n";
  out += "\t\t\"KeySign\": \"" + stext + "\"\n";
  out += "\t}\n";
  out += "}";
  return out;
}

Result<AccountInfo> DecryptNormalKeystore(std::string_view password, std::string_view record) {
  // The last argument turns exceptions off; bad JSON comes back as a discarded value instead.
  nlohmann::json j = nlohmann::json::parse(record.begin(), record.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::Text("invalid key file JSON");
  long long version = 0;
  // A missing or null version counts as 0 and goes through the same comparison. A text or a number
  // with a fraction part is a form error.
  if (auto it = j.find("Version"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Error::Text("invalid key file JSON");
    version = it->get<long long>();
  }
  if (version > KeystoreVersion) return Error::Text("too high keystore version");
  if (version < KeystoreVersion) return Error::Text("too low keystore version");
  bool ok = true;
  std::string addrText = jsonString(j, "Address", ok), nonceText = jsonString(j, "Cipherparams", ok),
              cipherText = jsonString(j, "CiphertextN", ok), npkText = jsonString(j, "Npublickey", ok),
              saltText = jsonString(j, "Salt", ok), mpkText, signText;
  if (auto it = j.find("KeyBind"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Error::Text("invalid key file JSON");
    mpkText = jsonString(*it, "Mpublickey", ok);
    signText = jsonString(*it, "KeySign", ok);
  }
  if (!ok) return Error::Text("invalid key file JSON");

  AccountInfo info;
  if (Error err = types::DecodeAddress(addrText, info.Addr)) return err;
  auto nonce = types::BytesFromBase64(nonceText);
  if (!nonce.ok()) return nonce.error();
  auto salt = types::BytesFromBase64(saltText);
  if (!salt.ok()) return salt.error();
  // OpenAESGCM would take the nonce length as it comes, so the length is tested here, before the
  // password is worked on.
  if (nonce->size() != kNonceLen) return errPanic();
  auto sealed = types::BytesFromBase64(cipherText);
  if (!sealed.ok()) return sealed.error();

  // A copy of the password for the byte-based derivation, wiped right after it.
  Bytes pw(password.begin(), password.end());
  auto key = deriveKey(pw, *salt);
  wipe(pw);
  if (!key.ok()) return key.error();
  auto plain = OpenAESGCM(*key, *nonce, *sealed, {});
  wipe(*key);
  if (!plain.ok()) return plain.error();
  auto nsk = types::FlexSecretKeyFromBytes(*plain);
  wipe(*plain);
  if (!nsk.ok()) return nsk.error();
  info.Nsk = std::move(*nsk);
  // From here on `info` holds the secret key, so each failing path wipes it before returning.
  if (Error e = publicFromText(npkText, info.Npk)) {
    info.Nsk.Wipe();
    return e;
  }
  // The bind is optional: with either text empty, which is what CreateNormalKeystore writes for an
  // account without one, it stays blank.
  if (!mpkText.empty() && !signText.empty()) {
    Error e = publicFromText(mpkText, info.KeyBind.Mpkey);
    if (!e) e = info.KeyBind.Sign.DecodeFromString(signText);
    if (e) {
      info.Nsk.Wipe();
      return e;
    }
  }
  // The public key stands in the record in plain text, outside what the tag covers, so only this
  // comparison shows that it belongs to the decrypted secret key.
  if (!keysMatch(info.Nsk, info.Npk)) {
    info.Nsk.Wipe();
    return Error::Text("node secret key does not match the node public key");
  }
  return info;
}

}  // namespace qc::types::keystore
