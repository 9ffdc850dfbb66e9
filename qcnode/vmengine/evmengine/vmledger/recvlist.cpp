/*
 * Merges incoming transactions into per-owner lists, takes out those that are due, and turns what
 * was taken out into per-contract execution lists. Merge hands each owner's list to mergeOwner and
 * stores the result; FetchExecuteTxList and PopExecuteTxList remove from txMap and pass the
 * removed part to groupByTarget, which orders each group through sortExecuteOrder. The binary
 * searches depend on the lists staying sorted by height.
 */
#include "vmengine/evmengine/vmledger/recvlist.h"

#include <algorithm>
#include <map>

#include "ledger/recvinfo/recvinfo.h"
#include "types/tx/txfields.h"
#include "vmengine/evmengine/vmtypes/ethtx.h"

namespace qc::vmengine::evmengine::vmledger {

using types::Address;
using types::AddrTxPair;
using types::TxPtr;

namespace {

bool heightLess(const TxPtr& t, types::TxHeight h) { return t->Height < h; }

// The owner's list with the incoming transactions merged in, or none when
// one of them collides with a different held transaction.
std::optional<std::vector<TxPtr>> mergeOwner(const Address& owner, std::vector<TxPtr> list, const std::vector<TxPtr>& incoming,
                                             const RecvTxCheck& check) {
  // Works on its own copy of the list, so a collision halfway discards the earlier inserts too.
  // Incoming order is free: with heights 0 and 2 held, height 1 finds the slot of 2 and goes in
  // before it.
  for (const TxPtr& tx : incoming) {
    if (!tx) continue;
    auto p = std::lower_bound(list.begin(), list.end(), tx->Height, heightLess);
    const bool heightHeld = p != list.end() && (*p)->Height == tx->Height;
    // A transaction already held adds nothing, whatever the check says: it
    // is not checked (hashed) again.
    if (heightHeld && types::IsSameTx(p->get(), tx.get())) continue;
    // Asked before the collision verdict, so a refused transaction at a held height is skipped and
    // does not cost the owner its other incoming ones.
    if (check && !check(owner, tx)) continue;
    if (heightHeld) return std::nullopt;
    list.insert(p, tx);
  }
  return list;
}

// The contract a received transaction runs on; none drops it.
const Address* targetOf(const TxPtr& tx) {
  if (const Address* t = types::GetTargetFromTx(tx.get())) return t;
  if (const auto* e = dynamic_cast<const vmtypes::VmeTransaction*>(tx.get())) return &e->Target();
  return nullptr;
}

ExecuteTxList groupByTarget(const TxList& list, bool filter, types::RoundNum confirmedRound) {
  std::map<Address, std::vector<AddrTxPair>> groups;
  (void)list.Enum(true, [&](const Address& owner, const std::vector<TxPtr>& txs) {
    for (const TxPtr& tx : txs) {
      const Address* target = targetOf(tx);
      if (!target) continue;
      if (filter) {
        // A start of 0 means no deadline. At confirmed round 6, a start of 6 is dropped and 7
        // still runs.
        const types::RoundNum d = types::GetRevocableInfoFromTx(tx.get()).from;
        if (d != 0 && d <= confirmedRound) continue;
      }
      groups[*target].push_back(AddrTxPair{owner, tx});
    }
    return Error();
  });
  ExecuteTxList out;
  out.reserve(groups.size());
  for (auto& [ca, g] : groups) out.push_back(ExecuteTxRec{ca, sortExecuteOrder(g)});
  return out;
}

}  // namespace

Error VmReceiveList::Merge(const TxList& list, const RecvTxCheck& check) {
  Error first;
  (void)list.Enum(true, [&](const Address& owner, const std::vector<TxPtr>& incoming) {
    auto it = txMap.Map.find(owner);
    std::vector<TxPtr> held = it == txMap.Map.end() ? std::vector<TxPtr>() : it->second;
    std::optional<std::vector<TxPtr>> merged = mergeOwner(owner, std::move(held), incoming, check);
    if (!merged) {
      // The first collision is remembered, but the callback returns no error so that the remaining
      // owners are still visited.
      if (!first) first = ErrTxListMergeCollision;
      return Error();
    }
    if (!merged->empty()) txMap.Map[owner] = std::move(*merged);
    return Error();
  });
  return first;
}

TxList VmReceiveList::fetchConfirmedTxList(types::RoundNum round) {
  TxList out;
  for (auto it = txMap.Map.begin(); it != txMap.Map.end();) {
    std::vector<TxPtr>& l = it->second;
    // Needs rounds that do not fall as height rises within an owner. Rounds 4, 4, 9 cut at round 6
    // give up the first two and keep the third.
    auto cut = std::partition_point(l.begin(), l.end(), [&](const TxPtr& t) { return t->Round < round; });
    if (cut != l.begin()) {
      out.Map[it->first].assign(l.begin(), cut);
      l.erase(l.begin(), cut);
    }
    if (l.empty())
      it = txMap.Map.erase(it);
    else
      ++it;
  }
  return out;
}

ExecuteTxList VmReceiveList::FetchExecuteTxList(types::RoundNum confirmedRound) {
  return groupByTarget(fetchConfirmedTxList(confirmedRound), true, confirmedRound);
}

ExecuteTxList VmReceiveList::PopExecuteTxList() {
  TxList all = std::move(txMap);
  txMap = TxList();
  return groupByTarget(all, false, 0);
}

// The comparison decides which owner gets each slot; the second pass then refills every owner's
// slots in the group's original order. If sorting gives A1, B0, A0 and the group was A0, A1, B0,
// the result is A0, B0, A1.
std::vector<AddrTxPair> sortExecuteOrder(const std::vector<AddrTxPair>& group) {
  if (group.size() <= 1) return group;
  std::vector<AddrTxPair> sorted = group;
  std::stable_sort(sorted.begin(), sorted.end(), [](const AddrTxPair& a, const AddrTxPair& b) {
    return ledger::recvinfo::LeadTxOrderCompare(*a.Tx, *b.Tx) < 0;
  });
  return reorderTxListByOwnerHeight_AddrTxPair(sorted, group);
}

std::vector<AddrTxPair>& reorderTxListByOwnerHeight_AddrTxPair(std::vector<AddrTxPair>& txList,
                                                               const std::vector<AddrTxPair>& heightOrdered) {
  std::map<Address, size_t> next;  // per owner: where its scan goes on
  for (AddrTxPair& e : txList) {
    size_t& from = next[e.Addr];
    for (size_t j = from; j < heightOrdered.size(); ++j) {
      if (heightOrdered[j].Addr != e.Addr) continue;
      e = heightOrdered[j];
      // Resuming behind the last match keeps an entry from being handed out twice.
      from = j + 1;
      break;
    }
  }
  return txList;
}

}  // namespace qc::vmengine::evmengine::vmledger
