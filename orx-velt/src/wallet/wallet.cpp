/*
 * Carries out the wallet commands of the UI on one shared state, the wallet file and the
 * credential store. Create and the imports build a signer and pass it through one install path,
 * which writes the file before it touches memory, so a failed write leaves the earlier signer in
 * place. Unlocking goes the other way, from file to memory, and signing uses whatever signer is
 * held at that moment. The remembered password feeds the automatic unlock until a lock or removal
 * asks the store to drop it.
 */
#include "wallet/wallet.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "lib/json_text.h"
#include "platform/fsutil.h"
#include "platform/random.h"
#include "wallet/bip39.h"
#include "wallet/wallet_file.h"

namespace velt::wallet {

namespace fs = std::filesystem;
using lib::Reply;

namespace {

constexpr const char* kTarget = "orx_velt_lib::wallet";

Reply address_reply(const WalletSigner& s) { return Reply::json(lib::json_string(s.address_text())); }

// The reset runs the old signer's destructor, which overwrites its key before the new one moves
// in. WalletSigner has no move constructor, so std::move copies here, and the parameter wipes its
// own key on return. The flag is cleared where the user supplied a password; automatic unlock
// passes false and leaves it as it stands.
void put_signer(WalletState& st, WalletSigner s, bool reset_user_lock) {
  std::lock_guard lk(st.mu);
  st.signer.reset();
  st.signer.emplace(std::move(s));
  if (reset_user_lock) st.locked_by_user = false;
}

// Remembers the password; a store that cannot be reached is logged and
// reported as the notice's reason instead of failing the command.
std::optional<std::string> remember_password(WalletEnv& e, const std::string& password) {
  Status stored = store_keychain_password(e.store, password);
  if (stored) return std::nullopt;
  e.shell.log_warn(kTarget, "the wallet password could not be remembered (automatic unlock is unavailable): " +
                                stored.error());
  return stored.error();
}

// The "wallet-notice" event, sent when there is something to tell.
void notify(WalletEnv& e, const char* command, const fs::path& backup, const std::optional<std::string>& store_error) {
  // Unlock and password change pass an empty path, so they send the event only when the store
  // failed. Create and the imports also send it when a replaced file was kept.
  if (backup.empty() && !store_error) return;
  nlohmann::ordered_json j;
  j["command"] = command;
  // Both arms are spelled as ordered_json because a conditional needs one common type for null and
  // text.
  j["backupFile"] = backup.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(platform::path_text(backup.filename()));
  j["backupPath"] = backup.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(platform::path_text(backup));
  j["passwordRemembered"] = !store_error;
  j["reason"] = store_error ? nlohmann::ordered_json(*store_error) : nlohmann::ordered_json(nullptr);
  // With the replace handler, invalid UTF-8 in a path or store error becomes U+FFFD; the default
  // handler would throw. Indent -1 keeps the JSON on one line.
  e.shell.emit(kNoticeEvent, j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  if (!backup.empty()) e.shell.log_info(kTarget, "the replaced wallet file was kept as " + platform::path_text(backup));
}

// Steps 2 to 5 of creating a wallet from a signer: seal and write (keeping a
// replaced file as a backup), hold the key, remember the password. Once the
// file is written the key is held, so memory always matches the file.
Status install_signer(WalletEnv& e, const char* command, const WalletSigner& s, const std::string& password) {
  std::string secret = s.secret_text();
  fs::path backup;
  Status saved = save_encrypted_wallet(e.shell, secret, password, true, &backup);
  // Wiped before the result is looked at, so the failure path clears this copy of the key as well.
  wipe(secret.data(), secret.size());
  if (!saved) return saved;
  put_signer(e.state, s, true);
  // The password is stored while the arguments are evaluated, so the event already knows the
  // outcome when it is built.
  notify(e, command, backup, remember_password(e, password));
  return Status::Ok();
}

}  // namespace

Status store_keychain_password(platform::CredentialStore& store, const std::string& password) {
  return store.set(kKeychainService, kKeychainUser, password);
}

// Counts lead bytes of the UTF-8 text rather than all bytes. Four emoji of four bytes each count 4
// * 2 = 8 and pass, while seven two-byte letters take 14 bytes but count 7 and are refused.
Status check_new_password(const std::string& password) {
  size_t units = 0;
  for (unsigned char c : password) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += c >= 0xF0 ? 2 : 1;        // four-byte sequences are surrogate pairs in UTF-16
  }
  if (units < kMinPasswordLength) return fail(kShortPassword);
  return Status::Ok();
}

// Tells only that something exists at the path, not that it can be opened. The link itself is
// examined, so a symlink whose target is gone still counts, and a path that cannot be worked out
// answers false instead of an error.
Reply wallet_has_wallet(WalletEnv& e) {
  auto p = wallet_file_path(e.shell);
  if (!p) return Reply::boolean(false);
  std::error_code ec;
  bool there = fs::exists(fs::symlink_status(*p, ec)) && !ec;
  return Reply::boolean(there);
}

// The sealed file holds the private key and not the phrase, so this reply is the only one among
// the commands that hands the phrase out. The password is checked first, before any key material
// exists.
Reply wallet_create(WalletEnv& e, const std::string& password) {
  if (auto st = check_new_password(password); !st) return Reply::error(st.error());
  std::vector<uint8_t> entropy(16);
  if (auto st = platform::secure_random(entropy.data(), entropy.size()); !st) return Reply::error(st.error());
  auto words = entropy_to_mnemonic(entropy);
  wipe(entropy.data(), entropy.size());
  if (!words) return Reply::error(words.error());
  auto seed = mnemonic_to_seed(*words);
  if (!seed) return Reply::error(seed.error());
  // The parsed path is dereferenced unchecked, which holds only while the default path constant
  // parses.
  auto signer = derive_signer(*seed, *parse_derivation_path(kDefaultDerivationPath));
  wipe(seed->data(), seed->size());
  if (!signer) return Reply::error(signer.error());
  if (auto st = install_signer(e, "wallet_create", *signer, password); !st) return Reply::error(st.error());
  nlohmann::ordered_json j;
  j["address"] = signer->address_text();
  j["mnemonic"] = *words;
  // The reply text must be built before the next line overwrites the words.
  std::string out = j.dump();
  wipe(words->data(), words->size());
  return Reply::json(out);
}

Reply wallet_import_private_key(WalletEnv& e, const std::string& key_hex, const std::string& password) {
  if (auto st = check_new_password(password); !st) return Reply::error(st.error());
  auto signer = parse_private_key(key_hex);
  if (!signer) return Reply::error("Invalid private key: " + signer.error());
  if (auto st = install_signer(e, "wallet_import_private_key", *signer, password); !st) return Reply::error(st.error());
  return address_reply(*signer);
}

Reply wallet_import_mnemonic(WalletEnv& e, const std::string& mnemonic, const std::string& password,
                             const std::optional<std::string>& derivation_path) {
  if (auto st = check_new_password(password); !st) return Reply::error(st.error());
  // A missing path means the default one. The path is parsed before the phrase, so when both are
  // bad the path is the one reported.
  auto path = parse_derivation_path(derivation_path.value_or(kDefaultDerivationPath));
  if (!path) return Reply::error("Invalid derivation path: " + path.error());
  auto seed = mnemonic_to_seed(mnemonic);
  if (!seed) return Reply::error("Invalid mnemonic: " + seed.error());
  auto signer = derive_signer(*seed, *path);
  wipe(seed->data(), seed->size());
  // The path has already been accepted here, so a derivation failure is reported under the
  // mnemonic.
  if (!signer) return Reply::error("Invalid mnemonic: " + signer.error());
  if (auto st = install_signer(e, "wallet_import_mnemonic", *signer, password); !st) return Reply::error(st.error());
  return address_reply(*signer);
}

// A failed load returns before the state is touched, so a wrong password does not lock a wallet
// that is already open. Success stores the password again, since an earlier lock asked the store
// to remove it.
Reply wallet_unlock(WalletEnv& e, const std::string& password) {
  auto signer = load_wallet_secret(e.shell, password);
  if (!signer) return Reply::error(signer.error());
  put_signer(e.state, *signer, true);
  notify(e, "wallet_unlock", {}, remember_password(e, password));
  return address_reply(*signer);
}

// Nobody typed anything here, so a user lock, no remembered password and a file that does not open
// all answer null rather than an error.
Reply wallet_try_auto_unlock(WalletEnv& e) {
  {
    // The inner scope releases the mutex before the store call and the slow key derivation below.
    std::lock_guard lk(e.state.mu);
    if (e.state.locked_by_user) return Reply::null();
  }
  auto pw = e.store.get(kKeychainService, kKeychainUser);
  if (!pw) return Reply::null();
  auto signer = load_wallet_secret(e.shell, *pw);
  wipe(pw->data(), pw->size());
  if (!signer) return Reply::null();
  put_signer(e.state, *signer, false);
  return address_reply(*signer);
}

// Automatic unlock is stopped twice: the flag holds for this run, and removing the stored password
// covers a later run, where the flag starts out false again.
Reply wallet_lock(WalletEnv& e) {
  {
    std::lock_guard lk(e.state.mu);
    e.state.signer.reset();
    e.state.locked_by_user = true;
  }
  (void)e.store.remove(kKeychainService, kKeychainUser);
  return Reply::null();
}

Reply wallet_is_unlocked(WalletEnv& e) {
  std::lock_guard lk(e.state.mu);
  return Reply::boolean(e.state.signer.has_value());
}

// Being locked is an ordinary answer here, null, while the signing commands treat it as an error.
Reply wallet_get_address(WalletEnv& e) {
  std::lock_guard lk(e.state.mu);
  if (!e.state.signer) return Reply::null();
  return address_reply(*e.state.signer);
}

Reply wallet_sign_hash(WalletEnv& e, const std::string& hash_hex) {
  // Held to the end, so a concurrent lock or removal cannot destroy the signer while it is
  // signing.
  std::lock_guard lk(e.state.mu);
  if (!e.state.signer) return Reply::error(kLocked);
  auto bytes = decode_hash_hex(hash_hex);
  if (!bytes) return Reply::error("Invalid hash hex: " + bytes.error());
  // The decoder takes any even number of digits, so the size is settled here: 62 digits give 31
  // bytes and are refused before the copy into the fixed array.
  if (bytes->size() != 32) return Reply::error("Hash must be exactly 32 bytes");
  Bytes32 digest;
  std::copy(bytes->begin(), bytes->end(), digest.begin());
  auto sig = e.state.signer->sign(digest);
  if (!sig) return Reply::error(sig.error());
  // Here v is the bare parity, 0 or 1, unlike the message signature. Both numbers keep their
  // leading zeros, 64 digits each.
  return Reply::json("{\"v\":" + std::to_string(sig->parity) + ",\"r\":\"0x" + hex_lower(sig->r.data(), 32) +
                     "\",\"s\":\"0x" + hex_lower(sig->s.data(), 32) + "\"}");
}

Reply wallet_sign_message(WalletEnv& e, const std::string& message) {
  std::lock_guard lk(e.state.mu);
  if (!e.state.signer) return Reply::error(kLocked);
  auto sig = e.state.signer->sign(message_digest(message));
  if (!sig) return Reply::error(sig.error());
  // Gives 27 or 28, printed as 1b or 1c. The whole text is r, s and v: 64 + 64 + 2 digits, or 65
  // bytes.
  uint8_t v = static_cast<uint8_t>(27 + sig->parity);
  return Reply::json("\"0x" + hex_lower(sig->r.data(), 32) + hex_lower(sig->s.data(), 32) + hex_lower(&v, 1) + "\"");
}

// Opens the file with the current password and seals the same key under the new one. The signer in
// memory and the lock flag are left alone, so a locked wallet stays locked. No backup is kept.
Reply wallet_change_password(WalletEnv& e, const std::string& current, const std::string& next) {
  if (auto st = check_new_password(next); !st) return Reply::error(st.error());
  auto signer = load_wallet_secret(e.shell, current);
  if (!signer) return Reply::error(signer.error());
  std::string secret = signer->secret_text();
  Status saved = save_encrypted_wallet(e.shell, secret, next, false);
  wipe(secret.data(), secret.size());
  if (!saved) return Reply::error(saved.error());
  notify(e, "wallet_change_password", {}, remember_password(e, next));
  return Reply::null();
}

Reply wallet_remove(WalletEnv& e) {
  {
    std::lock_guard lk(e.state.mu);
    e.state.signer.reset();
    // Clearing the flag brings the state back to that of a new WalletState. Backups lie under
    // other names and are not touched.
    e.state.locked_by_user = false;
  }
  if (auto p = wallet_file_path(e.shell)) {
    std::error_code ec;
    // The error_code overload does not throw on a file system error, and a file already gone is no
    // error.
    fs::remove(*p, ec);
  }
  (void)e.store.remove(kKeychainService, kKeychainUser);
  return Reply::null();
}

void bind_wallet_commands(lib::Dispatcher& d, WalletEnv& env) {
  // The handlers copy this pointer, so they stay valid after this function returns, for as long as
  // env lives. The quoted argument names are part of the interface with the caller.
  WalletEnv* e = &env;
  using lib::Args;
  d.bind(lib::cmd::wallet_has_wallet, [e](const Args&) { return wallet_has_wallet(*e); });
  d.bind(lib::cmd::wallet_create, [e](const Args& a) { return wallet_create(*e, a.text("password")); });
  d.bind(lib::cmd::wallet_import_private_key,
         [e](const Args& a) { return wallet_import_private_key(*e, a.text("keyHex"), a.text("password")); });
  d.bind(lib::cmd::wallet_import_mnemonic, [e](const Args& a) {
    return wallet_import_mnemonic(*e, a.text("mnemonic"), a.text("password"), a.opt_text("derivationPath"));
  });
  d.bind(lib::cmd::wallet_unlock, [e](const Args& a) { return wallet_unlock(*e, a.text("password")); });
  d.bind(lib::cmd::wallet_try_auto_unlock, [e](const Args&) { return wallet_try_auto_unlock(*e); });
  d.bind(lib::cmd::wallet_lock, [e](const Args&) { return wallet_lock(*e); });
  d.bind(lib::cmd::wallet_is_unlocked, [e](const Args&) { return wallet_is_unlocked(*e); });
  d.bind(lib::cmd::wallet_get_address, [e](const Args&) { return wallet_get_address(*e); });
  d.bind(lib::cmd::wallet_sign_hash, [e](const Args& a) { return wallet_sign_hash(*e, a.text("hashHex")); });
  d.bind(lib::cmd::wallet_sign_message, [e](const Args& a) { return wallet_sign_message(*e, a.text("message")); });
  d.bind(lib::cmd::wallet_change_password, [e](const Args& a) {
    return wallet_change_password(*e, a.text("currentPassword"), a.text("newPassword"));
  });
  d.bind(lib::cmd::wallet_remove, [e](const Args&) { return wallet_remove(*e); });
}

}  // namespace velt::wallet
