// Nodes of several shards on one in-memory bus, each with its own
// transaction stack: the ledger of its shard and the held-account chain on
// LevelDB in the node's folder (a fresh temporary folder, removed at the
// end, unless the node starts from folders it is given), a
// world view of every shard in memory, the conflict resolver with the
// inter-shard handlers, and the proposal context with its requests 451 to
// 453. The resolver's node (FakeTxNode) hands activations to the proposal
// context as the node does; the context's node (FakeNodeT) hands proposals to
// the resolver. Account keys come from fixed seeds, so every process makes
// the same records. Shard consensus is not run: a round is confirmed by
// writing the round state whose account hash the ledger's own trie gives, in
// every ledger of the shard and in every world view; these round states have
// no votes and are kept in memory only, so a node started again from its
// folders is given its shard's round states again (as it would read its
// stored chain).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/world/worldinfo.h"
#include "ledger/world/worldinfo_test.h"
#include "ledger/world/worldshardinfo.h"
#include "network/membus.h"
#include "network/protocol/protocol_test.h"
#include "node/txprocess/context/openaccount.h"
#include "node/txprocess/context/txcontext.h"
#include "node/txprocess/guest/becomeguest.h"
#include "node/txprocess/nodeview/inode_test.h"
#include "node/txprocess/nodeview/inodet_test.h"
#include "node/txprocess/resolver/conflictresolver.h"
#include "node/txprocess/shardtx/conflictresolver_shardtx.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "types/tx/txsamples_test.h"
#include "types/keys/validationkey.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/storage/memstorage.h"
#include "util/testsupport/testsupport.h"

namespace qc::node::txprocess::tptest {

// A user account of the shards: its address, its owner key and the
// validation key of its host (itself), made from fixed seeds.
struct ShAccount {
  types::Address addr{};
  types::FlexKeyPair owner;
  types::VKeyPair vk;
};

inline ShAccount MakeShAccount(uint8_t n) {
  ShAccount a;
  a.addr = ledger::testing::Addr(n);
  types::testutil::SeededReader r1(700 + n), r2(800 + n);
  a.owner = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, &r1);
  a.vk = *types::GenerateValidationKey(&r2);
  return a;
}

inline void ShSign(const ShAccount& a, types::TxData& tx) {
  tx.ClearHashCache();
  const types::Digest h = *types::calculateTxHash(tx, false);
  if (types::FlexSignature* s = tx.GetSignature()) *s = *a.owner.sk.Sign(h);
  tx.ClearHashCache();
}

// The proposal of tx by the node that hosts its owner a, in the shard,
// signed with a's validation key.
inline std::shared_ptr<resolver::MsgProposeTx> ShProposal(const ShAccount& a, types::ShardNum shard,
                                                          const types::TxPtr& tx) {
  auto m = std::make_shared<resolver::MsgProposeTx>();
  m->TxOwner = a.addr;
  m->Tx = tx;
  m->TxShard = shard;
  m->Sender = a.addr;
  m->Sign = *types::SignByValidationKey(&a.vk.sk, *m->Serialize());
  return m;
}

// The account's next fee-paying transfer (kind 5) of `amount` to Addr(200)
// after prev (its latest transaction when absent), signed by `sign` and
// stamped at the round with the amount as its time stamp, as a proposal
// stamps it.
inline types::TxPtr NextSignedTransfer(ledger::Ledger& l, const types::Address& owner, const types::TxPtr& prev,
                                       int64_t amount, types::RoundNum round,
                                       const std::function<void(types::TxData&)>& sign) {
  auto tx = std::make_shared<types::TxTransferCoin>();
  tx->Type = types::TX_TRANSFER_COIN_FEE;
  const types::TxPtr base = prev ? prev : l.GetAccountLatestTx(owner).value_or(nullptr);
  if (!base) return nullptr;
  tx->Height = base->Height + 1;
  tx->PrevLink = *types::CalculateLinkHash(base.get());
  tx->Target = ledger::testing::Addr(200);
  tx->Amount = types::CurrencyFromI64(amount);
  const types::Currency before =
      prev ? static_cast<const types::TxTransferCoin*>(prev.get())->Balance : l.GetAccountBalance(owner).first;
  tx->Balance = before.Sub(tx->Amount).Sub(l.GetPrevBaseFee(round));
  sign(*tx);
  tx->SetTimeStamp(round, static_cast<types::TimeStamp>(amount));
  tx->ClearHashCache();
  return tx;
}

// One node and its stack. Members are declared so that the contexts go
// before the ledgers and the facade.
struct ShNode {
  int idx = 0;
  types::ShardNum shard = 0;
  std::string folder;
  bool down = false;
  std::unique_ptr<network::protocol::testing::PtNet> net;
  std::unique_ptr<network::NetFacade> ownF;  // on the bus; none over another network
  network::NetFacade* f = nullptr;
  std::shared_ptr<util::storage::MemStorageSpace> space = std::make_shared<util::storage::MemStorageSpace>();
  ledger::testing::LedgerEventLog events;
  std::unique_ptr<ledger::world::WorldInfo> world;
  std::unique_ptr<ledger::HoldTxChain> hold;
  std::shared_ptr<ledger::Ledger> l;
  nodeview::tptest::FakeTxNode rn;  // the node as the resolver sees it
  nodeview::tptest::FakeNodeT tn;   // the node as the proposal context sees it
  std::unique_ptr<resolver::ConflictResolver> cr;
  std::unique_ptr<shardtx::InterShardTx> ist;
  std::unique_ptr<context::ProcessTxContext> ctx;
  std::unique_ptr<context::OpenAccountRequests> oa;
  std::unique_ptr<guest::BecomeGuestRequests> bg;

  ~ShNode() {
    Stop();
    if (ownF) (void)ownF->CloseNetwork();
  }
  // The contexts go and the stores are let go of (the facade stays, idle).
  void Stop() {
    down = true;
    bg.reset();
    oa.reset();
    ctx.reset();
    ist.reset();
    cr.reset();
    if (l) l->CloseStorage();
    if (hold) hold->CloseStorage();
  }
  // The activation passes of a round as the node runs them: with a usable
  // host key and sending not blocked, at the latest validated round.
  void ActivationPass() {
    if (!tn.hostKeyNormal || tn.blocked || !ctx) return;
    const types::RoundNum confirmed = l->GetLatestValidatedRound();
    ctx->ActivateTxFromRecvList(confirmed);
    ctx->ActivateLocalTransferTxFromRecvList(confirmed);
  }
  bool Holds(const types::Address& owner, const types::TxPtr& tx) {
    auto have = l->GetAccountTx(owner, tx->Height);
    return have.ok() && *have && types::IsSameTx(have->get(), tx.get());
  }
  // The receiver's transactions of the given kind.
  int CountKind(const types::Address& owner, types::TxType kind) {
    int n = 0;
    const types::TxHeight top = l->GetAccountTxBlockEndPosition(owner).first;
    for (types::TxHeight h = 0; h < top; ++h)
      if (auto tx = l->GetAccountTx(owner, h); tx.ok() && *tx && (*tx)->Type == kind) ++n;
    return n;
  }
};

// The hour of every round, for the ledgers' round clock (an unopened
// address is usable only in its hours).
class ShFixedHour final : public ledger::IRoundClock {
 public:
  explicit ShFixedHour(types::AgeTimeUnitNum hour) : hour_(hour) {}
  std::optional<types::AgeTimeUnitNum> HourOfRound(types::RoundNum) override { return hour_; }

 private:
  types::AgeTimeUnitNum hour_;
};

class Shards {
 public:
  // The hour the ledgers' round clock gives for every round.
  static constexpr types::AgeTimeUnitNum Hour = 78000;

  static constexpr types::RoundNum StartRound = 25;
  static constexpr int64_t Sec = 1'000'000'000;

  explicit Shards(types::ShardNum total = 3) : total_(total) {
    ledger::store::EnableStorage(true);
    bus.SetFilter([this](const network::NodeID& from, const network::NodeID& to, const network::Chunk& m) {
      const int a = indexOf(from), b = indexOf(to);
      if ((a >= 0 && nodes[a]->down) || (b >= 0 && nodes[b]->down)) return 0;
      return cut ? cut(a, b, m) : 1;
    });
  }
  ~Shards() { nodes.clear(); }
  Shards(const Shards&) = delete;
  Shards& operator=(const Shards&) = delete;

  // A node of the shard with a fresh folder; host: the account it hosts
  // (its validation key signs its proposals), none for a node without one.
  ShNode& Add(types::ShardNum shard, const ShAccount* host) {
    return add(shard, host ? std::optional<ShAccount>(*host) : std::nullopt, freshFolder(), false, nullptr);
  }
  // A node over a facade of another network (the test drives it); its
  // calls must then come from that facade's processing thread.
  ShNode& AddOn(network::NetFacade& f, types::ShardNum shard, const ShAccount* host) {
    return add(shard, host ? std::optional<ShAccount>(*host) : std::nullopt, freshFolder(), false, &f);
  }
  // A node started from the folders another node (or process) left.
  ShNode& AddAt(types::ShardNum shard, const ShAccount& host, const std::string& folder) {
    return add(shard, host, folder, true, nullptr);
  }
  // The node again, on a new endpoint, from its folders; the old one is
  // down for good. Its world view knows the round states published so far.
  ShNode& Restart(int i) {
    ShNode& old = *nodes[static_cast<size_t>(i)];
    old.Stop();
    return add(old.shard, hosts_[static_cast<size_t>(i)], old.folder, true, nullptr);
  }
  // Takes the node down and lets go of its stores (for another process to
  // open them).
  void Release(int i) { nodes[static_cast<size_t>(i)]->Stop(); }
  ShNode& operator[](int i) { return *nodes[static_cast<size_t>(i)]; }

  // Opens the account in every ledger of the shard, at round 6, its own
  // host; the node hosting it holds it.
  void Open(types::ShardNum shard, const ShAccount& a, int64_t milli) {
    auto tx = std::make_shared<types::TxOpenAccount>();
    tx->Type = types::TX_OPEN_ACCOUNT;
    tx->Round = 6;
    tx->Addr = a.addr;
    tx->Host = a.addr;
    tx->Key = a.owner.pk;
    tx->ValidateKey = a.vk.pk;
    tx->Balance = types::MakeCurrency(milli, types::CuMilli);
    ShSign(a, *tx);
    for (auto& n : nodes) {
      if (n->shard != shard || n->down) continue;
      ledger::testing::OpenTestAccount(*n->l, a.addr, 5);
      ledger::testing::AppendTestTx(*n->l, a.addr, tx);
      if (n->rn.host == a.addr) {
        EXPECT_FALSE(n->hold->AddAccount(a.addr, 5));
        EXPECT_FALSE(n->hold->InsertAccountTx(a.addr, tx));
      }
    }
    Know(shard, a);
  }
  // Every node knows the account's key and working shard.
  void Know(types::ShardNum shard, const ShAccount& a) {
    keys_[a.addr].Round = 6;
    keys_[a.addr].Pkey = a.owner.pk;
    keys_[a.addr].Vpkey = a.vk.pk;
    keys_[a.addr].Repr = a.addr;
    working_[a.addr] = shard;
    for (auto& n : nodes) answers(*n);
  }

  // ---- time ----
  void Settle(int passes = 6) {
    for (int i = 0; i < passes; ++i) {
      bus.Pump();
      for (auto& n : nodes)
        if (!n->down && n->ownF) (void)n->f->Process();
      bus.Pump();
    }
  }
  // Runs the clock a second at a time, settling and ticking the resolvers.
  void Run(int64_t secs) {
    for (int64_t s = 0; s < secs; ++s) {
      bus.Advance(Sec);
      Settle(2);
      for (auto& n : nodes)
        if (!n->down && n->cr) n->cr->OnTimer();
    }
  }
  void SetRound(types::RoundNum r) {
    round_ = r;
    for (auto& n : nodes) setRound(*n, r);
  }
  types::RoundNum Round() const { return round_; }

  // ---- rounds ----
  // The shard's round state of round r: each of its ledgers writes the
  // state its account and directory tries give for r; the world views take
  // the first one's. Then each node of the shard sends the monitored transfers of
  // rounds before r with their proofs, as the node does on a confirmation.
  void ConfirmRound(types::ShardNum shard, types::RoundNum r) {
    std::optional<ledger::roundstate::RoundState> first;
    for (auto& n : nodes) {
      if (n->shard != shard || n->down) continue;
      std::shared_ptr<ledger::account::AccountMPTSnapshot> snap = n->l->GetAccountsSnapshot(r);
      ledger::roundstate::RoundState rs;
      rs.Core.NextRound = r;
      rs.Core.PrevNextRound = n->l->GetLatestValidatedRound();
      if (snap) rs.Core.AcctHash = snap->GetRootHash();  // none in a ledger without accounts
      rs.Core.DirHash = n->l->GetDirectory().CalculateDirectoryHash(r);
      rs.Proposer = ledger::testing::Addr(90);
      n->l->roundStates.rsChain.pushRoundState(&rs);
      if (!first) first = rs;
    }
    ASSERT_TRUE(first);
    written_.push_back({shard, *first});
    Publish(shard, r, first->Core.AcctHash, first->Core.DirHash);
    for (auto& n : nodes) {
      if (n->shard != shard || n->down || !n->ist) continue;
      std::vector<std::pair<types::Address, ledger::TxProofInfoPtr>> due;
      n->l->GetMontList().EnumMontList(r, [&](const types::Address& sender, const ledger::TxProofInfoPtr& e) {
        if (e && e->Tx && static_cast<types::RoundNum>(e->Tx->Round) < r) due.emplace_back(sender, e);
      });
      for (auto& [sender, e] : due) {
        if (!e->HasProof()) n->l->GetMontList().GenerateSendTxProofInMontInfo(shard, r, n->l->GetPrunedRound(), sender, e);
        if (e->HasProof()) (void)n->ist->NotifyTxWithProofToShard(e, nullptr);
      }
    }
  }
  // A round state of the shard written in the ledgers of its nodes (and
  // given again to a node started later).
  void GiveRoundState(types::ShardNum shard, const ledger::roundstate::RoundState& rs) {
    written_.push_back({shard, rs});
    for (auto& n : nodes)
      if (n->shard == shard && !n->down) n->l->roundStates.rsChain.pushRoundState(&rs);
  }
  // A validated round state of the shard in every world view.
  void Publish(types::ShardNum shard, types::RoundNum r, const types::Digest& acct, const types::Digest& dir = {}) {
    published_.push_back({shard, r, acct, dir});
    for (auto& n : nodes)
      if (!n->down) publishTo(*n, shard, r, acct, dir);
  }

  // A validated world round state of the round in every world view (held
  // in memory only, as the shard round states): the identifier of the
  // proof of work that surveys carry.
  void PublishWorld(types::RoundNum r, const types::Digest& root) {
    auto w = std::make_shared<ledger::world::WorldRoundState>(
        ledger::testing::MakeTestWRS(static_cast<types::BlockHeight>(r), r, r - 1, root));
    world_ = w;
    for (auto& n : nodes)
      if (!n->down) publishWorldTo(*n);
  }
  // A round state of the shard in one node's world view only (what that
  // node was told).
  void PublishTo(int i, types::ShardNum shard, types::RoundNum r, const types::Digest& acct) {
    publishTo(*nodes[static_cast<size_t>(i)], shard, r, acct);
  }

  network::MemBus bus{network::protocol::testing::kStart};
  std::vector<network::MemBus::Endpoint*> eps;
  network::MemBusFtCounts ftCounts;
  network::protocol::testing::PtGossip gossip;
  std::vector<std::unique_ptr<ShNode>> nodes;
  // Copies of one message from node a to node b (0 drops it); unset: 1.
  std::function<int(int a, int b, const network::Chunk& m)> cut;
  // The hooks a node fills before the inter-shard ones are added (the VM
  // engine manager's system-type look-up); none when unset.
  std::function<resolver::ConflictResolver::PushHooks(ShNode&)> baseHooks;

 private:
  struct Published {
    types::ShardNum shard;
    types::RoundNum round;
    types::Digest acct, dir;
  };

  int indexOf(const network::NodeID& id) const {
    for (const auto& n : nodes)
      if (n->f && n->f->GetID() == id) return n->idx;
    return -1;
  }
  void setRound(ShNode& n, types::RoundNum r) {
    n.rn.round = r;
    n.tn.round = r;
    if (n.world) n.world->SetRound(r);
  }
  void answers(ShNode& n) {
    n.rn.keyInfos = keys_;
    n.tn.keyInfos = keys_;
    n.rn.workingShards.clear();
    for (const auto& [a, s] : working_) n.rn.workingShards[a] = network::protocol::ShardRoundPair{s, round_};
    n.tn.workingShards = working_;
  }
  void publishWorldTo(ShNode& n) {
    if (!world_) return;
    n.world->latestWRS = world_;
    n.world->latestVWRS = world_;
  }
  static void publishTo(ShNode& n, types::ShardNum shard, types::RoundNum r, const types::Digest& acct,
                        const types::Digest& dir = {}) {
    auto rs = std::make_shared<ledger::roundstate::RoundState>();
    rs->Core.NextRound = r;
    rs->Core.PrevNextRound = r - 1;
    rs->Core.AcctHash = acct;
    rs->Core.DirHash = dir;
    rs->Proposer = ledger::testing::Addr(90);
    ledger::world::ShardInfo* si = n.world->GetShardInfo(shard);
    ASSERT_TRUE(si);
    // Held in memory only (a stored shard round state needs its votes).
    si->rsChunks.InsertPos(r);
    if (!si->latestVRS || si->latestVRS->Core.NextRound <= r) si->latestVRS = rs;
    si->rsCache.PutValue(ledger::world::ShardRSCacheLimit, r, rs, true);
  }

  std::string freshFolder() {
    if (!folder_) {
      folder_.emplace("qc_txshards");
      dir_ = folder_->str();
      EXPECT_FALSE(dir_.empty());
    }
    return dir_ + "/n" + std::to_string(nodes.size());
  }
  ShNode& add(types::ShardNum shard, std::optional<ShAccount> host, const std::string& folder, bool reopen,
              network::NetFacade* external) {
    auto n = std::make_unique<ShNode>();
    n->idx = static_cast<int>(nodes.size());
    n->shard = shard;
    n->folder = folder;
    hosts_.push_back(std::move(host));
    nodes.push_back(std::move(n));
    start(*nodes.back(), reopen, external);
    return *nodes.back();
  }
  void start(ShNode& n, bool reopen, network::NetFacade* external) {
    const std::optional<ShAccount>& host = hosts_[static_cast<size_t>(n.idx)];
    if (external) {
      n.f = external;
    } else {
      auto* ep = bus.NewEndpoint();
      n.net = std::make_unique<network::protocol::testing::PtNet>(bus, eps, ftCounts, ep, n.idx);
      eps.push_back(ep);
      n.ownF = std::make_unique<network::NetFacade>();
      n.f = n.ownF.get();
      n.f->Tag = n.idx;
      ASSERT_FALSE(n.f->Init(n.net.get()));
    }
    n.f->GetPrecheckInfo([&](network::PrecheckInfo& p) {
      p.TotalShardCount = total_;
      p.LocalShard = n.shard;
      if (host) p.Host = host->addr;
    });
    if (!external) {
      n.f->SetLocalShard(n.shard, total_ - 1);
      ASSERT_FALSE(n.f->Connect(n.shard, network::protocol::testing::PtNodeID(n.idx + 1), {}, {}, 0));
    }

    auto tag = std::make_shared<const int64_t>(n.idx);
    n.world = std::make_unique<ledger::world::WorldInfo>();
    n.world->Tag = tag;
    n.world->Init();
    // In memory, in the node's folder as a node has it.
    ASSERT_FALSE(n.world->SetStorage(n.space->Factory(), n.folder + "/w", false));
    n.world->SetStorageWritable(true);
    std::vector<ledger::store::ShardBaseInfo> base(static_cast<size_t>(total_ - 1));
    ASSERT_FALSE(n.world->InitShards(total_, total_, total_ > 1 ? &base : nullptr));
    n.hold = std::make_unique<ledger::HoldTxChain>();
    n.hold->Tag = tag;
    n.hold->Init(&n.events);
    ASSERT_FALSE(n.hold->SetStorage(util::storage::leveldbstorage::Factory(), n.folder + "/hold", false));
    n.hold->SetStorageWritable(true);
    if (reopen) {
      ASSERT_FALSE(n.hold->LoadStorage());
    }
    n.hold->SetLocalShard(n.shard);
    n.l = std::make_shared<ledger::Ledger>();
    n.l->Tag = tag;
    ASSERT_FALSE(n.l->SetStorage(util::storage::leveldbstorage::Factory(), n.folder + "/l", false));
    n.l->Init(n.world.get(), n.hold.get());
    n.l->SetShard(n.shard);
    n.l->SetRoundClock(&hour_);
    n.l->SetStorageWritable(true);
    if (reopen) {
      ASSERT_FALSE(n.l->ReadLedgerData());
      n.hold->ReconcileWithLedger(*n.l);
    }
    ledger::testing::AddValidatedRS(*n.l, 20, 19);
    if (reopen)
      for (const auto& [shard, rs] : written_)
        if (shard == n.shard) n.l->roundStates.rsChain.pushRoundState(&rs);
    for (const Published& p : published_) publishTo(n, p.shard, p.round, p.acct, p.dir);
    publishWorldTo(n);

    nodeview::tptest::FakeTxNode& rn = n.rn;
    rn.ledger = n.l;
    rn.net = n.f;
    rn.world = n.world.get();
    rn.hold = n.hold.get();
    rn.shard = n.shard;
    nodeview::tptest::FakeNodeT& tn = n.tn;
    tn.ledger = n.l;
    tn.net = n.f;
    tn.world = n.world.get();
    tn.global = &n.world->GetGlobalInfo();
    tn.holdChain = n.hold.get();
    tn.shard = n.shard;
    if (host) {
      rn.host = host->addr;
      rn.hostKey = host->vk.sk;
      rn.heldAccounts = {host->addr};
      tn.host = host->addr;
      tn.hostKey = host->vk;
      tn.held = {host->addr};
    } else {
      // A node without a host sends nothing.
      tn.hostKeyNormal = false;
      rn.hostKeyNormal = false;
      tn.blocked = Error::Text("no host");
    }
    setRound(n, round_);
    answers(n);

    n.cr = resolver::InitConflictResolver(&rn);
    n.ist =
        shardtx::InitInterShardTx(&rn, n.cr.get(), baseHooks ? baseHooks(n) : resolver::ConflictResolver::PushHooks{});
    n.ctx = std::make_unique<context::ProcessTxContext>();
    n.ctx->Init(&tn);
    n.oa = std::make_unique<context::OpenAccountRequests>();
    n.oa->Init(&tn, n.ctx.get());
    n.bg = std::make_unique<guest::BecomeGuestRequests>();
    n.bg->Init(&tn, n.ctx.get());
    resolver::ConflictResolver* cr = n.cr.get();
    tn.onPropose = [cr](const types::Address& owner, const types::TxPtr& tx, const types::HSMT::JumpLinkProof* jlp,
                        const ledger::TxProofInfo* ref, types::RoundNum refRound) {
      return cr->ProposeTx(owner, tx, jlp ? std::make_shared<types::HSMT::JumpLinkProof>(*jlp) : nullptr, nullptr,
                           ref ? std::make_shared<ledger::TxProofInfo>(*ref) : nullptr, refRound);
    };
    // As the node gates an activation: a usable host key, sending not
    // blocked, and the receiver's confirmed representative its host.
    ShNode* self = &n;
    rn.onActivate = [self](const types::Address& receiver, const types::Address& sender, const types::TxPtr& lead,
                           const ledger::TxProofInfo* proof) -> Error {
      if (!self->tn.hostKeyNormal || self->tn.blocked || !self->rn.host) return {};
      auto [repr, err] = self->l->GetConfirmedAccountTargetRepresentative(receiver);
      if (err || repr != *self->rn.host) return {};
      return self->ctx->ActivateTransferTx(receiver, sender, lead, proof);
    };
    Settle();
  }

  types::ShardNum total_;
  ShFixedHour hour_{Hour};
  std::optional<::qc::util::testsupport::TempFolder> folder_;  // made by the first freshFolder
  std::string dir_;
  types::RoundNum round_ = StartRound;
  std::vector<std::optional<ShAccount>> hosts_;
  std::map<types::Address, ledger::directory::AccountDirKeyInfo> keys_;
  std::map<types::Address, types::ShardNum> working_;
  std::vector<Published> published_;
  std::vector<std::pair<types::ShardNum, ledger::roundstate::RoundState>> written_;
  std::shared_ptr<ledger::world::WorldRoundState> world_;
};

}  // namespace qc::node::txprocess::tptest
