#include "quarn_node/node_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "quarn_node/fake/fake_control.h"
#include "quarn_node/node_start.h"
#include "testsupport/loopback_server.h"
#include "testsupport/test_shell.h"

namespace velt::quarn_node {
namespace {

namespace fs = std::filesystem;
using testsupport::TestShell;

// A node bound to a fresh copy of the stand-in library and started directly.
struct Running {
  std::shared_ptr<TestShell> shell = std::make_shared<TestShell>();
  QuarnNode node;
  std::unique_ptr<fake::FakeNode> fake;
  fs::path path;
  std::mutex mu;
  std::vector<std::string> handed;

  Running() {
    path = shell->root() / fs::path(FAKE_QCNODE).filename();
    fs::copy_file(FAKE_QCNODE, path);
    fake = std::make_unique<fake::FakeNode>(path);
    node.shell = shell;
    node.pool = std::make_shared<lib::TaskPool>();
    node.bridge = std::make_shared<NodeBridge>();
    node.status = std::make_shared<NodeStatusState>();
    node.poll_interval = std::chrono::milliseconds(5);
    node.on_node_id = [this](const std::string& id, uint16_t) {
      std::lock_guard lk(mu);
      handed.push_back(id);
    };
  }
  void start(uint16_t rpc_port = 4000, const std::function<void(QuarnNodeConfig&)>& edit = {}) {
    QuarnNodeConfig c;
    c.build_time_explicit = c.network_id_explicit = true;
    c.rpc_port = rpc_port;
    if (edit) edit(c);
    node.bridge->bind_and_start(path, *shell, [&](const QuarnNodeLibrary& lib) { start_quarn_node(node, lib, c); });
    ASSERT_EQ(fake->wait_running(30), 1);
  }
  // Waits until the poller has seen the fake's current answers.
  std::vector<std::string> handed_over() {
    std::lock_guard lk(mu);
    return handed;
  }
  ~Running() {
    shutdown_quarn_node(node);
    node.pool->wait_idle();
  }
};

std::string snapshot(int state, const char* status, const char* id, const char* host, bool active) {
  return std::string("{\"state\":") + std::to_string(state) + ",\"status\":\"" + status + "\",\"nodeId\":\"" + id +
         "\",\"hostId\":\"" + host + "\",\"hostIdActive\":" + (active ? "true" : "false") + "}";
}

TEST(NodeStatus, WithoutLibrary) {
  QuarnNode node;
  node.shell = std::make_shared<TestShell>();
  node.bridge = std::make_shared<NodeBridge>();
  node.status = std::make_shared<NodeStatusState>();
  EXPECT_EQ(quarn_node_status(node),
            "{\"supported\":true,\"loaded\":false,\"started\":false,\"state\":0,\"status\":\"NOT READY\","
            "\"nodeId\":\"\",\"hostId\":\"\",\"hostIdActive\":false,\"rpcPort\":0,\"lastError\":null,"
            "\"polledAt\":null,\"rpcAnsweredAt\":null,\"waitingFor\":null}");
  auto logs = quarn_node_logs(node);
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error(), "libqcnode.so not loaded");
  shutdown_quarn_node(node);  // nothing started: nothing to close
}

TEST(NodeStatus, GoesThroughEveryState) {
  Running r;
  r.fake->set(-1, "", "", 0);
  r.start();
  ASSERT_TRUE(r.shell->wait_events(1, 30));  // the first poll always emits
  EXPECT_EQ(r.shell->events()[0].first, "quarn-node-status");
  EXPECT_EQ(r.shell->events()[0].second, snapshot(-1, "NOT READY", "", "", false));
  EXPECT_TRUE(r.handed_over().empty());

  const std::string id(64, 'a');
  struct Step {
    int state;
    const char* id;
    const char* host;
    int open;
    const char* status;
  } steps[] = {
      {0, "", "", 0, "NOT READY"},      {1, id.c_str(), "", 0, "INSYNC"},
      {2, id.c_str(), "hostb32", 0, "STABLE"}, {2, id.c_str(), "hostb32", 1, "STABLE"},  // only hostIdActive
      {3, id.c_str(), "hostb32", 1, "STABLE"}, {3, "bb", "hostb32", 1, "STABLE"},
  };
  size_t n = 1;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.state);
    {
      std::lock_guard lk(r.node.bridge->call_lock());  // no poll sees half of it
      r.fake->set(s.state, s.id, s.host, s.open);
    }
    ASSERT_TRUE(r.shell->wait_events(++n, 30));
    EXPECT_EQ(r.shell->events().back().second, snapshot(s.state, s.status, s.id, s.host, s.open == 1));
  }
  // The same answers emit nothing more.
  ASSERT_EQ(r.fake->wait_polls(r.fake->polls() + 3, 30), 1);
  EXPECT_EQ(r.shell->events().size(), n);
  EXPECT_EQ(r.handed_over(), (std::vector<std::string>{id, "bb"}));

  const std::string status = quarn_node_status(r.node);
  EXPECT_NE(status.find("\"loaded\":true,\"started\":true,\"state\":3"), std::string::npos) << status;
  EXPECT_NE(status.find("\"rpcPort\":4000,\"lastError\":null,\"polledAt\":"), std::string::npos) << status;
}

// Log lines that contain `text`.
size_t count_in(const std::vector<std::string>& logs, const std::string& text) {
  return static_cast<size_t>(std::count_if(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Waits (up to `seconds`) until `pred` holds.
bool eventually(const std::function<bool()>& pred, int seconds = 30) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds); std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// A node that stops on its own (here: its manager refused it) shows the
// reason its log gives and is started again after the back-off; once it runs
// again the reason goes; a close during the back-off ends the node thread
// without another start.
TEST(NodeRestart, StoppedNodeShowsWhyAndStartsAgain) {
  Running r;
  r.node.restart_delay = std::chrono::milliseconds(20);
  r.node.restart_max = std::chrono::milliseconds(10000);
  r.start();
  r.fake->add_log("handshake done");
  r.fake->add_log("2026-12-17 18:50:19.459 registration err=not admitted by the node manager");
  r.fake->add_log("endnode");
  r.fake->stop_node();
  ASSERT_EQ(r.fake->wait_calls(2, 0, 30), 1) << "the node was not started again";
  EXPECT_GE(count_in(r.shell->logs(), 
                "WARN orx_velt_lib::quarn_node::imp [quarn-node] The node stopped: registration err=not admitted by the "
                "node manager; it starts again in 20 ms"),
            1u);
  EXPECT_GE(count_in(r.shell->logs(), "INFO orx_velt_lib::quarn_node::imp [quarn-node] starting node again: "), 1u);
  auto err = r.node.bridge->last_error();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("The node stopped: registration err=not admitted by the node manager", 0), 0u) << *err;
  EXPECT_NE(quarn_node_status(r.node).find("\"lastError\":\"The node stopped: registration err="), std::string::npos);

  // Stopping again without a reason doubles the wait, up to the cap.
  ASSERT_EQ(r.fake->wait_running(30), 1);
  r.fake->stop_node();
  ASSERT_EQ(r.fake->wait_calls(3, 0, 30), 1);
  EXPECT_GE(count_in(r.shell->logs(), "it starts again in 40 ms"), 1u);

  // Running and ready again: the reason goes.
  ASSERT_EQ(r.fake->wait_running(30), 1);
  {
    std::lock_guard lk(r.node.bridge->call_lock());
    r.fake->set(2, "abcd", "", 0);
  }
  EXPECT_TRUE(eventually([&] { return !r.node.bridge->last_error(); }));

  shutdown_quarn_node(r.node);
}

// A close during the back-off: no further start, and the node thread ends.
TEST(NodeRestart, CloseDuringTheWaitStartsNothing) {
  Running r;
  r.node.restart_delay = r.node.restart_max = std::chrono::milliseconds(600000);
  r.start();
  r.fake->stop_node();
  ASSERT_TRUE(eventually([&] { return r.node.bridge->last_error().has_value(); }));
  EXPECT_EQ(*r.node.bridge->last_error(), "The node stopped: the node gave no reason; it starts again in 600 s");
  shutdown_quarn_node(r.node);
  EXPECT_TRUE(r.node.status->wait_node_thread(std::chrono::milliseconds(0)));
  EXPECT_EQ(r.fake->starts(), 1);
}

// The status is fresh only while the node's RPC answers: a poll whose RPC
// gives no answer leaves rpcAnsweredAt behind polledAt and is told to the UI.
TEST(NodeStatus, FreshOnlyWhileTheRpcAnswers) {
  std::atomic<bool> up{true};
  testsupport::LoopbackServer rpc([&](const testsupport::Request& req, testsupport::Conn& c) {
    if (up && req.target == "/hello") c.reply(200, "Welcome to Quarn");
  });
  Running r;
  r.node.rpc_probe_timeout_s = 1;
  r.start(static_cast<uint16_t>(rpc.port()));
  auto times = [&] {
    auto st = nlohmann::json::parse(quarn_node_status(r.node));
    return std::pair<int64_t, int64_t>(st["polledAt"].is_null() ? 0 : st["polledAt"].get<int64_t>(),
                                       st["rpcAnsweredAt"].is_null() ? 0 : st["rpcAnsweredAt"].get<int64_t>());
  };
  ASSERT_TRUE(eventually([&] { return times().second > 0; }));
  EXPECT_EQ(times().first, times().second);
  const size_t before = r.shell->events().size();
  up = false;
  ASSERT_TRUE(eventually([&] { auto t = times(); return t.first > t.second; }));
  EXPECT_TRUE(eventually([&] { return r.shell->events().size() > before; })) << "the stale status was not told";
  shutdown_quarn_node(r.node);
}

// What a node that syncs without a peer waits for: nothing before the wait
// has lasted `told_after`, then the peers, how long, and what it runs with.
TEST(NodeStatus, WaitingForPeersNamesWhatTheNodeRunsWith) {
  NodeStatusState st;
  st.set_start_settings({"127.0.0.1:30803", "150", "61014", "the default: ORMIX_QUARN_BUILD_TIME is not set", "ORMIX_QUARN_NETWORK_ID"});
  const auto told = std::chrono::milliseconds(30000);
  struct Case {
    int64_t since, now;
    bool said;
  } cases[] = {{0, 100000, false}, {100000, 129999, false}, {100000, 130000, true}, {100000, 195500, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now - c.since);
    st.peerless_since_ms.store(c.since);
    const std::string text = waiting_for_peers(st, c.now, told);
    if (!c.said) {
      EXPECT_EQ(text, "");
      continue;
    }
    EXPECT_EQ(text, "peers: none answered in " + std::to_string((c.now - c.since) / 1000) +
                        " s. The node joins through the boot node 127.0.0.1:30803 with build time 150 (the default: "
                        "ORMIX_QUARN_BUILD_TIME is not set) and network id 61014 (ORMIX_QUARN_NETWORK_ID). Peers of "
                        "another build time or network drop its packets without an answer: set ORMIX_QUARN_BUILD_TIME "
                        "and ORMIX_QUARN_NETWORK_ID to the network's and start the launcher again.");
  }
}

// The status thread asks a syncing node's RPC for its peers: while it has
// none (and has waited long enough) the status says what it waits for and
// the log says it once; a node that is stable, or whose RPC does not tell,
// waits for nothing; a peer that answers ends the wait, also in the log.
TEST(NodeStatus, SyncingWithoutPeersSaysWhatItWaitsFor) {
  std::atomic<int> peers{0};
  std::atomic<bool> tells{false};
  testsupport::LoopbackServer rpc([&](const testsupport::Request& req, testsupport::Conn& c) {
    if (req.target == "/hello") return c.reply(200, "Welcome to Quarn");
    if (req.method != "POST" || req.target != "/") return c.reply(404, "");
    if (!tells) return c.reply(200, R"({"jsonrpc":"2.0","id":1,"result":{"NodeID":"ab"}})");
    c.reply(200, R"({"jsonrpc":"2.0","id":1,"result":{"IntraPeerCount":)" + std::to_string(peers.load()) +
                     R"(,"InterPeerCount":0,"SyncState":"NODE_STATE_IN_SYNC"}})");
  });
  Running r;
  r.node.rpc_probe_timeout_s = 1;
  r.node.peer_wait_told = std::chrono::milliseconds(0);
  r.fake->set(2, "abcd", "", 0);
  r.start(static_cast<uint16_t>(rpc.port()), [](QuarnNodeConfig& c) {
    c.boot_node = "127.0.0.1:30803";
    c.build_time = "150";
    c.network_id = "61014";
    c.build_time_explicit = false;
  });
  auto waiting = [&] {
    auto st = nlohmann::json::parse(quarn_node_status(r.node));
    return st["waitingFor"].is_null() ? std::string() : st["waitingFor"].get<std::string>();
  };
  auto polls_pass = [&] { ASSERT_EQ(r.fake->wait_polls(r.fake->polls() + 3, 30), 1); };
  polls_pass();
  EXPECT_EQ(waiting(), "") << "a stable node without peers";
  {
    std::lock_guard lk(r.node.bridge->call_lock());
    r.fake->set(1, "abcd", "", 0);
  }
  polls_pass();
  EXPECT_EQ(waiting(), "") << "a node whose RPC does not tell its peers";
  tells = true;
  ASSERT_TRUE(eventually([&] { return !waiting().empty(); }));
  EXPECT_EQ(waiting().rfind("peers: none answered in ", 0), 0u) << waiting();
  EXPECT_NE(waiting().find("boot node 127.0.0.1:30803 with build time 150 (the default: ORMIX_QUARN_BUILD_TIME is not "
                           "set) and network id 61014 (ORMIX_QUARN_NETWORK_ID)."),
            std::string::npos)
      << waiting();
  polls_pass();
  EXPECT_EQ(count_in(r.shell->logs(), "WARN orx_velt_lib::quarn_node::imp [quarn-node] waiting for peers: none answered in "), 1u);
  peers = 2;
  ASSERT_TRUE(eventually([&] { return waiting().empty(); }));
  EXPECT_EQ(count_in(r.shell->logs(), "INFO orx_velt_lib::quarn_node::imp [quarn-node] a peer answered: the node syncs with 2 peers"), 1u);
  shutdown_quarn_node(r.node);
}

TEST(NodeLogs, NewLinesOnly) {
  Running r;
  r.start();
  EXPECT_EQ(*quarn_node_logs(r.node), "");
  r.fake->add_log("one");
  r.fake->add_log("two");
  EXPECT_EQ(*quarn_node_logs(r.node), "one\r\ntwo\r\n");
  EXPECT_EQ(*quarn_node_logs(r.node), "");
  r.fake->add_log("after close");
  shutdown_quarn_node(r.node);
  EXPECT_EQ(*quarn_node_logs(r.node), "");
}

TEST(NodeShutdown, ClosesOnceAndWaitsForTheNode) {
  Running r;
  r.start();
  shutdown_quarn_node(r.node);
  shutdown_quarn_node(r.node);
  EXPECT_EQ(r.fake->closes(), 1);
  EXPECT_TRUE(r.node.status->wait_node_thread(std::chrono::milliseconds(0)));  // already ended
  EXPECT_FALSE(r.node.bridge->running());
  EXPECT_NE(quarn_node_status(r.node).find("\"started\":false"), std::string::npos);
}

// A node that goes on flushing after the close: the shutdown returns only
// once the node's start call has returned.
TEST(NodeShutdown, WaitsForANodeStillFlushing) {
  Running r;
  r.start();
  r.fake->set_linger(300);
  shutdown_quarn_node(r.node);
  EXPECT_EQ(r.fake->closes(), 1);
  EXPECT_EQ(r.fake->returns(), 1);
}

// The close reaches the library after SynthStartNode was entered but before
// the node's run began, and the library does not keep it: the shutdown
// closes again while the node thread lives, and the node ends.
TEST(NodeShutdown, RepeatsACloseThatCameBeforeTheRun) {
  Running r;
  r.node.exit_wait = std::chrono::milliseconds(20000);
  r.fake->hold_start(1);
  QuarnNodeConfig c;
  c.build_time_explicit = c.network_id_explicit = true;
  r.node.bridge->bind_and_start(r.path, *r.shell, [&](const QuarnNodeLibrary& lib) { start_quarn_node(r.node, lib, c); });
  ASSERT_EQ(r.fake->wait_calls(1, 0, 30), 1) << "SynthStartNode was entered";
  std::thread closer([&r] { shutdown_quarn_node(r.node); });
  const bool closed = r.fake->wait_calls(1, 1, 30) == 1;
  r.fake->hold_start(0);  // the run begins after the first close
  closer.join();
  ASSERT_TRUE(closed);
  EXPECT_GE(r.fake->closes(), 2);
  EXPECT_EQ(r.fake->returns(), 1);
  EXPECT_TRUE(r.node.status->wait_node_thread(std::chrono::milliseconds(0)));
  for (const auto& l : r.shell->logs()) EXPECT_EQ(l.find("still running after the close"), std::string::npos) << l;
}

TEST(NodeCommands, BoundOnTheDispatcher) {
  Running r;
  lib::Dispatcher d(r.shell, r.node.pool);
  bind_node_commands(d, r.node);
  std::string got;
  bool ok = false;
  ASSERT_TRUE(d.invoke_dispatcher({"quarn_node_logs", "{}"}, [&](bool o, const std::string& j) { ok = o, got = j; }));
  EXPECT_FALSE(ok);
  EXPECT_EQ(got, "\"libqcnode.so not loaded\"");
  ASSERT_TRUE(d.invoke_dispatcher({"quarn_node_status", "{}"}, [&](bool o, const std::string& j) { ok = o, got = j; }));
  EXPECT_TRUE(ok);
  EXPECT_EQ(got.rfind("{\"supported\":true,\"loaded\":false", 0), 0u) << got;
}

}  // namespace
}  // namespace velt::quarn_node
