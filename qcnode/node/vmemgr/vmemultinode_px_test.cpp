// Five nodes, each a network facade over its own running peer-network node
// on loopback sockets, in two shards: a holder of the VM-engine account,
// three contract runners with fake engines and a node outside the runners'
// channel. The runners and the holder join the channel of contract-runner
// nodes through the channel-join context, as the node does; the nodes of
// shard 0 keep the same shard ledger (the engine, of type "PREVM" and made
// by the caller's account, a contract opened from its result and a call of
// it waiting for its result).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>
#include <unistd.h>

#include "network/netfacade.h"
#include "network/peerxnet/mesh_test.h"
#include "network/peerxnet/peerxnet.h"
#include "network/peerxnet/pxnet/cnode_test.h"
#include "network/peerxnet/pxnet/dgram.h"
#include "network/peerxnet/pxnet/phase/phase.h"
#include "network/peerxnet/pxnet/run.h"
#include "network/protocol/joinchannelctx.h"
#include "node/vmemgr/vmeledger_test.h"
#include "node/vmemgr/vmemgr.h"
#include "node/vmemgr/vmemgr_test.h"
#include "node/vmemgr/vmledgerview.h"
#include "node/vmemgr/vmmchannel.h"
#include "node/vmemgr/vmmchannelnet.h"
#include "types/contractlog/contractlog.h"

namespace qc::node::vmemgr {
namespace {

namespace pxv = qc::network::peerxnet;
namespace pxvn = qc::network::peerxnet::pxnet;
using testutil::FakeEngine;
using testutil::FakeNode;
using testutil::FakeWorld;
using testutil::VmLdbLedger;

constexpr auto pxvLimit = std::chrono::seconds(90);

Address pxvHost(uint8_t n) {
  Address a{};
  a.fill(0x5A);
  a[0] = n;
  a[23] = types::AccountClass_User;
  return a;
}

// One node: its facade over its peer-network node, the channel-join
// context, the VMM channel, its ledger and world view and the manager, all
// used on the node's processing thread once it runs.
struct pxvNode {
  std::string name;
  types::ShardNum shard = 0;
  bool member = false;
  bool runner = false;
  network::NetFacade f;
  pxv::PeerxNetwork net;
  network::NodeID id{};
  types::Bytes pk, sk;
  std::unique_ptr<pxvn::IDatagramSocket> sock;
  std::shared_ptr<network::protocol::JoinChannelContext> join = std::make_shared<network::protocol::JoinChannelContext>();
  FakeNode node;
  FakeWorld world;
  std::unique_ptr<VmLdbLedger> ldb;
  std::unique_ptr<LedgerVmView> view;
  std::unique_ptr<VmmChannelNet> chNet;
  VmmChContext ch;
  std::unique_ptr<VmEngineManager> mgr;
  std::vector<std::string> journal;
  int tag = 0;
  std::atomic<bool> started{false};
  std::atomic<bool> stop{false};
  std::thread thread;

  // Runs fn on the node's processing thread and waits for it.
  template <class T>
  std::optional<T> On(std::function<T()> fn) {
    auto done = std::make_shared<std::promise<T>>();
    auto fut = done->get_future();
    f.DispatchCallback({}, [done, fn](const std::any&) -> Error {
      done->set_value(fn());
      return {};
    });
    if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
    return fut.get();
  }
  bool Do(std::function<void()> fn) {
    return On<bool>([fn] {
             fn();
             return true;
           })
        .value_or(false);
  }
  void Stop() {
    stop.store(true);
    if (thread.joinable()) thread.join();
    if (started.exchange(false)) (void)f.CloseNetwork();
  }
  ~pxvNode() { Stop(); }
};

// The peer-network nodes keep their files below the working folder: the
// test runs in a fresh one.
struct pxvWorkFolder {
  std::filesystem::path old, dir;
  pxvWorkFolder() {
    old = std::filesystem::current_path();
    dir = std::filesystem::path(::testing::TempDir()) / ("vmemgr_px_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
  }
  ~pxvWorkFolder() {
    std::error_code ec;
    std::filesystem::current_path(old, ec);
    std::filesystem::remove_all(dir, ec);
  }
};

class VmeOverPeerNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    types::contractlog::EnableLog = false;
    pxvn::phase::UseNodeParts();
    script = std::make_unique<VmLdbLedger>(0, 1, true, true);
    script->sysType = types::BinData{'P', 'R', 'E', 'V', 'M'};
    ASSERT_NO_FATAL_FAILURE(script->PrepareCalledContract());
    script->Stake(script->R);
    // holder (shard 0, proxy member), runners in 0, 1, 1, a non-member in 0.
    const char* names[] = {"holder", "r1", "r2", "r3", "outsider"};
    const types::ShardNum shards[] = {0, 0, 1, 1, 0};
    for (int i = 0; i < 5; ++i) {
      keys.push_back(*types::GenerateValidationKey(nullptr));
      hosts.push_back(pxvHost(static_cast<uint8_t>(0x80 + i)));
    }
    vmengine::RegisterVmEngineFactory(
        [this](const vmengine::VmEngineMakeArgs& args) -> Result<std::unique_ptr<vmengine::IVmEngine>> {
      pxvNode* n = byTag.at(*args.tag);
      return std::unique_ptr<vmengine::IVmEngine>(std::make_unique<FakeEngine>(args, &n->journal));
    });
    for (int i = 0; i < 5; ++i) {
      nodes.push_back(make(i, names[i], shards[i]));
      ASSERT_TRUE(nodes.back());
    }
    const pxvn::UDPAddr boot = nodes[0]->sock->LocalAddr();
    bootAt = boot;
    std::ofstream(folder.dir / "pxnet.bootnodes.json") << "[\"" << boot.String() << "\"]";
    for (auto& n : nodes) ASSERT_NO_FATAL_FAILURE(start(*n));
    ASSERT_TRUE(pxvn::testing::Eventually([&] { return meshed(); }, pxvLimit)) << "the nodes did not meet";
    // The runners prepare their engines, which joins them to the channel;
    // the holder joins as a proxy member.
    for (const char* name : {"r1", "holder", "r2", "r3"}) ASSERT_NO_FATAL_FAILURE(joinChannel(at(name)));
    for (const char* name : {"holder", "r1", "r2", "r3"}) {
      pxvNode& n = at(name);
      ASSERT_TRUE(pxvn::testing::Eventually(
          [&] { return n.On<int>([&] { return n.ch.GetChannelState(); }).value_or(0) == VmmChannelOpen; }, pxvLimit))
          << name << " is not connected to the channel";
      markMember(n);
    }
    for (const char* name : {"r1", "r2", "r3"}) {
      pxvNode& n = at(name);
      ASSERT_TRUE(pxvn::testing::Eventually(
          [&] { return n.On<bool>([&] { return n.mgr->HasAllLocalVmEngines(); }).value_or(false); }, pxvLimit))
          << name << " made no engine";
    }
  }
  void TearDown() override {
    for (auto& n : nodes)
      if (n) n->Stop();
    nodes.clear();
    vmengine::RegisterVmEngineFactory(nullptr);
    pxvn::SetNodePartsInstaller(nullptr);
  }

  // A node before it runs: facade, peer-network starter, ledger, channel and
  // manager.
  std::unique_ptr<pxvNode> make(int i, const std::string& name, types::ShardNum shard) {
    auto n = std::make_unique<pxvNode>();
    n->name = name;
    n->shard = shard;
    n->member = name != "outsider";
    n->runner = name[0] == 'r';
    n->tag = i;
    byTag[i] = n.get();
    auto s = pxvn::OpenUDPSocket(false, 0, "127.0.0.1");
    EXPECT_TRUE(s.ok());
    if (!s.ok()) return nullptr;
    n->sock = std::move(s).value();
    auto k = network::netsub::nodeid::NewNodeID();
    EXPECT_TRUE(k.ok());
    if (!k.ok()) return nullptr;
    n->id = k->id;
    n->pk = k->pk;
    n->sk = k->sk;
    n->join->Init();
    EXPECT_FALSE(n->f.Init(&n->net));
    n->f.Tag = i;
    n->f.GetPrecheckInfo([&](network::PrecheckInfo& p) {
      p.TotalShardCount = 2;
      p.LocalShard = shard;
      p.Host = hosts[static_cast<size_t>(i)];
    });
    n->f.SetLocalShard(shard, 2);
    // The ledger: shard 0 holds what the script did, shard 1 nothing.
    n->ldb = shard == 0 ? std::make_unique<VmLdbLedger>(0, 1, false, true) : std::make_unique<VmLdbLedger>(1, 2, false, true);
    if (shard == 0) script->ReplayInto(*n->ldb);
    n->view = std::make_unique<LedgerVmView>(&n->ldb->l);
    FakeNode& fn = n->node;
    fn.net = &n->f;
    fn.ledger = n->view.get();
    fn.world = &n->world;
    fn.localShard = shard;
    fn.host = hosts[static_cast<size_t>(i)];
    fn.secretKey = keys[static_cast<size_t>(i)].sk;
    fn.round = 37;  // the waiting call may be activated up to round 39
    fn.allRunners = false;
    fn.pushInto = [l = &n->ldb->l](const Address& owner, const types::TxPtr& tx) {
      return l->PushAccountTxAndRecord(owner, tx).second;
    };
    for (size_t j = 0; j < hosts.size(); ++j) fn.pubKeys[hosts[j]] = keys[j].pk;
    fn.pubKeys[script->U] = script->vk.pk;
    for (int r : {1, 2, 3}) fn.runners.insert(hosts[static_cast<size_t>(r)]);
    for (const Address& h : hosts) n->world.reliable.insert(h);
    n->world.known = {{0, 200}, {1, 200}};
    for (const Address& a : {script->U, script->C, script->V, script->R}) n->world.homes[a] = 0;
    n->chNet = std::make_unique<VmmChannelNet>(&n->node, &n->f, n->join.get());
    n->ch.InitChannelProtocols(n->chNet.get(), &n->f);
    n->ch.SetTag(&n->tag);
    n->mgr = VmEngineManager::InitVmEngineManager(&n->node, &n->tag, &n->ch, nullptr);
    fn.onInProgress = [m = n.get()] { m->mgr->RequestInProgressVmeResults(0); };
    if (n->runner) {
      n->mgr->SetLocalVmEngine(script->V);
      // The runners of shard 0 read the creator from their ledger; those of
      // shard 1 know only the engine's type.
      n->mgr->SetVmeConfig(script->V, VmeConfig{false, "PREVM", Address{}});
    }
    return n;
  }
  void start(pxvNode& n) {
    pxv::testing::SetBootNodeStarter(n.net, std::move(n.sock), bootAt);
    n.started.store(true);
    ASSERT_FALSE(n.f.Connect(n.shard, n.id, n.pk, n.sk, 0));
    pxvNode* p = &n;
    n.thread = std::thread([p] {
      auto nextTimer = std::chrono::steady_clock::now();
      while (!p->stop.load()) {
        (void)p->f.Process();
        if (std::chrono::steady_clock::now() >= nextTimer) {
          p->mgr->OnTimer(types::NetworkTime(p->f.GetLocalTime()));
          nextTimer = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  bool meshed() {
    for (auto& n : nodes) {
      auto c = n->On<int>([&] { return n->f.GetPeerCount(true, false); });
      if (!c || *c < static_cast<int>(nodes.size()) - 1) return false;
    }
    return true;
  }
  void joinChannel(pxvNode& n) {
    ASSERT_TRUE(n.Do([&] {
      if (n.runner) {
        EXPECT_FALSE(n.mgr->PrepareVmEngine(nullptr, "db", false, nullptr));
      } else {
        Error err = n.ch.JoinVmmChannel(n.node.GetRound());
        EXPECT_FALSE(err) << err.text();
      }
    }));
    ASSERT_TRUE(pxvn::testing::Eventually(
        [&] { return n.On<int>([&] { return n.ch.GetChannelState(); }).value_or(0) != VmmChannelNone; }, pxvLimit))
        << n.name << " has no channel";
  }
  // The node tells its facade it is a member of the runners' channel.
  static void markMember(pxvNode& n) {
    n.Do([&] { n.f.GetPrecheckInfo([](network::PrecheckInfo& p) { p.VmmMember = true; }); });
  }
  pxvNode& at(const std::string& name) {
    for (auto& n : nodes)
      if (n->name == name) return *n;
    throw std::logic_error("no node " + name);
  }
  static int count(pxvNode& n, const std::string& what) {
    return n
        .On<int>([&] {
          int k = 0;
          for (const auto& j : n.journal) k += j.find(what) != std::string::npos;
          return k;
        })
        .value_or(-1);
  }
  // The call's run as the engine's block of height h, signed by sk.
  struct pxvBlock {
    types::VmEngineBlock block;
    vmengine::VtxRecList list;
    types::VSign sign;
  };
  pxvBlock makeBlock(types::BlockHeight h, const types::VSecretKey& sk) {
    auto s = std::make_shared<types::VmTxState>(*script->callResult);
    pxvBlock b;
    b.block.Height = h;
    b.block.RootHash = *s->CalculateHash();
    b.block.Rewards = {{script->R, 4}};
    auto rec = std::make_shared<types::VtxRec>();
    rec->Vtx = s;
    b.list.Map[script->C] = {rec};
    types::Buffer w;
    EXPECT_FALSE(b.block.Write(w));
    b.sign = *types::SignByValidationKey(&sk, w.View());
    return b;
  }
  // The engine of n hands over the block as confirmed, signed by signer.
  static void putEngineBlock(pxvNode& n, const pxvBlock& b, const Address& signer, const Address& vmId) {
    ASSERT_TRUE(n.Do([&] {
      static_cast<FakeEngine*>(n.mgr->GetVmEngine(&vmId))->node->PutBlock(vmId, b.block, b.list, signer, b.sign);
    }));
  }
  // n proves the engine blocks it is asked about as the engine's block
  // transaction at the height, in shard 0.
  static void proveEngineBlocks(pxvNode& n, types::TxHeight height) {
    n.node.blockProofSource = [height](const Address& vmId, const types::VmEngineBlock& blk)
        -> std::pair<types::ShardNum, std::shared_ptr<ledger::store::TxListWithShardProof>> {
      auto tx = std::make_shared<types::TxVmEngineBlock>();
      tx->Type = types::TX_VME_BLOCK;
      tx->Block = blk;
      tx->Height = height;
      auto p = std::make_shared<ledger::store::TxListWithShardProof>();
      p->Addr = vmId;
      p->Txs = {tx};
      p->CheckRound = 150;
      return {0, p};
    };
    n.world.proven.insert({0, vmId(n), height});
  }
  static Address vmId(pxvNode& n) { return n.mgr->LocalVmeIds().empty() ? Address{} : n.mgr->LocalVmeIds()[0]; }
  size_t doneCount(pxvNode& n) { return n.On<size_t>([&] { return n.mgr->VmeResults().done.size(); }).value_or(99); }

  pxvWorkFolder folder;
  std::unique_ptr<VmLdbLedger> script;  // what every shard-0 ledger holds
  std::vector<types::VKeyPair> keys;
  std::vector<Address> hosts;
  std::map<int, pxvNode*> byTag;
  std::vector<std::unique_ptr<pxvNode>> nodes;
  pxvn::UDPAddr bootAt;
};

TEST_F(VmeOverPeerNetworkTest, RunnersJoinedThroughTheChannelContextCarryNoticesBlocksAndRejoins) {
  const Address V = script->V, C = script->C, U = script->U;
  // ---- a contract notice from outside the channel reaches every runner
  {
    SCOPED_TRACE("notice from outside");
    auto tx = std::make_shared<types::TxCallContract>();
    tx->Type = types::TX_CALL_CONTRACT;
    tx->Target = C;
    tx->Height = 1;
    auto proof = std::make_shared<ledger::store::TxListWithShardProof>();
    proof->Addr = U;
    proof->Txs = {tx};
    proof->CheckRound = 150;
    for (auto& n : nodes) ASSERT_TRUE(n->Do([&] { n->world.proven.insert({0, U, 1}); }));
    pxvNode& out = at("outsider");
    ASSERT_TRUE(out.Do([&] { out.mgr->NotifyContractExecTx(proof); }));
    for (const char* r : {"r1", "r2", "r3"})
      EXPECT_TRUE(pxvn::testing::Eventually([&] { return count(at(r), "txlist 150001") >= 1; }, pxvLimit)) << r;
  }

  // ---- the creator's block, handed over by two engines: recorded,
  // activated and rewarded once in shard 0; the shard-1 runners, which know
  // the creator only from another shard's answer, take nothing of it
  pxvNode& holder = at("holder");
  pxvNode& r1 = at("r1");
  pxvNode& r2 = at("r2");
  pxvNode& r3 = at("r3");
  const pxvBlock b = makeBlock(1, script->vk.sk);
  {
    SCOPED_TRACE("block twice");
    putEngineBlock(r1, b, U, V);
    for (pxvNode* n : {&holder, &r1})
      ASSERT_TRUE(pxvn::testing::Eventually([&] { return doneCount(*n) == 1; }, pxvLimit)) << n->name;
    const int lookups = holder.On<int>([&] { return holder.node.keyLookups; }).value_or(0);
    putEngineBlock(r2, b, U, V);
    EXPECT_TRUE(pxvn::testing::Eventually(
        [&] { return holder.On<int>([&] { return holder.node.keyLookups; }).value_or(0) > lookups; }, pxvLimit))
        << "the second copy reached the holder";
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (pxvNode* n : {&holder, &r1}) {
      SCOPED_TRACE(n->name);
      EXPECT_TRUE(n->Do([&] {
        std::shared_ptr<types::VmTxState> recorded = n->ldb->RecordedResultOf(script->callLead);
        ASSERT_TRUE(recorded);
        EXPECT_TRUE(recorded->Equal(*script->callResult));
        EXPECT_EQ(n->ldb->CountTxs(C, types::TX_ACTIVATE_CALL_CONTRACT), 1);
        EXPECT_EQ(n->ldb->CountTxs(C, types::TX_CONTRACT_TRANSFER_REWARD), 1);
        EXPECT_EQ(n->mgr->VmeResults().done.size(), 1u);
      }));
    }
    EXPECT_TRUE(holder.Do([&] {
      int blockTxs = 0;
      for (const auto& [owner, tx] : holder.node.proposed) blockTxs += owner == V && tx->Type == types::TX_VME_BLOCK;
      EXPECT_GE(blockTxs, 1);
    }));
    for (pxvNode* n : {&r2, &r3}) {
      EXPECT_TRUE(n->Do([&] {
        EXPECT_TRUE(n->mgr->VmeResults().done.empty()) << n->name;
        EXPECT_TRUE(n->mgr->VmeResults().pending.empty()) << n->name;
        const VmeConfig* cfg = n->mgr->GetVmeConfig(V);
        ASSERT_NE(cfg, nullptr);
        EXPECT_EQ(cfg->Creator, Address{}) << n->name;
      }));
    }
  }

  // ---- a forged answer to 510 changes nothing
  {
    SCOPED_TRACE("forged answer");
    msgReplyInProgressVmeResults forged;
    auto item = std::make_shared<vmeResultItem>();
    item->key = {V, 9};
    item->results.push_back(*vmeResult::Make(makeBlock(9, keys[0].sk).block, 1, {}));
    forged.done = {item};
    types::Buffer fb;
    ASSERT_FALSE(forged.Write(fb));
    const types::Bytes bytes = fb.Take();
    EXPECT_TRUE(r3.Do([&] {
      EXPECT_FALSE(r3.mgr->onReplyInProgressVmeResults(bytes));
      EXPECT_TRUE(r3.mgr->VmeResults().done.empty());
    }));
  }

  // ---- r3 is killed and restarted: it rejoins the channel through its
  // channel context and receives the result it missed
  {
    SCOPED_TRACE("restart");
    std::unique_ptr<pxvNode>& slot = nodes[3];
    ASSERT_EQ(slot->name, "r3");
    slot->Stop();
    slot.reset();
    slot = make(3, "r3", 1);
    ASSERT_TRUE(slot);
    pxvNode& again = *slot;
    proveEngineBlocks(again, 3);
    ASSERT_NO_FATAL_FAILURE(start(again));
    ASSERT_TRUE(pxvn::testing::Eventually([&] { return meshed(); }, pxvLimit)) << "the restarted node met nobody";
    ASSERT_NO_FATAL_FAILURE(joinChannel(again));
    ASSERT_TRUE(pxvn::testing::Eventually(
        [&] { return again.On<int>([&] { return again.ch.GetChannelState(); }).value_or(0) == VmmChannelOpen; },
        pxvLimit));
    markMember(again);
    EXPECT_TRUE(pxvn::testing::Eventually([&] { return doneCount(again) == 1; }, pxvLimit));
    EXPECT_TRUE(again.Do([&] {
      ASSERT_EQ(again.mgr->VmeResults().done.size(), 1u);
      EXPECT_EQ(again.mgr->VmeResults().done[0]->key.BlockHeight, 1u);
    }));
    // Its engine's packets go over the channel again.
    const int before = count(r2, "packet 3");
    ASSERT_TRUE(again.Do([&] {
      FakeEngine* e = static_cast<FakeEngine*>(again.mgr->GetVmEngine(&V));
      ASSERT_NE(e, nullptr);
      EXPECT_FALSE(e->node->CarryVmBroadcast(V, types::Bytes{1, 2, 3}));
    }));
    EXPECT_TRUE(pxvn::testing::Eventually([&] { return count(r2, "packet 3") > before; }, pxvLimit));
  }
}

}  // namespace
}  // namespace qc::node::vmemgr
