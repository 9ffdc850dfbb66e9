// One shard of separately started qcnode programs on loopback for the
// runner's tests and benchmarks: a developer-network genesis node and nodes
// that join it through its boot address, admitted by a stand-in node
// manager, each with its own folder and ports below one temporary folder and
// all on a network id of their own. Every process is killed when the shard
// is closed; every wait is bounded.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nodeext/websock/standin.h"
#include "run/qcnode_tn/qcnode/runner/devnetrpc_test.h"
#include "run/qcnode_tn/qcnode/runner/runner.h"

namespace qc::run::qcnode_tn::qcnode::runner::testing {

// The UDP port on which the peer network of process `pid` listens: its
// lowest IPv4 socket in the peer network's port range (0: none yet).
inline int PeerUdpPortOf(pid_t pid) {
  const std::vector<int> ports = UdpPortsOf(pid, DEVNET_FIRST_PEER_PORT, DEVNET_PEER_PORT_RANGE);
  return ports.empty() ? 0 : ports.front();
}

inline nlohmann::json ConciseStatus(int port) {
  return RpcResult(port, "quarn_getConciseNodeStatus", nlohmann::json::array());
}

// One node program in its own folder below the shard's.
struct ShardNode {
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

class DevnetShard {
 public:
  // `networkId`: the nodes' own network id, so that no other node on this
  // machine (a developer network booting from 127.0.0.1:30803) takes part.
  explicit DevnetShard(int64_t networkId) : networkId_(networkId) {}
  ~DevnetShard() { Close(); }
  DevnetShard(const DevnetShard&) = delete;
  DevnetShard& operator=(const DevnetShard&) = delete;

  // Starts the stand-in manager, which admits every node; the failure, empty when it runs.
  std::string OpenManager() {
    if (root.str().empty()) return "no temporary folder";
    if (Error err = manager.Start("127.0.0.1", 0)) return "the stand-in manager did not start: " + err.text();
    manager.SetNetworkIdAnswer(-1);
    manager.SetAdmission(nodeext::websock::StandInManager::Admission::Allow);
    return "";
  }
  // Kills (SIGKILL) and waits for every program that still runs, then stops the manager.
  void Close() {
    for (auto& n : nodes) n->proc.reset();
    manager.Stop();
  }

  // A node named `name` with `args` and the shard's RPC port, network id and log level; not started.
  ShardNode& Add(const std::string& name, std::vector<std::string> args) {
    auto n = std::make_unique<ShardNode>();
    n->name = name;
    n->folder = root.str() + "/" + name;
    std::filesystem::create_directories(n->folder);
    n->rpcPort = FreeLoopbackPort();
    args.insert(args.end(), {"-rpcport", std::to_string(n->rpcPort), "-net", std::to_string(networkId_), "-log", "5"});
    n->args = std::move(args);
    nodes.push_back(std::move(n));
    return *nodes.back();
  }
  void Start(ShardNode& n) { n.proc = std::make_unique<NodeProcess>(QC_QCNODE_PROGRAM, n.args, n.folder); }
  // Starts `n` and waits for its RPC server; the failure, empty when it answers.
  std::string StartAndWait(ShardNode& n) {
    Start(n);
    if (!n.proc->WaitForRpc(n.rpcPort, PROGRAM_START_WAIT)) return n.name + " did not open its RPC port:\n" + n.Log();
    return "";
  }
  // Takes the boot address from the genesis node's peer-network socket
  // (within 30 s); the failure, empty when found.
  std::string FindBootPort(const ShardNode& genesis) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (bootPort == 0 && std::chrono::steady_clock::now() < until) {
      bootPort = PeerUdpPortOf(genesis.proc->Pid());
      if (bootPort == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return bootPort != 0 ? "" : "the genesis node has no UDP socket of the peer network";
  }
  // The genesis program of a developer network (first node) with `extra`
  // flags, started and its boot address taken; the failure, empty when it runs.
  std::string StartGenesis(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-devnet"};
    args.insert(args.end(), extra.begin(), extra.end());
    ShardNode& g = Add("genesis", std::move(args));
    if (std::string err = StartAndWait(g); !err.empty()) return err;
    return FindBootPort(g);
  }
  // The flags of a node that joins through the boot address with a host of its own.
  std::vector<std::string> JoinArgs() const {
    return {"-addrman", manager.Address(), "-bootaddr", "127.0.0.1:" + std::to_string(bootPort), "-createhost",
            "-dbfolder", "db"};
  }
  std::string StartJoiner(const std::string& name, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = JoinArgs();
    args.insert(args.end(), extra.begin(), extra.end());
    return StartAndWait(Add(name, std::move(args)));
  }

  // Whether every node of `which` is in shard 0, holds the world round-state
  // chain and has at least `peers` peers in its shard, polled every 2 s for
  // at most `limit`.
  static bool WaitJoined(const std::vector<ShardNode*>& which, size_t peers, std::chrono::seconds limit) {
    return WaitUntil(limit, [&] {
      for (ShardNode* n : which) {
        const nlohmann::json s = ConciseStatus(n->rpcPort);
        if (!s.is_object() || s.value("ShardID", -1) != 0 || s.value("WrsNextRound", 0) < 1 ||
            s.value("IntraPeerCount", 0) < static_cast<int>(peers))
          return false;
      }
      return true;
    });
  }
  // With QC_KEEP_NODE_LOGS set to a folder, copies every node's stderr.txt
  // and stdout.txt below it (`<folder>/<run>/<node>/`) before the temporary
  // folder goes; the copy's folder, empty when nothing was kept. The short
  // tail that a failing test prints rarely reaches back to the first
  // contacts of the peer network.
  std::string KeepLogs(const std::string& run) const {
    const char* to = std::getenv("QC_KEEP_NODE_LOGS");
    if (to == nullptr || *to == '\0') return "";
    const std::filesystem::path base = std::filesystem::path(to) / (run + "-" + std::to_string(::getpid()));
    std::error_code ec;
    for (const auto& n : nodes) {
      const std::filesystem::path dir = base / n->name;
      std::filesystem::create_directories(dir, ec);
      for (const char* f : {"stderr.txt", "stdout.txt"})
        std::filesystem::copy_file(std::filesystem::path(n->folder) / f, dir / f,
                                   std::filesystem::copy_options::overwrite_existing, ec);
    }
    return base.string();
  }
  std::vector<ShardNode*> All() {
    std::vector<ShardNode*> out;
    for (auto& n : nodes) out.push_back(n.get());
    return out;
  }

  TempFolder root;
  nodeext::websock::StandInManager manager;
  std::vector<std::unique_ptr<ShardNode>> nodes;
  int bootPort = 0;

 private:
  int64_t networkId_;
};

}  // namespace qc::run::qcnode_tn::qcnode::runner::testing
