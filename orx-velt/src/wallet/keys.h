// Key material of the wallet: Keccak-256, the secp256k1 signer with its
// Ethereum address, EIP-55 address text, private-key and hash text parsing,
// EIP-191 message digests and recoverable ECDSA signatures (RFC 6979 nonces,
// low s). Stateless apart from one shared, read-only secp256k1 context.
// A WalletSigner overwrites its private key when destroyed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/outcome.h"

struct secp256k1_context_struct;  // secp256k1_context of <secp256k1.h>

namespace velt::wallet {

using Bytes32 = std::array<uint8_t, 32>;

// The shared, read-only secp256k1 context of the wallet's key code.
const secp256k1_context_struct* secp_context();

Bytes32 keccak256(std::string_view data);

class WalletSigner {
 public:
  // A signer for a 32-byte big-endian scalar in 1..n-1; "signature error" otherwise.
  static Res<WalletSigner> from_key(const Bytes32& key);
  ~WalletSigner();
  WalletSigner(const WalletSigner& o);
  WalletSigner& operator=(const WalletSigner& o);

  const Bytes32& key() const { return key_; }
  const std::array<uint8_t, 64>& public_key() const { return pub_; }  // x then y
  const std::array<uint8_t, 20>& address() const { return addr_; }
  // EIP-55 text: "0x" + 40 mixed-case hex digits.
  std::string address_text() const;
  // "0x" + 64 lower-case hex digits of the key.
  std::string secret_text() const;

  struct Signature {
    Bytes32 r, s;
    int parity;  // 0 or 1
  };
  // ECDSA over the digest as given (not hashed again).
  Res<Signature> sign(const Bytes32& digest) const;

 private:
  WalletSigner() = default;
  Bytes32 key_{};
  std::array<uint8_t, 64> pub_{};
  std::array<uint8_t, 20> addr_{};
};

// Private key text: optional "0x"/"0X" then 64 hex digits; the reasons are
// "odd number of digits", "invalid string length", "invalid character 'c' at
// position i" and "signature error".
Res<WalletSigner> parse_private_key(const std::string& text);

// Hash text: leading "0x" pairs removed, then hex; reasons "Odd number of
// digits" and "Invalid character 'c' at position i".
Res<std::vector<uint8_t>> decode_hash_hex(const std::string& text);

// EIP-191 personal-message digest.
Bytes32 message_digest(std::string_view message);

std::string hex_lower(const uint8_t* p, size_t n);

// Overwrites memory so the compiler cannot drop the write.
void wipe(void* p, size_t n);

}  // namespace velt::wallet
