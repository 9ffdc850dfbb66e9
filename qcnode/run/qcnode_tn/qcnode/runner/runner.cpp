#include "run/qcnode_tn/qcnode/runner/runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "crypto/rand/rand.h"
#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "network/netsub/nodeid/nodeid.h"
#include "network/netsub/prober/prenv/prenv.h"
#include "network/netsub/prober/prober.h"
#include "network/peerxnet/peerxnet.h"
#include "network/peerxnet/pxconfig/pxconfig.h"
#include "network/peerxnet/pxnet/config.h"
#include "network/peerxnet/pxnet/run.h"
#include "node/node.h"
#include "node/state/nodeconfig.h"
#include "node/state/nodeflags.h"
#include "node/rpc/dispatch/rpcdispatch.h"
#include "node/rpc/rpchandlers.h"
#include "node/rpc/rpchandlers_status.h"
#include "node/vmemgr/vmemgr.h"
#include "run/qcnode_tn/qcnode/runner/childtasks.h"
#include "run/qcnode_tn/qcnode/runner/profreport.h"
#include "run/qcnode_tn/qcnode/runner/tpsdriver.h"
#include "run/qcnode_tn/qcnode/runnerflags.h"
#include "test/test_common/structlog.h"
#include "test/test_common/testcommon.h"
#include "types/core/constants.h"
#include "types/keystore/keyfile.h"
#include "types/core/switches.h"
#include "types/keys/validationkey.h"
#include "util/clog/clog.h"
#include "util/clog/countedline.h"
#include "util/flagtable/flagtable.h"
#include "vmengine/evmengine/factory.h"
#include "util/holepuncher/holepuncher.h"
#include "util/osfile/osfile.h"
#include "util/osfile/wholefile.h"
#include "util/storage/storage.h"
#include "util/storage/ldbfolder/ldbfolder.h"
#include "util/strfmt/strfmt.h"
#include "util/swatch/swatch.h"
#include "vmengine/evmengine/factory.h"
#include "vmengine/evmengine/evxrpc/frontend.h"
#include "vmengine/evmengine/exec/evmdebug.h"
#include "vmengine/vmengine.h"

namespace qc::run::qcnode_tn::qcnode::runner {

namespace clog = util::clog;
namespace tc = test::test_common;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

namespace {

constexpr auto TICK = std::chrono::microseconds(62500);
constexpr int MANAGER_TIMEOUT_SEC = 10;
// How often, and for how many accounts at most, -autoact proposes the
// openings of the node's own accounts.
constexpr std::chrono::seconds AUTO_OPEN_EVERY{5};
constexpr int64_t AUTO_OPEN_LIMIT = 10;

// The node's side of the numbered dispatcher.
class runnerRpcNode final : public node::rpc::dispatch::IRpcNode {
 public:
  node::Node* node = nullptr;
  std::vector<std::string> DebugGetBalanceGrant() override {
    if (!node || !node->localLedger) return {};
    return node->localLedger->DebugGetBalanceGrant();
  }
};

// Process-wide runner state. The fields below `runner thread` are touched
// only by the thread that runs QCmain.
struct runnerGlobals {
  std::mutex runMu;  // held for the whole of a run
  std::atomic<bool> running{false};
  std::mutex endMu;
  std::condition_variable endCv;

  std::atomic<bool> stopRequested{false};
  std::atomic<int> startsPending{0};  // start calls not yet past their run
  std::atomic<bool> isProcessing{false};
  LoopWake wake;  // its mutex also guards stopRequested and startsPending changes

  std::mutex procsMu;
  std::vector<node::ExtMainProcPtr> procs;

  std::mutex hooksMu;
  std::function<GameChainPtr()> gameFactory;
  std::function<node::ExtMainProcPtr()> vmeImporterFactory;
  std::function<node::ExtMainProcPtr(const ImporterSettings&)> importerFactory;
  MediaServerHooks media;

  // ---- runner thread ----
  std::unique_ptr<node::Node> node;
  std::unique_ptr<network::peerxnet::PeerxNetwork> net;
  std::shared_ptr<node::rpc::dispatch::NodeRpcInfo> rpc;
  runnerRpcNode rpcNode;
  std::unique_ptr<INodeManagerLink> link;
  std::shared_ptr<tc::LoggerRuntimeStructured> structLog;
  int64_t networkId = 0;
  std::string buildtime = "0";
  // The boot address a developer network's genesis node took for itself
  // (its own first free peer port), empty when it boots from another node.
  std::string selfBootAddr;
  // The developer network's folder, which keeps the port it took (empty
  // when the node boots from another one), and the port it kept at the
  // start (0: none).
  std::string devnetFolder;
  int devnetKeptPort = 0;
  // The machine's lock of the peer-port search, held from the search until
  // the peer network has bound the port (-1: none).
  int peerPortLockFd = -1;
  int64_t savedSeed = 0;
  int32_t myShard = -1;
  int64_t initTotalShard = 1;
  bool testSplitShard = false;
  int64_t testSplitShardMax = 5;
  std::vector<types::Address> tpsAccounts;
  std::unique_ptr<TpsTest> tps;  // with `tps`
};

runnerGlobals& G() {
  static runnerGlobals g;
  return g;
}

std::string runnerHex(types::ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

std::string nodeIdPrefix(node::Node* n) {
  if (!n) return "0000";
  const auto& id = n->GetNodeID();
  return runnerHex(types::ByteView(id.data(), 2));
}

void mainLog(unsigned level, const std::string& text) { clog::Printf(clog::CL_Main, level, false, "%s", text); }

// Whether a UDP socket could take the port on every IPv4 address now; none
// when no socket can be made.
std::optional<bool> peerPortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}
int portOfAddress(const std::string& hostPort) {
  const size_t colon = hostPort.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(hostPort.c_str() + colon + 1);
}

// ---- profiling reports and the throughput test (hooks of the loop) ----

// The stopwatch profiling and the reports follow the current node.
void followNodeInProfiles(node::Node* n) {
  if (n) {
    util::swatch::MyTag = static_cast<int>(n->Tag);
    util::swatch::MyStorage = "test_db";
  }
  RunnerProfileReports().SetNode(n);
}

// `cpuprof` and `sendtopeerprof`.
void applyProfileSettings() {
  const RunnerFlagCells& f = RunnerFlags();
  types::TF_PROFILE_CPU = f.cpuprof->Get();
  types::TF_PROFILE_SEND_TO_PEER = f.sendtopeerprof->Get();
}

// With `tps`: the driver for the current rate, set up before the node is made.
void startTpsDriver() {
  runnerGlobals& g = G();
  g.tps.reset();
  if (!RunnerFlags().tps->Get()) return;
  TpsEnv env;
  env.node = [] { return G().node.get(); };
  env.tpsAccounts = [] { return G().tpsAccounts; };
  env.link = [] { return G().link.get(); };
  env.reports = &RunnerProfileReports();
  g.tps = NewTpsTest(TpsSettingsFromFlags(), std::move(env));
  g.tps->Init();
}

// The last rounds for which a CPU profile and a traffic report were written.
struct runnerProfiledRounds {
  types::RoundNum cpu = 0;
  types::RoundNum sendToPeer = 0;
};

// After a node step: a new CPU profile and a traffic report once per round.
void profileNodeStep(node::Node* n, runnerProfiledRounds& last) {
  const types::RoundNum round = n->GetRound();
  if (types::TF_PROFILE_CPU && round > last.cpu) {
    RunnerProfileReports().printCpuProfile(round);
    last.cpu = round;
  }
  if (types::TF_PROFILE_SEND_TO_PEER && round > last.sendToPeer) {
    RunnerProfileReports().printSendToPeerProfile(round);
    last.sendToPeer = round;
  }
}

// The end of a run: the CPU profile's file is completed, the driver goes.
void endProfiling() {
  RunnerProfileReports().StopCpuProfile();
  followNodeInProfiles(nullptr);
  G().tps.reset();
}

// ---- node creation ----

// Runs on a task of the peer network: reads only the network it is given.
void onNodeReady(network::peerxnet::PeerxNetwork& net) {
  const network::NodeID nid = net.GetID();
  const std::string id = runnerHex(types::ByteView(nid.data(), 2));
  std::cout << "Node.OnConnected() -> OnNodeReady " << id << "\n" << std::flush;
  clog::Printf(clog::CL_Release, 2, false, "node is ready. %s\n", id);
}

void endNode(node::Node* n) {
  if (!n) return;
  std::cout << "endNodes\n" << std::flush;
  (void)n->EndNode();
}

// Drops the current node and its network (the node first: it uses the network).
void dropNode() {
  runnerGlobals& g = G();
  g.rpcNode.node = nullptr;
  g.node.reset();
  g.net.reset();
}

bool takePeerPortLock(bool once = false);
void releasePeerPortLockWhenBound();

// Makes the node; `firstStart` false for a restart, which keeps the boot
// port its joiners know.
// `retry`: a try of the start after a full disk refused the one before,
// which comes when that try's line said: the peer-port lock is tried once,
// not waited for.
Error createNode(int64_t seed, bool firstStart, bool retry = false) {
  runnerGlobals& g = G();
  const RunnerFlagCells& f = RunnerFlags();
  // Released once the peer network holds its port.
  if (!takePeerPortLock(retry)) return Error::Text(ERR_STOPPED_BEFORE_START);
  // A node that boots from itself picked its port at the flags; another
  // program may have taken it since (the pick was made while the lock was
  // held elsewhere), and the node would then open another port and boot
  // from that program for good: it would never reach itself, start its
  // publish loop nor count a joiner as its peer. Looked at again once the
  // lock is held, or after the last wait for it.
  if (firstStart && !g.selfBootAddr.empty() && f.bootaddr->Get() == g.selfBootAddr) {
    const std::string now = RecheckSelfBootAddress(g.selfBootAddr);
    if (now != g.selfBootAddr) {
      mainLog(1, util::strfmt::Sprintf("the boot address %s was taken by another program; booting from %s\n",
                                       g.selfBootAddr, now));
      g.selfBootAddr = now;
      f.bootaddr->Store(now);
    }
  }
  if (firstStart && g.devnetKeptPort != 0 && !g.selfBootAddr.empty() &&
      portOfAddress(g.selfBootAddr) != g.devnetKeptPort)
    mainLog(1, util::strfmt::Sprintf("the peer port %d of this network is taken by another program; booting from %s "
                                     "(joined nodes need -bootaddr %s)\n",
                                     g.devnetKeptPort, g.selfBootAddr, g.selfBootAddr));
  const network::peerxnet::pxconfig::CommonConfig cc = PeerNetworkSettings(g.networkId, g.buildtime, g.selfBootAddr);
  auto imported = network::peerxnet::pxnet::ImportConfig(cc);
  if (!imported.ok()) {
    clog::Printf(clog::CL_Main, 1, false, "fail to import the peer-network configuration: %s\n",
                 imported.error().text());
    return imported.error();
  }
  network::peerxnet::pxconfig::Common = imported.value();
  network::peerxnet::pxconfig::Common.ApplyToEnv();

  const int64_t waitingTxs = f.waitingtxs->Get();
  if (waitingTxs < WaitingTxsMin || waitingTxs > WaitingTxsMax) {
    const std::string why = util::strfmt::Sprintf("-waitingtxs=%d: the bound must be from %d to %d", waitingTxs,
                                                  WaitingTxsMin, WaitingTxsMax);
    clog::Printf(clog::CL_Main, 1, false, "%s\n", why);
    return Error::Text(why);
  }
  const bool genesis = f.genesis->Get();
  auto makeNet = [&g]() -> network::INetwork* {
    g.net = std::make_unique<network::peerxnet::PeerxNetwork>();
    g.net->SetNodeReadyCallback(onNodeReady);
    return g.net.get();
  };
  auto [made, err] = tc::CreateNodeFromConfig(seed, genesis, tc::MakeLevelDBStorage(), makeNet);
  g.node = std::move(made);
  g.rpcNode.node = g.node.get();
  if (err) {
    clog::Printf(clog::CL_Main, 1, false, "fail to create a node: %d, %s\n", seed, err.text());
    if (g.node) (void)g.node->EndNode();
    dropNode();
    return err;
  }
  node::Node* n = g.node.get();
  if (g.rpc) n->SetRpcInfo(g.rpc);
  static_assert(WaitingTxsDefault == node::Node::DefaultWaitingTxBound);
  if (waitingTxs != WaitingTxsDefault) {
    n->SetWaitingTxBound(static_cast<size_t>(waitingTxs));
    mainLog(1, util::strfmt::Sprintf("at most %d transactions from peers wait for their parents (-waitingtxs)\n",
                                     waitingTxs));
  }
  const bool readConfig = n->config.HasRead();
  n->TestSetLocalShard(genesis);
  n->SetTxCancelCallback([](node::Node*, const types::Address&, const auto&) {});
  if (!readConfig && genesis) {
    n->TestSetupShard(static_cast<types::ShardNum>(g.initTotalShard), static_cast<types::ShardNum>(g.myShard));
  }
  node::rpc::SetBuildTime(g.buildtime);
  clog::Printf(clog::CL_Main, 3, false, ">> Create Node [] : Tag= %d\n", n->Tag);
  followNodeInProfiles(n);
  return {};
}

// Writes the host key file; a file already there (of a host this folder no
// longer holds) is moved aside to <path>.old-<UTC time>, never deleted.
Error writeHostKeyFile(const std::string& path, const types::keystore::AccountInfo& host, std::string_view password) {
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    (void)::gmtime_r(&now, &utc);
    (void)std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%SZ", &utc);
    std::filesystem::rename(path, path + ".old-" + stamp, ec);
    if (ec) return Error::Text("cannot move the old key file aside: " + ec.message());
  }
  return types::keystore::WriteKeyFile(path, host, password, false);
}

Error prepareHostAccount(bool genesis) {
  runnerGlobals& g = G();
  const RunnerFlagCells& f = RunnerFlags();
  node::Node* n = g.node.get();
  if (!n) return {};
  auto [saved, savedErr] = n->CheckSavedHost();
  // A stored host that cannot be read is never replaced by a new one.
  if (savedErr && !util::storage::IsNotStored(savedErr)) return savedErr;
  if (saved) {
    const std::string text = n->GetHost() ? n->GetHost()->EncodeToString() : std::string();
    clog::Printf(clog::CL_Main, 1, false, "resume with saved host %.4s\n", text);
    // Its keys, saved when it was made, answer debug_getKeys as on the first start.
    if (Result<tc::AccountInfoPtr> restored = tc::RestoreSavedHostAccount(n); !restored.ok())
      clog::Printf(clog::CL_Main, 1, false, "the saved host's keys are not known: %s\n", restored.error().text());
    // Stopped before its first round state, a genesis node has nothing to
    // resume: it begins as on its first start.
    if (genesis) (void)n->BeginUnagreedGenesisNetworkAnew();
    return {};
  }
  if (!f.createhost->Get()) return {};
  // The host key file's password, before anything is made.
  const std::string folder = node::state::GetDBFolder(n->config);
  Result<std::string> password = f.hostkeypass->Get().empty()
                                     ? types::keystore::ReadOrMakeKeyFileSecret(folder + "/" + HostKeySecretFile)
                                     : types::keystore::ReadPasswordFile(f.hostkeypass->Get());
  if (!password.ok()) return Error::Text("host key file password: " + password.error().text());
  auto created = tc::SimulCreateAccount(n, g.savedSeed, true, genesis, g.myShard, false);
  if (!created.ok()) {
    std::fill(password->begin(), password->end(), '\0');
    return created.error();
  }
  const tc::AccountInfo& acc = *created.value().account;
  {
    types::keystore::AccountInfo host = tc::HostKeyRecord(acc);
    const std::string path = folder + "/" + HostKeyFile;
    Error err = writeHostKeyFile(path, host, *password);
    host.Msk.Wipe();
    host.Nsk.Wipe();
    std::fill(password->begin(), password->end(), '\0');
    if (err) {
      clog::Printf(clog::CL_Main, 1, false, "ERROR: the host key file %s is not written: %s\n", path, err.text());
    } else {
      clog::Printf(clog::CL_Main, 1, false, "host key file written: %s\n", path);
    }
  }
  const std::string text = acc.Addr.EncodeToString();
  clog::Printf(clog::CL_Main, 5, false, "host account created  %.4s(%s) \n", text,
               runnerHex(types::ByteView(acc.Addr.data(), 2)));
  std::cout << runnerHex(types::ByteView(acc.Addr.data(), acc.Addr.size())) << " "
            << runnerHex(acc.Pk.ToBytes()) << "\n"
            << std::flush;
  if (f.tps->Get()) g.tpsAccounts.push_back(acc.Addr);
  if (genesis) {
    if (f.shard->Get() == -1) return Error::Text("genesis node must have the shard #.");
    if (tc::ENABLE_SAVING_ACCOUNTINFO.load()) tc::TestNotifyAccountActivated(0);
    if (n->localLedger) {
      auto [end, missing] = n->localLedger->GetAccountTxBlockEndPosition(acc.Addr);
      (void)end;
      if (missing) {
        auto keySign = types::SignByMasterKey(&acc.Msk, acc.Pk.ToBytes());
        if (keySign.ok()) {
          const types::Currency balance = g.myShard <= 0 ? types::GENESIS_BALANCE : types::Currency_1;
          Error gerr;
          (void)n->TestCreateGenesisAccount(acc.Addr, acc.Sk, acc.Pk, keySign.value(), acc.Mpk,
                                            created.value().vpk, balance, &gerr);
          if (gerr) clog::Printf(clog::CL_Main, 1, false, "genesis account: %s\n", gerr.text());
        }
      }
    }
  }
  const std::vector<node::ExtMainProcPtr> procs = ExtProcs();
  if (!procs.empty()) {
    // The extension procs take the host's key record, with the master key's
    // bind of the node key; this copy of its secret keys is wiped after.
    types::keystore::AccountInfo host = tc::HostKeyRecord(acc);
    for (const node::ExtMainProcPtr& p : procs) p->SetAccountKeystore(host);
    host.Msk.Wipe();
    host.Nsk.Wipe();
  }
  return {};
}

void prepareGuestAccounts() {
  runnerGlobals& g = G();
  const RunnerFlagCells& f = RunnerFlags();
  if (!f.tps->Get() || !g.node) return;
  for (int64_t i = 1; i <= f.guest->Get(); ++i) {
    auto created = tc::SimulCreateAccount(g.node.get(), g.savedSeed + i, false, false, g.myShard, false);
    if (!created.ok()) {
      clog::Printf(clog::CL_Main, 1, false, "guest account: %s\n", created.error().text());
      continue;
    }
    const tc::AccountInfo& acc = *created.value().account;
    clog::Printf(clog::CL_Main, 5, false, "guest account created  %.4s(%s) \n", acc.Addr.EncodeToString(),
                 runnerHex(types::ByteView(acc.Addr.data(), 2)));
    g.tpsAccounts.push_back(acc.Addr);
  }
}

// The debug namespace's account maker (debug_createAccount): a new account
// with keys from the process's cryptographic random source (the seed the
// handler passes only counts the calls: keys made from it could be
// guessed). The keys are answered to the caller and kept nowhere.
void installDebugCreateAccount() {
  node::rpc::SetDebugCreateAccountCallback([](int64_t) {
    node::rpc::DebugCreatedAccount out;
    const node::DebugNewAccount made = node::DebugCreateNewAccount(&crypto::rand::Reader());
    if (made.err) {
      out.err = made.err;
      return out;
    }
    out.account = made.addr.EncodeToString();
    out.mSecretKey = made.msk.EncodeToString();
    out.mPublicKey = made.mpk.EncodeToString();
    out.nSecretKey = made.nsk.EncodeToString();
    out.nPublicKey = made.npk.EncodeToString();
    return out;
  });
}

// The node prints its steps at `level`; its ledger and the ledger's tables stay quiet.
void setNodeVerbose(node::Node& n, int level) {
  n.SetVerbose(true);
  n.SetVerboseLevel(level);
  if (n.localLedger) n.localLedger->SetVerbose(false);
}

Error restartNode() {
  runnerGlobals& g = G();
  const RunnerFlagCells& f = RunnerFlags();
  std::cout << "\n--------------------   --  Node[" << nodeIdPrefix(g.node.get()) << "] Removed for Restart. Round "
            << (g.node ? g.node->GetRound() : 0) << " -- -----------------------\n\n"
            << std::flush;
  // The shard layout of the old node, for a new one that reads no configuration.
  types::ShardNum shards = 0;
  types::ShardNum localShard = -1;
  if (g.node) {
    if (g.node->worldInfo) shards = g.node->worldInfo->GetTotalShardCount();
    localShard = g.node->GetLocalShard();
    (void)g.node->EndNode();
  }
  const node::Node* old = g.node.get();
  tc::RebindAccountsNode(old, nullptr);  // the old node is about to go
  followNodeInProfiles(nullptr);
  dropNode();
  if (Error err = createNode(g.savedSeed, false)) return err;
  tc::RebindAccountsNode(nullptr, g.node.get());
  std::cout << "\n********************   --  Node[" << nodeIdPrefix(g.node.get())
            << "] Restarted. -- ***********************\n\n"
            << std::flush;
  if (Error err = prepareHostAccount(f.genesis->Get())) return err;
  if (!g.node->config.HasRead() && shards > 0) g.node->TestSetupShard(shards, localShard);
  releasePeerPortLockWhenBound();
  setNodeVerbose(*g.node, 4);
  return {};
}

// ---- the loop's helpers ----

void releaseWaiters() {
  runnerGlobals& g = G();
  g.isProcessing = false;
  std::lock_guard lk(g.wake.mu);
  g.wake.cv.notify_all();
}

// Initialises `p` over the run's node and appends it to the extension procs;
// without one (`what` is not in this build) the run goes on without it.
Error startExtProc(const node::ExtMainProcPtr& p, const char* what, bool genesis, std::mutex* mainMutex) {
  if (!p) {
    mainLog(1, std::string(what) + " not available in this build\n");
    return {};
  }
  if (Error err = p->Init(G().node.get(), genesis, mainMutex)) return err;
  std::lock_guard lk(G().procsMu);
  G().procs.push_back(p);
  return {};
}

void closeProcs() {
  std::vector<node::ExtMainProcPtr> procs;
  {
    std::lock_guard lk(G().procsMu);
    procs.swap(G().procs);
  }
  for (const node::ExtMainProcPtr& p : procs) p->Close();
}

// The epoch, round and pivot round of the last state line.
struct runnerStateLine {
  int64_t epoch = -1;
  int64_t round = 0;
  int64_t pivot = 0;
};

int64_t currentEpoch(node::Node* n) { return static_cast<int64_t>(n->DebugGetEpoch()); }

void printStateLine(node::Node* n, runnerStateLine& last) {
  const int64_t epoch = currentEpoch(n);
  const int64_t round = n->GetRound();
  const int64_t pivot = n->GetPivotRound();
  if (epoch == last.epoch && round == last.round && pivot == last.pivot) return;
  const auto host = n->GetHost();
  std::cout << util::strfmt::Sprintf("%s: NodeStates Epoch=%d, Round=%d pivotR=%d %s > %s\n", nodeIdPrefix(n), epoch,
                                     round, pivot, host ? runnerHex(types::ByteView(host->data(), 2)) : "0000",
                                     n->localLedger ? n->localLedger->DebugGetRepr() : std::string())
            << std::flush;
  last = {epoch, round, pivot};
}


// Applies the settings of the flag table (set-up steps after the parse).
void applySettings(const RunOptions& opt) {
  runnerGlobals& g = G();
  const RunnerFlagCells& f = RunnerFlags();
  network::netsub::prober::G_Add_Self_Node = f.addself->Get();
  clog::Init(true, static_cast<unsigned>(f.log->Get()), clog::Bits(~uint64_t{0}));
  clog::SetTimeEnable(true);
  if (!f.logfile->Get().empty()) {
    auto s = std::make_shared<tc::LoggerRuntimeStructured>();
    s->Path = f.logfile->Get();
    if (Error err = s->Init(f.logsize->Get())) {
      std::cout << err.text() << "\n";
    } else {
      g.structLog = s;
      clog::SetLoggerRuntime(s);
    }
  }
  switch (HolePunchModeOf(f.holepunch->Get())) {
    case HolePunchMode::None: break;
    case HolePunchMode::Group:
    case HolePunchMode::Single: {
      const int mode = HolePunchModeOf(f.holepunch->Get()) == HolePunchMode::Group ? util::holepuncher::HPT_GROUP
                                                                                   : util::holepuncher::HPT_SINGLE;
      if (Error err = util::holepuncher::Run(mode)) {
        std::cout << "hole puncher error : " << err.text() << "\n";
      } else {
        std::cout << "Run hole puncher (" << mode << ")\n";
      }
      break;
    }
  }
  node::state::NodeFlags().multi->Store(f.subnodes->Get() >= 1);
  // Bulk data travels on the peer network's fast track: a run has no TCP
  // download server, and no node of its process (an importer's instant
  // nodes included) makes a client that would send its sync requests to
  // one.
  types::TF_USE_TCP_DOWNLOAD = false;
  applyProfileSettings();
  if (opt.overrides.buildtime) g.buildtime = *opt.overrides.buildtime;
  if (f.devbuild->Get() != FLAG_NO_SET) g.buildtime = f.devbuild->Get();
}

// Node programs that start at the same time on one machine would find the
// same free peer port: a developer network's genesis node, which takes the
// port it finds as its boot address, then binds another one and does not
// answer there, and a node joining it never enters its shard. The search and
// the bind of every node program are one step under a lock file of the
// machine (waited for at most PEER_PORT_LOCK_WAIT; without it the search goes
// on unguarded). A genesis node takes it before its boot address is chosen,
// and a node made again (the command "renode") before its network binds
// again. A stop (SIGINT, SIGTERM, the host's close) ends the wait at once:
// the lock is tried again every PEER_PORT_LOCK_RETRY, and the wait between
// ends at the stop.
constexpr auto PEER_PORT_LOCK_RETRY = milliseconds(50);
constexpr auto PEER_PORT_BIND_WAIT = std::chrono::seconds(10);

// False when a stop ended the wait (the lock not taken); true otherwise,
// with the lock held unless it was still held elsewhere after the wait.
// `once`: the lock is tried once, not waited for.
bool takePeerPortLock(bool once) {
  runnerGlobals& g = G();
  if (g.peerPortLockFd >= 0) return true;
  std::error_code ec;
  const std::string path = (std::filesystem::temp_directory_path(ec) / "qcnode-peerport.lock").string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return !g.stopRequested.load();
  const auto until = steady::now() + (once ? steady::duration::zero() : steady::duration(PEER_PORT_LOCK_WAIT));
  auto stop = [&g] { return g.stopRequested.load(); };
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (stop()) {
      mainLog(1, "stop requested while waiting for the peer-port lock\n");
      ::close(fd);
      return false;
    }
    if (steady::now() >= until) {
      mainLog(1, once ? "the peer-port lock is held elsewhere at this try of the start; searching without it\n"
                      : "the peer-port lock is still held elsewhere; searching without it\n");
      ::close(fd);
      return true;
    }
    (void)g.wake.Wait(std::min(until, steady::now() + PEER_PORT_LOCK_RETRY), stop);
  }
  g.peerPortLockFd = fd;
  return true;
}

void releasePeerPortLock() {
  runnerGlobals& g = G();
  if (g.peerPortLockFd < 0) return;
  (void)::flock(g.peerPortLockFd, LOCK_UN);
  ::close(g.peerPortLockFd);
  g.peerPortLockFd = -1;
}

// Releases the lock once the peer network holds its port (bounded wait), and
// reports a node that boots from itself whose peer network holds another
// port than that of its boot address.
void releasePeerPortLockWhenBound() {
  runnerGlobals& g = G();
  if (g.peerPortLockFd < 0 && g.selfBootAddr.empty()) return;
  const auto until = steady::now() + PEER_PORT_BIND_WAIT;
  while (g.net && g.net->Debug_GetSessionMgrPort() == 0 && steady::now() < until)
    std::this_thread::sleep_for(milliseconds(20));
  releasePeerPortLock();
  // A program that searched without the lock (or a node of a process that
  // takes no lock) can still have taken the port of a node that boots from
  // itself; the peer network then boots from the port it holds, and so does
  // a restart of this node: the joiners know that port.
  const int bound = g.net ? g.net->Debug_GetSessionMgrPort() : 0;
  if (!g.selfBootAddr.empty() && bound != 0 && bound != portOfAddress(g.selfBootAddr)) {
    const std::string held = util::strfmt::Sprintf("127.0.0.1:%d", bound);
    mainLog(1, util::strfmt::Sprintf("the boot address %s was taken by another program before the peer network "
                                     "opened its port; booting from %s\n",
                                     g.selfBootAddr, held));
    const RunnerFlagCells& f = RunnerFlags();
    if (f.bootaddr->Get() == g.selfBootAddr) f.bootaddr->Store(held);
    g.selfBootAddr = held;
  }
  // The folder keeps the port, which a start in it prefers.
  if (!g.selfBootAddr.empty() && !g.devnetFolder.empty() && bound != 0 &&
      ReadDevnetPeerPort(g.devnetFolder) != bound) {
    if (Error err = WriteDevnetPeerPort(g.devnetFolder, bound))
      mainLog(1, util::strfmt::Sprintf("cannot keep the peer port %d in %s: %s\n", bound, g.devnetFolder,
                                       err.text()));
  }
}

// The developer network's defaults: its own folder below the current one.
Error applyDevnetDefaults() {
  const RunnerFlagCells& f = RunnerFlags();
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::absolute(DEVNET_FOLDER, ec);
  if (ec) return Error::Text(util::strfmt::Sprintf("devnet folder: %s", ec.message()));
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error::Text(util::strfmt::Sprintf("cannot create %s: %s", folder.string(), ec.message()));
  util::osfile::SetWd(folder.string());
  node::state::NodeFlags().dbLocation->Store((folder / "test_db").string());
  f.genesis->Store(true);
  f.shard->Store(0);
  f.createhost->Store(true);
  f.index->Store(0);
  if (f.bootaddr->Get().empty()) {
    if (!takePeerPortLock()) return Error::Text(ERR_STOPPED_BEFORE_START);
    G().devnetFolder = folder.string();
    G().devnetKeptPort = ReadDevnetPeerPort(G().devnetFolder);
    G().selfBootAddr = DevnetBootAddress(G().devnetKeptPort);
    f.bootaddr->Store(G().selfBootAddr);
  }
  return {};
}

}  // namespace

// ---- public ----

void TestSplitShardStep(node::Node* n, int64_t maxShards, int64_t& totalShard2Epoch) {
  if (!n || !n->worldInfo) return;
  const int64_t shards = n->worldInfo->GetTotalShardCount();
  if (shards == 2 && totalShard2Epoch == 0) totalShard2Epoch = currentEpoch(n);
  if (shards >= maxShards || shards < n->worldInfo->GetGoalShardCount()) return;
  if (shards == 2 && currentEpoch(n) == totalShard2Epoch) return;
  if (n->TestSplitShard()) clog::Printf(clog::CL_Main, 1, false, "TestSplitShard to %d\n", shards + 1);
}

network::peerxnet::pxconfig::CommonConfig PeerNetworkSettings(int64_t networkId, const std::string& buildtime,
                                                              const std::string& selfBoot) {
  const RunnerFlagCells& f = RunnerFlags();
  network::peerxnet::pxconfig::CommonConfig cc;
  cc.NetworkID = networkId;
  {
    char* end = nullptr;
    const long long minor = std::strtoll(buildtime.c_str(), &end, 10);
    cc.MinorID = (!buildtime.empty() && end && *end == '\0') ? minor : 0;
  }
  cc.Bootnode = f.bootaddr->Get();
  cc.PublicPort = DEVNET_FIRST_PEER_PORT;
  // A node that boots from itself takes the port of its boot address: the
  // port search from 30803 up could otherwise find a lower port that was
  // freed meanwhile, and the node would not answer at its boot address.
  // If another program takes that port before the node's socket does, the
  // node boots from the port it holds instead (BootFromSelf): from the port
  // it asked for it would reach that program, never itself.
  if (!selfBoot.empty() && cc.Bootnode == selfBoot) {
    cc.PublicPort = portOfAddress(selfBoot);
    cc.BootFromSelf = true;
  }
  cc.PublicPort6 = 31803;
  cc.AwsCheap = f.awscheap->Get();
  // The peer tables' own settings, which applying the configuration writes back.
  cc.Delta = {network::netsub::prober::prenv::Delta.Intra, network::netsub::prober::prenv::Delta.Inter};
  cc.Replacement = network::netsub::prober::prenv::Replacement;
  // The peer network keeps its files below the working directory.
  cc.MotherPath = node::state::NodeFlags().dbLocation->Get();
  if (const std::string wd = util::osfile::GetWd(); !wd.empty() && cc.MotherPath.rfind(wd + "/", 0) == 0)
    cc.MotherPath = cc.MotherPath.substr(wd.size() + 1);
  cc.PrintPriority = 3;
  cc.Debug = true;
  cc.Encrypt = true;
  return cc;
}

std::string DevnetBootAddress(int preferred) {
  if (preferred > 0 && peerPortFree(preferred).value_or(false))
    return util::strfmt::Sprintf("127.0.0.1:%d", preferred);
  int port = DEVNET_FIRST_PEER_PORT;
  for (int p = DEVNET_FIRST_PEER_PORT; p < DEVNET_FIRST_PEER_PORT + DEVNET_PEER_PORT_RANGE; ++p) {
    const std::optional<bool> free = peerPortFree(p);
    if (!free) break;
    if (*free) {
      port = p;
      break;
    }
  }
  return util::strfmt::Sprintf("127.0.0.1:%d", port);
}

int ReadDevnetPeerPort(const std::string& folder) {
  auto text = util::osfile::ReadWholeFile((std::filesystem::path(folder) / DEVNET_PEER_PORT_FILE).string());
  if (!text.ok()) return 0;
  const std::string& t = text.value();
  char* end = nullptr;
  const long port = std::strtol(t.c_str(), &end, 10);
  if (end == t.c_str() || (*end != '\0' && *end != '\n')) return 0;
  if (port < DEVNET_FIRST_PEER_PORT || port >= DEVNET_FIRST_PEER_PORT + DEVNET_PEER_PORT_RANGE) return 0;
  return static_cast<int>(port);
}

Error WriteDevnetPeerPort(const std::string& folder, int port) {
  return util::osfile::ReplaceFile((std::filesystem::path(folder) / DEVNET_PEER_PORT_FILE).string(),
                                   util::strfmt::Sprintf("%d\n", port), 0644);
}

std::string RecheckSelfBootAddress(const std::string& picked) {
  const int port = portOfAddress(picked);
  if (port <= 0 || peerPortFree(port).value_or(true)) return picked;
  return DevnetBootAddress();
}

void LoopWake::CallQueued() {
  {
    std::lock_guard lk(mu);
    queued_ = true;
  }
  cv.notify_all();
}

bool LoopWake::Wait(time_point until, const std::function<bool()>& stop) {
  std::unique_lock lk(mu);
  cv.wait_until(lk, until, [&] { return queued_ || stop(); });
  return std::exchange(queued_, false);
}

LoopClock::Due LoopClock::Step(time_point now, bool callQueued) {
  Due d;
  if (now - lastReport >= reportEvery) {
    d.report = true;
    lastReport = now;
  }
  if (now - lastGate >= gateEvery) {
    d.gate = true;
    lastGate = now;
  }
  if (now - lastTps >= milliseconds(60)) {
    d.tps = true;
    lastTps = now;
  }
  if (callQueued || now - lastRpc >= milliseconds(200)) {
    d.rpc = true;
    lastRpc = now;
  }
  return d;
}

RunnerCommand RunnerCommandOf(const std::vector<std::string>& words) {
  if (words.empty()) return RunnerCommand::None;
  if (words[0] == "kill") return RunnerCommand::Kill;
  if (words[0] == "renode") return RunnerCommand::Renode;
  if (words[0] == "resync") return RunnerCommand::Resync;
  return RunnerCommand::None;
}

void SetGameChainFactory(std::function<GameChainPtr()> make) {
  std::lock_guard lk(G().hooksMu);
  G().gameFactory = std::move(make);
}

void SetVmeImporterFactory(std::function<node::ExtMainProcPtr()> make) {
  std::lock_guard lk(G().hooksMu);
  G().vmeImporterFactory = std::move(make);
}

void SetAccountImporterFactory(std::function<node::ExtMainProcPtr(const ImporterSettings&)> make) {
  std::lock_guard lk(G().hooksMu);
  G().importerFactory = std::move(make);
}

void SetMediaServerHooks(MediaServerHooks hooks) {
  std::lock_guard lk(G().hooksMu);
  G().media = std::move(hooks);
}

std::vector<node::ExtMainProcPtr> ExtProcs() {
  std::lock_guard lk(G().procsMu);
  return G().procs;
}

GameChainPtr GameChain() {
  std::lock_guard lk(G().procsMu);
  if (G().procs.empty()) return nullptr;
  return std::dynamic_pointer_cast<IGameChain>(G().procs.front());
}

node::Node* CurrentNode() { return G().node.get(); }

std::shared_ptr<node::rpc::dispatch::NodeRpcInfo> CurrentRpcInfo() { return G().rpc; }

void RequestStop() {
  runnerGlobals& g = G();
  std::lock_guard lk(g.wake.mu);
  if (!g.running.load() && g.startsPending.load() == 0) return;
  g.stopRequested = true;
  g.wake.cv.notify_all();
}

PendingStart::PendingStart() {
  runnerGlobals& g = G();
  std::lock_guard lk(g.wake.mu);
  g.startsPending.fetch_add(1);
}

PendingStart::~PendingStart() {
  runnerGlobals& g = G();
  std::lock_guard lk(g.wake.mu);
  if (g.startsPending.fetch_sub(1) == 1 && !g.running.load()) g.stopRequested = false;
}

bool Running() { return G().running.load(); }

bool WaitNotRunning(milliseconds timeout) {
  runnerGlobals& g = G();
  std::unique_lock lk(g.endMu);
  return g.endCv.wait_for(lk, timeout, [&g] { return !g.running.load(); });
}

Error CreateWaitingForSpace(const std::function<Error()>& create, const std::function<void()>& beforeWait,
                            const std::function<bool(steady::time_point)>& wait) {
  for (int tries = 1;; ++tries) {
    Error err = create();
    if (!util::storage::ldbfolder::IsNoSpace(err)) return err;
    mainLog(1, util::strfmt::Sprintf("the node's stores cannot open on a full disk (%s): the start is tried again in "
                                     "%d s (try %d; SIGINT or SIGTERM ends the wait)\n",
                                     err.text(), START_SPACE_RETRY.count(), tries));
    if (beforeWait) beforeWait();
    if (!wait(steady::now() + START_SPACE_RETRY)) return Error::Text(ERR_STOPPED_WAITING_FOR_SPACE);
  }
}

Error QCmain(const RunOptions& opt) {
  runnerGlobals& g = G();
  std::unique_lock run(g.runMu, std::try_to_lock);
  if (!run.owns_lock()) return Error::Text(ERR_ALREADY_RUNNING);
  {
    std::lock_guard lk(g.endMu);
    g.running = true;
  }
  struct runEnd {
    ~runEnd() {
      runnerGlobals& r = G();
      {
        std::lock_guard wake(r.wake.mu);
        r.stopRequested = false;
      }
      releasePeerPortLock();
      std::lock_guard lk(r.endMu);
      r.running = false;
      r.endCv.notify_all();
    }
  } markEnd;
  // A stop asked for while this start was on its way ends it before anything starts.
  if (g.stopRequested.load()) {
    mainLog(1, "stop requested before the start\n");
    return Error::Text(ERR_STOPPED_BEFORE_START);
  }

  // Set-up.
  tc::ENABLE_STORAGE = true;
  tc::ENABLE_STORAGE_WRITABLE = true;
  tc::ENABLE_REDUCING_MEM = true;
  tc::ENABLE_REDUCING_STORAGE = true;
  tc::ENABLE_SAVING_ACCOUNTINFO = true;
  const RunnerFlagCells& f = RunnerFlags();
  (void)node::state::NodeFlags();
  (void)tc::TestCommonFlags();
  if (!opt.args.empty()) {
    if (Error err = flags::CommandLine().Parse(opt.args)) return err;
  }
  g.selfBootAddr.clear();
  g.devnetFolder.clear();
  g.devnetKeptPort = 0;
  if (f.devnet->Get()) {
    if (Error err = applyDevnetDefaults()) return err;
    // Flags given on the command line win over the developer defaults.
    if (!opt.args.empty()) {
      if (Error err = flags::CommandLine().Parse(opt.args)) return err;
    }
  }
  applySettings(opt);
  // An empty folder would put the node's stores at the filesystem's root.
  if (node::state::NodeFlags().dbLocation->Get().empty()) {
    const char* why = "-dbfolder is empty: the node's stores need a folder";
    clog::Printf(clog::CL_Main, 1, false, "%s\n", why);
    return Error::Text(why);
  }
  // The contract trace goes below the node's own folder, not into its
  // user's working directory; the previous run's goes.
  vmengine::evmengine::exec::PlaceContractTrace(util::osfile::GetWd());
  // The node's VM engine manager makes EVM engines (once per process).
  vmengine::evmengine::RegisterEvmEngineFactoryOnce();

  // Network check. A saved configuration that cannot be read, or whose
  // network id cannot be determined, stops the start before anything is
  // touched: the folder stays as it is for its operator.
  const Result<std::optional<int64_t>> saved = tc::ReadSavedNetworkId();
  if (!saved.ok()) {
    clog::Printf(clog::CL_Main, 1, false, "checking networkid: %s\n", saved.error().text());
    std::cout << "\nThe saved node configuration cannot be read: " << saved.error().text()
              << "\nNothing was changed in the node's folder. Restore the node's own configuration file, or move "
                 "the folder away to start a new node; then start again.\n"
              << std::flush;
    return Error::Text(util::strfmt::Sprintf("saved configuration not usable, nothing changed: %s", saved.error().text()));
  }
  const std::optional<int64_t> configured = *saved;
  const ManagerAddress where{opt.overrides.addrManager.value_or(""), opt.overrides.memo.value_or("")};
  // A developer network runs without a manager unless one is given beside
  // it (on the command line or by the start export): given flags win over
  // the developer defaults.
  const bool managerGiven = opt.overrides.addrManager.has_value() || flags::CommandLine().Given("addrman");
  const bool withoutManager = f.devnet->Get() && !managerGiven;
  if (withoutManager) g.link = std::make_unique<DevnetManagerLink>();
  else g.link = NewManagerLink(where);
  auto closeLink = [&g] {
    if (g.link) g.link->Close();
    g.link.reset();
  };
  const int64_t net = opt.overrides.networkId.value_or(f.net->Get());
  const int64_t answer = g.link ? g.link->CheckNetworkId(g.buildtime, net, MANAGER_TIMEOUT_SEC, false) : NETID_NO_ANSWER;
  clog::Printf(clog::CL_Main, 1, false, "return value = %d from CheckNetworkId.\n", answer);
  // Old data goes only for a proven change of network: a saved network id
  // that differs from the one this node now runs on. It is moved aside,
  // never deleted.
  bool moveOld = false;
  if (answer > 0) {
    mainLog(1, "checking networkid: new networkid\n");
    g.networkId = answer;
    moveOld = configured && *configured != answer;
  } else if (answer == NETID_SAME) {
    mainLog(1, "checking networkid: same networkid\n");
    g.networkId = net;
    moveOld = configured && *configured != net;
  } else if (answer == NETID_INVALID_BUILD) {
    mainLog(1, "checking networkid: invalid built time\n");
    std::cout << MSG_VERSION << std::flush;
    closeLink();
    return Error::Text("invalid build time");
  } else {
    clog::Printf(clog::CL_Main, 1, false, "checking networkid: cannot check network id. (%d)\n", answer);
    const std::string tried = g.link ? g.link->Where() : std::string();
    clog::Printf(clog::CL_Main, 1, false,
                 "checking networkid: no node manager answered at %s within %d s (give its address with "
                 "-addrman HOST:PORT, or run a developer network with -devnet)\n",
                 tried.empty() ? std::string("(no address)") : tried, MANAGER_TIMEOUT_SEC);
    std::cout << MSG_TEST_TIME << "The node manager was asked at " << (tried.empty() ? "(no address)" : tried)
              << " (flag -addrman).\n"
              << std::flush;
    closeLink();
    return Error::Text(util::strfmt::Sprintf("cannot check network id (%d)", answer));
  }
  if (moveOld) {
    mainLog(1, "checking networkid: remove ledger data\n");
    Result<std::string> moved = tc::MoveDataFilesAside(std::chrono::system_clock::now());
    if (!moved.ok()) {
      clog::Printf(clog::CL_Main, 1, false, "checking networkid: %s\n", moved.error().text());
      std::cout << "\nFailed to move old ledger data aside: " << moved.error().text()
                << "\nPlease move the node's database folder away manually.\n"
                << std::flush;
      closeLink();
      return moved.error();
    }
    clog::Printf(clog::CL_Main, 1, false, "checking networkid: network id %d changed to %d, old data moved to %s\n",
                 *configured, g.networkId, *moved);
    std::cout << "\nSince this application does not match the version currently in service, old ledger data was "
                 "moved to "
              << *moved << ".\n"
              << std::flush;
  }
  clog::Printf(clog::CL_Main, 1, false, "build time = %s\n", g.buildtime);

  tc::G_AutoActivate = f.autoact->Get();
  g.savedSeed = NodeSeedOf(f.index->Get(), static_cast<uint32_t>(std::random_device{}()) & 0x7FFFFFFFu);
  g.initTotalShard = f.tshard->Get();
  g.myShard = NodeShardOf(f.shard->Get());
  const ForcedShardPlan plan = ForcedShardPlanOf(f.forcedshard->Get());
  g.testSplitShard = plan.splitUpTo > 0;
  if (plan.splitUpTo > 0) {
    g.testSplitShardMax = plan.splitUpTo;
    clog::Printf(clog::CL_TpsCheck, 1, false, "set option 'forcedshard'.\n");
  }

  startTpsDriver();

  // The node: on a disk still full its stores cannot open, and the start
  // waits for space (the peer-port lock given back meanwhile). A try after
  // the first comes when the line before it said: it does not wait for the
  // peer-port lock again (up to PEER_PORT_LOCK_WAIT more).
  bool firstTry = true;
  if (Error err = CreateWaitingForSpace([&] { return createNode(g.savedSeed, true, !std::exchange(firstTry, false)); },
                                        releasePeerPortLock,
                                        [&g](steady::time_point until) {
                                          while (!g.stopRequested.load() && steady::now() < until)
                                            (void)g.wake.Wait(until, [&g] { return g.stopRequested.load(); });
                                          return !g.stopRequested.load();
                                        })) {
    closeLink();
    endProfiling();
    return err;
  }

  // From here on every way out ends the node (and reports a failure).
  Error failure;
  bool rpcOpen = false;
  auto finish = [&]() -> Error {
    if (failure) {
      std::string stack;
      for (const std::string& s : clog::GetStack(16, true)) stack += s + "\n";
      clog::Printf(clog::CL_Main, 1, false, "\npanic: %v\n\n%s\n", failure.text(), stack);
      if (rpcOpen && g.rpc) g.rpc->DisableRpc();
      closeLink();
      closeProcs();
    }
    // The instant nodes the extension procs started end before the node.
    RunChildTasks().CloseAndWait();
    endNode(g.node.get());
    endProfiling();
    g.rpc.reset();
    dropNode();
    return failure;
  };

  std::mutex mutexMain;
  const bool genesis = f.genesis->Get();
  if (f.game->Get()) {
    std::function<GameChainPtr()> make;
    {
      std::lock_guard lk(g.hooksMu);
      make = g.gameFactory;
    }
    GameChainPtr chain = make ? make() : nullptr;
    if (Error err = startExtProc(chain, "game chain", genesis, &mutexMain)) {
      failure = err;
      return finish();
    }
    if (chain) {
      const std::string url = opt.overrides.chargeUrl.value_or(f.chargeurl->Get());
      if (!url.empty() && url != FLAG_NO_SET) chain->SetBalanceCharger(url);
    }
  }

  if (f.vmeimport->Get()) {
    std::function<node::ExtMainProcPtr()> make;
    {
      std::lock_guard lk(g.hooksMu);
      make = g.vmeImporterFactory;
    }
    if (Error err = startExtProc(make ? make() : nullptr, "VM-engine importer", genesis, &mutexMain)) {
      failure = err;
      return finish();
    }
  }

  if (f.subnodes->Get() > 0) {
    std::function<node::ExtMainProcPtr(const ImporterSettings&)> make;
    {
      std::lock_guard lk(g.hooksMu);
      make = g.importerFactory;
    }
    ImporterSettings is;
    is.node = g.node.get();
    is.bootNodeAddr = f.bootaddr->Get();
    is.buildTime = g.buildtime;
    is.networkId = g.networkId;
    is.subNodeMax = f.subnodes->Get();
    is.testSplitShard = g.testSplitShard;
    is.testSplitShardMax = g.testSplitShardMax;
    is.managerAddress = where.addrman;
    is.withoutManager = withoutManager;
    if (Error err = startExtProc(make ? make(is) : nullptr, "account importer", genesis, &mutexMain)) {
      failure = err;
      return finish();
    }
  }

  if (Error err = prepareHostAccount(genesis)) {
    failure = err;
    return finish();
  }
  releasePeerPortLockWhenBound();
  prepareGuestAccounts();
  setNodeVerbose(*g.node, static_cast<int>(f.log->Get()));

  // On line: RPC, manager, media server.
  installDebugCreateAccount();
  g.rpc = std::make_shared<node::rpc::dispatch::NodeRpcInfo>(&g.rpcNode);
  g.rpc->SetOnCallQueued([] { G().wake.CallQueued(); });
  // So does a call queued for a VM engine's front end (served below).
  vmengine::SetRpcCallWake([] { G().wake.CallQueued(); });
  // The node command (45) queues "kill", "renode" and "resync" for this loop.
  node::rpc::InstallRpcHandlers(*g.rpc, [] { return G().node.get(); });
  // The node records its completed syncs there (a renewed node is linked by createNode).
  g.node->SetRpcInfo(g.rpc);
  nodeext::rpcquarn::RpcSettings rs;
  rs.enableDebug = f.devnet->Get();
  // Without the debug namespace no call reaches an engine in process:
  // -evxrpc then serves this node's first engine over HTTP too.
  if (!rs.enableDebug) vmengine::evmengine::evxrpc::ProcessRpcPorts().NoInProcessEngine();
  rs.secretFolder = node::state::GetDBFolder(g.node->config);
  if (Error err = g.rpc->enableRPC(false, -1, node::state::CurrentRpcFlags(), rs)) {
    mainLog(1, "ERROR: fail to open rpc port: " + err.text() + "\n");
    closeLink();
    closeProcs();
    endNode(g.node.get());
    endProfiling();
    g.rpc.reset();
    dropNode();
    return err;
  }
  rpcOpen = true;
  bool admitted = false;
  Error linkErr = g.link ? g.link->ConnectToManager(g.node.get(), g.rpc->GetRpcPort(),
                                                    g.net ? g.net->Debug_GetSessionMgrPort() : 0, g.buildtime,
                                                    g.networkId, MANAGER_TIMEOUT_SEC, admitted)
                         : Error::Text("no manager link");
  if (linkErr || !admitted) {
    if (linkErr) mainLog(1, "ERROR: fail to open websocket.\n");
    else std::cout << MSG_VERSION << std::flush;
    g.rpc->DisableRpc();
    closeLink();
    closeProcs();
    endNode(g.node.get());
    endProfiling();
    g.rpc.reset();
    dropNode();
    return linkErr ? linkErr : Error::Text("not admitted by the node manager");
  }
  std::cout << "Node connected !!\n" << std::flush;
  clog::Printf(clog::CL_Main, 1, false, "nodeid %s, port %d, index %d\n", nodeIdPrefix(g.node.get()),
               g.rpc->GetRpcPort(), f.index->Get());
  MediaServerHooks media;
  {
    std::lock_guard lk(g.hooksMu);
    media = g.media;
  }
  if (media.run) {
    if (Error err = media.run(f.bootaddr->Get(), g.node.get(), g.rpc->GetRpcPort())) mainLog(1, "ERROR: fail to run media-server: " + err.text() + "\n");
  }

  g.isProcessing = true;
  network::peerxnet::pxnet::SetFinalHandler(network::peerxnet::pxnet::SINGLE_NODE, [] { releaseWaiters(); });
  if (g.node->GetNodeID() != network::NodeID{}) (void)network::peerxnet::pxnet::FixFinalHandler(g.node->GetNodeID());

  // The main loop.
  LoopClock clock;
  clock.reportEvery = std::chrono::seconds(f.intwebsock->Get() > 0 ? f.intwebsock->Get() : 10);
  clock.gateEvery = opt.nodeStepEvery;
  auto next = steady::now();
  bool firstPass = true;
  steady::time_point lastAutoOpen{};
  runnerStateLine stateLine;
  runnerProfiledRounds profiled;
  int64_t totalShard2Epoch = 0;
  bool nodeEnded = false;
  // A call queued for the node thread wakes the loop for a pass of its own
  // (the ticker's schedule stays as it was), served at once; so does the
  // time at which the node's RPC or a VM engine may run the calls a pass
  // left waiting (once the loop had back the time a long call took), without
  // waiting for the next look at the RPC.
  bool callQueued = false, tickDue = true;
  std::optional<steady::time_point> enginePass;
  // Work a node step left under way (the round's activation pass) goes on
  // in slices at every pass of the loop, which then does not wait: the RPC,
  // the driver and the next step are served between the slices.
  bool workLeft = false;
  while (g.isProcessing.load()) {
    if (!firstPass) {
      if (tickDue) {
        next += TICK;
        const auto now = steady::now();
        if (next + TICK < now) next = now;  // missed ticks are dropped
      }
      auto until = enginePass ? std::min(next, *enginePass) : next;
      if (workLeft) until = steady::now();
      callQueued = g.wake.Wait(until, [&g] { return g.stopRequested.load() || !g.isProcessing.load(); });
      const auto now = steady::now();
      tickDue = now >= next;
      if (enginePass && now >= *enginePass) callQueued = true;
      if (!g.isProcessing.load()) break;
    }
    firstPass = false;
    std::lock_guard pass(mutexMain);
    node::Node* n = g.node.get();
    if (g.stopRequested.load()) {
      mainLog(1, "endnode from stop request\n");
      endNode(n);
      nodeEnded = true;
      break;
    }
    const LoopClock::Due due = clock.Step(steady::now(), callQueued);
    if (due.report) {
      tc::PrintPeers(n);
      if (g.link) g.link->SendWebSocketInfo(n);
      // The counts of repeated lines whose windows closed meanwhile.
      clog::FlushCountedLines();
    }
    if (due.gate && n && n->GetHost()) {
      if (g.tps) g.tps->ClearProf();
      (void)n->ProcessNode();
      profileNodeStep(n, profiled);
      if (g.tps) g.tps->PrintInfo();
      printStateLine(n, stateLine);
      if (g.testSplitShard) TestSplitShardStep(n, g.testSplitShardMax, totalShard2Epoch);
      if (g.tps) g.tps->Prepare();
      // With -autoact a node without the throughput driver opens the
      // accounts it made (its -createhost host) once a transfer waits for
      // them: a joined node's host enters the ledger from the genesis
      // account's first transfer. At most every AUTO_OPEN_EVERY.
      if (!g.tps && tc::G_AutoActivate.load() && steady::now() - lastAutoOpen >= AUTO_OPEN_EVERY) {
        lastAutoOpen = steady::now();
        (void)tc::TestOpenAccountOnInactiveAccounts(AUTO_OPEN_LIMIT);
      }
    }
    if (due.tps && g.tps) g.tps->Process();
    if (due.rpc) {
      g.rpc->CheckRpcWaiting();
      // The calls waiting for the node's VM engines, which their timers
      // would run only at the next node step.
      if (n && n->vmm) n->vmm->ServeRpcCalls();
      std::vector<std::string> cmd = g.rpc->CheckRpcNodeCmd();
      switch (RunnerCommandOf(cmd)) {
        case RunnerCommand::Kill:
          mainLog(1, "endnode from rpc cmd kill\n");
          endNode(n);
          nodeEnded = true;
          break;
        case RunnerCommand::Renode:
          if (Error err = restartNode()) {
            failure = err;
            nodeEnded = true;
          }
          g.rpcNode.node = g.node.get();
          n = g.node.get();  // the old node is gone
          break;
        case RunnerCommand::Resync:
          mainLog(1, "clear loaded data & resync all from rpc cmd resync\n");
          if (n) {
            if (Error err = n->RecoverFromCriticalError())
              clog::Printf(clog::CL_Main, 1, false, "resync: %s\n", err.text());
          }
          break;
        case RunnerCommand::None: break;
      }
      if (nodeEnded) break;
    }
    if (node::Node* cur = g.node.get(); cur && cur->GetHost()) workLeft = cur->ProcessLeftWork();
    else workLeft = false;
    // When the node's RPC and the VM engines may run the calls a pass left
    // waiting (theirs or their timers').
    if (node::Node* cur = g.node.get(); cur && cur->vmm) enginePass = cur->vmm->NextRpcPass();
    else enginePass.reset();
    if (const auto nodePass = g.rpc ? g.rpc->NextPass() : std::nullopt) enginePass = enginePass ? std::min(*enginePass, *nodePass) : *nodePass;
    // A sync that has not finished in 300 s starts over from an empty ledger.
    if (node::Node* hung = g.node.get(); hung && hung->DebugIsSyncHanging()) {
      mainLog(1, "clear loaded data & resync all because of DebugIsSyncHanging()\n");
      if (Error err = hung->RecoverFromCriticalError())
        clog::Printf(clog::CL_Main, 1, false, "resync: %s\n", err.text());
    }
    bool keep = true;
    for (const node::ExtMainProcPtr& p : ExtProcs()) {
      if (!p->Update()) {
        keep = false;
        break;
      }
    }
    if (!keep) {
      endNode(n);
      nodeEnded = true;
      break;
    }
  }
  (void)nodeEnded;
  g.isProcessing = false;

  // Shutdown.
  if (g.rpc) g.rpc->DisableRpc();
  clog::FlushCountedLines(true);
  clog::Printf(clog::CL_WebSocket, 5, false, "signal WebSocketClose\n");
  closeLink();
  if (g.structLog) g.structLog->Sync();
  closeProcs();
  if (media.stop) media.stop();
  network::peerxnet::pxnet::SetFinalHandler(network::peerxnet::pxnet::SINGLE_NODE, {});
  return finish();
}

}  // namespace qc::run::qcnode_tn::qcnode::runner
