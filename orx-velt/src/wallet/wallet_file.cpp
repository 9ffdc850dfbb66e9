/*
 * Keeps the private key on disk as a JSON object of three base64 fields. Saving stretches the
 * password with Argon2id, seals the key text with AES-256-GCM and replaces the file atomically;
 * loading retraces those steps and rebuilds the signer. Both directions share one derivation and
 * one cipher routine, and their parameters are not stored in the file, so changing them makes
 * existing wallets unreadable. GCM cannot tell a wrong password from altered data, so both give
 * the same error.
 */
#include "wallet/wallet_file.h"

#include <argon2.h>
#include <openssl/evp.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "platform/fsutil.h"
#include "platform/random.h"

namespace velt::wallet {

namespace fs = std::filesystem;

// Asking for the path creates the data directory when it is missing, even for a mere existence
// check. A directory that is already there is no error.
Res<fs::path> wallet_file_path(lib::Shell& shell) {
  auto d = shell.app_data_dir();
  if (!d) return fail(d.error());
  std::error_code ec;
  fs::create_directories(*d, ec);
  if (ec) return fail(platform::os_error_text(ec));
  return *d / kWalletFileName;
}

std::string base64_encode(const uint8_t* p, size_t n) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Three bytes become four 6-bit digits; absent bytes count as zero and show as '='. The single
  // byte 0xFF gives v = 0xFF0000, digits 63 and 48, so "/w==".
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(p[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += i + 1 < n ? a[(v >> 6) & 63] : '=';
    out += i + 2 < n ? a[v & 63] : '=';
  }
  return out;
}

// Accepts exactly one spelling for each byte string. Padding is recognised only in the last group;
// elsewhere '=' is an invalid character. Empty text decodes to no bytes.
Res<std::vector<uint8_t>> base64_decode(const std::string& s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (s.size() % 4 != 0) return fail("invalid base64 length");
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int pad = 0;
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    int v[4];
    for (int k = 0; k < 4 - pad; ++k) {
      v[k] = val(s[i + k]);
      if (v[k] < 0) return fail("invalid base64 character");
    }
    for (int k = 4 - pad; k < 4; ++k) v[k] = 0;
    uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Bits that padding throws away must be zero. "/x==" would give 0xFF just like "/w==", but x
    // is 49 and 49 & 15 is 1, so it is refused.
    if (pad == 2 && (v[1] & 15)) return fail("non-canonical base64");
    if (pad == 1 && (v[2] & 3)) return fail("non-canonical base64");
    out.push_back(static_cast<uint8_t>(w >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(w >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(w));
  }
  return out;
}

Res<Bytes32> derive_wallet_key(const std::string& password, const std::vector<uint8_t>& salt) {
  if (salt.size() < ARGON2_MIN_SALT_LENGTH) return fail("salt is too short");
  Bytes32 key;
  // Two passes over 19456 KiB with one lane.
  int rc = argon2id_hash_raw(2, 19456, 1, password.data(), password.size(), salt.data(), salt.size(), key.data(),
                             key.size());
  if (rc != ARGON2_OK) return fail(argon2_error_message(rc));
  return key;
}

namespace {

// The sealed form is the ciphertext followed by a 16-byte tag, so a 66-character key text becomes
// 82 bytes. For decryption the input must hold at least 16 bytes, or the subtraction below wraps;
// the loader checks this first.
Res<std::string> aes_gcm(bool enc, const Bytes32& key, const std::vector<uint8_t>& nonce, const std::string& in) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::string out;
  // The cipher is set without a key first, because the nonce length has to be known before key and
  // nonce are loaded.
  bool ok = c && EVP_CipherInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
            EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), nonce.data(), enc ? 1 : 0) == 1;
  if (ok) {
    size_t body = enc ? in.size() : in.size() - 16;
    out.resize(body + 16);
    int len = 0, fin = 0;
    ok = EVP_CipherUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(body)) == 1;
    // Decryption needs the tag before the final call, which compares it; encryption can read it
    // only afterwards.
    if (ok && !enc)
      ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(in.data() + body)) == 1;
    if (ok) ok = EVP_CipherFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
    if (ok && enc) ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + body) == 1;
    out.resize(enc ? body + 16 : body);
  }
  if (c) EVP_CIPHER_CTX_free(c);
  if (!ok) {
    // After a failed tag check the buffer may hold unauthenticated plaintext, so it is overwritten
    // and not returned.
    wipe(out.data(), out.size());
    return fail(enc ? "aead::Error" : kIncorrectPassword);
  }
  return out;
}

}  // namespace

Status save_encrypted_wallet(lib::Shell& shell, const std::string& secret, const std::string& password,
                             bool keep_previous, fs::path* kept) {
  if (kept) kept->clear();
  // Fresh for every save: GCM must not see the same nonce twice under one key.
  std::vector<uint8_t> salt(32), nonce(12);
  if (auto st = platform::secure_random(salt.data(), salt.size()); !st) return st;
  auto key = derive_wallet_key(password, salt);
  if (!key) return fail(key.error());
  if (auto st = platform::secure_random(nonce.data(), nonce.size()); !st) return st;
  auto ct = aes_gcm(true, *key, nonce, secret);
  wipe(key->data(), key->size());
  if (!ct) return fail(ct.error());
  // The base64 alphabet needs no JSON escaping, so the text can be joined by hand.
  std::string text = "{\"salt\":\"" + base64_encode(salt.data(), salt.size()) + "\",\"nonce\":\"" +
                     base64_encode(nonce.data(), nonce.size()) + "\",\"ciphertext\":\"" +
                     base64_encode(reinterpret_cast<const uint8_t*>(ct->data()), ct->size()) + "\"}";
  auto path = wallet_file_path(shell);
  if (!path) return fail(path.error());
  std::error_code ec;
  if (keep_previous && fs::exists(*path, ec)) {
    auto old = platform::read_file(*path);
    if (old && !old->empty()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
      fs::path bak = path->parent_path() / ("wallet-encrypted." + std::to_string(ms) + ".bak.json");
      // The backup is written before the wallet is replaced; if it fails, the save stops with the
      // old file still in place.
      if (auto st = platform::write_file_atomic(bak, *old, 0600); !st) return st;
      if (kept) *kept = bak;
    }
  }
  return platform::write_file_atomic(*path, text, 0600);
}

Res<SealedWallet> parse_wallet_file(const std::string& text) {
  std::map<std::string, int> seen;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text, [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& v) {
      // The JSON library keeps one value for a repeated key, so the top-level keys are counted
      // during parsing. Two "salt" fields thus count as corruption, while unknown fields are
      // ignored.
      if (depth == 1 && ev == nlohmann::json::parse_event_t::key) seen[v.get<std::string>()]++;
      return true;
    });
  } catch (const std::exception&) {
    return fail(kCorrupted);
  }
  if (!j.is_object()) return fail(kCorrupted);
  std::vector<uint8_t> parts[3];
  const char* names[3] = {"salt", "nonce", "ciphertext"};
  // The count is tested first, so the lookup by name meets only keys that exist.
  for (int i = 0; i < 3; ++i)
    if (seen[names[i]] != 1 || !j[names[i]].is_string()) return fail(kCorrupted);
  for (int i = 0; i < 3; ++i) {
    auto d = base64_decode(j[names[i]].get<std::string>());
    if (!d) return fail(kCorrupted);
    parts[i] = std::move(*d);
  }
  if (parts[1].size() != 12) return fail(kCorrupted);
  return SealedWallet{std::move(parts[0]), std::move(parts[1]), std::move(parts[2])};
}

Res<WalletSigner> load_wallet_secret(lib::Shell& shell, const std::string& password) {
  auto path = wallet_file_path(shell);
  if (!path) return fail(path.error());
  auto text = platform::read_file(*path);
  if (!text || !platform::valid_utf8(*text)) return fail(kNoWallet);
  auto sealed = parse_wallet_file(*text);
  if (!sealed) return fail(sealed.error());
  auto key = derive_wallet_key(password, sealed->salt);
  if (!key) return fail(key.error());
  // Too short to hold a tag; refused before the cipher routine subtracts 16.
  if (sealed->ciphertext.size() < 16) {
    wipe(key->data(), key->size());
    return fail(kIncorrectPassword);
  }
  auto plain = aes_gcm(false, *key, sealed->nonce, std::string(sealed->ciphertext.begin(), sealed->ciphertext.end()));
  wipe(key->data(), key->size());
  if (!plain) return fail(kIncorrectPassword);
  if (!platform::valid_utf8(*plain)) {
    wipe(plain->data(), plain->size());
    return fail(kCorrupted);
  }
  // The signer takes its own copy of the key, so the decrypted text is wiped whether or not it
  // parsed.
  auto signer = parse_private_key(*plain);
  wipe(plain->data(), plain->size());
  return signer;
}

}  // namespace velt::wallet
