/*
 * Holds a secp256k1 key with its public key and address, signs digests with it, and converts keys,
 * hashes and addresses to and from hex. Signers are built through from_key(), which checks the key
 * and derives the rest, so parsed and derived keys pass the same test. Curve operations share one
 * library context.
 */
#include "wallet/keys.h"

#include <openssl/crypto.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cstring>

#include "crypto/sha3/sha3.h"

namespace velt::wallet {

namespace sha3 = qc::crypto::sha3;

// Created on first use and kept for the life of the process.
const secp256k1_context* secp_context() {
  static secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return c;
}

namespace {
const char* kHex = "0123456789abcdef";
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// The lead byte gives the length, so an error message does not cut a character in half: 0xC3
// starts a two-byte one. substr stops at the end of a truncated string.
std::string quoted_char_at(const std::string& s, size_t i) {
  // The whole UTF-8 character at i.
  size_t n = 1;
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c >= 0xF0) n = 4;
  else if (c >= 0xE0) n = 3;
  else if (c >= 0xC0) n = 2;
  return "'" + s.substr(i, n) + "'";
}
}  // namespace

// OPENSSL_cleanse is not optimised away, as a plain memset on a buffer about to die could be.
void wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

Bytes32 keccak256(std::string_view data) {
  auto h = sha3::NewKeccak256();
  (void)h.Write(data);
  Bytes32 out;
  h.SumTo(out);
  return out;
}

std::string hex_lower(const uint8_t* p, size_t n) {
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

Res<WalletSigner> WalletSigner::from_key(const Bytes32& key) {
  if (!secp256k1_ec_seckey_verify(secp_context(), key.data())) return fail("signature error");
  secp256k1_pubkey pk;
  if (!secp256k1_ec_pubkey_create(secp_context(), &pk, key.data())) return fail("signature error");
  uint8_t ser[65];
  size_t len = sizeof ser;
  secp256k1_ec_pubkey_serialize(secp_context(), ser, &len, &pk, SECP256K1_EC_UNCOMPRESSED);
  WalletSigner s;
  s.key_ = key;
  // The uncompressed form is a marker byte followed by 64 bytes of coordinates. The address hash
  // covers the coordinates alone, and its last 20 of 32 bytes are kept.
  std::memcpy(s.pub_.data(), ser + 1, 64);
  Bytes32 h = keccak256(std::string_view(reinterpret_cast<const char*>(s.pub_.data()), 64));
  std::memcpy(s.addr_.data(), h.data() + 12, 20);
  return s;
}

// Declaring the destructor and copy operations leaves the class without implicit moves, so a move
// copies the key and each object wipes its own.
WalletSigner::~WalletSigner() { wipe(key_.data(), key_.size()); }
WalletSigner::WalletSigner(const WalletSigner& o) : key_(o.key_), pub_(o.pub_), addr_(o.addr_) {}
WalletSigner& WalletSigner::operator=(const WalletSigner& o) {
  if (this != &o) {
    key_ = o.key_;
    pub_ = o.pub_;
    addr_ = o.addr_;
  }
  return *this;
}

// Mixed case carries a checksum: a letter is raised when the matching hash nibble is 8 or more.
// With a first hash byte of 0xA3, character 0 sees 10 and is raised if a letter, while character 1
// sees 3 and stays lower. The hash covers the lower-case digits without "0x".
std::string WalletSigner::address_text() const {
  std::string low = hex_lower(addr_.data(), addr_.size());
  Bytes32 h = keccak256(low);
  std::string out = "0x";
  for (size_t i = 0; i < low.size(); ++i) {
    int nib = (i % 2 == 0) ? (h[i / 2] >> 4) : (h[i / 2] & 15);
    char c = low[i];
    out += (c >= 'a' && nib >= 8) ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

std::string WalletSigner::secret_text() const { return "0x" + hex_lower(key_.data(), key_.size()); }

Res<WalletSigner::Signature> WalletSigner::sign(const Bytes32& digest) const {
  secp256k1_ecdsa_recoverable_signature sig;
  // With no nonce function given, the library derives the nonce from key and digest, so the same
  // input gives the same signature.
  if (!secp256k1_ecdsa_sign_recoverable(secp_context(), &sig, digest.data(), key_.data(), nullptr, nullptr))
    return fail("signature error");
  uint8_t compact[64];
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(secp_context(), compact, &recid, &sig);
  Signature out;
  std::memcpy(out.r.data(), compact, 32);
  std::memcpy(out.s.data(), compact + 32, 32);
  out.parity = recid & 1;
  return out;
}

Res<WalletSigner> parse_private_key(const std::string& text) {
  // Tested before the prefix is removed, so "0x" with 63 digits reports an odd count rather than a
  // wrong length.
  if (text.size() % 2 != 0) return fail("odd number of digits");
  std::string body = text;
  if (body.rfind("0x", 0) == 0 || body.rfind("0X", 0) == 0) body = body.substr(2);
  if (body.size() != 64) return fail("invalid string length");
  Bytes32 key{};
  for (size_t i = 0; i < 64; ++i) {
    int v = hexval(body[i]);
    if (v < 0) {
      // Built before the wipe because it quotes from the text; the position counts from after the
      // prefix.
      std::string reason = "invalid character " + quoted_char_at(body, i) + " at position " + std::to_string(i);
      wipe(key.data(), key.size());
      wipe(body.data(), body.size());
      return fail(reason);
    }
    // Two digits share a byte, high one first: "a5" goes through 0x0A to 0xA5.
    key[i / 2] = static_cast<uint8_t>((key[i / 2] << 4) | v);
  }
  wipe(body.data(), body.size());
  auto s = WalletSigner::from_key(key);
  wipe(key.data(), key.size());
  return s;
}

Res<std::vector<uint8_t>> decode_hash_hex(const std::string& text) {
  // Skips repeated prefixes, so "0x0x12" decodes to the single byte 0x12; an empty text gives an
  // empty result.
  size_t start = 0;
  while (text.compare(start, 2, "0x") == 0 && text.size() - start >= 2) start += 2;
  std::string rest = text.substr(start);
  for (size_t i = 0; i < rest.size(); ++i)
    if (hexval(rest[i]) < 0) {
      // An odd length takes precedence over a bad character, so leave the loop for the error
      // below.
      if (rest.size() % 2 != 0) break;
      return fail("Invalid character " + quoted_char_at(rest, i) + " at position " + std::to_string(i));
    }
  if (rest.size() % 2 != 0) return fail("Odd number of digits");
  std::vector<uint8_t> out(rest.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>((hexval(rest[2 * i]) << 4) | hexval(rest[2 * i + 1]));
  return out;
}

Bytes32 message_digest(std::string_view message) {
  // The length is in bytes, written in decimal. The literal is split because the "E" would
  // otherwise be read as part of the hex escape.
  std::string pre = "\x19" "Ethereum Signed Message:\n" + std::to_string(message.size());
  pre.append(message);
  return keccak256(pre);
}

}  // namespace velt::wallet
