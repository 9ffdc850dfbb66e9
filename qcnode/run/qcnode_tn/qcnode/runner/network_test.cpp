// Several separately started qcnode programs over the peer network on
// loopback: a developer-network genesis node, nodes that join it through
// its boot address (admitted by a stand-in node manager), each with its own
// folder and ports below one temporary folder; every check reads the nodes
// through their JSON-RPC servers. Every process is killed when a test ends,
// whatever its outcome, and every wait is bounded.
//
// A round lasts 120 s and a joined node is stable three rounds after its
// sync: the whole road (stable nodes, a transfer on all four, a node killed
// and restarted, game data between two library hosts) takes some 15
// minutes and runs only with QC_NETWORK_LONG=1; without it the joins and
// the syncs run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <optional>
#include <memory>
#include <set>

#include "nodeext/websock/standin.h"
#include "run/qcnode_tn/qcnode/runner/devnetrpc_test.h"

namespace qc::run::qcnode_tn::qcnode::runner {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::AccountKeys;
using testing::FreeLoopbackPort;
using testing::NodeProcess;
using testing::PROGRAM_END_WAIT;
using testing::PROGRAM_START_WAIT;
using testing::ReadGenesisKeys;
using testing::RpcResult;
using testing::TempFolder;
using testing::TransferCoin;
using testing::UnheldAddress;


// The network id of this run's nodes: its own, so that no other node on
// this machine (a developer network booting from 127.0.0.1:30803) takes
// part; datagrams of another network id are refused.
int64_t runNetworkId() {
  static const int64_t id = 61000 + static_cast<int64_t>(::getpid() % 4000);
  return id;
}

bool longRun() {
  const char* v = std::getenv("QC_NETWORK_LONG");
  return v && std::string(v) == "1";
}

json conciseStatus(int port) { return RpcResult(port, "quarn_getConciseNodeStatus", json::array()); }

std::string syncStateOf(const json& status) {
  return status.is_object() ? status.value("SyncState", std::string()) : std::string();
}

// The UDP port on which the peer network of process `pid` listens: its
// lowest IPv4 socket in the peer network's port range.
int udpPortOf(pid_t pid) {
  const std::vector<int> ports = testing::UdpPortsOf(pid, DEVNET_FIRST_PEER_PORT, DEVNET_PEER_PORT_RANGE);
  return ports.empty() ? 0 : ports.front();
}

// One node program in its own folder below the network's.
struct netNode {
  std::string name;
  std::string folder;
  int rpcPort = 0;
  std::vector<std::string> args;
  std::unique_ptr<NodeProcess> proc;
  std::string Log() const {
    std::ifstream err(folder + "/stderr.txt"), out(folder + "/stdout.txt");
    std::ostringstream s;
    s << err.rdbuf() << "\n-- stdout\n" << out.rdbuf();
    return s.str();
  }
};

class QcnodeNetwork : public ::testing::Test {
 protected:
  TempFolder root;
  nodeext::websock::StandInManager manager;
  std::vector<std::unique_ptr<netNode>> nodes;
  int bootPort = 0;

  void SetUp() override {
    ASSERT_FALSE(root.path.empty());
    ASSERT_FALSE(manager.Start("127.0.0.1", 0));
    manager.SetNetworkIdAnswer(-1);
    manager.SetAdmission(nodeext::websock::StandInManager::Admission::Allow);
  }
  void TearDown() override {
    for (auto& n : nodes) n->proc.reset();  // SIGKILL and wait for what still runs
    manager.Stop();
    if (HasFailure()) {
      for (auto& n : nodes) {
        const std::string log = n->Log();
        std::cerr << "---- " << n->name << " (last lines)\n"
                  << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << "\n";
      }
    }
  }

  netNode& add(const std::string& name, std::vector<std::string> args) {
    auto n = std::make_unique<netNode>();
    n->name = name;
    n->folder = root.path + "/" + name;
    std::filesystem::create_directories(n->folder);
    n->rpcPort = FreeLoopbackPort();
    args.insert(args.end(),
                {"-rpcport", std::to_string(n->rpcPort), "-net", std::to_string(runNetworkId()), "-log", "5"});
    n->args = std::move(args);
    nodes.push_back(std::move(n));
    return *nodes.back();
  }
  void start(netNode& n) { n.proc = std::make_unique<NodeProcess>(QC_QCNODE_PROGRAM, n.args, n.folder); }
  // A host program of libqcnode.so that starts the node in game mode with
  // these flags (StartNodeWithOptionsJson) and takes commands on its input.
  netNode& startGameHost(const std::string& name, std::vector<std::string> args) {
    args.push_back("-game");
    netNode& n = add(name, std::move(args));
    const json options = {{"Args", n.args}};
    n.proc = std::make_unique<NodeProcess>(QC_GAMEHOST_PROGRAM, std::vector<std::string>{QC_QCNODE_LIBRARY, options.dump()},
                                           n.folder, true);
    EXPECT_TRUE(n.proc->WaitForRpc(n.rpcPort, PROGRAM_START_WAIT)) << n.Log();
    return n;
  }

  // The genesis node of a developer network (the program, or a game host);
  // its boot address for the others.
  netNode& startGenesis(bool gameHost = false) {
    netNode* made = nullptr;
    if (gameHost) {
      made = &startGameHost("genesis", {"-devnet"});
    } else {
      made = &add("genesis", {"-devnet"});
      start(*made);
      EXPECT_TRUE(made->proc->WaitForRpc(made->rpcPort, PROGRAM_START_WAIT)) << made->Log();
    }
    netNode& g = *made;
    const auto until = std::chrono::steady_clock::now() + seconds(30);
    while (bootPort == 0 && std::chrono::steady_clock::now() < until) {
      bootPort = udpPortOf(g.proc->Pid());
      if (bootPort == 0) std::this_thread::sleep_for(milliseconds(200));
    }
    EXPECT_NE(bootPort, 0) << "the genesis node has no UDP socket of the peer network";
    return g;
  }
  std::vector<std::string> joinArgs() const {
    return {"-addrman", manager.Address(), "-bootaddr", "127.0.0.1:" + std::to_string(bootPort), "-createhost",
            "-dbfolder", "db"};
  }
  netNode& startJoiner(const std::string& name) {
    netNode& n = add(name, joinArgs());
    start(n);
    EXPECT_TRUE(n.proc->WaitForRpc(n.rpcPort, PROGRAM_START_WAIT)) << n.Log();
    return n;
  }

  // Waits until every node's state is one of `states` (none has ended).
  bool waitStates(const std::vector<netNode*>& which, const std::set<std::string>& states, seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      bool all = true;
      for (netNode* n : which) {
        if (n->proc->Wait(milliseconds(0))) {
          ADD_FAILURE() << n->name << " ended";
          return false;
        }
        if (!states.count(syncStateOf(conciseStatus(n->rpcPort)))) all = false;
      }
      if (all) return true;
      std::this_thread::sleep_for(seconds(2));
    }
    for (netNode* n : which) ADD_FAILURE() << n->name << ": " << conciseStatus(n->rpcPort).dump();
    return false;
  }
  // Polls `done` every 2 s for at most `limit`.
  bool waitFor(seconds limit, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(seconds(2));
    }
    return done();
  }
  // Waits until every node of `which` is in shard 0, holds the world
  // round-state chain and has at least `peers` peers in its shard.
  bool waitJoined(const std::vector<netNode*>& which, size_t peers, seconds limit) {
    return waitFor(limit, [&] {
      for (netNode* n : which) {
        const json s = conciseStatus(n->rpcPort);
        if (!s.is_object() || s.value("ShardID", -1) != 0 || s.value("WrsNextRound", 0) < 1 ||
            s.value("IntraPeerCount", 0) < static_cast<int>(peers))
          return false;
      }
      return true;
    });
  }
  std::vector<netNode*> all() {
    std::vector<netNode*> out;
    for (auto& n : nodes) out.push_back(n.get());
    return out;
  }
};

// The height of an account's chain as a node answers it ("-1": none).
std::string heightAt(int port, const std::string& account) {
  const json r = RpcResult(port, "quarn_getAccountsHeights", json::array({{{"Accounts", {account}}}}));
  if (!r.is_object() || !r.contains("Heights") || !r["Heights"].is_array() || r["Heights"].empty()) return "";
  return r["Heights"][0].is_string() ? r["Heights"][0].get<std::string>() : r["Heights"][0].dump();
}

// The number of transfers waiting for an account, as a node answers it.
size_t waitingAt(int port, const std::string& account) {
  const json r = RpcResult(port, "quarn_getInactiveTxList", json::array({{{"Account", account}}}));
  return r.is_object() && r.contains("Txs") && r["Txs"].is_array() ? r["Txs"].size() : 0;
}

const std::set<std::string> SYNCED = {"NODE_STATE_SYNC_COMPLETE", "NODE_STATE_STABLE"};
const std::set<std::string> STABLE = {"NODE_STATE_STABLE"};

// The joins: every node program is admitted by the manager, dials the
// genesis node at its boot address and meets the others, enters shard 0
// and takes the world round-state chain from them.
TEST_F(QcnodeNetwork, ThreeNodesJoinAGenesisNodeThroughItsBootAddress) {
  startGenesis();
  ASSERT_NE(bootPort, 0);
  for (int i = 1; i <= 3; ++i) startJoiner("node" + std::to_string(i));
  ASSERT_FALSE(HasFailure());
  if (!waitJoined(all(), 3, seconds(240)))
    for (netNode* n : all()) ADD_FAILURE() << n->name << " did not join: " << conciseStatus(n->rpcPort).dump();
  EXPECT_EQ(manager.CountAct("rpc-notify"), 3) << "one admission per joiner";
  for (netNode* n : all()) {
    const json s = conciseStatus(n->rpcPort);
    EXPECT_EQ(s.value("NetworkID", 0), runNetworkId()) << n->name;
    EXPECT_NE(s.value("SyncState", std::string()), "NODE_STATE_IN_INIT") << n->name << " " << s.dump();
  }
  const json g = conciseStatus(nodes[0]->rpcPort);
  EXPECT_EQ(g.value("SyncState", std::string()), "NODE_STATE_SYNC_COMPLETE") << g.dump();
  EXPECT_EQ(g.value("Reliable", false), true);
}

// The whole road on real rounds (QC_NETWORK_LONG=1): stable nodes carry a
// transfer into every ledger, and a node killed without a word while a
// second transfer is made catches up when started again from its folders.
TEST_F(QcnodeNetwork, StableNodesCarryATransferAndAKilledNodeCatchesUp) {
  if (!longRun()) GTEST_SKIP() << "QC_NETWORK_LONG=1 runs it (some 20 minutes)";
  startGenesis();
  ASSERT_NE(bootPort, 0);
  for (int i = 1; i <= 3; ++i) startJoiner("node" + std::to_string(i));
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(waitStates(all(), STABLE, seconds(1200)));

  const std::optional<AccountKeys> g = ReadGenesisKeys(nodes[0]->rpcPort);
  ASSERT_TRUE(g);
  const std::string to = UnheldAddress(0x5b);
  const json sent = TransferCoin(nodes[0]->rpcPort, *g, to, "1000");
  ASSERT_TRUE(sent.is_object() && sent.value("Success", false)) << sent.dump();
  EXPECT_TRUE(waitFor(seconds(600), [&] {
    for (netNode* n : all())
      if (waitingAt(n->rpcPort, to) != 1) return false;
    return true;
  })) << "the transfer does not wait for its receiver on every node";
  const std::string afterFirst = heightAt(nodes[0]->rpcPort, g->account);
  for (netNode* n : all()) EXPECT_EQ(heightAt(n->rpcPort, g->account), afterFirst) << n->name;

  netNode& killed = *nodes[3];
  killed.proc->Signal(SIGKILL);
  ASSERT_TRUE(killed.proc->Wait(PROGRAM_END_WAIT));
  const std::string second = UnheldAddress(0x5c);
  const json again = TransferCoin(nodes[0]->rpcPort, *g, second, "2000");
  ASSERT_TRUE(again.is_object() && again.value("Success", false)) << again.dump();
  ASSERT_TRUE(waitFor(seconds(600), [&] {
    for (size_t i = 0; i < 3; ++i)
      if (waitingAt(nodes[i]->rpcPort, second) != 1) return false;
    return true;
  })) << "the second transfer does not wait for its receiver on the running nodes";
  start(killed);
  ASSERT_TRUE(killed.proc->WaitForRpc(killed.rpcPort, PROGRAM_START_WAIT)) << killed.Log();
  EXPECT_TRUE(waitFor(seconds(900), [&] {
    return waitingAt(killed.rpcPort, second) == 1 &&
           heightAt(killed.rpcPort, g->account) == heightAt(nodes[0]->rpcPort, g->account);
  })) << "the restarted node did not catch up: " << conciseStatus(killed.rpcPort).dump();
  EXPECT_TRUE(waitStates(all(), SYNCED, seconds(300)));
}

// The synthetic account that game data goes to when the game names none.
constexpr const char* DEFAULT_SYNTH_ADDRESS = "V3QSVFRP6YXKXE3XRBG47I3NREAKQQQAUTHCUAO7FU";

// The last "state" line of a game host: node state, host account open, host.
std::string lastState(const netNode& n) {
  const std::string out = n.proc->Output(false);
  const size_t at = out.rfind("state ");
  if (at == std::string::npos) return "";
  return out.substr(at + 6, out.find('\n', at) - at - 6);
}

// Two game-mode host processes of libqcnode.so: the joined one dials the
// genesis host, and both report their node through the C exports (node
// state, host account) as their RPC servers do; "quit" closes each node
// through SynthCloseNode and the start call returns.
// Each game host is told to quit and must end on its own with exit code 0.
void quitHosts(std::initializer_list<netNode*> hosts) {
  for (netNode* n : hosts) {
    ASSERT_TRUE(n->proc->Send("quit"));
    auto code = n->proc->Wait(PROGRAM_END_WAIT);
    ASSERT_TRUE(code) << n->name;
    EXPECT_EQ(*code, 0) << n->name;
    EXPECT_NE(n->proc->Output(false).find("ended"), std::string::npos) << n->name;
  }
}

TEST_F(QcnodeNetwork, TwoGameHostsJoinAndReportTheirNodesThroughTheCExports) {
  netNode& g = startGenesis(true);
  ASSERT_NE(bootPort, 0);
  netNode& j = startGameHost("joined", joinArgs());
  ASSERT_FALSE(HasFailure());
  if (!waitJoined({&g, &j}, 1, seconds(240)))
    for (netNode* n : {&g, &j}) ADD_FAILURE() << n->name << " did not join: " << conciseStatus(n->rpcPort).dump();
  // The exports' node state: 1 in sync, 2 synced, 3 synced with the host
  // account open (the genesis account is open from the start).
  auto stateCode = [](const std::string& state, bool open) -> std::string {
    if (state == "NODE_STATE_IN_SYNC" || state == "NODE_STATE_IN_RESYNC") return "1";
    if (state == "NODE_STATE_SYNC_COMPLETE" || state == "NODE_STATE_STABLE") return open ? "3" : "2";
    return "";
  };
  for (netNode* n : {&g, &j}) {
    const bool open = n == &g;
    EXPECT_TRUE(waitFor(seconds(30), [&] {
      const json s = conciseStatus(n->rpcPort);
      const std::string code = stateCode(s.value("SyncState", std::string()), open);
      return !code.empty() && lastState(*n) == code + (open ? " 1 " : " 0 ") + s.value("Host", std::string());
    })) << n->name << ": " << lastState(*n) << " / " << conciseStatus(n->rpcPort).dump();
  }
  quitHosts({&g, &j});
}

// Two game hosts (QC_NETWORK_LONG=1): the genesis node's host posts game
// data through SynthSendGameData and the joined host reads it through
// SynthGetGameData; the joined host's account, opened from a transfer,
// posts back.
TEST_F(QcnodeNetwork, TwoGameHostsExchangeGameDataThroughTheCExports) {
  if (!longRun()) GTEST_SKIP() << "QC_NETWORK_LONG=1 runs it (some 20 minutes)";
  netNode& g = startGenesis(true);
  ASSERT_NE(bootPort, 0);
  netNode& j = startGameHost("joined", joinArgs());
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(waitStates({&g, &j}, SYNCED, seconds(1200)));
  for (netNode* n : {&g, &j}) {
    const json sub = RpcResult(n->rpcPort, "quarn_subscribeAddress",
                               json::array({{{"Published", DEFAULT_SYNTH_ADDRESS}, {"Add", true}}}));
    ASSERT_TRUE(sub.is_object()) << n->name;
  }
  auto received = [](netNode& n, const std::string& text) {
    const std::string out = n.proc->Output(false);
    for (size_t at = out.find("data "); at != std::string::npos; at = out.find("data ", at + 1)) {
      const size_t eol = out.find('\n', at);
      if (out.substr(at, eol - at).find(text) != std::string::npos) return true;
    }
    return false;
  };
  // A post is refused while the proposing node does not yet find the
  // synthetic account (its game chain opens it some rounds in, and the
  // account is found a round or two after that); the host then only keeps
  // the error. The text is sent again every 30 s until it arrives.
  auto sendUntilReceived = [&](netNode& from, netNode& to, const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + seconds(600);
    while (std::chrono::steady_clock::now() < until) {
      if (!from.proc->Send("send " + text)) return false;
      if (waitFor(seconds(30), [&] { return received(to, text); })) return true;
    }
    return false;
  };

  EXPECT_TRUE(sendUntilReceived(g, j, "hello from the genesis host")) << j.proc->Output(false);

  const std::optional<AccountKeys> keys = ReadGenesisKeys(g.rpcPort);
  ASSERT_TRUE(keys);
  const std::string host = conciseStatus(j.rpcPort).value("Host", std::string());
  const json sent = TransferCoin(g.rpcPort, *keys, host, "1000000000000");
  ASSERT_TRUE(sent.is_object() && sent.value("Success", false)) << sent.dump();
  ASSERT_TRUE(waitFor(seconds(900), [&] { return j.proc->Output(false).find("state 3 1 ") != std::string::npos; }))
      << "the joined host's account was not opened: " << j.proc->Output(false);
  EXPECT_TRUE(sendUntilReceived(j, g, "hello from the joined host")) << g.proc->Output(false);
  quitHosts({&g, &j});
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner
