// The host key file of a node program that makes its host (-createhost):
// written in the database folder under the operator's password (or a secret
// the node makes), opened by the signing program qcnode-sign, whose
// signature is the host's, while no secret shows in the node's output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "run/qcnode_tn/qcnode/runner/devnetrpc_test.h"
#include "run/qcnode_tn/qcnode/runner/runner.h"
#include "types/core/digest.h"
#include "types/keystore/keyfile.h"
#include "types/keystore/keyfile_test.h"
#include "util/osfile/wholefile.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

using testing::FreeLoopbackPort;
using testing::NodeProcess;
using testing::PROGRAM_START_WAIT;
using testing::RpcResult;
using testing::TempFolder;

std::string hkText(const std::string& path) {
  auto t = util::osfile::ReadWholeFile(path);
  return t.ok() ? *t : std::string();
}

TEST(QcnodeProgramHostKey, ACreatedHostsKeyFileSignsForTheHostWithTheOperatorsPasswordOrTheNodesSecret) {
  for (const bool operatorPassword : {true, false}) {
    SCOPED_TRACE(operatorPassword ? "-hostkeypass" : "the node's secret");
    TempFolder dir;
    const std::string passFile = dir.str() + "/host.pass";
    std::ofstream(passFile) << "operator pass words\n";
    const int port = FreeLoopbackPort();
    std::vector<std::string> args = testing::DevnetArgs(port);
    if (operatorPassword) args.insert(args.end(), {"-hostkeypass", passFile});
    NodeProcess node(QC_QCNODE_PROGRAM, args, dir.str());
    ASSERT_TRUE(node.WaitForRpc(port, PROGRAM_START_WAIT)) << node.Output(true);

    const std::string folder = dir.str() + "/" + DEVNET_FOLDER + "/test_db";
    const std::string keyFile = folder + "/" + HostKeyFile;
    const std::string secretFile = folder + "/" + HostKeySecretFile;
    ASSERT_TRUE(std::filesystem::exists(keyFile)) << node.Output(true);
    EXPECT_EQ(types::keystore::testing::FileMode(keyFile), 0600u);
    EXPECT_EQ(std::filesystem::exists(secretFile), !operatorPassword);
    std::string password = "operator pass words";
    if (!operatorPassword) {
      EXPECT_EQ(types::keystore::testing::FileMode(secretFile), 0600u);
      auto s = types::keystore::ReadPasswordFile(secretFile);
      ASSERT_TRUE(s.ok()) << s.error().text();
      password = *s;
    }

    // The key file is the host's, with the node secret key the node signs with.
    const nlohmann::json status = RpcResult(port, "quarn_getConciseNodeStatus", nlohmann::json::array());
    const std::string host = status.is_object() ? status.value("Host", "") : "";
    const nlohmann::json keys = RpcResult(port, "debug_getKeys", nlohmann::json::array({{{"Account", host}}}));
    ASSERT_TRUE(keys.is_object() && keys.contains("NSecretKey")) << keys.dump();
    const std::string nsk = keys["NSecretKey"].get<std::string>();
    auto opened = types::keystore::ReadKeyFile(keyFile, password);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(opened->Addr.EncodeToString(), host);
    EXPECT_EQ(opened->Nsk.EncodeToString(), nsk);
    EXPECT_EQ(opened->Npk.EncodeToString(), keys.value("NPublicKey", ""));
    EXPECT_EQ(opened->KeyBind.Mpkey.EncodeToString(), keys.value("MPublicKey", ""));
    EXPECT_FALSE(types::keystore::ReadKeyFile(keyFile, password + "x").ok());

    // The signing program signs for the host with the file and the password.
    types::Digest hash{};
    for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(3 * i + 1);
    const std::string signDir = dir.str() + "/sign";
    std::filesystem::create_directories(signDir);
    {
      NodeProcess sign(QC_SIGN_PROGRAM,
                       {"-keyfile", keyFile, "-passfile", operatorPassword ? passFile : secretFile,
                        hash.EncodeToString()},
                       signDir);
      const auto code = sign.Wait(std::chrono::seconds(60));
      ASSERT_TRUE(code);
      EXPECT_EQ(*code, 0) << sign.Output(true);
      std::string text = sign.Output(false);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      types::FlexSignature sig;
      ASSERT_FALSE(sig.DecodeFromString(text)) << text;
      EXPECT_TRUE(opened->Npk.Verify(hash, sig));
    }

    // No secret in the node's output or in the key file's clear text.
    const std::string out = node.Output(false) + node.Output(true);
    EXPECT_NE(out.find("host key file written: " + keyFile), std::string::npos) << out;
    EXPECT_EQ(out.find(nsk), std::string::npos);
    EXPECT_EQ(out.find(password), std::string::npos);
    EXPECT_EQ(hkText(keyFile).find(nsk), std::string::npos);
    const std::string before = hkText(keyFile);
    EXPECT_EQ(testing::KillProgram(node, port), "");

    // A restart resumes the host and leaves its key file as it is.
    NodeProcess again(QC_QCNODE_PROGRAM, args, dir.str());
    ASSERT_TRUE(again.WaitForRpc(port, PROGRAM_START_WAIT)) << again.Output(true);
    EXPECT_EQ(hkText(keyFile), before);
    EXPECT_EQ(testing::KillProgram(again, port), "");
  }
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner
