// Round upkeep of the holder and its queries over all receivers:
// confirmation and pruning of all three lists, leads proven by the sender's
// shard, undoing confirmations of a receiver switched off, removal of a
// receiver, forced finalisation and the total unactivated balance.
#include <algorithm>

#include "ledger/recvinfo/recvinfo.h"
#include "ledger/recvinfo/recvinfo_approximation.h"
#include "types/core/switches.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"

namespace qc::ledger::recvinfo {

using roundstate::RoundState;
using store::AddrTxCombinedProof;

void RecvInfoHolder::MarkConfirmationByLedger(ILedgerForRecvInfoHolder* l, types::IEventProc* evproc) {
  // Rows a full disk refused are stored again once space is back, whether
  // or not the pass changes any entry.
  storePendingRewrite();
  // The result is dropped: a row that still cannot be stored does not hold up the confirmation
  // passes below. Without storage there is nothing to retry.
  if (storage) (void)storeUnstoredRows();
  markConfirmationAtTxRecvList(RI_RECEIVE, l, evproc);
  markConfirmationAtTxRecvList(RI_TIMEOUT, l, evproc);
  markConfirmationAtIncentiveRecvList(evproc);
}

void RecvInfoHolder::Prune(RoundNum pruneRound) {
  // What an earlier prune removed and no tick released yet (a node whose
  // ticks carry out no delayed deletions) goes now: one prune's at most.
  ReleasePrunedEntries(prunedEntries.size());
  pruneTxRecvList(RI_RECEIVE, pruneRound);
  pruneTxRecvList(RI_TIMEOUT, pruneRound);
  pruneIncentiveRecvList(pruneRound);
}

// Adds the unconfirmed leads whose sender this ledger does not take as a receiver, or whose sender
// has moved to a split shard. A receiver whose account cannot be updated at the round, or that has
// no record, adds nothing.
void RecvInfoHolder::appendUnconfirmedTxsOfReceiver(std::vector<types::AddrTxPair>& out, RoundNum round,
                                                    const Address& receiver) {
  if (!_ledger->CanUpdateAccount(receiver, round)) return;
  auto [rec, ok] = getRecvInfo(accountInfos, receiver);
  if (!ok) return;
  for (const TxRecvInfoPtr& e : rec->txRecvInfos) {
    // canConfirm is false for a missing lead or a lead without transaction, so the use of
    // TxiLead->Tx below depends on this test. It also wants the transaction's round below the
    // given one: with round 12, a lead made in round 11 passes and one made in round 12 does not.
    if (!canConfirm(e->TxiLead.get(), round) || !e->canLeadActivate(round)) continue;
    const bool here = _ledger->isValidReceiverForRecvList(e->Sender, round, false);
    if (here && !_ledger->IsAccountMovedToSplitShard(e->Sender, round)) continue;
    out.push_back(types::AddrTxPair{e->Sender, e->TxiLead->Tx});
  }
}

std::vector<types::AddrTxPair> RecvInfoHolder::GetUnconfirmedTxs(RoundNum round) {
  std::vector<types::AddrTxPair> out;
  out.reserve(100);
  for (const Address& r : getSortedReceivers(accountInfos, ADDR_MASK_ALL))
    appendUnconfirmedTxsOfReceiver(out, round, r);
  return out;
}

// Follows the caller's order, so a receiver named twice has its leads listed twice.
std::vector<types::AddrTxPair> RecvInfoHolder::GetUnconfirmedTxsOfReceiver(RoundNum round,
                                                                           const std::vector<Address>& receivers) {
  std::vector<types::AddrTxPair> out;
  out.reserve(100);
  for (const Address& r : receivers) appendUnconfirmedTxsOfReceiver(out, round, r);
  return out;
}

// Gives the leads confirmed by t that could still activate at p but no longer at t. With p = 7 and
// t = 9, a lead whose limit is round 8 is returned, as 7 < 8 <= 9; once p reaches 9 it is not, so
// a lead shows up for one step only. An empty canUpdateAccount lets every receiver through.
TxRecvInfos RecvInfoHolder::GetConfirmedTimeoutTxs(RoundNum round,
                                                   const std::function<bool(const Address&)>& canUpdateAccount) {
  TxRecvInfos out;
  const RoundNum t = _ledger->GetPrevValidatedRound(round);
  const RoundNum p = _ledger->GetPrevValidatedRound(t);
  // When either lookup hands back its own argument there is no step from p to t to look at, and
  // the result stays empty.
  if (round == t || t == p) return out;
  out.reserve(100);
  for (const Address& r : getSortedReceivers(accountInfos, ADDR_MASK_ALL)) {
    if (canUpdateAccount && !canUpdateAccount(r)) continue;
    auto [rec, ok] = getRecvInfo(accountInfos, r);
    if (!ok) continue;
    for (const TxRecvInfoPtr& e : rec->txRecvInfos) {
      if (isConfirmed(e->TxiLead.get(), t) && e->IsActivationTimeoutInRound(p, t)) out.push_back(e);
    }
  }
  return out;
}

// Survivors keep their order, and the list is replaced only if something went. The old list holds
// the removed entries until the loop is over, so the reference given to delTxRecvInfo stays valid
// during the call.
void RecvInfoHolder::removeTxRecvInfoList(accountRecvInfo& info, int riType,
                                          const std::function<bool(const txRecvInfo&)>& isRemovable) {
  TxRecvInfos& list = info.getTxRecvInfos(riType);
  TxRecvInfos kept;
  kept.reserve(list.size());
  bool removed = false;
  for (const TxRecvInfoPtr& e : list) {
    if (isRemovable(*e)) {
      delTxRecvInfo(riType, *e);
      removed = true;
    } else {
      kept.push_back(e);
    }
  }
  if (removed) list = std::move(kept);
}

// Acts only once the receiver is no longer valid at checkRound, and only on the receive list. With
// checkRound 10, leads with confirmed round 0 or 12 go, while one confirmed at 8 stays and can
// still be settled.
void RecvInfoHolder::clearUnconfirmedLeadOfDisabledAccount(const Address& receiver, RoundNum checkRound) {
  if (_ledger->isValidReceiverForRecvList(receiver, checkRound, false)) return;
  auto [rec, ok] = getRecvInfo(accountInfos, receiver);
  if (!ok) return;
  removeTxRecvInfoList(*rec, RI_RECEIVE, [checkRound](const txRecvInfo& e) {
    // An entry that has only a VM state lead reads as 0 here and is removed with the unconfirmed
    // ones.
    const RoundNum cr = e.TxiLead ? e.TxiLead->ConfirmedRound : 0;
    return cr == 0 || cr > checkRound;
  });
}

// Checks the proof, finds or makes the entry, puts the proven transaction in as its lead if
// another one is there, and then stamps the lead with c. True means that the lead is confirmed by
// c, whether this call did it or an earlier one.
bool RecvInfoHolder::CheckAndMarkConfirmationOfTx(ILedgerForRecvInfoHolder* l, const Address& addr, const TxPtr& tx,
                                                  const AddrTxCombinedProof& proof) {
  if (!l || !tx || !types::IsBranchingTx(*tx)) return false;
  const Address* targetPtr = types::GetTargetFromTx(tx.get());
  if (!targetPtr) return false;
  const Address target = *targetPtr;
  // The proof comes with the transfer from the sender's shard: nothing is
  // added, replaced or confirmed on its word before it is checked against
  // that shard's validated account hash.
  const std::optional<Digest> acctHash = l->GetShardAcctHash(proof.Shard, proof.Round);
  if (!acctHash) return false;
  const Result<Digest> link = types::CalculateLinkHash(tx.get());
  // The link hash is taken from tx itself and the account from addr, so a proof made for another
  // transaction or another sender fails. A true result of Verify stands for failure, hence no
  // negation.
  if (!link.ok() || proof.Verify(addr.GetDigest(), *link, *acctHash)) return false;
  // At most one retry: the second pass finds the entry the first one made.
  for (int pass = 0; pass < 2; ++pass) {
    const RoundNum c = l->GetConfirmedRoundWithoutBreakingConsensus(l->GetLatestValidatedRound());
    auto [same, entry] = GetTxRecvInfoFromReceiveList(addr, tx);
    if (!entry) {
      // A transaction made in the pruned round itself is still accepted, one made before it is
      // not: at pruned round 6 a transfer of round 5 is refused. The test of pass ends the call if
      // the entry just made is not found again.
      if (pass > 0 || tx->Round < l->GetPrunedRound() || !l->isValidReceiverForRecvList(target, c, false)) return false;
      if (!addTxLead(RI_RECEIVE, addr, tx).second) return false;
      getEventProc()->OnReceiveTx(target, addr, tx);
      continue;
    }
    if (!same) {
      // The proven transaction takes the lead's place; the stored lead's
      // confirmation and hash were those of the other transaction.
      entry->TxiLead = std::make_shared<TxiState>(tx, 0);
      // Written before the checks below, so the new lead stays in place with confirmed round 0
      // even when one of them then refuses the confirmation.
      writeTxRecvInfo(RI_RECEIVE, target, *entry);
    }
    if (!l->CanUpdateAccount(target, c)) return false;
    // An entry already confirmed and still without follow counts as success, and its stored proof
    // is left alone. With a follow and a confirmed lead the call goes on to canConfirm, which
    // refuses a confirmed round other than 0, and returns false.
    if (!entry->TxiFollow && isConfirmed(entry->TxiLead.get(), c)) return true;
    if (!canConfirm(entry->TxiLead.get(), c)) return false;
    if (!isSameSignedTx(entry->TxiLead->Tx.get(), tx.get())) return false;
    // The timeout check turns down a lead that can no longer activate at c, such as one with limit
    // 8 at c = 10. It is skipped when a follow is there.
    if (!entry->SetLeadConfirmedRound(c, true)) return false;
    // The proof belongs to the caller, so the entry keeps a copy of its own.
    entry->LeadTxProof = AddrTxCombinedProof::Clone(&proof);
    writeTxRecvInfo(RI_RECEIVE, target, *entry);
    return true;
  }
  return false;
}

// Sets confirmed rounds at or after offRound back to 0, which makes the leads open to confirmation
// again. With offRound 10, rounds 10 and 12 are undone and 8 and 9 stay. The tests against 0 keep
// unconfirmed states from being rewritten when offRound is 0.
void RecvInfoHolder::ResetConfirmedRoundIfFromOffRound(const Address& receiver, RoundNum offRound) {
  auto [rec, ok] = getRecvInfo(accountInfos, receiver);
  if (!ok) return;
  for (int riType : {RI_RECEIVE, RI_TIMEOUT}) {
    for (const TxRecvInfoPtr& e : rec->getTxRecvInfos(riType)) {
      bool changed = false;
      if (e->TxiLead && e->TxiLead->ConfirmedRound != 0 && e->TxiLead->ConfirmedRound >= offRound) {
        changed |= e->SetLeadConfirmedRound(0, false);
      }
      if (e->TxiFollow && e->TxiFollow->ConfirmedRound != 0 && e->TxiFollow->ConfirmedRound >= offRound) {
        changed |= e->SetFollowConfirmedRound(0);
      }
      // Written at once, so that the undone confirmations stay undone after
      // a restart.
      if (changed) writeTxRecvInfo(riType, receiver, *e);
    }
  }
  // Incentives are written as one list per receiver, unlike transfers, which are written entry by
  // entry; one flag and one write after the loop are enough.
  bool incChanged = false;
  for (const IncentiveRecvInfoPtr& e : rec->incentiveRecvInfos) {
    if (e->TxiFollow && e->TxiFollow->ConfirmedRound != 0 && e->TxiFollow->ConfirmedRound >= offRound) {
      incChanged |= e->SetFollowConfirmedRound(0);
    }
  }
  if (incChanged) writeIncentiveList(receiver, rec->incentiveRecvInfos);
}

// Works at the latest validated round and does nothing while that is 0. With checkFollow, an entry
// with a follow is left out even if the follow is not confirmed. The callback runs over a separate
// list of pointers, so changing the receiver's own list from it does not disturb the inner loop.
Error RecvInfoHolder::EnumConfirmedTxRecvInfo(bool checkFollow, const std::function<bool(const txRecvInfo&)>& check,
                                              const EnumTxRecvInfoFn& callback) {
  const RoundNum c = _ledger->GetLatestValidatedRound();
  if (c == 0) return {};
  for (const Address& r : getSortedReceivers(accountInfos, ADDR_MASK_ALL)) {
    if (!_ledger->CanUpdateAccount(r, c)) continue;
    TxRecvInfos list = getTxRecvList(RI_RECEIVE, r, [=](const txRecvInfo& e) {
      if (checkFollow && e.TxiFollow) return false;
      return isConfirmed(e.TxiLead.get(), c) && e.canLeadActivate(c);
    });
    for (const TxRecvInfoPtr& e : list) {
      if (!check || check(*e)) callback(e->Sender, r, e);
    }
  }
  return {};
}

Error RecvInfoHolder::EnumLatestConfirmedTxRecvInfo(const EnumTxRecvInfoFn& callback) {
  const RoundNum c = _ledger->GetLatestValidatedRound();
  if (c == 0) return {};
  std::shared_ptr<RoundState> rs = _ledger->GetRoundState(c - 1);
  // The step runs from p to c - 1, both included. With c = 10 and a state whose next round is 7,
  // leads confirmed at 7, 8 and 9 are given, those at 6 and 10 are not. Without a state the step
  // shrinks to c - 1 alone.
  const RoundNum p = rs ? rs->Core.NextRound : c - 1;
  return EnumConfirmedTxRecvInfo(
      false,
      [p, c](const txRecvInfo& e) {
        const RoundNum cr = e.TxiLead ? e.TxiLead->ConfirmedRound : 0;
        return cr != 0 && cr >= p && cr <= c - 1;
      },
      callback);
}

Error RecvInfoHolder::EnumConfirmedVtxRecvInfo(const EnumTxRecvInfoFn& callback) {
  return EnumConfirmedTxRecvInfo(
      true, [](const txRecvInfo& e) { return e.VtxiLead != nullptr; }, callback);
}

IncentiveRecvInfos RecvInfoHolder::GetRemainingAccountIncentiveRecvInfoList(const Address& addr) {
  IncentiveRecvInfos out;
  auto [list, ok] = getIncentiveInfo(addr);
  if (!ok) return out;
  for (const IncentiveRecvInfoPtr& e : *list) {
    // A follow read back in its hashed form carries a placeholder transaction, so it counts as a
    // follow and the incentive is left out.
    if (!e->TxiFollow || !e->TxiFollow->Tx) out.push_back(e);
  }
  return out;
}

void RecvInfoHolder::removeAccount(const Address& addr, bool delInMem) {
  deleteTxRecvList(RI_RECEIVE, addr, delInMem, true);
  deleteTxRecvList(RI_TIMEOUT, addr, delInMem, true);
  deleteIncentiveRecvList(addr, delInMem, true);
  deleteAccountInfo(addr);
}

// Returns the first match in list order; a null sender accepts any. Height 0 is also the height of
// a sender's first transfer, so only the address tells whether something was found.
std::pair<std::optional<Address>, TxHeight> RecvInfoHolder::SearchTxInfoSentToAddress(RoundNum round,
                                                                                      const Address& addr,
                                                                                      const Address* sender) {
  TxRecvInfos list = getTxRecvList(RI_RECEIVE, addr, [round](const txRecvInfo& e) {
    return !e.TxiFollow && isConfirmed(e.TxiLead.get(), round) && e.canLeadActivate(round);
  });
  for (const TxRecvInfoPtr& e : list) {
    const TxPtr& lead = e->TxiLead->Tx;
    // The filter above proves that a lead is there but not that it has a transaction, hence the
    // null test.
    if (!lead || lead->Type == types::TX_PROVIDE_SCRIPT) continue;
    if (sender && e->Sender != *sender) continue;
    return {e->Sender, lead->Height};
  }
  return {std::nullopt, 0};
}

// Sums what was sent and not yet activated, without looking at confirmations. A transfer made in
// round 9 counts at round 10 whatever its follow; from round 11 on it counts while there is no
// follow or the follow's round is not below the given one.
uint64_t RecvInfoHolder::GetTotalUnactivatedBalance(RoundNum round, IValidReceiverChecker* l) {
  types::Currency sum;
  for (const auto& [receiver, rec] : accountInfos) {
    if (!l->isValidReceiverForRecvList(receiver, round, false)) continue;
    for (const TxRecvInfoPtr& e : rec->txRecvInfos) {
      if (!e->TxiLead || !e->TxiLead->Tx) continue;
      const uint64_t r1 = static_cast<uint64_t>(e->TxiLead->Tx->Round) + 1;
      bool counts = r1 == round;
      if (!counts && r1 < round) {
        const TxData* follow = e->TxiFollow ? e->TxiFollow->Tx.get() : nullptr;
        counts = !follow || follow->Round >= round;
      }
      if (counts) sum.Add_Set(types::GetSentAmountFromLeadTx(e->TxiLead->Tx.get()));
    }
  }
  const uint64_t coins = sum.Integer();
  if (!types::TF_APPROXIMATE_UNACT_BALANCE) return coins;
  // The floor holds for an empty sum too, so in approximate mode a result equal to the floor does
  // not tell how much is really open.
  return std::max(getApproximation64(coins), types::TF_MIN_APPROX_UNACT_BALANCE);
}

// Concerns the receive list only and does nothing for an unknown entry. The rejection is reported
// before the follow is set; an entry that has a follow gets no event and keeps it, but is still
// passed to updateTxRecvInfo.
void RecvInfoHolder::ForceToFinalize(const Address& receiver, const Address& sender, TxHeight senderHeight,
                                     RoundNum confirmedRound) {
  TxRecvInfoPtr e = getTxRecvInfo(RI_RECEIVE, receiver, sender, senderHeight);
  if (!e) return;
  if (!e->TxiFollow) {
    getEventProc()->OnRejectTx(sender, e->TxiLead ? e->TxiLead->Tx : nullptr);
    e->forceToFinalize(confirmedRound);
  }
  updateTxRecvInfo(RI_RECEIVE, receiver, e, _ledger->GetLatestValidatedRound());
}

// Replaces the receiver's whole stored list, and an empty one deletes the row instead. Writes
// still pending are tried before this one, and the outcome goes to keepUnstoredIncentive along
// with the address.
void RecvInfoHolder::writeIncentiveList(const Address& addr, const IncentiveRecvInfos& list) {
  if (!storage) return;
  storePendingRewrite();
  (void)storeUnstoredRows();
  if (list.empty()) {
    keepUnstoredIncentive(addr, storage->incentiveStorage.Del(addr));
    return;
  }
  std::vector<incentiveRecvInfo> rows;
  rows.reserve(list.size());
  for (const IncentiveRecvInfoPtr& e : list) rows.push_back(*e);
  keepUnstoredIncentive(addr, storage->incentiveStorage.Write(addr, rows));
}

}  // namespace qc::ledger::recvinfo
