// The internal node's start-up order, its reset, the saved host and shard,
// and the tick chain.
#include <utility>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/store/storageset.h"
#include "ledger/world/worldinfo.h"
#include "network/message.h"
#include "network/netfacade.h"
#include "network/protocol/joinchannelctx.h"
#include "node/commonproc/committee.h"
#include "node/impnode.h"
#include "node/impnode_local.h"
#include "node/impnode_prop.h"
#include "node/impnode_world.h"
#include "node/node.h"
#include "node/nodedebug.h"
#include "node/nodeops.h"
#include "node/nodequery.h"
#include "node/nodestart.h"
#include "node/state/nodeflags.h"
#include "node/state/nodeledgers.h"
#include "node/txprocess/resolver/conflictresolver.h"
#include "node/vmemgr/vmemgr.h"
#include "node/worldproc/world.h"
#include "types/core/switches.h"
#include "util/clog/clog.h"
#include "util/storage/storage.h"
#include "util/strfmt/strfmt.h"

namespace qc::node {

namespace {

namespace sclog = util::clog;

constexpr int64_t FIRST_SYNC_DELAY_NS = 5'000'000'000;

state::NodeLedgerEnv startLedgerEnv(impNode& n, const util::storage::StorageFactory& factory) { return n.LedgerEnv(factory); }

}  // namespace

const std::vector<std::pair<network::MsgType, const char*>>& NodeQueryMessageNames() {
  static const std::vector<std::pair<network::MsgType, const char*>> names = {
#define QC_NODE_QUERY_NAME(NAME, ID) {network::msgid::NAME, #NAME},
      QC_MSGS_NODE_QUERY(QC_NODE_QUERY_NAME)
#undef QC_NODE_QUERY_NAME
  };
  return names;
}

std::string impNode::GetDBFolder() { return parent ? node::state::GetDBFolder(parent->config) : std::string(); }

void impNode::assignNetworkMessageHandlers() {
  for (const auto& [id, name] : NodeQueryMessageNames()) {
    if (Error err = network::DebugBindString(id, name))
      sclog::Printf(sclog::CL_Node, 1, false, "N#%02d message %d name %s: %v\n", GetTag(), id, name, err);
  }
  if (network::NetFacade* f = GetNetFacade()) Queries().RegisterHandlers(*f);
}

Error impNode::readHostGuestInfo() {
  ledger::HoldTxChain* h = GetHoldTxChain();
  if (!h) return {};
  (void)h->ReadHoldTxChainData();
  (void)h->ReadOpenAccountKeyBind();
  auto [shard, serr] = h->ReadLocalShardNum();
  if (serr) {
    sclog::Printf(sclog::CL_Node, 7, true, "node %s(%d) failed to read localShardNum from storage .%s\n",
                  GetNodeIDShort(), GetTag(), serr.text());
  } else {
    SetLocalShard(shard);
  }
  auto [rec, herr] = h->ReadHostInfo();
  if (herr)
    sclog::Printf(sclog::CL_Node, 7, true, "node %s(%d) failed to read host info from storage .%s\n", GetNodeIDShort(),
                  GetTag(), herr.text());
  // A stored host that cannot be taken stops the start: going on without it
  // would make another host in its place.
  if (herr && !util::storage::IsNotStored(herr)) return herr;
  if (rec.HostAddr) {
    if (Error err = setHost(*rec.HostAddr, rec.Vsk, rec.Vpk))
      sclog::Printf(sclog::CL_Node, 7, true, "node %s(%d) failed to set host account. %s\n", GetNodeIDShort(), GetTag(),
                    err.text());
  }
  sclog::Printf(sclog::CL_Node, 3, false, "N#%02d - readHostGuestInfo ok. (localShard %d)\n", GetTag(), shard);
  return {};
}

void impNode::SetLocalShard(ShardNum shard) {
  ledger::HoldTxChain* h = GetHoldTxChain();
  if (h) h->SetLocalShard(shard);
  sclog::Printf(sclog::CL_Node, 5, false, "SHARD-CHECK : [%s] facade.SetLocalShard %d\n", GetNodeIDShort(), shard);
  ledger::world::WorldInfo* wi = GetWorldInfo();
  const ShardNum highest = wi && wi->GetShardInfoCount() > 0 ? wi->GetShardInfoCount() - 1 : 0;
  if (network::NetFacade* f = GetNetFacade()) {
    f->SetLocalShard(shard, highest);
    f->GetPrecheckInfo([shard](network::PrecheckInfo& p) { p.LocalShard = shard; });
  }
  if (parent && parent->vmm) parent->vmm->OnChangeLocalShard();
  if (const state::SyncContextPtr& s = state_.GetMainSync()) s->UpdateTcpDownloadServerIP();
}

Error impNode::init(util::storage::StorageFactory makeStore, bool writable) {
  // 1-2: the callback lists and registry exist with this node; the state.
  state_.setNodeState(state::NODE_STATE_IN_INIT);
  if (parent) state_.SetMakeSyncContext(parent->makeSyncContext);
  // 3: the facade's tag, the storage factory.
  if (parent) parent->net.Tag = parent->Tag;
  makeStoreFn_ = std::move(makeStore);
  ledger::store::EnableStorage(static_cast<bool>(makeStoreFn_));
  // 4: the held-account chain. Its stored host is looked at first, on a
  // copy: a host record that cannot be taken stops the start before any
  // store of the folder is opened (an open rewrites a store's files).
  const bool resetDB = state::NodeFlags().resetDB->Get();
  const state::NodeLedgerEnv env = startLedgerEnv(*this, makeStoreFn_);
  if (!resetDB && ledger::store::IsStorageEnabled()) {
    Result<ledger::store::HostRecord> saved =
        ledger::store::LedgerStorageHold::PeekHost(makeStoreFn_, env.dbFolder + state::HOLD_FOLDER);
    if (!saved.ok())
      sclog::Printf(sclog::CL_Node, 1, false, "N#%02d the saved host record is checked when its table opens: %v\n",
                    GetTag(), saved.error());
    else if (saved->Err)
      return saved->Err;
  }
  auto [hold, herr] = state::MakeHoldTxChain(env, &callbackMgr_, state::HOLD_FOLDER, resetDB);
  if (herr) return herr;
  if (parent) parent->holdTxChain = hold;
  // 5: the local context.
  localView_->InitContext(parent ? &parent->Tag : nullptr);
  // 6-10: the other processing contexts, in this order: transaction
  // proposal, the conflict resolver, subscriptions, the VM engine manager.
  contexts_->InitProposal();
  conflictResolver_ = std::make_unique<txprocess::resolver::ConflictResolver>(txView_.get(), nullptr, nullptr);
  conflictResolver_->Tag = parent ? &parent->Tag : nullptr;
  contexts_->InitConflictResolverParts();
  contexts_->InitSubscriptions();
  contexts_->InitVmm();
  // 11: the node query messages.
  assignNetworkMessageHandlers();
  // 12-13: the held tables writable or not, then the saved host and guests
  // (what the read repairs or rewrites must reach a writable store).
  hold->SetStorageWritable(writable);
  if (Error err = readHostGuestInfo()) return err;
  // 14: connect under the saved identity when a host is known.
  if (const std::optional<Address> host = GetHost()) {
    if (!parent) return Error::Text("no node");
    if (Error err = parent->connectWithConfig(*host)) return err;
  }
  // 15: the world info and the local ledger.
  if (Error err = reset(writable)) return err;
  // 16: the world context.
  wct_->Tag = parent ? &parent->Tag : nullptr;
  wct_->Init(worldView_.get());
  // 17: the first full sync, 5 s later.
  if (network::NetFacade* f = GetNetFacade()) {
    std::weak_ptr<impNode*> token = life_;
    f->AddSleepCallback("", types::TimeDuration(FIRST_SYNC_DELAY_NS), {}, [token](const std::any&) -> Error {
      std::shared_ptr<impNode*> s = token.lock();
      if (!s || !*s) return {};
      impNode& n = **s;
      n.State().StartSync(state::SYNC_ALL_ELEMENTS);
      n.AddSyncCompleteCallback("init", [token] {
        if (std::shared_ptr<impNode*> t = token.lock(); t && *t) (*t)->State().verifyNodeState();
      });
      return {};
    });
  }
  return {};
}

Error impNode::reset(bool writable) {
  const bool resetDB = state::NodeFlags().resetDB->Get();
  const state::NodeLedgerEnv env = startLedgerEnv(*this, makeStoreFn_);
  auto [world, werr] = state::MakeWorldInfo(env, state::WORLD_FOLDER, resetDB);
  if (werr) return werr;
  world->SetShardVoteChecker(WorldCtx().MakeShardVoteChecker());
  if (parent) parent->worldInfo = world;
  // A swap that a stop interrupted is finished before the ledger opens.
  Result<std::optional<state::LedgerSwapRecovery>> recovered = state::RecoverLedgerSwap(env);
  if (!recovered.ok()) return recovered.error();
  auto [l, lerr] = state::MakeLedger(env, world.get(), GetHoldTxChain(), state::LOCAL_LEDGER_FOLDER, resetDB);
  if (lerr) return lerr;
  if (*recovered && (*recovered)->completed) SetLocalShard((*recovered)->record.newShard);
  if (GetLocalShard() >= 0) l->SetShard(GetLocalShard());
  if (parent) parent->localLedger = l;
  QC_LEDGER_DEBUG_REGISTRY(DebugPart().RegisterDebugLedger(l));
  // The shard consensus starts over on the new ledger's epoch state.
  if (localView_->ContextReady()) localView_->Context().ResetConsensusContext();
  if (*recovered && (*recovered)->completed) {
    if (Error err = state::FinishLedgerSwap(env))
      sclog::Printf(sclog::CL_Ledger, 1, false, "N%d#%02d finishing the interrupted ledger swap: %v\n", GetLocalShard(),
                    GetTag(), err);
  }
  // Writable before the read: a fresh store gets its default shard record.
  world->SetStorageWritable(writable);
  // A new, empty store reads without error: an error is stored data that
  // cannot be read, and the start stops with the store left as it is.
  if (Error err = world->ReadWorldInfoData()) {
    sclog::Printf(sclog::CL_Storage, 1, false, "N%d#%02d world info not read, the start stops: %v\n", GetLocalShard(),
                  GetTag(), err);
    return Error::Text(util::strfmt::Sprintf("world info in %s cannot be read: %s", world->GetDBFolder(), err.text()));
  }
  // The epoch incentives live in the world's shard record, not in the ledger's tables.
  (void)l->RestoreEpochIncentivesFromWorld();
  // Writable before the read: the tries it repairs are written back. As with
  // the world, a new, empty set reads without error: an error is stored data
  // that cannot be read, and the start stops with the set left as it is
  // (its data neither ignored nor cleared).
  l->SetStorageWritable(writable);
  if (Error err = l->ReadLedgerData()) {
    sclog::Printf(sclog::CL_Storage, 1, false, "N%d#%02d ledger not read, the start stops: %v\n", GetLocalShard(),
                  GetTag(), err);
    return Error::Text(util::strfmt::Sprintf("ledger in %s cannot be read: %s", l->GetDBFolder(), err.text()));
  }
  // The emigrations and evictions under way are the ledger's stored data too:
  // starting without them would drop them.
  if (localView_->ContextReady()) {
    auto [events, everr] = l->evicted.ReadMoveShardEventsFromStorage();
    if (everr) {
      sclog::Printf(sclog::CL_Storage, 1, false, "N%d#%02d move-shard events not read, the start stops: %v\n",
                    GetLocalShard(), GetTag(), everr);
      return Error::Text(util::strfmt::Sprintf("move-shard events of the ledger in %s cannot be read: %s",
                                               l->GetDBFolder(), everr.text()));
    }
    if (!events.Emigration.empty() || !events.Eviction.empty()) {
      localView_->Context().accountMoveShardEvents = std::move(events);
    }
  }
  if (const state::FnMakeSyncContext& make = parent ? parent->makeSyncContext : state::FnMakeSyncContext{}) {
    state_.SetMainSync(make(l, SyncElements{}, true));
  }
  // The engines of a contract runner are made with the new tables.
  prepareVmEngine();
  if (network::NetFacade* f = GetNetFacade()) {
    const std::optional<Address> host = GetHost();
    const ShardNum count = world->GetShardInfoCount();
    const ShardNum shard = GetLocalShard();
    const bool member = parent && parent->vmm && parent->vmm->IsChannelMember();
    f->GetPrecheckInfo([&](network::PrecheckInfo& p) {
      if (host) p.Host = *host;
      p.TotalShardCount = count;
      p.LocalShard = shard;
      p.VmmMember = member;
    });
  }
  commonCache_->Init(*world);
  joinChannel_->Init();
  return {};
}

void impNode::onTimer(types::NetworkTime curTime) {
  if (ops_ && ops_->Halted()) return;
  if (Error err = wct_->OnTimer(curTime))
    sclog::Printf(sclog::CL_Node, 5, false, "N%d#%02d world tick: %v\n", GetLocalShard(), GetTag(), err);
  if (conflictResolver_) conflictResolver_->OnTimer();
  if (LedgerPtr l = GetLocalLedger(); l && !l->canceledSyncTxs.empty()) {
    ledger::sync::SyncTxMap canceled = std::move(l->canceledSyncTxs);
    l->canceledSyncTxs.clear();
    (void)contexts_->NotifyTxsCanceledToShard(canceled);
    contexts_->OnTxsCanceled(canceled);
  }
  state_.verifyNodeState();
  contexts_->OnTimer();
  (void)continueActivationPass();
  if (parent && parent->vmm) parent->vmm->OnTimer(curTime);
  state_.ProcessPendingSyncElements();
  state_.processPresyncContext();
  if (LedgerPtr l = GetLocalLedger()) l->RetryFirstSyncEnd();
  if (types::TF_DELAYED_TX_DELETION) {
    if (LedgerPtr l = GetLocalLedger()) l->DeleteTxDelayed();
  }
}

}  // namespace qc::node
