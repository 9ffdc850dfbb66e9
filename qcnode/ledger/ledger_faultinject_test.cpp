/*
 * Damages chosen parts of a ledger or world view at random, taking its choices from lfiDraw. The
 * four functions that take a Ledger first zero the last proposed round, then disturb one kind of
 * record each. Accounts are picked in one walk and rewound in a second step inside the trie's
 * reconciliation, while directory entries and pivot states are replaced by changed copies. Many
 * draws depend on earlier checks, so moving a check or adding a draw changes what a reproducible
 * run damages.
 */
#include "ledger/ledger_faultinject_test.h"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "crypto/grand/grand.h"
#include "ledger/store/debuglog.h"
#include "types/core/switches.h"

namespace qc::ledger::testing {

using account::AccountPtr;

namespace {

std::array<int, 3> lfiPrefix3(const Address& a) { return {a[0], a[1], a[2]}; }

// Gives a value from 0 to n - 1. Callers keep n above zero, by testing base < height or skipping
// empty lists.
int64_t lfiDraw(int64_t n) { return crypto::grand::Rand.Intn(n); }

}  // namespace

void DebugContaminateAccount(Ledger& l) {
  l.roundStates.lastProposedRS.round = 0;
  l.accounts.accountMPT.dbg_snapshotCache.Clear();

  store::AccountsStorage& st = l.getAccountsStorage();
  const RoundNum pruned = l.GetPrunedRound();
  std::vector<Address> changedInfo;
  changedInfo.reserve(10);
  // The largest value stands for no account chosen yet; if it survives the walk, there is nothing
  // to rewind.
  RoundNum bottomRound = 0xFFFFFFFFu;
  std::map<Address, TxPtr> rewindInfo;
  (void)l.accounts._enumAccounts(true, true, 0, [&](const AccountPtr& a) -> Error {
    if (l.holdTxChain && l.holdTxChain->Holds(a->addr)) return {};
    if (lfiDraw(2) == 0) return {};
    // The cut never starts below height 1, so the transaction at height 0 stays. Without a summary
    // and with a chain height of 5, the base is 1, the draw gives 0 to 3 and the cut starts at 1
    // to 4.
    const TxHeight base = a->summary && a->summary->Height > 1 ? a->summary->Height : 1;
    const TxHeight height = a->getTxChainHeight();
    const TxHeight offset = base < height ? static_cast<TxHeight>(lfiDraw(height - base)) : 0;
    TxPtr tx = a->txAtHeight(base + offset, st);
    // Every round kept here is above the pruned one, so bottomRound is at least 1 and the
    // bottomRound - 1 passed to the reconciliation cannot wrap.
    if (!tx || tx->Round <= pruned) return {};
    rewindInfo[a->addr] = tx;
    changedInfo.push_back(a->addr);
    bottomRound = std::min(bottomRound, static_cast<RoundNum>(tx->Round));
    return {};
  });
  if (bottomRound == 0xFFFFFFFFu) return;

  const RoundNum validated = l.GetLatestValidatedRound();
  const int64_t tag = l.Tag ? *l.Tag : 0;
  (void)l.accounts.reconcileMPT(bottomRound - 1, l.accounts.accountMPT.GetCurrentRound(), changedInfo, [&] {
    for (const auto& [addr, t] : rewindInfo) {
      AccountPtr a = l.accounts.getRawAccount(addr).first;
      if (!a) continue;
      (void)a->rewindTxChain(t->Height, st, [&](const Address& from, const TxPtr& removed) {
        (void)l.accounts.RewindGuestHistory(a, removed);
        // Each removed transaction is also taken out of the mont list and the receive lists, which
        // would otherwise keep entries for a transaction the chain no longer has.
        l.GetMontList().RemoveTx(from, removed);
        l.recvInfos.RemoveTx(from, removed, validated);
      });
      if (types::TF_DETAIL_LOG_ON_EXTMPT)
        store::DebugLog(false, tag, l.GetShard(), 5, "contaminate - acc - addr:%v, TxRound:%v, NextNRound:%v, height:%v",
                        lfiPrefix3(addr), t->Round, t->Round + 1, t->Height);
      (void)l.accounts.updateAccount(a, t->Round);
      if (l.holdTxChain) (void)l.holdTxChain->RemoveAccountTxFrom(addr, t->Height);
      l.getEventProc()->OnRewindTx(addr, t->Height);
    }
  });
}

void DebugContaminateDirectory(Ledger& l) {
  l.roundStates.lastProposedRS.round = 0;
  directory::DirectoryInfo& di = l.GetDirectory();
  di.dbg_dirHashCache.Clear();

  const RoundNum pruned = l.GetPrunedRound();
  const int64_t tag = l.Tag ? *l.Tag : 0;
  // The keys first: storing and marking an entry must not run beside the
  // walk over the map that holds it.
  std::vector<KeyAddress> keys;
  keys.reserve(di.directory.size());
  for (const auto& [k, e] : di.directory) keys.push_back(k);
  for (const KeyAddress& k : keys) {
    if (lfiDraw(2) == 0) continue;
    auto it = di.directory.find(k);
    if (it == di.directory.end() || !it->second || !it->second->keyChain || !it->second->shardChain) continue;
    const RoundNum oldKR = it->second->keyChain->info.Round;
    const RoundNum oldSR = it->second->shardChain->info.WorkingShard.Round;
    // The margin of one allows for the downward shift. With pruned at 100 the smallest round
    // accepted is 102, which moves to 101 at the lowest and stays above the pruned round.
    if (oldKR <= pruned + 1 || oldSR <= pruned + 1) continue;
    // The shift is -1, 0 or +1, so a chosen entry may come out unchanged.
    const RoundNum newKR = oldKR + static_cast<RoundNum>(lfiDraw(3)) - 1;
    const RoundNum newSR = oldSR + static_cast<RoundNum>(lfiDraw(3)) - 1;
    // A changed copy takes the entry's place, so that snapshots sharing the
    // old blocks keep them as they were.
    directory::AccountDirectoryPtr changed = directory::cloneEntry(*it->second);
    changed->keyChain->info.Round = newKR;
    changed->shardChain->info.WorkingShard.Round = newSR;
    // The copy goes into the map before the store call, which is given only the key.
    it->second = changed;
    (void)di.storeDirectoryAccount(k);
    // The smallest round covers both the old and the new positions: a key round moved from 105 to
    // 104 and a shard round from 110 to 111 give 104.
    const RoundNum r = std::min({oldSR, oldKR, newKR, newSR});
    if (types::TF_DETAIL_LOG_ON_EXTMPT)
      store::DebugLog(false, tag, l.GetShard(), 5,
                      "contaminate - dir - addr:%v, round:%v, NextNround:%v, oldKR:%v, newKR:%v, oldSR:%v, newSR:%v",
                      lfiPrefix3(changed->addr), r, r + 1, oldKR, newKR, oldSR, newSR);
    (void)di.UpdateMpt(*changed, r);
  }
}

void DebugContaminateReceiveList(Ledger& l) {
  l.roundStates.lastProposedRS.round = 0;
  recvinfo::RecvInfoHolder& ri = l.GetReceiveList();
  auto& trees = ri.cachedRecvHashMerkleTree;
  trees.erase(trees.begin(), trees.lower_bound(0xFFFFFFFAu));

  for (auto& [receiver, rec] : ri.accountInfos) {
    if (!rec || rec->txRecvInfos.empty()) continue;
    if (lfiDraw(2) != 0) continue;
    recvinfo::TxRecvInfos& list = rec->txRecvInfos;
    // The position is below the list's size, so at least one entry goes. With five entries and a
    // draw of 3, entries 3 and 4 are removed; a draw of 0 empties the list but leaves the receiver
    // in the map.
    const size_t r = static_cast<size_t>(lfiDraw(static_cast<int64_t>(list.size())));
    // Each entry's row by its own key (the VM state's reference for a VM
    // lead), as it was written; other receivers' entries under that key stay.
    for (size_t i = r; i < list.size(); ++i)
      if (list[i]) ri.delTxRecvInfo(recvinfo::RI_RECEIVE, *list[i]);
    // Shortened only after the stored rows are deleted, since the deletion reads the entries being
    // cut.
    list.resize(r);
  }
}

void DebugContaminateEpochState(Ledger& l) {
  l.roundStates.lastProposedRS.round = 0;
  std::vector<account::PivotStatePtr>& states = l.epochs.epstate.pivotStates;
  if (states.size() > 1 && lfiDraw(2) == 0) states.erase(states.begin());
  // The size is tested again because the list may have just lost its front. A list with one state
  // skips the first draw and takes only this one.
  if (states.empty() || lfiDraw(2) != 0 || !states.front()) return;
  // A changed copy, so that another holder of the same state keeps it.
  auto moved = std::make_shared<account::PivotState>(*states.front());
  moved->round += static_cast<RoundNum>(lfiDraw(3)) - 1;
  states.front() = std::move(moved);
}

void DebugContaminateShardsInWorldInfo(world::WorldInfo& w) {
  for (ShardNum s = 0; s < w.GetShardInfoCount(); ++s) {
    world::ShardInfo* si = w.GetShardInfo(s);
    // A draw of 1 picks the shard here, and a shard without info uses no draw.
    if (!si || lfiDraw(2) != 1) continue;
    roundstate::RoundStatePtr rs = si->GetLatestRoundState(w.GetShardsStorage());
    // For a latest state whose NextRound is 50 the bound is 49.
    if (rs) (void)si->deleteAfter(rs->Core.NextRound - 1, w.GetShardsStorage());
  }
}

}  // namespace qc::ledger::testing
