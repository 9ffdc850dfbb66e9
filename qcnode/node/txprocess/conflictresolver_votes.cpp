// Conflict decisions: the conflicting marks at the receivers.
#include "ledger/ledger.h"
#include "ledger/worldinfo.h"
#include "node/txprocess/conflictresolver.h"
#include "node/txprocess/conflictresolver_msgtable.h"
#include "types/txfields.h"

namespace qc::node::txprocess {

// Passes the delegated constructor two callbacks bound to this object, one placing a conflict mark
// and one withdrawing it; both drop the returned bool.
ConflictResolver::ConflictResolver(INode* node)
    : ConflictResolver(
          node, [this](const types::Address& owner, const types::TxPtr& tx) { (void)AddConflictingTx(owner, tx); },
          [this](const types::Address& owner, const types::TxPtr& tx) { (void)RemoveConflictingTx(owner, tx); }) {}

std::unique_ptr<ConflictResolver> InitConflictResolver(INode* node) {
  auto cr = std::make_unique<ConflictResolver>(node);
  RegisterTxMsgTable(cr.get(), node ? node->GetNetFacade() : nullptr);
  return cr;
}

bool ConflictResolver::AddConflictingTx(const types::Address& owner, const types::TxPtr& tx) {
  return markConflictingTx(owner, tx, false);
}

bool ConflictResolver::RemoveConflictingTx(const types::Address& owner, const types::TxPtr& tx) {
  return markConflictingTx(owner, tx, true);
}

// False means there was no transaction or no target in it. True says only that the request was
// taken: without a local ledger nothing is marked, and a lookup of the receiver's shard may still
// be pending.
bool ConflictResolver::markConflictingTx(const types::Address& owner, const types::TxPtr& tx, bool withdraw) {
  if (!tx) return false;
  const types::Address* target = types::GetTargetFromTx(tx.get());
  if (!target) return false;
  // Copied by value because the closures below may run after this call has returned.
  const types::Address receiver = *target;
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return true;
  // Done wherever the receiver lives, but not undone here when a mark is withdrawn.
  if (!withdraw) l->GetMontList().RemoveTx(owner, tx);
  auto markHere = [owner, tx, withdraw](ledger::Ledger& led) {
    if (withdraw) (void)led.roundStates.RemoveConflictingTx(tx);
    else (void)led.roundStates.AddConflictingTx(owner, tx);
  };
  auto sendTo = [this, owner, tx, withdraw](types::ShardNum shard) {
    if (noticeHooks_.SendToShard) noticeHooks_.SendToShard(shard, owner, tx, withdraw);
  };
  // A receiver held at the transaction's own round is marked at once; the hook also gets sendTo,
  // so the mark can follow an outgoing account.
  if (l->HasAccountAtRound(receiver, tx->Round)) {
    markHere(*l);
    if (noticeHooks_.WhenOutgoing) noticeHooks_.WhenOutgoing(receiver, sendTo);
    return true;
  }
  INode* node = node_;
  // World info is read when the closure runs; without it the answer is shard 0.
  auto homeShard = [node, receiver]() -> types::ShardNum {
    ledger::WorldInfo* w = node->GetWorldInfo();
    return w ? w->GetHomeShard(&receiver) : 0;
  };
  (void)node_->RequestAccountWorkingShard(
      receiver, node_->GetRound(), true,
      [node, markHere, sendTo, homeShard](const protocol::ShardRoundPair* ws, bool, WaitEvent) -> Error {
        const types::ShardNum shard = ws ? ws->Shard : homeShard();
        if (shard == node->GetLocalShard()) {
          // Asks for the ledger again, so the mark goes to the one current when the answer
          // arrives.
          if (auto led = node->GetLocalLedger()) markHere(*led);
        } else {
          sendTo(shard);
        }
        return {};
      },
      [sendTo, homeShard](WaitEvent) { sendTo(homeShard()); });
  return true;
}

}  // namespace qc::node::txprocess
