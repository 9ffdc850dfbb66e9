#include "run/qcnode_tn/instantnode/instantnode.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "network/netsub/nodeid/nodeid.h"
#include "network/netsub/prober/prober.h"
#include "node/activationpass_test.h"
#include "node/node.h"
#include "nodeext/websock/standin.h"
#include "nodeext/websock/websock.h"
#include "run/qcnode_tn/instantnode/importprogram_test.h"
#include "run/qcnode_tn/qcnode/runner/childtasks.h"
#include "run/qcnode_tn/qcnode/runner/links.h"
#include "run/qcnode_tn/qcnode/runner/profreport.h"
#include "run/qcnode_tn/qcnode/runner/runner.h"
#include "run/qcnode_tn/qcnode/runner/runner_test.h"
#include "run/qcnode_tn/qcnode/runner/tpsprof_test.h"
#include "test/test_common/testcommon.h"
#include "util/strfmt/strfmt.h"

namespace qc::run::qcnode_tn::instantnode {
namespace {

namespace ws = nodeext::websock;
namespace runner = qcnode::runner;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Polls `done` every 20 ms for at most `limit`.
bool inWaitFor(const std::function<bool()>& done, milliseconds limit = milliseconds(60000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

std::string inPrefix(node::Node* n) {
  const network::NodeID id = NodeIdentityOf(n);
  return util::strfmt::Sprintf("%.2x", types::ByteView(id.data(), id.size()));
}

// The text value of `key` in a JSON-RPC answer (empty when absent).
std::string inField(const std::string& body, const std::string& key) {
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.contains("result") || !j["result"].is_object()) return {};
  const auto& r = j["result"];
  return r.contains(key) && r[key].is_string() ? r[key].get<std::string>() : std::string();
}

// ---- settings without a node ----

TEST(InstantNodeSettings, TheSeedOfANegativeIndexIsAtLeastAMillion) {
  struct seedCase {
    int64_t index;
    uint32_t draw;
    int64_t seed;
  };
  const seedCase cases[] = {
      {-1, 0, 1'000'000},
      {-1, 0xFFFFFFFFu, int64_t{1'000'000} + 0x7FFFFFFF},
      {-7, 0x80000001u, 1'000'001},
      {0, 12345, 0},
      {42, 12345, 42},
  };
  for (const seedCase& c : cases) {
    EXPECT_EQ(SeedOfIndex(c.index, c.draw), c.seed) << c.index << " " << c.draw;
  }
}

TEST(InstantNodeSettings, MemosCountTheInstantNodesOfTheProcess) {
  const std::string a = NextMemo(true, "ab12");
  const std::string b = NextMemo(true, "ab12");
  const std::string c = NextMemo(false, "ab12");
  ASSERT_EQ(a.rfind("s:ab12:", 0), 0u) << a;
  ASSERT_EQ(b.rfind("s:ab12:", 0), 0u) << b;
  ASSERT_EQ(c.rfind("temp:", 0), 0u) << c;
  const long na = std::stol(a.substr(7)), nb = std::stol(b.substr(7)), nc = std::stol(c.substr(5));
  EXPECT_EQ(nb, na + 1);
  EXPECT_EQ(nc, nb + 1) << "a context without a parent counts on the same counter";
}

TEST(InstantNodeSettings, NewNodeTakesTheImportersValuesAndStartsNothing) {
  std::shared_ptr<NodeContext> c = NewNode(nullptr, "127.0.0.1:30803", "20260101", 77, "/tmp/db");
  EXPECT_EQ(c->BootNodeAddr, "127.0.0.1:30803");
  EXPECT_EQ(c->BuildTime, "20260101");
  EXPECT_EQ(c->NetworkId, 77);
  EXPECT_EQ(c->DBPath, "/tmp/db");
  EXPECT_EQ(c->SetIndex, -1);
  EXPECT_EQ(c->SetShard, -1);
  EXPECT_EQ(c->SetTotalShard, 1);
  EXPECT_EQ(c->NumGuest, 9);
  EXPECT_EQ(c->IntWebsock, 10);
  EXPECT_EQ(c->TerminateRound, 4294967295u);
  EXPECT_EQ(c->TcpServerIpPort, "0.0.0.0:11800");
  EXPECT_FALSE(c->Tcpserver);
  EXPECT_FALSE(c->HasGenesis);
  EXPECT_FALSE(c->AwsCheap);
  EXPECT_TRUE(c->IsProcessing.load());
  EXPECT_FALSE(c->CloseNode.load());
  EXPECT_EQ(c->GetNode(), nullptr);
  EXPECT_FALSE(c->Running());
  c->SetState(std::string("step 3"));
  EXPECT_EQ(std::any_cast<std::string>(c->GetState()), "step 3");
}

TEST(InstantNodeReports, PoolLinesShowShardAliveAndBanOfEveryPeer) {
  network::netsub::prober::PeerInTables own, other;
  network::netsub::prober::PeerInTable p;
  p.ID[0] = 0xab;
  p.ID[1] = 0xcd;
  p.SID = 2;
  p.Alive = true;
  own.push_back(p);
  p.ID[0] = 0x01;
  p.ID[1] = 0x02;
  p.SID = 5;
  p.Alive = false;
  p.Ban = true;
  other.push_back(p);
  const auto lines = runner::PXNPoolLines(own, other);
  EXPECT_EQ(lines.first, "pool total : abcd(2:A-) 0102(5:-B) ");
  EXPECT_EQ(lines.second, "pool inter : 0102(5:-B) ");
  const auto empty = runner::PXNPoolLines({}, {});
  EXPECT_EQ(empty.first, "pool total : ");
  EXPECT_EQ(empty.second, "pool inter : ");
}

TEST(InstantNodeReports, TheRoundsCpuProfileFileIsMadeInTheWorkingDirectory) {
  runner::testing::TempFolder dir;
  const std::string before = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.str());
  PrintInstantCpuProfile(7);
  EXPECT_TRUE(std::filesystem::exists(dir.str() + "/cpuprof_r007.prof"));
  const std::string running = InstantCpuProfileFile();
  // Without a profiler in the build the start is logged and none runs.
  if (!running.empty()) {
    EXPECT_EQ(running, dir.str() + "/cpuprof_r007.prof");
  }
  PrintInstantCpuProfile(1234);
  EXPECT_TRUE(std::filesystem::exists(dir.str() + "/cpuprof_r1234.prof"));
  StopInstantCpuProfile();
  EXPECT_EQ(InstantCpuProfileFile(), "");
  std::filesystem::current_path(before);
}

TEST(InstantNodeTasks, ShutdownClosesEveryRunningTaskAndJoinsIt) {
  runner::ChildTasks tasks;
  std::atomic<int> closed{0}, ended{0};
  std::vector<std::shared_ptr<std::atomic<bool>>> stops;
  for (int i = 0; i < 3; ++i) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    stops.push_back(stop);
    tasks.Start(
        [stop, &ended] {
          for (int k = 0; k < 3000 && !stop->load(); ++k) std::this_thread::sleep_for(milliseconds(10));
          ++ended;
        },
        [stop, &closed] {
          ++closed;
          *stop = true;
        });
  }
  *stops[0] = true;  // one ends on its own
  ASSERT_TRUE(inWaitFor([&] { return ended.load() == 1; }));
  EXPECT_TRUE(inWaitFor([&] { return tasks.Running() == 2; }));
  tasks.CloseAndWait();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_GE(closed.load(), 2);
  EXPECT_EQ(tasks.Running(), 0u);
  tasks.CloseAndWait();  // nothing left: returns at once
}

// ---- instant nodes on loopback with a stand-in node manager ----

class InstantNodeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.str().empty());
    settingsBefore = ws::GetSettings();
    ws::SetSettings(runner::tpstest::FastManagerSettings());
    runner::InstallLinks();
    ASSERT_FALSE(mgr.Start("127.0.0.1", 0));
    wdBefore = std::filesystem::current_path().string();
    std::filesystem::current_path(dir.str());
  }
  void TearDown() override {
    runner::RunChildTasks().CloseAndWait();
    mgr.Stop();
    ws::SetSettings(settingsBefore);
    std::filesystem::current_path(wdBefore);
  }

  // A context of this fixture: own RPC port, this manager, quiet guests.
  void configure(NodeContext& c, bool genesis) {
    c.HasGenesis = genesis;
    if (genesis) c.SetShard = 0;
    c.NumGuest = 1;
    c.ManagerAddress = mgr.Address();
    c.RpcFlags = node::state::RpcFlags{true, runner::testing::FreeLoopbackPort(), false};
    c.RpcDebug = true;
  }

  runner::testing::TempFolder dir;
  ws::StandInManager mgr;
  ws::Settings settingsBefore;
  std::string wdBefore;
};

TEST_F(InstantNodeRun, AChildBesideAParentRegistersRestartsOnRenodeAndEndsOnKill) {
  const std::string db = dir.str() + "/db";
  const std::string boot = runner::DevnetBootAddress();
  // The working directory holds another node's configuration: a node of
  // its own location never takes that identity.
  {
    std::ofstream other(dir.str() + "/config.json");
    other << R"({"networkid": 1, "nodeid": ")" << std::string(64, '1') << R"("})";
  }
  std::atomic<int> parentClosed{0}, childClosed{0};
  auto parentCtx = onCreateInstantNode(
      nullptr, boot, "7", 1, db, {}, [&parentClosed] { ++parentClosed; },
      [this](NodeContext& c) { configure(c, true); });
  auto* parent = static_cast<NodeContext*>(parentCtx.get());
  ASSERT_TRUE(inWaitFor([&] { return parent->Running() || parentClosed.load() > 0; }));
  ASSERT_TRUE(parent->Running()) << parent->LastError().text();
  node::Node* parentNode = parent->GetNode();
  ASSERT_NE(parentNode, nullptr);

  std::atomic<int> ticks{0};
  auto childCtx = onCreateInstantNode(
      parentNode, boot, "7", 1, db, [&ticks](InstantContext&) { ++ticks; }, [&childClosed] { ++childClosed; },
      [this](NodeContext& c) {
        configure(c, false);
        c.BuildTime = "8";
      });
  auto* child = static_cast<NodeContext*>(childCtx.get());
  ASSERT_TRUE(inWaitFor([&] { return child->Running() || childClosed.load() > 0; }));
  ASSERT_TRUE(child->Running()) << child->LastError().text();

  // Both registered; the child's memo names the parent, numbers follow.
  const std::string pm = parent->Memo(), cm = child->Memo();
  ASSERT_EQ(pm.rfind("temp:", 0), 0u) << pm;
  ASSERT_EQ(cm.rfind("s:" + inPrefix(parentNode) + ":", 0), 0u) << cm;
  EXPECT_EQ(std::stol(cm.substr(cm.rfind(':') + 1)), std::stol(pm.substr(5)) + 1);
  int withMemo = 0;
  for (const auto& m : mgr.Messages()) {
    if (m.act == "rpc-notify" && m.text.find("\"" + cm + "\"") != std::string::npos) ++withMemo;
  }
  EXPECT_GE(withMemo, 1) << "the manager knows the child by its memo";

  EXPECT_NE(inPrefix(parentNode), "1111");
  EXPECT_NE(inPrefix(child->GetNode()), "1111");

  // Each node has its own folder below the one root, its own port.
  node::Node* first = child->GetNode();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(node::state::GetDBFolder(first->config), node::state::GetDBFolder(parentNode->config));
  EXPECT_EQ(node::state::GetDBFolder(first->config).rfind(db + "/", 0), 0u);
  const int port = child->RpcPort();
  ASSERT_GT(port, 0);
  EXPECT_NE(port, parent->RpcPort());

  // Each reports its own build time.
  EXPECT_EQ(inField(runner::testing::JsonRpcCall(port, "debug_getNodeStatus", "[]"), "BuildTime"), "8");
  EXPECT_EQ(inField(runner::testing::JsonRpcCall(parent->RpcPort(), "debug_getNodeStatus", "[]"), "BuildTime"), "7");

  // A queued call runs on the child's task, on a later tick.
  std::atomic<std::thread::id> ranOn{};
  std::atomic<int> ranAtTick{-1};
  const int queuedAt = ticks.load();
  child->CallThread([&] {
    ranOn = std::this_thread::get_id();
    ranAtTick = ticks.load();
  });
  ASSERT_TRUE(inWaitFor([&] { return ranAtTick.load() >= 0; }, milliseconds(10000)));
  EXPECT_NE(ranOn.load(), std::this_thread::get_id());
  EXPECT_GE(ranAtTick.load(), queuedAt);

  // The node id, read on the child's task.
  auto idOnChild = [child] {
    auto got = std::make_shared<std::pair<std::mutex, std::string>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    child->CallThread([child, got, done] {
      std::lock_guard lk(got->first);
      if (node::Node* n = child->GetNode()) got->second = inPrefix(n);
      *done = true;
    });
    if (!inWaitFor([done] { return done->load(); }, milliseconds(10000))) return std::string();
    std::lock_guard lk(got->first);
    return got->second;
  };

  // "renode": the same port, a new node id, GetNode the new node.
  const std::string oldId = idOnChild();
  ASSERT_FALSE(oldId.empty());
  EXPECT_NE(runner::testing::JsonRpcCall(port, "debug_nodeCmd", R"(["renode"])").find(R"("Result":"ok")"), std::string::npos);
  std::string newId;
  EXPECT_TRUE(inWaitFor([&] {
    newId = idOnChild();
    return !newId.empty() && newId != oldId;
  })) << "the child answers with a new node id";
  EXPECT_EQ(child->RpcPort(), port);
  EXPECT_NE(runner::testing::JsonRpcCall(port, "debug_nodeCmd", R"(["nothing"])"), "") << "the server still answers";

  // "kill": the child ends and reports its end; the parent runs on.
  EXPECT_NE(runner::testing::JsonRpcCall(port, "debug_nodeCmd", R"(["kill"])").find(R"("Result":"ok")"), std::string::npos);
  ASSERT_TRUE(inWaitFor([&] { return childClosed.load() == 1; }));
  EXPECT_FALSE(child->LastError()) << child->LastError().text();
  EXPECT_EQ(child->GetNode(), nullptr);
  EXPECT_EQ(child->RpcPort(), 0);
  EXPECT_EQ(runner::testing::JsonRpcCall(port, "debug_nodeCmd", R"(["kill"])"), "") << "the child's server is shut down";
  EXPECT_TRUE(parent->Running());
  EXPECT_EQ(parentClosed.load(), 0);

  // The runner's shutdown closes the parent and does not hang.
  runner::RunChildTasks().CloseAndWait();
  EXPECT_EQ(parentClosed.load(), 1);
  EXPECT_FALSE(parent->LastError()) << parent->LastError().text();
  EXPECT_EQ(childClosed.load(), 1);
}

TEST_F(InstantNodeRun, QueuedCallsWaitForTheNextTickAndACloseEndsTheTickThatMadeIt) {
  std::shared_ptr<NodeContext> ctx = NewNode(nullptr, runner::DevnetBootAddress(), "7", 1, dir.str() + "/db");
  configure(*ctx, true);
  // Ticks seen by the step function; a call notes the ticks done before it.
  std::atomic<int> ticks{0}, outerAt{-1}, innerAt{-1}, closeAt{-1};
  std::atomic<bool> closeQueued{false};
  NodeContext* c = ctx.get();
  auto proc = [&](InstantContext& self) {
    EXPECT_EQ(&self, c);
    const int t = ++ticks;
    if (t == 3) {
      self.CallThread([&, c] {
        outerAt = ticks.load();
        c->CallThread([&] { innerAt = ticks.load(); });
      });
    }
    if (t == 8 && !closeQueued.exchange(true)) {
      self.CallThread([&, c] {
        closeAt = ticks.load();
        c->Close();
      });
    }
  };
  // Without the `rpc` flag: no server, RPC port 0 for the manager.
  ctx->RpcFlags = node::state::RpcFlags{false, 0, false};
  std::thread run([ctx, proc] { ctx->StartNode(proc); });
  EXPECT_TRUE(inWaitFor([&] { return ctx->Running() || closeAt.load() >= 0; }, milliseconds(30000)));
  int registered = 0;
  for (const auto& m : mgr.Messages()) {
    if (m.act != "rpc-notify") continue;
    const nlohmann::json j = nlohmann::json::parse(m.text, nullptr, false);
    if (j.is_discarded() || !j.contains("Data")) continue;
    const auto& d = j["Data"];
    if (d.value("Memo", std::string()) != ctx->Memo()) continue;
    ++registered;
    EXPECT_EQ(d.value("RpcPort", -1), 0);
  }
  EXPECT_EQ(registered, 1);
  EXPECT_EQ(ctx->RpcPort(), 0);
  const bool ended = inWaitFor([&] { return closeAt.load() >= 0 && !ctx->Running(); }, milliseconds(30000));
  if (!ended) ctx->Close();
  run.join();
  ASSERT_TRUE(ended) << ctx->LastError().text();
  EXPECT_FALSE(ctx->LastError()) << ctx->LastError().text();
  EXPECT_EQ(outerAt.load(), 3) << "a call queued by the step runs on the next tick";
  EXPECT_EQ(innerAt.load(), 4) << "a call queued by a call runs on the tick after";
  EXPECT_EQ(closeAt.load(), 8);
  EXPECT_EQ(ticks.load(), 9) << "the close ends the node at the end of the tick that made it";
  EXPECT_EQ(ctx->GetNode(), nullptr);
}

// A round's activation pass left after its first slice goes on at the
// loop's next passes (between their RPC work and the driver's step), one
// slice a pass, with no tick of the node: this loop makes none, so only its
// own passes can end the pass.
TEST_F(InstantNodeRun, AnActivationPassLeftGoesOnAtTheLoopsNextPasses) {
  std::shared_ptr<NodeContext> ctx = NewNode(nullptr, runner::DevnetBootAddress(), "7", 1, dir.str() + "/db");
  configure(*ctx, true);
  ctx->RpcFlags = node::state::RpcFlags{false, 0, false};
  ctx->ProcessEvery = std::chrono::steady_clock::duration::max();
  // Four transfers, so three slices left; given up 32 passes (some 2 s of
  // the loop's ticks) after the pass began.
  node::passtest::LoopPassWatch watch(4, 32);
  ctx->StartNode([&watch](InstantContext& self) {
    if (!watch.Step(*self.GetNode())) self.Close();
  });
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_FALSE(ctx->LastError()) << ctx->LastError().text();
  watch.ExpectEndedAtTheNextPasses();
}

TEST_F(InstantNodeRun, AnExceptionInTheDriversStepEndsTheChildOnly) {
  std::shared_ptr<NodeContext> ctx = NewNode(nullptr, runner::DevnetBootAddress(), "7", 1, dir.str() + "/db");
  configure(*ctx, true);
  int ticks = 0;
  ctx->StartNode([&ticks](InstantContext&) {
    if (++ticks == 2) throw std::runtime_error("step failed");
  });
  EXPECT_EQ(ticks, 2);
  EXPECT_EQ(ctx->LastError().text(), "panic: step failed");
  EXPECT_EQ(ctx->GetNode(), nullptr);
  EXPECT_EQ(ctx->RpcPort(), 0);
  EXPECT_EQ(runner::testing::JsonRpcCall(ctx->RpcFlags->rpcport, "debug_nodeCmd", R"(["kill"])"), "");
}

TEST_F(InstantNodeRun, AChildThatCannotComeOnLineEndsWithItsReasonAndTheProcessGoesOn) {
  // The last port is taken: the RPC server finds none free.
  const int taken = importtest::ListenLoopback(65535);
  // A closed port: no manager answers there.
  const int closedPort = runner::testing::FreeLoopbackPort();
  struct lineCase {
    const char* name;
    std::function<void(NodeContext&)> set;
    const char* reason;
  };
  const lineCase cases[] = {
      {"rpc port taken", [](NodeContext& c) { c.RpcFlags = node::state::RpcFlags{true, 65535, false}; }, ERR_RPC_PORT},
      {"no manager",
       [closedPort](NodeContext& c) { c.ManagerAddress = util::strfmt::Sprintf("127.0.0.1:%d", closedPort); },
       ERR_WEBSOCKET},
      {"refused", [this](NodeContext&) { mgr.SetAdmission(ws::StandInManager::Admission::Refuse); },
       ERR_NOT_ADMITTED},
  };
  for (const lineCase& c : cases) {
    if (c.reason == ERR_RPC_PORT && taken < 0) continue;  // the port is held elsewhere: nothing to prove
    std::shared_ptr<NodeContext> ctx = NewNode(nullptr, runner::DevnetBootAddress(), "7", 1, dir.str() + "/db");
    configure(*ctx, true);
    c.set(*ctx);
    int calls = 0;
    ctx->StartNode([&calls](InstantContext&) { ++calls; });
    const Error err = ctx->LastError();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.text().rfind(c.reason, 0), 0u) << c.name << ": " << err.text();
    EXPECT_EQ(calls, 0) << c.name << ": the loop never ran";
    EXPECT_EQ(ctx->GetNode(), nullptr) << c.name;
    EXPECT_EQ(ctx->RpcPort(), 0) << c.name;
    // What it opened is shut: its RPC server no longer answers.
    if (c.reason != ERR_RPC_PORT) {
      EXPECT_EQ(runner::testing::JsonRpcCall(ctx->RpcFlags->rpcport, "debug_nodeCmd", R"(["kill"])"), "") << c.name;
    }
    // A context runs once.
    ctx->StartNode({});
    EXPECT_EQ(ctx->LastError().text(), ERR_STARTED_TWICE) << c.name;
  }
  if (taken >= 0) ::close(taken);
}

}  // namespace
}  // namespace qc::run::qcnode_tn::instantnode
