// Incentive lists as the holder's entry points and round upkeep use them:
// attaching and detaching the TX_ACTIVATE_INCENTIVE follow, confirming
// follows, pruning finished entries and deleting a receiver's list. Each
// change rewrites the receiver's whole list in "inc".
#include "ledger/recvinfo/recvinfo.h"
#include "types/tx/txfields.h"
#include "util/clog/clog.h"

namespace qc::ledger::recvinfo {

// Binary search, so the list must be sorted by shard, then earned round. On a miss the entry is
// null and the index is where it would be inserted. In (0,20), (0,30), (1,20), a search for (0,25)
// tests index 1, then 0, and returns null with 1.
std::pair<IncentiveRecvInfoPtr, int> findIncentiveRecvInfo(const IncentiveRecvInfos& list, ShardNum shard,
                                                           RoundNum earnRound) {
  auto below = [shard, earnRound](const IncentiveRecvInfoPtr& e) {
    return e->EarnedShard < shard || (e->EarnedShard == shard && e->EarnedRound < earnRound);
  };
  size_t lo = 0, hi = list.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (below(list[mid])) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < list.size() && list[lo]->EarnedShard == shard && list[lo]->EarnedRound == earnRound) {
    return {list[lo], static_cast<int>(lo)};
  }
  return {nullptr, static_cast<int>(lo)};
}

// Returns true only when the follow was newly attached. The transaction names the entry by shard
// and round; one without incentive data, or for an entry the owner does not hold, changes nothing.
bool RecvInfoHolder::addTxToIncentiveRecvList(const Address& txOwner, const TxPtr& txActivateIncentive) {
  const types::IncentiveInfo ii = types::GetIncentiveInfoFromTx(txActivateIncentive.get());
  if (!ii.has) return false;
  auto [list, ok] = getIncentiveInfo(txOwner);
  if (!ok) return false;
  IncentiveRecvInfoPtr e = findIncentiveRecvInfo(*list, ii.shard, ii.round).first;
  if (!e) return false;
  if (!e->TxiFollow) {
    // A new follow starts at confirmed round 0, which stands for unconfirmed until
    // markConfirmationAtIncentiveRecvList sets a round.
    e->TxiFollow = std::make_shared<TxiState>(txActivateIncentive, 0);
    writeIncentiveList(txOwner, *list);
    return true;
  }
  // The follow already attached stays in either case. The same signed transaction again returns
  // false silently; a different one is also logged.
  if (!isSameSignedTx(e->TxiFollow->Tx.get(), txActivateIncentive.get())) {
    util::clog::Printf(util::clog::CL_Ledger, 1, false,
                       "N%d#%02d : error > txFollow conflict in addTxToIncentiveRecvList() > owner:%.2x, height:%d\n",
                       shard(), tag(), txOwner, txActivateIncentive->Height);
  }
  return false;
}

bool RecvInfoHolder::removeTxFromIncentiveRecvList(const Address& txOwner, const TxPtr& txActivateIncentive,
                                                   RoundNum confirmedRound) {
  const types::IncentiveInfo ii = types::GetIncentiveInfoFromTx(txActivateIncentive.get());
  if (!ii.has) return false;
  auto [list, ok] = getIncentiveInfo(txOwner);
  if (!ok) return false;
  IncentiveRecvInfoPtr e = findIncentiveRecvInfo(*list, ii.shard, ii.round).first;
  if (!e || !e->TxiFollow) return false;
  // A follow confirmed before confirmedRound can no longer be detached: for 50, one confirmed at
  // 49 stays and one at 50 may go.
  if (isConfirmed(e->TxiFollow.get(), confirmedRound - 1)) return false;
  e->TxiFollow.reset();
  writeIncentiveList(txOwner, *list);
  return true;
}

void RecvInfoHolder::markConfirmationAtIncentiveRecvList(types::IEventProc* evproc) {
  if (!_ledger) return;
  const RoundNum c = _ledger->GetLatestValidatedRound();
  for (auto& [receiver, rec] : accountInfos) {
    // Receivers that the ledger does not let change at this round are passed over and get another
    // chance on the next call.
    if (rec->incentiveRecvInfos.empty() || !_ledger->CanUpdateAccount(receiver, c)) continue;
    for (const IncentiveRecvInfoPtr& e : rec->incentiveRecvInfos) {
      if (!canConfirm(e->TxiFollow.get(), c)) continue;
      e->SetFollowConfirmedRound(c);
      // The list is stored before the event is raised, so a handler that reads "inc" does so after
      // the write was made.
      writeIncentiveList(receiver, rec->incentiveRecvInfos);
      if (evproc) evproc->OnConfirmTx(receiver, e->TxiFollow->Tx);
    }
  }
}

void RecvInfoHolder::pruneIncentiveRecvList(RoundNum pruneRound) {
  // Emptied receivers are collected first, since deleteIncentiveRecvList may erase them from
  // accountInfos, which must not happen while the loop walks that map.
  std::vector<Address> emptied;
  for (auto& [receiver, rec] : accountInfos) {
    IncentiveRecvInfos& list = rec->incentiveRecvInfos;
    if (list.empty()) continue;
    // Round 0 drops no entry and avoids computing 0 - 1; the lists are still rewritten.
    if (pruneRound != 0) {
      IncentiveRecvInfos kept;
      kept.reserve(list.size());
      for (const IncentiveRecvInfoPtr& e : list) {
        // Entries without a confirmed follow stay however old they are. Pruning at 50 drops a
        // follow confirmed at 49 and keeps one at 50.
        if (!isConfirmed(e->TxiFollow.get(), pruneRound - 1)) kept.push_back(e);
      }
      list = std::move(kept);
    }
    writeIncentiveList(receiver, list);
    if (list.empty()) emptied.push_back(receiver);
  }
  for (const Address& a : emptied) deleteIncentiveRecvList(a, true, true);
}

void RecvInfoHolder::deleteIncentiveRecvList(const Address& addr, bool delInMem, bool delInStore) {
  auto [rec, ok] = getRecvInfo(accountInfos, addr);
  if (!ok) return;
  if (delInStore && storage) {
    (void)storeUnstoredRows();
    keepUnstoredIncentive(addr, storage->incentiveStorage.Del(addr));
  }
  if (delInMem) rec->incentiveRecvInfos.clear();
  // The receiver's record goes only once nothing is left in it; a record that still holds other
  // data stays.
  if (rec->isEmpty()) deleteAccountInfo(addr);
}

}  // namespace qc::ledger::recvinfo
