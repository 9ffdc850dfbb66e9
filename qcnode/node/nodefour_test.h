// Nodes of one shard in one process for the node tests: each a full Node
// over the in-memory facade bus (the bus clock is every node's network
// time), with its tables on LevelDB in a sub-folder of one temporary
// database folder (the `multi` flag: one folder per node id), and a
// scripted sync that the test completes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "network/membus.h"
#include "node/node.h"
#include "node/state/nodeconfig.h"
#include "node/state/nodeflags.h"
#include "node/nodegenesis_test.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/strfmt/strfmt.h"
#include "util/testsupport/testsupport.h"

namespace qc::node::fourtest {

inline constexpr int64_t FourSecond = 1'000'000'000;
inline constexpr types::LocalTime FourBusStart = 230'000'000'000'000'000;

// A temporary database folder set as the node's, one sub-folder per node id.
struct FourFolder {
  util::testsupport::TempFolder tmp{"nodefour"};
  std::string path = tmp.str();
  std::string beforeLocation;
  bool beforeMulti = false;
  FourFolder() {
    EXPECT_FALSE(path.empty()) << "no temporary folder";
    beforeLocation = state::NodeFlags().dbLocation->Get();
    beforeMulti = state::NodeFlags().multi->Get();
    state::NodeFlags().dbLocation->Store(path);
    state::NodeFlags().multi->Store(true);
  }
  ~FourFolder() {
    state::NodeFlags().dbLocation->Store(beforeLocation);
    state::NodeFlags().multi->Store(beforeMulti);
  }
  FourFolder(const FourFolder&) = delete;
  FourFolder& operator=(const FourFolder&) = delete;
};

// A scripted sync: what the node asks for stays pending until the test
// completes it; a started or completed sync tells the node as the sync
// contexts do.
struct FourScriptedSync final : state::INodeSyncContext {
  Node* node = nullptr;
  bool isMain = false;
  SyncElements pending;
  std::shared_ptr<ledger::Ledger> ledgerRef;
  std::vector<std::pair<ledger::roundstate::RoundState, bool>> goals;
  std::vector<uint32_t> errors;
  void SetSyncElements(SyncElements se) override {
    pending.Set(se);
    if (node && isMain) node->impl.State().setSyncCompleted(this, false);
  }
  SyncElements GetRemainingSyncElements() override { return pending; }
  SyncElements GetRunningSyncElement() override { return {}; }
  void ProcessPendingSyncElements() override {}
  void ClearRunningSyncElement() override {}
  void Abort() override { pending = SyncElements{}; }
  void SetGoalRS(const ledger::roundstate::RoundState& rs, bool polka) override { goals.emplace_back(rs, polka); }
  void EnqueueSyncErrors(uint32_t reason) override { errors.push_back(reason); }
  void UpdateTcpDownloadServerIP() override {}
  std::shared_ptr<ledger::Ledger> GetLedger() override { return ledgerRef; }
  void SetLedger(const std::shared_ptr<ledger::Ledger>& l) override { ledgerRef = l; }
  void Complete() {
    pending = SyncElements{};
    if (node && isMain) node->impl.State().setSyncCompleted(this, true);
  }
};

// The hexadecimal node id of member i (its first 16 characters differ).
inline std::string FourNodeIDHex(int i) { return gentest::NodeIdentityStartingWith(static_cast<uint8_t>(0x10 + i)).id; }

// One node: the Node, its main sync and its identity in "config.json".
struct FourNode {
  std::unique_ptr<Node> node;
  std::shared_ptr<FourScriptedSync> sync;
  int index = 0;

  explicit FourNode(int i) : index(i) { Make(); }
  // A new Node object (the previous one, if any, must have ended).
  void Make() {
    sync.reset();
    node = std::make_unique<Node>();
    node->Tag = index;
    node->makeSyncContext = [this](const std::shared_ptr<ledger::Ledger>& l, SyncElements se, bool isMain) {
      auto s = std::make_shared<FourScriptedSync>();
      s->node = node.get();
      s->ledgerRef = l;
      s->pending = se;
      s->isMain = isMain;
      if (isMain) sync = s;
      return s;
    };
    gentest::SetIdentityDefaults(node->config, gentest::NodeIdentityStartingWith(static_cast<uint8_t>(0x10 + index)));
  }
  // Reads the node's saved "config.json" (a restart).
  Error ReadSavedConfig() {
    const std::string folder = state::NodeFlags().dbLocation->Get() + "/" + FourNodeIDHex(index).substr(0, 16);
    return node->config.ReadFrom({folder});
  }
  Error Start(network::INetwork* net) {
    return node->StartNode(net, util::storage::leveldbstorage::Factory(), true, false);
  }
  Error End() { return node->EndNode(); }
  void CompleteSync() {
    if (sync) sync->Complete();
  }
};

// Four (or n) nodes on one bus; nothing runs unless the test ticks.
struct FourNodeBus {
  FourFolder folder;
  network::MemBus bus{FourBusStart};
  std::vector<std::unique_ptr<FourNode>> nodes;

  explicit FourNodeBus(int n = 4) {
    for (int i = 0; i < n; ++i) nodes.push_back(std::make_unique<FourNode>(i));
  }
  ~FourNodeBus() {
    for (auto& n : nodes)
      if (n->node) (void)n->node->EndNode();
  }
  FourNodeBus(const FourNodeBus&) = delete;
  FourNodeBus& operator=(const FourNodeBus&) = delete;

  FourNode& At(size_t i) { return *nodes[i]; }
  Node& NodeAt(size_t i) { return *nodes[i]->node; }
  // Starts node i on a new endpoint of the bus.
  Error Start(size_t i) { return nodes[i]->Start(bus.NewEndpoint()); }
  // Delivers the bus and ticks every node once.
  void Tick() {
    bus.Pump();
    for (auto& n : nodes) (void)n->node->ProcessNode();
    bus.Pump();
  }
  // Advances the clock a second at a time, ticking after each, for secs
  // seconds or until done() holds.
  bool RunFor(int64_t secs, const std::function<bool()>& done) {
    for (int64_t t = 0; t < secs; ++t) {
      if (done && done()) return true;
      bus.Advance(FourSecond);
      Tick();
    }
    return done ? done() : false;
  }
};

// Four nodes of shard 0 whose ledgers start from one genesis: the four hosts'
// genesis accounts (the same signed transactions in every ledger) and the
// first epoch change each node makes from them, all at one time on the bus.
// Nothing is scripted past the syncs: the round clock of the world context
// starts each round's shard consensus and the nodes agree over the bus.
struct GenesisShard {
  FourNodeBus bus{4};
  std::vector<gentest::AccountKeys> keys{4};
  std::vector<types::TxPtr> genesis;
  int syncsAsked = 0;  // syncs the nodes asked for while running
  static types::Currency Balance() { return types::MakeCurrency(1'000'000, types::CuUnit); }

  GenesisShard() {
    for (auto& k : keys) {
      ledger::Ledger::CreatedGenesis g = ledger::Ledger::MakeGenesisAccount(
          k.addr, k.node.sk, k.node.pk, k.keySign, k.master.pk, k.vk.pk, Balance());
      EXPECT_FALSE(g.err) << g.err.text();
      genesis.push_back(g.tx);
    }
  }
  void StartAll() {
    std::vector<Address> addrs;
    for (auto& k : keys) addrs.push_back(k.addr);
    for (size_t i = 0; i < bus.nodes.size(); ++i) {
      ASSERT_FALSE(bus.Start(i)) << "node " << i;
      Node& n = bus.NodeAt(i);
      n.impl.InitShards(1, 1, nullptr);
      n.impl.SetLocalShard(0);
      n.localLedger->SetGenesisAccounts(addrs);
      for (size_t j = 0; j < keys.size(); ++j) {
        auto [tx, err] = n.localLedger->PushAccountTx(keys[j].addr, genesis[j]);
        ASSERT_FALSE(err) << "node " << i << " genesis " << j << ": " << err.text();
      }
      ASSERT_FALSE(n.SetHostAccount(keys[i].addr, keys[i].vk.sk, keys[i].vk.pk)) << "node " << i;
    }
  }
  // Started, first syncs done, and the first epoch change made by every node
  // at one time: round 1 of the genesis.
  void Genesis() {
    StartAll();
    bus.RunFor(6, nullptr);
    for (auto& fn : bus.nodes) fn->CompleteSync();
    for (auto& fn : bus.nodes) fn->node->TestInitialEpochChange();
  }
  bool AllStable() {
    for (auto& fn : bus.nodes)
      if (!fn->node->IsNodeStateStable()) return false;
    return true;
  }
  // Runs a second at a time for at most secs seconds until done() holds;
  // every sync a node asks for completes at once.
  bool RunUntil(int64_t secs, const std::function<bool()>& done) {
    for (int64_t t = 0; t < secs; ++t) {
      if (done()) return true;
      bus.RunFor(1, nullptr);
      for (auto& fn : bus.nodes) {
        if (!fn->sync || !fn->sync->pending.v) continue;
        ++syncsAsked;
        fn->CompleteSync();
      }
    }
    return done();
  }
  ledger::roundstate::RoundStatePtr StateAt(size_t i, RoundNum r) {
    ledger::roundstate::RoundStatePtr rs = bus.NodeAt(i).localLedger->GetRoundState(r);
    return rs && rs->GetRound() == r ? rs : nullptr;
  }
  bool AllHaveRound(RoundNum r) {
    for (size_t i = 0; i < bus.nodes.size(); ++i)
      if (!StateAt(i, r)) return false;
    return true;
  }
  types::Currency BalanceAt(size_t i, const Address& a) { return bus.NodeAt(i).localLedger->GetAccountBalance(a).first; }
};

}  // namespace qc::node::fourtest
