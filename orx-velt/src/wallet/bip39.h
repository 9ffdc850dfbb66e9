// BIP-39 mnemonics with the English word list, and BIP-32 derivation of a
// secp256k1 key from a seed along a path ("m/44'/60'/0'/0/0"). Stateless;
// safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/outcome.h"
#include "wallet/keys.h"

namespace velt::wallet {

// The embedded word list text (one word a line).
const char* bip39_english_text();
// The 2048 words in list order.
const std::vector<std::string>& bip39_words();

// Words for 16, 20, 24, 28 or 32 bytes of entropy, joined by single spaces.
Res<std::string> entropy_to_mnemonic(const std::vector<uint8_t>& entropy);

// Checks words, word count and checksum of a phrase taken exactly as given
// (split at each single space), then gives its 64-byte seed (empty passphrase).
Res<std::array<uint8_t, 64>> mnemonic_to_seed(const std::string& phrase);

inline constexpr const char* kDefaultDerivationPath = "m/44'/60'/0'/0/0";

// A parsed path: child indexes, hardened ones with bit 31 set. Accepts "m",
// steps separated by "/", hardened steps marked with "'" (or "h"/"H").
Res<std::vector<uint32_t>> parse_derivation_path(const std::string& path);

// The key at `path` below the master key of `seed`.
Res<WalletSigner> derive_signer(const std::array<uint8_t, 64>& seed, const std::vector<uint32_t>& path);

}  // namespace velt::wallet
