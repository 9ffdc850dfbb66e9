// The program qcnode as a process: a developer network on loopback ports in
// a temporary folder, its RPC, the runner command "kill", a restart from the
// same folder, and the signals that end it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "nodeext/websock/standin.h"
#include "run/qcnode_tn/qcnode/runner/runner_test.h"
#include "run/qcnode_tn/qcnode/runnerflags.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

using testing::FreeLoopbackPort;
using testing::JsonRpcCall;
using testing::NodeProcess;
using testing::TempFolder;
using testing::PROGRAM_END_WAIT;
using testing::PROGRAM_START_WAIT;
using std::chrono::milliseconds;

std::string savedNodeId(const std::string& folder) {
  std::ifstream in(folder + "/qcnode-devnet/test_db/config.json");
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  return j.is_object() && j.contains("nodeid") ? j["nodeid"].get<std::string>() : std::string();
}

// The bound of the waiting store as the concise status gives it; -1 when
// the status does not answer it.
int64_t waitingTxsBound(int port) {
  const nlohmann::json status =
      nlohmann::json::parse(JsonRpcCall(port, "quarn_getConciseNodeStatus", "[]"), nullptr, false);
  if (!status.is_object() || !status.contains("result") || !status["result"].contains("WaitingTxsBound") ||
      !status["result"]["WaitingTxsBound"].is_number_integer())
    return -1;
  return status["result"]["WaitingTxsBound"].get<int64_t>();
}

// The first start bounds the waiting store with -waitingtxs: the flag's
// bound is the store's, after the resync too; the second start without the
// flag has the default bound.
TEST(QcnodeProgram, AnswersItsRpcEndsOnKillAndResumesFromItsFolder) {
  TempFolder dir;
  std::string firstId;
  {
    const int port = FreeLoopbackPort();
    std::vector<std::string> args = testing::DevnetArgs(port);
    args.insert(args.end(), {"-waitingtxs", "1000"});
    NodeProcess p(QC_QCNODE_PROGRAM, args, dir.str());
    ASSERT_TRUE(p.Started());
    ASSERT_TRUE(p.WaitForRpc(port, PROGRAM_START_WAIT)) << p.Output(true);
    EXPECT_EQ(waitingTxsBound(port), 1000);
    EXPECT_NE(JsonRpcCall(port, "debug_echo", R"(["hi"])").find("hi from RPC debug"), std::string::npos);
    // Five words are refused before anything is queued: the node keeps running.
    EXPECT_NE(JsonRpcCall(port, "debug_nodeCmd", R"(["kill a b c d"])").find("too many arguments"),
              std::string::npos);
    EXPECT_FALSE(p.Wait(milliseconds(500)));
    // "resync" throws the loaded ledger away and syncs anew; the node lives on and answers.
    EXPECT_NE(JsonRpcCall(port, "debug_nodeCmd", R"(["resync"])").find(R"("Result":"ok")"), std::string::npos);
    EXPECT_FALSE(p.Wait(milliseconds(1000)));
    EXPECT_NE(JsonRpcCall(port, "debug_echo", R"(["again"])").find("again from RPC debug"), std::string::npos)
        << p.Output(true);
    EXPECT_EQ(waitingTxsBound(port), 1000) << "after the resync";
    EXPECT_NE(JsonRpcCall(port, "debug_nodeCmd", R"(["kill now"])").find(R"("Result":"ok")"), std::string::npos);
    auto code = p.Wait(PROGRAM_END_WAIT);
    ASSERT_TRUE(code) << "the node did not end after kill";
    EXPECT_EQ(*code, 0) << p.Output(true);
    const std::string err = p.Output(true);
    EXPECT_NE(err.find("host account created"), std::string::npos);
    EXPECT_NE(err.find("at most 1000 transactions from peers wait for their parents (-waitingtxs)"), std::string::npos);
    EXPECT_NE(err.find("endnode from rpc cmd kill"), std::string::npos);
    const size_t resync = err.find("clear loaded data & resync all from rpc cmd resync");
    ASSERT_NE(resync, std::string::npos) << err;
    EXPECT_NE(err.find("recovering from a critical error", resync), std::string::npos)
        << "the resync command ran the node's recovery";
    EXPECT_EQ(err.find("recovery failed"), std::string::npos) << err;
    EXPECT_NE(err.find("done rpc shutdown"), std::string::npos);
    EXPECT_NE(p.Output(false).find("endNodes"), std::string::npos);
    firstId = savedNodeId(dir.str());
    ASSERT_EQ(firstId.size(), 64u);
  }
  {
    const int port = FreeLoopbackPort();
    NodeProcess p(QC_QCNODE_PROGRAM, testing::DevnetArgs(port), dir.str());
    ASSERT_TRUE(p.WaitForRpc(port, PROGRAM_START_WAIT)) << p.Output(true);
    EXPECT_EQ(waitingTxsBound(port), WaitingTxsDefault) << "the flag is not kept in the folder";
    p.Signal(SIGTERM);
    auto code = p.Wait(PROGRAM_END_WAIT);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    const std::string err = p.Output(true);
    // The second start found its identity and its host again.
    EXPECT_NE(err.find("resume with saved host"), std::string::npos) << err;
    EXPECT_EQ(savedNodeId(dir.str()), firstId);
    EXPECT_NE(err.find("nodeid " + firstId.substr(0, 4)), std::string::npos);
    EXPECT_EQ(err.find("checking networkid: remove ledger data"), std::string::npos)
        << "nothing was moved: the first start had no saved configuration, the second one the same network id";
  }
}

// The host's four keys as debug_getKeys answers them (in the order master
// secret, master public, node secret, node public); empty texts when none.
std::vector<std::string> hostKeys(int port) {
  const nlohmann::json status =
      nlohmann::json::parse(JsonRpcCall(port, "quarn_getConciseNodeStatus", "[]"), nullptr, false);
  if (!status.is_object() || !status.contains("result") || !status["result"].contains("Host")) return {};
  const std::string host = status["result"]["Host"].get<std::string>();
  const nlohmann::json keys = nlohmann::json::parse(
      JsonRpcCall(port, "debug_getKeys", R"([{"Account":")" + host + R"("}])"), nullptr, false);
  std::vector<std::string> out;
  for (const char* name : {"MSecretKey", "MPublicKey", "NSecretKey", "NPublicKey"}) {
    const bool has = keys.is_object() && keys.contains("result") && keys["result"].contains(name);
    out.push_back(has ? keys["result"][name].get<std::string>() : std::string());
  }
  return out;
}

// The host made at the first start keeps its keys at rest (sealed): after an
// ordinary end and after SIGKILL, the node started again from its folder
// answers the same keys for its host.
TEST(QcnodeProgram, AResumedHostAnswersTheKeysOfItsFirstStart) {
  TempFolder dir;
  std::vector<std::string> first;
  const int ends[] = {SIGTERM, SIGKILL, SIGTERM};  // how each start ends
  for (int i = 0; i < 3; ++i) {
    const std::string after = i == 0 ? "first start" : "after signal " + std::to_string(ends[i - 1]);
    const int port = FreeLoopbackPort();
    NodeProcess p(QC_QCNODE_PROGRAM, testing::DevnetArgs(port), dir.str());
    ASSERT_TRUE(p.WaitForRpc(port, PROGRAM_START_WAIT)) << p.Output(true);
    const std::vector<std::string> keys = hostKeys(port);
    ASSERT_EQ(keys.size(), 4u);
    for (const std::string& k : keys) EXPECT_FALSE(k.empty()) << after << "\n" << p.Output(true);
    if (i == 0) {
      first = keys;
    } else {
      EXPECT_EQ(keys, first) << after;
      EXPECT_NE(p.Output(true).find("resume with saved host"), std::string::npos) << after;
    }
    if (!keys[2].empty()) {
      EXPECT_EQ(p.Output(true).find(keys[2]), std::string::npos) << "the node secret key is never logged";
      EXPECT_EQ(p.Output(false).find(keys[2]), std::string::npos) << "the node secret key is never printed";
    }
    p.Signal(ends[i]);
    ASSERT_TRUE(p.Wait(PROGRAM_END_WAIT)) << after;
    std::filesystem::remove(dir.str() + "/stdout.txt");
    std::filesystem::remove(dir.str() + "/stderr.txt");
  }
}

TEST(QcnodeProgram, InterruptAndTerminateEndTheLoopInOrder) {
  for (int sig : {SIGINT, SIGTERM}) {
    TempFolder dir;
    const int port = FreeLoopbackPort();
    NodeProcess p(QC_QCNODE_PROGRAM, testing::DevnetArgs(port), dir.str());
    ASSERT_TRUE(p.WaitForRpc(port, PROGRAM_START_WAIT)) << p.Output(true);
    p.Signal(sig);
    auto code = p.Wait(PROGRAM_END_WAIT);
    ASSERT_TRUE(code) << sig;
    EXPECT_EQ(*code, 0) << sig;
    const std::string err = p.Output(true);
    const size_t stop = err.find("endnode from stop request");
    const size_t rpc = err.find("done rpc shutdown");
    ASSERT_NE(stop, std::string::npos) << err;
    ASSERT_NE(rpc, std::string::npos);
    EXPECT_LT(stop, rpc) << "the node ends before the RPC server shuts down";
  }
}

TEST(QcnodeProgram, BadFlagsEndTheProgramNotTheLibrary) {
  TempFolder dir;
  struct row {
    std::vector<std::string> args;
    int code;
    const char* text;
  };
  const row rows[] = {
      {{"-nosuch"}, 2, "flag provided but not defined: -nosuch"},
      {{"-log"}, 2, "flag needs an argument: -log"},
      {{"-h"}, 0, "Usage of"},
      // The VM engine RPC's flag: accepted (parsing goes on past it), listed,
      // and a value that is no integer is refused.
      {{"-evxrpc=19595", "-nosuch"}, 2, "flag provided but not defined: -nosuch"},
      {{"-evxrpc", "19595", "-h"}, 0, "  -evxrpc int\n    \t-evxrpc=19595: first TCP port"},
      {{"-h"}, 0, "Without it an engine is made by the RPC call quarn_createVme"},
      {{"-evxrpc=port"}, 2, "invalid value \"port\" for flag -evxrpc: parse error"},
      // The waiting store's bound: refused out of its range before the node is made.
      {{"-devnet", "-rpcport", "0", "-waitingtxs=15"}, 1, "-waitingtxs=15: the bound must be from 16 to 16777216"},
      {{"-devnet", "-rpcport", "0", "-waitingtxs=16777217"}, 1, "-waitingtxs=16777217: the bound must be from 16"},
      // An empty folder for the stores: refused before anything is made
      // (it would put them at the filesystem's root).
      {{"-dbfolder=", "-rpcport", "0"}, 1, "-dbfolder is empty: the node's stores need a folder"},
      {{"-devnet", "-rpcport", "0", "-dbfolder="}, 1, "-dbfolder is empty: the node's stores need a folder"},
  };
  for (const row& r : rows) {
    NodeProcess p(QC_QCNODE_PROGRAM, r.args, dir.str());
    auto code = p.Wait(PROGRAM_END_WAIT);
    ASSERT_TRUE(code) << r.args[0];
    EXPECT_EQ(*code, r.code) << r.args[0];
    EXPECT_NE(p.Output(true).find(r.text), std::string::npos) << p.Output(true);
    std::filesystem::remove(dir.str() + "/stderr.txt");
  }
}

// A failure after the node was made ends the run through the failure
// logger and the end step: the node's tables are closed, the program exits
// with an error and the next start opens the same folder.
TEST(QcnodeProgram, AGenesisNodeWithoutAShardEndsThroughTheFailureLogger) {
  TempFolder dir;
  const int port = FreeLoopbackPort();
  {
    NodeProcess p(QC_QCNODE_PROGRAM, {"-devnet", "-shard", "-1", "-rpcport", std::to_string(port)}, dir.str());
    auto code = p.Wait(PROGRAM_END_WAIT);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    const std::string err = p.Output(true);
    EXPECT_NE(err.find("panic: genesis node must have the shard #."), std::string::npos) << err;
    EXPECT_NE(p.Output(false).find("endNodes"), std::string::npos);
  }
  NodeProcess again(QC_QCNODE_PROGRAM, testing::DevnetArgs(port), dir.str());
  ASSERT_TRUE(again.WaitForRpc(port, PROGRAM_START_WAIT)) << again.Output(true);
  again.Signal(SIGINT);
  auto code = again.Wait(PROGRAM_END_WAIT);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << again.Output(true);
}

// An import without its folder stops the start with an error that names
// the folder, and leaves no host key file in the working directory; with
// the folder the node starts.
TEST(QcnodeProgram, AnImportWithoutItsFolderStopsTheStartAndWritesNoKeyFile) {
  TempFolder dir;
  const int port = FreeLoopbackPort();
  std::vector<std::string> args = testing::DevnetArgs(port);
  args.push_back("-vmeimport");
  {
    NodeProcess p(QC_QCNODE_PROGRAM, args, dir.str());
    auto code = p.Wait(PROGRAM_END_WAIT);
    ASSERT_TRUE(code) << p.Output(true);
    EXPECT_EQ(*code, 1);
    const std::string err = p.Output(true);
    EXPECT_NE(err.find("qcnode: VM-engine importer: the import folder \"InterContract\" (" + dir.str() +
                       "/InterContract) does not exist"),
              std::string::npos)
        << err;
    EXPECT_FALSE(std::filesystem::exists(dir.str() + "/hostAccount.keystore"));
  }
  std::filesystem::create_directory(dir.str() + "/InterContract");
  NodeProcess again(QC_QCNODE_PROGRAM, args, dir.str());
  ASSERT_TRUE(again.WaitForRpc(port, PROGRAM_START_WAIT)) << again.Output(true);
  again.Signal(SIGINT);
  auto code = again.Wait(PROGRAM_END_WAIT);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << again.Output(true);
}

// Without the developer network, or with a manager given beside it, the
// node manager decides: a stand-in manager on loopback admits the node,
// refuses it, or refuses its build. The developer network's genesis node
// registers as "genesis".
TEST(QcnodeProgram, TheNodeManagerAdmitsOrRefuses) {
  using Admission = nodeext::websock::StandInManager::Admission;
  struct row {
    const char* name;
    bool devnet;
    int netAnswer;
    Admission admission;
    bool runs;
  };
  const row rows[] = {
      {"admitted", false, -1, Admission::Allow, true},
      {"refused", false, -1, Admission::Refuse, false},
      {"build time refused", false, -2, Admission::Allow, false},
      {"developer network admitted by the given manager", true, -1, Admission::Allow, true},
      {"developer network refused by the given manager", true, -1, Admission::Refuse, false},
  };
  for (const row& r : rows) {
    nodeext::websock::StandInManager mgr;
    ASSERT_FALSE(mgr.Start("127.0.0.1", 0));
    mgr.SetNetworkIdAnswer(r.netAnswer);
    mgr.SetAdmission(r.admission);
    TempFolder dir;
    const int port = FreeLoopbackPort();
    const std::vector<std::string> args =
        r.devnet ? std::vector<std::string>{"-devnet", "-addrman", mgr.Address(), "-rpcport", std::to_string(port)}
                 : std::vector<std::string>{"-addrman", mgr.Address(), "-genesis", "-shard", "0", "-createhost",
                                            "-bootaddr", "127.0.0.1:30803", "-rpcport", std::to_string(port),
                                            "-dbfolder", "db"};
    NodeProcess p(QC_QCNODE_PROGRAM, args, dir.str());
    if (r.runs) {
      ASSERT_TRUE(p.WaitForRpc(port, PROGRAM_START_WAIT)) << r.name << "\n" << p.Output(true);
      // The RPC port opens first; the node then asks the manager for admission.
      for (int i = 0; i < 200 && p.Output(false).find("Node connected !!") == std::string::npos; ++i)
        std::this_thread::sleep_for(milliseconds(100));
      EXPECT_NE(p.Output(false).find("Node connected !!"), std::string::npos) << r.name;
      EXPECT_GE(mgr.CountAct("rpc-notify"), 1) << r.name;
      EXPECT_GE(mgr.CountAct("check-networkid"), 1) << r.name;
      for (const auto& m : mgr.Messages()) {
        if (m.act != "rpc-notify") continue;
        const nlohmann::json d = nlohmann::json::parse(m.text)["Data"];
        EXPECT_EQ(d.value("Memo", std::string("?")), r.devnet ? "genesis" : "") << r.name;
      }
      p.Signal(SIGTERM);
    }
    auto code = p.Wait(PROGRAM_END_WAIT);
    ASSERT_TRUE(code) << r.name;
    EXPECT_EQ(*code, r.runs ? 0 : 1) << r.name << "\n" << p.Output(true);
    if (!r.runs) {
      EXPECT_NE(p.Output(false).find("does not match the version currently in service"), std::string::npos)
          << r.name << "\n" << p.Output(false);
    }
    mgr.Stop();
  }
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner
