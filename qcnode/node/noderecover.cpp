// The recovery after a critical error, the host's move to its new shard after
// a split, and data trades.
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "ledger/account/account_summary.h"
#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "network/netfacade.h"
#include "node/commonproc/committee.h"
#include "node/impnode.h"
#include "node/impnode_local.h"
#include "node/impnode_prop.h"
#include "node/localproc/localproc.h"
#include "node/node.h"
#include "node/nodeops.h"
#include "node/worldproc/world.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::node {

namespace {

namespace rclog = util::clog;

// Closes nothing itself: removes the folder of tables that were closed.
Error noderecoverRemoveFolder(const std::string& folder) {
  if (folder.empty()) return {};
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) return Error::Text(util::strfmt::Sprintf("removing %s: %s", folder, ec.message()));
  return {};
}

}  // namespace

impNodeOps& impNode::Ops() {
  if (!ops_) ops_ = std::make_unique<impNodeOps>(*this);
  return *ops_;
}

txprocess::context::ProcessTxContext* impNodeOps::Tx() {
  if (tx) return tx;
  return n_.Contexts().ProposalReady() ? &n_.Contexts().TxContext() : nullptr;
}

txprocess::guest::BecomeGuestRequests* impNodeOps::BecomeGuest() {
  if (becomeGuest) return becomeGuest;
  return n_.Contexts().ProposalReady() ? n_.Contexts().BecomeGuests() : nullptr;
}

localproc::LocalContext* impNodeOps::Local() {
  if (local) return local;
  return n_.LocalView().ContextReady() ? &n_.LocalView().Context() : nullptr;
}

txprocess::subscribe::SubscribeContext* impNodeOps::Subscribe() {
  if (subscribe) return subscribe;
  return n_.Contexts().SubscriptionsReady() ? &n_.Contexts().Subscriptions() : nullptr;
}

Error impNodeOps::recoverFromCriticalError() {
  rclog::Printf(rclog::CL_Node, 1, true, "N%d#%02d recovering from a critical error\n", n_.GetLocalShard(),
                n_.GetTag());
  // 1.
  n_.State().setNodeState(state::NODE_STATE_IN_INIT);
  // 2-3: the local ledger and the world view go, folders and all.
  bool writable = true;
  Error removeErr;
  if (LedgerPtr l = n_.GetLocalLedger()) {
    const std::string folder = l->GetDBFolder();
    writable = l->IsStorageWritable();
    l->CloseStorage();
    if (Error err = noderecoverRemoveFolder(folder)) removeErr = err;
  }
  if (ledger::world::WorldInfo* wi = n_.GetWorldInfo()) {
    const std::string folder = wi->GetDBFolder();
    wi->CloseStorage();
    if (Error err = noderecoverRemoveFolder(folder); err && !removeErr) removeErr = err;
  }
  // 4: both open anew over empty folders. A node that cannot reopen them (or
  // could not empty them) must not go on with closed or stale tables: it
  // stops and says so.
  Error err = removeErr ? removeErr : n_.reset(writable);
  if (err) {
    // Stopped as EndNode stops it: nothing queued for the old tables runs,
    // no peer reaches it, ticks do nothing.
    halted_ = true;
    n_.State().SetNodeStateDirect(state::INACTIVE);
    if (network::NetFacade* f = n_.GetNetFacade()) {
      f->DropAllPendingEvents(true);
      if (Error cerr = f->CloseNetwork())
        rclog::Printf(rclog::CL_Node, 1, false, "N%d#%02d closing the network: %v\n", n_.GetLocalShard(), n_.GetTag(),
                      cerr);
    }
    rclog::Printf(rclog::CL_Node, 0, true, "N%d#%02d recovery failed, the node is stopped: %v\n", n_.GetLocalShard(),
                  n_.GetTag(), err);
    return err;
  }
  // 5: the shard round-state consensus reads the new ledger's epoch state.
  if (localproc::LocalContext* lc = Local()) lc->ResetConsensusContext();
  // 6.
  worldproc::WorldContext& w = n_.WorldCtx();
  w.splitShardDoneCallbacks.Clear();
  w.wcsc.Reset();
  // 7.
  n_.GetCommonCache().Reset();
  // 8.
  if (network::NetFacade* f = n_.GetNetFacade()) f->DropAllPendingEvents(true);
  // 9: waiters on shard round states end through their expiry.
  n_.State().ClearSyncCompleteCallbacks();
  n_.RoundWork().ClearProposeWUnlockCallbacks();
  n_.ShardRSWaiters().ExpireAll();
  n_.State().ForgetPresync();
  // 10.
  n_.State().StartSync(SyncElements{RECOVERY_SYNC_ELEMENTS});
  return {};
}

void impNodeOps::DoHostChangeShard(ShardNum newHostShard, RoundNum round) {
  rclog::Printf(rclog::CL_Change_Shard, 1, false, "N%d#%02d DoHostChangeShard to %d at round %d\n",
                n_.GetLocalShard(), n_.GetTag(), newHostShard, round);
  // 1.
  n_.SetLocalShard(newHostShard);
  LedgerPtr l = n_.GetLocalLedger();
  if (l) l->SetShard(newHostShard);
  // 2.
  localproc::LocalContext* lc = Local();
  if (lc) lc->ClearPendingShardMessages();
  // 3.
  const state::SyncContextPtr& sync = n_.State().GetMainSync();
  if (sync) sync->SetGoalRS(ledger::roundstate::RoundState{}, false);
  if (!l) return;
  // 4.
  const std::optional<Address> host = n_.GetHost();
  std::optional<ledger::account::AliveFlagEvent> alive;
  if (host) alive = l->GetAccountLatestAliveFlag(*host);
  if (!alive || alive->IsNot(ledger::account::AF_off)) {
    if (round < l->directory.GetSplitRound()) {
      l->directory.TrimAfterRound(round);
      if (sync) sync->SetSyncElements(SyncElements{network::protocol::SeDirectory});
    }
  } else {
    // The ledger goes back to the round at which the new shard was split
    // off. A world view that does not know that round gives no base: the
    // ledger is then left as it is (a rollback to round 0 would wipe it)
    // and the sync of the local shard brings it in line.
    ledger::world::WorldInfo* wi = n_.GetWorldInfo();
    const auto [known, splitRound] = wi ? wi->GetNewlySplitRound(newHostShard) : std::pair<bool, RoundNum>{false, 0};
    if (!known) {
      rclog::Printf(rclog::CL_Change_Shard, 1, false, "N%d#%02d no split round known for shard %d: no rollback\n",
                    n_.GetLocalShard(), n_.GetTag(), newHostShard);
    } else if (Error err = l->splitApplier.AdjustLedger_RollbackToShardSplitRound(
                   splitRound, [this](const Address& addr, const TxPtr& tx) {
                     if (onTxCanceled)
                onTxCanceled(addr, tx);
              else
                n_.Contexts().OnTxCanceled(addr, tx);
                   })) {
      rclog::Printf(rclog::CL_Change_Shard, 1, false, "N%d#%02d rollback to the split round %d: %v\n",
                    n_.GetLocalShard(), n_.GetTag(), splitRound, err);
    }
    if (sync) sync->SetSyncElements(state::SYNC_LOCAL_SHARD_ELEMENTS);
  }
  // 5.
  const RoundNum cur = n_.GetRound();
  if (round < cur && lc) {
    if (Error err = lc->JoinCommitteeChannel(cur))
      rclog::Printf(rclog::CL_Change_Shard, 3, false, "N%d#%02d joining the committee channel of round %d: %v\n",
                    n_.GetLocalShard(), n_.GetTag(), cur, err);
  }
}

std::string impNodeOps::FormatDataTradeReceipt(const Address& requester, const Address& trader,
                                               network::CsDataType dataType, const Digest& reqHash,
                                               const types::BinData& data) {
  using util::strfmt::Sprintf;
  std::string s = "** Data Trade **************************************************\n";
  s += Sprintf(" requester = %.16x\n", requester);
  s += Sprintf(" trader    = %.16x\n", trader);
  s += Sprintf(" data type = %d\n", static_cast<int>(dataType));
  s += Sprintf(" reqHash   = %.16x\n", reqHash);
  s += Sprintf(" recvData  = %.16x\n", static_cast<const types::Bytes&>(data));
  s += std::string(64, '*') + "\n";
  return s;
}

Error impNodeOps::requestDataTrade(const Address& requester, const Address& trader, network::CsDataType reqDataType,
                                   const Digest& reqHash, const Currency& reward, const Digest* keyid,
                                   const FlexSignature* signature, TxHeight signedHeight,
                                   CreateTxCallbackWithInfo callback) {
  localproc::LocalContext* lc = Local();
  txprocess::context::ProcessTxContext* ctx = Tx();
  if (!lc) return ErrNotAvailable("LocalContext");
  if (!ctx) return ErrNotAvailable("ProcessTxContext");
  auto cb = std::make_shared<CreateTxCallbackWithInfo>(std::move(callback));
  if (signature) {
    // The trader's reply chosen by its key: it must be named.
    if (!keyid) return Error::Text("no key of the trade");
    const Digest key = *keyid;
    const FlexSignature sig = *signature;
    auto propose = [ctx, cb, requester, reward, sig, signedHeight, key](
                       const Address& target, const std::vector<types::BinData>& args, const types::Bytes& provide,
                       const types::Bytes& accept) -> std::pair<TxHeight, Error> {
      // The height of a transaction created at once (-1 otherwise); the
      // holder of an account not held here answers later.
      auto created = std::make_shared<TxHeight>(-1);
      txprocess::context::CreateTxCallback outcome = [cb, key, created](const Digest* hash, const TxPtr& t,
                                                                        Error err) -> Error {
        if (t && !err) *created = t->Height;
        return *cb ? (*cb)(hash, t, std::any(key), err) : Error{};
      };
      Error err = ctx->ProposeTxProvideScript(requester, target, requester, timeLock_dataTrade, args, provide, accept,
                                              reward, types::TokenValues{}, &sig, signedHeight, outcome);
      return {*created, err};
    };
    std::weak_ptr<int> alive = life_;
    auto onReceive = [this, alive, requester, trader, reqDataType](const Digest& hash,
                                                                  const types::BinData& data) -> Error {
      const std::string text = FormatDataTradeReceipt(requester, trader, reqDataType, hash, data);
      if (!alive.expired() && printReceipt) {
        printReceipt(text);
      } else {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
      }
      return {};
    };
    return lc->RequestDataTrade(requester, trader, reqDataType, reqHash, key, reward, propose, onReceive);
  }
  auto onReply = [ctx, cb, requester, reward](const Address& target, const Digest& key,
                                              const std::vector<types::BinData>& args, const types::Bytes& provide,
                                              const types::Bytes& accept) -> Error {
    txprocess::context::CreateTxCallback outcome = [cb, key](const Digest* hash, const TxPtr& t, Error err) -> Error {
      return *cb ? (*cb)(hash, t, std::any(key), err) : Error{};
    };
    return ctx->ProposeTxProvideScript(requester, target, requester, timeLock_dataTrade, args, provide, accept, reward,
                                       types::TokenValues{}, nullptr, 0, outcome);
  };
  return lc->QueryDataTrade(requester, reqDataType, reqHash, reward, onReply);
}

}  // namespace qc::node
