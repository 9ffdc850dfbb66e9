/*
 * Runs a complete extra node on the thread that calls StartNode and records why it ended. NewNode
 * fills a context, onCreateInstantNode hands it to a child task, and StartNode builds the node,
 * its JSON-RPC server and its manager link in that order, then turns a polling loop. What a run
 * opens is recorded in one Run object, whose destructor shuts it down on the way out. Other
 * threads reach the loop through CallThread, Close and the atomic node pointer. A restart replaces
 * the node inside the running loop, so handlers ask GetNode for it at each use.
 */
#include "run/qcnode_tn/instantnode/instantnode.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <random>
#include <thread>

#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "network/netsub/nodeid/nodeid.h"
#include "network/peerxnet/peerxnet.h"
#include "network/peerxnet/pxconfig/pxconfig.h"
#include "network/peerxnet/pxnet/config.h"
#include "network/peerxnet/pxnet/run.h"
#include "network/protocol/tcpsync.h"
#include "network/tcpdownload/client.h"
#include "network/tcpdownload/server.h"
#include "node/node.h"
#include "node/state/nodeconfig.h"
#include "node/state/nodeflags.h"
#include "node/rpc/rpchandlers.h"
#include "node/rpc/rpchandlers_status.h"
#include "nodeext/websock/websock.h"
#include "run/qcnode_tn/qcnode/runner/childtasks.h"
#include "run/qcnode_tn/qcnode/runner/profreport.h"
#include "run/qcnode_tn/qcnode/runner/runner.h"
#include "run/qcnode_tn/qcnode/runnerflags.h"
#include "test/test_common/testcommon.h"
#include "types/core/switches.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"
#include "util/swatch/swatch.h"

namespace qc::run::qcnode_tn::instantnode {

namespace clog = util::clog;
namespace tc = test::test_common;
namespace runner = qcnode::runner;
namespace td = network::tcpdownload;
using util::strfmt::Sprintf;
using steady = std::chrono::steady_clock;

namespace {

// ---- package state, shared by every instant node of the process ----
std::atomic<bool> testSplitShardOn{false};
std::atomic<int32_t> testSplitShardMax{5};
// Each startAndLoop overwrites this and every loop reads it on each pass, so the node started last
// sets the status interval for all instant nodes of the process.
std::atomic<int64_t> intervalWebsockSec{10};
std::atomic<uint64_t> websockIndex{0};
// One registration with the node manager at a time: the link reads its memo
// from the process-wide link settings when it connects.
std::mutex linkMu;

void mainLog(unsigned level, const std::string& text) { clog::Printf(clog::CL_Main, level, false, "%s", text); }

// Gives 0 to 15, or -1 for a character that is no hex digit; 'b' gives 1 + 10 = 11. NodeIdentityOf
// tests the sign before it combines two digits.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string idPrefix(const network::NodeID& id) {
  return Sprintf("%.2x", types::ByteView(id.data(), id.size()));
}

}  // namespace

network::NodeID NodeIdentityOf(node::Node* n) {
  if (!n) return {};
  if (const network::NodeID& net = n->GetNodeID(); !net.IsEmpty()) return net;
  const std::string hex = node::state::GetNodeIDInConfig(n->config).nodeID;
  network::NodeID id{};
  // The exact length is what keeps the index 2 * i + 1 below inside the string; a shorter or
  // longer text gives the zero id.
  if (hex.size() != 2 * id.size()) return {};
  for (size_t i = 0; i < id.size(); ++i) {
    const int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return {};
    // The high digit comes first: "7f" gives 7 * 16 + 15 = 127.
    id[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return id;
}

namespace {

// The profiling reports of every instant node of the process (one set of
// previous counts and one CPU profile file), taken by one node at a time.
struct sharedReports {
  std::mutex mu;
  runner::ProfileReports reports;
};
// Made at first use and never deleted, so the mutex and reports still exist for a task that runs
// on while the process destroys its statics.
sharedReports& instantReports() {
  static sharedReports* r = new sharedReports();
  return *r;
}

// The last rounds that a CPU profile and a traffic report were written for.
struct profiledRounds {
  // Both start at 0 and the loop asks for a strictly greater round, so round 0 gets no report and
  // a later round gets at most one of each kind, however many steps it lasts.
  types::RoundNum cpu = 0;
  types::RoundNum sendToPeer = 0;
};

}  // namespace

// Parts of a run (named: a member of NodeContext::Run holds them).
namespace detail {

// The node's side of the numbered dispatcher, following the current node.
class childRpcNode final : public node::rpc::dispatch::IRpcNode {
 public:
  // Takes a getter instead of a node pointer: the JSON-RPC server outlives a restart, and a stored
  // pointer would then refer to the destroyed node.
  explicit childRpcNode(std::function<node::Node*()> current) : current_(std::move(current)) {}
  std::vector<std::string> DebugGetBalanceGrant() override {
    node::Node* n = current_();
    if (!n || !n->localLedger) return {};
    return n->localLedger->DebugGetBalanceGrant();
  }

 private:
  std::function<node::Node*()> current_;
};

// Set by the peer network's final handler (on its own task).
struct endSignal {
  std::atomic<bool> ended{false};
};

}  // namespace detail

// What one StartNode opened; its destructor is the way out of every path.
struct NodeContext::Run {
  NodeContext& ctx;
  std::unique_ptr<network::peerxnet::PeerxNetwork> net;
  std::unique_ptr<node::Node> node;
  // The RPC object is given this member's address. It is declared before `rpc` so that it is
  // destroyed after it.
  detail::childRpcNode rpcNode;
  std::shared_ptr<node::rpc::dispatch::NodeRpcInfo> rpc;
  std::unique_ptr<runner::INodeManagerLink> link;
  bool tcpClient = false;
  bool tcpServer = false;
  std::string finalKey;
  // Shared with the final handler, which runs on the peer network's task: the handler's copy keeps
  // the flag alive even if a call is still under way when this Run is gone.
  std::shared_ptr<detail::endSignal> end = std::make_shared<detail::endSignal>();

  explicit Run(NodeContext& c) : ctx(c), rpcNode([&c] { return c.GetNode(); }) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  void setFinalHandler() {
    if (!node) return;
    // The key is kept as it was at registration, because NodeIdentityOf can change its answer from
    // the configured id to the network's; dropFinalHandler must clear the same entry.
    finalKey = NodeIdentityOf(node.get()).AsBinStr();
    if (finalKey.empty()) return;
    std::shared_ptr<detail::endSignal> sig = end;
    network::peerxnet::pxnet::SetFinalHandler(finalKey, [sig] { sig->ended = true; });
  }
  void dropFinalHandler() {
    if (finalKey.empty()) return;
    network::peerxnet::pxnet::SetFinalHandler(finalKey, {});
    finalKey.clear();
  }
  // Ends and drops the node (the node first: it uses the network).
  void dropNode() {
    // The handler goes before EndNode. A restart keeps the same `end` flag, so a handler fired by
    // the old network's stop would end the loop that is to carry on with the new node.
    dropFinalHandler();
    if (node) {
      std::cout << "endNodes\n" << std::flush;
      (void)node->EndNode();
    }
    // Cleared before the node is destroyed, so that GetNode gives null from here on and not a
    // pointer to freed memory.
    ctx.quarnNode_ = nullptr;
    node.reset();
    net.reset();
  }

  ~Run() {
    // The ways in are closed before the node: RPC handlers and the download server's handler look
    // up the node, so it goes last.
    if (rpc) rpc->DisableRpc();
    if (link) {
      if (nodeext::websock::GetSettings().PrintWebSockInfo)
        clog::Printf(clog::CL_WebSocket, 3, false, "signal WebSockerClose\n");
      link->Close();
    }
    // The two flags tell whether this run set up the process-wide client or server; a run that did
    // not leaves them open.
    if (tcpClient && td::G_TcpDownloadClient) td::G_TcpDownloadClient->Close();
    if (tcpServer && td::G_TcpDownloadServer) td::G_TcpDownloadServer->Close();
    dropNode();
    ctx.rpcPort_ = 0;
  }
};

void SetTestOptions(bool splitShard, types::ShardNum maxShards) {
  testSplitShardOn = splitShard;
  testSplitShardMax = maxShards;
}

int64_t SeedOfIndex(int64_t setIndex, uint32_t random) { return qcnode::NodeSeedOf(setIndex, random); }

std::string NextMemo(bool hasParent, const std::string& parentIdPrefix) {
  // One counter serves both forms, and the atomic step gives two nodes starting together different
  // numbers. If the first call has no parent and the second has the prefix "ab12", they give
  // "temp:0" and "s:ab12:1".
  const uint64_t index = websockIndex.fetch_add(1);
  if (hasParent) return Sprintf("s:%s:%d", parentIdPrefix, index);
  return Sprintf("temp:%d", index);
}

void PrintInstantCpuProfile(types::RoundNum round) {
  std::lock_guard lk(instantReports().mu);
  instantReports().reports.printCpuProfile(round);
}

std::string InstantCpuProfileFile() {
  std::lock_guard lk(instantReports().mu);
  return instantReports().reports.CpuProfileFile();
}

void StopInstantCpuProfile() {
  std::lock_guard lk(instantReports().mu);
  instantReports().reports.StopCpuProfile();
}

NodeContext::NodeContext() = default;
NodeContext::~NodeContext() = default;

// Queues `f` for the loop's own thread and returns without waiting. Calls queued before StartNode
// wait for the first pass; those queued after the loop's last pass do not run.
void NodeContext::CallThread(std::function<void()> f) {
  std::lock_guard lk(processMtx_);
  processCalls_.push_back(std::move(f));
}

// Only sets a flag, which the loop reads at the end of a pass: the queued calls and the driver's
// step of that pass still run. A close before StartNode does not skip the setup.
void NodeContext::Close() { CloseNode = true; }

// Empties the queue in one swap, so the calls run without the lock held. A call may therefore use
// CallThread itself; what it adds waits for the next pass.
std::vector<std::function<void()>> NodeContext::takeCalls() {
  std::vector<std::function<void()>> calls;
  std::lock_guard lk(processMtx_);
  calls.swap(processCalls_);
  return calls;
}

Error NodeContext::LastError() const {
  std::lock_guard lk(infoMu_);
  return lastError_;
}

std::string NodeContext::Memo() const {
  std::lock_guard lk(infoMu_);
  return memo_;
}

// Used for the first start and for each restart. On success the node is in `r.node` and published
// through GetNode; on failure the Run holds no node.
Error NodeContext::createNode(Run& r, int64_t seed) {
  // Without a parent this is the process's first node: it sets up the
  // process's peer network and database root. Beside a parent it keeps the
  // parent's settings, which hold the same values, and the parent's
  // network, which reads them, is left alone.
  if (!parentNode_) {
    network::peerxnet::pxconfig::CommonConfig cc = runner::PeerNetworkSettings(NetworkId, BuildTime);
    cc.Bootnode = BootNodeAddr;
    cc.AwsCheap = AwsCheap;
    cc.MotherPath = DBPath;
    auto imported = network::peerxnet::pxnet::ImportConfig(cc);
    if (!imported.ok()) {
      clog::Printf(clog::CL_Main, 1, false, "fail to create a node: %d, %s\n", seed, imported.error().text());
      return imported.error();
    }
    network::peerxnet::pxconfig::Common = imported.value();
    network::peerxnet::pxconfig::Common.ApplyToEnv();
    node::state::SetDbLocation(DBPath);
  }
  // The Run owns the network and the node gets a bare pointer, which is why dropNode must destroy
  // the node before the network.
  auto makeNet = [&r]() -> network::INetwork* {
    r.net = std::make_unique<network::peerxnet::PeerxNetwork>();
    r.net->SetNodeReadyCallback([](network::peerxnet::PeerxNetwork& net) {
      clog::Printf(clog::CL_Release, 2, false, "node is ready. %s\n", idPrefix(net.GetID()));
    });
    return r.net.get();
  };
  const std::string dbPath = DBPath;
  const std::string buildTime = BuildTime;
  // Captures locals by reference, so it may be used only while CreateNodeFromConfig runs.
  auto prepare = [&dbPath, &buildTime](node::Node& n) {
    n.config.SetOwnLocation({dbPath, true});
    n.config.SetOwnBuildTime(buildTime);
  };
  auto [made, err] = tc::CreateNodeFromConfig(seed, HasGenesis, tc::MakeLevelDBStorage(), makeNet, prepare);
  // Stored before the error is tested, so that a node handed back together with an error is still
  // ended by dropNode.
  r.node = std::move(made);
  if (err) {
    clog::Printf(clog::CL_Main, 1, false, "fail to create a node: %d, %s\n", seed, err.text());
    r.dropNode();
    return err;
  }
  node::Node* n = r.node.get();
  // From here other threads can get the node through GetNode, although its shard setup below is
  // still to come.
  quarnNode_ = n;
  n->TestSetLocalShard(HasGenesis);
  n->SetTxCancelCallback([](node::Node*, const types::Address&, const auto&) {});
  if (!n->config.HasRead() && HasGenesis) n->TestSetupShard(InitTotalShard, MyShard);
  clog::Printf(clog::CL_Main, 3, false, ">> Create Node [] : Tag= %d\n", n->Tag);
  if (!parentNode_) {
    node::rpc::SetBuildTime(BuildTime);
    util::swatch::MyTag = static_cast<int>(n->Tag);
  }
  return {};
}

// Only resumes a saved host; finding none is no error. The loop then skips ProcessNode until the
// node has a host.
Error NodeContext::prepareHostAccount() {
  node::Node* n = GetNode();
  if (!n) return {};
  if (auto saved = n->CheckSavedHost(); saved.first) {
    const std::string text = n->GetHost() ? n->GetHost()->EncodeToString() : std::string();
    clog::Printf(clog::CL_Main, 1, false, "resume with saved host %.4s\n", text);
  }
  return {};
}

// Guests take the seeds just after the node's own: with SetIndex 5 and NumGuest 9 they are 6 to
// 14. A failed account is logged and the next one tried; NumGuest 0 makes none.
void NodeContext::prepareGuestAccounts() {
  node::Node* n = GetNode();
  for (int64_t i = 1; n && i <= NumGuest; ++i) {
    auto created = tc::SimulCreateAccount(n, SavedSeed.load() + i, false, false, MyShard, false);
    if (!created.ok()) {
      clog::Printf(clog::CL_Main, 1, false, "guest account: %s\n", created.error().text());
      continue;
    }
    const tc::AccountInfo& acc = *created.value().account;
    clog::Printf(clog::CL_Main, 5, false, "guest account created  %.4s(%.2x) \n", acc.Addr.EncodeToString(),
                 types::ByteView(acc.Addr.data(), 2));
  }
}

// Replaces the node while the JSON-RPC server and manager link stay open. The order matters: the
// shard numbers are read and the accounts detached while the old node exists, and only then is it
// dropped. An error returned here ends the loop.
Error NodeContext::restartNode(Run& r) {
  node::Node* old = r.node.get();
  std::cout << Sprintf("\n--------------------   --  Node[%s] Removed for Restart. Round %d -- -----------------------\n\n",
                       old ? idPrefix(NodeIdentityOf(old)) : std::string("0000"), old ? old->GetRound() : 0)
            << std::flush;
  types::ShardNum shards = 0;
  types::ShardNum localShard = -1;
  if (old) {
    if (old->worldInfo) shards = old->worldInfo->GetTotalShardCount();
    localShard = old->GetLocalShard();
  }
  // The accounts move in two steps, old node to null and later null to new node, because the new
  // node is made only after the old one is gone.
  tc::RebindAccountsNode(old, nullptr);
  r.dropNode();
  if (Error err = createNode(r, SavedSeed.load())) return err;
  node::Node* n = r.node.get();
  tc::RebindAccountsNode(nullptr, n);
  n->SetRpcInfo(r.rpc);
  // The loop still ends when the new node's own peer network stops.
  r.setFinalHandler();
  std::cout << Sprintf("\n********************   --  Node[%s] Restarted. -- ***********************\n\n",
                       idPrefix(NodeIdentityOf(n)))
            << std::flush;
  if (Error err = prepareHostAccount()) return err;
  // Restores the split the old node had reached, not the start settings: with 4 shards and local
  // shard 2 the new node gets (4, 2). A count of 0 means the old node had none to read, and
  // nothing is restored.
  if (!n->config.HasRead() && shards > 0) n->TestSetupShard(shards, localShard);
  n->SetVerbose(true);
  n->SetVerboseLevel(4);
  if (n->localLedger) n->localLedger->SetVerbose(false);
  return {};
}

Error NodeContext::startAndLoop(Run& r, const Proc& proc) {
  // 1-3: seed, shards, report interval.
  SavedSeed = SeedOfIndex(SetIndex, static_cast<uint32_t>(std::random_device{}()));
  InitTotalShard = static_cast<types::ShardNum>(SetTotalShard);
  MyShard = qcnode::NodeShardOf(SetShard);
  // Zero or less falls back to 10 seconds; an interval of 0 would send a status report on each
  // pass.
  intervalWebsockSec = IntWebsock > 0 ? IntWebsock : 10;

  // 4: the bulk-download client.
  const bool useTcp = types::TF_USE_TCP_DOWNLOAD;
  if (!HasGenesis && useTcp && !Tcpserver) {
    td::G_TcpDownloadClient = std::make_unique<td::TcpDownloadClient>(20);
    // Set before Start, so the Run closes the client even when Start fails. That failure is only
    // logged and the node goes on, whereas a failed server start below ends the run.
    r.tcpClient = true;
    (void)td::G_TcpDownloadClient->DeleteConfigFile();
    if (Error err = td::G_TcpDownloadClient->Start(TcpServerIpPort))
      clog::Printf(clog::CL_TcpDownload, 1, false, "TcpDownloadClient start: %s\n", err.text());
  }

  // 5: the node.
  if (Error err = createNode(r, SavedSeed.load())) return err;
  node::Node* n = r.node.get();

  // 6: the bulk-download server.
  if (!HasGenesis && useTcp && Tcpserver) {
    if (!td::G_TcpDownloadServer) td::G_TcpDownloadServer = std::make_unique<td::TcpDownloadServer>();
    td::TcpDownloadServer* srv = td::G_TcpDownloadServer.get();
    r.tcpServer = true;
    // The node is looked up for each request, since a restart changes it; a request that finds
    // none gets the "no node" error.
    srv->SetHandler([this, srv](const types::Bytes& key, const types::Bytes& req) -> Error {
      node::Node* cur = GetNode();
      if (!cur) return Error::Text("no node");
      return network::protocol::ReceiveSyncRequest(&cur->net, key, req, srv);
    });
    clog::Printf(clog::CL_TcpDownload, 1, true, "SetIpPort:%s\n", TcpServerIpPort);
    srv->SetIpPort(TcpServerIpPort);
    clog::Printf(clog::CL_TcpDownload, 1, false, "TcpDownloadServer ipPort:%s\n", TcpServerIpPort);
    if (Error err = srv->Start()) return err;
  }

  // 7-9: accounts and verbosity.
  if (Error err = prepareHostAccount()) return err;
  prepareGuestAccounts();
  n->SetVerbose(true);
  n->SetVerboseLevel(static_cast<int>(LogLevel));
  if (n->localLedger) n->localLedger->SetVerbose(false);

  // 10: JSON-RPC.
  r.rpc = std::make_shared<node::rpc::dispatch::NodeRpcInfo>(&r.rpcNode);
  node::rpc::InstallRpcHandlers(*r.rpc, [this] { return GetNode(); });
  n->SetRpcInfo(r.rpc);
  nodeext::rpcquarn::RpcSettings rs;
  rs.secretFolder = node::state::GetDBFolder(n->config);
  rs.enableDebug = RpcDebug;
  // An error ends the child, but success need not mean that a server is open: when RPC is not
  // enabled the port stays 0, and 0 is what the manager is told.
  if (Error err = r.rpc->enableRPC(false, -1, RpcFlags.value_or(node::state::CurrentRpcFlags()), rs)) {
    mainLog(1, "ERROR: fail to open rpc port.\n");
    return Error::Text(Sprintf("%s: %s", ERR_RPC_PORT, err.text()));
  }
  rpcPort_ = r.rpc->RpcEnabled() ? r.rpc->GetRpcPort() : 0;

  // 11-12: memo and the node manager.
  {
    std::lock_guard lk(linkMu);
    const std::string memo = NextMemo(parentNode_ != nullptr, parentIdPrefix_);
    {
      // This lock covers only the assignment, so a caller of Memo() does not wait while the
      // connection below is made.
      std::lock_guard info(infoMu_);
      memo_ = memo;
    }
    if (WithoutManager) {
      r.link = std::make_unique<runner::DevnetManagerLink>();
    } else {
      r.link = runner::NewManagerLink({ManagerAddress, memo});
    }
    if (!r.link) {
      mainLog(1, "ERROR: fail to open websocket.\n");
      return Error::Text(Sprintf("%s: no node-manager link in this build", ERR_WEBSOCKET));
    }
    bool admitted = false;
    const int udpPort = r.net ? r.net->Debug_GetSessionMgrPort() : 0;
    // Two outcomes end the child here: an error means the connection failed, while no error with
    // `admitted` still false means the manager refused the node.
    if (Error err = r.link->ConnectToManager(n, rpcPort_.load(), udpPort, BuildTime, NetworkId, 10, admitted)) {
      mainLog(1, "ERROR: fail to open websocket.\n");
      return Error::Text(Sprintf("%s: %s", ERR_WEBSOCKET, err.text()));
    }
    if (!admitted) {
      std::cout << runner::MSG_VERSION << std::flush;
      return Error::Text(ERR_NOT_ADMITTED);
    }
  }
  clog::Printf(clog::CL_Main, 1, false, "nodeid %s, port %d, index %d\n", idPrefix(NodeIdentityOf(n)), rpcPort_.load(),
               SetIndex);

  // 14-15: the final handler and the loop.
  r.setFinalHandler();
  running_ = true;
  const auto tick = std::chrono::microseconds(TICK_MICROS);
  auto next = steady::now();
  // Left at the clock's epoch, so status, processing and RPC are normally due on the first pass.
  // The download server's time starts at now and first comes due after 200 ms.
  steady::time_point lastStatus{}, lastProcess{}, lastRpc{};
  steady::time_point lastTcpServer = next;
  profiledRounds profiled;
  int64_t totalShard2Epoch = 0;
  bool first = true;
  // Work a node step left under way (the round's activation pass) goes on
  // in slices at every pass, which then does not sleep.
  bool workLeft = false;
  while (IsProcessing.load()) {
    if (!first) {
      // The target moves by a fixed 62.5 ms, 16 passes a second, so a slightly late pass is made
      // up. With a target of 162.5 ms and now at 180, the target stays and the next is 225. With
      // now at 300, more than a tick late, the target becomes 300.
      next += tick;
      const auto now = steady::now();
      if (next + tick < now) next = now;  // missed ticks are dropped
      if (!workLeft) std::this_thread::sleep_until(next);
    }
    first = false;
    if (r.end->ended.load()) {
      IsProcessing = false;
      break;
    }
    // Read again on each pass, because a restart in the pass before may have replaced the node.
    n = r.node.get();
    const auto now = steady::now();
    // 1: status.
    if (now - lastStatus >= std::chrono::seconds(intervalWebsockSec.load())) {
      tc::PrintPeers(n);
      runner::printPXNPool(r.net.get());
      r.link->SendWebSocketInfo(n);
      lastStatus = now;
    }
    // 2: processing, once a second (ProcessEvery), only with a host.
    if (now - lastProcess >= ProcessEvery) {
      // Set even without a host, so a node that gains one may wait up to a full ProcessEvery for
      // its first step.
      lastProcess = now;
      if (n->GetHost()) {
        (void)n->ProcessNode();
        const types::RoundNum round = n->GetRound();
        if (types::TF_PROFILE_CPU && round > profiled.cpu) {
          std::lock_guard lk(instantReports().mu);
          instantReports().reports.printCpuProfile(round);
          profiled.cpu = round;
        }
        if (types::TF_PROFILE_SEND_TO_PEER && round > profiled.sendToPeer) {
          std::lock_guard lk(instantReports().mu);
          instantReports().reports.printSendToPeerProfile(round);
          profiled.sendToPeer = round;
        }
        if (testSplitShardOn.load()) runner::TestSplitShardStep(n, testSplitShardMax.load(), totalShard2Epoch);
        // Tested only after a processing step, so a node without a host does not end this way. The
        // returned error tells this end apart from a close or a kill, which leave LastError empty.
        if (round >= TerminateRound) {
          clog::Printf(clog::CL_Main, 1, false, "endnode because of TerminateRound %d\n", TerminateRound);
          return Error::Text(ERR_TERMINATE_ROUND);
        }
      }
    }
    // Asked on each pass, not once a second; true makes the next pass start without sleeping.
    workLeft = n->GetHost() && n->ProcessLeftWork();
    // 3: the bulk-download server.
    if (useTcp && Tcpserver && now - lastTcpServer > std::chrono::milliseconds(200) && td::G_TcpDownloadServer) {
      td::G_TcpDownloadServer->ProcessReceive();
      lastTcpServer = now;
    }
    // 4: RPC calls and one runner command.
    if (now - lastRpc >= std::chrono::milliseconds(200)) {
      lastRpc = now;
      if (r.tcpClient && td::G_TcpDownloadClient) td::G_TcpDownloadClient->CheckReqData();
      r.rpc->CheckRpcWaiting();
      switch (runner::RunnerCommandOf(r.rpc->CheckRpcNodeCmd())) {
        case runner::RunnerCommand::Kill:
          mainLog(1, "endnode from rpc cmd kill\n");
          (void)n->EndNode();
          IsProcessing = false;
          return {};
        case runner::RunnerCommand::Renode:
          if (Error err = restartNode(r)) return err;
          // The old pointer is dangling after the restart, and the rest of this pass still uses
          // `n`.
          n = r.node.get();
          break;
        case runner::RunnerCommand::Resync:
          mainLog(1, "clear loaded data & resync all from rpc cmd resync\n");
          if (Error err = n->RecoverFromCriticalError())
            clog::Printf(clog::CL_Main, 1, false, "resync: %s\n", err.text());
          break;
        case runner::RunnerCommand::None:
          break;
      }
    }
    // 5: a hanging sync starts over.
    if (n->DebugIsSyncHanging()) {
      mainLog(1, "clear loaded data & resync all because of DebugIsSyncHanging()\n");
      if (Error err = n->RecoverFromCriticalError()) clog::Printf(clog::CL_Main, 1, false, "resync: %s\n", err.text());
    }
    // 6-7: the driver's queued calls, then its step.
    for (std::function<void()>& call : takeCalls()) {
      if (call) call();
    }
    if (proc) proc(*this);
    // 8: a close request.
    if (CloseNode.load()) {
      mainLog(1, "endnode because of CloseNode\n");
      (void)n->EndNode();
      IsProcessing = false;
      break;
    }
  }
  return {};
}

void NodeContext::StartNode(Proc proc) {
  // A context runs once: the exchange lets a single caller through, even with two threads calling
  // together. A later call returns at once, having written only the error text.
  if (started_.exchange(true)) {
    std::lock_guard lk(infoMu_);
    lastError_ = Error::Text(ERR_STARTED_TWICE);
    return;
  }
  Error result;
  {
    // The inner block destroys the Run before `lastError_` is written, so the reason appears only
    // after everything the run opened has been shut down.
    Run r(*this);
    try {
      result = startAndLoop(r, proc);
    } catch (const std::exception& e) {
      std::string stack;
      for (const std::string& s : clog::GetStack(16, true)) stack += s + "\n";
      clog::Printf(clog::CL_Main, 1, false, "\npanic: %v\n\n%s\n", std::string(e.what()), stack);
      result = Error::Text(Sprintf("panic: %s", e.what()));
    } catch (...) {
      clog::Printf(clog::CL_Main, 1, false, "\npanic: %v\n\n%s\n", std::string("unknown exception"), std::string());
      result = Error::Text("panic: unknown exception");
    }
    running_ = false;
  }
  if (result) clog::Printf(clog::CL_Main, 1, false, "instant node ended: %s\n", result.text());
  std::lock_guard lk(infoMu_);
  lastError_ = result;
}

std::shared_ptr<NodeContext> NewNode(node::Node* parentNode, std::string bootNodeAddr, std::string devBuild,
                                     int64_t networkId, std::string dbPath) {
  auto c = std::make_shared<NodeContext>();
  c->parentNode_ = parentNode;
  // The prefix is copied as text here; afterwards the child only tests the parent pointer for null
  // and does not read the parent from its own task.
  if (parentNode) c->parentIdPrefix_ = idPrefix(NodeIdentityOf(parentNode));
  c->BootNodeAddr = std::move(bootNodeAddr);
  c->BuildTime = std::move(devBuild);
  c->NetworkId = networkId;
  c->DBPath = std::move(dbPath);
  c->RpcDebug = qcnode::RunnerFlags().devnet->Get();
  return c;
}

// Returns a copy, so a change to it takes effect only through SetState. The lock covers one call,
// not a read followed by a write.
std::any NodeContext::GetState() {
  std::lock_guard lk(stateMu_);
  return processStates_;
}

void NodeContext::SetState(std::any state) {
  std::lock_guard lk(stateMu_);
  processStates_ = std::move(state);
}

InstantContextPtr onCreateInstantNode(node::Node* parentNode, const std::string& bootNodeAddr,
                                      const std::string& buildTime, int64_t networkId, const std::string& dbPath,
                                      InstantContext::Proc proc, std::function<void()> onClosed,
                                      const std::function<void(NodeContext&)>& configure) {
  std::shared_ptr<NodeContext> ctx = NewNode(parentNode, bootNodeAddr, buildTime, networkId, dbPath);
  // Applied before the task exists, because the settings are plain members that the child's thread
  // later reads without a lock.
  if (configure) configure(*ctx);
  // Both functions hold the context, so it lives on for the task even if the caller drops the
  // returned pointer. StartNode turns exceptions into an error, so `onClosed` is reached after a
  // failed run too.
  runner::RunChildTasks().Start(
      [ctx, proc = std::move(proc), onClosed = std::move(onClosed)] {
        ctx->StartNode(proc);
        if (onClosed) onClosed();
      },
      [ctx] { ctx->Close(); });
  return ctx;
}

}  // namespace qc::run::qcnode_tn::instantnode
