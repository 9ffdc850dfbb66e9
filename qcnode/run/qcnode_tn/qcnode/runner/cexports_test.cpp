// The exported C interface, loaded as a host program loads it (dlopen of
// libqcnode.so): every export before a start, bad arguments, refused
// options, a start that gives up, and a node started and closed again while
// the host lives on.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <iostream>

#include "run/qcnode_tn/qcnode/runner/runner_test.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

using testing::FreeLoopbackPort;
using testing::HttpCall;
using testing::TempFolder;
using std::chrono::milliseconds;

// The library's exports, bound by name.
struct cexLib {
  void* handle = nullptr;
  void (*StartQuarnChain)(const char*, const char*, const char*, const char*, const char*, const char*,
                          const char*) = nullptr;
  void (*SynthStartNode)(const char*, const char*, const char*, const char*, const char*, const char*,
                         const char*) = nullptr;
  void (*StartNodeWithOptionsJson)(const char*) = nullptr;
  void (*CloseQuarnChain)() = nullptr;
  void (*SynthCloseNode)() = nullptr;
  void (*SetRpcPort)(long long) = nullptr;
  long long (*GetConsoleLog)(char*, long long) = nullptr;
  long long (*SynthGetLogs)(char*, long long) = nullptr;
  long long (*GetHostAccount)(char*, long long) = nullptr;
  long long (*GetNodeID)(char*, long long) = nullptr;
  long long (*GetNodeState)() = nullptr;
  long long (*GetHostOpenAccount)() = nullptr;
  long long (*GetUpdateCount)() = nullptr;
  long long (*GetNetworktime)(char*, long long) = nullptr;
  long long (*GetSecondRemaininglConfirm)() = nullptr;
  long long (*GetBootConnectErr)() = nullptr;
  long long (*SynthGetGameData)(char*, long long) = nullptr;
  long long (*SynthGetGameChat)(char*, long long) = nullptr;
  char* (*SynthSendGameData)(const char*, long long) = nullptr;
  char* (*SynthSendGameChat)(const char*, long long) = nullptr;
  char* (*SynthOpenAccount)() = nullptr;
  char* (*SynthLastError)() = nullptr;
  std::vector<std::string> missing;

  template <class F>
  void bind(F& fn, const char* name) {
    fn = reinterpret_cast<F>(::dlsym(handle, name));
    if (!fn) missing.push_back(name);
  }
  cexLib() {
    handle = ::dlopen(QC_QCNODE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    bind(StartQuarnChain, "StartQuarnChain");
    bind(SynthStartNode, "SynthStartNode");
    bind(StartNodeWithOptionsJson, "StartNodeWithOptionsJson");
    bind(CloseQuarnChain, "CloseQuarnChain");
    bind(SynthCloseNode, "SynthCloseNode");
    bind(SetRpcPort, "SetRpcPort");
    bind(GetConsoleLog, "GetConsoleLog");
    bind(SynthGetLogs, "SynthGetLogs");
    bind(GetHostAccount, "GetHostAccount");
    bind(GetNodeID, "GetNodeID");
    bind(GetNodeState, "GetNodeState");
    bind(GetHostOpenAccount, "GetHostOpenAccount");
    bind(GetUpdateCount, "GetUpdateCount");
    bind(GetNetworktime, "GetNetworktime");
    bind(GetSecondRemaininglConfirm, "GetSecondRemaininglConfirm");
    bind(GetBootConnectErr, "GetBootConnectErr");
    bind(SynthGetGameData, "SynthGetGameData");
    bind(SynthGetGameChat, "SynthGetGameChat");
    bind(SynthSendGameData, "SynthSendGameData");
    bind(SynthSendGameChat, "SynthSendGameChat");
    bind(SynthOpenAccount, "SynthOpenAccount");
    bind(SynthLastError, "SynthLastError");
  }
  // Everything the console log holds now.
  std::string logs() {
    std::string all;
    std::vector<char> buf(70000);
    for (int i = 0; i < 100; ++i) {
      const long long n = SynthGetLogs(buf.data(), static_cast<long long>(buf.size()));
      if (n <= 0) break;
      all.append(buf.data(), static_cast<size_t>(n));
    }
    return all;
  }
};

cexLib& lib() {
  static cexLib l;
  return l;
}

// Runs the test in `path` as the process's current directory.
struct cexInFolder {
  std::string before = std::filesystem::current_path().string();
  explicit cexInFolder(const std::string& path) { std::filesystem::current_path(path); }
  ~cexInFolder() { std::filesystem::current_path(before); }
};

TEST(CExports, TheLibraryShowsEveryExport) {
  ASSERT_TRUE(lib().handle) << ::dlerror();
  EXPECT_TRUE(lib().missing.empty()) << lib().missing.front();
  // Nothing but the exports is visible: the library's own code stays inside.
  EXPECT_EQ(::dlsym(lib().handle, "_ZN2qc3run9qcnode_tn6qcnode6runner6QCmainERKNS2_10RunOptionsE"), nullptr);
}

TEST(CExports, BeforeAnyStartAndWithBadArguments) {
  cexLib& l = lib();
  ASSERT_TRUE(l.handle && l.missing.empty());
  EXPECT_EQ(l.GetNodeState(), -1);
  EXPECT_EQ(l.GetHostOpenAccount(), 0);
  EXPECT_EQ(l.GetUpdateCount(), 0);
  EXPECT_EQ(l.GetSecondRemaininglConfirm(), 0);
  EXPECT_EQ(l.GetBootConnectErr(), 0);
  EXPECT_EQ(l.SynthOpenAccount(), nullptr);
  EXPECT_EQ(l.SynthLastError(), nullptr);
  char buf[128];
  std::memset(buf, 'z', sizeof buf);
  struct textCall {
    const char* name;
    long long (*fn)(char*, long long);
  };
  const textCall texts[] = {{"GetHostAccount", l.GetHostAccount},   {"GetNodeID", l.GetNodeID},
                            {"GetNetworktime", l.GetNetworktime},   {"SynthGetGameData", l.SynthGetGameData},
                            {"SynthGetGameChat", l.SynthGetGameChat}, {"GetConsoleLog", l.GetConsoleLog}};
  for (const textCall& t : texts) {
    EXPECT_EQ(t.fn(buf, sizeof buf), 0) << t.name;
    EXPECT_EQ(t.fn(nullptr, 100), 0) << t.name << " with no buffer";
    EXPECT_EQ(t.fn(buf, 0), 0) << t.name;
    EXPECT_EQ(t.fn(buf, -5), 0) << t.name;
    EXPECT_EQ(t.fn(buf, 4), 0) << t.name;
  }
  EXPECT_EQ(buf[0], 'z') << "nothing was written";
  EXPECT_EQ(l.SynthSendGameData("abc", 3), nullptr);
  EXPECT_EQ(l.SynthSendGameData(nullptr, 3), nullptr);
  EXPECT_EQ(l.SynthSendGameChat("abc", 0), nullptr);
  EXPECT_EQ(l.SynthSendGameChat("abc", -1), nullptr);
  // The close exports return with no node running.
  l.CloseQuarnChain();
  l.SynthCloseNode();
}

TEST(CExports, RefusedOptionsAndAFailedStartReturnWhileTheHostLives) {
  cexLib& l = lib();
  ASSERT_TRUE(l.handle && l.missing.empty());
  TempFolder dir;
  cexInFolder in(dir.str());
  for (const char* bad : {"null", "[]", R"({"Args": "x"})", R"({"args": [1]})", "{not json", R"({"DataPath": 5})"}) {
    l.StartNodeWithOptionsJson(bad);
    EXPECT_NE(l.logs().find("StartNodeWithOptions :: The node options is invalid."), std::string::npos) << bad;
  }
  l.StartNodeWithOptionsJson(nullptr);
  EXPECT_NE(l.logs().find("The node options is invalid."), std::string::npos) << "a NULL text is the empty text";

  // A flag the table does not know: the start returns with the error and
  // the host process is still here to see it.
  l.StartNodeWithOptionsJson(R"({"ARGS": ["-nosuchflag"]})");
  EXPECT_NE(l.logs().find("flag provided but not defined: -nosuchflag"), std::string::npos);

  // Without a node manager the network cannot be checked: the start gives up.
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  l.SynthStartNode(nullptr, nullptr, nullptr, nullptr, "abc", nullptr, nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("It may not be the test time now."), std::string::npos) << out;
  // ... and says where it asked and which flag names the manager.
  EXPECT_NE(out.find("The node manager was asked at "), std::string::npos) << out;
  EXPECT_NE(out.find("(flag -addrman)"), std::string::npos) << out;
  EXPECT_EQ(out.find("websitee"), std::string::npos) << out;
  EXPECT_NE(err.find("Invalid Network ID : abc"), std::string::npos) << err;
  EXPECT_EQ(l.GetNodeState(), -1);
}

TEST(CExports, ANodeStartedOnAHostThreadClosesInEveryMode) {
  cexLib& l = lib();
  ASSERT_TRUE(l.handle && l.missing.empty());
  // The node's threads start from this one, so its RPC port and its peer
  // network's devnet ports are its own: on a machine that runs other tests
  // beside it, another process took the picked RPC port before the node bound
  // it (the node then served the next one), and other devnet nodes answered
  // on the peer ports.
  const util::testsupport::OwnNetworkNamespace ownNet;
  if (!ownNet.Entered()) std::cout << "note: no network namespace of its own: " << ownNet.Failure() << "\n";
  TempFolder dir;
  cexInFolder in(dir.str());
  // Flags carry over between starts (an earlier start export turned game
  // mode on), so each run names its mode.
  struct closeMode {
    const char* options;
    bool game;
  };
  const closeMode modes[] = {
      {R"({"Args": ["-devnet", "-game=false"]})", false},
      {R"({"Args": ["-devnet", "-game=false"]})", false},
      {R"({"Args": ["-devnet", "-game"]})", true},
  };
  for (int round = 0; round < 3; ++round) {
    const closeMode& mode = modes[round];
    const int port = FreeLoopbackPort();
    l.SetRpcPort(port);
    auto run = std::async(std::launch::async, [&l, &mode] { l.StartNodeWithOptionsJson(mode.options); });
    const testing::CloseRunOnExit closeOnExit(run, [&l] { l.SynthCloseNode(); });
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
      if (run.wait_for(milliseconds(200)) == std::future_status::ready) break;
      auto a = HttpCall(port, "GET", "/hello", "", milliseconds(1000));
      up = a.ok && a.body == "Welcome to Quarn";
      // In game mode the chain is driven by the loop before the close.
      if (up && mode.game) up = l.GetUpdateCount() > 0;
    }
    ASSERT_TRUE(up) << "round " << round << ": the node's RPC (or its game chain) did not come up\n" << l.logs();
    EXPECT_EQ(l.GetNodeState() != -1, mode.game) << "round " << round << ": a game chain only in game mode";
    // Without a game chain the close stops the runner; with one it closes
    // through the chain, whose next update ends the node.
    l.SynthCloseNode();
    ASSERT_EQ(run.wait_for(milliseconds(30000)), std::future_status::ready) << "the start call did not return";
    run.get();
    EXPECT_FALSE(HttpCall(port, "GET", "/hello", "", milliseconds(1000)).ok) << "the RPC server was shut down";
    EXPECT_EQ(l.GetNodeState(), -1) << "round " << round << ": no game chain after the run";
    const std::string logs = l.logs();
    if (round == 0) {
      EXPECT_NE(logs.find("endnode from stop request"), std::string::npos) << logs;
    }
    if (round >= 1) {
      EXPECT_NE(logs.find("resume with saved host"), std::string::npos) << logs;
    }
  }
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner
