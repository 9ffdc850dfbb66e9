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
// minutes and runs only with QC_NETWORK_LONG=1, as does the throughput
// driver's load on three nodes (some 13 minutes); without it the joins and
// the syncs run.
//
// Each test runs in a network namespace of its own (as root), entered
// before the manager opens: the ports it draws, and those the programs pick
// later by their own rules (a joined node's engine front end from -evxrpc,
// minutes after its start), are taken by no other process meanwhile.
// Without one the test says so and goes on beside the machine's other
// programs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nodeext/websock/standin.h"
#include "run/qcnode_tn/qcnode/runner/devnetrpc_test.h"
#include "run/qcnode_tn/qcnode/runner/devnetshard_test.h"
#include "run/qcnode_tn/qcnode/runner/runner.h"
#include "run/qcnode_tn/qcnode/runner/transferload_test.h"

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

bool longRun() { return testing::NetworkLongRunRequested(); }

json conciseStatus(int port) { return testing::ConciseStatus(port); }

std::string syncStateOf(const json& status) {
  return status.is_object() ? status.value("SyncState", std::string()) : std::string();
}

int udpPortOf(pid_t pid) { return testing::PeerUdpPortOf(pid); }

using netNode = testing::ShardNode;

// The shard's programs, their manager and their folders come from
// DevnetShard; the fixture adds the checks.
class QcnodeNetwork : public ::testing::Test, protected testing::DevnetShard {
 protected:
  QcnodeNetwork() : DevnetShard(runNetworkId()) {}

  void SetUp() override {
    ownNet.emplace();
    if (!ownNet->Entered())
      std::cout << "[   NOTE   ] no network namespace of the test's own (" << ownNet->Failure()
                << "): its ports are shared with the machine's other programs\n";
    ASSERT_EQ(OpenManager(), "");
  }
  void TearDown() override {
    Close();  // SIGKILL and wait for what still runs
    if (HasFailure()) {
      const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
      if (const std::string kept = KeepLogs(info ? info->name() : "network"); !kept.empty())
        std::cerr << "---- the nodes' logs are kept in " << kept << "\n";
      for (auto& n : nodes) {
        const std::string log = n->Log();
        std::cerr << "---- " << n->name << " (last lines)\n"
                  << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << "\n";
      }
    }
  }

  netNode& add(const std::string& name, std::vector<std::string> args) { return Add(name, std::move(args)); }
  void start(netNode& n) { Start(n); }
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
    if (gameHost) {
      netNode& g = startGameHost("genesis", {"-devnet"});
      EXPECT_EQ(FindBootPort(g), "");
      return g;
    }
    EXPECT_EQ(StartGenesis(), "");
    return *nodes.front();
  }
  std::vector<std::string> joinArgs() const { return JoinArgs(); }
  netNode& startJoiner(const std::string& name, const std::vector<std::string>& extra = {}) {
    EXPECT_EQ(StartJoiner(name, extra), "");
    return *nodes.back();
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
  bool waitFor(seconds limit, const std::function<bool()>& done) { return testing::WaitUntil(limit, done); }
  // Waits until every node of `which` is in shard 0, holds the world
  // round-state chain and has at least `peers` peers in its shard.
  bool waitJoined(const std::vector<netNode*>& which, size_t peers, seconds limit) {
    return WaitJoined(which, peers, limit);
  }
  std::vector<netNode*> all() { return All(); }

  // Left (the test's thread back in its former namespace) once the test's
  // programs are gone.
  std::optional<util::testsupport::OwnNetworkNamespace> ownNet;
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

// The genesis node's boot port taken by another program between the
// runner's last look at it and the peer network's bind (as a node of a
// process that takes no peer-port lock can): the socket holds the next
// port, where the joiners find the node, and the node boots from that port
// too, so it counts its joiners as peers (booting from the taken port it
// stayed at none). On request (QC_NETWORK_LONG=1, some 3 minutes): the
// port is taken as soon as the node's log names it, which is before the
// bind on every machine seen so far; should the bind come first, the run
// is the plain join.
TEST_F(QcnodeNetwork, AGenesisWhoseBootPortIsTakenBeforeItsSocketCountsItsJoiners) {
  if (!longRun()) GTEST_SKIP() << "QC_NETWORK_LONG=1 runs it (some 3 minutes)";
  netNode& g = add("genesis", {"-devnet"});
  start(g);
  int asked = 0;
  const auto until = std::chrono::steady_clock::now() + seconds(60);
  while (asked == 0 && std::chrono::steady_clock::now() < until && !g.proc->Wait(milliseconds(0))) {
    const std::string log = g.Log();
    const std::string key = "Bootnode:\"127.0.0.1:";
    const size_t at = log.find(key);
    if (at != std::string::npos) {
      asked = std::atoi(log.c_str() + at + key.size());
    } else {
      std::this_thread::sleep_for(milliseconds(2));
    }
  }
  ASSERT_NE(asked, 0) << g.Log();
  const int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(asked));
  const bool taken = ::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ASSERT_TRUE(g.proc->WaitForRpc(g.rpcPort, testing::PROGRAM_START_WAIT)) << g.Log();
  ASSERT_EQ(FindBootPort(g), "");
  if (taken) {
    EXPECT_NE(bootPort, asked);
  }
  for (int i = 1; i <= 3; ++i) startJoiner("node" + std::to_string(i));
  ASSERT_FALSE(HasFailure());
  if (!waitJoined(all(), 3, seconds(240)))
    for (netNode* n : all()) ADD_FAILURE() << n->name << " did not join: " << conciseStatus(n->rpcPort).dump();
  ::close(other);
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

// ---- a host's burst relayed past a peer's waiting store ----

// The peer-network ports of program `pid` as an nft set ("{ 30804, 30805 }").
std::string severPortSet(pid_t pid) {
  std::string set;
  for (int p : testing::UdpPortsOf(pid, DEVNET_FIRST_PEER_PORT, DEVNET_PEER_PORT_RANGE))
    set += (set.empty() ? "" : ", ") + std::to_string(p);
  return "{ " + set + " }";
}

// A firewall between two hosts: every datagram that program `cut`'s peer
// sockets send to or get from any port but those of the programs `reach`
// is dropped (in the test's own network namespace). The failure, empty when
// the rules hold.
std::string severAllBut(pid_t cut, const std::vector<pid_t>& reach) {
  std::string allowed;
  for (pid_t p : reach)
    for (int port : testing::UdpPortsOf(p, DEVNET_FIRST_PEER_PORT, DEVNET_PEER_PORT_RANGE))
      allowed += (allowed.empty() ? "" : ", ") + std::to_string(port);
  const std::string own = severPortSet(cut);
  if (own == "{  }" || allowed.empty()) return "no peer sockets to cut between";
  const std::string script = "nft add table inet qcsever && "
                             "nft add chain inet qcsever out '{ type filter hook output priority 0 ; }' && "
                             "nft add rule inet qcsever out udp sport " + own + " udp dport != { " + allowed +
                             " } counter drop && "
                             "nft add rule inet qcsever out udp dport " + own + " udp sport != { " + allowed +
                             " } counter drop";
  const int rc = std::system(("(" + script + ") >/dev/null 2>&1").c_str());
  return rc == 0 ? "" : "nft refused the rules (" + std::to_string(rc) + "): " + script;
}

// The datagrams the firewall of severAllBut dropped (-1: unread).
int64_t severedDatagrams() {
  std::FILE* f = ::popen("nft list table inet qcsever 2>/dev/null", "r");
  if (!f) return -1;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  ::pclose(f);
  int64_t n = 0;
  const std::string mark = "counter packets ";
  for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1))
    n += std::atoll(out.c_str() + at + mark.size());
  return out.find(mark) == std::string::npos ? -1 : n;
}

// A node's waiting store's counters in all: what it let go for room (with
// the offers it refused, each relayed copy again) and its asks to the shard
// for what it let go (WaitingTxsLetGo, WaitingTxsAskedAgain). A status that
// holds them gives them: the concise one where it does, else the full one;
// a node that serves neither with them (the debug namespace is a developer
// network's genesis node's alone) logs the same counters with its first
// refusal and then at most every 10 s while it refuses or lets entries
// expire, and its latest such line gives them (a node that logged none has
// let go of nothing). The asks made after the last line are not counted
// until the next one.
struct waitingCounters {
  int64_t letGo = 0, askedAgain = 0;
};
waitingCounters waitingStoreCounters(const netNode& n) {
  for (const json& st : {conciseStatus(n.rpcPort), RpcResult(n.rpcPort, "debug_getNodeStatus", json::array())}) {
    if (!st.is_object() || !st.contains("WaitingTxsLetGo") || !st.contains("WaitingTxsAskedAgain")) continue;
    auto number = [&](const char* name) {
      const json& v = st[name];
      return v.is_number_integer() ? v.get<int64_t>() : v.is_string() ? std::atoll(v.get<std::string>().c_str()) : 0;
    };
    return waitingCounters{number("WaitingTxsLetGo"), number("WaitingTxsAskedAgain")};
  }
  // "... (L and E in all; A asked for again) ..."
  const std::string log = n.Log();
  const std::string mark = " in all; ";
  const size_t at = log.rfind(mark);
  const size_t open = at == std::string::npos ? std::string::npos : log.rfind('(', at);
  if (open == std::string::npos) return {};
  return waitingCounters{std::atoll(log.c_str() + open + 1), std::atoll(log.c_str() + at + mark.size())};
}

// The nodes of `which` that are in a sync (their state neither
// NODE_STATE_SYNC_COMPLETE nor NODE_STATE_STABLE, an accounts sync after a
// state hash mismatch among them), with their state and what they sync.
std::string nodesInSync(const std::vector<netNode*>& which) {
  std::string out;
  for (netNode* n : which) {
    const json st = conciseStatus(n->rpcPort);
    const std::string state = syncStateOf(st);
    if (state == "NODE_STATE_SYNC_COMPLETE" || state == "NODE_STATE_STABLE") continue;
    out += (out.empty() ? "" : "; ") + n->name + " " + (state.empty() ? "unread" : state) + " " +
           (st.is_object() ? st.value("DetailState", std::string()) : std::string());
  }
  return out;
}

// The entries the log says came before their parents, of them those whose
// parent carries a jump link (its height 1 mod 100).
std::pair<int64_t, int64_t> cameBeforeParents(const std::string& log) {
  const std::string mark = "left out: pushTx: no parent tx";
  std::pair<int64_t, int64_t> n{0, 0};
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    ++n.first;
    const size_t line = log.rfind('\n', at);
    const size_t h = log.find(" height ", line == std::string::npos ? 0 : line);
    if (h != std::string::npos && h < at && std::atoll(log.c_str() + h + 8) % 100 == 2) ++n.second;
  }
  return n;
}

// node1 hosts half the load's accounts and, once the four have synced,
// cannot reach node3 (nor node3 it): node3 gets node1's entries only as the
// genesis node and node2 relay them, and a relay sends an entry with a jump
// link (past the direct-send limit) as a knock whose data follows a round
// trip later, behind its children. At a round's end node1 activates every transfer its accounts
// received in one burst; node3 (a waiting store of 16) keeps the children
// waiting, lets go of what passes its bound and asks the shard for it again
// (its store's counters), and, once no node syncs, every transfer answered
// taken stands on every node's chains at its height.
TEST_F(QcnodeNetwork, AHostsBurstRelayedPastAPeersWaitingStoreEndsWholeOnEveryChain) {
  if (!longRun()) GTEST_SKIP() << "QC_NETWORK_LONG=1 runs it (some 17 to 21 minutes)";
  if (!ownNet->Entered()) GTEST_SKIP() << "the firewall rules need a network namespace of the test's own";
  netNode& g = startGenesis();
  ASSERT_NE(bootPort, 0);
  netNode& host = startJoiner("node1", {"-autoact"});
  netNode& relay = startJoiner("node2", {"-autoact"});
  netNode& far = startJoiner("node3", {"-autoact", "-waitingtxs", "16"});
  ASSERT_FALSE(HasFailure());
  // node1's host account, which the accounts it hosts are opened with, is
  // funded at once: it opens in the rounds the others take to sync.
  ASSERT_TRUE(testing::WaitFirstRound(g.rpcPort, testing::FIRST_ROUND_WAIT));
  const std::optional<AccountKeys> keys = ReadGenesisKeys(g.rpcPort);
  ASSERT_TRUE(keys);
  std::string hostAccount;
  ASSERT_TRUE(waitFor(seconds(600), [&] { return !(hostAccount = conciseStatus(host.rpcPort).value("Host", "")).empty(); }))
      << "node1 shows no host account";
  const json funded =
      testing::RetryProposal([&] { return TransferCoin(g.rpcPort, *keys, hostAccount, "1000000000000000000000"); });
  ASSERT_TRUE(testing::Succeeded(funded)) << funded.dump();
  ASSERT_TRUE(waitStates(all(), SYNCED, seconds(1200)));
  ASSERT_TRUE(waitJoined(all(), 3, seconds(300)));
  EXPECT_NE(far.Log().find("at most 16 transactions from peers wait for their parents"), std::string::npos);
  // The firewall comes once the four have synced: a node that cannot reach
  // a peer it knows waits out each request it sends there, and its sync
  // then takes many rounds on a busy machine.
  ASSERT_EQ(severAllBut(host.proc->Pid(), {g.proc->Pid(), relay.proc->Pid()}), "");

  // Accounts 0, 2, .. on the genesis node, 1, 3, .. on node1; account i sends to i + 1.
  std::vector<testing::DevnetAccount> accounts;
  testing::TestAccountPlan plan;
  plan.hostPorts = {g.rpcPort, host.rpcPort};
  plan.funds = "100000000000000000000000000";
  ASSERT_EQ(testing::MakeTestAccounts(g.rpcPort, *keys, 8, seconds(1500), accounts, plan), "");
  const std::optional<testing::ChainsBefore> before = testing::ReadChainsBefore(g.rpcPort, accounts);
  ASSERT_TRUE(before);

  // Some 300 transfers to each of node1's accounts within one round: their
  // activations go out at its end, three jump links a chain.
  const size_t farLogAtLoad = far.Log().size();
  const waitingCounters atLoad = waitingStoreCounters(far);
  testing::TransferLoad load(g.rpcPort, accounts, 80);
  load.Start();
  std::this_thread::sleep_for(seconds(30));
  load.Stop();
  std::vector<int64_t> taken(accounts.size()), unanswered(accounts.size());
  for (size_t i = 0; i < accounts.size(); ++i) {
    taken[i] = load.SentBy()[i] + load.ReceivedBy(i);
    unanswered[i] = load.UnansweredBy()[i] + load.UnansweredTo(i);
  }
  EXPECT_GT(load.Sent(), 1500) << load.Failures().Text();

  // Whole once no node syncs (a node whose accounts differed from a round
  // state syncs them, and its chains are not yet what they end as), every
  // answered transfer stands on every chain and node3's store has let go
  // of entries and asked the shard for them again.
  std::vector<std::pair<std::string, int>> ports;
  for (netNode* n : all()) ports.emplace_back(n->name, n->rpcPort);
  testing::LedgerTally tally;
  std::string syncing;
  waitingCounters sinceLoad;
  auto counted = [&] {
    const waitingCounters now = waitingStoreCounters(far);
    sinceLoad = {now.letGo - atLoad.letGo, now.askedAgain - atLoad.askedAgain};
    return sinceLoad.letGo > 0 && sinceLoad.askedAgain > 0;
  };
  const bool whole = waitFor(seconds(900), [&] {
    syncing = nodesInSync(all());
    if (!syncing.empty()) return false;
    tally = testing::TallyEveryLedger(ports, accounts, *before, taken, unanswered, load.Taken());
    return tally.Whole() && counted();
  });
  // Still so at the end: no node has begun a sync since.
  syncing = nodesInSync(all());
  const std::string farLog = far.Log();
  const auto [early, earlyJump] = cameBeforeParents(farLog.substr(std::min(farLogAtLoad, farLog.size())));
  std::cout << "[   NOTE   ] " << load.Sent() << " transfers taken, " << tally.checked
            << " of them found on every node; since the load node3 saw " << early << " entries before their parents ("
            << earlyJump << " of them children of a jump-link entry), let go of " << sinceLoad.letGo
            << " offers for room and asked the shard again " << sinceLoad.askedAgain << " times\n";
  EXPECT_TRUE(syncing.empty()) << "a node still syncs at the end: " << syncing;
  EXPECT_TRUE(tally.Whole()) << "not every transfer is on every ledger (lacking " << tally.lacking << ", beyond "
                             << tally.beyond << ", disagreeing " << tally.disagreeing << "):\n"
                             << tally.detail;
  EXPECT_EQ(tally.checked, static_cast<int64_t>(load.Taken().size())) << "not every answered transfer was checked";
  EXPECT_GT(severedDatagrams(), 0) << "the firewall dropped nothing between node1 and node3";
  EXPECT_GT(earlyJump, 0) << "no jump-link entry reached node3 after its child";
  EXPECT_GT(sinceLoad.letGo, 0) << "node3's waiting store never passed its bound under the load: the test shows nothing";
  EXPECT_GT(sinceLoad.askedAgain, 0) << "node3's waiting store let go of entries and never asked the shard for them again";
  EXPECT_TRUE(whole);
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

// The throughput driver's flags of the load test: the target-rate driver
// from round 1, a target of 10 transfers a second on the one shard (20.10:
// whole 20, shard factor 10) shared by the two sending nodes, two guest
// accounts a node.
std::vector<std::string> tpsLoadArgs() {
  return {"-tps", "-tpsstartround", "1", "-tpsnum", "20.10", "-tpsnodes", "2", "-guest", "2"};
}

// The number after `key` in `line`; -1 when there is none.
int64_t tpsNumberAfter(const std::string& line, const std::string& key) {
  const size_t at = line.find(key);
  if (at == std::string::npos) return -1;
  const char* p = line.c_str() + at + key.size();
  char* end = nullptr;
  const long long v = std::strtoll(p, &end, 10);
  return end == p ? -1 : v;
}

// The lines of a log that hold `marker`.
std::vector<std::string> tpsLines(const std::string& log, const std::string& marker) {
  std::vector<std::string> out;
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    const size_t begin = log.rfind('\n', at);
    const size_t eol = log.find('\n', at);
    out.push_back(log.substr(begin == std::string::npos ? 0 : begin + 1,
                             (eol == std::string::npos ? log.size() : eol) - (begin == std::string::npos ? 0 : begin + 1)));
  }
  return out;
}

// The driver's per-round reports: round, transactions the shard stored,
// transfers this node sent since the previous report.
struct tpsReport {
  int64_t round = -1, stored = -1, sent = -1;
};
std::vector<tpsReport> tpsReports(const netNode& n) {
  std::vector<tpsReport> out;
  for (const std::string& l : tpsLines(n.proc->Output(true), "TPS:, Chk:"))
    out.push_back({tpsNumberAfter(l, "round=, "), tpsNumberAfter(l, "storedTxs=, "), tpsNumberAfter(l, "sentTxs=, ")});
  return out;
}
// The transfers the driver has proposed, summed over its once-a-second lines.
int64_t tpsSentTotal(const netNode& n) {
  int64_t sum = 0;
  for (const std::string& l : tpsLines(n.proc->Output(true), "(goal->curgoal->sent)")) {
    const size_t mark = l.find("(goal->curgoal->sent)");
    const size_t arrow = l.rfind("->", mark);
    if (arrow != std::string::npos) sum += tpsNumberAfter(l.substr(arrow), "->");
  }
  return sum;
}
// How many addresses of the other nodes the driver took from the manager;
// -1 while none.
int64_t tpsAddressesIn(const netNode& n) {
  const std::vector<std::string> l = tpsLines(n.proc->Output(true), "GetAddresses result!!! len(G_addrs)=");
  return l.empty() ? -1 : tpsNumberAfter(l.front(), "len(G_addrs)=");
}

// The throughput test on three node programs (QC_NETWORK_LONG=1): a
// developer network's genesis node and two joined nodes, all registered
// with the stand-in manager, which relays their accounts to the others.
// The genesis node funds the others' accounts, the joined nodes open them
// and send one-coin transfers to each other, and the shard stores them.
TEST_F(QcnodeNetwork, ThreeNodesUnderTheThroughputDriverStoreTransactions) {
  if (!longRun()) GTEST_SKIP() << "QC_NETWORK_LONG=1 runs it (some 15 minutes)";
  const auto began = std::chrono::steady_clock::now();
  auto minutes = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / 60;
  };
  netNode& g = add("genesis", {"-devnet", "-addrman", manager.Address()});
  for (const std::string& a : tpsLoadArgs()) g.args.push_back(a);
  start(g);
  ASSERT_TRUE(g.proc->WaitForRpc(g.rpcPort, PROGRAM_START_WAIT)) << g.Log();
  ASSERT_TRUE(waitFor(seconds(30), [&] { return (bootPort = udpPortOf(g.proc->Pid())) != 0; }));
  std::vector<netNode*> joined;
  for (const char* name : {"node1", "node2"}) {
    std::vector<std::string> args = joinArgs();
    for (const std::string& a : tpsLoadArgs()) args.push_back(a);
    netNode& n = add(name, args);
    start(n);
    ASSERT_TRUE(n.proc->WaitForRpc(n.rpcPort, PROGRAM_START_WAIT)) << n.Log();
    joined.push_back(&n);
  }

  // Every node announces its host and two guests; each takes the others'
  // accounts from the manager (the genesis node's own are not sent to it,
  // and the joined nodes leave them out).
  ASSERT_TRUE(waitFor(seconds(600), [&] {
    if (manager.Addresses().size() < 3) return false;
    for (netNode* n : all())
      if (tpsAddressesIn(*n) < 0) return false;
    return true;
  })) << "announced: " << manager.Addresses().size();
  EXPECT_EQ(manager.Addresses().size(), 3u);
  for (const auto& e : manager.Addresses()) EXPECT_EQ(e.Guests.size(), 2u) << e.Host;
  EXPECT_EQ(tpsAddressesIn(g), 6) << "both joined nodes' host and guests";
  for (netNode* n : joined) EXPECT_EQ(tpsAddressesIn(*n), 3) << n->name << ": the other joined node's";
  std::cout << "addresses relayed after " << minutes() << " min\n";

  // The genesis node's funding of the others' accounts is stored.
  auto storedOn = [&](const netNode& n) {
    int64_t sum = 0;
    for (const tpsReport& r : tpsReports(n)) sum += r.stored > 0 ? r.stored : 0;
    return sum;
  };
  EXPECT_TRUE(waitFor(seconds(900), [&] {
    for (netNode* n : all())
      if (storedOn(*n) == 0) return false;
    return true;
  })) << "no node reports stored transactions";
  std::cout << "funding stored after " << minutes() << " min\n";

  // The joined nodes send their transfers: the shard's count in the rounds
  // after the first round with sent transfers holds at least half of that
  // round's (the count is the shard's, the same on every node; the funding
  // and the accounts' openings are stored before).
  auto sendingStored = [&] {
    int64_t firstRound = -1, sentThere = 0;
    for (netNode* n : joined)
      for (const tpsReport& r : tpsReports(*n))
        if (r.sent > 0 && (firstRound < 0 || r.round < firstRound)) firstRound = r.round;
    if (firstRound < 0) return false;
    for (netNode* n : joined)
      for (const tpsReport& r : tpsReports(*n))
        if (r.round == firstRound) sentThere += r.sent;
    int64_t storedAfter = 0;
    for (const tpsReport& r : tpsReports(g))
      if (r.round > firstRound && r.round <= firstRound + 3) storedAfter += r.stored;
    return storedAfter * 2 >= sentThere;
  };
  EXPECT_TRUE(waitFor(seconds(1200), sendingStored))
      << "sent: " << tpsSentTotal(*joined[0]) << ", " << tpsSentTotal(*joined[1]);
  for (netNode* n : all()) {
    std::ostringstream line;
    line << n->name << ": sent " << tpsSentTotal(*n) << ", reports";
    for (const tpsReport& r : tpsReports(*n))
      line << " [round " << r.round << " stored " << r.stored << " sent " << r.sent << "]";
    std::cout << line.str() << "\n";
  }
  std::cout << "wall time " << minutes() << " min\n";
  for (netNode* n : all()) EXPECT_FALSE(n->proc->Wait(milliseconds(0))) << n->name << " ended";
}

// ---- a committee of node programs ----

// The latest round state a node stores: its next round, hash and the
// weights of its voters (empty when it cannot be read).
struct cmtRound {
  int64_t next = 0;
  std::string hash;
  std::map<std::string, int64_t> weights;
  int64_t total = 0;
};
cmtRound cmtRoundAt(int port, int64_t round) {
  cmtRound out;
  const json rs = RpcResult(port, "quarn_getRoundState", json::array({{{"Round", round}}}));
  if (!rs.is_object() || !rs.contains("NextRound") || !rs["NextRound"].is_number_integer()) return out;
  out.next = rs["NextRound"].get<int64_t>();
  out.hash = rs.value("Hash", std::string());
  if (rs.contains("Validators") && rs["Validators"].is_array())
    for (const json& v : rs["Validators"]) {
      if (!v.is_object() || !v.contains("Voter") || !v["Voter"].is_string() || !v["Weight"].is_number_integer()) continue;
      out.weights[v["Voter"].get<std::string>()] += v["Weight"].get<int64_t>();
      out.total += v["Weight"].get<int64_t>();
    }
  return out;
}
int64_t rsNextRoundOf(int port) { return conciseStatus(port).value("RsNextRound", int64_t{0}); }
cmtRound cmtLatest(int port) { return cmtRoundAt(port, rsNextRoundOf(port)); }

// A round state carries the votes that made it (more than two thirds of the
// round's weight), not every member's: the committee of the latest `count`
// round states is every voter among them with its newest weight.
cmtRound cmtCommittee(int port, int64_t count) {
  cmtRound latest = cmtLatest(port);
  cmtRound out = latest;
  for (int64_t r = latest.next - 1; r > latest.next - count && r > 0; --r) {
    const cmtRound older = cmtRoundAt(port, r);
    for (const auto& [voter, w] : older.weights) out.weights.emplace(voter, w);
  }
  out.total = 0;
  for (const auto& [voter, w] : out.weights) out.total += w;
  return out;
}
// How many round states make a committee's view.
constexpr int64_t COMMITTEE_VIEW = 4;

// One coin in base units: a joined host needs at least one when the first
// short epoch's pivot states are made, which gives every funded user account
// its first vote credit.
constexpr const char* COMMITTEE_FUNDING = "1000000000000000000000";  // 1000 coins

// A signature of `hash` (base64) for a joined node's host, made by the
// signing program from the node's host key file and its secret, as an
// operator signs; empty when the program fails.
std::string signWithHostKeyFile(const netNode& n, const std::string& hash) {
  static int calls = 0;  // a folder of its own each time: the program's output files grow
  const std::string dir = n.folder + "/sign" + std::to_string(++calls);
  std::filesystem::create_directories(dir);
  NodeProcess sign(QC_SIGN_PROGRAM,
                   {"-keyfile", n.folder + "/db/" + HostKeyFile, "-passfile", n.folder + "/db/" + HostKeySecretFile, hash},
                   dir);
  const auto code = sign.Wait(seconds(60));
  if (!code || *code != 0) {
    ADD_FAILURE() << n.name << ": the signing program failed: " << sign.Output(true);
    return "";
  }
  std::string text = sign.Output(false);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A transfer of `amount` from a joined node's host, proposed on that node in
// both steps and signed with its host key file.
json transferFromJoinedHost(const netNode& n, const std::string& host, const std::string& to, const std::string& amount) {
  return testing::ProposeSignedBy(n.rpcPort, "quarn_transferCoin",
                                  {{"From", host}, {"To", to}, {"Amount", amount}, {"FeeType", 0}},
                                  [&](const std::string& hash) { return signWithHostKeyFile(n, hash); });
}

// One figure of the committee run, in a fixed form that docs/operating.md quotes:
// "committee figure: <name> <value> s|round".
void printFigure(const std::string& name, int64_t value, const char* unit) {
  std::cout << "committee figure: " << name << " " << value << " " << unit << std::endl;
}

// A committee of four programs on real rounds, as docs/operating.md gives the road:
// the genesis node and three joiners started with -createhost -autoact; the
// genesis account funds the joined hosts, which the joiners open from that
// transfer; the pivot state made at the first short epochs' pivot round
// gives each funded account its first vote credit, and from the epoch after
// it the committees are drawn from all four. While they wait every host
// sends a transfer (a joined host signs with its host key file through the
// signing program). The first vote credit comes with the pivot state of
// round 12 and the epoch drawn from it begins at round 15: a committee of
// four cannot form before some 30 minutes. Each loss is a run of its own on
// its own four programs, so that the three run side by side and each ends
// some 40 to 45 minutes after its start. Every run ends with every transfer
// on every node once and the same round states on every node; the figures
// go to standard output (printFigure).
class QcnodeCommittee : public QcnodeNetwork {
 protected:
  void progress(const std::string& what) const {
    std::cout << "[" << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / 60
              << " min] " << what << std::endl;
  }
  int64_t secondsSince(std::chrono::steady_clock::time_point t) const {
    return static_cast<int64_t>(std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() - t).count());
  }
  netNode& genesis() { return *nodes[0]; }

  // Starts the four, funds and opens the joined hosts and sends a transfer
  // from every host.
  void startAndFund() {
    began = std::chrono::steady_clock::now();
    startGenesis();
    ASSERT_NE(bootPort, 0);
    for (int i = 1; i <= 3; ++i) {
      netNode& n = add("node" + std::to_string(i), joinArgs());
      n.args.push_back("-autoact");
      start(n);
      ASSERT_TRUE(n.proc->WaitForRpc(n.rpcPort, PROGRAM_START_WAIT)) << n.Log();
    }
    ASSERT_TRUE(waitStates(all(), SYNCED, seconds(900)));
    progress("all synced");
    keys = ReadGenesisKeys(genesis().rpcPort);
    ASSERT_TRUE(keys);
    byHost[keys->account] = &genesis();
    hostOf[&genesis()] = keys->account;
    for (size_t i = 1; i < nodes.size(); ++i) {
      const std::string host = conciseStatus(nodes[i]->rpcPort).value("Host", std::string());
      ASSERT_FALSE(host.empty() || host == "N/A") << nodes[i]->name;
      byHost[host] = nodes[i].get();
      hostOf[nodes[i].get()] = host;
      const json sent =
          testing::RetryProposal([&] { return TransferCoin(genesis().rpcPort, *keys, host, COMMITTEE_FUNDING); });
      ASSERT_TRUE(testing::Succeeded(sent)) << nodes[i]->name << ": " << sent.dump();
    }
    ASSERT_TRUE(waitFor(seconds(900), [&] {
      for (auto& [host, n] : byHost)
        for (netNode* on : all())
          if (heightAt(on->rpcPort, host) == "-1" || heightAt(on->rpcPort, host).empty()) return false;
      return true;
    })) << "the joined hosts were not opened on every node";
    progress("joined hosts open");
    printFigure("hosts-open", secondsSince(began), "s");
    for (netNode* n : all()) transferTo(*n, all());
    progress("a transfer from every host reached every node");
  }

  // A transfer of 1000 base units from `from`'s host, on `from` (a joined
  // host signs with its key file), that must reach every node of `on`. A
  // joined node takes its opened host's first entry a little after the
  // others show it ("host has no entry" until then): the proposal is made
  // again for at most 600 s.
  void transferTo(netNode& from, const std::vector<netNode*>& on) {
    const std::string to = UnheldAddress(nextFill++);
    std::string answers;
    json sent;
    const bool proposed = waitFor(seconds(600), [&] {
      sent = testing::RetryProposal(
          [&] {
            return &from == &genesis() ? TransferCoin(genesis().rpcPort, *keys, to, "1000")
                                       : transferFromJoinedHost(from, hostOf[&from], to, "1000");
          },
          [&](const json& a) {
            if (answers.size() < 2000) answers += "\n" + a.dump();
          });
      return testing::Succeeded(sent);
    });
    EXPECT_TRUE(proposed) << from.name << ":" << answers;
    if (!proposed) return;
    receivers.push_back(to);
    EXPECT_TRUE(waitFor(seconds(900), [&] {
      for (netNode* n : on)
        if (waitingAt(n->rpcPort, to) != 1) return false;
      return true;
    })) << "the transfer from " << from.name << " to " << to << " did not reach the running nodes";
  }

  // Waits until the hosts of `who` vote in the committee's latest round
  // states; `four` then holds that view.
  void waitVoting(const std::vector<netNode*>& who) {
    ASSERT_TRUE(waitFor(seconds(3000), [&] {
      four = cmtCommittee(genesis().rpcPort, COMMITTEE_VIEW);
      for (netNode* n : who)
        if (!four.weights.count(hostOf[n])) return false;
      return true;
    })) << "they do not vote: round states up to " << four.next << " have " << four.weights.size() << " voters";
    first = four.next;
  }

  // The committee of all four, every node holding its round state.
  void formCommittee() {
    ASSERT_NO_FATAL_FAILURE(startAndFund());
    ASSERT_NO_FATAL_FAILURE(waitVoting(all()));
    progress("all four vote in the round states up to " + std::to_string(four.next) + ", weight " +
             std::to_string(four.total));
    printFigure("all-four-vote-round", four.next, "round");
    printFigure("all-four-vote-after", secondsSince(began), "s");
    for (netNode* n : all())
      EXPECT_TRUE(waitFor(seconds(300), [&] { return cmtRoundAt(n->rpcPort, four.next).hash == four.hash; }))
          << n->name << " does not hold the same round state " << four.next;
  }

  // Rounds that the running nodes confirm from now on: each must reach at
  // least `past` + `count` with one hash among them.
  bool roundsGoOn(const std::vector<netNode*>& on, int64_t count, seconds limit) {
    const int64_t past = rsNextRoundOf(on.front()->rpcPort);
    const bool went = waitFor(limit, [&] {
      for (netNode* n : on)
        if (rsNextRoundOf(n->rpcPort) < past + count) return false;
      return true;
    });
    const std::string hash = cmtRoundAt(on.front()->rpcPort, past + count).hash;
    for (netNode* n : on) EXPECT_EQ(cmtRoundAt(n->rpcPort, past + count).hash, hash) << n->name;
    return went;
  }

  // Every transfer on every node once, and the same round states on every
  // node from the committee's first round to the latest that all hold.
  void checkEveryNode() {
    for (const std::string& to : receivers)
      for (netNode* n : all())
        EXPECT_TRUE(waitFor(seconds(600), [&] { return waitingAt(n->rpcPort, to) == 1; })) << n->name << " " << to;
    int64_t top = rsNextRoundOf(genesis().rpcPort);
    for (netNode* n : all()) top = std::min(top, rsNextRoundOf(n->rpcPort));
    int64_t compared = 0;
    for (int64_t r = first; r <= top; ++r) {
      const cmtRound ref = cmtRoundAt(genesis().rpcPort, r);
      if (ref.next != r) continue;
      ++compared;
      for (netNode* n : all()) EXPECT_EQ(cmtRoundAt(n->rpcPort, r).hash, ref.hash) << n->name << " round " << r;
    }
    EXPECT_GT(compared, 0) << "no round state from " << first << " to " << top;
    printFigure("round-states-compared", compared, "round");
    printFigure("wall-time", secondsSince(began), "s");
    progress("done");
  }

  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
  std::optional<AccountKeys> keys;
  std::map<std::string, netNode*> byHost;
  std::map<const netNode*, std::string> hostOf;
  std::vector<std::string> receivers;
  uint8_t nextFill = 0x61;
  cmtRound four;
  int64_t first = 0;  // the first round state of the committee's view
};

// A member lost without a word, as soon as it has voted: the other three go
// on confirming rounds and take a transfer; started again, it rejoins and
// votes.
TEST_F(QcnodeCommittee, GoesOnWithoutAMemberKilledAndTakesItBackAsAVoter) {
  if (!longRun()) GTEST_SKIP() << "QC_NETWORK_LONG=1 runs it (some 45 minutes)";
  ASSERT_NO_FATAL_FAILURE(startAndFund());
  netNode& killed = *nodes[3];
  const std::string killedHost = hostOf[&killed];
  ASSERT_NO_FATAL_FAILURE(waitVoting({&genesis(), &killed}));
  progress(killed.name + " votes in the round states up to " + std::to_string(four.next));
  printFigure("member-votes-after", secondsSince(began), "s");
  killed.proc->Signal(SIGKILL);
  ASSERT_TRUE(killed.proc->Wait(PROGRAM_END_WAIT));
  const std::vector<netNode*> three = {nodes[0].get(), nodes[1].get(), nodes[2].get()};
  transferTo(*nodes[1], three);
  EXPECT_TRUE(roundsGoOn(three, 1, seconds(900))) << "the other three did not go on confirming rounds";
  progress("three go on without " + killed.name);
  const auto restarted = std::chrono::steady_clock::now();
  start(killed);
  ASSERT_TRUE(killed.proc->WaitForRpc(killed.rpcPort, PROGRAM_START_WAIT)) << killed.Log();
  EXPECT_EQ(conciseStatus(killed.rpcPort).value("Host", std::string()), killedHost) << "the restarted node resumes its host";
  const int64_t back = rsNextRoundOf(genesis().rpcPort);
  EXPECT_TRUE(waitStates({&killed}, SYNCED, seconds(900)));
  printFigure("member-killed-synced", secondsSince(restarted), "s");
  // A round state carries only the votes that made it: each one after the
  // restart is looked at once.
  int64_t seen = back, votedIn = 0;
  EXPECT_TRUE(waitFor(seconds(1500), [&] {
    for (const int64_t top = rsNextRoundOf(genesis().rpcPort); seen < top && votedIn == 0;) {
      const cmtRound rs = cmtRoundAt(genesis().rpcPort, ++seen);
      if (rs.next == seen && rs.weights.count(killedHost)) votedIn = seen;
    }
    return votedIn != 0;
  })) << "the restarted member does not vote again (round states up to " << seen << ")";
  progress(killed.name + " votes again in round state " + std::to_string(votedIn));
  printFigure("member-killed-votes-again", secondsSince(restarted), "s");
  EXPECT_TRUE(waitStates(all(), SYNCED, seconds(600)));
  checkEveryNode();
}

// The genesis node lost without a word in a committee of four: started
// again, it comes back at the peer port its joiners boot from (other runs
// beside it may have freed lower ones meanwhile), syncs from the joined
// ones, rounds go on and it takes a transfer.
TEST_F(QcnodeCommittee, TakesTheGenesisNodeBackAfterASigkill) {
  if (!longRun()) GTEST_SKIP() << "QC_NETWORK_LONG=1 runs it (some 40 minutes)";
  ASSERT_NO_FATAL_FAILURE(formCommittee());
  netNode& g = genesis();
  g.proc->Signal(SIGKILL);
  ASSERT_TRUE(g.proc->Wait(PROGRAM_END_WAIT));
  progress("genesis killed");
  const auto genesisBack = std::chrono::steady_clock::now();
  start(g);
  ASSERT_TRUE(g.proc->WaitForRpc(g.rpcPort, PROGRAM_START_WAIT)) << g.Log();
  int port = 0;
  EXPECT_TRUE(waitFor(seconds(30), [&] { return (port = udpPortOf(g.proc->Pid())) != 0; }));
  EXPECT_EQ(port, bootPort) << "the genesis node is not back at the port its joiners boot from";
  EXPECT_EQ(conciseStatus(g.rpcPort).value("Host", std::string()), keys->account) << "the genesis node resumes its host";
  EXPECT_TRUE(waitStates({&g}, SYNCED, seconds(900)));
  printFigure("genesis-killed-synced", secondsSince(genesisBack), "s");
  EXPECT_TRUE(roundsGoOn(all(), 1, seconds(900))) << "rounds did not go on after the genesis node came back";
  printFigure("genesis-killed-rounds-on", secondsSince(genesisBack), "s");
  progress("rounds go on with the genesis node back");
  transferTo(*nodes[2], all());
  transferTo(g, all());
  checkEveryNode();
}

// Two members holding at least a third of the committee's weight stopped
// together: for two rounds the two that stay confirm nothing (and nothing
// conflicting); started again, both sync and rounds go on with all four.
TEST_F(QcnodeCommittee, ConfirmsNothingWithoutAThirdOfItsWeightAndGoesOnWhenItIsBack) {
  if (!longRun()) GTEST_SKIP() << "QC_NETWORK_LONG=1 runs it (some 45 minutes)";
  ASSERT_NO_FATAL_FAILURE(formCommittee());
  // The pair to stop holds at least a third of the latest weights, so the
  // two that stay hold less than two thirds.
  const cmtRound before = cmtCommittee(genesis().rpcPort, COMMITTEE_VIEW);
  std::vector<netNode*> stopped, staying;
  {
    std::vector<std::pair<std::string, netNode*>> members(byHost.begin(), byHost.end());
    auto weightOf = [&](const std::string& host) {
      const auto it = before.weights.find(host);
      return it == before.weights.end() ? int64_t{0} : it->second;
    };
    int64_t best = -1;
    for (size_t a = 0; a < members.size(); ++a)
      for (size_t b = a + 1; b < members.size(); ++b) {
        const int64_t w = weightOf(members[a].first) + weightOf(members[b].first);
        if (w > best) {
          best = w;
          stopped = {members[a].second, members[b].second};
        }
      }
    ASSERT_GE(best * 3, before.total) << "no pair holds a third of the weight " << before.total;
    for (netNode* n : all())
      if (std::find(stopped.begin(), stopped.end(), n) == stopped.end()) staying.push_back(n);
  }
  for (netNode* n : stopped) n->proc->Signal(SIGINT);
  for (netNode* n : stopped) {
    const auto code = n->proc->Wait(PROGRAM_END_WAIT);
    ASSERT_TRUE(code) << n->name;
    EXPECT_EQ(*code, 0) << n->name;
  }
  progress("stopped " + stopped[0]->name + " and " + stopped[1]->name);
  const int64_t frozen = std::max(rsNextRoundOf(staying[0]->rpcPort), rsNextRoundOf(staying[1]->rpcPort));
  std::this_thread::sleep_for(seconds(2 * 120));
  for (netNode* n : staying) {
    const int64_t now = rsNextRoundOf(n->rpcPort);
    // The round that was being voted when the two stopped may still end.
    EXPECT_LE(now, frozen + 1) << n->name << " confirmed rounds without a two-thirds weight";
  }
  for (int64_t r = frozen - 1; r <= frozen + 1; ++r) {
    const cmtRound a = cmtRoundAt(staying[0]->rpcPort, r), b = cmtRoundAt(staying[1]->rpcPort, r);
    if (a.next == r && b.next == r) {
      EXPECT_EQ(a.hash, b.hash) << "conflicting round states at " << r;
    }
  }
  const auto pairBack = std::chrono::steady_clock::now();
  for (netNode* n : stopped) start(*n);
  for (netNode* n : stopped) ASSERT_TRUE(n->proc->WaitForRpc(n->rpcPort, PROGRAM_START_WAIT)) << n->Log();
  // Each of the two synced again (the genesis node among them takes the
  // round clock from the two that ran on).
  {
    std::vector<netNode*> syncing = stopped;
    EXPECT_TRUE(waitFor(seconds(900), [&] {
      for (auto it = syncing.begin(); it != syncing.end();) {
        if (!SYNCED.count(syncStateOf(conciseStatus((*it)->rpcPort)))) {
          ++it;
          continue;
        }
        testing::ReportFigure((*it == &genesis() ? std::string("the genesis node") : std::string("a joined node")) +
                                  " stopped beside another and started again synced after its start",
                              testing::SecondsSince(pairBack), "s");
        it = syncing.erase(it);
      }
      return syncing.empty();
    })) << "the two stopped nodes did not sync again";
  }
  EXPECT_TRUE(roundsGoOn(all(), 1, seconds(1500))) << "rounds did not go on after the two came back";
  printFigure("two-stopped-rounds-on", secondsSince(pairBack), "s");
  progress("rounds go on with all four again");
  transferTo(*nodes[3], all());
  checkEveryNode();
}

// The answer of `method` with one parameter record, as RpcResultOrError
// gives it.
json callOne(const netNode& n, const char* method, const json& params) {
  return testing::RpcResultOrError(n.rpcPort, method, json::array({params}));
}

// The message of an error answer; empty for any other answer.
std::string errorMessageOf(const json& answer) {
  if (!answer.is_object() || !answer.contains("error") || !answer["error"].is_object()) return "";
  return answer["error"].value("message", std::string());
}

// The height of the transaction that a proposal answered.
int64_t proposedHeight(const json& answer) {
  if (!answer.is_object() || !answer.contains("Tx") || !answer["Tx"].is_string()) return -1;
  const json tx = json::parse(answer["Tx"].get<std::string>(), nullptr, false);
  return tx.is_object() ? tx.value("Height", int64_t{-1}) : -1;
}

// A text with one base64 digit in its middle changed.
std::string withOneDigitChanged(std::string text) {
  if (text.empty()) return "A";
  char& c = text[text.size() / 2];
  c = c == 'A' ? 'B' : 'A';
  return text;
}

// The height of an account's chain as a number (-1: none, -2: no answer).
int64_t chainHeightAt(int port, const std::string& account) {
  const std::string h = heightAt(port, account);
  if (h.empty() || h.find_first_not_of("-0123456789") != std::string::npos) return -2;
  return std::strtoll(h.c_str(), nullptr, 10);
}

// The balance of an account as a node answers it ("" when it answers none).
std::string balanceAt(int port, const std::string& account) {
  const json d = RpcResult(port, "quarn_getAccountDetail", json::array({{{"Account", account}}}));
  return d.is_object() && d.contains("Balance") && d["Balance"].is_string() ? d["Balance"].get<std::string>() : "";
}

// The signed step of a transfer, with the signature of the hash `hashText`
// (one byte changed when `otherHash`) by the sender's key; null when the
// hash does not decode or cannot be signed.
json signedTransfer(int port, const AccountKeys& from, const std::string& to, const std::string& amount,
                    const std::string& hashText, bool otherHash = false) {
  types::Digest d{};
  if (d.DecodeFromString(hashText)) return json();
  if (otherHash) d[0] ^= 1;
  auto sig = from.sk.Sign(d);
  if (!sig.ok()) return json();
  const json params = {{"From", from.account}, {"To", to}, {"Amount", amount}, {"FeeType", 0}, {"Sig", sig->EncodeToString()}};
  return testing::RpcResultOrError(port, "quarn_transferCoin", json::array({params}));
}

// A signed transfer from the genesis account sent through a joined node,
// which does not hold the sender and asks the genesis node to build and
// propose it (QC_NETWORK_LONG=1, some 20 minutes: the joined host is opened
// first, as it proposes with its validation key): the answer is the
// proposal with its hash, the transfer is confirmed once on every node; the
// same signed request sent again, and one signed over another hash, are not
// spent. Every answer that says success names the one transaction, and
// every error answer leaves the sender's chain and balance as they were.
TEST_F(QcnodeNetwork, ASignedTransferThroughANodeThatDoesNotHoldTheSenderIsAnsweredAsProposedAndSpentOnce) {
  if (!longRun()) GTEST_SKIP() << "QC_NETWORK_LONG=1 runs it (some 20 minutes)";
  netNode& g = startGenesis();
  ASSERT_NE(bootPort, 0);
  // The joined node proposes with its own host's validation key: its host
  // is opened (-autoact) from a transfer of the genesis account.
  netNode& j = add("node1", joinArgs());
  j.args.push_back("-autoact");
  start(j);
  ASSERT_TRUE(j.proc->WaitForRpc(j.rpcPort, PROGRAM_START_WAIT)) << j.Log();
  const std::optional<AccountKeys> keys = ReadGenesisKeys(g.rpcPort);
  ASSERT_TRUE(keys);
  const std::string G = keys->account;
  ASSERT_TRUE(testing::WaitFirstRound(g.rpcPort, testing::FIRST_ROUND_WAIT)) << g.Log();
  ASSERT_TRUE(waitStates({&g, &j}, SYNCED, seconds(900)));
  const std::string host = conciseStatus(j.rpcPort).value("Host", std::string());
  ASSERT_FALSE(host.empty() || host == "N/A");
  const json funded = testing::RetryProposal([&] { return TransferCoin(g.rpcPort, *keys, host, "1000000000000000000"); });
  ASSERT_TRUE(testing::Succeeded(funded)) << funded.dump();
  // Its first step answers a hash once the joined host's key is in force.
  const json unsignedStep = {{"From", G}, {"To", UnheldAddress(0x5d)}, {"Amount", "1000"}, {"FeeType", 0}, {"Sig", ""}};
  json ready;
  ASSERT_TRUE(waitFor(seconds(1200), [&] {
    ready = testing::RpcResultOrError(j.rpcPort, "quarn_transferCoin", json::array({unsignedStep}));
    return ready.is_object() && ready.contains("Hash");
  })) << ready.dump();
  const int64_t before = chainHeightAt(g.rpcPort, G);
  ASSERT_GE(before, 1);
  ASSERT_TRUE(waitFor(seconds(300), [&] { return chainHeightAt(j.rpcPort, G) >= before; }))
      << "the joined node's copy of the sender: " << heightAt(j.rpcPort, G);

  const std::string to = UnheldAddress(0x5d);
  std::set<std::string> spent;  // the hashes that answers named as proposed
  std::vector<json> failed;     // the error answers of signed steps
  auto note = [&](const json& answer) {
    if (testing::Succeeded(answer)) {
      EXPECT_TRUE(answer.contains("Hash") && answer["Hash"].is_string() && !answer["Hash"].get<std::string>().empty())
          << answer.dump();
      spent.insert(answer.value("Hash", std::string()));
    } else {
      failed.push_back(answer);
    }
  };
  // Both steps through the joined node; the wallet starts over when a new
  // round changed the transaction between them.
  std::string hash;
  json answer;
  for (int attempt = 0; attempt < 3 && !testing::Succeeded(answer); ++attempt) {
    const json first = testing::RpcResultOrError(
        j.rpcPort, "quarn_transferCoin",
        json::array({{{"From", G}, {"To", to}, {"Amount", "1000"}, {"FeeType", 0}, {"Sig", ""}}}));
    ASSERT_TRUE(first.is_object() && first.contains("Hash") && first["Hash"].is_string()) << first.dump();
    hash = first["Hash"].get<std::string>();
    answer = signedTransfer(j.rpcPort, *keys, to, "1000", hash);
    note(answer);
  }
  ASSERT_TRUE(testing::Succeeded(answer)) << answer.dump();
  EXPECT_EQ(answer.value("Hash", std::string()), hash) << "the answer names the signed transaction";
  // The same signed request again, after its answer, and one whose
  // signature is over another hash.
  note(signedTransfer(j.rpcPort, *keys, to, "1000", hash));
  const json otherSigned = signedTransfer(j.rpcPort, *keys, to, "1000", hash, true);
  EXPECT_TRUE(otherSigned.is_object()) << "no answer to the request signed over another hash";
  note(otherSigned);
  EXPECT_EQ(spent.size(), 1u) << "answers named more than one transaction as proposed";
  EXPECT_GE(failed.size(), 1u) << "the request signed over another hash was answered as proposed";

  // Confirmed once: one transfer waits for the receiver on both nodes, and
  // a round later the sender's chain, as both nodes hold it, has one
  // transfer to the receiver (the genesis node's host may add transactions
  // of its own meanwhile).
  ASSERT_TRUE(waitFor(seconds(600), [&] {
    for (netNode* n : {&g, &j})
      if (waitingAt(n->rpcPort, to) < 1) return false;
    return true;
  })) << "the transfer was not confirmed on both nodes";
  const int64_t confirmedIn = conciseStatus(g.rpcPort).value("Round", int64_t{0});
  EXPECT_TRUE(waitFor(seconds(400), [&] { return conciseStatus(g.rpcPort).value("Round", int64_t{0}) >= confirmedIn + 2; }));
  EXPECT_TRUE(waitFor(seconds(300), [&] {
    return heightAt(g.rpcPort, G) == heightAt(j.rpcPort, G) && balanceAt(g.rpcPort, G) == balanceAt(j.rpcPort, G);
  })) << "the two nodes do not agree on the sender: " << heightAt(g.rpcPort, G) << " " << heightAt(j.rpcPort, G);
  for (netNode* n : {&g, &j}) {
    EXPECT_EQ(waitingAt(n->rpcPort, to), 1u) << n->name << ": transfers waiting for the receiver";
    const int64_t top = chainHeightAt(n->rpcPort, G);
    int transfers = 0;
    for (int64_t h = before; h < top; ++h) {
      const json got = RpcResult(n->rpcPort, "quarn_getTx", json::array({{{"Account", G}, {"Height", h}}}));
      ASSERT_TRUE(got.is_object() && got.contains("Tx") && got["Tx"].is_string()) << n->name << " height " << h;
      const json tx = json::parse(got["Tx"].get<std::string>(), nullptr, false);
      if (tx.is_object() && tx.value("Type", std::string()).rfind("TX_TRANSFER_COIN", 0) == 0 && tx.contains("Target") &&
          tx["Target"].dump().find(to) != std::string::npos)
        ++transfers;
    }
    EXPECT_EQ(transfers, 1) << n->name << ": transfers to the receiver in the sender's chain";
  }
  for (const json& f : failed) std::cerr << "answered as failed: " << f.dump() << "\n";
}

// Makes node `n`, started without a host, a second node of `account`: the
// one-time password goes into its database folder (which the node clears
// when it starts, so only once its RPC server answers) and the node takes
// the account as its host over RPC. It then holds the account's chain too.
bool takeHost(const netNode& n, const std::string& account) {
  const std::string secret = n.folder + "/db/rpc_sethost.secret";
  {
    std::ofstream out(secret);
    out << "second-holder\n";
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::permissions(secret, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  const json r = callOne(n, "quarn_setHost", {{"Account", account}, {"OTP", "second-holder"}});
  if (r != json(true)) ADD_FAILURE() << "setHost: " << r.dump();
  return r == json(true);
}

// Proofs and account chains between node programs (QC_NETWORK_LONG=1): the
// genesis account makes a transfer and posts data; a proof of its
// transactions made by one node verifies through the others and a tampered
// one does not, and so does a proof of its latest stored data. Its chain,
// downloaded from the genesis node, is uploaded to a second node of the
// genesis host (whose copy lacks the chain's first height) and refused by a
// node that does not hold the account. Some 10 minutes: the joiners' syncs
// and the rounds until the world round state covers the transactions.
TEST_F(QcnodeNetwork, ProofsAndAccountChainsTravelBetweenNodePrograms) {
  if (!longRun()) GTEST_SKIP() << "QC_NETWORK_LONG=1 runs it (some 10 minutes)";
  netNode& g = startGenesis();
  ASSERT_NE(bootPort, 0);
  netNode& other = startJoiner("node1");  // holds only its own host
  std::vector<std::string> args = joinArgs();
  args.erase(std::remove(args.begin(), args.end(), std::string("-createhost")), args.end());
  netNode& second = add("holder", args);
  start(second);
  ASSERT_TRUE(second.proc->WaitForRpc(second.rpcPort, PROGRAM_START_WAIT)) << second.Log();
  ASSERT_FALSE(HasFailure());
  const std::optional<AccountKeys> keys = ReadGenesisKeys(g.rpcPort);
  ASSERT_TRUE(keys);
  const std::string G = keys->account;
  ASSERT_TRUE(takeHost(second, G));

  // The transactions are made as soon as the genesis node validates; the
  // joiners take them with their sync.
  ASSERT_TRUE(testing::WaitFirstRound(g.rpcPort, testing::FIRST_ROUND_WAIT)) << g.Log();
  const json sent = TransferCoin(g.rpcPort, *keys, UnheldAddress(0x5e), "1000");
  ASSERT_TRUE(sent.is_object() && sent.value("Success", false)) << sent.dump();
  const json posted = testing::ProposeSigned(
      g.rpcPort, "quarn_postData", {{"Account", G}, {"Label", 1}, {"Data", "aGk"}, {"FeeType", 0}}, keys->sk);
  ASSERT_TRUE(posted.is_object() && posted.value("Success", false)) << posted.dump();
  const int64_t first = proposedHeight(sent), top = proposedHeight(posted);
  ASSERT_EQ(first, 1) << sent.dump();
  ASSERT_EQ(top, 2) << posted.dump();
  ASSERT_TRUE(waitStates(all(), SYNCED, seconds(900)));

  const json noChunks = json::array();
  const json wholeChain = json::array({{{"Bottom", 0}, {"Top", top}}});
  auto heightsToDownload = [&](const netNode& n) {
    return callOne(n, "quarn_accountHeightsToDownload", {{"Account", G}, {"HeightChunks", noChunks}});
  };
  EXPECT_TRUE(waitFor(seconds(300), [&] {
    for (netNode* n : all()) {
      const json c = heightsToDownload(*n);
      if (!c.is_array() || c.empty() || c.back().value("Top", int64_t{-1}) != top) return false;
    }
    return true;
  })) << "the transactions did not reach every node";
  EXPECT_EQ(heightsToDownload(g), wholeChain);

  // ---- the account's chain ----
  const json full = callOne(g, "quarn_downloadAccountTxs", {{"Account", G}, {"HeightChunks", wholeChain}});
  ASSERT_TRUE(full.is_object() && full.contains("Txs") && full["Txs"].size() == static_cast<size_t>(top + 1))
      << full.dump();
  EXPECT_EQ(full["Heights"], json::array({0, 1, 2}));
  // A node that does not hold the account reads it from its ledger: the
  // same written transactions, in the asked order.
  const json fromLedger = callOne(other, "quarn_downloadAccountTxs", {{"Account", G}, {"Heights", {top, first}}});
  EXPECT_EQ(fromLedger, json({{"Heights", {top, first}}, {"Txs", {full["Txs"][top], full["Txs"][first]}}}));
  // ... and refuses an upload of it.
  const json ledgerChunks = heightsToDownload(other);
  const json refused = callOne(other, "quarn_uploadAccountTxs", {{"Account", G}, {"Txs", full["Txs"]}});
  EXPECT_EQ(errorMessageOf(refused), "cannot upload non-holding account tx") << refused.dump();
  EXPECT_EQ(heightsToDownload(other), ledgerChunks) << "the refused upload changed the ledger's chain";

  // The second holder copied the chain from its ledger, which has no
  // height 0 (the joiners' sync does not carry it): it takes the missing
  // heights from the genesis node's chain.
  const json missing = callOne(second, "quarn_accountHeightsToUpload", {{"Account", G}, {"HeightChunks", wholeChain}});
  ASSERT_TRUE(missing.is_array()) << missing.dump();
  if (missing.empty()) {
    std::cerr << "the second holder already held every height\n";
  } else {
    const json part = callOne(g, "quarn_downloadAccountTxs", {{"Account", G}, {"HeightChunks", missing}});
    ASSERT_TRUE(part.is_object() && part.contains("Txs") && !part["Txs"].empty()) << part.dump();
    const json failed = callOne(second, "quarn_uploadAccountTxs", {{"Account", G}, {"Txs", part["Txs"]}});
    EXPECT_EQ(failed, json::array()) << "uploading " << missing.dump();
  }
  EXPECT_EQ(heightsToDownload(second), wholeChain);
  EXPECT_EQ(callOne(second, "quarn_downloadAccountTxs", {{"Account", G}, {"HeightChunks", wholeChain}}), full);
  EXPECT_EQ(callOne(second, "quarn_accountHeightsToUpload", {{"Account", G}, {"HeightChunks", wholeChain}}),
            json::array());
  // The held top is not taken again.
  EXPECT_EQ(callOne(second, "quarn_uploadAccountTxs", {{"Account", G}, {"Txs", {full["Txs"][top]}}}),
            json::array({top}));

  // ---- proofs ----
  // The genesis node proves the two transactions once a validated world
  // round state covers their round.
  json listProof;
  ASSERT_TRUE(waitFor(seconds(600), [&] {
    listProof = callOne(g, "quarn_readTxListWithProof", {{"Account", G}, {"BaseHeight", first}, {"Count", top}});
    return listProof.is_object() && listProof.contains("Proof");
  })) << listProof.dump();
  EXPECT_EQ(listProof["Account"], G);
  ASSERT_EQ(listProof["Txs"].size(), 2u) << listProof.dump();
  // The post takes its fee form when the account's grant does not cover it.
  const std::string postKind =
      json::parse(listProof["Txs"][1].get<std::string>(), nullptr, false).value("Type", std::string());
  EXPECT_TRUE(postKind == "TX_POST_DATA" || postKind == "TX_POST_DATA_FEE") << postKind;
  auto verifyForm = [&](const json& p) {
    return json{{"Account", G}, {"Txs", p["Txs"]}, {"Proof", p["Proof"]}, {"CheckRoundP1", p["CheckRoundP1"]}};
  };
  // The other nodes check it against their own world round states (one
  // may need a moment to validate the proof's check round).
  for (netNode* n : {&other, &second}) {
    json last;
    EXPECT_TRUE(waitFor(seconds(300), [&] {
      last = callOne(*n, "quarn_verifyTxListWithProof", verifyForm(listProof));
      return last == json(true);
    })) << n->name << ": " << last.dump();
  }
  // A tampered proof is refused (an answer false or an error).
  struct tamper {
    const char* what;
    std::function<void(json&)> change;
  };
  const std::vector<tamper> tampers = {
      {"proof text", [](json& p) { p["Proof"] = withOneDigitChanged(p["Proof"].get<std::string>()); }},
      {"amount of the transfer",
       [](json& p) {
         json tx = json::parse(p["Txs"][0].get<std::string>());
         tx["Amount"] = "1001";
         p["Txs"][0] = tx.dump();
       }},
      {"transactions in reverse order", [](json& p) { std::swap(p["Txs"][0], p["Txs"][1]); }},
      {"a transaction left out", [](json& p) { p["Txs"].erase(1); }},
      // The world round state of round 1, made before the transactions.
      {"check round", [](json& p) { p["CheckRoundP1"] = 2; }},
  };
  for (const tamper& t : tampers) {
    json p = verifyForm(listProof);
    t.change(p);
    const json answer = callOne(other, "quarn_verifyTxListWithProof", p);
    EXPECT_TRUE(answer == json(false) || !errorMessageOf(answer).empty()) << t.what << ": " << answer.dump();
  }

  // The node that does not hold the account proves the same transactions
  // from its ledger, given their written form; the genesis node takes it.
  const json made = callOne(other, "quarn_makeTxProof",
                            {{"Account", G}, {"Txs", {full["Txs"][first], full["Txs"][top]}}, {"Count", top}});
  ASSERT_TRUE(made.is_object() && made.contains("Proof")) << made.dump();
  EXPECT_EQ(made["Txs"], listProof["Txs"]);
  EXPECT_TRUE(waitFor(seconds(300), [&] { return callOne(g, "quarn_verifyTxListWithProof", verifyForm(made)) == json(true); }))
      << callOne(g, "quarn_verifyTxListWithProof", verifyForm(made)).dump();

  // The latest stored data of label 1, proved by each holder of the
  // account and verified by the node that does not hold it.
  for (netNode* holder : {&g, &second}) {
    json stored = callOne(*holder, "quarn_generateLatestStoredDataProof", {{"Account", G}, {"Height", top}});
    ASSERT_TRUE(stored.is_object() && stored.contains("LatestProof")) << holder->name << ": " << stored.dump();
    EXPECT_EQ(stored["Account"], G);
    stored["ValidityRound"] = 100;
    json last;
    EXPECT_TRUE(waitFor(seconds(300), [&] {
      last = callOne(other, "quarn_verifyLatestStoredDataProof", stored);
      return last == json(true);
    })) << holder->name << ": " << last.dump();
    for (const char* field : {"TxProof", "LatestProof", "LatestTxsProof"}) {
      json bad = stored;
      bad[field] = withOneDigitChanged(bad[field].get<std::string>());
      const json answer = callOne(other, "quarn_verifyLatestStoredDataProof", bad);
      EXPECT_TRUE(answer == json(false) || !errorMessageOf(answer).empty())
          << holder->name << " " << field << ": " << answer.dump();
    }
  }
}


// The road of a joined node to a runner of an "EVM" engine
// (docs/operating.md), run as a user pastes it: the README's first block and
// the road's block in a plain bash, started with the genesis node, before
// either node answers. node1 joins with -createhost -autoact, its host key
// file sealed under a password file and its engine's front end on -evxrpc.
// The block funds node1's host, makes the engine on the genesis node, locks
// stake for it through node1's RPC signed with node1's key file
// (qcnode-sign), waits until node1 runs the engine, opens a contract on the
// genesis node and reads it on both; its last line holds both views and
// both state roots of one block.
TEST_F(QcnodeNetwork, AJoinedNodeLocksStakeWithItsKeyFileAndRunsTheEngineWithTheGenesisNodesStateRoot) {
  if (!longRun()) GTEST_SKIP() << "QC_NETWORK_LONG=1 runs it (some 20 minutes)";
  const std::string script = testing::AfterDevnetSetup(QC_README_FILE, QC_OPERATING_FILE, "runner-example");
  ASSERT_FALSE(script.empty()) << "no devnet-setup block in " << QC_README_FILE << " or runner-example in "
                               << QC_OPERATING_FILE;
  const std::string pass = root.str() + "/node1.pass";
  {
    std::ofstream f(pass);
    f << "node1 pass phrase\n";
  }
  std::filesystem::permissions(pass, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // node1's engine front end: in the test's namespace at the port
  // docs/operating.md gives (below the ports the kernel hands out, so no
  // connection takes it meanwhile); else a port free a moment ago.
  const int evx = ownNet->Entered() ? 19700 : FreeLoopbackPort();
  // Both nodes' ports are drawn now; node1's flags take the boot address
  // once the genesis node has its peer socket.
  netNode& g = add("genesis", {"-devnet"});
  netNode& j = add("node1", {});
  start(g);

  const std::string shell = root.str() + "/shell";
  std::filesystem::create_directories(shell);
  const std::map<std::string, std::string> env = {
      {"RPC", "http://127.0.0.1:" + std::to_string(g.rpcPort)},
      {"JRPC", "http://127.0.0.1:" + std::to_string(j.rpcPort)},
      {"JEVX", "http://127.0.0.1:" + std::to_string(evx)},
      {"JKEY", j.folder + "/db/hostAccount.keystore"},
      {"JPASS", pass},
      {"QCSIGN", QC_SIGN_PROGRAM}};
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  NodeProcess run("/bin/bash", testing::PastedShell(script), shell);
  for (const auto& [k, v] : env) ::unsetenv(k.c_str());

  ASSERT_TRUE(g.proc->WaitForRpc(g.rpcPort, PROGRAM_START_WAIT)) << g.Log();
  ASSERT_EQ(FindBootPort(g), "");
  std::vector<std::string> joinFlags = joinArgs();
  joinFlags.insert(joinFlags.end(), {"-autoact", "-hostkeypass", pass, "-evxrpc", std::to_string(evx)});
  j.args.insert(j.args.begin(), joinFlags.begin(), joinFlags.end());
  start(j);
  ASSERT_TRUE(j.proc->WaitForRpc(j.rpcPort, PROGRAM_START_WAIT)) << j.Log();

  const std::optional<int> code = run.Wait(std::chrono::minutes(50));
  const std::string out = run.Output(false), err = run.Output(true);
  ASSERT_TRUE(code) << "the block did not end within 50 minutes:\n" << out << "\n" << err;
  EXPECT_EQ(*code, 0) << out << "\n" << err;
  EXPECT_NE(out.find("the node answers\nthe first round state\nnode1 is synced\n"), std::string::npos) << out;

  // The last line: both views, both state roots of the same block.
  const size_t last = out.rfind("{\"Block\"");
  ASSERT_NE(last, std::string::npos) << out << "\n" << err;
  const json seen = json::parse(out.substr(last, out.find('\n', last) - last), nullptr, false);
  ASSERT_TRUE(seen.is_object()) << out;
  const std::string root0 = seen.value("GenesisRoot", "");
  EXPECT_EQ(root0.rfind("0x", 0), 0u) << out;
  EXPECT_EQ(root0.size(), 66u) << out;
  EXPECT_EQ(seen.value("Node1Root", ""), root0) << out;
  // The contract's 32 bytes: 42.
  EXPECT_EQ(seen.value("GenesisView", ""), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAACo") << out;
  EXPECT_EQ(seen.value("Node1View", ""), seen.value("GenesisView", "")) << out;
  EXPECT_EQ(testing::ListeningPorts(j.Log()).count(evx), 1u) << "node1's log names its front end's port:\n" << j.Log();
}

// ---- joiners of a network that holds a VM engine ----

// A proposal in both steps with the genesis account's key, tried every 5 s
// while it is refused (the node not ready, the host's key not yet in
// force, a round that ended between the steps); its last answer.
json proposedByGenesis(int port, const std::string& method, const json& fields, const AccountKeys& g) {
  json taken;
  for (int tries = 0; tries < 30 && !testing::Succeeded(taken); ++tries) {
    if (tries > 0) std::this_thread::sleep_for(seconds(5));
    taken = testing::ProposeSigned(port, method, fields, g.sk);
  }
  return taken;
}

// The address field `field` of the transaction a proposal's answer holds.
std::string proposedAddress(const json& answer, const std::string& field) {
  const json tx = json::parse(answer.is_object() ? answer.value("Tx", std::string()) : "", nullptr, false);
  return tx.is_object() && tx.contains(field) && tx[field].is_string() ? tx[field].get<std::string>() : "";
}

// Whether a node holds the transaction of kind `kind` at height 0 of an account's chain.
bool openedWith(int port, const std::string& account, const std::string& kind) {
  const json t = RpcResult(port, "quarn_getTx", json::array({{{"Account", account}, {"Height", 0}}}));
  return t.is_object() && t.value("Tx", std::string()).find("\"" + kind + "\"") != std::string::npos;
}

// An engine's answer to an Ethereum call through the node that runs it in
// process (debug_requestVme); null when it gives none.
json engineAnswer(int port, const std::string& vme, const std::string& method) {
  const json message = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", json::array()}};
  const json r = RpcResult(port, "debug_requestVme", json::array({{{"VmeId", vme}, {"Message", message.dump()}}}));
  if (!r.is_object() || !r.contains("Result") || !r["Result"].is_string()) return json();
  return json::parse(r["Result"].get<std::string>(), nullptr, false);
}

// Nodes that join a developer network holding a VM engine, each as
// docs/operating.md's "Joined nodes" starts it (QC_NETWORK_LONG=1, some 10
// minutes): node2 starts 25 s before the round change at which the genesis
// node opens the engine it created (TX_ACTIVATE_OPEN_VME at height 0 of
// the engine's chain), so its first sync is under way when the engine's
// chain begins; node1 starts once the engine runs and a contract on it is
// open. Each ends its first sync within 240 s of its start (a sync that
// refuses the engine's opening goes on only once the genesis node has
// pruned that round, 12 to 20 minutes after it), its log names no refused
// opening, and it holds the genesis node's state: the balance and chain
// height of the genesis account, of the engine and of the contract.
TEST_F(QcnodeNetwork, NodesJoiningANetworkThatHoldsAnEngineSyncAsWithoutOne) {
  if (!longRun()) GTEST_SKIP() << "QC_NETWORK_LONG=1 runs it (some 10 minutes)";
  constexpr seconds ROUND{120}, BEFORE_OPENING{25}, SYNC_LIMIT{240};
  const auto began = std::chrono::steady_clock::now();
  netNode& g = startGenesis();
  ASSERT_NE(bootPort, 0);
  ASSERT_TRUE(testing::WaitFirstRound(g.rpcPort, testing::FIRST_ROUND_WAIT)) << g.Log();
  const std::optional<AccountKeys> keys = ReadGenesisKeys(g.rpcPort);
  ASSERT_TRUE(keys);

  // Each joiner's start and the time its first sync ended, looked at
  // whenever the test waits.
  struct joiner {
    netNode* node = nullptr;
    std::chrono::steady_clock::time_point started;
    std::optional<seconds> synced;
  };
  std::vector<joiner> joiners;
  const auto look = [&] {
    for (joiner& j : joiners)
      if (!j.synced && SYNCED.count(syncStateOf(conciseStatus(j.node->rpcPort))))
        j.synced = std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() - j.started);
  };
  const auto join = [&](const std::string& name) {
    joiners.push_back({&startJoiner(name), std::chrono::steady_clock::now(), std::nullopt});
  };
  const auto waitLooking = [&](seconds limit, const std::function<bool()>& done) {
    return waitFor(limit, [&] {
      look();
      return done();
    });
  };

  // The engine, and the round clock while its creation is confirmed.
  const json created = proposedByGenesis(
      g.rpcPort, "quarn_createVme", {{"Account", keys->account}, {"SysType", "EVM"}, {"LockAmount", "1000000000000000000"}},
      *keys);
  ASSERT_TRUE(testing::Succeeded(created)) << created.dump();
  const std::string vme = proposedAddress(created, "SysId");
  ASSERT_FALSE(vme.empty()) << created.dump();
  int64_t round = conciseStatus(g.rpcPort).value("Round", int64_t{0});
  std::optional<std::chrono::steady_clock::time_point> changed;
  const auto confirmedBy = std::chrono::steady_clock::now() + std::chrono::minutes(12);
  bool confirmed = false;
  while (!confirmed && std::chrono::steady_clock::now() < confirmedBy) {
    const int64_t now = conciseStatus(g.rpcPort).value("Round", round);
    if (now != round) {
      round = now;
      changed = std::chrono::steady_clock::now();
    }
    const json waiting = RpcResult(g.rpcPort, "quarn_getInactiveTxList", json::array({{{"Account", vme}}}));
    confirmed = waiting.is_object() && waiting.contains("Txs") && waiting["Txs"].is_array() && !waiting["Txs"].empty();
    if (!confirmed) std::this_thread::sleep_for(milliseconds(500));
  }
  ASSERT_TRUE(confirmed) << "the engine's creation was not confirmed";
  ASSERT_FALSE(openedWith(g.rpcPort, vme, "TX_ACTIVATE_OPEN_VME")) << "the engine opened at its confirmation";
  ASSERT_TRUE(changed) << "no round change seen before the confirmation";
  // The next round change opens the engine: node2 starts shortly before it.
  std::this_thread::sleep_until(std::max(std::chrono::steady_clock::now(), *changed + ROUND - BEFORE_OPENING));
  join("node2");
  ASSERT_FALSE(HasFailure());
  ASSERT_FALSE(openedWith(g.rpcPort, vme, "TX_ACTIVATE_OPEN_VME")) << "the engine opened before node2 answered";
  std::optional<std::string> node2AtOpening;
  const auto openedBy = std::chrono::steady_clock::now() + 2 * ROUND;
  while (!node2AtOpening && std::chrono::steady_clock::now() < openedBy) {
    if (openedWith(g.rpcPort, vme, "TX_ACTIVATE_OPEN_VME")) {
      node2AtOpening = syncStateOf(conciseStatus(joiners[0].node->rpcPort));
    } else {
      std::this_thread::sleep_for(milliseconds(500));
    }
  }
  ASSERT_TRUE(node2AtOpening) << "the engine did not open within two rounds of its confirmation";
  std::cout << "[   NOTE   ] the engine opened " << testing::SecondsSince(joiners[0].started)
            << " s after node2's start, node2 then " << *node2AtOpening << std::endl;
  EXPECT_EQ(*node2AtOpening, "NODE_STATE_IN_SYNC") << "node2's first sync was not under way when the engine opened";

  // The engine runs on the genesis node; a contract on it.
  ASSERT_TRUE(waitLooking(std::chrono::minutes(12), [&] {
    const json n = engineAnswer(g.rpcPort, vme, "eth_blockNumber");
    return n.is_object() && n.contains("result");
  })) << "the genesis node's engine did not start";
  const json contract = proposedByGenesis(g.rpcPort, "debug_createContract",
                                          {{"Account", keys->account},
                                           {"SysId", vme},
                                           {"SysType", "EVM"},
                                           {"Code", "YCpgAFVgC2ARYAA5YAtgAPNgAFRgAFJgIGAA8w"},
                                           {"Amount", "0"},
                                           {"TokenAmounts", json::array()},
                                           {"FuelLimit", "5000000000000000000000"}},
                                          *keys);
  ASSERT_TRUE(testing::Succeeded(contract)) << contract.dump();
  const std::string ca = proposedAddress(contract, "Target");
  ASSERT_FALSE(ca.empty()) << contract.dump();
  ASSERT_TRUE(waitLooking(std::chrono::minutes(12), [&] { return openedWith(g.rpcPort, ca, "TX_ACTIVATE_OPEN_CONTRACT"); }))
      << "the contract was not opened";
  join("node1");
  ASSERT_FALSE(HasFailure());

  // Both end their first sync in time.
  for (joiner& j : joiners) {
    const auto limit = j.started + SYNC_LIMIT;
    while (!j.synced && std::chrono::steady_clock::now() < limit) {
      look();
      if (!j.synced) std::this_thread::sleep_for(seconds(1));
    }
    look();
    EXPECT_TRUE(j.synced) << j.node->name << " had not synced " << SYNC_LIMIT.count()
                          << " s after its start: " << conciseStatus(j.node->rpcPort).dump();
    if (j.synced) testing::ReportFigure(j.node->name + "'s first sync, from its start", j.synced->count(), "s");
  }
  // The genesis node's state on both: balances and chain heights.
  const std::vector<std::string> accounts = {keys->account, vme, ca};
  const auto state = [&](const netNode& n) {
    json s = json::array();
    for (const std::string& a : accounts) s.push_back({a, balanceAt(n.rpcPort, a), chainHeightAt(n.rpcPort, a)});
    return s;
  };
  for (const joiner& j : joiners) {
    const std::string log = j.node->Log();
    for (const char* refused : {"unknown addr type", "has no transaction chain", "not an openVME tx"})
      EXPECT_EQ(log.find(refused), std::string::npos) << j.node->name << " refused an opening: " << refused;
    if (!j.synced) continue;
    json mine, theirs;
    EXPECT_TRUE(waitFor(seconds(300), [&] {
      theirs = state(g);
      mine = state(*j.node);
      return mine == theirs;
    })) << j.node->name << ": " << mine.dump() << "\nthe genesis node: " << theirs.dump();
    EXPECT_GE(chainHeightAt(j.node->rpcPort, vme), 1) << j.node->name;
    EXPECT_GE(chainHeightAt(j.node->rpcPort, ca), 1) << j.node->name;
  }
  testing::ReportFigure("the run, from the genesis node's start", testing::SecondsSince(began), "s");
}

}  // namespace
}  // namespace qc::run::qcnode_tn::qcnode::runner
