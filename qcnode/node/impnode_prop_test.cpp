// The proposal, subscription and VM engine manager contexts of a started
// node and the node interfaces they reach it through.
#include "node/impnode_prop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/store/testsupport_test.h"
#include "ledger/txcreate_test.h"
#include "ledger/world/worldinfo.h"
#include "network/membus.h"
#include "network/message.h"
#include "node/activationpass_test.h"
#include "node/impnode_local.h"
#include "node/impnode_sync.h"
#include "node/impnode_tx.h"
#include "node/impnode_world.h"
#include "node/node.h"
#include "node/nodefour_test.h"
#include "node/state/nodeflags.h"
#include "node/txprocess/context/txcontext.h"
#include "node/txprocess/resolver/conflictresolver.h"
#include "node/txprocess/subscribe/subscribectx.h"
#include "node/vmemgr/vmemgr.h"
#include "node/worldproc/world.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/cerrors/cerrors.h"
#include "util/storage/memstorage.h"

namespace qc::node {
namespace {

using ledger::testing::Cu;

// The sync the node asks for completes when the test says so.
struct propScriptedSync final : state::INodeSyncContext {
  Node* node = nullptr;
  SyncElements pending;
  std::shared_ptr<ledger::Ledger> ledgerRef;
  void SetSyncElements(SyncElements se) override {
    pending.Set(se);
    if (node) node->impl.State().setSyncCompleted(this, false);
  }
  SyncElements GetRemainingSyncElements() override { return pending; }
  SyncElements GetRunningSyncElement() override { return {}; }
  void ProcessPendingSyncElements() override {}
  void ClearRunningSyncElement() override {}
  void Abort() override {}
  void SetGoalRS(const ledger::roundstate::RoundState&, bool) override {}
  void EnqueueSyncErrors(uint32_t) override {}
  void UpdateTcpDownloadServerIP() override {}
  std::shared_ptr<ledger::Ledger> GetLedger() override { return ledgerRef; }
  void SetLedger(const std::shared_ptr<ledger::Ledger>& l) override { ledgerRef = l; }
  void complete() {
    pending = SyncElements{};
    if (node) node->impl.State().setSyncCompleted(this, true);
  }
};

// One node started over storage in memory on the facade bus, with the world
// at round 30 of one shard and the node in shard 0. host() makes U (owner
// key `owner`, validation key `vk`) an account of the ledger held by this
// node and its host, with round 20 validated.
struct propNodeFixture {
  // The database folder (configuration file, table folders) is a new
  // temporary one.
  fourtest::FourFolder folder;
  network::MemBus bus{230'000'000'000'000'000};
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  std::unique_ptr<Node> node = std::make_unique<Node>();
  std::shared_ptr<propScriptedSync> sync;
  types::FlexKeyPair owner = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
  types::VKeyPair vk = *types::GenerateValidationKey(nullptr);
  const Address U = ledger::testing::Addr(3);
  const Address R = ledger::testing::Addr(4);

  propNodeFixture() {
    node->Tag = 4;
    node->makeSyncContext = [this](const std::shared_ptr<ledger::Ledger>& l, SyncElements se, bool) {
      auto s = std::make_shared<propScriptedSync>();
      s->node = node.get();
      s->ledgerRef = l;
      s->pending = se;
      if (!sync) sync = s;
      return s;
    };
    node->config.SetDefault(state::CFG_NODE_ID, std::string(62, '0') + "4b");
    node->config.SetDefault(state::CFG_NET_PUBLIC_KEY, "0102");
    node->config.SetDefault(state::CFG_NET_PRIVATE_KEY, "0304");
    EXPECT_FALSE(node->StartNode(bus.NewEndpoint(), space->Factory(), true, false));
    node->impl.InitShards(1, 1, nullptr);
    node->worldInfo->SetRound(30);
    // Round 30 began now (a node that syncs has its round clock before it is ready).
    node->impl.WorldCtx().roundStartTime = node->impl.GetNetworkTime();
    node->impl.SetLocalShard(0);
    node->localLedger->SetShard(0);
  }
  ~propNodeFixture() { (void)node->EndNode(); }

  ledger::Ledger& l() { return *node->localLedger; }
  impNodeContexts& ctx() { return node->impl.Contexts(); }

  void open(const Address& addr, int64_t balance, bool held) {
    const TxPtr tx = passtest::OpenTx(addr, U, owner, vk, balance);
    passtest::AppendOpen(l(), addr, tx);
    if (held) {
      EXPECT_FALSE(node->holdTxChain->AddAccount(addr, 5));
      EXPECT_FALSE(node->holdTxChain->InsertAccountTx(addr, tx));
    }
  }
  void host() {
    ledger::testing::AddValidatedRS(l(), 20, 19);
    open(U, 1000000, true);
    open(R, 5000, false);
    ASSERT_FALSE(node->SetHostAccount(U, vk.sk, vk.pk));
  }
  // `from` sends `to` that much in round 19, confirmed in round 20
  // (passtest::ConfirmedTransfer).
  TxPtr transfer(const Address& from, const Address& to, int64_t amount) {
    return passtest::ConfirmedTransfer(l(), owner, vk, from, to, amount);
  }
  void ready() {
    ASSERT_TRUE(sync);
    sync->SetSyncElements(state::SYNC_ALL_ELEMENTS);
    sync->complete();
    ASSERT_TRUE(node->IsNodeStateReady());
  }
  // A node ready after its sync whose host takes two transfers to its held
  // account pass.X in a pass of one entry a slice, begun: its first slice
  // made X's first follow.
  passtest::LeftActivationPass pass;
  void passLeftOfTwo() {
    ASSERT_NO_FATAL_FAILURE(pass.Open(*node));
    ASSERT_NO_FATAL_FAILURE(ready());
    ASSERT_NO_FATAL_FAILURE(pass.Leave(*node, 2));
  }
};

TEST(NodeContextsTest, StartMakesTheContextsAndSetsTheHooks) {
  propNodeFixture f;
  impNodeContexts& c = f.ctx();
  EXPECT_TRUE(c.ProposalReady());
  EXPECT_TRUE(c.SubscriptionsReady());
  ASSERT_TRUE(f.node->vmm);
  EXPECT_EQ(f.node->vmm, c.Vmm());
  EXPECT_TRUE(c.ShardTx()) << "the conflict resolver's inter-shard part";
  // The contexts' messages are registered on the node's facade.
  const std::pair<network::MsgType, const char*> ids[] = {
      {451, "451"}, {452, "452"}, {453, "453"}, {550, "550"}, {552, "552"}, {500, "500"}, {505, "505"}, {512, "512"}};
  for (const auto& [id, numeric] : ids) EXPECT_NE(network::MsgTypeString(id), numeric) << id;
  // Every id bound to a name has the name of the one id list.
  for (const network::MsgIdRow& r : network::kMsgIds) {
    const std::string name = network::MsgTypeString(r.id);
    if (name != std::to_string(r.id)) {
      EXPECT_EQ(name, r.name) << r.id;
    }
  }
}

TEST(NodeContextsTest, ProposalSlotsAnswerFromTheNode) {
  propNodeFixture f;
  txprocess::nodeview::INodeT& t = f.ctx().PropView();
  Node& n = *f.node;
  struct row {
    const char* name;
    std::function<bool()> holds;
  };
  auto table = [&](const char* when, const std::vector<row>& rows) {
    for (const row& r : rows) EXPECT_TRUE(r.holds()) << when << ": " << r.name;
  };
  const std::vector<row> always = {
      {"GetCurRound", [&] { return t.GetCurRound() == 30 && t.GetRound() == 30; }},
      {"GetLocalShard", [&] { return t.GetLocalShard() == 0; }},
      {"GetNetworkShard", [&] { return t.GetNetworkShard() == n.GetNetworkShard(); }},
      {"GetNetFacade", [&] { return t.GetNetFacade() == &n.net; }},
      {"GetLocalLedger", [&] { return t.GetLocalLedger() == n.localLedger; }},
      {"GetDirectory", [&] { return t.GetDirectory() == &n.localLedger->GetDirectory(); }},
      {"GetWorldInfo", [&] { return t.GetWorldInfo() == n.worldInfo.get(); }},
      {"GetWorldGlobalInfo", [&] { return t.GetWorldGlobalInfo() == &n.worldInfo->GetGlobalInfo(); }},
      {"GetHoldTxChain", [&] { return t.GetHoldTxChain() == n.holdTxChain.get(); }},
      {"GetEventProc", [&] { return t.GetEventProc() == n.impl.GetEventProc(); }},
      {"IsInSync", [&] { return t.IsInSync() == n.IsInSync(); }},
  };
  table("before a host", always);
  table("before a host",
        {
            {"GetHost is blank", [&] { return t.GetHost() == Address{}; }},
            {"no secret key", [&] { return t.GetHostValidateSecretKey() == nullptr; }},
            {"no held accounts", [&] { return t.GetHoldAccountList().empty(); }},
            {"blocked without a host", [&] { return util::cerrors::ErrCode(t.IsNodeBlockedSendTx()) == 44; }},
            {"key not normal", [&] { return !t.IsHostValidateKeyNormal(); }},
        });

  f.host();
  f.ready();
  table("with a host", always);
  table("with a host",
        {
            {"GetHost", [&] { return t.GetHost() == f.U; }},
            {"GetHostValidatePublicKey", [&] { return t.GetHostValidatePublicKey() == f.vk.pk; }},
            {"secret key", [&] { return t.GetHostValidateSecretKey() && *t.GetHostValidateSecretKey() == f.vk.sk; }},
            {"held U", [&] { return t.IsHoldingAccount(f.U).first && !t.IsHoldingAccount(f.R).first; }},
            {"GetHoldAccountList", [&] { return t.GetHoldAccountList() == std::vector<Address>{f.U}; }},
            {"may send", [&] { return !t.IsNodeBlockedSendTx(); }},
            {"key normal", [&] { return t.IsHostValidateKeyNormal(); }},
        });

  // Time-out proofs live in the conflict resolver.
  ledger::recvinfo::TxTimeoutProof proof;
  auto lead = std::make_shared<types::TxTransferCoin>();
  lead->Type = types::TX_TRANSFER_COIN;
  lead->Height = 7;
  proof.RecvInfo = std::make_shared<ledger::recvinfo::txRecvInfo>();
  proof.RecvInfo->Sender = f.R;
  proof.RecvInfo->TxiLead = std::make_shared<ledger::recvinfo::TxiState>(lead, 0);
  f.ctx().AddTxTimeoutProofs(f.R, {proof});
  EXPECT_TRUE(t.GetTxTimeoutProof(f.R, 7));
  EXPECT_EQ(f.ctx().GetTxTimeoutProofs(f.R).size(), 1u);
  t.DelTxTimeoutProof(f.R, 7);
  EXPECT_FALSE(t.GetTxTimeoutProof(f.R, 7));
}

TEST(NodeContextsTest, SubscriptionAndVmSlotsAnswerFromTheNode) {
  propNodeFixture f;
  txprocess::nodeview::INodeS& s = f.ctx().SubsView();
  vmemgr::INode& v = f.ctx().VmmView();
  Node& n = *f.node;
  EXPECT_FALSE(s.GetHost());
  EXPECT_FALSE(v.GetHost());
  EXPECT_FALSE(v.GetHostValidatePublicKey()) << "no key before a host";
  EXPECT_FALSE(v.GetHostValidateSecretKey());
  EXPECT_EQ(s.GetJoinChannelContext(), n.impl.GetJoinChannelContext().get());
  EXPECT_EQ(s.GetLocalLedger(), n.localLedger);
  EXPECT_EQ(s.GetWorldInfo(), n.worldInfo.get());
  EXPECT_EQ(s.GetNetFacade(), &n.net);
  EXPECT_EQ(s.GetRound(), 30);
  EXPECT_EQ(v.GetCurRound(), 30);
  EXPECT_FALSE(s.IsNodeStateReady());
  ASSERT_TRUE(v.GetLocalLedger());
  EXPECT_EQ(v.GetLocalLedger()->GetShard(), 0);
  ASSERT_TRUE(v.GetWorldInfo());
  EXPECT_EQ(v.GetWorldInfo()->GetShardCount(), 1);
  // Round 31 starts 120 s after round 30.
  EXPECT_EQ(v.GetUTCFromRound(31) - v.GetUTCFromRound(30), 120'000'000'000LL);

  f.host();
  f.ready();
  EXPECT_TRUE(s.IsNodeStateReady());
  ASSERT_TRUE(s.GetHost());
  EXPECT_EQ(*s.GetHost(), f.U);
  ASSERT_TRUE(v.GetHostValidatePublicKey());
  EXPECT_EQ(*v.GetHostValidatePublicKey(), f.vk.pk);
  ASSERT_TRUE(v.GetHostValidateSecretKey());
  EXPECT_EQ(*v.GetHostValidateSecretKey(), f.vk.sk);
  EXPECT_TRUE(v.GetLocalLedger()->HasAccount(f.U));

  // A swapped-in ledger is what the manager sees next.
  auto other = std::make_shared<ledger::Ledger>();
  other->Init(n.worldInfo.get(), n.holdTxChain.get());
  other->SetShard(0);
  std::shared_ptr<ledger::Ledger> before = n.localLedger;
  n.localLedger = other;
  EXPECT_FALSE(v.GetLocalLedger()->HasAccount(f.U));
  n.localLedger = before;
  EXPECT_TRUE(v.GetLocalLedger()->HasAccount(f.U));
}

TEST(NodeContextsTest, ResolverAndWorldSlotsReachTheContexts) {
  propNodeFixture f;
  txprocess::nodeview::INode& p = f.node->impl.TxView();
  worldproc::INodeW& w = f.node->impl.WorldView();
  // A pushed transaction of an account is recorded for its subscribers.
  auto tx = std::make_shared<types::TxTransferCoin>();
  tx->Type = types::TX_TRANSFER_COIN;
  tx->Height = 6;
  p.RegisterAccountChangedEventPush(f.U, tx);
  const txprocess::subscribe::accountChangedEvent* ev = f.ctx().Subscriptions().ChangedAccounts().find(f.U);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->height, 6);
  EXPECT_FALSE(p.HasConfirmingIncentiveInfo());
  // Without a committee channel nothing is sent, and that is no error.
  struct emptyPayload final : network::IMarshal {
    Error Marshal(types::Writer&) const override { return {}; }
  } payload;
  EXPECT_FALSE(p.BroadcastToRSCommitteeChannel(403, &payload));
  // A node outside the integrity channel: not violated.
  auto [violated, err] = w.IsReliableNodeAndWorldNetworkIntegrityViolated(30);
  EXPECT_FALSE(violated);
  (void)err;
}

// A round's activation pass left between its slices waits while the node
// syncs and goes on once the sync is done, at the node's next slice.
TEST(NodeContextsTest, AnActivationPassLeftWaitsWhileTheNodeSyncs) {
  propNodeFixture f;
  ASSERT_NO_FATAL_FAILURE(f.passLeftOfTwo());
  const Address X = f.pass.X;
  f.sync->SetSyncElements(state::SYNC_ALL_ELEMENTS);
  EXPECT_FALSE(f.node->ProcessLeftWork()) << "nothing goes on while the node syncs";
  EXPECT_FALSE(f.l().GetAccountTx(X, 2).ok());
  f.sync->complete();
  EXPECT_FALSE(f.node->ProcessLeftWork()) << "the last entry, once the sync is done";
  Result<TxPtr> second = f.l().GetAccountTx(X, 2);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)->Type, types::TX_ACTIVATE_COIN);
  EXPECT_FALSE(f.ctx().TxContext().ActivationPassLeft());
}

// A round's activation pass left between its slices goes on at the node's
// next tick, as in a loop that serves nothing between ticks: it needs no
// later confirmation to end.
TEST(NodeContextsTest, AnActivationPassLeftGoesOnAtTheNodesNextTick) {
  propNodeFixture f;
  ASSERT_NO_FATAL_FAILURE(f.passLeftOfTwo());
  const Address X = f.pass.X;
  const RoundNum confirmed = f.l().GetLatestValidatedRound();
  EXPECT_FALSE(f.node->ProcessNode());
  Result<TxPtr> second = f.l().GetAccountTx(X, 2);
  ASSERT_TRUE(second.ok()) << "the pass's last entry, at the tick";
  EXPECT_EQ((*second)->Type, types::TX_ACTIVATE_COIN);
  EXPECT_FALSE(f.ctx().TxContext().ActivationPassLeft());
  EXPECT_EQ(f.l().GetLatestValidatedRound(), confirmed) << "no later confirmation took it up";
}

TEST(NodeContextsTest, TheActivationGateLetsOnlyTheHoldersTransfersThrough) {
  struct row {
    const char* name;
    bool hostSet;
    Address receiverHost;  // the receiver's representative
    bool activated;
  };
  const Address other = ledger::testing::Addr(9);
  const row rows[] = {
      {"no host: the key is not known", false, ledger::testing::Addr(3), false},
      {"the receiver has another holder", true, other, false},
      {"the host holds the receiver", true, ledger::testing::Addr(3), true},
  };
  for (const row& r : rows) {
    propNodeFixture f;
    const Address X = ledger::testing::Addr(5);
    if (r.hostSet) {
      f.host();
    } else {
      ledger::testing::AddValidatedRS(f.l(), 20, 19);
      f.open(f.U, 1000000, false);
      f.open(f.R, 5000, false);
    }
    const TxPtr openX = passtest::OpenTx(X, r.receiverHost, f.owner, f.vk, 100000);
    passtest::AppendOpen(f.l(), X, openX);
    f.ready();
    // R sent X 200 in round 19, confirmed in round 20.
    const TxPtr lead = f.transfer(f.R, X, 200);
    ASSERT_TRUE(lead) << r.name;

    Error act = f.node->impl.ActivateTransferTx(X, f.R, lead, nullptr);
    EXPECT_FALSE(act) << r.name << ": " << act.text();
    Result<TxPtr> follow = f.l().GetAccountTx(X, 1);
    EXPECT_EQ(follow.ok(), r.activated) << r.name;
    if (follow.ok()) {
      EXPECT_EQ((*follow)->Type, types::TX_ACTIVATE_COIN) << r.name;
    }
  }
}

TEST(NodeContextsTest, AFreshNodeIsNoMemberOfTheContractRunnersChannel) {
  // The channel's ticket is a fixed-size record: a node without a ticket
  // must not count as a member, nor tell the facade so.
  propNodeFixture f;
  EXPECT_FALSE(f.node->impl.IsVmmChannelMember());
  bool member = true;
  f.node->net.GetPrecheckInfo([&](network::PrecheckInfo& p) { member = p.VmmMember; });
  EXPECT_FALSE(member);
}

TEST(NodeContextsTest, CancellationsLowerTheRewindHeight) {
  struct row {
    const char* name;
    std::vector<TxHeight> heights;
    TxHeight want;
  };
  const row rows[] = {
      {"7 then 5", {7, 5}, 5},
      {"5 then 7", {5, 7}, 5},
      {"one at 0", {0}, 0},
  };
  for (const row& r : rows) {
    propNodeFixture f;
    std::map<Address, std::vector<TxPtr>> canceled;
    for (TxHeight h : r.heights) {
      auto tx = std::make_shared<types::TxTransferCoin>();
      tx->Type = types::TX_TRANSFER_COIN;
      tx->Height = h;
      canceled[f.R].push_back(tx);
    }
    f.ctx().OnTxsCanceled(canceled);
    const txprocess::subscribe::accountChangedEvent* ev = f.ctx().Subscriptions().ChangedAccounts().find(f.R);
    ASSERT_TRUE(ev) << r.name;
    EXPECT_EQ(ev->rewind, r.want) << r.name;
    // The manager's cancellations reach the same record.
    auto later = std::make_shared<types::TxTransferCoin>();
    later->Type = types::TX_TRANSFER_COIN;
    later->Height = r.want + 3;
    f.ctx().VmmView().OnTxCanceled(f.R, later);
    EXPECT_EQ(f.ctx().Subscriptions().ChangedAccounts().find(f.R)->rewind, r.want) << r.name;
  }
}

// The local shard context and the node's sync report cancellations and
// pushes into the subscription change registry.
TEST(NodeContextsTest, LocalAndSyncEventsReachTheChangeRegistry) {
  propNodeFixture f;
  auto mkTx = [](TxHeight h) {
    auto tx = std::make_shared<types::TxTransferCoin>();
    tx->Type = types::TX_TRANSFER_COIN;
    tx->Height = h;
    return tx;
  };
  f.node->impl.LocalView().OnTxCanceled(f.R, mkTx(8));
  const txprocess::subscribe::accountChangedEvent* ev = f.ctx().Subscriptions().ChangedAccounts().find(f.R);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->rewind, 8);
  f.node->impl.SyncPart().LowerChangedAccountRewind(f.R, 6);
  EXPECT_EQ(f.ctx().Subscriptions().ChangedAccounts().find(f.R)->rewind, 6);
  f.node->impl.SyncPart().LowerChangedAccountRewind(f.R, 9);
  EXPECT_EQ(f.ctx().Subscriptions().ChangedAccounts().find(f.R)->rewind, 6);
  f.node->impl.SyncPart().RegisterPush(f.R, mkTx(11));
  EXPECT_EQ(f.ctx().Subscriptions().ChangedAccounts().find(f.R)->height, 11);
  // A missing transaction is ignored.
  f.node->impl.SyncPart().RegisterPush(f.R, nullptr);
  EXPECT_EQ(f.ctx().Subscriptions().ChangedAccounts().find(f.R)->height, 11);
}

TEST(NodeContextsTest, TheTickChainReportsSyncCancellationsToSubscribers) {
  propNodeFixture f;
  auto tx = std::make_shared<types::TxTransferCoin>();
  tx->Type = types::TX_TRANSFER_COIN;
  tx->Height = 4;
  f.l().canceledSyncTxs[f.R].push_back(tx);
  f.bus.Advance(1'000'000'000);
  EXPECT_FALSE(f.node->ProcessNode());
  EXPECT_TRUE(f.l().canceledSyncTxs.empty());
  const txprocess::subscribe::accountChangedEvent* ev = f.ctx().Subscriptions().ChangedAccounts().find(f.R);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->rewind, 4);
}

TEST(NodeContextsTest, IntegrityTestsWithoutAChannelContextAnswerFalse) {
  propNodeFixture f;
  f.node->impl.WorldCtx().integrityChContext.reset();
  auto [world, werr] = f.ctx().IsReliableNodeAndWorldNetworkIntegrityViolated(30);
  EXPECT_FALSE(world);
  EXPECT_FALSE(werr);
  auto [shard, serr] = f.ctx().IsReliableNodeAndLocalShardNetworkIntegrityViolated(30);
  EXPECT_FALSE(shard);
  EXPECT_FALSE(serr);
}

TEST(NodeContextsTest, APendingContractProofIsClearedOnANodeWithoutVmWork) {
  propNodeFixture f;
  vmemgr::VmEngineManager& m = *f.node->vmm;
  ASSERT_FALSE(m.HasVmEngine());
  // A block proof of a round the world has long validated for shard 0.
  auto e = std::make_shared<vmemgr::pendingVmeBlockProofEntity>();
  e->shard = 0;
  e->proof = std::make_shared<ledger::store::TxListWithShardProof>();
  e->proof->CheckRound = 0;
  m.PendingProofs().vmeBlock.Add(0, e);
  ASSERT_TRUE(m.PendingProofs().vmeBlock.Pending(0));
  f.ctx().ProcessPendingContractTasks();
  const auto* left = m.PendingProofs().vmeBlock.Pending(0);
  EXPECT_TRUE(!left || left->empty());
}

TEST(NodeContextsTest, OnlyContractCreationsAndCallsJoinTheUnconfirmedList) {
  struct row {
    types::TxType type;
    bool joins;
  };
  const row rows[] = {
      {types::TX_TRANSFER_COIN, false},     {types::TX_OPEN_ACCOUNT, false},
      {types::TX_CREATE_CONTRACT, true},    {types::TX_CREATE_CONTRACT_FEE, true},
      {types::TX_CALL_CONTRACT, true},      {types::TX_CALL_CONTRACT_FEE, true},
  };
  for (const row& r : rows) {
    propNodeFixture f;
    auto tx = std::make_shared<types::TxTransferCoin>();
    tx->Type = r.type;
    tx->Height = 1;
    f.node->impl.TxView().RegisterUnconfirmedContractTx(f.U, tx);
    EXPECT_EQ(f.node->vmm->UnconfirmedContractTxCount(f.U), r.joins ? 1u : 0u) << types::TxTypeString(r.type);
  }
}

TEST(NodeContextsTest, ATransferProposedOnTheHoldingNodeReachesTheShard) {
  propNodeFixture f;
  f.host();
  f.ready();
  txprocess::context::ProcessTxContext& tc = f.ctx().TxContext();
  struct call {
    std::optional<types::Digest> hash;
    TxPtr tx;
    Error err;
  };
  std::vector<call> calls;
  auto cb = [&](const types::Digest* h, const TxPtr& tx, Error err) {
    calls.push_back({h ? std::optional<types::Digest>(*h) : std::nullopt, tx, err});
    return Error{};
  };
  Error first = tc.ProposeTxTransferCoin(f.U, f.R, Cu(300), false, nullptr, 0, cb);
  ASSERT_FALSE(first) << first.text();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_FALSE(calls[0].err) << calls[0].err.text();
  ASSERT_TRUE(calls[0].hash && calls[0].tx);
  const TxHeight height = calls[0].tx->Height;
  EXPECT_FALSE(f.l().GetAccountTx(f.U, height).ok()) << "the first pass proposes nothing";

  const types::FlexSignature sig = *f.owner.sk.Sign(*calls[0].hash);
  ASSERT_FALSE(tc.ProposeTxTransferCoin(f.U, f.R, Cu(300), false, &sig, height, cb));
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_FALSE(calls[1].err) << calls[1].err.text();
  // The conflict resolver took it: pushed into the local ledger and kept
  // among the node's sent transactions awaiting confirmation.
  Result<TxPtr> pushed = f.l().GetAccountTx(f.U, height);
  ASSERT_TRUE(pushed.ok()) << pushed.error().text();
  EXPECT_EQ((*pushed)->Type, types::TX_TRANSFER_COIN);
  EXPECT_TRUE(f.l().GetMontList().GetMontInfo(f.U, height));
}

TEST(NodeContextsTest, UserMessagesGoToTheSubscriptionContext) {
  propNodeFixture f;
  struct row {
    const char* name;
    size_t size;
    std::string want;
  };
  const row rows[] = {
      {"short", 3, ""},
      {"longest", types::MaxSubscribeMsgSize, ""},
      {"one byte too long", types::MaxSubscribeMsgSize + 1, "subscribe message too long"},
  };
  for (const row& r : rows) {
    Error err = f.node->NotifySubscribeMsg(f.R, types::Bytes(r.size, 7));
    EXPECT_EQ(err ? err.text() : std::string(), r.want) << r.name;
  }
  EXPECT_EQ(f.node->GetAvrageTxTransferTime().ns, 0) << "no measurement yet";
}

TEST(NodeContextsTest, ATransferProposedOnOneNodeReachesTheOtherLedgersOfTheShard) {
  fourtest::FourNodeBus b;
  const types::FlexKeyPair owner = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
  std::vector<types::VKeyPair> vks;
  std::vector<Address> hosts;
  std::vector<TxPtr> opens;
  for (int i = 0; i < 4; ++i) {
    vks.push_back(*types::GenerateValidationKey(nullptr));
    hosts.push_back(ledger::testing::Addr(static_cast<uint8_t>(10 + i)));
    opens.push_back(passtest::OpenTx(hosts[i], hosts[i], owner, vks[i], 1000000));
  }
  const Address R = ledger::testing::Addr(4);
  const TxPtr openR = passtest::OpenTx(R, hosts[0], owner, vks[0], 5000);
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_FALSE(b.Start(i));
    Node& n = b.NodeAt(i);
    n.impl.InitShards(1, 1, nullptr);
    n.worldInfo->SetRound(30);
    n.impl.SetLocalShard(0);
    n.localLedger->SetShard(0);
    ledger::testing::AddValidatedRS(*n.localLedger, 20, 19);
    for (int k = 0; k < 4; ++k) passtest::AppendOpen(*n.localLedger, hosts[k], opens[k]);
    passtest::AppendOpen(*n.localLedger, R, openR);
    ASSERT_FALSE(n.holdTxChain->AddAccount(hosts[i], 5));
    ASSERT_FALSE(n.holdTxChain->InsertAccountTx(hosts[i], opens[i]));
    ASSERT_FALSE(n.SetHostAccount(hosts[i], vks[i].sk, vks[i].pk));
  }
  // Past the first full sync of each node (5 s after its start), which
  // the test completes.
  b.RunFor(6, nullptr);
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(b.At(i).sync);
    b.At(i).CompleteSync();
  }
  b.Tick();
  for (size_t i = 0; i < 4; ++i)
    ASSERT_TRUE(b.NodeAt(i).IsNodeStateReady()) << i << " in state " << int(b.NodeAt(i).impl.State().GetNodeState());

  const Address U = hosts[0];
  txprocess::context::ProcessTxContext& tc = b.NodeAt(0).impl.Contexts().TxContext();
  std::optional<types::Digest> hash;
  TxPtr built;
  auto cb = [&](const types::Digest* h, const TxPtr& tx, Error err) {
    EXPECT_FALSE(err) << err.text();
    if (h) hash = *h;
    built = tx;
    return Error{};
  };
  ASSERT_FALSE(tc.ProposeTxTransferCoin(U, R, Cu(300), false, nullptr, 0, cb));
  ASSERT_TRUE(hash && built);
  const TxHeight height = built->Height;
  const types::FlexSignature sig = *owner.sk.Sign(*hash);
  ASSERT_FALSE(tc.ProposeTxTransferCoin(U, R, Cu(300), false, &sig, height, cb));
  ASSERT_TRUE(b.NodeAt(0).localLedger->GetAccountTx(U, height).ok());

  auto everywhere = [&] {
    for (size_t i = 0; i < 4; ++i)
      if (!b.NodeAt(i).localLedger->GetAccountTx(U, height).ok()) return false;
    return true;
  };
  ASSERT_TRUE(b.RunFor(10, everywhere)) << "the proposal reached every node of the shard";
  for (size_t i = 1; i < 4; ++i) {
    Result<TxPtr> got = b.NodeAt(i).localLedger->GetAccountTx(U, height);
    ASSERT_TRUE(got.ok());
    Result<types::Digest> want = types::CalculateLinkHash(built.get());
    Result<types::Digest> have = types::CalculateLinkHash(got->get());
    ASSERT_TRUE(want.ok() && have.ok());
    EXPECT_EQ(*have, *want) << "node " << i << " holds the same transaction";
  }

  // The next round state, made from node 0's figures and signed by the four
  // hosts, is written and confirmed on every node: the transfer is in every
  // ledger at the same account hash.
  const RoundNum next = 31;
  for (size_t i = 0; i < 4; ++i) b.NodeAt(i).worldInfo->SetRound(next);
  ledger::roundstate::RoundStatePtr prev = b.NodeAt(0).impl.LocalView().GetLatestRoundState();
  ASSERT_TRUE(prev);
  const localproc::consensus::rsRoundView view = b.NodeAt(0).impl.LocalView().GetRoundView(
      next, prev->GetRound(), prev->Core.TotalAddedTxCount, prev->Core.TotalShardSupply);
  ASSERT_TRUE(view.hasSnapshot);
  ledger::roundstate::RoundState rs;
  rs.Core.NextRound = next;
  rs.Core.PrevNextRound = prev->GetRound();
  rs.Core.PrevLink = prev->CalculateLinkHash();
  rs.Core.AcctHash = view.acctHash;
  rs.Core.TotalAddedTxCount = view.totalAddedTxCount;
  rs.Core.TotalShardSupply = view.totalShardSupply;
  rs.Core.RecvHash = view.recvHash;
  rs.Core.ExpressTxRefHash = view.expressTxRefHash;
  rs.Core.DirHash = view.dirHash;
  rs.Core.VmPreviewHash = view.vmPreviewHash.ok() ? *view.vmPreviewHash : types::Digest{};
  rs.Core.PruneRound = view.pruneRound;
  types::Bytes info;
  ledger::roundstate::SerializeRSInfo(info, rs.Proposer, rs.Core);
  for (size_t i = 0; i < 4; ++i) {
    ledger::roundstate::VoteInfo vote;
    vote.Voter = hosts[i];
    vote.Weight = 70;
    vote.Sign = *types::SignByValidationKey(&vks[i].sk, info);
    rs.Validators.push_back(vote);
  }
  std::sort(
      rs.Validators.begin(), rs.Validators.end(),
      [](const ledger::roundstate::VoteInfo& x, const ledger::roundstate::VoteInfo& y) { return x.Voter < y.Voter; });
  std::optional<types::Digest> link;
  for (size_t i = 0; i < 4; ++i) {
    Node& n = b.NodeAt(i);
    Error werr = n.impl.WorldView().WriteRoundState(rs, {}, {});
    ASSERT_FALSE(werr) << "node " << i << ": " << werr.text();
    ledger::roundstate::RoundStatePtr got = n.impl.LocalView().GetLatestRoundState();
    ASSERT_TRUE(got) << "node " << i;
    EXPECT_EQ(got->GetRound(), next) << "node " << i;
    if (!link) link = got->CalculateLinkHash();
    EXPECT_EQ(got->CalculateLinkHash(), *link) << "node " << i;
  }
  b.RunFor(2, nullptr);
  for (size_t i = 0; i < 4; ++i) {
    ledger::Ledger& l = *b.NodeAt(i).localLedger;
    EXPECT_EQ(l.GetLatestValidatedRound(), next) << "node " << i << " confirmed the round";
    EXPECT_TRUE(l.GetAccountTx(U, height).ok()) << "node " << i;
  }
}

}  // namespace
}  // namespace qc::node
