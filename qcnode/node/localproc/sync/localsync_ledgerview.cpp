/*
 * Forwards the calls of account sync to one ledger, reached through small interfaces. A goal round
 * state, when given, is consulted ahead of the ledger's own validated states. LedgerAccountSync
 * ties the views together over a single ledger reference and hands them to the sync object, so
 * both the ledger and the goal must outlive it.
 */
#include "node/localproc/sync/localsync_ledgerview.h"

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/world/debuginfo.h"
#include "types/core/switches.h"

namespace qc::node::localproc::sync::lsview {

RoundNum SyncLedgerView::SetRound() const { return l.setRound; }

std::pair<RoundNum, RoundNum> SyncLedgerView::RoundStateSpan() const {
  const auto& idx = l.roundStates.rsChain.index;
  // The bottom and top positions are read only once the index has a chunk; an empty chain is
  // reported as the span {0, 0}.
  if (idx.GetChunkCount() == 0) return {0, 0};
  return {idx.GetBottomPos(), idx.GetTopPos()};
}

std::optional<Digest> SyncLedgerView::GetRSAccountHash(RoundNum round) const {
  ledger::roundstate::RoundStatePtr rs = l.roundStates.GetRoundState(round);
  // A state whose NextRound differs from the round asked for counts as absent, so a caller is not
  // given the account hash of another round.
  if (!rs || rs->Core.NextRound != round) return std::nullopt;
  return rs->Core.AcctHash;
}

std::optional<std::pair<RoundNum, Digest>> SyncLedgerView::ValidatedRoundStateAt(RoundNum round) const {
  if (goal && goal->Core.NextRound == round) return std::pair{goal->Core.NextRound, goal->Core.AcctHash};
  ledger::roundstate::RoundStatePtr rs = l.roundStates.GetValidatedRoundState(round);
  if (!rs) return std::nullopt;
  return std::pair{rs->Core.NextRound, rs->Core.AcctHash};
}

Error SyncLedgerView::verifyTxSign(const ledger::account::AccountPtr& account, const types::TxData& tx,
                                   RoundNum round) {
  // Only a hit in the checked set skips the signature check; a miss, or no set at all, goes on to
  // the ledger.
  if (checked && checked->Has(tx)) return {};
  return l.verifyTxSign(account, tx, round, true);
}

ledger::world::bhRecord& SyncLedgerView::BecomeHostRecord() { return l.evicted.becomeHostRecord; }

Error SyncLedgerView::storeBecomeHostRecord() {
  if (!l.evicted.storeBecomeHostRecord()) return Error::Text("failed to store become-host record");
  return {};
}

types::TxPtr SyncLedgerView::isAccountEmigrating(const ledger::account::AccountPtr& account, RoundNum round) {
  return l.roundStates.isAccountEmigrating(account, round);
}

Error SyncLedgerView::AddAFPendingAddr(const Address& addr) { return l.storage.afPendingAddrStorage.Write(addr); }

void SyncLedgerView::DebugCompareAccountsSnapshotToProposer(RoundNum round) {
  if (!ledger::world::ENABLE_LEDGER_DEBUG_INFO || !types::TF_USE_COMPARE_FROM_OMNISCIENT_VIEW) return;
  // Owns a state fetched from the ledger while rs points into it; the goal is borrowed and needs
  // no owner here.
  std::shared_ptr<ledger::roundstate::RoundState> held;
  const ledger::roundstate::RoundState* rs = goal;
  if (!rs || rs->GetRound() != round) {
    held = l.GetValidatedRoundState(round);
    rs = held.get();
  }
  if (!rs) return;
  if (std::shared_ptr<ledger::account::AccountMPTSnapshot> s = l.GetAccountsSnapshot(rs->GetRound()))
    l.DebugCompareAccountsSnapshotToProposer(*s, *rs, rs->Validators);
}

bool SyncRecvView::RemoveTx(const Address& addr, const types::TxPtr& tx, RoundNum confirmedRound) {
  return l.recvInfos.RemoveTx(addr, tx, confirmedRound);
}

bool SyncRecvView::MontRemoveTx(const Address& addr, const types::TxPtr& tx) { return l.montInfos.RemoveTx(addr, tx); }

// The arguments of sync refer to core, recv and possibly noHold, so those fields must stay
// declared before sync in the struct.
LedgerAccountSync::LedgerAccountSync(ledger::Ledger& l, const ledger::roundstate::RoundState* goal)
    : core(l, goal), recv(l), sync(l.accounts, core, recv, holdOf(l)) {}

ledger::sync::IHoldTxChain& LedgerAccountSync::holdOf(ledger::Ledger& l) {
  return l.holdTxChain ? static_cast<ledger::sync::IHoldTxChain&>(*l.holdTxChain) : noHold;
}

}  // namespace qc::node::localproc::sync::lsview
