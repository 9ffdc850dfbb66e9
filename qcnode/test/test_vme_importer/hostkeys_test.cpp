/*
 * Tests saving and loading of host key files, the two readers that gather many such files, and the
 * token transfers made to the accounts found. The file tests share a fixture that makes a fresh
 * temporary folder the working directory; makeHost and saveHost fill it, and the loaded accounts
 * are compared with the saved hosts, in the folder tests by address. Password and working
 * directory are settings kept outside the test objects, so the fixture puts both back after each
 * test. The token test touches no files: it passes a transfer function that records its calls and
 * refuses one receiver.
 */
#include "test/test_vme_importer/hostkeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "test/test_vme_importer/configfiles_test.h"
#include "util/osfile/osfile.h"

namespace qc::test::test_vme_importer {
namespace {

using testing::FileMode;
using testing::ReadFileText;
using testing::TempFolder;
using testing::TestAddress;
using testing::WriteFileText;
using types::keystore::AccountInfo;

// The address is chosen by the test and not derived from the keys, so a loaded account can be
// matched to its host by address alone.
struct HostKey {
  types::Address addr;
  types::FlexKeyPair keys;
};

// The seed fixes the address only; the key pair does not depend on it. EXPECT is used because
// ASSERT cannot return from a function with a result, so a failed generation marks the test as
// failed and leaves the keys at their default.
HostKey makeHost(uint8_t seed, types::KeyAlgorithm alg = types::KeyAlgorithm_Ed25519) {
  HostKey h;
  h.addr = TestAddress(seed, types::AccountClass_User);
  Result<types::FlexKeyPair> kp = types::GenerateFlexKeyPair(alg, nullptr);
  EXPECT_TRUE(kp.ok());
  if (kp.ok()) h.keys = *kp;
  return h;
}

// Writes the host's key file into `folder` (made when missing).
void saveHost(const std::string& folder, const HostKey& h) {
  std::filesystem::create_directories(folder);
  // An Error is true when something failed, hence ASSERT_FALSE for success. The ASSERT leaves only
  // this helper, so the calling test runs on after a failed save.
  ASSERT_FALSE(SaveHostKeystore(folder, h.addr, h.keys.sk, h.keys.pk, nullptr, nullptr));
}

// Keeps the order of the input, which the key-list test relies on; the sibling-folder test sorts
// the result itself.
std::vector<types::Address> addrsOf(const std::vector<AccountInfo>& v) {
  std::vector<types::Address> out;
  for (const AccountInfo& a : v) out.push_back(a.Addr);
  return out;
}

class HostKeys : public ::testing::Test {
 protected:
  // Entries of a key list are resolved against this working directory, so
  // "n1/hostAccount.keystore" means the file inside the temporary folder.
  void SetUp() override { util::osfile::SetWd(dir_.path()); }
  void TearDown() override {
    // Both settings outlive the fixture; a password left changed would make later tests seal and
    // open key files under it.
    util::osfile::SetWd("");
    SetHostKeyFilePassword(DefaultHostKeyFilePassword);
  }
  TempFolder dir_;
};

TEST_F(HostKeys, SavedKeyFileIsPrivateAndReadsBackUnderThePasswordSetting) {
  const HostKey h = makeHost(1);
  EXPECT_EQ(HostKeyFilePassword(), "vimbo-tessarine");
  saveHost(dir_.path(), h);
  const std::string file = dir_ / keyStoreFile;
  EXPECT_EQ(FileMode(file), 0600u);
  // The distance from the directory iterator to the default end iterator is the number of entries,
  // so 1 means the key file and nothing beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);  // no temporary left

  Result<AccountInfo> back = LoadNormalKeystore(dir_.path());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->Addr, h.addr);
  EXPECT_EQ(back->Nsk.v, h.keys.sk.v);
  // The folder loader and the file loader are both tried, since each must read the same file and
  // obey the same password.
  Result<AccountInfo> direct = loadNormalKeystoreFromFile(file);
  ASSERT_TRUE(direct.ok()) << direct.error().text();

  // The default password opens it; another setting does not, and sealing
  // under another setting needs that setting to open.
  SetHostKeyFilePassword("another secret");
  EXPECT_FALSE(LoadNormalKeystore(dir_.path()).ok());
  EXPECT_FALSE(loadNormalKeystoreFromFile(file).ok());
  // Overwrites the file sealed under the default password, so from here on only the other setting
  // opens it.
  saveHost(dir_.path(), h);
  EXPECT_TRUE(LoadNormalKeystore(dir_.path()).ok());
  SetHostKeyFilePassword(DefaultHostKeyFilePassword);
  EXPECT_FALSE(LoadNormalKeystore(dir_.path()).ok());
}

TEST_F(HostKeys, KeyFileRefusals) {
  const HostKey ec = makeHost(2, types::KeyAlgorithm_EcSchnorr);
  saveHost(dir_.path(), ec);
  const std::string file = dir_ / keyStoreFile;
  // Editing the parsed JSON changes one field at a time and keeps the sealed key as it was saved,
  // so each refusal has a single cause.
  nlohmann::json j = nlohmann::json::parse(ReadFileText(file));
  EXPECT_EQ(j["NKeyAlgorithm"], "ECSCHNORR");
  ASSERT_TRUE(loadNormalKeystoreFromFile(file).ok());

  // The label now names another known algorithm while the sealed key is still an EC-Schnorr one;
  // the loader must notice the contradiction.
  j["NKeyAlgorithm"] = "ED25519";
  WriteFileText(file, j.dump());
  Result<AccountInfo> wrong = loadNormalKeystoreFromFile(file);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "wrong KeyAlgorithm");

  // The right algorithm goes back first, otherwise the version check could not be told apart from
  // the algorithm check.
  j["NKeyAlgorithm"] = "ECSCHNORR";
  j["Version"] = 10;
  WriteFileText(file, j.dump());
  Result<AccountInfo> old = LoadNormalKeystore(dir_.path());
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().text(), "keystore version mismatch");

  // Three kinds of bad content: nothing at all, text that is no JSON, and valid JSON that is an
  // array where an object is needed.
  for (const char* bad : {"", "not json", "[]"}) {
    WriteFileText(file, bad);
    EXPECT_FALSE(loadNormalKeystoreFromFile(file).ok()) << bad;
    EXPECT_FALSE(LoadNormalKeystore(dir_.path()).ok()) << bad;
  }
  EXPECT_FALSE(loadNormalKeystoreFromFile(dir_ / "missing").ok());
}

TEST_F(HostKeys, HostKeyListKeepsOrderAndSkipsFilesThatFail) {
  const HostKey a = makeHost(3), c = makeHost(5);
  saveHost(dir_ / "n1", a);
  saveHost(dir_ / "n3", c);
  // The list names n3, n2, n1, and no n2 folder exists. The expected result is therefore c then a:
  // list order without the missing entry, not the order of names or of saving.
  WriteFileText(dir_ / "list.ini", R"(["n3/hostAccount.keystore","n2/hostAccount.keystore","n1/hostAccount.keystore"])");
  Result<std::vector<AccountInfo>> got = ReadNodeHostKeyStore(dir_ / "list.ini");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(addrsOf(*got), (std::vector<types::Address>{c.addr, a.addr}));

  // An absolute path is still put behind the working directory.
  WriteFileText(dir_ / "abs.ini", "[\"" + dir_ / "n1/hostAccount.keystore" + "\"]");
  // The key file does exist at that absolute path, so the empty result shows that the path was not
  // used as it stands. The entry is skipped and the read as a whole still succeeds.
  Result<std::vector<AccountInfo>> abs = ReadNodeHostKeyStore(dir_ / "abs.ini");
  ASSERT_TRUE(abs.ok());
  EXPECT_TRUE(abs->empty());

  WriteFileText(dir_ / "empty.ini", "[]");
  Result<std::vector<AccountInfo>> empty = ReadNodeHostKeyStore(dir_ / "empty.ini");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // A list that is not an array of strings fails as a whole, unlike a single key file that cannot
  // be read, which is only left out.
  for (const char* bad : {"{}", "[1]", "[\"a\", null]", "not json", ""}) {
    WriteFileText(dir_ / "bad.ini", bad);
    EXPECT_FALSE(ReadNodeHostKeyStore(dir_ / "bad.ini").ok()) << bad;
  }
  EXPECT_FALSE(ReadNodeHostKeyStore(dir_ / "missing.ini").ok());
}

TEST_F(HostKeys, SiblingFoldersSkipOwnFolderFilesAndDeeperKeys) {
  // Just s1 and s2 may be found: own is the folder asked about, and deep lies one level too far
  // down.
  const HostKey own = makeHost(6), s1 = makeHost(7), s2 = makeHost(8), deep = makeHost(9);
  saveHost(dir_ / "own", own);
  saveHost(dir_ / "s1", s1);
  saveHost(dir_ / "s2", s2);
  saveHost(dir_ / "empty/sub", deep);  // below a sibling: not read
  WriteFileText(dir_ / "plainfile", "x");
  WriteFileText(dir_ / "s3", "");
  std::filesystem::create_directories(dir_ / "broken");
  WriteFileText(dir_ / "broken/hostAccount.keystore", "{}");

  // Four spellings of one folder. A plain comparison of path text would miss own in some of them
  // and return its key as a sibling's.
  for (const std::string& home : {dir_ / "own", dir_ / "own/", dir_ / "own/.", dir_ / "s1/../own"}) {
    SCOPED_TRACE(home);
    Result<std::vector<AccountInfo>> got = ReadKeyStoreFilesFromParentDirectory(home);
    ASSERT_TRUE(got.ok()) << got.error().text();
    std::vector<types::Address> addrs = addrsOf(*got);
    // Directory iteration has no fixed order, so both sides are sorted before the comparison.
    std::sort(addrs.begin(), addrs.end());
    std::vector<types::Address> want = {s1.addr, s2.addr};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(addrs, want);
  }
  EXPECT_FALSE(ReadKeyStoreFilesFromParentDirectory(dir_ / "missing").ok());
}

TEST(ReliableToken, OneTransferPerOtherAccountOfTheSendersOwnToken) {
  const types::Address sender = TestAddress(1, types::AccountClass_User);
  std::vector<AccountInfo> accounts(4);
  accounts[0].Addr = TestAddress(2, types::AccountClass_User);
  accounts[1].Addr = sender;
  accounts[2].Addr = TestAddress(3, types::AccountClass_User);
  accounts[3].Addr = TestAddress(4, types::AccountClass_User);
  std::vector<types::Address> receivers;
  std::vector<std::string> lines;
  types::FlexSecretKey sk;
  sk.alg = types::KeyAlgorithm_Ed25519;
  // Filler bytes are enough, because the transfer function below only compares the key and signs
  // nothing.
  sk.v.assign(64, 7);
  TokenTransferFn transfer = [&](const types::Address& from, const types::FlexSecretKey& key,
                                 const types::Address& to, const types::Currency& coins,
                                 const std::vector<types::TokenValuePair>& tokens, bool fee) -> Error {
    EXPECT_EQ(from, sender);
    EXPECT_EQ(key.v, sk.v);
    EXPECT_TRUE(coins.Equal(types::CurrencyFromI64(0)));
    EXPECT_FALSE(fee);
    EXPECT_EQ(tokens.size(), 1u);
    if (!tokens.empty()) {
      types::TokenID want{};
      // The expected token id starts with the sender's address bytes, then byte 23 is set to 4;
      // this ties the token to the sender.
      std::copy(sender.begin(), sender.end(), want.begin());
      want[23] = 4;
      EXPECT_EQ(tokens[0].TokenID, want);
      EXPECT_TRUE(tokens[0].TokenValue.Equal(types::CurrencyFromI64(1000)));
    }
    receivers.push_back(to);
    // A refusal in the middle shows that the loop goes on: accounts[3] must still get its
    // transfer.
    if (to == accounts[2].Addr) return Error::Text("refused");
    return {};
  };
  const int sent = distributeReliableNodeToken(transfer, sender, sk, accounts,
                                               [&](const std::string& l) { lines.push_back(l); });
  // Four accounts less the sender make three attempts; one is refused, so the count is 2, while
  // receivers and lines hold all three.
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(receivers, (std::vector<types::Address>{accounts[0].Addr, accounts[2].Addr, accounts[3].Addr}));
  ASSERT_EQ(lines.size(), 3u);
  auto head = [](const types::Address& a) {
    char buf[16];
    // The first four address bytes as eight upper-case hexadecimal digits, the short form used in
    // the log lines.
    std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X", a[0], a[1], a[2], a[3]);
    return std::string(buf);
  };
  EXPECT_EQ(lines[0], "Sent Reliable Token : " + head(accounts[0].Addr));
  EXPECT_EQ(lines[1], "Sent Reliable Token Error [" + head(accounts[2].Addr) + "] : refused");

  // A sender without a token of its own proposes nothing.
  receivers.clear();
  lines.clear();
  // Same seed but another address class. The transfer function must not be called at all, and a
  // null log function has to be accepted.
  EXPECT_EQ(distributeReliableNodeToken(transfer, TestAddress(1, types::AccountClass_VmEngine), sk, accounts, nullptr),
            0);
  EXPECT_TRUE(receivers.empty());
  EXPECT_EQ(distributeReliableNodeToken(transfer, sender, sk, {}, nullptr), 0);
}

}  // namespace
}  // namespace qc::test::test_vme_importer
