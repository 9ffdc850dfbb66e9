#include "node/state/nodecallbacks.h"

#include <utility>

#include "ledger/roundstate/roundstate.h"
#include "ledger/world/worldinfo_wrs.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/assert/assert.h"
#include "util/clog/clog.h"

namespace qc::node::state {

namespace clog = util::clog;

std::string CallbackTypeString(CallbackType t) {
  switch (t) {
    case CBT_None: return "CBT_None";
    case CBT_Received: return "CBT_Received";
    case CBT_Activated: return "CBT_Activated";
    case CBT_Canceled: return "CBT_Canceled";
    case CBT_Expired: return "CBT_Expired";
    default: return "invalid type";
  }
}

namespace {

bool isLeadVtx(const TxPtr& tx) { return tx && tx->Type == types::TX_LEAD_VTX; }

// The sender an indexed key names, or none when its index is outside the
// event's address table.
const Address* keyOwner(const types::SubscribeEvents& evt, const types::IndexedTxKey& key) {
  if (key.Owner < 0 || static_cast<std::size_t>(key.Owner) >= evt.AddrTable.size()) return nullptr;
  return &evt.AddrTable[static_cast<std::size_t>(key.Owner)];
}

}  // namespace

void callbackProc::OnActivateIncentive(const Address& addr, const TxPtr& tx) {
  if (!tx || tx->Type != types::TX_ACTIVATE_INCENTIVE || !incenCallback || !isHeld(addr)) return;
  const types::IncentiveInfo info = types::GetIncentiveInfoFromTx(tx.get());
  (void)incenCallback(parent(), addr, info.round, info.amount);
}

void callbackProc::OnActivateTx(const Address& addr, const TxPtr&, const Address& refAddr, const TxPtr& refTx) {
  if (!refTx || isLeadVtx(refTx)) return;
  switch (refTx->Type) {
    case types::TX_TRANSFER_COIN:
    case types::TX_TRANSFER_COIN_FEE:
    case types::TX_TRANSFER_COIN_EXPRESS: {
      bool listen = debug.listenAlways || isHeld(addr);
      if (!listen && node) {
        const std::optional<Address> host = node->GetHost();
        listen = host && host->IsObserverAddress();
      }
      if (!listen) return;
      // A copy: a callback may add or clear receive callbacks.
      const std::vector<RecvCallback> cbs = recvCallback;
      for (const RecvCallback& cb : cbs)
        if (cb) (void)cb(parent(), addr, refAddr, refTx->Height);
      return;
    }
    case types::TX_TRANSFER_TOKEN:
    case types::TX_TRANSFER_TOKEN_FEE:
      if (recvTokenCallback && isHeld(addr)) (void)recvTokenCallback(parent(), addr, refAddr, refTx->Height);
      return;
    default: return;
  }
}

void callbackProc::OnAddTx(const Address& addr, const TxPtr& tx) {
  const std::vector<TXCallback> cbs = txAddCallback;
  for (const TXCallback& cb : cbs)
    if (cb) cb(parent(), addr, tx);
}

void callbackProc::OnCancelTxList(const Address& addr, const std::vector<TxPtr>& txList) {
  if (!txCancelCallback) return;
  for (const TxPtr& tx : txList) txCancelCallback(parent(), addr, tx);
}

void callbackProc::OnConfirmWRS(RoundNum round) {
  if (!wrsValidatedCallback || !node) return;
  std::shared_ptr<ledger::world::WorldRoundState> wrs = node->GetWorldRoundState(round);
  if (!wrs) return;
  std::shared_ptr<ledger::world::WorldRoundState> prev = node->GetWorldRoundState(wrs->Core.PrevNextRound);
  wrsValidatedCallback(*wrs, prev.get());
}

void callbackProc::OnCriticalError(std::string_view desc) {
  if (criticalErrorCallback) criticalErrorCallback(parent(), std::string(desc));
}

void callbackProc::OnHolderAccountOpen(const Address& addr, TxHeight index) {
  if (accountOpenCallback) accountOpenCallback(parent(), addr, index);
}

void callbackProc::OnHolderKeyChange(const Address& addr, const types::FlexPublicKey& newKey, TxHeight index) {
  if (keyCallback) keyCallback(parent(), addr, newKey, index);
}

void callbackProc::OnHolderValidationKeyChange(const Address& addr, const types::VPublicKey& newVKey) {
  const std::optional<Address> host = node ? node->GetHost() : std::nullopt;
  if (host && *host == addr) {
    const types::VPublicKey cur = node->GetHostValidatePublicKey();
    clog::Printf(clog::CL_Node, 5, false, "ValidationKeyChanged node %d host=%.2x  addr %.2x  vpkey=%.2x old vpkey=%.2x\n",
                 node->GetTag(), *host, addr, newVKey, cur);
    if (newVKey != cur)
      clog::Printf(clog::CL_Node, 1, false,
                   "the host account %.2x is set to the host of another node. you may have to restart this node.\n",
                   *host);
  }
  if (validationKeyCallback) (void)validationKeyCallback(addr, newVKey);
}

void callbackProc::OnNotifySubscriber(const Address& addr, const types::SubscribeEvents& evt) {
  ISubscriptionEvents* subs = node ? node->GetSubscriptionEvents() : nullptr;
  if (!subs || !subs->IsSubscriber(addr)) return;
  Node* n = parent();
  if (notifyUnRecvTxCallback)
    for (const types::IndexedTxKeyUnreceived& k : evt.UnRecvTx)
      if (const Address* sender = keyOwner(evt, k.Key)) notifyUnRecvTxCallback(n, addr, *sender, k.Key.Height, k.TxHash);
  if (notifyRecvTxCallback)
    for (const types::IndexedTxKey& k : evt.RecvTx)
      if (const Address* sender = keyOwner(evt, k)) notifyRecvTxCallback(n, addr, *sender, k.Height);
  if (notifyActvTxCallback)
    for (const types::IndexedTxKeyActivated& k : evt.ActvTx)
      if (const Address* sender = keyOwner(evt, k.Key))
        notifyActvTxCallback(n, addr, k.ActivatedHeight, *sender, k.Key.Height);
  if (notifyWriteTxCallback && (evt.Rewind >= 0 || evt.Top >= 0)) notifyWriteTxCallback(n, addr, evt.Rewind, evt.Top);
  if (notifySendMsgCallback)
    for (const std::shared_ptr<types::SubscribeMsg>& m : evt.Msg)
      if (m && subs->VerifySubscriberUserMsgMPOW(addr, *m)) notifySendMsgCallback(n, addr, *m);
}

void callbackProc::OnPruneTx(const Address& addr, TxHeight index) {
  if (txPruneCallback) txPruneCallback(addr, index);
}

void callbackProc::OnPushRS(ShardNum shard, RoundNum round, bool syncNeeded) {
  if (!node || (!rsPushCallback && txValidatedCallback.empty())) return;
  if (syncNeeded) {
    // Entries with empty keys are not merged: each deferred push replays.
    std::weak_ptr<callbackProc*> token = life_;
    node->AddSyncCompleteCallback("", [token, shard, round] {
      if (std::shared_ptr<callbackProc*> s = token.lock(); s && *s) (*s)->OnPushRS(shard, round, false);
    });
    return;
  }
  std::optional<ICallbackHost::RSPushStates> states = node->GetRSPushStates(shard, round);
  if (!states || !states->rs) return;
  if (rsPushCallback) rsPushCallback(shard, *states->rs, states->prev.get());
  if (states->rs->IsBlank() || txValidatedCallback.empty()) return;
  const ValidatedTxTable table = node->CollectValidatedTxs(*states->rs);
  if (table.empty()) return;
  const std::vector<TXListValidatedCallback> cbs = txValidatedCallback;
  for (const TXListValidatedCallback& cb : cbs)
    if (cb) cb(shard, table);
}

void callbackProc::OnReceiveTx(const Address& addr, const Address& refAddr, const TxPtr& refTx) {
  if (!refTx || isLeadVtx(refTx)) return;
  util::assert::Should(types::IsBranchingTx(*refTx), "sentTx should be the branching typed");
  if (ISubscriptionEvents* subs = node ? node->GetSubscriptionEvents() : nullptr) subs->RegisterRecv(addr, refAddr, refTx);
}

void callbackProc::OnReceiveVtx(const Address& addr, const types::VmTxState& vtx) {
  if (node) node->OnReceiveVtxInLocalLedger(addr, vtx);
}

void callbackProc::OnRejectTx(const Address& addr, const TxPtr& tx) {
  if (txRejectCallback) txRejectCallback(parent(), addr, tx);
}

void callbackProc::OnRewindTx(const Address& addr, TxHeight index) {
  if (txRewindCallback) txRewindCallback(addr, index);
}

void callbackProc::OnUnreceiveTx(const Address& addr, const Address& refAddr, const TxPtr& refTx) {
  if (!refTx || isLeadVtx(refTx)) return;
  util::assert::Should(types::IsBranchingTx(*refTx), "sentTx should be the branching typed");
  ISubscriptionEvents* subs = node ? node->GetSubscriptionEvents() : nullptr;
  if (!subs) return;
  Result<Digest> link = types::CalculateLinkHash(refTx.get());
  if (!link.ok()) return;
  subs->RegisterUnrecv(addr, refAddr, refTx->Height, *link);
}

}  // namespace qc::node::state
