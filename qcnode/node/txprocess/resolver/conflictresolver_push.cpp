// Pushing transactions to the ledger: the gate that asks the ledger where a
// transaction stands, the push with its receive-list record as one journal
// step, and the store of transactions that wait for their parent.
#include <algorithm>

#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/txprocess/resolver/conflictresolver.h"
#include "types/tx/eventproc.h"
#include "types/core/switches.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"

namespace qc::node::txprocess::resolver {

namespace cerr = util::cerrors;

namespace {

constexpr LocalTime kNonPushedLife = 300'000'000'000;

// Codes after which a waiting transaction is pointless.
bool pushIsIgnorableError(int code) {
  return code == cerr::E_ConsensusLockedRound || code == cerr::E_PushTx_AlreadyValidated ||
         code == cerr::E_PushTx_CollidingTx || code == cerr::E_PushTx_SameTx;
}

// The kinds that bind a new key to their account: the ledger takes them only
// with that bind, which the detaching step has just checked.
bool pushBindsKey(types::TxType t) {
  return t == types::TX_GENESIS_ACCOUNT || t == types::TX_OPEN_ACCOUNT || t == types::TX_CHANGE_KEYPAIR;
}

}  // namespace

Error ConflictResolver::CheckConflictAndPushTxToLedger(const types::Address& owner, const types::TxPtr& tx) {
  if (!tx) return Error::Text("invalid tx");
  if (conflicts_.IsInConflict(owner, tx->Height)) return AddConflictingTxAndPushToLedger(owner, tx);
  return PushTxToLedger(owner, tx);
}

Error ConflictResolver::PushTxToLedger(const types::Address& owner, const types::TxPtr& tx) {
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l || !tx) return Error::Text("invalid tx");
  if (l->IsBlockedByConsensusLock(tx->Round)) return cerr::New(cerr::E_ConsensusLockedRound);
  if (tx->Type == types::TX_BECOME_GUEST) {
    if (node_->HasConfirmingIncentiveInfo())
      return Error::Text("generation of becomeGuestTx is prohibited during the incentive round.");
    if (std::shared_ptr<ledger::roundstate::RoundState> rs = l->GetRoundState(tx->Round);
        rs && (rs->Core.AcctHash != types::Digest{} || rs->Proposer != types::Address{}) && rs->GetIncentive())
      return Error::Text("generation of becomeGuestTx is prohibited during the incentive round.");
    if (!types::GetRepresentativeFromTx(owner, tx.get())) return Error::Text("invalid tx");
  }
  // A joining transaction, or one outside an open conflict, enters the
  // receive lists with the push, in one journal step; a transaction inside
  // an open conflict waits for the decision before it is recorded.
  const bool record = types::IsJoiningTx(*tx) || !conflicts_.IsInConflict(owner, tx->Height);
  bool recorded = false;
  auto [added, err] = record ? l->PushAccountTxAndRecord(owner, tx, &recorded) : l->PushAccountTx(owner, tx);
  if (err) return err;
  if (!added) added = tx;
  RemoveMissingTxFromCache(owner, *added);
  if (!record) return {};
  if (recorded && added->Type == types::TX_TRANSFER_COIN_EXPRESS) {
    std::vector<types::AddrTxPair> sources = l->CollectAllSourceTxs(owner, added);
    if (!sources.empty() && sources.back().Tx && sources.back().Tx->Type != types::TX_TRANSFER_COIN_EXPRESS) {
      for (const types::AddrTxPair& src : sources)
        l->GetExpressTxRefList().AddTx(src.Addr, src.Tx, {types::AddrTxPair{owner, added}});
    } else {
      util::clog::Printf(util::clog::CL_ConflictResolver, 1, false,
                         "express transfer without a source > owner:%.2x, height:%d\n", owner, added->Height);
    }
  }
  if (pushHooks_.NotifyTxToShard) pushHooks_.NotifyTxToShard(owner, added);
  if (types::IEventProc* ev = node_->GetEventProc()) ev->OnAddTx(owner, added);
  node_->RegisterAccountChangedEventPush(owner, added);
  if (added->Type == types::TX_ACCEPT_SCRIPT) {
    const types::RefTxInfo* ref = types::GetRefTxInfoFromTx(added.get());
    types::CoreScriptView script = types::GetCoreScriptFromTx(added.get());
    if (ref && script.args)
      if (network::NetFacade* f = node_->GetNetFacade()) f->OnRecvDataTrade(owner, ref->RefAddr, ref->RefIndex, *script.args);
  }
  node_->RegisterUnconfirmedContractTx(owner, added);
  return {};
}

void ConflictResolver::parkTx(const types::Address& owner, const types::TxPtr& tx,
                              std::shared_ptr<types::HSMT::JumpLinkProof> proof) {
  (void)AddNonPushedTx(owner, tx, std::move(proof));
}

Error ConflictResolver::fallbackPushTx(const types::Address& owner, const types::TxPtr& received) {
  if (!conflicts_.IsInConflict(owner, received->Height)) {
    parkTx(owner, received, nullptr);
    return {};
  }
  return AddConflictingTxAndPushToLedger(owner, received);
}

Error ConflictResolver::CheckNPushTxToLedger(const types::Address& owner, const types::TxPtr& received,
                                             const std::shared_ptr<types::HSMT::JumpLinkProof>& jumpLinkProof,
                                             types::TxHeight bundleBase) {
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l || !received) return Error::Text("invalid tx");
  if (HasTxMsgSignFailMsgHashOfTx(owner, *received)) return {};
  if (l->IsBlockedByConsensusLock(received->Round)) return cerr::New(cerr::E_ConsensusLockedRound);
  types::TxPtr tx = types::DetachKeyBindInfoFromTx(owner, received);
  if (!tx) return Error::Text("keyBind verification error");
  if (owner.IsSyntheticAddress()) return {};
  if (tx->Type == types::TX_BECOME_GUEST) {
    ledger::world::WorldInfo* wi = node_->GetWorldInfo();
    Result<types::TxPtr> detached =
        pushHooks_.DetachRequesterProof ? pushHooks_.DetachRequesterProof(owner, tx)
        : wi                            ? DetachBecomeGuestTxRequesterProof(*wi, tx, owner)
                                        : Result<types::TxPtr>(util::cerrors::New(util::cerrors::E_PendingRequest));
    if (!detached.ok()) {
      if (ErrCode(detached.error()) == cerr::E_PendingRequest) parkTx(owner, received, jumpLinkProof);
      return detached.error();
    }
    tx = *detached;
  }

  auto [pos, stored] = l->CheckTxForWrite(owner, tx, jumpLinkProof.get(), bundleBase);
  switch (pos) {
    case ledger::TXPOS_INVALID:
      if (l->GetLatestRSRound() < tx->Round) parkTx(owner, received, jumpLinkProof);
      return cerr::New(cerr::E_PushTx_InvalidAccount);
    case ledger::TXPOS_WRITABLE: {
      if (conflicts_.IsInConflict(owner, received->Height)) return AddConflictingTxAndPushToLedger(owner, received);
      if (Error err = PushTxToLedger(owner, pushBindsKey(tx->Type) ? received : tx)) return err;
      if (types::IsTimeoutKind(tx->Type))
        if (const types::RefTxInfo* ref = types::GetRefTxInfoFromTx(tx.get()))
          node_->AddRevokeHistory(ref->RefAddr, ref->RefIndex, tx);
      return {};
    }
    case ledger::TXPOS_VALIDATED:
      return cerr::New(cerr::E_PushTx_AlreadyValidated);
    case ledger::TXPOS_SAME:
      if (!conflicts_.IsInConflict(owner, tx->Height)) (void)l->GetReceiveList().InsertTx(owner, stored ? stored : tx);
      return cerr::New(cerr::E_PushTx_SameTx);
    case ledger::TXPOS_COLLIDING:
      if (stored && AddConflictInfo(owner, tx->Height, stored, tx)) (void)SendConflictVoteReq(owner, tx->Height);
      return cerr::New(cerr::E_PushTx_CollidingTx);
    case ledger::TXPOS_NO_PARENT:
      if (Error err = fallbackPushTx(owner, received)) return err;
      return cerr::New(cerr::E_PushTx_NoParentTx);
    case ledger::TXPOS_INVALID_PARENT:
      if (Error err = fallbackPushTx(owner, received)) return err;
      return cerr::New(cerr::E_PushTx_InvalidParent);
    case ledger::TXPOS_RECV_NOT_READY:
      parkTx(owner, received, jumpLinkProof);
      return cerr::New(cerr::E_PushTx_RecvListNotReady);
    default:
      return Error::Text("unknown tx position");
  }
}

bool ConflictResolver::AddNonPushedTx(const types::Address& owner, const types::TxPtr& tx,
                                      std::shared_ptr<types::HSMT::JumpLinkProof> jumpLinkProof) {
  if (!tx) return false;
  RemoveMissingTxFromCache(owner, *tx);
  return nonPushed_.Add(owner, tx, std::move(jumpLinkProof), localNow());
}

void ConflictResolver::ProcessNonPushedTx() {
  if (nonPushed_.Size() == 0) return;
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return;
  const LocalTime now = localNow();
  // A snapshot in key order (owner, then height): a parent parked beside
  // its child is pushed first in the same pass.
  for (auto& [owner, info] : nonPushed_.All()) {
    const types::TxPtr tx = info.Tx;
    if (!tx) continue;
    if (!nonPushed_.Find(owner, tx->Height, LinkHashOf(tx).value_or(types::Digest{}))) continue;
    const types::RoundNum validated = l->GetLatestValidatedRound();
    if (tx->Round < validated || l->IsBlockedByConsensusLock(tx->Round)) {
      nonPushed_.Remove(owner, *tx);
      continue;
    }
    // The entry leaves the store before the push so that a push that parks
    // it again keeps it (with a fresh life) rather than refusing a double.
    nonPushed_.Remove(owner, *tx);
    Error err = CheckNPushTxToLedger(owner, tx, info.JumpLinkProof, tx->Height);
    if (!err) continue;
    const int code = ErrCode(err);
    if (pushIsIgnorableError(code)) continue;
    // A push that parked it again gave it a fresh life: it keeps the one it
    // had, so that it goes after its 300 s however often it is retried.
    nonPushed_.Remove(owner, *tx);
    if (now < info.Since + kNonPushedLife) {
      (void)nonPushed_.Add(owner, tx, info.JumpLinkProof, info.Since);
      if (code == cerr::E_PushTx_NoParentTx || code == cerr::E_WrongPosition) CheckAndRequestMissingAccountTx(owner, tx);
    } else if (node_->GetHost()) {
      util::clog::Printf(0x400, 7, false,
                         ">>>>>>>>>>>>>>> N%d#%02d nonPushedTx removed!! (owner:%.4X, height:%d, type:%v)\n",
                         node_->GetLocalShard(), Tag ? *Tag : 0, owner, tx->Height, types::TxTypeString(tx->Type));
    }
  }
}

size_t ConflictResolver::MissingTxCount(const types::Address& owner) const {
  auto it = missingTxs_.find(owner);
  return it == missingTxs_.end() ? 0 : it->second.size();
}

void ConflictResolver::RemoveMissingTxFromCache(const types::Address& owner, const types::TxData& tx) {
  auto it = missingTxs_.find(owner);
  if (it == missingTxs_.end()) return;
  auto link = types::CalculateLinkHash(&tx);
  if (!link.ok()) return;
  it->second.erase({tx.Height, *link});
  if (it->second.empty()) missingTxs_.erase(it);
}

}  // namespace qc::node::txprocess::resolver
