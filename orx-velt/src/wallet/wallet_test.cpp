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

const std::string kAbandon =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
const std::string kKey1 = "0x0000000000000000000000000000000000000000000000000000000000000001";

struct WalletFixture : ::testing::Test {
  testsupport::TestShell shell;
  WalletState state;
  platform::MemoryCredentialStore store;
  WalletEnv env{shell, state, store};

  // A fresh process: new state, same files and credential store.
  void restart() {
    std::lock_guard lk(state.mu);
    state.signer.reset();
    state.locked_by_user = false;
  }
  static std::string text(const lib::Reply& r) { return json::parse(r.body).get<std::string>(); }
  fs::path file() { return shell.data_dir() / kWalletFileName; }
  std::string address() { return wallet_get_address(env).body; }
};

TEST_F(WalletFixture, ImportsGiveKnownAddresses) {
  auto m = wallet_import_mnemonic(env, kAbandon, "pw", std::nullopt);
  ASSERT_TRUE(m.ok) << m.body;
  EXPECT_EQ(text(m), "0x9858EfFD232B4033E47d90003D41EC34EcaEda94");
  auto k = wallet_import_private_key(env, kKey1, "pw");
  ASSERT_TRUE(k.ok) << k.body;
  EXPECT_EQ(text(k), "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf");
  EXPECT_EQ(address(), "\"0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf\"");
  auto bad = wallet_import_mnemonic(env, kAbandon, "pw", std::string("m/x"));
  EXPECT_EQ(bad.body.rfind("Invalid derivation path: ", 0), 0u);
  for (std::string phrase : {std::string("ABANDON") + kAbandon.substr(7), "abandon  " + kAbandon.substr(8)}) {
    auto r = wallet_import_mnemonic(env, phrase, "pw", std::nullopt);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body.rfind("Invalid mnemonic: ", 0), 0u) << r.body;
  }
  EXPECT_EQ(wallet_import_private_key(env, std::string(64, '0'), "pw").body, "Invalid private key: signature error");
}

TEST_F(WalletFixture, CreateThenImportTheWordsGivesTheSameAddress) {
  auto c = wallet_create(env, "pw");
  ASSERT_TRUE(c.ok) << c.body;
  json j = json::parse(c.body);
  EXPECT_EQ(c.body.find("{\"address\":"), 0u);
  std::string words = j["mnemonic"];
  EXPECT_EQ(std::count(words.begin(), words.end(), ' '), 11);
  auto again = wallet_import_mnemonic(env, words, "pw2", std::nullopt);
  EXPECT_EQ(text(again), j["address"]);
  auto other = wallet_import_mnemonic(env, words, "pw2", std::string("m/44'/60'/0'/0/1"));
  EXPECT_NE(text(other), j["address"]);
}

TEST_F(WalletFixture, SigningCommands) {
  EXPECT_EQ(wallet_sign_hash(env, "zz").body, kLocked);
  EXPECT_EQ(wallet_sign_message(env, "hello").body, kLocked);
  EXPECT_EQ(wallet_get_address(env).body, "null");
  ASSERT_TRUE(wallet_import_private_key(env, kKey1, "pw").ok);

  auto m = wallet_sign_message(env, "hello");
  ASSERT_TRUE(m.ok);
  std::string sig = text(m);
  ASSERT_EQ(sig.size(), 132u);
  std::string tail = sig.substr(130);
  EXPECT_TRUE(tail == "1b" || tail == "1c") << sig;
  // Recover the signer from the signature.
  uint8_t compact[64];
  for (int i = 0; i < 64; ++i) compact[i] = static_cast<uint8_t>(std::stoi(sig.substr(2 + 2 * i, 2), nullptr, 16));
  int recid = std::stoi(tail, nullptr, 16) - 27;
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_ecdsa_recoverable_signature rs;
  ASSERT_TRUE(secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rs, compact, recid));
  secp256k1_pubkey pk;
  Bytes32 digest = message_digest("hello");
  ASSERT_TRUE(secp256k1_ecdsa_recover(ctx, &pk, &rs, digest.data()));
  uint8_t ser[65];
  size_t len = 65;
  secp256k1_ec_pubkey_serialize(ctx, ser, &len, &pk, SECP256K1_EC_UNCOMPRESSED);
  secp256k1_context_destroy(ctx);
  Bytes32 h = keccak256(std::string(reinterpret_cast<char*>(ser + 1), 64));
  EXPECT_EQ("0x" + hex_lower(h.data() + 12, 20), "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf");

  std::string d = hex_lower(digest.data(), 32);
  auto h1 = wallet_sign_hash(env, d), h2 = wallet_sign_hash(env, "0x0x" + d);
  ASSERT_TRUE(h1.ok);
  EXPECT_EQ(h1.body, h2.body);
  json hj = json::parse(h1.body);
  EXPECT_EQ(h1.body.find("{\"v\":"), 0u);
  EXPECT_EQ(hj["r"].get<std::string>().size(), 66u);
  EXPECT_EQ(hj["r"].get<std::string>(), sig.substr(0, 66));
  EXPECT_EQ(hj["v"].get<int>() + 27, std::stoi(tail, nullptr, 16));
  struct Case { std::string in; const char* err; };
  for (const Case& c : {Case{d.substr(2), "Hash must be exactly 32 bytes"}, Case{d + "00", "Hash must be exactly 32 bytes"},
                        Case{d.substr(1), "Invalid hash hex: Odd number of digits"}, Case{"", "Hash must be exactly 32 bytes"},
                        Case{"0X" + d, "Invalid hash hex: Invalid character 'X' at position 1"}})
    EXPECT_EQ(wallet_sign_hash(env, c.in).body, c.err) << c.in;
}

TEST_F(WalletFixture, StoredPasswordUnlocksAfterRestartUntilLocked) {
  auto c = wallet_create(env, "pw");
  std::string addr = json::parse(c.body)["address"];
  restart();
  EXPECT_EQ(text(wallet_try_auto_unlock(env)), addr);
  EXPECT_EQ(wallet_lock(env).body, "null");
  EXPECT_EQ(wallet_is_unlocked(env).body, "false");
  EXPECT_EQ(wallet_try_auto_unlock(env).body, "null");
  ASSERT_TRUE(wallet_change_password(env, "pw", "pw2").ok);  // stores a password again
  EXPECT_EQ(wallet_try_auto_unlock(env).body, "null");       // still locked by the user in this run
  restart();
  EXPECT_EQ(text(wallet_try_auto_unlock(env)), addr);
  EXPECT_EQ(wallet_unlock(env, "pw").body, kIncorrectPassword);
  EXPECT_EQ(wallet_is_unlocked(env).body, "true");
  EXPECT_EQ(text(wallet_unlock(env, "pw2")), addr);

  ASSERT_TRUE(store.remove(kKeychainService, kKeychainUser));  // removed with the system's tools
  restart();
  EXPECT_EQ(wallet_try_auto_unlock(env).body, "null");
  EXPECT_TRUE(wallet_unlock(env, "pw2").ok);
  EXPECT_EQ(*store.get(kKeychainService, kKeychainUser), "pw2");
}

TEST_F(WalletFixture, ChangePasswordOnALockedWalletKeepsItLocked) {
  ASSERT_TRUE(wallet_import_private_key(env, kKey1, "").ok);
  wallet_lock(env);
  ASSERT_TRUE(wallet_change_password(env, "", "new").ok);
  EXPECT_EQ(wallet_is_unlocked(env).body, "false");
  EXPECT_EQ(wallet_unlock(env, "").body, kIncorrectPassword);
  EXPECT_TRUE(wallet_unlock(env, "new").ok);
  EXPECT_EQ(wallet_change_password(env, "wrong", "x").body, kIncorrectPassword);
}

TEST_F(WalletFixture, UnavailableStore) {
  ASSERT_TRUE(wallet_import_private_key(env, kKey1, "pw").ok);
  wallet_lock(env);
  store.set_unavailable("no keyring");
  auto u = wallet_unlock(env, "pw");
  EXPECT_EQ(u.body, std::string(platform::kStoreAccessPrefix) + "no keyring");
  EXPECT_EQ(wallet_is_unlocked(env).body, "true");
  EXPECT_EQ(wallet_lock(env).body, "null");
  EXPECT_EQ(wallet_remove(env).body, "null");
  EXPECT_EQ(wallet_has_wallet(env).body, "false");
  // An import fails after writing its file; the old key stays in memory.
  ASSERT_TRUE(wallet_try_auto_unlock(env).body == "null");
  auto imp = wallet_import_private_key(env, kKey1, "pw");
  EXPECT_FALSE(imp.ok);
  EXPECT_EQ(wallet_has_wallet(env).body, "true");
  EXPECT_EQ(wallet_is_unlocked(env).body, "false");
}

TEST_F(WalletFixture, CreateNeverLosesAKey) {
  ASSERT_TRUE(wallet_import_private_key(env, kKey1, "old").ok);
  std::string first = *platform::read_file(file());
  // The store fails: the new wallet is written, held and its words returned.
  store.set_unavailable("no keyring");
  auto c = wallet_create(env, "pw");
  ASSERT_TRUE(c.ok) << c.body;
  json j = json::parse(c.body);
  EXPECT_EQ(address(), json(j["address"]).dump());
  bool warned = false;
  for (auto& l : shell.logs()) warned |= l.find("could not be remembered") != std::string::npos;
  EXPECT_TRUE(warned);
  // The replaced wallet is kept beside the new one and still opens.
  int backups = 0;
  for (auto& e : fs::directory_iterator(shell.data_dir())) {
    std::string n = e.path().filename().string();
    if (n.rfind("wallet-encrypted.", 0) == 0 && n.size() > 9 && n.substr(n.size() - 9) == ".bak.json") {
      ++backups;
      EXPECT_EQ(*platform::read_file(e.path()), first);
    }
  }
  EXPECT_EQ(backups, 1);
  restart();
  store.set_unavailable(std::nullopt);
  auto u = wallet_unlock(env, "pw");
  EXPECT_EQ(text(u), j["address"]);
}

TEST_F(WalletFixture, RemoveAndHasWallet) {
  EXPECT_EQ(wallet_has_wallet(env).body, "false");
  EXPECT_TRUE(fs::is_directory(shell.data_dir()));  // the check creates the data folder
  EXPECT_EQ(wallet_remove(env).body, "null");
  ASSERT_TRUE(wallet_import_private_key(env, kKey1, "pw").ok);
  EXPECT_EQ(wallet_has_wallet(env).body, "true");
  EXPECT_EQ(wallet_remove(env).body, "null");
  EXPECT_EQ(wallet_has_wallet(env).body, "false");
  EXPECT_EQ(wallet_is_unlocked(env).body, "false");
  EXPECT_FALSE(store.get(kKeychainService, kKeychainUser));
  EXPECT_EQ(wallet_unlock(env, "pw").body, kNoWallet);
}

// The wallet file's layout and its reading rules.
struct FileFixture : WalletFixture {
  void seal(const std::string& secret, const std::string& pw) { ASSERT_TRUE(save_encrypted_wallet(shell, secret, pw, false)); }
  json blob() { return json::parse(*platform::read_file(file())); }
  void write(const std::string& t) { ASSERT_TRUE(platform::write_file_atomic(file(), t)); }
  std::string load_error(const std::string& pw = "pw") {
    auto r = load_wallet_secret(shell, pw);
    return r ? "ok:" + r->address_text() : r.error();
  }
};

TEST_F(FileFixture, LayoutOfAFreshFile) {
  seal(kKey1, "pw");
  std::string t = *platform::read_file(file());
  EXPECT_EQ(t.size(), 210u);
  EXPECT_EQ(t.find("{\"salt\":\""), 0u);
  EXPECT_LT(t.find("\",\"nonce\":\""), t.find("\",\"ciphertext\":\""));
  EXPECT_EQ(t.find_first_of(" \n\t\r"), std::string::npos);
  json j = json::parse(t);
  EXPECT_EQ(base64_decode(j["salt"])->size(), 32u);
  EXPECT_EQ(base64_decode(j["nonce"])->size(), 12u);
  EXPECT_EQ(base64_decode(j["ciphertext"])->size(), 82u);
  seal(kKey1, "pw");
  EXPECT_NE(*platform::read_file(file()), t);  // fresh salt and nonce
  EXPECT_EQ(load_error(), "ok:0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf");
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::others_read, fs::perms::none);
}

TEST_F(FileFixture, FlippedBitsAndDamage) {
  seal(kKey1, "pw");
  json j = blob();
  auto flip = [&](const char* member, size_t byte) {
    auto raw = *base64_decode(j[member]);
    raw[byte] ^= 1;
    json k = j;
    k[member] = base64_encode(raw.data(), raw.size());
    return k.dump();
  };
  struct Case { std::string text; const char* err; };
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
  write(j.dump());
  EXPECT_EQ(load_error("wrong"), kIncorrectPassword);
}

TEST_F(FileFixture, TolerantLayoutsStillOpen) {
  seal(std::string(kKey1.substr(2)), "pw");  // plaintext without the prefix
  json j = blob();
  std::string reordered = "{\"ciphertext\":" + json(j["ciphertext"]).dump() + ",\"extra\":{\"a\":[1]},\"nonce\":" +
                          json(j["nonce"]).dump() + ",\"salt\":" + json(j["salt"]).dump() + "}\n";
  for (const std::string& t : {reordered, " \t" + j.dump() + "\r\n"}) {
    write(t);
    EXPECT_EQ(load_error(), "ok:0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf") << t;
  }
}

TEST(Base64, CanonicalOnly) {
  for (const char* bad : {"QQ", "QR==", "QUI=x", "Q===", "QU I=", "QUJD\n", "QUJ-"}) EXPECT_FALSE(base64_decode(bad)) << bad;
  EXPECT_EQ(base64_encode((const uint8_t*)"AB", 2), "QUI=");
  auto v = base64_decode("QUJD");
  ASSERT_TRUE(v);
  EXPECT_EQ(std::string(v->begin(), v->end()), "ABC");
}

}  // namespace
}  // namespace velt::wallet
