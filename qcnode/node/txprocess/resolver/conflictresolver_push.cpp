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

// The gate, CheckNPushTxToLedger, strips a received transaction of its attached proofs, asks the
// ledger for its position and turns the answer into a push, a conflict entry or a parked entry. It
// reports the outcome as an error code, and ProcessNonPushedTx, which runs parked transactions
// through the same gate, reads that code to decide whether an entry leaves the store or waits on.
// The parts share three pieces of state: the conflicts by owner and height, the waiting store, and
// the wanted parents in missingTxs_. A want is dropped as soon as its transaction is pushed or
// parked.
constexpr LocalTime kNonPushedLife = 300'000'000'000;
// At most one line a while about what the waiting store let go.
constexpr LocalTime kRefusalLogGap = 10'000'000'000;

// Codes after which a waiting transaction is pointless.
bool pushIsIgnorableError(int code) {
  // Another try could not help after these: the round is locked, the place is validated, or the
  // ledger already holds this transaction or a rival to it. Codes absent here, such as the one for
  // a missing parent, leave the entry waiting until its life ends.
  return code == cerr::E_ConsensusLockedRound || code == cerr::E_PushTx_AlreadyValidated ||
         code == cerr::E_PushTx_CollidingTx || code == cerr::E_PushTx_SameTx;
}

// The kinds that bind a new key to their account: the ledger takes them only
// with that bind, which the detaching step has just checked.
bool pushBindsKey(types::TxType t) {
  return t == types::TX_GENESIS_ACCOUNT || t == types::TX_OPEN_ACCOUNT || t == types::TX_CHANGE_KEYPAIR;
}

}  // namespace

// Unlike CheckNPushTxToLedger this asks for no ledger position and detaches nothing; only an open
// conflict at the owner's height changes the path.
Error ConflictResolver::CheckConflictAndPushTxToLedger(const types::Address& owner, const types::TxPtr& tx) {
  if (!tx) return Error::Text("invalid tx");
  if (conflicts_.IsInConflict(owner, tx->Height)) return AddConflictingTxAndPushToLedger(owner, tx);
  return PushTxToLedger(owner, tx);
}

// Does not call CheckTxForWrite itself, so a caller that needs the position judged must do that
// first. Once the ledger has accepted the transaction, no later step here can turn the result into
// an error.
Error ConflictResolver::PushTxToLedger(const types::Address& owner, const types::TxPtr& tx) {
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l || !tx) return Error::Text("invalid tx");
  // The gate makes the same check, but CheckConflictAndPushTxToLedger comes here without passing
  // the gate.
  if (l->IsBlockedByConsensusLock(tx->Round)) return cerr::New(cerr::E_ConsensusLockedRound);
  if (tx->Type == types::TX_BECOME_GUEST) {
    if (node_->HasConfirmingIncentiveInfo())
      return Error::Text("generation of becomeGuestTx is prohibited during the incentive round.");
    // A round state whose account hash and proposer are both still at their defaults is passed
    // over, and its incentive is not asked for.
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
  // The ledger may hand back an instance of its own. From here on all steps use that one, or the
  // caller's when none came back.
  if (!added) added = tx;
  RemoveMissingTxFromCache(owner, *added);
  // Inside an open conflict the push ends here: this method sends no shard notice, event or
  // contract registration for a transaction that may still lose the decision.
  if (!record) return {};
  if (recorded && added->Type == types::TX_TRANSFER_COIN_EXPRESS) {
    // The references are added only if the collected list ends in something other than an express
    // transfer. With sources express A, express B, plain transfer C, all three get a reference to
    // this transaction; with A and B alone, or an empty list, only the log line is written.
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

// Passes asked as false, so AddNonPushedTx finds out by itself whether the entry is a wanted
// parent. The store's answer is dropped, so a refusal there does not change the code the gate
// returns.
void ConflictResolver::parkTx(const types::Address& owner, const types::TxPtr& tx,
                              std::shared_ptr<types::HSMT::JumpLinkProof> proof) {
  (void)AddNonPushedTx(owner, tx, std::move(proof), false);
}

// Serves the two parent failures of the gate. Outside a conflict the transaction is parked without
// its jump-link proof, unlike in the gate's other parking cases; inside one it joins the conflict
// instead of waiting.
Error ConflictResolver::fallbackPushTx(const types::Address& owner, const types::TxPtr& received) {
  if (!conflicts_.IsInConflict(owner, received->Height)) {
    parkTx(owner, received, nullptr);
    return {};
  }
  return AddConflictingTxAndPushToLedger(owner, received);
}

// Two forms are kept apart: received, as it came, is what gets parked, so that a later try can run
// the detaching steps again, while tx, stripped, is what the ledger judges. An empty Error does
// not prove a push: a transaction with a recorded signature failure or a synthetic owner also
// returns one, which lets ProcessNonPushedTx drop the entry.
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
    // The hook wins when it is set, then the world check. With neither, the pending code makes the
    // transaction wait instead of failing its proof.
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
      // Only a round ahead of the ledger's latest round state is worth waiting for, as the account
      // may still appear. With the latest at 20, a transaction of round 21 is parked and one of
      // round 20 is not; both return the same code.
      if (l->GetLatestRSRound() < tx->Round) parkTx(owner, received, jumpLinkProof);
      return cerr::New(cerr::E_PushTx_InvalidAccount);
    case ledger::TXPOS_WRITABLE: {
      if (conflicts_.IsInConflict(owner, received->Height)) return AddConflictingTxAndPushToLedger(owner, received);
      // Kinds that bind a key go in as received, bind included. The others go in stripped, so a
      // become-guest transaction is pushed without its requester proof.
      if (Error err = PushTxToLedger(owner, pushBindsKey(tx->Type) ? received : tx)) return err;
      if (types::IsTimeoutKind(tx->Type))
        if (const types::RefTxInfo* ref = types::GetRefTxInfoFromTx(tx.get()))
          node_->AddRevokeHistory(ref->RefAddr, ref->RefIndex, tx);
      return {};
    }
    case ledger::TXPOS_VALIDATED:
      return cerr::New(cerr::E_PushTx_AlreadyValidated);
    case ledger::TXPOS_SAME:
      // A transaction pushed inside an open conflict was left out of the receive list, so meeting
      // it again after the conflict closed fills that gap. The ledger's own instance is preferred
      // to the one that just came.
      if (!conflicts_.IsInConflict(owner, tx->Height)) (void)l->GetReceiveList().InsertTx(owner, stored ? stored : tx);
      return cerr::New(cerr::E_PushTx_SameTx);
    case ledger::TXPOS_COLLIDING:
      // A vote is requested only when the ledger returned the rival and AddConflictInfo accepted
      // the pair.
      if (stored && AddConflictInfo(owner, tx->Height, stored, tx)) (void)SendConflictVoteReq(owner, tx->Height);
      return cerr::New(cerr::E_PushTx_CollidingTx);
    case ledger::TXPOS_NO_PARENT:
      // Parking succeeds with an empty Error, yet the missing-parent code is still returned,
      // because ProcessNonPushedTx needs it to request the parent.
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
                                      std::shared_ptr<types::HSMT::JumpLinkProof> jumpLinkProof, bool asked) {
  if (!tx) return false;
  // A parent this node wants (its child waits) is needed however it comes:
  // in an answer or as a late proposal.
  if (!asked)
    if (auto it = missingTxs_.find(owner); it != missingTxs_.end())
      if (auto link = LinkHashOf(tx)) asked = it->second.contains({tx->Height, *link});
  // Must follow the lookup above: erasing the want first would make a wanted parent look unasked
  // for.
  RemoveMissingTxFromCache(owner, *tx);
  return nonPushed_.Add(owner, tx, std::move(jumpLinkProof), localNow(), asked);
}

// Runs one pass over the store, which calls back through the hooks for what it needs from the
// ledger and the resolver. The time is read once, so the whole pass measures age from the same
// instant. The hooks capture the local ledger pointer by reference and must not outlive this call.
void ConflictResolver::ProcessNonPushedTx() {
  if (nonPushed_.AccountCount() == 0) return;
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return;
  const LocalTime now = localNow();
  NonPushedTxStore::PassHooks hooks;
  hooks.ChainTop = [&l](const types::Address& owner) -> std::optional<types::TxHeight> {
    auto [top, err] = l->GetAccountTxBlockEndPosition(owner);
    if (err) return std::nullopt;
    return top;
  };
  // With the latest validated round at 20, an entry of round 19 is stale and one of round 20 is
  // not, unless its round is locked.
  hooks.Stale = [&l](const NonPushedTxInfo& info) {
    return info.Tx && (info.Tx->Round < l->GetLatestValidatedRound() || l->IsBlockedByConsensusLock(info.Tx->Round));
  };
  // True ends the entry's wait, whether it was pushed or has become pointless; false keeps it for
  // a later pass.
  hooks.Try = [this, &l, now](const types::Address& owner, const NonPushedTxInfo& info) {
    const types::TxPtr& tx = info.Tx;
    if (!tx) return true;
    if (tx->Round < l->GetLatestValidatedRound() || l->IsBlockedByConsensusLock(tx->Round)) return true;
    // The entry stays in the store while it is tried: a push that parks it
    // again finds it waiting and leaves it with the life it had.
    Error err = CheckNPushTxToLedger(owner, tx, info.JumpLinkProof, tx->Height);
    if (!err) return true;
    const int code = ErrCode(err);
    if (pushIsIgnorableError(code)) return true;
    // An entry with Since at 5'000'000'000 is kept while now is below 305'000'000'000. From then
    // on a failed try is its last, and its parent is no longer requested here.
    if (now < info.Since + kNonPushedLife) {
      if (code == cerr::E_PushTx_NoParentTx || code == cerr::E_WrongPosition) CheckAndRequestMissingAccountTx(owner, tx);
      return false;
    }
    if (node_->GetHost())
      util::clog::Printf(0x400, 7, false,
                         ">>>>>>>>>>>>>>> N%d#%02d nonPushedTx removed!! (owner:%.4X, height:%d, type:%v)\n",
                         node_->GetLocalShard(), Tag ? *Tag : 0, owner, tx->Height, types::TxTypeString(tx->Type));
    return true;
  };
  hooks.AskParent = [this](const types::Address& owner, const NonPushedTxInfo& info) {
    if (info.Tx) CheckAndRequestMissingAccountTx(owner, info.Tx);
  };
  hooks.AskAgain = [this](const types::Address& owner, types::TxHeight h, const types::Digest& link) {
    askAgainForLetGo(owner, h, link);
  };
  (void)nonPushed_.Work(hooks, now);
}

void ConflictResolver::noteWaitingStoreRefusals() {
  const NonPushedTxStore::Stats& st = nonPushed_.Counters();
  const LocalTime now = localNow();
  const bool news = st.Refused != refusalsLogged_.Refused || st.Expired != refusalsLogged_.Expired ||
                    st.MarksExpired != refusalsLogged_.MarksExpired || st.MarksLetGo != refusalsLogged_.MarksLetGo ||
                    proposalsTooOld_ != proposalsTooOldLogged_;
  // A zero time means no line was written yet, so the first news is logged at once.
  if (!news || (refusalsLoggedAt_ != 0 && now - refusalsLoggedAt_ < kRefusalLogGap)) return;
  refusalsLoggedAt_ = now;
  util::clog::Printf(util::clog::CL_ConflictResolver, 0, false,
                     "N%d#%02d waiting transactions: %d let go for room and %d expired since the last line (%d and "
                     "%d in all; %d asked for again; marks of entries let go: %d expired and %d dropped for room "
                     "since the last line, %d and %d in all), %d waiting of %d; proposals older than 30 s taken in "
                     "unrelayed: %d since the last line (%d in all)\n",
                     node_->GetLocalShard(), Tag ? *Tag : 0, st.Refused - refusalsLogged_.Refused,
                     st.Expired - refusalsLogged_.Expired, st.Refused, st.Expired, st.AskedAgain,
                     st.MarksExpired - refusalsLogged_.MarksExpired, st.MarksLetGo - refusalsLogged_.MarksLetGo,
                     st.MarksExpired, st.MarksLetGo, nonPushed_.Size(), nonPushed_.Bound(),
                     proposalsTooOld_ - proposalsTooOldLogged_, proposalsTooOld_);
  // The snapshot moves only when a line is written, so counts that arrive within the gap show up
  // in the next one. With 9 refusals logged and 12 counted, that line says 3 since the last and 12
  // in all.
  refusalsLogged_ = st;
  proposalsTooOldLogged_ = proposalsTooOld_;
}

size_t ConflictResolver::MissingTxCount(const types::Address& owner) const {
  auto it = missingTxs_.find(owner);
  return it == missingTxs_.end() ? 0 : it->second.size();
}

// Wants are keyed by height and link hash together, so another transaction at the same height
// leaves them alone. If the hash cannot be calculated, the want stays.
void ConflictResolver::RemoveMissingTxFromCache(const types::Address& owner, const types::TxData& tx) {
  auto it = missingTxs_.find(owner);
  if (it == missingTxs_.end()) return;
  auto link = types::CalculateLinkHash(&tx);
  if (!link.ok()) return;
  it->second.erase({tx.Height, *link});
  if (it->second.empty()) missingTxs_.erase(it);
}

}  // namespace qc::node::txprocess::resolver
