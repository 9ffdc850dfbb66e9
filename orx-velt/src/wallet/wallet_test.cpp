/*
 * Drives the wallet commands end to end against a test shell and an in-memory credential store,
 * then checks the replies, the files on disk, the events and the logs. A command's reply body is
 * JSON text on success and a bare message on failure, so tests compare it raw or parse it first.
 * Key material lives in three places that the tests play against each other: the signer in memory,
 * the sealed file and the remembered password. The second fixture skips the commands and works on
 * the file itself, to pin down its layout and which damage gives which error.
 */
#include "wallet/wallet.h"

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/fsutil.h"
#include "testsupport/test_shell.h"
#include "wallet/wallet_file.h"

namespace velt::wallet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The widely published BIP-39 test phrase of twelve words; its addresses are public knowledge,
// which makes it usable as a fixed expectation.
const std::string kAbandon =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
// The smallest valid secret, the number 1, whose address is equally well known.
const std::string kKey1 = "0x0000000000000000000000000000000000000000000000000000000000000001";
// Both are ten characters long and so pass the eight-unit minimum for new passwords.
const std::string kPw = "password-1", kPw2 = "password-2";

// One wallet per test. The environment is declared last because it is built from the three members
// above it, and it works on those same objects: changes a test makes to the state or the store are
// seen by the next command.
struct WalletFixture : ::testing::Test {
  testsupport::TestShell shell;
  WalletState state;
  platform::MemoryCredentialStore store;
  WalletEnv env{shell, state, store};

  // A fresh process: new state, same files and credential store.
  void restart() {
    // Clearing the signer alone would not imitate a new process: the flag set by a user's lock
    // lasts for the run and would keep automatic unlock off.
    std::lock_guard lk(state.mu);
    state.signer.reset();
    state.locked_by_user = false;
  }
  // For successful replies that carry a JSON string only; an error message or "null" makes the
  // parse or the conversion throw.
  static std::string text(const lib::Reply& r) { return json::parse(r.body).get<std::string>(); }
  fs::path file() { return shell.data_dir() / kWalletFileName; }
  // The raw body, so an address comes back with its JSON quotes and a locked wallet as null.
  std::string address() { return wallet_get_address(env).body; }
  // The "wallet-notice" events sent so far.
  std::vector<json> notices() {
    std::vector<json> out;
    for (const auto& [name, payload] : shell.events())
      if (name == kNoticeEvent) out.push_back(json::parse(payload));
    return out;
  }
  std::vector<fs::path> backups() {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(shell.data_dir())) {
      std::string n = e.path().filename().string();
      // The length test comes first because the subtraction would wrap on a shorter name. The live
      // file passes the prefix test but ends in "pted.json", so it is not counted. Directory order
      // is unspecified, hence callers use the count, or the entry when there is just one.
      if (n.rfind("wallet-encrypted.", 0) == 0 && n.size() > 9 && n.substr(n.size() - 9) == ".bak.json")
        out.push_back(e.path());
    }
    return out;
  }
};

TEST_F(WalletFixture, ImportsGiveKnownAddresses) {
  auto m = wallet_import_mnemonic(env, kAbandon, kPw, std::nullopt);
  ASSERT_TRUE(m.ok) << m.body;
  EXPECT_EQ(text(m), "0x0822QjJU392J5587P00k11960Y47MY28WprMan42");
  auto k = wallet_import_private_key(env, kKey1, kPw);
  ASSERT_TRUE(k.ok) << k.body;
  EXPECT_EQ(text(k), "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf");
  // The second import took the first one's place in memory as well.
  EXPECT_EQ(address(), "\"0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf\"");
  auto bad = wallet_import_mnemonic(env, kAbandon, kPw, std::string("m/x"));
  EXPECT_EQ(bad.body.rfind("Invalid derivation path: ", 0), 0u);
  // Words are matched strictly: an upper-case first word is refused, and so is a second space
  // between words.
  for (std::string phrase : {std::string("ABANDON") + kAbandon.substr(7), "abandon  " + kAbandon.substr(8)}) {
    auto r = wallet_import_mnemonic(env, phrase, kPw, std::nullopt);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body.rfind("Invalid mnemonic: ", 0), 0u) << r.body;
  }
  // The digits decode to 32 bytes, but zero is not a valid secp256k1 secret.
  EXPECT_EQ(wallet_import_private_key(env, std::string(64, '0'), kPw).body, "Invalid private key: signature error");
}

TEST_F(WalletFixture, CreateThenImportTheWordsGivesTheSameAddress) {
  auto c = wallet_create(env, kPw);
  ASSERT_TRUE(c.ok) << c.body;
  json j = json::parse(c.body);
  // Checked on the raw text, since the parsed object sorts its members and no longer shows the
  // order sent.
  EXPECT_EQ(c.body.find("{\"address\":"), 0u);
  std::string words = j["mnemonic"];
  // Eleven spaces separate twelve words.
  EXPECT_EQ(std::count(words.begin(), words.end(), ' '), 11);
  // A different password on purpose: the address must depend on the words alone. The next import
  // changes only the last path index and must give another address.
  auto again = wallet_import_mnemonic(env, words, kPw2, std::nullopt);
  EXPECT_EQ(text(again), j["address"]);
  auto other = wallet_import_mnemonic(env, words, kPw2, std::string("m/44'/60'/0'/0/1"));
  EXPECT_NE(text(other), j["address"]);
}

TEST_F(WalletFixture, SigningCommands) {
  // "zz" is not hex, yet the answer is the locked message, so the lock is checked before the input
  // is parsed.
  EXPECT_EQ(wallet_sign_hash(env, "zz").body, kLocked);
  EXPECT_EQ(wallet_sign_message(env, "hello").body, kLocked);
  EXPECT_EQ(wallet_get_address(env).body, "null");
  ASSERT_TRUE(wallet_import_private_key(env, kKey1, kPw).ok);
  auto m = wallet_sign_message(env, "hello");
  ASSERT_TRUE(m.ok);
  std::string sig = text(m);
  // "0x" and 65 bytes in hex: 32 for r, 32 for s and one for v, so 2 + 130 characters, with v at
  // offset 130.
  ASSERT_EQ(sig.size(), 132u);
  std::string tail = sig.substr(130);
  EXPECT_TRUE(tail == "1b" || tail == "1c") << sig;
  // Recover the signer from the signature.
  uint8_t compact[64];
  for (int i = 0; i < 64; ++i) compact[i] = static_cast<uint8_t>(std::stoi(sig.substr(2 + 2 * i, 2), nullptr, 16));
  // 1b is 27 and 1c is 28, which leaves recovery id 0 or 1.
  int recid = std::stoi(tail, nullptr, 16) - 27;
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_ecdsa_recoverable_signature rs;
  ASSERT_TRUE(secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rs, compact, recid));
  secp256k1_pubkey pk;
  Bytes32 digest = message_digest("hello");
  // Recovery with a wrong digest usually still yields some key, so the address comparison below is
  // the real proof.
  ASSERT_TRUE(secp256k1_ecdsa_recover(ctx, &pk, &rs, digest.data()));
  uint8_t ser[65];
  size_t len = 65;
  secp256k1_ec_pubkey_serialize(ctx, ser, &len, &pk, SECP256K1_EC_UNCOMPRESSED);
  secp256k1_context_destroy(ctx);
  // The first serialized byte is the format marker and is not hashed; the address is the last 20
  // bytes of the 32-byte hash.
  Bytes32 h = keccak256(std::string(reinterpret_cast<char*>(ser + 1), 64));
  EXPECT_EQ("0x" + hex_lower(h.data() + 12, 20), "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf");

  std::string d = hex_lower(digest.data(), 32);
  // Repeated 0x prefixes are stripped. Equal replies also require signing to be deterministic, as
  // does the match with r of the message signature below.
  auto h1 = wallet_sign_hash(env, d), h2 = wallet_sign_hash(env, "0x0x" + d);
  ASSERT_TRUE(h1.ok);
  EXPECT_EQ(h1.body, h2.body);
  json hj = json::parse(h1.body);
  EXPECT_EQ(h1.body.find("{\"v\":"), 0u);
  EXPECT_EQ(hj["r"].get<std::string>().size(), 66u);
  EXPECT_EQ(hj["r"].get<std::string>(), sig.substr(0, 66));
  // Signing a hash reports v as 0 or 1, while the message signature carries the same value plus
  // 27.
  EXPECT_EQ(hj["v"].get<int>() + 27, std::stoi(tail, nullptr, 16));
  struct Case { std::string in; const char* err; };
  // The lengths are 31, 33, 31.5 and 0 bytes. Only a lower-case prefix is stripped, so "0X"
  // reaches the hex decoder, which names the X at index 1.
  for (const Case& c : {Case{d.substr(2), "Hash must be exactly 32 bytes"}, Case{d + "00", "Hash must be exactly 32 bytes"},
                        Case{d.substr(1), "Invalid hash hex: Odd number of digits"}, Case{"", "Hash must be exactly 32 bytes"},
                        Case{"0X" + d, "Invalid hash hex: Invalid character 'X' at position 1"}})
    EXPECT_EQ(wallet_sign_hash(env, c.in).body, c.err) << c.in;
}

TEST_F(WalletFixture, StoredPasswordUnlocksAfterRestartUntilLocked) {
  auto c = wallet_create(env, kPw);
  std::string addr = json::parse(c.body)["address"];
  restart();
  EXPECT_EQ(text(wallet_try_auto_unlock(env)), addr);
  EXPECT_EQ(wallet_lock(env).body, "null");
  EXPECT_EQ(wallet_is_unlocked(env).body, "false");
  EXPECT_EQ(wallet_try_auto_unlock(env).body, "null");
  ASSERT_TRUE(wallet_change_password(env, kPw, kPw2).ok);  // stores a password again
  EXPECT_EQ(wallet_try_auto_unlock(env).body, "null");     // still locked by the user in this run
  restart();
  EXPECT_EQ(text(wallet_try_auto_unlock(env)), addr);
  // The file was sealed again under the new password. A failed unlock must not drop the signer
  // that is already loaded, as the next line checks.
  EXPECT_EQ(wallet_unlock(env, kPw).body, kIncorrectPassword);
  EXPECT_EQ(wallet_is_unlocked(env).body, "true");
  EXPECT_EQ(text(wallet_unlock(env, kPw2)), addr);

  ASSERT_TRUE(store.remove(kKeychainService, kKeychainUser));  // removed with the system's tools
  restart();
  EXPECT_EQ(wallet_try_auto_unlock(env).body, "null");
  EXPECT_TRUE(wallet_unlock(env, kPw2).ok);
  // A successful unlock by hand remembers the password again.
  EXPECT_EQ(*store.get(kKeychainService, kKeychainUser), kPw2);
  EXPECT_TRUE(notices().empty());  // nothing was replaced and the store answered
}

// An old wallet sealed under the empty password still opens and can be
// re-sealed; only a new password must meet the minimum.
TEST_F(WalletFixture, ChangePasswordOnALockedWalletKeepsItLocked) {
  // Written directly, because the commands refuse an empty password for a new wallet.
  ASSERT_TRUE(save_encrypted_wallet(shell, kKey1, "", false));
  EXPECT_TRUE(wallet_unlock(env, "").ok);
  wallet_lock(env);
  EXPECT_EQ(wallet_change_password(env, "", "short").body, kShortPassword);
  ASSERT_TRUE(wallet_change_password(env, "", kPw).ok);
  // Changing the password opens the file to seal it again but must not leave the key in memory.
  EXPECT_EQ(wallet_is_unlocked(env).body, "false");
  EXPECT_EQ(wallet_unlock(env, "").body, kIncorrectPassword);
  EXPECT_TRUE(wallet_unlock(env, kPw).ok);
  EXPECT_EQ(wallet_change_password(env, "wrong", kPw2).body, kIncorrectPassword);
}

// The minimum is the screen's: 8 UTF-16 units. Nothing is written for a
// refused password.
TEST_F(WalletFixture, ShortNewPasswordsAreRefused) {
  struct Case {
    std::string pw;
    bool ok;
  } cases[] = {
      {"", false},
      {"short", false},
      {"1234567", false},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", false},  // seven "é": 14 bytes, 7 units
      {"12345678", true},
      {"\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91\xf0\x9f\x94\x91", true},  // four keys: 8 units
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pw);
    const lib::Reply replies[] = {wallet_create(env, c.pw), wallet_import_private_key(env, kKey1, c.pw),
                                  wallet_import_mnemonic(env, kAbandon, c.pw, std::nullopt)};
    for (const auto& r : replies) {
      EXPECT_EQ(r.ok, c.ok) << r.body;
      if (!c.ok) {
        EXPECT_EQ(r.body, kShortPassword);
      }
    }
    // The refused passwords must stay ahead of the accepted ones in the table: the first accepted
    // case creates a wallet that remains for the rest of the loop.
    EXPECT_EQ(wallet_has_wallet(env).body, c.ok ? "true" : "false");
    EXPECT_EQ(check_new_password(c.pw).ok(), c.ok);
  }
  // The refusal comes before the key is looked at.
  EXPECT_EQ(wallet_import_private_key(env, "junk", "short").body, kShortPassword);
}

// Without a credential store every command does its work and succeeds; the
// key in memory is the one the file holds; the UI hears that the password
// is not remembered.
TEST_F(WalletFixture, UnavailableStore) {
  ASSERT_TRUE(wallet_import_private_key(env, kKey1, kPw).ok);
  wallet_lock(env);
  store.set_unavailable("no keyring");
  auto u = wallet_unlock(env, kPw);
  ASSERT_TRUE(u.ok) << u.body;
  EXPECT_EQ(text(u), "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf");
  EXPECT_EQ(wallet_is_unlocked(env).body, "true");
  ASSERT_EQ(notices().size(), 1u);
  // Both sides are dumped from parsed objects, so member order plays no part in the comparison.
  EXPECT_EQ(notices()[0].dump(), json::parse(R"({"command":"wallet_unlock","backupFile":null,"backupPath":null,)"
                                             R"("passwordRemembered":false,"reason":"Couldn't access platform secure storage: no keyring"})")
                                     .dump());
  EXPECT_TRUE(wallet_sign_message(env, "hello").ok);

  // An import that replaces the wallet holds the new key: memory matches the file.
  auto imp = wallet_import_mnemonic(env, kAbandon, kPw2, std::nullopt);
  ASSERT_TRUE(imp.ok) << imp.body;
  EXPECT_EQ(address(), "\"0x0822QjJU392J5587P00k11960Y47MY28WprMan42\"");
  // Read back from disk with the new password, independently of the signer in memory.
  EXPECT_EQ(load_wallet_secret(shell, kPw2)->address_text(), "0x0822QjJU392J5587P00k11960Y47MY28WprMan42");
  EXPECT_FALSE(notices().back()["passwordRemembered"].get<bool>());

  ASSERT_TRUE(wallet_change_password(env, kPw2, kPw).ok);
  EXPECT_EQ(notices().back()["command"], "wallet_change_password");
  EXPECT_EQ(load_wallet_secret(shell, kPw)->address_text(), "0x0822QjJU392J5587P00k11960Y47MY28WprMan42");
  EXPECT_EQ(wallet_try_auto_unlock(env).body, "null");
  EXPECT_EQ(wallet_lock(env).body, "null");
  // Lock and remove succeed even though the stored password is out of reach.
  EXPECT_EQ(wallet_remove(env).body, "null");
  EXPECT_EQ(wallet_has_wallet(env).body, "false");
  size_t warned = 0;
  for (auto& l : shell.logs()) warned += l.find("automatic unlock is unavailable") != std::string::npos;
  // The automatic unlock, lock and remove calls above must not add this warning.
  EXPECT_EQ(warned, 3u);  // unlock, import, change-password
}

// Create and the imports keep a replaced wallet as a backup and name it.
TEST_F(WalletFixture, ReplacedWalletIsKeptAndNamed) {
  ASSERT_TRUE(wallet_import_private_key(env, kKey1, "old-password").ok);
  EXPECT_TRUE(notices().empty());  // nothing replaced yet
  std::string first = *platform::read_file(file());
  // With the store down, one notice has to report both the backup and the forgotten password.
  store.set_unavailable("no keyring");
  auto c = wallet_create(env, kPw);
  ASSERT_TRUE(c.ok) << c.body;
  json j = json::parse(c.body);
  EXPECT_EQ(address(), json(j["address"]).dump());
  auto kept = backups();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(*platform::read_file(kept[0]), first);
  ASSERT_EQ(notices().size(), 1u);
  json n = notices()[0];
  EXPECT_EQ(n["command"], "wallet_create");
  EXPECT_EQ(n["backupFile"], kept[0].filename().string());
  EXPECT_EQ(n["backupPath"], kept[0].string());
  EXPECT_FALSE(n["passwordRemembered"].get<bool>());
  bool logged = false;
  for (auto& l : shell.logs()) logged |= l == "INFO orx_velt_lib::wallet the replaced wallet file was kept as " + kept[0].string();
  EXPECT_TRUE(logged);

  store.set_unavailable(std::nullopt);
  ASSERT_TRUE(wallet_import_mnemonic(env, kAbandon, kPw, std::nullopt).ok);
  // The password was remembered this time, so the notice is owed to the backup alone.
  ASSERT_EQ(notices().size(), 2u);
  EXPECT_TRUE(notices()[1]["passwordRemembered"].get<bool>());
  EXPECT_TRUE(notices()[1]["reason"].is_null());
  // The second backup sits beside the first and does not overwrite it.
  EXPECT_EQ(backups().size(), 2u);
  restart();
  EXPECT_EQ(text(wallet_unlock(env, kPw)), "0x0822QjJU392J5587P00k11960Y47MY28WprMan42");
}

TEST_F(WalletFixture, RemoveAndHasWallet) {
  // Must run first: it is this call that creates the folder checked next.
  EXPECT_EQ(wallet_has_wallet(env).body, "false");
  EXPECT_TRUE(fs::is_directory(shell.data_dir()));  // the check creates the data folder
  // Removing a wallet that does not exist is not an error.
  EXPECT_EQ(wallet_remove(env).body, "null");
  ASSERT_TRUE(wallet_import_private_key(env, kKey1, kPw).ok);
  EXPECT_EQ(wallet_has_wallet(env).body, "true");
  EXPECT_EQ(wallet_remove(env).body, "null");
  EXPECT_EQ(wallet_has_wallet(env).body, "false");
  EXPECT_EQ(wallet_is_unlocked(env).body, "false");
  EXPECT_FALSE(store.get(kKeychainService, kKeychainUser));
  EXPECT_EQ(wallet_unlock(env, kPw).body, kNoWallet);
}

// The wallet file's layout and its reading rules.
struct FileFixture : WalletFixture {
  // A failed ASSERT leaves only this helper, not the calling test.
  void seal(const std::string& secret, const std::string& pw) { ASSERT_TRUE(save_encrypted_wallet(shell, secret, pw, false)); }
  json blob() { return json::parse(*platform::read_file(file())); }
  void write(const std::string& t) { ASSERT_TRUE(platform::write_file_atomic(file(), t)); }
  // Folds both outcomes into one string; the "ok:" prefix keeps an unexpected success from passing
  // as an error text.
  std::string load_error(const std::string& pw = "pw") {
    auto r = load_wallet_secret(shell, pw);
    return r ? "ok:" + r->address_text() : r.error();
  }
};

TEST_F(FileFixture, LayoutOfAFreshFile) {
  seal(kKey1, "pw");
  std::string t = *platform::read_file(file());
  // Base64 turns 32, 12 and 82 bytes into 44, 16 and 112 characters, 172 in all; member names and
  // punctuation add 38.
  EXPECT_EQ(t.size(), 210u);
  EXPECT_EQ(t.find("{\"salt\":\""), 0u);
  EXPECT_LT(t.find("\",\"nonce\":\""), t.find("\",\"ciphertext\":\""));
  EXPECT_EQ(t.find_first_of(" \n\t\r"), std::string::npos);
  json j = json::parse(t);
  EXPECT_EQ(base64_decode(j["salt"])->size(), 32u);
  EXPECT_EQ(base64_decode(j["nonce"])->size(), 12u);
  // 66 characters of key text, prefix included, plus the 16-byte tag.
  EXPECT_EQ(base64_decode(j["ciphertext"])->size(), 82u);
  seal(kKey1, "pw");
  EXPECT_NE(*platform::read_file(file()), t);  // fresh salt and nonce
  EXPECT_EQ(load_error(), "ok:0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf");
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::others_read, fs::perms::none);
}

TEST_F(FileFixture, FlippedBitsAndDamage) {
  seal(kKey1, "pw");
  json j = blob();
  // Flips one bit of the decoded bytes and encodes them again, so the Base64 stays canonical and
  // the damage reaches the decryption instead of the decoder.
  auto flip = [&](const char* member, size_t byte) {
    auto raw = *base64_decode(j[member]);
    raw[byte] ^= 1;
    json k = j;
    k[member] = base64_encode(raw.data(), raw.size());
    return k.dump();
  };
  struct Case { std::string text; const char* err; };
  // Damage that keeps the layout valid looks the same as a wrong password, because authentication
  // simply fails. A broken layout is reported as corrupted, a five-byte salt is refused by the key
  // derivation with its own message, and bytes that are not UTF-8 count as no wallet.
  std::vector<Case> cases = {
      {flip("ciphertext", 5), kIncorrectPassword},
      {flip("ciphertext", 81), kIncorrectPassword},  // the tag
      {flip("nonce", 0), kIncorrectPassword},
      {flip("salt", 3), kIncorrectPassword},
      {[&] { json k = j; k["ciphertext"] = ""; return k.dump(); }(), kIncorrectPassword},
      {[&] { json k = j; k["nonce"] = base64_encode((const uint8_t*)"0123456789abcdef", 16); return k.dump(); }(), kCorrupted},
      {[&] { json k = j; std::string s = k["salt"]; s.pop_back(); k["salt"] = s; return k.dump(); }(), kCorrupted},
      {[&] { json k = j; std::string s = k["salt"]; s[0] = '-'; k["salt"] = s; return k.dump(); }(), kCorrupted},
      {[&] { json k = j; k["salt"] = base64_encode((const uint8_t*)"short", 5); return k.dump(); }(), "salt is too short"},
      {[&] { json k = j; k.erase("nonce"); return k.dump(); }(), kCorrupted},
      {[&] { json k = j; k["nonce"] = 5; return k.dump(); }(), kCorrupted},
      {"{\"salt\":\"a\",\"salt\":\"b\",\"nonce\":\"c\",\"ciphertext\":\"d\"}", kCorrupted},
      {j.dump() + " x", kCorrupted},
      {"[1]", kCorrupted},
      {std::string("\xff\xfe"), kNoWallet},
  };
  for (const auto& c : cases) {
    write(c.text);
    std::string got = load_error();
    EXPECT_EQ(got, c.err) << c.text;
  }
  // The intact file again, so the password is the only thing wrong.
  write(j.dump());
  EXPECT_EQ(load_error("wrong"), kIncorrectPassword);
}

TEST_F(FileFixture, TolerantLayoutsStillOpen) {
  seal(std::string(kKey1.substr(2)), "pw");  // plaintext without the prefix
  json j = blob();
  // Assembled by hand because dumping a JSON object would sort the members.
  std::string reordered = "{\"ciphertext\":" + json(j["ciphertext"]).dump() + ",\"extra\":{\"a\":[1]},\"nonce\":" +
                          json(j["nonce"]).dump() + ",\"salt\":" + json(j["salt"]).dump() + "}\n";
  for (const std::string& t : {reordered, " \t" + j.dump() + "\r\n"}) {
    write(t);
    EXPECT_EQ(load_error(), "ok:0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf") << t;
  }
}

TEST(Base64, CanonicalOnly) {
  // In turn: missing padding, non-zero leftover bits, text after the padding, a lone digit, an
  // inner space, a trailing newline and a URL-safe character.
  for (const char* bad : {"QQ", "QR==", "QUI=x", "Q===", "QU I=", "QUJD\n", "QUJ-"}) EXPECT_FALSE(base64_decode(bad)) << bad;
  EXPECT_EQ(base64_encode((const uint8_t*)"AB", 2), "QUI=");
  auto v = base64_decode("QUJD");
  ASSERT_TRUE(v);
  EXPECT_EQ(std::string(v->begin(), v->end()), "ABC");
}

}  // namespace
}  // namespace velt::wallet
