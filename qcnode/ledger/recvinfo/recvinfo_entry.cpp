// The entry points through which the node records and undoes transactions
// in the receive lists, the lookups that build activations and revokes, and
// the holder's upkeep at the start of a round.
#include "ledger/recvinfo/recvinfo.h"
#include "types/tx/txbody.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/assert/assert.h"

namespace qc::ledger::recvinfo {

// Sorts a transaction by kind and returns whether the lists took it. addr is the sender for a
// branching transaction and the receiver for a joining one. Events go out only after the list has
// accepted the change, so a refused or repeated transaction stays silent.
bool RecvInfoHolder::InsertTx(const Address& addr, const TxPtr& tx) {
  if (!tx || !_ledger) return false;
  // A transaction from the pruned round itself still passes; only earlier ones are refused.
  if (tx->Round < _ledger->GetPrunedRound()) return false;
  if (types::IsBranchingTx(*tx)) {
    const Address* target = types::GetTargetFromTx(tx.get());
    if (!target) return false;
    const Address receiver = *target;
    if (!_ledger->isValidReceiverForRecvList(receiver, 0xFFFFFFFFu, false)) return false;
    const bool added = addTxLead(RI_RECEIVE, addr, tx).second;
    if (added) getEventProc()->OnReceiveTx(receiver, addr, tx);
    return added;
  }
  if (types::IsJoiningTx(*tx)) {
    // The lead is looked up before the follow is attached: the event needs the sender and the
    // lead, and an activation without a lead stops here with the lists unchanged. When err is
    // clear, sender holds a value.
    auto [sender, lead, err] = GetSourceTxLead(addr, tx);
    if (err) return false;
    const bool attached = addTxFollowToTxRecvList(RI_RECEIVE, addr, tx);
    if (attached) getEventProc()->OnActivateTx(addr, tx, *sender, lead);
    return attached;
  }
  if (tx->Type == types::TX_ACTIVATE_INCENTIVE) {
    if (!addTxToIncentiveRecvList(addr, tx)) return false;
    getEventProc()->OnActivateIncentive(addr, tx);
    return true;
  }
  // A follow of a timed-out entry goes to the other list and raises no event here.
  if (types::IsTimeoutKind(tx->Type)) return addTxFollowToTxRecvList(RI_TIMEOUT, addr, tx);
  return false;
}

// Undoes what InsertTx recorded, choosing the list by the same kinds. Whatever is not an incentive
// activation, a joining or a timeout kind is taken for a lead of the receive list.
bool RecvInfoHolder::RemoveTx(const Address& addr, const TxPtr& tx, RoundNum confirmedRound) {
  if (!tx || !_ledger) return false;
  if (tx->Type == types::TX_ACTIVATE_INCENTIVE) return removeTxFromIncentiveRecvList(addr, tx, confirmedRound);
  if (types::IsJoiningTx(*tx)) return removeTxFollowFromTxRecvList(RI_RECEIVE, addr, tx, confirmedRound);
  if (types::IsTimeoutKind(tx->Type)) return removeTxFollowFromTxRecvList(RI_TIMEOUT, addr, tx, confirmedRound);
  if (!removeTxLead(RI_RECEIVE, addr, tx, confirmedRound)) return false;
  // The removal has succeeded by now, so a missing target only drops the event; the result is
  // still true.
  if (const Address* target = types::GetTargetFromTx(tx.get())) getEventProc()->OnUnreceiveTx(*target, addr, tx);
  return true;
}

// Files the timeout transaction as a lead in the timed-out list of addr. A second call for an
// entry that is already there returns false before the confirmed round or the event is touched.
bool RecvInfoHolder::InsertTxTimeout(const Address& addr, const TxPtr& timeoutTx, RoundNum confirmedRound) {
  if (!timeoutTx || !_ledger) return false;
  auto [entry, added] = addTxLead(RI_TIMEOUT, addr, timeoutTx);
  if (!added || !entry) return false;
  entry->SetLeadConfirmedRound(_ledger->GetConfirmedRoundWithoutBreakingConsensus(confirmedRound), false);
  // The confirmed round was set after addTxLead returned, so the entry is written here with that
  // round in it.
  if (std::optional<Address> owner = GetReceiverForTxRecvList(RI_TIMEOUT, addr, timeoutTx)) {
    writeTxRecvInfo(RI_TIMEOUT, *owner, *entry);
  }
  // addr is passed as both receiver and sender.
  getEventProc()->OnReceiveTx(addr, addr, timeoutTx);
  return true;
}

// Attaches a VM result to the receive entry its RefLink points to, creating the entry if there is
// none. Returns the entry with true when newly attached, the entry with false when the same result
// arrives again, and null with false when it is refused.
std::pair<TxRecvInfoPtr, bool> RecvInfoHolder::AddVtxLead(const Address& receiver, const Address& contract,
                                                          const VmTxState& vtx, const Address& vmId,
                                                          RoundNum confirmedRound) {
  if (!_ledger) return {nullptr, false};
  const RoundNum c = _ledger->GetConfirmedRoundWithoutBreakingConsensus(confirmedRound);
  TxRecvInfoPtr entry = GetRecvInfoFromRefLink(receiver, vtx.RefLink).first;
  if (!entry) {
    TxPtr lead = createLeadVtx(receiver, contract, vtx);
    if (!lead) return {nullptr, false};  // a token index outside the VM state's table
    // The new entry is held only by this function until updateTxRecvInfo below, so a refusal in
    // between leaves the lists as they were.
    entry = std::make_shared<txRecvInfo>();
    entry->Sender = vtx.RefLink.RefAddr;
    entry->TxiLead = std::make_shared<TxiState>(lead, 0);
    entry->SetLeadConfirmedRound(c, false);
  }
  // The timeout matters only for a first VM lead on an unfollowed entry. One that is already
  // followed still takes its VM lead, and a repeat goes on to the comparison below.
  if (!entry->TxiFollow && !entry->VtxiLead && !canActivate(entry->TxiLead.get(), c)) {
    util::assert::Should(false, "recv info of vtx is timeout");
    return {nullptr, false};
  }
  if (!entry->VtxiLead) {
    // Only an unconfirmed lead, round 0, takes c; an earlier confirmation is kept.
    if (entry->TxiLead && entry->TxiLead->ConfirmedRound == 0) entry->TxiLead->ConfirmedRound = c;
    auto v = std::make_shared<VtxiState>();
    // The entry owns a copy, so the caller's vtx may change or go away afterwards.
    v->Vtx = std::make_shared<VmTxState>(vtx);
    v->VmId = vmId;
    v->ConfirmedRound = c;
    v->VtxHeight = vtx.Height;
    entry->VtxiLead = v;
    updateTxRecvInfo(RI_RECEIVE, receiver, entry, _ledger->GetLatestValidatedRound());
    getEventProc()->OnReceiveVtx(receiver, vtx);
    return {entry, true};
  }
  // Both the VM id and the whole state must match for a repeat to be accepted without another
  // update or event.
  if (entry->VtxiLead->VmId == vmId && entry->VtxiLead->Vtx && entry->VtxiLead->Vtx->Equal(vtx)) {
    return {entry, false};
  }
  util::assert::Should(false, "recv info does not match vtx");
  return {nullptr, false};
}

// Builds the lead that stands for a VM result with no entry yet. Its height is the RefIndex of the
// link. If the receiver is the link's own address, it gets the returned amount and tokens,
// otherwise those of a transfer aimed at it; with neither, the lead is still returned, without
// tokens.
TxPtr RecvInfoHolder::createLeadVtx(const Address& receiver, const Address& contract, const VmTxState& vtx) {
  types::TxBase base;
  base.Type = types::TX_LEAD_VTX;
  base.Height = vtx.RefLink.RefIndex;
  TxPtr tx = types::CreateTxData(base);
  auto* lead = dynamic_cast<types::TxLeadVtx*>(tx.get());
  if (!lead) return nullptr;
  lead->Contract = contract;
  lead->Target = receiver;
  const types::IndexedTokenValues* tokens = nullptr;
  if (vtx.RefLink.RefAddr == receiver) {
    lead->Amount = vtx.RetAmount;
    tokens = &vtx.RetTokens;
  } else {
    // Walks from the back, so of several transfers to the receiver the last one supplies the
    // amount and tokens.
    for (auto it = vtx.Transfers.rbegin(); it != vtx.Transfers.rend(); ++it) {
      if (it->Target == receiver) {
        lead->Amount = it->Amount;
        tokens = &it->Tokens;
        break;
      }
    }
  }
  if (tokens) {
    for (const types::IndexValuePair& p : *tokens) {
      // Tokens are named by position in TokenIdTable: with three ids, 0 to 2 are valid and 3
      // rejects the whole lead, which AddVtxLead passes on as a refusal.
      if (p.Index >= vtx.TokenIdTable.size()) return nullptr;
      lead->TokenAmount.push_back(types::TokenValuePair{vtx.TokenIdTable[p.Index], p.TokenValue});
    }
  }
  return tx;
}

// Without a reference there is no sender to return; with one, the sender comes back even if the
// lead is missing, next to the error. An empty Error means success.
std::tuple<std::optional<Address>, TxPtr, Error> RecvInfoHolder::GetSourceTxLead(const Address& receiver,
                                                                                 const TxPtr& tx) {
  const types::RefTxInfo* ref = types::GetRefTxInfoFromTx(tx.get());
  if (!ref) return {std::nullopt, nullptr, Error::Text("txOwner is nil")};
  TxRecvInfoPtr e = getTxRecvInfo(RI_RECEIVE, receiver, ref->RefAddr, ref->RefIndex);
  if (!e || !e->TxiLead) return {ref->RefAddr, nullptr, Error::Text("tx type mismatch")};
  return {ref->RefAddr, e->TxiLead->Tx, Error{}};
}

Result<TxPtr> RecvInfoHolder::GetRecvTxForActivation(const Address& sender, TxHeight index, const Address& receiver) {
  TxRecvInfoPtr e = getTxRecvInfo(RI_RECEIVE, receiver, sender, index);
  if (!e || !e->TxiLead) return Error::Text("invalid tx to activate (no tx in recvInfo)");
  // The lead's own target must agree with the receiver whose list held it.
  const Address* target = types::GetTargetFromTx(e->TxiLead->Tx.get());
  if (!target || *target != receiver) return Error::Text("invalid tx to receive (invalid send target)");
  if (e->TxiFollow) return Error::Text("already activated");
  return e->TxiLead->Tx;
}

// Same lookup as for an activation, but in the timed-out list, where a follow means the entry was
// already revoked. The lead's target is not compared here.
Result<TxPtr> RecvInfoHolder::GetTimeoutTxForRevoke(const Address& receiver, const Address& sender, TxHeight index) {
  TxRecvInfoPtr e = getTxRecvInfo(RI_TIMEOUT, receiver, sender, index);
  if (!e || !e->TxiLead) return Error::Text("invalid tx to revoke (no tx in recvInfo)");
  if (e->TxiFollow) return Error::Text("already revoked");
  return e->TxiLead->Tx;
}

void RecvInfoHolder::removeInvalidAccounts(RoundNum round, const std::function<bool(const Address&)>& isInvalidAddr) {
  // Walks the sorted receiver list and not the map, since removeAccount takes accounts away during
  // the loop.
  for (const Address& r : getSortedReceivers(accountInfos, ADDR_MASK_ALL)) {
    // Both the ledger and the callback must reject an address; with an empty callback nothing is
    // removed. _ledger is used unchecked, so the caller has to test it first.
    if (!_ledger->isValidReceiverForRecvList(r, round, true) && isInvalidAddr && isInvalidAddr(r)) {
      removeAccount(r, true);
    }
  }
}

void RecvInfoHolder::OnRoundConsensusStart(RoundNum round, const std::function<bool(const Address&)>& isInvalidAddr,
                                           const std::function<bool(const Address&)>& canUpdateAccount) {
  if (!_ledger) return;
  removeInvalidAccounts(round, isInvalidAddr);
  // Runs after the invalid accounts are gone and before the listener is examined, so it takes
  // place whether or not anyone receives the events.
  TxRecvInfos timedOut = GetConfirmedTimeoutTxs(round, canUpdateAccount);
  types::IEventProc* ev = _ledger->getEventProc();
  if (!ev || ev == types::DummyEventProc) return;
  // An entry without a lead is reported with a null transaction, which the listener has to expect.
  for (const TxRecvInfoPtr& e : timedOut) ev->OnTimeoutTx(e->Sender, e->TxiLead ? e->TxiLead->Tx : nullptr);
}

}  // namespace qc::ledger::recvinfo
