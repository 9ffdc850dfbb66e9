// The wallet's in-memory state and its thirteen commands.
//
// WalletState holds the unlocked signer (absent when locked) and whether the
// user locked it in this run; one mutex guards both and is held while
// signing, never across key derivation, file access or credential-store
// calls. The remembered password lives in the credential store under
// service "orx-launcher", user "wallet-password". Each command returns the
// reply JSON or one error text (lib::Reply).
//
// Remembering the password is a convenience: where the credential store
// cannot be reached, create, the imports, unlock and change-password still
// do their work and succeed (the key in memory always matches the file just
// written), the failure is logged, and the UI hears of it through the event
// "wallet-notice" emitted just before the reply. The same event names the
// backup that create and the imports keep of a wallet file they replace:
//   {"command":NAME,"backupFile":FILE|null,"backupPath":PATH|null,
//    "passwordRemembered":BOOL,"reason":TEXT|null}
// New passwords (create, imports, change-password's new one) must be at
// least 8 characters long, counted as the UI counts them (UTF-16 units).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/dispatcher.h"
#include "lib/shell.h"
#include "platform/credential_store.h"
#include "wallet/keys.h"

namespace velt::wallet {

inline constexpr const char* kKeychainService = "orx-launcher";
inline constexpr const char* kKeychainUser = "wallet-password";
inline constexpr const char* kLocked = "Wallet is locked. Please unlock first.";
inline constexpr const char* kNoticeEvent = "wallet-notice";
inline constexpr size_t kMinPasswordLength = 8;
inline constexpr const char* kShortPassword = "Password must be at least 8 characters.";

class WalletState {
 public:
  std::mutex mu;
  std::optional<WalletSigner> signer;  // destroyed (and wiped) when replaced or cleared
  bool locked_by_user = false;
};

struct WalletEnv {
  lib::Shell& shell;
  WalletState& state;
  platform::CredentialStore& store;
};

Status store_keychain_password(platform::CredentialStore& store, const std::string& password);

// kShortPassword when `password` has fewer than kMinPasswordLength UTF-16
// units (a character beyond the Basic Multilingual Plane counts two).
Status check_new_password(const std::string& password);

lib::Reply wallet_has_wallet(WalletEnv& e);
lib::Reply wallet_create(WalletEnv& e, const std::string& password);
lib::Reply wallet_import_private_key(WalletEnv& e, const std::string& key_hex, const std::string& password);
lib::Reply wallet_import_mnemonic(WalletEnv& e, const std::string& mnemonic, const std::string& password,
                                  const std::optional<std::string>& derivation_path);
lib::Reply wallet_unlock(WalletEnv& e, const std::string& password);
lib::Reply wallet_try_auto_unlock(WalletEnv& e);
lib::Reply wallet_lock(WalletEnv& e);
lib::Reply wallet_is_unlocked(WalletEnv& e);
lib::Reply wallet_get_address(WalletEnv& e);
lib::Reply wallet_sign_hash(WalletEnv& e, const std::string& hash_hex);
lib::Reply wallet_sign_message(WalletEnv& e, const std::string& message);
lib::Reply wallet_change_password(WalletEnv& e, const std::string& current, const std::string& next);
lib::Reply wallet_remove(WalletEnv& e);

// Binds the thirteen commands to a dispatcher; `env` must outlive it.
void bind_wallet_commands(lib::Dispatcher& d, WalletEnv& env);

}  // namespace velt::wallet
