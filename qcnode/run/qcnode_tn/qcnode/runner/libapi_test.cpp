// The operations behind the C exports, in process: the options reader, the
// text copy rule, the node-state codes, and a run in game mode with a
// stand-in game chain (status, network time, record streams, open account,
// close) including a second start that reads the new queues from their
// beginning.
#include "run/qcnode_tn/qcnode/runner/libapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <iostream>
#include <map>

#include "node/node.h"
#include "run/qcnode_tn/qcnode/runner/gamechain.h"
#include "run/qcnode_tn/qcnode/runner/runner.h"
#include "run/qcnode_tn/qcnode/runner/runner_test.h"
#include "util/clog/clog.h"
#include "util/flagtable/flagtable.h"
#include "vmengine/evmengine/evxrpc/evxrpcflags.h"
#include "vmengine/evmengine/exec/netstorage.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

using std::chrono::milliseconds;

// Every test of the program ends with the library's log lines off, as the
// process began: a start through the library turns them on for its host,
// and with them their copy into RiruVeruv.log of the node's working folder,
// which a later test's node (whose folder is the program's own working
// folder) would write where the program runs.
class mobileLogReset : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { util::clog::SetMobileEnable(false); }
};

[[maybe_unused]] const bool mobileLogResetOn = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new mobileLogReset);
  return true;
}();

TEST(LibApiOptions, OnlyAnObjectWithTheRightTypesIsTaken) {
  struct row {
    const char* text;
    bool ok;
    std::vector<std::string> args;
    std::string dataPath;
  };
  const row rows[] = {
      {R"({"Args": ["-game", "-rpcport", "9"], "DataPath": "/d"})", true, {"-game", "-rpcport", "9"}, "/d"},
      {R"({"args": ["-game"]})", true, {"-game"}, ""},
      {R"({"aRgS": ["-x"], "dataPATH": "p", "Other": 5})", true, {"-x"}, "p"},
      {R"({"Args": null, "DataPath": null})", true, {}, ""},
      {"{}", true, {}, ""},
      {"null", false, {}, ""},
      {"[]", false, {}, ""},
      {R"("text")", false, {}, ""},
      {R"({"Args": "x"})", false, {}, ""},
      {R"({"Args": [1]})", false, {}, ""},
      {R"({"DataPath": 7})", false, {}, ""},
      {R"({"Args": [)", false, {}, ""},
      {"", false, {}, ""},
  };
  for (const row& r : rows) {
    auto o = ParseStartNodeOptions(r.text);
    ASSERT_EQ(o.ok(), r.ok) << r.text;
    if (!r.ok) continue;
    EXPECT_EQ(o.value().Args, r.args) << r.text;
    EXPECT_EQ(o.value().DataPath, r.dataPath) << r.text;
  }
  EXPECT_FALSE(ParseStartNodeOptions(std::string(MAX_OPTIONS_BYTES + 1, ' ')).ok());
}

TEST(LibApiText, ACopyNeedsRoomForTheNulAndTouchesNothingElse) {
  const std::string host(42, 'H');
  char buf[64];
  struct row {
    int64_t size;
    int64_t want;
  };
  const row rows[] = {{42, 0}, {43, 42}, {64, 42}, {0, 0}, {-1, 0}};
  for (const row& r : rows) {
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(CopyTextOut(host, buf, r.size), r.want) << r.size;
    if (r.want) {
      EXPECT_EQ(std::string(buf, 42), host);
    }
    EXPECT_EQ(buf[42], '#') << "byte 42 is left for the caller's NUL";
  }
  EXPECT_EQ(CopyTextOut(host, nullptr, 100), 0);
  EXPECT_EQ(CopyTextOut("", buf, 10), 0);
  const std::string big(static_cast<size_t>(MAX_EXPORT_BYTES) + 1, 'b');
  std::vector<char> large(big.size() + 10);
  EXPECT_EQ(CopyTextOut(big, large.data(), static_cast<int64_t>(large.size())), 0) << "never more than 65,535 bytes";
}

TEST(LibApiState, NodeStateCodes) {
  struct row {
    int8_t state;
    bool open;
    int64_t want;
  };
  const row rows[] = {{0, false, 0}, {1, false, 1}, {2, true, 1}, {3, false, 2}, {3, true, 3},
                      {4, false, 2}, {4, true, 3},  {5, true, 0}, {-3, false, 0}, {42, true, 0}};
  for (const row& r : rows) EXPECT_EQ(NodeStateCode(r.state, r.open), r.want) << int(r.state) << r.open;
}

// The library's start registers the flags of every package on the one
// table, so the start lines of any of them parse.
TEST(LibApiFlags, EveryPackagesFlagsAreOnTheProcessTable) {
  EnsureLibraryInit();
  util::flagtable::FlagTable& t = util::flagtable::CommandLine();
  for (const char* name :
       {"log", "tps", "rpcport", "dbfolder", "addrman", "msport", "stopround", "account", "evxrpc", "netstorage"})
    EXPECT_TRUE(t.Lookup(name)) << name;
  ASSERT_FALSE(t.Parse({"-netstorage=127.0.0.1:7070"}));
  EXPECT_EQ(vmengine::evmengine::exec::NetStorageFlag()->Get(), "127.0.0.1:7070");
  vmengine::evmengine::exec::NetStorageFlag()->Store("");
  const util::flagtable::IntFlag& evx = vmengine::evmengine::evxrpc::EvxRpcFlags().evxrpc;
  ASSERT_FALSE(t.Parse({"-evxrpc=19595"}));
  EXPECT_EQ(evx->Get(), 19595);
  EXPECT_NE(t.Usage().find("  -evxrpc int\n    \t-evxrpc=19595: first TCP port"), std::string::npos);
  EXPECT_EQ(t.Parse({"-evxrpc=port"}).text(), "invalid value \"port\" for flag -evxrpc: parse error");
  evx->Store(0);
}

// A game chain for the exports: its status, counters and queues are set by
// the test; its queues start anew at every Init, as the real chain's do.
class fakeGameChain final : public IGameChain {
 public:
  std::atomic<int> inits{0};
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::shared_ptr<const GameChainStatus> status = std::make_shared<GameChainStatus>();
  std::map<int64_t, std::string> records;  // key -> record bytes
  std::vector<std::string> sent;
  std::atomic<int64_t> updates{0};
  std::atomic<bool> closeAsked{false};
  std::function<void()> confirm;
  node::Node* node = nullptr;

  void Close() override {
    closed = true;
    std::function<void()> c;
    {
      std::lock_guard lk(mu);
      c.swap(confirm);
    }
    if (c) c();
  }
  Error Init(node::Node* n, bool, std::mutex*) override {
    node = n;
    updates = 0;  // counted per run
    ++inits;
    std::lock_guard lk(mu);
    records.clear();
    for (int64_t k = 1; k <= 3; ++k) records[k] = "run" + std::to_string(inits.load()) + "-" + std::to_string(k);
    auto st = std::make_shared<GameChainStatus>();
    st->NodeID = std::string(64, 'e');
    status = st;
    closeAsked = false;
    return {};
  }
  void SetAccountKeystore(const types::keystore::AccountInfo&) override {}
  void SetBalanceCharger(const std::string&) override {}
  // Runs on the node thread: the host comes from the node, as the real
  // chain's status does (also for a host resumed at start).
  bool Update() override {
    if (node && node->GetHost() && Status()->HostAddressBase32.empty()) {
      auto st = std::make_shared<GameChainStatus>(*Status());
      st->HostAddressBase32 = node->GetHost()->EncodeToString();
      setStatus(st);
    }
    ++updates;
    return !closeAsked.load();
  }
  std::shared_ptr<const GameChainStatus> Status() const override {
    std::lock_guard lk(const_cast<std::mutex&>(mu));
    return status;
  }
  void setStatus(std::shared_ptr<const GameChainStatus> s) {
    std::lock_guard lk(mu);
    status = std::move(s);
  }
  int64_t UpdateCount() const override { return updates.load(); }
  void TryCloseNode(std::function<void()> c) override {
    {
      std::lock_guard lk(mu);
      confirm = std::move(c);
    }
    closeAsked = true;
  }
  int64_t GetRemainConfirmTime() const override { return 95; }
  std::string GetSynthData(bool chat, int64_t* index, size_t limit) override {
    std::lock_guard lk(mu);
    std::string out;
    for (auto it = records.upper_bound(*index); it != records.end(); ++it) {
      if (out.size() + it->second.size() >= limit) break;
      out += it->second;
      *index = it->first;
    }
    return chat ? std::string() : out;
  }
  void PushSend(bool chat, std::vector<uint8_t> data) override {
    std::lock_guard lk(mu);
    sent.emplace_back(data.begin(), data.end());
  }
  Result<std::optional<std::string>> OpenAccount(milliseconds) override {
    return std::optional<std::string>("existing account");
  }
  std::optional<std::string> LastError() override { return std::string("post failed"); }
};

struct libApiFolder {
  testing::TempFolder dir;
  std::string before = std::filesystem::current_path().string();
  libApiFolder() { std::filesystem::current_path(dir.str()); }
  ~libApiFolder() { std::filesystem::current_path(before); }
};

TEST(LibApiGameMode, TheExportsReadTheGameChainAndCloseThroughIt) {
  libApiFolder folder;
  auto chain = std::make_shared<fakeGameChain>();
  EnsureLibraryInit();  // its factories first: this test replaces the game chain's
  SetGameChainFactory([chain] { return chain; });
  for (int round = 1; round <= 2; ++round) {
  // The node's threads start from this one, so its RPC port and its peer
  // network's devnet ports are its own (on a machine that runs other tests
  // beside it, another process can take the picked RPC port before the node
  // binds it, and other devnet nodes answer on the peer ports).
  const util::testsupport::OwnNetworkNamespace ownNet;
  if (!ownNet.Entered()) std::cout << "note: no network namespace of its own: " << ownNet.Failure() << "\n";
    SetRpcPort(testing::FreeLoopbackPort());
    auto run = std::async(std::launch::async, [] { StartNodeWithOptions(R"({"Args": ["-devnet", "-game"]})"); });
    const testing::CloseRunOnExit closeOnExit(run, [] { CloseNode(milliseconds(30000)); });
    // This run's own updates (the first of which records the host), not
    // the last run's.
    for (int i = 0; i < 600 && (chain->inits.load() < round || GetUpdateCount() < 3); ++i) {
      ASSERT_NE(run.wait_for(milliseconds(100)), std::future_status::ready) << "the run ended early";
    }
    ASSERT_GE(GetUpdateCount(), 3) << "round " << round;
    EXPECT_EQ(chain->inits.load(), round);
    // One run at a time: a second start while this one runs is refused.
    Error second = QCmain(RunOptions{});
    ASSERT_TRUE(second);
    EXPECT_EQ(second.text(), ERR_ALREADY_RUNNING);

    char buf[128];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(GetHostAccount(buf, 42), 0);
    EXPECT_EQ(GetHostAccount(buf, 43), 42);
    EXPECT_EQ(buf[42], '#');
    EXPECT_EQ(GetNodeID(buf, sizeof buf), 64);

    auto st = std::make_shared<GameChainStatus>(*chain->Status());
    st->NetworkTime = int64_t{0x1'2345'6789} * 1000000000 + 999999999;
    st->NodeState = 4;
    st->HostAccountOpen = true;
    chain->setStatus(st);
    EXPECT_EQ(GetNodeState(), 3);
    EXPECT_EQ(GetHostOpenAccount(), 1);
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(GetNetworktime(buf, 8), 0);
    EXPECT_EQ(buf[0], '#') << "nothing written for a size other than 4";
    ASSERT_EQ(GetNetworktime(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), std::string("\x89\x67\x45\x23", 4)) << "the low 32 bits, little-endian";
    EXPECT_EQ(GetSecondRemaininglConfirm(), 95);

    // The record stream: a second start reads its new queue from the start.
    std::vector<char> big(70000);
    const int64_t n = GetGameData(false, big.data(), static_cast<int64_t>(big.size()));
    const std::string want = "run" + std::to_string(round) + "-1" + "run" + std::to_string(round) + "-2" + "run" +
                             std::to_string(round) + "-3";
    EXPECT_EQ(std::string(big.data(), static_cast<size_t>(std::max<int64_t>(n, 0))), want) << "round " << round;
    EXPECT_EQ(GetGameData(false, big.data(), static_cast<int64_t>(big.size())), 0) << "each record once";
    SendGameData(false, "abc", 3);
    SendGameData(false, "", 0);
    {
      std::lock_guard lk(chain->mu);
      ASSERT_FALSE(chain->sent.empty());
      EXPECT_EQ(chain->sent.back(), "abc");
    }
    char* opened = SynthOpenAccount();
    ASSERT_NE(opened, nullptr);
    EXPECT_STREQ(opened, "existing account");
    std::free(opened);
    char* last = SynthLastError();
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(last, "post failed");
    std::free(last);

    // The close waits for the chain; a loaded machine may need longer than
    // the default wait to end the node.
    CloseNode(milliseconds(30000));
    EXPECT_TRUE(chain->closed.load()) << "the close returned after the chain closed";
    ASSERT_EQ(run.wait_for(milliseconds(30000)), std::future_status::ready);
    run.get();
    EXPECT_EQ(GetNodeState(), -1) << "no game chain after the run";
    EXPECT_EQ(GetHostAccount(buf, sizeof buf), 0);
    chain->closed = false;
  }
  InstallGameChain();
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner
