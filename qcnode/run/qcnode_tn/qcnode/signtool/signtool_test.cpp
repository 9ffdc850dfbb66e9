/*
 * Drives RunSignTool in process through string streams and checks exit code, output and error text
 * together. Signatures are verified against public keys from the key library, and key files
 * written by the tool are opened again with ReadKeyFile, so the tool is not judged by its own
 * output alone. The failing cases also require an empty output stream, since a signature or
 * account fields printed beside an error could be picked up by a script.
 */
#include "run/qcnode_tn/qcnode/signtool/signtool.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "types/core/digest.h"
#include "types/keys/keybind.h"
#include "types/keystore/keyfile.h"
#include "types/keystore/keyfile_test.h"
#include "types/keys/validationkey.h"

namespace qc::run::qcnode_tn::qcnode::signtool {
namespace {

using types::keystore::AccountInfo;

using Folder = types::keystore::testing::KeyFileFolder;
using types::keystore::testing::FileMode;

// The code starts at -1, a value the tool does not return, so a result that was never filled in
// matches no expected exit code.
struct ToolRun {
  int code = -1;
  std::string out, err;
};

// inIsTerminal is false, so no prompt is written and the settings of the terminal running the
// tests are left alone; passwords and keys come from input.
ToolRun Tool(const std::vector<std::string>& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  ToolRun r;
  r.code = RunSignTool(args, {in, out, err, false});
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Gives a fixed pattern that differs by seed: seed 1 yields the bytes 7, 8, 9 and so on up to 38,
// seed 2 starts at 14. The cast wraps values above 255.
types::Digest SomeHash(uint8_t seed) {
  types::Digest d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(seed * 7 + i);
  return d;
}

// The signature text a run printed, checked against `pk` over `hash`.
bool SignsWith(const ToolRun& r, const types::FlexPublicKey& pk, const types::Digest& hash) {
  // Exactly one newline is taken off and the rest must decode as a signature, so an empty output
  // or a missing line end fails here.
  std::string text = r.out;
  if (text.empty() || text.back() != '\n') return false;
  text.pop_back();
  types::FlexSignature sig;
  if (sig.DecodeFromString(text)) return false;
  return pk.Verify(hash, sig);
}

TEST(SignTool, WrongUsesShowTheUsageAndDoNothing) {
  Folder dir;
  const std::string kf = dir.path + "/k";
  const std::string hash = SomeHash(1).EncodeToString();
  // The rows cover no arguments, both help options, two hashes, an option without its value, a key
  // file without a hash, a pass file without a key file, -newaccount without a file or with a
  // hash, both modes at once, -public without a key file, and an unknown option.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {},
           {"-h"},
           {"--help"},
           {hash, hash},
           {"-keyfile"},
           {"-keyfile", kf},
           {"-passfile", kf, hash},
           {"-newaccount"},
           {"-newaccount", "-keyfile", kf, hash},
           {"-newaccount", "-public", "-keyfile", kf},
           {"-public", hash},
           {"-password", "x", hash},
       }) {
    ToolRun r = Tool(args);
    // Joins the arguments so that a failure inside the loop tells which row it came from.
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(r.code, 2) << shown;
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << shown;
    EXPECT_EQ(r.out, "") << shown;
  }
  // Several rows name this path, one of them with -newaccount, so its absence shows that a wrong
  // use stops before any file is made.
  EXPECT_FALSE(std::filesystem::exists(kf));
}

TEST(SignTool, ASecretKeyTextOnStandardInputSignsTheHash) {
  auto acc = types::keystore::NewAccountKeys(nullptr);
  ASSERT_TRUE(acc.ok());
  const types::Digest hash = SomeHash(2);
  // The newline stands for what echo adds; the tool has to trim it before it decodes the key.
  ToolRun r = Tool({hash.EncodeToString()}, acc->Nsk.EncodeToString() + "\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(SignsWith(r, acc->Npk, hash)) << r.out;
  // The same output must fail for another hash, which shows that the check above really depends on
  // the hash.
  EXPECT_FALSE(SignsWith(r, acc->Npk, SomeHash(3)));

  // The hash is valid here because it is decoded first; a bad one would hide the key error this
  // case is after.
  ToolRun bad = Tool({hash.EncodeToString()}, "not a key");
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("the secret key does not decode"), std::string::npos) << bad.err;
  ToolRun badHash = Tool({"not a hash"}, acc->Nsk.EncodeToString());
  EXPECT_EQ(badHash.code, 1);
  EXPECT_NE(badHash.err.find("the hash does not decode"), std::string::npos) << badHash.err;
}

// A hash text that decodes to other than the 32 bytes of a hash signs
// nothing and exits 1: before, 64 hex digits (48 bytes read as base64)
// printed "digest size 48 (expected 32)" and the signature of its first 32
// bytes with exit 0. With a key file as with a key on standard input.
TEST(SignTool, AHashOfAnotherSizeSignsNothing) {
  Folder dir;
  const std::string kf = dir.path + "/k", pw = dir.path + "/pw";
  {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the tool reads it.
    std::ofstream(pw) << "secret\n";
  }
  ASSERT_EQ(Tool({"-newaccount", "-keyfile", kf, "-passfile", pw}).code, 0);
  auto acc = types::keystore::NewAccountKeys(nullptr);
  ASSERT_TRUE(acc.ok());
  const std::string hash = SomeHash(4).EncodeToString();
  struct sizeCase {
    std::string text;
    const char* why;
  };
  // Each base64 character carries 6 bits and whole bytes are kept: 64 characters give 48 bytes, 43
  // + 4 = 47 characters give 35, and 40 give 30. So the sizes lie on both sides of 32, and just
  // the first text earns the note about hex digits.
  const sizeCase cases[] = {
      {std::string(64, 'a'), "it decodes to 48 bytes, not 32 (64 hex digits, read as base64"},
      {hash + "AAAA", "it decodes to 35 bytes, not 32"},
      {hash.substr(0, 40), "it decodes to 30 bytes, not 32"},
  };
  for (const sizeCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The two key sources take different branches after the hash is decoded, so both are tried for
    // each text.
    for (bool keyFile : {true, false}) {
      ToolRun r = keyFile ? Tool({"-keyfile", kf, "-passfile", pw, c.text}) : Tool({c.text}, acc->Nsk.EncodeToString());
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "") << "a signature printed";
      EXPECT_NE(r.err.find(std::string("the hash does not decode (want the base64 Hash of the first step): ") + c.why),
                std::string::npos)
          << r.err;
    }
  }
  // The counterpart to the cases above: with the same files the unaltered hash is signed, so the
  // refusals came from its size.
  EXPECT_EQ(Tool({"-keyfile", kf, "-passfile", pw, hash}).code, 0) << "the 43 characters of a hash";
}

TEST(SignTool, ANewAccountsKeyFilesSignForItAndItsOpeningFieldsBindItsKeys) {
  Folder dir;
  const std::string pw = dir.Write("pw", "receiver pass phrase\n");
  const std::string kf = dir.path + "/receiver.keystore";
  ToolRun made = Tool({"-newaccount", "-keyfile", kf, "-passfile", pw});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(FileMode(kf), 0600u);
  EXPECT_EQ(FileMode(kf + ".master"), 0600u);

  // The printed fields are the account's opening in the forms the node reads.
  const nlohmann::json f = nlohmann::json::parse(made.out, nullptr, false);
  // The parser was told not to throw, so broken JSON arrives as a discarded value and fails this
  // check with the text shown.
  ASSERT_TRUE(f.is_object()) << made.out;
  ASSERT_EQ(f.size(), 4u) << made.out;
  types::Address addr{};
  types::FlexPublicKey pk, mpk;
  types::FlexSignature keySign;
  // DecodeFromString returns an error that tests true on failure, hence ASSERT_FALSE for a
  // successful decode.
  ASSERT_FALSE(addr.DecodeFromString(f.value("Account", "")));
  ASSERT_FALSE(pk.DecodeFromString(f.value("Pk", "")));
  ASSERT_FALSE(keySign.DecodeFromString(f.value("KeySign", "")));
  ASSERT_FALSE(mpk.DecodeFromString(f.value("Mpk", "")));
  EXPECT_TRUE(addr.IsUserAddress());
  // These checks follow the chain of trust in the fields: the address fits the master key, and
  // KeySign is the master key's signature over the bytes of the node key.
  EXPECT_TRUE(addr.IsCompatibleToMPkey(&mpk));
  EXPECT_TRUE(types::VerifyByMasterKey(&mpk, pk.ToBytes(), &keySign));
  auto bind = types::MakeKeyBindInfo(addr, &pk, mpk, keySign);
  EXPECT_TRUE(bind.ok()) << bind.error().text();

  // The key file holds that account; its secret keys show in no output.
  auto node = types::keystore::ReadKeyFile(kf, "receiver pass phrase");
  auto master = types::keystore::ReadKeyFile(kf + ".master", "receiver pass phrase");
  // Both files open with the same password, since the tool asks for one and seals the two records
  // with it.
  ASSERT_TRUE(node.ok() && master.ok());
  EXPECT_EQ(node->Addr, addr);
  EXPECT_EQ(node->Npk, pk);
  EXPECT_EQ(master->Addr, addr);
  EXPECT_EQ(master->Npk, mpk);
  // In the second file the Nsk field holds the master secret key, so this pair covers both secrets
  // of the account.
  for (const std::string& secret : {node->Nsk.EncodeToString(), master->Nsk.EncodeToString()}) {
    EXPECT_EQ(made.out.find(secret), std::string::npos);
    EXPECT_EQ(made.err.find(secret), std::string::npos);
  }

  // The node key file signs a first step's hash for the account, the master
  // key file with the master key; -public prints the same fields again.
  const types::Digest hash = SomeHash(4);
  ToolRun signed_ = Tool({"-keyfile", kf, "-passfile", pw, hash.EncodeToString()});
  ASSERT_EQ(signed_.code, 0) << signed_.err;
  EXPECT_TRUE(SignsWith(signed_, pk, hash)) << signed_.out;
  // The .master file is an ordinary key file to the tool, so the signature must verify under mpk
  // where the node key file's verifies under pk.
  ToolRun byMaster = Tool({"-keyfile", kf + ".master", "-passfile", pw, hash.EncodeToString()});
  ASSERT_EQ(byMaster.code, 0) << byMaster.err;
  EXPECT_TRUE(SignsWith(byMaster, mpk, hash));
  ToolRun shown = Tool({"-public", "-keyfile", kf, "-passfile", pw});
  ASSERT_EQ(shown.code, 0) << shown.err;
  // Compares the whole text, so the fields survive the trip through the key file and keep their
  // order and line end.
  EXPECT_EQ(shown.out, made.out);

  // A second account never replaces the first one's files.
  ToolRun again = Tool({"-newaccount", "-keyfile", kf, "-passfile", pw});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("exists"), std::string::npos) << again.err;
  EXPECT_EQ(again.out, "");
  // The exit code alone would not show an overwritten file; opening it again with the old password
  // and finding the old address does.
  auto still = types::keystore::ReadKeyFile(kf, "receiver pass phrase");
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still->Addr, addr);
}

TEST(SignTool, AKeyFilesPasswordComesFromStandardInputAndAWrongOneSignsNothing) {
  Folder dir;
  const std::string kf = dir.path + "/a.keystore";
  // Just the first line is the password. The second is neither part of it nor taken as a
  // repetition, because the input is not a terminal.
  ToolRun made = Tool({"-newaccount", "-keyfile", kf}, "typed words\nrest\n");
  ASSERT_EQ(made.code, 0) << made.err;
  auto acc = types::keystore::ReadKeyFile(kf, "typed words");
  ASSERT_TRUE(acc.ok()) << acc.error().text();
  const types::Digest hash = SomeHash(5);

  ToolRun ok = Tool({"-keyfile", kf, hash.EncodeToString()}, "typed words\n");
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_TRUE(SignsWith(ok, acc->Npk, hash));

  struct Case {
    std::vector<std::string> args;
    std::string input, error;
  };
  // One letter short of the right password, so it is a well-formed one that fails at opening the
  // file.
  const std::string wrongPw = dir.Write("wrong", "typed word\n");
  // A file with nothing but a line end has an empty first line, which counts as no password.
  const std::string emptyPw = dir.Write("empty", "\n");
  // The row with emptyPw also supplies the right password on standard input and must still fail,
  // because a given pass file rules that input out. The row for the missing key file supplies one
  // too, since the password is read before the file is opened.
  for (const Case& c : std::vector<Case>{
           {{"-keyfile", kf, hash.EncodeToString()}, "typed word\n", "does not open: cipher: message authentication failed"},
           {{"-keyfile", kf, "-passfile", wrongPw, hash.EncodeToString()}, "", "does not open: cipher: message authentication failed"},
           {{"-keyfile", kf, hash.EncodeToString()}, "", "no password"},
           {{"-keyfile", kf, "-passfile", emptyPw, hash.EncodeToString()}, "typed words\n", "holds no password"},
           {{"-keyfile", dir.path + "/none", hash.EncodeToString()}, "typed words\n", "does not open"},
           {{"-newaccount", "-keyfile", dir.path + "/b.keystore"}, "", "no password"},
       }) {
    ToolRun r = Tool(c.args, c.input);
    EXPECT_EQ(r.code, 1) << c.error;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.error;
  }
  // Without a password the new account must leave neither of its files behind, although its keys
  // were made before the password was asked for.
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/b.keystore"));
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/b.keystore.master"));
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::signtool
