// An instant node: a second, complete node inside this process, beside the
// runner's own, with its own peer network, JSON-RPC server, node-manager link
// and database folder, run on a task of its own by StartNode. The account
// importer drives it through InstantContext.
//
// The node never ends its host process: a JSON-RPC server that cannot open,
// a node-manager link that fails or refuses the node, a failed node creation
// and the terminate round all end this child only; StartNode returns with
// the reason in LastError(). Every way out of StartNode shuts down what it
// opened (JSON-RPC server, manager link, bulk-download client and server)
// and ends the node it made.
//
// What an instant node sets for itself stays with its node: its database
// root and sub-folder choice, its build time and its log level. It leaves
// the process-wide settings that the runner's node reads alone (peer-network
// configuration, database root flag, build time, stopwatch filters) when it
// has a parent node; a context without a parent applies its own, as the
// first node of the process.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "network/netsub/nodeid/nodeid.h"
#include "node/rpc/dispatch/rpcdispatch.h"
#include "nodeext/immigratenode/instantcontext.h"
#include "run/qcnode_tn/qcnode/runner/managerlink.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"

namespace qc::node {
class Node;
}

namespace qc::network::peerxnet {
class PeerxNetwork;
}

namespace qc::run::qcnode_tn::instantnode {

using InstantContext = nodeext::immigratenode::InstantContext;
using InstantContextPtr = nodeext::immigratenode::InstantContextPtr;

// One tick of the loop.
inline constexpr int64_t TICK_MICROS = 62500;

// The words of the failures that end a child (LastError's text begins so).
inline constexpr const char* ERR_RPC_PORT = "fail to open rpc port";
inline constexpr const char* ERR_WEBSOCKET = "fail to open websocket";
inline constexpr const char* ERR_NOT_ADMITTED = "not admitted by the node manager";
inline constexpr const char* ERR_TERMINATE_ROUND = "terminate round reached";
inline constexpr const char* ERR_STARTED_TWICE = "the instant node was already started";

// The split-shard test of every instant node of the process.
void SetTestOptions(bool splitShard, types::ShardNum maxShards);

// The seed of a node index: the index itself, or for a negative index
// 1,000,000 plus the 31 low bits of `random` (so never 0 or -1, which the
// node-manager link takes for a genesis node and a simulated network).
int64_t SeedOfIndex(int64_t setIndex, uint32_t random);

// The node-manager memo of the next instant node: "s:%.2x:%d" with the
// parent's node id prefix, or "temp:%d" without a parent; the number counts
// the instant nodes of the process (from 0), increased by each call.
std::string NextMemo(bool hasParent, const std::string& parentIdPrefix);

// The instant nodes' CPU profile (one for the process's instant nodes,
// in the working directory): a new one for `round`, the running one's file
// (empty when none runs), and its end. A file or profile that cannot be
// made is logged; nothing ends.
void PrintInstantCpuProfile(types::RoundNum round);
std::string InstantCpuProfileFile();
void StopInstantCpuProfile();

// A node's id: its peer network's once that has one, else the fresh id of
// its configuration (the network takes it when it connects); the zero id
// without either.
network::netsub::nodeid::NodeID NodeIdentityOf(node::Node* n);

class NodeContext final : public InstantContext {
 public:
  NodeContext();
  ~NodeContext() override;
  NodeContext(const NodeContext&) = delete;
  NodeContext& operator=(const NodeContext&) = delete;

  // ---- settings (set before StartNode) ----
  std::string DBPath;
  int64_t SetShard = -1;
  int64_t SetTotalShard = 1;
  std::string BootNodeAddr;
  std::string TcpServerIpPort = "0.0.0.0:11800";
  bool Tcpserver = false;
  int64_t NetworkId = 0;
  bool AwsCheap = false;
  bool HasGenesis = false;
  int64_t SetIndex = -1;
  int64_t IntWebsock = 10;
  // How often the loop runs the node's step (its tick) while the node has a
  // host; the longest duration: never (tests whose outcome no tick may
  // reach).
  std::chrono::steady_clock::duration ProcessEvery = std::chrono::seconds(1);
  int64_t NumGuest = 9;
  types::RoundNum TerminateRound = 4294967295u;
  uint64_t LogLevel = 1;
  std::string BuildTime;
  // The node manager's address (empty: the link's `addrman` flag).
  std::string ManagerAddress;
  // Run without a node manager, as a developer network's node does:
  // admitted at once, no status reports (ManagerAddress is then unused).
  bool WithoutManager = false;
  // The JSON-RPC flags (none: the process's `rpc`, `rpcport`, `testpprof`).
  std::optional<node::state::RpcFlags> RpcFlags;
  // The `debug` namespace of the JSON-RPC server (NewNode: the runner's
  // `devnet` flag, as the runner's own server).
  bool RpcDebug = false;

  // ---- state ----
  std::atomic<bool> CloseNode{false};
  std::atomic<bool> IsProcessing{true};
  types::ShardNum MyShard = -1;
  types::ShardNum InitTotalShard = 1;
  std::atomic<int64_t> SavedSeed{0};

  // ---- InstantContext ----
  void CallThread(std::function<void()> f) override;
  void Close() override;
  node::Node* GetNode() override { return quarnNode_.load(); }
  std::any GetState() override;
  void SetState(std::any state) override;
  void StartNode(Proc proc) override;

  // Why the last StartNode ended (empty after a close, a kill or the peer
  // network's end); safe to read once StartNode has returned.
  Error LastError() const;
  // The memo the child registered with (empty before registration).
  std::string Memo() const;
  // The port of the child's JSON-RPC server, 0 without one.
  int RpcPort() const { return rpcPort_.load(); }
  // True once the loop runs (after registration with the manager).
  bool Running() const { return running_.load(); }

 private:
  friend std::shared_ptr<NodeContext> NewNode(node::Node*, std::string, std::string, int64_t, std::string);
  struct Run;
  Error startAndLoop(Run& r, const Proc& proc);
  Error createNode(Run& r, int64_t seed);
  Error restartNode(Run& r);
  Error prepareHostAccount();
  void prepareGuestAccounts();
  std::vector<std::function<void()>> takeCalls();

  std::atomic<node::Node*> quarnNode_{nullptr};
  node::Node* parentNode_ = nullptr;
  std::string parentIdPrefix_;
  std::mutex stateMu_;  // guards processStates_
  std::any processStates_;
  std::mutex processMtx_;
  std::vector<std::function<void()>> processCalls_;
  std::atomic<bool> started_{false};
  std::atomic<bool> running_{false};
  std::atomic<int> rpcPort_{0};
  mutable std::mutex infoMu_;
  Error lastError_;
  std::string memo_;
};

// A context with the values an importer gives (`devBuild` becomes
// BuildTime) and the defaults above; nothing starts. The parent's node id
// is read here, on the parent's thread.
std::shared_ptr<NodeContext> NewNode(node::Node* parentNode, std::string bootNodeAddr, std::string devBuild,
                                     int64_t networkId, std::string dbPath);

// The runner's maker of an instant node for its importer: makes the context
// with NewNode, runs StartNode with `proc` on a task of the runner's child
// tasks (closed and joined at the runner's shutdown), calls `onClosed` once
// when StartNode has returned, and returns the context at once.
InstantContextPtr onCreateInstantNode(node::Node* parentNode, const std::string& bootNodeAddr,
                                      const std::string& buildTime, int64_t networkId, const std::string& dbPath,
                                      InstantContext::Proc proc, std::function<void()> onClosed,
                                      const std::function<void(NodeContext&)>& configure = {});

// Registers the account importer as the runner's importer maker: a run with
// `subnodes` > 0 gets one whose children are instant nodes made by
// onCreateInstantNode, with the importer's RPC functions entered and the
// run's split test set for every instant node. Each child uses the run's
// node manager (its address, or none on a developer network without one);
// `configure`, when given, is applied after that, before the child starts.
// The program and the shared library call it before the first start.
void InstallAccountImporter(std::function<void(NodeContext&)> configure = {});

}  // namespace qc::run::qcnode_tn::instantnode
