/*
 * Follows an express transfer back through the transfers it spends from, totals what an account
 * spent out of one incoming transfer, and settles recorded sources as confirmed or rejected. A
 * source is looked up in the reference holder first and in the receive lists second. The decision
 * is taken from the sender's own chain when this node can use it, otherwise from the proofs stored
 * on the record. A shard proof that confirms a source also passes the waiting referrers to the
 * caller's activate function. Records of immigrating accounts enter the same holder undecided and
 * go through the same decision.
 */
#include "ledger/express/expresstxrefinfo_ledger.h"

#include <algorithm>

#include "types/tx/txbody.h"
#include "types/tx/txfields.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::express {

using recvinfo::isSameSignedTx;
using recvinfo::RecvInfoHolder;
using recvinfo::RI_RECEIVE;
using recvinfo::TxRecvInfoPtr;
using roundstate::RoundState;
using store::ShardTxProofWithNegativeInfo;
using world::FindProofRoundState;
using world::IShardRSView;

namespace {

// Null unless both the type tag and the dynamic type say express transfer, so callers may pass a
// null or plain transaction and test only the result.
const types::TxTransferCoinExpress* expressOf(const types::TxData* tx) {
  if (!tx || tx->Type != types::TX_TRANSFER_COIN_EXPRESS) return nullptr;
  return dynamic_cast<const types::TxTransferCoinExpress*>(tx);
}

// The lead of the receiver's receive-list entry that the reference names:
// same sender and height, and the referenced link.
TxPtr referencedLead(RecvInfoHolder& recv, const Address& receiver, const RefTxInfo& ref) {
  TxRecvInfoPtr e = recv.getTxRecvInfo(RI_RECEIVE, receiver, ref.RefAddr, ref.RefIndex);
  if (!e || !e->TxiLead || !e->TxiLead->Tx) return nullptr;
  // Sender and height do not identify a transfer by themselves, since another transaction may
  // stand at that height; the link has to match too.
  if (e->GetLeadTxLink() != ref.RefLink) return nullptr;
  return e->TxiLead->Tx;
}

// The round state a proof of (shard, round) is checked against, with the
// result when there is none: error 57 while this node has not validated
// that round, "invalid proof" for a round state of another round.
std::pair<std::shared_ptr<RoundState>, Error> expressProofRS(IShardRSView& w, ShardNum shard, RoundNum round) {
  // A shard without a round state here counts as round 0. For a proof of round 45, a latest round
  // of 44 gives the outdated error, while a latest round of 46 with no state of exactly 45 gives
  // "invalid proof". Callers keep the proof in the first case and drop it in the second.
  std::shared_ptr<RoundState> latest = w.HasShard(shard) ? w.GetLatestValidatedRoundState(shard) : nullptr;
  const RoundNum top = latest ? latest->Core.NextRound : 0;
  if (top < round) return {nullptr, util::cerrors::New(util::cerrors::E_OutdatedRS)};
  std::shared_ptr<RoundState> rs = FindProofRoundState(w, shard, round);
  if (!rs || rs->Core.NextRound != round) return {nullptr, Error::Text("invalid proof")};
  return {rs, Error()};
}

}  // namespace

std::vector<TxPtr> LedgerExpressTxs::getDerivedExpressTxs(const Address& account, const Address& sender,
                                                          const TxPtr& sentTx) {
  std::vector<TxPtr> out;
  if (account[23] != 0 || !sentTx) return out;
  Result<RefTxInfo> ref = types::MakeRefTxInfo(sender, *sentTx);
  if (!ref.ok()) return out;
  // The walk ends at the first transaction older than sentTx, so an older one is left out even if
  // its Source names sentTx.
  for (const TxPtr& t : l_->getExpressTxsDownToRound(account, sentTx->Round)) {
    const types::TxTransferCoinExpress* x = expressOf(t.get());
    if (x && types::Compare(x->Source, *ref) == 0) out.push_back(t);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Adds, for each derived express transfer, its sent amount and ten times the previous base fee of
// its round. Amounts 7 and 5 with fees 100 and 1000 give 7 + 5 + 1000 + 10000 = 11012. An existing
// incoming transfer that nothing was spent from gives 0, not an error.
Result<types::Currency> LedgerExpressTxs::CalculateSpentByExpress(const Address& receiver, const Address& sender,
                                                                  TxHeight sentHeight) {
  if (!l_->getAccount(receiver).second) return Error::Text("account does not exist");
  TxRecvInfoPtr e = recv_->getTxRecvInfo(RI_RECEIVE, receiver, sender, sentHeight);
  if (!e || !e->TxiLead || !e->TxiLead->Tx) return Error::Text("sentTx does not exist");
  types::Currency sum = types::CurrencyFromI64(0);
  for (const TxPtr& x : getDerivedExpressTxs(receiver, sender, e->TxiLead->Tx)) {
    sum = sum.Add(types::GetSentAmountFromLeadTx(x.get())).Add(l_->GetPrevBaseFee(x->Round).MulI64(10));
  }
  return sum;
}

std::vector<AddrTxPair> LedgerExpressTxs::CollectAllSourceTxs(const Address& owner, const TxPtr& expressTx) {
  std::vector<AddrTxPair> out;
  const types::TxTransferCoinExpress* x = expressOf(expressTx.get());
  if (!x) return out;
  RefTxInfo source = x->Source;
  Address receiver = owner;
  // Every step goes to an older transfer; a walk longer than the records
  // and entries known can only be a loop.
  const size_t bound = refs_->Records().size() + recv_->accountInfos.size() + 64;
  for (size_t steps = 0; steps < bound; ++steps) {
    TxPtr src = refs_->GetTx(source);
    if (!src) src = referencedLead(*recv_, receiver, source);
    if (!src) {
      // A source that cannot be found is reported, and the caller gets the part of the chain
      // collected so far, so a short result does not mean the chain ended at a plain transfer.
      util::assert::Should(false, "");
      return out;
    }
    out.push_back(AddrTxPair{source.RefAddr, src});
    if (src->Type != types::TX_TRANSFER_COIN_EXPRESS) return out;
    const types::TxTransferCoinExpress* next = expressOf(src.get());
    if (!next) {
      util::assert::Should(false, "");
      return out;
    }
    // The sender of this source was the receiver of the next older one, so the next receive-list
    // lookup has to be made under that address.
    receiver = source.RefAddr;
    source = next->Source;
  }
  util::assert::Should(false, "");
  return out;
}

// Works in stages: drop proofs and referrers no longer needed, return if nothing is left to
// decide, try the local chain, then the ref-list proof, then the shard proof. The first stage that
// settles the record ends the call.
Error LedgerExpressTxs::ProcessOnGoingLocalExpressTxRefInfo(const ExpressTxRefInfoPtr& info, bool forceSave,
                                                             const ActivateFn& activate) {
  if (!info) return Error::Text("not processed");
  bool changed = false;
  auto finish = [&](Error result) {
    if (changed || forceSave) (void)refs_->writeInfoToStorage(*info);
    return result;
  };
  const ShardNum shard = l_->GetShard();
  // R is the newest round known as validated, taken from the ledger or from the own shard's round
  // state, whichever is later. The comparisons below are strict, so something that happened in
  // round R itself is not yet treated as past.
  RoundNum R = l_->GetLatestValidatedRound();
  if (std::shared_ptr<RoundState> own = world_->HasShard(shard) ? world_->GetLatestValidatedRoundState(shard) : nullptr)
    R = std::max(R, own->Core.NextRound);

  if (info->Proofs.RefList && info->IsDecidedBefore(R)) {
    info->Proofs.RefList.reset();
    changed = true;
  }
  if (info->Proofs.ShardTx && info->IsDecidedBefore(R)) {
    info->Proofs.ShardTx.reset();
    changed = true;
  }
  // Referrers whose transfer has left its receiver's list, or whose
  // activation was confirmed before R. An activation not confirmed yet
  // keeps its referrer, as pruning does.
  {
    const std::vector<AddrTxPair> referrers = info->Referrers;
    std::vector<AddrTxPair> finished;
    for (const AddrTxPair& ref : referrers) {
      const Address* target = ref.Tx ? types::GetTargetFromTx(ref.Tx.get()) : nullptr;
      TxRecvInfoPtr e = target ? recv_->getTxRecvInfo(RI_RECEIVE, *target, ref.Addr, ref.Tx->Height) : nullptr;
      if (!e || (e->TxiFollow && e->TxiFollow->ConfirmedRound != 0 && e->TxiFollow->ConfirmedRound < R)) {
        finished.push_back(ref);
      }
    }
    if (info->removeReferrers(finished)) changed = true;
  }
  // A decided record is never decided again: a repeated call only tidies it, and saves it if
  // something changed or forceSave is set.
  if (info->Referrers.empty() || info->IsDecided()) return finish(Error());

  // Decisions are stamped with R, or with the world's current round while the consensus lock is
  // ahead of a non-zero R. With R = 10 and world round 30, a lock of 11 gives 30 and a lock of 0
  // gives 10.
  const RoundNum D = (R != 0 && l_->GetConsensusLockRound() > R) ? l_->GetWorldRound() : R;
  const Address& sender = info->Key.RefAddr;
  // With a usable local account the chain alone decides and stored proofs are not consulted. The
  // call then returns no error even if the record stays undecided.
  if (info->Tx && l_->getAccount(sender).second && l_->CanUpdateAccount(sender, info->Tx->Round)) {
    Result<TxPtr> t = l_->GetAccountTx(sender, info->Key.RefIndex);
    if (!t.ok() || !*t) {
      // A failed lookup and an empty height are treated alike. Rejection waits until the
      // transfer's round is behind R; until then the record stays open for a later call.
      if (info->Tx->Round < R) {
        refs_->SetRejectedRound(info->Key, D);
        const RoundNum lv = l_->GetLatestValidatedRound();
        // With nothing at that height, the referrers' receive-list entries are also forced to
        // finalise. A different transaction at the height only rejects the record.
        for (const AddrTxPair& ref : info->Referrers) {
          const Address* target = ref.Tx ? types::GetTargetFromTx(ref.Tx.get()) : nullptr;
          if (target) recv_->ForceToFinalize(*target, ref.Addr, ref.Tx->Height, lv);
        }
      }
    } else if (isSameSignedTx(t->get(), info->Tx.get())) {
      if ((*t)->Round < R) refs_->SetConfirmedRound(info->Key, D);
    } else if ((*t)->Round < R) {
      refs_->SetRejectedRound(info->Key, D);
    }
    return finish(Error());
  }

  // Holds the outcome of the ref-list proof while the shard proof gets its turn; if there is a
  // shard proof, its result replaces this one.
  Error pending;
  bool anyProof = false;
  if (std::shared_ptr<ExpressTxRefProof> p = info->Proofs.RefList) {
    anyProof = true;
    auto [rs, err] = expressProofRS(*world_, p->Shard, p->Round);
    if (err) {
      pending = err;
      // An outdated round state may still catch up, so that proof is kept for another try. Other
      // errors discard it.
      if (util::cerrors::ErrCode(err) != util::cerrors::E_OutdatedRS) {
        info->Proofs.RefList.reset();
        changed = true;
      }
    } else if (p->Verify(info->Key, rs->Core.ExpressTxRefHash)) {
      if (p->Positive) {
        refs_->SetConfirmedRound(info->Key, D);
      } else {
        refs_->SetRejectedRound(info->Key, D);
      }
      return finish(Error());
    } else {
      pending = Error::Text("proof verification failed");
      info->Proofs.RefList.reset();
      changed = true;
    }
  }
  if (std::shared_ptr<ShardTxProofWithNegativeInfo> p = info->Proofs.ShardTx) {
    anyProof = true;
    auto [rs, err] = expressProofRS(*world_, p->Proof.Shard, p->Proof.Round);
    if (err) {
      if (util::cerrors::ErrCode(err) != util::cerrors::E_OutdatedRS) {
        info->Proofs.ShardTx.reset();
        changed = true;
      }
      return finish(err);
    }
    const Digest addr = sender.GetDigest();
    if (p->IsNegativeProof()) {
      // The shard proof's Verify and VerifyNegative return an Error, so "not" means success here,
      // whereas the ref-list proof's Verify above returns true on success.
      if (info->Tx && !p->VerifyNegative(addr, rs->Core.AcctHash, info->Tx->Height)) {
        refs_->SetRejectedRound(info->Key, D);
        return finish(Error());
      }
      info->Proofs.ShardTx.reset();
      changed = true;
      return finish(Error::Text("proof verification failed (negative)"));
    }
    Result<Digest> link = types::CalculateLinkHash(info->Tx.get());
    if (info->Tx && link.ok() && !p->Verify(addr, *link, rs->Core.AcctHash)) {
      // Copied because activation may remove referrers from the record while the list is being
      // walked. The confirmation is stored before activation starts.
      const std::vector<AddrTxPair> referrers = info->Referrers;
      refs_->SetConfirmedRound(info->Key, D);
      activateReferrers(*info, referrers, activate);
      return finish(Error());
    }
    info->Proofs.ShardTx.reset();
    changed = true;
    return finish(Error::Text("proof verification failed"));
  }
  if (!anyProof) return finish(Error::Text("not processed"));
  return finish(pending);
}

// Offers each waiting transfer to activate if its receive-list entry still holds that transfer,
// its lead is confirmed, nothing follows it yet and the receiver is held here. Entries that fail
// one of the last three tests are passed over but stay referrers.
void LedgerExpressTxs::activateReferrers(const ExpressTxRefInfo& info, const std::vector<AddrTxPair>& referrers,
                                         const ActivateFn& activate) {
  for (const AddrTxPair& ref : referrers) {
    if (!ref.Tx) continue;
    auto [same, e] = recv_->GetTxRecvInfoFromReceiveList(ref.Addr, ref.Tx);
    if (!e || !same) {
      // The entry is gone or holds another transfer, so this referrer can no longer be activated.
      refs_->RemoveReferrer(info.Key, ref);
      continue;
    }
    const Address* target = types::GetTargetFromTx(ref.Tx.get());
    if (!target) continue;
    const Address receiver = *target;
    if (e->GetLeadConfirmedRound() == 0) continue;
    if (e->TxiFollow && (e->TxiFollow->Tx || e->TxiFollow->ConfirmedRound != 0)) continue;
    if (!l_->IsHeldAccount(receiver)) continue;
    if (!activate) continue;
    // A lead confirmed before the latest validated round is activated without a proof; a newer one
    // carries its stored proof along.
    if (e->LeadTxProof && e->GetLeadConfirmedRound() >= l_->GetLatestValidatedRound()) {
      TxProofInfo proof;
      proof.Owner = ref.Addr;
      proof.AddrProof = std::make_shared<types::MerkleProof>(e->LeadTxProof->Addr);
      proof.TxProof = std::make_shared<types::MerkleProof>(e->LeadTxProof->Tx);
      proof.Tx = ref.Tx;
      proof.ProofShard = e->LeadTxProof->Shard;
      proof.ProofRound = e->LeadTxProof->Round;
      if (const types::TxTransferCoinExpress* x = expressOf(ref.Tx.get())) {
        if (refs_->AreAllRefTxsConfirmed(x->Source)) continue;
        proof.Sources = CollectAllSourceTxs(ref.Addr, ref.Tx);
      }
      (void)activate(receiver, ref.Addr, ref.Tx, &proof);
      continue;
    }
    (void)activate(receiver, ref.Addr, ref.Tx, nullptr);
  }
}

// Takes over the transaction, referrers and ref-list proof of each record, but not its confirmed
// or rejected round or its shard proof, so this node decides again for itself.
void LedgerExpressTxs::immigrateShardRefTxList(const std::vector<ExpressTxRefInfoPtr>& list) {
  std::vector<RefTxInfo> taken;
  for (const ExpressTxRefInfoPtr& rec : list) {
    // A record whose key does not name its own transaction would be filed
    // under another key than the one it claims.
    if (!rec || !rec->KeyMatchesTx()) continue;
    if (ExpressTxRefInfoPtr mine = refs_->GetInfo(rec->Key)) {
      // The existing record keeps its own decision and proofs; only referrers are merged. A key
      // occurring twice in the list also lands here the second time.
      mine->AddReferrers(rec->Referrers);
      (void)refs_->writeInfoToStorage(*mine);
    } else {
      refs_->AddTx(rec->Key.RefAddr, rec->Tx, rec->Referrers);
      ExpressTxRefInfoPtr made = refs_->GetInfo(rec->Key);
      if (made && rec->Proofs.RefList) {
        made->Proofs.RefList = rec->Proofs.RefList;
        (void)refs_->writeInfoToStorage(*made);
      }
    }
    taken.push_back(rec->Key);
  }
  // Checked after the whole list is in: a record without referrers would have nothing waiting on
  // its decision.
  for (const RefTxInfo& k : taken) {
    ExpressTxRefInfoPtr i = refs_->GetInfo(k);
    util::assert::Should(i && !i->Referrers.empty(), "");
  }
}

}  // namespace qc::ledger::express
