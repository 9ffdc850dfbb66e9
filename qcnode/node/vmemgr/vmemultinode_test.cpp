// Several managers over network facades on one in-memory bus: two shards, a
// holder of the VM-engine account, three contract runners with fake engines
// and a node outside the runners' channel. The nodes of shard 0 keep the
// same shard ledger (the holder's on LevelDB, the others' in memory: the
// engine, a contract opened from its result and a call of it waiting for
// its result); the nodes of shard 1 an empty ledger of their shard.
#include <gtest/gtest.h>

#include <map>

#include "network/facade_test.h"
#include "node/vmemgr/vmemgr.h"
#include "node/vmemgr/vmeledger_test.h"
#include "node/vmemgr/vmemgr_test.h"
#include "node/vmemgr/vmledgerview.h"
#include "node/vmemgr/vmmchannel.h"
#include "node/vmemgr/vmmchannelnet.h"
#include "types/assets/merkle.h"
#include "types/contractlog/contractlog.h"

namespace qc::node::vmemgr {
namespace {

using testutil::FakeChannel;
using testutil::FakeEngine;
using testutil::FakeLedger;
using testutil::FakeNode;
using testutil::FakeWorld;

Address mnAddr(uint8_t first, uint8_t cls) {
  Address a{};
  a.fill(0x22);
  a[0] = first;
  a[23] = cls;
  return a;
}

// The accounts of the shard-0 ledger (home shard 0 in the test's world).
const Address mnEngine = testutil::VmlAddr(12, types::AccountClass_VmEngine);
const Address mnContract = [] {
  Address a = testutil::VmlAddr(14, types::AccountClass_Contract);
  a[19] = 0;
  return a;
}();
const Address mnCaller = testutil::VmlAddr(3, types::AccountClass_User);
const Address mnReward = testutil::VmlAddr(4, types::AccountClass_User);  // stakes for the engine

network::TicketID mnTicket() {
  network::TicketID t{};
  t[0] = 6;
  t[1] = 0x33;
  t[31] = 1;
  return t;
}

struct mnNode {
  std::string name;
  types::ShardNum shard = 0;
  bool member = false;
  bool runner = false;
  network::NetFacade* facade = nullptr;
  FakeNode node;
  FakeLedger ledger;  // a stand-in for tests whose point is not the ledger
  std::unique_ptr<testutil::VmLdbLedger> ldb;
  std::unique_ptr<LedgerVmView> view;
  FakeWorld world;
  FakeChannel channel;
  std::unique_ptr<VmEngineManager> mgr;
  std::vector<std::string> journal;
  int tag = 0;
};

// The channel services of one node in these tests: a join gives the bus's
// channel ticket, connected at once; the rest goes to the node's facade.
class mnChannelNet final : public IVmmChannelNet {
 public:
  mnChannelNet(FakeNode* node, network::NetFacade* f) : node(node), f(f) {}
  std::optional<Address> GetHost() override { return node->GetHost(); }
  std::optional<types::VSecretKey> GetHostValidateSecretKey() override { return node->GetHostValidateSecretKey(); }
  types::ShardNum GetLocalShard() override { return node->GetLocalShard(); }
  RoundNum GetRound() override { return node->GetRound(); }
  RoundNum GetLatestValidatedRound() override { return node->GetLatestValidatedRound(); }
  types::ShardNum GetShardCount() override { return 2; }
  bool IsContractRunnerNode(const Address& a, RoundNum r) override { return node->IsContractRunnerNode(a, r); }
  Error RequestAccountValidateKey(const Address&, RoundNum, std::function<void(const types::VPublicKey*)> fn) override {
    fn(nullptr);
    return {};
  }
  void RequestInProgressVmeResults() override { node->RequestInProgressVmeResults(); }
  std::pair<TicketID, Error> JoinChannel(const Bytes&, network::ChannelKind, network::MsgType, network::MsgType,
                                         const Bytes&, FnMakeVmmMemberProof, std::function<void(const TicketID&)>) override {
    joins++;
    joined = true;
    return {mnTicketValue(), {}};
  }
  Error ReceiveJoinChannel(const network::ReplyKey&, const network::PeerRef&, ByteView, const Bytes&) override { return {}; }
  std::shared_ptr<const network::ExtChannelState> GetChannelState(const TicketID&) override {
    auto s = std::make_shared<network::ExtChannelState>();
    s->State = joined ? network::CHSTATE_CONNECTED : network::CHSTATE_NONE;
    s->EnumMembers = [](const network::FnChannelMemberVisitor&) { return Error(); };
    return s;
  }
  Error LeaveChannel(const TicketID&) override { return {}; }
  Error BroadcastToShardSetIM(const util::bitset::Bitset&, network::MsgType, const network::IMarshal*) override {
    return {};
  }
  Error BroadcastByTicketIM(const TicketID& t, network::MsgType id, const network::IMarshal* m) override {
    return f->BroadcastByTicketIM(t, id, m);
  }
  bool IsSelectedForTask(ByteView, int, bool) override { return true; }
  network::LocalTime GetLocalTime() override { return f->GetLocalTime(); }
  void AddSleepCallback(int64_t, std::function<void()> fn) override { fn(); }
  static TicketID mnTicketValue();

  FakeNode* node;
  network::NetFacade* f;
  bool joined = false;
  int joins = 0;
};

class VmeMultiNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    types::contractlog::EnableLog = false;
    script = std::make_unique<testutil::VmLdbLedger>(0, 1, true, true);
    script->sysType = engineType();
    ASSERT_NO_FATAL_FAILURE(script->PrepareCalledContract());
    script->Stake(mnReward);
    ASSERT_EQ(script->V, mnEngine);
    ASSERT_EQ(script->C, mnContract);
    creator = *types::GenerateValidationKey(nullptr);
    for (auto& k : runnerKeys) k = *types::GenerateValidationKey(nullptr);
    // holder (shard 0, proxy member), runners in 0, 1, 1, a non-member in 0.
    add("holder", 0, true, false);
    add("r1", 0, true, true);
    add("r2", 1, true, true);
    add("r3", 1, true, true);
    add("outsider", 0, false, false);
    std::vector<network::MemBus::Endpoint*> members;
    for (size_t i = 0; i < nodes.size(); ++i)
      if (nodes[i]->member) members.push_back(c.eps[i]);
    c.bus.BindTicket(mnTicket(), members);
    vmengine::RegisterVmEngineFactory(
        [this](const vmengine::VmEngineMakeArgs& args) -> Result<std::unique_ptr<vmengine::IVmEngine>> {
      mnNode& n = *nodes[static_cast<size_t>(*args.tag)];
      return std::unique_ptr<vmengine::IVmEngine>(std::make_unique<FakeEngine>(args, &n.journal));
    });
    for (auto& n : nodes) {
      n->mgr = VmEngineManager::InitVmEngineManager(&n->node, &n->tag, &n->channel, nullptr);
      if (n->runner) {
        n->mgr->SetLocalVmEngine(mnEngine);
        n->mgr->SetVmeConfig(mnEngine, VmeConfig{false, "EVM", creatorAddr});
        ASSERT_FALSE(n->mgr->PrepareVmEngine(nullptr, "db", false, nullptr));
        ASSERT_TRUE(n->mgr->HasVmEngine()) << n->name;
      }
    }
    c.Settle();
  }
  void TearDown() override { vmengine::RegisterVmEngineFactory(nullptr); }
  virtual types::BinData engineType() const { return types::BinData{'E', 'V', 'M'}; }

  void add(const std::string& name, types::ShardNum shard, bool member, bool runner) {
    auto n = std::make_unique<mnNode>();
    n->name = name;
    n->shard = shard;
    n->member = member;
    n->runner = runner;
    n->tag = static_cast<int>(nodes.size());
    n->facade = &c.Add(shard, 2);
    n->node.net = n->facade;
    // The holder's ledger is on LevelDB, the others in memory.
    n->ldb = shard == 0 ? std::make_unique<testutil::VmLdbLedger>(0, 1, false, name != "holder")
                        : std::make_unique<testutil::VmLdbLedger>(1, 2, false, true);
    if (shard == 0) script->ReplayInto(*n->ldb);
    n->view = std::make_unique<LedgerVmView>(&n->ldb->l);
    n->node.ledger = n->view.get();
    n->node.pushInto = [l = &n->ldb->l](const Address& owner, const types::TxPtr& tx) {
      return l->PushAccountTxAndRecord(owner, tx).second;
    };
    n->node.world = &n->world;
    n->node.host = mnAddr(static_cast<uint8_t>(0x80 + nodes.size()), types::AccountClass_User);
    n->node.allRunners = false;
    n->ledger.shard = shard;
    if (shard == 0) {
      n->ledger.accounts = {mnContract, mnCaller, mnReward};
      if (name == "holder") n->ledger.accounts.insert(mnEngine);
      n->ledger.engines[mnEngine] = VmIdInfo{mnEngine, "EVM", creatorAddr};
      n->ledger.contracts[mnContract] = {mnEngine, "EVM"};
      n->ledger.refTxs[{mnCaller, 1}] = callTx(1);
      n->ledger.rewardShares[mnContract] = 1;
    }
    n->world.known = {{0, 200}, {1, 200}};
    n->world.homes[mnCaller] = 0;
    n->node.round = 37;  // the waiting call may be activated up to round 39
    const network::TicketID t = mnTicket();
    if (member) n->channel.ticket = types::Bytes(t.begin(), t.end());
    nodes.push_back(std::move(n));
  }
  // Every node knows every runner's key and status.
  void shareKeys() {
    for (auto& n : nodes) {
      n->node.pubKeys[creatorAddr] = creator.pk;
      for (size_t i = 0; i < nodes.size(); ++i) {
        if (!nodes[i]->runner) continue;
        n->node.pubKeys[*nodes[i]->node.host] = runnerKeys[i % runnerKeys.size()].pk;
        n->node.runners.insert(*nodes[i]->node.host);
      }
    }
  }
  static types::TxPtr callTx(types::TxHeight h) {
    auto tx = std::make_shared<types::TxCallContract>();
    tx->Type = types::TX_CALL_CONTRACT;
    tx->Target = mnContract;
    tx->Height = h;
    return tx;
  }
  mnNode& at(const std::string& name) {
    for (auto& n : nodes)
      if (n->name == name) return *n;
    throw std::logic_error("no node " + name);
  }
  static int count(const std::vector<std::string>& journal, const std::string& what) {
    int k = 0;
    for (const auto& j : journal) k += j.find(what) != std::string::npos;
    return k;
  }
  // A block of one result, signed by the runner of node index i.
  struct signedBlock {
    types::VmEngineBlock block;
    vmengine::VtxRecList list;
    types::VSign sign;
  };
  // The run of the waiting call as the engine's result.
  signedBlock makeBlock(types::BlockHeight h, const types::VSecretKey& sk) {
    auto s = std::make_shared<types::VmTxState>(*script->callResult);
    signedBlock b;
    b.block.Height = h;
    b.block.RootHash = *s->CalculateHash();
    b.block.Rewards = {{mnReward, 4}};
    auto rec = std::make_shared<types::VtxRec>();
    rec->Vtx = s;
    b.list.Map[mnContract] = {rec};
    types::Buffer w;
    EXPECT_FALSE(b.block.Write(w));
    b.sign = *types::SignByValidationKey(&sk, w.View());
    return b;
  }

  // The engine of n hands over the block as confirmed, with its own signature.
  static void putEngineBlock(mnNode& n, const signedBlock& b) {
    static_cast<FakeEngine*>(n.mgr->GetVmEngine(&mnEngine))->node->PutBlock(mnEngine, b.block, b.list, *n.node.host,
                                                                           b.sign);
  }
  // n proves the engine blocks it is asked about (only `only` where given)
  // as the engine's block transaction at the height, in shard 0.
  static void proveEngineBlocks(mnNode& n, types::TxHeight height, const types::VmEngineBlock* only = nullptr) {
    n.node.blockProofSource = [height, only](const Address& vmId, const types::VmEngineBlock& blk)
        -> std::pair<types::ShardNum, std::shared_ptr<ledger::store::TxListWithShardProof>> {
      if (only && !blk.Equal(*only)) return {0, nullptr};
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
    n.world.proven.insert({0, mnEngine, height});
  }

  std::unique_ptr<testutil::VmLdbLedger> script;  // what every shard-0 ledger holds
  network::BusCluster c;
  std::vector<std::unique_ptr<mnNode>> nodes;
  types::VKeyPair creator;
  std::array<types::VKeyPair, 5> runnerKeys;
  const Address creatorAddr = mnAddr(0x40, types::AccountClass_User);
};

TEST_F(VmeMultiNodeTest, ContractNoticeFromOutsideTheChannelReachesEveryRunner) {
  shareKeys();
  mnNode& out = at("outsider");
  auto proof = std::make_shared<ledger::store::TxListWithShardProof>();
  proof->Addr = mnCaller;
  proof->Txs = {callTx(1)};
  proof->CheckRound = 150;
  for (auto& n : nodes) n->world.proven.insert({0, mnCaller, 1});
  out.mgr->NotifyContractExecTx(proof);
  c.Settle(8);
  for (const char* r : {"r1", "r2", "r3"}) EXPECT_GE(count(at(r).journal, "txlist 150001"), 1) << r;
  // A message of an id that is not VM-engine traffic is not repeated on the
  // channel; once the members take the id for VM-engine traffic, it is.
  int seen = 0;
  at("r2").facade->SetMessageHandler(1234, 0, false, false, [&](const network::MessagePtr&) -> Error {
    seen++;
    return {};
  });
  forwardBQ f;
  f.id = 1234;
  f.message = types::BinData(types::Bytes{1, 2});
  MarshalRef<forwardBQ> fwd(f);
  ASSERT_FALSE(out.facade->BroadcastIM(MSG_FORWARD_BROADCAST_TO_VMM, &fwd));
  c.Settle(8);
  EXPECT_EQ(seen, 0);
  for (auto& n : nodes) n->mgr->AddForwardableMsgId(1234);
  f.message = types::BinData(types::Bytes{3});
  ASSERT_FALSE(out.facade->BroadcastIM(MSG_FORWARD_BROADCAST_TO_VMM, &fwd));
  c.Settle(8);
  EXPECT_GE(seen, 1);
}

TEST_F(VmeMultiNodeTest, BlockBecomesABlockTransactionAtTheHolderAndActivatesOnce) {
  shareKeys();
  // The engine's first block.
  const signedBlock b = makeBlock(1, runnerKeys[1].sk);
  mnNode& r1 = at("r1");
  mnNode& r2 = at("r2");
  mnNode& holder = at("holder");
  // The engine of r1 hands over its confirmed block, then r2's engine the same one.
  FakeEngine* e1 = static_cast<FakeEngine*>(r1.mgr->GetVmEngine(&mnEngine));
  ASSERT_NE(e1->node, nullptr);
  e1->node->PutBlock(mnEngine, b.block, b.list, *r1.node.host, b.sign);
  c.Settle(10);
  FakeEngine* e2 = static_cast<FakeEngine*>(r2.mgr->GetVmEngine(&mnEngine));
  types::Buffer w;
  ASSERT_FALSE(b.block.Write(w));
  const types::VSign sign2 = *types::SignByValidationKey(&runnerKeys[2].sk, w.View());
  e2->node->PutBlock(mnEngine, b.block, b.list, *r2.node.host, sign2);
  c.Settle(10);

  int blockTxs = 0;
  for (const auto& [owner, tx] : holder.node.proposed) blockTxs += owner == mnEngine && tx->Type == types::TX_VME_BLOCK;
  EXPECT_GE(blockTxs, 1);
  for (const char* name : {"holder", "r1"}) {
    mnNode& n = at(name);
    SCOPED_TRACE(name);
    std::shared_ptr<types::VmTxState> recorded = n.ldb->RecordedResultOf(script->callLead);
    ASSERT_TRUE(recorded);
    EXPECT_TRUE(recorded->Equal(*script->callResult));
    EXPECT_EQ(n.node.notified.size(), 1u);
    // One activation of the call and one reward (one contract, one staker)
    // in the contract's chain.
    EXPECT_EQ(n.ldb->CountTxs(mnContract, types::TX_ACTIVATE_CALL_CONTRACT), 1);
    EXPECT_EQ(n.ldb->CountTxs(mnContract, types::TX_CONTRACT_TRANSFER_REWARD), 1);
    ASSERT_EQ(n.mgr->VmeResults().done.size(), 1u);
  }
  // The runners of shard 1 learnt the engine through a query to shard 0 and
  // keep no unproven answer.
  EXPECT_EQ(r2.mgr->VmeResults().done.size(), 1u);
  EXPECT_EQ(r2.mgr->AccInfoCacheSize(), 0u);
  EXPECT_TRUE(r2.node.notified.empty());  // nothing of shard 0 in its ledger
  EXPECT_TRUE(r2.node.pushed.empty());
}

// The engine is a "PREVM" engine whose creator, in every shard-0 ledger, is
// the caller's account.
class VmeMultiNodePrevmTest : public VmeMultiNodeTest {
 protected:
  types::BinData engineType() const override { return types::BinData{'P', 'R', 'E', 'V', 'M'}; }
};

TEST_F(VmeMultiNodePrevmTest, UnprovenCreatorFromAnotherShardDoesNotAdmitAPrevmSigner) {
  shareKeys();
  const Address attacker = mnCaller;
  const types::VKeyPair& ak = script->vk;
  for (auto& n : nodes) n->node.pubKeys[attacker] = ak.pk;
  for (auto& n : nodes)
    if (n->shard == 0) {
      auto [creator, err] = n->view->GetVmEngineCreator(mnEngine);
      ASSERT_FALSE(err) << err.text();
      ASSERT_EQ(creator, attacker) << "an answer to shard 1 naming it is no proof";
    }
  mnNode& r2 = at("r2");
  const signedBlock b = makeBlock(6, ak.sk);
  msgPropagateVmeBlockWithVtx m;
  m.vmId = mnEngine;
  m.block = std::make_shared<types::VmEngineBlock>(b.block);
  m.vtxList = b.list;
  m.signer = attacker;
  m.sign = b.sign;
  MarshalRef<msgPropagateVmeBlockWithVtx> out(m);
  ASSERT_FALSE(r2.mgr->BroadcastToContractRunners(MSG_PROPAGATE_VMEBLOCK_WITH_VTX, &out));
  c.Settle(10);
  // r2 and r3 trust their configured creator; the holder trusts its ledger.
  EXPECT_TRUE(r2.mgr->VmeResults().done.empty());
  EXPECT_TRUE(r2.mgr->VmeResults().pending.empty());
  EXPECT_TRUE(at("r3").mgr->VmeResults().pending.empty() && at("r3").mgr->VmeResults().done.empty());
  EXPECT_EQ(at("holder").mgr->VmeResults().done.size(), 1u);
}

TicketID mnChannelNet::mnTicketValue() { return mnTicket(); }

TEST_F(VmeMultiNodeTest, RestartedRunnerRejoinsTheChannelAndAsksForWhatItMissed) {
  shareKeys();
  for (auto& n : nodes) n->world.reliable.insert(*n->node.host);
  const signedBlock b = makeBlock(8, runnerKeys[1].sk);
  mnNode& r1 = at("r1");
  putEngineBlock(r1, b);
  c.Settle(10);
  // r3 restarts with its own channel context, out of the channel.
  mnNode& r3 = at("r3");
  r3.mgr.reset();
  mnChannelNet chNet(&r3.node, r3.facade);
  VmmChContext ch;
  ch.InitChannelProtocols(&chNet, nullptr);
  r3.mgr = VmEngineManager::InitVmEngineManager(&r3.node, &r3.tag, &ch, nullptr);
  r3.node.onInProgress = [&] { r3.mgr->RequestInProgressVmeResults(0); };
  proveEngineBlocks(r3, 3);
  r3.mgr->SetLocalVmEngine(mnEngine);
  r3.mgr->SetVmeConfig(mnEngine, VmeConfig{false, "EVM", creatorAddr});
  ASSERT_FALSE(ch.IsChannelMember());
  ASSERT_FALSE(r3.mgr->PrepareVmEngine(nullptr, "db", false, nullptr));
  EXPECT_EQ(chNet.joins, 1);
  EXPECT_TRUE(ch.IsChannelMember());
  EXPECT_EQ(r3.node.inProgressRequests, 1);
  c.Settle(10);
  ASSERT_EQ(r3.mgr->VmeResults().done.size(), 1u);
  EXPECT_EQ(r3.mgr->VmeResults().done[0]->key.BlockHeight, 8u);
  // Its engine's packets go over the channel again.
  FakeEngine* e3 = static_cast<FakeEngine*>(r3.mgr->GetVmEngine(&mnEngine));
  const size_t before = at("r2").journal.size();
  ASSERT_FALSE(e3->node->CarryVmBroadcast(mnEngine, types::Bytes{1, 2, 3}));
  c.Settle(6);
  ASSERT_GT(at("r2").journal.size(), before);
  EXPECT_EQ(at("r2").journal.back(), "0c packet 3");
  r3.mgr.reset();
}

TEST_F(VmeMultiNodeTest, RestartedRunnerGetsTheResultsItMissedAndIgnoresForgedOnes) {
  shareKeys();
  const signedBlock b = makeBlock(8, runnerKeys[1].sk);
  mnNode& r1 = at("r1");
  putEngineBlock(r1, b);
  c.Settle(10);
  ASSERT_EQ(at("holder").mgr->VmeResults().done.size(), 1u);

  // r3 restarts: a new manager with nothing kept.
  mnNode& r3 = at("r3");
  r3.mgr.reset();
  r3.mgr = VmEngineManager::InitVmEngineManager(&r3.node, &r3.tag, &r3.channel, nullptr);
  r3.mgr->SetLocalVmEngine(mnEngine);
  r3.mgr->SetVmeConfig(mnEngine, VmeConfig{false, "EVM", creatorAddr});
  ASSERT_FALSE(r3.mgr->PrepareVmEngine(nullptr, "db", false, nullptr));
  ASSERT_TRUE(r3.mgr->VmeResults().done.empty());

  // A forged answer: done items nobody can prove.
  msgReplyInProgressVmeResults forged;
  auto item = std::make_shared<vmeResultItem>();
  item->key = {mnEngine, 9};
  item->results.push_back(*vmeResult::Make(makeBlock(9, runnerKeys[0].sk).block, 1, {}));
  forged.done = {item};
  types::Buffer fb;
  ASSERT_FALSE(forged.Write(fb));
  ASSERT_FALSE(r3.mgr->onReplyInProgressVmeResults(fb.Take()));
  EXPECT_TRUE(r3.mgr->VmeResults().done.empty());

  // Hosts that are not reliable nodes do not answer.
  r3.mgr->RequestInProgressVmeResults(0);
  c.Settle(10);
  EXPECT_TRUE(r3.mgr->VmeResults().done.empty());
  EXPECT_TRUE(r3.mgr->VmeResults().pending.empty());
  // The real answers come from reliable hosts; the holders prove the block.
  for (auto& n : nodes) n->world.reliable.insert(*at("holder").node.host);
  proveEngineBlocks(r3, 3, &b.block);
  r3.mgr->RequestInProgressVmeResults(0);
  c.Settle(10);
  ASSERT_EQ(r3.mgr->VmeResults().done.size(), 1u);
  EXPECT_EQ(r3.mgr->VmeResults().done[0]->key.BlockHeight, 8u);
}

TEST_F(VmeMultiNodeTest, OutsiderAsksTheRunnersThroughAForwardingMember) {
  shareKeys();
  network::NetFacade& f = *at("outsider").facade;
  EXPECT_TRUE(f.IsSurvey(MSG_REQUEST_INPROGRESS_VME_RESULTS));
  EXPECT_TRUE(f.IsSurvey(MSG_FORWARD_SURVEY_TO_VMM));
  EXPECT_FALSE(f.IsSurvey(MSG_FORWARD_QUERY_TO_VMM));
  const signedBlock b = makeBlock(4, runnerKeys[1].sk);
  mnNode& r1 = at("r1");
  putEngineBlock(r1, b);
  c.Settle(10);
  for (auto& n : nodes) n->world.reliable.insert(*n->node.host);
  mnNode& out = at("outsider");
  proveEngineBlocks(out, 2);
  ASSERT_TRUE(out.mgr->VmeResults().done.empty());
  out.mgr->RequestInProgressVmeResults(0);
  c.Settle(12);
  EXPECT_GT(c.bus.DeliveredCount(MSG_FORWARD_SURVEY_TO_VMM), 0);
  ASSERT_EQ(out.mgr->VmeResults().done.size(), 1u);
  EXPECT_EQ(out.mgr->VmeResults().done[0]->key.BlockHeight, 4u);
}

TEST_F(VmeMultiNodeTest, LookupsOfOneRemoteAccountShareOneQuery) {
  mnNode& r2 = at("r2");
  std::vector<Address> got;
  auto onResult = [&](const Address* vmId, const std::string& sysType, const Address*) {
    got.push_back(vmId ? *vmId : Address{});
    EXPECT_EQ(sysType, "EVM");
  };
  ASSERT_FALSE(r2.mgr->RequestContractAccountInfo(mnContract, onResult, nullptr));
  ASSERT_FALSE(r2.mgr->RequestContractAccountInfo(mnContract, onResult, nullptr));
  EXPECT_EQ(r2.mgr->AccInfoInFlight(), 1u);
  c.Settle(8);
  EXPECT_EQ(got, (std::vector<Address>{mnEngine, mnEngine}));
  EXPECT_EQ(r2.mgr->AccInfoInFlight(), 0u);
  EXPECT_EQ(r2.mgr->AccInfoCacheSize(), 0u);
  // Past the bound of queries at one time, a request expires at once.
  int expired = 0;
  for (size_t i = 0; i < VmeAccInfoMaxInFlight; ++i) {
    Address a = mnAddr(0x20, types::AccountClass_Contract);  // home shard 0
    a[1] = static_cast<uint8_t>(i);
    a[2] = static_cast<uint8_t>(i >> 8);
    ASSERT_FALSE(r2.mgr->RequestContractAccountInfo(a, nullptr, [&] { expired++; }));
  }
  EXPECT_EQ(expired, 0);
  ASSERT_FALSE(r2.mgr->RequestContractAccountInfo(mnAddr(0x24, types::AccountClass_Contract), nullptr,
                                                  [&] { expired++; }));
  EXPECT_EQ(expired, 1);
}

TEST_F(VmeMultiNodeTest, ReturnQueriesOfARunnerTravelBackThroughTheRelay) {
  std::vector<std::string> atRunner;
  for (auto& n : nodes) {
    network::NetFacade* f = n->facade;
    const bool answering = n->name == "r2";
    f->SetQueryHandler(MSG_REQUEST_VIEW_CONTRACT, 30 * types::TimeSecond, 0, false, nullptr, nullptr,
                       [f, answering, &atRunner](const network::ReplyKey& key, const network::PeerRef&,
                                                 types::ByteView payload) -> Error {
                         if (!answering) return {};
                         atRunner.emplace_back(payload.begin(), payload.end());
                         network::MarshalWrapper rq(types::Bytes{'r', 'q'});
                         return f->SendReply(
                             key, &rq,
                             [&atRunner](const network::ReplyKey&, const network::PeerRef&, types::ByteView p,
                                         network::WaitEvent) -> Error {
                               atRunner.emplace_back(p.begin(), p.end());
                               return {};
                             },
                             nullptr);
                       });
  }
  c.Settle();
  mnNode& out = at("outsider");
  std::vector<std::string> atAsker;
  network::MarshalWrapper ask(types::Bytes{'a', 's', 'k'});
  ASSERT_FALSE(out.mgr->SendQueryToContractRunners(
      MSG_REQUEST_VIEW_CONTRACT, &ask,
      [&](const network::ReplyKey& key, const network::PeerRef&, types::ByteView p, network::WaitEvent) -> Error {
        atAsker.emplace_back(p.begin(), p.end());
        if (!key.Key) return {};
        network::MarshalWrapper fin(types::Bytes{'f', 'i', 'n'});
        return out.facade->SendAnswer(key, &fin);
      },
      nullptr));
  c.Settle(12);
  EXPECT_GT(c.bus.DeliveredCount(MSG_FORWARD_QUERY_TO_VMM), 0);
  ASSERT_FALSE(atRunner.empty());
  EXPECT_EQ(atRunner.front(), "ask");
  ASSERT_FALSE(atAsker.empty());
  EXPECT_EQ(atAsker.front(), "rq");
  EXPECT_EQ(std::count(atRunner.begin(), atRunner.end(), "fin"), 1);
}

TEST_F(VmeMultiNodeTest, PreviewsReachTheShardsTheyConcern) {
  shareKeys();
  auto s = std::make_shared<types::VmTxState>();
  s->RefLink.RefAddr = mnCaller;  // an account of shard 0
  s->Height = 1;
  vmengine::VmPreviewList previews;
  previews[mnContract] = {s};
  previews[mnAddr(0x21, types::AccountClass_Contract)] = {};  // nothing to send for it
  mnNode& r2 = at("r2");
  static_cast<FakeEngine*>(r2.mgr->GetVmEngine(&mnEngine))->node->PutPreviewResults(mnEngine, previews);
  c.Settle(10);
  for (const char* name : {"holder", "r1"}) {
    mnNode& n = at(name);
    ASSERT_EQ(n.node.previews.size(), 1u) << name;
    ASSERT_EQ(n.node.previews[0].size(), 1u) << name;
    EXPECT_EQ(n.node.previews[0][0]->Addr, mnContract) << name;
  }
  // Shard 1 neither holds nor homes the contract, nor any account it touches.
  EXPECT_TRUE(r2.node.previews.empty());
  EXPECT_TRUE(at("r3").node.previews.empty());
}

TEST_F(VmeMultiNodeTest, FailureNoticeGoesToTheCallersWorkingShard) {
  mnNode& out = at("outsider");
  out.node.workingShard = 1;
  out.mgr->NotifyFail(mnContract, mnCaller, 3, types::Bytes{'o', 'u', 't'});
  c.Settle(8);
  EXPECT_GT(c.bus.DeliveredCount(MSG_NOTIFY_CONTRACT_CALL_FAIL_REASON), 0);
  const int64_t before = c.bus.DeliveredCount(MSG_NOTIFY_CONTRACT_CALL_FAIL_REASON);
  out.node.workingShard = std::nullopt;
  out.mgr->NotifyFail(mnContract, mnCaller, 4, types::Bytes{'x'});
  c.Settle(8);
  EXPECT_EQ(c.bus.DeliveredCount(MSG_NOTIFY_CONTRACT_CALL_FAIL_REASON), before);
}

TEST_F(VmeMultiNodeTest, ContractLeadsWaitForTheirRemoteLookupThenGoTogether) {
  mnNode& r2 = at("r2");
  r2.node.ledger = &r2.ledger;  // leads of a contract of shard 0 listed at shard 1
  auto create = std::make_shared<types::TxCreateContract>();
  create->Type = types::TX_CREATE_CONTRACT;
  create->SysId = mnEngine;
  r2.ledger.contractLeads = {{mnCaller, callTx(1)}, {mnCaller, create}};
  r2.node.host = mnAddr(0x99, types::AccountClass_User);
  r2.mgr->ActivateContractTxFromRecvList(90);
  EXPECT_EQ(count(r2.journal, "txlist"), 0);  // the call's contract lives in shard 0
  c.Settle(8);
  EXPECT_EQ(count(r2.journal, "txlist 90002"), 1);
}

TEST_F(VmeMultiNodeTest, HolderSharesTheProofsOfConfirmedBlockTransactions) {
  mnNode& holder = at("holder");
  holder.node.ledger = &holder.ledger;  // proofs against made-up account hashes
  const signedBlock b = makeBlock(6, runnerKeys[1].sk);
  auto tx = std::make_shared<types::TxVmEngineBlock>();
  tx->Type = types::TX_VME_BLOCK;
  tx->Block = b.block;
  tx->Height = 6;
  // A proof that holds against the round state's account hash: the chain
  // hash of the one transaction is the second sibling of the address path.
  ledger::store::TxListWithShardProof proof;
  proof.Addr = mnEngine;
  proof.Txs = {tx};
  const types::Digest chain = *types::CalculateLinkHash(tx.get());
  types::Digest other{};
  other.fill(7);
  proof.AddrProof.AddHash(0, other);
  proof.AddrProof.AddHash(0, chain);
  holder.ledger.accountHashes[120] = proof.AddrProof.ComputeProof(mnEngine.GetDigest(), false);
  holder.ledger.shardProofs[{mnEngine, 6}] = proof;
  // A second event with a forged proof shares nothing of it.
  auto forgedTx = std::make_shared<types::TxVmEngineBlock>(*tx);
  forgedTx->Height = 7;
  forgedTx->ClearHashCache();
  ASSERT_NE(*types::CalculateLinkHash(forgedTx.get()), chain);
  ledger::store::TxListWithShardProof forged = proof;
  forged.Txs = {forgedTx};
  holder.ledger.shardProofs[{mnEngine, 7}] = forged;
  auto ev = std::make_shared<ledger::roundstate::VmeBlockEvent>();
  ev->VmeId = mnEngine;
  ev->TxList = {tx, forgedTx};
  for (auto& n : nodes) {
    n->world.proven.insert({0, mnEngine, 6});
    n->world.proven.insert({0, mnEngine, 7});
    n->node.inSync = true;  // a processed proof waits for the sync: visible
  }
  holder.mgr->OnConfirmRoundState(120, {ev});
  c.Settle(8);
  // The holder: once when making the proof, once from its own copy of the
  // notice (a call-self message); the forged proof is neither kept nor sent.
  EXPECT_EQ(holder.node.syncCallbacks.size(), 2u);
  for (const char* name : {"r1", "r2", "r3"}) EXPECT_EQ(at(name).node.syncCallbacks.size(), 1u) << name;
}

TEST_F(VmeMultiNodeTest, ChannelServicesWaitOnTheFacadeClockAndAnswerKeysOnce) {
  mnNode& n = at("r1");
  VmmChannelNet net(&n.node, n.facade, nullptr);
  int woke = 0;
  net.AddSleepCallback(5 * network::kSec, [&] { woke++; });
  net.AddSleepCallback(5 * network::kSec, [&] { woke++; });  // a second wait is its own
  c.Run(4 * network::kSec, network::kSec);
  EXPECT_EQ(woke, 0);
  c.Run(2 * network::kSec, network::kSec);
  EXPECT_EQ(woke, 2);
  n.node.expireKeyLookups = 1;
  int answers = 0;
  ASSERT_FALSE(net.RequestAccountValidateKey(creatorAddr, 1, [&](const types::VPublicKey* pk) {
    answers++;
    EXPECT_EQ(pk, nullptr);
  }));
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(net.GetShardCount(), 2);
  EXPECT_EQ(net.GetChannelState(mnTicket())->State, network::CHSTATE_NONE);
}

}  // namespace
}  // namespace qc::node::vmemgr
