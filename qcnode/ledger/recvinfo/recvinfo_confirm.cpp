// Confirmation, pruning, loading and merging of the receive and timeout
// lists, and the queries over one receiver's lists.
#include <algorithm>
#include <unordered_map>

#include "ledger/recvinfo/recvinfo.h"
#include "types/core/switches.h"
#include "types/tx/txfields.h"
#include "util/clog/clog.h"

namespace qc::ledger::recvinfo {

using account::AF_off;
using account::AliveFlagEvent;
using store::TxRecvInfoStorage;

namespace clog = util::clog;

namespace {
// How many entries ahead the prune's walk asks for what it reads next.
constexpr size_t RECV_PRUNE_READ_AHEAD = 8;
}  // namespace

// ---------------------------------------------------------------------------
// Table rows.

TxRecvRow TxRecvRow::Of(const Address& owner, const txRecvInfo& info) {
  // A non-owning reference: the row lives only for the write.
  return TxRecvRow{owner, TxRecvInfoPtr(std::shared_ptr<void>(), const_cast<txRecvInfo*>(&info))};
}

Error TxRecvRow::Write(types::Writer& w) const {
  // An entry-less row is refused before the owner is written, so a failed write leaves no bytes of
  // this row behind.
  if (!info) return types::ErrNilValue("txRecvInfo");
  if (Error e = types::BinaryWrites(w, owner)) return e;
  return info->Write(w);
}

// A new entry is allocated for each read, so a row that is read again does not overwrite an entry
// some list already shares.
Error TxRecvRow::Read(types::ByteReader& r) {
  owner = Address{};
  info = std::make_shared<txRecvInfo>();
  if (Error e = types::BinaryReads(r, owner)) return e;
  return info->Read(r);
}

// The rows go out back to back with no count before them; Read takes the end of the bytes as the
// end of the rows. That is why an empty set is an error here: it would leave nothing that could be
// read back.
Error TxRecvRows::Write(types::Writer& w) const {
  if (rows.empty()) return types::ErrNilValue("TxRecvRows");
  for (const TxRecvRow& row : rows)
    if (Error e = row.Write(w)) return e;
  return {};
}

Error TxRecvRows::Read(types::ByteReader& r) {
  rows.clear();
  // The body runs before the length is tested, so at least one row is attempted even on empty
  // input. Nothing else may follow the rows in the same value, since any bytes left over are read
  // as another row.
  do {
    TxRecvRow row;
    if (Error e = row.Read(r)) return e;
    rows.push_back(std::move(row));
  } while (r.Len() > 0);
  return {};
}

// A key is the lead's owner and height, which names one entry unless the same key can reach
// several receivers. That is assumed for entries with a virtual lead and for leads that target a
// contract. A lead known only by its hash has no target to look at and gives false.
bool RecvKeyMayBeShared(const txRecvInfo& e) {
  if (e.VtxiLead || e.IsLeadVtx()) return true;
  if (!e.TxiLead || !e.TxiLead->Tx) return false;
  const Address* target = types::GetTargetFromTx(e.TxiLead->Tx.get());
  return target && target->IsContractAddress();
}

// Works on the receive table only. An entry whose receiver cannot be found, neither from its lead
// nor from the lists, is left unwritten without an error.
void RecvInfoHolder::UpdateTxRecvInfoInStorage(const TxRecvInfoPtr& info) {
  if (!storage || !info || !info->TxiLead) return;
  std::optional<Address> owner = GetReceiverForTxRecvList(RI_RECEIVE, info->Sender, info->TxiLead->Tx);
  if (!owner) {
    // A lead known only by its hash names no target: the receiver is the
    // one whose receive list holds the entry.
    for (const auto& [addr, rec] : accountInfos) {
      const TxKey k = info->GetKey();
      // The comparison is by pointer: a copy with the same key does not count, so the caller must
      // pass the very entry the list holds.
      if (findTxRecvInfo(rec->txRecvInfos, k.Owner, k.Height).first == info) {
        owner = addr;
        break;
      }
    }
  }
  if (owner) writeTxRecvInfo(RI_RECEIVE, *owner, *info);
}

// ---------------------------------------------------------------------------
// Confirmation and pruning.

void RecvInfoHolder::markConfirmationAtTxRecvList(int riType, ILedgerForRecvInfoHolder* l, types::IEventProc* evproc) {
  // Stamps the leads and follows that have become confirmed, and drops an entry whose lead its
  // sender's chain no longer holds. The round c serves both as the limit for what counts and as
  // the value stamped, so a lead of round 9 with c at 10 gets 10, not 9.
  if (!l) return;
  const RoundNum lvr = l->GetLatestValidatedRound();
  const RoundNum c = l->GetConfirmedRoundWithoutBreakingConsensus(lvr);
  for (auto& [receiver, rec] : accountInfos) {
    TxRecvInfos& list = rec->getTxRecvInfos(riType);
    if (list.empty() || !l->CanUpdateAccount(receiver, c)) continue;
    // The survivors are gathered in a second list, so the one being walked stays intact until it
    // is replaced after the loop.
    TxRecvInfos kept;
    kept.reserve(list.size());
    for (const TxRecvInfoPtr& e : list) {
      bool changed = false;
      // A lead that fails this test is not dropped; the entry falls through to the follow's own
      // check and is kept unstamped.
      if (l->isValidReceiverForRecvList(e->Sender, c, false) && canConfirm(e->TxiLead.get(), c)) {
        // For a sender moved to a split shard the entry is kept as it is: the chain lookup below
        // is skipped, and so are the follow and proof steps.
        if (l->IsAccountMovedToSplitShard(e->Sender, c)) {
          kept.push_back(e);
          continue;
        }
        const TxPtr& lead = e->TxiLead->Tx;
        // The lead must still be what the sender's chain holds at that height. A failed lookup
        // counts the same as a different transaction: the entry is removed through delTxRecvInfo
        // and not copied to the kept list.
        Result<TxPtr> got = l->GetAccountTx(e->Sender, lead->Height);
        if (!got.ok() || !isSameSignedTx(got->get(), lead.get())) {
          delTxRecvInfo(riType, *e);
          continue;
        }
        if (e->SetLeadConfirmedRound(c, riType == RI_RECEIVE)) changed = true;
      }
      // The follow is judged on its own, whether or not the lead was stamped in this pass, so an
      // entry whose lead was confirmed earlier still gets its follow stamped. Only the receive
      // list reports the confirmation, and only when a processor was given.
      if (canConfirm(e->TxiFollow.get(), c)) {
        e->SetFollowConfirmedRound(c);
        if (riType == RI_RECEIVE && evproc) evproc->OnConfirmTx(receiver, e->TxiFollow->Tx);
        changed = true;
      }
      if (e->LeadTxProof) {
        const RoundNum leadCr = e->TxiLead ? e->TxiLead->ConfirmedRound : 0;
        if (leadCr < lvr) {
          e->LeadTxProof.reset();
          changed = true;
        }
      }
      // The row is rewritten just for entries that changed, so a pass that finds nothing new costs
      // no table writes.
      if (changed) writeTxRecvInfo(riType, receiver, *e);
      kept.push_back(e);
    }
    list = std::move(kept);
  }
}

void RecvInfoHolder::pruneTxRecvList(int riType, RoundNum pruneRound) {
  // Rows a journal or a full disk left to store again go first, as before
  // any other change of the tables.
  if (storage) {
    storePendingRewrite();
    (void)storeUnstoredRows();
  }
  // Each list keeps its order: the entries that stay move up over those
  // removed, which wait in prunedEntries until the ticks release them. The
  // walk is bound by the memory reads of entries spread over the heap, so
  // it asks ahead for the entry, then for the state its test reads.
  const size_t before = prunedEntries.size();
  // Emptied receivers are noted and deleted after the walk, because deleting a list can take its
  // record out of accountInfos, which this loop is iterating.
  std::vector<Address> emptied;
  for (auto& [receiver, rec] : accountInfos) {
    TxRecvInfos& list = rec->getTxRecvInfos(riType);
    if (list.empty()) continue;
    const size_t n = list.size();
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
      // Two distances are needed because the state's address is inside the entry. Entry 20 is
      // requested at i = 4, and at i = 12 it is read to request its state, by which time it should
      // be in the cache. Entries ahead of i have not been moved from yet, so reading them is
      // valid.
      if (i + 2 * RECV_PRUNE_READ_AHEAD < n) __builtin_prefetch(list[i + 2 * RECV_PRUNE_READ_AHEAD].get());
      if (i + RECV_PRUNE_READ_AHEAD < n) {
        const txRecvInfo& ahead = *list[i + RECV_PRUNE_READ_AHEAD];
        __builtin_prefetch(ahead.TxiFollow ? ahead.TxiFollow.get() : ahead.TxiLead.get());
      }
      // With A, B, C, D and only B prunable, A stays, B goes to prunedEntries, C moves to slot 1
      // and D to slot 2, leaving kept at 3. The resize then cuts off the moved-from tail.
      if (list[i]->isPrunable(riType, pruneRound)) {
        prunedEntries.push_back(std::move(list[i]));
      } else {
        if (kept != i) list[kept] = std::move(list[i]);
        ++kept;
      }
    }
    list.resize(kept);
    if (list.empty()) emptied.push_back(receiver);
  }
  if (storage) {
    // A removed entry's row goes, or keeps the other receivers' entries of
    // its key that stay.
    TxRecvInfoStorage& table = storage->GetTxRecvInfoStorage(riType);
    // Entries before this index were left by earlier calls and had their rows handled then; only
    // those added by this call are processed.
    const size_t end = prunedEntries.size();
    std::vector<TxKey> gone;
    gone.reserve(end - before);
    for (size_t i = before; i < end; ++i) {
      if (i + 2 * RECV_PRUNE_READ_AHEAD < end) __builtin_prefetch(prunedEntries[i + 2 * RECV_PRUNE_READ_AHEAD]->TxiLead.get());
      if (i + RECV_PRUNE_READ_AHEAD < end)
        if (const TxiState* lead = prunedEntries[i + RECV_PRUNE_READ_AHEAD]->TxiLead.get()) __builtin_prefetch(lead->Tx.get());
      const txRecvInfo& e = *prunedEntries[i];
      TxRecvRows rest;
      // This must come after the lists are compacted, so that the entries being removed are no
      // longer found among those that share the key.
      rest.rows = entriesSharingKey(riType, e, nullptr);
      if (rest.rows.empty()) {
        // If entries of two receivers under one key go in the same prune, both find no rest and
        // the key is listed twice.
        gone.push_back(e.GetKey());
      } else {
        // The result of the write is handed over together with the rows, so a row that failed to
        // store can be tried again by a later storeUnstoredRows.
        keepUnstoredRow(riType, e.GetKey(), table.Write(rest), &rest);
      }
    }
    // Deletions are collected and done in one call. The callback gets the result for a key, and
    // the null rows tell keepUnstoredRow that a removal is pending, not a rewrite.
    table.DelEach(gone, [&](const TxKey& k, const Error& err) { keepUnstoredRow(riType, k, err, nullptr); });
  }
  for (const Address& a : emptied) deleteTxRecvList(riType, a, true, true);
}

// Frees at most count entries, so the cost of destroying them can be spread over several calls.
// They are taken from the end, which moves none of the others: with 10 waiting and a count of 4,
// the first 6 remain.
void RecvInfoHolder::ReleasePrunedEntries(size_t count) {
  const size_t n = std::min(count, prunedEntries.size());
  prunedEntries.erase(prunedEntries.end() - static_cast<std::ptrdiff_t>(n), prunedEntries.end());
  // The swap with an empty list gives back the vector's memory too, which erasing alone would keep
  // allocated.
  if (prunedEntries.empty()) TxRecvInfos().swap(prunedEntries);
}

// Replaces the lists of one type by what the table holds. When an interrupted sync was recovered,
// the table is not read at all, since its lists are already in place.
Error RecvInfoHolder::readTxRecvListInStorage(int riType, int tagNum) {
  // A sync that was cut short left its lists in a journal: they are the ones.
  Result<bool> recovered = recoverInterruptedApply();
  if (!recovered.ok()) return recovered.error();
  if (*recovered) return {};
  // The loop runs over a separate list of addresses, so deleting records from accountInfos does
  // not disturb it. The old lists go even when there is no storage to load new ones from.
  for (const Address& a : getSortedReceivers(accountInfos, ADDR_MASK_ALL)) deleteTxRecvList(riType, a, true, false);
  if (!storage) return {};
  TxRecvInfoStorage& table = storage->GetTxRecvInfoStorage(riType);
  std::vector<TxKey> keys;
  if (Error e = table.GetKeys(keys)) return e;
  size_t placed = 0;
  for (const TxKey& k : keys) {
    Result<TxRecvRows> stored = table.Read<TxRecvRows>(k.Owner, k.Height);
    // A key whose rows cannot be read is passed over, so one bad value does not stop the load;
    // only a failure to list the keys does.
    if (!stored.ok()) continue;
    for (const TxRecvRow& row : stored->rows) {
      if (!row.info || !row.info->TxiLead) continue;
      // An entry stored under a key that is not its own is ignored: its later writes and deletions
      // would go to the other key and leave this row behind.
      if (!(row.info->GetKey() == k)) continue;
      AccountRecvInfoPtr rec = prepareAccountInfo(row.owner);
      // The rows of one key may belong to different receivers, so the record is looked up row by
      // row. The placed count can therefore exceed the number of keys in the log line.
      rec->getTxRecvInfos(riType).push_back(row.info);
      ++placed;
    }
  }
  // Entries were appended in the order of the table's keys, so the lists get their own order in
  // one sort at the end.
  for (auto& [addr, rec] : accountInfos) sortTxRecvInfos(rec->getTxRecvInfos(riType));
  clog::Printf(clog::CL_Ledger, 3, false, "N#%02d - readTxRecvListInStorage ok. (count=%d/%d)\n", tagNum, placed,
               keys.size());
  return {};
}

// ---------------------------------------------------------------------------
// Merging.

std::pair<TxRecvInfoPtr, TxRecvInfos> RecvInfoHolder::appendTxRecvInfo(ILedgerForRecvInfoHolder* l, int riType,
                                                                       TxRecvInfos list, const Address& addr,
                                                                       const TxRecvInfoPtr& info, bool checkUnconfirmed,
                                                                       int /*tagNum*/,
                                                                       const TxCanceledFn& onTxCanceled) {
  // Merges one incoming entry into the list and returns the entry that now stands for its key. The
  // list is taken by value and handed back, so the caller must go on with the returned one.
  if (!info || !info->TxiLead) return {nullptr, std::move(list)};
  const RoundNum v = l->GetLatestValidatedRound();
  // An alive flag other than off at the latest validated round turns the stricter mode on,
  // whatever the caller passed.
  if (std::optional<AliveFlagEvent> ev = l->GetAccountAliveFlag(addr, v); ev && ev->On != AF_off) {
    checkUnconfirmed = true;
  }
  const TxKey key = info->GetKey();
  // The first value tells whether the leads are the same, the second is the local entry under that
  // key, if there is one. A local entry with a false first value is a conflict of leads.
  const std::pair<bool, TxRecvInfoPtr> match =
      getMatchingTxRecvInfo(list, key.Owner, key.Height, info->GetLeadTxLink());
  const bool same = match.first;
  const TxRecvInfoPtr local = match.second;
  if (!local) {
    insertTxRecvInfo(list, info);
    return {info, std::move(list)};
  }
  // The content is copied into the existing entry, not the pointer in the list, so other holders
  // of that entry see the change. The lead and follow states are shared with the incoming entry
  // afterwards.
  auto takeOver = [&local, &info] {
    local->Sender = info->Sender;
    local->TxiLead = info->TxiLead;
    local->VtxiLead = info->VtxiLead;
    local->TxiFollow = info->TxiFollow;
    local->LeadTxProof = info->LeadTxProof;
  };
  // A lead known only by its hash carries no height, so the key's is logged.
  const TxHeight leadHeight = info->TxiLead->Tx ? info->TxiLead->Tx->Height : key.Height;
  if (!same) {
    clog::Printf(clog::CL_Ledger, 1, false,
                 "N%d#%02d : error > txLead conflict in appendTxRecvInfo() > sender:%.2x, sender height:%d\n", shard(),
                 tag(), info->Sender, leadHeight);
    if (!checkUnconfirmed) takeOver();
    return {local, std::move(list)};
  }
  // The same lead.
  if (info->VtxiLead && !local->VtxiLead) {
    // The virtual lead is copied, because its round may be raised just below and the incoming
    // entry must not change with it. With v at 20, a round from 1 to 19 becomes 20, while 0 stays
    // unconfirmed.
    local->VtxiLead = std::make_shared<VtxiState>(*info->VtxiLead);
    if (checkUnconfirmed && local->VtxiLead->ConfirmedRound != 0 && local->VtxiLead->ConfirmedRound <= v - 1) {
      local->VtxiLead->ConfirmedRound = v;
    }
  }
  // In the stricter mode it is enough that either copy of the lead is confirmed at the round
  // before v. The lead is then left alone, and only the follow is still compared.
  const bool settled =
      checkUnconfirmed && (isConfirmed(local->TxiLead.get(), v - 1) || isConfirmed(info->TxiLead.get(), v - 1));
  auto followConflict = [&] {
    clog::Printf(clog::CL_Ledger, 1, false,
                 "N%d#%02d : error > txFollow conflict in appendTxRecvInfo() > owner:%.2x, height:%d\n", shard(), tag(),
                 addr, local->TxiFollow->Tx ? local->TxiFollow->Tx->Height : 0);
  };
  auto rewindFrom = [&](const TxPtr& tx) {
    if (tx)
      (void)l->RewindAccountChain(addr, tx->Height,
                                  onTxCanceled ? onTxCanceled : TxCanceledFn([](const Address&, const TxPtr&) {}));
  };
  const TxPtr inFollow = info->TxiFollow ? info->TxiFollow->Tx : nullptr;
  if (settled) {
    if (info->TxiFollow && !local->TxiFollow) {
      if (isTxExist(l, addr, inFollow)) {
        // Only the transaction is taken over, not the incoming confirmed round, so the follow has
        // to be confirmed by this holder's own marking.
        local->TxiFollow = std::make_shared<TxiState>();
        local->TxiFollow->Tx = inFollow;
      }
    } else if (info->TxiFollow && local->TxiFollow && !isSameSignedTx(local->TxiFollow->Tx.get(), inFollow.get())) {
      followConflict();
      if (isTxExist(l, addr, inFollow)) rewindFrom(inFollow);
    }
    return {local, std::move(list)};
  }
  // With two different follows the receiver's chain decides. If it holds both, it is rewound from
  // the incoming one's height; if it holds only the incoming one, that replaces the local follow;
  // otherwise the local follow stays.
  if (info->TxiFollow && local->TxiFollow) {
    if (isSameSignedTx(local->TxiFollow->Tx.get(), inFollow.get())) {
      if (local->TxiFollow->ConfirmedRound == 0) local->TxiFollow->ConfirmedRound = info->TxiFollow->ConfirmedRound;
    } else {
      followConflict();
      const bool holdsLocal = isTxExist(l, addr, local->TxiFollow->Tx);
      const bool holdsIncoming = isTxExist(l, addr, inFollow);
      if (holdsLocal && holdsIncoming) {
        rewindFrom(inFollow);
      } else if (!holdsLocal && holdsIncoming) {
        local->TxiFollow = info->TxiFollow;
      }
    }
  } else if (info->TxiFollow) {
    // An incoming follow is believed only if the receiver's chain holds it. The whole entry is
    // then taken over, and in the stricter mode the lead's round is replaced by the one the ledger
    // derives from it.
    if (isTxExist(l, addr, inFollow)) {
      const RoundNum inLeadCr = info->TxiLead->ConfirmedRound;
      takeOver();
      if (checkUnconfirmed) {
        const RoundNum cr = l->GetConfirmedRoundWithoutBreakingConsensus(inLeadCr);
        if (local->TxiLead->ConfirmedRound != cr) local->SetLeadConfirmedRound(cr, riType == RI_RECEIVE);
      }
    }
  } else if (local->TxiFollow) {
    // The incoming side has no follow, so the local one is kept only as long as the chain still
    // holds it.
    if (!isTxExist(l, addr, local->TxiFollow->Tx)) local->TxiFollow.reset();
  } else if (local->TxiLead->ConfirmedRound != 0) {
    if (local->VtxiLead && local->VtxiLead->ConfirmedRound == 0 && info->VtxiLead) {
      local->VtxiLead->ConfirmedRound = info->VtxiLead->ConfirmedRound;
    }
  } else {
    // Neither side has a follow and the local lead is unconfirmed: it adopts the incoming round,
    // and the virtual lead comes along only if that round was actually set.
    RoundNum cr = info->TxiLead->ConfirmedRound;
    if (checkUnconfirmed) cr = l->GetConfirmedRoundWithoutBreakingConsensus(cr);
    if (local->SetLeadConfirmedRound(cr, riType == RI_RECEIVE)) local->VtxiLead = info->VtxiLead;
  }
  return {local, std::move(list)};
}

void RecvInfoHolder::appendTxRecvLists(int riType, const Address& addr, const TxRecvInfos* infos,
                                       const TxCanceledFn& onTxCanceled) {
  if (!infos || !_ledger) return;
  TxRecvInfos list;
  // This copies the pointers, not the entries. Merges change the shared entries at once, while
  // added ones appear in the holder only when the list is installed at the end.
  if (auto [cur, ok] = getTxInfo(riType, addr); cur) list = *cur;
  const RoundNum pruned = _ledger->GetPrunedRound();
  for (const TxRecvInfoPtr& e : *infos) {
    // Entries already prunable at the ledger's pruned round are left out, or the merge would bring
    // back what pruning had removed.
    if (!e || !e->TxiLead || e->isPrunable(riType, pruned)) continue;
    auto [merged, next] = appendTxRecvInfo(_ledger, riType, std::move(list), addr, e, false, tag(), onTxCanceled);
    list = std::move(next);
    if (merged) writeTxRecvInfo(riType, addr, *merged);
  }
  prepareAccountInfo(addr)->getTxRecvInfos(riType) = std::move(list);
}

void RecvInfoHolder::updateTxRecvInfo(int riType, const Address& receiver, const TxRecvInfoPtr& newInfo,
                                      RoundNum confirmingRound) {
  if (!newInfo) return;
  AccountRecvInfoPtr rec = prepareAccountInfo(receiver);
  TxRecvInfos& list = rec->getTxRecvInfos(riType);
  const TxKey key = newInfo->GetKey();
  auto [old, pos] = findTxRecvInfo(list, key.Owner, key.Height);
  if (old) {
    // An update that knows no follow must not lose one the receiver's chain still holds. The
    // follow is copied, so the correction for the confirming round does not reach the old entry.
    if (!newInfo->TxiFollow && old->TxiFollow && isTxExist(_ledger, receiver, old->TxiFollow->Tx)) {
      newInfo->TxiFollow = std::make_shared<TxiState>(*old->TxiFollow);
      newInfo->correctFollowNotToIncludedInHash(confirmingRound);
    }
    // The key is the same, so the new entry can take the old one's slot without disturbing the
    // order of the list.
    list[static_cast<size_t>(pos)] = newInfo;
  } else {
    insertTxRecvInfo(list, newInfo);
  }
  writeTxRecvInfo(riType, receiver, *newInfo);
}

// Unlike updateTxRecvInfo, this adds nothing: without an entry for the sender and height, the call
// has no effect.
void RecvInfoHolder::replaceTxRecvInfo(int riType, const Address& receiver, const TxRecvInfoPtr& info) {
  if (!info || !info->TxiLead || !info->TxiLead->Tx) return;
  auto [list, ok] = getTxInfo(riType, receiver);
  if (!ok) return;
  auto [old, pos] = findTxRecvInfo(*list, info->Sender, info->TxiLead->Tx->Height);
  if (!old) return;
  (*list)[static_cast<size_t>(pos)] = info;
  writeTxRecvInfo(riType, receiver, *info);
}

// ---------------------------------------------------------------------------
// Queries.

TxRecvInfos RecvInfoHolder::getTxRecvList(int riType, const Address& receiver,
                                          const std::function<bool(const txRecvInfo&)>& checker) {
  // The result holds the live entries, not copies, so changing one changes the holder's list.
  TxRecvInfos out;
  auto [rec, ok] = getRecvInfo(accountInfos, receiver);
  if (!ok) return out;
  for (const TxRecvInfoPtr& e : rec->getTxRecvInfos(riType)) {
    if (checker(*e)) out.push_back(e);
  }
  if (receiver.IsContractAddress()) {
    std::stable_sort(out.begin(), out.end(), [](const TxRecvInfoPtr& a, const TxRecvInfoPtr& b) {
      // Entries with a virtual lead come before those without. Two without compare as equal, and
      // the stable sort then keeps them in list order.
      if (!a->VtxiLead || !b->VtxiLead) return a->VtxiLead != nullptr && b->VtxiLead == nullptr;
      return a->VtxiLead->VtxHeight < b->VtxiLead->VtxHeight;
    });
  }
  return out;
}

TxRecvInfos RecvInfoHolder::GetUnfulfilledRecvList(const Address& receiver, RoundNum round) {
  return getTxRecvList(RI_RECEIVE, receiver,
                       [round](const txRecvInfo& e) { return !isConfirmed(e.TxiFollow.get(), round); });
}

TxRecvInfos RecvInfoHolder::GetInactiveTxRecvList(const Address& receiver, RoundNum round) {
  return getTxRecvList(RI_RECEIVE, receiver,
                       [round](const txRecvInfo& e) { return !e.TxiFollow && e.canLeadActivate(round); });
}

TxRecvInfos RecvInfoHolder::GetInactiveVtxRecvList(const Address& receiver, RoundNum /*round*/) {
  return getTxRecvList(RI_RECEIVE, receiver, [](const txRecvInfo& e) { return !e.TxiFollow && e.VtxiLead; });
}

TxRecvInfos RecvInfoHolder::GetConfirmedTxRecvList(const Address& receiver, RoundNum confirmedRound, bool checkFollow) {
  return getTxRecvList(RI_RECEIVE, receiver, [=](const txRecvInfo& e) {
    // With checkFollow, any follow excludes the entry, even an unconfirmed one.
    if (checkFollow && e.TxiFollow) return false;
    return isConfirmed(e.TxiLead.get(), confirmedRound) && e.canLeadActivate(confirmedRound);
  });
}

// Orders by round, then creations before other types, then by the previous link. In round 7 a
// contract creation precedes a coin transfer whatever their links are; the links decide only
// between two creations or two others.
int LeadTxOrderCompare(const types::TxBase& tx0, const types::TxBase& tx1) {
  if (tx0.Round != tx1.Round) return tx0.Round < tx1.Round ? -1 : 1;
  auto creation = [](types::TxType t) {
    return t == types::TX_CREATE_SA || t == types::TX_CREATE_SA_FEE || t == types::TX_CREATE_CONTRACT ||
           t == types::TX_CREATE_CONTRACT_FEE;
  };
  const bool c0 = creation(tx0.Type), c1 = creation(tx1.Type);
  if (c0 != c1) return c0 ? -1 : 1;
  const int c = tx0.PrevLink.Compare(tx1.PrevLink);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Keeps which sender owns which slot, but fills a sender's slots in the order of the second list.
// With b2, a1, b1 and the ordered a1, b1, b2, the result is b1, a1, b2.
TxRecvInfos& reorderTxListByOwnerHeight(TxRecvInfos& txList, const TxRecvInfos& heightOrderedList) {
  std::map<Address, size_t> next;
  for (TxRecvInfoPtr& slot : txList) {
    // The address is copied because the slot is overwritten inside the loop.
    const Address sender = slot->Sender;
    // Each sender's search resumes after its last match, so no entry is handed out twice. A slot
    // for which nothing is left keeps its entry.
    size_t& from = next[sender];
    for (size_t k = from; k < heightOrderedList.size(); ++k) {
      if (heightOrderedList[k]->Sender == sender) {
        slot = heightOrderedList[k];
        from = k + 1;
        break;
      }
    }
  }
  return txList;
}

TxRecvInfos RecvInfoHolder::GetOrderedConfirmedTxRecvList(const Address& receiver, RoundNum confirmedRound,
                                                          bool checkFollow) {
  TxRecvInfos list = GetConfirmedTxRecvList(receiver, confirmedRound, checkFollow);
  if (list.size() <= 1) return list;
  // The unsorted list is kept beside the sorted one, as it supplies the order within each sender.
  TxRecvInfos sorted = list;
  std::stable_sort(sorted.begin(), sorted.end(), [](const TxRecvInfoPtr& a, const TxRecvInfoPtr& b) {
    return LeadTxOrderCompare(*a->TxiLead->Tx, *b->TxiLead->Tx) < 0;
  });
  return reorderTxListByOwnerHeight(sorted, list);
}

TxRecvInfos RecvInfoHolder::GetConfirmedTxTimeoutList(const Address& receiver, RoundNum confirmedRound) {
  // Time is measured at the validated round before the given one. A lead that can activate only
  // before round 9 is still left out when that earlier round is 8 and is listed when it is 9.
  const RoundNum prev = _ledger ? _ledger->GetPrevValidatedRound(confirmedRound) : 0;
  return getTxRecvList(RI_TIMEOUT, receiver,
                       [prev](const txRecvInfo& e) { return !e.TxiFollow && !e.VtxiLead && !e.canLeadActivate(prev); });
}

TxPtr RecvInfoHolder::GetLeadTx(const Address& receiver, const Address& sender, TxHeight height) {
  TxRecvInfoPtr e = getTxRecvInfo(RI_RECEIVE, receiver, sender, height);
  return e && e->TxiLead ? e->TxiLead->Tx : nullptr;
}

TxRecvInfoPtr RecvInfoHolder::getTxRecvInfoOfVtx(int riType, const Address& receiver,
                                                 const types::RefTxInfo& refTxInfo) {
  auto [list, ok] = getTxInfo(riType, receiver);
  if (!ok) return nullptr;
  for (const TxRecvInfoPtr& e : *list) {
    // The search compares the whole reference of the virtual transaction, not the entry's key, so
    // it has to walk the list.
    if (e->VtxiLead && e->VtxiLead->Vtx && types::Compare(e->VtxiLead->Vtx->RefLink, refTxInfo) == 0) return e;
  }
  return nullptr;
}

// The entry is found by address and index alone; the flag tells whether its lead also has the
// referenced link. A caller can thus tell a different lead from a missing entry.
std::pair<TxRecvInfoPtr, bool> RecvInfoHolder::GetRecvInfoFromRefLink(const Address& receiver,
                                                                      const types::RefTxInfo& refInfo) {
  TxRecvInfoPtr e = getTxRecvInfo(RI_RECEIVE, receiver, refInfo.RefAddr, refInfo.RefIndex);
  if (!e) return {nullptr, false};
  const TxData* lead = e->TxiLead ? e->TxiLead->Tx.get() : nullptr;
  return {e, lead && shortLinkOf(lead) == refInfo.RefLink};
}

// The receiver is derived from the transaction's target. A false flag can still come with an
// entry: one at the same height whose lead is another transaction.
std::pair<bool, TxRecvInfoPtr> RecvInfoHolder::GetTxRecvInfoFromReceiveList(const Address& txOwner, const TxPtr& tx) {
  if (!tx) return {false, nullptr};
  const Address* target = types::GetTargetFromTx(tx.get());
  if (!target) return {false, nullptr};
  auto [rec, ok] = getRecvInfo(accountInfos, *target);
  if (!ok) return {false, nullptr};
  return getMatchingTxRecvInfo(rec->txRecvInfos, txOwner, tx->Height, shortLinkOf(tx.get()));
}

AccountRecvList RecvInfoHolder::GetRecvListChangingShard(const Address& receiver, RoundNum) {
  AccountRecvList out;
  // A deep copy is handed out, so the caller's changes do not reach the live lists.
  if (auto [rec, ok] = getRecvInfo(accountInfos, receiver); ok) out.accountInfo = rec->DeepCopy();
  return out;
}

AccountRecvList RecvInfoHolder::CloneConfirmedAccountInfo(const Address& addr, RoundNum confirmingRound) {
  AccountRecvList out;
  if (auto [rec, ok] = getRecvInfo(accountInfos, addr); ok)
    out.accountInfo = rec->cloneConfirmedInfo(confirmingRound, false);
  return out;
}

AccountRecvList RecvInfoHolder::CloneUnconfirmedAccountInfo(const Address& addr, RoundNum confirmingRound) {
  AccountRecvList out;
  if (auto [rec, ok] = getRecvInfo(accountInfos, addr); ok)
    out.accountInfo = rec->cloneUnconfirmedInfo(confirmingRound);
  return out;
}

TxRecvInfos RecvInfoHolder::cloneConfirmedTxRecvInfos(const TxRecvInfos& list, RoundNum confirmingRound) {
  TxRecvInfos out;
  for (const TxRecvInfoPtr& e : list) {
    // An entry for which the clone gives null has no part in the result, so the output may be
    // shorter than the input.
    if (TxRecvInfoPtr c = e->cloneConfirmedInfo(confirmingRound)) out.push_back(std::move(c));
  }
  return out;
}

TxRecvInfos RecvInfoHolder::cloneUnconfirmedTxRecvInfos(const TxRecvInfos& list, RoundNum confirmingRound) {
  TxRecvInfos out;
  for (const TxRecvInfoPtr& e : list) {
    if (TxRecvInfoPtr c = e->cloneUnconfirmedInfo(confirmingRound)) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace qc::ledger::recvinfo
