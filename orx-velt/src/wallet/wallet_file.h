// The encrypted wallet file "wallet-encrypted.json" in the application data
// folder: {"salt":…,"nonce":…,"ciphertext":…}, each standard base64; the key
// comes from Argon2id (19456 KiB, 2 passes, 1 lane, 32 bytes) over the
// password and salt, the cipher is AES-256-GCM with the tag appended.
// The file is replaced atomically (temporary file, fsync, rename), so a
// crash leaves the old or the new file, never a torn one. No lock of its
// own; every call reads or writes the whole file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/shell.h"
#include "platform/outcome.h"
#include "wallet/keys.h"

namespace velt::wallet {

inline constexpr const char* kWalletFileName = "wallet-encrypted.json";
inline constexpr const char* kNoWallet = "No wallet found. Please set up a wallet first.";
inline constexpr const char* kCorrupted = "Corrupted wallet file.";
inline constexpr const char* kIncorrectPassword = "Incorrect password.";

// The data folder (created when missing) joined with the file name.
Res<std::filesystem::path> wallet_file_path(lib::Shell& shell);

Res<Bytes32> derive_wallet_key(const std::string& password, const std::vector<uint8_t>& salt);

// Seals the secret text and writes the file. With `keep_previous`, a wallet
// file that is already there is first kept as
// "wallet-encrypted.<ms>.bak.json" beside it, so replacing a wallet by a new
// key never loses the only copy of the old one; `kept` (when given) then
// receives the backup's path (it stays empty when nothing was kept).
Status save_encrypted_wallet(lib::Shell& shell, const std::string& secret, const std::string& password,
                             bool keep_previous, std::filesystem::path* kept = nullptr);

// The decoded parts of a wallet file's text; kCorrupted when the text is not
// one object with exactly these three Base64 texts and a 12-byte nonce.
struct SealedWallet {
  std::vector<uint8_t> salt, nonce, ciphertext;
};
Res<SealedWallet> parse_wallet_file(const std::string& text);

// Reads, opens and parses the file.
Res<WalletSigner> load_wallet_secret(lib::Shell& shell, const std::string& password);

// Canonical standard base64.
std::string base64_encode(const uint8_t* p, size_t n);
Res<std::vector<uint8_t>> base64_decode(const std::string& s);

}  // namespace velt::wallet
