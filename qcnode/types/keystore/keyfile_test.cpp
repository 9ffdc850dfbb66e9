/*
 * Runs the key file functions against real files in a temporary folder. New accounts are checked
 * for an address, bind and signatures that fit together, then written, reopened, refused and
 * replaced. The later tests follow a program-made secret through creation, reuse and renewal, and
 * a password file through its line-end cases. Several tests depend on the order of their steps, as
 * each step works on the file the one before it left.
 */
#include "types/keystore/keyfile.h"

#include "types/keystore/keyfile_test.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "types/core/addresscodec.h"
#include "types/core/digest.h"
#include "types/keys/keybind.h"
#include "types/keys/validationkey.h"
#include "util/osfile/wholefile.h"

namespace qc::types::keystore {
namespace {

using testing::FileMode;
using kfFolder = testing::KeyFileFolder;

// A failed read gives an empty string, the same as an empty file.
std::string kfRead(const std::string& path) {
  auto t = util::osfile::ReadWholeFile(path);
  return t.ok() ? *t : std::string();
}

TEST(KeyFile, ANewAccountsAddressComesFromItsMasterKeyAndItsKeySignBindsItsNodeKey) {
  // An hour in the past, so that the address test below would fail if the current hour were used
  // in its place.
  const AgeTimeUnitNum hour = GetCurrentATU() - 5;
  auto a = NewAccountKeys(nullptr, hour);
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_TRUE(a->Addr.IsUserAddress());
  EXPECT_TRUE(a->Addr.IsCompatibleToMPkey(&a->Mpk));
  EXPECT_EQ(a->Addr.GetATU(), hour);
  EXPECT_EQ(a->KeyBind.Mpkey, a->Mpk);
  const Bytes npk = a->Npk.ToBytes();
  EXPECT_TRUE(VerifyByMasterKey(&a->Mpk, npk, &a->KeyBind.Sign));
  // MakeKeyBindInfo checks the address against the master key and the signature against the node
  // key, so success shows that all four parts belong together.
  auto bind = MakeKeyBindInfo(a->Addr, &a->Npk, a->Mpk, a->KeyBind.Sign);
  EXPECT_TRUE(bind.ok()) << bind.error().text();
  // The node key signs what its public key verifies, the master key too.
  const Digest msg = GetDigest(npk);
  auto s = a->Nsk.Sign(msg);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(a->Npk.Verify(msg, *s));
  auto m = a->Msk.Sign(msg);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(a->Mpk.Verify(msg, *m));
  // The current hour by default, and new keys every time.
  auto b = NewAccountKeys(nullptr);
  ASSERT_TRUE(b.ok());
  // The hour may turn between the two calls, hence the tolerance of one.
  EXPECT_NEAR(static_cast<double>(b->Addr.GetATU()), static_cast<double>(GetCurrentATU()), 1.0);
  EXPECT_NE(b->Nsk.v, a->Nsk.v);
  // The key address is compared because the full addresses carry different hours and would differ
  // even for equal keys.
  EXPECT_NE(b->Addr.GetKeyAddress(), a->Addr.GetKeyAddress());
}

TEST(KeyFile, AWrittenKeyFileOpensOnlyWithItsPasswordAndHoldsTheSecretKeyOnlySealed) {
  kfFolder dir;
  auto a = NewAccountKeys(nullptr);
  ASSERT_TRUE(a.ok());
  const std::string path = dir.path + "/hostAccount.keystore";
  ASSERT_FALSE(WriteKeyFile(path, *a, "a long pass phrase", false));
  EXPECT_EQ(FileMode(path), 0600u);
  const std::string text = kfRead(path);
  // The node secret key is searched for in both text forms, its own encoding and base64 of its
  // bytes. The master secret key must not appear either, as the record is not given it.
  EXPECT_EQ(text.find(a->Nsk.EncodeToString()), std::string::npos);
  EXPECT_EQ(text.find(EncodeBase64(a->Nsk.ToBytes())), std::string::npos);
  EXPECT_EQ(text.find(a->Msk.EncodeToString()), std::string::npos);

  auto back = ReadKeyFile(path, "a long pass phrase");
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->Addr, a->Addr);
  EXPECT_EQ(back->Nsk, a->Nsk);
  EXPECT_EQ(back->Npk, a->Npk);
  EXPECT_EQ(back->KeyBind.Mpkey, a->Mpk);
  EXPECT_EQ(back->KeyBind.Sign, a->KeyBind.Sign);

  // An empty password, one that is a letter short and one with a newline added. ReadKeyFile trims
  // nothing, so the last fails too; removing a line end is the work of ReadPasswordFile.
  for (const char* wrong : {"", "a long pass phras", "a long pass phrase\n"}) {
    auto no = ReadKeyFile(path, wrong);
    ASSERT_FALSE(no.ok()) << "password '" << wrong << "'";
    EXPECT_EQ(no.error().text(), "cipher: message authentication failed");
  }
  auto missing = ReadKeyFile(dir.path + "/none", "x");
  EXPECT_FALSE(missing.ok());
}

TEST(KeyFile, AKeyFileThatMayNotBeReplacedIsLeftAsItIs) {
  kfFolder dir;
  auto a = NewAccountKeys(nullptr);
  auto b = NewAccountKeys(nullptr);
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string path = dir.path + "/k";
  ASSERT_FALSE(WriteKeyFile(path, *a, "p", false));
  const std::string before = kfRead(path);
  // A different account under the same password and path: had the file been written, its content
  // would have changed.
  Error again = WriteKeyFile(path, *b, "p", false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.text(), path + " exists");
  EXPECT_EQ(kfRead(path), before);
  // With replacement allowed, both the account and the password change, and the file opens with
  // the new password.
  ASSERT_FALSE(WriteKeyFile(path, *b, "q", true));
  auto now = ReadKeyFile(path, "q");
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(now->Addr, b->Addr);
}

TEST(KeyFile, AKeyFileSecretIsMadeOnceKeptOwnerOnlyAndMadeAgainWhenUnreadable) {
  kfFolder dir;
  const std::string path = dir.path + "/hostAccount.secret";
  // Starts as true so that the false expected below must have been set by the call.
  bool remade = true;
  auto first = ReadOrMakeKeyFileSecret(path, &remade);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_FALSE(remade);
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(FileMode(path), 0600u);
  ::chmod(path.c_str(), 0644);
  // The mode was widened to 0644 just before. The call must return the same secret, report no
  // renewal and bring the mode back to 0600.
  auto second = ReadOrMakeKeyFileSecret(path, &remade);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_FALSE(remade);
  EXPECT_EQ(FileMode(path), 0600u);
  (void)dir.Write("hostAccount.secret", "not a secret\n");
  // The file is now readable but is not 64 hexadecimal digits, so a new secret takes its place and
  // `remade` tells of it.
  auto third = ReadOrMakeKeyFileSecret(path, &remade);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(remade);
  EXPECT_NE(*third, *first);
  EXPECT_EQ(third->size(), 64u);
  // The file ends in a newline that the returned secret does not have.
  EXPECT_EQ(kfRead(path), *third + "\n");
}

TEST(KeyFile, APasswordFileGivesItsFirstLineAndAnEmptyOneNone) {
  kfFolder dir;
  const std::string path = dir.path + "/pw";
  struct Case {
    std::string content;
    std::string password;  // empty: refused
  };
  // The line end may be missing, "\n" or "\r\n"; spaces at either end belong to the password. An
  // empty first line is refused even when the second line holds text.
  for (const Case& c : std::vector<Case>{{"secret words\n", "secret words"},
                                          {"secret words", "secret words"},
                                          {"secret words\r\nsecond line\n", "secret words"},
                                          {" spaced \n", " spaced "},
                                          {"\nsecret words\n", ""},
                                          {"", ""}}) {
    (void)dir.Write("pw", c.content);
    auto got = ReadPasswordFile(path);
    if (c.password.empty()) {
      ASSERT_FALSE(got.ok()) << c.content;
      EXPECT_EQ(got.error().text(), path + " holds no password");
    } else {
      ASSERT_TRUE(got.ok()) << c.content << ": " << got.error().text();
      EXPECT_EQ(*got, c.password);
    }
  }
  EXPECT_FALSE(ReadPasswordFile(dir.path + "/none").ok());
}

}  // namespace
}  // namespace qc::types::keystore
