// The recovery after a critical error on a node started over the facade bus
// with LevelDB folders, a failed recovery, the host's move to its new shard
// after a split, and the data trade's receipt.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/world/worldinfo.h"
#include "network/membus.h"
#include "node/faultstore_test.h"
#include "node/impnode_local.h"
#include "node/impnode_world.h"
#include "node/localproc/localproc.h"
#include "node/localproc/dir/localprocnotice.h"
#include "node/localproc/transshard/transshardproc.h"
#include "node/node.h"
#include "node/state/nodeflags.h"
#include "node/state/nodeledgers.h"
#include "node/vmemgr/vmemgr.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "vmengine/vmengine.h"
#include "util/testsupport/testsupport.h"

namespace qc::node {
namespace {

// The tests run on two fixtures: recoverNode starts a whole node on an in-memory bus over LevelDB
// folders, while moveFixture ties a Node that is not started to the parts of a LedgerEnv. Both put
// recoverSync in the place of a real sync, so nothing is downloaded: a test reads what was asked
// for as a bit mask in pending and ends the sync with complete(). On a started node a test first
// advances the bus clock and then calls ProcessNode to run a tick.
constexpr int64_t RECOVER_TEST_SECOND = 1'000'000'000;

// A sync that keeps what it is asked for until the test completes it.
struct recoverSync final : state::INodeSyncContext {
  // Not owned, and null until a fixture sets it; the sync then keeps its elements without
  // reporting to a node state.
  Node* node = nullptr;
  SyncElements pending;
  int goalsForgotten = 0;
  std::shared_ptr<ledger::Ledger> ledgerRef;
  void SetSyncElements(SyncElements se) override {
    pending.Set(se);
    // Reports the sync as not complete; complete() sends the matching true.
    if (node) node->impl.State().setSyncCompleted(this, false);
  }
  SyncElements GetRemainingSyncElements() override { return pending; }
  SyncElements GetRunningSyncElement() override { return {}; }
  void ProcessPendingSyncElements() override {}
  void ClearRunningSyncElement() override {}
  void Abort() override {}
  void SetGoalRS(const ledger::roundstate::RoundState& rs, bool polka) override {
    // Counts just the call that drops a goal, an empty round state without a polka, which is what
    // DoHostChangeShard passes. A real goal, with a nonzero NextRound, leaves the count alone.
    if (rs.Core.NextRound == 0 && !polka) ++goalsForgotten;
  }
  void EnqueueSyncErrors(uint32_t) override {}
  void UpdateTcpDownloadServerIP() override {}
  std::shared_ptr<ledger::Ledger> GetLedger() override { return ledgerRef; }
  void SetLedger(const std::shared_ptr<ledger::Ledger>& l) override { ledgerRef = l; }
  void complete() {
    // Cleared before the report, so that a callee asking GetRemainingSyncElements finds nothing
    // left.
    pending = SyncElements{};
    if (node) node->impl.State().setSyncCompleted(this, true);
  }
};

// Points the process-wide database folder flag at a temporary folder for this object's lifetime.
// The old value is read by a member initializer, before the constructor's body overwrites the
// flag, and the destructor's body puts it back before tmp is destroyed.
struct recoverFolder {
  util::testsupport::TempFolder tmp{"noderecover"};
  std::string path = tmp.str();
  std::string before = state::NodeFlags().dbLocation->Get();
  recoverFolder() { state::NodeFlags().dbLocation->Store(path); }
  ~recoverFolder() { state::NodeFlags().dbLocation->Store(before); }
};

Address recoverAddr(uint8_t b) {
  Address a{};
  a[0] = b;
  return a;
}

// A node started on the bus with LevelDB under a temporary folder, a host,
// shard 0, and a scripted sync; the newest sync context made is `sync`.
struct recoverNode {
  // Declared ahead of node, so it is destroyed after it: the node's tables lie in this folder.
  recoverFolder dir;
  network::MemBus bus{230'000'000'000'000'000};
  std::unique_ptr<Node> node = std::make_unique<Node>();
  std::shared_ptr<recoverSync> sync;
  storetest::StoreFaults faults;  // the tables' opens fail while faults.open is set
  const Address host = recoverAddr(0x21);
  recoverNode() {
    node->Tag = 3;
    // Set before StartNode, so the context made during the start is already a scripted one. The
    // lambda keeps this object's address, so a recoverNode must stay where it was built.
    node->makeSyncContext = [this](const std::shared_ptr<ledger::Ledger>& l, SyncElements se, bool) {
      auto s = std::make_shared<recoverSync>();
      s->node = node.get();
      s->ledgerRef = l;
      s->pending = se;
      sync = s;
      return s;
    };
    // 62 zeros and "7b" give an id of 64 hex digits, or 32 bytes.
    node->config.SetDefault(state::CFG_NODE_ID, std::string(62, '0') + "7b");
    node->config.SetDefault(state::CFG_NET_PUBLIC_KEY, "0102");
    node->config.SetDefault(state::CFG_NET_PRIVATE_KEY, "0304");
    // An Error converts to true when it holds a failure, so EXPECT_FALSE asks for success. The
    // factory keeps a pointer to faults, which lets a test start the node normally and make later
    // opens fail.
    EXPECT_FALSE(node->StartNode(bus.NewEndpoint(),
                                 storetest::FaultFactory(util::storage::leveldbstorage::Factory(), &faults), true,
                                 false));
    // A first start leaves the local shard negative, so the tests' shard 0 has to be set by hand.
    node->impl.SetLocalShard(0);
    types::VPublicKey vpk{};
    vpk[0] = 2;
    vpk[1] = 0x44;
    EXPECT_FALSE(node->SetHostAccount(host, types::VSecretKey{}, vpk));
  }
  // Runs while the members still exist, so the node ends with its bus and folder in place.
  ~recoverNode() { (void)node->EndNode(); }
  std::string folder(const char* sub) const { return dir.path + sub; }
};

TEST(NodeRecover, TheLedgerAndWorldStartEmptyTheHeldChainStaysAndAFullSyncStarts) {
  recoverNode n;
  Node& node = *n.node;
  const Address acct = recoverAddr(0x33);
  ledger::testing::OpenTestAccount(*node.localLedger, acct, 5);
  ASSERT_FALSE(node.worldInfo->InitShards(2, 2, nullptr));
  // Puts the account and the second shard into the tables, so the recovery has stored data to get
  // rid of and not just objects in memory.
  node.FlushStorage();
  ASSERT_TRUE(node.localLedger->HasAccount(acct));
  {
    // A file that belongs to no table: clearing records would leave it there, and it goes only if
    // the folder itself is removed.
    std::ofstream stray(n.folder("/l/stray"));
    stray << "left by the broken ledger";
  }
  // Holding the old ledger keeps its address in use, so the later comparison of pointers cannot
  // match by chance.
  const std::shared_ptr<ledger::Ledger> before = node.localLedger;
  ledger::HoldTxChain* hold = node.holdTxChain.get();

  // Work queued for the old ledgers never runs; waiters end through expiry.
  bool syncCallbackRan = false;
  // The recovery drops the two queued callbacks without running them, whereas the shard round
  // state waiter is ended through its expiry callback, which must run exactly once.
  node.impl.AddSyncCompleteCallback("queued", [&] { syncCallbackRan = true; });
  node.impl.AddProposeWUnlockCallback("queued", [] {});
  int expired = 0;
  node.impl.RegisterOnReceiveShardRSCallback(1, 40, "w", [] {}, [&] { ++expired; });

  ASSERT_FALSE(node.RecoverFromCriticalError());

  EXPECT_NE(node.localLedger, before) << "a new ledger object";
  EXPECT_FALSE(node.localLedger->HasAccount(acct));
  EXPECT_FALSE(std::filesystem::exists(n.folder("/l/stray")));
  EXPECT_TRUE(std::filesystem::exists(n.folder(state::LOCAL_LEDGER_FOLDER)));
  EXPECT_EQ(node.worldInfo->GetShardInfoCount(), 1) << "the world view starts as a new one, not with two shards";
  // The recovery closes and removes the ledger's and the world's folders only; the held chain
  // stays the same object.
  EXPECT_EQ(node.holdTxChain.get(), hold);
  ASSERT_TRUE(node.GetHost());
  EXPECT_EQ(*node.GetHost(), n.host);
  EXPECT_EQ(node.GetLocalShard(), 0);
  EXPECT_EQ(node.localLedger->GetShard(), 0);
  // Whether the storage was writable is read from the old ledger before it is closed and handed to
  // the reset. A ledger reopened as read-only would fail here.
  EXPECT_TRUE(node.localLedger->IsStorageWritable());
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(node.impl.RoundWork().ProposeWUnlockCallbackCount(), 0u);
  EXPECT_EQ(node.impl.State().SyncCompleteCallbackCount(), 0u);
  EXPECT_FALSE(node.impl.State().GetPresync());
  ASSERT_TRUE(n.sync);
  // Pins the value of RECOVERY_SYNC_ELEMENTS: bits 0 to 14, 16 and 17 are set, bit 15 is not.
  EXPECT_EQ(n.sync->pending.v, 0x37FFFu);
  EXPECT_EQ(n.sync->ledgerRef, node.localLedger) << "the sync fills the new ledger";
  EXPECT_EQ(node.impl.State().GetNodeState(), state::NODE_STATE_IN_SYNC);

  // The node resumes: ticks run and the sync's completion makes it ready.
  for (int s = 0; s < 3; ++s) {
    n.bus.Advance(RECOVER_TEST_SECOND);
    EXPECT_FALSE(node.ProcessNode());
  }
  n.sync->complete();
  EXPECT_EQ(node.impl.State().GetNodeState(), state::NODE_STATE_SYNC_COMPLETE);
  // Checked after complete(), because a callback left in the queue would have run at that
  // completion.
  EXPECT_FALSE(syncCallbackRan);

  // What the new ledger writes reaches its folder.
  ledger::testing::OpenTestAccount(*node.localLedger, acct, 9);
  node.FlushStorage();
  EXPECT_TRUE(node.localLedger->HasAccount(acct));
}

TEST(NodeRecover, AFailedReopenStopsTheNodeAndIsReported) {
  recoverNode n;
  Node& node = *n.node;
  // Switched on after the start, so the first opens succeeded and the failure comes from reopening
  // the tables after their folders were removed.
  n.faults.open = true;
  const std::shared_ptr<recoverSync> syncBefore = n.sync;
  Error err = node.RecoverFromCriticalError();
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("disk refused"), std::string::npos) << err.text();
  EXPECT_EQ(node.impl.State().GetNodeState(), state::INACTIVE);
  EXPECT_TRUE(node.impl.Ops().Halted());
  EXPECT_FALSE(node.IsNodeStateReady());
  EXPECT_TRUE(node.IsNodeBlockedSendTx()) << "a stopped node sends nothing";
  // No sync over half-open tables, and ticks do no work.
  EXPECT_EQ(n.sync, syncBefore);
  const uint32_t pendingBefore = n.sync ? n.sync->pending.v : 0;
  // Six seconds go past the five after which a first start asks for its sync, so a tick that still
  // did its work would have time to show in the pending elements or the node state.
  for (int s = 0; s < 6; ++s) {
    n.bus.Advance(RECOVER_TEST_SECOND);
    EXPECT_FALSE(node.ProcessNode());
  }
  EXPECT_EQ(n.sync ? n.sync->pending.v : 0, pendingBefore);
  EXPECT_EQ(node.impl.State().GetNodeState(), state::INACTIVE);
}

// The host's move after a split, over a node of an in-memory ledger.
struct moveFixture {
  // Owns the ledger, the world and the held chain that node points to, and is declared first so
  // that it outlives node.
  ledger::testing::LedgerEnv env;
  Node node;
  std::shared_ptr<recoverSync> sync = std::make_shared<recoverSync>();
  std::vector<std::pair<Address, TxHeight>> canceled;
  const Address host = recoverAddr(0x41);
  moveFixture() {
    // A deleter that does nothing: env owns these objects, and the default deleter would destroy
    // them a second time.
    auto keep = [](auto*) {};
    node.holdTxChain = std::shared_ptr<ledger::HoldTxChain>(&env.hold, keep);
    node.worldInfo = std::shared_ptr<ledger::world::WorldInfo>(&env.world, keep);
    node.localLedger = std::shared_ptr<ledger::Ledger>(env.ledger.get(), keep);
    sync->node = &node;
    sync->ledgerRef = node.localLedger;
    node.impl.State().SetMainSync(sync);
    EXPECT_FALSE(node.impl.setHost(host, types::VSecretKey{}, types::VPublicKey{}));
    // When this hook is set, the rollback reports canceled transactions to it instead of to the
    // node's contexts.
    node.impl.Ops().onTxCanceled = [this](const Address& a, const TxPtr& tx) { canceled.push_back({a, tx->Height}); };
    ledger::testing::OpenTestAccount(*env.ledger, host, 5);
    // Validated round states 10, 20, 30 and 40, so the latest one shows whether a rollback took
    // place.
    for (RoundNum r : {10u, 20u, 30u, 40u}) ledger::testing::AddValidatedRS(*env.ledger, r, r - 10);
  }
  // Gives the host an AF_off event at the given round and stores the account, which sends
  // DoHostChangeShard into its rollback branch. A failed ASSERT here leaves only this function,
  // not the test that called it.
  void hostOff(RoundNum at) {
    ledger::account::AccountPtr a = env.ledger->accounts.getRawAccount(host).first;
    ASSERT_TRUE(a);
    a->aliveFlags.SetAtPos(ledger::account::AF_off, at, false);
    ASSERT_FALSE(env.ledger->accounts.updateAccount(a, at));
  }
};

TEST(NodeHostChangeShard, WhatIsScheduledDependsOnTheHostsAliveFlagAndTheRound) {
  struct row {
    const char* name;
    bool hostOff;
    bool splitKnown;
    RoundNum round;
    RoundNum dirSplitRound;
    uint32_t wantSync;
    bool wantRollback;
  };
  // Row one: 25 < 30, so the directory is trimmed after round 25 and its element, 0x40, is asked
  // for. Row two: 30 < 30 is false, so nothing is. For a host that is off the directory's split
  // round is not looked at, and 0x7FF, the local shard's elements, is asked for with or without a
  // rollback.
  const row rows[] = {
      {"alive, before the directory's split round", false, true, 25, 30, 0x40, false},
      {"alive, at the directory's split round", false, true, 30, 30, 0, false},
      {"off, split round known", true, true, 25, 30, 0x7FF, true},
      {"off, split round unknown", true, false, 25, 30, 0x7FF, false},
  };
  for (const row& r : rows) {
    // Built anew for each row, because a move changes the shard, the ledger and the sync.
    moveFixture f;
    if (r.hostOff) f.hostOff(35);
    if (r.splitKnown) {
      // Gives the world 20 as the split round, so the rollback removes round states 30 and 40.
      // Without this call the world knows no split round for shard 1, and the ledger must keep
      // round 40 rather than be rolled back to 0.
      const std::vector<ledger::store::ShardBaseInfo> base{{20, 0}};
      ASSERT_FALSE(f.env.world.InitShards(2, 2, &base));
    }
    f.env.ledger->directory.splitRound = r.dirSplitRound;
    // Emptied just before the move, so the mask checked below holds only what the move asked for.
    f.sync->pending = SyncElements{};
    f.env.world.SetRound(45);
    f.node.impl.WorldView().DoHostChangeShard(1, r.round);
    EXPECT_EQ(f.node.GetLocalShard(), 1) << r.name;
    EXPECT_EQ(f.env.ledger->GetShard(), 1) << r.name;
    EXPECT_EQ(f.sync->pending.v, r.wantSync) << r.name;
    // The goal is dropped before the alive flag is looked at, hence once in every row.
    EXPECT_EQ(f.sync->goalsForgotten, 1) << r.name;
    const RoundNum latest = f.env.ledger->GetLatestValidatedRound();
    if (r.wantRollback)
      EXPECT_LE(latest, 20u) << r.name << ": round states above the split round are gone";
    else
      EXPECT_EQ(latest, 40u) << r.name;
  }
}

// On a started node the move reaches every part that keeps the shard: the
// held chain (saved), the ledger, the facade and its precheck snapshot; the
// local context's pending shard messages are dropped.
TEST(NodeHostChangeShard, AStartedNodeMovesEveryPartToTheNewShard) {
  recoverNode n;
  Node& node = *n.node;
  ASSERT_FALSE(node.worldInfo->InitShards(2, 2, nullptr));
  ledger::testing::OpenTestAccount(*node.localLedger, n.host, 5);
  // The move below comes at round 20, and 20 < 30 makes the directory the one thing to sync again.
  node.localLedger->directory.splitRound = 30;
  ASSERT_TRUE(n.sync);
  n.sync->pending = SyncElements{};
  ASSERT_TRUE(node.impl.LocalView().ContextReady());
  localproc::LocalContext& lc = node.impl.LocalView().Context();
  // One message of each kind, since both lists must be emptied by the move.
  lc.pendingNotifyDirMsgs.push_back(std::make_shared<localproc::dir::msgNotifyAccountDirectory>());
  lc.pendingUpdateRecvListMsgs.push_back(std::make_shared<localproc::transshard::msgNotifyUpdateRecvList>());
  node.impl.WorldView().DoHostChangeShard(1, 20);
  EXPECT_TRUE(lc.pendingNotifyDirMsgs.empty());
  EXPECT_TRUE(lc.pendingUpdateRecvListMsgs.empty());
  EXPECT_EQ(node.GetLocalShard(), 1);
  EXPECT_EQ(node.localLedger->GetShard(), 1);
  EXPECT_EQ(node.GetNetworkShard(), 1);
  // Starts at a value that is no shard, so the check also fails if the callback never runs.
  ShardNum precheckShard = -1;
  node.net.GetPrecheckInfo([&](network::PrecheckInfo& p) { precheckShard = p.LocalShard; });
  EXPECT_EQ(precheckShard, 1);
  EXPECT_EQ(n.sync->pending.v, 0x40u) << "only the directory is synced again";
  EXPECT_EQ(n.sync->goalsForgotten, 1);
  // The new shard is what the node reads back at its next start.
  auto [saved, err] = node.holdTxChain->ReadLocalShardNum();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(saved, 1);
}

// The VM engine operations of a started node reach its VM engine manager.
TEST(NodeVmeOps, EngineConfigurationsAndViewsWithoutLocalEngines) {
  recoverNode n;
  Node& node = *n.node;
  ASSERT_TRUE(node.vmm);
  const Address fresh = recoverAddr(0x61);
  const Address known = recoverAddr(0x62);
  // No configuration exists for this address yet: setting the flag creates one with the type "EVM"
  // and a zero creator.
  node.SetGenesisVme(fresh, true);
  const vmengine::VmeConfig* c = node.vmm->GetVmeConfig(fresh);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Genesis);
  EXPECT_EQ(c->SysType, "EVM");
  EXPECT_EQ(c->Creator, Address{});

  vmengine::VmeConfig cfg;
  cfg.SysType = "WASM";
  cfg.Creator = recoverAddr(0x63);
  node.SetVmeConfig(known, cfg);
  // Changes only the caller's object; the stored configuration must still say "WASM".
  cfg.SysType = "changed after the call";
  node.SetGenesisVme(known, true);
  c = node.vmm->GetVmeConfig(known);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->SysType, "WASM") << "a copy was stored; the flag alone changes";
  EXPECT_TRUE(c->Genesis);
  EXPECT_EQ(c->Creator, recoverAddr(0x63));

  // A stored configuration is not a running engine, so the view call ends in an error.
  EXPECT_EQ(node.ViewContractDirect(n.host, known, {}, {}).error().text(), "Vme not found");
}

TEST(NodeDataTrade, TheReceiptPrintsTheFirstSixteenBytesOfEachValue) {
  Address requester{};
  Address trader{};
  Digest hash{};
  // Each value starts at a different byte, so swapped fields would show in the receipt.
  for (size_t i = 0; i < requester.size(); ++i) requester[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < trader.size(); ++i) trader[i] = static_cast<uint8_t>(0xA0 + i);
  for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(0x10 + i);
  types::BinData data;
  // Shorter than the limit of 16 bytes, so it is printed whole, as "dead", without padding. The
  // precision in %.16x counts bytes, not digits: the longer values give 32 hex digits.
  data.assign({0xDE, 0xAD});
  const std::string got = impNodeOps::FormatDataTradeReceipt(requester, trader, 15, hash, data);
  const std::string want =
      "** Data Trade **************************************************\n"
      " requester = 000102030405060708090a0b0c0d0e0f\n"
      " trader    = a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\n"
      " data type = 15\n"
      " reqHash   = 101112131415161718191a1b1c1d1e1f\n"
      " recvData  = dead\n"
      "****************************************************************\n";
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qc::node
