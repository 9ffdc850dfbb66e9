// Applying synced receive lists: taking over the confirmed lists of the
// sync's goal round (a whole snapshot, the merged rounds of a distributed
// sync, or a reconciliation difference), folding in a peer's unconfirmed
// entries, the events of what changed, the repair of entries whose follow
// the node's own chain holds or lacks, and the rewrite of the tables.
//
// The tables change as one step: the algorithms run on the lists in memory
// with the tables detached, and commitListsToTables writes the result
// behind a journal record, so that a node killed during the rewrite finds
// either the lists before the sync or the lists after it.
#include <algorithm>
#include <map>
#include <memory>

#include "ledger/recvinfo/recvhash.h"
#include "ledger/recvinfo/recvinfo.h"
#include "ledger/store/failedwrites.h"
#include "types/core/switches.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::recvinfo {

using store::keysByPrefix;
using store::makeAddrKey;
using store::makeTxKeyKey;
using store::RecvInfoStorage;
using store::TableBatch;
using store::TxRecvInfoStorage;
using types::Bytes;
using util::storage::BaseStorage;

namespace clog = util::clog;
using util::strfmt::Sprintf;

namespace {

// The journal key of "inc" (no 24-byte address key, so no list reader sees it).
const types::ByteView rxexJournalKey = util::storage::TextKey("recvinfo.apply");

// Detaches the holder's tables for the lifetime of the guard.
class rxexDetachedTables {
 public:
  // Nulling the holder's own pointer makes commitListsToTables and other code that tests storage
  // leave the tables alone. The destructor puts it back on each way out, so the early error
  // returns of ApplyRecvInfos need no clean-up. Whoever wants to store must do so after the
  // guard's scope has ended.
  explicit rxexDetachedTables(RecvInfoStorage*& slot) : slot_(slot), saved_(slot) { slot = nullptr; }
  ~rxexDetachedTables() { slot_ = saved_; }
  rxexDetachedTables(const rxexDetachedTables&) = delete;
  rxexDetachedTables& operator=(const rxexDetachedTables&) = delete;

 private:
  RecvInfoStorage*& slot_;
  RecvInfoStorage* saved_;
};

bool rxexRealEvents(types::IEventProc* p) { return p && p != types::DummyEventProc; }

Error rxexWriteIncentiveRow(types::Writer& w, const IncentiveRecvInfos& list) {
  std::vector<incentiveRecvInfo> rows;
  rows.reserve(list.size());
  for (const IncentiveRecvInfoPtr& e : list) rows.push_back(*e);
  return types::BinaryWriteSlice(w, rows, types::IWriteFn);
}

// One table rewritten in one batch: every stored key deleted, the rows put.
template <class Rows>
Error rxexRewrite(BaseStorage& table, const Rows& rows, size_t keySize, bool dropJournal) {
  TableBatch b(table);
  if (!b.Active()) return Error::Text("table not writable");
  auto [keys, err] = keysByPrefix(table, {});
  if (err) return err;
  // The deletes go into the batch before the rows, so that a key that is both old and new ends up
  // stored. The size test spares the journal, which lives in the inc table under a key of another
  // length.
  for (const Bytes& k : keys)
    if (k.size() == keySize) b.Delete(k);
  for (const auto& [key, write] : rows)
    if (Error e = b.Put(key, write)) return e;
  // Dropping the journal in the batch that stores the last rows leaves no moment in which neither
  // the journal nor the full rows exist.
  if (dropJournal) b.Delete(rxexJournalKey);
  return b.Commit();
}

}  // namespace

// ---------------------------------------------------------------------------
// Tables.

void RecvInfoHolder::storePendingRewrite() {
  // Settles a rewrite still owed, in one of three ways: the step that took it has ended and was
  // kept, so nothing is owed; that step is still running, so the rows wait in it; or the rewrite
  // is done again from the lists in memory.
  if (!journalPending) return;
  if (rewriteStep) {
    if (rewriteStep->Ended()) {
      // The step that held it was stored (or its record): done. Dropped:
      // done again now.
      const bool kept = rewriteStep->Kept();
      rewriteStep.reset();
      if (kept) {
        journalPending = false;
        return;
      }
    } else if (storage && store::HoldingStep(storage->incentiveStorage) == rewriteStep) {
      // In the step that runs already, under this write.
      return;
    }
  }
  commitListsToTables();
}

void RecvInfoHolder::commitListsToTables() {
  if (!storage) return;
  // Read-only tables take no write; a journal found at the start stays
  // pending until they can.
  if (!storage->incentiveStorage.IsWritable()) return;
  rewriteStep.reset();
  RecvInfoListSnapshot all;
  // A shared_ptr with no owner, built by the aliasing constructor, lets the snapshot type write
  // accountInfos without copying it. It frees nothing and must not outlive the holder's map.
  all.accountInfos = std::shared_ptr<AccountRecvInfoMap>(std::shared_ptr<void>(), &accountInfos);
  // The journal takes the complete new lists before the first table changes. If even this write
  // fails, this call has not touched the tables, and the pending flag asks for another try.
  if (Error err = util::storage::Write_b(storage->incentiveStorage, rxexJournalKey,
                                        [&all](types::Writer& w) { return all.Write(w); })) {
    // The lists held are the truth: the rewrite is tried again before the
    // next table change and at the next confirmation pass (counted, and
    // logged at most once each 10 s while the disk stays full).
    store::NoteFailedWrite("inc", err);
    journalPending = true;
    return;
  }
  using Row = std::pair<Bytes, std::function<Error(types::Writer&)>>;
  for (int riType : {RI_RECEIVE, RI_TIMEOUT}) {
    // One row per key, with the entries of every receiver under it.
    std::map<Bytes, std::shared_ptr<TxRecvRows>> byKey;
    for (const auto& [addr, acc] : accountInfos) {
      if (!acc) continue;
      for (const TxRecvInfoPtr& e : acc->getTxRecvInfos(riType)) {
        // Entries of different receivers can have the same key, so they are gathered first;
        // written one by one, the later would overwrite the earlier.
        std::shared_ptr<TxRecvRows>& row = byKey[makeTxKeyKey(e->GetKey())];
        if (!row) row = std::make_shared<TxRecvRows>();
        row->rows.push_back(TxRecvRow{addr, e});
      }
    }
    std::vector<Row> rows;
    rows.reserve(byKey.size());
    for (auto& [key, row] : byKey) {
      // The writer holds the rows by shared pointer, so they live as long as the writer does. This
      // all hides the snapshot of the same name above.
      const std::shared_ptr<TxRecvRows> all = row;
      rows.emplace_back(key, [all](types::Writer& w) { return all->Write(w); });
    }
    TxRecvInfoStorage& table = storage->GetTxRecvInfoStorage(riType);
    // false keeps the journal, because the incentive table is still to come. A process killed
    // between the tables leaves, say, new receive rows beside old timeout rows, and the journal
    // read by recoverInterruptedApply then puts all three tables right.
    if (Error err = rxexRewrite(table, rows, types::TxKeySize, false)) {
      store::NoteFailedWrite(riType == RI_TIMEOUT ? "tmo" : "txr", err);
      journalPending = true;
      return;
    }
    // Every stored key was rewritten or deleted: no mark is left to carry out.
    table.SetDelayedDeletion(table.IsDelayedDeletion());
  }
  std::vector<Row> rows;
  for (const auto& [addr, acc] : accountInfos) {
    if (!acc) continue;
    const AccountRecvInfoPtr rec = acc;
    rows.emplace_back(makeAddrKey(addr),
                      [rec](types::Writer& w) { return rxexWriteIncentiveRow(w, rec->incentiveRecvInfos); });
  }
  // This table has to come last: inc also holds the journal, and its removal commits together with
  // the incentive rows. Moved forward, it would drop the journal while another table is still old.
  if (Error err = rxexRewrite(storage->incentiveStorage, rows, types::AddressSize, true)) {
    store::NoteFailedWrite("inc", err);
    journalPending = true;
    return;
  }
  // Every row is stored from the lists held, or into the step that runs,
  // which may still be dropped: then the rewrite stays pending, and the
  // rows kept are held for the step.
  rewriteStep = store::HoldingStep(storage->incentiveStorage);
  journalPending = rewriteStep != nullptr;
  unstoredRows.AllWritten(storage->GetTxRecvInfoStorage(RI_RECEIVE));
  unstoredIncentives.AllWritten(storage->incentiveStorage);
}

// False means nothing to recover: no tables, no journal record or a record without lists. An
// unreadable journal comes back as an error and leaves the lists in memory as they were. True
// means the lists were taken over from the record.
Result<bool> RecvInfoHolder::recoverInterruptedApply() {
  if (!storage) return false;
  auto [snap, err] = util::storage::Read_b<RecvInfoListSnapshot>(storage->incentiveStorage, rxexJournalKey,
                                                                 [](types::ByteReader& r) {
                                                                   RecvInfoListSnapshot s;
                                                                   Error e = s.Read(r);
                                                                   return std::pair<RecvInfoListSnapshot, Error>(s, e);
                                                                 });
  if (util::storage::IsNotStored(err)) return false;
  if (err) return err;
  if (!snap.accountInfos) return false;
  clog::Printf(clog::CL_Ledger, 3, false, "N#%02d - receive lists taken from an unfinished sync\n", tag());
  accountInfos = *snap.accountInfos;
  rebuildDebugAccountInfos();
  cachedRecvHashMerkleTree.clear();
  // Set before the commit, which returns early on read-only tables; the flag then keeps the
  // recovered rewrite owed.
  journalPending = true;
  commitListsToTables();
  return true;
}

void RecvInfoHolder::rebuildDebugAccountInfos() {
  // The map is a mirror under text keys that shares the account records, so it has to be rebuilt
  // when accountInfos is replaced. With the switch off it stays empty.
  debugAccountInfos.clear();
  if (!types::TF_USE_STRING_ACCOUNT_KEY) return;
  for (const auto& [addr, acc] : accountInfos) debugAccountInfos[addr.ToHex()] = acc;
}

// ---------------------------------------------------------------------------
// Events.

void RecvInfoHolder::callTxRecvInfoEventCallback(int riType, const TxRecvInfoListMap* more,
                                                 const TxRecvInfoPairMap* diff) {
  (void)riType;
  types::IEventProc* ev = _ledger ? _ledger->getEventProc() : nullptr;
  if (!rxexRealEvents(ev)) return;
  auto announce = [ev](const Address& receiver, const txRecvInfo& e) {
    const TxPtr lead = e.TxiLead ? e.TxiLead->Tx : nullptr;
    ev->OnReceiveTx(receiver, e.Sender, lead);
    if (e.VtxiLead && e.VtxiLead->Vtx) ev->OnReceiveVtx(receiver, *e.VtxiLead->Vtx);
    if (e.TxiFollow) ev->OnActivateTx(receiver, e.TxiFollow->Tx, e.Sender, lead);
  };
  if (more)
    for (const auto& [receiver, list] : *more)
      for (const TxRecvInfoPtr& e : list) announce(receiver, *e);
  if (!diff) return;
  for (const auto& [receiver, pairs] : *diff) {
    for (const auto& [n, o] : pairs) {
      if (!n) continue;
      // A synced entry that replaced nothing is new to this node.
      if (!o) {
        announce(receiver, *n);
        continue;
      }
      const TxPtr lead = n->TxiLead ? n->TxiLead->Tx : nullptr;
      // A changed lead is announced when the old one was missing or unconfirmed; if a confirmed
      // lead was replaced, no second receive event is sent.
      if (!isCompatible(n->TxiLead.get(), o->TxiLead.get()) && (!o->TxiLead || o->TxiLead->ConfirmedRound == 0))
        ev->OnReceiveTx(receiver, n->Sender, lead);
      if (!isCompatible(n->VtxiLead.get(), o->VtxiLead.get()) && n->VtxiLead && n->VtxiLead->Vtx)
        ev->OnReceiveVtx(receiver, *n->VtxiLead->Vtx);
      if (!isCompatible(n->TxiFollow.get(), o->TxiFollow.get()) && n->TxiFollow &&
          isTxExist(_ledger, receiver, n->TxiFollow->Tx))
        ev->OnActivateTx(receiver, n->TxiFollow->Tx, n->Sender, lead);
    }
  }
}

void RecvInfoHolder::callIncentiveRecvInfoEventCallback(const IncentiveRecvInfoListMap* more,
                                                        const IncentiveRecvInfoPairMap* diff) {
  types::IEventProc* ev = _ledger ? _ledger->getEventProc() : nullptr;
  if (!rxexRealEvents(ev)) return;
  if (more)
    for (const auto& [receiver, list] : *more)
      for (const IncentiveRecvInfoPtr& e : list)
        if (e->TxiFollow) ev->OnActivateIncentive(receiver, e->TxiFollow->Tx);
  if (diff)
    for (const auto& [receiver, pairs] : *diff)
      for (const auto& [n, o] : pairs)
        if (n && n->TxiFollow && !isCompatible(n->TxiFollow.get(), o ? o->TxiFollow.get() : nullptr) &&
            isTxExist(_ledger, receiver, n->TxiFollow->Tx))
          ev->OnActivateIncentive(receiver, n->TxiFollow->Tx);
}

// ---------------------------------------------------------------------------
// Merging back.

TxRecvInfos RecvInfoHolder::getTxRecvListToMatchConsensus(const Address& receiver, const TxRecvInfos& infos,
                                                          RoundNum cR, RoundNum cgR) {
  // Chooses what survives of the entries that this node had and the synced lists lack. cgR is the
  // goal round, and cR is the confirmed round the ledger gives for its receive hash.
  TxRecvInfos out;
  const RoundNum p = _ledger->GetPrunedRound();
  for (const TxRecvInfoPtr& e : infos) {
    if (!e || !e->TxiLead) continue;
    const TxiState* lead = e->TxiLead.get();
    if (lead->ConfirmedRound == 0 && canConfirm(lead, p)) continue;
    if (lead->ConfirmedRound < p) continue;
    // A lead confirmed at the goal round or later lies beyond what the synced lists settle, and a
    // follow confirmed before cR is finished. With cgR 100, a lead at 100 or 103 is kept as it is,
    // while one at 99 with an open follow goes on to the chain test.
    if (lead->ConfirmedRound == 0 || lead->ConfirmedRound >= cgR || isConfirmed(e->TxiFollow.get(), cR - 1)) {
      out.push_back(e);
      continue;
    }
    if (isTxExist(_ledger, e->Sender, lead->Tx) ||
        (e->TxiFollow && isTxExist(_ledger, receiver, e->TxiFollow->Tx))) {
      // The chain still holds one side, though the synced lists do not have the entry. A clone is
      // changed, since the original also hangs in the old lists used for comparison.
      TxRecvInfoPtr c = e->clone();
      c->correctLeadNotToIncludedInHash(cgR);
      c->SetFollowConfirmedRound(0);
      out.push_back(c);
    }
  }
  return out;
}

void RecvInfoHolder::updateFollowTxToTheOld(int riType, const Address& receiver, txRecvInfo& n, const txRecvInfo& o,
                                            RoundNum cgR) {
  if (n.TxiFollow && isTxExist(_ledger, receiver, n.TxiFollow->Tx)) return;
  if (!o.TxiFollow || !isTxExist(_ledger, receiver, o.TxiFollow->Tx)) return;
  if (!n.TxiFollow) n.TxiFollow = std::make_shared<TxiState>();
  if (n.TxiLead && n.TxiLead->ConfirmedRound == 0) {
    // An unconfirmed synced lead may take over the old lead's round if that is at or after the
    // goal round. With cgR 100, an old lead at 103 is used; one at 95 is logged as a case that
    // must not happen, and the lead stays unconfirmed.
    const RoundNum oldLead = o.TxiLead ? o.TxiLead->ConfirmedRound : 0;
    if (oldLead < cgR) {
      clog::Printf(clog::CL_LedgerSync, 2, false,
                   "N%d#%02d : it must not happen - receiver:%.2x, sender:%.2x, lead round:%v\n", shard(), tag(),
                   receiver, n.Sender, oldLead);
    } else {
      n.SetLeadConfirmedRound(_ledger->GetConfirmedRoundWithoutBreakingConsensus(oldLead), riType == RI_RECEIVE);
    }
  }
  // The fields are copied one by one, not the pointer, so the correction below does not reach the
  // old entry.
  n.TxiFollow->Tx = o.TxiFollow->Tx;
  n.TxiFollow->ConfirmedRound = o.TxiFollow->ConfirmedRound;
  n.TxiFollow->Hash = o.TxiFollow->Hash;
  n.correctFollowNotToIncludedInHash(cgR);
}

TxRecvInfos RecvInfoHolder::getTxRecvListToUpdateFromDiff(int riType, const Address& receiver,
                                                          const std::vector<TxRecvInfoPair>& pairs, RoundNum cgR) {
  TxRecvInfos out;
  for (const auto& [n, o] : pairs) {
    if (!n) continue;
    // A follow confirmed before the goal round is settled by the sync, and one on the receiver's
    // chain agrees with it; both stand.
    if (isConfirmed(n->TxiFollow.get(), cgR - 1) || (n->TxiFollow && isTxExist(_ledger, receiver, n->TxiFollow->Tx)))
      continue;
    if (o && o->TxiFollow && isTxExist(_ledger, receiver, o->TxiFollow->Tx)) {
      // Same lead: the new entry stays and takes the old follow. Different lead: a synced one
      // confirmed before cgR wins over the local chain and is left alone; one not confirmed by
      // then gives way to a clone of the old entry.
      if (isCompatible(n->TxiLead.get(), o->TxiLead.get())) {
        updateFollowTxToTheOld(riType, receiver, *n, *o, cgR);
        out.push_back(n);
      } else if (isConfirmed(n->TxiLead.get(), cgR - 1)) {
        // The synced entry is a peer's: reported, not asserted.
        clog::Printf(clog::CL_LedgerSync, 2, false,
                     "N%d#%02d : The ledger and recv list do not match - receiver:%.2x, sender:%.2x\n", shard(), tag(),
                     receiver, n->Sender);
      } else {
        TxRecvInfoPtr c = o->clone();
        c->correctLeadNotToIncludedInHash(cgR);
        c->SetFollowConfirmedRound(0);
        out.push_back(c);
      }
      continue;
    }
    // Neither follow is on the chain and the synced one is not confirmed before the goal, so it is
    // taken off and the lead is open again.
    if (n->TxiFollow) {
      n->TxiFollow.reset();
      out.push_back(n);
    }
  }
  return out;
}

// The three groups are treated differently: more goes in unfiltered, less passes
// getTxRecvListToMatchConsensus, and from diff just the repaired entries replace what is held. A
// null map skips its group.
void RecvInfoHolder::mergeTxRecvInfos(RoundNum cR, RoundNum cgR, int riType, const TxRecvInfoListMap* more,
                                      const TxRecvInfoListMap* less, const TxRecvInfoPairMap* diff) {
  if (more)
    for (const auto& [receiver, list] : *more) appendTxRecvLists(riType, receiver, &list, nullptr);
  if (less)
    for (const auto& [receiver, list] : *less) {
      const TxRecvInfos keep = getTxRecvListToMatchConsensus(receiver, list, cR, cgR);
      appendTxRecvLists(riType, receiver, &keep, nullptr);
    }
  if (diff)
    for (const auto& [receiver, pairs] : *diff)
      for (const TxRecvInfoPtr& e : getTxRecvListToUpdateFromDiff(riType, receiver, pairs, cgR))
        replaceTxRecvInfo(riType, receiver, e);
}

void RecvInfoHolder::mergeIncentiveRecvInfos(RoundNum cR, RoundNum cgR, const IncentiveRecvInfoListMap* more,
                                             const IncentiveRecvInfoListMap* less,
                                             const IncentiveRecvInfoPairMap* diff) {
  if (more)
    for (const auto& [receiver, list] : *more)
      for (const IncentiveRecvInfoPtr& e : list) mergeRecentIncentiveRecvInfo(receiver, e);
  // Local incentives the sync lacks survive when they were added at the goal round or later, or
  // when their follow was confirmed before cR.
  if (less)
    for (const auto& [receiver, list] : *less)
      for (const IncentiveRecvInfoPtr& e : list)
        if (e->AddRound >= cgR || e->AddShardRound >= cgR || isConfirmed(e->TxiFollow.get(), cR - 1))
          mergeRecentIncentiveRecvInfo(receiver, e);
  if (!diff) return;
  for (const auto& [receiver, pairs] : *diff) {
    for (const auto& [n, o] : pairs) {
      if (!n) continue;
      if (isConfirmed(n->TxiFollow.get(), cgR - 1) ||
          (n->TxiFollow && isTxExist(_ledger, receiver, n->TxiFollow->Tx)))
        continue;
      if (o && o->TxiFollow && isTxExist(_ledger, receiver, o->TxiFollow->Tx)) {
        n->TxiFollow = o->TxiFollow->Copy();
        n->correctFollowNotToIncludedInHash(cgR);
        updateIncentiveRecvInfo(receiver, n);
      } else if (n->TxiFollow) {
        n->TxiFollow.reset();
        updateIncentiveRecvInfo(receiver, n);
      }
    }
  }
}

bool RecvInfoHolder::checkTxiForDelete(const Address& owner, const TxiState* s) {
  // A missing or confirmed state is not for deletion. An unconfirmed one goes when it has no
  // transaction or lies below the pruned round, stays when the owner's chain holds it, and
  // otherwise depends on whether the ledger would still let the account change at that round.
  if (!s || s->ConfirmedRound != 0) return false;
  if (!s->Tx) return true;
  if (s->Tx->Round < _ledger->GetPrunedRound()) return true;
  if (isTxExist(_ledger, owner, s->Tx)) return false;
  return _ledger->CanUpdateAccount(owner, s->Tx->Round);
}

void RecvInfoHolder::removeUnconfirmedNonExistentTxFromTxRecvInfoList(int riType, const Address& receiver,
                                                                      accountRecvInfo& rec) {
  // Survivors are gathered apart and assigned after the loop, which still walks the list they
  // replace. A dead lead takes the whole entry with it; a dead follow just reopens the entry.
  TxRecvInfos kept;
  for (const TxRecvInfoPtr& e : rec.getTxRecvInfos(riType)) {
    if (checkTxiForDelete(e->Sender, e->TxiLead.get())) {
      delTxRecvInfo(riType, *e);
      continue;
    }
    if (e->TxiFollow && checkTxiForDelete(receiver, e->TxiFollow.get())) {
      e->TxiFollow.reset();
      writeTxRecvInfo(riType, receiver, *e);
    }
    kept.push_back(e);
  }
  prepareAccountInfo(receiver)->getTxRecvInfos(riType) = std::move(kept);
}

void RecvInfoHolder::removeUnconfirmedNonExistentTxFromIncentiveInfoList(const Address& receiver,
                                                                         IncentiveRecvInfos& list) {
  bool removed = false;
  for (const IncentiveRecvInfoPtr& e : list) {
    if (e->TxiFollow && checkTxiForDelete(receiver, e->TxiFollow.get())) {
      e->TxiFollow.reset();
      removed = true;
    }
  }
  if (removed) writeIncentiveList(receiver, list);
}

// ---------------------------------------------------------------------------
// Entry points.

Error RecvInfoHolder::ApplyRecvInfos(bool isTcpSync, const std::shared_ptr<SyncRounds>& srs, RoundNum cgR,
                                     RoundNum lastMatchRound, bool useIblt, const RecvInfoIbltDiff* ibltDiff,
                                     const RecvInfoHashList* hlDiffBase, const RecvInfoHashListDiff* hlDiff,
                                     const RecvInfoListSnapshot* recvList) {
  if (!_ledger) return Error::Text("no ledger");
  // Copied before anything is replaced: it is the base of the comparisons and what a failed diff
  // puts back. The copy shares the account records with the lists held.
  const AccountRecvInfoMap old = accountInfos;
  static const AccountRecvInfoMap none;
  TxRecvInfoListMap moreTx, lessTx;
  TxRecvInfoPairMap diffTx;
  bool haveLess = false;
  {
    rxexDetachedTables detached(storage);
    if (isTcpSync) {
      if (!recvList || !recvList->accountInfos) return Error::Text("no receive lists");
      // The snapshot replaces every receive list: it must be the goal's.
      Result<ConfirmInfo> ci = GetConfirmInfoInLedger(_ledger, cgR);
      if (!ci.ok()) return ci.error();
      // Checked before accountInfos is touched, so a snapshot with the wrong hash is refused with
      // the old lists still in place.
      if (CalculateRecvListHash(_ledger, recvList, 0, cgR, tag()) != ci->recvHash)
        return Error::Text(Sprintf("synced receive lists do not give the receive hash - round:%v", cgR));
      accountInfos = *recvList->accountInfos;
      TxRecvInfoComparison c = compareTxRecvInfoList(accountInfos, old, RI_RECEIVE);
      moreTx = std::move(c.more);
      lessTx = std::move(c.less);
      diffTx = std::move(c.diff);
      haveLess = true;
    } else if (srs) {
      if (!srs->mergedSnapshot || !srs->mergedSnapshot->accountInfos) return Error::Text("no receive lists");
      accountInfos = *srs->mergedSnapshot->accountInfos;
      moreTx = compareTxRecvInfoList(accountInfos, none, RI_RECEIVE).more;
    } else {
      accountInfos = recvList && recvList->accountInfos ? *recvList->accountInfos : AccountRecvInfoMap{};
      cachedRecvHashMerkleTree.clear();
      AppliedDiff d = useIblt ? ApplyRecvInfosIbltDiff(old, ibltDiff, lastMatchRound, cgR)
                              : ApplyRecvInfosHashListDiff(old, hlDiffBase, hlDiff, lastMatchRound, cgR);
      if (d.err) {
        // The lists were already swapped when the diff ran, so the failure path has to put the old
        // ones back; the guard restores the tables, and nothing is committed.
        accountInfos = old;
        return d.err;
      }
      moreTx = std::move(d.less);
      diffTx = std::move(d.diff);
    }
    cachedRecvHashMerkleTree.clear();
    rebuildDebugAccountInfos();
    const RoundNum cR = _ledger->GetRecvHashConfirmedRound(cgR);
    TxRecvInfoComparison to = compareTxRecvInfoList(accountInfos, old, RI_TIMEOUT);
    IncentiveRecvInfoComparison in = compareIncentiveRecvInfoList(accountInfos, old, cR, cgR);
    // Events go out before the merges, because the merges can take follows off the same synced
    // entries that the events report.
    callTxRecvInfoEventCallback(RI_RECEIVE, &moreTx, &diffTx);
    callTxRecvInfoEventCallback(RI_TIMEOUT, &to.more, &to.diff);
    callIncentiveRecvInfoEventCallback(&in.more, &in.diff);
    // Of the three paths, the whole snapshot alone gets its receive lists merged here. With srs
    // the timeout and incentive merges below are left out as well.
    if (isTcpSync) mergeTxRecvInfos(cR, cgR, RI_RECEIVE, nullptr, haveLess ? &lessTx : nullptr, &diffTx);
    if (!srs) {
      mergeTxRecvInfos(cR, cgR, RI_TIMEOUT, nullptr, &to.less, &to.diff);
      mergeIncentiveRecvInfos(cR, cgR, nullptr, &in.less, &in.diff);
    }
    rebuildDebugAccountInfos();
  }
  cachedRecvHashMerkleTree.clear();
  // Outside the guard's scope, as storage is null inside it and the commit would do nothing. A
  // failed write does not reach the caller: the lists in memory are in force and journalPending
  // has the rewrite tried again.
  commitListsToTables();
  return {};
}

void RecvInfoHolder::ApplyUnconfirmedSnapshot(const RecvInfoListSnapshot& recvList, RoundNum cgR) {
  if (!_ledger || !recvList.accountInfos) return;
  {
    rxexDetachedTables detached(storage);
    const RoundNum cR = _ledger->GetRecvHashConfirmedRound(cgR);
    const AccountRecvInfoMap& incoming = *recvList.accountInfos;
    // All three comparisons are taken before the first change; made later, they would compare the
    // peer's entries with themselves.
    TxRecvInfoComparison c0 = compareTxRecvInfoList(incoming, accountInfos, RI_RECEIVE);
    TxRecvInfoComparison c1 = compareTxRecvInfoList(incoming, accountInfos, RI_TIMEOUT);
    IncentiveRecvInfoComparison ci = compareIncentiveRecvInfoList(incoming, accountInfos, cR, cgR);
    callTxRecvInfoEventCallback(RI_RECEIVE, &c0.more, &c0.diff);
    callTxRecvInfoEventCallback(RI_TIMEOUT, &c1.more, &c1.diff);
    callIncentiveRecvInfoEventCallback(&ci.more, &ci.diff);
    // The peer's version goes in first, then mergeTxRecvInfos below repairs the entries whose
    // follow the local chain contradicts.
    for (const auto& [receiver, pairs] : c0.diff)
      for (const auto& [n, o] : pairs) replaceTxRecvInfo(RI_RECEIVE, receiver, n);
    for (const auto& [receiver, pairs] : c1.diff)
      for (const auto& [n, o] : pairs) replaceTxRecvInfo(RI_TIMEOUT, receiver, n);
    for (const auto& [receiver, pairs] : ci.diff)
      for (const auto& [n, o] : pairs) updateIncentiveRecvInfo(receiver, n);
    // less is null: entries the peer does not have stay, and the clean-up loop decides about them.
    mergeTxRecvInfos(cR, cgR, RI_RECEIVE, &c0.more, nullptr, &c0.diff);
    mergeTxRecvInfos(cR, cgR, RI_TIMEOUT, &c1.more, nullptr, &c1.diff);
    mergeIncentiveRecvInfos(cR, cgR, &ci.more, nullptr, &ci.diff);
    // The addresses are copied first, since the removals write into accountInfos while the loop
    // runs.
    std::vector<Address> receivers;
    for (const auto& [addr, acc] : accountInfos) receivers.push_back(addr);
    for (const Address& r : receivers) {
      AccountRecvInfoPtr rec = accountInfos[r];
      if (!rec) continue;
      removeUnconfirmedNonExistentTxFromTxRecvInfoList(RI_RECEIVE, r, *rec);
      removeUnconfirmedNonExistentTxFromTxRecvInfoList(RI_TIMEOUT, r, *rec);
      removeUnconfirmedNonExistentTxFromIncentiveInfoList(r, rec->incentiveRecvInfos);
    }
    rebuildDebugAccountInfos();
  }
  cachedRecvHashMerkleTree.clear();
  commitListsToTables();
}

}  // namespace qc::ledger::recvinfo
